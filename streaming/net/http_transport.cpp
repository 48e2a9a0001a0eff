/*
 * Implements the client side of a two-link HTTP transport: the uplink posts each packet as a fresh
 * request, and the downlink holds a GET response from which framed packets are read, either
 * long-lived or by polling. QRXcnetConnectToServer builds headers from preferences and connection
 * state and opens a core connection and request. It sends, then retries on a timeout (switching to
 * polling), an unknown authority (when the user allows relaxing verification) or a request for a
 * client certificate. Each side's handles live in atomic fields of the connection, so
 * QRXcnetDisconnect can swap them to zero and close them from another thread while a send or read
 * is blocked on them. QRXcnetReadFramedPacket parses 4-byte little-endian words, with the command
 * in the top byte and a 24-bit length, and assembles plain or chunked packets, polling between
 * packets while polling is on. QRXcnetMakeClientId builds connection ids from the host's first
 * non-loopback IPv4 address, a counter and time bits.
 */
#include "streaming/net/http_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/http/http_errors.h"
#include "platform/message_box.h"
#include "runtime/base64.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "runtime/system_utilities.h"
#include "runtime/config.h"
#include "runtime/unhandled_error.h"
#include "runtime/wide_text.h"
#include "streaming/net/client_connection.h"
#include "streaming/net/transport_module.h"
#include "streaming/streaming_timing.h"

namespace http = QRX::platform::http;

