/*
 * Loads a file information record into a view's fields and rebuilds its per-band table.
 * ApplyFileInfo copies sizes, rates, georeferencing and rotation, reads the Huffman flag from the
 * view's parameters, and validates and copies the metadata. It then fills one BandInfo per band,
 * from the record's band entries or from defaults chosen by colour space, and finds the opacity
 * band by its name.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "view/acquisition_date.h"
#include "view/metadata_records.h"
#include "view/view.h"
#include "view/view_parameters.h"

namespace QRX {

namespace {

constexpr const char* kOpacityName = "AllOpacity";

// The name a band gets when the description carries no band records.
CWideText DefaultBandName(int32_t nColourSpace, uint32_t nBand)
{
    if (nColourSpace == 1)
        return CWideText(nBand == 0 ? "Grayscale" : kOpacityName);
    if ((nColourSpace == 2 || nColourSpace == 4) && nBand < 4) {
        static const char* const kNames[] = {"Red", "Green", "Blue", kOpacityName};
        return CWideText(kNames[nBand]);
    }
    // Bands after the fourth of colour spaces 2 and 4 are numbered too, so that the opacity band
    // stays the fourth.
    CWideText name;
    name.Format("Band #%d", int(nBand + 1));
    return name;
}

bool CarriesOpacity(int32_t nColourSpace, uint32_t nBand)
{
    return (nColourSpace == 1 && nBand >= 1) || ((nColourSpace == 2 || nColourSpace == 4) && nBand == 3);
}

uint64_t LargestValue(uint32_t nBits)
{
    // Shifting a 64-bit value by 64 or more is undefined, so that case is handled apart; 8 bits
    // gives 255, 16 gives 65535 and 0 gives 0.
    return nBits >= 64 ? UINT64_MAX : (uint64_t(1) << nBits) - 1;
}

}  // namespace

CError CView::ApplyFileInfoLocked(const QRXFileInfo& info)
{
    CPublicLockHold hold(*this);
    return ApplyFileInfo(info);
}

CError CView::ApplyFileInfo(const QRXFileInfo& info)
{
    m_nWidth = info.nWidth;
    m_nHeight = info.nHeight;
    // Colour space 2 always gets at least three band entries; bands beyond the record's count take
    // default names and bit depths.
    m_nBandCount = info.eColourSpace == 2 ? std::max<uint32_t>(3, info.nBands) : info.nBands;
    m_dCompressionRate = info.nCompressionRatio;
    m_dTargetCompressionRate = info.nCompressionRatio;
    m_nFormatVersion = info.nFormatVersion;
    m_nBitDepth = info.nBitDepth;
    for (const ParameterValuePairBase* pEntry : m_Parameters) {
        // Stored as an int entry; read by its own type so that nothing is written past the flag.
        const auto* pFlag = dynamic_cast<const ParameterValuePair<int>*>(pEntry);
        if (pFlag && pFlag->IsNamed("VAV:HUFFMANEDCODE:FLAG")) {
            m_bHuffmanFlag = pFlag->Get() != 0;
            break;
        }
    }
    m_dCellSizeX = info.fCellIncrementX;
    m_dCellSizeY = info.fCellIncrementY;
    m_dOriginX = info.fOriginX;
    m_dOriginY = info.fOriginY;
    // Both strings are duplicated before the old ones are freed, so the fields change only once
    // the copies exist.
    char* pDatum = QRXStrDup(info.szDatum);
    char* pProjection = QRXStrDup(info.szProjection);
    QRXMemFree(m_pszDatum);
    QRXMemFree(m_pszProjection);
    m_pszDatum = pDatum;
    m_pszProjection = pProjection;
    m_nCellSizeUnits = info.eCellUnits;
    m_dRotation = info.fCWRotationDegrees;

    if (info.pMetaData) {
        // A refused date returns here with sizes, rates and georeferencing already replaced, while
        // metadata, colour space and the band table keep their previous values.
        const QRXError eDate = detail::ValidateAcquisitionDate(info.pMetaData);
        if (eDate != QRX_ERROR_NONE)
            return CError(eDate, "QRX::CView::ApplyFileInfo", CWideText(QRXThreadErrorText(eDate)));
        (void)QRXmetaFreeFileMetaData(m_pFileMetaData);
        m_pFileMetaData = nullptr;
        // The old record is freed and cleared first, so a failed copy leaves the view with no
        // metadata.
        const QRXError eCopy = QRXmetaCopyFileMetaData(&m_pFileMetaData, info.pMetaData);
        if (eCopy != QRX_ERROR_NONE)
            return CError(eCopy, "QRX::CView::ApplyFileInfo", CWideText());
    }

    m_nColourSpace = info.eColourSpace;
    m_eCellType = info.eCellType;
    FreeBandInfo();
    try {
        m_BandInfo.resize(m_nBandCount);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::ApplyFileInfo", CWideText());
    }
    // The index is kept only when opacity was requested at band 0; otherwise it starts at -1 and
    // is set below by name.
    if (!(m_bOpacityRequested && m_nOpacityBandIndex == 0))
        m_nOpacityBandIndex = -1;
    const CIOStream* pStream = GetStream();
    const bool bAppendedOpacity = pStream && const_cast<CIOStream*>(pStream)->HasAllOpacityBand();
    for (uint32_t j = 0; j < m_nBandCount; ++j) {
        BandInfo& band = m_BandInfo[j];
        if (info.pBandInfo && j < info.nBands) {
            band.nBits = info.pBandInfo[j].nBits;
            band.bSigned = info.pBandInfo[j].bSigned;
            band.pszDescription = info.pBandInfo[j].szDescription ? QRXStrDup(info.pBandInfo[j].szDescription) : nullptr;
        } else {
            band.bSigned = 0;
            const bool bExtraColourBand = (m_nColourSpace == 2 || m_nColourSpace == 4) && j >= 4;
            band.nBits = bExtraColourBand ? 8 : m_nBitDepth;
            if (CarriesOpacity(m_nColourSpace, j))
                m_nOpacityMaximum = m_bOpacityRequested ? LargestValue(band.nBits) : 255;
            CWideText name = DefaultBandName(m_nColourSpace, j);
            if (bAppendedOpacity && j + 1 == m_nBandCount)
                name = CWideText(kOpacityName);
            band.pszDescription = QRXStrDup(name.ToUtf8());
        }
        // The last band named AllOpacity sets the index, including one named so by the record.
        // E.g. colour space 2 with four bands and no band records gives Red, Green, Blue and
        // AllOpacity, so the index becomes 3.
        if (band.pszDescription && std::strcmp(band.pszDescription, kOpacityName) == 0)
            m_nOpacityBandIndex = static_cast<int32_t>(j);
    }
    m_dRotationCopy = info.fCWRotationDegrees;
    return CError();
}

}  // namespace QRX
