// The scans of the main header that find and read the tile parts: the SOT walk, the first tile
// part of one tile or of every tile, and the later tile parts of one tile as far as a packet needs.

#include <memory>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet_list.h"
#include "jpc/codestream/tile.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// Takes the 0 -> 1 step of a once-only state. A run already under way is waited for; when it
// succeeded the result is ONCE_DONE, when it failed the caller may run it itself.
uint8_t EnterOnce(std::atomic<uint8_t>& state, const char* pStarted, const char* pFinished, uint32_t nLevel)
{
    for (;;) {
        uint8_t nState = state.load(std::memory_order_acquire);
        if (nState == ONCE_DONE)
            return ONCE_DONE;
        if (nState == ONCE_RUNNING) {
            QRXLogNarrow(QRXLogCategoryCodec, nLevel, pStarted);
            while (state.load(std::memory_order_acquire) == ONCE_RUNNING)
                QRXSleep(50);
            QRXLogNarrow(QRXLogCategoryCodec, nLevel, pFinished);
            continue;
        }
        if (state.compare_exchange_strong(nState, ONCE_RUNNING, std::memory_order_acq_rel))
            return ONCE_RUNNING;
    }
}

// A state that a run leaves at 1 goes back to 0.
void LeaveOnce(std::atomic<uint8_t>& state)
{
    uint8_t nRunning = ONCE_RUNNING;
    (void)state.compare_exchange_strong(nRunning, ONCE_IDLE, std::memory_order_acq_rel);
}

// Reads the SOT segment at the stream position (just after its code) and comes back there.
CError PeekSOT(CJPC& codeStream, CIOStream& stream, CSOTMarker& sot)
{
    const int64_t nPosition = stream.Tell();
    sot.m_nOffset = static_cast<uint64_t>(nPosition - 2);
    CError error = sot.Parse(codeStream, stream);
    if (!stream.Seek(nPosition, 0))
        return detail::StreamError(stream);
    return error;
}

// What stands where a tile part should start.
enum class ETilePartStart { SOT, Passed, End };

// Reads the marker code there and, for an SOT, its segment (coming back to just after the code). EOC
// ends a walk, a reserved marker is passed; an SOT that cannot be read or names no tile, and any
// other marker, give 48.
CError ReadTilePartStart(CJPC& codeStream, CIOStream& stream, uint32_t nTiles, CMarker& marker, CSOTMarker& sot,
                         ETilePartStart& eStart)
{
    CError error = marker.Parse(codeStream, stream);
    if (error.Failed())
        return error;
    eStart = ETilePartStart::Passed;
    if (marker.m_nCode == MARKER_EOC)
        eStart = ETilePartStart::End;
    if (marker.m_nCode == MARKER_EOC || IsReservedMarker(marker.m_nCode))
        return CError();
    if (marker.m_nCode != MARKER_SOT)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    error = PeekSOT(codeStream, stream, sot);
    if (!error.Failed() && (!sot.m_bValid || sot.m_nIsot >= nTiles))
        error = detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    eStart = ETilePartStart::SOT;
    return error;
}

// The skip rule: on to the end of the tile part unless the stream stands there already.
bool SkipTilePart(const CSOTMarker& sot, CIOStream& stream)
{
    const uint64_t nEnd = CMainHeader::GetTilePartEnd(sot, sot.m_nOffset, stream);
    if (static_cast<uint64_t>(stream.Tell()) >= nEnd)
        return true;
    return stream.Seek(static_cast<int64_t>(nEnd), 0);
}

// Holds the tile-part locks that a scan took until the scan ends, on every path.
class CTilePartLocks {
public:
    CTilePartLocks() = default;
    ~CTilePartLocks()
    {
        for (CTilePartHeader* pTile : m_vLocked)
            pTile->Unlock();
    }
    CTilePartLocks(const CTilePartLocks&) = delete;
    CTilePartLocks& operator=(const CTilePartLocks&) = delete;

    void Take(CTilePartHeader* pTile)
    {
        pTile->Lock();
        m_vLocked.push_back(pTile);
    }
    std::vector<CTilePartHeader*>& List() { return m_vLocked; }

private:
    std::vector<CTilePartHeader*> m_vLocked;
};

