// The version 2 operations of the ZOVO stream: the open over a client connection, request batches, the
// connection's callbacks, the hand-over of received blocks, reconnection and close.
//
// Every request batch is built under the stream lock (from OnPacketSent too), so two threads never
// build into the one send buffer. Close and Reconnect take the connection out under the stream lock
// and destroy it after releasing it: the connection's send thread may be waiting for that lock.

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "streaming/cache/cache_manager.h"
#include "streaming/cache/zovo_cache.h"
#include "streaming/net/client_connection.h"
#include "streaming/zovo/zovo2_packets.h"
#include "streaming/zovo/zovo3_client.h"
#include "streaming/zovo/zovo_io_stream.h"
#include "view/file_base.h"

namespace QRX::SDK {

namespace {

// The same capacity goes to OpenCache and CreateCache, so a cache that is found and one that is
// created agree.
constexpr uint32_t kBlocksPerCacheFile = 10240;
// Only successful reconnections are counted; after this many, Reconnect just reports the stream's
// last error.
constexpr int32_t kMostReconnections = 5;

CError Failure(QRXError eCode, const char* pLocation, const CWideText& message = CWideText())
{
    // A caller's message wins; otherwise the code's standard message is used, so each failure
    // carries text.
    return CError(eCode, pLocation, message.Length() != 0 ? message : CWideText(QRXErrorMessage(eCode)));
}

std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// "zovo://" and the "ZOVO Proxy" preference, when that is a non-empty text.
CWideText ConnectionUrl(const CWideText& url)
{
    char* pProxy = nullptr;
    CWideText connectionUrl = url;
    // With a proxy set, the connection goes to it while the open packet still carries the original
    // URL. QRXMemFree runs on every path.
    if (QRXPrefsUserGetStringW(u"ZOVO Proxy", &pProxy) == QRX_ERROR_NONE && pProxy != nullptr && pProxy[0] != '\0')
        connectionUrl = CWideText(u"zovo://") + CWideText(pProxy);
    QRXMemFree(pProxy);
    return connectionUrl;
}

CWideText ServerPath(const CWideText& directory)
{
    std::u16string path(directory.c_str(), directory.Length());
    // The slash is added only when it is missing, so "/a" and "/a/" both give "/a/zovo.dll", and
    // an empty directory gives "/zovo.dll".
    if (path.empty() || path.back() != u'/')
        path += u'/';
    return CWideText(path + u"zovo.dll");
}

}  // namespace

// ---- Open and close ---------------------------------------------------------------------------------

CError CZOVOIOStream::Open(const CWideText& url, bool /*bWrite*/)
{
    (void)Close();
    // Closing first drops any earlier connection, disk cache, send buffer and header, so Open may
    // be called on a stream that is already open.
    CError result;
    {
        CMutexLock hold(static_cast<CMutex*>(this));
        m_Url = url;
        uint8_t* pHeader = nullptr;
        uint32_t nHeaderLength = 0;
        // OpenInternal writes straight into m_pConnection, so when OpenBuffer fails, the
        // connection it left is taken out and destroyed below.
        result = OpenInternal(pHeader, nHeaderLength, m_pConnection, m_nClientId, url, m_Headers);
        if (!result.Failed()) {
            m_pHeader = pHeader;
            m_nHeaderLength = nHeaderLength;
            // The server's header is opened as the stream's buffer, with the URL as its name.
            result = OpenBuffer(m_pHeader, m_nHeaderLength, false, false, url);
        }
        SetError(result);
        if (result.Failed()) {
            QRXcnetConnection* pConnection = m_pConnection;
            m_pConnection = nullptr;
            DestroyConnection(pConnection);
            FreeHeader();
            return result;
        }
        m_bConnected = true;
        // Close frees the send buffer, so each successful open allocates it again if needed.
        if (m_pSendBuffer == nullptr)
            m_pSendBuffer = static_cast<uint8_t*>(QRXMemAlloc(zovo2::kSendBufferSize, true));
        AttachDiskCache();
    }
    // Reached only after a successful open; every failure has returned inside the lock block
    // above.
    AfterOpen();
    return result;
}

void CZOVOIOStream::AttachDiskCache()
{
    // A restricted stream gets a disk cache only when the configuration allows composite URLs for
    // the version 3 cache.
    const bool bAllowRestricted = QRX::detail::GetGlobalInfo()->Config().GetZOVO3CacheCompositeUrls();
    CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance();
    if (pManager == nullptr || (IsRestricted() && !bAllowRestricted))
        return;
    // An existing cache for the URL is kept only when its stored open response does not contradict
    // this header.
    m_pDiskCache = pManager->OpenCache(m_Url, kBlocksPerCacheFile);
    if (m_pDiskCache != nullptr) {
        const uint8_t* pStored = m_pDiskCache->GetOpenResponse();
        const uint32_t nStored = m_pDiskCache->GetOpenResponseLength();
        // A cache with no stored response is kept as found.
        const bool bSame = pStored != nullptr && nStored == m_nHeaderLength && std::memcmp(pStored, m_pHeader, nStored) == 0;
        if (!bSame && pStored != nullptr) {
            // A response a version 3 client stored: dropped only when its header differs.
            CMemoryIOStream stored;
            CZOVO3Client::COpenResponsePacket response;
            // The stored bytes are read as a version 3 open response; a failure to parse them
            // counts as a mismatch.
            const bool bRead = !stored.OpenBuffer(const_cast<uint8_t*>(pStored), nStored, false, false, CWideText(u"cache")).Failed() &&
                               response.Parse(stored);
            const bool bDiffers = bRead && (response.m_Header.size() != m_nHeaderLength ||
                                            std::memcmp(response.m_Header.data(), m_pHeader, m_nHeaderLength) != 0);
            // A stored version 2 header that differs is no version 3 response either: its blocks belong
            // to another state of the dataset, so that cache goes too.
            if (bDiffers || !bRead) {
                (void)pManager->RemoveCache(CZOVOCacheManager::MakeKey(m_Url), m_pDiskCache, true);
                m_pDiskCache = nullptr;
            }
        }
    }
    // Reached when no cache existed or the mismatched one was removed; the new cache is created
    // with this header.
    if (m_pDiskCache == nullptr)
        m_pDiskCache = pManager->CreateCache(m_Url, m_pHeader, m_nHeaderLength, CWideText(), kBlocksPerCacheFile);
}

CError CZOVOIOStream::OpenInternal(uint8_t*& pHeader, uint32_t& nHeaderLength, QRXcnetConnection*& pConnection,
                                   uint64_t& nClientId, const CWideText& url, const CWideText& headers)
{
    const char* const pLocation = OpenLocation();
    pHeader = nullptr;
    nHeaderLength = 0;
    std::vector<uint8_t> openPacket;
    // The open packet is built once and sent unchanged to each directory tried.
    if (zovo2::BuildOpenPacket(Utf8(url), openPacket) != 0)
        return Failure(QRX_ERROR_INVALID_ARGUMENTS, pLocation, CWideText(u"The URL is too long"));
    const CWideText connectionUrl = ConnectionUrl(url);
    const std::vector<CWideText> directories = QRX::detail::GetGlobalInfo()->Config().GetVirtualDirectories();
    // With no directories configured the loop never runs, and the open fails with this code.
    int32_t nCreate = QRX_ERROR_UNKNOWN;
    uint8_t* pReply = nullptr;
    int32_t nReply = 0;
    pConnection = nullptr;
    for (const CWideText& directory : directories) {
        uint8_t bCredentials = 0;
        // Each directory gets its own attempt at its zovo.dll path. The loop moves on only for an
        // error that MovesToNextDirectory names, so success or any other error stops it, and the
        // last attempt's result is the one used.
        nCreate = QRXcnetCreate(connectionUrl.c_str(), &pConnection, openPacket.data(), static_cast<int32_t>(openPacket.size()),
                                &pReply, &nReply, OnPacketReceived, this, ServerPath(directory).c_str(),
                                headers.Length() != 0 ? headers.c_str() : nullptr, &bCredentials);
        // The flag reflects only the last attempt.
        m_bCredentials = bCredentials != 0;
        if (!MovesToNextDirectory(nCreate))
            break;
    }
    // A zero result without a connection is still a failure, reported as QRX_ERROR_VAV.
    if (nCreate != 0 || pConnection == nullptr) {
        QRXMemFree(pReply);
        if (pConnection != nullptr)
            DestroyConnection(pConnection);
        pConnection = nullptr;
        return Failure(nCreate != 0 ? static_cast<QRXError>(nCreate) : QRX_ERROR_VAV, pLocation);
    }
    zovo2::SOpenReply reply;
    // A missing or empty reply fails with QRX_ERROR_VAV; a malformed one keeps the parser's code
    // 9.
    const int32_t nParse = pReply != nullptr && nReply > 0
                               ? zovo2::ParseOpenReply(pReply, static_cast<uint64_t>(nReply), AcceptsOpacity(), reply)
                               : QRX_ERROR_VAV;
    QRXMemFree(pReply);
    CError result;
    if (nParse != 0) {
        QRXLogNarrow(QRXLogCategoryCodec, 40000, "%hs: the server's open reply is malformed", pLocation);
        result = Failure(static_cast<QRXError>(nParse), pLocation);
    } else if (reply.nType == zovo2::kTypeRefused) {
        const QRXError eCode = zovo2::RefusalError(reply.nReason);
        result = Failure(eCode, pLocation,
                         CWideText().Printf(u"%ls (refusal reason %u)", CWideText(QRXErrorMessage(eCode)).c_str(),
                                            static_cast<unsigned>(reply.nReason)));
    } else if (reply.header.empty()) {
        // An accepted open without a header is no dataset.
        result = Failure(QRX_ERROR_NET_RECEIVE_HEADER, pLocation);
    }
    if (!result.Failed()) {
        // The header is allocated before the threads start, so every failure up to here meets the
        // one clean-up block below.
        pHeader = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(reply.header.size()), false));
        if (pHeader == nullptr)
            result = Failure(QRX_ERROR_FILE_NO_MEMORY, pLocation);
    }
    // The threads start only when everything before has succeeded. A start failure is logged and
    // reported as QRX_ERROR_VAV, and each failure frees the header and destroys the connection.
    if (result.Failed() || !QRXcnetStartThreads(pConnection)) {
        if (!result.Failed()) {
            QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetCreate(): Thread start failed");
            result = Failure(QRX_ERROR_VAV, pLocation);
        }
        QRXMemFree(pHeader);
        pHeader = nullptr;
        DestroyConnection(pConnection);
        pConnection = nullptr;
        return result;
    }
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetCreate(): Thread start SUCCESS");
    // The header is copied only now, after the last check that could fail.
    std::memcpy(pHeader, reply.header.data(), reply.header.size());
    nHeaderLength = static_cast<uint32_t>(reply.header.size());
    nClientId = reply.nClientId;
    // The parser accepts type 8 only from streams that accept opacity, and an empty opacity header
    // is not offered.
    if (reply.nType == zovo2::kTypeAcceptedWithOpacity && !reply.opacityHeader.empty())
        OnOpacityOffered();
    // The receive callback, already given to QRXcnetCreate, is set again here together with the
    // sent callback.
    QRXcnetSetSentCB(pConnection, OnPacketSent);
    QRXcnetSetRecvCB(pConnection, OnPacketReceived, this);
    return result;
}

