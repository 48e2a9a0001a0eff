/*
 * Implements the configuration record addressed by numeric codes, and its three ways in.
 * QRXGetConfig and QRXSetConfig fetch the current global record and call GetConfigV or SetConfigV.
 * Those check the code, handle the forwarded and text codes in a switch, and send every other code
 * to the member that StoredSlot picks. The numeric members are relaxed atomics read without a
 * lock, while the temp path, user agent and virtual directory list are guarded by m_TextLock,
 * shared for reads and exclusive for writes. The QRX::API static accessors either store into the
 * record directly, with their own clamps and without SetConfigV's side effects, or go through the
 * flat functions.
 */
#include "runtime/config.h"

#include <new>
#include <string>

#include "runtime/cpu_features.h"
#include "runtime/file_system.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/memory_manager.h"
#include "runtime/neighbour_services.h"
#include "runtime/preferences.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"

namespace {

using QRX::CError;
using QRX::CWideText;

// These are the locations callers see in the error for failures of GetConfigV, SetConfigV and
// SetCustomEPSGToGDTMapping. The SDK names appear even when the call came through the flat
// functions or the API accessors.
constexpr const char* kGetLocation = "QRX::SDK::CConfig::GetConfig";
constexpr const char* kSetLocation = "QRX::SDK::CConfig::SetConfig";
constexpr const char* kEPSGLocation = "QRX::API::CConfig::SetCustomEPSGToGDTMapping";

constexpr const char* kProxyValueName = "ZOVO Proxy";
constexpr const char* kDefaultUserAgent = "Sorrel SDK/5,4,0,1417";
// The highest accepted code, which IsKnownCode bounds against. A new code after 50 needs this
// moved and a case added in the switches or in StoredSlot.
constexpr int32_t kLastCode = QRXCFG_CPU_FEATURE_SUPPRESS;

// The largest uint32_t value; GetZOVODiskCacheUsage saturates to it.
constexpr uint32_t kMaxDiskCacheUsage = 0xFFFFFFFFu;

// Unknown codes (and a set of the read-only code 20) fail bare: no text, no location, and the
// thread's error record keeps what it had.
CError UnknownCode()
{
    // Unlike Failure, no table lookup runs here, so a caller reading the thread error afterwards
    // still sees the text of an earlier failure.
    return CError(QRX_ERROR_INVALID_PARAMETER, nullptr, CWideText());
}

bool IsKnownCode(int32_t nCode)
{
    // Accepts 0 to 50 except 26, so -1, 26 and 51 are rejected. Code 20 passes here and is refused
    // only for sets, in SetConfigV.
    return nCode >= 0 && nCode <= kLastCode && nCode != 26;
}

// Every other failure of GetConfig and SetConfig: the location, the message, and the thread error
// text printed from the code's table format with the message.
CError Failure(QRXError eCode, const char* pLocation, const char* pMessage)
{
    // The thread error text is recorded first, then the same message goes into the returned error
    // as wide text.
    QRXSetThreadErrorFromTable(eCode, pMessage);
    return CError(eCode, pLocation, CWideText(pMessage));
}

CError OutOfMemory(const char* pLocation)
{
    // Reported when a text copy comes back null from a duplicate function, or when GetConfigV or
    // SetConfigV catch std::bad_alloc.
    return Failure(QRX_ERROR_OUT_OF_MEMORY, pLocation, "Unable to copy the value");
}

// A registered service that throws must not take the caller down with it.
CError Unexpected(const char* pLocation)
{
    return Failure(QRX_ERROR_UNKNOWN, pLocation, "Unexpected failure");
}

// ---- Code 9: the per-user preference "ZOVO Proxy" ----

CError GetProxy(char** ppszProxy)
{
    char* pszValue = nullptr;
    // The preference read's code picks the case; on success the string read is handed straight to
    // the caller's pointer.
    switch (QRXError eCode = QRXPrefsUserGetString(kProxyValueName, &pszValue)) {
    case QRX_ERROR_NONE:
        *ppszProxy = pszValue;
        return CError();
    case QRX_ERROR_REGISTRY_QUERY:  // no proxy set
        *ppszProxy = nullptr;
        return CError();
    default:
        // Any other code from the preference store is passed through as the returned error's code.
        return Failure(eCode, kGetLocation, "Unable to read the ZOVO proxy preference");
    }
}

// Deleting a proxy that is not set succeeds: the store ends up as asked.
QRXError DeleteProxy()
{
    const QRXError eCode = QRXPrefsUserDeleteValue(kProxyValueName);
    // Only the query error gets a second look; success and every other failure return as they are.
    if (eCode != QRX_ERROR_REGISTRY_QUERY)
        return eCode;
    char* pszLeft = nullptr;
    // A second read tells an already absent value apart from a real failure, and anything it
    // returned is released before the result is chosen.
    const bool bAbsent = QRXPrefsUserGetString(kProxyValueName, &pszLeft) == QRX_ERROR_REGISTRY_QUERY;
    QRXMemFree(pszLeft);
    return bAbsent ? QRX_ERROR_NONE : eCode;
}

CError SetProxy(const char* pszProxy)
{
    // A null pointer changes nothing and succeeds.
    if (pszProxy == nullptr)
        return CError();
    // An empty text deletes the preference instead of storing "", so a later get reports null with
    // success. For example, "" goes to DeleteProxy, while "host:8080" is stored.
    const QRXError eCode = pszProxy[0] != '\0' ? QRXPrefsUserSetString(kProxyValueName, pszProxy) : DeleteProxy();
    if (eCode != QRX_ERROR_NONE)
        return Failure(eCode, kSetLocation, "Unable to store the ZOVO proxy preference");
    return CError();
}

// ---- Codes 17 to 20: the on-disk cache of image streaming ----

CError NoDiskCache(const char* pLocation)
{
    return Failure(QRX_ERROR_INVALID_PARAMETER, pLocation, "The ZOVO disk cache is not available");
}

CError GetDiskCacheValue(int32_t nCode, void* pOut)
{
    // The cache is looked up on every call. With none registered, all four codes fail with the
    // invalid-parameter code.
    QRX::detail::IDiskCache* pCache = QRX::detail::GetDiskCache();
    if (pCache == nullptr)
        return NoDiskCache(kGetLocation);
    switch (nCode) {
    case QRXCFG_ZOVO_DISK_CACHE_ENABLE:
        *static_cast<bool*>(pOut) = pCache->IsEnabled();
        break;
    case QRXCFG_ZOVO_DISK_CACHE_SIZE_MB:
        *static_cast<uint32_t*>(pOut) = pCache->GetMaxSizeMB();
        break;
    case QRXCFG_ZOVO_DISK_CACHE_LOCATION:
        *static_cast<const char**>(pOut) = pCache->GetLocation().ToUtf8();
        break;
    default:
        *static_cast<uint64_t*>(pOut) = pCache->GetUsage();
        break;
    }
    return CError();
}

CError SetDiskCacheValue(int32_t nCode, va_list args)
{
    QRX::detail::IDiskCache* pCache = QRX::detail::GetDiskCache();
    if (pCache == nullptr)
        return NoDiskCache(kSetLocation);
    switch (nCode) {
    case QRXCFG_ZOVO_DISK_CACHE_ENABLE:
        // Here any nonzero 32-bit value enables the cache, unlike the stored booleans in
        // SetConfigV, where only exactly 1 means true.
        pCache->SetEnabled(va_arg(args, int32_t) != 0);
        break;
    case QRXCFG_ZOVO_DISK_CACHE_SIZE_MB:
        // The size is handed over as read, with no range check here.
        pCache->SetMaxSizeMB(va_arg(args, uint32_t));
        break;
    default:
        // Only code 19 reaches the default, since 20 is refused earlier. A null location is
        // ignored with success, and a location the cache rejects fails with the unknown-error
        // code.
        if (const char* pszLocation = va_arg(args, const char*)) {
            if (!pCache->SetLocation(CWideText(pszLocation)))
                return Failure(QRX_ERROR_UNKNOWN, kSetLocation, "Unable to set the ZOVO disk cache location");
        }
        break;
    }
    return CError();
}

// Zero in a code the readers divide by or size a pool with.
CError ZeroRefused(const char* pMessage)
{
    // Always reported with the set location and the invalid-parameter code.
    return Failure(QRX_ERROR_INVALID_PARAMETER, kSetLocation, pMessage);
}

QRX::SDK::CConfig& CurrentRecord()
{
    // Each call fetches the global information's record; QRXGetConfig and QRXSetConfig catch what
    // this throws.
    return QRX::detail::GetGlobalInfo()->Config();
}

template <class T>
void Store(std::atomic<T>& member, T value)
{
    // Relaxed order makes each value atomic on its own but orders nothing between members, so two
    // values set one after the other may reach a reader in either order.
    member.store(value, std::memory_order_relaxed);
}

}  // namespace

