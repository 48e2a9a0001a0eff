#include "platform/dynamic_loader.h"

#include <dlfcn.h>

#include <cstring>

namespace QRX::platform {

namespace {

constexpr size_t kMessageSize = 1024;

thread_local char t_szLastError[kMessageSize];
thread_local bool t_bLastCallFailed = false;

// Call right after a loader call: keeps its message when it failed, forgets the old one otherwise.
void NoteOutcome(bool bFailed)
{
    t_bLastCallFailed = false;
    if (!bFailed)
        return;
    const char* pszMessage = dlerror();
    if (pszMessage == nullptr)
        pszMessage = "unknown dynamic loader failure";
    const size_t nLength = strnlen(pszMessage, kMessageSize - 1);
    memcpy(t_szLastError, pszMessage, nLength);
    t_szLastError[nLength] = '\0';
    t_bLastCallFailed = true;
}

}  // namespace

void* OpenLibrary(const char* pszUtf8Name)
{
    dlerror();  // a stale message must not be taken for this call's
    void* pLibrary = dlopen(pszUtf8Name, RTLD_NOW | RTLD_LOCAL);
    NoteOutcome(pLibrary == nullptr);
    return pLibrary;
}

bool CloseLibrary(void* pLibrary)
{
    dlerror();
    const bool bClosed = dlclose(pLibrary) == 0;
    NoteOutcome(!bClosed);
    return bClosed;
}

void* FindSymbol(void* pLibrary, const char* pszName)
{
    dlerror();
    void* pSymbol = dlsym(pLibrary, pszName);
    NoteOutcome(pSymbol == nullptr);
    return pSymbol;
}

const char* LastLoaderError()
{
    return t_bLastCallFailed ? t_szLastError : nullptr;
}

}  // namespace QRX::platform