void CZOVOIOStream::DestroyConnection(QRXcnetConnection* pConnection)
{
    if (pConnection != nullptr)
        (void)QRXcnetDestroy(pConnection);
}

CError CZOVOIOStream::Close()
{
    QRXcnetConnection* pConnection = nullptr;
    {
        CMutexLock hold(static_cast<CMutex*>(this));
        // m_bConnected is cleared together with the pointer, under the same lock.
        pConnection = m_pConnection;
        m_pConnection = nullptr;
        m_bConnected = false;
    }
    DestroyConnection(pConnection);
    CMutexLock hold(static_cast<CMutex*>(this));
    {
        CMutexLock lists(&m_RequestListMutex);
        m_nClientId = 0;
        // Received packets not yet processed belong to the queue and are freed here.
        for (SReceivedPacket& record : m_ReceiveQueue)
            QRXMemFree(record.pPacket);
        m_ReceiveQueue.clear();
        // Clearing the flag lets the first SendRequests after a reopen start a batch at once.
        m_bRequestInFlight = false;
        QRXMemFree(m_pSendBuffer);
        m_pSendBuffer = nullptr;
    }
    ReleaseDiskCache();
    (void)PacketIOStream::Close();
    FreeHeader();
    m_nHeaderLength = 0;
    return GetError();
}

