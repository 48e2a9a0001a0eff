/*
 * Implements the version 3 stream over its CZOVO3Client. Open takes the stream lock and runs the
 * client's open with the disk cache's earlier response. It then replaces the cache when the
 * dataset changed and turns the header into the stream's bytes; the opacity layer is opened
 * afterwards, outside the lock. The file object's requests collect in m_Pending: in arrival order
 * for a JPEG 2000 dataset, otherwise sorted and without duplicates. SendRequests drains that list,
 * serves the ids the disk cache holds and hands the rest to the client. The client's callbacks, on
 * download workers, feed the disk cache and the packet status list.
 */
#include "streaming/zovo/zovo3_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/global_info.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/uuid.h"
#include "streaming/cache/cache_manager.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/net/http_request.h"
#include "streaming/zovo/vav_zovo_io_stream.h"
#include "view/file_base.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"

namespace QRX::SDK {

namespace {

constexpr const char* kReconnectLocation = "QRX::SDK::CZOVO3IOStream::Reconnect";
// The kind values the open response carries; 3 is the client's own default before any open.
constexpr uint32_t kDatasetKindVAV = 1;
constexpr uint32_t kDatasetKindJP2 = 2;
constexpr uint32_t kDatasetKindUnknown = 3;

CError NoOpenFile()
{
    return CError(QRX_ERROR_NO_OPEN_VAV_FILE);
}

}  // namespace

CZOVO3IOStream::CZOVO3IOStream(CFileBase* pFile, const CWideText& url, const CWideText& headers)
    : CZOVOIOStream(pFile, url, headers)
{
    m_nProtocolVersion = kProtocolVersion3;
    // The client owns the factory and reports to this stream, so it must be closed and deleted
    // before the stream goes.
    m_pClient = new CZOVO3Client(this, new NET::CHttpRequestFactory());
}

CZOVO3IOStream::~CZOVO3IOStream()
{
    (void)CZOVO3IOStream::Close();
    delete m_pClient;
    m_pClient = nullptr;
}

CWideText CZOVO3IOStream::OpacityUrl(const CWideText& url)
{
    static const CWideText kOpacityLayer(u"%7c2");
    std::u16string text(url.c_str(), url.Length());
    const size_t nBar = text.find(u'|');
    if (nBar == std::u16string::npos)
        return url + kOpacityLayer;
    text.insert(nBar, kOpacityLayer.c_str());
    return CWideText(text);
}

uint32_t CZOVO3IOStream::GetDatasetKind() const
{
    // Without a client the kind reads as unknown, so the pending list keeps its sorted order.
    return m_pClient ? m_pClient->GetDatasetKind() : kDatasetKindUnknown;
}

bool CZOVO3IOStream::IsJP2Dataset() const
{
    return GetDatasetKind() == kDatasetKindJP2;
}

// ---- Open and close ---------------------------------------------------------------------------------

CError CZOVO3IOStream::Open(const CWideText& url, bool /*bWrite*/)
{
    const CError result = OpenDataset(url);
    // A failed open, or a stream with no file object, skips the opacity layer and the cancel
    // setting.
    if (result.Failed() || m_pFile == nullptr)
        return result;
    // Outside the stream lock: the file takes its own lock here, and a closing file holds that lock
    // while it closes this stream.
    if (m_pClient->GetDatasetKind() == kDatasetKindVAV && m_pFile->GetFileKind() == FILE_KIND_VAV)
        OpenOpacityFile();
    // A JPEG 2000 file shares blocks between requests, so a request of cancelled blocks still runs.
    if (m_pFile->GetFileKind() == FILE_KIND_JP2)
        m_pClient->SetAbortOnCancel(false);
    return result;
}

CError CZOVO3IOStream::OpenDataset(const CWideText& url)
{
    // The cast selects the stream lock of the CMutex base.
    CMutexLock hold(static_cast<CMutex*>(this));
    if (m_pClient == nullptr)
        return NoOpenFile();
    m_Url = url;
    CZOVO3Client::COpenCache record;
    record.datasetUrl = url;
    // Fills the record's Last-Modified and cached response so the client can fall back on them
    // when the server cannot be reached.
    FindDiskCache(url, record);

    CError result = m_pClient->Open(record);
    // The status is copied even when the open failed, so callers see the server's answer.
    m_nStatusCode = static_cast<int32_t>(m_pClient->GetLastStatus());
    if (result.Failed())
        return result;
    m_bCredentials = m_pClient->HasCredentials();
    // The cache is kept only when the client found the cached response still current; otherwise it
    // is rebuilt from the record's new response.
    if (!record.bUnchanged)
        ReplaceDiskCache(url, record);

    result = OpenOverHeader(m_pClient->GetHeader());
    if (result.Failed())
        return result;
    // The base Open runs last, once the buffer already holds the header.
    return CIOStream::Open(url, false);
}

void CZOVO3IOStream::FindDiskCache(const CWideText& url, CZOVO3Client::COpenCache& record)
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    // Without a manager or a cache the record keeps its empty fields, and the client opens with no
    // cached response.
    m_pDiskCache = pManager ? pManager->OpenCache(url, kBlocksPerCacheFile) : nullptr;
    if (m_pDiskCache == nullptr) {
        QRXLog(QRXLogCategoryCodec, QRXLogLevelStep, u"CZOVO3IOStream::Open with no cache");
        return;
    }
    record.lastModified = m_pDiskCache->GetLastModified();
    const uint8_t* pResponse = m_pDiskCache->GetOpenResponse();
    const uint32_t nResponse = m_pDiskCache->GetOpenResponseLength();
    // A null response leaves cachedResponse empty whatever length the cache reports.
    if (pResponse != nullptr)
        record.cachedResponse.assign(pResponse, pResponse + nResponse);
    QRXLog(QRXLogCategoryCodec, QRXLogLevelStep, u"CZOVO3IOStream::Open with cache, LM: %ls, CRM: %d",
           record.lastModified.c_str(), static_cast<int32_t>(nResponse));
}

