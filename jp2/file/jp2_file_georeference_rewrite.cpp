// Rewriting the georeferencing boxes of an existing JP2 file without rewriting its code stream: the old
// GMLJP2 structure, geolocation 'xml ' boxes and GeoJP2 boxes become 'free' boxes where they stand, the
// box that ran to the end of the file gets its real length, and the new boxes follow it.
//
// These steps never run on the file itself. They run on a private copy beside it, which replaces the
// file by one atomic rename only when every step worked, so a full disk, a failed write or a kill
// leaves the file exactly as it was.

#include <algorithm>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "jp2/geo/geo_detail.h"
#include "runtime/buffered_stream.h"
#include "runtime/file_stream.h"
#include "runtime/error_codes.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/safe_rewrite.h"
#include "runtime/safe_rewrite_stream.h"
#include "runtime/thread_error.h"
#include "view/file_info.h"

namespace QRX::JP2 {

namespace {

constexpr const char* kRewriteLocation = "QRX::JP2::CFile::RewriteGeoreferenceBoxes";
constexpr uint32_t kBoxTypeFree = SDK::MakeBoxType("free");
constexpr uint64_t kMaxShortBoxLength = 0xFFFFFFFFu;
constexpr std::string_view kGMLDataLabel = "gml.data";

// The code's message with the reason after it, as the calling thread's error text.
CError Refuse(QRXError eCode, const char* pszReason)
{
    QRX::detail::SetThreadErrorText(eCode, (std::string(QRXErrorMessage(eCode)) + pszReason).c_str());
    return CError(eCode, kRewriteLocation, CWideText(pszReason));
}

// The text of the first label box inside a container, depth first; null without one.
const char* FirstLabel(CSuperBox& container)
{
    auto* pLabel = dynamic_cast<CJP2Boxes::CLabelBox*>(container.FindBox(kBoxTypeLabel));
    return pLabel != nullptr ? pLabel->GetLabel() : nullptr;
}

// The length the box that runs to the end of the stream would take; 0 when no box does.
uint64_t OpenEndedLength(CJP2Boxes& boxes, CIOStream& stream, SDK::CBox*& pOpenEnded)
{
    bool bSkipping = false;
    pOpenEnded = boxes.FindOpenEndedBox(stream, nullptr, bSkipping);
    const int64_t nSize = stream.Size();
    if (pOpenEnded == nullptr || nSize <= pOpenEnded->m_nBoxOffset)
        return 0;
    return static_cast<uint64_t>(nSize - pOpenEnded->m_nBoxOffset);
}

// The open-ended box takes its real length, so that boxes can follow it. Its length must fit LBox:
// writing LBox 1 with an XLBox would need eight header bytes that the box does not have.
CError CloseOpenEndedBox(CJP2Boxes& boxes, CIOStream& stream)
{
    SDK::CBox* pOpenEnded = nullptr;
    const uint64_t nLength = OpenEndedLength(boxes, stream, pOpenEnded);
    if (pOpenEnded == nullptr)
        return CError();
    if (nLength > kMaxShortBoxLength)
        return Refuse(QRX_ERROR_UNSUPPORTED_FILE_TYPE,
                      ": The code stream box is longer than 4 GiB and cannot take its length.");
    if (!stream.Seek(pOpenEnded->m_nBoxOffset, 0) || !stream.WriteMSB(static_cast<uint32_t>(nLength)))
        return QRX::detail::StreamFailure(stream);
    return CError();
}

// The registration of the edit record into R; its other fields (the rotation among them) stay.
CError TakeEditRegistration(QRXFileInfo& registration, const QRXEditInfo& edit)
{
    registration.fCellIncrementX = edit.fCellIncrementX;
    registration.fCellIncrementY = edit.fCellIncrementY;
    registration.fOriginX = edit.fOriginX;
    registration.fOriginY = edit.fOriginY;
    registration.eCellUnits = static_cast<QRXCellSizeUnits>(edit.eCellUnits);
    const bool bCopied =
        QRX::detail::ReplaceRecordText(registration.szDatum, edit.szDatum != nullptr ? edit.szDatum : "") &&
        QRX::detail::ReplaceRecordText(registration.szProjection, edit.szProjection != nullptr ? edit.szProjection : "");
    return bCopied ? CError() : CError(QRX_ERROR_OUT_OF_MEMORY);
}

// The file stream under a stream: itself, or the one its buffer reads through.
CFileIOStream* FileStreamOf(CIOStream& stream)
{
    if (auto* pBuffered = dynamic_cast<CBufferedIOStream*>(&stream))
        return pBuffered->GetInner() != nullptr ? dynamic_cast<CFileIOStream*>(pBuffered->GetInner()) : nullptr;
    return dynamic_cast<CFileIOStream*>(&stream);
}

// The stream reads the file that replaced the one it had open; a buffer forgets what it read before.
CError ReopenOnNewFile(CIOStream& stream, CFileIOStream& fileStream)
{
    QRX_RETURN_IF_FAILED(fileStream.Reopen(), kRewriteLocation, u"Reopening the file");
    if (auto* pBuffered = dynamic_cast<CBufferedIOStream*>(&stream))
        pBuffered->DiscardReadBuffer();
    return CError();
}

}  // namespace

CError CFile::MakeFreeBox(int64_t nOffset, uint64_t nLength, CIOStream& stream)
{
    const uint32_t nFreeType = kBoxTypeFree;
    // A box this long has LBox 1 and an XLBox that already holds its length: only the type changes.
    const bool bLongHeader = nLength > kMaxShortBoxLength;
    const bool bWritten = bLongHeader ? stream.Seek(nOffset + 4, 0) && stream.WriteMSB(nFreeType)
                                      : stream.Seek(nOffset, 0) && stream.WriteMSB(static_cast<uint32_t>(nLength)) &&
                                            stream.WriteMSB(nFreeType);
    return bWritten ? CError() : QRX::detail::StreamFailure(stream);
}

CError CFile::AppendGeoreferenceBoxes(CIOStream& stream, QRXFileInfo& registration, const QRXEditInfo& edit)
{
    QRX_RETURN_IF_FAILED(TakeEditRegistration(registration, edit), kRewriteLocation, u"Taking the registration");
    // Fresh georeferencing objects, so that the file object's own boxes stay as the open read them.
    CGMLJP2Georef georef;
    QRX_RETURN_IF_FAILED(georef.SetFileInfo(registration), kRewriteLocation, u"Setting the GML registration");
    CSuperBox scratch;
    const CError built = georef.Write(scratch, registration.nWidth, registration.nHeight, 0);
    if (!built.Failed()) {
        QRX_RETURN_IF_FAILED(CloseOpenEndedBox(*this, stream), kRewriteLocation, u"Closing the code-stream box");
        if (!stream.Seek(0, 2))
            return QRX::detail::StreamFailure(stream);
        // A container whose own header is not written: it writes the structure with its header.
        CAssociationBox carrier;
        carrier.SetBoxes({&georef.GetOuterBox()});
        carrier.m_bPresent = true;
        return carrier.UnParse(this, stream);
    }
    if (built.GetCode() != QRX_ERROR_GEOREFERENCE_NOT_ALLOWED)
        return built;
    // No GML description for this registration: a GeoJP2 box (which also refuses with 109 for RAW).
    CPCSBox geoJP2;
    QRX_RETURN_IF_FAILED(geoJP2.SetFileInfo(registration), kRewriteLocation, u"Setting the GeoJP2 registration");
    QRX_RETURN_IF_FAILED(CloseOpenEndedBox(*this, stream), kRewriteLocation, u"Closing the code-stream box");
    if (!stream.Seek(0, 2))
        return QRX::detail::StreamFailure(stream);
    return geoJP2.UnParse(this, stream);
}

namespace {

// The rewrite's steps on the copy, in the order of its box tree. The tree is read from the copy
// itself rather than taken from the file object, whose tree does not know the boxes an earlier rewrite
// of the open file appended (a second commit would leave two GML structures). GeoJP2 boxes made free
// are listed by offset, so that the file object's tree can say so once the copy is the file.
class CGeoreferenceRewrite {
public:
    CGeoreferenceRewrite(CFile& file, CIOStream& copy) : m_File(file), m_Copy(copy) {}

