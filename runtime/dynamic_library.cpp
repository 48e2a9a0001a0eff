/*
 * A thin layer over the platform loader that accepts library and symbol names as UTF-8 or UTF-16
 * and converts between them as needed, freeing each temporary copy with QRXMemFree once the
 * platform call has returned. A conversion that leaves its output null counts as failure and comes
 * back as a null or false result. Error text prefers the loader's own message and falls back to
 * the system text for errno.
 */
#include "runtime/dynamic_library.h"

#include <cerrno>
#include <cstring>

#include "platform/dynamic_loader.h"
#include "runtime/memory.h"
#include "runtime/wide_text.h"

void* QRXLoadLibraryW(const char16_t* pszName)
{
    char* pszUtf8 = nullptr;
    QRXWideToUtf8Dup(pszName, &pszUtf8);
    if (pszUtf8 == nullptr)
        return nullptr;
    void* pModule = QRX::platform::OpenLibrary(pszUtf8);
    QRXMemFree(pszUtf8);
    return pModule;
}

void* QRXLoadLibrary(const char* pszName)
{
    char16_t* pszWide = nullptr;
    // The narrow name goes through the wide form and back to UTF-8, so it is decoded by the same
    // rule as names that callers pass in as wide text.
    QRXUtf8ToWideDup(pszName, &pszWide);
    if (pszWide == nullptr)
        return nullptr;
    void* pModule = QRXLoadLibraryW(pszWide);
    QRXMemFree(pszWide);
    return pModule;
}

bool QRXFreeLibrary(void* pModule)
{
    // The null test short-circuits, so CloseLibrary is never handed a null handle.
    return pModule != nullptr && QRX::platform::CloseLibrary(pModule);
}

void* QRXGetProcAddressA(void* pModule, const char* pszName)
{
    if (pModule == nullptr || pszName == nullptr)
        return nullptr;
    return QRX::platform::FindSymbol(pModule, pszName);
}

void* QRXGetProcAddress(void* pModule, const char16_t* pszName)
{
    char* pszUtf8 = nullptr;
    QRXWideToUtf8Dup(pszName, &pszUtf8);
    if (pszUtf8 == nullptr)
        return nullptr;
    void* pProcedure = QRXGetProcAddressA(pModule, pszUtf8);
    QRXMemFree(pszUtf8);
    return pProcedure;
}

bool QRXLibraryHasProc(const char* pszLibrary, const char* pszProcedure)
{
    void* pModule = QRXLoadLibrary(pszLibrary);
    if (pModule == nullptr)
        return false;
    // A null procedure name makes QRXGetProcAddressA return null, so the probe reports false
    // without reaching the loader.
    const bool bFound = QRXGetProcAddressA(pModule, pszProcedure) != nullptr;
    // The library is released whatever the lookup found; only the boolean outlives the probe.
    QRXFreeLibrary(pModule);
    return bFound;
}

bool QRXLibraryHasProcW(const char16_t* pszLibrary, const char16_t* pszProcedure)
{
    void* pModule = QRXLoadLibraryW(pszLibrary);
    if (pModule == nullptr)
        return false;
    const bool bFound = QRXGetProcAddress(pModule, pszProcedure) != nullptr;
    QRXFreeLibrary(pModule);
    return bFound;
}

char* QRXFormatLastError()
{
    const int nError = errno;  // before anything here can change it
    if (const char* pszLoaderMessage = QRX::platform::LastLoaderError())
        return QRXStrDup(pszLoaderMessage);
    if (nError == 0)
        return nullptr;
    char szMessage[256];
    // The GNU strerror_r: the result may be a static text instead of the buffer.
    const char* pszMessage = strerror_r(nError, szMessage, sizeof szMessage);
    return pszMessage != nullptr ? QRXStrDup(pszMessage) : nullptr;
}

char16_t* QRXFormatLastErrorW()
{
    // The wide text is made from the narrow one; a null at either step gives null, and the narrow
    // copy is always freed.
    char* pszNarrow = QRXFormatLastError();
    if (pszNarrow == nullptr)
        return nullptr;
    char16_t* pszWide = nullptr;
    QRXUtf8ToWideDup(pszNarrow, &pszWide);
    QRXMemFree(pszNarrow);
    return pszWide;
}