void CZOVO3IOStream::ReplaceDiskCache(const CWideText& url, const CZOVO3Client::COpenCache& record)
{
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    if (pManager == nullptr)
        return;
    if (m_pDiskCache != nullptr) {
        (void)pManager->RemoveCache(CZOVOCacheManager::MakeKey(url), m_pDiskCache, true);
        m_pDiskCache = nullptr;
    }
    const bool bAllowRestricted = QRX::detail::GetGlobalInfo()->Config().GetZOVO3CacheCompositeUrls();
    // A restricted dataset gets no new cache unless the configuration allows it; m_pDiskCache then
    // stays null.
    if (IsRestricted() && !bAllowRestricted)
        return;
    const auto nLength = static_cast<uint32_t>(record.cachedResponse.size());
    m_pDiskCache = pManager->CreateCache(url, record.cachedResponse.data(), nLength, record.lastModified,
                                         kBlocksPerCacheFile);
}

CError CZOVO3IOStream::OpenOverHeader(const std::vector<uint8_t>& header)
{
    (void)PacketIOStream::Close();
    FreeHeader();
    // An empty header leaves m_pHeader null and opens a buffer of length 0.
    if (!header.empty()) {
        m_pHeader = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(header.size()), false));
        if (m_pHeader == nullptr)
            return CError(QRX_ERROR_OUT_OF_MEMORY);
        std::memcpy(m_pHeader, header.data(), header.size());
    }
    m_bConnected = true;
    // Each open names its buffer with a fresh UUID.
    return OpenBuffer(m_pHeader, static_cast<uint32_t>(header.size()), false, false, QRXNewUUIDString());
}

CError CZOVO3IOStream::Close()
{
    // The disk cache is let go before the stream lock is taken.
    ReleaseDiskCache();
    CMutexLock hold(static_cast<CMutex*>(this));
    if (m_pClient != nullptr)
        (void)m_pClient->Close();
    // The flag is cleared even without a client; Close always reports success.
    m_bConnected = false;
    return CError();
}

void CZOVO3IOStream::OpenOpacityFile()
{
    // When no opacity file can be made, the dataset simply has no opacity layer.
    std::unique_ptr<CFileBase> pOpacityFile(MakeOpacityFile());
    if (!pOpacityFile)
        return;
    const CWideText url = OpacityUrl(m_Url);
    CIOStream* pStream = nullptr;
    // A version 3 stream is tried first when the configuration enables it, and the version 2
    // stream serves as the fallback.
    if (QRX::detail::GetGlobalInfo()->Config().GetZOVO3Enable())
        pStream = OpenLayerStream(*pOpacityFile, url, true);
    if (pStream == nullptr)
        pStream = OpenLayerStream(*pOpacityFile, url, false);
    // Without a layer the file has no opacity band: a band with nothing behind it would give every
    // 32-bit drawing an alpha of its own making.
    if (pStream == nullptr)
        return;
    if (pOpacityFile->OpenOwnedStream(pStream).Failed())
        return;
    // The band flag is set only after the file holds its opened stream, and release hands the file
    // to this stream.
    SetAllOpacityBand(true);
    SetOpacityFile(pOpacityFile.release());
}

