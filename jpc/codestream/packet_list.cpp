/*
 * Parses every packet header of one tile part in a single pass through the tile's progression
 * walk. Parse picks the source of the headers. It is either the packet data itself, a PPM record
 * or the tile part's PPT segments, and the packed sources are read through one header stream by
 * ParsePacked. Each step of the walk is given this list and lands in ParseHeader, which records
 * one CPacket and counts down the byte, packet and position budgets that the loops here test.
 * FillPLT afterwards turns the collected packets into a single PLT segment for the tile part.
 */
#include "jpc/codestream/packet_list.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/tile.h"
#include "runtime/log.h"

namespace QRX::JPC {

CError CPacketList::Parse(CJPC& codeStream, CIOStream& stream, CTilePartHeader* pTile, bool& bDone, uint64_t nBytes,
                          int32_t nPackets, CTilePartHeaderBase* pTilePart)
{
    // A null tile yields success without parsing, and m_bParsed stays unset.
    if (pTile == nullptr)
        return CError();
    m_pJPC = &codeStream;
    m_pStream = &stream;
    CTilePartHeaderBase& tilePart = pTilePart != nullptr ? *pTilePart : *pTile;
    CError error;
    // The PPM record is found by this tile part's rank, taken from its SOT offset; a missing
    // record gives an empty range list.
    if (codeStream.m_bPPM) {
        const std::vector<SFileRange>* pRanges =
            codeStream.GetPPMRanges(codeStream.GetTilePartRank(tilePart.m_SOT.m_nOffset));
        error = ParsePacked(pTile, tilePart, pRanges != nullptr ? *pRanges : std::vector<SFileRange>(), bDone);
    } else if (!pTile->m_vPPT.empty()) {
        std::vector<SFileRange> vRanges;
        // Only segments marked as present contribute ranges, in the order they were read.
        for (const CPPTMarker& ppt : tilePart.m_vPPT) {
            if (ppt.m_bHave)
                vRanges.push_back(ppt.GetDataRange());
        }
        error = ParsePacked(pTile, tilePart, std::move(vRanges), bDone);
    } else {
        m_nBytesLeft = nBytes;
        m_nPacketsLeft = nPackets;
        // With headers and bodies interleaved, the position budget is sized from the whole byte
        // count, bodies included.
        m_nPositionsLeft = PositionBudget(nBytes);
        while (!bDone && m_nBytesLeft != 0 && m_nPacketsLeft != 0) {
            const size_t nBefore = m_Packets.size();
            (void)pTile->Iterate(pTile, this, bDone);
            // A walk that found no further packet position ends the run.
            if (m_Packets.size() == nBefore)
                break;
        }
    }
    // This is set even when the packed parse returned an error.
    m_bParsed = 1;
    return error;
}

CError CPacketList::ParsePacked(CTilePartHeader* pTile, CTilePartHeaderBase& tilePart, std::vector<SFileRange> vRanges,
                                bool& bDone)
{
    detail::CPackedHeaderStream headers(*m_pStream, std::move(vRanges));
    CIOStream* pDataStream = m_pStream;
    m_pPackedStream = &headers;
    m_pStream = &headers;
    m_nBytesLeft = static_cast<uint64_t>(headers.Size());
    // -1 means packets are not counted, so only the header bytes bound this run.
    m_nPacketsLeft = -1;
    m_nPositionsLeft = PositionBudget(m_nBytesLeft);
    // Bodies are laid out one after another from the tile part's first data byte.
    m_nNextBodyOffset = tilePart.m_SOD.m_nDataOffset;
    while (!bDone && m_nBytesLeft != 0) {
        const size_t nBefore = m_Packets.size();
        (void)pTile->Iterate(pTile, this, bDone);
        if (m_Packets.size() == nBefore)
            break;
    }
    // The original stream is restored before seeking, so the seek moves the data stream past the
    // whole tile part.
    m_pStream = pDataStream;
    m_pPackedStream = nullptr;
    if (!m_pStream->Seek(static_cast<int64_t>(tilePart.GetEnd(*m_pStream)), 0))
        return detail::StreamError(*m_pStream);
    return CError();
}

uint64_t CPacketList::PositionBudget(uint64_t nBytes)
{
    // This caps nBytes so the sum below cannot overflow. For example, 1000 bytes give 65536 + 8000
    // = 73536 positions.
    const uint64_t nMostBytes = (UINT64_MAX - kPositionFloor) / kPositionsPerByte;
    return kPositionFloor + std::min(nBytes, nMostBytes) * kPositionsPerByte;
}

CError CPacketList::ParseHeader(CTilePartHeader* pTile, uint8_t& bDone, uint32_t nPacketNr)
{
    if (pTile == nullptr || m_pJPC == nullptr || m_pStream == nullptr) {
        bDone = 1;
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    }
    // Every call uses one position, including those whose headers take no bytes, so a flood of
    // empty precincts ends here.
    if (m_nPositionsLeft == 0) {
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CPacketList::ParseHeader :: more packet positions than the headers' bytes can hold at tile %d",
               int32_t{pTile->GetTileIndex()});
        bDone = 1;
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    --m_nPositionsLeft;
    const int64_t nStart = m_pStream->Tell();
    CPacket packet;
    // A copy of the tile's progression state, stamped with this position's number, is passed so
    // the tile's own state is not altered.
    CProgression position = *pTile;
    position.m_nPacketNr = nPacketNr;
    CError error = packet.ParseHeader(*m_pJPC, *m_pStream, position, false, nullptr);
    if (error.Failed()) {
        QRXLog(QRXLogCategoryCodec, 10000,
               u"CPacketList::ParseHeader :: Failed ParseHeader for the packet %d with offset %d at tile %d",
               static_cast<int32_t>(nPacketNr), static_cast<int32_t>(nStart), int32_t{pTile->GetTileIndex()});
        QRXLog(QRXLogCategoryCodec, 10000, u"CPacketList::ParseHeader Error = %ls", error.GetFullMessage().c_str());
        bDone = 1;
        return error;
    }
    if (m_pPackedStream != nullptr) {
        // The bodies follow each other in the tile part's data.
        packet.m_nDataOffset = m_nNextBodyOffset;
        m_nNextBodyOffset += packet.m_nDataLength;
    } else {
        // In unpacked data the body directly follows its header, so it is skipped with a relative
        // seek (origin 1).
        packet.m_nDataOffset = static_cast<uint64_t>(m_pStream->Tell());
        if (packet.m_nDataLength > 0 && !m_pStream->Seek(static_cast<int64_t>(packet.m_nDataLength), 1)) {
            bDone = 1;
            return detail::StreamError(*m_pStream);
        }
    }
    packet.m_bPlaced = true;
    m_Packets.push_back(packet);
    if (m_nPacketsLeft != -1)
        --m_nPacketsLeft;
    // The bytes used are measured by stream position. In unpacked data this includes the skipped
    // body; in packed mode it counts only header bytes.
    const int64_t nTaken = m_pStream->Tell() - nStart;
    const uint64_t nConsumed = nTaken > 0 ? static_cast<uint64_t>(nTaken) : 0;
    m_nBytesLeft = m_nBytesLeft < nConsumed ? 0 : m_nBytesLeft - nConsumed;
    // A count of -1 also counts as run out here, so an uncounted run ends on bytes alone.
    if (m_nPacketsLeft < 1 && m_nBytesLeft == 0)
        bDone = 1;
    return CError();
}

bool CPacketList::FillPLT(CTilePartHeaderBase* pTilePart)
{
    if (pTilePart == nullptr)
        return true;
    // This keeps one segment, the first one if any existed, and drops the rest.
    pTilePart->m_vPLT.resize(1);
    CPLTMarker& plt = pTilePart->m_vPLT.front();
    if (plt.GetLengths() == nullptr)
        plt.AllocLengths();
    plt.m_bValid = true;
    plt.m_bHave = true;
    plt.m_nFirstPacket = 0;
    plt.m_nLengthOffset = 0;
    plt.m_nBodyLengthOffset = 0;
    const bool bPacked = (m_pJPC != nullptr && m_pJPC->m_bPPM) || pTilePart->m_bHasPPT != 0;
    // Unpacked lists store running totals, so lengths 10 and 20 are stored as 10 and 30. Packed
    // lists store each packet's own lengths.
    plt.m_bRunningTotals = !bPacked;
    SPacketLength total;
    for (const CPacket& packet : m_Packets) {
        if (plt.m_bRunningTotals) {
            total.m_nLength += packet.m_nLength;
            total.m_nBodyLength += packet.m_nDataLength;
            plt.AddLength(total);
        } else {
            plt.AddLength(SPacketLength{packet.m_nLength, packet.m_nDataLength});
        }
    }
    return true;
}

CError CPacketList::UnParseHeader()
{
    return CError();
}

}  // namespace QRX::JPC
