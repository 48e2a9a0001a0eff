// Packets by number: the PLT index of a tile part, the placement of a packet's header and body from
// the PLT lengths (also across tile parts and with packed headers), the choice of the tile part that
// holds a packet of a tile, and the code stream's access by global packet number.

#include <algorithm>
#include <atomic>
#include <memory>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/scoped_holds.h"
#include "jpc/codestream/tile.h"
#include "jpc/codestream/tile_stream.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace QRX::JPC {

namespace {

constexpr uint32_t kPacketsPerIndexEntry = 32768;

using CTileHold = detail::CRefHold<CTilePartHeader>;

// Callers pass a nonzero count. The last entry's index is capped at 0xFFFF, the largest value a
// uint16_t can hold.
uint16_t LastEntryIndex(uint32_t nCount)
{
    return static_cast<uint16_t>(std::min<uint32_t>(nCount - 1, 0xFFFF));
}

// The whole and body bytes that a segment's lengths add up to.
SPacketLength SegmentTotals(CPLTMarker& plt)
{
    // Without lengths, the result is zero for both sums.
    SPacketLength total;
    const std::vector<SPacketLength>* pLengths = plt.GetLengths();
    if (pLengths == nullptr || pLengths->empty())
        return total;
    // With running totals, the last entry already holds the sum of the segment.
    if (plt.m_bRunningTotals)
        return pLengths->back();
    for (const SPacketLength& entry : *pLengths) {
        total.m_nLength += entry.m_nLength;
        total.m_nBodyLength += entry.m_nBodyLength;
    }
    return total;
}

// A position in a sequence of file ranges read as one byte sequence; false past its end.
bool PositionInRanges(const std::vector<SFileRange>& ranges, uint64_t nAt, uint64_t& nOffset)
{
    // Ranges {offset 100, length 10} and {offset 500, length 20} with nAt 15 give 15 - 10 = 5 into
    // the second range, so file offset 505.
    for (const SFileRange& range : ranges) {
        if (nAt < range.m_nLength) {
            nOffset = range.m_nOffset + nAt;
            return true;
        }
        nAt -= range.m_nLength;
    }
    return false;
}

// This allows about ten failure messages across all threads; after that the counter only goes
// further negative.
std::atomic<int32_t> g_nSequentialLogBudget{10};

}  // namespace

// ---- The PLT index of a tile part ----------------------------------------------------------------

void CTilePartHeaderBase::AdjustForEmptyTilePart(CTilePartHeader& tile, CIOStream& stream)
{
    // Packed headers are found from the tile part's own header ranges: a tile part whose packets
    // all have empty bodies still counts its headers from its own start.
    if (m_pCodeStream->m_bPPM || m_bHasPPT)
        return;
    // Only a tile part with Psot 0 or with no data of its own goes on; every other case returns in
    // the else branch.
    if (m_SOT.m_nPsot == 0)
        QRXLog(QRXLogCategoryCodec, 10000,
               u"CTilePartHeaderBase::CalcPLTIndex m_nPsot = 0 means the tile part %d contains all data at own SOD for the tile %d of the file %ls",
               int32_t{m_SOT.m_nTPsot}, int32_t{GetTileIndex()}, stream.GetName().c_str());
    else if (GetDataLength() == 0)
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CTilePartHeaderBase::CalcPLTIndex The tile part %d does not contain data at own SOD for the tile %d of the file %ls",
               int32_t{m_SOT.m_nTPsot}, int32_t{GetTileIndex()}, stream.GetName().c_str());
    else
        return;
    // Tile part 1 follows the tile's own header, which is tile part 0; later parts look up the
    // loaded tile part numbered one lower.
    CTilePartHeaderBase* pPrevious = nullptr;
    if (m_SOT.m_nTPsot == 1)
        pPrevious = &tile;
    else if (m_SOT.m_nTPsot >= 2)
        pPrevious = tile.FindLoadedTilePart(static_cast<uint8_t>(m_SOT.m_nTPsot - 1));
    // CalcPLTIndex on the previous part makes its segment offsets final before they are carried
    // over.
    if (pPrevious == nullptr || pPrevious == this || pPrevious->m_vPLT.empty() || !pPrevious->CalcPLTIndex())
        return;
    CPLTMarker& last = pPrevious->m_vPLT.back();
    // When the body offset is zero and the segment has lengths, the last entry's whole length is
    // used instead.
    uint64_t nBody = last.m_nBodyLengthOffset;
    if (nBody == 0 && last.m_nNumLengths > 0 &&
        last.ReadLengths(*m_pCodeStream, stream, LastEntryIndex(last.m_nNumLengths), pPrevious->m_bHasPPT != 0))
        nBody = last.GetLengths()->back().m_nLength;
    // This seeds this tile part's first segment, so its lengths count on from where the previous
    // tile part ends.
    m_vPLT.front().m_nLengthOffset += last.m_nLengthOffset + nBody;
}

