/*
 * Provides a handle-based HTTP client over libcurl. Sessions hold proxy, user agent and time
 * limits; connections hold host, credentials and one reusable easy handle with its multi handle;
 * requests borrow that easy handle for one transfer at a time. Every object sits in a process-wide
 * table under a numeric id. Calls on a handle look it up by id and kind, and record their outcome
 * with SetLastHttpError or ClearLastHttpError. SendRequest sets up the transfer and pumps the
 * multi handle until the response head is final. ReadData pumps further and hands out body bytes
 * buffered by the write callback, which pauses the transfer when too much waits unread.
 */
#include "platform/http/http_core.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/http/http_errors.h"
#include "platform/http/tls_checks.h"

namespace QRX::platform::http {

namespace {

// A round waits at most this long, so abort, idle and head deadlines are checked at least this
// often.
constexpr int kPollStepMs = 100;
// Body bytes kept ahead of the reader before the transfer pauses.
constexpr size_t kMaxPendingBody = 4u << 20;
// Applies only to GET, the one verb whose redirects are followed.
constexpr long kMaxRedirects = 10;

enum class EKind { Session, Connection, Request };

using Clock = std::chrono::steady_clock;

// Always returns false, so a caller can return its result directly.
bool Fail(uint32_t nCode, std::string message)
{
    SetLastHttpError(nCode, std::move(message));
    return false;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text)
{
    // Text made only of whitespace gives an empty string.
    const size_t nFirst = text.find_first_not_of(" \t\r\n");
    if (nFirst == std::string::npos)
        return {};
    return text.substr(nFirst, text.find_last_not_of(" \t\r\n") - nFirst + 1);
}

// ---- Process-wide libcurl state: initialisation and the cookie store ----

class CCurlGlobal {
public:
    // A function-local static: built once, on first use, even when several threads call at the
    // same time.
    static CCurlGlobal& Instance()
    {
        static CCurlGlobal global;
        return global;
    }
    CURLSH* CookieShare() const { return m_pShare; }

private:
    CCurlGlobal()
    {
        // No clean-up of the TLS library at exit: a host library stops its download threads later,
        // from its detach, and the per-thread state those threads free would then be leaked.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        // Must run before any other libcurl call, which is why every entry point that creates
        // handles goes through Instance first.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        m_pShare = curl_share_init();
        if (m_pShare) {
            curl_share_setopt(m_pShare, CURLSHOPT_LOCKFUNC, LockShare);
            curl_share_setopt(m_pShare, CURLSHOPT_UNLOCKFUNC, UnlockShare);
            curl_share_setopt(m_pShare, CURLSHOPT_USERDATA, this);
            // Only cookies are shared between handles; connections and name lookups stay per
            // handle.
            curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }
    // Lives until the process ends: transfers may still run in threads that outlive statics.
    ~CCurlGlobal() = default;

    static void LockShare(CURL*, curl_lock_data eData, curl_lock_access, void* pUser)
    {
        // libcurl's lock data kinds are spread over eight mutexes by remainder; two kinds that
        // land on the same mutex only wait for each other.
        static_cast<CCurlGlobal*>(pUser)->m_Locks[eData % kLocks].lock();
    }
    static void UnlockShare(CURL*, curl_lock_data eData, void* pUser)
    {
        static_cast<CCurlGlobal*>(pUser)->m_Locks[eData % kLocks].unlock();
    }

    static constexpr int kLocks = 8;
    std::mutex m_Locks[kLocks];
    CURLSH* m_pShare = nullptr;
};

// ---- The objects behind the handles ----

struct CObject {
    explicit CObject(EKind eKind) : m_eKind(eKind) {}
    virtual ~CObject() = default;
    // Fixed at construction; Find compares it before the static cast.
    const EKind m_eKind;
};

struct CSession : CObject {
    explicit CSession(const SSessionOptions& options) : CObject(EKind::Session), m_Options(options) {}
    // A copy, so later changes to the caller's options have no effect.
    const SSessionOptions m_Options;
};

struct CConnection : CObject {
    CConnection(std::shared_ptr<CSession> pSession, const SConnectionOptions& options)
        : CObject(EKind::Connection), m_pSession(std::move(pSession)), m_Options(options)
    {
        // Either may come back null; Connect checks both before the connection is used.
        m_pMulti = curl_multi_init();
        m_pEasy = curl_easy_init();
    }
    ~CConnection() override
    {
        if (m_pEasy)
            curl_easy_cleanup(m_pEasy);
        if (m_pMulti)
            curl_multi_cleanup(m_pMulti);
    }

