// CFile::Open: the box tree or bare code stream, the information record, band descriptions, the cell
// type, georeferencing by its precedence and the server's records for a streamed file.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "jp2/file/jp2_file.h"
#include "jp2/geo/geo_detail.h"
#include "jp2/geo/geo_transform.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/packet_io_stream.h"
#include "runtime/text_utilities.h"
#include "runtime/thread_error.h"
#include "runtime/wide_text.h"
#include "view/metadata_records.h"
#include "view/process_values.h"
#include "view/view_math.h"

namespace QRX::JP2 {

namespace {

constexpr const char* kOpenLocation = "QRX::JP2::CFile::Open";

constexpr uint32_t kEnumSRGB = 16;
constexpr uint32_t kEnumGrey = 17;
constexpr uint32_t kEnumSYCC = 18;

// Channel types of the channel definitions.
constexpr uint32_t kTypeColour = 0;
constexpr uint32_t kTypeOpacity = 1;
constexpr uint32_t kTypePremultiplied = 2;

void SetDescription(QRXFileBandInfo& band, const char* pszText)
{
    if (band.szDescription != nullptr || pszText == nullptr)
        return;
    band.szDescription = QRXStrDup(pszText);
}

void SetNumberedDescription(QRXFileBandInfo& band, uint32_t nBand)
{
    char text[32];
    (void)QRXsprintf(text, sizeof(text), "Band #%d", static_cast<int>(nBand + 1));
    SetDescription(band, text);
}

// RGB-like colour spaces: the names of colour and opacity channels by type and association. A colour
// channel is named after its association: the colour stage turns an sYCC or ICC image's channels
// into red, green and blue by association too.
const char* ColourChannelName(uint32_t nType, uint32_t nAsoc, uint32_t nBand, bool bDefined)
{
    static const char* const kColour[] = {"All", "Red", "Green", "Blue"};
    static const char* const kOpacity[] = {"AllOpacity", "RedOpacity", "GreenOpacity", "BlueOpacity"};
    static const char* const kPremultiplied[] = {"AllOpacityPremultiplied", "RedOpacityPremultiplied",
                                                 "GreenOpacityPremultiplied", "BlueOpacityPremultiplied"};
    static const char* const kByPosition[] = {"Red", "Green", "Blue"};
    const auto byPosition = [&]() -> const char* { return nBand < 3 ? kByPosition[nBand] : nullptr; };
    if (!bDefined)
        return byPosition();
    if (nAsoc > 3)
        return nullptr;
    switch (nType) {
    case kTypeColour:
        return kColour[nAsoc];
    case kTypeOpacity:
        return kOpacity[nAsoc];
    case kTypePremultiplied:
        return kPremultiplied[nAsoc];
    default:
        return nullptr;
    }
}

// The enumerated space whose rules name the channels of a file with an ICC profile: an RGB profile's
// channels are named as sRGB ones, a grey profile's as grey ones (by the data colour space signature
// of the profile header); 0 for any other or an unreadable profile.
uint32_t ProfileNamingSpace(const std::vector<uint8_t>& profile)
{
    constexpr size_t kSignatureOffset = 16;
    if (profile.size() < kSignatureOffset + 4)
        return 0;
    const auto signature = std::string(profile.begin() + kSignatureOffset, profile.begin() + kSignatureOffset + 4);
    return signature == "RGB " ? kEnumSRGB : signature == "GRAY" ? kEnumGrey : 0;
}

SDK::CellType CellTypeFor(uint32_t nDepth, bool bSigned)
{
    if (nDepth <= 8)
        return bSigned ? SDK::CELL_INT8 : SDK::CELL_UINT8;
    if (nDepth <= 16)
        return bSigned ? SDK::CELL_INT16 : SDK::CELL_UINT16;
    if (nDepth <= 32)
        return bSigned ? SDK::CELL_INT32 : SDK::CELL_UINT32;
    return bSigned ? SDK::CELL_INT64 : SDK::CELL_UINT64;
}

// One axis of a resolution box: numerator / denominator x 10^exponent, when that can size a cell. A 0
// denominator would make the picture endless and a 0 numerator empty.
std::optional<double> ResolutionValue(uint16_t nNumerator, uint16_t nDenominator, uint8_t nExponent)
{
    if (nDenominator == 0)
        return std::nullopt;
    // The exponent is a signed byte in the file.
    const double dValue = static_cast<double>(nNumerator) / static_cast<double>(nDenominator) *
                          std::pow(10.0, static_cast<double>(static_cast<int8_t>(nExponent)));
    if (!std::isfinite(dValue) || dValue <= 0.0)
        return std::nullopt;
    return dValue;
}

struct SCellSizes {
    double dX;
    double dY;
};

// Both axes or none: half a resolution would distort the picture's shape.
std::optional<SCellSizes> ResolutionCellSizes(const CJP2Boxes::CHeaderBox::CResolutionBox::CCaptureResolutionBox& box)
{
    const std::optional<double> dX =
        ResolutionValue(box.m_nHorizontalNumerator, box.m_nHorizontalDenominator, box.m_nHorizontalExponent);
    const std::optional<double> dY =
        ResolutionValue(box.m_nVerticalNumerator, box.m_nVerticalDenominator, box.m_nVerticalExponent);
    if (!dX || !dY)
        return std::nullopt;
    return SCellSizes{*dX, *dY};
}

// A georeferencing source writes into a scratch copy of the record's registration; the record takes
// the result only when it places the picture drawably, so that an unusable source counts as none.
template <class TWrite>
bool TakeDrawableRegistration(QRXFileInfo& record, TWrite&& write)
{
    QRXFileInfo scratch;
    QRXFileInfoInit(&scratch);
    scratch.nWidth = record.nWidth;
    scratch.nHeight = record.nHeight;
    const bool bTaken = !QRX::detail::CopyGeoreferencing(record, scratch).Failed() && write(scratch) &&
                        QRX::detail::IsDrawableRegistration(scratch) &&
                        !QRX::detail::CopyGeoreferencing(scratch, record).Failed();
    QRXFileInfoFree(&scratch);
    return bTaken;
}

}  // namespace

CError CFile::Open(CIOStream* pStream)
{
    if (pStream == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kOpenLocation, CWideText(u"No stream"));
    CMutexLock hold(static_cast<CMutex*>(this));
    CError result = SDK::CFileBase::Open(pStream);
    SetStream(pStream, false);
    if (!result.Failed() && !pStream->IsWrite()) {
        result = ReadBoxTreeOrCodeStream(*pStream);
        if (!result.Failed() && !JPC::CMainHeader::m_bValid.load(std::memory_order_acquire))
            result = CError(QRX_ERROR_FILE_INVALID, kOpenLocation, CWideText(u"File is invalid or corrupt"));
        if (!result.Failed())
            result = FillFileInfo(*pStream);
        if (!result.Failed()) {
            ReadNitfBox(*pStream);
            ReadGeoreferencing(*pStream);
            result = MakeDefaultTransformsAtOpen();
        }
    }
    CountOpenFile(true);
    if (SDK::PacketIOStream* pPacketStream = GetPacketStream())
        QueryServer(*pPacketStream);
    return result;
}

CError CFile::ReadBoxTreeOrCodeStream(CIOStream& stream)
{
    const int64_t nSize = stream.Size();
    CSuperBox& tree = *this;
    tree.m_nBoxOffset = 0;
    tree.m_nDataOffset = 0;
    tree.m_nBoxLength = static_cast<uint64_t>(std::max<int64_t>(nSize, 0));
    tree.m_nDataLength = std::max<int64_t>(nSize, 0);
    CError result;
    if (!stream.Seek(0, 0))
        result = QRX::detail::StreamFailure(stream);
    else
        result = CJP2Boxes::Parse(this, stream);
    if (m_FileTypeBox.m_bPresent)
        return result;
    // Without the JP2 brand the bytes are a bare code stream, whatever the box walk made of them.
    SDK::CBox& codeStreamBox = static_cast<CContiguousCodestreamBox&>(*this);
    codeStreamBox.m_nBoxOffset = 0;
    codeStreamBox.m_nDataOffset = 0;
    codeStreamBox.m_nDataLength = std::max<int64_t>(nSize, 0);
    codeStreamBox.m_nBoxLength = static_cast<uint64_t>(codeStreamBox.m_nDataLength);
    if (!stream.Seek(0, 0))
        return QRX::detail::StreamFailure(stream);
    CError error = CContiguousCodestreamBox::Parse(this, stream);
    // A bare code stream is no 'jp2c' box: the header image then starts with SOC.
    codeStreamBox.m_bPresent = false;
    codeStreamBox.m_bValid = false;
    return error;
}

CError CFile::FillFileInfo(CIOStream& stream)
{
    if (m_SIZ.m_nCsiz > 0) {
        // The node covers component 0 on its own grid.
        SDK::CRect2D& rect = *this;
        rect.m_nX0 = GetComponentX0(0);
        rect.m_nY0 = GetComponentY0(0);
        rect.m_nX1 = GetComponentX1(0);
        rect.m_nY1 = GetComponentY1(0);
    }
    // The file metadata box, parsed with the box tree, has already put its record here.
    QRXFileMetaData* pMetaData = std::exchange(m_FileInfo.pMetaData, nullptr);
    QRXFileInfoFree(&m_FileInfo);
    QRXFileInfoInit(&m_FileInfo);
    m_FileInfo.pMetaData = pMetaData;
    m_FileInfo.nWidth = m_SIZ.m_nXsiz - m_SIZ.m_nXOsiz;
    m_FileInfo.nHeight = m_SIZ.m_nYsiz - m_SIZ.m_nYOsiz;
    QRX_RETURN_IF_FAILED(FillBands(), kOpenLocation, u"Reading the bands");
    FillColourSpace();

    uint64_t nBytesPerCell = 0;
    uint32_t nLargestDepth = 0;
    bool bAnySigned = false;
    for (uint32_t nBand = 0; nBand < m_FileInfo.nBands; ++nBand) {
        const QRXFileBandInfo& band = m_FileInfo.pBandInfo[nBand];
        nBytesPerCell += detail::BytesForBits(band.nBits);
        nLargestDepth = std::max<uint32_t>(nLargestDepth, band.nBits);
        bAnySigned = bAnySigned || band.bSigned != 0;
    }
    m_FileInfo.nCompressionRatio =
        detail::CompressionRatio(m_FileInfo.nWidth, m_FileInfo.nHeight, nBytesPerCell, stream.Size());
    m_FileInfo.eCellUnits = QRX_CELL_UNITS_METERS;
    m_FileInfo.fCellIncrementX = 1.0;
    m_FileInfo.fCellIncrementY = 1.0;
    m_FileInfo.fOriginX = 0.0;
    m_FileInfo.fOriginY = 0.0;
    m_FileInfo.fCWRotationDegrees = 0.0;
    m_FileInfo.nFormatVersion = 1;
    m_FileInfo.nBitDepth = static_cast<uint8_t>(nLargestDepth);
    m_FileInfo.eCellType = CellTypeFor(nLargestDepth, bAnySigned);
    return CError();
}

CError CFile::FillBands()
{
    const uint16_t nCsiz = m_SIZ.m_nCsiz;
    const bool bMapped = HasPaletteMapping();
    const auto& mapping = m_HeaderBox.m_ComponentMapping.m_Entries;
    const auto& palette = m_HeaderBox.m_Palette;
    if (bMapped) {
        // Every mapping entry must name a real component, and a palette entry a real column.
        const bool bBad = mapping.empty() || std::any_of(mapping.begin(), mapping.end(), [&](const auto& entry) {
                              return entry.nCMP >= nCsiz ||
                                     (entry.nMTYP == 1 && entry.nPCOL >= palette.m_nColumns) ||
                                     (entry.nMTYP == 1 && entry.nPCOL >= palette.m_ColumnDepths.size());
                          });
        if (bBad)
            return CError(QRX_ERROR_FILE_INVALID, kOpenLocation,
                          CWideText(u"The component mapping names a component or palette column that is not there"));
    }
    const uint32_t nBands = GetOutputComponentCount();
    if (nBands == 0 || nBands > UINT16_MAX || nCsiz == 0 || m_SIZ.m_vComponents.size() < nCsiz)
        return CError(QRX_ERROR_FILE_INVALID, kOpenLocation, CWideText(u"File is invalid or corrupt"));
    if (QRXFileBandInfoAllocate(&m_FileInfo.pBandInfo, static_cast<uint16_t>(nBands)) != QRX_ERROR_NONE)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText(u"Out of memory opening the file"));
    m_FileInfo.nBands = static_cast<uint16_t>(nBands);
    try {
        m_BandComponents.assign(nBands, 0);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText(u"Out of memory opening the file"));
    }
    for (uint32_t nBand = 0; nBand < nBands; ++nBand) {
        QRXFileBandInfo& band = m_FileInfo.pBandInfo[nBand];
        uint16_t nComponent = static_cast<uint16_t>(std::min<uint32_t>(nBand, nCsiz - 1u));
        const JPC::CComponentDepthType* pDepth = &m_SIZ.m_vComponents[nComponent];
        if (bMapped) {
            nComponent = mapping[nBand].nCMP;
            pDepth = &m_SIZ.m_vComponents[nComponent];
            // A direct channel keeps its component's depth; a palette channel takes its column's.
            if (mapping[nBand].nMTYP == 1)
                pDepth = &palette.m_ColumnDepths[mapping[nBand].nPCOL];
        }
        m_BandComponents[nBand] = nComponent;
        band.nBits = pDepth->m_nDepth;
        band.bSigned = pDepth->m_bSigned ? 1 : 0;
    }
    return CError();
}

