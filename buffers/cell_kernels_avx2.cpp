// The 256-bit integer loops of the cell kernels (AVX2).

#include <immintrin.h>

#include "buffers/cell_kernels_vector.h"

namespace QRX::detail {

namespace {

// Unaligned 256-bit load and store, so a row needs no 32-byte aligned start.
__attribute__((target("avx2"))) inline __m256i Load(const void* pCells) noexcept
{
    return _mm256_loadu_si256(static_cast<const __m256i*>(pCells));
}

__attribute__((target("avx2"))) inline void Store(void* pCells, __m256i cells) noexcept
{
    _mm256_storeu_si256(static_cast<__m256i*>(pCells), cells);
}

}  // namespace

// Sixteen cells per group; vpmullw keeps the low 16 bits of each product, so 300 times 300 (90000)
// stores 24464.
__attribute__((target("avx2"))) size_t MultiplyInt16RowAvx2(int16_t* pDestination, const int16_t* pSource,
                                                             size_t nCount, int16_t nFactor) noexcept
{
    const __m256i factor = _mm256_set1_epi16(nFactor);
    // Whole groups only: nCount 37 gives 32, leaving 5 cells to the caller.
    const size_t done = nCount / 16 * 16;
    for (size_t x = 0; x < done; x += 16)
        Store(pDestination + x, _mm256_mullo_epi16(Load(pSource + x), factor));
    return done;
}

// Eight cells per group; _mm256_mullo_epi32 keeps the low 32 bits of each product.
__attribute__((target("avx2"))) size_t MultiplyInt32RowAvx2(int32_t* pDestination, const int32_t* pSource,
                                                             size_t nCount, int32_t nFactor) noexcept
{
    const __m256i factor = _mm256_set1_epi32(nFactor);
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8)
        Store(pDestination + x, _mm256_mullo_epi32(Load(pSource + x), factor));
    return done;
}

__attribute__((target("avx2"))) size_t ShiftInt16RowAvx2(int16_t* pDestination, const int16_t* pSource,
                                                          size_t nCount, int32_t nShift) noexcept
{
    // The count goes into the low 64 bits of the register, which the shifts read as one count;
    // counts of 16 or more give 0 on a left shift and only sign bits on a right shift.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(VectorShiftCount(nShift)));
    const size_t done = nCount / 16 * 16;
    for (size_t x = 0; x < done; x += 16) {
        const __m256i cells = Load(pSource + x);
        // Non-negative nShift picks the arithmetic right shift, negative the left: nShift -3 turns
        // 5 into 40, and nShift 20 turns -7 into -1.
        Store(pDestination + x, nShift >= 0 ? _mm256_sra_epi16(cells, count) : _mm256_sll_epi16(cells, count));
    }
    return done;
}

__attribute__((target("avx2"))) size_t ShiftInt32RowAvx2(int32_t* pDestination, const int32_t* pSource,
                                                          size_t nCount, int32_t nShift) noexcept
{
    // Same count setup; for 32-bit cells, counts of 32 or more saturate the same way.
    const __m128i count = _mm_cvtsi64_si128(static_cast<long long>(VectorShiftCount(nShift)));
    const size_t done = nCount / 8 * 8;
    for (size_t x = 0; x < done; x += 8) {
        const __m256i cells = Load(pSource + x);
        Store(pDestination + x, nShift >= 0 ? _mm256_sra_epi32(cells, count) : _mm256_sll_epi32(cells, count));
    }
    return done;
}

}  // namespace QRX::detail
