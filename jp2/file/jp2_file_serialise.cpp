// Writing a JP2 file: the headers when compression starts, the lines into the tiles' write path, and
// after the last line the final code stream assembled from the temporary streams: TLM for the NITF
// profiles, every tile part with SOT, PLT and SOD and its packets, the lengths patched, then EOC.

#include <algorithm>
#include <memory>

#include "jp2/file/jp2_file.h"
#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/log.h"

namespace QRX::JP2 {

namespace {

// The most entries whose TLM segment length still fits 16 bits.
constexpr uint32_t kTLMEntriesPerMarker = 10921;
// Stlm: 16-bit tile indexes, 32-bit tile-part lengths.
constexpr uint8_t kTLMSize = 0x60 >> 4;

bool WriteLengthAt(CIOStream& output, uint64_t nOffset, uint64_t nLength)
{
    const int64_t nEnd = output.Tell();
    return nLength <= UINT32_MAX && output.Seek(static_cast<int64_t>(nOffset), 0) &&
           output.WriteMSB(static_cast<uint32_t>(nLength)) && output.Seek(nEnd, 0);
}

// The resolution of a component at a level, or null when the component has none there.
JPC::CResolution* ResolutionOf(JPC::CTilePartHeader& tile, size_t nComponent, uint32_t nLevel)
{
    if (nComponent >= tile.m_vComponents.size() || tile.m_vComponents[nComponent] == nullptr)
        return nullptr;
    const std::vector<JPC::CResolution*>& resolutions = tile.m_vComponents[nComponent]->m_vResolutions;
    return nLevel < resolutions.size() ? resolutions[nLevel] : nullptr;
}

uint32_t ResolutionCount(JPC::CTilePartHeader& tile)
{
    return tile.m_vComponents.empty() || tile.m_vComponents[0] == nullptr
               ? 0
               : static_cast<uint32_t>(tile.m_vComponents[0]->m_vResolutions.size());
}

// One tile part being written: its header, PLT segment and the running values of the length writers.
struct STilePartWrite {
    JPC::CJPC& codeStream;
    CIOStream& output;
    JPC::CTilePartHeaderBase& header;
    JPC::CPLTMarker plt;
    uint32_t nLastLength = 0;
    int64_t nStart = 0;
    uint32_t nPLTLength = 3;
    bool bSOP = false;
    uint32_t nPacketIndex = 0;  // the next packet's index in the tile

