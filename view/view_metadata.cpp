// The view's access to the metadata of its open file: one feature check decides what the file can
// hold, and the file kind's registry entries do the work (the view names no format class).

#include <cstring>
#include <string>
#include <utility>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "view/format_registry.h"
#include "view/file_info.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX {

namespace {

// Feature names passed to CheckFeatureSupported. A failed check sends GeoTIFF calls to the view's
// own store, and makes the statistics and RPC getters return success with nothing.
constexpr const char* kGeotiffFeature = "Geotiff key";
constexpr const char* kStatisticsFeature = "File statistics";
constexpr const char* kRpcFeature = "RPC Data";

// The error returned when neither the file's entry nor the store can serve a request.
CError Unsupported()
{
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

// The registry entry of the open file's kind, or null without a file.
const SDK::SFormatEntry* EntryOf(SDK::CFileBase* pFile)
{
    // The registry hands back a reference; it is turned into a pointer so the no-file case can be
    // told apart.
    return pFile != nullptr ? &SDK::CFormatRegistry::GetEntry(pFile->GetFileKind()) : nullptr;
}

}  // namespace

// ---- GeoTIFF keys and tags ----------------------------------------------------------------------
// A file that keeps GeoTIFF keys answers through its registry entry; the others through the view's own
// store, which the registration commit writes into the file.

namespace {

// The function table used to make, fill, query, convert and free the view's own GeoTIFF store. Any
// of its entries may be null, and each use checks its entry.
const SDK::SGeotiffStoreServices& StoreServices()
{
    return SDK::CFormatRegistry::GetGeotiffStoreServices();
}

}  // namespace

// Creates the store lazily, and an existing store is returned as is. bFillFromFile therefore only
// matters on the creating call: a store first made by a setter is never refilled from the file.
void* CView::GeotiffStore(bool bFillFromFile)
{
    const SDK::SGeotiffStoreServices& services = StoreServices();
    // Without a maker, the existing pointer is returned, and it is then null.
    if (m_pGeotiffStore != nullptr || services.pfnMake == nullptr)
        return m_pGeotiffStore;
    m_pGeotiffStore = services.pfnMake();
    SDK::CFileBase* pFile = GetFile();
    // Filling is skipped without error when there is no file, no file information or no fill
    // service; the empty store is still kept.
    if (m_pGeotiffStore != nullptr && bFillFromFile && pFile != nullptr && pFile->GetFileInfo() != nullptr &&
        services.pfnSetFileInfo != nullptr)
        (void)services.pfnSetFileInfo(m_pGeotiffStore, *pFile->GetFileInfo());
    return m_pGeotiffStore;
}

// The pointer is cleared even without a free service, so the next GeotiffStore call makes a new
// store.
void CView::FreeGeotiffStore()
{
    if (m_pGeotiffStore != nullptr && StoreServices().pfnFree != nullptr)
        StoreServices().pfnFree(m_pGeotiffStore);
    m_pGeotiffStore = nullptr;
}

namespace {

// The answer of the view's store: a missing store (no services, no memory, or no file to fill it
// from) gives 120 with a file open, else the check's refusal.
template <class Operation>
CError StoreAnswer(void* pStore, bool bFileOpen, const CError& check, Operation operation)
{
    // With a file open, a missing store means Unsupported(); with no file, the feature check's own
    // error is returned.
    if (pStore == nullptr)
        return bFileOpen ? Unsupported() : check;
    // The service's raw result is wrapped in a CError.
    return CError(operation(StoreServices(), pStore));
}

// Returned by the lambdas below when the store lacks the requested service.
constexpr QRXError kNoService = QRX_ERROR_UNSUPPORTED_FILE_TYPE;

}  // namespace

// The getters make the store from the open file's registration; without a file only an existing store
// answers. The setters start from an empty store.
CError CView::GetGeotiffKeys(uint32_t** ppList, uint32_t& nCount)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed()) {
        const bool bFileOpen = GetFile() != nullptr;
        // The store is made and filled from the file only while a file is open; with no file, an
        // absent store is not created.
        return StoreAnswer(bFileOpen ? GeotiffStore(true) : m_pGeotiffStore, bFileOpen, check,
                           [&](const SDK::SGeotiffStoreServices& services, void* pStore) {
                               return services.pfnGetKeyList ? services.pfnGetKeyList(pStore, ppList, nCount)
                                                             : kNoService;
                           });
    }
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // A kind whose entry has no key-list getter returns success and leaves the outputs untouched.
    return pEntry->pfnGetGeotiffKeyList ? CError(pEntry->pfnGetGeotiffKeyList(*GetFile(), ppList, nCount)) : CError();
}

