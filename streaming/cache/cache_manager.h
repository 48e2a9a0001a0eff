#pragma once

// The process-wide owner of the disk block cache: its settings, the cache directory, every dataset file
// in it, the dataset caches handed to the streams, and one thread that writes queued blocks and keeps
// the cache under its size limit.
//
// The cache directory defaults to ${XDG_CACHE_HOME:-$HOME/.cache}/KESTO/zovocache, private to the user:
// a shared temporary directory would let another local user plant blocks.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/event.h"
#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "runtime/thread.h"
#include "runtime/wide_text.h"
#include "streaming/cache/zovo_cache.h"

namespace QRX::SDK {

class CZOVOCacheManager : public CThread {
public:
    static constexpr int64_t kDefaultMaxSize = 104857600;
    static constexpr int64_t kRequiredFreeSpace = 104857600;
    static constexpr int32_t kMinSizeMB = 10;
    static constexpr int32_t kMaxSizeMB = 10240;

    // ---- Lifetime (library start-up and shutdown) ----
    static void CreateInstance();
    static void DestroyInstance();
    static CZOVOCacheManager* GetInstance();

    // ---- Settings ----
    bool IsEnabled();
    void SetEnabled(bool bEnabled);
    int32_t GetMaxSizeMB();
    // Below 10 gives 10, above 10240 gives 10240.
    void SetMaxSizeMB(int32_t nMegabytes);
    // An empty location is first set to the default (see above).
    const CWideText& GetLocation();
    bool SetLocation(const CWideText& location);
    int64_t GetUsage();

    // ---- Dataset caches of the streams ----
    // Each cache handed out counts one use; the stream gives it back with ReleaseCache.
    CZOVOCache* OpenCache(const CWideText& url, uint32_t nBlocksPerFile);
    CZOVOCache* CreateCache(const CWideText& url, const uint8_t* pData, uint32_t nLength, const CWideText& lastModified,
                            uint32_t nBlocksPerFile);
    // Forgets the dataset and deletes its files. A stream that removes the cache it holds passes
    // bReleaseOwnUse, which counts its use as given back.
    bool RemoveCache(const CWideText& key, CZOVOCache* pCache, bool bReleaseOwnUse = false);
    // A stream lets the dataset go (after its Flush).
    void ReleaseCache(CZOVOCache* pCache);
    static CWideText MakeKey(const CWideText& url);

    // ---- Views and queries ----
    // Steps through the known datasets in key order, from an empty key; false at the end.
    bool GetNextEntry(CWideText& key, int64_t& nSize);
    bool ClearCache();
    bool Reset();

    // Lets the thread look at its timers (every queued block calls it).
    void Wake() { m_WakeEvent.Set(); }

    // ---- Test hooks ----
    // Bytes free on the volume of a path (-1: unknown); the default asks the file system.
    static void SetFreeSpaceQueryForTest(std::function<int64_t(const CWideText&)> query);
    // The directory the cache uses once initialised (empty before).
    CWideText GetCacheDirectory();
    size_t GetOpenCacheCount();

    // The thread's trim pass: data files go, least recently used first, until the cache fits the
    // budget (shrunk when the volume runs short of free space); a budget of 0 deletes every dataset.
    bool TrimToSize(int64_t nBudget);

    uint64_t Run(void* pData) override;

private:
    CZOVOCacheManager();
    ~CZOVOCacheManager() override;

    bool Initialise();
    bool PrepareDirectory(const CWideText& directory);
    void ScanDirectory();
    bool CloseIdleCaches();
    void CollectIndexFiles(CACHE::CIndexFileList& list, std::vector<std::unique_ptr<CZOVOCache>>& temporaries);
    void FlushAll();
    // Destroys the cache when no stream holds it; otherwise leaves it to the last release. Called with
    // the manager lock held exclusively, after the cache left both maps.
    void DestroyOrDetach(CZOVOCache* pCache);

    CMultiLock m_ManagerLock;
    bool m_bInitialised = false;
    std::map<std::u16string, CZOVOCache*> m_OpenCaches;
    std::map<std::u16string, CWideText> m_KnownFiles;
    std::set<CZOVOCache*> m_Detached;
    CMutex m_WorkerMutex;
    CEvent m_WakeEvent;
    bool m_bThreadStarted = false;  // under the manager lock
    bool m_bEnabled = false;
    int64_t m_nMaxSize = kDefaultMaxSize;
    CWideText m_Location;
    CWideText m_CacheDirectory;
};

}  // namespace QRX::SDK
