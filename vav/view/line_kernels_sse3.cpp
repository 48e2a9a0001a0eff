// The 128-bit rows of the 16-bit in-place line kernels (SSE3): eight lanes, loaded with lddqu.

#include <pmmintrin.h>

#include <cstddef>
#include <cstdint>

#include "vav/view/line_kernels_vector.h"

#include "runtime/target_region.h"

// The lanes header is included inside this region so that its templates build as SSE3 code; the
// 16-bit operations themselves need only SSE2.
QRX_TARGET_REGION_BEGIN("sse3")

#include "vav/view/line_kernels_lanes.h"

namespace QRX::VAV::detail {

namespace {

// Eight signed 16-bit lanes. This unit has no 32-bit lane set; those cells use the SSE4.1 or AVX2
// units.
struct Int16Lanes128 {
    using Vector = __m128i;
    static constexpr size_t kLanes = 8;
    // lddqu is SSE3's unaligned load, so rows and bands at any address can be read.
    static Vector Load(const void* pCells) { return _mm_lddqu_si128(static_cast<const __m128i*>(pCells)); }
    static void Store(void* pCells, Vector cells) { _mm_storeu_si128(static_cast<__m128i*>(pCells), cells); }
    static Vector And(Vector a, Vector b) { return _mm_and_si128(a, b); }
    static Vector Splat(int value) { return _mm_set1_epi16(static_cast<int16_t>(value)); }
    static Vector Add(Vector a, Vector b) { return _mm_add_epi16(a, b); }
    static Vector Subtract(Vector a, Vector b) { return _mm_sub_epi16(a, b); }
    // Keeps the low 16 bits of each product, so the lanes wrap the way the scalar rule does.
    static Vector MultiplyLow(Vector a, Vector b) { return _mm_mullo_epi16(a, b); }
    template <int kCount>
    static Vector ShiftDown(Vector a)
    {
        return _mm_srai_epi16(a, kCount);
    }
    static Vector Min(Vector a, Vector b) { return _mm_min_epi16(a, b); }
    static Vector Max(Vector a, Vector b) { return _mm_max_epi16(a, b); }
    static Vector Greater(Vector a, Vector b) { return _mm_cmpgt_epi16(a, b); }
};

}  // namespace

size_t ConvertYUVRowInt16Sse3(int16_t* pY, int16_t* pU, int16_t* pV, int16_t* pOpacity, size_t nCount) noexcept
{
    // Handles nCount rounded down to a multiple of 8 (20 cells give 16) and returns that count,
    // which leaves the rest to the caller.
    return ConvertYUVRowLanes<Int16Lanes128>(pY, pU, pV, pOpacity, nCount, 255);
}

size_t ThresholdRowInt16Sse3(int16_t* pCells, size_t nCount) noexcept
{
    return ThresholdRowLanes<Int16Lanes128>(pCells, nCount);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
