#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/error.h"
#include "runtime/event.h"
#include "runtime/mutex.h"

namespace QRX::SDK {

// One buffer per band or component of a line or tile; the set owns its buffers.
using Buffer2DSet = std::vector<CBuffer2D>;

// A blocking first-in, first-out queue of buffer sets between two threads. The queue owns the sets it
// holds; a popped set belongs to the caller until it is pushed again.
class CBuffer2DQueue {
public:
    CBuffer2DQueue();
    virtual ~CBuffer2DQueue();
    CBuffer2DQueue(const CBuffer2DQueue&) = delete;
    CBuffer2DQueue& operator=(const CBuffer2DQueue&) = delete;

    // Cuts the queue to `nCount` sets, or grows it to `nCount` with new sets of `nBuffersPerSet`
    // empty buffers; sets already queued are never resized. Fails only when memory runs out.
    virtual CError Resize(uint32_t nCount, uint32_t nBuffersPerSet);
    // Deletes every queued set with its buffers.
    virtual CError Clear();
    // The first set, or null after the time-out (milliseconds; negative waits without limit) or when
    // the stop flag is set and the queue is empty. Waits in 50 ms steps, so a pushed set is taken
    // within one step even when another waiter consumed the signal.
    virtual std::unique_ptr<Buffer2DSet> Pop(int32_t nTimeoutMs);
    // Appends the set (the queue owns it from now on) and signals one waiter; the result is the
    // signal's. A null set is refused.
    virtual bool Push(std::unique_ptr<Buffer2DSet> pSet);

    // The owner's switch that makes waiting and later Pops on an empty queue return null; waiters
    // see it at their next step. Clear it before the queue is used anew.
    void SetStop(bool bStop) { m_bStop.store(bStop, std::memory_order_relaxed); }
    bool IsStopped() const { return m_bStop.load(std::memory_order_relaxed); }

    // The number of queued sets.
    size_t GetCount();

private:
    static constexpr uint32_t kWaitStepMs = 50;

    std::deque<std::unique_ptr<Buffer2DSet>> m_Sets;
    CEvent m_Event{false, false};
    CMutex m_Mutex;
    std::atomic<bool> m_bStop{false};
};

}  // namespace QRX::SDK
