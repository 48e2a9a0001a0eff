/*
 * Reads and writes a JPEG 2000 file's registration by name, without keeping the file open.
 * ReadEditInfo opens a read-only view and copies the file information into a new edit record.
 * EditWriteInfo opens an editor view and passes the file's own stream to
 * CFile::RewriteGeoreferenceBoxes. Both close their view before returning.
 */
#include "jp2/file/jp2_edit_info.h"

#include "jp2/file/jp2_file.h"
#include "view/metadata_interface.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX::JP2 {

namespace {

// The value CFile::GetFileKind returns.
constexpr int32_t kKindJP2 = 2;

// *ppInfo is written only on success.
CError NewEditInfo(const QRXFileInfo& fileInfo, QRXEditInfo** ppInfo)
{
    QRXEditInfo* pInfo = QRX::detail::NewEditInfo(fileInfo);
    if (pInfo == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    *ppInfo = pInfo;
    return CError();
}

}  // namespace

CError ReadEditInfo(const CWideText& name, QRXEditInfo** ppInfo)
{
    if (ppInfo == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    CView view;
    CError error = view.Open(name, false, false);
    if (!error.Failed() && view.GetFileKind() == kKindJP2) {
        const QRXFileInfo* pFileInfo = view.GetFile() != nullptr ? view.GetFile()->GetFileInfo() : nullptr;
        error = pFileInfo != nullptr ? NewEditInfo(*pFileInfo, ppInfo) : CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    }
    (void)view.Close(true).Failed();
    return error;
}

CError EditWriteInfo(const CWideText& name, const QRXEditInfo& info)
{
    CView* pView = nullptr;
    CError error = QRX::detail::OpenEditorView(name, pView);
    if (error.Failed())
        return error;
    auto* pFile = dynamic_cast<CFile*>(pView->GetFile());
    if (pFile != nullptr && pFile->GetStream() != nullptr)
        error = pFile->RewriteGeoreferenceBoxes(*pFile->GetStream(), info);
    const QRXError eClose = QRXeditClose(pView);
    // A rewrite error takes precedence over a close error.
    return error.Failed() || eClose == QRX_ERROR_NONE ? error : CError(eClose);
}

}  // namespace QRX::JP2
