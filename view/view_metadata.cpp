// The view's access to the metadata of its open file: one feature check decides what the file can
// hold, and the file kind's registry entries do the work (the view names no format class).

#include <cstring>
#include <string>

#include "runtime/thread_error.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX {

namespace {

constexpr const char* kGeotiffFeature = "Geotiff key";
constexpr const char* kStatisticsFeature = "File statistics";
constexpr const char* kRpcFeature = "RPC Data";

CError Unsupported()
{
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

// The registry entry of the open file's kind, or null without a file.
const SDK::SFormatEntry* EntryOf(SDK::CFileBase* pFile)
{
    return pFile != nullptr ? &SDK::CFormatRegistry::GetEntry(pFile->GetFileKind()) : nullptr;
}

}  // namespace

// ---- GeoTIFF keys and tags ----------------------------------------------------------------------

CError CView::GetGeotiffKeys(uint32_t** ppList, uint32_t& nCount)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed())
        return GetFile() != nullptr ? Unsupported() : check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnGetGeotiffKeyList ? CError(pEntry->pfnGetGeotiffKeyList(*GetFile(), ppList, nCount)) : CError();
}

CError CView::GetGeotiffKey(uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed())
        return GetFile() != nullptr ? Unsupported() : check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnGetGeotiffKey ? CError(pEntry->pfnGetGeotiffKey(*GetFile(), nKey, pValue, nIndex, nCount))
                                    : CError();
}

CError CView::GetGeotiffTag(uint32_t nTag, uint32_t& nCount, double** ppValues)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed())
        return GetFile() != nullptr ? Unsupported() : check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnGetGeotiffTag ? CError(pEntry->pfnGetGeotiffTag(*GetFile(), nTag, nCount, ppValues)) : CError();
}

CError CView::SetGeotiffKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues)
{
    CMutexLock hold(&m_PublicLock);
    if (CheckFeatureSupported(kGeotiffFeature).Failed())
        return Unsupported();
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnSetGeotiffKey
               ? CError(pEntry->pfnSetGeotiffKey(*GetFile(), nKey, eType, nCount, nValue, pValues))
               : Unsupported();
}

CError CView::SetGeotiffTag(uint32_t nTag, uint32_t nCount, const double* pValues)
{
    CMutexLock hold(&m_PublicLock);
    if (CheckFeatureSupported(kGeotiffFeature).Failed())
        return Unsupported();
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnSetGeotiffTag ? CError(pEntry->pfnSetGeotiffTag(*GetFile(), nTag, nCount, pValues))
                                    : Unsupported();
}

CError CView::CommitGeotiffKeys()
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed())
        return GetFile() != nullptr ? Unsupported() : check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnWriteEditedBoxes ? pEntry->pfnWriteEditedBoxes(*GetFile()) : Unsupported();
}

// ---- Statistics, file metadata, coefficients ----------------------------------------------------

CError CView::GetStatistics(QRXFileStatistics** ppStatistics)
{
    CMutexLock hold(&m_PublicLock);
    if (ppStatistics == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppStatistics = nullptr;
    if (CheckFeatureSupported(kStatisticsFeature).Failed())
        return CError();
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnGetStatistics ? pEntry->pfnGetStatistics(*GetFile(), ppStatistics) : CError();
}

CError CView::GetRPCData(QRXRPCData** ppRpc)
{
    CMutexLock hold(&m_PublicLock);
    if (ppRpc == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppRpc = nullptr;
    if (CheckFeatureSupported(kRpcFeature).Failed())
        return CError();
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnGetRPCData ? pEntry->pfnGetRPCData(*GetFile(), ppRpc) : CError();
}

CError CView::SetStatistics(const QRXFileStatistics* pStatistics)
{
    CMutexLock hold(&m_PublicLock);
    if (pStatistics == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "", CWideText());
    if (CError check = CheckFeatureSupported(kStatisticsFeature); check.Failed())
        return check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnSetStatistics ? pEntry->pfnSetStatistics(*GetFile(), pStatistics) : CError();
}

CError CView::SetFileMetaData(const QRXFileMetaData* pMetaData)
{
    CMutexLock hold(&m_PublicLock);
    if (pMetaData == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "", CWideText());
    if (CError check = CheckFeatureSupported(kStatisticsFeature); check.Failed())
        return check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    if (pEntry->pfnSetFileMetaData == nullptr)
        return CError();
    CError error = pEntry->pfnSetFileMetaData(*GetFile(), pMetaData);
    if (!error.Failed()) {
        // The view's own copy shows what the file now holds.
        QRXFileMetaData* pCopy = nullptr;
        if (QRXmetaCopyFileMetaData(&pCopy, pMetaData) == QRX_ERROR_NONE) {
            (void)QRXmetaFreeFileMetaData(m_pFileMetaData);
            m_pFileMetaData = pCopy;
        }
    }
    return error;
}

CError CView::SetRPCData(const QRXRPCData* pRpc)
{
    CMutexLock hold(&m_PublicLock);
    if (pRpc == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "", CWideText());
    if (CError check = CheckFeatureSupported(kRpcFeature); check.Failed())
        return check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnSetRPCData ? pEntry->pfnSetRPCData(*GetFile(), pRpc) : CError();
}

SDK::CBox* CView::FindBox(uint32_t nType, SDK::CBox* pAfter)
{
    CMutexLock hold(&m_PublicLock);
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry != nullptr && pEntry->pfnFindBox ? pEntry->pfnFindBox(*GetFile(), nType, pAfter) : nullptr;
}

}  // namespace QRX