namespace QRX::SDK {

// The memory cache limit starts at a quarter of physical memory, so 16 GiB gives 4 GiB. The
// processor count starts at the count the system reports.
CConfig::CConfig()
    : m_bSpareBool1(false),
      m_bVavDitherOff(false),
      m_bVavCompressLowMemory(false),
      m_nSpareInt3(10000),
      m_nSpareInt6(1000),
      m_nFileUnloadAgeMs(1800000),
      m_nSpareInt8(30000),
      m_nVavOffsetCacheLimit(1024),
      m_bSpareBool11(false),
      m_bJP2ColourToRGB(true),
      m_nFileBufferSize(4096),
      m_nProgressiveViewSizeMax(6000),
      m_nSpareInt16(4),
      m_nJP2StreamPoolSize(8),
      m_nBlockingTimeMs(10000),
      m_nRefreshTimeMs(500),
      m_nMemoryCacheLimit(QRXPhysicalMemorySize64() / 4),
      m_bSpareBool21(false),
      m_bSpareBool22(false),
      m_bVavPurgePrecincts(true),
      m_bResampleMethodDefault(true),
      m_bFileBufferedStream(true),
      m_bResilientDecoding(true),
      m_bZOVO3CacheCompositeUrls(false),
      m_bZOVO3Enable(true),
      m_nZOVO3ConnectionsTotal(36),
      m_nZOVO3ConnectionsMin(4),
      m_nZOVO3DownloadThreads(4),
      m_nZOVO3ConnectionIdleMs(600000),
      m_nProcessorCount(QRXGetProcessorCount()),
      m_nCompressionMemory(0),
      m_bVavVectorKernels(true),
      m_bVavStoredBorders(false),
      m_bVavV3WriteMode(true),
      m_nEPSGResolveMode(0),
      m_bTransformRelease(true),
      m_HttpUserAgent(kDefaultUserAgent),
      m_bJP2ResolutionMargin(true),
      m_bVavUpdaterOption(false),
      m_nPurgeCheckInterval(4096),
      m_nHeapPool1Size(1),
      m_nHeapPool2Size(1),
      m_VirtualDirectories{CWideText(u"/kesto-tsry/"), CWideText(u"/zovo/")}
{
    // The temp directory arrives as an allocated wide string; it is copied into m_TempPath and
    // then freed, so the record keeps only its own copy.
    char16_t* pszTempDir = QRXGetTempDirW();
    m_TempPath = CWideText(pszTempDir);
    QRXMemFree(pszTempDir);
}

CConfig::~CConfig() = default;

// Both variadic wrappers only bracket the va_list; the V functions read at most one argument from
// it.
CError CConfig::GetConfig(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    CError result = GetConfigV(nCode, args);
    va_end(args);
    return result;
}

CError CConfig::SetConfig(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    CError result = SetConfigV(nCode, args);
    va_end(args);
    return result;
}

// Exactly one of pBool, pInt32 or pUInt64 is set for a stored code, and only codes 15 and 38 are
// 64-bit. The all-null default is never dereferenced by GetConfigV or SetConfigV, because their
// switches handle every known code that has no member here before this lookup.
CConfig::SSlot CConfig::StoredSlot(int32_t nCode)
{
    switch (nCode) {
    case QRXCFG_SPARE_BOOL_1: return {&m_bSpareBool1};
    case QRXCFG_SPARE_INT_3: return {nullptr, &m_nSpareInt3};
    case QRXCFG_BLOCKING_TIME_MS: return {nullptr, &m_nBlockingTimeMs};
    case QRXCFG_REFRESH_TIME_MS: return {nullptr, &m_nRefreshTimeMs};
    case QRXCFG_SPARE_INT_6: return {nullptr, &m_nSpareInt6};
    case QRXCFG_FILE_UNLOAD_AGE_MS: return {nullptr, &m_nFileUnloadAgeMs};
    case QRXCFG_SPARE_INT_8: return {nullptr, &m_nSpareInt8};
    case QRXCFG_VAV_COMPRESS_LOW_MEMORY: return {&m_bVavCompressLowMemory};
    case QRXCFG_SPARE_BOOL_11: return {&m_bSpareBool11};
    case QRXCFG_JP2_COLOUR_TO_RGB: return {&m_bJP2ColourToRGB};
    case QRXCFG_FILE_BUFFER_SIZE: return {nullptr, &m_nFileBufferSize};
    case QRXCFG_PROGRESSIVE_VIEW_SIZE_MAX: return {nullptr, &m_nProgressiveViewSizeMax};
    case QRXCFG_MEMORY_CACHE_LIMIT: return {nullptr, nullptr, &m_nMemoryCacheLimit};
    case QRXCFG_SPARE_INT_16: return {nullptr, &m_nSpareInt16};
    case QRXCFG_SPARE_BOOL_21: return {&m_bSpareBool21};
    case QRXCFG_SPARE_BOOL_22: return {&m_bSpareBool22};
    case QRXCFG_VAV_PURGE_PRECINCTS: return {&m_bVavPurgePrecincts};
    case QRXCFG_RESAMPLE_METHOD_DEFAULT: return {&m_bResampleMethodDefault};
    case QRXCFG_FILE_BUFFERED_STREAM: return {&m_bFileBufferedStream};
    case QRXCFG_JP2_STREAM_POOL_SIZE: return {nullptr, &m_nJP2StreamPoolSize};
    case QRXCFG_RESILIENT_DECODING: return {&m_bResilientDecoding};
    case QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS: return {&m_bZOVO3CacheCompositeUrls};
    case QRXCFG_ZOVO3_ENABLE: return {&m_bZOVO3Enable};
    case QRXCFG_ZOVO3_DOWNLOAD_THREADS: return {nullptr, &m_nZOVO3DownloadThreads};
    case QRXCFG_ZOVO3_CONNECTIONS_TOTAL: return {nullptr, &m_nZOVO3ConnectionsTotal};
    case QRXCFG_ZOVO3_CONNECTIONS_MIN: return {nullptr, &m_nZOVO3ConnectionsMin};
    case QRXCFG_ZOVO3_CONNECTION_IDLE_MS: return {nullptr, &m_nZOVO3ConnectionIdleMs};
    case QRXCFG_PROCESSOR_COUNT: return {nullptr, &m_nProcessorCount};
    case QRXCFG_COMPRESSION_MEMORY: return {nullptr, nullptr, &m_nCompressionMemory};
    case QRXCFG_VAV_VECTOR_KERNELS: return {&m_bVavVectorKernels};
    case QRXCFG_EPSG_RESOLVE_MODE: return {nullptr, &m_nEPSGResolveMode};
    case QRXCFG_VAV_V3_WRITE_MODE: return {&m_bVavV3WriteMode};
    case QRXCFG_TRANSFORM_RELEASE: return {&m_bTransformRelease};
    case QRXCFG_JP2_RESOLUTION_MARGIN: return {&m_bJP2ResolutionMargin};
    case QRXCFG_VAV_UPDATER_OPTION: return {&m_bVavUpdaterOption};
    case QRXCFG_PURGE_CHECK_INTERVAL: return {nullptr, &m_nPurgeCheckInterval};
    case QRXCFG_HEAP_POOL_2_SIZE: return {nullptr, &m_nHeapPool2Size};
    case QRXCFG_HEAP_POOL_1_SIZE: return {nullptr, &m_nHeapPool1Size};
    default: return {};
    }
}

CError CConfig::GetConfigV(int32_t nCode, va_list args)
{
    // The code is checked before the argument is read, so an unknown code fails bare even with a
    // null out pointer.
    if (!IsKnownCode(nCode))
        return UnknownCode();
    void* pOut = va_arg(args, void*);
    if (pOut == nullptr)
        return Failure(QRX_ERROR_INVALID_PARAMETER, kGetLocation, "value pointer cannot be NULL");
    try {
        switch (nCode) {
        case QRXCFG_VAV_DITHER_DEFAULT:
            *static_cast<bool*>(pOut) = GetVavDitherDefault();
            return CError();
        case QRXCFG_MEMORY_CACHE_LIMIT_32:
            *static_cast<uint32_t*>(pOut) = GetMemoryCacheLimit32();
            return CError();
        case QRXCFG_ZOVO_PROXY:
            return GetProxy(static_cast<char**>(pOut));
        case QRXCFG_ZOVO_DISK_CACHE_ENABLE:
        case QRXCFG_ZOVO_DISK_CACHE_SIZE_MB:
        case QRXCFG_ZOVO_DISK_CACHE_LOCATION:
        case QRXCFG_ZOVO_DISK_CACHE_USAGE:
            return GetDiskCacheValue(nCode, pOut);
        case QRXCFG_TEMP_PATH:
        case QRXCFG_TEMP_PATH_WIDE:
        case QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT:
        case QRXCFG_ZOVO_VIRTUAL_DIRECTORIES:
            return GetText(nCode, pOut);
        case QRXCFG_CPU_FEATURE_SUPPRESS:
            *static_cast<uint32_t*>(pOut) = 0;
            return CError();
        default:
            break;
        }
        const SSlot slot = StoredSlot(nCode);
        // Booleans write one byte, 32-bit codes four bytes and codes 15 and 38 eight bytes, so the
        // caller's pointer must match that size.
        if (slot.pBool)
            *static_cast<bool*>(pOut) = Load(*slot.pBool);
        else if (slot.pInt32)
            *static_cast<int32_t*>(pOut) = Load(*slot.pInt32);
        else
            *static_cast<uint64_t*>(pOut) = Load(*slot.pUInt64);
        return CError();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc from the text copies and joins in GetText maps to out-of-memory. Anything
        // else, such as a throwing disk cache, becomes the unknown failure.
        return OutOfMemory(kGetLocation);
    } catch (...) {
        return Unexpected(kGetLocation);
    }
}

CError CConfig::SetConfigV(int32_t nCode, va_list args)
{
    // Code 20 is read-only, so its set fails bare, just like an unknown code.
    if (!IsKnownCode(nCode) || nCode == QRXCFG_ZOVO_DISK_CACHE_USAGE)
        return UnknownCode();
    try {
        switch (nCode) {
        case QRXCFG_VAV_DITHER_DEFAULT:
            // Dither counts as on only for exactly 1, so 0, 2 or -1 all store dither off.
            Store(m_bVavDitherOff, va_arg(args, int32_t) != 1);
            return CError();
        case QRXCFG_MEMORY_CACHE_LIMIT_32:
            // A 32-bit value replaces the whole 64-bit limit and clears its upper half. For
            // example, 0x80000000 stores 2 GiB even if code 15 held 6 GiB.
            Store(m_nMemoryCacheLimit, uint64_t{va_arg(args, uint32_t)});
            return CError();
        case QRXCFG_ZOVO_PROXY:
            return SetProxy(va_arg(args, const char*));
        case QRXCFG_ZOVO_DISK_CACHE_ENABLE:
        case QRXCFG_ZOVO_DISK_CACHE_SIZE_MB:
        case QRXCFG_ZOVO_DISK_CACHE_LOCATION:
            return SetDiskCacheValue(nCode, args);
        case QRXCFG_JP2_STREAM_POOL_SIZE: {
            const int32_t nSize = va_arg(args, int32_t);
            // Only 0 is refused here, while the API setter clamps to 1 to 16 instead.
            if (nSize == 0)
                return ZeroRefused("JP2 stream pool size cannot be 0");
            Store(m_nJP2StreamPoolSize, nSize);
            return CError();
        }
        case QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS:
            // Unlike the slot path below, any nonzero value counts as true for code 29.
            Store(m_bZOVO3CacheCompositeUrls, va_arg(args, int32_t) != 0);
            return CError();
        case QRXCFG_ZOVO3_DOWNLOAD_THREADS: {
            const int32_t nThreads = va_arg(args, int32_t);
            // Stored as given, without the API setter's cap of 16.
            Store(m_nZOVO3DownloadThreads, nThreads);
            // Without a scheduler the value waits for the next one; a refusal leaves it stored.
            static_cast<void>(detail::RunDownloadThreadHandler(nThreads));
            return CError();
        }
        case QRXCFG_TEMP_PATH:
        case QRXCFG_TEMP_PATH_WIDE:
        case QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT:
        case QRXCFG_ZOVO_VIRTUAL_DIRECTORIES:
            return SetText(nCode, va_arg(args, const void*));
        case QRXCFG_HEAP_POOL_2_SIZE:
            Store(m_nHeapPool2Size, va_arg(args, int32_t));
            // Whichever pool changed, both current sizes are read back and passed together, so the
            // memory manager always receives the pair.
            QRXSetHeapCounts(static_cast<uint32_t>(GetHeapPool1Size()), static_cast<uint32_t>(GetHeapPool2Size()));
            return CError();
        case QRXCFG_HEAP_POOL_1_SIZE:
            Store(m_nHeapPool1Size, va_arg(args, int32_t));
            QRXSetHeapCounts(static_cast<uint32_t>(GetHeapPool1Size()), static_cast<uint32_t>(GetHeapPool2Size()));
            return CError();
        case QRXCFG_CPU_FEATURE_SUPPRESS:
            // The value goes only to the processor-feature record; nothing is stored in this
            // object.
            QRXSuppressCpuFeature(&QRXCpuFeatures, va_arg(args, uint32_t));
            return CError();
        default:
            break;
        }
        const SSlot slot = StoredSlot(nCode);
        if (slot.pBool)
            Store(*slot.pBool, va_arg(args, int32_t) == 1);
        else if (slot.pInt32)
            Store(*slot.pInt32, va_arg(args, int32_t));
        else
            Store(*slot.pUInt64, va_arg(args, uint64_t));
        return CError();
    } catch (const std::bad_alloc&) {
        // Maps exceptions the same way as GetConfigV, with the set location.
        return OutOfMemory(kSetLocation);
    } catch (...) {
        return Unexpected(kSetLocation);
    }
}

// ---- The three texts ----

CError CConfig::GetText(int32_t nCode, void* pOut) const
{
    // The wide path is duplicated with QRXWcsDup under the shared lock, and the lock is released
    // before the copy is checked for null.
    if (nCode == QRXCFG_TEMP_PATH_WIDE) {
        char16_t* pszCopy = nullptr;
        {
            CSharedLock lock(&m_TextLock);
            pszCopy = QRXWcsDup(m_TempPath.c_str());
        }
        if (pszCopy == nullptr)
            return OutOfMemory(kGetLocation);
        *static_cast<char16_t**>(pOut) = pszCopy;
        return CError();
    }

    // The UTF-8 goes into a local string: the value's own UTF-8 cache is not safe to rebuild while
    // other readers hold the shared lock too.
    std::string utf8;
    switch (nCode) {
    case QRXCFG_TEMP_PATH: {
        CSharedLock lock(&m_TextLock);
        m_TempPath.ToUtf8(utf8);
        break;
    }
    case QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT: {
        CSharedLock lock(&m_TextLock);
        m_HttpUserAgent.ToUtf8(utf8);
        break;
    }
    default: {
        // The list is copied through GetVirtualDirectories, which takes the shared lock itself, so
        // the join below runs without the lock.
        const std::vector<CWideText> directories = GetVirtualDirectories();
        if (directories.empty())
            return Failure(QRX_ERROR_FILE_INVALID, kGetLocation, "Virtual directory paths are empty");
        CWideText joined;
        // Entries are joined with commas and no leading separator, so the defaults give
        // "/kesto-tsry/,/zovo/".
        for (const CWideText& directory : directories) {
            if (joined.Length() != 0)
                joined += u",";
            joined += directory;
        }
        joined.ToUtf8(utf8);
        break;
    }
    }
    // The duplicate is made after the lock is released and reaches the caller through a char**.
    char* pszCopy = QRXStrDup(utf8.c_str());
    if (pszCopy == nullptr)
        return OutOfMemory(kGetLocation);
    *static_cast<char**>(pOut) = pszCopy;
    return CError();
}

CError CConfig::SetText(int32_t nCode, const void* pValue)
{
    // Virtual directories are dispatched before the null check, so a null list fails in
    // SetVirtualDirectories. A null for the other three texts succeeds and changes nothing.
    if (nCode == QRXCFG_ZOVO_VIRTUAL_DIRECTORIES)
        return SetVirtualDirectories(static_cast<const char*>(pValue));
    if (pValue == nullptr)
        return CError();

    if (nCode == QRXCFG_TEMP_PATH_WIDE) {
        const auto* pszPath = static_cast<const char16_t*>(pValue);
        bool bIsDirectory = false;
        // Only the wide temp path is checked on the file system; a missing path and a path that is
        // not a directory give different codes.
        if (!QRXPathExistsW(pszPath, &bIsDirectory))
            return Failure(QRX_ERROR_FILE_NOT_FOUND, kSetLocation, "Temp path not found on system");
        if (!bIsDirectory)
            return Failure(QRX_ERROR_FILE_INVALID, kSetLocation, "Temp path not a directory");
        // The text is built before the exclusive lock is taken, so the allocation happens while
        // readers can still proceed.
        const CWideText path(pszPath);
        CExclusiveLock lock(&m_TextLock);
        m_TempPath = path;
        return CError();
    }

    // Code 35 stores its UTF-8 text without the existence check that code 36 applies.
    const CWideText text(static_cast<const char*>(pValue));
    CExclusiveLock lock(&m_TextLock);
    (nCode == QRXCFG_TEMP_PATH ? m_TempPath : m_HttpUserAgent) = text;
    return CError();
}

CError CConfig::SetVirtualDirectories(const char* pszPaths)
{
    if (pszPaths == nullptr)
        return Failure(QRX_ERROR_INVALID_PARAMETER, kSetLocation, "path cannot be NULL");

    // The lock is held through the whole parse, so readers wait until the list is replaced or the
    // call fails.
    CExclusiveLock lock(&m_TextLock);
    const CWideText paths(pszPaths);
    if (paths.Length() == 0)
        return Failure(QRX_ERROR_FILE_INVALID, kSetLocation, "Virtual directory paths are empty");
    std::vector<CWideText> fields;
    paths.Split(CWideText(u","), fields, false);
    if (fields.empty())
        return Failure(QRX_ERROR_FILE_INVALID, kSetLocation, "Unable to parse comma separated paths from arg");

    std::vector<CWideText> directories;
    // Each non-empty field gets a leading and a trailing slash if missing. For example,
    // "tiles,/maps/,,x" gives "/tiles/", "/maps/" and "/x/", and the empty field is dropped.
    for (CWideText& field : fields) {
        if (field.Length() == 0)
            continue;
        if (field[0] != u'/')
            field = CWideText(u"/") + field;
        if (field[field.Length() - 1] != u'/')
            field += u"/";
        directories.push_back(field);
    }
    // A text of commas only leaves no directories and fails here.
    if (directories.empty())
        return Failure(QRX_ERROR_FILE_INVALID, kSetLocation, "Unable to parse comma separated paths from arg");
    // The swap replaces the list only after every field is processed, so any failure above keeps
    // the previous list.
    m_VirtualDirectories.swap(directories);
    return CError();
}

// Returns a copy made under the shared lock, so the caller's value stays valid after a later set.
CWideText CConfig::GetTempPath() const
{
    CSharedLock lock(&m_TextLock);
    return m_TempPath;
}

CWideText CConfig::GetHttpUserAgent() const
{
    CSharedLock lock(&m_TextLock);
    return m_HttpUserAgent;
}

std::vector<CWideText> CConfig::GetVirtualDirectories() const
{
    CSharedLock lock(&m_TextLock);
    return m_VirtualDirectories;
}

}  // namespace QRX::SDK

