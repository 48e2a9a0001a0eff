/*
 * Plugs the JPEG 2000 file class into the per-kind format registry. It supplies makers for file
 * and view-reader objects, and query, metadata and editing callbacks that each downcast the
 * generic SDK::CFileBase to CFile before forwarding. A file of any other class gets a neutral
 * answer instead of a call: false, nullptr, an empty CError or an unsupported-type error.
 * RegisterJP2Format reads the registry's current kind-2 entry, lets FillJP2FormatEntry overwrite
 * the fields handled here and stores it back. It then installs the projection-data services and
 * the start-up and shutdown hooks.
 */
#include "jp2/register_jp2.h"

#include <new>

#include "jp2/file/jp2_edit_info.h"
#include "jp2/file/jp2_file.h"
#include "jp2/geo/epsg.h"
#include "jp2/geo/gdt_services.h"
#include "jp2/reader/jp2_reader.h"
#include "runtime/neighbour_services.h"
#include "view/format_registry.h"

namespace QRX::JP2 {

namespace {

// Registry kind this file type occupies; the same value is used to read the entry and to write it
// back.
constexpr int32_t kKindJP2 = 2;

// nothrow new yields nullptr rather than throwing when allocation fails, and that null is what the
// registry receives.
SDK::CFileBase* MakeFile()
{
    return new (std::nothrow) CFile();
}

CView::CReaderBase* MakeReader(CView& view)
{
    return new (std::nothrow) CReader(&view);
}

// Copies main-header values into the view's parameter struct: the SIZ and COD markers, the first
// component's sampling and the comment texts. For a non-CFile, or a header not yet flagged valid,
// it returns false and leaves values untouched.
bool GetJP2HeaderValues(SDK::CFileBase& file, SDK::SJP2HeaderValues& values)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    if (pFile == nullptr || !pFile->JPC::CMainHeader::m_bValid.load(std::memory_order_acquire))
        return false;
    const JPC::CSIZMarker& siz = pFile->m_SIZ;
    const JPC::CCODMarker& cod = pFile->m_COD;
    values.bHasSizeMarker = siz.m_bValid;
    values.bHasCodingStyle = cod.m_bValid;
    values.nLayers = cod.m_nLayers;
    values.nTransformation = cod.m_CodingStyle.m_eTransform;
    values.nProfile = siz.m_nRsiz;
    values.nTilesX = siz.GetNumXTiles();
    values.nTilesY = siz.GetNumYTiles();
    values.nTileWidth = static_cast<int32_t>(siz.m_nXTsiz);
    values.nTileHeight = static_cast<int32_t>(siz.m_nYTsiz);
    values.nLevels = cod.m_CodingStyle.m_nLevels;
    values.nProgression = cod.m_ProgressionOrder.m_eOrder;
    values.nStyle = cod.m_nScod;
    values.bPrecinctsSignalled = cod.HasPrecincts();
    values.precinctSizes = cod.m_CodingStyle.m_vPrecinctSizes;
    values.nCodeBlockWidthExponent = cod.m_CodingStyle.m_nXcb;
    values.nCodeBlockHeightExponent = cod.m_CodingStyle.m_nYcb;
    // Cleared before filling so a reused struct does not keep depths from an earlier file; the
    // sampling factors below are left as they were when there are no components.
    values.componentBitDepths.clear();
    for (const auto& component : siz.m_vComponents)
        values.componentBitDepths.push_back(component.m_nDepth);
    if (!siz.m_vComponents.empty()) {
        values.nSamplingX = siz.m_vComponents[0].m_nXRsiz;
        values.nSamplingY = siz.m_vComponents[0].m_nYRsiz;
    }
    values.comments.clear();
    std::vector<JPC::CCOMMarker> comments;
    // A failed comment read is not an error: the header values stand and the comment list stays
    // empty. Comments whose text is null are skipped.
    if (!pFile->GetComments(comments).Failed()) {
        for (const JPC::CCOMMarker& comment : comments) {
            if (comment.GetText() != nullptr)
                values.comments.emplace_back(comment.GetText());
        }
    }
    return true;
}

SDK::CBox* FindUUIDBox(SDK::CFileBase& file, const UUID& id, SDK::CBox* pAfter)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    return pFile ? pFile->FindUUIDBox(id, pAfter) : nullptr;
}

SDK::CBox* FindXMLBox(SDK::CFileBase& file, SDK::CBox* pAfter)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    return pFile ? pFile->FindXMLBox(pAfter) : nullptr;
}

// The return says whether the question applied to this file; bExists is written only when it did.
bool HasGMLBox(SDK::CFileBase& file, bool& bExists)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    if (pFile == nullptr)
        return false;
    bExists = pFile->HasGMLBox();
    return true;
}

// ---- Metadata of the open file, and editing by name ----

