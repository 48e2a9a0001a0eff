#pragma once

// The version 3 client's tests: a recording application and the fixture base that gives each test
// private preferences and fresh shared machinery.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/preferences.h"
#include "streaming/zovo/zovo3_client.h"
#include "tests/support/prefs_roots.h"

namespace QRX::test {

class CRecordingApp : public SDK::CZOVO3Client::IZOVO3ClientApp {
public:
    using Bytes = std::vector<uint8_t>;

    void OnBlockReceived(uint32_t nBlockId, const uint8_t* pData, uint32_t nLength) override
    {
        std::lock_guard hold(m_Mutex);
        m_Received[nBlockId].emplace_back(pData, pData + nLength);
        m_Changed.notify_all();
    }
    void OnBlockFailed(uint32_t nBlockId, uint32_t nErrorCode) override
    {
        std::lock_guard hold(m_Mutex);
        m_Failed[nBlockId].push_back(nErrorCode);
        m_Changed.notify_all();
    }
    // Waits until every id has an answer; false only when a minute passes first (a hang).
    bool WaitForAnswers(const std::vector<uint32_t>& ids)
    {
        std::unique_lock hold(m_Mutex);
        return m_Changed.wait_for(hold, std::chrono::seconds(60), [&] {
            return std::all_of(ids.begin(), ids.end(),
                               [&](uint32_t nId) { return m_Received.count(nId) + m_Failed.count(nId) > 0; });
        });
    }
    void Clear()
    {
        std::lock_guard hold(m_Mutex);
        m_Received.clear();
        m_Failed.clear();
    }
    std::map<uint32_t, std::vector<Bytes>> Received()
    {
        std::lock_guard hold(m_Mutex);
        return m_Received;
    }
    std::map<uint32_t, std::vector<uint32_t>> Failed()
    {
        std::lock_guard hold(m_Mutex);
        return m_Failed;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<uint32_t, std::vector<Bytes>> m_Received;
    std::map<uint32_t, std::vector<uint32_t>> m_Failed;
};

// Starts each test with the shared machinery stopped and private preferences; the client a test made
// goes before the machinery is stopped again.
class CClientTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        QRXPrefsInit();
        SDK::CZOVO3Client::StaticShutdown();
    }
    void TearDown() override
    {
        m_pClient.reset();
        SDK::CZOVO3Client::StaticShutdown();
        QRXPrefsShutdown();
    }

    // Every id has exactly one answer, a failure with code 44 or a block equal to the true one (as
    // TrueBlock gives it, false for an id that has none); with bAllReceived none failed.
    void ExpectOneAnswerEach(const std::vector<uint32_t>& ids, const std::function<bool(uint32_t, CRecordingApp::Bytes&)>& TrueBlock,
                             bool bAllReceived = false)
    {
        ASSERT_TRUE(m_App.WaitForAnswers(ids));
        const auto received = m_App.Received();
        const auto failed = m_App.Failed();
        for (uint32_t nId : ids) {
            const size_t nReceived = received.count(nId) ? received.at(nId).size() : 0;
            const size_t nFailed = failed.count(nId) ? failed.at(nId).size() : 0;
            EXPECT_EQ(nReceived + nFailed, 1u) << "id " << nId;
            if (bAllReceived) {
                EXPECT_EQ(nReceived, 1u) << "id " << nId;
            }
            if (nFailed == 1) {
                EXPECT_EQ(failed.at(nId)[0], SDK::CZOVO3Client::kBlockFailedCode) << "id " << nId;
            }
        }
        for (const auto& [nId, copies] : received) {
            CRecordingApp::Bytes truth;
            EXPECT_TRUE(TrueBlock(nId, truth)) << "id " << nId << " was never asked for";
            for (const CRecordingApp::Bytes& copy : copies)
                EXPECT_EQ(copy, truth) << "id " << nId;
        }
    }

    CScopedPrefsRoots m_Roots;
    CRecordingApp m_App;
    SDK::CZOVO3Client::COpenCache m_Cache;
    std::unique_ptr<SDK::CZOVO3Client> m_pClient;
};

}  // namespace QRX::test