// ---- The static accessors ----

namespace QRX::API {

namespace {

// The clamp every bounded setter applies, on unsigned 32-bit values.
uint32_t Clamp(uint32_t nValue, uint32_t nLow, uint32_t nHigh)
{
    // For example, Clamp(50, 100, 10000) gives 100 and Clamp(20000, 100, 10000) gives 10000.
    return nValue < nLow ? nLow : (nValue > nHigh ? nHigh : nValue);
}

template <class T>
T GetThroughFlat(int32_t nCode, T defaultValue)
{
    // The default stays when the get fails, since a failed get writes nothing, and the returned
    // code is dropped.
    T value = defaultValue;
    static_cast<void>(QRXGetConfig(nCode, &value));
    return value;
}

}  // namespace

bool CConfig::GetVavDitherDefault()
{
    return CurrentRecord().GetVavDitherDefault();
}

void CConfig::SetVavDitherDefault(bool bDither)
{
    // Stores straight into the inverted member, bypassing SetConfigV, so true is stored as false
    // there.
    Store(CurrentRecord().m_bVavDitherOff, !bDither);
}

uint32_t CConfig::GetBlockingTimeMs()
{
    return static_cast<uint32_t>(CurrentRecord().GetBlockingTimeMs());
}

void CConfig::SetBlockingTimeMs(uint32_t nMilliseconds)
{
    // Direct stores like this skip SetConfigV; the unsigned value is converted to int32_t as it is
    // stored.
    Store(CurrentRecord().m_nBlockingTimeMs, static_cast<int32_t>(nMilliseconds));
}

uint32_t CConfig::GetRefreshTimeMs()
{
    return static_cast<uint32_t>(CurrentRecord().GetRefreshTimeMs());
}

void CConfig::SetRefreshTimeMs(uint32_t nMilliseconds)
{
    Store(CurrentRecord().m_nRefreshTimeMs, static_cast<int32_t>(nMilliseconds));
}

uint32_t CConfig::GetFileUnloadAgeMs()
{
    return static_cast<uint32_t>(CurrentRecord().GetFileUnloadAgeMs());
}

void CConfig::SetFileUnloadAgeMs(uint32_t nMilliseconds)
{
    Store(CurrentRecord().m_nFileUnloadAgeMs, static_cast<int32_t>(nMilliseconds));
}

uint32_t CConfig::GetProgressiveViewSizeMax()
{
    return static_cast<uint32_t>(CurrentRecord().GetProgressiveViewSizeMax());
}

void CConfig::SetProgressiveViewSizeMax(uint32_t nSize)
{
    Store(CurrentRecord().m_nProgressiveViewSizeMax, static_cast<int32_t>(Clamp(nSize, 100, 10000)));
}

uint32_t CConfig::GetMemoryCacheLimitMB()
{
    // Bytes become MiB by a 20-bit shift that drops fractions, so 1.5 MiB reads as 1.
    return static_cast<uint32_t>(CurrentRecord().GetMemoryCacheLimit() >> 20);
}

void CConfig::SetMemoryCacheLimitMB(uint32_t nMegabytes)
{
    // Values below 10 become 10 before the shift, so 3 stores 10485760 bytes and 100 stores
    // 104857600. The shift runs in 64 bits, so 4096 MiB and more do not wrap.
    Store(CurrentRecord().m_nMemoryCacheLimit, uint64_t{nMegabytes < 10 ? 10u : nMegabytes} << 20);
}

bool CConfig::GetZOVODiskCacheEnabled()
{
    return GetThroughFlat<bool>(QRXCFG_ZOVO_DISK_CACHE_ENABLE, false);
}

QRXError CConfig::SetZOVODiskCacheEnabled(bool bEnabled)
{
    // Passed as int32_t to match the va_arg read in SetDiskCacheValue; true arrives as 1.
    return QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_ENABLE, int32_t{bEnabled});
}

