// Range scaling through the typed entry, one item per cell, with the full destination range that a
// view's transform passes: the main-road conversions of band lines into interleaved pixel lines and
// between buffers of one type, on 4096-cell lines and 4096 x 64 blocks, and one-cell lines for the
// fixed cost of the two-level choice. The line conversion from int16 to uint8 at steps (1, 3) runs
// beside them as the nearest peer.

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/convert_cells.h"

namespace {

using namespace QRX::SDK;

template <class T>
struct Full {
    static constexpr T kMin = std::numeric_limits<T>::min();
    static constexpr T kMax = std::numeric_limits<T>::max();
};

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

template <class TS, class TD>
void Scale(benchmark::State& state, CellType srcType, CellType dstType, TS srcMin, TS srcMax, int32_t nDstStep)
{
    const auto nWidth = static_cast<int32_t>(state.range(0));
    const auto nRows = static_cast<int32_t>(state.range(1));
    SBuffers buffers(srcType, dstType, nWidth, nRows, nDstStep);
    const TD dstMin = std::is_floating_point_v<TD> ? std::numeric_limits<TD>::min() : Full<TD>::kMin;
    for (auto _ : state) {
        const QRXError result = buffers.source._Scale<TS, TD>(srcMin, srcMax, &buffers.destination, dstMin,
                                                             std::numeric_limits<TD>::max(), 1, nDstStep);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{nWidth} * nRows);
}

void Shapes(benchmark::internal::Benchmark* b)
{
    b->Args({4096, 1})->Args({4096, 64})->Args({1, 1});
}

void Uint16IntoUint8Step3(benchmark::State& state)
{
    Scale<uint16_t, uint8_t>(state, CELL_UINT16, CELL_UINT8, 0, 65535, 3);
}
void Int16IntoUint8Step4(benchmark::State& state)
{
    Scale<int16_t, uint8_t>(state, CELL_INT16, CELL_UINT8, -32768, 32767, 4);
}
void FloatIntoUint8Step3(benchmark::State& state)
{
    Scale<float, uint8_t>(state, CELL_IEEE4, CELL_UINT8, 0.0f, 1000.0f, 3);
}
void Uint8IntoUint16(benchmark::State& state)
{
    Scale<uint8_t, uint16_t>(state, CELL_UINT8, CELL_UINT16, 0, 255, 1);
}
void Uint16SameType(benchmark::State& state)
{
    Scale<uint16_t, uint16_t>(state, CELL_UINT16, CELL_UINT16, 100, 4000, 1);
}
void Int16IntoInt32(benchmark::State& state)
{
    Scale<int16_t, int32_t>(state, CELL_INT16, CELL_INT32, -32768, 32767, 1);
}
void DoubleRangeIntoUint8(benchmark::State& state)
{
    Scale<double, uint8_t>(state, CELL_INT16, CELL_UINT8, -1000.0, 1000.0, 1);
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

BENCHMARK(Uint16IntoUint8Step3)->Apply(Shapes);
BENCHMARK(Int16IntoUint8Step4)->Apply(Shapes);
BENCHMARK(FloatIntoUint8Step3)->Apply(Shapes);
BENCHMARK(Uint8IntoUint16)->Apply(Shapes);
BENCHMARK(Uint16SameType)->Apply(Shapes);
BENCHMARK(Int16IntoInt32)->Apply(Shapes);
BENCHMARK(DoubleRangeIntoUint8)->Apply(Shapes);
BENCHMARK(ConvertCellsInt16IntoUint8Step3)->Apply(Shapes);

}  // namespace
