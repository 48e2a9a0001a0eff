// The resolution's part in the writer's final assembly: packet lengths into PLT segments and packets
// copied from the temporary streams, by the entries that CPacket::UnParseHeader recorded.

#include <algorithm>
#include <array>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/tile_part.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

namespace {

// The largest PLT segment length that its 16-bit length field can hold.
constexpr uint32_t kMaxPLTLength = 0xFFFF;
// Packets are copied through a stack buffer of this many bytes per read and write.
constexpr uint32_t kCopyPiece = 4096;

// Ends a tile part whose PLT segments ran out of indexes: its SOD, its Psot, and a new SOT after it.
bool StartNextTilePart(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart, int64_t& nTilePartStart)
{
    // The SOD closes the current tile part before its length is known.
    if (tilePart.m_SOD.UnParse(codeStream, output).Failed())
        return false;
    const int64_t nEnd = output.Tell();
    const int64_t nLength = nEnd - nTilePartStart;
    // Psot sits 6 bytes into the SOT segment, after the marker, Lsot and Isot. The length is
    // patched there, then the stream returns to the end.
    if (nLength < 0 || nLength > int64_t{UINT32_MAX} || !output.Seek(nTilePartStart + 6, 0) ||
        !output.WriteMSB(static_cast<uint32_t>(nLength)) || !output.Seek(nEnd, 0))
        return false;
    nTilePartStart = nEnd;
    // The new tile part's SOT has the next index and a Psot of 0 until it is patched in turn.
    ++tilePart.m_SOT.m_nTPsot;
    tilePart.m_SOT.m_nPsot = 0;
    return !tilePart.UnParse(codeStream, output).Failed();
}

// Adds one packet length to the PLT segment, writing the segment first when the length would not fit.
bool AddPLTLength(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart, CPLTMarker& plt,
                  uint32_t nLength, uint32_t& nLastLength, int64_t& nTilePartStart, uint32_t& nPLTLength)
{
    const uint32_t nBytes = detail::PacketLengthBytes(nLength);
    bool bWritten = true;
    // The 16-bit Lplt must cover the whole segment, so the segment is written out before the entry
    // that would overflow it.
    if (nPLTLength + nBytes > kMaxPLTLength) {
        plt.m_nLength = static_cast<uint16_t>(nPLTLength);
        bWritten = !plt.UnParse(codeStream, output).Failed();
        // Zplt 255 is the last index a tile part allows, so a new tile part starts and numbering
        // restarts at 0.
        if (plt.m_nZplt == 255) {
            bWritten = bWritten && StartNextTilePart(codeStream, output, tilePart, nTilePartStart);
            plt.m_nZplt = 0;
        } else {
            ++plt.m_nZplt;
        }
        (void)plt.FreeLengths();
        plt.AllocLengths();
        // A fresh segment starts with 3 bytes already counted: Lplt (2) and Zplt (1).
        nPLTLength = 3;
    }
    nPLTLength += nBytes;
    SPacketLength entry;
    entry.m_nLength = nLength;
    plt.AddLength(entry);
    nLastLength = nLength;
    return bWritten;
}

}  // namespace

bool CResolution::WritePacketLength(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart, CPLTMarker& plt,
                                    uint32_t& nLastLength, int64_t& nTilePartStart, uint32_t& nPLTLength,
                                    uint16_t nLayer, uint32_t nPrecinct)
{
    CIOStream* pLengths = codeStream.m_pTempStreamI.get();
    if (pLengths == nullptr)
        return true;
    // Lengths are 4-byte entries indexed by first packet (negative treated as 0) + layer ×
    // precincts + precinct. For example, first 10, layer 2, 6 precincts and p 3 give entry 25 at
    // byte 100.
    const uint64_t nEntry = static_cast<uint64_t>(std::max(m_nFirstPacketIndex, 0)) + uint64_t{nLayer} * m_nPrecincts + nPrecinct;
    uint32_t nLength = 0;
    if (!pLengths->Seek(static_cast<int64_t>(4 * nEntry), 0) || !pLengths->ReadMSB(nLength))
        return false;
    plt.AllocLengths();
    return AddPLTLength(codeStream, output, tilePart, plt, nLength, nLastLength, nTilePartStart, nPLTLength);
}