namespace {

// Mask for the low 24 bits of a frame word, which hold the length, so one announced length is at
// most 16 MiB minus one byte.
constexpr uint32_t kMaxLength = 0xFFFFFF;
// Piece size used when a stop flag is given, so that flag is checked after at most 8192 bytes.
constexpr int32_t kReadPiece = 8192;

std::string Utf8(const std::u16string& text)
{
    std::string utf8;
    QRX::CWideText(text.c_str()).ToUtf8(utf8);
    return utf8;
}

// Empty when the preference is missing, the read fails or no value comes back; the value is freed
// after it is copied.
std::string UserString(const char16_t* pName)
{
    char* pValue = nullptr;
    std::string value;
    if (QRXPrefsUserGetStringW(pName, &pValue) == QRX_ERROR_NONE && pValue != nullptr)
        value = pValue;
    QRXMemFree(pValue);
    return value;
}

// False both when the preference is off and when it cannot be read.
bool UserBoolean(const char16_t* pName)
{
    bool bValue = false;
    return QRXPrefsUserGetBooleanW(pName, &bValue) == QRX_ERROR_NONE && bValue;
}

// The configured user agent, or empty when the configuration has none.
std::string UserAgent()
{
    char* pValue = nullptr;
    std::string agent;
    if (QRXGetConfig(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, &pValue) == QRX_ERROR_NONE && pValue != nullptr)
        agent = pValue;
    QRXMemFree(pValue);
    return agent;
}

// Uplink selects the send connection; any other side, the downlink included, selects the receive
// one.
std::atomic<http::HttpHandle>& ConnField(QRXcnetConnection& connection, int32_t nSide)
{
    return nSide == kQRXcnetUpLink ? connection.hSendConn : connection.hRecvConn;
}

// Same side rule as ConnField, for the request handle instead of the connection handle.
std::atomic<http::HttpHandle>& RequestField(QRXcnetConnection& connection, int32_t nSide)
{
    return nSide == kQRXcnetUpLink ? connection.hSendResource : connection.hRecvResource;
}

void CloseRequestAndConnection(http::HttpHandle hRequest, http::HttpHandle hConnection)
{
    // The request is aborted before it is closed, so a send or read blocked on it in another
    // thread returns. The connection is closed even when there is no request.
    if (hRequest != 0) {
        (void)http::Abort(hRequest);
        (void)http::CloseHandle(hRequest);
    }
    (void)http::CloseHandle(hConnection);
}

// The values one opening reads from the preferences, each time, as the protocol asks.
struct SOpeningValues {
    // Used unless the content type preference holds a non-empty value.
    std::string contentType = "image/gif";
    std::string maxAge;
    std::string expire;
    std::string networkDll;
    // Stays 0 unless it was read, which happens only on the downlink in a client process.
    int32_t nConnectionType = 0;
};

// Called on every connect, so a changed preference takes effect on the next request without a
// restart.
SOpeningValues ReadOpeningValues(QRXcnetConnection& connection, int32_t nSide)
{
    SOpeningValues values;
    const std::string contentType = UserString(u"TSRY Client Content Type");
    if (!contentType.empty())
        values.contentType = contentType;
    values.maxAge = UserString(u"TSRY Client Max Age");
    values.expire = UserString(u"TSRY Client Expire");
    values.networkDll = UserString(u"TSRY Client Network Dll");
    QRXcnetCheckPollingServer(&connection);
    // On the client's downlink, type 1 turns polling on and type 2 forbids the switch to polling
    // after a timeout. Any other value, including a failed read (nType stays 0), clears the
    // prohibition and leaves bPolling as it was.
    if (nSide == kQRXcnetDownLink && !QRXcnetIsServerProcess()) {
        int32_t nType = 0;
        if (QRXPrefsUserGetIntW(u"TSRY Client Connection Type", &nType) == QRX_ERROR_NONE) {
            QRXLogNarrow(QRXLogCategoryNet, 10000,
                         "QRXcnetConnectToServer : Reading registry key [\"TSRY Client Connection Type\"] with %d", nType);
            values.nConnectionType = nType;
        }
        if (nType == 1)
            connection.bPolling = true;
        connection.bPollingForbidden = nType == 2;
    }
    return values;
}

// Basic credentials go in clear text only when the user allowed it; over "zovo:" they count as absent
// otherwise, and the withheld header is logged with the host alone.
std::string BasicCredentials(const QRXcnetConnection& connection)
{
    // Any missing piece means no Authorization header at all.
    if (!connection.bHasCredentials || connection.userName.empty() || connection.password.empty())
        return {};
    if (!connection.bSecure) {
        if (!UserBoolean(u"ZOVO Allow Basic Over HTTP")) {
            QRXLogNarrow(QRXLogCategoryNet, 30000,
                         "QRXcnetConnectToServer(): Basic credentials withheld from %hs: the connection is not secure",
                         Utf8(connection.host).c_str());
            return {};
        }
        QRXLogNarrow(QRXLogCategoryNet, 30000,
                     "QRXcnetConnectToServer(): Basic credentials sent in clear text to %hs, as the preference ZOVO "
                     "Allow Basic Over HTTP allows",
                     Utf8(connection.host).c_str());
    }
    // The user name and password in UTF-8, joined by a colon and base64 encoded: user "a",
    // password "b" gives "a:b", encoded as "YTpi".
    const std::string pair = Utf8(connection.userName) + ":" + Utf8(connection.password);
    char* pEncoded = QRXBase64EncodeBytes(pair.data(), static_cast<uint32_t>(pair.size()));
    std::string encoded = pEncoded ? pEncoded : "";
    QRXMemFree(pEncoded);
    return encoded;
}

// Only a non-polling downlink gets the downlink limit; the uplink and a polling downlink both get
// the polling limit.
uint32_t SendLimit(const QRXcnetConnection& connection, int32_t nSide)
{
    const QRX::SDK::SStreamingTiming timing = QRX::SDK::GetStreamingTiming();
    if (nSide == kQRXcnetDownLink && !connection.bPolling.load())
        return timing.nDownLinkSendMs;
    return timing.nPollingSendMs;
}

// Uplink requests are POST and downlink requests GET. The path carries the connection id and the
// polling flag, so a switch to polling changes the address of the next request.
http::HttpHandle OpenLinkRequest(QRXcnetConnection& connection, int32_t nSide, http::HttpHandle hConnection,
                                 const std::string& serverPath, uint32_t nRelaxations)
{
    const QRX::SDK::SStreamingTiming timing = QRX::SDK::GetStreamingTiming();
    http::SRequestOptions options;
    options.verb = nSide == kQRXcnetUpLink ? "POST" : "GET";
    options.path = QRXcnetRequestAddress(serverPath, connection.nConnectionId.load(), connection.bPolling.load());
    options.bSecure = connection.bSecure;
    options.nRelaxations = nRelaxations;
    options.bOwnLimits = true;
    options.limits.nConnectMs = timing.nLinkConnectMs;
    options.limits.nSendMs = timing.nLinkSendMs;
    options.limits.nIdleMs = timing.nLinkIdleMs;
    options.nHeadLimitMs = SendLimit(connection, nSide);
    return http::OpenRequest(hConnection, options);
}

// Cookies are enabled only when the WinHttp path is off. A client certificate is asked for only
// when the connection already names one, because it is fixed when the connection is made.
http::HttpHandle ConnectCore(const QRXcnetConnection& connection)
{
    http::SConnectionOptions options;
    options.host = Utf8(connection.host);
    options.nPort = static_cast<int32_t>(connection.nPort);
    options.bCookies = !QRXcnetUseWinHttp();
    if (!connection.clientCertificate.empty()) {
        options.bClientCertificates = true;
        options.clientCertificateName = connection.clientCertificate;
    }
    return http::Connect(QRXcnetRootSession(), options);
}

// The certificate to present after the server asked for one; empty when there is none to try.
std::string CertificateToPresent(QRXcnetConnection& connection)
{
    if (!connection.clientCertificate.empty() || connection.bCertificateSettled.load())
        return {};  // the server refused the one presented, or one that worked before is gone
    // A certificate chosen earlier is preferred; only when there is none is the user or system
    // asked to choose.
    std::string name = QRXcnetChosenCertificate();
    if (name.empty())
        name = QRXcnetChooseClientCertificate();
    return name;
}

// After a successful exchange this stores the certificate that worked as the chosen one and marks
// the connection settled. From then on CertificateToPresent returns empty, so a later certificate
// request fails instead of prompting again. It also remembers the polling server.
void Settle(QRXcnetConnection& connection)
{
    if (!connection.clientCertificate.empty() && connection.clientCertificate != QRXcnetChosenCertificate())
        QRXcnetSetChosenCertificate(connection.clientCertificate);
    connection.bCertificateSettled = true;
    QRXcnetRememberPollingServer(&connection);
}

// Little-endian: 0x00000102 appends 02 01 00 00.
void AppendU32(std::vector<uint8_t>& bytes, uint32_t nValue)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(nValue >> (8 * i)));
}

}  // namespace

