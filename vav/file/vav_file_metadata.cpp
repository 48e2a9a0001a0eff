// The metadata of a version 3 VAV file as the file object keeps it: getters, validating setters that
// mark the boxes they change, and the rewrite of the changed boxes through an in-place edit with a
// rollback journal, so that no failure or kill leaves a half-written file.

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>

#include "jp2/boxes/free_type.h"
#include "jp2/boxes/metadata_boxes.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/safe_rewrite.h"
#include "runtime/safe_rewrite_stream.h"
#include "runtime/thread_error.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/metadata_boxes.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"
#include "view/acquisition_date.h"
#include "view/file_info.h"
#include "view/metadata_records.h"

namespace QRX::VAV {

namespace {

// Location text attached to the errors that the in-place write and its stream edit return.
constexpr const char* kWriteLocation = "QRX::VAV::CFile::WriteEditedBoxes";

// Records the text as the thread's error for an invalid parameter and returns that same code, so a
// setter can refuse input in one statement.
CError Refuse(const std::string& text)
{
    QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, text.c_str());
    return CError(QRX_ERROR_INVALID_PARAMETER);
}

// The registration that says "held only in GeoTIFF keys and tags".
void SetCustomRegistration(QRXFileInfo& info)
{
    // Both names must be non-null and exactly "CUSTOM" (a case-sensitive compare) for the record
    // to count as already marked; then nothing is freed or reset, so repeated GeoTIFF edits leave
    // the record as it stands.
    const bool bCustom = info.szDatum != nullptr && info.szProjection != nullptr &&
                         std::strcmp(info.szDatum, "CUSTOM") == 0 && std::strcmp(info.szProjection, "CUSTOM") == 0;
    if (bCustom)
        return;
    // Otherwise the old names are freed and replaced by duplicates, and origin, cell sizes and
    // rotation are zeroed, since the registration is now held only in the GeoTIFF box.
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    info.szDatum = QRXStrDup("CUSTOM");
    info.szProjection = QRXStrDup("CUSTOM");
    info.fOriginX = info.fOriginY = 0.0;
    info.fCellIncrementX = info.fCellIncrementY = 0.0;
    info.fCWRotationDegrees = 0.0;
    info.eCellUnits = static_cast<QRXCellSizeUnits>(4);
}

// True only when the band index is in range and that band's description matches "AllOpacity"
// ignoring case; a missing band table or a missing description gives false.
bool IsOpacityBand(const QRXFileInfo& info, uint32_t nBand)
{
    return info.pBandInfo != nullptr && nBand < info.nBands && info.pBandInfo[nBand].szDescription != nullptr &&
           strcasecmp(info.pBandInfo[nBand].szDescription, "AllOpacity") == 0;
}

// Where a box stands, so that a failed rewrite can put every box back as the file still has it.
struct SBoxPlace {
    // Points at the live box that Restore writes back into, so the box must outlive the snapshot.
    SDK::CBox* pBox;
    int64_t nBoxOffset;
    uint64_t nBoxLength;
    int64_t nDataOffset;
    int64_t nDataLength;
    // Together with bPresent, decides in WriteBoxInPlace whether the box is rewritten at its
    // offset or appended at the end.
    bool bValid;
    bool bPresent;
    uint32_t nType;
};

// Copies every position field and flag of the box, so that Restore can bring it back exactly.
SBoxPlace PlaceOf(SDK::CBox& box)
{
    return {&box, box.m_nBoxOffset, box.m_nBoxLength, box.m_nDataOffset, box.m_nDataLength, box.m_bValid,
            box.m_bPresent, box.m_nType};
}

// Writes the snapshot back into the box field by field; the file itself is not touched.
void Restore(const SBoxPlace& place)
{
    SDK::CBox& box = *place.pBox;
    box.m_nBoxOffset = place.nBoxOffset;
    box.m_nBoxLength = place.nBoxLength;
    box.m_nDataOffset = place.nDataOffset;
    box.m_nDataLength = place.nDataLength;
    box.m_bValid = place.bValid;
    box.m_bPresent = place.bPresent;
    box.m_nType = place.nType;
}

}  // namespace

