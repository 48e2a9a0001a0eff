// The small view-level services beside the metadata accessors: the EPSG code of the open file, the
// split of an image-server URL into new texts, the list of cached streamed datasets, the progress
// percentage and the boxes added for writing.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "runtime/system_utilities.h"
#include "runtime/wide_text.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/metadata_interface.h"
#include "view/url.h"
#include "view/view.h"

namespace QRX {

namespace {

// "epsg:" followed by a number, in any letter case: the number after the colon.
bool EpsgNumberOf(const char* pszText, int32_t& nCode)
{
    if (pszText == nullptr || strncasecmp(pszText, "epsg:", 5) != 0)
        return false;
    nCode = int32_t(std::strtol(std::strchr(pszText, ':') + 1, nullptr, 10));
    return true;
}

bool IsEmpty(const char* pszText)
{
    return pszText == nullptr || *pszText == '\0';
}

// A new text (QRXMemAlloc) of a UTF-16 part, or null for an empty part.
char* PartCopy(const char16_t* pPart, int32_t nLength)
{
    if (pPart == nullptr || nLength <= 0)
        return nullptr;
    const std::string text = CWideText(std::u16string(pPart, size_t(nLength)).c_str()).ToUtf8();
    auto* pCopy = static_cast<char*>(QRXMemAlloc(uint32_t(text.size() + 1), true));
    if (pCopy != nullptr)
        std::memcpy(pCopy, text.c_str(), text.size());
    return pCopy;
}

}  // namespace

int32_t CView::GetEPSGCode()
{
    CMutexLock hold(&m_PublicLock);
    SDK::CFileBase* pFile = GetFile();
    const QRXFileInfo* pInfo = pFile != nullptr ? pFile->GetFileInfo() : nullptr;
    if (pInfo == nullptr)
        return 0;
    int32_t nCode = 0;
    return QRXgdtProjDatumToEpsgImpl(pInfo->szProjection, pInfo->szDatum, &nCode) == QRX_ERROR_NONE ? nCode : 0;
}

uint32_t CView::GetPercentComplete()
{
    const QRXViewWindowInfo& window = WindowRecord();
    if (window.nBlocksInView == 0)
        return IsViewSet() ? 0 : 100;
    const double dPercent = double(window.nBlocksAvailable) * 100.0 / double(window.nBlocksInView);
    return uint32_t(dPercent > 100.0 ? 100.0 : dPercent);
}

CError CView::AddBox(SDK::CBox* pBox)
{
    GetExtraBoxes().push_back(pBox);
    return CError();
}

bool CView::ListCachedDatasets(std::vector<std::pair<CWideText, uint64_t>>& datasets)
{
    detail::IDiskCache* pCache = detail::GetDiskCache();
    if (pCache == nullptr)
        return false;
    CWideText key;
    uint64_t nSize = 0;
    while (pCache->GetNextEntry(key, nSize))
        datasets.emplace_back(key, nSize);
    return !datasets.empty();
}

int32_t CView::RefreshFromTheTop()
{
    m_bRefreshing = true;
    m_bCancelling = false;
    SetCurrentLine(0);
    if (m_pOpacityView != nullptr)
        m_pOpacityView->SetCurrentLine(0);
    m_nRefreshTime = static_cast<uint64_t>(QRXGetTimeStampMs());
    const int32_t nResult = RefreshUpdate();
    m_bRefreshing = false;
    m_bCancelled = false;
    return nResult;
}

int32_t CView::RefreshNow()
{
    CPublicLockHold hold(*this);
    const int32_t nResult = RefreshFromTheTop();
    m_bCancelling = false;
    return nResult;
}

}  // namespace QRX

QRXError QRXgdtProjDatumToEpsgImpl(const char* pszProjection, const char* pszDatum, int32_t* pnCode)
{
    if (pnCode == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    int32_t nCode = 0;
    if (QRXgdtProjDatumToEpsg(pszProjection, pszDatum, &nCode) != QRX_ERROR_NONE)
        nCode = 0;
    const bool bTakeText = nCode == 0 && (QRX::IsEmpty(pszProjection) || QRX::IsEmpty(pszDatum) ||
                                          (pszProjection != nullptr && pszDatum != nullptr &&
                                           strcasecmp(pszProjection, pszDatum) == 0));
    if (bTakeText && (QRX::EpsgNumberOf(pszProjection, nCode) || QRX::EpsgNumberOf(pszDatum, nCode))) {
        *pnCode = nCode;
        return QRX_ERROR_NONE;  // an "epsg:" text was taken, whatever its number
    }
    if (nCode == 0)
        return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
    *pnCode = nCode;
    return QRX_ERROR_NONE;
}

int32_t QRXurlSplit(const char* pszUrl, char** ppProtocol, char** ppHost, char** ppPath)
{
    if (ppProtocol == nullptr || ppHost == nullptr || ppPath == nullptr)
        return 0;
    try {
        // The split runs on the wide form, and each part is converted back whole, so that parts with
        // characters beyond ASCII are copied exactly.
        const QRX::CWideText wide(pszUrl != nullptr ? pszUrl : "");
        const char16_t* pProtocol = nullptr;
        const char16_t* pHost = nullptr;
        const char16_t* pPath = nullptr;
        int32_t nProtocol = 0, nHost = 0, nPath = 0;
        if (pszUrl == nullptr ||
            !QRXurlParseW(wide.c_str(), &pProtocol, &nProtocol, &pHost, &nHost, &pPath, &nPath))
            return 0;
        *ppProtocol = QRX::PartCopy(pProtocol, nProtocol);
        *ppHost = QRX::PartCopy(pHost, nHost);
        *ppPath = QRX::PartCopy(pPath, nPath);
        return 1;
    } catch (...) {
        return 0;
    }
}

QRXError QRXgdtEpsgToProjDatumImpl(int32_t nEpsg, char** ppszProjection, char** ppszDatum, bool bEpsgFallback)
{
    if (ppszProjection == nullptr || ppszDatum == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    const auto pfnLookUp = QRX::SDK::CFormatRegistry::GetGDTServices().pfnEpsgToProjDatum;
    try {
        if (pfnLookUp != nullptr && pfnLookUp(nEpsg, ppszProjection, ppszDatum, bEpsgFallback) == QRX_ERROR_NONE)
            return QRX_ERROR_NONE;
    } catch (...) {
        // No mapping results; the caller's texts stay.
    }
    return QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS;
}

char* QRXgdtGetPathImpl()
{
    // The services' getter makes the tables first.
    return QRXgdtGetPath();
}

bool QRXgdtAddCustomMappings(const char* pszMappings)
{
    const auto pfnAdd = QRX::SDK::CFormatRegistry::GetGDTServices().pfnAddCustomMappings;
    if (pszMappings == nullptr || pfnAdd == nullptr)
        return false;
    try {
        return pfnAdd(pszMappings);
    } catch (...) {
        return false;
    }
}
