/*
 * Keeps one shared registry of open image files and decides when to reuse, open, unload and purge
 * them. OpenFile and OpenStream first look for a file with the same name that is open for reading
 * and attach the new client to it. Otherwise they try each candidate format kind in turn and, on
 * success, add the file to m_OpenFiles under the purge mutex. A background purger thread, woken by
 * m_WakeEvent, unloads idle files and asks files to shed cache memory when usage passes the
 * configured limit. The lock order is the factory mutex first, then m_PurgeMutex, so code that
 * already holds the purge mutex only ever try-locks the factory.
 */
#include "view/file_factory.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string_view>
#include <utility>

#include "buffers/buffer_2d.h"
#include "runtime/buffered_stream.h"
#include "runtime/file_stream.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/neighbour_services.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "view/format_registry.h"
#include "view/url.h"

namespace QRX::SDK {

namespace {

// Offset in milliseconds added to every Now() reading. It is shared by all factories in the
// process and set by SetClockOffset.
std::atomic<int64_t> s_nClockOffsetMs{0};

const char16_t kEmptyName[] = u"";

// A lock that the owner may give up before the end of the scope.
class CHeldLock {
public:
    explicit CHeldLock(CMutex& mutex) : m_Mutex(mutex) { m_Mutex.Lock(); }
    ~CHeldLock() { Release(); }
    CHeldLock(const CHeldLock&) = delete;
    CHeldLock& operator=(const CHeldLock&) = delete;
    void Release()
    {
        if (m_bHeld) {
            m_bHeld = false;
            m_Mutex.Unlock();
        }
    }

private:
    CMutex& m_Mutex;
    bool m_bHeld = true;
};

// Compares only the leading 5 or 6 characters, ignoring case, so any name starting with one of
// these prefixes counts as remote.
bool IsRemoteName(const CWideText& name)
{
    return name.EqualsNoCase(CWideText(u"zovo:"), 5) || name.EqualsNoCase(CWideText(u"veriv:"), 6);
}

// Remote names match regardless of case. Local names must match code unit for code unit over their
// full lengths.
bool SameName(const CWideText& listed, const CWideText& requested, bool bIgnoreCase)
{
    if (bIgnoreCase)
        return listed.EqualsNoCase(requested);
    return std::u16string_view(listed.c_str(), listed.Length()) ==
           std::u16string_view(requested.c_str(), requested.Length());
}

// Gives logging a usable string even when the file has no stream: the empty literal rather than
// null.
const char16_t* StreamName(CFileBase* pFile)
{
    CIOStream* pStream = pFile->GetStream();
    return pStream != nullptr ? pStream->GetName().c_str() : kEmptyName;
}

bool IsWriteStream(CFileBase* pFile)
{
    CIOStream* pStream = pFile->GetStream();
    return pStream != nullptr && pStream->IsWrite();
}

// The kinds to try for a name, in order.
std::vector<int32_t> KindsForName(const CWideText& name, bool bRemote)
{
    if (name.EndsWith(CWideText(u".vav"), true))
        return {FILE_KIND_VAV};
    if (bRemote && name.EndsWith(CWideText(u".ntf"), true))
        return {FILE_KIND_JP2};
    static const char16_t* const kJP2Extensions[] = {u".jp2", u".j2k", u".j2c", u".jpc", u".jpx", u".jpf"};
    for (const char16_t* pExtension : kJP2Extensions)
        if (name.EndsWith(CWideText(pExtension), true))
            return {FILE_KIND_JP2};
    return {FILE_KIND_VAV, FILE_KIND_JP2};
}

// Builds the error used when the registry has no constructor for a kind.
CError UnsupportedKind(const char* pLocation)
{
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, pLocation, CWideText(QRXErrorMessage(QRX_ERROR_UNSUPPORTED_FILE_TYPE)));
}

CError OutOfMemory(const char* pLocation)
{
    return CError(QRX_ERROR_OUT_OF_MEMORY, pLocation, CWideText());
}

// Returns null when the kind has no registered constructor, as well as when the constructor itself
// returns null.
CFileBase* MakeFile(int32_t nKind)
{
    const SFormatEntry& entry = CFormatRegistry::GetEntry(nKind);
    return entry.pfnMakeFile != nullptr ? entry.pfnMakeFile() : nullptr;
}

CGlobalInfo* ProvideGlobalInfo()
{
    CFileBase::CFileFactory* pFactory = CFileBase::CFileFactoryHelper::Instance().GetFactory();
    return pFactory != nullptr ? &pFactory->GetGlobalInfo() : nullptr;
}

void RunFactoryPurge()
{
    (void)CFileBase::CFileFactoryHelper::Instance().PurgeNow();
}

}  // namespace