// ---- Requests -------------------------------------------------------------------------------------------

CError CZOVOIOStream::SendRequests()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    // Only one batch is in flight at a time; requests that arrive meanwhile wait in the lists
    // until OnPacketSent sends the next batch.
    if (!m_bRequestInFlight)
        SendRequestBatch();
    return CError();
}

void CZOVOIOStream::SendRequestBatch()
{
    // SendRequests reaches this method with the stream lock already held and locks it again here.
    CMutexLock hold(static_cast<CMutex*>(this));
    if (m_pConnection == nullptr || m_pSendBuffer == nullptr)
        return;
    std::vector<uint32_t> cancelsTaken;
    std::vector<uint32_t> requestsTaken;
    {
        CMutexLock lists(&m_RequestListMutex);
        // Cancels take the 8160-byte budget first, at 4 bytes each, for at most 2040 identifiers.
        // With 2000 cancels queued, only 40 requests fit, and the rest wait for the next batch.
        uint32_t nBudget = zovo2::kIdBudget;
        while (!m_CancelList.empty() && nBudget >= 4) {
            cancelsTaken.push_back(m_CancelList.front());
            m_CancelList.pop_front();
            nBudget -= 4;
        }
        while (!m_RequestList.empty() && nBudget >= 4) {
            requestsTaken.push_back(m_RequestList.front());
            m_RequestList.pop_front();
            nBudget -= 4;
        }
    }
    // Empty lists end the chain of batches; clearing the flag lets the next SendRequests start a
    // new one.
    if (cancelsTaken.empty() && requestsTaken.empty()) {
        m_bRequestInFlight = false;
        return;
    }
    uint32_t nLength = 0;
    {
        CPacketRequestLock delivery(*this);
        std::vector<uint32_t> cancels;
        for (uint32_t nId : cancelsTaken) {
            // Only blocks still awaited are cancelled on the wire; other cancels are dropped.
            if (GetPacketStatus(CPacketId(nId)) == kStatusRequested) {
                cancels.push_back(nId);
                SetPacketStatus(CPacketId(nId), kStatusUnknown);
            }
        }
        std::vector<uint32_t> requests;
        for (uint32_t nId : requestsTaken) {
            const uint32_t nStatus = GetPacketStatus(CPacketId(nId));
            // A block never requested is looked for in the disk cache first, and goes to the
            // server only on a miss.
            if (nStatus == kStatusUnknown) {
                if (DeliverFromDiskCache(nId))
                    continue;
                requests.push_back(nId);
                SetPacketStatus(CPacketId(nId), kStatusRequested);
                QRXLog(QRXLogCategoryCodec, 10000, u"Block Requested %d", static_cast<int32_t>(nId));
            } else if (nStatus == kStatusReceived && ShouldRequestAgain(nId)) {
                requests.push_back(nId);
                SetPacketStatus(CPacketId(nId), kStatusRequested);
            }
        }
        if (!cancels.empty() || !requests.empty())
            nLength = zovo2::WriteRequestPacket(m_pSendBuffer, m_nClientId, m_nRequestSequence, cancels, requests);
    }
    // Every taken identifier may have been filtered out; then nothing is sent, and the chain ends
    // here.
    if (nLength == 0) {
        m_bRequestInFlight = false;
        return;
    }
    uint8_t bQueued = 0;
    // The sequence number advances only for a packet the connection accepted; a refused send marks
    // the stream disconnected.
    if (QRXcnetSendPacket(m_pConnection, m_pSendBuffer, static_cast<int32_t>(nLength), this, &bQueued)) {
        m_bPolling = QRXcnetIsPolling(m_pConnection);
        m_bRequestInFlight = true;
        ++m_nRequestSequence;
    } else {
        m_bConnected = false;
        m_bRequestInFlight = false;
    }
}