// Drops a tile reference at the end of a scope.
class CTileReference {
public:
    explicit CTileReference(CTilePartHeader* pTile) : m_pTile(pTile) {}
    ~CTileReference()
    {
        if (m_pTile != nullptr)
            m_pTile->UnRef();
    }
    CTileReference(const CTileReference&) = delete;
    CTileReference& operator=(const CTileReference&) = delete;
    CTilePartHeader* Get() const { return m_pTile; }

private:
    CTilePartHeader* m_pTile;
};

}  // namespace

// The packed headers of a tile's PPT segments, read in one pass when the packet layer can, once every
// tile part is read. A walk over the first tile parts' segments records those layers; a second walk
// over all the segments passes recorded layers without reading their header bytes, so it read every
// later header from the wrong bytes. The walk's lengths stay in the tile's own list, which is empty
// until then: a tile that has them is not walked again (a precinct made anew reads its own headers).
void CTilePartHeader::ReadPackedHeaders(CIOStream& stream)
{
    if (m_vPPT.empty() || m_bAllTilePartsRead.load(std::memory_order_acquire) == 0 || !m_vPLT.empty())
        return;
    CPacketList packets;
    bool bDone = false;
    if (!packets.Parse(*m_pCodeStream, stream, this, bDone, 0, 0).Failed())
        (void)packets.FillPLT(this);
}

CError CMainHeader::InvalidFile(const char16_t* pFormat, CIOStream& stream)
{
    CError error;
    error.Set(QRX_ERROR_FILE_READ_WRITE, "", CWideText().Printf(pFormat, stream.GetName().c_str()));
    return error;
}

bool CMainHeader::CheckTilePartOffsets() const
{
    for (size_t i = 0; i < m_vTilePartOffsets.size(); ++i) {
        const std::vector<uint64_t>& offsets = m_vTilePartOffsets[i];
        if (offsets.empty() ? m_SIZ.TileHasSamples(static_cast<uint32_t>(i)) : offsets.front() < m_nFirstSOTOffset)
            return false;
    }
    return true;
}

// ---- The SOT walk --------------------------------------------------------------------------------

CError CMainHeader::CalcTPOffsets(CJPC& codeStream, CIOStream& stream)
{
    if (!m_bValid)
        return InvalidFile(u"ERROR: CMainHeader::CalcTPOffsets: the file %ls is invalid", stream);
    if (EnterOnce(m_nOffsetState, "CMainHeader::CalcTPOffsets already started by another thread",
                  "CMainHeader::CalcTPOffsets finished by another thread", 20000) == ONCE_DONE)
        return CError();
    CError result = WalkSOTs(codeStream, stream);
    if (m_SOC.m_bValid && m_SIZ.m_bValid && m_COD.m_bValid)
        result = CError();
    if (!result.Failed()) {
        if (!CheckTilePartOffsets()) {
            m_bValid = false;
            m_nOffsetState = ONCE_IDLE;
            QRXLog(QRXLogCategoryCodec, 40000, u"CMainHeader::CalcTPOffsets: the file %ls is invalid",
                   stream.GetName().c_str());
            return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        }
        m_nOffsetState = ONCE_DONE;
    }
    LeaveOnce(m_nOffsetState);
    return result;
}

CError CMainHeader::WalkSOTs(CJPC& codeStream, CIOStream& stream)
{
    if (!stream.Seek(static_cast<int64_t>(m_nFirstSOTOffset), 0))
        return detail::StreamError(stream);
    const int64_t nSize = stream.Size();
    while (stream.Tell() < nSize) {
        CMarker marker;
        CError error = marker.Parse(codeStream, stream);
        if (error.Failed())
            return error;
        if (marker.m_nCode == MARKER_EOC)
            return CError();
        if (IsReservedMarker(marker.m_nCode))
            continue;
        if (marker.m_nCode != MARKER_SOT)
            return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        CSOTMarker sot;
        error = PeekSOT(codeStream, stream, sot);
        // An SOT that names no tile of the code stream is as invalid as one that cannot be read.
        if (error.Failed() || !sot.m_bValid || !RecordTilePartOffset(sot, sot.m_nOffset)) {
            QRXLogNarrow(QRXLogCategoryCodec, 30000, "CMainHeader::CalcTPOffsets: found invalid SOT at offset %I64d",
                         static_cast<int64_t>(sot.m_nOffset + 2));
            return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        }
        if (!SkipTilePart(sot, stream))
            return detail::StreamError(stream);
    }
    return CError();
}