uint32_t CConfig::GetZOVODiskCacheSizeMB()
{
    return GetThroughFlat<uint32_t>(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, 0);
}

QRXError CConfig::SetZOVODiskCacheSizeMB(uint32_t nMegabytes)
{
    return QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_SIZE_MB, nMegabytes);
}

const char* CConfig::GetZOVODiskCacheLocation()
{
    // Null when no cache is registered, because the default then stays in place.
    return GetThroughFlat<const char*>(QRXCFG_ZOVO_DISK_CACHE_LOCATION, nullptr);
}

QRXError CConfig::SetZOVODiskCacheLocation(const char* pszLocation)
{
    return QRXSetConfig(QRXCFG_ZOVO_DISK_CACHE_LOCATION, pszLocation);
}

uint32_t CConfig::GetZOVODiskCacheUsage()
{
    // Saturated: a cache of 4 GiB and more must not read as nearly empty.
    const uint64_t nBytes = GetThroughFlat<uint64_t>(QRXCFG_ZOVO_DISK_CACHE_USAGE, 0);
    // For example, 5 GiB of usage reads 0xFFFFFFFF, while 1000 bytes reads 1000.
    return nBytes > kMaxDiskCacheUsage ? kMaxDiskCacheUsage : static_cast<uint32_t>(nBytes);
}

