#pragma once

// The stream of a remote dataset as format readers see it: its bytes are the dataset header, which the
// file object parses as it parses a local header, and the image data arrives as numbered packets (VAV
// blocks or JPEG 2000 packets) that the stream hands to the file's ReceivedBlock. Readers request and
// cancel packets here and never see the transport. It lives with the other byte streams, so that the
// file base, the format readers and test doubles use it without the streaming layer, which implements
// it over the ZOVO protocols.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/error.h"
#include "runtime/hash_list.h"
#include "runtime/memory_stream.h"
#include "runtime/mutex.h"
#include "runtime/packet_id.h"

struct QRXFileStatistics;
struct QRXFileMetaData;
struct QRXRPCData;

namespace QRX::SDK {

class PacketIOStream : public CMemoryIOStream {
public:
    // Status of a packet identifier. An identifier without an entry reads as kStatusUnknown.
    static constexpr uint32_t kStatusUnknown = 0;    // not requested
    static constexpr uint32_t kStatusRequested = 1;  // a reply is awaited
    static constexpr uint32_t kStatusReceived = 2;   // handed to the file object

    class CPacketStatus {
    public:
        CPacketStatus() = default;
        CPacketStatus(const CPacketStatus& other) : m_nStatus(other.Get()) {}
        CPacketStatus& operator=(const CPacketStatus& other)
        {
            Set(other.Get());
            return *this;
        }

        uint32_t Get() const { return m_nStatus.load(std::memory_order_relaxed); }
        // Const because the ordered walk of a reset reaches items without their bucket lock.
        void Set(uint32_t nStatus) const { m_nStatus.store(nStatus, std::memory_order_relaxed); }

    private:
        mutable std::atomic<uint32_t> m_nStatus{kStatusUnknown};
    };

    class CStatusList : public HashList_T<CPacketId, CPacketStatus, ItemsDefaultHash_T<CPacketId>> {
    public:
        CStatusList() : HashList_T(10) {}
    };

    PacketIOStream();
    ~PacketIOStream() override;

    bool IsPacketStream() override { return true; }
    // The ZOVO streams drain their receive queue here.
    void ProcessReceivedPackets() override {}

    // ---- Requests, as the transport implements them ----
    virtual void RequestPacket(const CPacketId& nPacket) = 0;
    virtual void CancelPacket(const CPacketId& nPacket) = 0;
    virtual void RequestPackets(const std::vector<uint32_t>& packets) = 0;
    virtual void CancelPackets(const std::vector<uint32_t>& packets) = 0;

    // ---- The status list ----
    // Creates no entry.
    virtual uint32_t GetPacketStatus(const CPacketId& nPacket);
    // Every entry whose status is nStatus gets kStatusUnknown; the entries stay.
    virtual void ResetPacketStatus(uint32_t nStatus);
    // kStatusUnknown erases the entry; any other value inserts it when needed.
    virtual void SetPacketStatus(const CPacketId& nPacket, uint32_t nStatus);
    // True when the packet has just become requested (new, or its status was kStatusUnknown).
    virtual bool MarkPacketRequested(const CPacketId& nPacket);

    // ---- The delivery mutex: deliveries against the file object's cache purges ----
    virtual void Lock();
    virtual void Unlock();
    virtual bool TryLock();

    // ---- What outside callers rely on; the ZOVO streams override these ----
    // Sends the requests queued since the last call.
    virtual CError SendRequests() { return CError(); }
    virtual bool IsConnected() { return true; }
    virtual bool IsPolling() { return false; }
    // 2 or 3 for the ZOVO streams.
    virtual int32_t GetProtocolVersion() { return 2; }
    virtual CError Reconnect() { return CError(); }
    // The server's texts about the dataset; a stream without them answers 120.
    virtual CError GetStatistics(QRXFileStatistics& statistics);
    virtual CError GetMetaData(QRXFileMetaData& metaData);
    // pRpc must be null; it receives a new record.
    virtual CError GetRPCData(QRXRPCData*& pRpc);
    virtual void SetNumBlocksToRequest(uint32_t /*nBlocks*/) {}

    // Entries of the status list, those that a reset left at kStatusUnknown included.
    uint64_t GetStatusEntryCount() const { return m_pStatusList->GetResidentCount(); }

private:
    std::unique_ptr<CStatusList> m_pStatusList;
    CMutex m_DeliveryMutex;
};

// Holds a packet stream's delivery mutex for a scope: no packet is delivered while the holder evicts.
class CPacketRequestLock {
public:
    explicit CPacketRequestLock(PacketIOStream& stream) : m_Stream(stream) { m_Stream.Lock(); }
    ~CPacketRequestLock() { m_Stream.Unlock(); }
    CPacketRequestLock(const CPacketRequestLock&) = delete;
    CPacketRequestLock& operator=(const CPacketRequestLock&) = delete;

private:
    PacketIOStream& m_Stream;
};

}  // namespace QRX::SDK
