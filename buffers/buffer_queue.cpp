/*
 * Passes owned buffer sets between threads in first-in, first-out order under one mutex, with an
 * event to wake a waiting consumer. Push appends under the lock and signals after releasing it.
 * Pop takes the front set, or else waits in short steps, rechecking the queue, the stop flag and
 * its deadline after each step. Resize and Clear change the queued sets under the same lock, so
 * they can run while other threads push or pop.
 */
#include "buffers/buffer_queue.h"

#include <new>

#include "runtime/system_utilities.h"

namespace QRX::SDK {

CBuffer2DQueue::CBuffer2DQueue() = default;

CBuffer2DQueue::~CBuffer2DQueue() = default;

CError CBuffer2DQueue::Resize(uint32_t nCount, uint32_t nBuffersPerSet)
{
    CMutexLock lock(m_Mutex);
    try {
        if (m_Sets.size() > nCount)
            m_Sets.resize(nCount);
        while (m_Sets.size() < nCount)
            m_Sets.push_back(std::make_unique<Buffer2DSet>(nBuffersPerSet));
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::SDK::CBuffer2DQueue::Resize", CWideText());
    }
    return CError();
}

CError CBuffer2DQueue::Clear()
{
    CMutexLock lock(m_Mutex);
    m_Sets.clear();
    return CError();
}

std::unique_ptr<Buffer2DSet> CBuffer2DQueue::Pop(int32_t nTimeoutMs)
{
    // Locked by hand because the lock is dropped around each wait and taken back before the queue
    // is read again.
    m_Mutex.Lock();
    const int64_t nStartUs = QRXGetTimeStampUs();
    for (;;) {
        if (!m_Sets.empty()) {
            std::unique_ptr<Buffer2DSet> pSet = std::move(m_Sets.front());
            m_Sets.pop_front();
            m_Mutex.Unlock();
            return pSet;
        }
        if (IsStopped())
            break;
        // The deadline is tested only between steps, so a wait can run past nTimeoutMs by up to
        // one step.
        if (nTimeoutMs >= 0 && nStartUs + int64_t(nTimeoutMs) * 1000 < QRXGetTimeStampUs())
            break;
        m_Mutex.Unlock();
        (void)m_Event.Wait(kWaitStepMs);
        m_Mutex.Lock();
    }
    m_Mutex.Unlock();
    return nullptr;
}

bool CBuffer2DQueue::Push(std::unique_ptr<Buffer2DSet> pSet)
{
    if (!pSet)
        return false;
    {
        CMutexLock lock(m_Mutex);
        try {
            m_Sets.push_back(std::move(pSet));
        } catch (const std::bad_alloc&) {
            return false;  // the set is deleted with its buffers
        }
    }
    return m_Event.Set();
}

size_t CBuffer2DQueue::GetCount()
{
    CMutexLock lock(m_Mutex);
    return m_Sets.size();
}

}  // namespace QRX::SDK