CIOStream* CZOVO3IOStream::OpenLayerStream(CFileBase& opacityFile, const CWideText& url, bool bVersion3)
{
    CIOStream* pStream = opacityFile.CreateStream(url, m_Headers, bVersion3);
    // A stream that fails to open is deleted here, so callers only ever get null or an opened
    // stream.
    if (pStream != nullptr && pStream->Open(url, false).Failed()) {
        delete pStream;
        pStream = nullptr;
    }
    return pStream;
}

// ---- Requests and cancels -------------------------------------------------------------------------------

void CZOVO3IOStream::InsertPending(uint32_t nPacket)
{
    // Example with pending {3, 7, 9}: 10 is appended, 1 goes to the front, 7 is dropped as a
    // duplicate, and 8 is inserted before 9. A JPEG 2000 dataset always appends and keeps
    // duplicates.
    if (IsJP2Dataset() || m_Pending.empty() || nPacket > m_Pending.back()) {
        m_Pending.push_back(nPacket);
        return;
    }
    if (nPacket < m_Pending.front()) {
        m_Pending.push_front(nPacket);
        return;
    }
    const auto it = std::lower_bound(m_Pending.begin(), m_Pending.end(), nPacket);
    if (it != m_Pending.end() && *it == nPacket)
        return;
    m_Pending.insert(it, nPacket);
}

void CZOVO3IOStream::RemovePending(uint32_t nPacket)
{
    if (IsJP2Dataset()) {
        // A JPEG 2000 list may hold an id several times, so every copy is removed; a sorted list
        // holds at most one.
        m_Pending.erase(std::remove(m_Pending.begin(), m_Pending.end(), nPacket), m_Pending.end());
        return;
    }
    const auto it = std::find(m_Pending.begin(), m_Pending.end(), nPacket);
    if (it != m_Pending.end())
        m_Pending.erase(it);
}

void CZOVO3IOStream::RequestPacket(const CPacketId& nPacket)
{
    CMutexLock hold(&m_PendingMutex);
    InsertPending(nPacket.Get());
}

void CZOVO3IOStream::RequestPackets(const std::vector<uint32_t>& packets)
{
    CMutexLock hold(&m_PendingMutex);
    // A JPEG 2000 dataset or an empty list takes the whole batch in its own order; otherwise each
    // id goes through InsertPending.
    if (IsJP2Dataset() || m_Pending.empty()) {
        m_Pending.insert(m_Pending.end(), packets.begin(), packets.end());
        return;
    }
    for (uint32_t nPacket : packets)
        InsertPending(nPacket);
}

void CZOVO3IOStream::CancelOutstanding(uint32_t nPacket)
{
    // Only an id in the requested state is cancelled on the client; resetting it to unknown lets a
    // later request ask for it again.
    if (GetPacketStatus(CPacketId(nPacket)) != kStatusRequested)
        return;
    if (m_pClient != nullptr)
        (void)m_pClient->CancelBlock(nPacket);
    SetPacketStatus(CPacketId(nPacket), kStatusUnknown);
}

void CZOVO3IOStream::CancelPacket(const CPacketId& nPacket)
{
    {
        CMutexLock hold(static_cast<CMutex*>(this));
        CancelOutstanding(nPacket.Get());
    }
    CMutexLock hold(&m_PendingMutex);
    RemovePending(nPacket.Get());
}

void CZOVO3IOStream::CancelPackets(const std::vector<uint32_t>& packets)
{
    {
        CMutexLock hold(static_cast<CMutex*>(this));
        for (uint32_t nPacket : packets)
            CancelOutstanding(nPacket);
    }
    CMutexLock hold(&m_PendingMutex);
    for (uint32_t nPacket : packets)
        RemovePending(nPacket);
}

std::vector<uint32_t> CZOVO3IOStream::GetPendingList()
{
    CMutexLock hold(&m_PendingMutex);
    return {m_Pending.begin(), m_Pending.end()};
}

CError CZOVO3IOStream::SendRequests()
{
    // Swapping the list out under the mutex lets new requests collect while these are processed
    // without the lock.
    std::deque<uint32_t> pending;
    {
        CMutexLock hold(&m_PendingMutex);
        pending.swap(m_Pending);
    }
    std::vector<uint32_t> toFetch;
    for (uint32_t nPacket : pending) {
        // Ids that MarkPacketRequested refuses are neither served nor fetched.
        if (!MarkPacketRequested(CPacketId(nPacket)))
            continue;
        // Ids the disk cache delivers never reach the client.
        if (!DeliverFromDiskCache(nPacket))
            toFetch.push_back(nPacket);
    }
    if (m_pClient != nullptr) {
        (void)m_pClient->AddRequests(toFetch);
        if (m_pClient->FlushRequests())
            return CError();
    }
    return CError(QRX_ERROR_SERVER);
}

