#include "jpc/t1/t1_decoder.h"

#include <atomic>

namespace QRX::detail {

namespace {

std::atomic<bool> s_bCleanupShortcut{true};

}  // namespace

bool T1CleanupShortcutEnabled() noexcept
{
    return s_bCleanupShortcut.load(std::memory_order_relaxed);
}

void SetT1CleanupShortcutEnabled(bool bEnabled) noexcept
{
    s_bCleanupShortcut.store(bEnabled, std::memory_order_relaxed);
}

}  // namespace QRX::detail
