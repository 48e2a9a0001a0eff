#include "view/metadata_interface.h"

#include <cstdarg>
#include <new>

#include "runtime/file_stream.h"
#include "runtime/thread_error.h"
#include "view/view.h"

namespace {

using QRX::CError;
using QRX::CView;

// No exception crosses the flat interface.
template <class Operation>
QRXError Guard(Operation operation)
{
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

// The edits of a view need one: 66 without.
template <class Operation>
QRXError OnView(QRXFileView pView, Operation operation)
{
    if (pView == nullptr)
        return QRX_ERROR_NO_OPEN_VAV_FILE;
    return Guard([&] { return operation(*pView).GetCode(); });
}

// The editor's own stream of the view's file, when the view is its last user: the stream is then the
// editor's to release. A file that another view opened by name keeps its stream.
QRX::CEditorFileStream* ReleasableEditorStream(CView& view)
{
    QRX::SDK::CFileBase* pFile = view.GetFile();
    if (pFile == nullptr || pFile->OwnsStream() || pFile->GetViewCount() > 1)
        return nullptr;
    return dynamic_cast<QRX::CEditorFileStream*>(pFile->GetStream());
}

void DeleteStream(QRX::CIOStream* pStream)
{
    if (pStream != nullptr)
        (void)pStream->Close();
    delete pStream;
}

}  // namespace

QRXError QRXmetaGetStatistics(QRXFileView pView, QRXFileStatistics** ppStatistics)
{
    if (pView == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guard([&] { return pView->GetStatistics(ppStatistics).GetCode(); });
}

QRXError QRXmetaSetStatistics(QRXFileView pView, const QRXFileStatistics* pStatistics)
{
    return OnView(pView, [&](CView& view) { return view.SetStatistics(pStatistics); });
}

QRXError QRXmetaSetFileMetaData(QRXFileView pView, const QRXFileMetaData* pMetaData)
{
    return OnView(pView, [&](CView& view) { return view.SetFileMetaData(pMetaData); });
}

QRXError QRXGetViewRPCData(QRXFileView pView, QRXRPCData** ppRpc)
{
    if (pView == nullptr) {
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_ARGUMENTS, "QRXGetViewRPCData, pQRXFileView is NULL");
        return QRX_ERROR_INVALID_ARGUMENTS;
    }
    return Guard([&] { return pView->GetRPCData(ppRpc).GetCode(); });
}

QRXError QRXmetaSetRpcData(QRXFileView pView, const QRXRPCData* pRpc)
{
    return OnView(pView, [&](CView& view) { return view.SetRPCData(pRpc); });
}

QRXError QRXmetaGetGeotiffKeys(QRXFileView pView, uint32_t** ppEntries, uint32_t* pnCount)
{
    if (ppEntries == nullptr || pnCount == nullptr)
        return pView == nullptr ? QRX_ERROR_NO_OPEN_VAV_FILE : QRX_ERROR_INVALID_PARAMETER;
    return OnView(pView, [&](CView& view) { return view.GetGeotiffKeys(ppEntries, *pnCount); });
}

QRXError QRXmetaGetGeotiffKey(QRXFileView pView, uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount)
{
    return OnView(pView, [&](CView& view) { return view.GetGeotiffKey(nKey, pValue, nIndex, nCount); });
}

QRXError QRXmetaGetGeotiffTag(QRXFileView pView, uint32_t nTag, uint32_t* pnCount, double** ppValues)
{
    if (pnCount == nullptr)
        return pView == nullptr ? QRX_ERROR_NO_OPEN_VAV_FILE : QRX_ERROR_INVALID_PARAMETER;
    return OnView(pView, [&](CView& view) { return view.GetGeotiffTag(nTag, *pnCount, ppValues); });
}

QRXError QRXmetaSetGeotiffKey(QRXFileView pView, uint32_t nKey, int32_t eType, int32_t nCount, ...)
{
    // The GeoTIFF value types: SHORT 2, ASCII (text) 3, DOUBLE 12. A single SHORT or DOUBLE comes by
    // value, a text or several values through a pointer.
    constexpr int32_t kTypeShort = 2;
    constexpr int32_t kTypeDouble = 12;
    va_list args;
    va_start(args, nCount);
    uint32_t nValue = 0;
    double dValue = 0.0;
    const void* pValues = nullptr;
    if (eType == kTypeShort && nCount == 1) {
        nValue = va_arg(args, uint32_t);
    } else if (eType == kTypeDouble && nCount == 1) {
        dValue = va_arg(args, double);
        pValues = &dValue;
    } else {
        pValues = va_arg(args, const void*);
    }
    va_end(args);
    return OnView(pView, [&](CView& view) { return view.SetGeotiffKey(nKey, eType, nCount, nValue, pValues); });
}

QRXError QRXmetaSetGeotiffTag(QRXFileView pView, uint32_t nTag, uint32_t nCount, const double* pValues)
{
    return OnView(pView, [&](CView& view) { return view.SetGeotiffTag(nTag, nCount, pValues); });
}

QRXError QRXmetaCommitGeotiffKeys(QRXFileView pView)
{
    return OnView(pView, [](CView& view) { return view.CommitGeotiffKeys(); });
}

// ---- Header editor views -------------------------------------------------------------------------

QRXFileView QRXeditOpenW(const char16_t* pwszName)
{
    if (pwszName == nullptr)
        return nullptr;
    try {
        auto* pStream = new QRX::CEditorFileStream();
        if (pStream->OpenWithFlags(QRX::CWideText(pwszName), QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_SHARE_WRITE).Failed()) {
            delete pStream;
            return nullptr;
        }
        auto* pView = new (std::nothrow) CView();
        if (pView == nullptr) {
            delete pStream;
            return nullptr;
        }
        const CError error = pView->OpenStream(pStream, false, 0);
        const bool bAttached = pView->GetFile() != nullptr && pView->GetFile()->GetStream() == pStream;
        if (error.Failed()) {
            // The file goes with its last view, and the stream after it.
            (void)pView->Close(true);
            delete pView;
            DeleteStream(pStream);
            return nullptr;
        }
        if (!bAttached)
            DeleteStream(pStream);  // the file was open by this name already: the view shares its stream
        return pView;
    } catch (...) {
        return nullptr;
    }
}

QRXFileView QRXeditOpen(const char* pszName)
{
    try {
        return QRXeditOpenW(QRX::CWideText(pszName != nullptr ? pszName : "").c_str());
    } catch (...) {
        return nullptr;
    }
}

QRXError QRXeditClose(QRXFileView pView)
{
    if (pView == nullptr)
        return QRX_ERROR_NONE;
    QRX::CEditorFileStream* pStream = ReleasableEditorStream(*pView);
    const QRXError eCode = Guard([&] { return pView->Close(true).GetCode(); });
    delete pView;
    // The file left with its last view; the stream it read goes after it.
    DeleteStream(pStream);
    return eCode;
}
