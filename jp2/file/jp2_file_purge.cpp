// CFile::PurgeMemory: gives tile memory back while the cache is over its limit, from the two ends of
// the tile grid inwards towards the rows that views read, sparing what is in use.

#include <memory>
#include <optional>

#include "buffers/buffer_2d.h"
#include "jp2/file/jp2_file.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/packet_io_stream.h"

namespace QRX::JP2 {

namespace {

// Each flag is OR-ed with the results of the purge calls of the matching kind, so after the tile
// walk it records whether anything of that kind was freed; each set flag gives one log line at the
// end.
struct SPurgeFlags {
    bool bResolution = false;
    bool bPrecincts = false;
    bool bTileParts = false;
    bool bPLTLength = false;
    bool bMainTile = false;
};

// The last component of a path-like stream name; empty when there is no separator or it ends one.
std::u16string ShownName(const CWideText& name)
{
    const std::u16string text(name.c_str());
    const size_t nSlash = text.find_last_of(u"\\/");
    // For a name such as "maps/a.jp2" the text after the last slash, "a.jp2", is shown; a bare
    // "a.jp2" has no separator and shows as empty.
    if (nSlash == std::u16string::npos)
        return std::u16string();
    return text.substr(nSlash + 1);
}

// The stream's own lock around precinct purges of a streamed file; nothing on a local file.
class CStreamLock {
public:
    // For a local file the optional stays empty and nothing is locked. Otherwise the lock lives as
    // long as this object, which is to the end of the case block that declares it.
    explicit CStreamLock(SDK::PacketIOStream* pStream)
    {
        if (pStream != nullptr)
            m_Lock.emplace(*pStream);
    }

private:
    // An optional, so that the lock is made only when there is a stream to lock.
    std::optional<SDK::CPacketRequestLock> m_Lock;
};

// Null component slots are skipped, so a work function never sees a null component.
template <class TWork>
void ForEachComponent(JPC::CTilePartHeader& tile, TWork work)
{
    for (JPC::CComponent* pComponent : tile.m_vComponents) {
        if (pComponent != nullptr)
            work(*pComponent);
    }
}

}  // namespace

}  // namespace QRX::JP2

namespace QRX::detail {

// Serves the larger remaining offset first, below the current row before above it on a tie, so
// rows come from both ends inwards. With m_nUp 2 and m_nDown 3 around row 2, rows 5, 0, 4 and 1
// come first. The walk ends once both counters are negative.
bool CPurgeRowWalk::Next(int64_t& nRow)
{
    if (m_nUp < 0 && m_nDown < 0)
        return false;
    if (m_nUp < m_nDown && m_nDown >= 0)
        nRow = m_nCurrentRow + m_nDown--;
    else
        nRow = m_nCurrentRow - m_nUp--;
    return true;
}

}  // namespace QRX::detail

