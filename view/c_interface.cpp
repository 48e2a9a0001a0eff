// The view functions of the flat interface: thin forwarders to QRX::CView that turn a null handle and
// any escaping exception into the result each function documents.

#include "view/c_interface.h"

#include <cstdarg>
#include <new>
#include <vector>

#include "runtime/mutex.h"
#include "runtime/thread_error.h"
#include "view/process_values.h"
#include "view/view.h"

namespace {

using QRX::CView;
using QRX::SDK::CellType;

// The result every read entry gives for a null handle or for any exception.
constexpr int32_t kReadFailed = 1;

// The code of an exception that reached a flat function.
QRXError CodeOfCurrentException()
{
    // Rethrows the exception being handled, so this may be called only from inside a catch block;
    // with none active, throw; ends the program through std::terminate.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

// Runs the operation and maps any exception to an error code, so that no exception crosses the
// flat interface.
template <class Operation>
QRXError Guarded(Operation operation)
{
    try {
        return operation();
    } catch (...) {
        return CodeOfCurrentException();
    }
}

// Checks the handle before running the read, so a null view and a thrown exception both give
// kReadFailed.
template <class Operation>
int32_t GuardedRead(QRXFileView pView, Operation operation)
{
    if (pView == nullptr)
        return kReadFailed;
    try {
        return operation();
    } catch (...) {
        return kReadFailed;
    }
}

QRXError OpenView(const QRX::CWideText& name, QRXFileView* ppView, QRXRefreshCallback pfnRefresh)
{
    // The out handle is cleared first, so the caller sees null on every return before a view
    // exists.
    if (ppView == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    *ppView = nullptr;
    CView* pView = nullptr;
    try {
        pView = new CView();
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_INVALID_PARAMETER;  // no view could be made: null is handed out
    }
    *ppView = pView;
    // The second argument is true exactly when a callback was given; the callback itself is
    // attached only after Open succeeds.
    QRX::CError error = pView->Open(name, pfnRefresh != nullptr, false);
    if (!error.Failed())
        (void)pView->SetRefreshCallback(pfnRefresh);
    return error.GetCode();
}

QRXError CloseView(QRXFileView pView, bool bFreeCache)
{
    if (pView == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    QRXError eCode = QRX_ERROR_NONE;
    try {
        eCode = pView->Close(bFreeCache).GetCode();
    } catch (...) {
        eCode = CodeOfCurrentException();
    }
    // The view is deleted whether Close succeeded, failed or threw, and Close's code is still
    // returned, so the handle is invalid after every call with a non-null view.
    delete pView;
    return eCode;
}

template <class T>
int32_t ReadBilOfType(CView& view, void** ppLines, int32_t nCellType)
{
    // ppLines is reinterpreted as an array of T line pointers; the caller's switch picks T from
    // nCellType so that the two agree.
    return view.ReadLineBil(reinterpret_cast<T**>(ppLines), static_cast<CellType>(nCellType));
}

}  // namespace

QRXError QRXviewOpen(const char* pszName, QRXFileView* ppView, QRXRefreshCallback pfnRefresh)
{
    return Guarded([&] { return OpenView(QRX::CWideText(pszName), ppView, pfnRefresh); });
}

QRXError QRXviewOpenW(const char16_t* pwszName, QRXFileView* ppView, QRXRefreshCallback pfnRefresh)
{
    return Guarded([&] { return OpenView(QRX::CWideText(pwszName), ppView, pfnRefresh); });
}

QRXError QRXviewClose(QRXFileView pView)
{
    return CloseView(pView, false);
}

QRXError QRXviewCloseFreeCache(QRXFileView pView, uint8_t bFreeCache)
{
    // Only the value 1 frees the cache; any other nonzero byte counts as false.
    return CloseView(pView, bFreeCache == 1);
}

QRXError QRXviewGetFileInfo(QRXFileView pView, QRXFileInfo** ppInfo)
{
    if (pView == nullptr || ppInfo == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        *ppInfo = pView->GetFileInfo();
        // A null record from the view is reported as an invalid parameter.
        return *ppInfo != nullptr ? QRX_ERROR_NONE : QRX_ERROR_INVALID_PARAMETER;
    });
}

QRXError QRXviewGetWindowInfo(QRXFileView pView, QRXViewWindowInfo** ppInfo)
{
    if (pView == nullptr || ppInfo == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        *ppInfo = pView->GetViewWindowInfo();
        return *ppInfo != nullptr ? QRX_ERROR_NONE : QRX_ERROR_INVALID_PARAMETER;
    });
}

QRXError QRXviewSetWindow(QRXFileView pView, uint32_t nBands, const uint32_t* pBandList, int32_t nTLX, int32_t nTLY,
                          int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight)
{
    // The plain window form forwards with all four world coordinates set to 0.0.
    return QRXviewSetWindowWorld(pView, nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, 0.0, 0.0, 0.0,
                                 0.0);
}

QRXError QRXviewSetWindowWorld(QRXFileView pView, uint32_t nBands, const uint32_t* pBandList, int32_t nTLX,
                               int32_t nTLY, int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight,
                               double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY)
{
    if (pView == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guarded([&] {
        // Each signed value is cast to uint32_t, which keeps its bit pattern, so -1 arrives as
        // 4294967295.
        return pView
            ->SetView(nBands, pBandList, static_cast<uint32_t>(nTLX), static_cast<uint32_t>(nTLY),
                      static_cast<uint32_t>(nBRX), static_cast<uint32_t>(nBRY), static_cast<uint32_t>(nWidth),
                      static_cast<uint32_t>(nHeight), dWorldTLX, dWorldTLY, dWorldBRX, dWorldBRY)
            .GetCode();
    });
}

int32_t QRXviewReadLineBgr(QRXFileView pView, uint8_t* pLine)
{
    return GuardedRead(pView, [&] { return pView->ReadLineBgr(pLine); });
}

int32_t QRXviewReadLineBgra(QRXFileView pView, uint8_t* pLine)
{
    return GuardedRead(pView, [&] { return pView->ReadLineBgra(pLine); });
}

int32_t QRXviewReadLineRgb(QRXFileView pView, uint8_t* pLine)
{
    return GuardedRead(pView, [&] { return pView->ReadLineRgb(pLine); });
}

int32_t QRXviewReadLineRgba(QRXFileView pView, uint8_t* pLine)
{
    return GuardedRead(pView, [&] { return pView->ReadLineRgba(pLine); });
}

int32_t QRXviewReadLineBil(QRXFileView pView, uint8_t** ppLines)
{
    // The untyped form always reads 8-bit unsigned cells.
    return GuardedRead(pView, [&] { return pView->ReadLineBil(ppLines, QRX::SDK::CELL_UINT8); });
}

int32_t QRXviewReadLineBilTyped(QRXFileView pView, int32_t nCellType, void** ppLines)
{
    return GuardedRead(pView, [&]() -> int32_t {
        switch (nCellType) {
        case QRX::SDK::CELL_UINT8: return ReadBilOfType<uint8_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_UINT16: return ReadBilOfType<uint16_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_UINT32: return ReadBilOfType<uint32_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_UINT64: return ReadBilOfType<uint64_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_INT8: return ReadBilOfType<int8_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_INT16: return ReadBilOfType<int16_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_INT32: return ReadBilOfType<int32_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_INT64: return ReadBilOfType<int64_t>(*pView, ppLines, nCellType);
        case QRX::SDK::CELL_IEEE4: return ReadBilOfType<float>(*pView, ppLines, nCellType);
        default: return kReadFailed;  // CELL_IEEE8 has no flat entry
        }
    });
}

QRXError QRXviewGetDefaultBandList(QRXFileView pView, uint32_t* pnCount, uint32_t* pBandList)
{
    // The count is zeroed first, so every failure, a null view included, leaves it at 0.
    if (pnCount != nullptr)
        *pnCount = 0;
    if (pView == nullptr)
        return QRX_ERROR_NO_OPEN_VAV_FILE;
    return Guarded([&] {
        std::vector<uint32_t> bandList;
        const QRX::CError error = pView->GetDefaultRGBABandList(bandList);
        if (error.Failed()) {
            (void)QRXSetThreadError(error.GetCode(), "%ls", error.GetMessage().c_str());
            return error.GetCode();
        }
        if (bandList.size() < 3) {
            (void)QRXSetThreadError(QRX_ERROR_UNKNOWN,
                                    "pView->GetDefaultRGBABandList returned success but band number is different "
                                    "than 3 or 4");
            return QRX_ERROR_UNKNOWN;
        }
        // A list of exactly 4 gives 4 entries, and any other size from 3 up gives 3, so e.g. 5
        // entries copy only the first three. pBandList must have room for 4 values.
        const uint32_t nCount = bandList.size() == 4 ? 4 : 3;
        if (pBandList != nullptr)
            for (uint32_t i = 0; i < nCount; ++i)
                pBandList[i] = bandList[i];
        if (pnCount != nullptr)
            *pnCount = nCount;
        return QRX_ERROR_NONE;
    });
}

QRXError QRXviewGetParameter(QRXFileView pView, const char* pszName, ...)
{
    // For a null view the call returns QRX_ERROR_NONE and reads none of the variable arguments.
    if (pView == nullptr)
        return QRX_ERROR_NONE;
    va_list args;
    va_start(args, pszName);
    // The lambda captures args by reference, and va_end runs after Guarded returns, so the list is
    // closed even when the call throws; the view's public lock is held only for GetParameterV.
    const QRXError eCode = Guarded([&] {
        QRX::CMutexLock lock(pView->PublicLock());
        return pView->GetParameterV(pszName, args).GetCode();
    });
    va_end(args);
    return eCode;
}

QRXError QRXviewSetParameter(QRXFileView pView, const char* pszName, ...)
{
    if (pView == nullptr)
        return QRX_ERROR_NONE;
    va_list args;
    va_start(args, pszName);
    // Same pattern as the getter: the public lock covers only SetParameterV, and va_end follows
    // whatever it returns or throws.
    const QRXError eCode = Guarded([&] {
        QRX::CMutexLock lock(pView->PublicLock());
        return pView->SetParameterV(pszName, args).GetCode();
    });
    va_end(args);
    return eCode;
}

char* QRXviewGetMimeType(QRXFileView pView)
{
    if (pView == nullptr)
        return nullptr;
    try {
        // Null for a null view or for any exception; otherwise whatever GetMimeType returns.
        return pView->GetMimeType();
    } catch (...) {
        return nullptr;
    }
}

int32_t QRXviewGetFileKind(QRXFileView pView)
{
    if (pView == nullptr)
        return 0;
    try {
        // 0 stands for both a null view and any exception.
        return pView->GetFileKind();
    } catch (...) {
        return 0;
    }
}

void QRXjp2SetGeodataUsage(uint32_t nUsage)
{
    // Forwards the usage value unchanged to QRXSetGeodataUsage; no view handle is involved.
    QRXSetGeodataUsage(nUsage);
}