// Reports 0 when the VAV format registers no cache-usage callback.
uint64_t GetCacheUsage()
{
    const SFormatEntry& entry = CFormatRegistry::GetEntry(FILE_KIND_VAV);
    return entry.pfnGetCacheUsage != nullptr ? entry.pfnGetCacheUsage() : 0;
}

// ---- Construction and the clock -----------------------------------------------------------------------

CFileBase::CFileFactory::CFileFactory()
{
    // The process heap's low-fragmentation switch has no counterpart on this platform.
    m_pPool = new CSchedulingThreadPool(4, false, false, true, true);
    // The pool exists from construction but accepts no work until StartPool is called.
    m_pPool->Stop();  // not started: StartPool opens it for jobs at the end of the library start-up
    m_pPool->SetName(CWideText(u"SORRELSDK Factory Pool"));
    // Seeding the purge time makes the first unload pass wait a full interval after construction.
    m_nLastPurgeTime = Now();
    SetName(CWideText(u"SORRELSDK Factory Purger"));
    m_pLineCounter = new std::atomic<uint32_t>(0);
}

CFileBase::CFileFactory::~CFileFactory()
{
    // The purger thread and the pool are stopped before the pool is deleted, so no job is still
    // running while it is destroyed.
    Stop();
    StopAndReap();
    delete m_pPool;
    delete m_pLineCounter;
}

int64_t CFileBase::CFileFactory::Now()
{
    return QRXGetTimeStampMs() + s_nClockOffsetMs.load(std::memory_order_relaxed);
}

// Returns the previous offset, so a caller can restore it later.
int64_t CFileBase::CFileFactory::SetClockOffset(int64_t nOffsetMs)
{
    return s_nClockOffsetMs.exchange(nOffsetMs);
}

// ---- Opening ---------------------------------------------------------------------------------------------

CFileBase* CFileBase::CFileFactory::FindReusable(const CWideText& name)
{
    // The first entry matching by name wins. Entries without a named stream are never reused, and
    // neither are entries whose stream writes.
    const bool bIgnoreCase = IsRemoteName(name);
    for (CFileBase* pFile : m_OpenFiles) {
        CIOStream* pStream = pFile->GetStream();
        if (pStream == nullptr || pStream->GetName().Length() == 0)
            continue;
        if (!SameName(pStream->GetName(), name, bIgnoreCase) || pStream->IsWrite())
            continue;
        return pFile;
    }
    return nullptr;
}

void CFileBase::CFileFactory::AppendFile(CFileBase* pFile)
{
    // Taken so that purge passes, which walk m_OpenFiles under this mutex, never see the vector
    // while it is being resized.
    CMutexLock purgeLock(m_PurgeMutex);
    m_OpenFiles.push_back(pFile);
}

void CFileBase::CFileFactory::AttachLocked(CFileBase* pFile, CFileClient* pClient)
{
    // Starts the purger thread lazily, the first time a client is attached while it is not
    // running.
    if (!IsRunning())
        (void)Spawn(nullptr, false);
    pFile->Attach(pClient);
}

