/*
 * Fills the kind-1 format registry entry with everything the view layer asks of a VAV file: makers
 * for the file, reader, writer, updater and opacity view, plus metadata, GeoTIFF, statistics, RPC,
 * box and registration accessors. Each accessor uses dynamic_cast to find a CFile. For anything
 * else it returns a neutral answer (QRX_ERROR_NONE, an empty CError or null), except box writing
 * and registration, which report an unsupported file type. RegisterVavFormat writes the entry
 * back, installs a GeoTIFF key store for views without a file, and adds the noise table's shutdown
 * hook. The && chain stops at the first false.
 */
#include "vav/registry/register_vav.h"

#include <algorithm>
#include <new>

#include "runtime/file_stream.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/noise_table.h"
#include "vav/file/edit_info.h"
#include "vav/file/registration_edit.h"
#include "vav/file/vav_file.h"
#include "vav/view/vav_opacity_view.h"
#include "vav/view/vav_reader.h"
#include "vav/writer/vav_updater.h"
#include "vav/writer/vav_writer.h"
#include "view/format_registry.h"

namespace QRX::VAV {

namespace {

constexpr int32_t kKindVav = 1;
// Strips of a large view are at most this high, so that every strip view is served directly.
constexpr int32_t kMaxStripHeight = 6000;

const QmfLevel* TopOf(SDK::CFileBase& file)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    return pFile ? pFile->GetTopLevel() : nullptr;
}

SDK::CFileBase* MakeFile()
{
    return new (std::nothrow) CFile();
}

// The view's strip height: one block row, at most kMaxStripHeight lines.
int32_t GetBlockHeight(SDK::CFileBase& file)
{
    const QmfLevel* pTop = TopOf(file);
    // For example, a block height of 8192 gives 6000 and 256 gives 256; a file that is not VAV, or
    // has no top level, gives 64.
    return pTop ? std::min<int32_t>(pTop->nBlockHeight, kMaxStripHeight) : 64;
}

CView::CReaderBase* MakeReader(CView& view)
{
    // Plain new: an allocation failure throws here instead of returning null as the other makers
    // do.
    return new CReader(&view);
}

CView* MakeOpacityView()
{
    return new (std::nothrow) CVAVOpacityView();
}

bool OpenAppendedOpacity(CView& opacityView, SDK::CFileBase& file, bool bProgressive, CError& error)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    auto* pView = dynamic_cast<CVAVOpacityView*>(&opacityView);
    // False only when no attempt can be made: the file is not VAV, it has no opacity file, or the
    // view is not a VAV opacity view.
    if (pFile == nullptr || pFile->GetOpacityFile() == nullptr || pView == nullptr)
        return false;
    // The main view is not known here; the reader that asked for the opacity view sets it.
    error = pView->OpenOverFile(nullptr, pFile->GetOpacityFile(), bProgressive);
    // True means the open was attempted; its outcome is left in error.
    return true;
}

bool GetBlockSize(SDK::CFileBase& file, int32_t& nWidth, int32_t& nHeight)
{
    const QmfLevel* pTop = TopOf(file);
    if (!pTop)
        return false;
    nWidth = pTop->nBlockWidth;
    nHeight = pTop->nBlockHeight;
    return true;
}

bool GetStoredOverlap(SDK::CFileBase& file, int32_t& nOverlap)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    if (!pFile || !pFile->GetTopLevel())
        return false;
    // Files of the header format store no overlap.
    nOverlap = pFile->IsBoxFormat() ? pFile->GetEdgeValue() : 0;
    return true;
}

bool GetBackgroundValues(SDK::CFileBase& file, std::vector<double>& values)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    if (!pFile || !pFile->IsBoxFormat() || pFile->GetFillValues().empty())
        return false;
    values.assign(pFile->GetFillValues().begin(), pFile->GetFillValues().end());
    return true;
}

// ---- Metadata of the open file ----
// The file object behind a view of this kind; null for anything else.
CFile* VavOf(SDK::CFileBase& file)
{
    return dynamic_cast<CFile*>(&file);
}

// ---- What the streams ask of a streamed file ----
bool IsOwnFile(SDK::CFileBase& file)
{
    return VavOf(file) != nullptr;
}

void SetOpacityFile(SDK::CFileBase& file, SDK::CFileBase* pOpacityFile)
{
    CFile* pFile = VavOf(file);
    auto* pOpacity = dynamic_cast<CFile*>(pOpacityFile);
    // The opacity file is the file's from here on, so one that cannot become it is deleted.
    if (pFile == nullptr || (pOpacityFile != nullptr && pOpacity == nullptr)) {
        delete pOpacityFile;
        return;
    }
    // A null opacity file reaches here as well and is passed on as null.
    pFile->SetOpacityFile(pOpacity);
}

