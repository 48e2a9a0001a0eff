#pragma once

// The 128-bit operations of the inverse wavelet's vector loops, for the SSE2, SSE3 and SSE4.1 units.
// Each unit supplies its load (`Loader::Load(const void*)`) and includes this header inside its
// target region (QRX_TARGET_REGION_BEGIN); see inverse_wavelet_simd.h.

#include <emmintrin.h>

#include <cstdint>

#include "vav/engine/inverse_wavelet_simd.h"

namespace QRX::VAV::detail {
namespace {

template <class T, class Loader>
struct Ops128;

template <class Loader>
struct Ops128<int16_t, Loader> {
    static constexpr size_t kLanes = 8;
    static __m128i Load(const int16_t* p) { return Loader::Load(p); }
    static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
    static __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
    static __m128i Half(__m128i a) { return _mm_srai_epi16(a, 1); }
    static __m128i Quarter(__m128i a) { return _mm_srai_epi16(a, 2); }
    static void StoreInterleaved(int16_t* p, __m128i even, __m128i odd)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_unpackhi_epi16(even, odd));
    }
};

template <class Loader>
struct Ops128<int32_t, Loader> {
    static constexpr size_t kLanes = 4;
    static __m128i Load(const int32_t* p) { return Loader::Load(p); }
    static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
    static __m128i Sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
    static __m128i Half(__m128i a) { return _mm_srai_epi32(a, 1); }
    static __m128i Quarter(__m128i a) { return _mm_srai_epi32(a, 2); }
    static void StoreInterleaved(int32_t* p, __m128i even, __m128i odd)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi32(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4), _mm_unpackhi_epi32(even, odd));
    }
};

}  // namespace
}  // namespace QRX::VAV::detail
