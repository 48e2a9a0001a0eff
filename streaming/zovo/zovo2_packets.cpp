/*
 * Encodes and decodes the version 2 packets with little-endian helpers. Every length read from a
 * packet is checked against the received byte count in 64-bit arithmetic before the bytes it
 * covers are touched. ReadHeader is the common gate for the parsers, so a packet whose
 * total-length field disagrees with what arrived is rejected. BuildOpenPacket sizes its own
 * vector, while WriteRequestPacket relies on the caller for the buffer's size.
 */
#include "streaming/zovo/zovo2_packets.h"

#include <cstring>

namespace QRX::SDK::zovo2 {

namespace {

uint64_t Read(const uint8_t* p, int nBytes)
{
    uint64_t nValue = 0;
    // The bytes are assembled from the highest down, so {0x10, 0x00, 0x00, 0x00} reads as 16.
    for (int i = nBytes - 1; i >= 0; --i)
        nValue = nValue << 8 | p[i];
    return nValue;
}

void Write(uint8_t* p, uint64_t nValue, int nBytes)
{
    // The low byte is written first, and bits beyond nBytes are dropped: 0x100000005 written in 4
    // bytes becomes 05 00 00 00.
    for (int i = 0; i < nBytes; ++i)
        p[i] = static_cast<uint8_t>(nValue >> (8 * i));
}

bool StartsWithNoCase(const std::string& text, const char* pszPrefix)
{
    const size_t nLength = std::strlen(pszPrefix);
    if (text.size() < nLength)
        return false;
    for (size_t i = 0; i < nLength; ++i) {
        // pszPrefix must be given in lower case, because only the text's characters are folded.
        if (std::tolower(static_cast<unsigned char>(text[i])) != pszPrefix[i])
            return false;
    }
    return true;
}

}  // namespace

bool ReadHeader(const uint8_t* pPacket, uint64_t nReceived, SPacketHeader& header)
{
    if (pPacket == nullptr || nReceived < kHeaderSize)
        return false;
    header.nLength = static_cast<uint32_t>(Read(pPacket, 4));
    header.nClientId = Read(pPacket + 4, 8);
    header.nType = static_cast<uint32_t>(Read(pPacket + 12, 4));
    // The fields are filled before the comparison, so header holds them even when a length
    // mismatch returns false.
    return header.nLength == nReceived;
}

int32_t BuildOpenPacket(const std::string& utf8Url, std::vector<uint8_t>& packet)
{
    std::string text = utf8Url;
    // "veriv:" has six characters and "zovo:" five, so the rewritten text is one byte shorter than
    // the URL passed in.
    if (StartsWithNoCase(text, "veriv:")) {
        text = "zovo:" + text.substr(6);
        if (text.size() > kMaxRewrittenUrl)
            return 41;
    }
    // The size comes from the URL passed in, not the rewritten text. For "veriv:a" (7 bytes) the
    // packet is 25 bytes: "zovo:a" fills bytes 17 to 22, and bytes 23 and 24 stay zero, one of
    // them serving as the NUL.
    const size_t nTotal = utf8Url.size() + 18;
    if (nTotal > 0xFFFFFFFFu)
        return 41;
    packet.assign(nTotal, 0);
    Write(packet.data(), nTotal, 4);
    Write(packet.data() + 12, kTypeOpen, 4);
    packet[16] = 1;
    std::memcpy(packet.data() + 17, text.data(), text.size());
    return 0;
}

int32_t ParseOpenReply(const uint8_t* pPacket, uint64_t nReceived, bool bOpacityAllowed, SOpenReply& reply)
{
    constexpr int32_t kIllegal = 9;
    SPacketHeader header;
    if (!ReadHeader(pPacket, nReceived, header))
        return kIllegal;
    // The reset happens only after the header passes, so a packet that fails it leaves reply as it
    // was.
    reply = SOpenReply();
    reply.nType = header.nType;
    reply.nClientId = header.nClientId;
    const uint8_t* pBody = pPacket + kHeaderSize;
    const uint64_t nBody = nReceived - kHeaderSize;
    if (header.nType == kTypeRefused) {
        if (nBody < 1)
            return kIllegal;
        reply.nReason = pBody[0];
        return 0;
    }
    if (header.nType == kTypeAccepted) {
        // An accepted body is one leading byte (not read), a 2-byte header length and the header.
        // A 3-byte body with length 0 yields an empty header, which OpenInternal then rejects.
        if (nBody < 3)
            return kIllegal;
        const uint64_t n = Read(pBody + 1, 2);
        // n is at most 65535 and nBody is 64-bit, so the sum cannot wrap.
        if (3 + n > nBody)
            return kIllegal;
        reply.header.assign(pBody + 3, pBody + 3 + n);
        return 0;
    }
    // A type 8 reply to a stream that does not accept opacity falls through and is rejected like
    // an unknown type.
    if (header.nType == kTypeAcceptedWithOpacity && bOpacityAllowed) {
        if (nBody < 5)
            return kIllegal;
        const uint64_t n = Read(pBody + 1, 2);
        // The header's length comes first, then the opacity header's, whose bytes follow the
        // header's. For example, n = 4 and m = 2 need a body of at least 11 bytes.
        const uint64_t m = Read(pBody + 3, 2);
        if (5 + n + m > nBody)
            return kIllegal;
        reply.header.assign(pBody + 5, pBody + 5 + n);
        reply.opacityHeader.assign(pBody + 5 + n, pBody + 5 + n + m);
        return 0;
    }
    return kIllegal;
}

QRXError RefusalError(uint8_t nReason)
{
    switch (nReason) {
    case 0:
        return QRX_ERROR_SERVER;
    case 1:
        return QRX_ERROR_FILE_OPEN_FAILED;
    case 5:
        return QRX_ERROR_ZOVO_VERSION_INCOMPATIBLE;
    default:
        return QRX_ERROR_UNKNOWN;
    }
}

bool ParseBlocks(const uint8_t* pPacket, uint64_t nReceived, std::vector<SBlock>& blocks)
{
    blocks.clear();
    SPacketHeader header;
    // Beyond the header, the packet must be of the blocks type and hold its 2-byte block count.
    if (!ReadHeader(pPacket, nReceived, header) || header.nType != kTypeBlocks || nReceived < kHeaderSize + 2)
        return false;
    const uint64_t nCount = Read(pPacket + kHeaderSize, 2);
    uint64_t nOffset = kHeaderSize + 2;
    for (uint64_t i = 0; i < nCount; ++i) {
        // Each entry is a 4-byte identifier, a 4-byte length and that many bytes. An entry that
        // overruns empties the list, so a caller never acts on part of a packet. Bytes after the
        // last entry are ignored.
        if (nOffset + 8 > nReceived) {
            blocks.clear();
            return false;
        }
        SBlock block;
        block.nId = static_cast<uint32_t>(Read(pPacket + nOffset, 4));
        block.nLength = static_cast<uint32_t>(Read(pPacket + nOffset + 4, 4));
        nOffset += 8;
        if (nOffset + block.nLength > nReceived) {
            blocks.clear();
            return false;
        }
        // pData points into the caller's packet, so a block is usable only while that packet
        // lives.
        block.pData = pPacket + nOffset;
        nOffset += block.nLength;
        blocks.push_back(block);
    }
    return true;
}

uint32_t WriteRequestPacket(uint8_t* pBuffer, uint64_t nClientId, uint64_t nSequence, const std::vector<uint32_t>& cancels,
                            const std::vector<uint32_t>& requests)
{
    // The 28 bytes of header, sequence and zero field, plus the two 2-byte counts, make the 32
    // fixed bytes. For example, 1 cancel and 2 requests give 32 + 12 = 44 bytes.
    const auto nLength = static_cast<uint32_t>(kRequestFixedSize + 4 * (cancels.size() + requests.size()));
    Write(pBuffer, nLength, 4);
    Write(pBuffer + 4, nClientId, 8);
    Write(pBuffer + 12, kTypeRequest, 4);
    Write(pBuffer + 16, nSequence, 8);
    Write(pBuffer + 24, 0, 4);
    uint8_t* p = pBuffer + 28;
    // The counts have 2 bytes each; SendRequestBatch keeps a batch to 2040 identifiers through
    // kIdBudget.
    Write(p, cancels.size(), 2);
    p += 2;
    for (uint32_t nId : cancels) {
        Write(p, nId, 4);
        p += 4;
    }
    Write(p, requests.size(), 2);
    p += 2;
    for (uint32_t nId : requests) {
        Write(p, nId, 4);
        p += 4;
    }
    return nLength;
}

}  // namespace QRX::SDK::zovo2