CIOStream* CFileBase::CFileFactory::MakeLocalStream(int32_t nKind, bool bWrite)
{
    // Reads go through the registered I/O callbacks whenever any are present. Writes always use a
    // real file stream.
    if (QRXHasIOCallbacks() && !bWrite)
        return new CFileIOStreamCallBacks();
    if (nKind == FILE_KIND_JP2 && m_GlobalInfo.Config().GetFileBufferedStream())
        return new CBufferedIOStream(static_cast<uint32_t>(m_GlobalInfo.Config().GetFileBufferSize()));
    return new CFileIOStream();
}

CError CFileBase::CFileFactory::MakeRemoteStream(CFileBase& file, const CWideText& name,
                                                 const CWideText& streamOptions, CIOStream*& pStreamOut)
{
    // Starts out as an open failure, so if no stream could be created for any version, this error
    // is returned.
    CError error(QRX_ERROR_FILE_OPEN_FAILED, "QRX::SDK::CFileBase::CFileFactory::OpenFile",
                 CWideText(QRXErrorMessage(QRX_ERROR_FILE_OPEN_FAILED)));
    pStreamOut = nullptr;
    const bool bVersions[] = {true, false};
    // When ZOVO3 is enabled the version-3 stream is tried first; the other version is always
    // tried. The first stream that opens is returned. A stream that fails to open is deleted, and
    // its error is kept as the result.
    for (bool bVersion3 : bVersions) {
        if (bVersion3 && !m_GlobalInfo.Config().GetZOVO3Enable())
            continue;
        CIOStream* pStream = file.CreateStream(name, streamOptions, bVersion3);
        if (pStream == nullptr)
            continue;
        error = pStream->Open(name, false);
        if (!error.Failed()) {
            pStreamOut = pStream;
            return error;
        }
        delete pStream;
    }
    return error;
}

CError CFileBase::CFileFactory::TryOpenKind(int32_t nKind, const CWideText& name, bool bWrite, bool bRemote,
                                            const CWideText& streamOptions, CFileBase*& pFileOut)
{
    static const char* const kLocation = "QRX::SDK::CFileBase::CFileFactory::OpenFile";
    pFileOut = nullptr;
    // Checked before anything is allocated, so an unsupported kind costs nothing and the caller
    // can move on to the next kind.
    if (CFormatRegistry::GetEntry(nKind).pfnMakeFile == nullptr)
        return UnsupportedKind(kLocation);
    CFileBase* pFile = nullptr;
    CIOStream* pStream = nullptr;
    CError error;
    try {
        pFile = MakeFile(nKind);
        if (pFile == nullptr)
            return OutOfMemory(kLocation);
        if (bRemote) {
            error = MakeRemoteStream(*pFile, name, streamOptions, pStream);
        } else {
            pStream = MakeLocalStream(nKind, bWrite);
            // An output starts empty whichever stream carries it: the buffered one keeps a file's
            // bytes when it opens for writing, which would leave an older, longer file's tail.
            auto* pBuffered = bWrite ? dynamic_cast<CBufferedIOStream*>(pStream) : nullptr;
            error = pBuffered != nullptr ? pBuffered->OpenFile(name, true, true, true) : pStream->Open(name, bWrite);
        }
        if (!error.Failed())
            error = pFile->Open(pStream);
    } catch (const std::bad_alloc&) {
        error = OutOfMemory(kLocation);
    } catch (...) {
        error = CError(QRX_ERROR_UNKNOWN, kLocation, CWideText());
    }
    // Covers a failure at any step: making the file, making the stream, opening the stream, or the
    // file's own Open. Either pointer may still be null here.
    if (error.Failed()) {
        // The file does not own the stream yet, so deleting it leaves the stream to us.
        delete pFile;
        delete pStream;
        return error;
    }
    // Only after a successful open does the file take ownership of the stream. From then on,
    // deleting the file releases the stream too.
    pFile->SetStream(pStream, true);
    pFileOut = pFile;
    return error;
}