CError CView::GetGeotiffKey(uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed()) {
        const bool bFileOpen = GetFile() != nullptr;
        return StoreAnswer(bFileOpen ? GeotiffStore(true) : m_pGeotiffStore, bFileOpen, check,
                           [&](const SDK::SGeotiffStoreServices& services, void* pStore) {
                               return services.pfnGetKey ? services.pfnGetKey(pStore, nKey, pValue, nIndex, nCount)
                                                         : kNoService;
                           });
    }
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // As with the key list, a missing getter is success, not an error.
    return pEntry->pfnGetGeotiffKey ? CError(pEntry->pfnGetGeotiffKey(*GetFile(), nKey, pValue, nIndex, nCount))
                                    : CError();
}

CError CView::GetGeotiffTag(uint32_t nTag, uint32_t& nCount, double** ppValues)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed()) {
        const bool bFileOpen = GetFile() != nullptr;
        return StoreAnswer(bFileOpen ? GeotiffStore(true) : m_pGeotiffStore, bFileOpen, check,
                           [&](const SDK::SGeotiffStoreServices& services, void* pStore) {
                               return services.pfnGetTag ? services.pfnGetTag(pStore, nTag, nCount, ppValues)
                                                         : kNoService;
                           });
    }
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnGetGeotiffTag ? CError(pEntry->pfnGetGeotiffTag(*GetFile(), nTag, nCount, ppValues)) : CError();
}

CError CView::SetGeotiffKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed()) {
        // Setters pass true for bFileOpen, so a missing store is Unsupported() even without a
        // file, and a new store starts empty.
        return StoreAnswer(GeotiffStore(false), true, check,
                           [&](const SDK::SGeotiffStoreServices& services, void* pStore) {
                               return services.pfnSetKey
                                          ? services.pfnSetKey(pStore, nKey, eType, nCount, nValue, pValues)
                                          : kNoService;
                           });
    }
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // Unlike the getters, a kind without a setter reports Unsupported().
    return pEntry->pfnSetGeotiffKey
               ? CError(pEntry->pfnSetGeotiffKey(*GetFile(), nKey, eType, nCount, nValue, pValues))
               : Unsupported();
}

CError CView::SetGeotiffTag(uint32_t nTag, uint32_t nCount, const double* pValues)
{
    CMutexLock hold(&m_PublicLock);
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed()) {
        return StoreAnswer(GeotiffStore(false), true, check,
                           [&](const SDK::SGeotiffStoreServices& services, void* pStore) {
                               return services.pfnSetTag ? services.pfnSetTag(pStore, nTag, nCount, pValues)
                                                         : kNoService;
                           });
    }
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    return pEntry->pfnSetGeotiffTag ? CError(pEntry->pfnSetGeotiffTag(*GetFile(), nTag, nCount, pValues))
                                    : Unsupported();
}

CError CView::CommitGeotiffKeys()
{
    CMutexLock hold(&m_PublicLock);
    // Files without GeoTIFF boxes commit the store's keys as their registration; with no file, the
    // check's error is returned.
    if (CError check = CheckFeatureSupported(kGeotiffFeature); check.Failed())
        return GetFile() != nullptr ? CommitRegistration() : check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // Files with boxes write their edited boxes through the entry, or report Unsupported() when it
    // has no writer.
    return pEntry->pfnWriteEditedBoxes ? pEntry->pfnWriteEditedBoxes(*GetFile()) : Unsupported();
}

namespace {

// Only the registration moves: others may hold the record's band and metadata pointers.
void TakeRegistration(QRXFileInfo& info, QRXFileInfo& source)
{
    // Scalar fields are copied. The two strings are swapped, so the file's old strings end up in
    // source and are freed along with it.
    info.eCellUnits = source.eCellUnits;
    info.fCellIncrementX = source.fCellIncrementX;
    info.fCellIncrementY = source.fCellIncrementY;
    info.fOriginX = source.fOriginX;
    info.fOriginY = source.fOriginY;
    info.fCWRotationDegrees = source.fCWRotationDegrees;
    std::swap(info.szDatum, source.szDatum);
    std::swap(info.szProjection, source.szProjection);
}

}  // namespace

