#pragma once

// Runs of CMinMaxTransform::Scale over one line of cells, for tests that state ranges and cells as
// plain values. The cell and range types become codes here, so the tests pick the work by code as
// the views do.

#include <cstdint>
#include <type_traits>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/cell_type.h"
#include "runtime/error_codes.h"
#include "scaling/min_max_transform.h"

namespace QRX::test {

template <class T>
constexpr SDK::CellType CodeOf()
{
    using namespace QRX::SDK;
    if constexpr (std::is_same_v<T, uint8_t>)
        return CELL_UINT8;
    else if constexpr (std::is_same_v<T, uint16_t>)
        return CELL_UINT16;
    else if constexpr (std::is_same_v<T, uint32_t>)
        return CELL_UINT32;
    else if constexpr (std::is_same_v<T, uint64_t>)
        return CELL_UINT64;
    else if constexpr (std::is_same_v<T, int8_t>)
        return CELL_INT8;
    else if constexpr (std::is_same_v<T, int16_t>)
        return CELL_INT16;
    else if constexpr (std::is_same_v<T, int32_t>)
        return CELL_INT32;
    else if constexpr (std::is_same_v<T, int64_t>)
        return CELL_INT64;
    else if constexpr (std::is_same_v<T, float>)
        return CELL_IEEE4;
    else
        return CELL_IEEE8;
}

// A buffer of one row wrapping `cells` (not owned).
template <class TCell>
SDK::CBuffer2D WrapRow(std::vector<TCell>& cells)
{
    SDK::CBuffer2D buffer;
    buffer.Attach(uint32_t(cells.size()), 1u, CodeOf<TCell>(), cells.data(), 0, int32_t(cells.size()));
    return buffer;
}

// `source` scaled from [srcMin, srcMax] onto [dstMin, dstMax] into `destination` by a transform that
// holds the source range, with the range codes of TS and TD. The source's width is `nWidth` cells
// (all of `source` when negative), read and written at the two steps.
template <class TS, class TD, class TSrcCell, class TDstCell>
QRXError ScaleLine(TS srcMin, TS srcMax, TD dstMin, TD dstMax, std::vector<TSrcCell> source,
                   std::vector<TDstCell>& destination, int32_t nSourceStep = 1, int32_t nDestinationStep = 1,
                   int32_t nWidth = -1)
{
    API::CMinMaxTransform transform(srcMin, srcMax);
    SDK::CBuffer2D sourceBuffer;
    sourceBuffer.Attach(uint32_t(nWidth < 0 ? int32_t(source.size()) : nWidth), 1u, CodeOf<TSrcCell>(), source.data(),
                        0, int32_t(source.size()));
    SDK::CBuffer2D destinationBuffer = WrapRow(destination);
    return transform.Scale(CodeOf<TS>(), nSourceStep, sourceBuffer, CodeOf<TD>(), nDestinationStep, &dstMin, &dstMax,
                           destinationBuffer);
}

}  // namespace QRX::test