void CFile::FillColourSpace()
{
    const uint32_t nBands = m_FileInfo.nBands;
    const auto* pColour = FindEnumeratedColour();
    const auto& iccColour = m_HeaderBox.m_ColorSpecification;
    const bool bProfile = pColour == nullptr && iccColour.m_bPresent && iccColour.m_nMETH != 1;
    const uint32_t nSpace = pColour ? pColour->m_nEnumCS : bProfile ? ProfileNamingSpace(iccColour.m_Profile) : 0;
    const auto& definitions = m_HeaderBox.m_ChannelDefinition;
    const auto definitionOf = [&](uint32_t nBand) -> const CHeaderBox::CChannelDefinitionBox::SEntry* {
        return definitions.m_bPresent ? definitions.FindChannel(nBand) : nullptr;
    };
    if (pColour == nullptr && nSpace == 0) {
        m_FileInfo.eColourSpace = m_COD.m_bMCT ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_MULTIBAND;
    } else if (nSpace == kEnumSRGB || nSpace == kEnumSYCC) {
        m_FileInfo.eColourSpace = QRX_COLOURSPACE_RGB;
        for (uint32_t nBand = 0; nBand < nBands; ++nBand) {
            const auto* pDefinition = definitionOf(nBand);
            const char* pszName = ColourChannelName(pDefinition ? pDefinition->nTyp : 0,
                                                    pDefinition ? pDefinition->nAsoc : 0, nBand,
                                                    pDefinition != nullptr);
            SetDescription(m_FileInfo.pBandInfo[nBand], pszName);
        }
    } else if (nSpace == kEnumGrey) {
        bool bWholeOpacity = false;
        for (uint32_t nBand = 0; nBand < nBands; ++nBand) {
            const auto* pDefinition = definitionOf(nBand);
            bWholeOpacity = bWholeOpacity || (pDefinition && pDefinition->nTyp == kTypeOpacity && pDefinition->nAsoc == 0);
        }
        const bool bGrey = nBands == 1 || (nBands == 2 && bWholeOpacity);
        m_FileInfo.eColourSpace = bGrey ? QRX_COLOURSPACE_GREYSCALE : QRX_COLOURSPACE_MULTIBAND;
        if (!bGrey && nBands >= 3) {
            // Colour channels associated with 1, 2 and 3 are red, green and blue (the last band of each).
            int64_t nRGB[3] = {-1, -1, -1};
            for (uint32_t nBand = 0; nBand < nBands; ++nBand) {
                const auto* pDefinition = definitionOf(nBand);
                if (pDefinition && pDefinition->nTyp == kTypeColour && pDefinition->nAsoc >= 1 && pDefinition->nAsoc <= 3)
                    nRGB[pDefinition->nAsoc - 1] = nBand;
            }
            if (nRGB[0] >= 0 && nRGB[1] >= 0 && nRGB[2] >= 0) {
                static const char* const kNames[] = {"Red", "Green", "Blue"};
                for (int i = 0; i < 3; ++i)
                    SetDescription(m_FileInfo.pBandInfo[nRGB[i]], kNames[i]);
            }
        }
        for (uint32_t nBand = 0; nBand < nBands; ++nBand) {
            QRXFileBandInfo& band = m_FileInfo.pBandInfo[nBand];
            if (band.szDescription != nullptr)
                continue;
            const auto* pDefinition = definitionOf(nBand);
            const bool bGreyRule = pDefinition == nullptr ||
                                   (pDefinition->nTyp == kTypeColour && pDefinition->nAsoc == 1);
            if (bGreyRule) {
                // Band 0 of a grey image is "Grayscale"; any other band is numbered below.
                if (nBand == 0 && bGrey)
                    SetDescription(band, "Grayscale");
                continue;
            }
            if (pDefinition->nAsoc > 1)
                continue;
            static const char* const kByType[3][2] = {{"All", nullptr},
                                                       {"AllOpacity", "GrayscaleOpacity"},
                                                       {"AllOpacityPremultiplied", "GrayscaleOpacityPremultiplied"}};
            if (pDefinition->nTyp <= kTypePremultiplied)
                SetDescription(band, kByType[pDefinition->nTyp][pDefinition->nAsoc]);
        }
    } else {
        m_FileInfo.eColourSpace = QRX_COLOURSPACE_NONE;
    }
    for (uint32_t nBand = 0; nBand < nBands; ++nBand)
        SetNumberedDescription(m_FileInfo.pBandInfo[nBand], nBand);
}