// Lines are joined by CRLF with no final CRLF, except after an Authorization line. A Host line and
// a Content-length line are mutually exclusive. extraPart is appended right after the user agent,
// so it must begin with its own CRLF. An empty result means the text exceeded
// kQRXcnetMaxHeaderText, and the caller turns that into 41.
std::string QRXcnetComposeHeaders(const SQRXcnetHeaderParts& parts)
{
    std::string text = "Cache-Control: no-cache, no-store";
    // With a max-age part of "max-age=0" this line becomes "Cache-Control: no-cache, no-store,
    // max-age=0".
    if (!parts.maxAge.empty())
        text += ", " + parts.maxAge;
    text += "\r\nPragma: no-cache";
    if (!parts.expire.empty())
        text += "\r\n" + parts.expire;
    if (parts.bHostLine)
        text += "\r\nHost: " + parts.host;
    else
        text += "\r\nContent-length: " + std::to_string(parts.nBodyLength);
    text += "\r\nUser-Agent: " + parts.userAgent + parts.extraPart;
    text += "\r\nContent-Type: " + parts.contentType;
    if (!parts.basic.empty())
        text += "\r\nAuthorization: Basic " + parts.basic + "\r\n";
    return text.size() > kQRXcnetMaxHeaderText ? std::string() : text;
}

// For path "/x", id 42 and polling on, the address is "/x?42,5,1".
std::string QRXcnetRequestAddress(const std::string& serverPath, uint64_t nConnectionId, bool bPolling)
{
    return serverPath + "?" + std::to_string(nConnectionId) + ",5," + (bPolling ? "1" : "0");
}

// Returns 1 when sent and a status is readable, 2 on timeout, 3 on an unknown authority, 4 when a
// client certificate is needed (3 and 4 only off the WinHttp path), and 0 for anything else,
// including an exception.
int32_t QRXcnetHttpSendRequest(QRXcnetConnection* pConnection, int32_t nSide, const std::string& headers,
                               const uint8_t* pBody, uint32_t nBodyLength, uint32_t nLimitMs)
{
    // The send runs on this thread and the limit is the request's head deadline in the core: past it the
    // core ends the transfer, so no worker waits and none is left behind.
    try {
        // The handle is taken from the connection, so the caller must store it there first.
        const http::HttpHandle hRequest = RequestField(*pConnection, nSide).load();
        if (!http::AddRequestHeaders(hRequest, headers) || !http::SetHeadLimit(hRequest, nLimitMs))
            return 0;
        if (http::SendRequest(hRequest, pBody, nBodyLength)) {
            uint32_t nStatus = 0;
            return http::GetStatusCode(hRequest, nStatus) ? 1 : 0;
        }
        const uint32_t nError = http::LastHttpError().nCode;
        if (nError == http::kHttpTimeout)
            return 2;
        if (!QRXcnetUseWinHttp() && nError == http::kHttpUnknownAuthority)
            return 3;
        if (!QRXcnetUseWinHttp() && nError == http::kHttpClientCertificateNeeded)
            return 4;
        return 0;
    } catch (...) {
        // Any exception is formatted, logged and shown in a message box, then reported as an
        // ordinary failure (0).
        char report[16384] = {};
        (void)QRXFormatUnhandledException(report, sizeof(report), nullptr);
        QRXLogNarrow(QRXLogCategoryNet, 40000, "(ZOVO) Tessary Version : %hs\n%hs", "5.4", report);
        QRX::CWideText text;
        text.Printf(u"(ZOVO) Tessary Version : %hs\n%hs", "5.4", report);
        (void)QRX::platform::ShowMessageBox(nullptr, text.c_str(), u"ZOVO Exception", 0x10);
        return 0;
    }
}