bool CTilePartHeaderBase::CalcPLTIndex()
{
    CMutexLock lock(m_Mutex_TP);
    // An existing index means it was already built. Without PLT segments there is nothing to
    // index, and success is returned.
    if (m_vPLT.empty() || !m_vPLTIndex.empty())
        return true;
    CTileHold tile(m_pCodeStream->GetTile(GetTileIndex(), true, true));
    if (tile.Get() == nullptr)
        return false;
    detail::CTileStream tileStream(*m_pCodeStream);
    CIOStream* pStream = tileStream.Get();
    if (pStream == nullptr)
        return false;
    AdjustForEmptyTilePart(*tile.Get(), *pStream);
    const uint32_t nPackets = GetPLTPacketCount();
    // Each slot starts at 0, so a slot not reached below points to the first segment. For example,
    // 70000 packets give 3 slots.
    m_vPLTIndex.assign(size_t{nPackets} / kPacketsPerIndexEntry + 1, 0);
    uint64_t nFirst = 0;
    for (size_t i = 0; i < m_vPLT.size(); ++i) {
        CPLTMarker& plt = m_vPLT[i];
        const uint32_t nCount = plt.m_nNumLengths;
        if (nCount == 0)
            continue;
        // A failed read ends the build, and later segments keep the offsets they had.
        if (!plt.ReadLengths(*m_pCodeStream, *pStream, LastEntryIndex(nCount), m_bHasPPT != 0))
            break;
        // The next segment with lengths continues where this one ends; empty slots are passed over.
        size_t nNext = i + 1;
        while (nNext < m_vPLT.size() && m_vPLT[nNext].m_nNumLengths == 0)
            ++nNext;
        if (nNext < m_vPLT.size()) {
            const SPacketLength totals = SegmentTotals(plt);
            CPLTMarker& next = m_vPLT[nNext];
            // These add to existing values, which DropPLTIndex reset or AdjustForEmptyTilePart
            // seeded. For example, 100 lengths totalling 5000 bytes in a segment starting at
            // packet 0 give the next segment packet 100 and length offset 5000.
            next.m_nFirstPacket += plt.m_nFirstPacket + nCount;
            next.m_nLengthOffset += plt.m_nLengthOffset + totals.m_nLength;
            next.m_nBodyLengthOffset += plt.m_nBodyLengthOffset + totals.m_nBodyLength;
        }
        // Slot k names the segment holding packet k * 32768. A first segment of 40000 lengths
        // fills slots 0 and 1. The next segment of 30000 starts at slot ceil(40000 / 32768) = 2
        // and fills it, since 65536 < 70000.
        for (size_t k = (nFirst + kPacketsPerIndexEntry - 1) / kPacketsPerIndexEntry;
             k < m_vPLTIndex.size() && k * kPacketsPerIndexEntry < nFirst + nCount; ++k)
            m_vPLTIndex[k] = static_cast<uint32_t>(i);
        nFirst += nCount;
    }
    return true;
}

bool CTilePartHeaderBase::FreePLTsLength(bool bForce)
{
    if (!IsParsed())
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeaderBase::FreePLTsLength :: Trying to lock the file");
    // This does not wait for the lock: a busy tile part simply frees nothing and returns false.
    if (!m_Mutex_TP.TryLock()) {
        QRXLog(QRXLogCategoryCodec, 10000, u"FreePLTsLength :: m_Mutex_TP is locked for the tile %d, tile part %d for the file %ls",
               int32_t{GetTileIndex()}, int32_t{m_SOT.m_nTPsot},
               m_pCodeStream->GetStream() ? m_pCodeStream->GetStream()->GetName().c_str() : u"");
        return false;
    }
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeaderBase::FreePLTsLength :: Locked the file");
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Free PLT length the tile = %ld", int32_t{GetTileIndex()});
    bool bFreed = false;
    // Synthesised lengths are kept unless freeing is forced.
    if (bForce || !m_bLengthsSynthesised) {
        for (auto it = m_vPLT.rbegin(); it != m_vPLT.rend(); ++it) {
            if (it->GetLengths() != nullptr)
                bFreed = it->FreeLengths() || bFreed;
        }
    }
    m_Mutex_TP.Unlock();
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeaderBase::FreePLTsLength :: Unlocked the file");
    return bFreed;
}

