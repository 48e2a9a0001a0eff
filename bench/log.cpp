// Cost of a log call that produces nothing, the common case in a host that logs little.
#include <benchmark/benchmark.h>

#include "runtime/log.h"

namespace {

// IsEnabledFor always answers false and both writes do nothing, so no call that reaches this sink
// produces output.
class DecliningSink : public QRX::ILogSink {
public:
    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return false; }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t*, uint32_t, const char16_t*) override {}
};

void LogOnce()
{
    // The same call with two format arguments in all three cases, so timings differ only by the
    // log's sink state.
    QRXLog(QRXLogCategoryCodec, 10000, u"CNode2D::Read line %d of %ls", 17, u"name");
}

void BM_LogNoSink(benchmark::State& state)
{
    QRXLogShutdown();
    for (auto _ : state) {
        LogOnce();
    }
}
BENCHMARK(BM_LogNoSink);

void BM_LogSinkFlagClear(benchmark::State& state)
{
    DecliningSink sink;
    // The sink is a local, so the shutdown after the loop leaves the log without a pointer to it.
    QRXLogSetSink(&sink);
    for (auto _ : state) {
        LogOnce();
    }
    QRXLogShutdown();
}
BENCHMARK(BM_LogSinkFlagClear);

void BM_LogSinkDeclines(benchmark::State& state)
{
    DecliningSink sink;
    // Differs from the previous case only in SetEnabled(true) before the sink is installed.
    sink.SetEnabled(true);
    QRXLogSetSink(&sink);
    for (auto _ : state) {
        LogOnce();
    }
    QRXLogShutdown();
}
BENCHMARK(BM_LogSinkDeclines);

}  // namespace
