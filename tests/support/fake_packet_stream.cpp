/*
 * Stands in for a packet stream and records every request and cancel instead of sending anything.
 * m_Mutex guards the pending queue, the cancel list and the call logs, while the send and
 * reconnect counts are atomics. Tests set what SendRequests and the queries return, then read back
 * copies through the accessors.
 */
#include "tests/support/fake_packet_stream.h"

#include <algorithm>

namespace QRX::test {

void CFakePacketStream::Enqueue(uint32_t nPacket)
{
    {
        std::lock_guard hold(m_Mutex);
        m_RequestCalls.push_back(nPacket);
        // A repeated request is logged but neither queued twice nor marked again: Enqueue(5) twice
        // leaves Queue() as {5} and RequestCalls() as {5, 5}.
        if (std::find(m_Queue.begin(), m_Queue.end(), nPacket) != m_Queue.end())
            return;
        // Asking again for a cancelled packet takes it off the cancel list; MarkPacketRequested
        // then runs after the lock is released.
        m_CancelList.erase(nPacket);
        m_Queue.push_back(nPacket);
    }
    (void)MarkPacketRequested(nPacket);
}

void CFakePacketStream::Dequeue(uint32_t nPacket)
{
    std::lock_guard hold(m_Mutex);
    m_CancelCalls.push_back(nPacket);
    // Cancelling a packet that is not queued still logs the call and adds it to the cancel list.
    m_Queue.erase(std::remove(m_Queue.begin(), m_Queue.end(), nPacket), m_Queue.end());
    m_CancelList.insert(nPacket);
}

void CFakePacketStream::RequestPacket(const CPacketId& nPacket)
{
    Enqueue(nPacket.Get());
}

void CFakePacketStream::CancelPacket(const CPacketId& nPacket)
{
    Dequeue(nPacket.Get());
}

void CFakePacketStream::RequestPackets(const std::vector<uint32_t>& packets)
{
    for (const uint32_t nPacket : packets)
        Enqueue(nPacket);
}

void CFakePacketStream::CancelPackets(const std::vector<uint32_t>& packets)
{
    for (const uint32_t nPacket : packets)
        Dequeue(nPacket);
}

CError CFakePacketStream::SendRequests()
{
    m_nSendRequests.fetch_add(1);
    std::lock_guard hold(m_Mutex);
    return m_SendRequestsResult;
}

void CFakePacketStream::SetSendRequestsResult(const CError& result)
{
    std::lock_guard hold(m_Mutex);
    m_SendRequestsResult = result;
}

CError CFakePacketStream::Reconnect()
{
    m_nReconnects.fetch_add(1);
    // Always succeeds; only the count records the call.
    return CError();
}

void CFakePacketStream::SetQueryResult(const CError& result)
{
    std::lock_guard hold(m_Mutex);
    m_QueryResult = result;
}

// The three queries share one configured result and leave their output untouched.
CError CFakePacketStream::GetStatistics(QRXFileStatistics& /*statistics*/)
{
    std::lock_guard hold(m_Mutex);
    return m_QueryResult;
}

CError CFakePacketStream::GetMetaData(QRXFileMetaData& /*metaData*/)
{
    std::lock_guard hold(m_Mutex);
    return m_QueryResult;
}

CError CFakePacketStream::GetRPCData(QRXRPCData*& /*pRpc*/)
{
    std::lock_guard hold(m_Mutex);
    return m_QueryResult;
}

std::vector<uint32_t> CFakePacketStream::RequestCalls()
{
    std::lock_guard hold(m_Mutex);
    return m_RequestCalls;
}

std::vector<uint32_t> CFakePacketStream::CancelCalls()
{
    std::lock_guard hold(m_Mutex);
    return m_CancelCalls;
}

std::vector<uint32_t> CFakePacketStream::Queue()
{
    std::lock_guard hold(m_Mutex);
    return m_Queue;
}

size_t CFakePacketStream::CancelCount(uint32_t nPacket)
{
    std::lock_guard hold(m_Mutex);
    // Counts calls, not queue state, so a packet cancelled twice gives 2.
    return static_cast<size_t>(std::count(m_CancelCalls.begin(), m_CancelCalls.end(), nPacket));
}

}  // namespace QRX::test
