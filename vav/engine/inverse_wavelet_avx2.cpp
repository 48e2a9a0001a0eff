// The 256-bit inverse wavelet loops (AVX2) for 16- and 32-bit cells.

#include <immintrin.h>

#include <cstdint>

#include "runtime/target_region.h"

// Opens the AVX2 target region; the vector loop header is included only after this line so that
// its templated loops are compiled for AVX2.
QRX_TARGET_REGION_BEGIN("avx2")

#include "vav/engine/inverse_wavelet_simd.h"

namespace QRX::VAV::detail {

namespace {

__m256i Load256(const void* p)
{
    // Unaligned, because the loops also load from column j - 1 and j + 1, which cannot all be
    // aligned.
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

// The unpacks interleave within each 128-bit half; the two halves are then put back in column order.
void StoreHalves(void* p, __m256i low, __m256i high)
{
    // Per 128-bit half, low holds columns 0-3 and 8-11 interleaved, high holds 4-7 and 12-15;
    // selector 0x20 joins the lower halves (columns 0-7), 0x31 the upper halves (columns 8-15).
    _mm256_storeu_si256(static_cast<__m256i*>(p), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(static_cast<__m256i*>(p) + 1, _mm256_permute2x128_si256(low, high, 0x31));
}

struct Ops16 {
    // Sixteen 16-bit cells per register: with 37 columns the vector loop does 32 and the scalar
    // loop the last 5.
    static constexpr size_t kLanes = 16;
    static __m256i Load(const int16_t* p) { return Load256(p); }
    // Lane-wise wrapping add and arithmetic shifts, matching Plus, Half and Quarter cell for cell.
    static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
    static __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
    static __m256i Half(__m256i a) { return _mm256_srai_epi16(a, 1); }
    static __m256i Quarter(__m256i a) { return _mm256_srai_epi16(a, 2); }
    static void StoreInterleaved(int16_t* p, __m256i even, __m256i odd)
    {
        StoreHalves(p, _mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
    }
};

struct Ops32 {
    // Eight 32-bit cells per register: with 37 columns the vector loop does 32.
    static constexpr size_t kLanes = 8;
    static __m256i Load(const int32_t* p) { return Load256(p); }
    static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
    static __m256i Sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
    static __m256i Half(__m256i a) { return _mm256_srai_epi32(a, 1); }
    static __m256i Quarter(__m256i a) { return _mm256_srai_epi32(a, 2); }
    static void StoreInterleaved(int32_t* p, __m256i even, __m256i odd)
    {
        StoreHalves(p, _mm256_unpacklo_epi32(even, odd), _mm256_unpackhi_epi32(even, odd));
    }
};

}  // namespace

// Returns the columns handled; the caller's scalar loop finishes from there.
size_t BilinearRowsInt16Avx2(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept
{
    return BilinearRowsSimd<Ops16>(rows, nColumns);
}

size_t SynthesisRowsInt16Avx2(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept
{
    return SynthesisRowsSimd<Ops16>(rows, nColumns);
}

size_t BilinearRowsInt32Avx2(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept
{
    return BilinearRowsSimd<Ops32>(rows, nColumns);
}

size_t SynthesisRowsInt32Avx2(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept
{
    return SynthesisRowsSimd<Ops32>(rows, nColumns);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
