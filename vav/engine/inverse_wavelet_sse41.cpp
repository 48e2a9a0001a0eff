// The 128-bit inverse wavelet loops for 32-bit cells with SSE4.1.

#include <smmintrin.h>

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("sse4.1")

#include "vav/engine/inverse_wavelet_sse.h"

namespace QRX::VAV::detail {

namespace {
// The SSE4.1 unit's load is the plain unaligned load, where the SSE3 unit uses the lddqu form;
// either way a row may start at any address.
struct UnalignedLoad {
    static __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
};
using Ops = Ops128<int32_t, UnalignedLoad>;
}  // namespace

size_t BilinearRowsInt32Sse41(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept
{
    // Four 32-bit cells per vector; the count returned is whatever BilinearRowsSimd gives for
    // these operations.
    return BilinearRowsSimd<Ops>(rows, nColumns);
}

size_t SynthesisRowsInt32Sse41(const WaveletRows<int32_t>& rows, size_t nColumns) noexcept
{
    return SynthesisRowsSimd<Ops>(rows, nColumns);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
