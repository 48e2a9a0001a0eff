#pragma once

#include <cstdint>

namespace QRX {

// The number of a block, packet or precinct: the key of the block caches and of streamed requests.
// 0xFFFFFFFF names nothing.
class CPacketId {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    constexpr CPacketId() = default;
    constexpr CPacketId(uint32_t nID) : m_nID(nID) {}

    constexpr uint32_t Get() const { return m_nID; }

    constexpr bool operator==(const CPacketId& other) const { return m_nID == other.m_nID; }
    constexpr bool operator<(const CPacketId& other) const { return m_nID < other.m_nID; }

private:
    uint32_t m_nID = kNone;
};

}  // namespace QRX