bool HasDroppedBlock(SDK::CFileBase& file, uint32_t nBlock)
{
    CFile* pFile = VavOf(file);
    CFile::CBlockReadAccessor acc;
    // True only for a block whose entry exists but has no data; a block that was never found
    // answers false.
    return pFile != nullptr && pFile->FindBlock(acc, nBlock) && acc->GetData() == nullptr;
}

QRXError GetGeotiffKeyList(SDK::CFileBase& file, uint32_t** ppList, uint32_t& nCount)
{
    CFile* pFile = VavOf(file);
    // A file that is not VAV reports success without touching ppList or nCount.
    return pFile ? pFile->GetGeotiffBox().GetKeyList(ppList, nCount) : QRX_ERROR_NONE;
}

QRXError GetGeotiffKey(SDK::CFileBase& file, uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->GetGeotiffBox().GetKey(nKey, pValue, nIndex, nCount) : QRX_ERROR_NONE;
}

QRXError GetGeotiffTag(SDK::CFileBase& file, uint32_t nTag, uint32_t& nCount, double** ppValues)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->GetGeotiffBox().GetTag(nTag, nCount, ppValues) : QRX_ERROR_NONE;
}

QRXError SetGeotiffKey(SDK::CFileBase& file, uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue,
                       const void* pValues)
{
    CFile* pFile = VavOf(file);
    // The setter returns a CError, whose code is passed back as the plain QRXError.
    return pFile ? pFile->SetGeotiffKey(nKey, eType, nCount, nValue, pValues).GetCode() : QRX_ERROR_NONE;
}

QRXError SetGeotiffTag(SDK::CFileBase& file, uint32_t nTag, uint32_t nCount, const double* pValues)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->SetGeotiffTag(nTag, nCount, pValues).GetCode() : QRX_ERROR_NONE;
}

CError WriteEditedBoxes(SDK::CFileBase& file)
{
    CFile* pFile = VavOf(file);
    // Unlike the other accessors, a file that is not VAV is reported as an unsupported type here.
    return pFile ? pFile->WriteEditedBoxes() : CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

CError GetStatistics(SDK::CFileBase& file, QRXFileStatistics** ppStatistics)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->GetFileStatistics(ppStatistics) : CError();
}

CError SetStatistics(SDK::CFileBase& file, const QRXFileStatistics* pStatistics)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->SetFileStatistics(pStatistics) : CError();
}

CError SetFileMetaData(SDK::CFileBase& file, const QRXFileMetaData* pMetaData)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->SetFileMetaData(pMetaData) : CError();
}

CError GetRPCData(SDK::CFileBase& file, QRXRPCData** ppRpc)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->GetRPCData(ppRpc) : CError();
}

CError SetRPCData(SDK::CFileBase& file, const QRXRPCData* pRpc)
{
    CFile* pFile = VavOf(file);
    return pFile ? pFile->SetRPCData(pRpc) : CError();
}

SDK::CBox* FindBox(SDK::CFileBase& file, uint32_t nType, SDK::CBox* pAfter)
{
    CFile* pFile = VavOf(file);
    // A file without a stream has no boxes to search, so null.
    return pFile && pFile->GetStream() ? pFile->FindBox(nType, pAfter) : nullptr;
}

// The registration block of an open version 2 file, journalled. Versions 0 and 1 keep their level
// records where it would go, and streamed files have no bytes here to write: 120 before anything is
// written.
CError WriteOpenFileRegistration(SDK::CFileBase& file, const QRXEditInfo& info)
{
    CFile* pFile = VavOf(file);
    const QmfLevel* pTop = pFile != nullptr ? pFile->GetTopLevel() : nullptr;
    // Streams that are not local file streams fail the cast and leave the path empty, which the
    // test below rejects.
    auto* pStream = pFile != nullptr ? dynamic_cast<CFileIOStream*>(pFile->GetStream()) : nullptr;
    const std::string path = pStream != nullptr ? pStream->LocalPath() : std::string();
    if (pTop == nullptr || pFile->IsBoxFormat() || pTop->nVersion != 2 || path.empty())
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "QRX::CView::CommitGeotiffKeys",
                      CWideText(u"Only local version 2 files keep their registration in the header."));
    // Edits the registration by reopening the file at its path, not through the open stream.
    return EditRegistrationAt(path, info);
}

CError GetVavFileVersion(const CWideText& name, uint32_t& nVersion)
{
    return GetFileVersion(name, nVersion);
}