namespace QRX::JP2 {

void CFile::PurgeMemory(int32_t nStage, double dFactor)
{
    CIOStream* pStream = GetStream();
    // Only a seekable stream opened for reading is purged, and only while the cache is over its
    // limit scaled by dFactor.
    if (pStream == nullptr || !pStream->IsSeekable() || pStream->IsWrite() || !IsOverCacheLimit(dFactor))
        return;
    const int32_t nX = JPC::CMainHeader::GetNumXTiles();
    const int32_t nY = JPC::CMainHeader::GetNumYTiles();
    int64_t nCurrentTile = 0;
    // The current tile is the first tile of the first row whose use count is not zero. When no row
    // is in use, the walk centres on row 0.
    for (size_t nRow = 0; nRow < m_vTileRowList.size(); ++nRow) {
        if (m_vTileRowList[nRow].load(std::memory_order_relaxed) != 0) {
            nCurrentTile = static_cast<uint16_t>(static_cast<int64_t>(nRow) * nX);
            break;
        }
    }
    // This guard must come before the division below, which would otherwise divide by a zero tile
    // count.
    if (nX <= 0) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "PurgeMemory, pCTP == NULL or nNumXTiles = 0 (actually %ld)", 0L);
        return;
    }
    const int64_t nCurrentRow = nCurrentTile / nX;
    if (nCurrentRow < 0 || nCurrentRow >= nY) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "PurgeMemory, nCurrTileRowNr %d < 0 or >= Y Tiles %d",
                     static_cast<int>(nCurrentRow), static_cast<int>(nY));
        return;
    }
    const std::u16string name = ShownName(pStream->GetName());
    if (nStage == 2) {
        const int64_t nJP2 = SDK::GetJP2MemoryUsage();
        const int64_t nBuffers = static_cast<int64_t>(SDK::CBuffer2D::GetMemoryCounter()->Get());
        QRXLog(QRXLogCategoryCodec, 10000, u"Purging stage %d the file %ls, current tile part %d", nStage, name.c_str(),
               static_cast<int>(nCurrentTile));
        QRXLog(QRXLogCategoryCodec, 10000,
               u"Purging memory, JP2 memory usage = %I64d, Buffer2D memory usage = %I64d, Total memory usage = "
               u"%I64d for the file %ls",
               nJP2, nBuffers, nJP2 + nBuffers, name.c_str());
    }

    // With one tile there are no other rows to clear, so every stage then frees only precincts or
    // PLT lengths.
    const bool bSingleTile = int64_t{nX} * nY == 1;
    SDK::PacketIOStream* pPacketStream = GetPacketStream();
    SPurgeFlags flags;
    const auto rowInUse = [&](int64_t nRow) {
        return nRow >= 0 && static_cast<size_t>(nRow) < m_vTileRowList.size() &&
               m_vTileRowList[static_cast<size_t>(nRow)].load(std::memory_order_relaxed) != 0;
    };
    // Stages grow harsher. Stage 0 drops least recently used precincts, finest resolution first.
    // Stage 1 clears main tile parts of idle rows. Stage 2 drops their tile parts and PLTs. Stage
    // 3 clears every precinct of a tiled file. Stage 4 drops unused precincts.
    const auto purgeTile = [&](JPC::CTilePartHeader& tile, int64_t nRow, uint32_t nIndex) {
        switch (nStage) {
        case 0: {
            if (!JPC::HasUnreferencedPrecincts())
                return;
            CStreamLock lock(pPacketStream);
            if (tile.m_vComponents.empty() || tile.m_vComponents[0] == nullptr)
                return;
            // Component 0's resolution count sets the levels for all components.
            const int32_t nLevels = static_cast<int32_t>(tile.m_vComponents[0]->m_vResolutions.size());
            for (int32_t nLevel = nLevels - 1; nLevel >= 0; --nLevel)
                ForEachComponent(tile, [&](JPC::CComponent& c) { flags.bPrecincts |= c.PurgeLRUPrecincts(nLevel); });
            return;
        }
        case 1:
            if (bSingleTile) {
                CStreamLock lock(pPacketStream);
                ForEachComponent(tile, [&](JPC::CComponent& c) { flags.bPrecincts |= c.PurgeUnusedPrecincts(); });
            } else if (!rowInUse(nRow)) {
                // Tile 0 and memory level 0 keep their main tile part and lose only PLT lengths.
                if (m_nMemoryLevel != 0 && nIndex != 0) {
                    // The purge's own reference is given back while the tile is cleared, and taken again.
                    tile.UnRef();
                    flags.bMainTile |= tile.ClearMainTilePart();
                    tile.WaitForPurge();
                } else {
                    flags.bPLTLength |= tile.FreePLTsLength(false);
                }
            }
            return;
        case 2:
            // Rows in use keep their tile parts and lose only PLT lengths.
            if (bSingleTile || rowInUse(nRow))
                flags.bPLTLength |= tile.FreePLTsLength(false);
            else
                flags.bTileParts |= tile.ClearTilePartsAndPLTs();
            return;
        case 3: {
            CStreamLock lock(pPacketStream);
            ForEachComponent(tile, [&](JPC::CComponent& c) {
                if (bSingleTile) {
                    flags.bPrecincts |= c.PurgeUnusedPrecincts();
                } else if (c.ClearPrecincts(0)) {
                    flags.bResolution = true;
                    QRXLog(QRXLogCategoryCodec, 10000, u"Purging memory STAGE_3, %ls, tile %ld, purged", name.c_str(),
                           static_cast<long>(nIndex));
                }
            });
            return;
        }
        case 4: {
            CStreamLock lock(pPacketStream);
            ForEachComponent(tile, [&](JPC::CComponent& c) { flags.bPrecincts |= c.PurgeUnusedPrecincts(); });
            return;
        }
        default:
            return;
        }
    };

    QRX::detail::CPurgeRowWalk walk(nCurrentRow, nY);
    int64_t nRow = 0;
    // The limit is checked once per row, so a row is always finished even when the cache drops
    // under the limit partway through it.
    while (walk.Next(nRow) && IsOverCacheLimit(dFactor)) {
        for (int64_t nColumn = 0; nColumn < nX; ++nColumn) {
            const uint32_t nIndex = static_cast<uint32_t>(nRow * nX + nColumn);
            // Each tile fetched is given back with UnRef after its purge, whether it was purged or
            // skipped as unparsed.
            JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(nIndex), false, true);
            if (pTile == nullptr)
                continue;
            if (pTile->IsParsed())
                purgeTile(*pTile, nRow, nIndex);
            pTile->UnRef();
        }
    }

    // Every log line takes the stage number and the shown file name, in that order.
    const auto logFlag = [&](bool bFlag, const char16_t* pFormat) {
        if (bFlag)
            QRXLog(QRXLogCategoryCodec, 10000, pFormat, nStage, name.c_str());
    };
    logFlag(flags.bResolution, u"Purged resolution at STAGE %d for the file %ls");
    logFlag(flags.bPrecincts, u"Purged precincts at STAGE %d for the file %ls");
    logFlag(flags.bTileParts, u"Purged PLTs and tile parts info at STAGE %d for the file %ls");
    logFlag(flags.bPLTLength, u"Purged PLT length at STAGE %d for the file %ls");
    logFlag(flags.bMainTile, u"Purged main tile at STAGE %d for the file %ls");
}

}  // namespace QRX::JP2
