/*
 * Keeps the process-wide cleanup-shortcut and pass-timing switches as relaxed atomics, which any
 * thread may flip or read without ordering other memory.
 */
#include "jpc/t1/t1_decoder.h"

#include <atomic>

namespace QRX::detail {

namespace {

std::atomic<bool> s_bCleanupShortcut{true};
std::atomic<bool> s_bPassTiming{false};

}  // namespace

bool T1CleanupShortcutEnabled() noexcept
{
    return s_bCleanupShortcut.load(std::memory_order_relaxed);
}

void SetT1CleanupShortcutEnabled(bool bEnabled) noexcept
{
    s_bCleanupShortcut.store(bEnabled, std::memory_order_relaxed);
}

bool T1PassTimingEnabled() noexcept
{
    return s_bPassTiming.load(std::memory_order_relaxed);
}

void SetT1PassTimingEnabled(bool bEnabled) noexcept
{
    s_bPassTiming.store(bEnabled, std::memory_order_relaxed);
}

ST1PassTicks& T1PassTicks() noexcept
{
    // Each thread has its own counters, so timing needs no locking.
    thread_local ST1PassTicks s_Ticks;
    return s_Ticks;
}

}  // namespace QRX::detail
