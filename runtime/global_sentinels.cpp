/*
 * Keeps two process-wide atomic sentinels that hold 0 until the start-up step sets them to -1;
 * GlobalSentinel reads them by index.
 */
#include "runtime/global_sentinels.h"

#include <atomic>

namespace {

std::atomic<int64_t> g_aSentinels[2] = {0, 0};

}  // namespace

void QRXInitGlobalSentinels()
{
    for (std::atomic<int64_t>& sentinel : g_aSentinels)
        sentinel.store(-1, std::memory_order_relaxed);
}

namespace QRX::detail {

int64_t GlobalSentinel(uint32_t nIndex)
{
    return nIndex < 2 ? g_aSentinels[nIndex].load(std::memory_order_relaxed) : 0;
}

}  // namespace QRX::detail
