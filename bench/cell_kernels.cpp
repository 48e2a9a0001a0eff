// The fill, multiply, shift and arithmetic kernels on 4096 x 64 blocks, one item per cell, at each
// level the processor can run: cell by cell, the SSE paths (SSE3 and SSE4.1, as detection reports
// them) and AVX2, forced through the test override. "aligned" puts the first cell on a 32-byte
// boundary; "unaligned" one cell after it, where the kernels take no vector path.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "buffers/buffer_arithmetic.h"
#include "buffers/cell_kernels.h"
#include "tests/support/cpu_features_override.h"

namespace {

using namespace QRX::SDK;

// The width doubles as the stride, so a block is 4096 x 64 = 262,144 cells, and every iteration
// counts all of them as items.
constexpr int32_t kWidth = 4096;
constexpr int32_t kHeight = 64;

enum class Level { Scalar, Sse, Avx2 };

const char* LevelName(Level level)
{
    switch (level) {
    case Level::Scalar:
        return "scalar";
    case Level::Sse:
        return "SSE";
    case Level::Avx2:
        return "AVX2";
    }
    return "";
}

// Detection runs again on each call. The SSE level needs both SSE3 and SSE4.1. AVX2 also needs
// both SSE flags, because Force turns them on for AVX2 as well.
bool MachineRuns(Level level)
{
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    switch (level) {
    case Level::Scalar:
        return true;
    case Level::Sse:
        return machine.m_bSSE3 && machine.m_bSSE41;
    case Level::Avx2:
        return machine.m_bSSE3 && machine.m_bSSE41 && machine.m_bAVX && machine.m_bAVX2;
    }
    return false;
}

// Every flag is cleared first, so only these four are reported. Scalar leaves all four false; SSE
// sets SSE3 and SSE4.1 and leaves AVX and AVX2 false; AVX2 sets all four.
void Force(QRX::test::CCpuFeaturesOverride& override, Level level)
{
    override.ClearAll();
    const bool bSse = level != Level::Scalar;
    const bool bAvx2 = level == Level::Avx2;
    override.Set(&QRXCpuFeatureRecord::m_bSSE3, bSse).Set(&QRXCpuFeatureRecord::m_bSSE41, bSse);
    override.Set(&QRXCpuFeatureRecord::m_bAVX, bAvx2).Set(&QRXCpuFeatureRecord::m_bAVX2, bAvx2);
}

// A block of kWidth x kHeight cells (stride kWidth) whose first cell lies on a 32-byte boundary or one
// cell after it, holding small values that repeated runs keep finite.
class CBlock {
public:
    // The allocation is 64 bytes plus 8 per cell whatever the type, so shifting the first cell by
    // one cell (at most 8 bytes) stays inside it. The size, 64 + 4096 x 64 x 8 = 2,097,216, is a
    // multiple of 32, as std::aligned_alloc requires.
    CBlock(CellType type, bool bAligned)
        : m_nCell(static_cast<size_t>(QRXCellSize(type))),
          m_pBytes(static_cast<unsigned char*>(std::aligned_alloc(32, 64 + size_t{kWidth} * kHeight * 8)))
    {
        m_pFirst = m_pBytes.get() + (bAligned ? 0 : m_nCell);
        // Floats run from -100 to 99. Integer cells take the first m_nCell bytes of a 64-bit value
        // from 0 to 199.
        for (size_t i = 0; i < size_t{kWidth} * kHeight; ++i) {
            if (type == CELL_IEEE4) {
                const float value = static_cast<float>(i % 200) - 100.0f;
                std::memcpy(m_pFirst + i * 4, &value, 4);
            } else {
                const uint64_t value = i % 200;
                std::memcpy(m_pFirst + i * m_nCell, &value, m_nCell);
            }
        }
    }

