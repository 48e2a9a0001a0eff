/*
 * Runs a single process-wide manager of on-disk dataset caches. Initialise lazily makes a private
 * cache directory under the location and scans its dataset files into m_KnownFiles, which maps
 * each key to its path. OpenCache and CreateCache hand out CZOVOCache objects whose use count each
 * caller later drops with ReleaseCache. A cache removed while still in use moves to m_Detached and
 * is deleted on its last release. All of this shared state is guarded by m_ManagerLock, and a
 * background thread flushes the caches and trims them to the size budget whenever it is woken.
 */
#include "streaming/cache/cache_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "runtime/digest.h"
#include "runtime/directory_iterator.h"
#include "runtime/file_system.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"
#include "streaming/streaming_timing.h"

namespace QRX::SDK {

namespace {

// The subdirectory that Initialise appends to the location; only this directory has to pass the
// privacy check.
constexpr char16_t kDirectoryName[] = u"zovocache";

std::mutex g_InstanceMutex;
CZOVOCacheManager* g_pInstance = nullptr;

std::mutex g_FreeSpaceMutex;
// Test override: when set, FreeSpace returns its answer instead of asking the disk.
std::function<int64_t(const CWideText&)> g_FreeSpaceQuery;

// Copies the text's code units exactly; the open and known maps are keyed by these units, so
// lookups compare keys unit by unit.
std::u16string Units(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

// Only the test hook is called under g_FreeSpaceMutex; the real disk query runs after that mutex
// is released.
int64_t FreeSpace(const CWideText& path)
{
    {
        std::lock_guard hold(g_FreeSpaceMutex);
        if (g_FreeSpaceQuery)
            return g_FreeSpaceQuery(path);
    }
    return QRXGetDiskFreeSpaceW(path.c_str(), nullptr);
}

const char* NonEmptyVariable(const char* name)
{
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so an empty XDG_CACHE_HOME falls through to HOME.
    return value && *value ? value : nullptr;
}

// ${XDG_CACHE_HOME:-$HOME/.cache}/KESTO; the temporary directory only when neither variable is set.
CWideText DefaultLocation()
{
    if (const char* cacheHome = NonEmptyVariable("XDG_CACHE_HOME"))
        return CWideText(cacheHome) + CWideText(u"/KESTO");
    if (const char* home = NonEmptyVariable("HOME"))
        return CWideText(home) + CWideText(u"/.cache/KESTO");
    char16_t* pTemp = QRXGetTempDirW();
    CWideText location(pTemp);
    // The toolkit allocates the temporary path, so it is freed with QRXMemFree once it has been
    // copied.
    QRXMemFree(pTemp);
    return location;
}

// A directory the cache may trust: a real directory (not a link) of this user that nobody else can
// write to.
bool IsPrivateDirectory(const std::string& path)
{
    // lstat does not follow links, so a symbolic link to a directory fails S_ISDIR and is refused.
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid() &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Loaded data files go last; within each kind every dataset's file 0 goes last, then least recently
// used first.
bool TrimsBefore(const CACHE::CIndexFileEntry& left, const CACHE::CIndexFileEntry& right)
{
    // Example order: an unloaded file 3, then an unloaded file 0, then a loaded file 2, then a
    // loaded file 0.
    if (left.bLoaded != right.bLoaded)
        return !left.bLoaded;
    if ((left.nNumber == 0) != (right.nNumber == 0))
        return right.nNumber == 0;
    // Times are only compared within one kind, because the first test has already separated loaded
    // entries (ms) from unloaded ones (FILETIME).
    return left.nTime < right.nTime;
}

}  // namespace

// ---- Lifetime ----

CZOVOCacheManager::CZOVOCacheManager() = default;

CZOVOCacheManager::~CZOVOCacheManager()
{
    // While this mutex is held, the thread's TryLock fails, so it cannot start a flush or trim
    // during teardown.
    CMutexLock worker(m_WorkerMutex);
    // The thread sleeps on the wake event, not on its own: clear its run flag, wake it, join it.
    Stop(false);
    m_WakeEvent.Set();
    StopAndReap();
    CExclusiveLock hold(&m_ManagerLock);
    // Every open and detached cache is deleted here, whatever its use count.
    for (auto& [key, pCache] : m_OpenCaches)
        delete pCache;
    m_OpenCaches.clear();
    for (CZOVOCache* pCache : m_Detached)
        delete pCache;
    m_Detached.clear();
}

// Calling it again once an instance exists does nothing.
void CZOVOCacheManager::CreateInstance()
{
    std::lock_guard hold(g_InstanceMutex);
    if (!g_pInstance)
        g_pInstance = new CZOVOCacheManager();
}

void CZOVOCacheManager::DestroyInstance()
{
    CZOVOCacheManager* pInstance = nullptr;
    {
        std::lock_guard hold(g_InstanceMutex);
        pInstance = g_pInstance;
        g_pInstance = nullptr;
    }
    // The delete happens outside g_InstanceMutex, so the destructor's thread join never runs with
    // that mutex held.
    delete pInstance;
}

CZOVOCacheManager* CZOVOCacheManager::GetInstance()
{
    std::lock_guard hold(g_InstanceMutex);
    return g_pInstance;
}

void CZOVOCacheManager::SetFreeSpaceQueryForTest(std::function<int64_t(const CWideText&)> query)
{
    std::lock_guard hold(g_FreeSpaceMutex);
    g_FreeSpaceQuery = std::move(query);
}

// ---- Settings ----

bool CZOVOCacheManager::IsEnabled()
{
    CExclusiveLock hold(&m_ManagerLock);
    return m_bEnabled;
}

void CZOVOCacheManager::SetEnabled(bool bEnabled)
{
    CExclusiveLock hold(&m_ManagerLock);
    m_bEnabled = bEnabled;
}

int32_t CZOVOCacheManager::GetMaxSizeMB()
{
    CExclusiveLock hold(&m_ManagerLock);
    return static_cast<int32_t>(m_nMaxSize / 1048576);
}

void CZOVOCacheManager::SetMaxSizeMB(int32_t nMegabytes)
{
    CExclusiveLock hold(&m_ManagerLock);
    // The value is clamped first and multiplied in 64 bits: 4096 MB gives 4294967296 bytes, which
    // would overflow int32.
    m_nMaxSize = int64_t(std::clamp(nMegabytes, kMinSizeMB, kMaxSizeMB)) * 1048576;
}

const CWideText& CZOVOCacheManager::GetLocation()
{
    CExclusiveLock hold(&m_ManagerLock);
    if (m_Location.Length() == 0)
        m_Location = DefaultLocation();
    return m_Location;
}

// m_bInitialised is left alone, so a running cache keeps its directory until the next Reset,
// ClearCache or failed Initialise; always returns true.
bool CZOVOCacheManager::SetLocation(const CWideText& location)
{
    CExclusiveLock hold(&m_ManagerLock);
    m_Location = location;
    return true;
}

CWideText CZOVOCacheManager::GetCacheDirectory()
{
    CExclusiveLock hold(&m_ManagerLock);
    return m_CacheDirectory;
}

size_t CZOVOCacheManager::GetOpenCacheCount()
{
    CExclusiveLock hold(&m_ManagerLock);
    return m_OpenCaches.size();
}

int64_t CZOVOCacheManager::GetUsage()
{
    (void)Initialise();
    CACHE::CIndexFileList list;
    std::vector<std::unique_ptr<CZOVOCache>> temporaries;
    CollectIndexFiles(list, temporaries);
    return list.m_nTotalSize;
}

// ---- The cache directory ----

bool CZOVOCacheManager::PrepareDirectory(const CWideText& directory)
{
    std::string location;
    m_Location.ToUtf8(location);
    std::string path;
    directory.ToUtf8(path);
    // If making the parents fails with another error, mkdir is skipped and the privacy check alone
    // decides.
    const QRXError eParents = QRXMakeDirW(m_Location.c_str(), true);
    if ((eParents == QRX_ERROR_NONE || eParents == QRX_ERROR_DIRECTORY_EXISTS) && mkdir(path.c_str(), 0700) != 0 &&
        errno != EEXIST)
        return false;
    // An existing directory is accepted only if it is private; mode 0700 covers only one created
    // here.
    return IsPrivateDirectory(path);
}

// A later file with the same key overwrites the earlier path in m_KnownFiles.
void CZOVOCacheManager::ScanDirectory()
{
    CFilesIterator files;
    if (!files.Open(m_CacheDirectory, CWideText(u"cache")))
        return;
    CWideText name;
    while (files.Next(name)) {
        CZOVOCache scanned;
        CWideText key;
        const CWideText path = m_CacheDirectory + CWideText(u"/") + name;
        // A dataset file that cannot be read is deleted as the temporary goes.
        if (scanned.Open(path, key))
            m_KnownFiles[Units(key)] = path;
    }
}

// On any failure m_bInitialised stays false, so the next call repeats every step; the priority is
// set again on each success.
bool CZOVOCacheManager::Initialise()
{
    CExclusiveLock hold(&m_ManagerLock);
    if (!m_bEnabled)
        return false;
    if (m_bInitialised)
        return true;
    if (m_Location.Length() == 0)
        m_Location = DefaultLocation();
    const CWideText directory = m_Location + CWideText(u"/") + CWideText(kDirectoryName);
    if (!PrepareDirectory(directory)) {
        QRXLog(QRXLogCategoryCodec, 40000, u"Unable to make cache dir: %ls", directory.c_str());
        return false;
    }
    m_CacheDirectory = directory;
    const int64_t nFree = FreeSpace(m_CacheDirectory);
    // Too little free space at the directory fails initialisation, so the cache stays off.
    if (nFree < kRequiredFreeSpace) {
        QRXLog(QRXLogCategoryCodec, 40000,
               u"Not enough free space left to enable zovo cache.  Required: %d.  Available: %I64d",
               static_cast<int32_t>(kRequiredFreeSpace), nFree);
        return false;
    }
    ScanDirectory();
    if (!m_bThreadStarted) {
        // Only a successful spawn is recorded, so a failed spawn is tried again on the next
        // successful initialisation.
        m_bThreadStarted = Spawn(nullptr);
        (void)SetName(CWideText(u"ZOVO Cache"));
    }
    (void)SetPriority(PRIORITY_BELOW_NORMAL);
    m_bInitialised = true;
    return true;
}

// ---- Keys ----

CWideText CZOVOCacheManager::MakeKey(const CWideText& url)
{
    // A URL without '|' is its own key. Otherwise the part up to and including the first '|' is
    // kept and the rest is replaced by its digest text, so "a|b" becomes "a|" plus the digest text
    // of "b".
    const std::u16string units = Units(url);
    const size_t nBar = units.find(u'|');
    if (nBar == std::u16string::npos)
        return url;
    std::string tail;
    CWideText(units.substr(nBar + 1)).ToUtf8(tail);
    QRXMD5Context context;
    QRXMD5Init(&context);
    QRXMD5Update(&context, tail.data(), static_cast<int32_t>(tail.size()));
    // The 17th byte stays zero, so reading the digest as a C string stops inside the array even
    // when none of the 16 digest bytes is zero.
    uint8_t digest[17] = {};
    QRXMD5Final(&context, digest);
    // The digest bytes up to the first zero, decoded by the toolkit's rule: part of the stored format.
    const std::string digestText(reinterpret_cast<const char*>(digest));
    CWideText key(units.substr(0, nBar + 1));
    CWideText digestWide;
    QRXUtf8ToWide(digestText, digestWide);
    return key + digestWide;
}

// ---- Dataset caches ----

CZOVOCache* CZOVOCacheManager::OpenCache(const CWideText& url, uint32_t nBlocksPerFile)
{
    // Initialise takes m_ManagerLock again while this call holds it. Each non-null return counts
    // one use that the caller must release.
    CExclusiveLock hold(&m_ManagerLock);
    if (!Initialise())
        return nullptr;
    const CWideText key = MakeKey(url);
    const auto open = m_OpenCaches.find(Units(key));
    if (open != m_OpenCaches.end()) {
        if (open->second->Matches(key, nBlocksPerFile)) {
            open->second->m_nUseCount.Increment();
            return open->second;
        }
        (void)RemoveCache(key, open->second);
    }
    const auto known = m_KnownFiles.find(Units(key));
    if (known == m_KnownFiles.end())
        return nullptr;
    auto pCache = std::make_unique<CZOVOCache>();
    CWideText storedKey;
    // A file whose stored key or block count differs is removed along with its known path.
    // RemoveCache deletes it at once, since its use count is 0.
    if (pCache->Open(known->second, storedKey) && Units(storedKey) == Units(key) && pCache->Matches(key, nBlocksPerFile)) {
        pCache->m_nUseCount.Increment();
        m_OpenCaches[Units(key)] = pCache.get();
        return pCache.release();
    }
    (void)RemoveCache(key, pCache.release());
    return nullptr;
}

// A null or empty open response is refused. Any failure also drops the key's known path through
// RemoveCache.
CZOVOCache* CZOVOCacheManager::CreateCache(const CWideText& url, const uint8_t* pData, uint32_t nLength,
                                          const CWideText& lastModified, uint32_t nBlocksPerFile)
{
    CExclusiveLock hold(&m_ManagerLock);
    if (!Initialise())
        return nullptr;
    const CWideText key = MakeKey(url);
    auto pCache = std::make_unique<CZOVOCache>();
    CWideText path;
    if (!pData || nLength == 0 ||
        !pCache->Create(m_CacheDirectory, key, pData, nLength, lastModified, nBlocksPerFile, path)) {
        (void)RemoveCache(key, pCache.release());
        return nullptr;
    }
    // An earlier cache under the key is replaced: it goes like a removed one.
    const auto earlier = m_OpenCaches.find(Units(key));
    if (earlier != m_OpenCaches.end()) {
        CZOVOCache* pEarlier = earlier->second;
        m_OpenCaches.erase(earlier);
        DestroyOrDetach(pEarlier);
    }
    m_KnownFiles[Units(key)] = path;
    pCache->m_nUseCount.Increment();
    m_OpenCaches[Units(key)] = pCache.get();
    return pCache.release();
}

// The caller must already have taken the cache out of m_OpenCaches. With no uses left it is
// deleted now, otherwise it waits in m_Detached for ReleaseCache.
void CZOVOCacheManager::DestroyOrDetach(CZOVOCache* pCache)
{
    if (pCache->m_nUseCount.Get() <= 0) {
        m_Detached.erase(pCache);
        delete pCache;
        return;
    }
    pCache->m_bDetached = true;
    m_Detached.insert(pCache);
}

// bReleaseOwnUse drops the caller's own use before DestroyOrDetach checks the count. The open
// entry is erased only if it holds this same object. Returns false only for null.
bool CZOVOCacheManager::RemoveCache(const CWideText& key, CZOVOCache* pCache, bool bReleaseOwnUse)
{
    if (!pCache)
        return false;
    CExclusiveLock hold(&m_ManagerLock);
    const auto open = m_OpenCaches.find(Units(key));
    if (open != m_OpenCaches.end() && open->second == pCache)
        m_OpenCaches.erase(open);
    m_KnownFiles.erase(Units(key));
    if (bReleaseOwnUse)
        pCache->m_nUseCount.Decrement();
    pCache->FlagForDeletion();
    DestroyOrDetach(pCache);
    return true;
}

void CZOVOCacheManager::ReleaseCache(CZOVOCache* pCache)
{
    if (!pCache)
        return;
    CExclusiveLock hold(&m_ManagerLock);
    // A cache still in m_OpenCaches stays open at count 0 until CloseIdleCaches deletes it.
    if (pCache->m_nUseCount.Decrement() <= 0 && pCache->m_bDetached) {
        m_Detached.erase(pCache);
        delete pCache;
    }
}

// The known paths are kept, so OpenCache can reopen a cache closed here. Always returns true.
bool CZOVOCacheManager::CloseIdleCaches()
{
    CExclusiveLock hold(&m_ManagerLock);
    for (auto it = m_OpenCaches.begin(); it != m_OpenCaches.end();) {
        if (it->second->m_nUseCount.Get() <= 0) {
            delete it->second;
            it = m_OpenCaches.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Open caches are flushed before they are listed so pending blocks count. The caller keeps the
// temporaries alive because the entries point at them.
void CZOVOCacheManager::CollectIndexFiles(CACHE::CIndexFileList& list,
                                          std::vector<std::unique_ptr<CZOVOCache>>& temporaries)
{
    CExclusiveLock hold(&m_ManagerLock);
    for (auto& [key, pCache] : m_OpenCaches) {
        pCache->Flush();
        pCache->EnumerateIndexFiles(list);
    }
    for (const auto& [key, path] : m_KnownFiles) {
        if (m_OpenCaches.count(key))
            continue;
        auto pTemporary = std::make_unique<CZOVOCache>();
        CWideText storedKey;
        if (pTemporary->Open(path, storedKey)) {
            pTemporary->EnumerateIndexFiles(list);
            temporaries.push_back(std::move(pTemporary));
        }
    }
}

void CZOVOCacheManager::FlushAll()
{
    CExclusiveLock hold(&m_ManagerLock);
    for (auto& [key, pCache] : m_OpenCaches)
        pCache->Flush();
}

bool CZOVOCacheManager::TrimToSize(int64_t nBudget)
{
    CloseIdleCaches();
    CACHE::CIndexFileList list;
    std::vector<std::unique_ptr<CZOVOCache>> temporaries;
    CollectIndexFiles(list, temporaries);
    const int64_t nShortfall = kRequiredFreeSpace - FreeSpace(GetCacheDirectory());
    // The budget shrinks by the free-space shortfall but not below 1: a 500 MB budget with a 200
    // MB shortfall becomes 300 MB.
    if (nShortfall > 0)
        nBudget = std::max<int64_t>(nBudget - nShortfall, 1);
    if (list.m_nTotalSize > nBudget) {
        // A stable sort keeps enumeration order among ties. A failed delete leaves the total
        // unchanged, so the loop goes on to the next entry.
        std::stable_sort(list.m_Entries.begin(), list.m_Entries.end(), TrimsBefore);
        for (const CACHE::CIndexFileEntry& entry : list.m_Entries) {
            if (list.m_nTotalSize <= nBudget)
                break;
            if (entry.pCache->DeleteIndexFile(entry.nNumber))
                list.m_nTotalSize -= entry.nSize;
        }
    }
    // The clear-all part below runs only when the budget is still 0 or less here.
    if (nBudget > 0)
        return true;
    // Everything goes, but a dataset a stream still holds only leaves the maps: its last release
    // deletes it.
    CExclusiveLock hold(&m_ManagerLock);
    for (auto& [key, pCache] : m_OpenCaches) {
        m_KnownFiles.erase(key);
        pCache->FlagForDeletion();
        DestroyOrDetach(pCache);
    }
    m_OpenCaches.clear();
    // Temporaries are flagged for deletion before clear() destroys them.
    for (std::unique_ptr<CZOVOCache>& pTemporary : temporaries) {
        m_KnownFiles.erase(Units(pTemporary->GetKey()));
        pTemporary->FlagForDeletion();
    }
    temporaries.clear();
    return true;
}

// After the trim, an enabled cache is initialised again, which rescans the directory and rebuilds
// m_KnownFiles.
bool CZOVOCacheManager::ClearCache()
{
    (void)TrimToSize(0);
    CExclusiveLock hold(&m_ManagerLock);
    m_bInitialised = false;
    return m_bEnabled ? Initialise() : true;
}

// Open caches are destroyed or detached without being flagged, so their files stay on disk for the
// rescan. Returns false when the cache is disabled or initialisation fails.
bool CZOVOCacheManager::Reset()
{
    CExclusiveLock hold(&m_ManagerLock);
    m_bInitialised = false;
    for (auto& [key, pCache] : m_OpenCaches)
        DestroyOrDetach(pCache);
    m_OpenCaches.clear();
    m_KnownFiles.clear();
    return Initialise();
}

bool CZOVOCacheManager::GetNextEntry(CWideText& key, int64_t& nSize)
{
    (void)Initialise();
    CExclusiveLock hold(&m_ManagerLock);
    // An empty key starts at the first known key; otherwise the search resumes after the given
    // key, and a non-empty key that is not known ends with false.
    auto it = key.Length() == 0 ? m_KnownFiles.begin() : m_KnownFiles.upper_bound(Units(key));
    if (key.Length() != 0 && m_KnownFiles.find(Units(key)) == m_KnownFiles.end())
        return false;
    // A dataset whose file is gone is skipped; one without data files is reported with size 0.
    for (; it != m_KnownFiles.end(); ++it) {
        if (!CFileIOStream::GetFileInfo(it->second, nullptr, nullptr, nullptr, nullptr))
            continue;
        const std::u16string path = Units(it->second);
        const size_t nSlash = path.rfind(u'/');
        const size_t nDot = path.rfind(u'.');
        // For ".../zovocache/abc.cache" this gives the directory ".../zovocache", the base "abc"
        // and the pattern "abc-*.data".
        if (nSlash == std::u16string::npos || nDot == std::u16string::npos || nDot < nSlash)
            continue;
        const CWideText directory(path.substr(0, nSlash));
        const CWideText base(path.substr(nSlash + 1, nDot - nSlash - 1));
        nSize = 0;
        CFilesIterator files;
        CWideText name;
        if (files.OpenEx(directory, CWideText().Printf(u"%ls-*.%ls", base.c_str(), u"data"))) {
            while (files.Next(name)) {
                uint64_t nFileSize = 0;
                uint64_t nAccess = 0;
                // Only data files with a non-zero size and access time add to the size.
                if (CFileIOStream::GetFileInfo(directory + CWideText(u"/") + name, &nFileSize, &nAccess, nullptr, nullptr) &&
                    nFileSize != 0 && nAccess != 0)
                    nSize += static_cast<int64_t>(nFileSize);
            }
        }
        key = CWideText(it->first);
        return true;
    }
    return false;
}

// ---- The thread ----

uint64_t CZOVOCacheManager::Run(void* /*pData*/)
{
    // Each pass runs only after m_WakeEvent is set. The timings are reread every pass, and the
    // work is skipped while another holder has m_WorkerMutex.
    int64_t nFlushTime = QRXGetTimeStampMs();
    int64_t nTrimTime = nFlushTime;
    while (KeepRunning()) {
        if (m_WorkerMutex.TryLock()) {
            const SStreamingTiming timing = GetStreamingTiming();
            if (QRXGetTimeStampMs() - nFlushTime > timing.nCacheFlushMs) {
                CloseIdleCaches();
                FlushAll();
                nFlushTime = QRXGetTimeStampMs();
            }
            if (QRXGetTimeStampMs() - nTrimTime > timing.nCacheTrimMs) {
                int64_t nBudget = 0;
                {
                    CExclusiveLock hold(&m_ManagerLock);
                    // The budget is read under the lock, but the trim runs without it, because
                    // TrimToSize takes the lock itself.
                    nBudget = m_nMaxSize;
                }
                TrimToSize(nBudget);
                nTrimTime = QRXGetTimeStampMs();
            }
            m_WorkerMutex.Unlock();
        }
        (void)m_WakeEvent.Wait(CEvent::kInfinite);
    }
    return 0;
}

}  // namespace QRX::SDK