    STilePartWrite(JPC::CJPC& stream, CIOStream& out, JPC::CTilePartHeaderBase& tilePart)
        : codeStream(stream), output(out), header(tilePart), nStart(out.Tell())
    {
    }
    bool Lengths(JPC::CResolution& resolution, uint16_t nLayer)
    {
        return resolution.WritePacketLengths(codeStream, output, header, plt, nLastLength, nStart, nPLTLength, nLayer);
    }
    bool Length(JPC::CResolution& resolution, uint16_t nLayer, uint32_t nPrecinct)
    {
        return resolution.WritePacketLength(codeStream, output, header, plt, nLastLength, nStart, nPLTLength, nLayer,
                                            nPrecinct);
    }
    // The PLT segment when lengths were added, then SOD.
    bool EndHeader()
    {
        bool bWritten = true;
        if (plt.GetLengths() != nullptr && !plt.GetLengths()->empty()) {
            plt.m_nLength = static_cast<uint16_t>(nPLTLength);
            bWritten = !plt.UnParse(codeStream, output).Failed();
        }
        (void)plt.FreeLengths();
        return !header.m_SOD.UnParse(codeStream, output).Failed() && bWritten;
    }
};

// The packets of one tile's resolution r in the tile-part order: RPCL by precinct, then component,
// then layer; the other orders by layer, then component, then precinct.
template <class TLayerStep, class TPrecinctStep>
bool ForResolutionPackets(JPC::CTilePartHeader& tile, uint32_t r, uint16_t nLayers, bool bByPrecinct,
                          TLayerStep layerStep, TPrecinctStep precinctStep)
{
    bool bResult = true;
    if (bByPrecinct) {
        JPC::CResolution* pFirst = ResolutionOf(tile, 0, r);
        const uint32_t nPrecincts = pFirst != nullptr ? pFirst->m_nPrecincts : 0;
        for (uint32_t p = 0; p < nPrecincts; ++p) {
            for (size_t c = 0; c < tile.m_vComponents.size(); ++c) {
                JPC::CResolution* pResolution = ResolutionOf(tile, c, r);
                for (uint16_t l = 0; pResolution != nullptr && l < nLayers; ++l)
                    bResult = precinctStep(*pResolution, l, p) && bResult;
            }
        }
        return bResult;
    }
    for (uint16_t l = 0; l < nLayers; ++l) {
        for (size_t c = 0; c < tile.m_vComponents.size(); ++c) {
            if (JPC::CResolution* pResolution = ResolutionOf(tile, c, r))
                bResult = layerStep(*pResolution, l) && bResult;
        }
    }
    return bResult;
}

// One pass over a tile's packets in the progression order, for the lengths or for the data.
template <class TLayerStep, class TPrecinctStep>
bool ForTilePackets(JPC::CTilePartHeader& tile, JPC::EProgressionOrder eOrder, uint16_t nLayers, TLayerStep layerStep,
                    TPrecinctStep precinctStep)
{
    const uint32_t nResolutions = ResolutionCount(tile);
    bool bResult = true;
    if (eOrder == JPC::PROGRESSION_LRCP) {
        for (uint16_t l = 0; l < nLayers; ++l) {
            for (uint32_t r = 0; r < nResolutions; ++r) {
                for (size_t c = 0; c < tile.m_vComponents.size(); ++c) {
                    if (JPC::CResolution* pResolution = ResolutionOf(tile, c, r))
                        bResult = layerStep(*pResolution, l) && bResult;
                }
            }
        }
        return bResult;
    }
    for (uint32_t r = 0; r < nResolutions; ++r)
        bResult = ForResolutionPackets(tile, r, nLayers, eOrder == JPC::PROGRESSION_RPCL, layerStep, precinctStep) && bResult;
    return bResult;
}

// Copies one packet; with SOP markers its Nsop becomes the packet's index in the tile's order, which
// only the assembly knows (the write path codes packets by precinct rows).
bool CopyNumberedPacket(STilePartWrite& part, JPC::CResolution& resolution, uint32_t nPrecinct, uint16_t nLayer)
{
    const int64_t nStart = part.output.Tell();
    if (!resolution.CopyPacket(part.codeStream, part.output, nPrecinct, nLayer))
        return false;
    if (!part.bSOP)
        return true;
    const uint16_t nSequence = static_cast<uint16_t>(part.nPacketIndex++ & 0xFFFF);
    const int64_t nEnd = part.output.Tell();
    return nEnd - nStart < 6 || (part.output.Seek(nStart + 4, 0) && part.output.WriteMSB(nSequence) && part.output.Seek(nEnd, 0));
}

// Runs the steps over the packets [nFirst, nEnd) of a walk, counted in the walk's order: a layer that
// lies inside the range goes whole to the layer step, one across its edge precinct by precinct.
template <class TWalk, class TLayerStep, class TPrecinctStep>
bool WalkPacketRange(TWalk walk, uint64_t nFirst, uint64_t nEnd, TLayerStep layerStep, TPrecinctStep precinctStep)
{
    uint64_t n = 0;
    const auto inRange = [&](uint64_t i) { return i >= nFirst && i < nEnd; };
    return walk(
        [&](JPC::CResolution& resolution, uint16_t l) {
            const uint64_t nStart = n;
            n += resolution.m_nPrecincts;
            if (nStart >= nFirst && n <= nEnd)
                return layerStep(resolution, l);
            bool bResult = true;
            for (uint32_t p = 0; p < resolution.m_nPrecincts; ++p)
                bResult = (!inRange(nStart + p) || precinctStep(resolution, l, p)) && bResult;
            return bResult;
        },
        [&](JPC::CResolution& resolution, uint16_t l, uint32_t p) { return !inRange(n++) || precinctStep(resolution, l, p); });
}

// The packet lengths of a tile part, its PLT and SOD, then its packets, each walked in the same order
// over the same range of packets.
template <class TWalk>
bool WritePartPackets(STilePartWrite& part, TWalk walk, uint64_t nFirst, uint64_t nEnd)
{
    bool bResult = WalkPacketRange(
        walk, nFirst, nEnd, [&](JPC::CResolution& resolution, uint16_t l) { return part.Lengths(resolution, l); },
        [&](JPC::CResolution& resolution, uint16_t l, uint32_t p) { return part.Length(resolution, l, p); });
    bResult = part.EndHeader() && bResult;
    auto copyLayer = [&](JPC::CResolution& resolution, uint16_t l) {
        if (!part.bSOP)
            return resolution.CopyLayerPackets(part.output, l);
        bool bCopied = true;
        for (uint32_t p = 0; p < resolution.m_nPrecincts; ++p)
            bCopied = CopyNumberedPacket(part, resolution, p, l) && bCopied;
        return bCopied;
    };
    return WalkPacketRange(walk, nFirst, nEnd, copyLayer,
                           [&](JPC::CResolution& resolution, uint16_t l, uint32_t p) {
                               return CopyNumberedPacket(part, resolution, p, l);
                           }) &&
           bResult;
}

}  // namespace

CError CFile::UnParseHeaders()
{
    CIOStream* pStream = GetStream();
    if (pStream == nullptr || !m_SIZ.m_bHave)
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::JP2::CFile::UnParseHeaders", CWideText(u"Not set up for writing"));
    if (m_CodestreamOnly != 0)
        return UnParseCodestream(pStream);
    return CJP2Boxes::UnParseWithCodestreamLast(this, *pStream);
}

bool CFile::WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent)
{
    if (pLine == nullptr || nComponent >= m_SIZ.m_nCsiz)
        return false;
    bool bResult = true;
    if (pLine->m_nY0 == 0 && nComponent == 0)
        bResult = CreateTempStreams(true);
    // The tiles of the line's tile row take it, each its own columns.
    const uint32_t nTilesX = GetNumXTiles(0);
    const uint32_t nTileHeight = m_SIZ.m_nYTsiz;
    const uint32_t nRow = nTileHeight != 0 && pLine->m_nY0 >= 0 ? static_cast<uint32_t>(pLine->m_nY0) / nTileHeight : 0;
    for (uint32_t c = 0; c < nTilesX; ++c) {
        JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(nRow * nTilesX + c), false, false);
        JPC::CComponent* pComponent =
            pTile != nullptr && nComponent < pTile->m_vComponents.size() ? pTile->m_vComponents[nComponent] : nullptr;
        bResult = pComponent != nullptr && pComponent->WriteLine(nKey, pLine, nComponent) && bResult;
    }
    if (pLine->m_nY1 == GetComponentHeight(nComponent) && nComponent + 1u == m_SIZ.m_nCsiz)
        bResult = Serialise() && bResult;
    return bResult;
}

