/*
 * Scales every cell of a source rectangle, read at a step of nSourceStep cells, into a destination
 * whose cell type may differ, written at a step of nDestinationStep cells. The arithmetic runs in
 * the precision GeneralPrecision picks for the destination cell type, and each result is clamped
 * to the destination range before it is stored. The macros at the end instantiate every pair of
 * source and destination cell types.
 */
#include <cstring>

#include "buffers/buffer_2d.h"
#include "scaling/scale_rows.h"
#include "scaling/scaling_types.h"

namespace QRX::detail {

template <class TSrcCell, class TDstCell>
void general_rows(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination, ScaleParams<GeneralPrecision<TDstCell>> k,
                  int32_t nSourceStep, int32_t nDestinationStep) noexcept
{
    using P = GeneralPrecision<TDstCell>;
    const RowWalk walk = make_walk(source, destination);
    // The steps are widened to ptrdiff_t before the multiply, so the byte step is formed in that
    // width, not in int32_t.
    const ptrdiff_t nSourceStepBytes = ptrdiff_t{nSourceStep} * ptrdiff_t{sizeof(TSrcCell)};
    const ptrdiff_t nDestinationStepBytes = ptrdiff_t{nDestinationStep} * ptrdiff_t{sizeof(TDstCell)};
    for (int64_t row = 0; row < walk.nRows; ++row) {
        const unsigned char* pSourceRow = walk.pSource + row * walk.nSourceRowBytes;
        unsigned char* pDestinationRow = walk.pDestination + row * walk.nDestinationRowBytes;
        for (int64_t column = 0; column < walk.nWidth; ++column) {
            TSrcCell cell;
            // memcpy reads a cell at any byte offset, so the step may place cells at offsets that
            // are not multiples of their size.
            std::memcpy(&cell, pSourceRow + column * nSourceStepBytes, sizeof cell);
            // For example, with sMin 0, scale 0.5 and offset 0, a cell of 100 gives 50.
            const P v = ((SDK::ToPrecision<P>(cell) - k.sMin) * k.scale) - k.offset;
            const TDstCell stored = SDK::FromPrecision<TDstCell>(clamp_to_range(v, k.dMin, k.dMax));
            std::memcpy(pDestinationRow + column * nDestinationStepBytes, &stored, sizeof stored);
        }
    }
}

#define QRX_INSTANTIATE_GENERAL_ROWS(TSrcCell, TDstCell)                                                       \
    template void general_rows<TSrcCell, TDstCell>(const SDK::CBuffer2D&, SDK::CBuffer2D&,                   \
                                                   ScaleParams<GeneralPrecision<TDstCell>>, int32_t, int32_t) noexcept;
#define QRX_INSTANTIATE_GENERAL_ROWS_FROM(TSrcCell)                                                            \
    QRX_SCALING_FOR_EACH_DESTINATION_CELL_TYPE(QRX_INSTANTIATE_GENERAL_ROWS, TSrcCell)

QRX_SCALING_FOR_EACH_SOURCE_CELL_TYPE(QRX_INSTANTIATE_GENERAL_ROWS_FROM)

}  // namespace QRX::detail
