#include "runtime/shared_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

bool SegmentExists(const std::string& sName)
{
    const int nDescriptor = ::shm_open(("/" + sName).c_str(), O_RDONLY, 0);
    if (nDescriptor >= 0)
        ::close(nDescriptor);
    return nDescriptor >= 0;
}

// Opens and closes of one block race with each other, so that opens meet blocks being made and
// being removed: every open must still succeed, every record see the size of the block it joined,
// and nothing may be left behind.
TEST(SharedMemoryThreads, RacingOpensAndClosesNeverFailOrLeak)
{
    const std::string sName = "qrx_test_" + std::to_string(::getpid()) + "_race";
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                QRXSharedMemory* pMemory = QRXSharedMemoryOpen(4096, false, sName.c_str());
                if (!pMemory || pMemory->nSize != 4096 || !pMemory->pData)
                    ++nFailures;
                QRXSharedMemoryClose(pMemory);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_FALSE(SegmentExists(sName));
    EXPECT_FALSE(SegmentExists(sName + "SIZE"));
}

// A joiner that comes between a creator's creation of the size segment and its first count waits
// for the creator, then joins the finished block, and both are counted.
TEST(SharedMemoryThreads, AJoinerWaitsForTheCreatorToFinish)
{
    const std::string sName = "qrx_test_" + std::to_string(::getpid()) + "_waiting";
    const std::string sSizeName = "/" + sName + "SIZE";
    const int nSize = ::shm_open(sSizeName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(nSize, 0);

    QRXSharedMemory* pJoined = nullptr;
    std::thread joiner([&] { pJoined = QRXSharedMemoryOpen(64, false, sName.c_str()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Finish the creation as a creator does: under the lock, the header and the data segment.
    ASSERT_EQ(::flock(nSize, LOCK_EX), 0);
    const int nData = ::shm_open(("/" + sName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(nData, 0);
    ASSERT_EQ(::ftruncate(nData, 8192), 0);
    uint64_t header[2] = {8192, 1};
    ASSERT_EQ(::pwrite(nSize, header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    ASSERT_EQ(::flock(nSize, LOCK_UN), 0);
    joiner.join();

    ASSERT_NE(pJoined, nullptr);
    EXPECT_EQ(pJoined->nSize, 8192u);
    ASSERT_EQ(::pread(nSize, header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    EXPECT_EQ(header[1], 2u);  // the creator and the joiner
    QRXSharedMemoryClose(pJoined);
    EXPECT_TRUE(SegmentExists(sName));  // the creator still holds it

    ::close(nData);
    ::close(nSize);
    ::shm_unlink(("/" + sName).c_str());
    ::shm_unlink(sSizeName.c_str());
}

}  // namespace
