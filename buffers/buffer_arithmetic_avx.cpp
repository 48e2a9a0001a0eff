// The 256-bit single-precision loops of the buffer arithmetic (AVX), each ending with a group of four.

#include <immintrin.h>

#include "buffers/buffer_arithmetic_vector.h"

namespace QRX::detail {

namespace {

// (offset + cells) * factor with the operand order pinned, as AddSingle and MultiplySingle.
__attribute__((target("avx"))) inline __m256 AddScalePinned(__m256 offset, __m256 cells, __m256 factor) noexcept
{
    __m256 sum;
    __m256 product;
    // In AT&T order this is offset + cells with offset as the first source; x86 passes on the
    // first source's NaN when both are NaN, so letting the compiler swap the operands could change
    // which NaN a cell gets.
    __asm__("vaddps %2, %1, %0" : "=x"(sum) : "x"(offset), "x"(cells));
    __asm__("vmulps %2, %1, %0" : "=x"(product) : "x"(sum), "x"(factor));
    return product;
}

// The same pinned order on four lanes, for the group of four after the 8-wide loop.
__attribute__((target("avx"))) inline __m128 AddScalePinned(__m128 offset, __m128 cells, __m128 factor) noexcept
{
    __m128 sum;
    __m128 product;
    __asm__("vaddps %2, %1, %0" : "=x"(sum) : "x"(offset), "x"(cells));
    __asm__("vmulps %2, %1, %0" : "=x"(product) : "x"(sum), "x"(factor));
    return product;
}

}  // namespace

__attribute__((target("avx"))) size_t AddScaleSingleRowAvx(float* pRow, size_t nCount, float fOffset,
                                                            float fFactor) noexcept
{
    const __m256 offset = _mm256_set1_ps(fOffset);
    const __m256 factor = _mm256_set1_ps(fFactor);
    size_t x = 0;
    // Eight cells per step, with unaligned loads and stores.
    for (; x + 8 <= nCount; x += 8)
        _mm256_storeu_ps(pRow + x, AddScalePinned(offset, _mm256_loadu_ps(pRow + x), factor));
    // One group of four when at least four remain: nCount 15 does 8, then 4, and returns 12.
    if (x + 4 <= nCount) {
        _mm_storeu_ps(pRow + x, AddScalePinned(_mm256_castps256_ps128(offset), _mm_loadu_ps(pRow + x),
                                               _mm256_castps256_ps128(factor)));
        x += 4;
    }
    return x;
}

__attribute__((target("avx"))) size_t ClampSingleRowAvx(float* pRow, size_t nCount, float fLow, float fHigh) noexcept
{
    const __m256 low = _mm256_set1_ps(fLow);
    const __m256 high = _mm256_set1_ps(fHigh);
    size_t x = 0;
    // minps returns its second operand when either is NaN, so a NaN cell takes high, as in the
    // cell rule of ClampSingles.
    for (; x + 8 <= nCount; x += 8)
        _mm256_storeu_ps(pRow + x, _mm256_max_ps(_mm256_min_ps(_mm256_loadu_ps(pRow + x), high), low));
    if (x + 4 <= nCount) {
        const __m128 cells = _mm_loadu_ps(pRow + x);
        _mm_storeu_ps(pRow + x, _mm_max_ps(_mm_min_ps(cells, _mm256_castps256_ps128(high)),
                                           _mm256_castps256_ps128(low)));
        x += 4;
    }
    // nCount 7 returns 4, leaving three cells to the cell rule.
    return x;
}

}  // namespace QRX::detail