// A file without GeoTIFF boxes takes the store's keys as its registration, written by its format. The
// keys are converted into a copy of the file's information, which the file takes only once written.
CError CView::CommitRegistration()
{
    SDK::CFileBase& file = *GetFile();
    QRXFileInfo* pInfo = file.GetFileInfo();
    if (pInfo == nullptr)
        return Unsupported();
    // A working copy, so the file's own record stays untouched until the format has written the
    // new registration.
    QRXFileInfo target;
    QRXFileInfoInit(&target);
    QRXFileInfoCopy(&target, pInfo);
    // The steps run in order and stop at the first failure; the copy is freed on every path.
    CError error = StoreKeysInto(target);
    if (!error.Failed())
        error = WriteRegistrationOf(file, target);
    // On success, only the registration fields move into the file's record.
    if (!error.Failed())
        TakeRegistration(*pInfo, target);
    QRXFileInfoFree(&target);
    return error;
}

CError CView::StoreKeysInto(QRXFileInfo& info)
{
    // With no store there is nothing to merge, so the copy keeps the file's current registration
    // and that is what gets written.
    if (m_pGeotiffStore == nullptr)
        return CError();
    const SDK::SGeotiffStoreServices& services = StoreServices();
    return CError(services.pfnGetFileInfo ? services.pfnGetFileInfo(m_pGeotiffStore, info) : kNoService);
}

CError CView::WriteRegistrationOf(SDK::CFileBase& file, const QRXFileInfo& info)
{
    QRXEditInfo edit {};
    // A false result from FillEditInfo is reported as out of memory.
    const bool bFilled = QRX::detail::FillEditInfo(info, edit);
    const SDK::SFormatEntry& entry = *EntryOf(&file);
    // JP2 files rewrite their georeference boxes; every other kind writes registration fields.
    const auto pfnWrite =
        file.GetFileKind() == SDK::FILE_KIND_JP2 ? entry.pfnRewriteGeoreferenceBoxes : entry.pfnWriteRegistrationFields;
    CError error;
    if (!bFilled)
        error = CError(QRX_ERROR_OUT_OF_MEMORY);
    else
        error = pfnWrite != nullptr ? pfnWrite(file, edit) : Unsupported();
    // The edit's strings are released on every path, including a failed fill.
    QRXMemFree(edit.szDatum);
    QRXMemFree(edit.szProjection);
    return error;
}

// ---- Statistics, file metadata, coefficients ----------------------------------------------------

CError CView::GetStatistics(QRXFileStatistics** ppStatistics)
{
    CMutexLock hold(&m_PublicLock);
    if (ppStatistics == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppStatistics = nullptr;
    // The output was already cleared, so a file without statistics gives success with a null
    // result, not an error.
    if (CheckFeatureSupported(kStatisticsFeature).Failed())
        return CError();
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // A kind without a statistics getter also gives success with a null result.
    return pEntry->pfnGetStatistics ? pEntry->pfnGetStatistics(*GetFile(), ppStatistics) : CError();
}

CError CView::GetRPCData(QRXRPCData** ppRpc)
{
    CMutexLock hold(&m_PublicLock);
    if (ppRpc == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppRpc = nullptr;
    // As with statistics, an unsupported file gives success with a null RPC record.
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
    // Unlike the getters, the setters return the feature check's error.
    if (CError check = CheckFeatureSupported(kStatisticsFeature); check.Failed())
        return check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // A kind without a statistics setter still reports success.
    return pEntry->pfnSetStatistics ? pEntry->pfnSetStatistics(*GetFile(), pStatistics) : CError();
}

CError CView::SetFileMetaData(const QRXFileMetaData* pMetaData)
{
    CMutexLock hold(&m_PublicLock);
    if (pMetaData == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, "", CWideText());
    // File metadata is gated by the statistics feature.
    if (CError check = CheckFeatureSupported(kStatisticsFeature); check.Failed())
        return check;
    const SDK::SFormatEntry* pEntry = EntryOf(GetFile());
    // Without a setter nothing is written and success is returned, leaving the view's copy as it
    // was.
    if (pEntry->pfnSetFileMetaData == nullptr)
        return CError();
    CError error = pEntry->pfnSetFileMetaData(*GetFile(), pMetaData);
    if (!error.Failed()) {
        // The view's own copy shows what the file now holds.
        QRXFileMetaData* pCopy = nullptr;
        // The old copy is freed only once a new copy exists. If copying fails, the old one stays
        // and the write's status is still returned.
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
    // There is no feature check here. pAfter goes to the finder as is, and a missing file or
    // finder gives null.
    return pEntry != nullptr && pEntry->pfnFindBox ? pEntry->pfnFindBox(*GetFile(), nType, pAfter) : nullptr;
}

}  // namespace QRX