    CError Run(QRXFileInfo& registration, const QRXEditInfo& edit)
    {
        QRX_RETURN_IF_FAILED(ReadTree(), kRewriteLocation, u"Reading the boxes");
        QRX_RETURN_IF_FAILED(FreeGMLStructure(), kRewriteLocation, u"Freeing the GMLJP2 structure");
        QRX_RETURN_IF_FAILED(FreeGeoLocationBoxes(registration), kRewriteLocation, u"Freeing the geolocation boxes");
        QRX_RETURN_IF_FAILED(FreeGeoJP2Boxes(), kRewriteLocation, u"Freeing the GeoJP2 boxes");
        return m_File.AppendGeoreferenceBoxes(m_Copy, registration, edit);
    }

    const std::vector<int64_t>& FreedGeoJP2Offsets() const { return m_FreedGeoJP2; }

private:
    CError ReadTree()
    {
        const int64_t nSize = m_Copy.Size();
        m_Tree.m_nDataLength = std::max<int64_t>(nSize, 0);
        m_Tree.m_nBoxLength = static_cast<uint64_t>(m_Tree.m_nDataLength);
        if (!m_Copy.Seek(0, 0))
            return QRX::detail::StreamFailure(m_Copy);
        return m_Tree.Parse(&m_File, m_Copy);
    }

