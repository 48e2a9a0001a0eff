#pragma once

// Runs a cell kernel on the cell-by-cell path and on every vector path this processor can run, and
// checks that all of them leave exactly the same bytes and that nothing outside the destination cells
// changed. Blocks start at given offsets from a 32-byte boundary (by default 0, one cell, 16 bytes and
// 16 bytes plus one cell), have every width from 0 to a limit, heights 1 to 3 and strides wider than
// the width, and hold edge values mixed with random ones.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "buffers/cell_type.h"
#include "runtime/cpu_features.h"
#include "tests/support/cpu_features_override.h"

namespace QRX::test {

using CpuFlag = detail::CCpuFlag QRXCpuFeatureRecord::*;

inline constexpr CpuFlag kVectorFlags[] = {&QRXCpuFeatureRecord::m_bSSE2, &QRXCpuFeatureRecord::m_bSSE3,
                                           &QRXCpuFeatureRecord::m_bSSE41, &QRXCpuFeatureRecord::m_bAVX,
                                           &QRXCpuFeatureRecord::m_bAVX2};
inline constexpr const char* kVectorFlagNames[] = {"SSE2", "SSE3", "SSE4.1", "AVX", "AVX2"};

// Bit i of a subset stands for kVectorFlags[i].
inline std::string DescribeFlags(unsigned subset)
{
    std::string text;
    for (size_t bit = 0; bit < std::size(kVectorFlags); ++bit) {
        if ((subset >> bit) & 1)
            text += (text.empty() ? "" : "+") + std::string(kVectorFlagNames[bit]);
    }
    return text.empty() ? "none" : text;
}

// Every subset of the vector flags that this processor can run. Detection never reports SSE2, which
// every x86-64 processor has.
inline const std::vector<unsigned>& RunnableFlagSubsets()
{
    static const std::vector<unsigned> subsets = [] {
        QRXCpuFeatureRecord machine;
        QRXDetectCpuFeatures(&machine);
        unsigned available = 1;
        for (size_t bit = 1; bit < std::size(kVectorFlags); ++bit) {
            if (machine.*kVectorFlags[bit])
                available |= 1u << bit;
        }
        std::vector<unsigned> runnable;
        for (unsigned subset = 0; subset < (1u << std::size(kVectorFlags)); ++subset) {
            if ((subset & ~available) == 0)
                runnable.push_back(subset);
        }
        return runnable;
    }();
    return subsets;
}

inline void ForceFlags(CCpuFeaturesOverride& override, unsigned subset)
{
    override.ClearAll();
    for (size_t bit = 0; bit < std::size(kVectorFlags); ++bit)
        override.Set(kVectorFlags[bit], ((subset >> bit) & 1) != 0);
}

// Bit patterns worth meeting in cells of a type: zero, one, minus one, the limits of every width and
// the neighbourhoods of 2^24, 2^31 and 2^63; for single precision also -0.0, NaNs (quiet, signalling,
// negative, with payloads), infinities, subnormals and the largest values.
inline std::vector<uint64_t> EdgeCellBits(SDK::CellType eType)
{
    if (eType == SDK::CELL_IEEE4) {
        const uint32_t bits[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7FC00000, 0x7FC12345,
                                 0xFFC00001, 0x7F800001, 0x7F800000, 0xFF800000, 0x00000001, 0x807FFFFF,
                                 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x4B800000, 0x4B800001, 0xCB7FFFFF,
                                 0x4F000000, 0x4EFFFFFF, 0xCF000000, 0x5F000000, 0xDF000000, 0x5F800000,
                                 0x3F000000, 0xBFC00000, 0x4396599A, 0x60AD78EC};
        return {std::begin(bits), std::end(bits)};
    }
    const int64_t values[] = {0,       1,           -1,          2,          -2,        0x7F,       0x80,
                              0xFF,    -0x80,       0x7FFF,      0x8000,     0xFFFF,    -0x8000,    (1 << 24) - 1,
                              1 << 24, (1 << 24) + 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, INT32_MIN,
                              INT64_MAX, INT64_MIN,   INT64_MIN + 1, INT64_MAX - 1, 100,   -100,       250,
                              -9,      1000};
    return {std::begin(values), std::end(values)};
}

// 64-byte aligned bytes that start as a given pattern.
class CAlignedBytes {
public:
    explicit CAlignedBytes(const std::vector<unsigned char>& pattern)
        : m_nSize(pattern.size()),
          m_pBytes(static_cast<unsigned char*>(std::aligned_alloc(64, (pattern.size() + 63) / 64 * 64)))
    {
        std::memcpy(m_pBytes.get(), pattern.data(), m_nSize);
    }

    unsigned char* Data() { return m_pBytes.get(); }
    std::vector<unsigned char> Bytes() const { return {m_pBytes.get(), m_pBytes.get() + m_nSize}; }

private:
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    size_t m_nSize;
    std::unique_ptr<unsigned char, Free> m_pBytes;
};

// Where a block of cells lies in the arena: the byte index of its first cell and its stride in cells.
struct BlockPlace {
    size_t nFirst = 0;
    int32_t nStride = 0;
};

// One arena holding the destination block and, unless the kernel works in place, the source block.
struct ArenaLayout {
    SDK::CellType eType = SDK::CELL_UINT8;
    size_t nCellSize = 1;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    BlockPlace destination;
    BlockPlace source;
    size_t nBytes = 0;

