#pragma once

// One version 2 connection to an image server: the down link (a long GET on whose body the server
// frames packets) and the up link (one POST per packet), the initial transfer that names the
// connection and exchanges the open packet and its answer, and the send and receive threads that keep
// it going, alive and rebuilt. The HTTP side is http_transport.h.
//
// Threads are never killed: destruction sets stop, aborts the blocked transfers and waits within its
// bounds; a thread that still runs after them keeps the record, which is then left allocated.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/http/http_core.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"

struct QRXcnetConnection;

// status 0: a packet arrived (QRXMemAlloc, the callback's from now on); 26: the connection was rebuilt,
// or its down link reopened, and frames may have been lost; pPacket points to the 64-bit client
// identifier from now on and nLength is 0; 19: lost for good.
using QRXcnetRecvCB = void (*)(uint8_t* pPacket, int32_t nLength, QRXcnetConnection* pConnection, void* pUserData,
                               int32_t nStatus);
// status 0 sent, 18 failed; pPacket and pUserData as given to QRXcnetSendPacket.
using QRXcnetSentCB = void (*)(int32_t nStatus, const uint8_t* pPacket, void* pUserData);

struct QRXcnetSendEntry {
    void* pUserData = nullptr;
    const uint8_t* pPacket = nullptr;  // the caller's; never freed here
    int32_t nLength = 0;
};

struct QRXcnetConnection {
    using HttpHandle = QRX::platform::http::HttpHandle;

    std::atomic<HttpHandle> hSendConn{0};
    std::atomic<HttpHandle> hSendResource{0};
    std::atomic<HttpHandle> hRecvConn{0};
    std::atomic<HttpHandle> hRecvResource{0};
    std::u16string host;  // brackets of an address literal kept, at most 258 characters
    uint32_t nPort = 80;
    bool bSecure = false;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bPolling{false};
    std::atomic<bool> bConnected{false};
    std::atomic<bool> bReconnecting{false};
    std::atomic<uint64_t> nConnectionId{0};
    std::atomic<uint64_t> nClientId{0};
    std::atomic<uint8_t> nServerVersion{0};

    QRX::CMutex sendQueueLock;
    QRXThread sendThread;
    std::atomic<QRXcnetSentCB> pfnSent{nullptr};
    std::deque<QRXcnetSendEntry> sendQueue;
    std::atomic<bool> bSendPending{false};
    std::atomic<int64_t> nLastSendMs{0};

    QRXThread recvThread;
    // Send and receive threads not yet at their end. The spawner counts a thread before it starts,
    // so destruction never takes a thread that has not begun its body for one that has ended.
    std::atomic<int> nThreadsInside{0};
    QRXThread initialTransferThread;
    std::atomic<QRXcnetRecvCB> pfnRecv{nullptr};
    std::atomic<void*> pUserData{nullptr};
    // The time-limited send runs on the calling thread, so no worker is ever held here.
    QRXThread requestWorker;

    std::u16string serverPath;
    std::u16string userName;  // both kept only when both are given
    std::u16string password;
    bool bHasCredentials = false;
    std::u16string extraHeaders;
    bool bHasExtraHeaders = false;
    std::string clientCertificate;  // a name of the certificate directory, under the certificate lock
    std::atomic<bool> bCertificateSettled{false};
    bool bCredentialsEntered = false;
    // "TSRY Client Connection Type" was 2 at the last opening of the down link: never switch to polling.
    bool bPollingForbidden = false;

    QRX::CMutex connectionLock;
    std::vector<uint8_t> openPacket;
    uint8_t answerDigest[16] = {};
    int32_t nAnswerLength = 0;
    int32_t nSendFailures = 0;
};

// ---- Creation and destruction ----
// The URL ("zovo://host[:port]/..." or "veriv://..."), the open packet, the receive callback and its
// data, the server path ("/zovo/zovo.dll"), credentials (both or neither), extra header lines and an
// out byte for the credentials-entered flag. On success the connection is connected and ppAnswer holds
// the server's answer to the open packet (QRXMemAlloc, the caller's); the threads are not started.
int32_t QRXcnetCreateProxyW(const char16_t* pszUrl, QRXcnetConnection** ppConnection, const uint8_t* pOpenPacket,
                            int32_t nOpenLength, uint8_t** ppAnswer, int32_t* pnAnswerLength, QRXcnetRecvCB pfnRecv,
                            void* pUserData, const char16_t* pszServerPath, const char16_t* pszUserName,
                            const char16_t* pszPassword, const char16_t* pszExtraHeaders, uint8_t* pbCredentialsEntered);
int32_t QRXcnetCreate(const char16_t* pszUrl, QRXcnetConnection** ppConnection, const uint8_t* pOpenPacket,
                      int32_t nOpenLength, uint8_t** ppAnswer, int32_t* pnAnswerLength, QRXcnetRecvCB pfnRecv,
                      void* pUserData, const char16_t* pszServerPath, const char16_t* pszExtraHeaders,
                      uint8_t* pbCredentialsEntered);
int32_t QRXcnetCreateDefaultPath(const char16_t* pszUrl, QRXcnetConnection** ppConnection, const uint8_t* pOpenPacket,
                                 int32_t nOpenLength, uint8_t** ppAnswer, int32_t* pnAnswerLength,
                                 QRXcnetRecvCB pfnRecv, void* pUserData, const char16_t* pszExtraHeaders,
                                 uint8_t* pbCredentialsEntered);
// Null is ignored. Returns false when a thread outlived the waits: the record is then left allocated.
bool QRXcnetDestroy(QRXcnetConnection* pConnection);

// Splits the host and port of a connection URL as creation does.
void QRXcnetParseHostPort(const std::u16string& url, bool bSecure, std::u16string& host, uint32_t& nPort);

// ---- Running ----
bool QRXcnetStartThreads(QRXcnetConnection* pConnection);
void QRXcnetSetRecvCB(QRXcnetConnection* pConnection, QRXcnetRecvCB pfnRecv, void* pUserData);
void QRXcnetSetSentCB(QRXcnetConnection* pConnection, QRXcnetSentCB pfnSent);
void QRXcnetSetSendBlocking(QRXcnetConnection* pConnection, bool bBlocking);
// Queues the packet (which stays the caller's until the sent callback); true when connected.
bool QRXcnetSendPacket(QRXcnetConnection* pConnection, const uint8_t* pPacket, int32_t nLength, void* pUserData,
                       uint8_t* pbQueued);
bool QRXcnetIsPolling(QRXcnetConnection* pConnection);
// One rebuilding attempt: 0 or 14.
int32_t QRXcnetReconnect(QRXcnetConnection* pConnection);
// With the WinINet facade: sets each cookie of the "Cookie:" line for the URL; how many were set.
int32_t QRXcnetSetCookies(const char16_t* pszHeaders, const char16_t* pszUrl);
bool QRXcnetIsZovoUrlW(const char16_t* pszUrl);
bool QRXcnetIsZovoUrl(const char* pszUrl);

// ---- Pieces the threads use, open for tests ----
// The initial transfer over an open down link: 0, 15 (no identifier), 19, 41, 74 (time-out or short
// read), or the up link's code.
int32_t QRXcnetDoInitialTransfer(QRXcnetConnection* pConnection, const uint8_t* pOpenPacket, int32_t nOpenLength,
                                 uint8_t** ppAnswer, int32_t* pnAnswerLength, uint32_t nLimitMs);
// The 24-byte keep-alive: header (24, client identifier, type 6) and the last send time.
int32_t QRXcnetSendKeepAlive(QRXcnetConnection* pConnection, int64_t nLastSendMs);