// ---- The connection's callbacks ---------------------------------------------------------------------

void CZOVOIOStream::OnPacketSent(int32_t /*nStatus*/, const uint8_t* /*pPacket*/, void* pData)
{
    // Whatever the outcome, what was queued meanwhile goes next.
    static_cast<CZOVOIOStream*>(pData)->SendRequestBatch();
}

void CZOVOIOStream::OnPacketReceived(uint8_t* pPacket, int32_t nLength, QRXcnetConnection* pConnection, void* pData,
                                     int32_t nStatus)
{
    auto& stream = *static_cast<CZOVOIOStream*>(pData);
    // Status 0 carries a packet. It is queued for ProcessReceivedPackets, which frees it, without
    // checking which connection sent it.
    if (nStatus == 0) {
        {
            CMutexLock hold(static_cast<CMutex*>(&stream));
            stream.m_ReceiveQueue.push_back({pPacket, static_cast<uint32_t>(nLength)});
        }
        // The file's clients are asked to refresh outside the stream lock.
        if (stream.m_pFile != nullptr) {
            std::vector<CFileClientAccess> clients;
            stream.m_pFile->GetClientAccesses(clients);
            for (const CFileClientAccess& client : clients)
                client.GetClient()->QueueRefresh();
        }
        return;
    }
    CMutexLock hold(static_cast<CMutex*>(&stream));
    // A connection the stream has already let go of (a reconnection replaced it) speaks no more for it.
    if (pConnection != stream.m_pConnection)
        return;
    // Any non-zero status other than 26 marks the stream disconnected.
    if (nStatus == 26) {
        // Frames of the old down link may be lost: every awaited block is asked for again. A batch in
        // flight stays in flight: the connection keeps its queue, and its sent callback ends the batch.
        {
            CPacketRequestLock delivery(stream);
            stream.ResetPacketStatus(kStatusRequested);
        }
        // A packet with length 0 holds the new 8-byte client identifier, copied as raw bytes.
        if (nLength == 0 && pPacket != nullptr)
            std::memcpy(&stream.m_nClientId, pPacket, sizeof(uint64_t));
        stream.m_bConnected = true;
        return;
    }
    stream.m_bConnected = false;
}