// One tile part as the profile lays the tiles out: a whole tile, or (profile 4) one resolution of
// it. A tile part holds at most 256 PLT segments, so one with more packet lengths becomes several,
// each with the lengths of its own packets; the plan knows where they start before anything is
// written, for TLM and TNsot.
struct CFile::STilePartPlan {
    static constexpr uint32_t kWholeTile = UINT32_MAX;
    uint32_t nTile = 0;
    uint32_t nResolution = kWholeTile;
    // The first packet of each tile part, counted in the walk's order.
    std::vector<uint64_t> vFirstPackets{0};
};

bool CFile::Serialise()
{
    CIOStream* pOutput = GetStream();
    if (pOutput == nullptr)
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Serialising assembled blocks to final file.");
    bool bResult = RewindTempStreams();
    std::vector<STilePartPlan> vPlan;
    std::vector<uint64_t> vTLMEntries;
    if (PlanTileParts(vPlan)) {
        if (m_Profile == 3 || m_Profile == 4)
            bResult = WriteTLMMarkers(*pOutput, vPlan, vTLMEntries) && bResult;
        bResult = WriteTileParts(*pOutput, vPlan, vTLMEntries) && bResult;
    } else {
        bResult = false;
    }
    bResult = !m_EOC.UnParse(*this, *pOutput).Failed() && bResult;
    pOutput->Flush();
    return bResult;
}

