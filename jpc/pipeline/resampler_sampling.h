#pragma once

// The arithmetic of the view resampler that needs no tiles: which level block an output block needs,
// the mirrored margins of that block outside the level, and the sampling of output rows from it by
// nearest neighbour or bilinear interpolation.

#include <cstdint>

#include "buffers/buffer_2d.h"

namespace QRX::JPC::detail {

// What the view and the chosen level say about the mapping from output pixels to level pixels.
struct SViewMapping {
    int32_t nFactor = 1;                                 // m: level pixels are m reference pixels
    int32_t nTLX = 0, nTLY = 0, nBRX = 0, nBRY = 0;      // the window record, inclusive
    double dTLX = 0, dTLY = 0, dBRX = 0, dBRY = 0;       // the precise window
    bool bWorldWindow = false;                           // the precise window runs edge to edge
    bool bBilinear = false;
    int32_t nOutputWidth = 1, nOutputHeight = 1;
};

// The level block for one output block and how to walk it.
struct SLevelBlock {
    double dK = 1, dL = 1;      // level pixels per output pixel
    double dJ = 0, dYStart = 0;  // the column offset within the block's first column, the first row position
    int64_t nX = 0;              // the level column of output column x0
    int64_t nLeft = 0, nTop = 0, nRight = 0, nBottom = 0;  // the block (l, e, d, u), ends exclusive
    int32_t nLevelsAbove = 0;    // n
};

// fd(v): v divided by the factor, rounded down.
int64_t FloorDivideByFactor(int64_t nValue, int32_t nFactor);

// The block that output block `destination` needs. False for a factor below 1 or an output size
// below 1.
bool FindLevelBlock(const SViewMapping& mapping, const SDK::CRect2D& destination, SLevelBlock& block);

// Fills the cells of the block outside the level (0, 0, nLevelWidth, nLevelHeight) from their mirror
// positions, the edge sample repeated: left columns, top rows, right columns, bottom rows. Sources
// outside the block are taken from its nearest column or row.
void MirrorOutsideLevel(SDK::CBuffer2D& levelBlock, int64_t nLevelWidth, int64_t nLevelHeight);

// Samples every row of the destination from the level block (same cell type), rounding down for the
// opacity band and to nearest otherwise, and leaves round to nearest behind. False, writing nothing
// more, when a row would read outside the block.
bool SampleRows(const SDK::CBuffer2D& levelBlock, SDK::CBuffer2D& destination, const SLevelBlock& block,
                bool bBilinear, bool bOpacityBand);

// Zeroes the destination's first row: exactly its width in cells, never the row padding.
void BlankFirstRow(SDK::CBuffer2D& destination);

}  // namespace QRX::JPC::detail
