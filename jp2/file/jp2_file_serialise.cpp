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

bool CFile::Serialise()
{
    CIOStream* pOutput = GetStream();
    if (pOutput == nullptr)
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Serialising assembled blocks to final file.");
    bool bResult = RewindTempStreams();
    std::vector<uint64_t> vTLMEntries;
    if (m_Profile == 3 || m_Profile == 4)
        bResult = WriteTLMMarkers(*pOutput, vTLMEntries) && bResult;
    bResult = WriteTileParts(*pOutput, vTLMEntries) && bResult;
    bResult = !m_EOC.UnParse(*this, *pOutput).Failed() && bResult;
    pOutput->Flush();
    return bResult;
}

bool CFile::WriteTLMMarkers(CIOStream& output, std::vector<uint64_t>& vEntryOffsets)
{
    const uint32_t nTiles = GetNumTiles();
    const uint32_t nLevels = m_COD.m_CodingStyle.m_nLevels;
    const uint64_t nTileParts = m_Profile == 4 ? uint64_t{nTiles} * (nLevels + 1) : nTiles;
    bool bResult = true;
    uint64_t nWritten = 0;
    for (uint32_t z = 0; nWritten < nTileParts; ++z) {
        JPC::CTLMMarker tlm;
        tlm.m_nZtlm = static_cast<uint8_t>(z);
        tlm.m_nSize = kTLMSize;
        const uint64_t nEntries = std::min<uint64_t>(nTileParts - nWritten, kTLMEntriesPerMarker);
        for (uint64_t i = 0; i < nEntries; ++i)
            tlm.m_vEntries.push_back({static_cast<uint16_t>((nWritten + i) % nTiles), 0});
        tlm.m_nLength = static_cast<uint16_t>(6 * nEntries + 4);
        bResult = !tlm.UnParse(*this, output).Failed() && bResult;
        for (uint64_t i = 0; i < nEntries; ++i)
            vEntryOffsets.push_back(tlm.m_nOffset + 8 + 6 * i);
        nWritten += nEntries;
    }
    return bResult;
}

bool CFile::WriteTileParts(CIOStream& output, const std::vector<uint64_t>& vTLMEntries)
{
    size_t nEntry = 0;
    return m_Profile == 4 ? WriteTilePartsByResolution(output, vTLMEntries, nEntry)
                          : WriteTilePartsByTile(output, vTLMEntries, nEntry);
}

namespace {

// The lengths of one finished tile part: its TLM entry, and its Psot when readers need it.
bool PatchTilePart(CIOStream& output, const std::vector<uint64_t>& vTLMEntries, size_t& nEntry, int64_t nStart,
                   bool bPsot)
{
    const uint64_t nLength = static_cast<uint64_t>(output.Tell() - nStart);
    bool bResult = true;
    if (!vTLMEntries.empty())
        bResult = nEntry < vTLMEntries.size() && WriteLengthAt(output, vTLMEntries[nEntry++], nLength);
    if (bPsot)
        bResult = WriteLengthAt(output, static_cast<uint64_t>(nStart) + 6, nLength) && bResult;
    return bResult;
}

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

// The packet lengths of a tile part, its PLT and SOD, then its packets, each walked in the same order.
template <class TWalk>
bool WritePartPackets(STilePartWrite& part, TWalk walk)
{
    bool bResult = walk([&](JPC::CResolution& resolution, uint16_t l) { return part.Lengths(resolution, l); },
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
    return walk(copyLayer,
                [&](JPC::CResolution& resolution, uint16_t l, uint32_t p) { return CopyNumberedPacket(part, resolution, p, l); }) &&
           bResult;
}

}  // namespace

bool CFile::WriteTilePartsByTile(CIOStream& output, const std::vector<uint64_t>& vTLMEntries, size_t& nEntry)
{
    const uint32_t nTiles = GetNumTiles();
    const uint16_t nLayers = m_COD.m_nLayers;
    const JPC::EProgressionOrder eOrder = m_COD.m_ProgressionOrder.m_eOrder;
    const bool bPsot = nTiles > 1 || m_Profile == 3;
    bool bResult = true;
    for (uint32_t k = 0; k < nTiles; ++k) {
        JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(k), true, true);
        if (pTile == nullptr) {
            bResult = false;
            continue;
        }
        STilePartWrite part(*this, output, *pTile);
        part.bSOP = (m_COD.m_nScod & JPC::CCODMarker::SCOD_SOP) != 0;
        pTile->m_SOT.m_nPsot = 0;
        pTile->m_SOT.m_nTPsot = 0;
        // The tile-part count is known here; some readers wait for it before they give a tile out.
        pTile->m_SOT.m_nTNsot = 1;
        bool bTile = !pTile->UnParse(*this, output).Failed();
        bTile = WritePartPackets(part, [&](auto layerStep, auto precinctStep) {
                    return ForTilePackets(*pTile, eOrder, nLayers, layerStep, precinctStep);
                }) &&
                bTile;
        bTile = PatchTilePart(output, vTLMEntries, nEntry, part.nStart, bPsot) && bTile;
        (void)pTile->UnRef();
        bResult = bTile && bResult;
    }
    return bResult;
}

bool CFile::WriteTilePartsByResolution(CIOStream& output, const std::vector<uint64_t>& vTLMEntries, size_t& nEntry)
{
    const uint32_t nTiles = GetNumTiles();
    const uint16_t nLayers = m_COD.m_nLayers;
    // Within a resolution's tile part the packets keep the progression's order: the precinct-major
    // order when the main header announces it, else layer-major.
    const bool bByPrecinct = m_COD.m_ProgressionOrder.m_eOrder == JPC::PROGRESSION_RPCL;
    JPC::CTilePartHeader* pFirst = JPC::CJPC::GetTile(0, true, false);
    const uint32_t nResolutions = pFirst != nullptr ? ResolutionCount(*pFirst) : 0;
    bool bResult = pFirst != nullptr;
    // A tile's packets are numbered on across its tile parts.
    std::vector<uint32_t> vPacketIndexes(nTiles, 0);
    for (uint32_t r = 0; r < nResolutions; ++r) {
        for (uint32_t k = 0; k < nTiles; ++k) {
            JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(k), true, true);
            if (pTile == nullptr) {
                bResult = false;
                continue;
            }
            JPC::CTilePartHeaderBase header(this);
            header.m_SOT.m_nIsot = static_cast<uint16_t>(k);
            header.m_SOT.m_nTPsot = static_cast<uint8_t>(r);
            header.m_SOT.m_nTNsot = static_cast<uint8_t>(nResolutions);
            header.m_SOT.m_nLength = 10;
            header.m_SOT.m_bHave = header.m_SOD.m_bHave = true;
            STilePartWrite part(*this, output, header);
            part.bSOP = (m_COD.m_nScod & JPC::CCODMarker::SCOD_SOP) != 0;
            part.nPacketIndex = vPacketIndexes[k];
            bool bPart = !header.UnParse(*this, output).Failed();
            bPart = WritePartPackets(part, [&](auto layerStep, auto precinctStep) {
                        return ForResolutionPackets(*pTile, r, nLayers, bByPrecinct, layerStep, precinctStep);
                    }) &&
                    bPart;
            bPart = PatchTilePart(output, vTLMEntries, nEntry, part.nStart, true) && bPart;
            vPacketIndexes[k] = part.nPacketIndex;
            (void)pTile->UnRef();
            bResult = bPart && bResult;
        }
    }
    return bResult;
}

}  // namespace QRX::JP2