uint32_t CConfig::GetJP2StreamPoolSize()
{
    return static_cast<uint32_t>(CurrentRecord().GetJP2StreamPoolSize());
}

// A size of 0 becomes 1 and 40 becomes 16; unlike code 27 through SetConfig, zero is clamped
// rather than refused.
void CConfig::SetJP2StreamPoolSize(uint32_t nSize)
{
    // A read-stream pool needs at least one entry.
    Store(CurrentRecord().m_nJP2StreamPoolSize, static_cast<int32_t>(Clamp(nSize, 1, 16)));
}

bool CConfig::GetResilientDecoding()
{
    return CurrentRecord().GetResilientDecoding();
}

void CConfig::SetResilientDecoding(bool bResilient)
{
    Store(CurrentRecord().m_bResilientDecoding, bResilient);
}

bool CConfig::GetZOVO3CacheCompositeUrls()
{
    return GetThroughFlat<bool>(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, false);
}

QRXError CConfig::SetZOVO3CacheCompositeUrls(bool bCache)
{
    return QRXSetConfig(QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS, int32_t{bCache});
}

uint32_t CConfig::GetZOVO3DownloadThreads()
{
    return static_cast<uint32_t>(CurrentRecord().GetZOVO3DownloadThreads());
}

void CConfig::SetZOVO3DownloadThreads(uint32_t nThreads)
{
    // Values above 16 store 16, so 20 stores 16. Unlike code 31 through SetConfig, the
    // download-thread handler does not run.
    Store(CurrentRecord().m_nZOVO3DownloadThreads, static_cast<int32_t>(nThreads > 16 ? 16 : nThreads));
}

