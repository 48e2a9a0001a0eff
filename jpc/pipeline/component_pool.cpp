// The process-wide pool on which the precincts' sub-band decode jobs run; each submitter waits for
// its own jobs.

#include "jpc/pipeline/component.h"
#include "jpc/pipeline/process_pool.h"

namespace QRX::JPC {

namespace {

detail::CProcessPool g_ComponentPool(8);

}  // namespace

void CComponent::InitThreadPool()
{
    g_ComponentPool.Init();
}

void CComponent::FreeThreadPool()
{
    g_ComponentPool.Free();
}

CThreadPool* CComponent::GetThreadPool()
{
    return g_ComponentPool.Get();
}

bool CComponent::AddJob(CThreadPool::CJob* pJob)
{
    return g_ComponentPool.AddJob(pJob);
}

uint64_t detail::ComponentPoolJobsQueued()
{
    return g_ComponentPool.JobsQueued();
}

}  // namespace QRX::JPC
