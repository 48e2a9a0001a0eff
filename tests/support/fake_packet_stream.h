#pragma once

// A packet stream without a server: it keeps the request queue, cancel list and status list as the
// real streams do and records every call, so that tests of format readers can see what was asked.
// Packets "arrive" when the test calls the reader's ReceivedBlock itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <map>
#include <vector>

#include "streaming/zovo/packet_io_stream.h"

namespace QRX::test {

class CFakePacketStream : public SDK::PacketIOStream {
public:
    CFakePacketStream() = default;

    std::unique_ptr<CIOStream> Clone() override { return nullptr; }

    void RequestPacket(CPacketId nPacket) override;
    void CancelPacket(CPacketId nPacket) override;
    int32_t GetPacketStatus(CPacketId nPacket) override;
    void SetPacketStatus(CPacketId nPacket, int32_t nStatus) override;
    void LockRequests() override { m_Mutex.lock(); }
    void UnlockRequests() override { m_Mutex.unlock(); }
    int32_t GetProtocolVersion() override { return m_nProtocolVersion; }

    // ---- What the reader did (thread-safe copies) ----
    std::vector<uint32_t> RequestCalls();
    std::vector<uint32_t> CancelCalls();
    std::vector<uint32_t> Queue();
    size_t CancelCount(uint32_t nPacket);
    void SetProtocolVersion(int32_t nVersion) { m_nProtocolVersion = nVersion; }

private:
    std::recursive_mutex m_Mutex;
    std::vector<uint32_t> m_RequestCalls;
    std::vector<uint32_t> m_CancelCalls;
    std::vector<uint32_t> m_Queue;
    std::set<uint32_t> m_CancelList;
    std::map<uint32_t, int32_t> m_Status;
    int32_t m_nProtocolVersion = 2;
};

}  // namespace QRX::test
