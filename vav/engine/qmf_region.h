#pragma once

// The region set-up of the VAV decoder: for a window of the full image and an output size it picks
// the level at which the window is reconstructed, and for every level from there down to level 0 the
// rows, columns and block columns that level needs. Level 0 is the smallest level of the tree.
//
// A window is given in inclusive full-image cells. At every level the working window (x0..x1,
// y0..y1) is in the cells of the image that level reconstructs (its larger neighbour).

#include <cstdint>

struct QmfLevel;
struct QmfRegion;

struct QmfRegionLevel {
    uint32_t nBands;
    // Eight lines per band: A[4b + j] and B[4b + j] for sub-band line j; the output line of band b is
    // B[4b], one cell in at the left edge.
    int16_t** ppLinesA16;
    int16_t** ppLinesB16;
    int16_t** ppOutput16;
    int32_t** ppLinesA32;
    int32_t** ppLinesB32;
    int32_t** ppOutput32;
    uint32_t nRowPhase[2];  // 1 when y0 = 0, else 2
    uint32_t nRowWord[2];   // the first row N
    uint8_t bFlag;
    uint32_t nFirstBlockColumn;
    uint32_t nBlockColumns;
    void* pBlockColumnStates;  // QmfBlockColumnState16 or 32 per block column (region_level_state.h)
    uint32_t nStartOffset;     // cells skipped in the first block column
    uint32_t nEndTrim;         // cells after the last column in the last block column
    QmfLevel* pLevel;
    QmfRegion* pRegion;
    uint8_t bLeft;
    uint8_t bRight;
    uint8_t bTop;
    uint8_t bBottom;
    uint32_t nFirstRow;  // N
    uint32_t nLastRow;   // K
    uint32_t nRows;
    uint32_t nFirstColumn;  // L
    uint32_t nLastColumn;   // J
    uint32_t nColumns;
    uint32_t y0, y1, h;
    uint32_t x0, x1, w;
    int16_t* pStorage16;  // 8 x bands x (columns + 2) cells, one of the two
    int32_t* pStorage32;
};

struct QmfRegion {
    QmfLevel* pTree;   // level 0
    QmfLevel* pLevel;  // the chosen decoding level
    int32_t TLX, TLY, BRX, BRY;
    uint32_t nOutputWidth;
    uint32_t nOutputHeight;
    uint32_t nSeed;  // (y0 x level width + x0) XOR 0xd4c5c239 at the chosen level, 32-bit
    int32_t nLineState;
    double dRowPosition[2];
    double dYStep;  // h / output height, in single precision
    double dXStep;
    QmfRegionLevel* pLevels;  // indexed by level number, 0 to the chosen level
    int16_t** ppBandLines16;  // one line of w cells per band, for 8-bit files
    int16_t* pBandStorage16;
    int32_t** ppBandLines32;  // the same for 16-bit files
    int32_t* pBandStorage32;
    int32_t nBands;
    void* pReaderContext;  // set by the view reader
};

// A new region, or null for a null tree, a window outside the image, an output size of 0, a needed
// range outside a level, or when memory runs out. nBits 16 selects 32-bit lines, anything else 16-bit.
QmfRegion* new_qmf_region(QmfLevel* pTree, int32_t TLX, int32_t TLY, int32_t BRX, int32_t BRY, uint32_t nOutputWidth,
                          uint32_t nOutputHeight, int32_t nBits);
// Frees the region and everything it holds; null is ignored.
void delete_qmf_region(QmfRegion* pRegion);
