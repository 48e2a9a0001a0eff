#pragma once

#include <cstdint>

namespace QRX {

// Identity of a thread: the kernel's thread identifier, 0 for "no thread". Plain data; each thread
// makes its own with Current().
class CThreadID {
public:
    CThreadID() = default;
    CThreadID(const CThreadID&) = default;
    CThreadID& operator=(const CThreadID&) = default;
    virtual ~CThreadID();

    // The calling thread.
    static CThreadID Current();

    uint32_t Get() const { return m_nID; }

    bool operator==(const CThreadID& other) const { return m_nID == other.m_nID; }
    bool operator<(const CThreadID& other) const { return m_nID < other.m_nID; }

private:
    explicit CThreadID(uint32_t nID) : m_nID(nID) {}

    uint32_t m_nID = 0;
};

}  // namespace QRX
