#include "streaming/net/transport_module.h"

#include <atomic>
#include <mutex>

#include "runtime/preferences.h"

namespace {

std::mutex g_ModuleMutex;
std::atomic<bool> g_bUseWinHttp{false};
int32_t g_nModuleRefs = 0;

}  // namespace

int32_t QRXcnetInit()
{
    std::lock_guard hold(g_ModuleMutex);
    bool bUse = false;
    if (QRXPrefsUserGetBooleanW(u"QRXcnet Use Winhttp", &bUse) != QRX_ERROR_NONE)
        bUse = false;
    g_bUseWinHttp = bUse;
    return 0;
}

int32_t QRXcnetShutdown()
{
    std::lock_guard hold(g_ModuleMutex);
    g_nModuleRefs = 0;
    return 0;
}

bool QRXcnetUseWinHttp()
{
    return g_bUseWinHttp.load();
}

void QRXcnetSetUseWinHttp(bool bUse)
{
    g_bUseWinHttp = bUse;
}

int32_t QRXcnetAddModuleRef()
{
    std::lock_guard hold(g_ModuleMutex);
    return ++g_nModuleRefs;
}

int32_t QRXcnetReleaseModuleRef()
{
    std::lock_guard hold(g_ModuleMutex);
    if (g_nModuleRefs > 0)
        --g_nModuleRefs;
    return g_nModuleRefs;
}