// ---- Placing one packet --------------------------------------------------------------------------

void CTilePartHeaderBase::DropPLTIndex()
{
    CMutexLock lock(m_Mutex_TP);
    // The next CalcPLTIndex call rebuilds the index from scratch.
    m_vPLTIndex.clear();
    // CalcPLTIndex adds to these values, so a rebuild must start from zero.
    for (CPLTMarker& plt : m_vPLT) {
        plt.m_nFirstPacket = 0;
        plt.m_nLengthOffset = 0;
        plt.m_nBodyLengthOffset = 0;
    }
}

void CTilePartHeaderBase::AddPLT(const CPLTMarker& plt)
{
    CMutexLock lock(m_Mutex_TP);
    // A new segment invalidates the index, so it is rebuilt to include the segment on the next
    // lookup.
    if (!m_vPLTIndex.empty())
        DropPLTIndex();
    m_vPLT.push_back(plt);
}

bool CTilePartHeaderBase::SeekPacket(CTilePartHeaderBase& tilePart, const CPLTMarker& plt, uint32_t nEntry,
                                     const std::vector<SPacketLength>& lengths, CPacket& packet)
{
    if (nEntry >= lengths.size() || tilePart.m_vPLT.empty())
        return false;
    // Without running totals, only entry 0 can be placed here, because later entries would need a
    // sum over the entries before them.
    if (nEntry != 0 && !plt.m_bRunningTotals)
        return false;
    // The running total of the entries before this one is where this packet starts within the
    // segment.
    const uint64_t nBefore = plt.m_bRunningTotals && nEntry > 0 ? lengths[nEntry - 1].m_nLength : 0;
    // Example: data at 1000, segment offset 5000, first segment offset 0, and a previous total of
    // 300 give 6300.
    const uint64_t nAt =
        tilePart.m_SOD.m_nDataOffset + plt.m_nLengthOffset - tilePart.m_vPLT.front().m_nLengthOffset + nBefore;
    const CSOTMarker& sot = tilePart.m_SOT;
    // A Psot of 0 means the tile part runs to the end of the stream, so no bound applies.
    if (nAt >= sot.m_nOffset + sot.m_nPsot && sot.m_nPsot != 0)
        return false;
    packet.m_nOffset = nAt;
    // The body starts after the header, which is the whole length minus the body length.
    packet.m_nDataOffset = nAt + packet.m_nLength - packet.m_nDataLength;
    packet.m_bPlaced = true;
    return true;
}

bool CTilePartHeaderBase::SeekPacketInTileParts(CIOStream& stream, uint64_t nOffset, CTilePartHeader& tile,
                                                CTilePartHeaderBase& tilePart, uint32_t nPacket, CPacket& packet)
{
    CTilePartHeaderBase* pTilePart = &tilePart;
    uint64_t nInto = nOffset;
    // Example: offset 1500 into a tile part holding 1000 data bytes lies 500 bytes into the next
    // tile part's data.
    while (nInto >= pTilePart->GetDataLength()) {
        nInto -= pTilePart->GetDataLength();
        CTilePartHeaderBase* pNext = tile.GetTilePart(stream, static_cast<uint8_t>(pTilePart->m_SOT.m_nTPsot + 1));
        if (pNext == nullptr || pNext == pTilePart) {
            QRXLogNarrow(QRXLogCategoryCodec, 10000,
                         "The number of packets does not equal to the size of pLengths. Tile # = %ld, packet # = %ld",
                         int32_t{tilePart.GetTileIndex()}, int32_t(nPacket));
            // On failure only the offset is set, to the tile's data start, and m_bPlaced is left
            // as it was.
            packet.m_nOffset = tile.m_SOD.m_nDataOffset;
            return false;
        }
        pTilePart = pNext;
    }
    packet.m_nOffset = pTilePart->m_SOD.m_nDataOffset + nInto;
    packet.m_nDataOffset = packet.m_nOffset + packet.m_nLength - packet.m_nDataLength;
    packet.m_bPlaced = true;
    return true;
}