CError CFileBase::CFileFactory::OpenFile(CFileClient* pClient, const CWideText& name, bool bWrite,
                                         const CWideText& streamOptions)
{
    static const char* const kLocation = "QRX::SDK::CFileBase::CFileFactory::OpenFile";
    if (pClient == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText());
    // Held through lookup, opening and AppendFile. It is released before AddClient, so client
    // notification runs without the factory lock held.
    CHeldLock lock(*this);
    try {
        if (CFileBase* pFound = FindReusable(name)) {
            // A write request for a name that is already open for reading is refused and never
            // shares or reopens that file.
            if (bWrite) {
                QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, "File is already open for read");
                return CError(QRX_ERROR_INVALID_PARAMETER);
            }
            // When this config flag is set, reuse is skipped and a second, separate file is opened
            // for the same name.
            if (!m_GlobalInfo.Config().GetSpareBool1()) {
                AttachLocked(pFound, pClient);
                lock.Release();
                pFound->AddClient(pClient);
                return CError();
            }
        }
        const char16_t* pProtocol = nullptr;
        int32_t nProtocolLength = 0;
        // A name counts as remote only when URL parsing succeeds, finds a protocol, and the name
        // starts with one of the remote prefixes.
        const bool bRemote = QRXurlParseW(name.c_str(), &pProtocol, &nProtocolLength, nullptr, nullptr, nullptr,
                                          nullptr) &&
                             pProtocol != nullptr && IsRemoteName(name);
        if (bRemote && bWrite)
            return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText());

        CError error;
        CFileBase* pFile = nullptr;
        // Stops at the first kind that opens. If every kind fails, pFile stays null and the last
        // kind's error is returned.
        for (int32_t nKind : KindsForName(name, bRemote)) {
            error = TryOpenKind(nKind, name, bWrite, bRemote, streamOptions, pFile);
            if (!error.Failed())
                break;
        }
        if (pFile == nullptr)
            return error;
        AppendFile(pFile);
        AttachLocked(pFile, pClient);
        lock.Release();
        pFile->AddClient(pClient);
        return CError();
    } catch (const std::bad_alloc&) {
        return OutOfMemory(kLocation);
    }
}

CError CFileBase::CFileFactory::OpenStream(CFileClient* pClient, CIOStream* pStream)
{
    static const char* const kLocation = "QRX::SDK::CFileBase::CFileFactory::OpenStream";
    if (pClient == nullptr || pStream == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText());
    CHeldLock lock(*this);
    // Clears whatever file the client pointed to before this call, before any check on the stream
    // can return.
    ClearClientFile(pClient);
    try {
        const CWideText name = pStream->GetName();
        if (CFileBase* pFound = FindReusable(name)) {
            if (pStream->IsWrite())
                return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText());
            if (!m_GlobalInfo.Config().GetSpareBool1()) {
                AttachLocked(pFound, pClient);
                lock.Release();
                pFound->AddClient(pClient);
                return CError();
            }
        }
        std::vector<int32_t> kinds;
        // Unlike KindsForName, only ".vav" and ".jp2" narrow the choice. The length check means a
        // name that is exactly ".vav" still tries both kinds.
        if (name.Length() > 4 && name.EndsWith(CWideText(u".vav"), true))
            kinds = {FILE_KIND_VAV};
        else if (name.Length() > 4 && name.EndsWith(CWideText(u".jp2"), true))
            kinds = {FILE_KIND_JP2};
        else
            kinds = {FILE_KIND_VAV, FILE_KIND_JP2};
        // Each later attempt seeks back to this position, so every kind reads the header from the
        // same place the caller left the stream.
        const int64_t nStart = pStream->Tell();

        CError error;
        CFileBase* pFile = nullptr;
        for (size_t i = 0; i < kinds.size(); ++i) {
            if (i > 0)
                (void)pStream->Seek(nStart, 0);
            if (CFormatRegistry::GetEntry(kinds[i]).pfnMakeFile == nullptr) {
                error = UnsupportedKind(kLocation);
                continue;
            }
            pFile = MakeFile(kinds[i]);
            if (pFile == nullptr) {
                error = OutOfMemory(kLocation);
                continue;
            }
            error = pFile->Open(pStream);
            if (!error.Failed())
                break;
            // A failed file is deleted here, while the caller's stream is not, since no ownership
            // was ever given.
            delete pFile;
            pFile = nullptr;
        }
        if (pFile == nullptr)
            return error;
        // The caller keeps its stream: the file does not own it.
        pFile->SetStream(pStream, false);
        AppendFile(pFile);
        AttachLocked(pFile, pClient);
        lock.Release();
        pFile->AddClient(pClient);
        return CError();
    } catch (const std::bad_alloc&) {
        return OutOfMemory(kLocation);
    } catch (...) {
        return CError(QRX_ERROR_UNKNOWN, kLocation, CWideText());
    }
}

