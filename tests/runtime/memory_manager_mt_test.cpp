#include "runtime/memory_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/multiple_heaps.h"
#include "tests/runtime/fresh_process.h"

namespace {

// An id a class request may come back with: the process heap, or a heap inside its pool.
bool IsValidClassId(int32_t nHeapId, uint32_t nTag)
{
    const auto nId = static_cast<uint32_t>(nHeapId);
    return nId == 0 || ((nId & nTag) && (nId & ~nTag) < QRX::detail::kHeapPoolCapacity);
}

// One allocating thread's work: every form of the multiple-heaps method, each block written to and
// freed. Counts the ids that came back wrong.
void AllocateAndFree(int nRounds, std::atomic<int>& nBadIds)
{
    for (int i = 0; i < nRounds; ++i) {
        int32_t nClass1 = 1;
        int32_t nClass2 = 2;
        void* p1 = QRXMalloc(48, nClass1);
        void* p2 = QRXMallocAligned(100, 32, nClass2);
        auto* pDefault = static_cast<char*>(QRXMallocDefault(24));
        void* pAligned = QRXMallocAlignedDefault(40, 64);
        std::memset(p1, 1, 48);
        std::memset(p2, 2, 100);
        std::memset(pDefault, 3, 24);
        std::memset(pAligned, 4, 40);
        pDefault = static_cast<char*>(QRXReallocDefault(pDefault, 200));
        if (!IsValidClassId(nClass1, 0x40000000) || !IsValidClassId(nClass2, 0x80000000) || pDefault[23] != 3)
            nBadIds.fetch_add(1);
        QRXFree(p1, nClass1);
        QRXFreeAligned(p2, nClass2);
        QRXFreeDefault(pDefault);
        QRXFreeAlignedDefault(pAligned);
    }
}

TEST(MemoryManagerHeapsThreads, PoolsGrowAndShutDownWhileOtherThreadsAllocate)
{
    QRX::test::ExpectInFreshProcess(
        [] {
            QRX::test::SetMemoryMethodVariable("2");
            QRXInitMemoryManager();
            std::atomic<int> nBadIds{0};
            std::atomic<int> nFinished{0};
            std::vector<std::thread> workers;
            for (int t = 0; t < 4; ++t)
                workers.emplace_back([&] {
                    AllocateAndFree(3000, nBadIds);
                    nFinished.fetch_add(1);
                });
            // Grow from nothing to past the capacity and shut down, over and over, until the
            // workers are done.
            while (nFinished.load() < 4) {
                for (uint32_t n = 0; n < 1500; n += 7)
                    QRXSetHeapCounts(n, n / 2);
                QRXShutdownMemoryManager();
            }
            for (std::thread& worker : workers)
                worker.join();
            return "bad ids: " + std::to_string(nBadIds.load());
        },
        "bad ids: 0");
}

}  // namespace
