#pragma once

// The global configuration's view of the disk cache (codes 17 to 20) and of the views' cache
// operations, forwarded to the cache manager while it exists.

#include "runtime/neighbour_services.h"

namespace QRX::SDK {

class CDiskCacheAdapter final : public detail::IDiskCache {
public:
    bool IsEnabled() override;
    void SetEnabled(bool bEnabled) override;
    uint32_t GetMaxSizeMB() override;
    // Values beyond the largest size are clamped before they reach the manager's signed setter.
    void SetMaxSizeMB(uint32_t nMegabytes) override;
    const CWideText& GetLocation() override;
    bool SetLocation(const CWideText& location) override;
    uint64_t GetUsage() override;
    bool ClearCache() override;
    bool Reset() override;
    bool GetNextEntry(CWideText& key, uint64_t& nSize) override;

    static CDiskCacheAdapter& Instance();
};

}  // namespace QRX::SDK
