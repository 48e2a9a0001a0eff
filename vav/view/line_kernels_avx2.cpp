// The 256-bit rows of the in-place line kernels (AVX2): sixteen 16-bit or eight 32-bit lanes.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "vav/view/line_kernels_vector.h"

#include "runtime/target_region.h"

// The lanes header must come after this region opens, so that its templates are compiled with AVX2
// enabled and stay private to this unit.
QRX_TARGET_REGION_BEGIN("avx2")

#include "vav/view/line_kernels_lanes.h"

namespace QRX::VAV::detail {

namespace {

// Load and Store are unaligned, so any row start works. And is a plain 256-bit bitwise operation,
// so one version serves both cell widths.
struct LanesBase256 {
    using Vector = __m256i;
    static Vector Load(const void* pCells) { return _mm256_loadu_si256(static_cast<const __m256i*>(pCells)); }
    static void Store(void* pCells, Vector cells) { _mm256_storeu_si256(static_cast<__m256i*>(pCells), cells); }
    static Vector And(Vector a, Vector b) { return _mm256_and_si256(a, b); }
};

// Sixteen signed 16-bit lanes that wrap at 16 bits as the scalar rule does. Splat keeps only the
// low 16 bits of its argument, which is exact for the 255 colour maximum used here.
struct Int16Lanes256 : LanesBase256 {
    static constexpr size_t kLanes = 16;
    static Vector Splat(int value) { return _mm256_set1_epi16(static_cast<int16_t>(value)); }
    static Vector Add(Vector a, Vector b) { return _mm256_add_epi16(a, b); }
    static Vector Subtract(Vector a, Vector b) { return _mm256_sub_epi16(a, b); }
    // Keeps the low 16 bits of each product, which is the wrap at the cell width that the scalar
    // kernel also follows.
    static Vector MultiplyLow(Vector a, Vector b) { return _mm256_mullo_epi16(a, b); }
    template <int kCount>
    static Vector ShiftDown(Vector a)
    {
        // An arithmetic shift, so negative U and V samples stay negative after their three
        // fraction bits are removed.
        return _mm256_srai_epi16(a, kCount);
    }
    static Vector Min(Vector a, Vector b) { return _mm256_min_epi16(a, b); }
    static Vector Max(Vector a, Vector b) { return _mm256_max_epi16(a, b); }
    // A signed comparison that sets all 16 bits of a lane where it holds; OpacityLanes then masks
    // that with 255.
    static Vector Greater(Vector a, Vector b) { return _mm256_cmpgt_epi16(a, b); }
};

// Eight signed 32-bit lanes; Splat takes the int as it is, so the 65535 maximum for 32-bit cells
// fits.
struct Int32Lanes256 : LanesBase256 {
    static constexpr size_t kLanes = 8;
    static Vector Splat(int value) { return _mm256_set1_epi32(value); }
    static Vector Add(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
    static Vector Subtract(Vector a, Vector b) { return _mm256_sub_epi32(a, b); }
    static Vector MultiplyLow(Vector a, Vector b) { return _mm256_mullo_epi32(a, b); }
    template <int kCount>
    static Vector ShiftDown(Vector a)
    {
        return _mm256_srai_epi32(a, kCount);
    }
    static Vector Min(Vector a, Vector b) { return _mm256_min_epi32(a, b); }
    static Vector Max(Vector a, Vector b) { return _mm256_max_epi32(a, b); }
    static Vector Greater(Vector a, Vector b) { return _mm256_cmpgt_epi32(a, b); }
};

}  // namespace

// Returns nCount rounded down to a multiple of 16; for example 37 cells give 32, and the caller
// converts the last 5 by the scalar rule.
size_t ConvertYUVRowInt16Avx2(int16_t* pY, int16_t* pU, int16_t* pV, int16_t* pOpacity, size_t nCount) noexcept
{
    return ConvertYUVRowLanes<Int16Lanes256>(pY, pU, pV, pOpacity, nCount, 255);
}

size_t ConvertYUVRowInt32Avx2(int32_t* pY, int32_t* pU, int32_t* pV, int32_t* pOpacity, size_t nCount) noexcept
{
    // 32-bit cells clamp colours to 0..65535, and the loop advances eight cells per step.
    return ConvertYUVRowLanes<Int32Lanes256>(pY, pU, pV, pOpacity, nCount, 65535);
}

size_t ThresholdRowInt16Avx2(int16_t* pCells, size_t nCount) noexcept
{
    // Only the largest multiple of 16 cells is rewritten here; the rest of the row is left to the
    // caller.
    return ThresholdRowLanes<Int16Lanes256>(pCells, nCount);
}

size_t ThresholdRowInt32Avx2(int32_t* pCells, size_t nCount) noexcept
{
    return ThresholdRowLanes<Int32Lanes256>(pCells, nCount);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