// Results: 0 on success; 41 for a null connection or oversized headers; 14 when stopped or when
// connect or open fails; 26 when the side is already connected; 80 on timeout; 21 when no
// certificate can be presented; 16 for other send failures. An accepted send returns
// QRXcnetQueryStatus's code.
int32_t QRXcnetConnectToServer(QRXcnetConnection* pConnection, int32_t nSide, const uint8_t* pBody, uint32_t nBodyLength)
{
    if (pConnection == nullptr)
        return 41;
    QRXcnetConnection& connection = *pConnection;
    if (connection.bStop.load())
        return 14;
    // A side must be disconnected before it is connected again; QRXcnetSendRawPacket and
    // QRXcnetPollServer do that first.
    if (ConnField(connection, nSide).load() != 0) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetConnectToServer(): Already connected!");
        return 26;
    }
    const SOpeningValues values = ReadOpeningValues(connection, nSide);
    SQRXcnetHeaderParts parts;
    parts.maxAge = values.maxAge;
    parts.expire = values.expire;
    // The port is appended unless it is 80: host "h" on port 8080 gives "h:8080", and port 443 is
    // appended too.
    parts.host = Utf8(connection.host) + (connection.nPort == 80 ? "" : ":" + std::to_string(connection.nPort));
    parts.userAgent = UserAgent();
    parts.extraPart = connection.bHasExtraHeaders ? "\r\n" + Utf8(connection.extraHeaders) : "";
    parts.contentType = values.contentType;
    parts.basic = BasicCredentials(connection);
    // The downlink always gets a Host line; the uplink gets one only when credentials are sent,
    // and otherwise gets Content-length.
    parts.bHostLine = nSide == kQRXcnetDownLink || !parts.basic.empty();
    parts.nBodyLength = nBodyLength;
    const std::string headers = QRXcnetComposeHeaders(parts);
    if (headers.empty())
        return 41;
    // A non-empty network DLL preference replaces the connection's server path.
    const std::string serverPath = values.networkDll.empty() ? Utf8(connection.serverPath) : values.networkDll;

    http::HttpHandle hConnection = ConnectCore(connection);
    if (hConnection == 0) {
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetConnectToServer(): InternetConnect(%hs:%ld) FAILED Win32 error %d",
                     Utf8(connection.host).c_str(), static_cast<long>(connection.nPort),
                     static_cast<int>(http::LastHttpError().nCode));
        return 14;
    }
    // Date and name waivers only with the user's consent: a secure connection is verified otherwise.
    const bool bUnverifiedAllowed = UserBoolean(u"ZOVO Allow Unverified Servers");
    uint32_t nRelaxations = bUnverifiedAllowed ? (http::kRelaxDate | http::kRelaxName) : http::kRelaxNone;
    // Limits certificate retries to one per call, so a refused certificate cannot loop.
    bool bCertificateTried = false;
    for (;;) {
        const http::HttpHandle hRequest = OpenLinkRequest(connection, nSide, hConnection, serverPath, nRelaxations);
        if (hRequest == 0) {
            (void)http::CloseHandle(hConnection);
            return 14;
        }
        // Stored before the send so QRXcnetHttpSendRequest finds the request and a disconnect from
        // another thread can abort it.
        ConnField(connection, nSide) = hConnection;
        RequestField(connection, nSide) = hRequest;
        const int32_t nResult = QRXcnetHttpSendRequest(&connection, nSide, headers, pBody, nBodyLength, SendLimit(connection, nSide));
        if (nResult == 1) {
            // A status other than 200 or 204 closes both handles through QRXcnetDisconnect. On
            // success they stay open for the caller to read or close.
            const int32_t nStatus = QRXcnetQueryStatus(&connection, nSide);
            if (nStatus == 0)
                Settle(connection);
            else
                QRXcnetDisconnect(&connection, nSide);
            return nStatus;
        }
        // Every other result ends this request.
        ConnField(connection, nSide) = 0;
        RequestField(connection, nSide) = 0;
        (void)http::CloseHandle(hRequest);
        if (connection.bStop.load()) {
            (void)http::CloseHandle(hConnection);
            return 14;
        }
        // On a timeout, a non-polling downlink in a client process that may poll switches to
        // polling. It retries with a new request on the same connection, whose address and send
        // limit now follow the polling setting.
        if (nResult == 2) {
            if (nSide == kQRXcnetDownLink && !connection.bPolling.load() && !QRXcnetIsServerProcess() &&
                !connection.bPollingForbidden) {
                connection.bPolling = true;
                QRXLogNarrow(QRXLogCategoryNet, 10000, "Server is switching to polling connection");
                continue;
            }
            QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetConnectToServer(): SendRequest(%hs) FAILED Win32 error %d",
                         headers.c_str(), static_cast<int>(http::kHttpTimeout));
            (void)http::CloseHandle(hConnection);
            return 80;
        }
        // The unknown authority is waived once, together with revocation, and only with the user's
        // consent. The flag test keeps a second unknown-authority result from retrying again.
        if (nResult == 3 && bUnverifiedAllowed && (nRelaxations & http::kRelaxUnknownAuthority) == 0) {
            QRXLogNarrow(QRXLogCategoryNet, 30000,
                         "QRXcnetConnectToServer(): unknown certificate authority of %hs accepted, as the preference "
                         "ZOVO Allow Unverified Servers allows",
                         Utf8(connection.host).c_str());
            nRelaxations |= http::kRelaxUnknownAuthority | http::kRelaxRevocation;
            continue;
        }
        // The certificate is bound at connect time, so the old connection is closed and a new one
        // made with the certificate to present.
        if (nResult == 4) {
            const std::string name = bCertificateTried ? std::string() : CertificateToPresent(connection);
            (void)http::CloseHandle(hConnection);
            if (name.empty())
                return 21;
            bCertificateTried = true;
            connection.clientCertificate = name;
            hConnection = ConnectCore(connection);
            if (hConnection == 0)
                return 21;
            continue;
        }
        if (nResult == 3)
            QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetConnectToServer(): the certificate of %hs is not trusted",
                         Utf8(connection.host).c_str());
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetConnectToServer(): OpenRequest(%hs, %hs) FAILED Win32 error %d",
                     nSide == kQRXcnetUpLink ? "POST" : "GET", "HTTP/1.1", static_cast<int>(http::LastHttpError().nCode));
        (void)http::CloseHandle(hConnection);
        return 16;
    }
}

