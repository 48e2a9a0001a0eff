// The precinct transform four columns at a time (SSE3).

#include <immintrin.h>

// Everything the lanes use is declared before the target options, so that no inline function of a
// shared header is compiled with them.
#include "vav/engine/forward_taps.h"
#include "vav/engine/precinct_transform.h"

#include "runtime/target_region.h"

QRX_TARGET_REGION_BEGIN("sse3")

#include "vav/engine/precinct_transform_lanes.h"

namespace QRX::VAV::detail {

namespace {

struct SLanes4 {
    using V = __m128;
    static constexpr int64_t N = 4;
    static V Load(const float* p) { return _mm_loadu_ps(p); }
    static V Set(float f) { return _mm_set1_ps(f); }
    static V Add(V a, V b) { return _mm_add_ps(a, b); }
    static V Sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V Mul(V a, V b) { return _mm_mul_ps(a, b); }
    static void Split(const float* p, V& evens, V& odds)
    {
        const V a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
        evens = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        odds = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    static void StoreF(float* p, V v) { _mm_storeu_ps(p, v); }
    static void StoreI32(int32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_cvtps_epi32(v)); }
    static void StoreI16(int16_t* p, V v)
    {
        // The low 16 bits, sign-extended so that the pack does not saturate.
        const __m128i n = _mm_srai_epi32(_mm_slli_epi32(_mm_cvtps_epi32(v), 16), 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(n, n));
    }
};

}  // namespace

void FilterPrecinctAcrossSse3(const SFloatPlane& window, int32_t nWidth, int32_t nRows, const SFloatPlane& lo,
                              const SFloatPlane& hi)
{
    lanes::Across<SLanes4>(window, nWidth, nRows, lo, hi);
}

bool FilterPrecinctDownSse3(const SFloatPlane& lo, const SFloatPlane& hi, int32_t nWidth, int32_t nHeight, float fStep,
                            const SSubBandCells (&subBands)[4])
{
    return lanes::Down<SLanes4>(lo, hi, nWidth, nHeight, fStep, subBands);
}

}  // namespace QRX::VAV::detail

QRX_TARGET_REGION_END()
