#pragma once

// The toolkit's flat C interface: views, the library lifecycle, configuration helpers and the
// projection data. Plain functions with C types; failures are QRXError codes; no exception leaves
// any of them (std::bad_alloc becomes 46, anything else 44; the line reads give 1 instead).
//
// Not exported from the host library: the host entry points use a handful of them.
//
// Also part of the flat interface: the URL split (view/url.h), the string copies (view/c_strings.h),
// the file-information record (view/file_info.h), QRXGetConfig/QRXSetConfig (runtime/config.h).

#include <cstdint>

#include "runtime/error_codes.h"
#include "runtime/file_stream.h"
#include "runtime/wide_text.h"
#include "view/c_strings.h"
#include "view/file_info.h"
#include "view/url.h"

namespace QRX {
class CView;
}

struct QRXViewWindowInfo;

// A view handle: a QRX::CView made by an open function and deleted by a close function.
using QRXFileView = QRX::CView*;
// A progressive view's refresh callback; its result is handed back by the view's refresh.
using QRXRefreshCallback = int32_t (*)(QRXFileView pView);

// ---- Views ---------------------------------------------------------------------------------------
// Unless a row says otherwise, a null view gives 47.

// Makes a view and opens the name (progressive when a callback is given). The view is handed out
// through *ppView even when the open fails (close it then); null is stored and 47 returned when no view
// can be made or ppView is null.
QRXError QRXviewOpen(const char* pszName, QRXFileView* ppView, QRXRefreshCallback pfnRefresh);
// The same from a UTF-16 name; a null name is taken as empty.
QRXError QRXviewOpenW(const char16_t* pwszName, QRXFileView* ppView, QRXRefreshCallback pfnRefresh);
// Closes (the file stays with the factory) and deletes the view; the close's code.
QRXError QRXviewClose(QRXFileView pView);
// As QRXviewClose; with bFreeCache == 1 the factory unloads the file when this was its last view.
QRXError QRXviewCloseFreeCache(QRXFileView pView, uint8_t bFreeCache);
// *ppInfo untouched for a null view; 47 when the view has none.
QRXError QRXviewGetFileInfo(QRXFileView pView, QRXFileInfo** ppInfo);
QRXError QRXviewGetWindowInfo(QRXFileView pView, QRXViewWindowInfo** ppInfo);
QRXError QRXviewSetWindow(QRXFileView pView, uint32_t nBands, const uint32_t* pBandList, int32_t nTLX, int32_t nTLY,
                          int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight);
QRXError QRXviewSetWindowWorld(QRXFileView pView, uint32_t nBands, const uint32_t* pBandList, int32_t nTLX,
                               int32_t nTLY, int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight,
                               double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY);
// Read status: 0 read, 1 failed or no more lines (also for a null view), 2 cancelled or closing.
int32_t QRXviewReadLineBgr(QRXFileView pView, uint8_t* pLine);
int32_t QRXviewReadLineBgra(QRXFileView pView, uint8_t* pLine);
int32_t QRXviewReadLineRgb(QRXFileView pView, uint8_t* pLine);
int32_t QRXviewReadLineRgba(QRXFileView pView, uint8_t* pLine);
// One pointer per band of the view, 8-bit unsigned cells.
int32_t QRXviewReadLineBil(QRXFileView pView, uint8_t** ppLines);
// Cell types 0 to 8; 1 for 9 (CELL_IEEE8) and any other code.
int32_t QRXviewReadLineBilTyped(QRXFileView pView, int32_t nCellType, void** ppLines);
// *pnCount is set to 0 first. 66 for a null view. When the view's default list fails, its code (the
// thread's error text carrying its message); fewer than 3 entries give 44 with the text "pView->
// GetDefaultRGBABandList returned success but band number is different than 3 or 4".
QRXError QRXviewGetDefaultBandList(QRXFileView pView, uint32_t* pnCount, uint32_t* pBandList);
// 0 and nothing done for a null view; otherwise under the view's lock, one argument as the name's
// row says (see the view's parameters).
QRXError QRXviewGetParameter(QRXFileView pView, const char* pszName, ...);
QRXError QRXviewSetParameter(QRXFileView pView, const char* pszName, ...);
// "image/x-vav" (kind 1) or "image/jp2" (kind 2) from QRXStrDup, freed by the caller; null otherwise.
char* QRXviewGetMimeType(QRXFileView pView);
// 1 VAV, 2 JPEG 2000, 0 none or a null view.
int32_t QRXviewGetFileKind(QRXFileView pView);

// ---- Library ---------------------------------------------------------------------------------------

// Reference-counted start-up and shutdown: the first init starts the toolkit, the shutdown that
// brings the count back to 0 stops it. The count never goes below 0.
void QRXsdkInit();
void QRXsdkShutdown();
// The first two numbers of the version "5,4,0,1417"; returns how many numbers were read (4). Null
// outputs are skipped.
int32_t QRXsdkGetVersion(int32_t* pnMajor, int32_t* pnMinor);
// The factory's immediate purge; always 0.
QRXError QRXcachePurge();
// Installs the application I/O callbacks; while any is set, local names open through them. Always 0.
QRXError QRXioSetCallbacks(QRXIOOpenCallback pfnOpen, QRXIOOpenWCallback pfnOpenW, QRXIOCloseCallback pfnClose,
                           QRXIOReadCallback pfnRead, QRXIOReadAtCallback pfnReadAt,
                           QRXIOReadPartialCallback pfnReadPartial, QRXIOSeekCallback pfnSeek,
                           QRXIOTellCallback pfnTell, QRXIOSizeCallback pfnSize);

// ---- Projection data --------------------------------------------------------------------------------

void QRXgdtSetPath(const char* pszDirectory);
// A new copy (QRXMemFree) of the data directory; empty without the projection data service.
char* QRXgdtGetPath();
void QRXgdtDetectPath();
// "<data directory>/vav_csv/<file>" in a static 1024-byte buffer shared by all callers (cut at 1023
// bytes between UTF-8 characters); installed as the GeoTIFF library's CSV file-name hook.
const char* QRXgdtCsvFileName(const char* pszFile);
// 0 and the code, or 68.
QRXError QRXgdtProjDatumToEpsg(const char* pszProjection, const char* pszDatum, int32_t* pnEpsg);
// 0 with the previous texts freed and replaced, or 68 with both untouched.
QRXError QRXgdtEpsgToProjDatum(int32_t nEpsg, char** ppszProjection, char** ppszDatum);
// The process-wide JPEG 2000 geodata usage, stored unchecked.
void QRXjp2SetGeodataUsage(uint32_t nUsage);

namespace QRX::detail {
// The lifecycle's reference count (tests and diagnostics).
int32_t GetSdkInitCount();
}  // namespace QRX::detail

namespace QRX {

// Starts the toolkit for its lifetime; the second form also sets the projection data directory.
class CSdkLifetime {
public:
    CSdkLifetime();
    explicit CSdkLifetime(const CWideText& dataDirectory);
    virtual ~CSdkLifetime();
    CSdkLifetime(const CSdkLifetime&) = delete;
    CSdkLifetime& operator=(const CSdkLifetime&) = delete;
};

}  // namespace QRX
