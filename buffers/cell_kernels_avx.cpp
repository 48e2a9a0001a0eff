// The 256-bit loops of the cell kernels that AVX alone allows: stores, and single-precision multiply.

#include <immintrin.h>

#include "buffers/cell_kernels_vector.h"

namespace QRX::detail {

namespace {

// Gives 32 bytes of the low nCellSize bytes of nCellBits repeated; any size other than 1, 2 and 4
// takes the 64-bit broadcast, so size 8 lands in the default.
__attribute__((target("avx"))) inline __m256i Broadcast256(uint32_t nCellSize, uint64_t nCellBits) noexcept
{
    switch (nCellSize) {
    case 1:
        return _mm256_set1_epi8(static_cast<char>(nCellBits));
    case 2:
        return _mm256_set1_epi16(static_cast<short>(nCellBits));
    case 4:
        return _mm256_set1_epi32(static_cast<int>(nCellBits));
    default:
        return _mm256_set1_epi64x(static_cast<long long>(nCellBits));
    }
}

// See MultiplySingle: the cells' NaN wins whatever the compiler would reorder.
__attribute__((target("avx"))) inline __m256 MultiplyPinned(__m256 cells, __m256 factor) noexcept
{
    __m256 product;
    // The three-operand form fixes cells as the first source, the operand the processor's NaN rule
    // favours; a plain intrinsic multiply counts as commutative, so the compiler could swap the
    // operands.
    __asm__("vmulps %2, %1, %0" : "=x"(product) : "x"(cells), "x"(factor));
    return product;
}

// The 128-bit VEX form, for the single group of four that MultiplySingleRowAvx takes after its
// eight-cell loop.
__attribute__((target("avx"))) inline __m128 MultiplyPinned(__m128 cells, __m128 factor) noexcept
{
    __m128 product;
    __asm__("vmulps %2, %1, %0" : "=x"(product) : "x"(cells), "x"(factor));
    return product;
}

}  // namespace

__attribute__((target("avx"))) size_t FillRowAvx(void* pRow, size_t nCount, uint32_t nCellSize,
                                                  uint64_t nCellBits) noexcept
{
    const __m256i pattern = Broadcast256(nCellSize, nCellBits);
    // Groups of 32 bytes: 100 four-byte cells give 12 groups of 8, three turns of the unrolled
    // loop, and 96 cells returned; the caller writes the last 4.
    const size_t groups = nCount / (32 / nCellSize);
    auto* pBytes = static_cast<unsigned char*>(pRow);
    size_t g = 0;
    for (; g + 4 <= groups; g += 4) {  // four stores per turn: the loop, not the stores, would limit
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBytes + 32 * (g + 0)), pattern);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBytes + 32 * (g + 1)), pattern);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBytes + 32 * (g + 2)), pattern);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBytes + 32 * (g + 3)), pattern);
    }
    for (; g < groups; ++g)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pBytes + 32 * g), pattern);
    return groups * (32 / nCellSize);
}

__attribute__((target("avx"))) size_t MultiplySingleRowAvx(float* pDestination, const float* pSource, size_t nCount,
                                                            float fFactor) noexcept
{
    const __m256 factor = _mm256_set1_ps(fFactor);
    size_t x = 0;
    for (; x + 8 <= nCount; x += 8)
        _mm256_storeu_ps(pDestination + x, MultiplyPinned(_mm256_loadu_ps(pSource + x), factor));
    // At most one group of four remains: with nCount 15 the loop ends at 8, this adds 4 and 12 is
    // returned, leaving 3 for the caller.
    if (x + 4 <= nCount) {
        // The low half of the broadcast factor already holds four copies, so no second broadcast
        // is needed.
        _mm_storeu_ps(pDestination + x, MultiplyPinned(_mm_loadu_ps(pSource + x), _mm256_castps256_ps128(factor)));
        x += 4;
    }
    return x;
}

}  // namespace QRX::detail
