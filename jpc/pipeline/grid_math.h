#pragma once

// Exact integer floor and ceiling of the JPEG 2000 geometry (ISO/IEC 15444-1 Annex B), also for
// negative numerators, and the power-of-two scales whose overflow the geometry maps to INT_MAX.

#include <cstdint>

namespace QRX::JPC::detail {

constexpr int64_t FloorDivide(int64_t nValue, int64_t nDivisor) noexcept
{
    const int64_t q = nValue / nDivisor;
    return (nValue % nDivisor != 0 && ((nValue < 0) != (nDivisor < 0))) ? q - 1 : q;
}

constexpr int64_t CeilDivide(int64_t nValue, int64_t nDivisor) noexcept
{
    const int64_t q = nValue / nDivisor;
    return (nValue % nDivisor != 0 && ((nValue < 0) == (nDivisor < 0))) ? q + 1 : q;
}

// ceil(value / divisor) in 32 bits, INT_MAX for a divisor of 0.
constexpr int32_t CeilDivide32(int64_t nValue, int64_t nDivisor) noexcept
{
    return nDivisor == 0 ? INT32_MAX : static_cast<int32_t>(CeilDivide(nValue, nDivisor));
}

// 2^n, or 0 when it does not fit in 32 signed bits.
constexpr int64_t PowerOfTwo(int64_t n) noexcept
{
    return (n < 0 || n > 30) ? 0 : (int64_t{1} << n);
}

}  // namespace QRX::JPC::detail
