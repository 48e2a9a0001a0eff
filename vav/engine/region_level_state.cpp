/*
 * Builds and tears down the per-block-column decoding state of one region level. The allocator
 * checks the level record's block columns against its level, derives each column's width and
 * window offsets, and links the column records to one shared zero-filled band area. The release
 * path empties each slot by kind before the memory goes, so the records must be freed with the
 * same sample width they were allocated with.
 */
#include "vav/engine/region_level_state.h"

#include <algorithm>
#include <limits>

#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/coding/huffman_coder.h"
#include "vav/engine/qmf_region.h"

namespace {

// QRXMemAlloc takes 32-bit sizes; larger requests count as memory that cannot be had.
void* AllocArray(uint64_t nCount, uint64_t nElementSize, bool bZeroed)
{
    const uint64_t nBytes = nCount * nElementSize;  // both factors below 2^32, so no overflow
    // A zero total is refused as well, so a level without bands gets a null band area instead of
    // an empty allocation.
    if (nBytes == 0 || nBytes > std::numeric_limits<uint32_t>::max())
        return nullptr;
    return QRXMemAlloc(static_cast<uint32_t>(nBytes), bZeroed);
}

// The block columns of the record must lie inside its level, with the window's offsets inside them.
bool FitsLevel(const QmfRegionLevel& state)
{
    const QmfLevel* pLevel = state.pLevel;
    if (!pLevel || pLevel->nBlockWidth == 0 || state.nBlockColumns == 0)
        return false;
    const uint64_t nBlockWidth = pLevel->nBlockWidth;
    // The across count must equal the width divided by the block width, rounded up: width 1000
    // with blocks of 256 needs 4. ColumnWidth depends on this match.
    if (pLevel->nBlocksAcross != (uint64_t{pLevel->nWidth} + nBlockWidth - 1) / nBlockWidth)
        return false;
    return uint64_t{state.nFirstBlockColumn} + state.nBlockColumns <= pLevel->nBlocksAcross;
}

uint32_t ColumnWidth(const QmfLevel& level, uint32_t nColumn)
{
    // Every column but the last is a full block. The last takes the remainder: with width 1000 and
    // blocks of 256, column 3 is 1000 - 3 x 256 = 232.
    if (nColumn + uint64_t{1} < level.nBlocksAcross)
        return level.nBlockWidth;
    return static_cast<uint32_t>(level.nWidth - uint64_t{nColumn} * level.nBlockWidth);
}

template <class TRun>
int32_t AllocLevelState(QmfRegionLevel* pState, uint32_t nSubBands, uint32_t nBands)
{
    using CColumn = QmfBlockColumnState<TRun>;
    using CBand = QmfBandState<TRun>;
    if (!pState || pState->pBlockColumnStates || !FitsLevel(*pState))
        return 1;
    const QmfLevel& level = *pState->pLevel;
    const uint32_t nColumns = pState->nBlockColumns;
    const uint32_t nFirstWidth = ColumnWidth(level, pState->nFirstBlockColumn);
    const uint32_t nLastWidth = ColumnWidth(level, pState->nFirstBlockColumn + nColumns - 1);
    const bool bOneColumn = nColumns == 1;
    // Each column must keep at least one used sample. A single column of 232 with offset 100 and
    // trim 132 is refused, because 100 + 132 reaches 232.
    if (pState->nStartOffset + (bOneColumn ? pState->nEndTrim : 0) >= nFirstWidth || pState->nEndTrim >= nLastWidth)
        return 1;

    // Not zeroed, because the loop below sets every field of every record.
    auto* pColumns = static_cast<CColumn*>(AllocArray(nColumns, sizeof(CColumn), false));
    if (!pColumns)
        return 1;
    // Zero-filled, so every slot starts with kind 0 and null tables, and a release before any
    // decoding frees nothing.
    auto* pBands = nBands ? static_cast<CBand*>(AllocArray(uint64_t{nColumns} * nBands, sizeof(CBand), true)) : nullptr;
    if (nBands && !pBands) {
        QRXMemFree(pColumns);
        return 1;
    }
    for (uint32_t n = 0; n < nColumns; ++n) {
        CColumn& column = pColumns[n];
        column.pBlock = nullptr;
        column.pBands = pBands ? pBands + uint64_t{n} * nBands : nullptr;
        column.nSubBandSlots = static_cast<uint16_t>(std::min(nSubBands, kQmfSubBandSlots));
        column.nBands = nBands;
        column.nFirstSlot = level.nLevel == 0 ? 0 : 1;
        column.nWidth = ColumnWidth(level, pState->nFirstBlockColumn + n);
        column.nLeftOfWindow = n == 0 ? pState->nStartOffset : 0;
        column.nRightOfWindow = n + 1 == nColumns ? pState->nEndTrim : 0;
        // Cannot wrap, because of the width check above.
        column.nUsedWidth = column.nWidth - column.nLeftOfWindow - column.nRightOfWindow;
    }
    // The link is set only here, so every failure above leaves the record without state.
    pState->pBlockColumnStates = pColumns;
    return 0;
}

template <class TRun>
void ReleaseSlot(QmfSubBandSlot<TRun>& slot)
{
    switch (slot.nKind) {
    case 3:
    case 4:
    case 7:
        QRXMemFree(slot.model.pCumulative);
        QRXMemFree(slot.model.pPending);
        QRXMemFree(slot.model.pSearch);
        slot.model.pCumulative = slot.model.pPending = slot.model.pSearch = nullptr;
        break;
    case 1:
    case 2:
    case 5:
    case 6:
    case 8:
        delete slot.huffman.pCoder;
        // The coder pointer is cleared so that a later release cannot delete it a second time.
        slot.huffman = QmfHuffmanHolder{};
        break;
    default:
        break;
    }
    slot.nKind = 0;
}

template <class TRun>
void ReleaseColumn(QmfBlockColumnState<TRun>& column)
{
    if (!column.pBlock)
        return;
    // The count is capped again so the index stays inside the fixed slots array.
    const uint32_t nSlots = std::min<uint32_t>(column.nSubBandSlots, kQmfSubBandSlots);
    for (uint32_t b = 0; column.pBands && b < column.nBands; ++b) {
        for (uint32_t s = column.nFirstSlot; s < nSlots; ++s)
            ReleaseSlot(column.pBands[b].slots[s]);
    }
    // Clearing the block makes a repeated release of this column do nothing.
    column.pBlock = nullptr;
}

template <class TRun>
void FreeLevelState(QmfRegionLevel* pState)
{
    if (!pState || !pState->pBlockColumnStates)
        return;
    auto* pColumns = static_cast<QmfBlockColumnState<TRun>*>(pState->pBlockColumnStates);
    // Slots are emptied before the band area is freed, because the slots live inside that area.
    for (uint32_t n = 0; n < pState->nBlockColumns; ++n)
        ReleaseColumn(pColumns[n]);
    QRXMemFree(pColumns[0].pBands);  // the start of the one area all columns share
    QRXMemFree(pColumns);
    pState->pBlockColumnStates = nullptr;
}

}  // namespace

// The 16 and 32 entry points give different record layouts, so a state must be freed through the
// free of the same width.
int32_t alloc_region_level_state16(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands)
{
    return AllocLevelState<uint16_t>(pLevel, nSubBands, nBands);
}

int32_t alloc_region_level_state32(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands)
{
    return AllocLevelState<uint32_t>(pLevel, nSubBands, nBands);
}

void free_region_level_state16(QmfRegionLevel* pLevel)
{
    FreeLevelState<uint16_t>(pLevel);
}

void free_region_level_state32(QmfRegionLevel* pLevel)
{
    FreeLevelState<uint32_t>(pLevel);
}

namespace QRX::detail {

// Empties slots but keeps the records and band area, so the column can take a new block.
void ReleaseBlockColumnSlots(QmfBlockColumnState16& column)
{
    ReleaseColumn(column);
}

void ReleaseBlockColumnSlots(QmfBlockColumnState32& column)
{
    ReleaseColumn(column);
}

}  // namespace QRX::detail