// ---- Closing and unloading ----------------------------------------------------------------------------

CError CFileBase::CFileFactory::CloseClient(CFileClient* pClient, bool bFree)
{
    if (pClient == nullptr)
        return CError();
    CError result;
    if (CFileBase* pFile = pClient->GetFile()) {
        // Unloads only when Detach returns true and the caller asked for the file to be freed.
        // Unload still does nothing while views remain.
        const bool bUnload = pFile->Detach(pClient) && bFree;
        if (bUnload) {
            CMutexLock factoryLock(static_cast<CMutex*>(this));
            CMutexLock purgeLock(m_PurgeMutex);
            result = Unload(pFile);
        }
    }
    // Runs on every path, so the client never keeps a pointer to a file that may just have been
    // deleted.
    ClearClientFile(pClient);
    return result;
}

// Cancels any queued pool job keyed by this file, then polls every millisecond until a running job
// finishes. No worker may touch the file once it is deleted.
void CFileBase::CFileFactory::CancelFileJob(CFileBase* pFile)
{
    (void)m_pPool->CancelJob(pFile);
    while (pFile->IsBusy())
        QRXSleep(1);
}

CError CFileBase::CFileFactory::Unload(CFileBase* pFile)
{
    CMutexLock factoryLock(static_cast<CMutex*>(this));
    CMutexLock purgeLock(m_PurgeMutex);
    // Looked up by identity before anything else is read from it: a file that left the list may
    // already be gone.
    auto it = std::find(m_OpenFiles.begin(), m_OpenFiles.end(), pFile);
    // A file not in the list, or one that still has views, is left alone and reported as success.
    if (it == m_OpenFiles.end() || pFile->GetViewCount() != 0)
        return CError();
    if (pFile->OwnsStream() && pFile->GetStream() != nullptr)
        QRXLog(QRXLogCategoryCodec, 20000, u"Unloading dataset %ls", StreamName(pFile));
    // Removed from the list before the job wait and the delete, so purge passes no longer see it.
    m_OpenFiles.erase(it);
    CancelFileJob(pFile);
    if (pFile->OwnsStream() && pFile->GetStream() != nullptr && pFile->GetStream()->IsPacketStream())
        (void)pFile->GetStream()->Close();
    delete pFile;
    return CError();
}

// Unlike Unload, ignores view counts: every file is cancelled, closed and deleted, whether or not
// clients are attached.
CError CFileBase::CFileFactory::CloseAll()
{
    CMutexLock factoryLock(static_cast<CMutex*>(this));
    CMutexLock purgeLock(m_PurgeMutex);
    for (CFileBase* pFile : m_OpenFiles) {
        CancelFileJob(pFile);
        if (pFile->OwnsStream() && pFile->GetStream() != nullptr && pFile->GetStream()->IsPacketStream())
            (void)pFile->GetStream()->Close();
        // Views still attached must not keep a pointer to a deleted file.
        pFile->DetachAllClients();
        (void)pFile->Close();
        delete pFile;
    }
    m_OpenFiles.clear();
    return CError();
}

// Returns a copy taken under the factory lock. The pointers may be unloaded once the lock is
// released.
std::vector<CFileBase*> CFileBase::CFileFactory::GetOpenFiles()
{
    CMutexLock factoryLock(static_cast<CMutex*>(this));
    return m_OpenFiles;
}

// ---- Memory ------------------------------------------------------------------------------------------