void CFile::ReadNitfBox(CIOStream& stream)
{
    const SDK::CBox* pFound = FindUUIDBox(kNitfMetadataUUID, nullptr);
    m_NitfBox.m_bPresent = false;
    if (pFound == nullptr)
        return;
    m_NitfBox.CopyHeader(*pFound);
    m_NitfBox.m_bPresent = false;
    const bool bRead = stream.Seek(pFound->m_nDataOffset, 0) && !m_NitfBox.Parse(this, stream).Failed();
    m_NitfBox.m_bPresent = bRead;
}

// ---- Georeferencing ---------------------------------------------------------------------------

// The usage word, three bits a group from the low end: 4 the world file, 2 the GML boxes, 1 the GeoJP2
// box. Within a group a later source overwrites an earlier one; GeoJP2 ends the search at once.
void CFile::ReadGeoreferencing(CIOStream& stream)
{
    constexpr uint32_t kWorldFile = 4;
    constexpr uint32_t kGML = 2;
    constexpr uint32_t kGeoJP2 = 1;
    uint32_t nUsage = QRXGetGeodataUsage();
    while (nUsage != 0) {
        const uint32_t nGroup = nUsage & 7;
        bool bFound = false;
        if ((nGroup & kWorldFile) != 0)
            bFound = ReadWorldFile(stream) || bFound;
        if ((nGroup & kGML) != 0)
            bFound = ReadGML(stream) || bFound;
        if ((nGroup & kGeoJP2) != 0 && ReadGeoJP2(stream))
            return;
        if (bFound)
            return;
        nUsage >>= 3;
    }
    ApplyResolutionFallback();
}

