// The 128-bit rows of the 32-bit in-place line kernels (SSE4.1): four lanes, whose low 32-bit
// products, minimum and maximum need SSE4.1.

#include <smmintrin.h>

#include <cstddef>
#include <cstdint>

#include "vav/view/line_kernels_vector.h"

#include "runtime/target_region.h"

// The lanes header is included inside this region so that its templates build with SSE4.1 enabled.
QRX_TARGET_REGION_BEGIN("sse4.1")

#include "vav/view/line_kernels_lanes.h"

namespace QRX::VAV::detail {

namespace {

// Four signed 32-bit lanes; Splat keeps the full int, so the 65535 colour maximum is exact.
struct Int32Lanes128 {
    using Vector = __m128i;
    static constexpr size_t kLanes = 4;
    static Vector Load(const void* pCells) { return _mm_loadu_si128(static_cast<const __m128i*>(pCells)); }
    static void Store(void* pCells, Vector cells) { _mm_storeu_si128(static_cast<__m128i*>(pCells), cells); }
    static Vector And(Vector a, Vector b) { return _mm_and_si128(a, b); }
    static Vector Splat(int value) { return _mm_set1_epi32(value); }
    static Vector Add(Vector a, Vector b) { return _mm_add_epi32(a, b); }
    static Vector Subtract(Vector a, Vector b) { return _mm_sub_epi32(a, b); }
    // The low 32 bits of each product, from an SSE4.1 instruction, wrap at the cell width as the
    // scalar rule does.
    static Vector MultiplyLow(Vector a, Vector b) { return _mm_mullo_epi32(a, b); }
    template <int kCount>
    static Vector ShiftDown(Vector a)
    {
        return _mm_srai_epi32(a, kCount);
    }
    // The signed 32-bit minimum and maximum that the colour clamp relies on are also SSE4.1
    // instructions.
    static Vector Min(Vector a, Vector b) { return _mm_min_epi32(a, b); }
    static Vector Max(Vector a, Vector b) { return _mm_max_epi32(a, b); }
    static Vector Greater(Vector a, Vector b) { return _mm_cmpgt_epi32(a, b); }
};

}  // namespace

size_t ConvertYUVRowInt32Sse41(int32_t* pY, int32_t* pU, int32_t* pV, int32_t* pOpacity, size_t nCount) noexcept
{
    // Returns nCount rounded down to a multiple of 4; for example 11 cells give 8, and the caller
    // converts the last 3.
    return ConvertYUVRowLanes<Int32Lanes128>(pY, pU, pV, pOpacity, nCount, 65535);
}

size_t ThresholdRowInt32Sse41(int32_t* pCells, size_t nCount) noexcept
{
    // Rewrites only whole groups of four cells from the start of the row.
    return ThresholdRowLanes<Int32Lanes128>(pCells, nCount);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
