/*
 * Keeps a concurrent hash list of request status per packet, and the mutex that holds deliveries
 * off while the file object purges its cache. A missing entry reads as unknown, so only other
 * statuses need an entry. The server-text queries all answer that the type is unsupported.
 */
#include "runtime/packet_io_stream.h"

namespace QRX::SDK {

namespace {

CError NotSupported()
{
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

}  // namespace

PacketIOStream::PacketIOStream() : CMemoryIOStream(true), m_pStatusList(std::make_unique<CStatusList>()) {}

PacketIOStream::~PacketIOStream() = default;

uint32_t PacketIOStream::GetPacketStatus(const CPacketId& nPacket)
{
    CStatusList::read_accessor acc;
    // The read accessor holds the found entry while its status is read; a missing entry counts as
    // kStatusUnknown and is not created.
    return m_pStatusList->find(acc, nPacket) ? acc->Get() : kStatusUnknown;
}

void PacketIOStream::ResetPacketStatus(uint32_t nStatus)
{
    m_pStatusList->ForEachInOrder([nStatus](const CStatusList::Item_T& item) {
        if (item.Get() == nStatus)
            item.Set(kStatusUnknown);
    });
}

void PacketIOStream::SetPacketStatus(const CPacketId& nPacket, uint32_t nStatus)
{
    if (nStatus == kStatusUnknown) {
        (void)m_pStatusList->erase(nPacket);
        return;
    }
    CStatusList::write_accessor acc;
    // insert holds the entry whether it made it or found it; it comes back empty only when no entry
    // could be made, and then the status cannot be kept.
    (void)m_pStatusList->insert(acc, nPacket);
    if (!acc.empty())
        acc->Set(nStatus);
}

bool PacketIOStream::MarkPacketRequested(const CPacketId& nPacket)
{
    CStatusList::write_accessor acc;
    const bool bInserted = m_pStatusList->insert(acc, nPacket);
    if (acc.empty())
        return false;
    // An entry already present is claimed only when a reset left it at kStatusUnknown; a requested
    // or received packet returns false, so it is not asked for twice.
    if (!bInserted && acc->Get() != kStatusUnknown)
        return false;
    acc->Set(kStatusRequested);
    return true;
}

void PacketIOStream::Lock()
{
    m_DeliveryMutex.Lock();
}

void PacketIOStream::Unlock()
{
    m_DeliveryMutex.Unlock();
}

bool PacketIOStream::TryLock()
{
    return m_DeliveryMutex.TryLock();
}

CError PacketIOStream::GetStatistics(QRXFileStatistics& /*statistics*/)
{
    return NotSupported();
}

CError PacketIOStream::GetMetaData(QRXFileMetaData& /*metaData*/)
{
    return NotSupported();
}

CError PacketIOStream::GetRPCData(QRXRPCData*& /*pRpc*/)
{
    return NotSupported();
}

}  // namespace QRX::SDK
