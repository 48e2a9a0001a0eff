/*
 * Sends printf-style messages to up to two host sinks held in atomic slots, one for wide text and
 * one for narrow text. Each message loads its slot once and checks that the sink is enabled and
 * wants the category and level. Only then does it format into a stack buffer and call Write on
 * that same sink. Registration, shutdown and the Locked broadcasts take one mutex, while message
 * paths take none; every call into a sink catches what it throws.
 */
#include "runtime/log.h"

#include <chrono>
#include <initializer_list>

#include "runtime/format_engine.h"
#include "runtime/mutex.h"

namespace {

using QRX::ILogSink;

// Read without the log mutex by every message; written only under it.
std::atomic<ILogSink*> g_pWideSink{nullptr};
std::atomic<ILogSink*> g_pNarrowSink{nullptr};

// A function-local static, so that it exists whatever the order of static initialisation.
QRX::CMutex& LogMutex()
{
    static QRX::CMutex s_Mutex;
    return s_Mutex;
}

constexpr size_t kLogTextCapacity = 4096;  // at most 4095 characters and the terminating zero

ILogSink* EnabledSink(const std::atomic<ILogSink*>& sinkSlot)
{
    ILogSink* pSink = sinkSlot.load(std::memory_order_acquire);
    return pSink != nullptr && pSink->IsEnabled() ? pSink : nullptr;
}

// The sink when it is registered, enabled and wants the pair; null otherwise.
ILogSink* AcceptingSink(const std::atomic<ILogSink*>& sinkSlot, const char16_t* pCategory, uint32_t nLevel)
{
    ILogSink* pSink = EnabledSink(sinkSlot);
    return pSink != nullptr && pSink->IsEnabledFor(pCategory, nLevel) ? pSink : nullptr;
}

template <typename Char>
void WriteMessage(const std::atomic<ILogSink*>& sinkSlot, const char16_t* pCategory, uint32_t nLevel,
                  const Char* pFormat, va_list args)
{
    // A host's sink must not be able to throw through the toolkit (a tracer logs from a destructor).
    try {
        // The sink is loaded once, and that same pointer gets both the test and the Write, so a
        // concurrent SetSink cannot make one sink's filter decide for another sink's output.
        ILogSink* pSink = AcceptingSink(sinkSlot, pCategory, nLevel);
        if (pSink == nullptr) {
            return;
        }
        // A null format becomes the empty text, so an accepted message still reaches the sink as
        // an empty string.
        static constexpr Char kEmpty[1] = {0};
        // The buffer is on the stack with 4096 elements, which is 8192 bytes for a wide message;
        // FormatV is given that capacity as its limit.
        Char szText[kLogTextCapacity];
        QRX::detail::FormatV(szText, kLogTextCapacity, pFormat != nullptr ? pFormat : kEmpty, args);
        pSink->Write(pCategory, nLevel, szText);
    } catch (...) {
    }
}

bool IsAccepted(const std::atomic<ILogSink*>& sinkSlot, const char16_t* pCategory, uint32_t nLevel)
{
    try {
        return AcceptingSink(sinkSlot, pCategory, nLevel) != nullptr;
    } catch (...) {
        // A sink whose IsEnabled or IsEnabledFor throws counts as not accepting.
        return false;
    }
}

void SetSink(std::atomic<ILogSink*>& sinkSlot, ILogSink* pSink)
{
    QRX::CMutexLock lock(LogMutex());
    sinkSlot.store(pSink, std::memory_order_release);
}

// Calls each registered sink, narrow first; what a sink throws stays here.
template <typename Call>
void ForEachRegisteredSink(Call call)
{
    // Broadcasts skip both the enable flag and IsEnabledFor, so a registered but disabled sink is
    // still called.
    for (const std::atomic<ILogSink*>* pSlot : {&g_pNarrowSink, &g_pWideSink}) {
        if (ILogSink* pSink = pSlot->load(std::memory_order_acquire)) {
            try {
                call(*pSink);
            } catch (...) {
            }
        }
    }
}

int64_t MonotonicMilliseconds()
{
    using namespace std::chrono;
    // The epoch of steady_clock is unspecified, so only the difference between two readings means
    // anything.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void QRXLog(const char16_t* pCategory, uint32_t nLevel, const char16_t* pFormat, ...)
{
    // The cheap test first: a silent log must not even start the argument list.
    if (EnabledSink(g_pWideSink) == nullptr) {
        return;
    }
    // Reached only when the wide sink is registered and enabled; WriteMessage loads the slot again
    // and still asks IsEnabledFor.
    va_list args;
    va_start(args, pFormat);
    QRXLogV(pCategory, nLevel, pFormat, args);
    va_end(args);
}

void QRXLogV(const char16_t* pCategory, uint32_t nLevel, const char16_t* pFormat, va_list args)
{
    WriteMessage(g_pWideSink, pCategory, nLevel, pFormat, args);
}

void QRXLogNarrow(const char16_t* pCategory, uint32_t nLevel, const char* pFormat, ...)
{
    if (EnabledSink(g_pNarrowSink) == nullptr) {
        return;
    }
    va_list args;
    va_start(args, pFormat);
    QRXLogNarrowV(pCategory, nLevel, pFormat, args);
    va_end(args);
}

void QRXLogNarrowV(const char16_t* pCategory, uint32_t nLevel, const char* pFormat, va_list args)
{
    WriteMessage(g_pNarrowSink, pCategory, nLevel, pFormat, args);
}

bool QRXLogIsEnabled(const char16_t* pCategory, uint32_t nLevel)
{
    return IsAccepted(g_pWideSink, pCategory, nLevel);
}

bool QRXLogIsEnabledNarrow(const char16_t* pCategory, uint32_t nLevel)
{
    return IsAccepted(g_pNarrowSink, pCategory, nLevel);
}

void QRXLogSetSink(ILogSink* pSink)
{
    SetSink(g_pWideSink, pSink);
}

void QRXLogSetNarrowSink(ILogSink* pSink)
{
    SetSink(g_pNarrowSink, pSink);
}

void QRXLogInit() {}

void QRXLogShutdown()
{
    QRX::CMutexLock lock(LogMutex());
    // Both stores happen under the mutex, so shutdown cannot fall between the two sink calls of a
    // Locked broadcast.
    g_pNarrowSink.store(nullptr, std::memory_order_release);
    g_pWideSink.store(nullptr, std::memory_order_release);
}

void QRXLogBroadcastFirst(void* p1, void* p2, int32_t n)
{
    ForEachRegisteredSink([=](ILogSink& sink) { sink.BroadcastFirst(p1, p2, n); });
}

void QRXLogBroadcastSecond(void* p1, void* p2)
{
    ForEachRegisteredSink([=](ILogSink& sink) { sink.BroadcastSecond(p1, p2); });
}

void QRXLogBroadcastFirstLocked(void* p1, void* p2, int32_t n)
{
    // Holding the mutex keeps SetSink and QRXLogShutdown from changing either slot until both
    // sinks have been called.
    QRX::CMutexLock lock(LogMutex());
    QRXLogBroadcastFirst(p1, p2, n);
}

void QRXLogBroadcastSecondLocked(void* p1, void* p2)
{
    QRX::CMutexLock lock(LogMutex());
    QRXLogBroadcastSecond(p1, p2);
}

namespace QRX {

CLogFunctionTracer::CLogFunctionTracer(const char16_t* pCategory, const char16_t* pFunctionName)
    : m_nStartMs(-1), m_pCategory(pCategory), m_pFunctionName(pFunctionName)
{
    // Only the wide sink's acceptance of level 0 is asked; when it refuses, the start stays -1 and
    // the clock is never read.
    if (QRXLogIsEnabled(pCategory, 0)) {
        m_nStartMs = MonotonicMilliseconds();
    }
}

CLogFunctionTracer::~CLogFunctionTracer()
{
    if (m_nStartMs == -1) {
        return;
    }
    // Example: entry at 1000 ms and exit at 1250 ms logs 250 ms. The exit still passes through
    // QRXLog, so it is dropped if the sink has stopped accepting meanwhile.
    const int64_t nElapsedMs = MonotonicMilliseconds() - m_nStartMs;
    QRXLog(m_pCategory, 0, u"Exit: %ls (%I64 ms)", m_pFunctionName, nElapsedMs);
}

}  // namespace QRX