namespace {
// UINT64_MAX: not pinned.
std::atomic<uint64_t> g_nPinnedCacheUsage{UINT64_MAX};
}  // namespace

// UINT64_MAX is kept for "not pinned", so a request for exactly that value is stored as one less,
// and the pin stays in force.
CScopedCacheUsage::CScopedCacheUsage(uint64_t nBytes)
{
    g_nPinnedCacheUsage.store(nBytes == UINT64_MAX ? nBytes - 1 : nBytes, std::memory_order_relaxed);
}

CScopedCacheUsage::~CScopedCacheUsage()
{
    g_nPinnedCacheUsage.store(UINT64_MAX, std::memory_order_relaxed);
}

// A pinned value replaces the measurement entirely. Otherwise the result adds up VAV cache, JP2
// memory and the 2D buffer counter.
uint64_t CFileBase::CFileFactory::GetCacheUsage()
{
    const uint64_t nPinned = g_nPinnedCacheUsage.load(std::memory_order_relaxed);
    if (nPinned != UINT64_MAX)
        return nPinned;
    return SDK::GetCacheUsage() + static_cast<uint64_t>(GetJP2MemoryUsage()) +
           CBuffer2D::GetMemoryCounter()->Get();
}

uint64_t CFileBase::CFileFactory::GetBufferCacheUsage()
{
    return CBuffer2D::GetCacheMemoryCounter()->Get();
}

bool CFileBase::CFileFactory::IsOverCacheLimit(double dFactor)
{
    // Example: a configured limit of 1,000,000 bytes with factor 0.7 gives 700,000. Usage of
    // 700,001 is over the limit, and usage of 700,000 is not.
    const double dLimit = static_cast<double>(m_GlobalInfo.Config().GetMemoryCacheLimit()) * dFactor;
    // Beyond the unsigned 64-bit range (or NaN) no usage can exceed the limit; a negative one is 0.
    if (!(dLimit < 18446744073709551616.0))
        return false;
    const uint64_t nLimit = dLimit > 0.0 ? static_cast<uint64_t>(dLimit) : 0;
    return GetCacheUsage() > nLimit;
}

void CFileBase::CFileFactory::WaitWhileOverCacheLimit(double dFactor, uint32_t nStepMs)
{
    // Passes are serialised by the purge mutex: the one after the next finished began after this call.
    const uint64_t nFirstWholePass = m_nCachePasses.load() + 2;
    while (IsOverCacheLimit(dFactor)) {
        const uint64_t nPasses = m_nCachePasses.load();
        // Also gives up as soon as the purger thread is not running, since no pass would come to
        // free memory.
        if (!IsRunning() || (nPasses >= nFirstWholePass && m_nLastFruitlessPass.load() == nPasses)) {
            QRXLog(QRXLogCategoryCodec, 20000,
                   u"CFileFactory::WaitWhileOverCacheLimit :: usage %I64d stays over the limit, nothing more to purge",
                   static_cast<int64_t>(GetCacheUsage()));
            return;
        }
        WakePurger();
        QRXSleep(nStepMs);
    }
}

void CFileBase::CFileFactory::Purge(double dFactor)
{
    // Factors below 0.01, such as the 0.0 from PurgeNow, force both passes regardless of the
    // interval and the limit. They also make every file without views count as idle.
    const bool bForced = dFactor < 0.01;
    if (bForced || Now() - m_nLastPurgeTime.load() > kUnloadPassIntervalMs)
        UnloadPass(bForced);
    if (bForced || IsOverCacheLimit(1.0))
        CachePass(dFactor);
}

CError CFileBase::CFileFactory::PurgeNow()
{
    Purge(0.0);
    return CError();
}

