/*
 * Gives the packet walk and the packet numbering what they need of precincts and precinct maps,
 * each call passing on to one member of the precinct or of the resolution's map. A walk takes a
 * precinct with TakeMapPrecinct, which adds a reference, records layer numbers with RecordPacketNr
 * and ends its visit with EndPrecinctVisit, which drops that reference again.
 */
#include "jpc/codestream/precinct_access.h"

#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC::detail {

CPrecinct* TakeMapPrecinct(CResolution& resolution, uint32_t nPrecinctX, uint32_t nPrecinctY)
{
    return resolution.m_PrecinctMap.GetPrecinct(nPrecinctX, nPrecinctY);
}

void EndPrecinctVisit(CPrecinct& precinct)
{
    // A precinct that read its packets itself keeps its state: its blocks already hold the segments.
    int32_t nIdle = 0;
    (void)precinct.m_bHeaderReadDone.compare_exchange_strong(nIdle, CPrecinct::HeaderReadDoneStatusHeadersParsed,
                                                             std::memory_order_acq_rel);
    precinct.UnRef();
}

bool IsMapRowEmpty(CResolution& resolution, uint32_t nRow)
{
    return resolution.m_PrecinctMap.IsRowEmpty(nRow);
}

void ForgetRecordedLayers(CResolution& resolution)
{
    resolution.m_PrecinctMap.ForEachPrecinct(
        [](CPrecinct& precinct) { precinct.m_nRecordedLayers.store(0, std::memory_order_release); });
}

uint32_t GetRecordedLayers(const CPrecinct& precinct)
{
    return precinct.m_nRecordedLayers.load(std::memory_order_acquire);
}

void RecordPacketNr(CPrecinct& precinct, uint16_t nLayer, uint32_t nPacketNr)
{
    precinct.SetPacketNr(nLayer, nPacketNr);
    uint32_t nRecorded = precinct.m_nRecordedLayers.load(std::memory_order_acquire);
    // Raises the recorded count to the layer plus one but never lowers it: recording layer 4 after
    // layer 6 leaves 7. A failed compare_exchange_weak reloads nRecorded, so the loop also ends
    // once another thread has stored a count at least as high.
    while (nRecorded < uint32_t{nLayer} + 1 &&
           !precinct.m_nRecordedLayers.compare_exchange_weak(nRecorded, uint32_t{nLayer} + 1, std::memory_order_acq_rel))
    {
    }
}

CResolution* GetPrecinctResolution(const CPrecinct& precinct)
{
    return precinct.GetResolution();
}

uint32_t GetPrecinctIndex(const CPrecinct& precinct)
{
    return precinct.GetIndex();
}

int32_t GetPrecinctFirstPacketNr(const CPrecinct& precinct)
{
    // The unset value 0xFFFFFFFF becomes -1 through this cast.
    return static_cast<int32_t>(precinct.m_nFirstPacketNr.load(std::memory_order_acquire));
}

void SetPrecinctFirstPacketNr(CPrecinct& precinct, int32_t nNumber)
{
    precinct.m_nFirstPacketNr.store(static_cast<uint32_t>(nNumber), std::memory_order_release);
}

void SetPrecinctPacketNrs(CPrecinct& precinct, const std::vector<uint32_t>& vNumbers)
{
    // Layers are recorded in order 0 up to size minus 1.
    for (size_t nLayer = 0; nLayer < vNumbers.size(); ++nLayer)
        precinct.SetPacketNr(static_cast<uint32_t>(nLayer), vNumbers[nLayer]);
}

}  // namespace QRX::JPC::detail
