#pragma once

// The request side of a stream whose bytes arrive as numbered packets (blocks) from a server. Format
// readers ask for packets by number and learn about arrivals through their file's ReceivedBlock; they
// never see the transport. Header-only, and it includes nothing above runtime/, so that readers and
// test doubles can use it without linking the streaming layer.

#include <cstdint>

#include "runtime/io_stream.h"
#include "runtime/packet_id.h"

namespace QRX::SDK {

class PacketIOStream : public CIOStream {
public:
    // Status of a packet in the stream's status list.
    static constexpr int32_t kStatusUnknown = 0;
    static constexpr int32_t kStatusRequested = 1;

    PacketIOStream() = default;
    ~PacketIOStream() override = default;

    bool IsPacketStream() override { return true; }

    // Under the request lock: nothing when the packet is already queued; otherwise it leaves the
    // cancel list and joins the request queue.
    virtual void RequestPacket(CPacketId nPacket) = 0;
    // The packet leaves the request queue and joins the cancel list unless it is already there.
    virtual void CancelPacket(CPacketId nPacket) = 0;
    // kStatusUnknown or kStatusRequested (requested and not yet arrived).
    virtual int32_t GetPacketStatus(CPacketId nPacket) = 0;
    // kStatusUnknown drops the packet from the status list.
    virtual void SetPacketStatus(CPacketId nPacket, int32_t nStatus) = 0;
    // The request state (queue, cancel list, status list) stays unchanged between the two calls.
    virtual void LockRequests() = 0;
    virtual void UnlockRequests() = 0;
    // The protocol version of the connection (2 or 3).
    virtual int32_t GetProtocolVersion() { return 2; }
};

// Holds a packet stream's request lock for a scope.
class CPacketRequestLock {
public:
    explicit CPacketRequestLock(PacketIOStream& stream) : m_Stream(stream) { m_Stream.LockRequests(); }
    ~CPacketRequestLock() { m_Stream.UnlockRequests(); }
    CPacketRequestLock(const CPacketRequestLock&) = delete;
    CPacketRequestLock& operator=(const CPacketRequestLock&) = delete;

private:
    PacketIOStream& m_Stream;
};

}  // namespace QRX::SDK
