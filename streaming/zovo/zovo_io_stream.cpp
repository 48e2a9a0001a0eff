/*
 * Streams a file's packets: requests and cancels are queued in two lists under a request mutex,
 * packets come from the disk cache or the receive queue, and blocks are handed to the file.
 * Requests and cancels keep an id out of the other list. The receive queue and the connection
 * flags are guarded by the stream's own mutex. Statistics, metadata and RPC data are always
 * reported as unsupported.
 */
#include "streaming/zovo/zovo_io_stream.h"

#include <algorithm>
#include <new>

#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "streaming/cache/cache_manager.h"
#include "streaming/cache/zovo_cache.h"
#include "view/file_base.h"
#include "view/format_registry.h"

namespace QRX::SDK {

namespace {

CError NotSupported()
{
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

bool Contains(const std::deque<uint32_t>& list, uint32_t nPacket)
{
    return std::find(list.begin(), list.end(), nPacket) != list.end();
}

void EraseAll(std::deque<uint32_t>& list, uint32_t nPacket)
{
    list.erase(std::remove(list.begin(), list.end(), nPacket), list.end());
}

}  // namespace

CZOVOIOStream::CZOVOIOStream(CFileBase* pFile, const CWideText& url, const CWideText& headers)
    : m_Headers(headers), m_Url(url), m_pFile(pFile)
{
}

CZOVOIOStream::~CZOVOIOStream()
{
    (void)CZOVOIOStream::Close();
}

bool CZOVOIOStream::IsVavFile(CFileBase& file)
{
    const SFormatEntry& vav = CFormatRegistry::GetEntry(FILE_KIND_VAV);
    // Needs the VAV kind and a registered own-file check that accepts the file.
    return file.GetFileKind() == FILE_KIND_VAV && vav.pfnIsOwnFile != nullptr && vav.pfnIsOwnFile(file);
}

CFileBase* CZOVOIOStream::MakeOpacityFile() const
{
    const SFormatEntry& vav = CFormatRegistry::GetEntry(FILE_KIND_VAV);
    // Makes a file only when both the make and set hooks are registered. SetOpacityFile calls its
    // hook and m_pFile unchecked, so call it only after this returns non-null.
    if (m_pFile == nullptr || !IsVavFile(*m_pFile) || vav.pfnMakeFile == nullptr || vav.pfnSetOpacityFile == nullptr)
        return nullptr;
    try {
        return vav.pfnMakeFile();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void CZOVOIOStream::SetOpacityFile(CFileBase* pOpacityFile) const
{
    CFormatRegistry::GetEntry(FILE_KIND_VAV).pfnSetOpacityFile(*m_pFile, pOpacityFile);
}

void CZOVOIOStream::FreeHeader()
{
    QRXMemFree(m_pHeader);
    m_pHeader = nullptr;
}

void CZOVOIOStream::ReleaseDiskCache()
{
    if (m_pDiskCache == nullptr)
        return;
    // Flushed before release; the cleared pointer makes a second call do nothing.
    m_pDiskCache->Flush();
    if (CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance())
        pManager->ReleaseCache(m_pDiskCache);
    m_pDiskCache = nullptr;
}

bool CZOVOIOStream::IsRestricted() const
{
    const size_t nBar = m_Url.Find(CWideText(u"|"));
    // Example: "a|b" is restricted but "a|" is not, unless credentials are set.
    return (nBar != CWideText::npos && nBar + 1 < m_Url.Length()) || m_bCredentials;
}

bool CZOVOIOStream::DeliverFromDiskCache(uint32_t nPacket)
{
    if (m_pDiskCache == nullptr)
        return false;
    CZOVOCache::CPacket packet;
    // A block whose id differs from the one asked for is not delivered, and the packet is then not
    // marked received.
    if (!m_pDiskCache->ReadBlock(nPacket, packet) || packet.GetId() != nPacket)
        return false;
    DeliverBlock(nPacket, packet.GetData(), packet.GetLength());
    SetPacketStatus(CPacketId(nPacket), kStatusReceived);
    return true;
}

std::deque<CZOVOIOStream::SReceivedPacket> CZOVOIOStream::TakeReceivedPackets()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    std::deque<SReceivedPacket> queue;
    // The swap hands the caller every queued packet and leaves the queue empty.
    queue.swap(m_ReceiveQueue);
    return queue;
}

// ---- Requests and cancels: queued until SendRequests ------------------------------------------------

void CZOVOIOStream::RequestPacket(const CPacketId& nPacket)
{
    const uint32_t nId = nPacket.Get();
    CMutexLock hold(&m_RequestListMutex);
    // A queued id is ignored; a new one first leaves the cancel list.
    if (Contains(m_RequestList, nId))
        return;
    EraseAll(m_CancelList, nId);
    m_RequestList.push_back(nId);
}

void CZOVOIOStream::CancelPacket(const CPacketId& nPacket)
{
    const uint32_t nId = nPacket.Get();
    CMutexLock hold(&m_RequestListMutex);
    EraseAll(m_RequestList, nId);
    if (!Contains(m_CancelList, nId))
        m_CancelList.push_back(nId);
}

void CZOVOIOStream::RequestPackets(const std::vector<uint32_t>& packets)
{
    CMutexLock hold(&m_RequestListMutex);
    for (uint32_t nId : packets) {
        // Repeats within the batch itself are still pushed twice. Example: with {5} queued, the
        // batch {6,5} adds nothing, but {6,6} adds 6 twice.
        if (Contains(m_RequestList, nId))
            return;  // a batch that repeats a queued identifier is ignored whole
    }
    for (uint32_t nId : packets) {
        EraseAll(m_CancelList, nId);
        m_RequestList.push_back(nId);
    }
}

void CZOVOIOStream::CancelPackets(const std::vector<uint32_t>& packets)
{
    CMutexLock hold(&m_RequestListMutex);
    for (uint32_t nId : packets)
        EraseAll(m_RequestList, nId);
    // An empty cancel list takes every id unchecked. Example: {3,3} on an empty list gives {3,3},
    // but on {1} it gives {1,3}.
    const bool bWasEmpty = m_CancelList.empty();
    for (uint32_t nId : packets) {
        if (bWasEmpty || !Contains(m_CancelList, nId))
            m_CancelList.push_back(nId);
    }
}

std::vector<uint32_t> CZOVOIOStream::GetRequestList()
{
    CMutexLock hold(&m_RequestListMutex);
    return {m_RequestList.begin(), m_RequestList.end()};
}

std::vector<uint32_t> CZOVOIOStream::GetCancelList()
{
    CMutexLock hold(&m_RequestListMutex);
    return {m_CancelList.begin(), m_CancelList.end()};
}

// ---- What outside callers rely on ---------------------------------------------------------------------

bool CZOVOIOStream::ShouldRequestAgain(uint32_t /*nPacket*/)
{
    // The stream never asks for a packet again.
    return false;
}

bool CZOVOIOStream::IsConnected()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    return m_bConnected;
}

bool CZOVOIOStream::IsPolling()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    return m_bPolling;
}

int32_t CZOVOIOStream::GetProtocolVersion()
{
    // Read without the stream's mutex.
    return m_nProtocolVersion;
}

void CZOVOIOStream::DeliverBlock(uint32_t nPacket, const void* pData, uint32_t nLength)
{
    if (m_pFile != nullptr)
        m_pFile->ReceivedBlock(nPacket, pData, nLength);
}

CWideText CZOVOIOStream::GetHttpHeaders()
{
    return m_Headers;
}

CError CZOVOIOStream::GetStatistics(QRXFileStatistics& /*statistics*/)
{
    return NotSupported();
}

CError CZOVOIOStream::GetMetaData(QRXFileMetaData& /*metaData*/)
{
    return NotSupported();
}

CError CZOVOIOStream::GetRPCData(QRXRPCData*& /*pRpc*/)
{
    return NotSupported();
}

}  // namespace QRX::SDK
