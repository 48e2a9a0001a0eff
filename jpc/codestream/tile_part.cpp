/*
 * Tracks one tile part's header. Construction takes a serial number from the code stream and adds
 * the object's size to the JP2 memory tally, and destruction takes it back out. Parse reads the
 * SOT segment. It passes over tile parts with TPsot 0, tile parts outside the requested tile
 * range, and tile parts of tiles already fully read, by seeking to the tile part's end. Otherwise
 * the tile parses the remaining segments into this object. The tile's running packet count moves
 * forward and back by the packet counts of this tile part's valid PLT segments.
 */
#include "jpc/codestream/tile_part.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/packet_list.h"
#include "jpc/codestream/tile.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"

namespace QRX::JPC {

CTilePartHeaderBase::CTilePartHeaderBase(CJPC* pCodeStream)
    : m_pCodeStream(pCodeStream), m_nSerialNumber(static_cast<uint32_t>(pCodeStream->TakeTilePartSerial()))
{
    // Reset runs after the serial is taken, so a new object reports kNoTile as its tile index
    // until Parse reads an SOT.
    Reset();
    QRX::detail::ChangeJP2Memory(static_cast<int64_t>(sizeof(CTilePartHeaderBase)));
}

CTilePartHeaderBase::~CTilePartHeaderBase()
{
    QRX::detail::ChangeJP2Memory(-static_cast<int64_t>(sizeof(CTilePartHeaderBase)));
}

void CTilePartHeaderBase::Reset()
{
    ResetContent();
    m_SOT.m_nIsot = kNoTile;
}

void CTilePartHeaderBase::ResetContent()
{
    m_bParsed = 0;
    m_bHasPPT = 0;
    m_bLengthsSynthesised = 0;
    m_nFirstPacketNr = 0;
    m_vPLT.clear();
    m_vPLTIndex.clear();
    m_vPPT.clear();
}

void CTilePartHeaderBase::Clear()
{
    // The tile index is never written here: threads waiting on a purge log it meanwhile.
    ResetContent();
    m_SOT.m_bHave = false;
    m_POC.m_bHave = false;
    m_SOD.m_bHave = false;
}

uint32_t CTilePartHeaderBase::GetPLTPacketCount() const
{
    if (!IsParsed())
        return 0xFFFFFFFFu;
    uint32_t nCount = 0;
    // This sums every stored slot, without the m_bValid check that SetFirstPacketNr applies.
    for (const CPLTMarker& plt : m_vPLT)
        nCount += plt.m_nNumLengths;
    return nCount;
}

uint64_t CTilePartHeaderBase::GetEnd(CIOStream& stream) const
{
    return CMainHeader::GetTilePartEnd(m_SOT, m_SOT.m_nOffset, stream);
}

uint64_t CTilePartHeaderBase::GetDataLength() const
{
    // Psot counts from the SOT marker, so this leaves only the packet bytes. For example, SOT at
    // 1000, Psot 500 and data at 1100 give 400.
    return m_SOT.m_nOffset + m_SOT.m_nPsot - m_SOD.m_nDataOffset;
}

void CTilePartHeaderBase::StorePLT(const CPLTMarker& plt)
{
    // The deque grows one slot at a time up to Zplt. A Zplt of 3 on an empty list adds four slots
    // and fills the last, and a repeated Zplt overwrites the earlier copy.
    while (m_vPLT.size() < size_t{plt.m_nZplt} + 1)
        m_vPLT.emplace_back();
    m_vPLT[plt.m_nZplt] = plt;
}

void CTilePartHeaderBase::StorePPT(const CPPTMarker& ppt)
{
    if (m_vPPT.size() < size_t{ppt.m_nZppt} + 1)
        m_vPPT.resize(size_t{ppt.m_nZppt} + 1);
    m_vPPT[ppt.m_nZppt] = ppt;
}

bool CTilePartHeaderBase::SetFirstPacketNr(CTilePartHeader* pTile)
{
    if (pTile == nullptr)
        return false;
    // Each tile part takes the running count as its first packet number. With a running count of
    // 20 and valid PLT counts of 10 and 5, the first number is 20 and the running count becomes
    // 35.
    m_nFirstPacketNr = pTile->m_nRunningPacketCount;
    for (const CPLTMarker& plt : m_vPLT) {
        if (plt.m_bValid)
            pTile->m_nRunningPacketCount += plt.m_nNumLengths;
    }
    return true;
}

bool CTilePartHeaderBase::ReleaseFirstPacketNr(CTilePartHeader* pTile)
{
    // A first packet number below the tile's in-use number means packets of this tile part may
    // still be in use, so nothing is given back.
    if (pTile == nullptr || m_nFirstPacketNr < pTile->m_nInUsePacketNr)
        return false;
    for (const CPLTMarker& plt : m_vPLT) {
        if (!plt.m_bValid)
            continue;
        // The clamp stops the count at zero. A running count of 3 minus a segment of 5 gives 0.
        pTile->m_nRunningPacketCount -= std::min(pTile->m_nRunningPacketCount, plt.m_nNumLengths);
    }
    return true;
}

CError CTilePartHeaderBase::UnParse(CJPC& codeStream, CIOStream& stream)
{
    return m_SOT.UnParse(codeStream, stream);
}

CError CTilePartHeaderBase::Parse(CJPC& codeStream, CIOStream& stream, uint32_t nFirstTile, uint32_t nLastTile,
                                  uint8_t /*nLevel*/)
{
    CMutexLock lock(m_Mutex_TP);
    CError error = m_SOT.Parse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!m_SOT.m_bValid)
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    // The end is taken before anything else is read, so a skipped tile part can be passed by
    // seeking straight to it.
    const uint64_t nEnd = GetEnd(stream);
    bool bSkip = m_SOT.m_nTPsot == 0 || m_SOT.m_nIsot < nFirstTile || m_SOT.m_nIsot > nLastTile;
    if (!bSkip) {
        // This lookup only asks whether all of the tile's parts were read, and its reference is
        // dropped at once.
        CTilePartHeader* pTile = codeStream.GetTile(m_SOT.m_nIsot, false, true);
        if (pTile != nullptr) {
            if (pTile->m_bAllTilePartsRead) {
                QRXLogNarrow(QRXLogCategoryCodec, 10000,
                             "CTilePartHeaderBase::Parse: The SOT of the tile %ld has already read in",
                             int32_t{m_SOT.m_nIsot});
                bSkip = true;
            }
            pTile->UnRef();
        }
    }
    if (bSkip) {
        // The seek only moves forward, so a stream already at or past the end stays where it is.
        if (static_cast<uint64_t>(stream.Tell()) < nEnd && !stream.Seek(static_cast<int64_t>(nEnd), 0))
            return detail::StreamError(stream);
        // A skipped tile part stays unparsed, so GetPLTPacketCount reports all bits set for it.
        m_bParsed = 0;
        return CError();
    }
    CTilePartHeader* pTile = codeStream.GetTile(m_SOT.m_nIsot, false, true);
    if (pTile == nullptr) {
        m_SOT.m_bValid = false;
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    uint32_t nLastCode = 0;
    error = pTile->ParseTilePartSegments(codeStream, stream, *this, false, nLastCode);
    pTile->UnRef();
    // In a packet stream, a failure that stopped at the EOC marker still counts as parsed, while
    // the SOT is still marked invalid below.
    const bool bStreamedEnd = stream.IsPacketStream() && nLastCode == MARKER_EOC;
    if (!error.Failed() || bStreamedEnd)
        m_bParsed.store(1, std::memory_order_release);
    if (error.Failed())
        m_SOT.m_bValid = false;
    return error;
}

CError CSODMarker::ParseData(CJPC& codeStream, CIOStream& stream, CTilePartHeader* pTile,
                             CTilePartHeaderBase* pTilePart)
{
    m_bHave = true;
    m_bValid = true;
    // The data offset is recorded before the null checks, so it is set even when no tile is given.
    m_nDataOffset = static_cast<uint64_t>(stream.Tell());
    if (pTile == nullptr || pTilePart == nullptr)
        return CError();
    const bool bUsesIndex = codeStream.m_bPacketIndexPresent && !codeStream.m_bPacketIndexDisabled;
    // Lengths are synthesised only when the tile has no PPT and either the stream cannot seek, or
    // the tile part has no PLT while no packet index is in use.
    const bool bIndexHere = (pTilePart->m_vPLT.empty() && !bUsesIndex) || !stream.IsSeekable();
    if (!bIndexHere || !pTile->m_vPPT.empty())
        return CError();
    const uint64_t nEnd = pTilePart->GetEnd(stream);
    // The byte count clamps to 0 when the end does not lie past the data offset.
    const uint64_t nBytes = nEnd > m_nDataOffset ? nEnd - m_nDataOffset : 0;
    CPacketList packets;
    bool bDone = false;
    CError error = packets.Parse(codeStream, stream, pTile, bDone, nBytes, -1, pTilePart);
    // The flag marks the lengths as synthesised, so FreePLTsLength frees them only when forced.
    if (!error.Failed() && packets.FillPLT(pTilePart))
        pTilePart->m_bLengthsSynthesised = 1;
    return CError();
}

}  // namespace QRX::JPC
