/*
 * Implements the file-information record's life cycle: Init gives the default registration with
 * its own "RAW" texts, Copy deep-copies over a record after releasing what it owns, and Free
 * releases and zeroes. Copy and Free both release through ReleaseOwned, so a record must have been
 * initialised, zeroed or copied before either is called on it. HasGeoreference tests against the
 * same defaults Init sets, and NormaliseRotation turns a negative X cell size into a 180-degree
 * turn.
 */
#include "view/file_info.h"

#include <cmath>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "view/metadata_records.h"
#include "view/record_memory.h"

using QRX::detail::AllocateRecordBlock;
using QRX::detail::DuplicateRecordText;

namespace {

// Case folding of A-Z only, whatever locale the process has set.
bool EqualsNoCase(const char* pszText, const char* pszExpected)
{
    // A null text never matches, so a record whose datum or projection could not be copied counts
    // as georeferenced.
    if (!pszText)
        return false;
    for (; *pszText && *pszExpected; ++pszText, ++pszExpected) {
        const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(*pszText) != fold(*pszExpected))
            return false;
    }
    // Equal only when both texts end together: "RAW" against "RAWX" stops the loop with one
    // character left and gives false.
    return *pszText == *pszExpected;
}

// Frees what the record owns without touching its other fields.
void ReleaseOwned(QRXFileInfo& info)
{
    // The freed pointers stay in the record; both callers overwrite or zero it straight after, and
    // it must not be read in between.
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    QRXMemFree(info.szReserved);
    QRXFileBandInfoFree(info.pBandInfo, info.nBands);
    QRXmetaFreeFileMetaData(info.pMetaData);
}

// Null when the array cannot be allocated. Descriptions are copied as the record's texts are (null
// becomes ""); one that cannot be copied stays null.
QRXFileBandInfo* CopyBands(const QRXFileBandInfo* pSource, uint16_t nBands)
{
    auto* pCopy = static_cast<QRXFileBandInfo*>(AllocateRecordBlock(nBands, sizeof(QRXFileBandInfo), true));
    if (!pCopy)
        return nullptr;
    for (uint16_t i = 0; i < nBands; ++i) {
        pCopy[i].nBits = pSource[i].nBits;
        pCopy[i].bSigned = pSource[i].bSigned;
        // Each band gets its own description copy, so source and destination can be freed
        // independently.
        pCopy[i].szDescription = DuplicateRecordText(pSource[i].szDescription);
    }
    return pCopy;
}

}  // namespace

void QRXFileInfoInit(QRXFileInfo* pInfo)
{
    if (!pInfo)
        return;
    // Init releases nothing the record already held; a record holding texts goes through
    // QRXFileInfoFree first.
    std::memset(static_cast<void*>(pInfo), 0, sizeof(*pInfo));
    pInfo->eCellUnits = QRX_CELL_UNITS_METERS;
    pInfo->fCellIncrementX = 1.0;
    pInfo->fCellIncrementY = -1.0;
    pInfo->szDatum = DuplicateRecordText("RAW");
    pInfo->szProjection = DuplicateRecordText("RAW");
    pInfo->nFormatVersion = 3;
    pInfo->nBitDepth = 8;
}

void QRXFileInfoCopy(QRXFileInfo* pDestination, const QRXFileInfo* pSource)
{
    // The destination's own texts would be freed before they are read.
    if (!pDestination || !pSource || pDestination == pSource)
        return;
    // Released before the assignment below, which would otherwise drop the destination's only
    // pointers to them.
    ReleaseOwned(*pDestination);

    QRXFileInfo& destination = *pDestination;
    // The assignment takes every scalar field and, briefly, the source's pointers; each pointer is
    // replaced below so the two records never share memory.
    destination = *pSource;
    destination.szDatum = DuplicateRecordText(pSource->szDatum);
    destination.szProjection = DuplicateRecordText(pSource->szProjection);
    destination.szReserved = DuplicateRecordText(pSource->szReserved);
    // Cleared first so that a copy that fails or is skipped leaves null here rather than the
    // source's pointer.
    destination.pBandInfo = nullptr;
    destination.pMetaData = nullptr;

    if (pSource->pBandInfo) {
        destination.pBandInfo = CopyBands(pSource->pBandInfo, pSource->nBands);
        // A band count without its array would send every reader of the record past its end.
        if (!destination.pBandInfo)
            destination.nBands = 0;
    }
    // The copy's result is dropped: the record is kept even when its metadata cannot be copied.
    if (pSource->pMetaData)
        (void)QRXmetaCopyFileMetaData(&destination.pMetaData, pSource->pMetaData);
}

