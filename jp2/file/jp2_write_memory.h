#pragma once

// The physical memory size that the writer fits its code-block height to, read through one function so
// that a test can pin it and get the same exponents on every machine.

#include <cstdint>

namespace QRX::JP2::detail {

// The machine's physical memory, or the pinned size while an override lives.
uint64_t WriterPhysicalMemorySize();

// Test-only: pins the size for its lifetime; overrides do not nest.
class CScopedPhysicalMemoryOverride {
public:
    explicit CScopedPhysicalMemoryOverride(uint64_t nBytes);
    ~CScopedPhysicalMemoryOverride();
    CScopedPhysicalMemoryOverride(const CScopedPhysicalMemoryOverride&) = delete;
    CScopedPhysicalMemoryOverride& operator=(const CScopedPhysicalMemoryOverride&) = delete;
};

}  // namespace QRX::JP2::detail
