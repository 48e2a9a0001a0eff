#pragma once

// A small HTTP/1.1 client: the one transport under the toolkit's networking providers. Sessions,
// connections and requests are opaque ids in one table; a stale id, or an id of the wrong kind, gives
// an error, never a crash. Every call that fails returns false (or 0 for a new id) and leaves a
// non-zero number and a message in the calling thread's last error (http_errors.h).
//
// HTTPS verifies the server by default, against the system's authorities and the PEM files of the
// certificate directory's "trusted" folder. Reads wait at most 100 ms at a time, so another thread's
// Abort ends them promptly; no thread is ever killed. The core reads no preference: callers pass what
// the user allowed.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace QRX::platform::http {

using HttpHandle = uint64_t;  // 0 is no handle

// Time limits of every transfer, in milliseconds.
struct STimeLimits {
    uint32_t nConnectMs = 60000;
    uint32_t nSendMs = 30000;
    uint32_t nIdleMs = 30000;  // without a byte in either direction
};

enum class EProxyAccess : uint32_t {
    Environment = 0,  // the usual proxy variables (http_proxy, no_proxy, ...)
    Direct = 1,
    Named = 3,
};

struct SSessionOptions {
    std::string userAgent;
    EProxyAccess eProxy = EProxyAccess::Environment;
    std::string proxy;   // EProxyAccess::Named: host[:port]
    std::string bypass;  // EProxyAccess::Named: hosts that go direct, separated by ',' or ' '
    STimeLimits limits;
};

// Checks a request may leave out. Each waives exactly its own check.
enum ERelaxation : uint32_t {
    kRelaxNone = 0,
    kRelaxRevocation = 0x80,  // no revocation check is made anyway
    kRelaxUnknownAuthority = 0x100,
    kRelaxName = 0x1000,
    kRelaxDate = 0x2000,
};
constexpr uint32_t kAllRelaxations = kRelaxRevocation | kRelaxUnknownAuthority | kRelaxName | kRelaxDate;

struct SConnectionOptions {
    std::string host;  // an IPv6 address keeps its brackets
    int32_t nPort = 80;
    std::string userName;
    std::string password;
    // Basic answers a challenge only over TLS unless the caller allows it in plain text too.
    bool bAllowBasicInClear = false;
    // Present a client certificate of the certificate directory when a server asks for one.
    bool bClientCertificates = false;
    // Names the client certificate to use among several (empty: the chooser hook decides).
    std::string clientCertificateName;
    bool bCookies = true;
};

struct SRequestOptions {
    std::string verb = "GET";
    std::string path = "/";  // sent as built: the core escapes nothing
    bool bSecure = false;
    uint32_t nRelaxations = kRelaxNone;
    std::vector<std::string> acceptTypes;  // joined with ", "
    // Limits of this request in place of the session's.
    bool bOwnLimits = false;
    STimeLimits limits;
    // When non-zero, the response head must arrive within this many milliseconds of the send, else the
    // transfer ends and the send fails with kHttpTimeout.
    uint32_t nHeadLimitMs = 0;
};

// ---- Sessions, connections and requests ----
HttpHandle OpenSession(const SSessionOptions& options);
HttpHandle Connect(HttpHandle session, const SConnectionOptions& options);
HttpHandle OpenRequest(HttpHandle connection, const SRequestOptions& options);
// Closes any kind of handle. What was opened under a session or a connection stays usable until it is
// closed itself. A stale handle fails (12018); 0 is ignored.
bool CloseHandle(HttpHandle handle);

// Header lines "Name: value" separated by CR LF; a later value of the same name replaces an earlier
// one in its place. They are sent in the order first given.
bool AddRequestHeaders(HttpHandle request, const std::string& lines);
bool SetRelaxations(HttpHandle request, uint32_t nRelaxations);
// The head deadline of the request's next send, as SRequestOptions::nHeadLimitMs (0: the limits' sum).
bool SetHeadLimit(HttpHandle request, uint32_t nHeadLimitMs);
bool GetRelaxations(HttpHandle request, uint32_t& nRelaxations);
// Sets cookies in the process-wide store for the URL's host.
bool SetCookie(const std::string& url, const std::string& name, const std::string& value);

// Sends the request with its body and waits for the response head (status and headers).
bool SendRequest(HttpHandle request, const void* pBody, uint32_t nBodyLength);
// Up to nCount body bytes; nRead 0 with true is the end of the body. A body cut short, a time-out or
// an abort fails.
bool ReadData(HttpHandle request, void* pBuffer, uint32_t nCount, uint32_t& nRead);
// Ends a transfer that another thread is sending or reading; its call fails with 12017 (cancelled).
bool Abort(HttpHandle request);

// ---- The response head ----
bool GetStatusCode(HttpHandle request, uint32_t& nStatus);
// The value of a response header, names matched without regard to case; false (12150) when absent.
bool GetHeader(HttpHandle request, const std::string& name, std::string& value);
// Whether the transfer used the connection's user name and password (both non-empty).
bool GetCredentials(HttpHandle request, std::string& userName, std::string& password);

// ---- Client certificates ----
// The chooser sees the certificate names (subject common names) and answers an index, or -1 for none.
// The passphrase hook is asked for a protected key's passphrase; the answer is used once, never kept.
using ClientCertificateChooser = std::function<int32_t(const std::vector<std::string>& names)>;
using PassphraseHook = std::function<bool(const std::string& name, std::string& passphrase)>;
void SetClientCertificateHooks(ClientCertificateChooser chooser, PassphraseHook passphrase);

// Test counts: handles alive now.
size_t LiveHandleCount();

}  // namespace QRX::platform::http