    bool InDestination(size_t nByte) const
    {
        if (nByte < destination.nFirst)
            return false;
        const size_t rowBytes = static_cast<size_t>(destination.nStride) * nCellSize;
        const size_t row = (nByte - destination.nFirst) / rowBytes;
        const size_t column = (nByte - destination.nFirst) % rowBytes;
        return row < static_cast<size_t>(nHeight) && column < static_cast<size_t>(nWidth) * nCellSize;
    }
};

// The arena's bytes: every cell-sized slot holds an edge value or a random one.
inline std::vector<unsigned char> ArenaBytes(const ArenaLayout& layout, uint32_t nSeed)
{
    const std::vector<uint64_t> edges = EdgeCellBits(layout.eType);
    std::mt19937_64 random(nSeed);
    std::vector<unsigned char> bytes(layout.nBytes);
    for (size_t at = 0; at + layout.nCellSize <= bytes.size(); at += layout.nCellSize) {
        const uint64_t draw = random();
        const uint64_t bits = draw % 3 == 0 ? random() : edges[(draw >> 8) % edges.size()];
        std::memcpy(&bytes[at], &bits, layout.nCellSize);
    }
    return bytes;
}

// A kernel under test: called with the destination's first cell and stride, the source's (the same
// when in place), the width and the height.
using KernelCall = std::function<void(void* pDestination, int32_t nDestinationStride, const void* pSource,
                                      int32_t nSourceStride, int32_t nWidth, int32_t nHeight)>;

// Checks the kernel on one layout; false after the first reported difference.
inline bool CheckLayout(const ArenaLayout& layout, uint32_t nSeed, const KernelCall& kernel, const std::string& what)
{
    const std::vector<unsigned char> initial = ArenaBytes(layout, nSeed);
    const auto run = [&](unsigned subset, bool bScalar) {
        CCpuFeaturesOverride override;
        if (bScalar)
            override.ClearAll();
        else
            ForceFlags(override, subset);
        CAlignedBytes arena(initial);
        kernel(arena.Data() + layout.destination.nFirst, layout.destination.nStride,
               arena.Data() + layout.source.nFirst, layout.source.nStride, layout.nWidth, layout.nHeight);
        return arena.Bytes();
    };
    const auto where = [&] {
        return what + ": width " + std::to_string(layout.nWidth) + ", height " + std::to_string(layout.nHeight) +
               ", first cell at " + std::to_string(layout.destination.nFirst % 32) + " from 32, " +
               (layout.source.nFirst == layout.destination.nFirst ? "in place" : "from a source");
    };
    const std::vector<unsigned char> scalar = run(0, true);
    for (size_t i = 0; i < scalar.size(); ++i) {
        if (scalar[i] != initial[i] && !layout.InDestination(i)) {
            ADD_FAILURE() << where() << ": byte " << i << " outside the destination cells changed";
            return false;
        }
    }
    for (unsigned subset : RunnableFlagSubsets()) {
        const std::vector<unsigned char> vector = run(subset, false);
        if (std::memcmp(vector.data(), scalar.data(), scalar.size()) != 0) {
            size_t first = 0;
            while (vector[first] == scalar[first])
                ++first;
            ADD_FAILURE() << where() << ", flags " << DescribeFlags(subset) << ": byte " << first << " differs ("
                          << int{vector[first]} << " instead of " << int{scalar[first]} << ")";
            return false;
        }
    }
    return true;
}

// Where the first destination cells lie from a 32-byte boundary by default: on it, one cell past it, 16
// bytes past it and one cell further.
inline std::vector<size_t> DefaultFirstCellOffsets(SDK::CellType eType)
{
    const size_t cell = static_cast<size_t>(QRXCellSize(eType));
    return {0, cell, 16, 16 + cell};
}

// Every first-cell offset (bytes from a 32-byte boundary, below 64; the default ones when empty), width
// 0 to nMaxWidth and height 1 to 3; a kernel with a source runs both from a separate source block and
// in place.
inline void ExpectSamePathsEverywhere(SDK::CellType eType, int32_t nMaxWidth, bool bHasSource, const KernelCall& kernel,
                                      const std::string& what, std::vector<size_t> firstCellOffsets = {})
{
    const size_t cell = static_cast<size_t>(QRXCellSize(eType));
    if (firstCellOffsets.empty())
        firstCellOffsets = DefaultFirstCellOffsets(eType);
    uint32_t seed = 1;
    for (size_t offset : firstCellOffsets) {
        for (int32_t width = 0; width <= nMaxWidth; ++width) {
            for (int32_t height = 1; height <= 3; ++height) {
                for (bool bInPlace : {true, false}) {
                    if (!bInPlace && !bHasSource)
                        continue;
                    ArenaLayout layout;
                    layout.eType = eType;
                    layout.nCellSize = cell;
                    layout.nWidth = width;
                    layout.nHeight = height;
                    // Padded rows, so later rows start unaligned and padding cells lie between rows.
                    layout.destination = {64 + offset, width + 3};
                    const size_t destinationEnd = layout.destination.nFirst + size_t(height) * (width + 3) * cell;
                    layout.source = bInPlace ? layout.destination : BlockPlace{destinationEnd + 64 + 8, width + 5};
                    const size_t sourceEnd = layout.source.nFirst + size_t(height) * (width + 5) * cell;
                    layout.nBytes = (bInPlace ? destinationEnd : sourceEnd) + 64;
                    if (!CheckLayout(layout, seed++, kernel, what))
                        return;
                }
            }
        }
    }
}

// The widest vector group of a cell type is 32 bytes; every tail length occurs twice up to this width.
inline int32_t MaxCheckedWidth(SDK::CellType eType)
{
    return 2 * (32 / QRXCellSize(eType)) + 3;
}

}  // namespace QRX::test