bool CResolution::WritePacketLengths(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart, CPLTMarker& plt,
                                     uint32_t& nLastLength, int64_t& nTilePartStart, uint32_t& nPLTLength,
                                     uint16_t nLayer)
{
    CIOStream* pLengths = codeStream.m_pTempStreamI.get();
    if (pLengths == nullptr)
        return true;
    // A layer's precinct entries are contiguous, so one seek followed by sequential reads covers
    // them all.
    const uint64_t nEntry = static_cast<uint64_t>(std::max(m_nFirstPacketIndex, 0)) + uint64_t{nLayer} * m_nPrecincts;
    if (!pLengths->Seek(static_cast<int64_t>(4 * nEntry), 0))
        return false;
    plt.AllocLengths();
    for (uint32_t p = 0; p < m_nPrecincts; ++p) {
        uint32_t nLength = 0;
        // The length stream is read in turn; adding to the PLT never moves it.
        if (!pLengths->ReadMSB(nLength) ||
            !AddPLTLength(codeStream, output, tilePart, plt, nLength, nLastLength, nTilePartStart, nPLTLength))
            return false;
    }
    return true;
}

bool CResolution::CopyPacket(CJPC& codeStream, CIOStream& output, uint32_t nPrecinct, uint16_t nLayer)
{
    CIOStream* pLengths = codeStream.m_pTempStreamI.get();
    CIOStream* pOffsets = codeStream.m_pTempStreamO.get();
    // The level's packet bodies live in the temporary stream indexed by level, and an absent one
    // skips the copy as success.
    CIOStream* pLevel = m_nLevel < codeStream.m_vTempStreamsR.size() ? codeStream.m_vTempStreamsR[m_nLevel].get() : nullptr;
    if (pLengths == nullptr || pOffsets == nullptr || pLevel == nullptr)
        return true;
    const uint64_t nEntry = static_cast<uint64_t>(std::max(m_nFirstPacketIndex, 0)) + uint64_t{nLayer} * m_nPrecincts + nPrecinct;
    uint64_t nOffset = 0;
    uint32_t nLength = 0;
    // Offsets are 8-byte entries, so entry 25 sits at byte 200. An offset too large for the signed
    // Seek argument fails.
    if (!pLengths->Seek(static_cast<int64_t>(4 * nEntry), 0) || !pOffsets->Seek(static_cast<int64_t>(8 * nEntry), 0) ||
        !pOffsets->ReadMSB(nOffset) || nOffset > static_cast<uint64_t>(INT64_MAX) ||
        !pLevel->Seek(static_cast<int64_t>(nOffset), 0) || !pLengths->ReadMSB(nLength))
        return false;
    std::array<uint8_t, kCopyPiece> piece{};
    // The packet goes out in pieces of at most 4096 bytes. For example, 9000 bytes go as 4096,
    // 4096 and 808.
    while (nLength > 0) {
        const uint32_t nCount = std::min(nLength, kCopyPiece);
        if (!pLevel->Read(piece.data(), nCount) || !output.Write(piece.data(), nCount))
            return false;
        nLength -= nCount;
    }
    return true;
}

bool CResolution::CopyLayerPackets(CIOStream& output, uint16_t nLayer)
{
    // Without a code stream this fails, whereas CopyPacket treats missing streams as success.
    CJPC* pCodeStream = m_pComponent != nullptr && m_pComponent->GetTile() != nullptr ? m_pComponent->GetTile()->GetCodeStream() : nullptr;
    if (pCodeStream == nullptr)
        return false;
    CJPC& codeStream = *pCodeStream;
    bool bCopied = true;
    for (uint32_t p = 0; p < m_nPrecincts; ++p)
        bCopied = CopyPacket(codeStream, output, p, nLayer) && bCopied;
    return bCopied;
}

}  // namespace QRX::JPC