namespace {

// Keeps nothing, only the position: the length walk runs into it to count the tile parts it starts.
class CDiscardingStream : public CIOStream {
public:
    std::unique_ptr<CIOStream> Clone() override { return nullptr; }
    bool IsSeekable() override { return true; }
    bool Seek(int64_t nOffset, int32_t nOrigin) override
    {
        if (nOrigin != 0 || nOffset < 0 || nOffset > m_nEnd)
            return false;
        m_nPosition = nOffset;
        return true;
    }
    bool Write(const void* /*pBuffer*/, uint32_t nCount) override
    {
        m_nPosition += nCount;
        m_nEnd = std::max(m_nEnd, m_nPosition);
        return true;
    }

private:
    int64_t m_nEnd = 0;
};

// A tile part's header that notes where each of its SOT segments starts, those the length walk adds
// included.
class CNotedTilePart : public JPC::CTilePartHeaderBase {
public:
    CNotedTilePart(JPC::CJPC& codeStream, uint32_t nTile, uint32_t nTPsot, uint32_t nTNsot)
        : CTilePartHeaderBase(&codeStream)
    {
        m_SOT.m_nIsot = static_cast<uint16_t>(nTile);
        m_SOT.m_nTPsot = static_cast<uint8_t>(nTPsot);
        m_SOT.m_nTNsot = static_cast<uint8_t>(nTNsot);
        m_SOT.m_nPsot = 0;
        m_SOT.m_nLength = 10;
        m_SOT.m_bHave = m_SOD.m_bHave = true;
    }
    CError UnParse(JPC::CJPC& codeStream, CIOStream& stream) override
    {
        m_vStarts.push_back(stream.Tell());
        return CTilePartHeaderBase::UnParse(codeStream, stream);
    }
    std::vector<int64_t> m_vStarts;
};

// TPsot is one byte, and TNsot counts to 255.
constexpr uint32_t kMaxTileParts = 255;

}  // namespace

template <class TStep, class TPrecinctStep>
bool CFile::WalkPlannedPart(JPC::CTilePartHeader& tile, const STilePartPlan& plan, TStep layerStep,
                            TPrecinctStep precinctStep)
{
    const uint16_t nLayers = m_COD.m_nLayers;
    const JPC::EProgressionOrder eOrder = m_COD.m_ProgressionOrder.m_eOrder;
    if (plan.nResolution == STilePartPlan::kWholeTile)
        return ForTilePackets(tile, eOrder, nLayers, layerStep, precinctStep);
    // Within a resolution's tile part the packets keep the progression's order: the precinct-major
    // order when the main header announces it, else layer-major.
    return ForResolutionPackets(tile, plan.nResolution, nLayers, eOrder == JPC::PROGRESSION_RPCL, layerStep,
                                precinctStep);
}

bool CFile::PlanTileParts(std::vector<STilePartPlan>& vPlan)
{
    const uint32_t nTiles = GetNumTiles();
    if (m_Profile == 4) {
        JPC::CTilePartHeader* pFirst = JPC::CJPC::GetTile(0, true, false);
        if (pFirst == nullptr)
            return false;
        const uint32_t nResolutions = ResolutionCount(*pFirst);
        for (uint32_t r = 0; r < nResolutions; ++r) {
            for (uint32_t k = 0; k < nTiles; ++k)
                vPlan.push_back({k, r});
        }
    } else {
        for (uint32_t k = 0; k < nTiles; ++k)
            vPlan.push_back({k, STilePartPlan::kWholeTile});
    }
    // The length walk of each part runs into a stream that keeps nothing; where it closes the tile part
    // after the 256th segment, the packet whose length comes next starts a new one.
    std::vector<uint32_t> vTileParts(nTiles, 0);
    for (STilePartPlan& plan : vPlan) {
        JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(plan.nTile), true, true);
        if (pTile == nullptr)
            return false;
        CDiscardingStream sink;
        CNotedTilePart header(*this, plan.nTile, 0, 0);
        STilePartWrite part(*this, sink, header);
        (void)header.UnParse(*this, sink);
        uint64_t nPacket = 0;
        const auto length = [&](JPC::CResolution& resolution, uint16_t l, uint32_t p) {
            const size_t nParts = header.m_vStarts.size();
            const bool bWritten = part.Length(resolution, l, p);
            if (header.m_vStarts.size() != nParts)
                plan.vFirstPackets.push_back(nPacket);
            ++nPacket;
            return bWritten;
        };
        (void)WalkPlannedPart(
            *pTile, plan,
            [&](JPC::CResolution& resolution, uint16_t l) {
                bool bWritten = true;
                for (uint32_t p = 0; p < resolution.m_nPrecincts; ++p)
                    bWritten = length(resolution, l, p) && bWritten;
                return bWritten;
            },
            length);
        (void)part.plt.FreeLengths();
        (void)pTile->UnRef();
        vTileParts[plan.nTile] += static_cast<uint32_t>(plan.vFirstPackets.size());
        if (vTileParts[plan.nTile] > kMaxTileParts) {
            QRXLogNarrow(QRXLogCategoryCodec, 40000,
                         "CFile::Serialise: tile %u needs more than %u tile parts for its packet lengths", plan.nTile,
                         kMaxTileParts);
            return false;
        }
    }
    return true;
}

