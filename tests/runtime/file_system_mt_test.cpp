/*
 * Stress tests that run the runtime's file calls on several threads at once. Four threads
 * repeatedly open one file and track how many hold it at the same time. Four threads make
 * temporary directories whose names must all differ. One thread keeps changing the configured
 * temporary directory while three others read it. Each thread body captures the test's locals by
 * reference, so every thread is joined before those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "runtime/raw_file.h"
#include "runtime/temp_names.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::test::CScratchDirectory;

TEST(FileSystemThreads, OpensThatShareNoWritingExcludeEachOther)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "x");
    const std::string path = dir / "f.bin";
    std::atomic<int> holders{0};
    std::atomic<int> maxHolders{0};
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                QRXFileHandle hFile = QRXInvalidFileHandle();
                if (QRXFileOpen(path.c_str(), 0x3, &hFile) != QRX_ERROR_NONE)
                    continue;
                // The count rises only between a successful open and the matching close, so two
                // threads holding open handles at once would push it to 2.
                const int now = holders.fetch_add(1) + 1;
                int seen = maxHolders.load();
                // Raises maxHolders to now unless a larger value is already stored; a failed
                // exchange reloads seen, so the empty loop retries until the stored maximum is at
                // least now.
                while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
                }
                successes.fetch_add(1);
                holders.fetch_sub(1);
                EXPECT_EQ(QRXFileClose(hFile), QRX_ERROR_NONE);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(maxHolders.load(), 1);
    EXPECT_GT(successes.load(), 0);
}

TEST(FileSystemThreads, TemporaryDirectoriesAreDistinctAcrossThreads)
{
    CScratchDirectory dir;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only to its own made[t], so the vectors need no lock.
        threads.emplace_back([&, t] {
            char16_t buffer[4096];
            for (int i = 0; i < kPerThread; ++i) {
                // A failed ASSERT returns only from this lambda and ends that thread's loop, which
                // leaves fewer names and so also fails the count below.
                ASSERT_EQ(QRXMakeTempDirW(buffer, 4096, dir.Wide().c_str(), QRX::CWideText(u"job")), QRX_ERROR_NONE);
                made[t].push_back(QRXWideToUtf8(std::u16string(buffer)));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> all;
    for (const auto& names : made)
        all.insert(names.begin(), names.end());
    // A repeated name, whether from the same thread or from two threads, shrinks the set below 4 ×
    // 50 = 200.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(FileSystemThreads, ConfiguredTemporaryDirectoryChangesWhileOthersReadIt)
{
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; i < 500; ++i)
            QRXSetTempDirW(i % 2 == 0 ? u"/qrx/one" : u"/qrx/two");
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // If the setter finishes first, a reader may never call the getter; the check is only
            // that reads made during changes never return null.
            while (!stop) {
                char16_t* pwszDirectory = QRXGetTempDirW();
                ASSERT_NE(pwszDirectory, nullptr);
                QRXMemFree(pwszDirectory);
            }
        });
    }
    setter.join();
    for (std::thread& reader : readers)
        reader.join();
    QRXSetTempDirW(nullptr);
}

}  // namespace
