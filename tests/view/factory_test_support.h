#pragma once

// Shared pieces of the file-factory tests: a started toolkit with the fake formats, a plain file
// client, and a log sink that keeps what it is given.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/wide_text.h"
#include "tests/view/fake_files.h"
#include "view/c_interface.h"
#include "view/file_factory.h"
#include "view/format_registry.h"

namespace QRX::test {

// A client that only counts its refreshes.
class CTestClient : public SDK::CFileClient {
public:
    ~CTestClient() override = default;
    void RunRefresh() override { m_nRefreshes.fetch_add(1); }
    void SetOpenFlag(bool bOpen) { SetOpen(bOpen); }
    void SetJob(CThreadPool::CJob* pJob) { SetWorkerJob(pJob); }
    std::atomic<int32_t> m_nRefreshes{0};
};

// Keeps every wide message of the codec category.
class CCaptureSink : public ILogSink {
public:
    CCaptureSink() { SetEnabled(true); }
    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t*, uint32_t, const char16_t* pText) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Messages.push_back(QRXWideToUtf8(pText));
    }
    bool Contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const std::string& message : m_Messages)
            if (message == text)
                return true;
        return false;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Messages;
};

// The toolkit started with the fake formats; everything reset afterwards.
class CFactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(RegisterFakeFormats());
        FakeCacheUsage() = 0;
        FakePurgeStep() = 0;
        (void)TakePurgeCalls();
        QRXsdkInit();
        ASSERT_NE(Factory(), nullptr);
    }
    void TearDown() override
    {
        QRXsdkShutdown();
        SDK::CFileBase::CFileFactory::SetClockOffset(0);
        (void)SDK::CFormatRegistry::Clear();
        FakeCacheUsage() = 0;
        FakePurgeStep() = 0;
        (void)QRXSetIOCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(CFakeFile::LiveCount(), 0);
    }

    static SDK::CFileBase::CFileFactory* Factory() { return SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory(); }

    // Opens a name for a client through the file base's entry point.
    static CError Open(SDK::CFileClient& client, const std::string& name, bool bWrite = false)
    {
        CError error;
        SDK::CFileBase::OpenForClient(error, &client, CWideText(name.c_str()), bWrite, CWideText());
        return error;
    }
    static CError Release(SDK::CFileClient& client, bool bFree)
    {
        CError error;
        SDK::CFileBase::ReleaseClient(error, &client, bFree);
        return error;
    }
};

}  // namespace QRX::test