// ---- The first tile part of one tile -------------------------------------------------------------

CError CMainHeader::ParseMainSOT(CJPC& codeStream, CIOStream& stream, uint32_t nTile, uint8_t nLevel)
{
    if (!m_bValid)
        return InvalidFile(u"ERROR: CMainHeader::ParseMainSOT: the file %ls is invalid", stream);
    const uint32_t nTiles = GetNumTiles();
    if (nTile >= nTiles) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000,
                     "CMainHeader::ParseMainSOT: the required tile %d exceeds the number of tiles %d", int32_t(nTile),
                     int32_t(nTiles));
        return detail::PlainError(QRX_ERROR_UNKNOWN);
    }
    CTilePartHeader* pTile = codeStream.GetTile(static_cast<int32_t>(nTile), false, true);
    if (pTile == nullptr) {
        std::vector<CTilePartHeader*> vTiles;
        codeStream.GetTiles(vTiles);
        auto pNew = std::make_unique<CTilePartHeader>(&codeStream);
        if (!codeStream.SetTile(nTile, pNew.get()))
            return detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
        pTile = pNew.release();
    }
    if (pTile->IsParsed())
        return CError();
    for (;;) {
        int32_t nState = pTile->GetParseState();
        if (nState == 2)
            return CError();
        if (nState == 1) {
            while (pTile->GetParseState() == 1)
                QRXSleep(50);
            continue;  // parsed by the other run, or back to 0 when it failed
        }
        if (pTile->TryStartParse())
            break;
    }
    CTilePartLocks locks;
    CError result;
    if (m_nOffsetState != ONCE_DONE || m_vTilePartOffsets.size() != nTiles)
        result = CalcTPOffsets(codeStream, stream);
    if (!result.Failed() && m_vTilePartOffsets[nTile].empty()) {
        pTile->EndParse();
        QRXLogNarrow(QRXLogCategoryCodec, 30000, "CMainHeader::ParseMainSOT: there is not tile offset for the tile %d",
                     int32_t(nTile));
        return detail::PlainError(QRX_ERROR_UNKNOWN);
    }
    if (!result.Failed()) {
        CMarker marker;
        if (!stream.Seek(static_cast<int64_t>(m_vTilePartOffsets[nTile].front()), 0))
            result = detail::StreamError(stream);
        else
            result = marker.Parse(codeStream, stream);
        if (!result.Failed() && marker.m_nCode == MARKER_SOT) {
            static_cast<CMarker&>(pTile->m_SOT) = marker;
            result = pTile->Parse(codeStream, stream, TILE_PART_FIRST, nTile, nTile, nLevel);
            if (!result.Failed() && pTile->m_SOT.m_nTPsot == 0) {
                locks.Take(pTile);
                pTile->m_nLastTilePartRead = 0;
            }
        } else if (!result.Failed() && marker.m_nCode != MARKER_EOC && !IsReservedMarker(marker.m_nCode)) {
            result = detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        }
    }
    if (m_SOC.m_bValid && m_SIZ.m_bValid && m_COD.m_bValid)
        result = CError();
    if (!result.Failed() && pTile->IsParsed()) {
        if (m_vTilePartOffsets[nTile].size() - 1 == static_cast<size_t>(pTile->m_nLastTilePartRead.load()))
            pTile->m_bAllTilePartsRead = 1;
        pTile->ReadPackedHeaders(stream);
    }
    if (!pTile->IsParsed())
        pTile->EndParse();
    return result;
}

// ---- The first tile part of every tile -----------------------------------------------------------