bool CFile::ReadGML(CIOStream& stream)
{
    if (!m_GMLJP2Georef.Read(static_cast<CJP2Boxes&>(*this), this, stream, m_FileInfo.nWidth, m_FileInfo.nHeight)
             .Failed() &&
        TakeDrawableRegistration(m_FileInfo, [this](QRXFileInfo& registration) {
            return !m_GMLJP2Georef.GetFileInfo(registration).Failed();
        }))
        return true;
    for (SDK::CBox* pBox = FindXMLBox(nullptr); pBox != nullptr; pBox = FindXMLBox(pBox)) {
        m_GMLGeoLocationBox.CopyHeader(*pBox);
        const bool bRead = stream.Seek(pBox->m_nDataOffset, 0) && !m_GMLGeoLocationBox.Parse(this, stream).Failed() &&
                           TakeDrawableRegistration(m_FileInfo, [this](QRXFileInfo& registration) {
                               return !m_GMLGeoLocationBox.GetFileInfo(registration).Failed();
                           });
        if (bRead)
            return true;
        m_GMLGeoLocationBox.m_bPresent = false;
    }
    return false;
}

bool CFile::ReadGeoJP2(CIOStream& stream)
{
    const SDK::CBox* pFound = FindUUIDBox(kGeoJP2UUID, nullptr);
    if (pFound == nullptr)
        return false;
    m_GeoJP2Box.CopyHeader(*pFound);
    const bool bRead = stream.Seek(pFound->m_nDataOffset, 0) && !m_GeoJP2Box.Parse(this, stream).Failed() &&
                       m_GeoJP2Box.m_bPresent && TakeDrawableRegistration(m_FileInfo, [this](QRXFileInfo& registration) {
                           return !m_GeoJP2Box.GetFileInfo(registration).Failed();
                       });
    if (!bRead)
        m_GeoJP2Box.m_bPresent = false;
    return bRead;
}