    // Holding the session keeps it alive after its own handle is closed.
    const std::shared_ptr<CSession> m_pSession;
    const SConnectionOptions m_Options;
    // The multi handle keeps the open connection between requests; the one easy handle is lent to one
    // request at a time.
    CURLM* m_pMulti = nullptr;
    CURL* m_pEasy = nullptr;
    std::mutex m_Lend;
    // True while a request holds the easy handle: set by OpenRequest, cleared by ~CRequest.
    bool m_bLent = false;
    // The previous transfer's relaxations; a change forces a new connection.
    uint32_t m_nLastRelaxations = 0;
    // The cookie engine stays enabled on the easy handle across transfers, so it is switched on
    // only once.
    bool m_bCookieEngine = false;
};

struct CRequest : CObject {
    CRequest(std::shared_ptr<CConnection> pConnection, const SRequestOptions& options)
        : CObject(EKind::Request), m_pConnection(std::move(pConnection)), m_Options(options)
    {
        // TLS state starts from the request and connection options; SetRelaxations keeps
        // nRelaxations in step later.
        m_Tls.nRelaxations = options.nRelaxations;
        m_Tls.bClientCertificates = m_pConnection->m_Options.bClientCertificates;
        m_Tls.clientCertificateName = m_pConnection->m_Options.clientCertificateName;
    }
    ~CRequest() override
    {
        // The easy handle leaves the multi handle before the lent flag drops, so the next request
        // gets an idle handle.
        EndTransfer();
        std::lock_guard hold(m_pConnection->m_Lend);
        m_pConnection->m_bLent = false;
    }

    void EndTransfer()
    {
        // Removal stops the transfer; the header list is freed only afterwards because libcurl
        // uses it while transferring.
        if (m_bInMulti) {
            curl_multi_remove_handle(m_pConnection->m_pMulti, m_pConnection->m_pEasy);
            m_bInMulti = false;
        }
        if (m_pHeaderList) {
            curl_slist_free_all(m_pHeaderList);
            m_pHeaderList = nullptr;
        }
    }

    const STimeLimits& Limits() const
    {
        // A request's own limits win over the session's.
        return m_Options.bOwnLimits ? m_Options.limits : m_pConnection->m_pSession->m_Options.limits;
    }

    const std::shared_ptr<CConnection> m_pConnection;
    SRequestOptions m_Options;
    // The lower-cased name lets a later line of the same name replace it; the caller's spelling is
    // what gets sent.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> m_Headers;  // lower name, (name, value)
    detail::STlsState m_Tls;
    curl_slist* m_pHeaderList = nullptr;
    // libcurl writes its detailed message here; SetUpTransfer empties it before each transfer.
    char m_ErrorText[CURL_ERROR_SIZE] = {};

    // Transfer state, on the thread that sends and reads.
    bool m_bSent = false;
    bool m_bInMulti = false;
    bool m_bHeadComplete = false;
    bool m_bDone = false;
    bool m_bPaused = false;
    CURLcode m_eResult = CURLE_OK;
    uint32_t m_nStatus = 0;
    uint32_t m_nAuthChallenges = 0;
    std::vector<std::pair<std::string, std::string>> m_ResponseHeaders;  // lower name, value
    // Body bytes not yet read; m_nPendingStart marks the first unread one, so a read does not
    // erase from the front.
    std::string m_Pending;
    size_t m_nPendingStart = 0;
    // Time of the last header or body byte, for the idle limit.
    Clock::time_point m_LastByte;

    // Atomic because Abort may set it from another thread while Pump reads it.
    std::atomic<bool> m_bAbort{false};
};

// ---- The handle table ----

class CHandleTable {
public:
    // Never destroyed: a host library's detach closes its connections from the process's exit, after
    // the static objects have gone.
    static CHandleTable& Instance()
    {
        // Allocated once and never deleted.
        static CHandleTable* const pTable = new CHandleTable;
        return *pTable;
    }

    HttpHandle Add(std::shared_ptr<CObject> pObject)
    {
        std::lock_guard hold(m_Mutex);
        // Ids count up from 1, so 0 is never issued: it is what Connect and OpenRequest return on
        // failure, and CloseHandle takes it as nothing to do.
        const HttpHandle handle = m_nNext++;
        m_Objects.emplace(handle, std::move(pObject));
        return handle;
    }