// A registry call on the file's member; a file of another class answers 0 with nothing.
template <auto Member, class... Args>
CError OnJP2File(SDK::CFileBase& file, Args... args)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    return pFile ? (pFile->*Member)(args...) : CError();
}

SDK::CBox* FindBox(SDK::CFileBase& file, uint32_t nType, SDK::CBox* pAfter)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    // The qualified name calls the CJP2Boxes base's FindBox, so a FindBox declared in CFile itself
    // is not the one used.
    return pFile ? pFile->CJP2Boxes::FindBox(nType, pAfter) : nullptr;
}

// The view's commit of GeoTIFF keys on an open file: its own stream names the file to rewrite.
CError RewriteOpenFileGeoreference(SDK::CFileBase& file, const QRXEditInfo& info)
{
    auto* pFile = dynamic_cast<CFile*>(&file);
    // A file without a stream cannot be rewritten in place and reports an unsupported file type.
    if (pFile == nullptr || pFile->GetStream() == nullptr)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    return pFile->RewriteGeoreferenceBoxes(*pFile->GetStream(), info);
}

// JPEG 2000 files have no format versions to choose an editor by.
CError EditWriteInfoByName(const CWideText& name, const QRXEditInfo& info, uint32_t /*nVersion*/,
                           QRXEditProgressCallback /*pfnProgress*/, QRXEditCancelCallback /*pfnCancel*/,
                           void* /*pValue*/)
{
    // The version, the progress and cancel callbacks and the user value are dropped; only the name
    // and the edit info reach EditWriteInfo.
    return EditWriteInfo(name, info);
}

// Custom EPSG mappings from the configuration reach the tables while the toolkit runs.
void SetEPSGMappingHook()
{
    (void)QRX::detail::SetEPSGMappingHandler(&GDT::AddEPSGMappings);
}

// Removes the mapping handler at shutdown, so the tables no longer receive configuration mappings.
void ClearEPSGMappingHook()
{
    (void)QRX::detail::SetEPSGMappingHandler(nullptr);
}

}  // namespace

void FillJP2FormatEntry(SDK::SFormatEntry& entry)
{
    entry.pfnMakeFile = MakeFile;
    entry.pfnMakeReader = MakeReader;
    entry.pfnGetJP2HeaderValues = GetJP2HeaderValues;
    entry.pfnFindUUIDBox = FindUUIDBox;
    entry.pfnFindXMLBox = FindXMLBox;
    entry.pfnHasGMLBox = HasGMLBox;
    // OnJP2File is instantiated with each member's argument type, so the registry sees a plain
    // function taking the file and that one argument.
    entry.pfnGetStatistics = OnJP2File<&CFile::GetStatistics, QRXFileStatistics**>;
    entry.pfnSetStatistics = OnJP2File<&CFile::SetStatistics, const QRXFileStatistics*>;
    entry.pfnSetFileMetaData = OnJP2File<&CFile::SetFileMetaData, const QRXFileMetaData*>;
    entry.pfnGetRPCData = OnJP2File<&CFile::GetRPCData, QRXRPCData**>;
    entry.pfnSetRPCData = OnJP2File<&CFile::SetRPCData, const QRXRPCData*>;
    entry.pfnFindBox = FindBox;
    entry.pfnRewriteGeoreferenceBoxes = RewriteOpenFileGeoreference;
    entry.pfnReadEditInfo = ReadEditInfo;
    entry.pfnEditWriteInfo = EditWriteInfoByName;
}

bool RegisterJP2Format()
{
    // The existing entry is read first so that fields this file type does not answer keep what
    // other registrations put there.
    SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(kKindJP2);
    FillJP2FormatEntry(entry);
    SDK::SGDTServices services;
    GDT::FillGDTServices(services);
    // The && chain stops at the first step that fails, leaving earlier steps in effect and
    // skipping the rest; the result is true only when all seven steps succeed.
    return SDK::CFormatRegistry::SetEntry(kKindJP2, entry) && SDK::CFormatRegistry::SetGDTServices(services) &&
           SDK::CFormatRegistry::AddStartupHook(SDK::EStartupStep::StreamAndJP2Hooks, &CFile::StaticInit) &&
           SDK::CFormatRegistry::AddStartupHook(SDK::EStartupStep::StreamAndJP2Hooks, &SetEPSGMappingHook) &&
           SDK::CFormatRegistry::AddShutdownHook(SDK::EShutdownStep::JP2Hook, &CFile::StaticShutdown) &&
           SDK::CFormatRegistry::AddShutdownHook(SDK::EShutdownStep::EPSGRelease, &ClearEPSGMappingHook) &&
           SDK::CFormatRegistry::AddShutdownHook(SDK::EShutdownStep::EPSGRelease, &GDT::CEPSG::Release);
}

}  // namespace QRX::JP2
