// INT16 and INT32 cells into single precision with SSE3, through LDDQU, its unaligned load.

#include <pmmintrin.h>

#include "buffers/convert_cells_vector.h"

// Clang knows no GCC target pragmas; its attribute region gives the same effect.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("sse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse3")
#endif

#include "buffers/convert_cells_to_single.h"

namespace QRX::detail {

namespace {
struct UnalignedLoad {
    static __m128i Load(const unsigned char* pBytes) noexcept
    {
        return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(pBytes));
    }
};
}  // namespace

uint32_t ConvertInt16ToSingleSse3(void* dst, const void* src, uint32_t count) noexcept
{
    return ConvertInt16ToSingleWith<UnalignedLoad>(dst, src, count);
}

uint32_t ConvertInt32ToSingleSse3(void* dst, const void* src, uint32_t count) noexcept
{
    return ConvertInt32ToSingleWith<UnalignedLoad>(dst, src, count);
}

}  // namespace QRX::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