bool CFile::WriteTLMMarkers(CIOStream& output, const std::vector<STilePartPlan>& vPlan,
                            std::vector<uint64_t>& vEntryOffsets)
{
    std::vector<uint16_t> vTiles;
    for (const STilePartPlan& plan : vPlan)
        vTiles.insert(vTiles.end(), plan.vFirstPackets.size(), static_cast<uint16_t>(plan.nTile));
    bool bResult = true;
    size_t nWritten = 0;
    for (uint32_t z = 0; nWritten < vTiles.size(); ++z) {
        JPC::CTLMMarker tlm;
        tlm.m_nZtlm = static_cast<uint8_t>(z);
        tlm.m_nSize = kTLMSize;
        const size_t nEntries = std::min<size_t>(vTiles.size() - nWritten, kTLMEntriesPerMarker);
        for (size_t i = 0; i < nEntries; ++i)
            tlm.m_vEntries.push_back({vTiles[nWritten + i], 0});
        tlm.m_nLength = static_cast<uint16_t>(6 * nEntries + 4);
        bResult = !tlm.UnParse(*this, output).Failed() && bResult;
        for (size_t i = 0; i < nEntries; ++i)
            vEntryOffsets.push_back(tlm.m_nOffset + 8 + 6 * i);
        nWritten += nEntries;
    }
    return bResult;
}

namespace {

// The length of a finished tile part into its TLM entry, and into Psot when readers need it.
bool PatchTilePart(CIOStream& output, const std::vector<uint64_t>& vTLMEntries, size_t& nEntry, int64_t nStart, bool bPsot)
{
    const auto nLength = static_cast<uint64_t>(output.Tell() - nStart);
    bool bResult = true;
    if (!vTLMEntries.empty())
        bResult = nEntry < vTLMEntries.size() && WriteLengthAt(output, vTLMEntries[nEntry++], nLength);
    if (bPsot)
        bResult = WriteLengthAt(output, static_cast<uint64_t>(nStart) + 6, nLength) && bResult;
    return bResult;
}

}  // namespace

bool CFile::WriteTileParts(CIOStream& output, const std::vector<STilePartPlan>& vPlan,
                           const std::vector<uint64_t>& vTLMEntries)
{
    const uint32_t nTiles = GetNumTiles();
    // Psot 0 is left only for the last tile part of a single-tile stream, outside the TLM profiles.
    const bool bPsot = nTiles > 1 || m_Profile == 3 || m_Profile == 4;
    const bool bSOP = (m_COD.m_nScod & JPC::CCODMarker::SCOD_SOP) != 0;
    std::vector<uint32_t> vTileParts(nTiles, 0);
    for (const STilePartPlan& plan : vPlan)
        vTileParts[plan.nTile] += static_cast<uint32_t>(plan.vFirstPackets.size());
    // A tile's tile parts and packets are numbered on across the planned parts.
    std::vector<uint32_t> vNextTilePart(nTiles, 0);
    std::vector<uint32_t> vPacketIndexes(nTiles, 0);
    size_t nEntry = 0;
    bool bResult = true;
    for (const STilePartPlan& plan : vPlan) {
        const uint32_t k = plan.nTile;
        JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(k), true, true);
        if (pTile == nullptr) {
            bResult = false;
            continue;
        }
        const auto walk = [&](auto layerStep, auto precinctStep) {
            return WalkPlannedPart(*pTile, plan, layerStep, precinctStep);
        };
        for (size_t j = 0; j < plan.vFirstPackets.size(); ++j) {
            CNotedTilePart header(*this, k, vNextTilePart[k]++, vTileParts[k]);
            STilePartWrite part(*this, output, header);
            part.bSOP = bSOP;
            part.nPacketIndex = vPacketIndexes[k];
            const uint64_t nEnd = j + 1 < plan.vFirstPackets.size() ? plan.vFirstPackets[j + 1] : UINT64_MAX;
            bool bPart = !header.UnParse(*this, output).Failed();
            bPart = WritePartPackets(part, walk, plan.vFirstPackets[j], nEnd) && bPart;
            // The plan cut the lengths where the walk would close the tile part, so it closes none.
            bPart = header.m_vStarts.size() == 1 && bPart;
            const bool bLastOfTile = j + 1 == plan.vFirstPackets.size();
            bPart = PatchTilePart(output, vTLMEntries, nEntry, part.nStart, bPsot || !bLastOfTile) && bPart;
            vPacketIndexes[k] = part.nPacketIndex;
            bResult = bPart && bResult;
        }
        (void)pTile->UnRef();
    }
    return bResult;
}

}  // namespace QRX::JP2