// Each handle is swapped to zero before closing, so two concurrent disconnects never close the
// same handle twice.
void QRXcnetDisconnect(QRXcnetConnection* pConnection, int32_t nSide)
{
    if (pConnection == nullptr)
        return;
    const http::HttpHandle hRequest = RequestField(*pConnection, nSide).exchange(0);
    const http::HttpHandle hConnection = ConnField(*pConnection, nSide).exchange(0);
    CloseRequestAndConnection(hRequest, hConnection);
}

void QRXcnetDisconnectAll(QRXcnetConnection* pConnection)
{
    QRXcnetDisconnect(pConnection, kQRXcnetUpLink);
    QRXcnetDisconnect(pConnection, kQRXcnetDownLink);
}

int32_t QRXcnetQueryStatus(QRXcnetConnection* pConnection, int32_t nSide)
{
    uint32_t nStatus = 0;
    // A null connection and an unreadable status both give 17.
    if (pConnection == nullptr || !http::GetStatusCode(RequestField(*pConnection, nSide).load(), nStatus)) {
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HttpQueryInfo() failed");
        return 17;
    }
    // Only 200 and 204 succeed; each known failure status maps to its own code, and every other
    // status, 400 included, gives 24.
    switch (nStatus) {
    case 200:
    case 204:
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetQueryStatus(): HTTP 200/204 Response");
        return 0;
    case 400:
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetQueryStatus(): HTTP 400 Response: %hs", "Bad Request");
        return 24;
    case 401:
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP 401 Response: Unauthorised");
        return 20;
    case 403:
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP 403 Response: Forbidden");
        return 21;
    case 404:
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP 404 Response: File not found");
        return 22;
    case 407:
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP 407 Response: Proxy Authentication required");
        return 23;
    case 500:
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP 500 Response: Server Error");
        return 43;
    default:
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP %d Response: %hs", static_cast<int>(nStatus), "");
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetQueryStatus(): HTTP Unexpected Response");
        return 24;
    }
}

