// Range scaling, one item per cell, on the main-road cases of the views: band lines into interleaved
// pixel lines and between buffers of one type, on 4096-cell lines and 4096 x 64 blocks, and one-cell
// lines, whose time is the fixed cost of a call (the transform's choice by codes, then the entry's
// choice of branch and kernel). Each case runs through the runtime entry a view calls,
// CMinMaxTransform::Transform (the full range of the destination type), and through the typed entry
// _Scale beneath it with the same ranges. The line conversion from int16 to uint8 at steps (1, 3)
// runs beside them as the nearest peer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/convert_cells.h"
#include "scaling/min_max_transform.h"
#include "scaling/scaling_types.h"

namespace {

using QRX::API::CMinMaxTransform;
using namespace QRX::SDK;

// Two buffers over owned memory: the source rectangle width x rows, the destination wide enough for
// its step.
struct SBuffers {
    std::vector<unsigned char> srcCells;
    std::vector<unsigned char> dstCells;
    CBuffer2D source;
    CBuffer2D destination;

    SBuffers(CellType srcType, CellType dstType, int32_t nWidth, int32_t nRows, int32_t nDstStep)
        : srcCells(static_cast<size_t>(nWidth) * nRows * QRXCellSize(srcType)),
          dstCells(static_cast<size_t>(nWidth) * nDstStep * nRows * QRXCellSize(dstType))
    {
        for (size_t i = 0; i < srcCells.size(); ++i)
            srcCells[i] = static_cast<unsigned char>(i * 7);
        if (srcType == CELL_IEEE4) {  // finite floats in [0, 1000)
            auto* p = reinterpret_cast<float*>(srcCells.data());
            for (size_t i = 0; i < srcCells.size() / 4; ++i)
                p[i] = static_cast<float>(i % 1000);
        }
        (void)source.Attach(0, 0, nWidth, nRows, srcType, srcCells.data(), 0, nWidth);
        (void)destination.Attach(0, 0, nWidth * nDstStep, nRows, dstType, dstCells.data(), 0, nWidth * nDstStep);
    }
};

enum class Entry { Transform, TypedScale };

// One main-road case: the transform's range in TS, cells of srcType into dstType cells at a step.
template <class TS, class TD>
void Scale(benchmark::State& state, Entry entry, CellType srcType, CellType dstType, TS srcMin, TS srcMax,
           int32_t nDstStep)
{
    const auto nWidth = static_cast<int32_t>(state.range(0));
    const auto nRows = static_cast<int32_t>(state.range(1));
    SBuffers buffers(srcType, dstType, nWidth, nRows, nDstStep);
    CMinMaxTransform transform(srcMin, srcMax);
    constexpr CellType eRangeType = QRX::detail::kCellTypeOf<TS>;
    constexpr CellType eDestinationType = QRX::detail::kCellTypeOf<TD>;
    // The transform's destination range: the full range of TD, the floating ones from their smallest
    // positive normal value.
    const TD dstMin = std::numeric_limits<TD>::min();
    const TD dstMax = std::numeric_limits<TD>::max();
    for (auto _ : state) {
        const QRXError result =
            entry == Entry::Transform
                ? transform.Transform(eRangeType, 1, buffers.source, eDestinationType, nDstStep, buffers.destination)
                : buffers.source._Scale<TS, TD>(srcMin, srcMax, &buffers.destination, dstMin, dstMax, 1, nDstStep);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{nWidth} * nRows);
}

void Shapes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"cells", "rows"})->Args({4096, 1})->Args({4096, 64})->Args({1, 1});
}

template <Entry kEntry>
void Uint16IntoUint8Step3(benchmark::State& state)
{
    Scale<uint16_t, uint8_t>(state, kEntry, CELL_UINT16, CELL_UINT8, 0, 65535, 3);
}
template <Entry kEntry>
void Int16IntoUint8Step4(benchmark::State& state)
{
    Scale<int16_t, uint8_t>(state, kEntry, CELL_INT16, CELL_UINT8, -32768, 32767, 4);
}
template <Entry kEntry>
void FloatIntoUint8Step3(benchmark::State& state)
{
    Scale<float, uint8_t>(state, kEntry, CELL_IEEE4, CELL_UINT8, 0.0f, 1000.0f, 3);
}
template <Entry kEntry>
void Uint8IntoUint16(benchmark::State& state)
{
    Scale<uint8_t, uint16_t>(state, kEntry, CELL_UINT8, CELL_UINT16, 0, 255, 1);
}
template <Entry kEntry>
void Uint16SameType(benchmark::State& state)
{
    Scale<uint16_t, uint16_t>(state, kEntry, CELL_UINT16, CELL_UINT16, 100, 4000, 1);
}
template <Entry kEntry>
void FloatSameType(benchmark::State& state)
{
    Scale<float, float>(state, kEntry, CELL_IEEE4, CELL_IEEE4, 0.0f, 1000.0f, 1);
}
template <Entry kEntry>
void Int16IntoInt32(benchmark::State& state)
{
    Scale<int16_t, int32_t>(state, kEntry, CELL_INT16, CELL_INT32, -32768, 32767, 1);
}
template <Entry kEntry>
void DoubleRangeIntoUint8(benchmark::State& state)
{
    Scale<double, uint8_t>(state, kEntry, CELL_INT16, CELL_UINT8, -1000.0, 1000.0, 1);
}

// The peer: the line conversion, row by row as the views call it.
void ConvertCellsInt16IntoUint8Step3(benchmark::State& state)
{
    const auto nWidth = static_cast<int32_t>(state.range(0));
    const auto nRows = static_cast<int32_t>(state.range(1));
    SBuffers buffers(CELL_INT16, CELL_UINT8, nWidth, nRows, 3);
    for (auto _ : state) {
        for (int32_t row = 0; row < nRows; ++row) {
            const size_t nFirst = static_cast<size_t>(row) * nWidth;
            const bool bDone = QRXConvertCells(buffers.dstCells.data() + nFirst * 3, CELL_UINT8, 3,
                                               buffers.srcCells.data() + nFirst * 2, CELL_INT16, 1,
                                               static_cast<uint32_t>(nWidth), false, 1);
            benchmark::DoNotOptimize(bDone);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{nWidth} * nRows);
}

#define QRX_SCALING_BENCHMARK(name)                                                    \
    BENCHMARK(name<Entry::Transform>)->Name("Transform/" #name)->Apply(Shapes);       \
    BENCHMARK(name<Entry::TypedScale>)->Name("_Scale/" #name)->Apply(Shapes);

QRX_SCALING_BENCHMARK(Uint16IntoUint8Step3)
QRX_SCALING_BENCHMARK(Int16IntoUint8Step4)
QRX_SCALING_BENCHMARK(FloatIntoUint8Step3)
QRX_SCALING_BENCHMARK(Uint8IntoUint16)
QRX_SCALING_BENCHMARK(Uint16SameType)
QRX_SCALING_BENCHMARK(FloatSameType)
QRX_SCALING_BENCHMARK(Int16IntoInt32)
QRX_SCALING_BENCHMARK(DoubleRangeIntoUint8)
BENCHMARK(ConvertCellsInt16IntoUint8Step3)->Name("QRXConvertCells/Int16IntoUint8Step1And3")->Apply(Shapes);

}  // namespace
