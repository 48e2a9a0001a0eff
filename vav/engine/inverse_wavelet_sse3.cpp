// The 128-bit inverse wavelet loops with SSE3, whose load form suits unaligned rows: 16-bit cells, and
// 32-bit cells on processors without SSE4.1.

#include <pmmintrin.h>

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("sse3")

#include "vav/engine/inverse_wavelet_sse.h"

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

QRX_TARGET_REGION_END()
