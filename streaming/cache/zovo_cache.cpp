/*
 * Implements one cached dataset. An arriving block is copied into an owned packet and queued under
 * the queue mutex, and the manager's thread is woken. Flush later pops the packets one at a time
 * and writes each to the cache file under the object's exclusive lock. Every other operation
 * forwards to the cache file while holding that same lock, so reads, writes and file maintenance
 * never overlap. A test observer, stored atomically, is told which thread queues a block and which
 * one writes it.
 */
#include "streaming/cache/zovo_cache.h"

#include <atomic>
#include <cstring>

#include "runtime/memory.h"
#include "streaming/cache/cache_manager.h"

namespace QRX::SDK {

namespace {

// Read with one atomic load per call, so a test can install or clear the observer while other
// threads queue or flush.
std::atomic<CZOVOCache::ThreadObserver> g_pfnThreadObserver{nullptr};

void ObserveThread(bool bWrite)
{
    if (CZOVOCache::ThreadObserver pfnObserver = g_pfnThreadObserver.load())
        pfnObserver(bWrite);
}

}  // namespace

void CZOVOCache::SetThreadObserverForTest(ThreadObserver pfnObserver)
{
    g_pfnThreadObserver.store(pfnObserver);
}

CZOVOCache::CPacket::~CPacket()
{
    if (m_bOwned)
        QRXMemFree(m_pData);
}

// The new copy is made before the old buffer is freed, so if the allocation fails the packet keeps
// its previous id, data and ownership.
bool CZOVOCache::CPacket::SetOwnedCopy(uint32_t nId, const uint8_t* pData, uint32_t nLength)
{
    auto* pCopy = static_cast<uint8_t*>(QRXMemAlloc(nLength, false));
    if (!pCopy)
        return false;
    std::memcpy(pCopy, pData, nLength);
    if (m_bOwned)
        QRXMemFree(m_pData);
    m_nId = nId;
    m_pData = pCopy;
    m_nLength = nLength;
    m_bOwned = true;
    return true;
}

CZOVOCache::CZOVOCache() : m_nUseCount(0), m_pFile(std::make_unique<CACHE::CCacheFile>()) {}

// Flushing first sends the blocks still queued to disk before the file object goes.
CZOVOCache::~CZOVOCache()
{
    Flush();
    m_pFile.reset();
}

bool CZOVOCache::ReadBlock(uint32_t nId, CPacket& packet)
{
    CExclusiveLock hold(this);
    CACHE::SBlock block;
    return m_pFile->ReadBlock(nId, block) &&
           packet.SetOwnedCopy(nId, block.data.data(), static_cast<uint32_t>(block.data.size()));
}

// Null data and a zero length are rejected before anything is copied. Because the block is copied,
// the caller's buffer may be reused as soon as this returns.
bool CZOVOCache::QueuePacket(const CPacket& packet)
{
    if (!packet.GetData() || packet.GetLength() == 0)
        return false;
    auto pCopy = std::make_unique<CPacket>();
    if (!pCopy->SetOwnedCopy(packet.GetId(), packet.GetData(), packet.GetLength()))
        return false;
    ObserveThread(false);
    {
        CMutexLock hold(m_QueueMutex);
        m_Queue.push_back(std::move(pCopy));
    }
    // The manager is looked up on each call. When there is none, the block simply stays queued
    // until a Flush.
    if (CZOVOCacheManager* pManager = CZOVOCacheManager::GetInstance())
        pManager->Wake();
    return true;
}

std::unique_ptr<CZOVOCache::CPacket> CZOVOCache::PopQueued()
{
    CMutexLock hold(m_QueueMutex);
    if (m_Queue.empty())
        return nullptr;
    std::unique_ptr<CPacket> pPacket = std::move(m_Queue.front());
    m_Queue.pop_front();
    return pPacket;
}

void CZOVOCache::Flush()
{
    // One flush at a time: a flush that returns has seen every block it found queued reach the disk,
    // including those another thread's flush had already taken.
    CMutexLock flushing(m_FlushMutex);
    // The queue mutex is held only while one packet is popped, so streams can keep queueing during
    // the slow disk writes. The write itself takes the exclusive lock once per block.
    while (std::unique_ptr<CPacket> pPacket = PopQueued()) {
        CACHE::SBlock block;
        block.nId = pPacket->GetId();
        block.data.assign(pPacket->GetData(), pPacket->GetData() + pPacket->GetLength());
        ObserveThread(true);
        CExclusiveLock hold(this);
        // A block already stored is simply not written again.
        (void)m_pFile->WriteBlock(block);
    }
}

bool CZOVOCache::Create(const CWideText& directory, const CWideText& key, const uint8_t* pData, uint32_t nLength,
                        const CWideText& lastModified, uint32_t nBlocksPerFile, CWideText& path)
{
    CExclusiveLock hold(this);
    if (!m_pFile->Create(directory, key, pData, nLength, lastModified, nBlocksPerFile))
        return false;
    path = m_pFile->GetPath();
    return true;
}

bool CZOVOCache::Open(const CWideText& path, CWideText& key)
{
    CExclusiveLock hold(this);
    return m_pFile->Open(path, key);
}

bool CZOVOCache::Matches(const CWideText& key, uint32_t nBlocksPerFile)
{
    CExclusiveLock hold(this);
    return m_pFile->Matches(key, nBlocksPerFile);
}

void CZOVOCache::EnumerateIndexFiles(CACHE::CIndexFileList& list)
{
    CExclusiveLock hold(this);  // the enumeration reads the loaded files' streams
    m_pFile->EnumerateIndexFiles(this, list);
}

bool CZOVOCache::DeleteIndexFile(uint32_t nNumber)
{
    CExclusiveLock hold(this);
    return m_pFile->DeleteIndexFile(nNumber);
}

void CZOVOCache::FlagForDeletion()
{
    CExclusiveLock hold(this);
    m_pFile->SetDeleteOnClose(true);
}

int64_t CZOVOCache::GetTotalSize()
{
    CExclusiveLock hold(this);
    return m_pFile->GetTotalSize();
}

CWideText CZOVOCache::GetLastModified()
{
    CExclusiveLock hold(this);
    return m_pFile->GetLastModified();
}

const uint8_t* CZOVOCache::GetOpenResponse()
{
    CExclusiveLock hold(this);
    return m_pFile->GetOpenResponse();
}

uint32_t CZOVOCache::GetOpenResponseLength()
{
    CExclusiveLock hold(this);
    return m_pFile->GetOpenResponseLength();
}

CWideText CZOVOCache::GetKey()
{
    CExclusiveLock hold(this);
    return m_pFile->GetKey();
}

}  // namespace QRX::SDK
