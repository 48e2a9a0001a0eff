#include "runtime/global_info.h"

namespace QRX::SDK {

CGlobalInfo::CGlobalInfo()
{
    m_Stats.Init();
}

CGlobalInfo::~CGlobalInfo()
{
    m_Stats.Fini();
}

int64_t GetJP2MemoryUsage()
{
    const CStats::CRaw64Value* pCounter = detail::GetGlobalInfo()->Stats().Cache().Counter(CStats::CCache::kJP2Objects);
    const auto nBytes = static_cast<int64_t>(pCounter->Value());
    return nBytes < 0 ? 0 : nBytes;
}

}  // namespace QRX::SDK

namespace QRX::detail {

SDK::CGlobalInfo* GetGlobalInfo()
{
    if (SDK::CGlobalInfo* pRegistered = GetRegisteredGlobalInfo())
        return pRegistered;
    // Never destroyed: memory released late in process exit still charges it.
    static SDK::CGlobalInfo* const s_pDefault = new SDK::CGlobalInfo;
    return s_pDefault;
}

}  // namespace QRX::detail
