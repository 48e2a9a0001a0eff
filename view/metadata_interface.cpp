/*
 * Wraps the view's metadata methods and the header editor in a flat interface that answers with
 * error codes and lets no exception out. Guard turns exceptions into codes, and OnView adds the
 * null-view check before it hands each call to the CView with its arguments. The editor opens a
 * view over its own write-shared stream. QRXeditClose releases that stream only when the file does
 * not own it and this view is the file's last user, and it does so after the view is closed and
 * deleted. Registration by name picks the format entry from the extension; for non-JPEG 2000 files
 * it reads the version with strict decoding on, then writes.
 */
#include "view/metadata_interface.h"

#include <cstdarg>
#include <memory>
#include <new>

#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/thread_error.h"
#include "view/format_registry.h"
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
    // The CError is reduced to its code inside Guard, so an exception from the view method or from
    // GetCode also becomes a code.
    return Guard([&] { return operation(*pView).GetCode(); });
}

// The editor's own stream of the view's file, when the view is its last user: the stream is then the
// editor's to release. A file that another view opened by name keeps its stream.
QRX::CEditorFileStream* ReleasableEditorStream(CView& view)
{
    QRX::SDK::CFileBase* pFile = view.GetFile();
    // Null here leaves the stream alone. A file that owns its stream releases it itself, and while
    // another view still uses the file, the stream must outlive this close.
    if (pFile == nullptr || pFile->OwnsStream() || pFile->GetViewCount() > 1)
        return nullptr;
    // The cast gives null for any stream that is not the editor's type, so QRXeditClose releases
    // only streams the editor created.
    return dynamic_cast<QRX::CEditorFileStream*>(pFile->GetStream());
}

void DeleteStream(QRX::CIOStream* pStream)
{
    // A null stream skips the close, and deleting null does nothing. The close's result is dropped
    // because the stream goes either way.
    if (pStream != nullptr)
        (void)pStream->Close();
    delete pStream;
}

}  // namespace