// Takes the parsed record from the metadata box, freeing the one the file info held; if nothing
// was parsed, the existing record stays. Clearing the edit bits makes boxes just read count as
// unchanged.
void CFile::AdoptMetadataBoxes()
{
    if (QRXFileMetaData* pMetaData = GetFileMetaDataBox().TakeParsed()) {
        (void)QRXmetaFreeFileMetaData(m_FileInfo.pMetaData);
        m_FileInfo.pMetaData = pMetaData;
    }
    GetStatisticsBox().SetBitDepth(m_FileInfo.nBitDepth);
    m_nEditedBoxes = 0;
}

// ---- Getters ------------------------------------------------------------------------------------

CError CFile::GetFileStatistics(QRXFileStatistics** ppStatistics)
{
    // The out pointer must be non-null and must point at null, so that a caller's earlier record
    // is never overwritten.
    if (ppStatistics == nullptr || *ppStatistics != nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    // Preference order is the version 2 statistics box, then the older statistics box, then what a
    // server sent; with none of them held, the call succeeds and leaves *ppStatistics null.
    const QRXFileStatistics* pHeld = GetStatisticsV2Box().GetStatistics();
    if (pHeld == nullptr)
        pHeld = GetStatisticsBox().GetStatistics();
    if (pHeld == nullptr)
        pHeld = m_pServerStatistics;
    // The caller gets its own copy, so the held record stays with the box or the file.
    return pHeld != nullptr ? CError(QRXmetaCopyStatistics(ppStatistics, pHeld)) : CError();
}

CError CFile::GetRPCData(QRXRPCData** ppRpc)
{
    if (ppRpc == nullptr || *ppRpc != nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    // The RPC box is preferred over the server's record; having no record at all is success with a
    // null result.
    const QRXRPCData* pHeld = GetRPCDataBox().GetRPCData();
    if (pHeld == nullptr)
        pHeld = m_pServerRpc;
    return pHeld != nullptr ? CError(QRXmetaCopyRpcData(ppRpc, pHeld)) : CError();
}

// ---- Setters ------------------------------------------------------------------------------------

CError CFile::SetFileStatistics(const QRXFileStatistics* pStatistics)
{
    // The band statistics array must be present, because each band's bucket count is checked
    // below.
    if (pStatistics == nullptr || pStatistics->pBandStats == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    const uint32_t nBands = m_FileInfo.nBands;
    // When the last band is the opacity band, the statistics must cover one band fewer: a
    // four-band file with opacity takes three. Otherwise the count must equal the file's band
    // count.
    if (nBands > 0 && IsOpacityBand(m_FileInfo, nBands - 1)) {
        if (pStatistics->nBandCount != nBands - 1)
            return Refuse(": Statistics cannot be set on an opacity band.");
    } else if (pStatistics->nBandCount != nBands) {
        return Refuse(": Band number should be the same as current file.");
    }
    // 2^depth in 64 bits: a 32-bit depth must not wrap to 1.
    const uint64_t nLimit = uint64_t{1} << (m_FileInfo.nBitDepth % 64);
    // Each band's bucket count is capped by 2^depth; for an 8-bit file, 256 buckets pass and 257
    // are refused, with the band number named.
    for (uint32_t b = 0; b < pStatistics->nBandCount; ++b) {
        if (pStatistics->pBandStats[b].nHistBucketCount > nLimit)
            return Refuse(": Histogram bucket count should be in range from 0 to " + std::to_string(nLimit) +
                          ". Band number: " + std::to_string(b));
    }
    // Validation comes first, so a refused record never reaches the box and sets no edit bit.
    const QRXError eError = GetStatisticsV2Box().SetStatistics(pStatistics);
    if (eError != QRX_ERROR_NONE)
        return CError(eError);
    // Marking the box present makes it part of the file when the edited boxes are written.
    GetStatisticsV2Box().m_bPresent = true;
    m_nEditedBoxes |= kEditedStatistics;
    return CError();
}

CError CFile::SetFileMetaData(const QRXFileMetaData* pMetaData)
{
    // A null record is accepted as nothing to do, whereas the statistics and RPC setters refuse
    // null.
    if (pMetaData == nullptr)
        return CError();
    if (const QRXError eError = QRX::detail::TakeFileMetaData(m_FileInfo, pMetaData); eError != QRX_ERROR_NONE)
        return CError(eError);
    GetFileMetaDataBox().m_bPresent = true;
    m_nEditedBoxes |= kEditedMetaData;
    return CError();
}

CError CFile::SetRPCData(const QRXRPCData* pRpc)
{
    if (pRpc == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    // The whole RPC record is checked before the box takes it.
    if (!QRX::detail::IsValidRPCData(*pRpc))
        return Refuse(": RPC parameters are invalid.");
    if (const QRXError eError = GetRPCDataBox().SetRPCData(pRpc); eError != QRX_ERROR_NONE)
        return CError(eError);
    // Only the edit bit is set here; the record reaches the file on the next WriteEditedBoxes.
    m_nEditedBoxes |= kEditedRpc;
    return CError();
}

// Any GeoTIFF key or tag change marks the registration CUSTOM. This happens in the file's own
// record and, when the level tree holds a separate record, in that one too, so both report the
// same.
void CFile::MarkGeoreferenceEdited()
{
    SetCustomRegistration(m_FileInfo);
    if (m_pLevelTree != nullptr && m_pLevelTree->pFileInfo != nullptr && m_pLevelTree->pFileInfo != &m_FileInfo)
        SetCustomRegistration(*m_pLevelTree->pFileInfo);
    GetGeotiffBox().m_bPresent = true;
    m_nEditedBoxes |= kEditedGeoreference;
}

CError CFile::SetGeotiffKey(uint32_t nKey, int32_t eType, int32_t nCount, uint32_t nValue, const void* pValues)
{
    // The box validates and stores the key; on failure nothing is marked.
    const QRXError eError = GetGeotiffBox().SetKey(nKey, eType, nCount, nValue, pValues);
    if (eError != QRX_ERROR_NONE)
        return CError(eError);
    MarkGeoreferenceEdited();
    return CError();
}

CError CFile::SetGeotiffTag(uint32_t nTag, uint32_t nCount, const double* pValues)
{
    const QRXError eError = GetGeotiffBox().SetTag(nTag, nCount, pValues);
    if (eError != QRX_ERROR_NONE)
        return CError(eError);
    MarkGeoreferenceEdited();
    return CError();
}

// ---- Writing ------------------------------------------------------------------------------------

CError CFile::WriteBoxInPlace(SDK::CBox& box, CIOStream& stream)
{
    // A box that was read from the file is overwritten at its own offset; any other box is
    // appended at the stream's end (seek origin 2).
    const bool bInFile = box.m_bValid && box.m_bPresent;
    if (!(bInFile ? stream.Seek(box.m_nBoxOffset, 0) : stream.Seek(0, 2)))
        return stream.GetError();
    return box.UnParse(this, stream);
}

CError CFile::WriteBoxesThrough(CIOStream& stream)
{
    // The boxes are written in a fixed order: georeference, metadata, version 2 statistics, RPC.
    // Only boxes whose bit is set are written, and the first failure stops the rest;
    // EditStreamInPlace then aborts the edit.
    const std::pair<uint32_t, SDK::CBox*> boxes[] = {{kEditedGeoreference, &GetGeotiffBox()},
                                                     {kEditedMetaData, &GetFileMetaDataBox()},
                                                     {kEditedStatistics, &GetStatisticsV2Box()},
                                                     {kEditedRpc, &GetRPCDataBox()}};
    for (const auto& [nBit, pBox] : boxes) {
        if ((m_nEditedBoxes & nBit) == 0)
            continue;
        CError error = WriteBoxInPlace(*pBox, stream);
        if (error.Failed())
            return error;
    }
    return CError();
}

CError CFile::WriteEditedBoxes()
{
    // The file's mutex is held across the snapshot, the write and any restore.
    CMutexLock hold(static_cast<CMutex*>(this));
    // On an editable file with no edits, the call is done at once. A non-editable file goes on, so
    // that EditStreamInPlace returns its unsupported-type error.
    if (m_nEditedBoxes == 0 && IsEditableBoxFile())
        return CError();

    // Boxes move while they are written; a failed edit leaves the file as it was, and so must they.
    std::vector<SBoxPlace> places;
    // The snapshot covers five boxes, including the older statistics box, which WriteBoxesThrough
    // does not write.
    for (SDK::CBox* pBox : {static_cast<SDK::CBox*>(&GetGeotiffBox()), static_cast<SDK::CBox*>(&GetFileMetaDataBox()),
                            static_cast<SDK::CBox*>(&GetStatisticsBox()), static_cast<SDK::CBox*>(&GetStatisticsV2Box()),
                            static_cast<SDK::CBox*>(&GetRPCDataBox())})
        places.push_back(PlaceOf(*pBox));
    // The writes run inside the in-place edit. On failure, every box's offsets and flags go back
    // to their snapshot, matching the file that the rollback left.
    CError error = EditStreamInPlace([this](CIOStream& stream) { return WriteBoxesThrough(stream); });
    if (error.Failed()) {
        for (const SBoxPlace& place : places)
            Restore(place);
    }
    return error;
}

bool CFile::IsEditableBoxFile()
{
    CIOStream* pStream = GetStream();
    // A file is editable only with an open stream, the box format, and a stream that is not a
    // packet stream.
    return pStream != nullptr && m_bBoxFormat && !pStream->IsPacketStream();
}

CError CFile::EditStreamInPlace(const std::function<CError(CIOStream&)>& write)
{
    CIOStream* pStream = GetStream();
    // Files without boxes have nowhere to put them; writing at their offsets would damage the levels.
    if (!IsEditableBoxFile())
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, kWriteLocation,
                      CWideText(u"The file type or version is not supported to allow the operation."));

    // Only a file stream can give a local path; any other stream leads to an empty path.
    auto* pFileStream = dynamic_cast<CFileIOStream*>(pStream);
    const std::string path = pFileStream != nullptr ? pFileStream->LocalPath() : std::string();
    if (path.empty())
        return write(*pStream);  // a stream that is no local file (memory) has no original on disk to keep

    // Begin starts the journaled edit on the local path; on failure, its text is taken from the
    // thread error.
    QRX::detail::InPlaceEdit edit;
    if (const QRXError eBegin = edit.Begin(path); eBegin != QRX_ERROR_NONE)
        return CError(eBegin, kWriteLocation, CWideText(QRXThreadErrorText(eBegin)));
    // Writes go through the edit stream rather than the file's stream, so the original bytes stay
    // recoverable until the commit.
    CInPlaceEditStream editStream(edit, pStream->GetName());
    CError error = write(editStream);
    // The commit happens only after every write succeeded; a failed commit is handled like a
    // failed write.
    if (!error.Failed()) {
        if (const QRXError eCommit = edit.Commit(); eCommit != QRX_ERROR_NONE)
            error = CError(eCommit, kWriteLocation, CWideText(QRXThreadErrorText(eCommit)));
    }
    if (error.Failed()) {
        // Abort rolls the edit back, so the file on disk is left as it was.
        edit.Abort();
        return error;
    }
    // The file's own stream keeps reading the edited file, at its new length.
    m_nBoxLength = edit.Size();
    // Reopening lets the file stream see the committed bytes; pFileStream is non-null here,
    // because only a file stream yields a non-empty path.
    return pFileStream->Reopen();
}

// ---- Registration by name -------------------------------------------------------------------------

namespace {

bool SameName(const char* pszA, const char* pszB)
{
    // Null names compare as empty, and case is ignored, so null, "" and differently cased names
    // can match.
    return strcasecmp(pszA != nullptr ? pszA : "", pszB != nullptr ? pszB : "") == 0;
}

bool IsCustomPair(const char* pszDatum, const char* pszProjection)
{
    // Unlike SameName, this compare is case-sensitive and rejects null names.
    return pszDatum != nullptr && pszProjection != nullptr && std::strcmp(pszDatum, "CUSTOM") == 0 &&
           std::strcmp(pszProjection, "CUSTOM") == 0;
}

bool SameRegistration(const QRXFileInfo& current, const QRXEditInfo& info)
{
    // Units and the four numbers must match exactly. Rotation is not compared, because
    // EditRegistration passes the current rotation through unchanged.
    return int32_t(current.eCellUnits) == info.eCellUnits && current.fCellIncrementX == info.fCellIncrementX &&
           current.fCellIncrementY == info.fCellIncrementY && current.fOriginX == info.fOriginX &&
           current.fOriginY == info.fOriginY && SameName(current.szDatum, info.szDatum) &&
           SameName(current.szProjection, info.szProjection);
}

// The registration of a file without georeferencing.
bool IsRawDefault(const QRXEditInfo& info)
{
    // RAW names, origin 0,0, cell sizes 1 and -1, in metres: this registration turns the GeoTIFF
    // box into free space instead of rewriting it.
    return SameName(info.szDatum, "RAW") && SameName(info.szProjection, "RAW") && info.fOriginX == 0 &&
           info.fOriginY == 0 && info.fCellIncrementX == 1.0 && info.fCellIncrementY == -1.0 &&
           info.eCellUnits == QRX_CELL_UNITS_METERS;
}

}  // namespace

CError CFile::EditRegistration(const QRXEditInfo& info)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    // A non-editable file gets EditStreamInPlace's unsupported-type error through an empty write,
    // so nothing is written.
    if (!IsEditableBoxFile())
        return EditStreamInPlace([](CIOStream&) { return CError(); });  // its refusal, nothing written
    GeotiffTagBox& box = GetGeotiffBox();
    QRXFileInfo current;
    QRXFileInfoInit(&current);
    QRXError eError = box.GetFileInfo(current, true);
    // An unchanged registration is skipped, except for a CUSTOM pair, which is always set again.
    const bool bSame = eError == QRX_ERROR_NONE && SameRegistration(current, info) &&
                       !IsCustomPair(info.szDatum, info.szProjection);
    // The current rotation is passed through, so the edit replaces everything but the rotation.
    if (eError == QRX_ERROR_NONE && !bSame)
        eError = box.SetRegistration(info.eCellUnits, info.fCellIncrementX, info.fCellIncrementY, info.fOriginX,
                                     info.fOriginY, info.szDatum, info.szProjection, current.fCWRotationDegrees);
    // The read-back record is freed on every path past this point, including the error return just
    // below.
    QRXFileInfoFree(&current);
    if (eError != QRX_ERROR_NONE)
        return CError(eError);
    // If nothing changed, the call succeeds and nothing is written.
    if (bSame)
        return CError();

    // Only a box that is in the file needs erasing; a box never written is simply left out.
    if (IsRawDefault(info)) {
        // No georeferencing: the box in the file becomes free space.
        if (!(box.m_bValid && box.m_bPresent))
            return CError();
        const SBoxPlace place = PlaceOf(box);
        // The box is overwritten as free space within a journaled edit. On failure its place is
        // restored; on success it is marked absent, so a later write appends a new box.
        CError error = EditStreamInPlace([&box](CIOStream& stream) { return QRX::detail::WriteFreeType(box, stream); });
        if (error.Failed())
            Restore(place);
        else
            box.m_bPresent = false;
        return error;
    }
    box.m_bPresent = true;
    // Other pending edits are saved and only the georeference bit is written. Afterwards the saved
    // bits come back, and on failure the georeference bit stays set, so a later write retries it.
    const uint32_t nEdited = m_nEditedBoxes;
    m_nEditedBoxes = kEditedGeoreference;  // this edit writes the registration alone
    CError error = WriteEditedBoxes();
    m_nEditedBoxes = nEdited | (error.Failed() ? kEditedGeoreference : 0);
    return error;
}

}  // namespace QRX::VAV