void CZOVOIOStream::ProcessReceivedPackets()
{
    // Each record is taken out under the lock and processed outside it, so the receive callback
    // can keep queuing meanwhile.
    for (;;) {
        SReceivedPacket record;
        {
            CMutexLock hold(static_cast<CMutex*>(this));
            if (m_ReceiveQueue.empty())
                return;
            record = m_ReceiveQueue.front();
            m_ReceiveQueue.pop_front();
        }
        if (record.pPacket != nullptr)
            ProcessPacket(record.pPacket, record.nLength);
        // ProcessPacket's blocks point into this packet, so nothing may keep them past the free.
        QRXMemFree(record.pPacket);
    }
}

void CZOVOIOStream::ProcessPacket(const uint8_t* pPacket, uint32_t nLength)
{
    zovo2::SPacketHeader header;
    if (!zovo2::ReadHeader(pPacket, nLength, header)) {
        QRXLog(QRXLogCategoryCodec, 40000, u"ProcessReceivedPackets() dropped a packet whose length field is not its size");
        return;
    }
    // A keep-alive is taken as a prompt to send any waiting requests.
    if (header.nType == zovo2::kTypeKeepAlive) {
        (void)SendRequests();
        return;
    }
    // Types other than keep-alive and blocks are ignored.
    if (header.nType != zovo2::kTypeBlocks)
        return;
    std::vector<zovo2::SBlock> blocks;
    if (!zovo2::ParseBlocks(pPacket, nLength, blocks)) {
        QRXLog(QRXLogCategoryCodec, 40000, u"ProcessReceivedPackets() dropped a blocks packet whose lengths run past its end");
        // Which of the awaited blocks it held is unknown: all of them are asked for again.
        CPacketRequestLock delivery(*this);
        ResetPacketStatus(kStatusRequested);
        return;
    }
    for (const zovo2::SBlock& block : blocks) {
        // Every block goes to the disk cache, requested or not; only awaited blocks reach the
        // reader.
        if (m_pDiskCache != nullptr)
            (void)m_pDiskCache->QueuePacket(CZOVOCache::CPacket(block.nId, block.pData, block.nLength));
        CPacketRequestLock delivery(*this);
        if (GetPacketStatus(CPacketId(block.nId)) != kStatusRequested)
            continue;
        QRXLog(QRXLogCategoryCodec, 10000, u"ProcessReceivedPackets() QRXPT_BLOCKS %d", static_cast<int32_t>(block.nId));
        DeliverBlock(block.nId, block.pData, block.nLength);
        // Once marked received, a duplicate of the block is no longer delivered.
        SetPacketStatus(CPacketId(block.nId), kStatusReceived);
    }
}