CError CMainHeader::StoreNewTile(CJPC& codeStream, CIOStream& stream, const CMarker& code, const CSOTMarker& sot,
                                 uint32_t nTiles, uint8_t nLevel, std::vector<CTilePartHeader*>& vTiles,
                                 std::vector<CTilePartHeader*>& vLocked)
{
    auto pTile = std::make_unique<CTilePartHeader>(&codeStream);
    static_cast<CMarker&>(pTile->m_SOT) = code;
    // Published before its first tile part is read: that tile part's packet-header walk looks the
    // tile up, and found nothing, so a PPM stream's first tile parts got empty lengths.
    // Marked as being parsed first, so that a reader who finds it waits instead of parsing it too.
    const uint16_t nTile = sot.m_nIsot;
    (void)pTile->TryStartParse();
    const bool bStored = sot.m_nTPsot == 0 && nTile < vTiles.size() && vTiles[nTile] == nullptr &&
                         codeStream.SetTile(nTile, pTile.get());
    CError error = pTile->Parse(codeStream, stream, TILE_PART_FIRST, 0, nTiles - 1, nLevel);
    if (!bStored)
        return error;
    CTilePartHeader* pStored = pTile.release();
    vTiles[nTile] = pStored;
    if (!error.Failed() && pStored->IsParsed()) {
        pStored->Lock();
        vLocked.push_back(pStored);
        pStored->m_nLastTilePartRead = 0;
    } else {
        pStored->EndParse();
    }
    pStored->UnRef();
    return error;
}

