#pragma once

// Gives one test a global information object of its own, registered through the provider seam, so
// that every test starts from the defaults and the process's default object is never changed. The
// previous provider is put back at the end of the scope.

#include "runtime/global_info.h"
#include "runtime/neighbour_services.h"

namespace QRX::test {

class CScopedGlobalInfo {
public:
    CScopedGlobalInfo()
    {
        s_pCurrent = &m_Info;
        m_pSaved = detail::SetGlobalInfoProvider(&Current);
    }
    ~CScopedGlobalInfo()
    {
        detail::SetGlobalInfoProvider(m_pSaved);
        s_pCurrent = nullptr;
    }
    CScopedGlobalInfo(const CScopedGlobalInfo&) = delete;
    CScopedGlobalInfo& operator=(const CScopedGlobalInfo&) = delete;

    SDK::CGlobalInfo& Info() { return m_Info; }
    SDK::CConfig& Config() { return m_Info.Config(); }

private:
    static SDK::CGlobalInfo* Current() { return s_pCurrent; }

    // Set before any thread of the test starts, so reading it needs no lock.
    static inline SDK::CGlobalInfo* s_pCurrent = nullptr;
    SDK::CGlobalInfo m_Info;
    detail::GlobalInfoProvider m_pSaved = nullptr;
};

}  // namespace QRX::test
