// The projection data functions of the flat interface. The projection data itself (data directory,
// EPSG tables) belongs to the georeferencing code, which registers its services in the format
// registry; without them a set is ignored, a get gives an empty text and the conversions answer 68.

#include <cstring>
#include <string>

#include "runtime/memory.h"
#include "runtime/wide_text.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

const QRX::SDK::SGDTServices& Services()
{
    return QRX::SDK::CFormatRegistry::GetGDTServices();
}

}  // namespace

void QRXgdtSetPath(const char* pszDirectory)
{
    if (pszDirectory == nullptr || Services().pfnSetDataDirectory == nullptr)
        return;
    try {
        std::string directory(pszDirectory);
        while (!directory.empty() && (directory.back() == '\\' || directory.back() == '/'))
            directory.pop_back();
        Services().pfnSetDataDirectory(directory.c_str());
    } catch (...) {
        // The directory stays as it was.
    }
}

char* QRXgdtGetPath()
{
    try {
        if (Services().pfnGetDataDirectory != nullptr)
            return Services().pfnGetDataDirectory();
    } catch (...) {
        return nullptr;
    }
    return QRXStrDup("");
}

const char* QRXgdtCsvFileName(const char* pszFile)
{
    // One buffer for every caller, as the GeoTIFF library's hook expects: not reentrant.
    static char s_szBuffer[1024];
    std::memset(s_szBuffer, 0, sizeof(s_szBuffer));
    char* pszDirectory = QRXgdtGetPath();
    try {
        QRX::CWideText path;
        (void)path.Format("%s/vav_csv/%s", pszDirectory != nullptr ? pszDirectory : "",
                          pszFile != nullptr ? pszFile : "");
        // Cut at 1023 bytes between whole characters; the buffer stays terminated.
        path.ToUtf8Buffer(s_szBuffer, sizeof(s_szBuffer));
    } catch (...) {
        s_szBuffer[0] = '\0';
    }
    QRXMemFree(pszDirectory);
    return s_szBuffer;
}

QRXError QRXgdtProjDatumToEpsg(const char* pszProjection, const char* pszDatum, int32_t* pnEpsg)
{
    if (pnEpsg == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    if (Services().pfnProjDatumToEpsg == nullptr)
        return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
    try {
        return Services().pfnProjDatumToEpsg(pszProjection, pszDatum, pnEpsg);
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

QRXError QRXgdtEpsgToProjDatum(int32_t nEpsg, char** ppszProjection, char** ppszDatum)
{
    if (ppszProjection == nullptr || ppszDatum == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    if (Services().pfnEpsgToProjDatum == nullptr)
        return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
    try {
        return Services().pfnEpsgToProjDatum(nEpsg, ppszProjection, ppszDatum, false);
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

void QRXgdtDetectPath()
{
    try {
        if (Services().pfnDetectDataDirectory != nullptr)
            Services().pfnDetectDataDirectory();
    } catch (...) {
        // The directory stays as it was.
    }
}
