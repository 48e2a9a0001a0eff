#pragma once

#include <cstdint>

#include "runtime/allocator_set.h"

namespace QRX::detail {

// Fixed so that growing a pool never moves the heaps other threads are using.
constexpr uint32_t kHeapPoolCapacity = 1024;

// The multiple-heaps method. Default-pool blocks (id -1) carry a header: the heap's index in the
// 4 bytes at user - 12 and the raw block in the 8 bytes at user - 8, with the user pointer 16-byte
// aligned. Aligned blocks keep the raw block in the 8 bytes before the user pointer.
const SAllocatorSet& MultipleHeapsAllocatorSet();

// Gives the default pool its first heap when it has none.
void EnsureDefaultHeap();

}  // namespace QRX::detail
