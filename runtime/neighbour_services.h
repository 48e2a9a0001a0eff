#pragma once

// Services that the runtime needs from subsystems standing above it (the file factory, the EPSG
// mapping, image streaming), which it cannot link against. Each subsystem registers its service at
// start-up and clears it at shutdown; until then the runtime falls back as described at each seam.
//
// Registration is a single atomic store, and every Set... returns what it replaces so that a test
// can put it back. A registered object or function must stay usable until it has been cleared and
// no call through the seam can still be running (in practice: clear at shutdown).

#include <cstdint>

#include "runtime/wide_text.h"

namespace QRX::SDK {
class CGlobalInfo;
}

namespace QRX::detail {

// ---- the global information object ----

// Returns the current global information object, or null when it has none (before the file
// factory exists, after it is deleted). The file factory's helper registers one.
using GlobalInfoProvider = SDK::CGlobalInfo* (*)();
GlobalInfoProvider SetGlobalInfoProvider(GlobalInfoProvider pProvider);
// What the registered provider returns; null without a provider or when it returns null.
SDK::CGlobalInfo* GetRegisteredGlobalInfo();
// The global information object the toolkit uses: the registered provider's, otherwise a
// process-wide default made on first use (thread-safe) and never destroyed, so that releases late
// in process exit still find it. Defined beside CGlobalInfo.
SDK::CGlobalInfo* GetGlobalInfo();

// ---- the file factory's purge ----

// Runs the file factory's purge at once.
using PurgeHandler = void (*)();
PurgeHandler SetPurgeHandler(PurgeHandler pHandler);
// Calls the registered handler; nothing happens without one.
void RunPurgeHandler();

// ---- the on-disk block cache of image streaming ----

class IDiskCache {
public:
    IDiskCache() = default;
    virtual ~IDiskCache() = default;
    IDiskCache(const IDiskCache&) = delete;
    IDiskCache& operator=(const IDiskCache&) = delete;

    virtual bool IsEnabled() = 0;
    virtual void SetEnabled(bool bEnabled) = 0;
    // Maximum size in MiB; the setter keeps 10 to 10240.
    virtual uint32_t GetMaxSizeMB() = 0;
    virtual void SetMaxSizeMB(uint32_t nMegabytes) = 0;
    // The base directory, owned by the cache (its UTF-8 form stays valid until the next change);
    // an empty one is first set to the user's cache directory (${XDG_CACHE_HOME:-$HOME/.cache}/KESTO,
    // the temporary directory only when neither variable is set).
    virtual const CWideText& GetLocation() = 0;
    virtual bool SetLocation(const CWideText& location) = 0;
    // Total bytes of the cache entries.
    virtual uint64_t GetUsage() = 0;
    // Deletes the cached data and prepares the cache again.
    virtual bool ClearCache() = 0;
    // Closes every cached dataset that no stream holds and prepares the cache again.
    virtual bool Reset() = 0;
    // The cached datasets in key order: from an empty key, the next key and its size in bytes; false
    // at the end.
    virtual bool GetNextEntry(CWideText& key, uint64_t& nSize) = 0;
};

// Registers the cache (not owned; null clears it).
IDiskCache* SetDiskCache(IDiskCache* pCache);
// The registered cache; null without one, and configuration of the cache then fails.
IDiskCache* GetDiskCache();

// ---- the download scheduler of the version 3 streaming client ----

// Sets the scheduler's worker count; false when the scheduler does not exist or refuses the count.
using DownloadThreadHandler = bool (*)(int32_t nCount);
DownloadThreadHandler SetDownloadThreadHandler(DownloadThreadHandler pHandler);
// False without a handler: the count is then only stored by the caller.
bool RunDownloadThreadHandler(int32_t nCount);

// ---- user EPSG mappings ----

// Adds the entries of a UTF-8 text: entries separated by ':', fields by ',' (EPSG code, projection,
// datum, optional comment). False when the text cannot be parsed or an entry cannot be added.
using EPSGMappingHandler = bool (*)(const char* pszMappings);
EPSGMappingHandler SetEPSGMappingHandler(EPSGMappingHandler pHandler);
// False without a handler.
bool RunEPSGMappingHandler(const char* pszMappings);

}  // namespace QRX::detail
