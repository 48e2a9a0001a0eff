#pragma once

// The HTTP side of a version 2 connection: opening the down link (side 0, GET) and the up link (side 1,
// POST) through the HTTP core with the header text of the protocol, the time-limited send, the status
// table, polling, reading bytes, and the framing of packets on the down link.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/http/http_core.h"

struct QRXcnetConnection;

constexpr int32_t kQRXcnetDownLink = 0;
constexpr int32_t kQRXcnetUpLink = 1;

// The header words of the down link: the top 8 bits are the command, the low 24 the length.
constexpr uint32_t kQRXnetPacket = 0;
constexpr uint32_t kQRXnetChunkedPacket = 1;
constexpr uint32_t kQRXnetChunk = 2;
// Header texts above this are refused (41) rather than cut mid-line.
constexpr size_t kQRXcnetMaxHeaderText = 2048;

// What composes the header text of one request.
struct SQRXcnetHeaderParts {
    std::string maxAge;       // "TSRY Client Max Age"
    std::string expire;       // "TSRY Client Expire"
    std::string host;         // the Host value: host, or host:port unless the port is 80
    bool bHostLine = true;    // else "Content-length"
    uint32_t nBodyLength = 0;
    std::string userAgent;    // configuration code 43
    std::string extraPart;    // "\r\n" and the connection's extra headers, or empty
    std::string contentType;  // "TSRY Client Content Type", "image/gif" by default
    std::string basic;        // Base64 of "user:password", or empty
};
// The text as the server receives it; empty when it would pass kQRXcnetMaxHeaderText.
std::string QRXcnetComposeHeaders(const SQRXcnetHeaderParts& parts);
// The request object: "<path>?<connection id>,5,<polling>".
std::string QRXcnetRequestAddress(const std::string& serverPath, uint64_t nConnectionId, bool bPolling);

int32_t QRXcnetConnectToServer(QRXcnetConnection* pConnection, int32_t nSide, const uint8_t* pBody, uint32_t nBodyLength);
// Aborts a transfer still running on the side, then closes its request and connection.
void QRXcnetDisconnect(QRXcnetConnection* pConnection, int32_t nSide);
void QRXcnetDisconnectAll(QRXcnetConnection* pConnection);
int32_t QRXcnetQueryStatus(QRXcnetConnection* pConnection, int32_t nSide);
int32_t QRXcnetPollServer(QRXcnetConnection* pConnection);
// Bytes read (at most 8192 per core read when a stop flag is given), or -1.
int32_t QRXcnetRecvData(QRXcnetConnection* pConnection, int32_t nSide, uint8_t* pBuffer, int32_t nCount,
                        const std::atomic<bool>* pbStop);
int32_t QRXcnetRecvRawPacket(QRXcnetConnection* pConnection, uint8_t** ppPacket, int32_t* pnLength,
                             const std::atomic<bool>* pbStop);
int32_t QRXcnetSendRawPacket(QRXcnetConnection* pConnection, const uint8_t* pPacket, int32_t nLength);

// Where the framing of the down link takes its bytes: a connection's down link, or memory when the
// framing is fuzzed.
struct SQRXcnetDownLinkSource {
    // Reads nCount bytes, fewer only at the end of the body or once *pbStop is set; -1 on a broken link.
    std::function<int32_t(uint8_t* pBuffer, int32_t nCount, const std::atomic<bool>* pbStop)> read;
    // Waits for the next polled answer: 0, or its error. Asked only while *pbPolling is set.
    std::function<int32_t()> poll;
    const std::atomic<bool>* pbPolling = nullptr;
    const std::atomic<bool>* pbConnectionStop = nullptr;
};
// QRXcnetRecvRawPacket over a source (both flags must be set).
int32_t QRXcnetReadFramedPacket(const SQRXcnetDownLinkSource& source, uint8_t** ppPacket, int32_t* pnLength,
                                const std::atomic<bool>* pbStop);

// Sends the side's open request on the calling thread; nLimitMs bounds the send and the status (0: the
// request's own limits). Worker results: 0 failed, 1 sent and its status readable, 2 past the time
// limit (the transfer is ended; the caller closes the request), 3 the server's authority is unknown,
// 4 the server asks for a client certificate.
int32_t QRXcnetHttpSendRequest(QRXcnetConnection* pConnection, int32_t nSide, const std::string& headers,
                               const uint8_t* pBody, uint32_t nBodyLength, uint32_t nLimitMs);

// The provisional connection identifier: the host's IPv4 address in the upper half, a counter and the
// millisecond clock in the lower. False, with nothing changed, when the host has no such address.
bool QRXcnetMakeClientId(QRXcnetConnection* pConnection);
