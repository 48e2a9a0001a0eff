#pragma once

// The controls of the capped stand-in allocator beside the memory-failure programs, found in the copy
// the memory manager loaded: a cap on outstanding bytes makes every allocation past it fail.

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "platform/module_path.h"
#include "runtime/memory_manager.h"

namespace QRX::test {

class CCappedAllocator {
public:
    CCappedAllocator()
    {
        (void)QRXGetMemoryManagerMethod();  // the manager chooses, and so loads the library, first
        const std::string sPath = QRX::platform::ModuleDirectory() + "libtbbmalloc.so.2";
        m_pLibrary = ::dlopen(sPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (m_pLibrary) {
            m_pfnSetCap = reinterpret_cast<void (*)(uint64_t)>(::dlsym(m_pLibrary, "qrx_test_set_allocation_cap"));
            m_pfnOutstanding = reinterpret_cast<uint64_t (*)()>(::dlsym(m_pLibrary, "qrx_test_outstanding_bytes"));
        }
    }
    ~CCappedAllocator()
    {
        Unlimited();
        if (m_pLibrary)
            ::dlclose(m_pLibrary);
    }
    CCappedAllocator(const CCappedAllocator&) = delete;
    CCappedAllocator& operator=(const CCappedAllocator&) = delete;

    bool IsLoaded() const { return m_pfnSetCap && m_pfnOutstanding; }
    void AllowMore(uint64_t nBytes) { m_pfnSetCap(m_pfnOutstanding() + nBytes); }
    void Unlimited()
    {
        if (m_pfnSetCap)
            m_pfnSetCap(UINT64_MAX);
    }

private:
    void* m_pLibrary = nullptr;
    void (*m_pfnSetCap)(uint64_t) = nullptr;
    uint64_t (*m_pfnOutstanding)() = nullptr;
};

}  // namespace QRX::test
