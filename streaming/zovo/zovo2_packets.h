#pragma once

// The packets of the version 2 protocol, built and read with every length checked against the bytes
// received (in 64 bits), so that a server's lengths never steer a copy. Multi-byte fields are
// little-endian; every packet starts with {u32 total length, u64 client identifier, u32 type}.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error_codes.h"

namespace QRX::SDK::zovo2 {

constexpr uint32_t kTypeOpen = 0;
constexpr uint32_t kTypeRequest = 2;
constexpr uint32_t kTypeAccepted = 3;
constexpr uint32_t kTypeBlocks = 4;
constexpr uint32_t kTypeKeepAlive = 6;
constexpr uint32_t kTypeRefused = 7;
constexpr uint32_t kTypeAcceptedWithOpacity = 8;

constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kRequestFixedSize = 32;
// A request batch fills at most this many bytes of identifiers (2040 of them), cancels first.
constexpr uint32_t kIdBudget = 8160;
constexpr uint32_t kSendBufferSize = 8193;
// The longest "zovo:" form of a "veriv:" URL.
constexpr size_t kMaxRewrittenUrl = 259;

struct SPacketHeader {
    uint32_t nLength = 0;
    uint64_t nClientId = 0;
    uint32_t nType = 0;
};

// False when fewer than 16 bytes arrived or the total length is not the number received.
bool ReadHeader(const uint8_t* pPacket, uint64_t nReceived, SPacketHeader& header);

// The open packet of a URL: header, the byte 1, the URL's UTF-8 ("veriv:" written as "zovo:") and its
// NUL, zero-filled to the UTF-8 length of the URL passed in + 18. 41 when the rewritten URL is too
// long, 0 otherwise.
int32_t BuildOpenPacket(const std::string& utf8Url, std::vector<uint8_t>& packet);

struct SOpenReply {
    uint32_t nType = 0;
    uint64_t nClientId = 0;
    std::vector<uint8_t> header;
    std::vector<uint8_t> opacityHeader;  // type 8 only
    uint8_t nReason = 0;                 // type 7 only
};
// 0, or 9 ("Packet type is illegal") for a type that is not 3, 7 or (when allowed) 8, or for any length
// that runs past the bytes received.
int32_t ParseOpenReply(const uint8_t* pPacket, uint64_t nReceived, bool bOpacityAllowed, SOpenReply& reply);

// The error of a refusal reason: 0 → 43, 1 → 2, 5 → 62, any other → 44.
QRXError RefusalError(uint8_t nReason);

struct SBlock {
    uint32_t nId = 0;
    const uint8_t* pData = nullptr;  // inside the packet
    uint32_t nLength = 0;
};
// The k entries of a blocks packet; false (nothing taken) when any count or length runs past the end.
bool ParseBlocks(const uint8_t* pPacket, uint64_t nReceived, std::vector<SBlock>& blocks);

// Writes a request packet into pBuffer (at least 32 + 4 × (cancels + requests) bytes): header (length,
// client identifier, type 2), sequence number, 0, the cancels and the requests. Returns its length.
uint32_t WriteRequestPacket(uint8_t* pBuffer, uint64_t nClientId, uint64_t nSequence, const std::vector<uint32_t>& cancels,
                            const std::vector<uint32_t>& requests);

}  // namespace QRX::SDK::zovo2
