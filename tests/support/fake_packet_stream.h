#pragma once

// A packet stream without a server, on the real packet-stream base (status list and delivery mutex):
// it keeps a request queue and cancel list as the ZOVO streams do, records every request, cancel and
// SendRequests, and answers the connection state, the protocol and the server queries as the test
// sets them. Packets "arrive" when the test calls the reader's ReceivedBlock itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/packet_io_stream.h"

namespace QRX::test {

class CFakePacketStream : public SDK::PacketIOStream {
public:
    CFakePacketStream() = default;

    std::unique_ptr<CIOStream> Clone() override { return nullptr; }

    // Queues the packet unless queued, takes it off the cancel list and marks it requested.
    void RequestPacket(const CPacketId& nPacket) override;
    // Takes the packet off the queue and puts it on the cancel list.
    void CancelPacket(const CPacketId& nPacket) override;
    void RequestPackets(const std::vector<uint32_t>& packets) override;
    void CancelPackets(const std::vector<uint32_t>& packets) override;
    CError SendRequests() override;
    bool IsConnected() override { return m_bConnected.load(); }
    int32_t GetProtocolVersion() override { return m_nProtocolVersion.load(); }
    CError Reconnect() override;
    CError GetStatistics(QRXFileStatistics& statistics) override;
    CError GetMetaData(QRXFileMetaData& metaData) override;
    CError GetRPCData(QRXRPCData*& pRpc) override;

    // ---- What the reader did (thread-safe copies) ----
    std::vector<uint32_t> RequestCalls();
    std::vector<uint32_t> CancelCalls();
    std::vector<uint32_t> Queue();
    size_t CancelCount(uint32_t nPacket);
    uint32_t SendRequestsCount() const { return m_nSendRequests.load(); }
    uint32_t ReconnectCount() const { return m_nReconnects.load(); }

    // ---- What the stream answers ----
    void SetProtocolVersion(int32_t nVersion) { m_nProtocolVersion = nVersion; }
    void SetConnected(bool bConnected) { m_bConnected = bConnected; }
    // The answer of GetStatistics, GetMetaData and GetRPCData (120 until set).
    void SetQueryResult(const CError& result);
    // The answer of SendRequests, the flush of the queued requests (success until set).
    void SetSendRequestsResult(const CError& result);

private:
    void Enqueue(uint32_t nPacket);
    void Dequeue(uint32_t nPacket);

    std::mutex m_Mutex;
    std::vector<uint32_t> m_RequestCalls;
    std::vector<uint32_t> m_CancelCalls;
    std::vector<uint32_t> m_Queue;
    std::set<uint32_t> m_CancelList;
    CError m_QueryResult{QRX_ERROR_UNSUPPORTED_FILE_TYPE};
    CError m_SendRequestsResult;
    std::atomic<uint32_t> m_nSendRequests{0};
    std::atomic<uint32_t> m_nReconnects{0};
    std::atomic<bool> m_bConnected{true};
    std::atomic<int32_t> m_nProtocolVersion{2};
};

}  // namespace QRX::test
