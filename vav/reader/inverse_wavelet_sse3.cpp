// The 128-bit inverse wavelet loops with SSE3, whose load form suits unaligned rows: 16-bit cells, and
// 32-bit cells on processors without SSE4.1.

#include <pmmintrin.h>

// Clang knows no GCC target pragmas; its attribute region gives the same effect.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse3")
#endif

#include "vav/reader/inverse_wavelet_sse.h"

namespace QRX::VAV::detail {

namespace {
struct UnalignedLoad {
    static __m128i Load(const void* p) { return _mm_lddqu_si128(static_cast<const __m128i*>(p)); }
};
}  // namespace

size_t BilinearRowsInt16Sse3(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept
{
    return BilinearRowsSimd<Ops128<int16_t, UnalignedLoad>>(rows, nColumns);
}

size_t SynthesisRowsInt16Sse3(const WaveletRows<int16_t>& rows, size_t nColumns) noexcept
{
    return SynthesisRowsSimd<Ops128<int16_t, UnalignedLoad>>(rows, nColumns);
}

size_t BilinearRowsInt32Sse3(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept
{
    return BilinearRowsSimd<Ops128<int32_t, UnalignedLoad>>(rows, nColumns);
}

size_t SynthesisRowsInt32Sse3(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept
{
    return SynthesisRowsSimd<Ops128<int32_t, UnalignedLoad>>(rows, nColumns);
}

}  // namespace QRX::VAV::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
