/*
 * Runs several threads that each write the per-thread error record through three setters, then
 * checks that every thread read back its own last code and text, so one thread's record never
 * shows in another. A second case detaches a thread's record, lets the thread end, and frees the
 * record from the main thread by stepping back from its text to the start of the record.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/error.h"
#include "runtime/memory.h"
#include "runtime/thread_error.h"

namespace {

TEST(ThreadErrorThreadsTest, EachThreadHasItsOwnRecord)
{
    constexpr int kThreads = 4;
    std::vector<std::string> texts(kThreads);
    std::vector<QRXError> codes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &texts, &codes] {
            // A new thread starts without a record.
            if (QRXThreadErrorCode() != QRX_ERROR_NONE) {
                return;
            }
            // Codes 41 to 44 all format as their message followed by " %s".
            const auto eCode = static_cast<QRXError>(QRX_ERROR_INVALID_ARGUMENTS + i);
            // The last setter in each pass decides the result: the table format of the code,
            // filled with "own".
            for (int n = 0; n < 200; ++n) {
                QRXSetThreadError(eCode, "thread %d pass %d", i, n);
                QRX::CError error;
                error.Set(eCode, "Loc", "plain");
                QRXSetThreadErrorFromTable(eCode, "own");
            }
            // Both values are read after the last pass, on the thread that wrote them; the main
            // thread compares them only after the joins.
            codes[i] = QRXThreadErrorCode();
            texts[i] = QRXThreadErrorText(eCode);
            // The record is not freed here: the end of the thread frees it (LeakSanitizer checks).
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        const auto eCode = static_cast<QRXError>(QRX_ERROR_INVALID_ARGUMENTS + i);
        EXPECT_EQ(codes[i], eCode);
        EXPECT_EQ(texts[i], std::string(QRXErrorMessage(eCode)) + " own");
    }
}

TEST(ThreadErrorThreadsTest, DetachedRecordOutlivesItsThread)
{
    const char* pText = nullptr;
    std::thread([&pText] {
        pText = QRXSetThreadErrorFromTable(QRX_ERROR_FILE_NOT_FOUND, "kept.vav");
        QRXThreadErrorDetach();
    }).join();
    ASSERT_NE(pText, nullptr);
    EXPECT_STREQ(pText, "File not found : kept.vav");
    // The text is a member of the record, so subtracting its offset recovers the allocation that
    // QRXMemFree takes.
    QRXMemFree(const_cast<char*>(pText) - offsetof(QRXThreadErrorRecord, m_szText));
}

}  // namespace
