#pragma once

// Copying the part of a block of cells that lies inside a buffer: shared by the indexed data file's
// block records and the precinct's contributions.

#include <cstdint>

#include "buffers/buffer_2d.h"

namespace QRX::VAV {

// Copies the cells of `source` (a rectangle of `eSourceType` cells whose first row starts at
// `pSourceCells`, rows `nSourceRowBytes` apart) that lie inside `destination` into it: one block copy
// when the cell types agree, else row by row through the cell conversion (no rescaling). Nothing to
// copy, or a destination without cells, is success; false only when the block copy fails.
bool CopyOverlap(SDK::CBuffer2D& destination, const SDK::CRect2D& source, SDK::CellType eSourceType,
                 const uint8_t* pSourceCells, int64_t nSourceRowBytes);

}  // namespace QRX::VAV
