/*
 * Writes and reads the packet index box. WriteIndex walks a code stream's packets twice: first to
 * find the largest length, data length and both offsets, then to write each packet's four fields
 * in the byte widths those maxima need. ReadIndex reads the header, maxima and widths, and records
 * where the entries begin and how long each one is. ReadEntry then seeks straight to one packet's
 * entry, so it needs a prior successful ReadIndex or WriteIndex on the same stream.
 */
#include "jp2/boxes/packet_index_box.h"

#include <bit>
#include <sys/stat.h>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet.h"
#include "runtime/io_stream.h"
#include "runtime/path_rules.h"

namespace QRX::JP2 {

namespace {

using QRX::detail::StreamFailure;

// Writes the low nWidth bytes of the value, high byte first: 0x1234 at width 3 gives 00 12 34, and
// width 0 writes nothing.
bool WriteField(CIOStream& stream, uint64_t nValue, uint8_t nWidth)
{
    for (int i = nWidth - 1; i >= 0; --i) {
        const auto nByte = static_cast<uint8_t>(nValue >> (8 * i));
        if (!stream.WriteMSB(nByte))
            return false;
    }
    return true;
}

// The inverse of WriteField: width 0 yields 0 without reading, and each byte read shifts the value
// one byte left.
bool ReadField(CIOStream& stream, uint8_t nWidth, uint64_t& nValue)
{
    nValue = 0;
    for (uint8_t i = 0; i < nWidth; ++i) {
        uint8_t nByte = 0;
        if (!stream.ReadMSB(nByte))
            return false;
        nValue = (nValue << 8) | nByte;
    }
    return true;
}

// Seconds since 1970 of the last write of the code stream's own file; 0 when it cannot be had.
uint32_t ModificationTime(CIOStream* pStream)
{
    if (pStream == nullptr)
        return 0;
    struct stat status {};
    // A failed stat gives 0, like a missing stream; the seconds are cut to 32 bits.
    if (::stat(QRX::detail::ToPosixPath(pStream->GetName()).c_str(), &status) != 0)
        return 0;
    return static_cast<uint32_t>(status.st_mtime);
}

}  // namespace

CExtIndexBox::CExtIndexBox() : SDK::CBox(SDK::MakeBoxType("jP  ")) {}

void CExtIndexBox::UpdateLength()
{
    // Only the header and magic are counted; the fields and entries that WriteIndex writes after
    // them are not part of this length.
    m_nBoxLength = 12;
}

uint8_t CExtIndexBox::WidthOf(uint64_t nMaximum)
{
    // Rounds the bit count up to whole bytes: 300 has bit_width 9, so (9+7)/8 = 2; 255 gives 1; 0
    // gives 0, which makes its field take no bytes.
    return static_cast<uint8_t>((std::bit_width(nMaximum) + 7) / 8);
}

CError CExtIndexBox::ReadIndex(CIOStream& stream)
{
    QRX_RETURN_IF_FAILED(SDK::CBox::Parse(nullptr, stream), "QRX::JP2::CExtIndexBox::ReadIndex", u"Reading the header");
    if (!stream.ReadMSB(m_nMagic))
        return StreamFailure(stream);
    if (m_nMagic != kMagic)
        return CError(QRX_ERROR_FILE_INVALID);
    m_bPresent = true;
    if (!stream.ReadMSB(m_nVersion))
        return StreamFailure(stream);
    if (m_nVersion < 2)
        return CError(QRX_ERROR_FILE_INVALID);
    if (!stream.ReadMSB(m_nPackets) || !stream.ReadMSB(m_nModificationTime) || !stream.ReadMSB(m_nMaxLength) ||
        !stream.ReadMSB(m_nMaxDataLength) || !stream.ReadMSB(m_nMaxHeaderOffset) || !stream.ReadMSB(m_nMaxDataOffset) ||
        !stream.ReadMSB(m_nLengthWidth) || !stream.ReadMSB(m_nDataLengthWidth) || !stream.ReadMSB(m_nHeaderOffsetWidth) ||
        !stream.ReadMSB(m_nDataOffsetWidth))
        return StreamFailure(stream);
    // A wider field than its value holds would shift the high bytes out and read another number.
    if (m_nLengthWidth > 4 || m_nDataLengthWidth > 4 || m_nHeaderOffsetWidth > 8 || m_nDataOffsetWidth > 8) {
        m_bPresent = false;
        return CError(QRX_ERROR_FILE_INVALID);
    }
    // Between 0 and 24 bytes; when every width is 0, each entry reads back as all zeros without
    // consuming bytes.
    m_nEntrySize = uint32_t{m_nLengthWidth} + m_nDataLengthWidth + m_nHeaderOffsetWidth + m_nDataOffsetWidth;
    m_nEntriesPosition = stream.Tell();
    if (m_nEntriesPosition < 0)
        return StreamFailure(stream);
    return CError();
}

std::unique_ptr<JPC::CPacket> CExtIndexBox::ReadEntry(uint32_t nPacket, CIOStream& stream)
{
    auto pPacket = std::make_unique<JPC::CPacket>(nPacket);
    // In 64 bits: an entry beyond 4 GiB of entries is still the right one.
    const int64_t nAt = m_nEntriesPosition + static_cast<int64_t>(uint64_t{m_nEntrySize} * nPacket);
    uint64_t nLength = 0, nDataLength = 0, nHeaderOffset = 0, nDataOffset = 0;
    // Any failed seek or field read gives null; a packet past the stored entries fails its read at
    // the stream's end.
    if (!stream.Seek(nAt, 0) || !ReadField(stream, m_nLengthWidth, nLength) ||
        !ReadField(stream, m_nDataLengthWidth, nDataLength) || !ReadField(stream, m_nHeaderOffsetWidth, nHeaderOffset) ||
        !ReadField(stream, m_nDataOffsetWidth, nDataOffset))
        return nullptr;
    pPacket->m_nLength = nLength;
    pPacket->m_nDataLength = nDataLength;
    pPacket->m_nOffset = nHeaderOffset;
    pPacket->m_nDataOffset = nDataOffset;
    pPacket->m_bPlaced = true;
    return pPacket;
}

CError CExtIndexBox::WriteIndex(JPC::CJPC& codeStream, CIOStream& stream)
{
    // The header carries the current box length, which UpdateLength sets to 12.
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(nullptr, stream), "QRX::JP2::CExtIndexBox::WriteIndex", u"Writing the header");
    m_nPackets = codeStream.GetNumPackets();
    m_nModificationTime = ModificationTime(codeStream.GetStream());
    if (!stream.WriteMSB(kMagic) || !stream.WriteMSB(kVersion) || !stream.WriteMSB(m_nPackets) ||
        !stream.WriteMSB(m_nModificationTime))
        return StreamFailure(stream);
    // Each call builds a fresh packet header owned by the returned pointer, so both passes fetch
    // every packet again.
    auto packetAt = [&codeStream](uint32_t n) { return std::unique_ptr<JPC::CPacket>(codeStream.GetPacketHeader(n)); };
    m_nMaxLength = m_nMaxDataLength = 0;
    m_nMaxHeaderOffset = m_nMaxDataOffset = 0;
    for (uint32_t n = 0; n < m_nPackets; ++n) {
        const std::unique_ptr<JPC::CPacket> pPacket = packetAt(n);
        if (pPacket == nullptr)
            return CError(QRX_ERROR_FILE_READ_WRITE);
        // The lengths are cast to 32 bits to match the 32-bit maxima that are stored; the offsets
        // stay 64-bit.
        m_nMaxLength = std::max(m_nMaxLength, static_cast<uint32_t>(pPacket->m_nLength));
        m_nMaxDataLength = std::max(m_nMaxDataLength, static_cast<uint32_t>(pPacket->m_nDataLength));
        m_nMaxHeaderOffset = std::max(m_nMaxHeaderOffset, pPacket->m_nOffset);
        m_nMaxDataOffset = std::max(m_nMaxDataOffset, pPacket->m_nDataOffset);
    }
    m_nLengthWidth = WidthOf(m_nMaxLength);
    m_nDataLengthWidth = WidthOf(m_nMaxDataLength);
    m_nHeaderOffsetWidth = WidthOf(m_nMaxHeaderOffset);
    m_nDataOffsetWidth = WidthOf(m_nMaxDataOffset);
    // Written in the same order ReadIndex reads them, after the packet count and time.
    if (!stream.WriteMSB(m_nMaxLength) || !stream.WriteMSB(m_nMaxDataLength) || !stream.WriteMSB(m_nMaxHeaderOffset) ||
        !stream.WriteMSB(m_nMaxDataOffset) || !stream.WriteMSB(m_nLengthWidth) || !stream.WriteMSB(m_nDataLengthWidth) ||
        !stream.WriteMSB(m_nHeaderOffsetWidth) || !stream.WriteMSB(m_nDataOffsetWidth))
        return StreamFailure(stream);
    m_nEntrySize = uint32_t{m_nLengthWidth} + m_nDataLengthWidth + m_nHeaderOffsetWidth + m_nDataOffsetWidth;
    // Recorded so that ReadEntry can find entries in this same stream right after writing.
    m_nEntriesPosition = stream.Tell();
    for (uint32_t n = 0; n < m_nPackets; ++n) {
        const std::unique_ptr<JPC::CPacket> pPacket = packetAt(n);
        if (pPacket == nullptr)
            return CError(QRX_ERROR_FILE_READ_WRITE);
        if (!WriteField(stream, pPacket->m_nLength, m_nLengthWidth) ||
            !WriteField(stream, pPacket->m_nDataLength, m_nDataLengthWidth) ||
            !WriteField(stream, pPacket->m_nOffset, m_nHeaderOffsetWidth) ||
            !WriteField(stream, pPacket->m_nDataOffset, m_nDataOffsetWidth))
            return StreamFailure(stream);
    }
    stream.Flush();
    return CError();
}

}  // namespace QRX::JP2