// ---- Reconnection -------------------------------------------------------------------------------------

CError CZOVOIOStream::Reconnect()
{
    QRXcnetConnection* pOld = nullptr;
    QRXcnetConnection* pRefused = nullptr;
    CError result;
    {
        CMutexLock hold(static_cast<CMutex*>(this));
        if (m_nReconnections >= kMostReconnections)
            return GetError();
        // The old connection is taken out before the new open, so OnPacketReceived's connection
        // check ignores its status reports.
        pOld = m_pConnection;
        m_pConnection = nullptr;
        uint8_t* pHeader = nullptr;
        uint32_t nHeaderLength = 0;
        QRXcnetConnection* pNew = nullptr;
        uint64_t nClientId = 0;
        result = OpenInternal(pHeader, nHeaderLength, pNew, nClientId, m_Url, m_Headers);
        if (!result.Failed()) {
            // The new connection is adopted only when the server's header matches the held one
            // byte for byte.
            const bool bSame = nHeaderLength == m_nHeaderLength && std::memcmp(pHeader, m_pHeader, nHeaderLength) == 0;
            if (bSame) {
                m_pConnection = pNew;
                m_nClientId = nClientId;
                // Every awaited block is asked for again on the new connection. The in-flight flag
                // is cleared because any batch in flight went out on the old one.
                ResetPacketStatus(kStatusRequested);
                m_bConnected = true;
                m_bRequestInFlight = false;
                ++m_nReconnections;
            } else {
                // The dataset changed on the server: its blocks no longer fit the header the file holds.
                pRefused = pNew;
                m_bConnected = false;
                result = Failure(QRX_ERROR_NET_RECEIVE_HEADER, "QRX::SDK::CZOVOIOStream::Reconnect");
            }
        } else {
            // A failed open leaves the stream without a connection: m_pConnection stays null, and
            // the old connection is destroyed below.
            m_bConnected = false;
        }
        // The new header is only compared, never kept; the stream goes on with the header its file
        // already holds.
        QRXMemFree(pHeader);
        SetError(result);
    }
    // Both connections are destroyed after the stream lock is released.
    DestroyConnection(pRefused);
    DestroyConnection(pOld);
    return result;
}

}  // namespace QRX::SDK
