#pragma once

// Bytes in memory that note every byte range read from them, so that tests and benchmarks can tell
// how much of a code stream a parse reads and where.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/bytes_stream.h"

namespace QRX::test {

class CCountingStream : public CBytesStream {
public:
    using CBytesStream::CBytesStream;

    // The memory stream's Read goes through ReadAt; each byte is noted once.
    bool Read(void* pBuffer, uint32_t nCount) override
    {
        const int64_t nAt = Tell();
        Note(nAt, nCount);
        return CBytesStream::ReadAt(nAt, pBuffer, nCount) && Seek(nAt + nCount, 0);
    }
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override
    {
        Note(nOffset, nCount);
        return CBytesStream::ReadAt(nOffset, pBuffer, nCount);
    }

    // The ranges asked for since the last Forget, as (offset, count), in the order of the reads.
    std::vector<std::pair<uint64_t, uint64_t>> Ranges() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Ranges;
    }
    uint64_t BytesRead() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        uint64_t nBytes = 0;
        for (const auto& range : m_Ranges)
            nBytes += range.second;
        return nBytes;
    }
    void Forget()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ranges.clear();
    }

private:
    void Note(int64_t nOffset, uint32_t nCount)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ranges.emplace_back(static_cast<uint64_t>(nOffset), nCount);
    }

    mutable std::mutex m_Mutex;
    std::vector<std::pair<uint64_t, uint64_t>> m_Ranges;
};

}  // namespace QRX::test