uint32_t CConfig::GetZOVO3ConnectionsTotal()
{
    return static_cast<uint32_t>(CurrentRecord().GetZOVO3ConnectionsTotal());
}

void CConfig::SetZOVO3ConnectionsTotal(uint32_t nConnections)
{
    // Values above 128 store 128, so 200 stores 128.
    Store(CurrentRecord().m_nZOVO3ConnectionsTotal, static_cast<int32_t>(nConnections > 128 ? 128 : nConnections));
}

uint32_t CConfig::GetZOVO3ConnectionsMin()
{
    return static_cast<uint32_t>(CurrentRecord().GetZOVO3ConnectionsMin());
}

void CConfig::SetZOVO3ConnectionsMin(uint32_t nConnections)
{
    // Only 0 is raised; there is no upper bound and no check against the total.
    Store(CurrentRecord().m_nZOVO3ConnectionsMin, static_cast<int32_t>(nConnections == 0 ? 1 : nConnections));
}

uint32_t CConfig::GetZOVO3ConnectionIdleMs()
{
    return static_cast<uint32_t>(CurrentRecord().GetZOVO3ConnectionIdleMs());
}

void CConfig::SetZOVO3ConnectionIdleMs(uint32_t nMilliseconds)
{
    // Idle times above 1800000 ms store 1800000.
    Store(CurrentRecord().m_nZOVO3ConnectionIdleMs,
          static_cast<int32_t>(nMilliseconds > 1800000 ? 1800000 : nMilliseconds));
}

