#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

// The toolkit's logging. A host registers sinks (one for wide texts, one for narrow texts); the
// toolkit itself registers none, so logging stays silent, at the cost of one pointer test, until a
// host does.
//
// A message has a category, one of the fixed texts below, and a level that rises with severity:
// 0 entry and exit traces of the network connection layer, 10000 step traces, 20000 notable events,
// 30000 recoverable failures, 40000 failures and caught exceptions, 50000 the unhandled-error report
// and fatal allocation failures.

// Codecs, files, views and the toolkit at large.
inline constexpr char16_t QRXLogCategoryCodec[] = u"QRX Codec";
// The network layer: the streaming client connection and the HTTP transport wrappers.
inline constexpr char16_t QRXLogCategoryNet[] = u"QRX Net";
// Utilities and threads: directory iteration, thread start, the unhandled-error report.
inline constexpr char16_t QRXLogCategoryUtil[] = u"QRX Util";

// The level of step traces, which units all over the toolkit write.
inline constexpr uint32_t QRXLogLevelStep = 10000;

namespace QRX {

// A log sink supplied by a host. The toolkit reads the enable flag before it calls the sink, so a
// disabled sink costs one relaxed load; sinks are called from any thread, often concurrently, and
// must be safe for that. Exceptions thrown by a sink are swallowed by the toolkit.
class ILogSink {
public:
    ILogSink() = default;
    virtual ~ILogSink() = default;
    ILogSink(const ILogSink&) = delete;
    ILogSink& operator=(const ILogSink&) = delete;

    // Host-defined operations; the toolkit only passes the arguments through
    // (QRXLogBroadcastFirst, QRXLogBroadcastSecond).
    virtual void BroadcastFirst(void* p1, void* p2, int32_t n) = 0;
    virtual void BroadcastSecond(void* p1, void* p2) = 0;

    // Whether the sink wants messages of this category and level; asked only while enabled.
    virtual bool IsEnabledFor(const char16_t* pCategory, uint32_t nLevel) = 0;
    // One message; the narrow form is called on the narrow sink, the wide form on the wide sink.
    virtual void Write(const char16_t* pCategory, uint32_t nLevel, const char* pText) = 0;
    virtual void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) = 0;

    // The host's switch; a new sink is disabled.
    void SetEnabled(bool bEnabled) { m_bEnabled.store(bEnabled, std::memory_order_relaxed); }
    bool IsEnabled() const { return m_bEnabled.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_bEnabled{false};
};

// Traces a scope: when the wide sink accepts the category at level 0 on entry, the end of the scope
// logs "Exit: <function> (<elapsed> ms)" at level 0. Neither text is owned; both must outlive it.
class CLogFunctionTracer {
public:
    CLogFunctionTracer(const char16_t* pCategory, const char16_t* pFunctionName);
    virtual ~CLogFunctionTracer();
    CLogFunctionTracer(const CLogFunctionTracer&) = delete;
    CLogFunctionTracer& operator=(const CLogFunctionTracer&) = delete;

private:
    int64_t m_nStartMs;  // monotonic milliseconds at entry; -1 when the scope is not traced
    const char16_t* m_pCategory;
    const char16_t* m_pFunctionName;
};

}  // namespace QRX

// Print a message (wide format, Windows printf rules, at most 4095 characters kept) and hand it to
// the wide sink, only when the sink is registered, enabled and accepts the category and level;
// otherwise no text is built.
void QRXLog(const char16_t* pCategory, uint32_t nLevel, const char16_t* pFormat, ...);
void QRXLogV(const char16_t* pCategory, uint32_t nLevel, const char16_t* pFormat, va_list args);
// The same with a narrow format, for the narrow sink.
void QRXLogNarrow(const char16_t* pCategory, uint32_t nLevel, const char* pFormat, ...);
void QRXLogNarrowV(const char16_t* pCategory, uint32_t nLevel, const char* pFormat, va_list args);

// True when the wide (narrow) sink is registered, enabled and accepts the category and level.
bool QRXLogIsEnabled(const char16_t* pCategory, uint32_t nLevel);
bool QRXLogIsEnabledNarrow(const char16_t* pCategory, uint32_t nLevel);

// Register the wide (narrow) sink, or remove it with null. The sink is not owned. Messages read the
// sink without a lock, so register before, and remove after, every thread that may log.
void QRXLogSetSink(QRX::ILogSink* pSink);
void QRXLogSetNarrowSink(QRX::ILogSink* pSink);

// Start-up hook (nothing to do) and shutdown, which removes both sinks.
void QRXLogInit();
void QRXLogShutdown();

// Pass the arguments unchanged to the narrow sink and then the wide sink, each when registered.
// The Locked forms hold the log mutex meanwhile.
void QRXLogBroadcastFirst(void* p1, void* p2, int32_t n);
void QRXLogBroadcastSecond(void* p1, void* p2);
void QRXLogBroadcastFirstLocked(void* p1, void* p2, int32_t n);
void QRXLogBroadcastSecondLocked(void* p1, void* p2);
