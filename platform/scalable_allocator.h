#pragma once

#include <cstddef>

namespace QRX::platform {

// The entry points of the optional scalable allocator library (libtbbmalloc.so.2).
struct SScalableAllocator {
    void* (*pfnMalloc)(size_t nSize) = nullptr;
    void* (*pfnCalloc)(size_t nCount, size_t nSize) = nullptr;
    void* (*pfnRealloc)(void* pBlock, size_t nSize) = nullptr;
    void (*pfnFree)(void* pBlock) = nullptr;
    void* (*pfnAlignedMalloc)(size_t nSize, size_t nAlignment) = nullptr;
    void (*pfnAlignedFree)(void* pBlock) = nullptr;
};

// Loads libtbbmalloc.so.2 from the directory of our module (see ModuleDirectory), at most once per
// process, and never unloads it. The system's library paths are not searched: the library is beside
// the module or it is not used. Null when it is absent or lacks any of the six entry points (a library
// that loaded but lacks one stays loaded). Later calls return the first outcome.
const SScalableAllocator* LoadScalableAllocator();

}  // namespace QRX::platform