int32_t CConfig::GetEPSGResolveMode()
{
    return CurrentRecord().GetEPSGResolveMode();
}

void CConfig::SetEPSGResolveMode(int32_t nMode)
{
    // Stored as given, with no range check.
    Store(CurrentRecord().m_nEPSGResolveMode, nMode);
}

char* CConfig::GetHttpUserAgent()
{
    // The text is a fresh copy that GetText makes with QRXStrDup, or null if the get fails.
    return GetThroughFlat<char*>(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, nullptr);
}

QRXError CConfig::SetHttpUserAgent(const char* pszUserAgent)
{
    return QRXSetConfig(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, pszUserAgent);
}

void CConfig::PurgeNow()
{
    detail::RunPurgeHandler();
}

CError CConfig::SetCustomEPSGToGDTMapping(int32_t nEPSGCode, const char* pszDatum, const char* pszProjection)
{
    // These failures leave the thread's error record alone.
    if (nEPSGCode <= 0)
        return CError(QRX_ERROR_INVALID_PARAMETER, kEPSGLocation, CWideText("EPSG code must be greater than zero"));
    // Null and empty texts are refused alike, and the datum is checked before the projection, so
    // the first failing check decides the message.
    if (pszDatum == nullptr || pszDatum[0] == '\0')
        return CError(QRX_ERROR_INVALID_PARAMETER, kEPSGLocation, CWideText("Datum string must not be empty"));
    if (pszProjection == nullptr || pszProjection[0] == '\0')
        return CError(QRX_ERROR_INVALID_PARAMETER, kEPSGLocation, CWideText("Projection string must not be empty"));
    try {
        // The mapping puts the projection before the datum, the reverse of the parameter order.
        // For example, code 1234, datum "D" and projection "P" give "1234,P,D".
        const std::string mapping = std::to_string(nEPSGCode) + "," + pszProjection + "," + pszDatum;
        if (!detail::RunEPSGMappingHandler(mapping.c_str()))
            return CError(QRX_ERROR_UNKNOWN, kEPSGLocation, CWideText("Failed to add EPSG/GDT mapping entry"));
    } catch (const std::bad_alloc&) {
        // An out-of-memory failure here carries no message.
        return CError(QRX_ERROR_OUT_OF_MEMORY, kEPSGLocation, CWideText());
    } catch (...) {
        return CError(QRX_ERROR_UNKNOWN, kEPSGLocation, CWideText("Failed to add EPSG/GDT mapping entry"));
    }
    return CError();
}

}  // namespace QRX::API

// ---- The flat functions ----

QRXError QRXGetConfig(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    // Preset to out-of-memory so that any exception leaves this code, and va_end runs on both
    // paths. Only the code survives; the error's location and message are dropped.
    QRXError eCode = QRX_ERROR_OUT_OF_MEMORY;
    try {
        eCode = CurrentRecord().GetConfigV(nCode, args).GetCode();
    } catch (...) {
        // The default global information could not be made.
    }
    va_end(args);
    return eCode;
}

QRXError QRXSetConfig(int32_t nCode, ...)
{
    va_list args;
    va_start(args, nCode);
    QRXError eCode = QRX_ERROR_OUT_OF_MEMORY;
    try {
        eCode = CurrentRecord().SetConfigV(nCode, args).GetCode();
    } catch (...) {
        // The default global information could not be made.
    }
    va_end(args);
    return eCode;
}
