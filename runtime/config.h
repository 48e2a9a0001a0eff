#pragma once

// The process-wide configuration record, addressed by the numeric codes below. It lives inside the
// global information object (runtime/global_info.h); three ways lead to its values:
//   - QRXGetConfig / QRXSetConfig, a code and variable arguments, returning a QRXError;
//   - the static accessors of QRX::API::CConfig, some of which clamp;
//   - the inline getters of QRX::SDK::CConfig, which the subsystems read without a lock.
//
// Variable arguments: a get takes one out pointer of the code's type (bool* for a boolean, which
// receives one byte 0 or 1; int32_t* or uint32_t* for 32-bit values; uint64_t* for 64-bit values;
// char** or char16_t** for texts). A set takes the value itself: a boolean or a 32-bit value as a
// 32-bit integer, a 64-bit value as a 64-bit integer (pass uint64_t, never a plain int literal), a
// text as a pointer.
//
// Some codes are not stored here but forwarded: 9 to the per-user preference "ZOVO Proxy", 17 to 20
// to the on-disk cache of image streaming, 48 and 49 also to the memory manager's heap pools, and 50
// to the processor-feature record.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "runtime/error.h"
#include "runtime/multi_lock.h"
#include "runtime/wide_text.h"

enum QRXConfigCode : int32_t {
    QRXCFG_VAV_DITHER_DEFAULT = 0,
    QRXCFG_SPARE_BOOL_1 = 1,
    QRXCFG_MEMORY_CACHE_LIMIT_32 = 2,
    QRXCFG_SPARE_INT_3 = 3,
    QRXCFG_BLOCKING_TIME_MS = 4,
    QRXCFG_REFRESH_TIME_MS = 5,
    QRXCFG_SPARE_INT_6 = 6,
    QRXCFG_FILE_UNLOAD_AGE_MS = 7,
    QRXCFG_SPARE_INT_8 = 8,
    QRXCFG_ZOVO_PROXY = 9,
    QRXCFG_VAV_COMPRESS_LOW_MEMORY = 10,
    QRXCFG_SPARE_BOOL_11 = 11,
    QRXCFG_JP2_COLOUR_TO_RGB = 12,
    QRXCFG_FILE_BUFFER_SIZE = 13,
    QRXCFG_PROGRESSIVE_VIEW_SIZE_MAX = 14,
    QRXCFG_MEMORY_CACHE_LIMIT = 15,
    QRXCFG_SPARE_INT_16 = 16,
    QRXCFG_ZOVO_DISK_CACHE_ENABLE = 17,
    QRXCFG_ZOVO_DISK_CACHE_SIZE_MB = 18,
    QRXCFG_ZOVO_DISK_CACHE_LOCATION = 19,
    QRXCFG_ZOVO_DISK_CACHE_USAGE = 20,
    QRXCFG_SPARE_BOOL_21 = 21,
    QRXCFG_SPARE_BOOL_22 = 22,
    QRXCFG_VAV_PURGE_PRECINCTS = 23,
    QRXCFG_RESAMPLE_METHOD_DEFAULT = 24,
    QRXCFG_FILE_BUFFERED_STREAM = 25,
    // 26 has no name: get and set fail with 47.
    QRXCFG_JP2_STREAM_POOL_SIZE = 27,
    QRXCFG_RESILIENT_DECODING = 28,
    QRXCFG_ZOVO3_CACHE_COMPOSITE_URLS = 29,
    QRXCFG_ZOVO3_ENABLE = 30,
    QRXCFG_ZOVO3_DOWNLOAD_THREADS = 31,
    QRXCFG_ZOVO3_CONNECTIONS_TOTAL = 32,
    QRXCFG_ZOVO3_CONNECTIONS_MIN = 33,
    QRXCFG_ZOVO3_CONNECTION_IDLE_MS = 34,
    QRXCFG_TEMP_PATH = 35,
    QRXCFG_TEMP_PATH_WIDE = 36,
    QRXCFG_PROCESSOR_COUNT = 37,
    QRXCFG_COMPRESSION_MEMORY = 38,
    QRXCFG_VAV_VECTOR_KERNELS = 39,
    QRXCFG_EPSG_RESOLVE_MODE = 40,
    QRXCFG_VAV_V3_WRITE_MODE = 41,
    QRXCFG_TRANSFORM_RELEASE = 42,
    QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT = 43,
    QRXCFG_JP2_RESOLUTION_MARGIN = 44,
    QRXCFG_VAV_UPDATER_OPTION = 45,
    QRXCFG_ZOVO_VIRTUAL_DIRECTORIES = 46,
    QRXCFG_PURGE_CHECK_INTERVAL = 47,
    QRXCFG_HEAP_POOL_2_SIZE = 48,
    QRXCFG_HEAP_POOL_1_SIZE = 49,
    QRXCFG_CPU_FEATURE_SUPPRESS = 50,
};

