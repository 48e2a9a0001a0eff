/*
 * Holds process-wide hooks that other modules register. Each hook lives in an atomic slot. A Set
 * function swaps the slot and returns the previous value, so a caller can restore it later. A Get
 * or Run function reads the slot. The Run functions do nothing, or return false, when no hook is
 * registered, so callers need not check first.
 */
#include "runtime/neighbour_services.h"

#include <atomic>

namespace QRX::detail {

namespace {

// Constant-initialised, so usable from static constructors and destructors of any order.
std::atomic<GlobalInfoProvider> g_pGlobalInfoProvider{nullptr};
std::atomic<PurgeHandler> g_pPurgeHandler{nullptr};
std::atomic<IDiskCache*> g_pDiskCache{nullptr};
std::atomic<DownloadThreadHandler> g_pDownloadThreadHandler{nullptr};
std::atomic<EPSGMappingHandler> g_pEPSGMappingHandler{nullptr};

template <class T>
T Replace(std::atomic<T>& slot, T value)
{
    // The acq_rel exchange pairs with the acquire load in Current, so a reader of the new value
    // also sees what the registering thread wrote before it.
    return slot.exchange(value, std::memory_order_acq_rel);
}

template <class T>
T Current(const std::atomic<T>& slot)
{
    return slot.load(std::memory_order_acquire);
}

}  // namespace

GlobalInfoProvider SetGlobalInfoProvider(GlobalInfoProvider pProvider)
{
    return Replace(g_pGlobalInfoProvider, pProvider);
}

SDK::CGlobalInfo* GetRegisteredGlobalInfo()
{
    // The slot is loaded once, so the test and the call use the same provider even if another
    // thread replaces it in between.
    const GlobalInfoProvider pProvider = Current(g_pGlobalInfoProvider);
    return pProvider ? pProvider() : nullptr;
}

PurgeHandler SetPurgeHandler(PurgeHandler pHandler)
{
    return Replace(g_pPurgeHandler, pHandler);
}

void RunPurgeHandler()
{
    // No handler registered means no purge is run.
    if (const PurgeHandler pHandler = Current(g_pPurgeHandler))
        pHandler();
}

IDiskCache* SetDiskCache(IDiskCache* pCache)
{
    return Replace(g_pDiskCache, pCache);
}

IDiskCache* GetDiskCache()
{
    return Current(g_pDiskCache);
}

DownloadThreadHandler SetDownloadThreadHandler(DownloadThreadHandler pHandler)
{
    return Replace(g_pDownloadThreadHandler, pHandler);
}

bool RunDownloadThreadHandler(int32_t nCount)
{
    const DownloadThreadHandler pHandler = Current(g_pDownloadThreadHandler);
    // False when no handler is registered, otherwise the handler's own answer for nCount.
    return pHandler && pHandler(nCount);
}

EPSGMappingHandler SetEPSGMappingHandler(EPSGMappingHandler pHandler)
{
    return Replace(g_pEPSGMappingHandler, pHandler);
}

bool RunEPSGMappingHandler(const char* pszMappings)
{
    const EPSGMappingHandler pHandler = Current(g_pEPSGMappingHandler);
    // Returns false without a handler. The mapping string is passed through unchanged.
    return pHandler && pHandler(pszMappings);
}

}  // namespace QRX::detail
