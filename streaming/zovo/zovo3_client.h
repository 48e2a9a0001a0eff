#pragma once

// The ZOVO version 3 client. So far only its packets are here: the open response, the block packet and
// the error packet that the server's response bodies carry back to back. The client itself (open,
// reconnection, request queue, response parsing) and its download scheduler are still to come.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/io_stream.h"
#include "runtime/wide_text.h"

struct QRXRPCData;

namespace QRX::SDK {

class CZOVO3Client {
public:
    class CPacket;
    class COpenResponsePacket;
    class CGetResponsePacket;
    class CErrorResponsePacket;

    // What the client reports to its stream, on the download workers' threads.
    class IZOVO3ClientApp {
    public:
        virtual ~IZOVO3ClientApp() = default;
        // A block arrived; the data is valid only during the call.
        virtual void OnBlockReceived(uint32_t nBlock, const void* pData, uint32_t nLength) = 0;
        // A requested block will not arrive from this request.
        virtual void OnBlockFailed(uint32_t nBlock, uint32_t nErrorCode) = 0;
    };

    // A dataset URL taken apart for the request addresses. Nothing is escaped or unescaped.
    struct SAddress {
        CWideText protocol;   // "http://" for "zovo:", else "https://"
        CWideText host;
        CWideText moduleUrl;  // protocol and host; the virtual directory and "zovo3.dll" join it on open
        CWideText layer;
        CWideText layerSuffix;  // "|first" or "|first|second", empty for a plain layer
        bool bSecure = false;
        bool bPlainLayer = true;
    };

    static constexpr uint32_t kMaxBlocksPerRequest = 50;

    // The texts of the error packet's codes 0 to 5; others are named by their number.
    static CWideText ErrorCodeText(uint32_t nCode);
    // False when the URL has no "//" or no path after its host.
    static bool ParseUrl(const CWideText& url, SAddress& address);
    static CWideText OpenAddress(const SAddress& address, const CWideText& virtualDirectory);
    // The module URL then ends in "zovo3.dll"; the ids go as "12,13,40".
    static CWideText BlockAddress(const SAddress& address, uint64_t nClientId, const std::vector<uint32_t>& ids);
    // The blocks per request after a file object asks for nRequested (0 changes nothing).
    static uint32_t NextBlocksPerRequest(uint32_t nCurrent, uint32_t nRequested, uint32_t nMaximum = kMaxBlocksPerRequest);
};

// The header every packet starts with: magic "mo", a type byte, and five bytes not interpreted. Every
// field is little-endian. A Parse that fails may have moved the stream; callers seek back.
class CZOVO3Client::CPacket {
public:
    static constexpr uint16_t kMagic = 0x6F6D;
    static constexpr uint32_t kTypeOpen = 0;
    static constexpr uint32_t kTypeBlock = 3;
    static constexpr uint32_t kTypeError = 4;

    explicit CPacket(uint32_t nType) : m_nExpectedType(nType) {}
    virtual ~CPacket() = default;
    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;

    // False on a short read, a wrong magic or type, or a length beyond the bytes the stream holds.
    virtual bool Parse(CIOStream& stream);

    uint32_t m_nType = 0;
    uint8_t m_nSpare = 0;
    uint32_t m_nReserved = 0;

protected:
    const uint32_t m_nExpectedType;
};

class CZOVO3Client::COpenResponsePacket : public CPacket {
public:
    static constexpr uint32_t kRpcLength = 736;

    COpenResponsePacket() : CPacket(kTypeOpen) {}
    ~COpenResponsePacket() override;
    bool Parse(CIOStream& stream) override;

    uint64_t m_nClientId = 0;
    std::vector<uint8_t> m_Header;
    uint32_t m_nDatasetKind = 3;
    CWideText m_Statistics;
    CWideText m_MetaData;
    QRXRPCData* m_pRpc = nullptr;  // owned; null without a record
};

class CZOVO3Client::CGetResponsePacket : public CPacket {
public:
    CGetResponsePacket() : CPacket(kTypeBlock) {}
    bool Parse(CIOStream& stream) override;

    uint32_t m_nBlockId = 0;
    std::vector<uint8_t> m_Data;
};

class CZOVO3Client::CErrorResponsePacket : public CPacket {
public:
    static constexpr uint32_t kNoSession = 0;
    static constexpr uint32_t kInvalidBlock = 2;

    CErrorResponsePacket() : CPacket(kTypeError) {}
    bool Parse(CIOStream& stream) override;

    uint32_t m_nErrorCode = 0;
    uint32_t m_nBlockId = 0;
};

}  // namespace QRX::SDK