namespace QRX::API {
class CConfig;
}

namespace QRX::SDK {

class CConfig {
public:
    // Every stored code at its default; see the .cpp for the table.
    CConfig();
    virtual ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // Success is code 0 with an empty message and location. An unknown code (26, below 0, above 50)
    // and a set of code 20 give 47 with an empty message and location and leave the thread's error
    // record alone; every other failure carries the location "QRX::SDK::CConfig::GetConfig" or
    // "...::SetConfig" and sets the thread error text from the table. A failed get writes nothing.
    CError GetConfig(int32_t nCode, ...);
    CError SetConfig(int32_t nCode, ...);
    CError GetConfigV(int32_t nCode, va_list args);
    CError SetConfigV(int32_t nCode, va_list args);

    // ---- Readers of the stored codes ----------------------------------------------------------
    // Numeric values are read without a lock; the texts are copied under the record's shared lock.
    // The meanings of the values bind their readers (see the code table); the record only stores.

    bool GetVavDitherDefault() const { return !Load(m_bVavDitherOff); }            // 0
    bool GetSpareBool1() const { return Load(m_bSpareBool1); }                      // 1
    uint32_t GetMemoryCacheLimit32() const { return static_cast<uint32_t>(GetMemoryCacheLimit()); }  // 2
    int32_t GetSpareInt3() const { return Load(m_nSpareInt3); }                     // 3
    int32_t GetBlockingTimeMs() const { return Load(m_nBlockingTimeMs); }           // 4
    int32_t GetRefreshTimeMs() const { return Load(m_nRefreshTimeMs); }             // 5
    int32_t GetSpareInt6() const { return Load(m_nSpareInt6); }                     // 6
    int32_t GetFileUnloadAgeMs() const { return Load(m_nFileUnloadAgeMs); }         // 7
    int32_t GetSpareInt8() const { return Load(m_nSpareInt8); }                     // 8
    bool GetVavCompressLowMemory() const { return Load(m_bVavCompressLowMemory); }  // 10
    bool GetSpareBool11() const { return Load(m_bSpareBool11); }                    // 11
    bool GetJP2ColourToRGB() const { return Load(m_bJP2ColourToRGB); }              // 12
    int32_t GetFileBufferSize() const { return Load(m_nFileBufferSize); }           // 13
    int32_t GetProgressiveViewSizeMax() const { return Load(m_nProgressiveViewSizeMax); }  // 14
    uint64_t GetMemoryCacheLimit() const { return Load(m_nMemoryCacheLimit); }      // 15
    int32_t GetSpareInt16() const { return Load(m_nSpareInt16); }                   // 16
    bool GetSpareBool21() const { return Load(m_bSpareBool21); }                    // 21
    bool GetSpareBool22() const { return Load(m_bSpareBool22); }                    // 22
    bool GetVavPurgePrecincts() const { return Load(m_bVavPurgePrecincts); }        // 23
    bool GetResampleMethodDefault() const { return Load(m_bResampleMethodDefault); }  // 24
    bool GetFileBufferedStream() const { return Load(m_bFileBufferedStream); }      // 25
    int32_t GetJP2StreamPoolSize() const { return Load(m_nJP2StreamPoolSize); }     // 27
    bool GetResilientDecoding() const { return Load(m_bResilientDecoding); }        // 28
    bool GetZOVO3CacheCompositeUrls() const { return Load(m_bZOVO3CacheCompositeUrls); }  // 29
    bool GetZOVO3Enable() const { return Load(m_bZOVO3Enable); }                    // 30
    int32_t GetZOVO3DownloadThreads() const { return Load(m_nZOVO3DownloadThreads); }  // 31
    int32_t GetZOVO3ConnectionsTotal() const { return Load(m_nZOVO3ConnectionsTotal); }  // 32
    int32_t GetZOVO3ConnectionsMin() const { return Load(m_nZOVO3ConnectionsMin); }  // 33
    int32_t GetZOVO3ConnectionIdleMs() const { return Load(m_nZOVO3ConnectionIdleMs); }  // 34
    CWideText GetTempPath() const;                                                  // 35, 36
    int32_t GetProcessorCount() const { return Load(m_nProcessorCount); }           // 37
    uint64_t GetCompressionMemory() const { return Load(m_nCompressionMemory); }    // 38
    bool GetVavVectorKernels() const { return Load(m_bVavVectorKernels); }          // 39
    int32_t GetEPSGResolveMode() const { return Load(m_nEPSGResolveMode); }         // 40
    bool GetVavV3WriteMode() const { return Load(m_bVavV3WriteMode); }              // 41
    bool GetTransformRelease() const { return Load(m_bTransformRelease); }          // 42
    CWideText GetHttpUserAgent() const;                                             // 43
    bool GetJP2ResolutionMargin() const { return Load(m_bJP2ResolutionMargin); }    // 44
    bool GetVavUpdaterOption() const { return Load(m_bVavUpdaterOption); }          // 45
    std::vector<CWideText> GetVirtualDirectories() const;                           // 46
    int32_t GetPurgeCheckInterval() const { return Load(m_nPurgeCheckInterval); }   // 47
    int32_t GetHeapPool2Size() const { return Load(m_nHeapPool2Size); }             // 48
    int32_t GetHeapPool1Size() const { return Load(m_nHeapPool1Size); }             // 49