CError CMainHeader::ParseMainSOTs(CJPC& codeStream, CIOStream& stream, uint8_t nLevel)
{
    if (!m_bValid)
        return InvalidFile(u"ERROR: CMainHeader::ParseMainSOTs: the file %s is invalid", stream);
    if (EnterOnce(m_nSOTState, "CMainHeader::ParseMainSOTs already started by another thread",
                  "CMainHeader::ParseMainSOTs finished by another thread", 10000) == ONCE_DONE)
        return CError();
    uint8_t nIdle = ONCE_IDLE;
    (void)m_nOffsetState.compare_exchange_strong(nIdle, ONCE_RUNNING, std::memory_order_acq_rel);
    const bool bOffsetsKnown = m_nOffsetState == ONCE_DONE;
    std::vector<CTilePartHeader*> vTiles;
    codeStream.GetTiles(vTiles);
    const uint32_t nTiles = GetNumTiles();
    CTilePartLocks locks;
    CError result;
    if (bOffsetsKnown) {
        for (uint32_t i = 0; i < nTiles && !result.Failed(); ++i) {
            if (m_vTilePartOffsets[i].empty())
                continue;
            CMarker marker;
            CSOTMarker sot;
            ETilePartStart eStart = ETilePartStart::End;
            if (!stream.Seek(static_cast<int64_t>(m_vTilePartOffsets[i].front()), 0)) {
                result = detail::StreamError(stream);
                break;
            }
            result = ReadTilePartStart(codeStream, stream, nTiles, marker, sot, eStart);
            if (result.Failed())
                break;
            if (eStart != ETilePartStart::SOT)
                continue;
            if (sot.m_nTPsot > 0) {
                if (!SkipTilePart(sot, stream))
                    result = detail::StreamError(stream);
                continue;
            }
            CTileReference tile(codeStream.GetTile(static_cast<int32_t>(i), false, true));
            if (tile.Get() == nullptr) {
                result = StoreNewTile(codeStream, stream, marker, sot, nTiles, nLevel, vTiles, locks.List());
            } else if (!tile.Get()->IsParsed()) {
                static_cast<CMarker&>(tile.Get()->m_SOT) = marker;
                result = tile.Get()->Parse(codeStream, stream, TILE_PART_FIRST, 0, nTiles - 1, nLevel);
                // The first tile part is read: the one-tile scan goes on after it instead of parsing
                // the tile's own SOT again.
                if (!result.Failed() && tile.Get()->IsParsed() && tile.Get()->m_SOT.m_nTPsot == 0 &&
                    tile.Get()->m_nLastTilePartRead.load() < 0)
                    tile.Get()->m_nLastTilePartRead = 0;
            }
        }
    } else if (!stream.Seek(static_cast<int64_t>(m_nFirstSOTOffset), 0)) {
        result = detail::StreamError(stream);
    } else {
        while (!result.Failed() && stream.Tell() < stream.Size()) {
            CMarker marker;
            CSOTMarker sot;
            ETilePartStart eStart = ETilePartStart::End;
            result = ReadTilePartStart(codeStream, stream, nTiles, marker, sot, eStart);
            if (result.Failed() || eStart == ETilePartStart::End)
                break;
            if (eStart != ETilePartStart::SOT)
                continue;
            // Recorded before the tile part is read: a PPM stream finds the record of its packed
            // headers by the tile part's rank among those recorded.
            (void)RecordTilePartOffset(sot, sot.m_nOffset);
            if (sot.m_nTPsot > 0) {
                if (!SkipTilePart(sot, stream))
                    result = detail::StreamError(stream);
                continue;
            }
            result = StoreNewTile(codeStream, stream, marker, sot, nTiles, nLevel, vTiles, locks.List());
        }
    }
    if (m_SOC.m_bValid && m_SIZ.m_bValid && m_COD.m_bValid)
        result = CError();

    if (!result.Failed()) {
        for (uint32_t i = 0; i < nTiles; ++i) {
            CTileReference tile(codeStream.GetTile(static_cast<int32_t>(i), false, true));
            if (tile.Get() == nullptr)
                continue;
            if (m_vTilePartOffsets[i].size() == size_t(tile.Get()->m_nLastTilePartRead.load() + 1))
                tile.Get()->m_bAllTilePartsRead = 1;
        }
    }
    // The packed headers of the tiles read whole, in tile order from tile 0.
    for (uint32_t i = 0; i < nTiles;) {
        CTileReference tile(codeStream.GetTile(static_cast<int32_t>(i), false, true));
        if (tile.Get() == nullptr || !tile.Get()->IsParsed())
            break;
        tile.Get()->ReadPackedHeaders(stream);
        i = uint32_t{tile.Get()->GetTileIndex()} + 1;
    }
    if (!result.Failed()) {
        if (!CheckTilePartOffsets()) {
            m_bValid = false;
            m_nSOTState = ONCE_IDLE;
            m_nOffsetState = ONCE_IDLE;
            QRXLog(QRXLogCategoryCodec, 30000, u"CMainHeader::ParseMainSOTs: the file %ls is invalid",
                   stream.GetName().c_str());
            return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        }
        m_nSOTState = ONCE_DONE;
        m_nOffsetState = ONCE_DONE;
    }
    LeaveOnce(m_nSOTState);
    LeaveOnce(m_nOffsetState);
    return result;
}

// ---- The later tile parts of one tile ------------------------------------------------------------

CError CMainHeader::ReadLaterTilePart(CJPC& codeStream, CIOStream& stream, const CMarker& code, CTilePartHeader& tile,
                                      uint32_t nTile)
{
    auto pTilePart = std::make_unique<CTilePartHeaderBase>(&codeStream);
    static_cast<CMarker&>(pTilePart->m_SOT) = code;
    CError error = pTilePart->Parse(codeStream, stream, nTile, nTile, 255);
    if (error.Failed())
        return error;
    if (pTilePart->GetTileIndex() != nTile)
        return CError();
    if (codeStream.GetTile(static_cast<int32_t>(nTile), false, false) == nullptr)
        return detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
    const size_t nLoaded = tile.m_TileParts.size();
    const size_t nTPsot = pTilePart->m_SOT.m_nTPsot;
    if (nLoaded == nTPsot) {
        // The tile part is already in the list; the duplicate is dropped.
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "Tile-Parts Size %ld == TPsot %ld, at Tile %ld", int32_t(nLoaded),
                     int32_t(nTPsot), int32_t(nTile));
        return CError();
    }
    if (nLoaded > nTPsot || !pTilePart->IsParsed())
        return CError();
    tile.m_TileParts.push_back(std::move(pTilePart));
    return CError();
}