bool CFile::ReadWorldFile(CIOStream& stream)
{
    CGeoTransform transform(1e-8f);
    const std::string path = CGeoTransform::WorldFileName(std::string(stream.GetName().ToUtf8()));
    if (path.empty() || !transform.ReadWorldFile(path))
        return false;
    return TakeDrawableRegistration(
        m_FileInfo, [&transform](QRXFileInfo& registration) { return transform.ToRegistration(registration); });
}

// The capture box first, else the display box; one that cannot size the cells gives way to the other,
// and without a usable one the cell sizes stay those of a file without resolution boxes.
void CFile::ApplyResolutionFallback()
{
    const auto& resolution = m_HeaderBox.m_Resolution;
    std::optional<SCellSizes> cellSizes;
    if (resolution.m_CaptureResolution.m_bPresent)
        cellSizes = ResolutionCellSizes(resolution.m_CaptureResolution);
    if (!cellSizes && resolution.m_DefaultDisplayResolution.m_bPresent)
        cellSizes = ResolutionCellSizes(resolution.m_DefaultDisplayResolution);
    if (!cellSizes)
        return;
    m_FileInfo.fCellIncrementX = cellSizes->dX;
    m_FileInfo.fCellIncrementY = cellSizes->dY;
}

// ---- Default transforms and the server's records ----------------------------------------------