void CTilePartHeaderBase::PlacePacket(CIOStream& stream, CPacket& packet, CTilePartHeader& tile, size_t nSegment,
                                      size_t nEntry, uint64_t nWhole, uint64_t nBody)
{
    const bool bPacked = m_pCodeStream->m_bPPM || m_bHasPPT;
    if (bPacked) {
        // The body lies nBody bytes into the tile's packet data from this tile part on. An empty
        // body may stand at the very end of a tile part, even one whose data is empty.
        CTilePartHeaderBase* pTilePart = this;
        uint64_t nInto = nBody;
        auto beyond = [&](const CTilePartHeaderBase& part) {
            // A position equal to a part's data length stays in that part only for an empty body,
            // which may sit right at its end.
            return nInto > part.GetDataLength() || (nInto == part.GetDataLength() && packet.m_nDataLength != 0);
        };
        while (pTilePart != nullptr && beyond(*pTilePart)) {
            nInto -= pTilePart->GetDataLength();
            pTilePart = tile.GetTilePart(stream, static_cast<uint8_t>(pTilePart->m_SOT.m_nTPsot + 1));
        }
        // When the tile parts run out, the packet is left unplaced.
        if (pTilePart == nullptr)
            return;
        packet.m_nDataOffset = pTilePart->m_SOD.m_nDataOffset + nInto;
        uint64_t nHeader = 0;
        bool bFound = false;
        if (m_pCodeStream->m_bPPM) {
            // PPM records follow the tile parts' order in the stream.
            const std::vector<SFileRange>* pRanges = m_pCodeStream->GetPPMRanges(m_pCodeStream->GetTilePartRank(m_SOT.m_nOffset));
            // Whole bytes minus body bytes before the packet are the header bytes before it, which
            // is its position in the header sequence.
            bFound = pRanges != nullptr && PositionInRanges(*pRanges, nWhole - nBody, nHeader);
        } else {
            bFound = PositionInRanges(detail::TilePPTRanges(tile), nWhole - nBody, nHeader);
        }
        if (bFound) {
            packet.m_nOffset = nHeader;
            packet.m_bPlaced = true;
        }
        return;
    }
    CPLTMarker& plt = m_vPLT[nSegment];
    if (SeekPacket(*this, plt, static_cast<uint32_t>(nEntry), *plt.GetLengths(), packet))
        return;
    // Past this tile part's data: counted from its start like SeekPacket does. The first segment's
    // offset carries the lengths of an earlier tile part when this one has no data of its own.
    const uint64_t nFirst = m_vPLT.front().m_nLengthOffset;
    (void)SeekPacketInTileParts(stream, nWhole - std::min(nWhole, nFirst), tile, *this, packet.m_nPacketNr, packet);
}

CPacket* CTilePartHeaderBase::_GetSequentialPacketHeader(uint32_t nPacket, uint32_t& nPLTHint, bool /*bNotify*/)
{
    // The returned packet belongs to the caller. If no placement is found, an empty, unplaced
    // packet is still returned.
    if (!IsParsed())
        return nullptr;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeaderBase::_GetSequentialPacketHeader :: Locking the file");
    CMutexLock lock(m_Mutex_TP);
    QRXLogNarrow(QRXLogCategoryCodec, 10000,
                 "CTilePartHeaderBase::_GetSequentialPacketHeader :: m_Mutex_TP is just locked for the tile %d",
                 int32_t{GetTileIndex()});
    CTileHold tile(m_pCodeStream->GetTile(GetTileIndex(), true, true));
    detail::CTileStream tileStream(*m_pCodeStream);
    CIOStream* pStream = tileStream.Get();
    if (tile.Get() != nullptr && pStream != nullptr && !m_vPLT.empty() && CalcPLTIndex()) {
        if (nPLTHint >= m_vPLT.size())
            nPLTHint = 0;
        // The slot is clamped to the last one, so packet numbers beyond the index start from the
        // last slot's segment.
        const size_t nIndexEntry = std::min<size_t>(nPacket / kPacketsPerIndexEntry, m_vPLTIndex.size() - 1);
        // The hint can only move the start later than the index slot; it never moves it earlier.
        const size_t nStart = std::max<size_t>(nPLTHint, m_vPLTIndex[nIndexEntry]);
        // nLeft is the number of packets to step over from the start segment's first packet.
        uint64_t nLeft = nPacket - std::min<uint64_t>(nPacket, m_vPLT[nStart].m_nFirstPacket);
        uint64_t nWhole = m_vPLT[nStart].m_nLengthOffset;
        uint64_t nBody = m_vPLT[nStart].m_nBodyLengthOffset;
        for (size_t i = nStart; i < m_vPLT.size(); ++i) {
            CPLTMarker& plt = m_vPLT[i];
            const uint32_t nCount = plt.m_nNumLengths;
            if (nCount == 0)
                continue;
            if (!plt.ReadLengths(*m_pCodeStream, *pStream, LastEntryIndex(nCount), m_bHasPPT != 0))
                break;
            const std::vector<SPacketLength>& lengths = *plt.GetLengths();
            size_t nEntry = 0;
            if (plt.m_bRunningTotals) {
                // The whole segment is skipped by adding its last running total.
                if (nLeft >= nCount) {
                    nWhole += lengths.back().m_nLength;
                    nBody += lengths.back().m_nBodyLength;
                    nLeft -= nCount;
                    continue;
                }
                nEntry = static_cast<size_t>(nLeft);
                if (nEntry > 0) {
                    nWhole += lengths[nEntry - 1].m_nLength;
                    nBody += lengths[nEntry - 1].m_nBodyLength;
                }
            } else {
                // Without running totals, the packets before the target are summed one at a time.
                // A segment that runs out is passed over, and nLeft carries into the next one.
                for (; nLeft > 0 && nEntry < lengths.size(); ++nEntry, --nLeft) {
                    nWhole += lengths[nEntry].m_nLength;
                    nBody += lengths[nEntry].m_nBodyLength;
                }
                if (nEntry >= lengths.size())
                    continue;
            }
            auto pPacket = std::make_unique<CPacket>(nPacket);
            const bool bTotals = plt.m_bRunningTotals && nEntry > 0;
            // With running totals, a packet's own length is the difference of neighbours. For
            // totals 10, 30, 60 and entry 2, nWhole is 30 and the length is 60 - 30 = 30.
            pPacket->m_nLength = lengths[nEntry].m_nLength - (bTotals ? lengths[nEntry - 1].m_nLength : 0);
            pPacket->m_nDataLength = lengths[nEntry].m_nBodyLength - (bTotals ? lengths[nEntry - 1].m_nBodyLength : 0);
            PlacePacket(*pStream, *pPacket, *tile.Get(), i, nEntry, nWhole, nBody);
            // The segment used becomes the hint for the next, presumably nearby, request.
            nPLTHint = static_cast<uint32_t>(i);
            return pPacket.release();
        }
    }
    nPLTHint = 0;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Did not yet get a valid packet. Tile # = %ld, packet # = %ld",
                 int32_t{GetTileIndex()}, int32_t(nPacket));
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeaderBase::_GetSequentialPacketHeader :: Done lock the file");
    return new CPacket(nPacket);
}