CError CMainHeader::ParseSOTs_MemoryWise_OneTile(CJPC& codeStream, CIOStream& stream, uint32_t nTile, uint32_t nPacket)
{
    if (!m_bValid)
        return InvalidFile(u"ERROR: CMainHeader::ParseSOTs_MemoryWise_OneTile: the file %ls is invalid", stream);
    CTileReference reference(codeStream.GetTile(static_cast<int32_t>(nTile), true, true));
    CTilePartHeader* pTile = reference.Get();
    if (pTile == nullptr)
        return detail::PlainError(QRX_ERROR_UNKNOWN);
    CMutexLock scanLock(pTile->m_Mutex_TPScan);
    CError error;
    if (codeStream.IsOffsetMode()) {
        if (m_nOffsetState != ONCE_DONE) {
            QRXLogNarrow(QRXLogCategoryCodec, 10000, "ParseSOTs_MemoryWise_OneTile: Starting parse offsets of all tile parts");
            error = CalcTPOffsets(codeStream, stream);
            QRXLogNarrow(QRXLogCategoryCodec, 10000, "ParseSOTs_MemoryWise_OneTile: Finishing parse offsets of all tile parts");
            if (error.Failed())
                return error;
            if (m_nOffsetState != ONCE_DONE)
                return detail::PlainError(QRX_ERROR_UNKNOWN);
        }
    } else if (m_nSOTState != ONCE_DONE) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "ParseSOTs_MemoryWise_OneTile: Starting read the first SOTs with resolutions at %d", 0);
        error = ParseMainSOTs(codeStream, stream, 0);
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "ParseSOTs_MemoryWise_OneTile: Finishing read the first SOTs");
        if (error.Failed())
            return error;
        if (m_nSOTState != ONCE_DONE)
            return detail::PlainError(QRX_ERROR_UNKNOWN);
    }
    if (nTile >= m_vTilePartOffsets.size())
        return detail::PlainError(QRX_ERROR_UNKNOWN);
    const std::vector<uint64_t>& offsets = m_vTilePartOffsets[nTile];
    const int32_t nLastRead = pTile->m_nLastTilePartRead.load();
    size_t i = nLastRead < -1 ? 0 : static_cast<size_t>(nLastRead + 1);
    bool bEnd = false;
    // A tile with packed headers learns its packets' lengths only from the walk over all its tile parts.
    const auto covered = [&] { return pTile->m_vPPT.empty() && pTile->IsPacketCovered(nPacket); };
    while (!error.Failed() && !bEnd && i < offsets.size() && !covered()) {
        CMarker marker;
        CSOTMarker sot;
        ETilePartStart eStart = ETilePartStart::End;
        if (!stream.Seek(static_cast<int64_t>(offsets[i]), 0)) {
            error = detail::StreamError(stream);
            break;
        }
        error = ReadTilePartStart(codeStream, stream, GetNumTiles(), marker, sot, eStart);
        if (error.Failed())
            break;
        if (eStart == ETilePartStart::End) {
            bEnd = true;
            continue;
        }
        if (eStart == ETilePartStart::Passed) {
            ++i;
            continue;
        }
        if (sot.m_nTPsot > 0) {
            error = ReadLaterTilePart(codeStream, stream, marker, *pTile, nTile);
        } else {
            static_cast<CMarker&>(pTile->m_SOT) = marker;
            error = pTile->Parse(codeStream, stream, TILE_PART_LATER, nTile, nTile, 255);
            if (!error.Failed() && pTile->GetTileIndex() == nTile) {
                if (pTile->m_SOT.m_nTPsot != 0)
                    error = detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
                else if (!codeStream.SetTile(nTile, pTile))
                    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Tile %d was still NULL, WRONG", int32_t(nTile));
            }
        }
        if (error.Failed())
            break;
        pTile->m_nLastTilePartRead = static_cast<int16_t>(i);
        ++i;
    }
    if (!error.Failed()) {
        if (offsets.size() == size_t(pTile->m_nLastTilePartRead.load() + 1))
            pTile->m_bAllTilePartsRead = 1;
    }
    pTile->ReadPackedHeaders(stream);
    return error;
}

}  // namespace QRX::JPC