QRXError QRXmetaGetStatistics(QRXFileView pView, QRXFileStatistics** ppStatistics)
{
    if (pView == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // A null view gives INVALID_PARAMETER here, not the no-open-file code of OnView, so this
    // getter does its own check.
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
        // The thread's error text is set only on this path; every other failure returns just the
        // code.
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
    // A null view still decides the code: a null view with a null output gives NO_OPEN_VAV_FILE,
    // and a real view with a null output gives INVALID_PARAMETER.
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
    // All variadic values are read and va_end is called before OnView runs, so the lambda sees
    // only locals.
    va_list args;
    va_start(args, nCount);
    uint32_t nValue = 0;
    double dValue = 0.0;
    const void* pValues = nullptr;
    // Type 2 with count 1 reads an unsigned int into nValue and leaves pValues null. Type 12 with
    // count 1 reads a double and points pValues at it. Any other pair, text included, reads one
    // pointer.
    if (eType == kTypeShort && nCount == 1) {
        nValue = va_arg(args, uint32_t);
    } else if (eType == kTypeDouble && nCount == 1) {
        dValue = va_arg(args, double);
        // dValue lives until OnView returns in this same function, so the pointer stays valid for
        // SetGeotiffKey.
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
        CView* pView = nullptr;
        // The open's error is dropped here; the caller sees only null.
        return QRX::detail::OpenEditorView(QRX::CWideText(pwszName), pView).Failed() ? nullptr : pView;
    } catch (...) {
        return nullptr;
    }
}

namespace QRX::detail {

CError OpenEditorView(const CWideText& name, CView*& pView)
{
    pView = nullptr;
    // The unique_ptr holds the stream until its fate is known, so an early return frees it.
    auto pStream = std::make_unique<CEditorFileStream>();
    if (CError error = pStream->OpenWithFlags(name, QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_SHARE_WRITE); error.Failed())
        return error;
    auto pNewView = std::make_unique<CView>();
    const CError error = pNewView->OpenStream(pStream.get(), false, 0);
    // This is checked before any close. The file uses this stream only when it was not already
    // open under this name; otherwise the view shares the existing stream.
    const bool bAttached = pNewView->GetFile() != nullptr && pNewView->GetFile()->GetStream() == pStream.get();
    if (error.Failed()) {
        // The file goes with its last view, and the stream after it.
        (void)pNewView->Close(true);
        pNewView.reset();
        DeleteStream(pStream.release());
        return error;
    }
    if (bAttached)
        (void)pStream.release();  // the editor's to release, through QRXeditClose
    else
        DeleteStream(pStream.release());  // the file was open by this name already: the view shares its stream
    pView = pNewView.release();
    return CError();
}

}  // namespace QRX::detail

QRXFileView QRXeditOpen(const char* pszName)
{
    try {
        // Exceptions from the UTF-8 conversion give null like any failed open.
        return QRXeditOpenW(QRX::CWideText(pszName != nullptr ? pszName : "").c_str());
    } catch (...) {
        return nullptr;
    }
}

QRXError QRXeditClose(QRXFileView pView)
{
    if (pView == nullptr)
        return QRX_ERROR_NONE;
    // The stream is looked up before the close, while the view can still reach its file and view
    // count.
    QRX::CEditorFileStream* pStream = ReleasableEditorStream(*pView);
    const QRXError eCode = Guard([&] { return pView->Close(true).GetCode(); });
    // The view is deleted even when the close failed, and that close's code is still returned.
    delete pView;
    // The file left with its last view; the stream it read goes after it.
    DeleteStream(pStream);
    return eCode;
}

// ---- Registration by file name -------------------------------------------------------------------

namespace {

// JPEG 2000 names go to kind 2, everything else to kind 1.
bool HasJP2Extension(const QRX::CWideText& name)
{
    // The extensions are lowercase, and only ASCII A–Z in the name is lowered. For example,
    // "scene.JP2" ends in ".JP2", which becomes ".jp2" and matches.
    static constexpr const char16_t* kExtensions[] = {u".jp2", u".j2k", u".j2c", u".jpc", u".jpx", u".jpf"};
    const std::u16string text(name.c_str());
    for (const char16_t* pExtension : kExtensions) {
        const std::u16string extension(pExtension);
        // A name shorter than the extension cannot end with it.
        if (text.size() < extension.size())
            continue;
        bool bSame = true;
        for (size_t i = 0; i < extension.size() && bSame; ++i) {
            const char16_t c = text[text.size() - extension.size() + i];
            bSame = (c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c) == extension[i];
        }
        if (bSame)
            return true;
    }
    return false;
}

const QRX::SDK::SFormatEntry& EntryForName(const QRX::CWideText& name)
{
    return QRX::SDK::CFormatRegistry::GetEntry(HasJP2Extension(name) ? QRX::SDK::FILE_KIND_JP2
                                                                     : QRX::SDK::FILE_KIND_VAV);
}

// Reads count as errors while a header is edited (configuration code 28 off), and puts the caller's
// setting back afterwards. The setting is process-wide: other threads see it meanwhile.
class CStrictReading {
public:
    // The setting is saved before it is switched off. The destructor restores it on any exit from
    // the enclosing scope, exceptions included.
    CStrictReading() : m_bSaved(QRX::API::CConfig::GetResilientDecoding())
    {
        QRX::API::CConfig::SetResilientDecoding(false);
    }
    ~CStrictReading() { QRX::API::CConfig::SetResilientDecoding(m_bSaved); }
    CStrictReading(const CStrictReading&) = delete;
    CStrictReading& operator=(const CStrictReading&) = delete;

private:
    bool m_bSaved;
};

}  // namespace

QRXError QRXeditReadInfo(const char16_t* pwszName, QRXEditInfo** ppInfo)
{
    if (pwszName == nullptr || ppInfo == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guard([&] {
        const QRX::CWideText name(pwszName);
        const QRX::SDK::SFormatEntry& entry = EntryForName(name);
        // A format entry without a reader gives UNSUPPORTED_FILE_TYPE instead of a call.
        return entry.pfnReadEditInfo ? entry.pfnReadEditInfo(name, ppInfo).GetCode() : QRX_ERROR_UNSUPPORTED_FILE_TYPE;
    });
}

QRXError QRXeditHeader(const char16_t* pwszName, QRXEditInfo* pInfo, QRXEditProgressCallback pfnProgress,
                       QRXEditCancelCallback pfnCancel, void* pValue)
{
    if (pInfo == nullptr || pwszName == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guard([&] {
        const QRX::CWideText name(pwszName);
        const QRX::SDK::SFormatEntry& entry = EntryForName(name);
        if (entry.pfnEditWriteInfo == nullptr)
            return QRX_ERROR_UNSUPPORTED_FILE_TYPE;
        // JPEG 2000 files skip the version read and strict mode and pass version 0.
        if (HasJP2Extension(name))
            return entry.pfnEditWriteInfo(name, *pInfo, 0, pfnProgress, pfnCancel, pValue).GetCode();
        uint32_t nVersion = 0;
        // Strict reading holds to the end of the lambda, so it covers both the version read and
        // the write.
        const CStrictReading strict;
        if (entry.pfnGetFileVersion == nullptr)
            return QRX_ERROR_UNSUPPORTED_FILE_TYPE;
        if (CError error = entry.pfnGetFileVersion(name, nVersion); error.Failed())
            return error.GetCode();
        return entry.pfnEditWriteInfo(name, *pInfo, nVersion, pfnProgress, pfnCancel, pValue).GetCode();
    });
}
