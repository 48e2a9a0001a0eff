#pragma once

// The process's global information: the configuration record and the statistics. The file factory
// owns one and registers it through QRX::detail::SetGlobalInfoProvider; until then (and after it is
// gone) QRX::detail::GetGlobalInfo() hands out a process-wide default.

#include <cstdint>

#include "runtime/config.h"
#include "runtime/mutex.h"
#include "runtime/neighbour_services.h"
#include "runtime/performance_counters.h"

namespace QRX::SDK {

class CGlobalInfo : public CMutex {
public:
    // Builds the configuration at its defaults and the statistics, then starts publishing them.
    CGlobalInfo();
    // Stops publishing before the statistics and the configuration go.
    ~CGlobalInfo() override;
    CGlobalInfo(const CGlobalInfo&) = delete;
    CGlobalInfo& operator=(const CGlobalInfo&) = delete;

    CConfig& Config() { return m_Config; }
    const CConfig& Config() const { return m_Config; }
    CStats& Stats() { return m_Stats; }
    const CStats& Stats() const { return m_Stats; }

private:
    CConfig m_Config;
    CStats m_Stats;
    [[maybe_unused]] int32_t m_nReserved = 0;
};

// Bytes held by JPEG 2000 objects (memory counter 17 of the current global information), read as a
// signed count; 0 while it is negative.
int64_t GetJP2MemoryUsage();

}  // namespace QRX::SDK