CError CFile::MakeDefaultTransformsAtOpen()
{
    // Bands of equal depth share one default, so a header claiming many bands costs a pointer a band.
    // The depth is the band's: a palette band ranges over its column's depth, not its index's. A
    // column deeper than any cell (a damaged palette) ranges over its whole cell.
    const uint32_t nCellBits = 8 * static_cast<uint32_t>(QRXCellSize(m_FileInfo.eCellType));
    API::CMinMaxTransform* byDepth[256] = {};
    for (uint32_t nBand = 0; nBand < m_FileInfo.nBands; ++nBand) {
        const auto nDepth = static_cast<uint8_t>(std::min<uint32_t>(m_FileInfo.pBandInfo[nBand].nBits, nCellBits));
        if (byDepth[nDepth] == nullptr) {
            CError error = GetDefaultTransform(&byDepth[nDepth], m_FileInfo.eCellType, nDepth);
            if (error.Failed())
                return CError(error.GetCode(), kOpenLocation,
                              CWideText(u"Unable to set default transforms when openning file"));
        }
        m_DefaultTransforms.push_back(byDepth[nDepth]);
    }
    return CError();
}

void CFile::QueryServer(SDK::PacketIOStream& stream)
{
    constexpr int32_t kProtocolWithRecords = 3;
    if (stream.GetProtocolVersion() != kProtocolWithRecords)
        return;
    stream.SetNumBlocksToRequest(m_COD.m_nLayers);
    QRXFileStatistics* pStatistics = nullptr;
    if (QRXmetaInitStatistics(&pStatistics, m_FileInfo.nBands, nullptr) == QRX_ERROR_NONE &&
        !stream.GetStatistics(*pStatistics).Failed())
        (void)m_StatisticsBox.SetStatistics(pStatistics).Failed();
    (void)QRXmetaFreeStatistics(pStatistics);

    QRXFileMetaData* pMetaData = nullptr;
    if (QRXmetaInitFileMetaData(&pMetaData) == QRX_ERROR_NONE && !stream.GetMetaData(*pMetaData).Failed()) {
        (void)QRXmetaFreeFileMetaData(m_FileInfo.pMetaData);
        m_FileInfo.pMetaData = pMetaData;
        pMetaData = nullptr;
    }
    (void)QRXmetaFreeFileMetaData(pMetaData);

    QRXRPCData* pRPC = nullptr;
    if (!stream.GetRPCData(pRPC).Failed() && pRPC != nullptr) {
        if (QRX::detail::IsValidRPCData(*pRPC)) {
            if (!m_RPCBox.SetRPCData(pRPC).Failed())
                m_RPCBox.m_bPresent = true;
        } else {
            QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, ": RPC parameters are invalid.");
        }
    }
    (void)QRXmetaFreeRpcData(pRPC);
}

}  // namespace QRX::JP2