// ---- The client's callbacks -----------------------------------------------------------------------------

void CZOVO3IOStream::OnBlockReceived(uint32_t nPacket, const uint8_t* pData, uint32_t nLength)
{
    // Every arriving block is queued for the disk cache, including one no longer requested.
    if (CZOVOCache* pCache = GetDiskCache())
        (void)pCache->QueuePacket(CZOVOCache::CPacket(nPacket, pData, nLength));
    // A block whose id was cancelled, and so reset from requested, is not passed to the file
    // object.
    if (GetPacketStatus(CPacketId(nPacket)) != kStatusRequested)
        return;
    DeliverBlock(nPacket, pData, nLength);
    SetPacketStatus(CPacketId(nPacket), kStatusReceived);
}

void CZOVO3IOStream::OnBlockFailed(uint32_t nPacket, uint32_t /*nErrorCode*/)
{
    // Only the failed packet is forgotten, for a JPEG 2000 file as for a VAV file. A precinct keeps
    // every packet handed to it (a layer whose lower layers are missing waits in the precinct until
    // they come, and a deleted precinct forgets its packets' status), and a packet still in flight
    // gets its own answer. Forgetting the whole precinct asked again for the layers that had arrived,
    // so with a few packets lost in each response a precinct of many layers never completed.
    SetPacketStatus(CPacketId(nPacket), kStatusUnknown);
}

// ---- What outside callers rely on -----------------------------------------------------------------------

CError CZOVO3IOStream::Reconnect()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    if (m_pClient == nullptr)
        return CError(QRX_ERROR_VAV, kReconnectLocation, CWideText(u"File not open"));
    if (m_pClient->IsConnected())
        return CError(QRX_ERROR_VAV, kReconnectLocation, CWideText(u"Client is already connected"));
    CError result = m_pClient->Reconnect();
    // Replies lost with the old session are asked for again.
    if (!result.Failed())
        ResetPacketStatus(kStatusRequested);
    return result;
}

bool CZOVO3IOStream::ShouldRequestAgain(uint32_t /*nPacket*/)
{
    // Never asks again; a failed block returns to the unknown status and is requested anew through
    // the pending list.
    return false;
}

bool CZOVO3IOStream::IsConnected()
{
    return m_pClient != nullptr && m_pClient->IsConnected();
}

bool CZOVO3IOStream::IsPolling()
{
    // A version 3 stream never polls.
    return false;
}

int32_t CZOVO3IOStream::GetProtocolVersion()
{
    return kProtocolVersion3;
}

CError CZOVO3IOStream::GetStatistics(QRXFileStatistics& statistics)
{
    if (m_pClient == nullptr)
        return NoOpenFile();
    const CWideText& text = m_pClient->GetStatisticsText();
    // An empty text means the server sent none, so the parser is not called.
    if (text.Length() == 0)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    return CError(QRXmetaParseStatisticsXml(&statistics, text.c_str()));
}

CError CZOVO3IOStream::GetMetaData(QRXFileMetaData& metaData)
{
    if (m_pClient == nullptr)
        return NoOpenFile();
    const CWideText& text = m_pClient->GetMetaDataText();
    if (text.Length() == 0)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    return CError(QRXmetaParseFileMetaDataXml(&metaData, text.c_str()));
}

CError CZOVO3IOStream::GetRPCData(QRXRPCData*& pRpc)
{
    if (m_pClient == nullptr)
        return NoOpenFile();
    if (m_pClient->GetRpcData() == nullptr)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    // The caller gets its own copy, and the client keeps its record.
    return CError(QRXmetaCopyRpcData(&pRpc, m_pClient->GetRpcData()));
}

void CZOVO3IOStream::SetNumBlocksToRequest(uint32_t nBlocks)
{
    // Without a client the count is ignored.
    if (m_pClient != nullptr)
        m_pClient->SetNumBlocksToRequest(nBlocks);
}

// ---- The registry's maker -----------------------------------------------------------------------------

PacketIOStream* MakeZOVOStream(CFileBase& file, const CWideText& url, const CWideText& headers, bool bVersion3)
{
    // An allocation failure in any constructor yields null instead of an exception.
    try {
        if (bVersion3)
            return new CZOVO3IOStream(&file, url, headers);
        if (CZOVOIOStream::IsVavFile(file))
            return new VAV::CZOVOIOStream(&file, url, headers);
        return new CZOVOIOStream(&file, url, headers);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace QRX::SDK