// ---- The view's GeoTIFF key store: a GeoTIFF box that never reaches a file ----
GeotiffTagBox& StoreOf(void* pStore)
{
    // pStore must come from pfnMake below; the cast is unchecked.
    return *static_cast<GeotiffTagBox*>(pStore);
}

SDK::SGeotiffStoreServices GeotiffStoreServices()
{
    SDK::SGeotiffStoreServices services;
    // nothrow: the registry gets null when the store cannot be made.
    services.pfnMake = []() -> void* { return new (std::nothrow) GeotiffTagBox(); };
    // Frees stores made by pfnMake; deleting a null store does nothing.
    services.pfnFree = [](void* pStore) { delete static_cast<GeotiffTagBox*>(pStore); };
    services.pfnSetFileInfo = [](void* pStore, const QRXFileInfo& info) { return StoreOf(pStore).SetFileInfo(info); };
    services.pfnGetFileInfo = [](void* pStore, QRXFileInfo& info) { return StoreOf(pStore).GetFileInfo(info); };
    services.pfnGetKeyList = [](void* pStore, uint32_t** ppList, uint32_t& nCount) {
        return StoreOf(pStore).GetKeyList(ppList, nCount);
    };
    services.pfnGetKey = [](void* pStore, uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount) {
        return StoreOf(pStore).GetKey(nKey, pValue, nIndex, nCount);
    };
    services.pfnGetTag = [](void* pStore, uint32_t nTag, uint32_t& nCount, double** ppValues) {
        return StoreOf(pStore).GetTag(nTag, nCount, ppValues);
    };
    services.pfnSetKey = [](void* pStore, uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue,
                            const void* pValues) { return StoreOf(pStore).SetKey(nKey, eType, nCount, nValue, pValues); };
    services.pfnSetTag = [](void* pStore, uint32_t nTag, uint32_t nCount, const double* pValues) {
        return StoreOf(pStore).SetTag(nTag, nCount, pValues);
    };
    return services;
}

}  // namespace

// Only these fields are overwritten; the entry's other fields keep the values they had.
void FillVavFormatEntry(SDK::SFormatEntry& entry)
{
    entry.pfnWriteRegistrationFields = WriteOpenFileRegistration;
    entry.pfnGetFileVersion = GetVavFileVersion;
    entry.pfnReadEditInfo = ReadEditInfo;
    entry.pfnEditWriteInfo = EditWriteInfo;
    entry.pfnGetGeotiffKeyList = GetGeotiffKeyList;
    entry.pfnGetGeotiffKey = GetGeotiffKey;
    entry.pfnGetGeotiffTag = GetGeotiffTag;
    entry.pfnSetGeotiffKey = SetGeotiffKey;
    entry.pfnSetGeotiffTag = SetGeotiffTag;
    entry.pfnWriteEditedBoxes = WriteEditedBoxes;
    entry.pfnGetStatistics = GetStatistics;
    entry.pfnSetStatistics = SetStatistics;
    entry.pfnSetFileMetaData = SetFileMetaData;
    entry.pfnGetRPCData = GetRPCData;
    entry.pfnSetRPCData = SetRPCData;
    entry.pfnFindBox = FindBox;
    entry.pfnMakeFile = MakeFile;
    entry.pfnGetCacheUsage = GetCacheUsage;
    entry.pfnGetBlockHeight = GetBlockHeight;
    entry.pfnGetBlockSize = GetBlockSize;
    entry.pfnGetStoredOverlap = GetStoredOverlap;
    entry.pfnGetBackgroundValues = GetBackgroundValues;
    entry.pfnMakeReader = MakeReader;
    entry.pfnMakeWriter = MakeVavWriter;
    entry.pfnMakeUpdater = MakeVavUpdater;
    entry.pfnMakeOpacityView = MakeOpacityView;
    entry.pfnOpenAppendedOpacity = OpenAppendedOpacity;
    entry.pfnIsOwnFile = IsOwnFile;
    entry.pfnSetOpacityFile = SetOpacityFile;
    entry.pfnHasDroppedBlock = HasDroppedBlock;
}

bool RegisterVavFormat()
{
    // Starts from the current entry so that fields set elsewhere survive.
    SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(kKindVav);
    FillVavFormatEntry(entry);
    // The store services are installed only after the entry is set, and the shutdown hook only
    // after both succeed.
    return SDK::CFormatRegistry::SetEntry(kKindVav, entry) &&
           SDK::CFormatRegistry::SetGeotiffStoreServices(GeotiffStoreServices()) &&
           SDK::CFormatRegistry::AddShutdownHook(SDK::EShutdownStep::NoiseTableFree, &FreeNoiseTable);
}

}  // namespace QRX::VAV
