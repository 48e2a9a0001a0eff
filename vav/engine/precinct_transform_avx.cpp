// The precinct transform eight columns at a time (AVX, without fused multiply-adds: each product is
// rounded before it is added, as in the scalar form).

#include <immintrin.h>

// Everything the lanes use is declared before the target options, so that no inline function of a
// shared header is compiled with them.
#include "vav/engine/forward_taps.h"
#include "vav/engine/precinct_transform.h"

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("avx")

#include "vav/engine/precinct_transform_lanes.h"

namespace QRX::VAV::detail {

namespace {

struct SLanes8 {
    using V = __m256;
    static constexpr int64_t N = 8;
    static V Load(const float* p) { return _mm256_loadu_ps(p); }
    static V Set(float f) { return _mm256_set1_ps(f); }
    static V Add(V a, V b) { return _mm256_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static void Split(const float* p, V& evens, V& odds)
    {
        const V a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
        // The shuffles work within 128-bit halves: first gather a's and b's low halves, then the high.
        const V low = _mm256_permute2f128_ps(a, b, 0x20), high = _mm256_permute2f128_ps(a, b, 0x31);
        evens = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        odds = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void StoreF(float* p, V v) { _mm256_storeu_ps(p, v); }
    static void StoreI32(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_cvtps_epi32(v)); }
    static void StoreI16(int16_t* p, V v)
    {
        // 256-bit integer shifts need AVX2: the halves go through the 128-bit forms.
        const __m256i n = _mm256_cvtps_epi32(v);
        const __m128i low = _mm_srai_epi32(_mm_slli_epi32(_mm256_castsi256_si128(n), 16), 16);
        const __m128i high = _mm_srai_epi32(_mm_slli_epi32(_mm256_extractf128_si256(n, 1), 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(low, high));
    }
};

}  // namespace

void FilterPrecinctAcrossAvx(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo,
                             const SFloatPlane& hi)
{
    lanes::Across<SLanes8>(window, nWidth, nRows, lo, hi);
}

bool FilterPrecinctDownAvx(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
                           const SSubBandCells (&subBands)[4])
{
    return lanes::Down<SLanes8>(lo, hi, nWidth, nHeight, fStep, subBands);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
