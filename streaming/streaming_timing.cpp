/*
 * One process-wide timing record sits behind a mutex. The getter returns a copy, and each scoped
 * override saves the record it replaces and restores it on destruction.
 */
#include "streaming/streaming_timing.h"

#include <mutex>

namespace QRX::SDK {

namespace {

std::mutex g_Mutex;
SStreamingTiming g_Timing;

}  // namespace

SStreamingTiming GetStreamingTiming()
{
    std::lock_guard hold(g_Mutex);
    return g_Timing;
}

CScopedStreamingTiming::CScopedStreamingTiming(const SStreamingTiming& timing)
{
    std::lock_guard hold(g_Mutex);
    m_Saved = g_Timing;
    g_Timing = timing;
}

CScopedStreamingTiming::~CScopedStreamingTiming()
{
    std::lock_guard hold(g_Mutex);
    g_Timing = m_Saved;
}

}  // namespace QRX::SDK