    // Values that no code reaches: the entry limit of the VAV block-offset cache (1024), and the
    // stored-border switch of the VAV compressor and updater (false).
    int32_t GetVavOffsetCacheLimit() const { return Load(m_nVavOffsetCacheLimit); }
    bool GetVavStoredBorders() const { return Load(m_bVavStoredBorders); }

private:
    // The static accessors store some values directly, without the side effects of SetConfig.
    friend class QRX::API::CConfig;

    template <class T>
    static T Load(const std::atomic<T>& value)
    {
        return value.load(std::memory_order_relaxed);
    }

    // The member of a code that is stored as it comes; all null for any other code.
    struct SSlot {
        std::atomic<bool>* pBool = nullptr;
        std::atomic<int32_t>* pInt32 = nullptr;
        std::atomic<uint64_t>* pUInt64 = nullptr;
    };
    SSlot StoredSlot(int32_t nCode);

    // Codes 35, 36, 43 and 46.
    CError GetText(int32_t nCode, void* pOut) const;
    CError SetText(int32_t nCode, const void* pValue);
    CError SetVirtualDirectories(const char* pszPaths);

    // Members in the record's order. Numeric ones are relaxed atomics: many threads read them
    // without a lock, and a torn or racing read must not be undefined.
    std::atomic<bool> m_bSpareBool1;             // 1
    std::atomic<bool> m_bVavDitherOff;           // 0, stored inverted
    std::atomic<bool> m_bVavCompressLowMemory;   // 10
    std::atomic<int32_t> m_nSpareInt3;           // 3
    std::atomic<int32_t> m_nSpareInt6;           // 6
    std::atomic<int32_t> m_nFileUnloadAgeMs;     // 7
    std::atomic<int32_t> m_nSpareInt8;           // 8
    std::atomic<int32_t> m_nVavOffsetCacheLimit;
    std::atomic<bool> m_bSpareBool11;            // 11
    std::atomic<bool> m_bJP2ColourToRGB;         // 12
    std::atomic<int32_t> m_nFileBufferSize;      // 13
    std::atomic<int32_t> m_nProgressiveViewSizeMax;  // 14
    std::atomic<int32_t> m_nSpareInt16;          // 16
    std::atomic<int32_t> m_nJP2StreamPoolSize;   // 27
    std::atomic<int32_t> m_nBlockingTimeMs;      // 4
    std::atomic<int32_t> m_nRefreshTimeMs;       // 5
    std::atomic<uint64_t> m_nMemoryCacheLimit;   // 15 (code 2 is its low half)
    std::atomic<bool> m_bSpareBool21;            // 21
    std::atomic<bool> m_bSpareBool22;            // 22
    std::atomic<bool> m_bVavPurgePrecincts;      // 23
    std::atomic<bool> m_bResampleMethodDefault;  // 24
    std::atomic<bool> m_bFileBufferedStream;     // 25
    std::atomic<bool> m_bResilientDecoding;      // 28
    std::atomic<bool> m_bZOVO3CacheCompositeUrls;  // 29
    std::atomic<bool> m_bZOVO3Enable;            // 30
    std::atomic<int32_t> m_nZOVO3ConnectionsTotal;  // 32
    std::atomic<int32_t> m_nZOVO3ConnectionsMin;    // 33
    std::atomic<int32_t> m_nZOVO3DownloadThreads;   // 31
    std::atomic<int32_t> m_nZOVO3ConnectionIdleMs;  // 34
    std::atomic<int32_t> m_nProcessorCount;      // 37
    std::atomic<uint64_t> m_nCompressionMemory;  // 38
    CWideText m_TempPath;                        // 35, 36
    std::atomic<bool> m_bVavVectorKernels;       // 39
    std::atomic<bool> m_bVavStoredBorders;
    std::atomic<bool> m_bVavV3WriteMode;         // 41
    std::atomic<int32_t> m_nEPSGResolveMode;     // 40
    std::atomic<bool> m_bTransformRelease;       // 42
    CWideText m_HttpUserAgent;                   // 43
    std::atomic<bool> m_bJP2ResolutionMargin;    // 44
    std::atomic<bool> m_bVavUpdaterOption;       // 45
    std::atomic<int32_t> m_nPurgeCheckInterval;  // 47
    std::atomic<int32_t> m_nHeapPool1Size;       // 49
    std::atomic<int32_t> m_nHeapPool2Size;       // 48
    std::vector<CWideText> m_VirtualDirectories;  // 46
    // Shared to read the three texts, exclusive to write them.
    mutable CMultiLock m_TextLock;
};

}  // namespace QRX::SDK