    void* First() { return m_pFirst; }

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    size_t m_nCell;
    // The deleter releases this memory with std::free, which pairs with the std::aligned_alloc
    // call in the constructor.
    std::unique_ptr<unsigned char, Free> m_pBytes;
    unsigned char* m_pFirst;
};

// A kernel over the destination block, with the source block for the copying kernels.
using Kernel = std::function<void(void* pDestination, const void* pSource)>;

// The benchmark is skipped before any allocation when the machine lacks the level. The override is
// live for the whole timed loop, so every kernel call sees the forced flags. The blocks are filled
// only once, so in-place kernels work on the previous iteration's results.
void RunKernel(benchmark::State& state, Level level, bool bAligned, CellType type, const Kernel& kernel)
{
    if (!MachineRuns(level)) {
        state.SkipWithError("the processor lacks this level");
        return;
    }
    // Both blocks share the same type and offset, so a copying kernel sees matching alignment on
    // both sides.
    CBlock destination(type, bAligned);
    CBlock source(type, bAligned);
    QRX::test::CCpuFeaturesOverride override;
    Force(override, level);
    for (auto _ : state) {
        kernel(destination.First(), source.First());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight);
}

// Any type other than the three integer types is named IEEE4. Only those four types are ever
// registered here.
const char* TypeName(CellType type)
{
    switch (type) {
    case CELL_INT8:
        return "INT8";
    case CELL_INT16:
        return "INT16";
    case CELL_INT32:
        return "INT32";
    default:
        return "IEEE4";
    }
}

// Each operation and type gets six benchmarks, three levels by two alignments, named for example
// "Fill/INT8/SSE/unaligned". The lambda captures by value, so it still holds the kernel and
// settings after this call returns.
void Register(const std::string& operation, CellType type, const Kernel& kernel)
{
    for (Level level : {Level::Scalar, Level::Sse, Level::Avx2}) {
        for (bool bAligned : {true, false}) {
            const std::string name = operation + "/" + TypeName(type) + "/" + LevelName(level) + "/" +
                                     (bAligned ? "aligned" : "unaligned");
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                RunKernel(state, level, bAligned, type, kernel);
            });
        }
    }
}

// Registration runs while this file's statics are initialised, so every benchmark is in place
// before the benchmarks are run.
const bool kRegistered = [] {
    using namespace QRX::detail;
    for (CellType type : {CELL_INT8, CELL_INT16, CELL_INT32}) {
        Register("Fill", type, [type](void* d, const void*) {
            const int32_t value = -7;
            benchmark::DoNotOptimize(QRXFillCells(kWidth, kHeight, kWidth, d, type, &value));
        });
    }
    Register("Fill", CELL_IEEE4, [](void* d, const void*) {
        const float value = 0.5f;
        benchmark::DoNotOptimize(QRXFillCells(kWidth, kHeight, kWidth, d, CELL_IEEE4, &value));
    });
    // Multiply and shift read the source block into the destination; the other kernels change the
    // destination in place and ignore the source.
    for (CellType type : {CELL_INT16, CELL_INT32, CELL_IEEE4}) {
        Register("MultiplyCellRect", type, [type](void* d, const void* s) {
            QRXMultiplyCellRect(kWidth, kHeight, d, kWidth, s, kWidth, type, 3);
        });
        Register("ShiftCellRect", type, [type](void* d, const void* s) {
            QRXShiftCellRect(kWidth, kHeight, d, kWidth, s, kWidth, type, 3);
        });
    }
    for (CellType type : {CELL_INT16, CELL_INT32}) {
        Register("AddAndShift", type, [type](void* d, const void*) {
            benchmark::DoNotOptimize(AddAndShiftCells(kWidth, kHeight, kWidth, d, type, int64_t{3}, 1));
        });
        Register("MultiplyInteger", type, [type](void* d, const void*) {
            MultiplyCells(kWidth, kHeight, kWidth, d, type, int32_t{3});
        });
        // The clamp bounds of -50 and 50 fall inside the filled range, so some cells change and
        // others do not.
        Register("Clamp", type, [type](void* d, const void*) {
            benchmark::DoNotOptimize(ClampCells(kWidth, kHeight, kWidth, d, type, int64_t{-50}, int64_t{50}));
        });
    }
    Register("AddAndShift", CELL_IEEE4, [](void* d, const void*) {
        benchmark::DoNotOptimize(AddAndShiftCells(kWidth, kHeight, kWidth, d, CELL_IEEE4, 0.5f, 1));
    });
    Register("MultiplySingle", CELL_IEEE4, [](void* d, const void*) {
        MultiplyCells(kWidth, kHeight, kWidth, d, CELL_IEEE4, 1.0f);
    });
    Register("Clamp", CELL_IEEE4, [](void* d, const void*) {
        benchmark::DoNotOptimize(ClampCells(kWidth, kHeight, kWidth, d, CELL_IEEE4, -50.0f, 50.0f));
    });
    return true;
}();

}  // namespace
