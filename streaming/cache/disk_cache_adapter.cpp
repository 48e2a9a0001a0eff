/*
 * Forwards each disk cache setting and view operation of the global configuration to the
 * process-wide cache manager. The manager is looked up again on every call, so a call made while
 * no manager exists still answers, with false, zero or an empty location, and never touches it.
 */
#include "streaming/cache/disk_cache_adapter.h"

#include <algorithm>

#include "streaming/cache/cache_manager.h"

namespace QRX::SDK {

namespace {

// A static empty text lets GetLocation return a reference that stays valid when there is no
// manager, since it returns by reference and has nothing else to return.
const CWideText& NoLocation()
{
    static const CWideText empty;
    return empty;
}

}  // namespace

CDiskCacheAdapter& CDiskCacheAdapter::Instance()
{
    static CDiskCacheAdapter adapter;
    return adapter;
}

bool CDiskCacheAdapter::IsEnabled()
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    return pManager && pManager->IsEnabled();
}

void CDiskCacheAdapter::SetEnabled(bool bEnabled)
{
    if (CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance())
        pManager->SetEnabled(bEnabled);
}

uint32_t CDiskCacheAdapter::GetMaxSizeMB()
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    return pManager ? static_cast<uint32_t>(pManager->GetMaxSizeMB()) : 0;
}

void CDiskCacheAdapter::SetMaxSizeMB(uint32_t nMegabytes)
{
    // Clamping to 10240 in unsigned arithmetic first keeps a value such as 3000000000, which would
    // turn negative as an int32_t, from reaching the manager's signed setter.
    if (CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance())
        pManager->SetMaxSizeMB(static_cast<int32_t>(std::min<uint32_t>(nMegabytes, CZOVOCacheManager::kMaxSizeMB)));
}

const CWideText& CDiskCacheAdapter::GetLocation()
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    return pManager ? pManager->GetLocation() : NoLocation();
}

bool CDiskCacheAdapter::SetLocation(const CWideText& location)
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    return pManager && pManager->SetLocation(location);
}

uint64_t CDiskCacheAdapter::GetUsage()
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    // A negative usage from the manager is reported as 0 instead of wrapping to a huge unsigned
    // size.
    return pManager ? static_cast<uint64_t>(std::max<int64_t>(pManager->GetUsage(), 0)) : 0;
}

bool CDiskCacheAdapter::ClearCache()
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    return pManager && pManager->ClearCache();
}

bool CDiskCacheAdapter::Reset()
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    return pManager && pManager->Reset();
}

bool CDiskCacheAdapter::GetNextEntry(CWideText& key, uint64_t& nSize)
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    int64_t nBytes = 0;
    if (!pManager || !pManager->GetNextEntry(key, nBytes))
        return false;
    nSize = static_cast<uint64_t>(std::max<int64_t>(nBytes, 0));
    return true;
}

}  // namespace QRX::SDK
