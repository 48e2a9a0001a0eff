#include "streaming/zovo/zovo3_stream.h"

#include <algorithm>
#include <new>

#include "runtime/global_info.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "streaming/cache/cache_manager.h"
#include "streaming/cache/zovo_cache.h"
#include "view/file_base.h"
#include "view/format_registry.h"

namespace QRX::SDK {

namespace {

constexpr const char* kReconnectLocation = "QRX::SDK::CZOVO3IOStream::Reconnect";
constexpr uint32_t kDatasetKindJP2 = 2;

CError NoOpenFile()
{
    return CError(QRX_ERROR_NO_OPEN_VAV_FILE);
}

}  // namespace

CZOVO3IOStream::CZOVO3IOStream(CFileBase* pFile, const CWideText& url, const CWideText& headers)
    : CZOVOIOStream(pFile, url, headers)
{
    m_nProtocolVersion = kProtocolVersion3;
}

CZOVO3IOStream::~CZOVO3IOStream()
{
    (void)CZOVO3IOStream::Close();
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
    return 3;
}

bool CZOVO3IOStream::IsJP2Dataset() const
{
    return GetDatasetKind() == kDatasetKindJP2;
}

// ---- Open and close ---------------------------------------------------------------------------------

CError CZOVO3IOStream::Open(const CWideText& /*url*/, bool /*bWrite*/)
{
    return CError(QRX_ERROR_FILE_OPEN_FAILED, "QRX::SDK::CZOVO3IOStream::Open",
                  CWideText(QRXErrorMessage(QRX_ERROR_FILE_OPEN_FAILED)));
}

CError CZOVO3IOStream::Close()
{
    ReleaseDiskCache();
    CMutexLock hold(static_cast<CMutex*>(this));
    m_bConnected = false;
    return CError();
}

void CZOVO3IOStream::OpenOpacityFile() {}

CError CZOVO3IOStream::OpenWithDiskCache(const CWideText& /*url*/)
{
    return CError();
}

// ---- Requests and cancels -------------------------------------------------------------------------------

void CZOVO3IOStream::InsertPending(uint32_t nPacket)
{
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
    if (IsJP2Dataset() || m_Pending.empty()) {
        m_Pending.insert(m_Pending.end(), packets.begin(), packets.end());
        return;
    }
    for (uint32_t nPacket : packets)
        InsertPending(nPacket);
}

void CZOVO3IOStream::CancelOutstanding(uint32_t nPacket)
{
    if (GetPacketStatus(CPacketId(nPacket)) != kStatusRequested)
        return;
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
    std::deque<uint32_t> pending;
    {
        CMutexLock hold(&m_PendingMutex);
        pending.swap(m_Pending);
    }
    std::vector<uint32_t> toFetch;
    for (uint32_t nPacket : pending) {
        if (!MarkPacketRequested(CPacketId(nPacket)))
            continue;
        if (!DeliverFromDiskCache(nPacket))
            toFetch.push_back(nPacket);
    }
    return CError(QRX_ERROR_SERVER);
}

// ---- The client's callbacks -----------------------------------------------------------------------------

void CZOVO3IOStream::OnBlockReceived(uint32_t nPacket, const void* pData, uint32_t nLength)
{
    if (CZOVOCache* pCache = GetDiskCache())
        (void)pCache->QueuePacket(CZOVOCache::CPacket(nPacket, static_cast<const uint8_t*>(pData), nLength));
    if (GetPacketStatus(CPacketId(nPacket)) != kStatusRequested)
        return;
    DeliverBlock(nPacket, pData, nLength);
    SetPacketStatus(CPacketId(nPacket), kStatusReceived);
}

void CZOVO3IOStream::OnBlockFailed(uint32_t nPacket, uint32_t /*nErrorCode*/)
{
    // A JPEG 2000 file forgets the whole precinct of the packet once it can name it; until then the
    // packet alone.
    SetPacketStatus(CPacketId(nPacket), kStatusUnknown);
}

// ---- What outside callers rely on -----------------------------------------------------------------------

CError CZOVO3IOStream::Reconnect()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    if (m_pClient == nullptr)
        return CError(QRX_ERROR_VAV, kReconnectLocation, CWideText(u"File not open"));
    return CError(QRX_ERROR_VAV, kReconnectLocation, CWideText(u"Client is already connected"));
}

bool CZOVO3IOStream::ShouldRequestAgain(uint32_t /*nPacket*/)
{
    return false;
}

bool CZOVO3IOStream::IsConnected()
{
    return false;
}

bool CZOVO3IOStream::IsPolling()
{
    return false;
}

int32_t CZOVO3IOStream::GetProtocolVersion()
{
    return kProtocolVersion3;
}

CError CZOVO3IOStream::GetStatistics(QRXFileStatistics& /*statistics*/)
{
    return NoOpenFile();
}

CError CZOVO3IOStream::GetMetaData(QRXFileMetaData& /*metaData*/)
{
    return NoOpenFile();
}

CError CZOVO3IOStream::GetRPCData(QRXRPCData*& /*pRpc*/)
{
    return NoOpenFile();
}

void CZOVO3IOStream::SetNumBlocksToRequest(uint32_t /*nBlocks*/) {}

// ---- The registry's maker -----------------------------------------------------------------------------

PacketIOStream* MakeZOVOStream(CFileBase& file, const CWideText& url, const CWideText& headers, bool bVersion3)
{
    if (!bVersion3)
        return nullptr;
    try {
        return new CZOVO3IOStream(&file, url, headers);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace QRX::SDK