namespace QRX::API {

// The public static accessors. Getters return the value (those that go through QRXGetConfig drop
// its code and return the default of their type on failure); setters that go through QRXSetConfig
// return its code, the others nothing. Clamps compare unsigned 32-bit values.
class CConfig {
public:
    CConfig() = default;
    virtual ~CConfig() = default;
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    static bool GetVavDitherDefault();
    static void SetVavDitherDefault(bool bDither);
    static uint32_t GetBlockingTimeMs();
    static void SetBlockingTimeMs(uint32_t nMilliseconds);
    static uint32_t GetRefreshTimeMs();
    static void SetRefreshTimeMs(uint32_t nMilliseconds);
    static uint32_t GetFileUnloadAgeMs();
    static void SetFileUnloadAgeMs(uint32_t nMilliseconds);
    // 100 to 10000.
    static uint32_t GetProgressiveViewSizeMax();
    static void SetProgressiveViewSizeMax(uint32_t nSize);
    // In MiB; the setter stores at least 10 MiB.
    static uint32_t GetMemoryCacheLimitMB();
    static void SetMemoryCacheLimitMB(uint32_t nMegabytes);
    static bool GetZOVODiskCacheEnabled();
    static QRXError SetZOVODiskCacheEnabled(bool bEnabled);
    static uint32_t GetZOVODiskCacheSizeMB();
    static QRXError SetZOVODiskCacheSizeMB(uint32_t nMegabytes);
    // Points into the cache's own copy (not to be freed); null without a cache.
    static const char* GetZOVODiskCacheLocation();
    static QRXError SetZOVODiskCacheLocation(const char* pszLocation);
    // Bytes; 0xFFFFFFFF for 4 GiB and more.
    static uint32_t GetZOVODiskCacheUsage();
    // 1 to 16.
    static uint32_t GetJP2StreamPoolSize();
    static void SetJP2StreamPoolSize(uint32_t nSize);
    static bool GetResilientDecoding();
    static void SetResilientDecoding(bool bResilient);
    static bool GetZOVO3CacheCompositeUrls();
    static QRXError SetZOVO3CacheCompositeUrls(bool bCache);
    // At most 16; only stored (the download scheduler is not resized).
    static uint32_t GetZOVO3DownloadThreads();
    static void SetZOVO3DownloadThreads(uint32_t nThreads);
    // At most 128.
    static uint32_t GetZOVO3ConnectionsTotal();
    static void SetZOVO3ConnectionsTotal(uint32_t nConnections);
    // 0 becomes 1.
    static uint32_t GetZOVO3ConnectionsMin();
    static void SetZOVO3ConnectionsMin(uint32_t nConnections);
    // At most 1800000.
    static uint32_t GetZOVO3ConnectionIdleMs();
    static void SetZOVO3ConnectionIdleMs(uint32_t nMilliseconds);
    static int32_t GetEPSGResolveMode();
    static void SetEPSGResolveMode(int32_t nMode);
    // A copy from the toolkit's allocator (free with QRXMemFree); null on failure.
    static char* GetHttpUserAgent();
    static QRXError SetHttpUserAgent(const char* pszUserAgent);

    // Runs the file factory's purge now; nothing happens while no factory has registered one.
    static void PurgeNow();
    // Adds the user mapping "<code>,<projection>,<datum>". Failures (47 for a code of 0 or less or
    // an empty text, 44 when the mapping refuses the entry) carry the location
    // "QRX::API::CConfig::SetCustomEPSGToGDTMapping" and leave the thread's error record alone.
    static CError SetCustomEPSGToGDTMapping(int32_t nEPSGCode, const char* pszDatum, const char* pszProjection);
};

}  // namespace QRX::API

// GetConfig / SetConfig on the current global information's record; the error's code.
QRXError QRXGetConfig(int32_t nCode, ...);
QRXError QRXSetConfig(int32_t nCode, ...);
