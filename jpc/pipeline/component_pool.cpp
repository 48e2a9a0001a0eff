// The process-wide pool on which the precincts' sub-band decode jobs run; each submitter waits for
// its own jobs.

#include <atomic>
#include <memory>

#include "jpc/pipeline/component.h"

namespace QRX::JPC {

namespace {

constexpr uint32_t kComponentPoolThreads = 8;

std::atomic<CThreadPool*> g_pComponentPool{nullptr};

}  // namespace

void CComponent::InitThreadPool()
{
    if (g_pComponentPool.load(std::memory_order_acquire) != nullptr)
        return;
    // Workers start on the first job; submitters own and wait for their jobs, and every job is taken.
    auto pPool = std::make_unique<CThreadPool>(kComponentPoolThreads, false, false, false, false);
    CThreadPool* pExpected = nullptr;
    if (g_pComponentPool.compare_exchange_strong(pExpected, pPool.get(), std::memory_order_acq_rel))
        (void)pPool.release();
}

void CComponent::FreeThreadPool()
{
    delete g_pComponentPool.exchange(nullptr, std::memory_order_acq_rel);
}

CThreadPool* CComponent::GetThreadPool()
{
    return g_pComponentPool.load(std::memory_order_acquire);
}

bool CComponent::AddJob(CThreadPool::CJob* pJob)
{
    CThreadPool* pPool = GetThreadPool();
    return pPool != nullptr && pJob != nullptr && pPool->AddJob(pJob, false);
}

}  // namespace QRX::JPC
