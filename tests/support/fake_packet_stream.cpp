#include "tests/support/fake_packet_stream.h"

#include <algorithm>

namespace QRX::test {

void CFakePacketStream::RequestPacket(CPacketId nPacket)
{
    std::lock_guard hold(m_Mutex);
    const uint32_t n = nPacket.Get();
    m_RequestCalls.push_back(n);
    if (std::find(m_Queue.begin(), m_Queue.end(), n) != m_Queue.end())
        return;
    m_CancelList.erase(n);
    m_Queue.push_back(n);
    m_Status[n] = kStatusRequested;
}

void CFakePacketStream::CancelPacket(CPacketId nPacket)
{
    std::lock_guard hold(m_Mutex);
    const uint32_t n = nPacket.Get();
    m_CancelCalls.push_back(n);
    m_Queue.erase(std::remove(m_Queue.begin(), m_Queue.end(), n), m_Queue.end());
    m_CancelList.insert(n);
}

int32_t CFakePacketStream::GetPacketStatus(CPacketId nPacket)
{
    std::lock_guard hold(m_Mutex);
    const auto it = m_Status.find(nPacket.Get());
    return it == m_Status.end() ? kStatusUnknown : it->second;
}

void CFakePacketStream::SetPacketStatus(CPacketId nPacket, int32_t nStatus)
{
    std::lock_guard hold(m_Mutex);
    if (nStatus == kStatusUnknown)
        m_Status.erase(nPacket.Get());
    else
        m_Status[nPacket.Get()] = nStatus;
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
    return static_cast<size_t>(std::count(m_CancelCalls.begin(), m_CancelCalls.end(), nPacket));
}

}  // namespace QRX::test