// ---- Packed headers by file offset ---------------------------------------------------------------

namespace detail {

std::vector<SFileRange> TilePPTRanges(const CTilePartHeader& tile)
{
    std::vector<SFileRange> ranges;
    for (const CPPTMarker& ppt : tile.m_vPPT) {
        if (ppt.m_bHave)
            ranges.push_back(ppt.GetDataRange());
    }
    return ranges;
}

std::vector<SFileRange> PackedHeaderRangesAt(const CJPC& codeStream, CTilePartHeader& tile, uint64_t nFileOffset)
{
    const auto holds = [nFileOffset](const std::vector<SFileRange>& ranges) {
        return std::any_of(ranges.begin(), ranges.end(), [nFileOffset](const SFileRange& range) {
            // The offset is tested by subtraction, so offset + length is never formed and cannot
            // overflow.
            return nFileOffset >= range.m_nOffset && nFileOffset - range.m_nOffset < range.m_nLength;
        });
    };
    if (codeStream.m_bPPM) {
        for (const std::vector<SFileRange>& record : codeStream.m_vPPMRanges) {
            // The first PPM record that holds the offset is returned whole.
            if (holds(record))
                return record;
        }
        return {};
    }
    // Later tile parts add their segments to the tile's list while they are read.
    CMutexLock lock(tile.m_Mutex_TP);
    std::vector<SFileRange> ranges = TilePPTRanges(tile);
    // All of the tile's PPT ranges are returned as one sequence, since a header may span segments;
    // none are returned when the offset lies outside them.
    return holds(ranges) ? ranges : std::vector<SFileRange>();
}

}  // namespace detail

// ---- The tile part of a tile's packet ------------------------------------------------------------

CTilePartHeaderBase* CTilePartHeader::GetTilePart(CIOStream& stream, uint8_t nTPsot)
{
    // Number 0 is never looked up in the loaded list here.
    if (nTPsot == 0)
        return nullptr;
    if (CTilePartHeaderBase* pLoaded = FindLoadedTilePart(nTPsot))
        return pLoaded;
    // No reading happens when all tile parts are read or this number was already passed without
    // being found.
    if (m_bAllTilePartsRead.load(std::memory_order_acquire) != 0 || m_nLastTilePartRead.load() >= nTPsot)
        return nullptr;
    (void)m_pCodeStream->ParseSOTs_MemoryWise_OneTile(*m_pCodeStream, stream, m_nSlot, 0xFFFFFFFFu);
    return FindLoadedTilePart(nTPsot);
}

