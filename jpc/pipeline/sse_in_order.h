#pragma once

// Four-wide single-precision addition and multiplication with the operand order pinned. The compiler
// takes both as commutative and may swap them, which changes which NaN comes out when both operands
// are NaN (the first operand's); the scalar helpers of buffers/kernel_paths.h pin the same order.

#include <emmintrin.h>

namespace QRX::JPC::detail {

inline __m128 AddInOrder(__m128 a, __m128 b)
{
    __asm__("addps %1, %0" : "+x"(a) : "x"(b));
    return a;
}

inline __m128 MultiplyInOrder(__m128 value, __m128 factor)
{
    __asm__("mulps %1, %0" : "+x"(value) : "x"(factor));
    return value;
}

}  // namespace QRX::JPC::detail