void QRXFileInfoFree(QRXFileInfo* pInfo)
{
    if (!pInfo)
        return;
    ReleaseOwned(*pInfo);
    // Zeroing makes a second Free, or a later Copy into this record, see only null pointers.
    std::memset(static_cast<void*>(pInfo), 0, sizeof(*pInfo));
}

bool QRXFileInfoHasGeoreference(const QRXFileInfo* pInfo)
{
    if (!pInfo)
        return false;
    // Exact comparisons: any difference, NaN included, counts as georeferencing.
    const bool bDefault = EqualsNoCase(pInfo->szProjection, "RAW") && EqualsNoCase(pInfo->szDatum, "RAW") &&
                          pInfo->fOriginX == 0.0 && pInfo->fOriginY == 0.0 && pInfo->fCellIncrementX == 1.0 &&
                          pInfo->fCellIncrementY == -1.0 && pInfo->eCellUnits == QRX_CELL_UNITS_METERS &&
                          pInfo->fCWRotationDegrees == 0.0;
    // Example: projection "raw", datum "RAW", origin 0, 0, cell sizes 1.0 and -1.0, metres,
    // rotation 0.5 gives true, because only the rotation differs.
    return !bDefault;
}

double QRXFileInfoNormaliseRotation(QRXFileInfo* pInfo)
{
    if (!pInfo)
        return 0.0;
    double fRotation = pInfo->fCWRotationDegrees;
    // Example: cell sizes -2 and 3 with rotation 10 become 2 and -3 with rotation 190, which the
    // step below brings to -170.
    if (pInfo->fCellIncrementX < 0.0) {
        pInfo->fCellIncrementX = -pInfo->fCellIncrementX;
        pInfo->fCellIncrementY = -pInfo->fCellIncrementY;
        fRotation += 180.0;
    }
    // fmod keeps the sign of its first argument: -190 gives fmod(-370, 360) = -10, plus 180 is
    // 170; -180 gives 180 here, which the next test turns into -180.
    if (fRotation <= -180.0)
        fRotation = std::fmod(fRotation - 180.0, 360.0) + 180.0;
    // 190 gives fmod(370, 360) = 10, minus 180 is -170; 540 gives -180. A NaN rotation fails both
    // tests and is stored unchanged.
    if (fRotation >= 180.0)
        fRotation = std::fmod(fRotation + 180.0, 360.0) - 180.0;
    pInfo->fCWRotationDegrees = fRotation;
    return fRotation;
}

QRXError QRXFileBandInfoAllocate(QRXFileBandInfo** ppBandInfo, uint32_t nCount)
{
    if (!ppBandInfo) {
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, ": QRXFileBandInfo** should not be NULL.");
        return QRX_ERROR_INVALID_PARAMETER;
    }
    // Refused so that an array the caller already holds is never overwritten and lost.
    if (*ppBandInfo) {
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER,
                                   ": file band info should be set to NULL before initialization.");
        return QRX_ERROR_INVALID_PARAMETER;
    }
    // A zero count succeeds with *ppBandInfo still null, which QRXFileBandInfoFree accepts.
    if (nCount == 0)
        return QRX_ERROR_NONE;
    auto* pBandInfo = static_cast<QRXFileBandInfo*>(AllocateRecordBlock(nCount, sizeof(QRXFileBandInfo), true));
    // Unlike the parameter errors, this path sets no thread error text.
    if (!pBandInfo)
        return QRX_ERROR_OUT_OF_MEMORY;
    *ppBandInfo = pBandInfo;
    return QRX_ERROR_NONE;
}

int32_t QRXFileBandInfoFree(QRXFileBandInfo* pBandInfo, uint32_t nCount)
{
    if (!pBandInfo)
        return 0;
    // nCount must not exceed the array's length; each description is freed before the array that
    // holds its pointer.
    for (uint32_t i = 0; i < nCount; ++i)
        QRXMemFree(pBandInfo[i].szDescription);
    QRXMemFree(pBandInfo);
    return 0;
}