bool CTilePartHeader::ReadRemainingTileParts()
{
    // This applies only to tile part 0, the tile itself. The early outs report success without
    // reading.
    if (!IsParsed() || m_SOT.m_nTPsot != 0 || m_bAllTilePartsRead.load(std::memory_order_acquire) != 0)
        return true;
    CIOStream* pOwn = m_pCodeStream->GetStream();
    if (pOwn == nullptr || pOwn->IsPacketStream())
        return true;
    CMutexLock lock(m_Mutex_TP);
    // Ref_OtherTPAccess and UnRef_OtherTPAccess bracket the read on the only path that makes it.
    Ref_OtherTPAccess();
    detail::CTileStream tileStream(*m_pCodeStream);
    const bool bRead = tileStream.Get() != nullptr &&
                       !m_pCodeStream->ParseSOTs_MemoryWise_OneTile(*m_pCodeStream, *tileStream.Get(), m_nSlot, 0xFFFFFFFFu)
                            .Failed();
    UnRef_OtherTPAccess();
    return bRead;
}

namespace {

bool InRange(const CTilePartHeaderBase& tilePart, uint32_t nPacket)
{
    const uint32_t nCount = tilePart.GetPLTPacketCount();
    // A count of 0xFFFFFFFF matches no packet. The end is computed in 64 bits so the sum cannot
    // wrap.
    return nCount != 0xFFFFFFFFu && nPacket >= tilePart.m_nFirstPacketNr &&
           uint64_t{nPacket} < uint64_t{tilePart.m_nFirstPacketNr} + nCount;
}

}  // namespace

bool CTilePartHeader::FindTilePart(uint32_t nPacket, int16_t& nTilePartHint)
{
    CMutexLock lock(m_Mutex_TP);
    size_t nFrom = 0;
    // A hint of -1 tries the tile itself first. A hint of 0 or more starts at that tile part and
    // never checks the tile or earlier parts.
    if (nTilePartHint < 0) {
        if (InRange(*this, nPacket)) {
            nTilePartHint = -1;
            return true;
        }
    } else {
        nFrom = static_cast<size_t>(nTilePartHint);
    }
    for (size_t i = nFrom; i < m_TileParts.size(); ++i) {
        if (m_TileParts[i] != nullptr && InRange(*m_TileParts[i], nPacket)) {
            nTilePartHint = static_cast<int16_t>(i);
            return true;
        }
    }
    return false;
}

CPacket* CTilePartHeader::GetSequentialPacketHeader(uint32_t nPacket, int16_t& nTilePartHint, uint32_t& nPLTHint,
                                                    bool bNotify, uint32_t nRequired)
{
    if (!IsParsed())
        return nullptr;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::GetSequentialPacketHeader :: Locking the file");
    CMutexLock lock(m_Mutex_TP);
    QRXLogNarrow(QRXLogCategoryCodec, 10000,
                 "CTilePartHeader::GetSequentialPacketHeader :: m_Mutex_TP is just locked for the tile %d",
                 int32_t{GetTileIndex()});
    // Only tile part 0, the tile itself, serves these requests.
    if (m_SOT.m_nTPsot != 0)
        return nullptr;
    // Every return after this point calls UnRef_OtherTPAccess first.
    Ref_OtherTPAccess();
    // Tile parts are read from the file until packet nRequired is covered.
    if (!IsPacketCovered(nRequired)) {
        detail::CTileStream tileStream(*m_pCodeStream);
        CError error = tileStream.Get() == nullptr
                           ? detail::PlainError(QRX_ERROR_FILE_READ_WRITE)
                           : m_pCodeStream->ParseSOTs_MemoryWise_OneTile(*m_pCodeStream, *tileStream.Get(), m_nSlot, nRequired);
        if (error.Failed()) {
            if (g_nSequentialLogBudget.fetch_sub(1, std::memory_order_relaxed) > 0)
                QRXLogNarrow(QRXLogCategoryCodec, 30000,
                             "CTilePartHeader::GetSequentialPacketHeader ::unable to parse tile part %d for tile %d when getting packet %u",
                             int32_t{nTilePartHint}, int32_t{GetTileIndex()}, nRequired);
            UnRef_OtherTPAccess();
            return nullptr;
        }
    }
    // A hint past the loaded tile parts is reset to the tile itself, and so is the PLT hint.
    if (nTilePartHint >= 0 && static_cast<size_t>(nTilePartHint) >= m_TileParts.size()) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000,
                     "CTilePartHeader::GetSequentialPacketHeader ::nioTPsot %d >= m_TileParts size %d for the tile %d",
                     int32_t{nTilePartHint}, int32_t(m_TileParts.size()), int32_t{GetTileIndex()});
        nTilePartHint = -1;
        nPLTHint = 0;
    }
    // The caller's hint stays as it is; only the PLT hint follows the tile part used.
    int16_t nFound = nTilePartHint;
    CTilePartHeaderBase* pChosen = nullptr;
    if (FindTilePart(nPacket, nFound)) {
        pChosen = nFound < 0 ? this : m_TileParts[static_cast<size_t>(nFound)].get();
    } else {
        // With no loaded tile parts, the tile itself is tried as the fallback; otherwise the
        // packet has no tile part.
        if (!m_TileParts.empty()) {
            UnRef_OtherTPAccess();
            QRXLogNarrow(QRXLogCategoryCodec, 40000,
                         "CTilePartHeader::GetSequentialPacketHeader :: nPacket %u does not belong to any tile part of tile %d",
                         nPacket, int32_t{GetTileIndex()});
            return nullptr;
        }
        pChosen = this;
        nFound = -1;
    }
    if (nFound != nTilePartHint)
        nPLTHint = 0;
    CPacket* pPacket = pChosen->_GetSequentialPacketHeader(nPacket - pChosen->m_nFirstPacketNr, nPLTHint, bNotify);
    UnRef_OtherTPAccess();
    if (pPacket == nullptr) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000,
                     "CTilePartHeader::GetSequentialPacketHeader :: _GetSequentialPacketHeader return NULL at packet nr %d for the tile post %d of the tile %d",
                     int32_t(nPacket), int32_t{nTilePartHint}, int32_t{GetTileIndex()});
        return nullptr;
    }
    pPacket->m_nPacketNr = nPacket;
    return pPacket;
}

