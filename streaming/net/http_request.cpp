/*
 * Sends an HTTP request through an injected networking provider and returns its response.
 * CHttpRequest collects the URL, headers, accept types and body. SendHttpRequest builds a
 * CHttpResponse that owns the session, connection and request handles, opens them or takes them
 * from a connection cache context, and sends with at most one retry. A failed send still returns
 * the response, with the failure kept as its error. The response then reads status, headers and
 * body through the same provider, and may return its handles to the context for reuse. Abort may
 * run on another thread while a send is under way.
 */
#include "streaming/net/http_request.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/http/http_core.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace QRX::NET {

namespace {

// Location strings recorded in the errors thrown below; kProviderError is compared against an
// error's location to tell which layer raised it.
constexpr char kSend[] = "QRX::NET::CHttpRequest::SendHttpRequest";
constexpr char kGetData[] = "QRX::NET::CHttpResponse::GetResponseData";
constexpr char kHeaderValue[] = "QRX::NET::CHttpResponse::GetHeaderValue";
// Counted in char16_t units, so header buffers are 2048 bytes.
constexpr uint32_t kMaxHeaderName = 1024;
// Default read size in bytes, used by GetAllResponseData and ReadResponseInto.
constexpr uint32_t kDefaultPiece = 102400;
constexpr char kProviderError[] = "QRX::NET::CWinNetworkingProviderParent::GetLastErrorMessageFromOs";

// Copies the text's units into a plain string to use as a map key; keys are compared exactly, so
// names that differ only in case are separate entries.
std::u16string Units(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

void LogClosingFailure(const CError& error)
{
    QRXLog(QRXLogCategoryNet, 30000, u"%ls", error.GetMessage().c_str());
}

// Closes a handle, logging (not throwing) a failure, and clears it.
void CloseLogged(INetworkingProvider& provider, NetHandle& handle)
{
    if (handle == 0)
        return;
    try {
        provider.CloseHandle(handle);
    } catch (const CError& error) {
        LogClosingFailure(error);
    }
    // Cleared even when closing threw, so the same handle is never closed twice.
    handle = 0;
}

}  // namespace

// Reports every unconsumed byte as taken, so the next call receives only bytes that arrived since
// the previous one, and the whole body stays in the buffer for the caller.
int64_t PassThroughChunkHandler(const uint8_t*, uint32_t nUnconsumed, const uint8_t*, void*)
{
    return nUnconsumed;
}

// ---- The response ----

class CHttpResponse : public IHttpResponse {
public:
    CHttpResponse(std::shared_ptr<IHttpNetworkingUtility> pUtility, std::shared_ptr<INetworkingProvider> pProvider)
        : m_pUtility(std::move(pUtility)), m_pProvider(std::move(pProvider))
    {
    }
    // Closes the request, then the connection, then the session. Handles already handed to a cache
    // context are zero here and are skipped.
    ~CHttpResponse() override
    {
        CloseLogged(*m_pProvider, m_hRequest);
        CloseLogged(*m_pProvider, m_hConnection);
        CloseLogged(*m_pProvider, m_hSession);
    }

    CError GetResponseData(CError& error, uint8_t*& pData, uint32_t& nLength, ChunkHandler pfnHandler,
                           uint32_t nPieceSize, void* pArgument) override;
    CError GetAllResponseData(uint8_t*& pData, uint32_t& nLength) override
    {
        CError error;
        return GetResponseData(error, pData, nLength, PassThroughChunkHandler, kDefaultPiece, nullptr);
    }
    CError ReadResponseInto(uint8_t* pBuffer, uint32_t nCapacity) override;
    bool GetHeaderValue(const CWideText& name, CWideText& value) override;
    // A failed query returns 0, so a 0 here can mean failure; GetError tells which.
    uint32_t GetStatusCode() override { return QueryNumber({kStatusCode, kAsNumber}); }
    CError GetError() override { return m_Error; }
    uint32_t GetContentLength() override { return QueryNumber({kContentLength, kAsNumber}); }
    CWideText GetContentType() override { return QueryText({kContentType}); }
    bool HasCredentials() override { return m_bHasCredentials; }
    void SetHasCredentials(bool bHas) override { m_bHasCredentials = bHas; }

