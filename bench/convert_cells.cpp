// Line conversion between cell types, one item per cell: the conversions the views and nodes use most,
// at the step pairs of band lines going into and out of interleaved pixel lines, on short and long
// lines (the short ones show the fixed cost of a call, the rounding-mode switch included). The two
// conversions with vector loops also run with the scalar loop forced, and the equal-type block copy
// runs beside memcpy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffers/convert_cells.h"
#include "runtime/cpu_features.h"
#include "tests/support/cpu_features_override.h"

namespace {

using namespace QRX::SDK;

const char* Name(CellType type)
{
    static const char* const kNames[] = {"UINT8", "UINT16", "UINT32", "UINT64", "INT8",
                                         "INT16", "INT32",  "INT64",  "IEEE4",  "IEEE8"};
    return kNames[type];
}

enum class Level { Detected, Scalar, Sse2 };

const char* LevelName(Level level)
{
    return level == Level::Scalar ? "scalar" : level == Level::Sse2 ? "sse2" : "detected";
}

struct Conversion {
    CellType src;
    CellType dst;
    bool rescale;
};

// Source lines hold small varied values, so that floating sources stay in the integer range and the
// work is that of ordinary pixels.
std::vector<unsigned char> SourceLine(CellType type, size_t cells)
{
    std::vector<unsigned char> bytes(cells * static_cast<size_t>(QRXCellSize(type)));
    for (size_t i = 0; i < cells; ++i) {
        const int32_t value = static_cast<int32_t>((i * 37) % 251);
        unsigned char* cell = bytes.data() + i * static_cast<size_t>(QRXCellSize(type));
        if (type == CELL_IEEE4) {
            const float f = static_cast<float>(value) + 0.25f;
            std::memcpy(cell, &f, sizeof f);
        } else if (type == CELL_IEEE8) {
            const double d = value + 0.25;
            std::memcpy(cell, &d, sizeof d);
        } else {
            const int64_t wide = value;
            std::memcpy(cell, &wide, static_cast<size_t>(QRXCellSize(type)));
        }
    }
    return bytes;
}

void Convert(benchmark::State& state, Conversion conversion, uint8_t dstStep, uint8_t srcStep, uint32_t cells,
             Level level)
{
    QRX::test::CCpuFeaturesOverride override;
    if (level != Level::Detected) {
        override.ClearAll();
        override.Set(&QRXCpuFeatureRecord::m_bSSE2, level == Level::Sse2);
    }
    const std::vector<unsigned char> src = SourceLine(conversion.src, size_t{cells} * srcStep);
    std::vector<unsigned char> dst(size_t{cells} * dstStep * static_cast<size_t>(QRXCellSize(conversion.dst)));
    for (auto _ : state) {
        const bool done = QRXConvertCells(dst.data(), conversion.dst, dstStep, src.data(), conversion.src, srcStep,
                                          cells, conversion.rescale, 1);
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cells);
}

void Memcpy(benchmark::State& state, uint32_t cells)
{
    const std::vector<unsigned char> src = SourceLine(CELL_UINT16, cells);
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cells);
}

constexpr uint32_t kLineLengths[] = {16, 256, 8192};

const bool kRegistered = [] {
    const Conversion conversions[] = {
        {CELL_INT16, CELL_UINT8, false}, {CELL_UINT16, CELL_UINT8, true}, {CELL_IEEE4, CELL_UINT8, false},
        {CELL_IEEE4, CELL_INT16, false}, {CELL_INT16, CELL_IEEE4, false}, {CELL_INT32, CELL_IEEE4, false},
        {CELL_UINT8, CELL_IEEE8, false}, {CELL_INT64, CELL_IEEE4, false},
    };
    const uint8_t steps[][2] = {{1, 1}, {3, 1}, {1, 3}, {1, 4}};  // destination, source
    for (const Conversion& c : conversions) {
        for (const auto& step : steps) {
            for (uint32_t cells : kLineLengths) {
                std::vector<Level> levels{Level::Detected};
                const bool vectorLoop = c.dst == CELL_IEEE4 && (c.src == CELL_INT16 || c.src == CELL_INT32) &&
                                        step[0] == 1 && step[1] == 1;
                if (vectorLoop)
                    levels = {Level::Scalar, Level::Sse2, Level::Detected};
                for (Level level : levels) {
                    const std::string name = std::string("QRXConvertCells/") + Name(c.src) + "->" + Name(c.dst) +
                                             (c.rescale ? "+rescale" : "") + "/steps:" + std::to_string(step[0]) +
                                             "," + std::to_string(step[1]) + "/" + LevelName(level) + "/" +
                                             std::to_string(cells);
                    benchmark::RegisterBenchmark(name.c_str(), Convert, c, step[0], step[1], cells, level);
                }
            }
        }
    }
    for (uint32_t cells : kLineLengths) {
        benchmark::RegisterBenchmark(("QRXConvertCells/UINT16->UINT16/steps:1,1/blockcopy/" + std::to_string(cells))
                                         .c_str(),
                                     Convert, Conversion{CELL_UINT16, CELL_UINT16, false}, 1, 1, cells,
                                     Level::Detected);
        benchmark::RegisterBenchmark(("memcpy/UINT16/" + std::to_string(cells)).c_str(), Memcpy, cells);
    }
    return true;
}();

}  // namespace