// Repeats a fresh downlink GET. A 204 means nothing to read yet, so it waits nPollSpacingMs and
// asks again; any other accepted status (200) returns 0 with the response left open to read. A
// failed connect returns that connect's code.
int32_t QRXcnetPollServer(QRXcnetConnection* pConnection)
{
    const uint32_t nSpacingMs = QRX::SDK::GetStreamingTiming().nPollSpacingMs;
    for (;;) {
        QRXcnetDisconnect(pConnection, kQRXcnetDownLink);
        const int32_t nResult = QRXcnetConnectToServer(pConnection, kQRXcnetDownLink, nullptr, 0);
        if (nResult != 0)
            return nResult;
        uint32_t nStatus = 0;
        // 19 when the status cannot be read or a stop is requested between polls.
        if (!http::GetStatusCode(pConnection->hRecvResource.load(), nStatus))
            return 19;
        if (nStatus != 204)
            return 0;
        if (pConnection->bStop.load())
            return 19;
        QRXSleep(nSpacingMs);
    }
}

// Reads until nCount bytes arrive or the body ends, returning the count, which may be short, or -1
// on failure. With a stop flag it reads in pieces and checks the flag after each.
int32_t QRXcnetRecvData(QRXcnetConnection* pConnection, int32_t nSide, uint8_t* pBuffer, int32_t nCount,
                        const std::atomic<bool>* pbStop)
{
    if (pConnection == nullptr || pBuffer == nullptr || nCount < 0)
        return -1;
    int32_t nTotal = 0;
    while (nTotal < nCount) {
        const int32_t nAsk = pbStop != nullptr ? std::min(kReadPiece, nCount - nTotal) : nCount - nTotal;
        uint32_t nRead = 0;
        const http::HttpHandle hRequest = RequestField(*pConnection, nSide).load();
        if (hRequest == 0 || !http::ReadData(hRequest, pBuffer + nTotal, static_cast<uint32_t>(nAsk), nRead)) {
            // A failure after the connection was already cleared, as by a disconnect, is not
            // logged.
            if (ConnField(*pConnection, nSide).load() != 0)
                QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetRecvData(): InternetReadFile() FAILED: This %ld Read %ld, Win32 Error %ld",
                             static_cast<long>(nAsk), static_cast<long>(nTotal), static_cast<long>(http::LastHttpError().nCode));
            return -1;
        }
        nTotal += static_cast<int32_t>(nRead);
        if (nRead == 0 || (pbStop != nullptr && pbStop->load()))
            break;
    }
    return nTotal;
}

// Adapts the connection's downlink to the source that QRXcnetReadFramedPacket reads, so the
// framing can be driven by any source.
int32_t QRXcnetRecvRawPacket(QRXcnetConnection* pConnection, uint8_t** ppPacket, int32_t* pnLength,
                             const std::atomic<bool>* pbStop)
{
    if (pConnection == nullptr)
        return 41;
    SQRXcnetDownLinkSource source;
    source.read = [pConnection](uint8_t* pBuffer, int32_t nCount, const std::atomic<bool>* pbReadStop) {
        return QRXcnetRecvData(pConnection, kQRXcnetDownLink, pBuffer, nCount, pbReadStop);
    };
    source.poll = [pConnection] { return QRXcnetPollServer(pConnection); };
    source.pbPolling = &pConnection->bPolling;
    source.pbConnectionStop = &pConnection->bStop;
    return QRXcnetReadFramedPacket(source, ppPacket, pnLength, pbStop);
}

