// The vector variants of the range-scaling fast paths against their scalar row functions, on ranges,
// widths, offsets and cells from the fuzzer: the entry's rows at the processor's own flags, and every
// lane function the processor runs, row by row. Any difference traps.
//
// Input: path (1 byte), range types (1 byte), srcMin, srcMax, dstMin, dstMax (8 bytes each, the low
// bytes taken as the range type), width (0 to 80), height (1 to 3), the destination's and the
// source's first cell offsets (a nibble each), then the cells, repeated as far as needed.

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "buffers/buffer_2d.h"
#include "scaling/fast_path.h"
#include "scaling/fast_path_vector.h"
#include "scaling/scaling_types.h"
#include "tests/scaling/fast_path_machine.h"

namespace {

using QRX::fuzz::Check;

using namespace QRX::detail;

constexpr size_t kHeaderBytes = 2 + 4 * 8 + 3;
constexpr int32_t kMaxWidth = 80;
constexpr int32_t kStridePadding = 5;

struct SFuzzInput {
    FastPath ePath = FastPath::kInt16;
    unsigned nRangeTypes = 0;
    const uint8_t* pRanges = nullptr;
    int32_t nWidth = 0;
    int32_t nHeight = 1;
    size_t nDestinationOffset = 0;
    size_t nSourceOffset = 0;
    const uint8_t* pCells = nullptr;
    size_t nCellBytes = 0;
};

template <class T>
T RangeValue(const SFuzzInput& input, int nIndex)
{
    T value;
    std::memcpy(&value, input.pRanges + 8 * nIndex, sizeof value);
    return value;
}

// Rows at a padded stride, the first cell nOffset cells past a 32-byte boundary; cells outside the
// rows hold a marker so that a stray store shows.
template <class TCell>
struct SBlock {
    static constexpr size_t kAlignCells = 32 / sizeof(TCell);
    std::vector<TCell> storage;
    TCell* pBase = nullptr;  // on a 32-byte boundary
    size_t nCells = 0;
    TCell* pFirst = nullptr;
    int32_t nStride = 0;

    SBlock(const SFuzzInput& input, size_t nOffset, bool bFromInput)
        : nCells(nOffset + size_t(input.nWidth + kStridePadding) * input.nHeight + 16),
          nStride(input.nWidth + kStridePadding)
    {
        storage.resize(nCells + kAlignCells);
        const auto address = reinterpret_cast<uintptr_t>(storage.data());
        pBase = storage.data() + ((32 - address % 32) % 32) / sizeof(TCell);
        auto* pBytes = reinterpret_cast<uint8_t*>(pBase);
        for (size_t i = 0; i < nCells * sizeof(TCell); ++i)
            pBytes[i] = bFromInput && input.nCellBytes ? input.pCells[i % input.nCellBytes] : uint8_t(0xA5);
        pFirst = pBase + nOffset;
    }
    TCell* Row(int32_t nRow) { return pFirst + ptrdiff_t{nRow} * nStride; }
};

template <class TCell, class Constants, class ScalarRow, class LaneOf, class RunRows>
void CheckPath(const SFuzzInput& input, const Constants& constants, ScalarRow scalarRow, LaneOf laneOf, RunRows runRows)
{
    SBlock<TCell> source(input, input.nSourceOffset, true);
    SBlock<TCell> expected(input, input.nDestinationOffset, false);
    for (int32_t nRow = 0; nRow < input.nHeight; ++nRow)
        scalarRow(source.Row(nRow), expected.Row(nRow), input.nWidth, constants);

    // The entry's rows at the processor's flags.
    SBlock<TCell> destination(input, input.nDestinationOffset, false);
    QRX::SDK::CBuffer2D sourceBuffer;
    QRX::SDK::CBuffer2D destinationBuffer;
    const auto eCell = kCellTypeOf<TCell>;
    Check(sourceBuffer.Attach(0, 0, input.nWidth, input.nHeight, eCell, source.pFirst, 0, source.nStride));
    Check(destinationBuffer.Attach(0, 0, input.nWidth, input.nHeight, eCell, destination.pFirst, 0, destination.nStride));
    runRows(sourceBuffer, destinationBuffer, constants);
    Check(std::memcmp(destination.pBase, expected.pBase, expected.nCells * sizeof(TCell)) == 0);

    // Every lane function this processor runs, on the columns it reports.
    for (FastPathVariant eVariant : QRX::test::VectorVariantsOf(input.ePath)) {
        if (!QRX::test::MachineRuns(eVariant))
            continue;
        for (int32_t nRow = 0; nRow < input.nHeight; ++nRow) {
            std::vector<TCell> row(source.Row(nRow), source.Row(nRow) + input.nWidth);
            const ptrdiff_t nDone = laneOf(eVariant)(row.data(), row.data(), input.nWidth, constants);
            Check(nDone == input.nWidth / FastPathCellsPerStep(eVariant) * FastPathCellsPerStep(eVariant));
            Check(std::memcmp(row.data(), expected.Row(nRow), size_t(nDone) * sizeof(TCell)) == 0);
        }
    }
}

template <class TS, class TD>
void CheckRanges(const SFuzzInput& input)
{
    const TS srcMin = RangeValue<TS>(input, 0), srcMax = RangeValue<TS>(input, 1);
    const TD dstMin = RangeValue<TD>(input, 2), dstMax = RangeValue<TD>(input, 3);
    switch (input.ePath) {
    case FastPath::kInt16:
        if (const auto constants = PrepareSameTypeInt16(srcMin, srcMax, dstMin, dstMax))
            CheckPath<int16_t>(input, *constants, &ScaleRowSameTypeInt16, &Int16LaneOf, &ScaleRowsSameTypeInt16);
        break;
    case FastPath::kInt32:
        if (const auto constants = PrepareSameTypeInt32(srcMin, srcMax, dstMin, dstMax))
            CheckPath<int32_t>(input, *constants, &ScaleRowSameTypeInt32, &Int32LaneOf, &ScaleRowsSameTypeInt32);
        break;
    case FastPath::kSingle:
        CheckPath<float>(input, PrepareSameTypeIEEE4(srcMin, srcMax, dstMin, dstMax), &ScaleRowSameTypeIEEE4,
                         &SingleLaneOf, &ScaleRowsSameTypeIEEE4);
        break;
    }
}

template <class TS>
void CheckDestinationType(const SFuzzInput& input)
{
    switch (input.nRangeTypes / 4 % 4) {
    case 0:
        return CheckRanges<TS, uint8_t>(input);
    case 1:
        return CheckRanges<TS, int16_t>(input);
    case 2:
        return CheckRanges<TS, float>(input);
    default:
        return CheckRanges<TS, double>(input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderBytes)
        return 0;
    SFuzzInput input;
    input.ePath = static_cast<FastPath>(data[0] % 3);
    input.nRangeTypes = data[1];
    input.pRanges = data + 2;
    const uint8_t* pGeometry = data + 2 + 4 * 8;
    input.nWidth = pGeometry[0] % (kMaxWidth + 1);
    input.nHeight = 1 + pGeometry[1] % 3;
    input.nDestinationOffset = pGeometry[2] % 16;
    input.nSourceOffset = pGeometry[2] / 16;
    input.pCells = data + kHeaderBytes;
    input.nCellBytes = size - kHeaderBytes;
    switch (input.nRangeTypes % 4) {
    case 0:
        CheckDestinationType<int16_t>(input);
        break;
    case 1:
        CheckDestinationType<int32_t>(input);
        break;
    case 2:
        CheckDestinationType<float>(input);
        break;
    default:
        CheckDestinationType<double>(input);
        break;
    }
    return 0;
}