// ---- Packets by global number --------------------------------------------------------------------

bool CJPC::EnsureTilePartsScanned()
{
    // The fast path checks the scan state without taking the lock.
    if (m_nSOTState.load(std::memory_order_acquire) == ONCE_DONE)
        return true;
    // The lock serialises the main SOT scan.
    CMutexLock lock(static_cast<CMutex&>(*this));
    CIOStream* pStream = GetStream();
    return pStream != nullptr && !ParseMainSOTs(*this, *pStream, 0).Failed();
}

CPacket* CJPC::GetPacketHeader(uint32_t nPacket, int32_t /*nUnused*/)
{
    if (!EnsureTilePartsScanned())
        return nullptr;
    uint32_t nTile = 0;
    uint32_t nLeft = nPacket;
    CTilePartHeader* pTile = TakeTileOfPacket(nTile, nLeft);
    return TakePacketOfTile(pTile, nLeft);
}

CTilePartHeader* CJPC::TakeTileOfPacket(uint32_t& nTile, uint32_t& nLeft)
{
    const uint32_t nTiles = GetNumTiles();
    // Example: tiles with 100 and 50 packets and packet 120 give tile 1 with 20 left. Tiles that
    // cannot be fetched are skipped without subtracting their packets.
    for (uint32_t t = nTile; t < nTiles; ++t) {
        CTilePartHeader* pTile = GetTile(static_cast<int32_t>(t), true, true);
        if (pTile == nullptr)
            continue;
        const int32_t nCount = pTile->GetNumPackets();
        // The last tile is returned even if nLeft is past its packets. The returned tile keeps its
        // reference, and every tile passed over is released.
        if ((nCount > 0 && nLeft < static_cast<uint32_t>(nCount)) || t + 1 == nTiles) {
            nTile = t;
            return pTile;
        }
        nLeft -= nCount > 0 ? static_cast<uint32_t>(nCount) : 0;
        pTile->UnRef();
    }
    return nullptr;
}

CPacket* CJPC::TakePacketOfTile(CTilePartHeader* pTile, uint32_t nPacket)
{
    if (pTile == nullptr)
        return nullptr;
    // Later tile parts are read as far as this packet, not only as far as the first one.
    int16_t nTilePartHint = -1;
    uint32_t nPLTHint = 0;
    CPacket* pPacket = pTile->GetSequentialPacketHeader(nPacket, nTilePartHint, nPLTHint, false, nPacket);
    // This releases the reference that TakeTileOfPacket left on the tile.
    pTile->UnRef();
    return pPacket;
}

CPacket* CJPC::GetNextPacketHeader(uint32_t& nTile, int32_t& nPacket)
{
    if (nTile >= GetNumTiles() || nPacket < 0 || !EnsureTilePartsScanned())
        return nullptr;
    // nTile is the tile to start from and nPacket is counted from it; on success both are
    // rewritten to the tile found and the index within it.
    uint32_t nFound = nTile;
    uint32_t nLeft = static_cast<uint32_t>(nPacket);
    CTilePartHeader* pTile = TakeTileOfPacket(nFound, nLeft);
    if (pTile == nullptr)
        return nullptr;
    nTile = nFound;
    nPacket = static_cast<int32_t>(nLeft);
    return TakePacketOfTile(pTile, nLeft);
}

