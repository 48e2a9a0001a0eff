#pragma once

// A first-in-first-out list guarded by a one-byte spin lock and bounded by a capacity, for short
// hand-overs between threads (free blocks of a memory pool, idle connections, received block numbers).

#include <atomic>
#include <cstdint>
#include <list>

#include "runtime/spin_lock.h"

namespace QRX::SDK {

template <typename T>
class stl_concurrent_queue : protected std::list<T> {
public:
    stl_concurrent_queue() = default;
    stl_concurrent_queue(const stl_concurrent_queue&) = delete;
    stl_concurrent_queue& operator=(const stl_concurrent_queue&) = delete;
    // Frees the list's nodes; elements that are pointers are not followed.
    virtual ~stl_concurrent_queue() = default;

    // Removes the front element into `out`; false when the list is empty.
    [[nodiscard]] bool try_pop(T& out)
    {
        CHold hold(*this);
        if (this->empty())
            return false;
        out = std::move(this->front());
        this->pop_front();
        return true;
    }

    // Appends at the back while fewer than capacity elements are held; false otherwise. Like any
    // append, it throws std::bad_alloc when the list node cannot be had.
    [[nodiscard]] bool try_push(const T& value)
    {
        CHold hold(*this);
        if (this->size() >= m_nCapacity)
            return false;
        this->push_back(value);
        return true;
    }

    // Appends at the back whatever the count, for queues whose producers must never be turned away
    // (numbers of received blocks). Throws std::bad_alloc as try_push does.
    void push(const T& value)
    {
        CHold hold(*this);
        this->push_back(value);
    }

    // The most elements try_push accepts; 1024 until the owner sets it.
    void set_capacity(uint64_t nCapacity)
    {
        CHold hold(*this);
        m_nCapacity = nCapacity;
    }

    [[nodiscard]] uint64_t capacity()
    {
        CHold hold(*this);
        return m_nCapacity;
    }

protected:
    // Holds the lock byte for a scope: compare-and-exchange from 0 to 1, with the processor's pause
    // hint after each of the first 16 failed attempts and a yield of the time slice after later ones.
    class CHold {
    public:
        explicit CHold(stl_concurrent_queue& queue) : m_nLock(queue.m_nLock)
        {
            for (uint32_t nAttempt = 0;; ++nAttempt) {
                uint8_t nFree = 0;
                if (m_nLock.load(std::memory_order_relaxed) == 0 &&
                    m_nLock.compare_exchange_weak(nFree, 1, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                if (nAttempt < 16)
                    ::QRX::detail::PauseCpu();
                else
                    ::QRX::detail::YieldCpu();
            }
        }
        ~CHold() { m_nLock.exchange(0, std::memory_order_release); }
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

    private:
        std::atomic<uint8_t>& m_nLock;
    };

private:
    std::atomic<uint8_t> m_nLock{0};
    uint64_t m_nCapacity = 1024;
};

}  // namespace QRX::SDK