namespace {

// Reads a whole packet of the announced length into the buffer, which grows only as bytes arrive: the
// length is the server's word, and up to 16 MiB of it may never come. The bytes read.
uint32_t ReadGrowing(const SQRXcnetDownLinkSource& source, std::vector<uint8_t>& packet, uint32_t nLength,
                     const std::atomic<bool>* pbStop)
{
    constexpr uint32_t kGrowthStep = 1 << 16;
    packet.clear();
    uint32_t nReceived = 0;
    while (nReceived < nLength) {
        // Announced length 200000 asks for 65536 three times, then 3392.
        const uint32_t nAsk = std::min(kGrowthStep, nLength - nReceived);
        packet.resize(nReceived + nAsk);
        const int32_t nRead = source.read(packet.data() + nReceived, static_cast<int32_t>(nAsk), pbStop);
        // A failed read adds nothing and, being shorter than asked, ends the loop.
        nReceived += nRead < 0 ? 0 : static_cast<uint32_t>(nRead);
        if (nRead != static_cast<int32_t>(nAsk) || (pbStop != nullptr && pbStop->load()))
            break;
    }
    return nReceived;
}

}  // namespace

int32_t QRXcnetReadFramedPacket(const SQRXcnetDownLinkSource& source, uint8_t** ppPacket, int32_t* pnLength,
                                const std::atomic<bool>* pbStop)
{
    // 41 for missing outputs or flags. Otherwise the outputs are cleared first, so they hold
    // nothing on any failure.
    if (ppPacket == nullptr || pnLength == nullptr || source.pbPolling == nullptr || source.pbConnectionStop == nullptr)
        return 41;
    *ppPacket = nullptr;
    *pnLength = 0;
    std::vector<uint8_t> packet;
    uint32_t nTotal = 0;
    uint32_t nReceived = 0;
    bool bChunked = false;
    // True where a poll may happen: before the first word and after a whole packet or chunk, but
    // not after a zero word or a chunked-packet header.
    bool bPollPoint = true;
    uint32_t nCommand = 0;
    uint32_t nLength = 0;
    int32_t nResult = 0;
    for (;;) {
        if (source.pbPolling->load() && bPollPoint) {
            nResult = source.poll();
            if (nResult != 0)
                break;
        }
        uint8_t word[4];
        if (source.read(word, 4, nullptr) != 4)
            break;
        // Little-endian: bytes 10 00 00 07 give command 7 and length 16.
        const uint32_t nWord = uint32_t(word[0]) | uint32_t(word[1]) << 8 | uint32_t(word[2]) << 16 | uint32_t(word[3]) << 24;
        nCommand = nWord >> 24;
        nLength = nWord & kMaxLength;
        bool bSkipped = false;
        // A zero word is skipped and the next word read without polling.
        if (nWord == 0) {
            bSkipped = true;
            bPollPoint = false;
        } else if (nCommand == kQRXnetPacket) {
            QRXLogNarrow(QRXLogCategoryCodec, 10000, "QRXcnetRecvRawPacket: QRXNET_PACKET, nLength = %d\n", static_cast<int>(nLength));
            nTotal = nLength;
            nReceived = ReadGrowing(source, packet, nLength, pbStop);
            bChunked = false;
            bPollPoint = true;
        } else if (nCommand == kQRXnetChunkedPacket) {
            QRXLogNarrow(QRXLogCategoryCodec, 10000, "QRXcnetRecvRawPacket: QRXNET_CHUNKED_PACKET, nLength = %d\n", static_cast<int>(nLength));
            packet.clear();
            nTotal = nLength;
            nReceived = 0;
            bChunked = true;
            bPollPoint = false;
        } else if (nCommand == kQRXnetChunk) {
            QRXLogNarrow(QRXLogCategoryCodec, 10000, "QRXcnetRecvRawPacket: QRXNET_CHUNK, nLength = %d\n", static_cast<int>(nLength));
            bPollPoint = true;
            if (bChunked) {
                // Checked in 64 bits so a large chunk cannot wrap the sum; a chunk past the
                // announced total ends the read.
                if (uint64_t(nReceived) + nLength > nTotal)
                    break;
                packet.resize(nReceived + nLength);
                if (source.read(packet.data() + nReceived, static_cast<int32_t>(nLength), nullptr) !=
                    static_cast<int32_t>(nLength))
                    break;
                nReceived += nLength;
            } else {
                // A chunk with no chunked-packet header before it is read and thrown away, and the
                // loop goes on to the next word.
                QRXLogNarrow(QRXLogCategoryCodec, 30000, "QRXcnetRecvRawPacket: discarding unexpected chunk\n");
                std::vector<uint8_t> discarded(nLength);
                if (source.read(discarded.data(), static_cast<int32_t>(nLength), nullptr) !=
                    static_cast<int32_t>(nLength))
                    break;
                bSkipped = true;
            }
        } else {
            QRXLogNarrow(QRXLogCategoryCodec, 40000, "QRXcnetRecvRawPacket: unknown nCommand (%d)\n", static_cast<int>(nCommand));
            break;
        }
        // The loop continues only for an unfinished chunked packet or a skipped word, and never
        // once the connection is stopping.
        const bool bIncomplete = bChunked && nReceived < nTotal;
        if (source.pbConnectionStop->load() || !(bIncomplete || bSkipped))
            break;
    }
    // Success needs a non-zero total fully received, so an empty packet fails with 19. The bytes
    // are copied into a QRXMemAlloc buffer that the caller owns, and allocation failure gives 46.
    if (nResult == 0 && nTotal != 0 && nReceived == nTotal) {
        uint8_t* pPacket = static_cast<uint8_t*>(QRXMemAlloc(nTotal, false));
        if (pPacket == nullptr)
            return 46;
        std::memcpy(pPacket, packet.data(), nTotal);
        *ppPacket = pPacket;
        *pnLength = static_cast<int32_t>(nTotal);
        return 0;
    }
    if (!source.pbConnectionStop->load())
        QRXLogNarrow(QRXLogCategoryCodec, 40000,
                     "QRXcnetRecvRawPacket died: nTotalLength = %d, nTotalRead = %d, nCommand = %d, nLength = %d",
                     static_cast<int>(nTotal), static_cast<int>(nReceived), static_cast<int>(nCommand), static_cast<int>(nLength));
    // A failed poll's code is passed on; every other failure is 19.
    return nResult != 0 ? nResult : 19;
}

