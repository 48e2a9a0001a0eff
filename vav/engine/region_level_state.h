#pragma once

// The per-block-column decoding state of a region level: one column record per block column of the
// level's window and, per column and band, one slot for each sub-band of the block, able to hold the
// incremental decoding state of that sub-band. The region allocates it with each level record and
// releases it with the region. Two variants differ only in the width of a pending zero run: 16-bit
// samples (files of 8-bit cells) and 32-bit samples.

#include <cstdint>

struct QmfRegionLevel;

namespace QRX::VAV {
class CHuffmanCoder;
}

// Sub-band slots a band record holds; a level's larger sub-band count is cut to this.
constexpr uint32_t kQmfSubBandSlots = 4;

struct QmfHuffmanHolder {
    QRX::VAV::CHuffmanCoder* pCoder;  // owned, may be null
    uint32_t nBitPosition;
};

struct QmfRangeDecoderState {
    uint32_t nLow;
    uint32_t nRange;
    uint32_t nHelp;
    uint8_t nBuffer;
    const uint8_t* pInput;
};

// The adaptive model of a range-coded slot. Its three tables are owned and come from QRXMemAlloc.
struct QmfSlotModel {
    uint16_t* pCumulative;
    uint16_t* pPending;
    uint16_t* pSearch;
    uint32_t nInterval;
    uint32_t nIncrement;
    int32_t nLeft;
    uint32_t nRemainder;
};

// What a slot owns follows its kind: 3, 4 and 7 own the model's tables; 1, 2, 5, 6 and 8 own the
// Huffman holder's coder; 0 (empty) and anything above 8 own nothing.
template <class TRun>
struct QmfSubBandSlot {
    const uint8_t* pPlain;  // position in plainly stored samples (kind 1)
    TRun nZeroRun;          // zero run still pending
    QmfHuffmanHolder huffman;
    uint16_t nKind;  // 0 empty, else the sub-band's encoding (1 to 8)
    QmfRangeDecoderState range;
    QmfSlotModel model;
};

template <class TRun>
struct QmfBandState {
    QmfSubBandSlot<TRun> slots[kQmfSubBandSlots];
};

template <class TRun>
struct QmfBlockColumnState {
    const uint8_t* pBlock;        // the current packed block, not owned; null when none
    QmfBandState<TRun>* pBands;   // nBands records, a slice of the level's one zero-filled area
    uint16_t nSubBandSlots;       // slots in use per band
    uint32_t nBands;
    uint16_t nFirstSlot;          // 0 at level 0, whose blocks carry the low band; 1 above
    uint32_t nWidth;              // samples of the block column
    uint32_t nUsedWidth;          // nWidth less the two counts below
    uint32_t nLeftOfWindow;       // samples left of the window (first column only)
    uint32_t nRightOfWindow;      // samples right of the window (last column only)
};

using QmfBlockColumnState16 = QmfBlockColumnState<uint16_t>;
using QmfBlockColumnState32 = QmfBlockColumnState<uint32_t>;

// Fills pLevel->pBlockColumnStates with nBlockColumns column records (an array of
// QmfBlockColumnState16 or QmfBlockColumnState32) read from the level record and its level. 0 on
// success; 1 when memory runs out, when the level record already holds a state, or when its block
// columns do not fit its level; the level record is then left without state.
[[nodiscard]] int32_t alloc_region_level_state16(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands);
[[nodiscard]] int32_t alloc_region_level_state32(QmfRegionLevel* pLevel, uint32_t nSubBands, uint32_t nBands);
// Releases every slot state of the columns that hold a block, then the records, and clears the link.
// A null level record or one without state is left alone, so releasing twice is harmless.
void free_region_level_state16(QmfRegionLevel* pLevel);
void free_region_level_state32(QmfRegionLevel* pLevel);

namespace QRX::detail {

// The slot release of one column as the free above does it, without freeing the records: every slot
// from the first in use up to the slot count gives up what its kind owns and becomes empty, and the
// column's block is cleared. A column without a block is left alone.
void ReleaseBlockColumnSlots(QmfBlockColumnState16& column);
void ReleaseBlockColumnSlots(QmfBlockColumnState32& column);

}  // namespace QRX::detail