void CFileBase::CFileFactory::UnloadPass(bool bForced)
{
    QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: To lock m_PurgeMutex");
    CMutexLock purgeLock(m_PurgeMutex);
    // The age goes through an unsigned 32-bit cast, so it is read as 0 to 4294967295 ms. Example:
    // age 60000 and now 1,000,000 give a limit of 940,000, and a file last accessed at 930,000 is
    // idle.
    const int64_t nIdleLimit =
        Now() - static_cast<int64_t>(static_cast<uint32_t>(m_GlobalInfo.Config().GetFileUnloadAgeMs()));
    for (size_t i = 0; i < m_OpenFiles.size(); ++i) {
        CFileBase* pFile = m_OpenFiles[i];
        // Files with a write stream are never unloaded automatically.
        if (IsWriteStream(pFile))
            continue;
        // A file that is busy is skipped rather than waited for, and the next pass looks at it
        // again.
        if (!pFile->TryLock()) {
            QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: the file %ls is locked, not to remove",
                   StreamName(pFile));
            continue;
        }
        const bool bIdle = pFile->GetViewCount() == 0 && (bForced || pFile->GetLastAccess() < nIdleLimit);
        pFile->Unlock();
        if (!bIdle)
            continue;
        // Only try-locked: the purge mutex is already held, and openers take the factory lock
        // before the purge mutex in AppendFile. Blocking here could wait forever.
        if (!TryLock()) {
            QRXLog(QRXLogCategoryCodec, 10000,
                   u"CFileFactory::Purge :: Unable to acquire factory mutex to automatically unloading dataset : "
                   u"%ls.  Will try again next iteration",
                   StreamName(pFile));
            continue;
        }
        QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: Automatically unloading dataset : %ls",
               StreamName(pFile));
        (void)Unload(pFile);
        Unlock();
        // Unload erased an entry, so the loop's increment wraps this value to 0 and the scan
        // restarts at the first file.
        i = static_cast<size_t>(-1);  // the list changed: walk it again from the start
    }
    // Stamped after the scan, so the next timed unload pass starts a full interval after this one
    // ends.
    m_nLastPurgeTime = Now();
    QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: Done lock m_PurgeMutex");
}

void CFileBase::CFileFactory::CachePass(double dFactor)
{
    m_WakeEvent.Set();
    QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: To lock m_PurgeMutex");
    CMutexLock purgeLock(m_PurgeMutex);
    // A snapshot of non-writing files, sorted by last access with the oldest first. stable_sort
    // keeps list order for equal times, so the least recently used files are asked to shed memory
    // first.
    std::vector<std::pair<CFileBase*, int64_t>> files;
    for (CFileBase* pFile : m_OpenFiles)
        if (!IsWriteStream(pFile))
            files.emplace_back(pFile, pFile->GetLastAccess());
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    const uint64_t nUsageBefore = GetCacheUsage();
    QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: Initial cache usage: %I64d",
           static_cast<int64_t>(nUsageBefore));
    // Stages 0 to 4 are tried in order. Each stage walks the files only until usage drops under
    // the limit, so later stages and later files run only when earlier ones did not free enough.
    for (int32_t nStage = 0; nStage <= 4 && IsOverCacheLimit(dFactor); ++nStage) {
        for (const auto& entry : files) {
            if (!IsOverCacheLimit(dFactor))
                break;
            if (entry.first->GetStream() == nullptr)
                continue;
            try {
                entry.first->PurgeMemory(nStage, dFactor);
            } catch (...) {
                QRXLog(QRXLogCategoryCodec, 40000, u"CFileFactory::Purge :: Exception caught when purging file: %ls",
                       StreamName(entry.first));
            }
        }
    }
    const uint64_t nUsageAfter = GetCacheUsage();
    QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: End cache usage: %I64d",
           static_cast<int64_t>(nUsageAfter));
    const uint64_t nPass = m_nCachePasses.load() + 1;
    // A pass that did not reduce usage is recorded as fruitless. WaitWhileOverCacheLimit uses this
    // record to stop waiting.
    if (nUsageAfter >= nUsageBefore)
        m_nLastFruitlessPass = nPass;
    m_nCachePasses = nPass;
    QRXLog(QRXLogCategoryCodec, 10000, u"CFileFactory::Purge :: Done lock m_PurgeMutex");
}