    CError FreeBox(const SDK::CBox& box) { return m_File.MakeFreeBox(box.m_nBoxOffset, box.m_nBoxLength, m_Copy); }

    CError FreeGMLStructure()
    {
        const QRXFileInfo& info = *m_File.GetFileInfo();
        CJP2Boxes::CGMLJP2Georef georef;
        const QRXError eRead = georef.Read(m_Tree, &m_File, m_Copy, info.nWidth, info.nHeight).GetCode();
        if (eRead != QRX_ERROR_NONE && eRead != QRX_ERROR_GEOREFERENCE_READ)
            return CError();
        for (SDK::CBox* pBox = m_Tree.FindBox(kBoxTypeAssociation); pBox != nullptr;
             pBox = m_Tree.FindBox(kBoxTypeAssociation, pBox)) {
            auto* pAssociation = dynamic_cast<CSuperBox*>(pBox);
            const char* pszLabel = pAssociation != nullptr ? FirstLabel(*pAssociation) : nullptr;
            if (pszLabel != nullptr && std::string_view(pszLabel) == kGMLDataLabel)
                return FreeBox(*pBox);
        }
        return CError();
    }

    // 'xml ' boxes that read as a geolocation lend their registration to R; others stay.
    CError FreeGeoLocationBoxes(QRXFileInfo& registration)
    {
        for (SDK::CBox* pBox = m_Tree.FindBox(kBoxTypeXML); pBox != nullptr;
             pBox = m_Tree.FindBox(kBoxTypeXML, pBox)) {
            CJP2Boxes::CGMLGeoLocationBox geoLocation;
            geoLocation.CopyHeader(*pBox);
            if (!m_Copy.Seek(pBox->m_nDataOffset, 0) || geoLocation.Parse(&m_File, m_Copy).Failed())
                continue;
            QRX_RETURN_IF_FAILED(geoLocation.GetFileInfo(registration), kRewriteLocation, u"Taking the geolocation");
            QRX_RETURN_IF_FAILED(FreeBox(*pBox), kRewriteLocation, u"Freeing a geolocation box");
        }
        return CError();
    }

    CError FreeGeoJP2Boxes()
    {
        for (SDK::CBox* pBox = m_Tree.FindBox(kBoxTypeUUID); pBox != nullptr; pBox = m_Tree.FindBox(kBoxTypeUUID, pBox)) {
            const auto* pUUID = dynamic_cast<const CJP2Boxes::CUUIDBox*>(pBox);
            if (pUUID == nullptr || !(pUUID->m_UUID == kGeoJP2UUID))
                continue;
            QRX_RETURN_IF_FAILED(FreeBox(*pBox), kRewriteLocation, u"Freeing a GeoJP2 box");
            m_FreedGeoJP2.push_back(pBox->m_nBoxOffset);
        }
        return CError();
    }

