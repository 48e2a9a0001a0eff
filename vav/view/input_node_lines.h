#pragma once

// The geometry of one read of the view input node and the production of its output lines: which
// block-aligned rectangle of the chosen level a destination needs, and the copy, nearest or bilinear
// pass that cuts the destination from that rectangle. Internal to the input node.

#include <cstdint>

#include "buffers/buffer_2d.h"

struct QmfRegion;

namespace QRX::VAV::detail {

struct SInputGeometry {
    // What the read is given.
    const QmfRegion* pRegion = nullptr;
    SDK::CRect2D destination;  // output cells, x0 and y0 not negative
    double dXStart = 0.0;      // the window's offsets in cells of the chosen level, not negative
    double dYStart = 0.0;
    bool bNearest = false;
    bool b32 = false;  // CELL_INT32 cells (16-bit files), else CELL_INT16

    // What the plan finds.
    double dXStep = 1.0;  // cells of the chosen level per output cell
    double dYStep = 1.0;
    int64_t nFT = 0;  // the window's first column and row at the chosen level
    int64_t nFL = 0;
    bool bResample = false;
    SDK::CRect2D source;   // the buffers' rectangle, aligned to the level's blocks
    SDK::CRect2D reading;  // the part of it that the level holds: what the components deliver
};

// Works out the source and reading rectangles. The rectangle covers every cell that the output pass
// will read, worked out under the rounding mode that pass runs in (round down when bDownward), so
// that no pass reads outside the buffers. False when the region's numbers give no usable rectangle:
// no smaller level, a block size of 0, steps that are not finite and positive, or coordinates beyond
// the 32-bit range. Leaves round to nearest set when it resamples.
[[nodiscard]] bool PlanInputRead(SInputGeometry& geometry, bool bDownward);

// Cuts the destination from the source buffer by the plan, shifting raw samples right by nShift.
// A resampled pass runs in the thread's current rounding mode, which the caller sets.
void WriteInputLines(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination, const SInputGeometry& geometry,
                     uint32_t nShift);

}  // namespace QRX::VAV::detail
