#pragma once

// One cached dataset in memory: the lock over its cache files, the queue of arrived blocks that still
// have to reach the disk, and the count of streams that hold it. Blocks are written only by Flush,
// never on the thread that receives them.

#include <cstdint>
#include <deque>
#include <memory>

#include "runtime/atomic_counter.h"
#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "streaming/cache/cache_files.h"

namespace QRX::SDK {

class CZOVOCache : public CMultiLock {
public:
    // A block on its way into or out of the cache.
    class CPacket {
    public:
        CPacket() = default;
        CPacket(uint32_t nId, const uint8_t* pData, uint32_t nLength) : m_nId(nId), m_pData(const_cast<uint8_t*>(pData)), m_nLength(nLength) {}
        ~CPacket();
        CPacket(const CPacket&) = delete;
        CPacket& operator=(const CPacket&) = delete;

        uint32_t GetId() const { return m_nId; }
        const uint8_t* GetData() const { return m_pData; }
        uint32_t GetLength() const { return m_nLength; }
        bool IsOwned() const { return m_bOwned; }
        // Takes an owned copy of the bytes (from the toolkit allocator); false when out of memory.
        bool SetOwnedCopy(uint32_t nId, const uint8_t* pData, uint32_t nLength);

    private:
        uint32_t m_nId = 0;
        uint8_t* m_pData = nullptr;
        uint32_t m_nLength = 0;
        bool m_bOwned = false;
    };

    CZOVOCache();
    ~CZOVOCache() override;

    // From disk only: a queued block not yet flushed is not found.
    virtual bool ReadBlock(uint32_t nId, CPacket& packet);
    // Queues an owned copy and wakes the cache manager's thread. A packet without data is ignored
    // (false).
    virtual bool QueuePacket(const CPacket& packet);
    // Writes the queued blocks in arrival order.
    void Flush();

    // Test hook: called on the thread that queues a block (bWrite false) and on the thread that writes
    // one to the disk (true); null: none.
    using ThreadObserver = void (*)(bool bWrite);
    static void SetThreadObserverForTest(ThreadObserver pfnObserver);

    bool Create(const CWideText& directory, const CWideText& key, const uint8_t* pData, uint32_t nLength,
                const CWideText& lastModified, uint32_t nBlocksPerFile, CWideText& path);
    bool Open(const CWideText& path, CWideText& key);
    bool Matches(const CWideText& key, uint32_t nBlocksPerFile);
    void EnumerateIndexFiles(CACHE::CIndexFileList& list);
    bool DeleteIndexFile(uint32_t nNumber);
    // The dataset file goes when this object is destroyed.
    void FlagForDeletion();
    int64_t GetTotalSize();
    CWideText GetLastModified();
    // Owned by this object, valid while it lives.
    const uint8_t* GetOpenResponse();
    uint32_t GetOpenResponseLength();
    CWideText GetKey();

    // Streams that hold this dataset; only the cache manager changes it.
    CAtomicInt m_nUseCount;
    // Set by the cache manager when it let the dataset go while a stream still held it: the last
    // release destroys it.
    bool m_bDetached = false;

private:
    // Takes the oldest queued packet, or null.
    std::unique_ptr<CPacket> PopQueued();

    std::deque<std::unique_ptr<CPacket>> m_Queue;
    CMutex m_QueueMutex;
    CMutex m_FlushMutex;
    std::unique_ptr<CACHE::CCacheFile> m_pFile;
};

}  // namespace QRX::SDK
