#pragma once

// The vector loops of the line conversion, each in a unit of its own compiled for its instruction
// set. Each converts the largest multiple of its group (8 INT16 cells, 4 INT32 cells) not above
// `count` at unit steps and returns how many cells it converted; the caller converts the rest one at a
// time. A group is read whole before it is written: the ranges must not overlap, except that INT32
// cells may be converted in place.

#include <cstdint>

namespace QRX::detail {

uint32_t ConvertInt16ToSingleSse2(void* dst, const void* src, uint32_t count) noexcept;
uint32_t ConvertInt32ToSingleSse2(void* dst, const void* src, uint32_t count) noexcept;

// The same loops over the SSE3 unaligned load (LDDQU).
uint32_t ConvertInt16ToSingleSse3(void* dst, const void* src, uint32_t count) noexcept;
uint32_t ConvertInt32ToSingleSse3(void* dst, const void* src, uint32_t count) noexcept;

}  // namespace QRX::detail
