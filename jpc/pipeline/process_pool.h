#pragma once

// A process-wide job pool of the pipeline, made once at library start-up and deleted at shutdown.
// Workers start on the first job; submitters own their jobs and wait for them.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/thread_pool.h"

namespace QRX::JPC::detail {

class CProcessPool {
public:
    explicit CProcessPool(uint32_t nThreads) : m_nThreads(nThreads) {}
    CProcessPool(const CProcessPool&) = delete;
    CProcessPool& operator=(const CProcessPool&) = delete;

    // Makes the pool unless one exists.
    void Init()
    {
        if (m_pPool.load(std::memory_order_acquire) != nullptr)
            return;
        auto pPool = std::make_unique<CThreadPool>(m_nThreads, false, false, false, false);
        CThreadPool* pExpected = nullptr;
        if (m_pPool.compare_exchange_strong(pExpected, pPool.get(), std::memory_order_acq_rel))
            (void)pPool.release();
    }
    void Free() { delete m_pPool.exchange(nullptr, std::memory_order_acq_rel); }
    CThreadPool* Get() const { return m_pPool.load(std::memory_order_acquire); }
    // Queues at the back; false without a pool.
    bool AddJob(CThreadPool::CJob* pJob)
    {
        CThreadPool* pPool = Get();
        if (pPool == nullptr || pJob == nullptr || !pPool->AddJob(pJob, false))
            return false;
        m_nJobsQueued.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Jobs queued since the process started; tests read how the work was split.
    uint64_t JobsQueued() const { return m_nJobsQueued.load(std::memory_order_relaxed); }

private:
    uint32_t m_nThreads;
    std::atomic<CThreadPool*> m_pPool{nullptr};
    std::atomic<uint64_t> m_nJobsQueued{0};
};

}  // namespace QRX::JPC::detail
