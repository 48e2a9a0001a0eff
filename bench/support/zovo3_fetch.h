#pragma once

// The loopback fetch of the version 3 client benchmarks: every block of one or several datasets, each
// through its own client, counted as the answers come back.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/net/http_request.h"
#include "streaming/zovo/zovo3_swarm.h"
#include "tests/streaming/support/zovo_server.h"

namespace QRX::bench {

// Counts the answers of one client and lets the benchmark wait for all of them.
class CCountingApp : public SDK::CZOVO3Client::IZOVO3ClientApp {
public:
    void OnBlockReceived(uint32_t, const uint8_t*, uint32_t) override { Count(); }
    void OnBlockFailed(uint32_t, uint32_t) override
    {
        m_bFailed = true;
        Count();
    }
    void Expect(size_t nAnswers)
    {
        std::lock_guard hold(m_Mutex);
        m_nLeft = nAnswers;
    }
    void Wait()
    {
        std::unique_lock hold(m_Mutex);
        m_Done.wait(hold, [this] { return m_nLeft == 0; });
    }
    bool Failed() const { return m_bFailed; }

private:
    void Count()
    {
        std::lock_guard hold(m_Mutex);
        if (m_nLeft > 0 && --m_nLeft == 0)
            m_Done.notify_all();
    }

    std::mutex m_Mutex;
    std::condition_variable m_Done;
    size_t m_nLeft = 0;
    std::atomic<bool> m_bFailed{false};
};

// Fetches the ids (nBytes together) of state.range(0) datasets at once, the layer of dataset i named by
// layerOf(i); the counter names what a block is.
inline void RunLoopbackFetch(benchmark::State& state, const test::zovo::CZovoServer& server,
                             const std::function<std::string(uint32_t)>& layerOf, const std::vector<uint32_t>& ids,
                             uint64_t nBytes, const char* pszUnit)
{
    const auto nDatasets = static_cast<uint32_t>(state.range(0));
    std::vector<std::unique_ptr<CCountingApp>> apps;
    std::vector<std::unique_ptr<SDK::CZOVO3Client>> clients;
    for (uint32_t i = 0; i < nDatasets; ++i) {
        apps.push_back(std::make_unique<CCountingApp>());
        clients.push_back(std::make_unique<SDK::CZOVO3Client>(apps.back().get(), new NET::CHttpRequestFactory()));
        SDK::CZOVO3Client::COpenCache cache;
        cache.datasetUrl = CWideText(server.DatasetUrl(layerOf(i)).c_str());
        if (clients.back()->Open(cache).Failed()) {
            state.SkipWithError("open failed");
            return;
        }
    }
    for (auto _ : state) {
        for (uint32_t i = 0; i < nDatasets; ++i) {
            apps[i]->Expect(ids.size());
            (void)clients[i]->AddRequests(ids);
            (void)clients[i]->FlushRequests();
        }
        for (auto& pApp : apps)
            pApp->Wait();
    }
    for (auto& pApp : apps) {
        if (pApp->Failed())
            state.SkipWithError("a block failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * nDatasets * int64_t(ids.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * nDatasets * int64_t(nBytes));
    state.counters[pszUnit] = double(ids.size() * nDatasets);
}

}  // namespace QRX::bench
