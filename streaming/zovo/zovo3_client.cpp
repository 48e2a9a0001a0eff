/*
 * Connects one dataset to a zovo3 module on an HTTP server. Open tries each configured virtual
 * directory until one answers, keeping the response bytes and Last-Modified date in the caller's
 * cache for revalidation or fallback, and TakeOver copies the parsed header into the client. Block
 * ids queue in m_Pending; RequestBlocks takes a batch, gives a swarm connection its URL and
 * records it in m_InFlight, and OnResponseData splits the streamed body into blocks and errors for
 * the application. A lost session comes back through a spaced Reconnect that must see the same
 * header. Locks are taken open lock first, then client mutex.
 */
#include "streaming/zovo/zovo3_client.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "runtime/global_info.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "runtime/system_utilities.h"
#include "streaming/net/http_request.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo3_swarm.h"
#include "view/metadata_records.h"

namespace QRX::SDK {

namespace {

constexpr char kOpen[] = "QRX::SDK::CZOVO3Client::Open";
constexpr char kOpenInternal[] = "QRX::SDK::CZOVO3Client::OpenInternal";
constexpr char kReconnect[] = "QRX::SDK::CZOVO3Client::Reconnect";
constexpr char kResponseError[] = "QRX::SDK::CZOVO3Client::GetResponseError";
constexpr uint32_t kStatusOk = 200;
constexpr uint32_t kStatusNotModified = 304;
constexpr uint32_t kStatusNotFound = 404;
constexpr uint32_t kStatusServerError = 500;

using CConnection = CZOVO3Client::CConnectionSwarm::CConnection;

CError ModuleNotFound(const char* pLocation)
{
    return CError(QRX_ERROR_HTTP_NOT_FOUND, pLocation, CWideText(u"zovo3 library not found on server"));
}

CError EmptyResponse(const char* pLocation)
{
    return CError(QRX_ERROR_FILE_OPEN_ERROR, pLocation, CWideText(u"Received response is empty"));
}

CError OutOfMemory(const char* pLocation)
{
    return CError(QRX_ERROR_OUT_OF_MEMORY, pLocation, CWideText(u"Could not allocate enough memory"));
}

// A status without an error of its own still fails the open: a client left closed never reports success.
CError StatusError(NET::IHttpResponse& response, uint32_t nStatus, const char* pLocation)
{
    CError error = response.GetError();
    if (error.Failed())
        return error;
    // A zero status with no transport error means nothing came back, so it is reported as an empty
    // response rather than as a status.
    if (nStatus == 0)
        return EmptyResponse(pLocation);
    return CError(QRX_ERROR_FILE_OPEN_ERROR, pLocation, CWideText().Printf(u"Server answered with HTTP status %u", nStatus));
}

// The whole body; the buffer grows with the bytes received, never from an announced length.
CError ReadBody(NET::IHttpResponse& response, std::vector<uint8_t>& body)
{
    uint8_t* pData = nullptr;
    uint32_t nLength = 0;
    // Every path frees the buffer the response handed out. On a failed read, body keeps whatever
    // it held before.
    const CError error = response.GetAllResponseData(pData, nLength);
    if (!error.Failed() && pData != nullptr) {
        try {
            body.assign(pData, pData + nLength);
        } catch (const std::bad_alloc&) {
            QRXMemFree(pData);
            return OutOfMemory(kOpenInternal);
        }
    }
    QRXMemFree(pData);
    return error;
}

// A read-only memory stream over bytes that stay the caller's.
bool OpenOver(CMemoryIOStream& stream, const uint8_t* pBytes, size_t nCount)
{
    // An empty range is refused, and so is one longer than the 32-bit length the stream takes, so
    // no count is ever truncated.
    if (nCount == 0 || nCount > 0xFFFFFFFFu)
        return false;
    return !stream.OpenBuffer(const_cast<uint8_t*>(pBytes), static_cast<uint32_t>(nCount), false, false, CWideText()).Failed();
}

bool ParseOpenResponse(const std::vector<uint8_t>& body, CZOVO3Client::COpenResponsePacket& packet)
{
    CMemoryIOStream stream(true);
    return OpenOver(stream, body.data(), body.size()) && packet.Parse(stream);
}

std::vector<CWideText> VirtualDirectories()
{
    // Open and Reconnect try these directories in the order given.
    return detail::GetGlobalInfo()->Config().GetVirtualDirectories();
}

// Whether the bytes at the stream's position could still become a block or an error packet once more
// bytes arrive. Anything else never will, and waiting for it would only grow the response.
bool SameText(const CWideText& a, const CWideText& b)
{
    // Lengths are compared first, so the code-unit comparison never reads past the shorter text.
    return a.Length() == b.Length() && std::char_traits<char16_t>::compare(a.c_str(), b.c_str(), a.Length()) == 0;
}

bool CouldBePacket(const uint8_t* pBytes, size_t nLeft)
{
    static const uint8_t kMagic[2] = {0x6D, 0x6F};
    // With fewer than two bytes left, they only need to match as far as they go; zero bytes could
    // still become anything.
    for (size_t i = 0; i < std::min<size_t>(nLeft, 2); ++i) {
        if (pBytes[i] != kMagic[i])
            return false;
    }
    // The type byte is checked only once it has arrived.
    return nLeft < 3 || pBytes[2] == CZOVO3Client::CPacket::kTypeBlock || pBytes[2] == CZOVO3Client::CPacket::kTypeError;
}

}  // namespace

CZOVO3Client::CZOVO3Client(IZOVO3ClientApp* pApplication, NET::IHttpRequestFactory* pFactory)
    : m_pApplication(pApplication), m_pFactory(pFactory)
{
    // Stamping the time now makes the first ReconnectIfDue wait a full spacing after construction.
    m_nLastConnectTime.store(QRXGetTimeStampMs());
    CDownloadScheduler::StartShared();
    // Close removes this registration again before waiting for in-flight jobs.
    if (CDownloadScheduler* pScheduler = CDownloadScheduler::Shared())
        pScheduler->AddClient(this);
}

CZOVO3Client::~CZOVO3Client()
{
    // No worker may reach a client that is gone, whether or not its owner closed it.
    (void)Close();
    (void)QRXmetaFreeRpcData(m_pRpc);
}

CWideText CZOVO3Client::GetModuleUrl()
{
    // Open and ReconnectAt change the module URL under the open lock, so it is read under that
    // lock. The host has its own copy under the client mutex, so it can be read without waiting
    // for an open.
    CExclusiveLock lock(&m_OpenLock);
    return m_Address.moduleUrl;
}

CWideText CZOVO3Client::GetServerHost()
{
    CMutexLock lock(m_ClientMutex);
    return m_ServerHost;
}

// ---- opening ----

CError CZOVO3Client::Open(COpenCache& cache)
{
    CExclusiveLock lock(&m_OpenLock);
    m_DatasetUrl = cache.datasetUrl;
    // At this point m_Address.moduleUrl is only protocol and host; OpenInternal adds the directory
    // to build the open URL.
    const bool bParsed = ParseUrl(m_DatasetUrl, m_Address);
    {
        CMutexLock hostLock(m_ClientMutex);
        m_ServerHost = m_Address.host;
    }
    if (!bParsed)
        return CError(QRX_ERROR_FILE_OPEN_ERROR, kOpen, CWideText(u"Unable to parse url"));
    // This is provisional: a successful OpenInternal overwrites it with what the response reports.
    m_bCredentials = m_Address.bSecure;
    // Without a directory to ask there is no open: that is a failure, not a silent closed client.
    CError result(QRX_ERROR_UNKNOWN, kOpen, CWideText(u"Unknown error"));
    for (const CWideText& directory : VirtualDirectories()) {
        result = OpenInternal(cache, directory);
        if (!result.Failed()) {
            // Block URLs are built from this full path, so it gains the directory that answered.
            m_Address.moduleUrl += directory + CWideText(u"zovo3.dll");
            break;
        }
        // Only a missing module (404 or 500 in OpenInternal) moves on to the next directory; any
        // other failure is final.
        if (result.GetCode() != QRX_ERROR_HTTP_NOT_FOUND)
            break;
    }
    // The kept bytes are a fallback for every failure, including an empty directory list.
    if (result.Failed() && !cache.cachedResponse.empty())
        result = OpenFromCachedResponse(cache, result);
    return result;
}

CError CZOVO3Client::OpenFromCachedResponse(COpenCache& cache, const CError& serverError)
{
    QRXLog(QRXLogCategoryCodec, 10000, u"CZOVO3Client::Open Unable to open dataset, but have previous cache response");
    COpenResponsePacket packet;
    if (!ParseOpenResponse(cache.cachedResponse, packet)) {
        QRXLog(QRXLogCategoryCodec, 10000, u"CZOVO3Client::Open Unable to parse cached response");
        // The client stays closed: the server's error says why.
        if (serverError.Failed())
            return serverError;
        return CError(QRX_ERROR_FILE_OPEN_ERROR, kOpen, CWideText(u"Unable to parse cached response"));
    }
    TakeOver(packet);
    // The client is open but not connected, so request adders drop ids until ReconnectIfDue gets a
    // session from the server.
    m_bConnected.store(false);
    m_bOpen.store(true);
    // The caller sees the dataset as unchanged, since it came from the kept bytes.
    cache.bUnchanged = true;
    QRXLog(QRXLogCategoryCodec, 10000, u"CZOVO3Client::Open Opened dataset from cached response");
    return CError();
}

CError CZOVO3Client::OpenInternal(COpenCache& cache, const CWideText& virtualDirectory)
{
    const CWideText address = OpenAddress(m_Address, virtualDirectory);
    QRXLog(QRXLogCategoryCodec, 10000, u"CZOVO3Client::OpenInternal with URL: %ls", address.c_str());
    // A missing factory is reported like a failed allocation.
    std::unique_ptr<NET::IHttpRequest> pRequest(m_pFactory ? m_pFactory->Create() : nullptr);
    if (!pRequest)
        return OutOfMemory(kOpenInternal);
    pRequest->SetUrl(address);
    pRequest->SetPostData(nullptr, 0);
    // Cleared before sending, so any early return leaves it false; only a 200 carrying new bytes
    // sets it.
    cache.bReplaced = false;
    // If-Modified-Since is sent only when both a date and the bytes it dates are kept, because a
    // 304 must be answered from those bytes.
    const bool bRevalidating = cache.lastModified.Length() != 0 && !cache.cachedResponse.empty();
    if (bRevalidating)
        pRequest->AddHeader(CWideText(u"If-Modified-Since"), cache.lastModified);
    std::unique_ptr<NET::IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
    if (!pResponse)
        return OutOfMemory(kOpenInternal);
    m_nLastStatus = pResponse->GetStatusCode();
    m_bCredentials = pResponse->HasCredentials();

    std::vector<uint8_t> body;
    switch (m_nLastStatus) {
    // A 500 is treated like a 404, so Open goes on to the next virtual directory.
    case kStatusNotFound:
    case kStatusServerError:
        QRXLog(QRXLogCategoryCodec, 10000, u"CZOVO3Client::OpenInternal zovo3.dll not found");
        return ModuleNotFound(kOpenInternal);
    case kStatusOk: {
        const CError readError = ReadBody(*pResponse, body);
        if (readError.Failed())
            return readError;
        CWideText lastModified;
        const bool bHasLastModified = pResponse->GetHeaderValue(CWideText(u"Last-Modified"), lastModified);
        // Without a date only the bytes tell a changed dataset; a changed one replaces the kept
        // response, or the stream would store the old one again as the new cache.
        if (!bHasLastModified && !cache.cachedResponse.empty() && body == cache.cachedResponse) {
            cache.bUnchanged = true;
        } else {
            cache.cachedResponse = body;
            // A 200 without Last-Modified clears the kept date, so the next open does not
            // revalidate against it.
            cache.lastModified = bHasLastModified ? lastModified : CWideText();
            cache.bUnchanged = false;
            cache.bReplaced = true;
        }
        break;
    }
    case kStatusNotModified:
        // Only an answer to our own revalidation: there is nothing else it could refer to.
        if (!bRevalidating)
            return StatusError(*pResponse, m_nLastStatus, kOpenInternal);
        QRXLog(QRXLogCategoryCodec, 10000, u"CZOVO3Client::OpenInternal dataset not modified. Cache is still valid");
        body = cache.cachedResponse;
        cache.bUnchanged = true;
        break;
    default:
        return StatusError(*pResponse, m_nLastStatus, kOpenInternal);
    }
    // A 200 that delivered no bytes ends here.
    if (body.empty())
        return EmptyResponse(kOpenInternal);
    COpenResponsePacket packet;
    // Bytes that are not an open response may be an error packet from the module; GetResponseError
    // reads its code.
    if (!ParseOpenResponse(body, packet))
        return GetResponseError(body, kResponseError);
    TakeOver(packet);
    // Connected is set only after TakeOver, so the client id is already current when requests
    // start being accepted.
    m_bConnected.store(true);
    m_bOpen.store(true);
    return CError();
}

void CZOVO3Client::TakeOver(COpenResponsePacket& packet)
{
    m_nClientId.store(packet.m_nClientId);
    m_Header = std::move(packet.m_Header);
    m_nDatasetKind.store(packet.m_nDatasetKind);
    m_Statistics = packet.m_Statistics;
    m_MetaData = packet.m_MetaData;
    (void)QRXmetaFreeRpcData(m_pRpc);
    // The old RPC data is freed first and replaced by the client's own copy of the packet's, or
    // left null. The packet's header is moved out and must not be used afterwards.
    m_pRpc = nullptr;
    if (packet.m_pRpc != nullptr)
        (void)QRXmetaCopyRpcData(&m_pRpc, packet.m_pRpc);
}

CError CZOVO3Client::GetResponseError(const std::vector<uint8_t>& body, const char* pLocation)
{
    CMemoryIOStream stream(true);
    CErrorResponsePacket packet;
    // The same bytes are reread from the start as an error packet.
    if (OpenOver(stream, body.data(), body.size()) && packet.Parse(stream))
        return CError(QRX_ERROR_FILE_OPEN_ERROR, pLocation,
                      CWideText().Printf(u"Received ZOVO error response: %ls", ErrorCodeText(packet.m_nErrorCode).c_str()));
    return CError(QRX_ERROR_FILE_OPEN_ERROR, pLocation, CWideText(u"Unable to parse both error and respnse itself"));
}

// ---- reconnecting ----

CError CZOVO3Client::Reconnect()
{
    // Checked before taking the lock: once a mismatch has been latched in ReconnectAt, every later
    // call fails before any request is sent.
    if (m_bHeaderMismatch.load())
        return CError(QRX_ERROR_NET_CONNECTION_LOST, kReconnect, CWideText(u"Cached header does not match server header"));
    CExclusiveLock lock(&m_OpenLock);
    // Stamped even when the attempt fails, so ReconnectIfDue spaces out repeated attempts.
    m_nLastConnectTime.store(QRXGetTimeStampMs());
    if (!m_bOpen.load())
        return CError(QRX_ERROR_FILE_OPEN_ERROR, kReconnect, CWideText(u"Dataset is not open"));
    CError result(QRX_ERROR_UNKNOWN, kReconnect, CWideText(u"Unknown error"));
    for (const CWideText& directory : VirtualDirectories()) {
        bool bTryNext = false;
        result = ReconnectAt(directory, bTryNext);
        // Only a 404 from ReconnectAt moves on to the next directory.
        if (!bTryNext)
            break;
    }
    return result;
}

CError CZOVO3Client::ReconnectAt(const CWideText& virtualDirectory, bool& bTryNext)
{
    bTryNext = false;
    SAddress server = m_Address;
    // m_Address.moduleUrl already ends in a directory and zovo3.dll, so the open URL is rebuilt
    // from protocol and host.
    server.moduleUrl = server.protocol + server.host;
    std::unique_ptr<NET::IHttpRequest> pRequest(m_pFactory ? m_pFactory->Create() : nullptr);
    if (!pRequest)
        return OutOfMemory(kReconnect);
    pRequest->SetUrl(OpenAddress(server, virtualDirectory));
    pRequest->SetPostData(nullptr, 0);
    std::unique_ptr<NET::IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
    if (!pResponse)
        return OutOfMemory(kReconnect);
    const uint32_t nStatus = pResponse->GetStatusCode();
    // Unlike OpenInternal, a 500 here is final rather than a reason to try the next directory.
    if (nStatus == kStatusNotFound) {
        bTryNext = true;
        return ModuleNotFound(kReconnect);
    }
    std::vector<uint8_t> body;
    if (nStatus == kStatusOk)
        (void)ReadBody(*pResponse, body);
    // A 200 with an empty body and no transport error is an empty response; every other case is
    // described by StatusError.
    if (nStatus != kStatusOk || body.empty())
        return nStatus == kStatusOk && !pResponse->GetError().Failed() ? EmptyResponse(kReconnect)
                                                                       : StatusError(*pResponse, nStatus, kReconnect);
    COpenResponsePacket packet;
    if (!ParseOpenResponse(body, packet))
        return GetResponseError(body, kResponseError);
    // A new session is accepted only for the same dataset. Header, kind, statistics and metadata
    // must equal what Open took over; otherwise the mismatch is latched.
    if (packet.m_Header != m_Header || packet.m_nDatasetKind != m_nDatasetKind.load() || !SameText(packet.m_Statistics, m_Statistics) ||
        !SameText(packet.m_MetaData, m_MetaData)) {
        m_bHeaderMismatch.store(true);
        return CError(QRX_ERROR_NET_CONNECTION_LOST, kReconnect, CWideText(u"Cached header does not match server header"));
    }
    m_Address.moduleUrl = server.moduleUrl + virtualDirectory + CWideText(u"zovo3.dll");
    {
        // The id and the connected flag change together under the client mutex, so LoseSession
        // cannot compare against the old id and then clear the new session's flag.
        CMutexLock hold(m_ClientMutex);
        m_nClientId.store(packet.m_nClientId);
        m_bConnected.store(true);
    }
    return CError();
}

void CZOVO3Client::LoseSession(uint64_t nSessionId)
{
    // A late "No session" to a request of an earlier session says nothing about the current one.
    CMutexLock hold(m_ClientMutex);
    if (m_nClientId.load() == nSessionId)
        m_bConnected.store(false);
}

void CZOVO3Client::ReconnectIfDue()
{
    if (m_bConnected.load() || !m_bOpen.load())
        return;
    const int64_t nSpacing = GetStreamingTiming().nReconnectSpacingMs;
    // Example: with the last attempt at 1000 ms and a spacing of 5000, a retry happens only once
    // the clock passes 6000.
    if (m_nLastConnectTime.load() + nSpacing < QRXGetTimeStampMs())
        (void)Reconnect();
}

// ---- the request queue ----

template <class Ids>
void CZOVO3Client::AppendPending(const Ids& ids)
{
    CMutexLock lock(m_PendingMutex);
    try {
        m_Pending.insert(m_Pending.end(), ids.begin(), ids.end());
    } catch (const std::bad_alloc&) {
        // Ids that found no room are dropped, as they are while not connected.
    }
}

bool CZOVO3Client::AddRequests(const std::list<uint32_t>& ids)
{
    // The list overload reports success for an empty list and even when ids are dropped for lack
    // of a session.
    if (ids.empty())
        return true;
    ReconnectIfDue();
    if (m_bConnected.load())
        AppendPending(ids);
    return true;
}

bool CZOVO3Client::AddRequests(const std::vector<uint32_t>& ids)
{
    // The vector overload returns false for an empty list or when not connected, so callers can
    // tell the ids were not queued.
    if (ids.empty())
        return false;
    ReconnectIfDue();
    if (!m_bConnected.load())
        return false;
    AppendPending(ids);
    return true;
}

bool CZOVO3Client::AddRequest(uint32_t nId)
{
    ReconnectIfDue();
    if (m_bConnected.load())
        AppendPending(std::vector<uint32_t>{nId});
    // Returns true whether or not the id was queued.
    return true;
}

bool CZOVO3Client::FlushRequests()
{
    {
        CMutexLock lock(m_PendingMutex);
        // Only a non-empty queue wakes the scheduler, and the pending lock is dropped before that.
        if (m_Pending.empty())
            return false;
    }
    if (CDownloadScheduler* pScheduler = CDownloadScheduler::Shared())
        pScheduler->Wake();
    return true;
}

bool CZOVO3Client::CancelBlock(uint32_t nId)
{
    {
        CMutexLock lock(m_PendingMutex);
        // Only the first queued copy of an id is removed. A queued id is not also looked for in
        // flight.
        const auto position = std::find(m_Pending.begin(), m_Pending.end(), nId);
        if (position != m_Pending.end()) {
            m_Pending.erase(position);
            return true;
        }
    }
    CMutexLock lock(m_ClientMutex);
    bool bCancelled = false;
    // The cancel call comes first in the expression, so every in-flight connection is asked even
    // after one has succeeded.
    for (CThreadPool::CJob* pJob : m_InFlight)
        bCancelled = static_cast<CConnection*>(pJob)->CancelBlock(nId) || bCancelled;
    return bCancelled;
}

void CZOVO3Client::SetNumBlocksToRequest(uint64_t nBlocks)
{
    if (nBlocks == 0)
        return;
    const uint64_t nCurrent = m_nBlocksPerRequest.load();
    // Counts above 32 bits are clamped: 5000000000 becomes 4294967295 before NextBlocksPerRequest
    // caps it at m_nMaxBlocksPerRequest.
    const uint32_t nRequested = static_cast<uint32_t>(std::min<uint64_t>(nBlocks, 0xFFFFFFFFu));
    const uint32_t nNew = NextBlocksPerRequest(static_cast<uint32_t>(std::min<uint64_t>(nCurrent, 0xFFFFFFFFu)), nRequested,
                                               m_nMaxBlocksPerRequest);
    m_nBlocksPerRequest.store(nNew);
    QRXLog(QRXLogCategoryCodec, 10000, u"SetNumBlocksToRequest :: set the number of block request = %d", static_cast<int>(nNew));
}

void CZOVO3Client::FailTaken(const std::vector<uint32_t>& ids)
{
    if (m_pApplication == nullptr)
        return;
    // The set reports each distinct id once, in ascending order.
    for (uint32_t nId : std::set<uint32_t>(ids.begin(), ids.end()))
        m_pApplication->OnBlockFailed(nId, kBlockFailedCode);
}

CThreadPool::CJob* CZOVO3Client::RequestBlocks()
{
    std::vector<uint32_t> ids;
    {
        CMutexLock lock(m_PendingMutex);
        // At most m_nBlocksPerRequest ids come off the front of the queue; with fewer pending, all
        // of them are taken.
        const uint64_t nTake = std::min<uint64_t>(m_nBlocksPerRequest.load(), m_Pending.size());
        try {
            ids.reserve(nTake);
        } catch (const std::bad_alloc&) {
            // Nothing has been removed yet, so a failed reserve leaves the queue whole.
            return nullptr;
        }
        for (uint64_t i = 0; i < nTake; ++i) {
            ids.push_back(m_Pending.front());
            m_Pending.pop_front();
        }
    }
    if (ids.empty())
        return nullptr;
    CConnection* pJob = nullptr;
    {
        // The open lock keeps m_Address and the session id steady while the URL is built. The
        // client mutex is taken inside it, in the same order as Open.
        CExclusiveLock lock(&m_OpenLock);
        CConnectionSwarm* pSwarm = CDownloadScheduler::SharedSwarm();
        try {
            std::set<uint32_t> outstanding(ids.begin(), ids.end());
            const uint64_t nSessionId = m_nClientId.load();
            const CWideText url = BlockAddress(m_Address, nSessionId, ids);
            pJob = pSwarm ? pSwarm->GetConnection(m_Address.host) : nullptr;
            if (pJob != nullptr) {
                pJob->SetOutstanding(std::move(outstanding));
                // The session id travels with the job, so a later No session error is matched
                // against the session that made the request.
                pJob->SetRequest(url, this, CConnection::kKindBlockRequest, nSessionId);
                CMutexLock clientLock(m_ClientMutex);
                // Registering the job here lets Close abort it and CancelBlock reach its ids.
                m_InFlight.push_back(pJob);
            }
        } catch (const std::bad_alloc&) {
            delete pJob;
            pJob = nullptr;
        }
    }
    // The ids were already taken from the queue and would otherwise be lost silently, so the
    // application hears of each failure.
    if (pJob == nullptr)
        FailTaken(ids);
    return pJob;
}

// ---- closing ----

void CZOVO3Client::AbortInFlightLocked()
{
    // Callers hold m_ClientMutex.
    for (CThreadPool::CJob* pJob : m_InFlight)
        static_cast<CConnection*>(pJob)->Abort();
}

void CZOVO3Client::JobFinished(CThreadPool::CJob* pJob)
{
    CMutexLock lock(m_ClientMutex);
    const auto position = std::find(m_InFlight.begin(), m_InFlight.end(), pJob);
    if (position != m_InFlight.end())
        m_InFlight.erase(position);
}

bool CZOVO3Client::Close()
{
    // Cleared first, so a running OnResponseData stops at its next packet and ReconnectIfDue no
    // longer reconnects.
    m_bOpen.store(false);
    CDownloadScheduler* pScheduler = CDownloadScheduler::Shared();
    if (pScheduler != nullptr)
        pScheduler->RemoveClient(this);
    {
        CMutexLock lock(m_ClientMutex);
        AbortInFlightLocked();
    }
    // Polls every millisecond until JobFinished has removed every in-flight job. It gives up early
    // when there is no scheduler or no worker left running to finish them.
    for (;;) {
        {
            CMutexLock lock(m_ClientMutex);
            if (m_InFlight.empty())
                break;
        }
        if (pScheduler == nullptr || !pScheduler->IsAnyWorkerRunning())
            break;
        QRXSleep(1);
    }
    return true;
}

// ---- the response parser ----

int64_t CZOVO3Client::OnResponseData(const uint8_t* pBytes, uint32_t nCount, const uint8_t* /*pBufferStart*/, void* pArgument)
{
    auto* pJob = static_cast<CConnection*>(pArgument);
    CZOVO3Client* pClient = pJob ? pJob->GetClient() : nullptr;
    // With no client or application to deliver to, every byte is reported as consumed and dropped.
    if (pClient == nullptr || pClient->m_pApplication == nullptr)
        return nCount;
    // A closed client refuses further data with -1.
    if (!pClient->m_bOpen.load())
        return -1;
    CMemoryIOStream stream(true);
    // An empty chunk consumes nothing.
    if (!OpenOver(stream, pBytes, nCount))
        return nCount;
    for (;;) {
        if (pJob->AllCancelled() || !pClient->m_bOpen.load())
            return -1;
        // Each packet is tried from the same start, first as a block and then as an error,
        // rewinding between attempts.
        const int64_t nPosition = stream.Tell();
        CGetResponsePacket block;
        if (block.Parse(stream)) {
            // Only ids this request still waits for: a block sent twice or never asked for is dropped.
            if (pJob->RemoveOutstanding(block.m_nBlockId))
                pClient->m_pApplication->OnBlockReceived(block.m_nBlockId, block.m_Data.data(),
                                                         static_cast<uint32_t>(block.m_Data.size()));
            continue;
        }
        (void)stream.Seek(nPosition, 0);
        CErrorResponsePacket error;
        if (error.Parse(stream)) {
            if (error.m_nErrorCode == CErrorResponsePacket::kNoSession) {
                pClient->LoseSession(pJob->GetSessionId());
                // Reading stops at a lost session; the bytes up to and including this error count
                // as consumed.
                break;
            }
            // Other error codes are skipped. An invalid block is failed only while it is still
            // outstanding, so it is failed once.
            if (error.m_nErrorCode == CErrorResponsePacket::kInvalidBlock && pJob->RemoveOutstanding(error.m_nBlockId))
                pClient->m_pApplication->OnBlockFailed(error.m_nBlockId, kBlockFailedCode);
            continue;
        }
        (void)stream.Seek(nPosition, 0);
        // Bytes that can never complete a packet end the response, while a partial packet is left
        // unconsumed. Example: 10 bytes holding a 7-byte block followed by the two magic bytes and
        // a block type return 7.
        if (!CouldBePacket(pBytes + nPosition, nCount - static_cast<size_t>(nPosition)))
            return -1;
        break;
    }
    return stream.Tell();
}

}  // namespace QRX::SDK
