#pragma once

// The packet index box: for every packet of a code stream, its length, data length, header offset
// and data offset, each stored in the fewest bytes its largest value needs, so that a reader fetches
// the entry of packet n with one seek and a few byte reads. It is kept in a stream of its owner's
// choosing, outside the box tree.
//
// Stored form (most significant byte first): box header ('jP  '), magic 'j2_ ', version, packet
// count, modification time, the two 32-bit maxima, the two 64-bit maxima, the four widths, then the
// entries.

#include <cstdint>
#include <memory>

#include "jp2/boxes/box.h"

namespace QRX::JPC {
class CJPC;
class CPacket;
}  // namespace QRX::JPC

namespace QRX::JP2 {

class CExtIndexBox : public SDK::CBox {
public:
    static constexpr uint32_t kMagic = SDK::MakeBoxType("j2_ ");
    static constexpr uint32_t kVersion = 4;

    CExtIndexBox();

    void UpdateLength() override;  // 12: header and magic word
    // Reads the box up to its first entry. 87 for another magic word, a version below 2, or a width
    // its field cannot hold (above 4 for a 32-bit field, above 8 for a 64-bit one).
    [[nodiscard]] virtual CError ReadIndex(CIOStream& stream);
    // Writes the whole box for the code stream's packets at the stream's position; 48 when the code
    // stream has fewer packets than it counts.
    [[nodiscard]] virtual CError WriteIndex(JPC::CJPC& codeStream, CIOStream& stream);
    // The entry of packet n, or null (beyond the entries, or a failed read).
    [[nodiscard]] virtual std::unique_ptr<JPC::CPacket> ReadEntry(uint32_t nPacket, CIOStream& stream);

    // Bytes the value needs: 0 for 0.
    static uint8_t WidthOf(uint64_t nMaximum);

    uint32_t m_nMagic = kMagic;
    uint32_t m_nVersion = kVersion;
    uint32_t m_nPackets = 0;
    uint32_t m_nModificationTime = 0;
    uint32_t m_nMaxLength = 0;
    uint32_t m_nMaxDataLength = 0;
    uint64_t m_nMaxHeaderOffset = 0;
    uint64_t m_nMaxDataOffset = 0;
    uint8_t m_nLengthWidth = 0;
    uint8_t m_nDataLengthWidth = 0;
    uint8_t m_nHeaderOffsetWidth = 0;
    uint8_t m_nDataOffsetWidth = 0;
    uint32_t m_nEntrySize = 0;
    int64_t m_nEntriesPosition = 0;
};

}  // namespace QRX::JP2