void CFileBase::CFileFactory::NotifyLineRead()
{
    // The value before the increment decides the check. With an interval of 100, the limit is
    // tested on the 1st, 101st, 201st line, and so on.
    const uint32_t nBefore = m_pLineCounter->fetch_add(1, std::memory_order_relaxed);
    uint32_t nInterval = static_cast<uint32_t>(m_GlobalInfo.Config().GetPurgeCheckInterval());
    if (nInterval == 0)
        nInterval = 1;  // the setter stores 0 as given; as a divisor it means "every line"
    if (nBefore % nInterval == 0 && IsOverCacheLimit(1.0))
        m_WakeEvent.Set();
}

void CFileBase::CFileFactory::WakePurger()
{
    m_WakeEvent.Set();
}

// ---- The pool and the purger --------------------------------------------------------------------------

bool CFileBase::CFileFactory::QueueJob(CThreadPool::CJob* pJob)
{
    // A null job is refused without reaching the pool.
    return pJob != nullptr && m_pPool->AddJob(pJob);
}

bool CFileBase::CFileFactory::CancelJob(CThreadPool::CJob* pJob)
{
    return pJob != nullptr && m_pPool->CancelJob(pJob);
}

void CFileBase::CFileFactory::StartPool()
{
    m_pPool->Start();
}

void CFileBase::CFileFactory::Stop()
{
    (void)CThread::Stop(false);
    m_WakeEvent.Set();
    while (IsRunning()) {
        (void)Resume();
        QRXSleep(1);
    }
    m_pPool->Stop();
}

uint64_t CFileBase::CFileFactory::Run(void*)
{
    // Purges once when started, then once per wake-up. Checking KeepRunning before waiting avoids
    // blocking again after Stop has set the event.
    while (KeepRunning()) {
        try {
            Purge(0.7);
        } catch (...) {
            QRXLog(QRXLogCategoryCodec, 40000, u"CFileFactory::Purge :: Exception caught");
        }
        if (!KeepRunning())
            break;
        (void)m_WakeEvent.Wait(CEvent::kInfinite);
    }
    return 0;
}

// ---- The holder ---------------------------------------------------------------------------------------

CFileBase::CFileFactoryHelper::CFileFactoryHelper()
{
    // Also registers the global-info provider and the purge handler, so other parts of the library
    // can reach this factory.
    m_pFactory = new CFileFactory();
    (void)detail::SetGlobalInfoProvider(&ProvideGlobalInfo);
    (void)detail::SetPurgeHandler(&RunFactoryPurge);
}

CFileBase::CFileFactoryHelper::~CFileFactoryHelper()
{
    // The factory belongs to the library lifecycle; late readers fall back to the default record.
    const detail::GlobalInfoProvider pPrevious = detail::SetGlobalInfoProvider(nullptr);
    if (pPrevious != &ProvideGlobalInfo)
        (void)detail::SetGlobalInfoProvider(pPrevious);
    const detail::PurgeHandler pPreviousPurge = detail::SetPurgeHandler(nullptr);
    if (pPreviousPurge != &RunFactoryPurge)
        (void)detail::SetPurgeHandler(pPreviousPurge);
}

CFileBase::CFileFactoryHelper& CFileBase::CFileFactoryHelper::Instance()
{
    // Function-local static, so it is created on first use.
    static CFileFactoryHelper s_Helper;
    return s_Helper;
}

void CFileBase::CFileFactoryHelper::EnsureFactory()
{
    // Creates a new factory only when none exists, for example after DeleteFactory.
    if (m_pFactory.load() == nullptr)
        m_pFactory = new CFileFactory();
}

void CFileBase::CFileFactoryHelper::DeleteFactory()
{
    // Clears the pointer before deleting, so GetFactory callers see null and not a factory being
    // destroyed.
    delete m_pFactory.exchange(nullptr);
}

CError CFileBase::CFileFactoryHelper::PurgeNow()
{
    CFileFactory* pFactory = GetFactory();
    // Returns success without doing anything when no factory exists.
    return pFactory != nullptr ? pFactory->PurgeNow() : CError();
}

}  // namespace QRX::SDK
