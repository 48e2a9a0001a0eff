#pragma once

// How many code blocks a code stream may hold at once. A block costs about a kilobyte, and a
// hostile header can declare precincts of millions of blocks behind a few bytes of data. Blocks are
// made only for precincts whose packets carry data (or that are read), so a valid stream needs few
// blocks per byte: the budget is a generous floor plus a few blocks for every byte of the stream.
// Blocks count against it while they exist; a purge gives them back.

#include <atomic>
#include <cstdint>

namespace QRX::JPC::detail {

class CCodeBlockBudget {
public:
    static constexpr uint64_t kFloor = uint64_t{1} << 18;
    static constexpr uint64_t kBlocksPerByte = 4;

    static uint64_t LimitFor(int64_t nStreamSize)
    {
        return kFloor + kBlocksPerByte * static_cast<uint64_t>(nStreamSize > 0 ? nStreamSize : 0);
    }

    // Takes nBlocks when they fit under the limit of a stream of that size; false leaves it unchanged.
    bool Take(uint64_t nBlocks, int64_t nStreamSize)
    {
        const uint64_t nLimit = LimitFor(nStreamSize);
        uint64_t nHeld = m_nBlocks.load(std::memory_order_relaxed);
        do {
            if (nBlocks > nLimit || nHeld > nLimit - nBlocks)
                return false;
        } while (!m_nBlocks.compare_exchange_weak(nHeld, nHeld + nBlocks, std::memory_order_relaxed));
        return true;
    }
    void Give(uint64_t nBlocks) { m_nBlocks.fetch_sub(nBlocks, std::memory_order_relaxed); }
    uint64_t GetHeld() const { return m_nBlocks.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> m_nBlocks{0};
};

}  // namespace QRX::JPC::detail