    template <class T>
    std::shared_ptr<T> Find(HttpHandle handle, EKind eKind)
    {
        std::lock_guard hold(m_Mutex);
        const auto it = m_Objects.find(handle);
        // A wrong kind is treated like an unknown id, e.g. a connection id passed to ReadData.
        if (it == m_Objects.end() || it->second->m_eKind != eKind)
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The caller destroys the object outside the table's lock.
    std::shared_ptr<CObject> Remove(HttpHandle handle)
    {
        std::lock_guard hold(m_Mutex);
        const auto it = m_Objects.find(handle);
        if (it == m_Objects.end())
            return nullptr;
        // The object dies when its last shared_ptr drops: in the caller after the lock is
        // released, or later if another call still holds it.
        std::shared_ptr<CObject> pObject = std::move(it->second);
        m_Objects.erase(it);
        return pObject;
    }

    size_t Count()
    {
        std::lock_guard hold(m_Mutex);
        return m_Objects.size();
    }

private:
    std::mutex m_Mutex;
    std::map<HttpHandle, std::shared_ptr<CObject>> m_Objects;
    HttpHandle m_nNext = 1;  // never reused, so a stale id finds nothing
};

template <class T>
std::shared_ptr<T> FindOrFail(HttpHandle handle, EKind eKind)
{
    std::shared_ptr<T> pObject = CHandleTable::Instance().Find<T>(handle, eKind);
    // Records the invalid-handle error; the caller only has to return its failure value.
    if (!pObject)
        Fail(kHttpInvalidHandle, "The handle is invalid");
    return pObject;
}

// ---- Error mapping ----

uint32_t HttpErrorOfTransfer(const CRequest& request, CURLcode eCode)
{
    // When the server asked for a client certificate and none was sent, a broken handshake or cut
    // connection is reported as that need rather than as a generic error.
    if (request.m_Tls.bClientCertificateAsked && !request.m_Tls.bClientCertificateGiven &&
        (eCode == CURLE_SSL_CONNECT_ERROR || eCode == CURLE_RECV_ERROR || eCode == CURLE_SEND_ERROR))
        return kHttpClientCertificateNeeded;
    switch (eCode) {
    case CURLE_OK:
        return kHttpOk;
    case CURLE_OPERATION_TIMEDOUT:
        return kHttpTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return kHttpNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return kHttpCannotConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return kHttpConnectionCut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    // The core builds http and https addresses only: this is a reply without a status line.
    case CURLE_UNSUPPORTED_PROTOCOL:
        return kHttpNotHttp;
    case CURLE_URL_MALFORMAT:
        return kHttpInvalidUrl;
    case CURLE_PEER_FAILED_VERIFICATION:
        // The host name check runs after the chain check and leaves no chain error behind.
        return request.m_Tls.nFirstRefusal != 0 ? detail::HttpErrorOfVerifyError(request.m_Tls.nFirstRefusal)
                                                : kHttpCertificateName;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        // A chain refusal recorded by the TLS checks is more precise than libcurl's code, so it is
        // used first.
        return request.m_Tls.nFirstRefusal != 0 ? detail::HttpErrorOfVerifyError(request.m_Tls.nFirstRefusal)
                                                : kHttpSecureFailure;
    default:
        // Any code not listed above maps to an internal error.
        return kHttpInternal;
    }
}

bool FailTransfer(CRequest& request)
{
    // libcurl's own buffer is more specific than the generic text for the code.
    const char* pText = request.m_ErrorText[0] ? request.m_ErrorText : curl_easy_strerror(request.m_eResult);
    return Fail(HttpErrorOfTransfer(request, request.m_eResult), pText);
}

// ---- Callbacks of a transfer ----

bool IsFollowedRedirect(const CRequest& request, uint32_t nStatus)
{
    // These are not the final head for GET, whose redirects SetMethod lets libcurl follow; for
    // other verbs a 3xx is the final head.
    const bool bRedirect = nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 || nStatus == 308;
    return bRedirect && request.m_Options.verb == "GET";
}

// A first 401 that libcurl will answer with the connection's credentials is not the final head.
bool IsAnsweredChallenge(const CRequest& request, uint32_t nStatus)
{
    const SConnectionOptions& connection = request.m_pConnection->m_Options;
    const bool bCredentials = !connection.userName.empty() || !connection.password.empty();
    // A second 401 means the credentials were refused, so that head is final.
    return nStatus == 401 && bCredentials && request.m_nAuthChallenges == 1;
}

size_t OnHeader(char* pData, size_t nSize, size_t nCount, void* pUser)
{
    auto& request = *static_cast<CRequest*>(pUser);
    request.m_LastByte = Clock::now();
    const std::string line(pData, nSize * nCount);
    // Each response in a chain (1xx, redirect, challenge) starts with a status line, so the
    // headers reset and only the last response's remain. The status is the number after the first
    // space: "HTTP/1.1 404 Not Found" gives 404, and a line without a space gives 0.
    if (line.rfind("HTTP/", 0) == 0) {
        request.m_ResponseHeaders.clear();
        const size_t nSpace = line.find(' ');
        request.m_nStatus = nSpace == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(line.c_str() + nSpace + 1, nullptr, 10));
        if (request.m_nStatus == 401)
            ++request.m_nAuthChallenges;
        return nSize * nCount;
    }
    const std::string trimmed = Trim(line);
    // An empty line ends a head. Interim 1xx heads never count as complete, since their status is
    // below 200.
    if (trimmed.empty()) {
        const uint32_t nStatus = request.m_nStatus;
        if (nStatus >= 200 && !IsFollowedRedirect(request, nStatus) && !IsAnsweredChallenge(request, nStatus))
            request.m_bHeadComplete = true;
        return nSize * nCount;
    }
    const size_t nColon = trimmed.find(':');
    // Lines without a colon are dropped.
    if (nColon != std::string::npos)
        request.m_ResponseHeaders.emplace_back(Lower(Trim(trimmed.substr(0, nColon))), Trim(trimmed.substr(nColon + 1)));
    return nSize * nCount;
}

size_t OnBody(char* pData, size_t nSize, size_t nCount, void* pUser)
{
    auto& request = *static_cast<CRequest*>(pUser);
    const size_t nBytes = nSize * nCount;
    // For example, with 4 MiB unread, a further 16 KiB chunk pauses the transfer, and libcurl
    // delivers that chunk again after the resume. A zero-length call never pauses.
    if (request.m_Pending.size() - request.m_nPendingStart + nBytes > kMaxPendingBody && nBytes > 0) {
        request.m_bPaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Any body byte marks the head complete, so SendRequest stops waiting even if OnHeader kept
    // the head open.
    request.m_bHeadComplete = true;
    request.m_LastByte = Clock::now();
    request.m_Pending.append(pData, nBytes);
    return nBytes;
}

CURLcode OnSslContext(CURL*, void* pSslContext, void* pUser)
{
    auto& request = *static_cast<CRequest*>(pUser);
    // A failed TLS setup is reported as a certificate problem, which HttpErrorOfTransfer then
    // refines.
    return detail::PrepareTlsContext(pSslContext, &request.m_Tls) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// ---- Setting up and driving a transfer ----

std::string BuildUrl(const CRequest& request)
{
    const SConnectionOptions& connection = request.m_pConnection->m_Options;
    std::string url = request.m_Options.bSecure ? "https://" : "http://";
    url += connection.host + ":" + std::to_string(connection.nPort);
    if (request.m_Options.path.empty() || request.m_Options.path[0] != '/')
        url += '/';
    return url + request.m_Options.path;
}

void SetProxy(CURL* pEasy, const SSessionOptions& session)
{
    switch (session.eProxy) {
    case EProxyAccess::Direct:
        // An empty proxy string turns proxying off, including proxies named in environment
        // variables.
        curl_easy_setopt(pEasy, CURLOPT_PROXY, "");
        break;
    case EProxyAccess::Named:
        curl_easy_setopt(pEasy, CURLOPT_PROXY, session.proxy.c_str());
        curl_easy_setopt(pEasy, CURLOPT_NOPROXY, session.bypass.c_str());
        break;
    case EProxyAccess::Environment:
        // libcurl reads the proxy environment variables by itself.
        break;
    }
}

// Stalls are measured by the core itself (libcurl's speed check averages over several seconds).
void SetLimits(CURL* pEasy, const STimeLimits& limits)
{
    // Only the connect limit goes to libcurl; the send, idle and head limits are enforced by the
    // pump loops.
    curl_easy_setopt(pEasy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.nConnectMs));
}

void SetCredentials(CURL* pEasy, const CRequest& request)
{
    const SConnectionOptions& connection = request.m_pConnection->m_Options;
    if (connection.userName.empty() && connection.password.empty())
        return;
    curl_easy_setopt(pEasy, CURLOPT_USERNAME, connection.userName.c_str());
    curl_easy_setopt(pEasy, CURLOPT_PASSWORD, connection.password.c_str());
    // Basic shows the password to anyone on the path: in plain text only when the caller allows it.
    const bool bBasic = request.m_Options.bSecure || connection.bAllowBasicInClear;
    // CURLAUTH_ANYSAFE leaves Basic out.
    curl_easy_setopt(pEasy, CURLOPT_HTTPAUTH, bBasic ? CURLAUTH_ANY : CURLAUTH_ANYSAFE);
}

void SetMethod(CURL* pEasy, const CRequest& request, const std::string& body)
{
    const std::string& verb = request.m_Options.verb;
    // Cleared because the handle is reused and an earlier verb would otherwise stick.
    curl_easy_setopt(pEasy, CURLOPT_CUSTOMREQUEST, nullptr);
    if (verb == "GET" && body.empty()) {
        curl_easy_setopt(pEasy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(pEasy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(pEasy, CURLOPT_MAXREDIRS, kMaxRedirects);
        // A secure GET is never redirected to plain http.
        curl_easy_setopt(pEasy, CURLOPT_REDIR_PROTOCOLS_STR, request.m_Options.bSecure ? "https" : "http,https");
        return;
    }
    // The size is set before the copy so that libcurl copies exactly that many bytes, embedded
    // zeros included; the copy lets body go out of scope after setup.
    curl_easy_setopt(pEasy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(pEasy, CURLOPT_COPYPOSTFIELDS, body.data());
    // POST is libcurl's default for a body; other verbs such as PUT send the same body under their
    // own name.
    if (verb != "POST")
        curl_easy_setopt(pEasy, CURLOPT_CUSTOMREQUEST, verb.c_str());
    curl_easy_setopt(pEasy, CURLOPT_FOLLOWLOCATION, 0L);
}

curl_slist* BuildHeaderList(const CRequest& request)
{
    curl_slist* pList = nullptr;
    // With no accept types, "Accept:" alone removes libcurl's default Accept header.
    std::string accept = "Accept:";
    for (size_t i = 0; i < request.m_Options.acceptTypes.size(); ++i)
        accept += (i == 0 ? " " : ", ") + request.m_Options.acceptTypes[i];
    pList = curl_slist_append(pList, accept.c_str());
    // An empty Expect stops libcurl from waiting for a 100 Continue before sending the body.
    pList = curl_slist_append(pList, "Expect:");
    for (const auto& [lower, header] : request.m_Headers)
        pList = curl_slist_append(pList, (header.first + ": " + header.second).c_str());
    return pList;
}

bool SetUpTransfer(CRequest& request, const std::string& body)
{
    CConnection& connection = *request.m_pConnection;
    CURL* pEasy = connection.m_pEasy;
    // Every option a transfer depends on is set here each time: resetting the handle would leak the
    // cookie engine's state on every request.
    request.m_ErrorText[0] = '\0';
    // A local is enough because libcurl copies string options.
    const std::string url = BuildUrl(request);
    curl_easy_setopt(pEasy, CURLOPT_URL, url.c_str());
    // The path is sent as given, with dot segments kept.
    curl_easy_setopt(pEasy, CURLOPT_PATH_AS_IS, 1L);
    // No signals are used for timeouts, since transfers run on the callers' threads.
    curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pEasy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(pEasy, CURLOPT_ERRORBUFFER, request.m_ErrorText);
    curl_easy_setopt(pEasy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(pEasy, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(pEasy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(pEasy, CURLOPT_SSL_CTX_DATA, &request);
    curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 checks the host name; kRelaxName turns that check off.
    curl_easy_setopt(pEasy, CURLOPT_SSL_VERIFYHOST, (request.m_Options.nRelaxations & kRelaxName) ? 0L : 2L);
    // A resumed TLS session, or a kept connection, would skip checks this request did not waive.
    curl_easy_setopt(pEasy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // If the last transfer ran with no relaxations and this one has kRelaxName, a new connection
    // is opened; a following request with the same relaxations may reuse it.
    curl_easy_setopt(pEasy, CURLOPT_FRESH_CONNECT, request.m_Options.nRelaxations != connection.m_nLastRelaxations ? 1L : 0L);
    connection.m_nLastRelaxations = request.m_Options.nRelaxations;
    const SSessionOptions& session = connection.m_pSession->m_Options;
    if (!session.userAgent.empty())
        curl_easy_setopt(pEasy, CURLOPT_USERAGENT, session.userAgent.c_str());
    SetProxy(pEasy, session);
    SetLimits(pEasy, request.Limits());
    SetCredentials(pEasy, request);
    SetMethod(pEasy, request, body);
    // Done once per connection, because the engine and share stay set on the reused easy handle.
    if (connection.m_Options.bCookies && CCurlGlobal::Instance().CookieShare() && !connection.m_bCookieEngine) {
        curl_easy_setopt(pEasy, CURLOPT_SHARE, CCurlGlobal::Instance().CookieShare());
        curl_easy_setopt(pEasy, CURLOPT_COOKIEFILE, "");
        connection.m_bCookieEngine = true;
    }
    // EndTransfer frees the list after the transfer has left the multi handle.
    request.m_pHeaderList = BuildHeaderList(request);
    curl_easy_setopt(pEasy, CURLOPT_HTTPHEADER, request.m_pHeaderList);
    return true;
}

// One round of the transfer: lets libcurl work, then waits at most one poll step for the sockets or a
// wake-up. False when the request was aborted.
bool Pump(CRequest& request)
{
    CConnection& connection = *request.m_pConnection;
    // Checked first, so a pending abort wins over any data that is waiting.
    if (request.m_bAbort.load()) {
        request.EndTransfer();
        request.m_bDone = true;
        return Fail(kHttpCancelled, "The operation was cancelled");
    }
    const STimeLimits& limits = request.Limits();
    // The idle limit starts only once the head is complete; before that, SendRequest's head
    // deadline applies.
    if (request.m_bHeadComplete && Clock::now() - request.m_LastByte > std::chrono::milliseconds(limits.nIdleMs)) {
        request.EndTransfer();
        request.m_bDone = true;
        return Fail(kHttpTimeout, "No data arrived within the time limit");
    }
    int nRunning = 0;
    // The header and body callbacks run inside this call, on this thread.
    curl_multi_perform(connection.m_pMulti, &nRunning);
    int nMessages = 0;
    while (CURLMsg* pMessage = curl_multi_info_read(connection.m_pMulti, &nMessages)) {
        // The DONE message for this easy handle ends the transfer; its result is kept for error
        // mapping.
        if (pMessage->msg == CURLMSG_DONE && pMessage->easy_handle == connection.m_pEasy) {
            request.m_bDone = true;
            request.m_eResult = pMessage->data.result;
        }
    }
    if (request.m_bDone) {
        request.EndTransfer();
        return true;
    }
    // No wait when body bytes are ready, so the reader returns at once; otherwise the wait lasts
    // up to one poll step and Abort's wake-up ends it early.
    if (!request.m_bHeadComplete || request.m_nPendingStart == request.m_Pending.size())
        curl_multi_poll(connection.m_pMulti, nullptr, 0, kPollStepMs, nullptr);
    return true;
}

void Unpause(CRequest& request)
{
    // Resumes only once the unread body has dropped to half the cap: paused at 4 MiB, the reader
    // must drain it to 2 MiB. This keeps the transfer from pausing again on every chunk.
    if (!request.m_bPaused || request.m_Pending.size() - request.m_nPendingStart > kMaxPendingBody / 2)
        return;
    request.m_bPaused = false;
    // Restarting the idle clock keeps paused time from counting as silence.
    request.m_LastByte = Clock::now();
    curl_easy_pause(request.m_pConnection->m_pEasy, CURLPAUSE_CONT);
}

}  // namespace

HttpHandle OpenSession(const SSessionOptions& options)
{
    (void)CCurlGlobal::Instance();
    ClearLastHttpError();
    return CHandleTable::Instance().Add(std::make_shared<CSession>(options));
}

HttpHandle Connect(HttpHandle session, const SConnectionOptions& options)
{
    std::shared_ptr<CSession> pSession = FindOrFail<CSession>(session, EKind::Session);
    if (!pSession)
        return 0;
    // Ports must lie in 1 to 65535.
    if (options.host.empty() || options.nPort <= 0 || options.nPort > 65535) {
        Fail(kHttpInvalidUrl, "The server name or port is invalid");
        return 0;
    }
    // The connection takes over the session reference.
    auto pConnection = std::make_shared<CConnection>(std::move(pSession), options);
    if (!pConnection->m_pMulti || !pConnection->m_pEasy) {
        Fail(kHttpInternal, "Out of memory");
        return 0;
    }
    ClearLastHttpError();
    return CHandleTable::Instance().Add(std::move(pConnection));
}

HttpHandle OpenRequest(HttpHandle connection, const SRequestOptions& options)
{
    std::shared_ptr<CConnection> pConnection = FindOrFail<CConnection>(connection, EKind::Connection);
    if (!pConnection)
        return 0;
    {
        // One request per connection at a time. The flag is claimed under the lock, so of two
        // concurrent calls only one wins.
        std::lock_guard hold(pConnection->m_Lend);
        if (pConnection->m_bLent) {
            Fail(kHttpWrongHandleState, "The connection already has an open request");
            return 0;
        }
        pConnection->m_bLent = true;
    }
    ClearLastHttpError();
    return CHandleTable::Instance().Add(std::make_shared<CRequest>(std::move(pConnection), options));
}

bool CloseHandle(HttpHandle handle)
{
    // Id 0 is never issued, so closing it succeeds and does nothing.
    if (handle == 0)
        return true;
    // Closing a session or connection while a request lives leaves it running, because the request
    // still holds them.
    std::shared_ptr<CObject> pObject = CHandleTable::Instance().Remove(handle);
    if (!pObject)
        return Fail(kHttpInvalidHandle, "The handle is invalid");
    ClearLastHttpError();
    return true;
}

bool AddRequestHeaders(HttpHandle request, const std::string& lines)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    size_t nStart = 0;
    while (nStart < lines.size()) {
        // Lines are split at CRLF; the last one needs no terminator.
        size_t nEnd = lines.find("\r\n", nStart);
        if (nEnd == std::string::npos)
            nEnd = lines.size();
        const std::string line = lines.substr(nStart, nEnd - nStart);
        nStart = nEnd + 2;
        if (Trim(line).empty())
            continue;
        const size_t nColon = line.find(':');
        // A colon is required and cannot come first; a leftover lone CR or LF is refused, so each
        // stored header stays one line.
        if (nColon == std::string::npos || nColon == 0 || line.find_first_of("\r\n") != std::string::npos)
            return Fail(kHttpInvalidUrl, "The header line '" + line + "' is invalid");
        const std::string name = Trim(line.substr(0, nColon));
        std::pair<std::string, std::string> header{name, Trim(line.substr(nColon + 1))};
        auto& headers = pRequest->m_Headers;
        // A repeated name, in any case, replaces the earlier value in place: "x-a: 1" then "X-A:
        // 2" leave one header, "X-A: 2".
        const auto found = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == Lower(name); });
        if (found != headers.end())
            found->second = std::move(header);
        else
            headers.emplace_back(Lower(name), std::move(header));
    }
    ClearLastHttpError();
    return true;
}

bool SetHeadLimit(HttpHandle request, uint32_t nHeadLimitMs)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    pRequest->m_Options.nHeadLimitMs = nHeadLimitMs;
    ClearLastHttpError();
    return true;
}

bool SetRelaxations(HttpHandle request, uint32_t nRelaxations)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    // Unknown bits are masked off.
    pRequest->m_Options.nRelaxations = nRelaxations & kAllRelaxations;
    // PrepareTlsContext reads the TLS state, so the copy is kept in step.
    pRequest->m_Tls.nRelaxations = pRequest->m_Options.nRelaxations;
    ClearLastHttpError();
    return true;
}

bool GetRelaxations(HttpHandle request, uint32_t& nRelaxations)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    nRelaxations = pRequest->m_Options.nRelaxations;
    ClearLastHttpError();
    return true;
}

bool SetCookie(const std::string& url, const std::string& name, const std::string& value)
{
    const size_t nSchemeEnd = url.find("://");
    if (nSchemeEnd == std::string::npos || name.empty() || name.find_first_of("\t\r\n;") != std::string::npos ||
        value.find_first_of("\t\r\n;") != std::string::npos)
        return Fail(kHttpInvalidUrl, "The cookie or its URL is invalid");
    std::string host = url.substr(nSchemeEnd + 3);
    host = host.substr(0, host.find('/'));
    host = host.substr(host.find('@') == std::string::npos ? 0 : host.find('@') + 1);
    const size_t nBracket = host.find(']');
    const size_t nColon = host.find(':', nBracket == std::string::npos ? 0 : nBracket);
    host = host.substr(0, nColon);
    CURL* pEasy = curl_easy_init();
    CURLSH* pShare = CCurlGlobal::Instance().CookieShare();
    if (!pEasy || !pShare) {
        if (pEasy)
            curl_easy_cleanup(pEasy);
        return Fail(kHttpInternal, "Out of memory");
    }
    curl_easy_setopt(pEasy, CURLOPT_SHARE, pShare);
    // The Netscape line form: host, subdomains, path, secure only, expiry (0: this session), name, value.
    const std::string line = host + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
    // A Netscape line given to COOKIELIST adds the cookie to the shared store.
    const CURLcode eCode = curl_easy_setopt(pEasy, CURLOPT_COOKIELIST, line.c_str());
    // The temporary handle goes away; the cookie stays in the share for every connection that uses
    // it.
    curl_easy_cleanup(pEasy);
    if (eCode != CURLE_OK)
        return Fail(kHttpInternal, curl_easy_strerror(eCode));
    ClearLastHttpError();
    return true;
}

bool SendRequest(HttpHandle request, const void* pBody, uint32_t nBodyLength)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    CRequest& state = *pRequest;
    // Sending again is allowed: any previous transfer is removed and all response state reset
    // first.
    state.EndTransfer();
    state.m_bSent = true;
    state.m_bHeadComplete = state.m_bDone = state.m_bPaused = false;
    state.m_eResult = CURLE_OK;
    state.m_nStatus = state.m_nAuthChallenges = 0;
    state.m_ResponseHeaders.clear();
    state.m_Pending.clear();
    state.m_nPendingStart = 0;
    state.m_Tls.nFirstRefusal = 0;
    state.m_Tls.bClientCertificateAsked = state.m_Tls.bClientCertificateGiven = false;
    state.m_LastByte = Clock::now();
    // A null body counts as empty, whatever the length says.
    const std::string body(static_cast<const char*>(pBody), pBody ? nBodyLength : 0);
    SetUpTransfer(state, body);
    if (curl_multi_add_handle(state.m_pConnection->m_pMulti, state.m_pConnection->m_pEasy) != CURLM_OK)
        return Fail(kHttpInternal, "The transfer could not start");
    state.m_bInMulti = true;
    const STimeLimits& limits = state.Limits();
    // A server that trickles its head never completes it: the head has its own deadline.
    const uint64_t nHeadMs = state.m_Options.nHeadLimitMs != 0
                                 ? state.m_Options.nHeadLimitMs
                                 : uint64_t(limits.nConnectMs) + limits.nSendMs + limits.nIdleMs;
    // With limits of 10000, 30000 and 30000 ms and no head limit of its own, the head must arrive
    // within 70000 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nHeadMs);
    while (!state.m_bHeadComplete && !state.m_bDone) {
        if (!Pump(state))
            return false;
        // Checked after each round, so the deadline is overrun by at most one poll step plus
        // libcurl's work.
        if (Clock::now() > deadline && !state.m_bHeadComplete && !state.m_bDone) {
            state.EndTransfer();
            state.m_bDone = true;
            return Fail(kHttpTimeout, "The response head did not arrive in time");
        }
    }
    // A transfer that failed after its head leaves the failure to the reads of its body.
    if (!state.m_bHeadComplete && state.m_bDone && state.m_eResult != CURLE_OK)
        return FailTransfer(state);
    // The transfer ended without any status line.
    if (state.m_nStatus == 0)
        return Fail(kHttpNotHttp, "The server's reply is not HTTP");
    ClearLastHttpError();
    return true;
}

bool ReadData(HttpHandle request, void* pBuffer, uint32_t nCount, uint32_t& nRead)
{
    nRead = 0;
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    CRequest& state = *pRequest;
    if (!state.m_bSent)
        return Fail(kHttpWrongHandleState, "The request has not been sent");
    // Waits until bytes arrive or the transfer ends; unpausing comes first so a paused transfer
    // can refill the buffer.
    while (state.m_nPendingStart == state.m_Pending.size() && !state.m_bDone) {
        Unpause(state);
        if (!Pump(state))
            return false;
    }
    const size_t nAvailable = state.m_Pending.size() - state.m_nPendingStart;
    // With nothing left and the transfer over, success with nRead of 0 means the body ended;
    // otherwise the transfer's error is reported.
    if (nAvailable == 0) {
        if (state.m_eResult != CURLE_OK)
            return FailTransfer(state);
        ClearLastHttpError();
        return true;
    }
    // Capped at the caller's count; a count of 0 reads nothing.
    nRead = static_cast<uint32_t>(std::min<size_t>(nAvailable, nCount));
    if (nRead > 0)
        std::memcpy(pBuffer, state.m_Pending.data() + state.m_nPendingStart, nRead);
    state.m_nPendingStart += nRead;
    // The buffer is emptied once it is fully read, so it does not keep growing.
    if (state.m_nPendingStart == state.m_Pending.size()) {
        state.m_Pending.clear();
        state.m_nPendingStart = 0;
    }
    // This read may have drained enough to let a paused transfer resume.
    Unpause(state);
    ClearLastHttpError();
    return true;
}

bool Abort(HttpHandle request)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    // May run on any thread; the thread doing the transfer sees it at its next Pump.
    pRequest->m_bAbort.store(true);
    // Ends a curl_multi_poll wait early, so the abort is seen without waiting out the poll step.
    curl_multi_wakeup(pRequest->m_pConnection->m_pMulti);
    ClearLastHttpError();
    return true;
}

bool GetStatusCode(HttpHandle request, uint32_t& nStatus)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    // The status stays 0 until a status line has arrived.
    if (pRequest->m_nStatus == 0)
        return Fail(kHttpWrongHandleState, "No response has arrived");
    nStatus = pRequest->m_nStatus;
    ClearLastHttpError();
    return true;
}

bool GetHeader(HttpHandle request, const std::string& name, std::string& value)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    const std::string lower = Lower(name);
    // Only the final response's headers are kept; among duplicates the first wins.
    for (const auto& [headerName, headerValue] : pRequest->m_ResponseHeaders) {
        if (headerName == lower) {
            value = headerValue;
            ClearLastHttpError();
            return true;
        }
    }
    return Fail(kHttpHeaderNotFound, "The requested header was not found");
}

bool GetCredentials(HttpHandle request, std::string& userName, std::string& password)
{
    std::shared_ptr<CRequest> pRequest = FindOrFail<CRequest>(request, EKind::Request);
    if (!pRequest)
        return false;
    userName = pRequest->m_pConnection->m_Options.userName;
    password = pRequest->m_pConnection->m_Options.password;
    ClearLastHttpError();
    return true;
}

size_t LiveHandleCount()
{
    // Every live session, connection and request counts.
    return CHandleTable::Instance().Count();
}

}  // namespace QRX::platform::http
