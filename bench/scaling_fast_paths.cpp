// Cells per second of the range-scaling fast paths (one item per cell), each vector variant forced in
// turn through the feature override, on rows of 7, 64 and 4096 cells over 64 rows, the destination on
// a 32-byte boundary and 8 bytes past one (where only the scalar code may run). Beside them, on the
// same data: the scalar row function alone, row by row, and the kernel the path stands in for (the
// same-type kernel of the fixed-point paths; for single-precision cells, which have none, the general
// kernel at unit steps). The label names the variant the entry ran.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/vector_variants.h"
#include "buffers/buffer_2d.h"
#include "scaling/fast_path.h"
#include "scaling/scaling_types.h"
#include "tests/support/cpu_features_override.h"

namespace {

using namespace QRX::bench;
using QRX::SDK::CBuffer2D;
using QRX::test::CCpuFeaturesOverride;

constexpr int32_t kRows = 64;

// The three paths on main-road ranges, with cells spread over the source range and a little beyond.
template <class TCell>
struct SFixedPointPath {
    static constexpr bool k16Bits = sizeof(TCell) == 2;
    using Cell = TCell;
    using TS = TCell;
    using TD = uint8_t;
    static constexpr const char* kName = k16Bits ? "Int16" : "Int32";
    static constexpr TS kSourceMin = 0, kSourceMax = k16Bits ? 100 : 1000;
    static constexpr TD kDestinationMin = 0, kDestinationMax = 255;
    static Cell CellAt(size_t i) { return static_cast<Cell>(int(i * 37 % (kSourceMax + 41)) - 20); }
    static auto Constants()
    {
        if constexpr (k16Bits)
            return *QRX::detail::PrepareSameTypeInt16(kSourceMin, kSourceMax, kDestinationMin, kDestinationMax);
        else
            return *QRX::detail::PrepareSameTypeInt32(kSourceMin, kSourceMax, kDestinationMin, kDestinationMax);
    }
    static void ScalarRow(const Cell* pSource, Cell* pDestination, ptrdiff_t nWidth)
    {
        static const auto constants = Constants();
        if constexpr (k16Bits)
            QRX::detail::ScaleRowSameTypeInt16(pSource, pDestination, nWidth, constants);
        else
            QRX::detail::ScaleRowSameTypeInt32(pSource, pDestination, nWidth, constants);
    }
    static QRXError Kernel(const CBuffer2D& source, CBuffer2D& destination)
    {
        return source.ScaleCellsSameType<TS, TD, Cell>(kSourceMin, kSourceMax, &destination, kDestinationMin,
                                                        kDestinationMax);
    }
};

struct SSinglePath {
    using Cell = float;
    static constexpr const char* kName = "Single";
    using TS = float;
    using TD = float;
    static constexpr TS kSourceMin = 0.0f, kSourceMax = 1000.0f;
    static constexpr TD kDestinationMin = 0.0f, kDestinationMax = 1.0f;
    static Cell CellAt(size_t i) { return static_cast<Cell>(i * 37 % 1201) - 100.5f; }
    static auto Constants()
    {
        return QRX::detail::PrepareSameTypeIEEE4(kSourceMin, kSourceMax, kDestinationMin, kDestinationMax);
    }
    static void ScalarRow(const Cell* pSource, Cell* pDestination, ptrdiff_t nWidth)
    {
        static const auto constants = Constants();
        QRX::detail::ScaleRowSameTypeIEEE4(pSource, pDestination, nWidth, constants);
    }
    static QRXError Kernel(const CBuffer2D& source, CBuffer2D& destination)
    {
        return source.Scale<TS, TD, Cell>(kSourceMin, kSourceMax, &destination, kDestinationMin,
                                          kDestinationMax, 1, 1);
    }
};

// kRows rows of nWidth cells, one after another, the first nOffsetBytes past a 64-byte boundary.
template <class Path>
class CBlock {
public:
    using Cell = typename Path::Cell;

    CBlock(int32_t nWidth, size_t nOffsetBytes)
        : m_pStorage(static_cast<unsigned char*>(std::aligned_alloc(64, Bytes(nWidth) + 64)))
    {
        auto* pCells = reinterpret_cast<Cell*>(m_pStorage.get() + nOffsetBytes);
        for (size_t i = 0; i < size_t(nWidth) * kRows; ++i)
            pCells[i] = Path::CellAt(i);
        (void)m_Buffer.Attach(0, 0, nWidth, kRows, QRX::detail::kCellTypeOf<Cell>, pCells, 0, nWidth);
    }

    CBuffer2D& Buffer() { return m_Buffer; }
    Cell* Row(int32_t nRow)
    {
        return static_cast<Cell*>(m_Buffer.GetData()) + ptrdiff_t{nRow} * m_Buffer.GetStride();
    }

private:
    static size_t Bytes(int32_t nWidth) { return (size_t(nWidth) * kRows * sizeof(Cell) + 63) / 64 * 64; }
    struct CFree {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, CFree> m_pStorage;
    CBuffer2D m_Buffer;
};

enum class Road { kEntry, kScalarRow, kKernel };

template <class Path>
void BM_Path(benchmark::State& state, Road eRoad, Variant variant, int32_t nWidth, size_t nOffsetBytes)
{
    CBlock<Path> source(nWidth, 0);
    CBlock<Path> destination(nWidth, nOffsetBytes);
    CCpuFeaturesOverride override;
    Force(override, variant);
    for (auto _ : state) {
        switch (eRoad) {
        case Road::kEntry: {
            const QRXError result = source.Buffer().template _Scale<typename Path::TS, typename Path::TD>(
                Path::kSourceMin, Path::kSourceMax, &destination.Buffer(), Path::kDestinationMin,
                Path::kDestinationMax, 1, 1);
            benchmark::DoNotOptimize(result);
            break;
        }
        case Road::kScalarRow:
            for (int32_t nRow = 0; nRow < kRows; ++nRow)
                Path::ScalarRow(source.Row(nRow), destination.Row(nRow), nWidth);
            break;
        case Road::kKernel:
            benchmark::DoNotOptimize(Path::Kernel(source.Buffer(), destination.Buffer()));
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{nWidth} * kRows);
    if (eRoad == Road::kEntry)
        state.SetLabel(QRX::detail::FastPathVariantName(QRX::detail::LastFastPathChoice().eVariant));
}

template <class Path>
void RegisterPath(const std::vector<Variant>& levels)
{
    for (int32_t nWidth : {7, 64, 4096}) {
        for (size_t nOffset : {size_t{0}, size_t{8}}) {
            const std::string where =
                "/width:" + std::to_string(nWidth) + (nOffset == 0 ? "/aligned32" : "/off8");
            const auto add = [&](const std::string& what, Road eRoad, const Variant& variant) {
                benchmark::RegisterBenchmark((std::string(Path::kName) + "/" + what + where).c_str(), BM_Path<Path>,
                                             eRoad, variant, nWidth, nOffset);
            };
            for (const Variant& level : levels) {
                if (MachineRuns(level))
                    add(level.name, Road::kEntry, level);
            }
            add("scalar row function", Road::kScalarRow, kScalar);
            add("replaced kernel", Road::kKernel, kScalar);
        }
    }
}

const bool g_bRegistered = [] {
    RegisterPath<SFixedPointPath<int16_t>>({kScalar, kSse2, kSse3, kAvx2});
    RegisterPath<SFixedPointPath<int32_t>>({kScalar, kSse2, kSse3, kSse41, kAvx2});
    RegisterPath<SSinglePath>({kScalar, kSse2, kSse3, kAvx, kAvx2});
    return true;
}();

}  // namespace