uint32_t CJPC::GetPacketLength(uint32_t nPacket)
{
    std::unique_ptr<CPacket> pPacket(GetPacketHeader(nPacket));
    // Returns 0 when no packet is found; the packet is deleted on return.
    return pPacket ? static_cast<uint32_t>(pPacket->m_nLength) : 0;
}

namespace {

// A packet's header bytes: packed headers are read through the PPM record or PPT segments that hold
// them, since a header may run on into the next segment, past that segment's marker bytes.
bool ReadHeaderBytes(const CJPC& codeStream, CIOStream& stream, CTilePartHeader& tile, const CPacket& packet,
                     uint8_t* pBuffer, uint32_t nHeader)
{
    // Without packed headers, the header bytes are read directly at the packet's offset.
    if (!codeStream.m_bPPM && tile.m_vPPT.empty())
        return stream.Seek(static_cast<int64_t>(packet.m_nOffset), 0) && stream.Read(pBuffer, nHeader);
    detail::CPackedHeaderStream headers(stream, detail::PackedHeaderRangesAt(codeStream, tile, packet.m_nOffset));
    return headers.SeekToFileOffset(packet.m_nOffset) && headers.Read(pBuffer, nHeader);
}

}  // namespace

uint8_t* CJPC::ReadPacket(uint32_t nPacket, int32_t& nLength)
{
    if (!EnsureTilePartsScanned())
        return nullptr;
    uint32_t nTile = 0;
    uint32_t nLeft = nPacket;
    CTileHold tile(TakeTileOfPacket(nTile, nLeft));
    if (tile.Get() == nullptr)
        return nullptr;
    int16_t nTilePartHint = -1;
    uint32_t nPLTHint = 0;
    std::unique_ptr<CPacket> pPacket(tile.Get()->GetSequentialPacketHeader(nLeft, nTilePartHint, nPLTHint, false, nLeft));
    if (!pPacket)
        return nullptr;
    nLength = static_cast<int32_t>(pPacket->m_nLength);
    // Header bytes are the whole length minus the body length, clamped at zero.
    const uint64_t nHeader = pPacket->m_nLength - std::min(pPacket->m_nDataLength, pPacket->m_nLength);
    detail::CTileStream tileStream(*this);
    CIOStream* pStream = tileStream.Get();
    // Lengths come from the file: a packet that does not lie inside the stream is refused before
    // anything is allocated for it.
    const auto nSize = static_cast<uint64_t>(pStream != nullptr ? std::max<int64_t>(pStream->Size(), 0) : 0);
    // The bounds are tested by subtraction, so offset + length is never formed and cannot
    // overflow.
    const bool bInside = pPacket->m_nOffset <= nSize && nHeader <= nSize - pPacket->m_nOffset &&
                         pPacket->m_nDataOffset <= nSize && pPacket->m_nDataLength <= nSize - pPacket->m_nDataOffset;
    // Refused here are: an unplaced packet, one without header bytes, one longer than int32_t can
    // report, or one whose body exceeds its whole length.
    if (!pPacket->m_bPlaced || nHeader == 0 || pPacket->m_nLength > 0x7FFFFFFF ||
        pPacket->m_nDataLength > pPacket->m_nLength || !bInside) {
        nLength = QRX_ERROR_FILE_READ_WRITE;
        return nullptr;
    }
    // The buffer holds the header bytes followed directly by the body bytes.
    auto* pBuffer = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(pPacket->m_nLength), false));
    if (pBuffer == nullptr) {
        nLength = QRX_ERROR_OUT_OF_MEMORY;
        return nullptr;
    }
    // The header and the body are read separately, because packed headers lie apart from the
    // bodies.
    const bool bRead = ReadHeaderBytes(*this, *pStream, *tile.Get(), *pPacket, pBuffer, static_cast<uint32_t>(nHeader)) &&
                       pStream->Seek(static_cast<int64_t>(pPacket->m_nDataOffset), 0) &&
                       (pPacket->m_nDataLength == 0 ||
                        pStream->Read(pBuffer + nHeader, static_cast<uint32_t>(pPacket->m_nDataLength)));
    if (!bRead) {
        nLength = detail::StreamError(*pStream).GetCode();
        QRXMemFree(pBuffer);
        return nullptr;
    }
    return pBuffer;
}

}  // namespace QRX::JPC
