// INT16 and INT32 cells into single precision with SSE2, through the ordinary unaligned load.

#include <emmintrin.h>

#include "buffers/convert_cells_vector.h"

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("sse2")

#include "buffers/convert_cells_to_single.h"

namespace QRX::detail {

namespace {
struct UnalignedLoad {
    static __m128i Load(const unsigned char* pBytes) noexcept
    {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBytes));
    }
};
}  // namespace

uint32_t ConvertInt16ToSingleSse2(void* dst, const void* src, uint32_t count) noexcept
{
    return ConvertInt16ToSingleWith<UnalignedLoad>(dst, src, count);
}

uint32_t ConvertInt32ToSingleSse2(void* dst, const void* src, uint32_t count) noexcept
{
    return ConvertInt32ToSingleWith<UnalignedLoad>(dst, src, count);
}

}  // namespace QRX::detail

QRX_TARGET_REGION_END()