    CFile& m_File;
    CIOStream& m_Copy;
    CJP2Boxes m_Tree;
    std::vector<int64_t> m_FreedGeoJP2;
};

// Removing the georeferencing ends with 109 once the old boxes are free: that outcome is kept.
bool KeepsOutcome(const CError& result, const QRXFileInfo& registration)
{
    return !result.Failed() ||
           (result.GetCode() == QRX_ERROR_GEOREFERENCE_NOT_ALLOWED && !QRXFileInfoHasGeoreference(&registration));
}

// R: a copy of the file's record that the steps change; the file takes it only after the commit.
class CRegistrationCopy {
public:
    explicit CRegistrationCopy(const QRXFileInfo& info)
    {
        QRXFileInfoInit(&m_Info);
        QRXFileInfoCopy(&m_Info, &info);
    }
    ~CRegistrationCopy() { QRXFileInfoFree(&m_Info); }
    CRegistrationCopy(const CRegistrationCopy&) = delete;
    CRegistrationCopy& operator=(const CRegistrationCopy&) = delete;

    QRXFileInfo& Get() { return m_Info; }

private:
    QRXFileInfo m_Info{};
};

// The file object's GeoJP2 boxes at the freed offsets say 'free' too.
void MarkFreed(CFile& file, const std::vector<int64_t>& freed)
{
    std::vector<SDK::CBox*> boxes;
    for (SDK::CBox* pBox = file.FindUUIDBox(kGeoJP2UUID, nullptr); pBox != nullptr;
         pBox = file.FindUUIDBox(kGeoJP2UUID, pBox))
        boxes.push_back(pBox);
    for (SDK::CBox* pBox : boxes) {
        if (std::find(freed.begin(), freed.end(), pBox->m_nBoxOffset) != freed.end())
            pBox->m_nType = kBoxTypeFree;
    }
}

CError ReplacementFailure(QRXError eCode)
{
    return CError(eCode, kRewriteLocation, CWideText(QRXThreadErrorText(eCode)));
}

}  // namespace

CError CFile::RewriteGeoreferenceBoxes(CIOStream& stream, const QRXEditInfo& edit)
{
    if (!m_FileTypeBox.m_bPresent)
        return Refuse(QRX_ERROR_UNSUPPORTED_FILE_TYPE, ": A bare code stream has no georeferencing boxes.");
    CFileIOStream* pFileStream = FileStreamOf(stream);
    const std::string path = pFileStream != nullptr ? pFileStream->LocalPath() : std::string();
    if (path.empty())
        return Refuse(QRX_ERROR_UNSUPPORTED_FILE_TYPE, ": Only local files can be rewritten.");
    // The copy would replace a file that may not be written, since the rename needs only the directory.
    if (::access(path.c_str(), W_OK) != 0)
        return Refuse(QRX_ERROR_FILE_OPEN_FAILED, ": The file cannot be written.");
    {
        // The look at the box headers moves the stream, which other views of the file may share.
        CMutexLock hold(static_cast<CMutex*>(this));
        SDK::CBox* pOpenEnded = nullptr;
        if (OpenEndedLength(*this, stream, pOpenEnded) > kMaxShortBoxLength)
            return Refuse(QRX_ERROR_UNSUPPORTED_FILE_TYPE,
                          ": The code stream box is longer than 4 GiB and cannot take its length.");
    }

    QRX::detail::FileReplacement replacement;
    if (const QRXError eBegin = replacement.Begin(path, QRX::detail::FileReplacement::Mode::Copy);
        eBegin != QRX_ERROR_NONE)
        return ReplacementFailure(eBegin);
    CDescriptorStream copy(replacement.Descriptor(), stream.GetName());
    CRegistrationCopy registration(m_FileInfo);
    CGeoreferenceRewrite rewrite(*this, copy);
    const CError result = rewrite.Run(registration.Get(), edit);
    if (!KeepsOutcome(result, registration.Get()))
        return result;  // the replacement goes unused: the file stays as it was
    if (const QRXError eCommit = replacement.Commit(); eCommit != QRX_ERROR_NONE)
        return ReplacementFailure(eCommit);

    // The copy is the file now: the record, the tree's freed boxes and the stream follow it.
    (void)QRX::detail::CopyGeoreferencing(registration.Get(), m_FileInfo).Failed();
    MarkFreed(*this, rewrite.FreedGeoJP2Offsets());
    CMutexLock hold(static_cast<CMutex*>(this));
    QRX_RETURN_IF_FAILED(ReopenOnNewFile(stream, *pFileStream), kRewriteLocation, u"After the replacement");
    return result;
}

}  // namespace QRX::JP2
