// Reader lock/unlock pairs per second of the multi-locks at 1 to 4 threads, beside std::shared_mutex,
// and the time a writer still waits after the last reader has left: the drain event should end that
// wait well before the 1 ms poll would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "runtime/multi_lock.h"

namespace {

template <class Lock>
Lock& SharedLock()
{
    static Lock s_Lock;
    return s_Lock;
}

template <class Lock>
void ReaderPairs(benchmark::State& state)
{
    Lock& lock = SharedLock<Lock>();
    for (auto _ : state) {
        lock.LockShared();
        lock.UnlockShared();
    }
    state.SetItemsProcessed(state.iterations());
}

void SharedMutexReaderPairs(benchmark::State& state)
{
    std::shared_mutex& lock = SharedLock<std::shared_mutex>();
    for (auto _ : state) {
        lock.lock_shared();
        lock.unlock_shared();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(ReaderPairs, QRX::CMultiLock)->DenseThreadRange(1, 4)->UseRealTime();
BENCHMARK_TEMPLATE(ReaderPairs, QRX::CSafeMultiLock)->DenseThreadRange(1, 4)->UseRealTime();
BENCHMARK(SharedMutexReaderPairs)->DenseThreadRange(1, 4)->UseRealTime();

// One reader inside, one writer draining it; the time runs from the reader's leaving to the writer's
// getting the lock.
template <class Lock>
void WriterWakeUp(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    Lock lock;
    for (auto _ : state) {
        lock.LockShared();
        std::atomic<Clock::rep> nGotLock{0};
        std::thread writer([&] {
            lock.Lock();
            nGotLock.store(Clock::now().time_since_epoch().count());
            lock.Unlock();
        });
        while (!lock.IsWriterActive())
            std::this_thread::yield();
        // Let the writer settle into its timed wait on the drain event.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const Clock::time_point left = Clock::now();
        lock.UnlockShared();
        writer.join();
        const Clock::duration waited(nGotLock.load() - left.time_since_epoch().count());
        state.SetIterationTime(std::chrono::duration<double>(waited).count());
    }
}

BENCHMARK_TEMPLATE(WriterWakeUp, QRX::CMultiLock)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(WriterWakeUp, QRX::CSafeMultiLock)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
