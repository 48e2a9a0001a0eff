#pragma once

// The flat interface over a view's metadata (statistics, file metadata, coefficients, GeoTIFF keys and
// tags) and the header editor's views. Every edit reaches the file through the safe rewrite: a failure
// or a kill leaves the file as it was. Unless a row says otherwise a null view gives 66.

#include <cstdint>

#include "runtime/error.h"
#include "runtime/error_codes.h"
#include "view/c_interface.h"
#include "view/metadata_records.h"

// A new copy of the open file's statistics (null when it has none). Null view: 47.
QRXError QRXmetaGetStatistics(QRXFileView pView, QRXFileStatistics** ppStatistics);
QRXError QRXmetaSetStatistics(QRXFileView pView, const QRXFileStatistics* pStatistics);
QRXError QRXmetaSetFileMetaData(QRXFileView pView, const QRXFileMetaData* pMetaData);
// A new copy of the coefficients (null when none). Null view: 41 with the thread text
// "Invalid arguments passed to function QRXGetViewRPCData, pQRXFileView is NULL".
QRXError QRXGetViewRPCData(QRXFileView pView, QRXRPCData** ppRpc);
QRXError QRXmetaSetRpcData(QRXFileView pView, const QRXRPCData* pRpc);

// GeoTIFF keys: entries of (key, type, count) in a new array (QRXMemFree); a key's values; a tag's
// doubles in a new array.
QRXError QRXmetaGetGeotiffKeys(QRXFileView pView, uint32_t** ppEntries, uint32_t* pnCount);
QRXError QRXmetaGetGeotiffKey(QRXFileView pView, uint32_t nKey, void* pValue, int32_t nIndex, int32_t nCount);
QRXError QRXmetaGetGeotiffTag(QRXFileView pView, uint32_t nTag, uint32_t* pnCount, double** ppValues);
// The values follow the count: one SHORT (type 2) as an unsigned int, one DOUBLE (type 12) as a double,
// a text (type 3) as a pointer, several values as a pointer to them.
QRXError QRXmetaSetGeotiffKey(QRXFileView pView, uint32_t nKey, int32_t eType, int32_t nCount, ...);
QRXError QRXmetaSetGeotiffTag(QRXFileView pView, uint32_t nTag, uint32_t nCount, const double* pValues);
// Writes every edited box of the file.
QRXError QRXmetaCommitGeotiffKeys(QRXFileView pView);

// A view open on an existing file for header editing (read-write, others may read and write), or
// null. Released only with QRXeditClose.
QRXFileView QRXeditOpenW(const char16_t* pwszName);
// UTF-8 name; null reads as empty.
QRXFileView QRXeditOpen(const char* pszName);
// Releases the editor's stream (when this view was its last user) and the view; null: 0.
QRXError QRXeditClose(QRXFileView pView);

// Registration of a closed file by name: names ending in .jp2, .j2k, .j2c, .jpc, .jpx or .jpf (any
// letter case) go to the JPEG 2000 editor, all others to the VAV one. A new record in *ppInfo
// (QRXmetaFreeEditInfo).
QRXError QRXeditReadInfo(const char16_t* pwszName, QRXEditInfo** ppInfo);
// Writes the record's registration into the file without ever losing it; for older VAV files it also
// converts a packed block table to a plain one when the record asks for it (the callbacks see that
// rewrite). Reads count every fault as an error meanwhile. A null record: 47.
QRXError QRXeditHeader(const char16_t* pwszName, QRXEditInfo* pInfo, QRXEditProgressCallback pfnProgress,
                       QRXEditCancelCallback pfnCancel, void* pValue);
// The EPSG code of a projection and datum: the projection data's mapping, else, when the two texts are
// equal (any case) or one is empty, the number after "epsg:" in the projection or the datum. 0 and the
// code, or 68 when none results.
QRXError QRXgdtProjDatumToEpsgImpl(const char* pszProjection, const char* pszDatum, int32_t* pnCode);
// The projection and datum of an EPSG code: on success the caller's texts are freed and replaced by new
// ones (QRXMemFree), 0; else both stay, 68 (47 for a null argument). bEpsgFallback: a code the tables
// know only by number gives "EPSG:<code>" texts.
QRXError QRXgdtEpsgToProjDatumImpl(int32_t nEpsg, char** ppszProjection, char** ppszDatum, bool bEpsgFallback);
// The projection data's directory (a new text, QRXMemFree), once its tables exist.
char* QRXgdtGetPathImpl();
// Adds custom EPSG mappings from a text; false for a null text, or without projection data.
bool QRXgdtAddCustomMappings(const char* pszMappings);
// Splits an image-server URL (UTF-8) into new texts (QRXMemFree) of its protocol, host and path; an
// empty part gives null. 1 for a URL, else 0 with the outputs untouched.
int32_t QRXurlSplit(const char* pszUrl, char** ppProtocol, char** ppHost, char** ppPath);
#ifdef __cplusplus
namespace QRX {
class CView;
namespace detail {
// The view of QRXeditOpenW with the open's error: a view over the editor's own stream (read-write,
// others may read and write), released with QRXeditClose.
CError OpenEditorView(const CWideText& name, CView*& pView);
}  // namespace detail
}  // namespace QRX
#endif
