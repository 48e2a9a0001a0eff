/*
 * Loads the scalable allocator library from the module's own directory and fills a single static
 * table with its six entry points. Load does the work once: it builds the full path from
 * ModuleDirectory, opens the library, and resolves every symbol. LoadScalableAllocator keeps
 * Load's result in a function-local static, so concurrent first callers wait for a single
 * initialisation and every caller gets that same result.
 */
#include "platform/scalable_allocator.h"

#include <dlfcn.h>

#include "platform/module_path.h"

namespace QRX::platform {

namespace {

template <typename Function>
bool Resolve(void* pLibrary, const char* pszName, Function& pfn)
{
    // dlsym returns void*, which is cast to the exact function-pointer type of the field being
    // filled.
    pfn = reinterpret_cast<Function>(::dlsym(pLibrary, pszName));
    return pfn != nullptr;
}

const SScalableAllocator* Load()
{
    const std::string sDirectory = ModuleDirectory();
    // Without a directory the name alone would make the loader search the system paths.
    if (sDirectory.empty())
        return nullptr;
    const std::string sPath = sDirectory + "libtbbmalloc.so.2";
    // RTLD_NOW resolves the library's own symbols at load time, so a broken library fails here
    // rather than at the first allocation. RTLD_LOCAL keeps its symbols from resolving the
    // references of libraries loaded later.
    void* pLibrary = ::dlopen(sPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!pLibrary)
        return nullptr;

    static SScalableAllocator s_allocator;
    SScalableAllocator& a = s_allocator;
    // The && chain stops at the first missing symbol. Fields resolved before it stay set in
    // s_allocator, but null is returned.
    const bool bComplete = Resolve(pLibrary, "scalable_malloc", a.pfnMalloc) &&
                           Resolve(pLibrary, "scalable_calloc", a.pfnCalloc) &&
                           Resolve(pLibrary, "scalable_realloc", a.pfnRealloc) &&
                           Resolve(pLibrary, "scalable_free", a.pfnFree) &&
                           Resolve(pLibrary, "scalable_aligned_malloc", a.pfnAlignedMalloc) &&
                           Resolve(pLibrary, "scalable_aligned_free", a.pfnAlignedFree);
    return bComplete ? &s_allocator : nullptr;
}

}  // namespace

const SScalableAllocator* LoadScalableAllocator()
{
    // Initialised once under the language's thread-safe static rules; a failed load is cached as
    // null and never retried.
    static const SScalableAllocator* const s_pLoaded = Load();
    return s_pLoaded;
}

}  // namespace QRX::platform