    uint32_t QueryNumber(const std::vector<QueryFlag>& flags);
    CWideText QueryText(const std::vector<QueryFlag>& flags);
    // Each query's failure is the response's error, except after a failed send: a query then fails
    // too, and would hide why (a refused certificate became "No response has arrived").
    void NoteError(const CError& error)
    {
        if (!m_bSendFailed)
            m_Error = error;
    }
    void NoteSendError(const CError& error)
    {
        m_Error = error;
        m_bSendFailed = true;
    }

    // Holds only headers whose query succeeded; a failed lookup is retried on the next call.
    std::map<std::u16string, CWideText> m_HeaderCache;
    NetHandle m_hSession = 0;
    NetHandle m_hConnection = 0;
    NetHandle m_hRequest = 0;
    CError m_Error;
    // Set only by NoteSendError; once set, later query failures leave m_Error alone.
    bool m_bSendFailed = false;
    bool m_bHasCredentials = false;
    std::shared_ptr<IHttpNetworkingUtility> m_pUtility;
    std::shared_ptr<INetworkingProvider> m_pProvider;
};

uint32_t CHttpResponse::QueryNumber(const std::vector<QueryFlag>& flags)
{
    uint32_t nValue = 0;
    // Four is the byte size of the uint32 result; index 0 asks for the first occurrence of the
    // field.
    uint32_t nLength = 4;
    uint32_t nIndex = 0;
    try {
        m_pProvider->QueryInfo(m_hRequest, flags, &nValue, nLength, nIndex);
        return nValue;
    } catch (const CError& error) {
        NoteError(error);
        QRXLog(QRXLogCategoryNet, 30000, u"%ls", error.GetMessage().c_str());
        return 0;
    }
}

CWideText CHttpResponse::QueryText(const std::vector<QueryFlag>& flags)
{
    char16_t buffer[kMaxHeaderName] = {};
    // The length goes in and comes back as bytes, so 2048 bytes in and 20 bytes back give a
    // 10-unit string.
    uint32_t nLength = sizeof(buffer);
    uint32_t nIndex = 0;
    try {
        m_pProvider->QueryInfo(m_hRequest, flags, buffer, nLength, nIndex);
        return CWideText(std::u16string(buffer, nLength / sizeof(char16_t)));
    } catch (const CError& error) {
        NoteError(error);
        QRXLog(QRXLogCategoryNet, 30000, u"%ls", error.GetMessage().c_str());
        return CWideText();
    }
}

bool CHttpResponse::GetHeaderValue(const CWideText& name, CWideText& value)
{
    try {
        if (name.Length() == 0)
            throw CError(QRX_ERROR_INVALID_ARGUMENTS, kHeaderValue, CWideText(u"Requested header cannot be empty"));
        // The name plus one terminating unit must fit the buffer: a 1023-unit name passes and a
        // 1024-unit name is refused.
        if (name.Length() + 1 > kMaxHeaderName)
            throw CError(QRX_ERROR_INVALID_ARGUMENTS, kHeaderValue,
                         CWideText().Printf(u"Requested header size '%u' is greater than maximum allowed header size '%u'",
                                            static_cast<uint32_t>(name.Length() + 1), kMaxHeaderName));
        const auto cached = m_HeaderCache.find(Units(name));
        if (cached != m_HeaderCache.end()) {
            value = cached->second;
            return true;
        }
        char16_t buffer[kMaxHeaderName] = {};
        // The zeroed buffer carries the terminated name into the custom-header query and receives
        // the value back in place.
        std::memcpy(buffer, name.c_str(), name.Length() * sizeof(char16_t));
        uint32_t nLength = sizeof(buffer);
        uint32_t nIndex = 0;
        m_pProvider->QueryInfo(m_hRequest, {kCustomHeader}, buffer, nLength, nIndex);
        value = CWideText(std::u16string(buffer, nLength / sizeof(char16_t)));
        m_HeaderCache[Units(name)] = value;
        return true;
    } catch (const CError& error) {
        NoteError(error);
        // Logged at 40000, while the number and text queries log at 30000.
        QRXLog(QRXLogCategoryNet, 40000, u"%ls", error.GetMessage().c_str());
        return false;
    }
}

// The buffer grows with the bytes that arrive, never by an announced length: a server's length field
// costs nothing until its bytes are here.
CError CHttpResponse::GetResponseData(CError& error, uint8_t*& pData, uint32_t& nLength, ChunkHandler pfnHandler,
                                      uint32_t nPieceSize, void* pArgument)
{
    pData = nullptr;
    nLength = 0;
    // The length passes through int32, so a reported length of 0x80000000 or more turns negative.
    // Like 0, which includes a failed query, it then counts as unknown.
    const int64_t nAnnounced = static_cast<int32_t>(GetContentLength());
    // A piece size of 0 becomes 1, so every read asks for at least one byte.
    const uint32_t nPiece = std::max<uint32_t>(nPieceSize, 1);
    uint8_t* pBuffer = nullptr;
    uint64_t nReceived = 0;
    uint64_t nConsumed = 0;
    // Every failure frees the buffer and leaves pData null and nLength 0.
    auto fail = [&](QRXError eCode, const char16_t* pMessage) {
        QRXMemFree(pBuffer);
        error = CError(eCode, kGetData, CWideText(pMessage));
        return error;
    };
    // Passes the handler the unconsumed tail and the buffer start. A negative result cancels the
    // read, and a result larger than the tail is clamped, so nConsumed never passes nReceived.
    auto handle = [&](uint64_t nUnconsumed) -> bool {
        const int64_t nTaken = pfnHandler(pBuffer + nConsumed, static_cast<uint32_t>(nUnconsumed), pBuffer, pArgument);
        if (nTaken < 0)
            return false;
        nConsumed += std::min<uint64_t>(static_cast<uint64_t>(nTaken), nUnconsumed);
        return true;
    };
    for (;;) {
        // Example: announced 250000 with piece 102400 asks for 102400, 102400 and 45200, then
        // 102400 more; any byte arriving on that last read fails below.
        const bool bKnown = nAnnounced > 0;
        // With a known length one read past it asks whether the server sends more than it said.
        const uint64_t nAsk = bKnown && nReceived < uint64_t(nAnnounced) ? std::min<uint64_t>(nPiece, nAnnounced - nReceived) : nPiece;
        // The buffer size and the returned length are 32-bit, so the total must stay within
        // 0xFFFFFFFF.
        if (nReceived + nAsk > 0xFFFFFFFFu)
            return fail(QRX_ERROR_NET_RECEIVE_PACKET, u"Error receiving packet");
        // Grown by the full ask before each read, so the final buffer can be larger than the bytes
        // received.
        auto* pGrown = static_cast<uint8_t*>(QRXMemRealloc(pBuffer, static_cast<uint32_t>(nReceived + nAsk)));
        if (!pGrown)
            return fail(QRX_ERROR_OUT_OF_MEMORY, u"Could not allocate enough memory");
        pBuffer = pGrown;
        uint32_t nRead = 0;
        try {
            m_pProvider->ReadData(m_hRequest, pBuffer + nReceived, static_cast<uint32_t>(nAsk), nRead);
        } catch (const CError& thrown) {
            // A body cut short: the transfer ended before the announced length.
            if (bKnown && nReceived < uint64_t(nAnnounced))
                return fail(QRX_ERROR_NET_RECEIVE_PACKET, u"Error receiving packet");
            // Any other read failure is returned unchanged, and so is a failure after all
            // announced bytes have arrived.
            QRXMemFree(pBuffer);
            error = thrown;
            return error;
        }
        if (nRead > 0) {
            if (bKnown && nReceived + nRead > uint64_t(nAnnounced))
                return fail(QRX_ERROR_NET_RECEIVE_PACKET, u"Error receiving packet");
            nReceived += nRead;
            // Called after every read that returned data, with all bytes the handler has not yet
            // taken, including ones it left earlier.
            if (!handle(nReceived - nConsumed))
                return fail(QRX_ERROR_READ_CANCELLED, u"nBytesProcessed < 0 - client cancelled the read");
            continue;
        }
        // A zero-byte read ends the body; a body shorter than announced fails.
        if (bKnown && nReceived < uint64_t(nAnnounced))
            return fail(QRX_ERROR_NET_RECEIVE_PACKET, u"Error receiving packet");
        // A final call only when bytes remain untaken, giving the handler one last chance; with
        // the pass-through handler it is skipped.
        if (nConsumed < nReceived && !handle(nReceived - nConsumed))
            return fail(QRX_ERROR_READ_CANCELLED, u"nBytesProcessed < 0 - client cancelled the read");
        // The buffer passes to the caller, who frees it; nLength counts bytes received, not the
        // allocated size.
        pData = pBuffer;
        nLength = static_cast<uint32_t>(nReceived);
        error = CError();
        return error;
    }
}

CError CHttpResponse::ReadResponseInto(uint8_t* pBuffer, uint32_t nCapacity)
{
    // Fills the caller's buffer and returns no count, so a body shorter than the capacity also
    // succeeds. Once the buffer is full, a one-byte read checks for excess: with capacity 10, a
    // body of 10 succeeds and a body of 11 fails.
    uint64_t nFilled = 0;
    try {
        for (;;) {
            uint8_t spare = 0;
            const bool bFull = nFilled >= nCapacity;
            const uint32_t nAsk = bFull ? 1 : static_cast<uint32_t>(std::min<uint64_t>(kDefaultPiece, nCapacity - nFilled));
            uint32_t nRead = 0;
            m_pProvider->ReadData(m_hRequest, bFull ? &spare : pBuffer + nFilled, nAsk, nRead);
            if (nRead == 0)
                return CError();
            if (bFull)
                return CError(QRX_ERROR_NET_RECEIVE_PACKET, kGetData, CWideText(u"Error receiving packet"));
            nFilled += nRead;
        }
    } catch (const CError& error) {
        return error;
    }
}

// ---- The request ----

IHttpRequest* CHttpRequestFactory::Create()
{
    // Returns null when allocation fails; each request gets its own factories.
    return new (std::nothrow) CHttpRequest(std::make_shared<CNetworkingUtilityFactory>(),
                                           std::make_shared<CNetworkingProviderFactory>());
}

HttpConnectionCacheContext* CHttpRequestFactory::CreateConnectionCacheContext()
{
    return new (std::nothrow) WinHttpConnectionCacheContext();
}

// The handles are closed only when a send handed over its provider; otherwise they are logged and
// left open.
WinHttpConnectionCacheContext::~WinHttpConnectionCacheContext()
{
    if (m_pProvider) {
        CloseLogged(*m_pProvider, m_hConnection);
        CloseLogged(*m_pProvider, m_hSession);
    } else if (m_hConnection != 0 || m_hSession != 0) {
        QRXLog(QRXLogCategoryNet, 40000, u"NetworkingProvider was empty so could not close handles");
    }
}

CHttpRequest::CHttpRequest(std::shared_ptr<INetworkingUtilityFactory> pUtilities,
                           std::shared_ptr<INetworkingProviderFactory> pProviders)
    : m_pUtilities(std::move(pUtilities)), m_pProviders(std::move(pProviders))
{
}

// A null pointer or a zero length clears the body; otherwise the bytes are copied, so the caller's
// buffer need not outlive the call.
void CHttpRequest::SetPostData(const void* pData, uint32_t nLength)
{
    if (nLength > 0 && pData)
        m_PostData.assign(static_cast<const uint8_t*>(pData), static_cast<const uint8_t*>(pData) + nLength);
    else
        m_PostData.clear();
}

// Accept values are split on commas and added to the accept types across calls; any other header
// replaces the stored value under the exact same name.
void CHttpRequest::AddHeader(const CWideText& name, const CWideText& value)
{
    if (!name.EqualsNoCase(CWideText(u"Accept"))) {
        m_Headers[Units(name)] = value;
        return;
    }
    std::vector<CWideText> fields;
    (void)value.Split(CWideText(u","), fields, false);
    m_AcceptTypes.insert(m_AcceptTypes.end(), fields.begin(), fields.end());
}

void CHttpRequest::GetNetworking(std::shared_ptr<IHttpNetworkingUtility>& pUtility,
                                 std::shared_ptr<INetworkingProvider>& pProvider)
{
    // Each send gets a new utility and provider, and the shared pointers take ownership of what
    // the factories return.
    pUtility.reset(m_pUtilities->Create());
    pProvider.reset(m_pProviders->Create());
}

// The flag is set before the active handle is read, while Send stores the handle before reading
// the flag, so an abort at any moment reaches the request.
void CHttpRequest::Abort()
{
    m_bAborted.store(true);
    // The provider's request handles are the core's; a handle already closed is refused harmlessly.
    if (const NetHandle hRequest = m_hActive.load())
        (void)platform::http::Abort(hRequest);
}

// Null only when the networking objects or the response cannot be made. A context of another type
// becomes null through the cast, and no cache is used.
IHttpResponse* CHttpRequest::SendHttpRequest(HttpConnectionCacheContext* pContext)
{
    std::shared_ptr<IHttpNetworkingUtility> pUtility;
    std::shared_ptr<INetworkingProvider> pProvider;
    GetNetworking(pUtility, pProvider);
    if (!pUtility || !pProvider)
        return nullptr;
    auto* pResponse = new (std::nothrow) CHttpResponse(pUtility, pProvider);
    if (!pResponse)
        return nullptr;
    try {
        Send(*pResponse, dynamic_cast<WinHttpConnectionCacheContext*>(pContext));
    } catch (const CError& error) {
        pResponse->NoteSendError(error);
    }
    return pResponse;
}

void CHttpRequest::Send(CHttpResponse& response, WinHttpConnectionCacheContext* pContext)
{
    IHttpNetworkingUtility& utility = *response.m_pUtility;
    INetworkingProvider& provider = *response.m_pProvider;
    // A cached handle is moved out and the context's copy zeroed, so only one response owns it at
    // a time.
    if (pContext && pContext->m_hSession != 0) {
        response.m_hSession = std::exchange(pContext->m_hSession, 0);
    } else {
        CWideText agent;
        utility.GetUserAgent(agent);
        response.m_hSession = provider.Open(agent, 0, CWideText(), CWideText(), 0);
        if (response.m_hSession == 0)
            throw CWinNetworkingProviderParent::GetLastErrorMessageFromOs(CWideText(u"Failed to open a session"));
    }
    CWideText protocol, userInfo, host, path, userName, password, headerText;
    int32_t nPort = -1;
    utility.BreakDownUrl(m_Url, protocol, userInfo, host, nPort, path);
    utility.SplitUserInfo(userInfo, userName, password);
    utility.FormatHeaders(m_Headers, headerText);
    // The Cookie line is sent with the other headers and also set through the provider for the
    // URL.
    const auto cookie = m_Headers.find(u"Cookie");
    if (cookie != m_Headers.end()) {
        CookieList cookies;
        utility.ParseCookies(cookie->second, cookies);
        provider.SetCookie(cookies, m_Url);
    }
    if (pContext && pContext->m_hConnection != 0)
        response.m_hConnection = std::exchange(pContext->m_hConnection, 0);
    else
        response.m_hConnection = provider.Connect(response.m_hSession, host, nPort, userName, password, 3, 0, nullptr);
    const CWideText verb = utility.GetVerb(m_nMethod);
    // Checked after the session and connection are opened; the response owns them, so its
    // destructor closes them on this throw.
    if (m_nMethod == 0 && !m_PostData.empty())
        throw CError(QRX_ERROR_INVALID_ARGUMENTS, kSend, CWideText(u"Cannot set a post body with a GET request"));
    std::vector<OpenRequestFlag> flags = {kKeepConnection};
    if (!m_bCacheResponse)
        flags.push_back(kNoCacheWrite);
    const bool bSecure = utility.IsSecureUrl(m_Url);
    if (bSecure)
        flags.push_back(kSecure);
    response.m_hRequest = provider.OpenRequest(response.m_hConnection, verb, path, CWideText(u"HTTP/1.1"), CWideText(),
                                               m_AcceptTypes, flags, nullptr);
    if (response.m_hRequest == 0)
        throw CWinNetworkingProviderParent::GetLastErrorMessageFromOs(CWideText(u"Failed to open the request"));
    // Published for Abort, which may run on another thread.
    m_hActive.store(response.m_hRequest);
    // An abort that came before the handle existed still ends this exchange.
    if (m_bAborted.load())
        (void)platform::http::Abort(response.m_hRequest);
    if (headerText.Length() != 0)
        provider.AddRequestHeaders(response.m_hRequest, headerText, {kAdd, kReplace});
    SendWithRetries(response, provider, bSecure, host);
    // Both texts, as the provider reports them for the request.
    char16_t buffer[1024];
    uint32_t nLength = 1024;
    bool bCredentials = false;
    try {
        // Credentials count only when both the user name and the password queries succeed and
        // return non-empty text. The length is reset between them because each query overwrites
        // it, and any error counts as no credentials.
        bCredentials = provider.QueryOption(response.m_hRequest, kUserName, buffer, nLength) && nLength > 0;
        nLength = 1024;
        bCredentials = bCredentials && provider.QueryOption(response.m_hRequest, kPassword, buffer, nLength) && nLength > 0;
    } catch (const CError&) {
        bCredentials = false;
    }
    response.m_bHasCredentials = bCredentials;
    // Any cached handle was taken above, so a context passed in gets this session and connection
    // back after a successful send. The provider comes with them so the context can close them; a
    // failed send leaves them with the response.
    if (pContext && pContext->m_hSession == 0 && pContext->m_hConnection == 0) {
        pContext->m_hConnection = std::exchange(response.m_hConnection, 0);
        pContext->m_hSession = std::exchange(response.m_hSession, 0);
        pContext->m_pProvider = response.m_pProvider;
    }
}

void CHttpRequest::SendWithRetries(CHttpResponse& response, INetworkingProvider& provider, bool bSecure,
                                   const CWideText& host)
{
    // Each unauthorised error adds one attempt, so at most two sends happen: after a second 401
    // the counter is 2 and the loop throws.
    for (uint32_t nAttempts = 0;;) {
        if (nAttempts > 1)
            throw CError(QRX_ERROR_HTTP_UNAUTHORISED, kSend, CWideText(u"Unauthorized response."));
        try {
            provider.SendRequest(response.m_hRequest, m_PostData.data(), static_cast<uint32_t>(m_PostData.size()),
                                 static_cast<uint32_t>(m_PostData.size()));
            // The providers show no dialogue, so none asks for the request to be sent again.
            if (!m_bNoErrorDialog)
                (void)provider.ErrorDialog(response.m_hRequest, 0, {kFilterForErrors, kChangeOptions, kGenerateData},
                                           nullptr);
            provider.ReceiveResponse(response.m_hRequest);
            // A 401 becomes an unauthorised error from this layer, so the handler below treats it
            // as a server refusal and calls Authenticate.
            if (response.GetStatusCode() == 401) {
                if (!bSecure)
                    QRXLog(QRXLogCategoryNet, 30000,
                           u"%ls refused the request: credentials go in clear text only with the preference ZOVO "
                           u"Allow Basic Over HTTP",
                           host.c_str());
                throw CError(QRX_ERROR_HTTP_UNAUTHORISED, kSend, CWideText(u"Unauthorized response."));
            }
            return;
        } catch (const CError& error) {
            ++nAttempts;
            // Errors other than unauthorised leave the loop unchanged.
            if (error.GetCode() != QRX_ERROR_HTTP_UNAUTHORISED)
                throw;
            // A provider's 20 is the transport's unknown certificate authority; the layer's own 20 is a
            // refusal by the server.
            const bool bUnknownAuthority = error.GetLocation() != nullptr &&
                                           std::strcmp(error.GetLocation(), kProviderError) == 0;
            if (bUnknownAuthority) {
                // Sent again only when the user allowed unknown authorities; otherwise SetOption
                // throws 20 naming the check, and that ends the send.
                uint32_t nFlags = 0;
                uint32_t nLength = 4;
                // The current flags are read first, so the ignore flag is added without clearing
                // the others.
                provider.QueryOption(response.m_hRequest, kSecurityFlags, &nFlags, nLength);
                nFlags |= kSecurityIgnoreUnknownAuthority;
                provider.SetOption(response.m_hRequest, kSecurityFlags, &nFlags, 4);
            } else {
                provider.Authenticate(response.m_hRequest);
            }
        }
    }
}

}  // namespace QRX::NET