int32_t QRXcnetSendRawPacket(QRXcnetConnection* pConnection, const uint8_t* pPacket, int32_t nLength)
{
    if (pConnection == nullptr || pPacket == nullptr || nLength <= 0)
        return 41;
    // Closes any earlier uplink request, since QRXcnetConnectToServer refuses a side that is still
    // connected.
    QRXcnetDisconnect(pConnection, kQRXcnetUpLink);
    std::vector<uint8_t> body;
    body.reserve(static_cast<size_t>(nLength) + 4);
    // The body is a 4-byte little-endian length, then the packet: a 3-byte packet is sent as 03 00
    // 00 00 plus its bytes, 7 in all.
    AppendU32(body, static_cast<uint32_t>(nLength));
    body.insert(body.end(), pPacket, pPacket + nLength);
    int32_t nResult = 0;
    // At most two attempts; the last attempt's code is returned.
    for (int nTry = 0; nTry < 2; ++nTry) {
        nResult = QRXcnetConnectToServer(pConnection, kQRXcnetUpLink, body.data(), static_cast<uint32_t>(body.size()));
        if (nResult == 0) {
            pConnection->nLastSendMs = QRXGetTimeStampMs();
            break;
        }
    }
    // After a successful send the uplink is closed at once, as each packet uses its own request.
    if (nResult == 0)
        QRXcnetDisconnect(pConnection, kQRXcnetUpLink);
    return nResult;
}

bool QRXcnetMakeClientId(QRXcnetConnection* pConnection)
{
    // Resolved once per process. When no non-loopback IPv4 address is found, s_nAddress stays 0
    // and every call returns false.
    static std::once_flag s_Found;
    static uint64_t s_nAddress = 0;
    static std::atomic<uint64_t> s_nCounter{0};
    std::call_once(s_Found, [] {
        char name[256] = {};
        if (gethostname(name, sizeof(name) - 1) != 0)
            return;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* pList = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &pList) != 0)
            return;
        for (addrinfo* p = pList; p != nullptr; p = p->ai_next) {
            const auto* pAddress = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            if (pAddress->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
                continue;
            uint32_t nBytes = 0;
            std::memcpy(&nBytes, &pAddress->sin_addr.s_addr, 4);  // network order, read as little-endian
            s_nAddress = uint64_t(nBytes) << 32;
            break;
        }
        freeaddrinfo(pList);
    });
    if (s_nAddress == 0 || pConnection == nullptr)
        return false;
    // Keeps bits 4 to 15 of the millisecond stamp.
    const uint64_t nTime = static_cast<uint64_t>(QRXGetTimeStampMs()) & 0xFFF0;
    // The address fills the top 32 bits. The counter and the time bits are combined with OR, not
    // addition, and both sit in the low bits.
    pConnection->nConnectionId = s_nAddress | s_nCounter.fetch_add(1) | nTime;
    return true;
}
