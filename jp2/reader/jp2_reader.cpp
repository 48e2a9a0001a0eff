/*
 * Reads decoded JPEG 2000 bands into a view's lines or regions. SetView stores the window, applies
 * view parameters and builds the main tile parts. It then either links the view's context to
 * m_Resampler for a single pass or hands the window to a tiled sub-view in strips. ReadLine and
 * ReadRegion pull each band through m_Resampler into m_LineBuffer in a work type chosen from the
 * band's precision and wavelet. They then stretch it for display, run the view's transformer,
 * scale an opacity band, or convert the cells into the caller's buffer. EndRead unlinks unless the
 * view is progressive, then wakes the purger.
 */
#include "jp2/reader/jp2_reader.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "buffers/convert_cells.h"
#include "jp2/file/jp2_file.h"
#include "jpc/codestream/tile.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"
#include "runtime/x86_convert.h"
#include "view/file_factory.h"
#include "view/view_parameters.h"

namespace QRX::JP2 {

namespace {

// Width and height, in cells, up to which a view may be read in one pass rather than in strips; it
// also caps a computed strip height.
constexpr uint32_t kOnePassLimit = 6000;

// Matches only when the parameter holds exactly type T and carries the name, so a named parameter
// of another type is skipped and the caller's else-if chain tries the next name.
template <class T>
bool ParameterValue(const CView::ParameterValuePairBase& parameter, const char* pName, T& value)
{
    const auto* pTyped = dynamic_cast<const CView::ParameterValuePair<T>*>(&parameter);
    if (pTyped == nullptr || !parameter.IsNamed(pName))
        return false;
    value = pTyped->Get();
    return true;
}

// Wakes the purger of the registered file factory, when there is one.
void WakePurger()
{
    if (auto* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory())
        pFactory->WakePurger();
}

uint32_t CellBits(SDK::CellType eType)
{
    // Cell size in bytes times 8; e.g. a two-byte cell gives 16.
    return uint32_t(QRXCellSize(eType)) * 8;
}

// Row y of a buffer's cells.
void* RowOf(SDK::CBuffer2D& buffer, int32_t y)
{
    return buffer.CellAt(buffer.m_nX0, y);
}

// Integer cells times the factor, to the nearest integer (keeping the low bits). The product for
// the top value of a shallow opacity lands a hair under the top of the output (7 of 3 bits times
// 255 / 7), so truncating it would leave a fully opaque cell short of opaque.
template <class T>
void MultiplyToNearest(SDK::CBuffer2D& buffer, double dFactor)
{
    // NearestEven rounds halves to even, so 2.5 becomes 2 and 3.5 becomes 4.
    for (int32_t y = buffer.m_nY0; y < buffer.m_nY1; ++y) {
        T* pCells = static_cast<T*>(RowOf(buffer, y));
        for (int64_t x = 0; x < buffer.GetWidth(); ++x) {
            const double dProduct = QRX::detail::Int64ToDouble(pCells[x]) * dFactor;
            pCells[x] = static_cast<T>(QRX::detail::TruncateToInt64(QRX::detail::NearestEven(dProduct)));
        }
    }
}

// The source's cells over the destination's rectangle, converted without rescaling.
bool CopyRegion(SDK::CBuffer2D& destination, SDK::CBuffer2D& source)
{
    // Rows are addressed by the destination's y in both buffers, so the source must cover the
    // destination's rows; the first failed row conversion stops the copy.
    for (int32_t y = destination.m_nY0; y < destination.m_nY1; ++y)
        if (!QRXConvertCells(RowOf(destination, y), destination.GetCellType(), 1, RowOf(source, y),
                             source.GetCellType(), 1, uint32_t(destination.GetWidth()), false, 2))
            return false;
    return true;
}

}  // namespace

CReader::CReader(CView* pOwner) : CReaderBase(pOwner) {}

CReader::~CReader()
{
    // Drops this view's link from the resampler when the reader goes away.
    Unlink();
}

CFile* CReader::File()
{
    return dynamic_cast<CFile*>(GetFile());
}

void CReader::Unlink()
{
    CFile* pFile = File();
    // Needs both an owner and a JP2 file; the component count passed is clamped to 1..65535.
    if (m_pOwner != nullptr && pFile != nullptr)
        (void)m_Resampler.UnLink(m_pOwner->GetContextKey(),
                                 uint16_t(std::clamp<uint32_t>(pFile->GetOutputComponentCount(), 1, 0xFFFF)));
}

// ---- Parameters ---------------------------------------------------------------------------------

void CReader::SetReaderParameter(int32_t nCode, uint32_t nValue)
{
    // Only the layer count is handled here, and values above INT32_MAX are clamped.
    if (nCode == kReaderLayers)
        m_Resampler.SetLayers(int32_t(std::min<uint32_t>(nValue, INT32_MAX)));
}

void CReader::ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters)
{
    CFile* pFile = File();
    for (const CView::ParameterValuePairBase* pParameter : parameters) {
        if (pParameter == nullptr)
            continue;
        // Each parameter is tried against the names in order; the layer count applies even without
        // a file, while the rest need one.
        unsigned int nLayers = 0;
        float fReconstruction = 0;
        unsigned char nLevel = 0;
        unsigned short nThreads = 0;
        if (ParameterValue(*pParameter, "JP2:DECOMPRESS:LAYERS", nLayers))
            SetReaderParameter(kReaderLayers, nLayers);
        else if (pFile == nullptr)
            continue;
        else if (ParameterValue(*pParameter, "JPC:DECOMPRESS:RECONSTRUCTION:PARAMETER", fReconstruction))
            pFile->SetReconstructionParameter(fReconstruction);
        else if (ParameterValue(*pParameter, "JPC:COMPRESSMEM:LEVEL", nLevel))
            pFile->m_nMemoryLevel = nLevel;
        else if (ParameterValue(*pParameter, "JPC:DECOMPRESS:TILE:THREADS", nThreads))
            pFile->m_nTileThreadCount = int16_t(std::min<unsigned short>(nThreads, INT16_MAX));
        else if (ParameterValue(*pParameter, "JPC:DECOMPRESS:PRECINCT:THREADS", nThreads))
            pFile->m_nPrecinctThreadCount = int16_t(std::min<unsigned short>(nThreads, INT16_MAX));
    }
}

// ---- Set view -----------------------------------------------------------------------------------

CError CReader::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                        uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                        double dWorldBRX, double dWorldBRY)
{
    static const char* const kLocation = "QRX::JP2::CReader::SetView";
    CView* pView = m_pOwner;
    if (pView == nullptr || File() == nullptr)
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, kLocation, CWideText(u"There is no open VAV file."));
    // Any link from the previous window is dropped before the new window is stored.
    Unlink();
    if (!StoreWindowRecord(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                           dWorldBRX, dWorldBRY)) {
        // A failed store leaves the view marked unset.
        pView->SetViewSet(false);
        return CError(QRX_ERROR_OUT_OF_MEMORY, kLocation, CWideText());
    }
    pView->SetCurrentLine(0);
    pView->DeleteOwnedNodes();
    // Parameters set after the open count from this view on: the view hands its list over only at open.
    ApplyParameters(pView->GetParameters());

    // A failure here returns before the view is marked set.
    CError result = CreateMainTileParts(nTLX, nTLY, nBRX, nBRY, nWidth, nHeight);
    if (result.Failed())
        return result;
    pView->SetViewSet(true);
    pView->RefreshViewCopy();
    pView->SetSetViewTime(QRXGetTimeStampMs());

    SStripPlan plan = PlanStrips(nTLX, nTLY, nBRX, nBRY, nWidth, nHeight);
    uint32_t nLimit = kOnePassLimit;
    // A computed plan caps the strip height at the one-pass limit and makes the height limit one
    // more than that. One pass is taken when the height is within the limit and either the width
    // is within the limit or the height fits one strip, and always for a progressive view. E.g. a
    // plan height of 512 lets width 8000 with height 300 go in one pass, while height 2000 goes to
    // strips.
    if (plan.bComputed) {
        plan.nHeight = std::min(plan.nHeight, int32_t(kOnePassLimit));
        nLimit = uint32_t(std::max(plan.nHeight, 0)) + 1;
    }
    const bool bOnePass =
        ((nWidth <= kOnePassLimit || nHeight <= uint32_t(std::max(plan.nHeight, 0))) && nHeight <= nLimit) ||
        pView->IsProgressive();
    if (bOnePass) {
        result = LinkOnePass(nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY, dWorldBRX, dWorldBRY);
        if (result.Failed())
            return result;
    } else {
        // A large view hands the strip height, strip rows and, when the plan chose one, a
        // resolution level to the tiled sub-view. Its open result becomes this call's result, but
        // the refresh steps below run either way.
        pView->SetLargeView(true);
        pView->SetStripHeight(plan.nHeight);
        pView->SetStripRows(plan.dHeight);
        if (plan.nResolution != -1)
            pView->SetStripLevel(plan.nResolution);
        result = pView->OpenTiledSubView(pView->WindowRecord(), 0);
    }

    pView->SetBlocksAtLastRefresh(0);
    const uint64_t nNow = uint64_t(std::max<int64_t>(QRXGetTimeStampMs(), 0));
    // The last refresh time is set one refresh interval before now, clamped so the unsigned
    // subtraction cannot wrap; a negative time stamp counts as 0.
    pView->SetRefreshTime(nNow - std::min<uint64_t>(nNow, pView->GetRefreshInterval()));
    pView->RefreshBlockCounts();
    pView->GetEvent().Set();
    return result;
}

CError CReader::LinkOnePass(uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nWidth,
                            uint32_t nHeight, double dWorldTLX, double dWorldTLY, double dWorldBRX, double dWorldBRY)
{
    CView* pView = m_pOwner;
    pView->SetLargeView(false);
    QRXLogNarrow(QRXLogCategoryCodec, 10000,
                 "nDatasetTLX = %ld, nDatasetTLY = %ld, nDatasetBRX = %ld, nDatasetBRY = %ld, Width = %d, Height = %d",
                 long(nTLX), long(nTLY), long(nBRX), long(nBRY), int(nWidth), int(nHeight));
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "dWorldTLX = %f, dWorldTLY = %f, dWorldBRX = %f, dWorldBRY = %f",
                 dWorldTLX, dWorldTLY, dWorldBRX, dWorldBRY);
    QRXLogNarrow(QRXLogCategoryCodec, 10000,
                 "Setup the components, link (also TraversePyramid ADDREF) the view subset in");
    // Tiles are marked referenced before linking; a failed link undoes that, unsets the view and
    // reports under SetView's location.
    pView->SetTilesReferenced(true);
    if (!m_Resampler.Link(pView->GetContextKey(), File(), pView)) {
        Unlink();
        pView->SetTilesReferenced(false);
        pView->SetViewSet(false);
        pView->RefreshViewCopy();
        return CError(QRX_ERROR_INVALID_SET_VIEW, "QRX::JP2::CReader::SetView",
                      CWideText(u"Invalid SetView parameters or SetView not called."));
    }
    (void)m_Resampler.Request(pView->GetContextKey());
    return CError();
}

// ---- Streamed files -------------------------------------------------------------------------------

void CReader::ProcessReceivedPackets()
{
    // Lets the resampler refresh its blocks for this view's context as packets arrive.
    if (m_pOwner != nullptr)
        m_Resampler.RefreshBlocks(m_pOwner->GetContextKey());
}

bool CReader::RequestVisibleData()
{
    // Cancels the context's outstanding visible requests and always reports success.
    if (m_pOwner != nullptr && GetFile() != nullptr)
        (void)m_Resampler.CancelVisibleRequests(m_pOwner->GetContextKey());
    return true;
}

// ---- Bands --------------------------------------------------------------------------------------

uint8_t CReader::ComponentPrecision(uint32_t nBand)
{
    CFile* pFile = File();
    // Without a file, or for a component out of range, the precision is 8 bits.
    if (pFile == nullptr)
        return 8;
    const uint16_t c = pFile->GetOutputCodeStreamComponent(nBand);
    const auto& components = pFile->m_SIZ.m_vComponents;
    uint8_t nPrecision = c < components.size() ? components[c].m_nDepth : 8;
    // A palette band carries the palette column's values, which may be deeper than its indices.
    JPC::IJP2Header::SComponentMapping mapping;
    if (pFile->HasPaletteMapping() && pFile->GetComponentMapping(nBand, mapping) && mapping.m_nMappingType != 0)
        nPrecision = std::max(nPrecision, pFile->GetPaletteColumnDepth(mapping.m_nPaletteColumn));
    return nPrecision;
}

SDK::CellType CReader::WorkType(uint32_t nBand)
{
    CFile* pFile = File();
    if (pFile == nullptr)
        return SDK::CELL_INT16;
    const uint16_t c = pFile->GetOutputCodeStreamComponent(nBand);
    // A component without its own coding style uses the file's default style.
    const JPC::CCODMarker& style = c < pFile->m_vComponentCOD.size() ? pFile->m_vComponentCOD[c] : pFile->m_COD;
    // Anything but the reversible 5/3 wavelet decodes to float cells. Reversible bands take the
    // smallest integer type holding the precision: int16 under 15 bits, int32 under 29, else
    // int64; e.g. 16 bits gives int32.
    if (style.m_CodingStyle.m_eTransform != JPC::TRANSFORM_REVERSIBLE_5_3)
        return SDK::CELL_IEEE4;
    const uint8_t p = ComponentPrecision(nBand);
    return p < 15 ? SDK::CELL_INT16 : (p < 29 ? SDK::CELL_INT32 : SDK::CELL_INT64);
}

bool CReader::IsOpacityBand(uint32_t nBand) const
{
    // A negative opacity index means the view has no opacity band.
    const int32_t nOpacity = m_pOwner->GetOpacityBandIndex();
    return nOpacity >= 0 && nBand == uint32_t(nOpacity);
}

// Autoscale-up stretches a band shallower than the file's cells; user transforms and another output
// type go through the band's transform as well.
bool CReader::NeedsTransform(uint32_t nBand, SDK::CellType eRequestType)
{
    CView* pView = m_pOwner;
    const SDK::CellType eFileType = pView->GetCellType();
    // E.g. a 12-bit band in a 16-bit file under autoscale-up needs the transform; the same band
    // without scale-up, user transforms or a type change does not.
    return (pView->IsScaleUp() && ComponentPrecision(nBand) < CellBits(eFileType)) ||
           pView->GetTransformer().HasUserTransforms() || eRequestType != eFileType;
}

bool CReader::ReadBand(SDK::CBuffer2D& destination, uint32_t nBand)
{
    // Band numbers above 65535 are clamped before the resampler read.
    return m_Resampler.Read(m_pOwner->GetContextKey(), &destination, uint16_t(std::min<uint32_t>(nBand, 0xFFFF)));
}

void CReader::EndRead()
{
    // Every output component the link made goes, whichever bands the view shows.
    if (!m_pOwner->IsProgressive())
        Unlink();
    WakePurger();
}

CError CReader::ScaleOpacity(SDK::CBuffer2D& buffer, SDK::CellType eOutputType)
{
    // 64-bit integer and double outputs are left as decoded.
    if (eOutputType == SDK::CELL_IEEE8 || eOutputType == SDK::CELL_INT64 || eOutputType == SDK::CELL_UINT64)
        return CError();
    const int32_t nOpacity = m_pOwner->GetOpacityBandIndex();
    // p is the opacity band's precision clamped to 1..38, or 8 when no band is set; c is its top
    // value, 2^p - 1.
    const uint32_t p = nOpacity >= 0 ? std::clamp<uint32_t>(ComponentPrecision(uint32_t(nOpacity)), 1, 38) : 8;
    const double c = std::ldexp(1.0, int(p)) - 1;
    // Float output is sized as the file's cell type, and signed outputs lose one bit of range.
    const SDK::CellType eSizeType = eOutputType == SDK::CELL_IEEE4 ? m_pOwner->GetCellType() : eOutputType;
    const bool bSigned =
        eOutputType == SDK::CELL_INT8 || eOutputType == SDK::CELL_INT16 || eOutputType == SDK::CELL_INT32;
    // x is the output's top value over the opacity's; e.g. 1-bit opacity into 8-bit unsigned gives
    // 255, and 3-bit opacity into int16 gives 32767/7.
    const double x = (std::ldexp(1.0, int(CellBits(eSizeType)) - (bSigned ? 1 : 0)) - 1) / c;
    if (x > 1) {
        if (buffer.GetData() == nullptr)
            return CError();
        switch (buffer.GetCellType()) {
        case SDK::CELL_INT16: MultiplyToNearest<int16_t>(buffer, x); break;
        case SDK::CELL_INT32: MultiplyToNearest<int32_t>(buffer, x); break;
        case SDK::CELL_INT64: MultiplyToNearest<int64_t>(buffer, x); break;
        default: (void)buffer.Multiply(float(x)); break;  // float cells: the output conversion rounds
        }
        return CError();
    }
    // Otherwise the opacity is deeper than the output and is shifted by its precision minus the
    // output width, which is 23 for float; e.g. 16 bits into 8-bit cells shifts by 8.
    const int32_t nWidth = eOutputType == SDK::CELL_IEEE4 ? 23 : int32_t(CellBits(eOutputType));
    const int32_t nShift = int32_t(p) - nWidth;
    if (nShift > 0)
        (void)buffer.AddAndShift(int64_t{0}, int16_t(nShift));
    return CError();
}

// ---- Reads --------------------------------------------------------------------------------------

int32_t CReader::ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                          const uint32_t* pSteps)
{
    CView* pView = m_pOwner;
    CFile* pFile = File();
    if (pView == nullptr || pFile == nullptr || !pView->IsViewSet() || ppLines == nullptr)
        return CView::kReadFailed;
    const bool bDisplay = TakeDisplayRequest(eCellType, eRequestType);
    const QRXViewWindowInfo& w = pView->WindowRecord();
    const uint32_t nLine = m_nCurrentLine;
    // A line past the window's height, or a double cell or request type, fails the read.
    if (w.nBands == 0 || w.pBandList == nullptr || nLine >= w.nHeight || eCellType == SDK::CELL_IEEE8 ||
        eRequestType == SDK::CELL_IEEE8)
        return CView::kReadFailed;
    if (nLine == 0)
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "Reading the first line %d of size %d", int(nLine), int(w.nHeight));
    if (nLine + 1 == w.nHeight)
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "Reading the last line %d of size %d", int(nLine), int(w.nHeight));

    // The tile fetched here is released after all bands, whether or not a band failed.
    JPC::CTilePartHeader* pCurrentTile = pFile->GetTile(-1, false, true);
    const SDK::CellType eFileType = pView->GetCellType();
    const auto& bandInfo = pView->GetBandInfo();
    bool bFailed = false;
    for (uint32_t i = 0; i < nBands && !bFailed; ++i) {
        // When more bands are asked for than the window lists, the extra ones repeat the window's
        // last band.
        const uint32_t nBand = w.pBandList[std::min(i, w.nBands - 1)];
        const uint32_t nStep = pSteps ? pSteps[i] : 1;
        const SDK::CellType eWorkType = WorkType(nBand);
        // Steps of 0 or above 255 fail because the conversion takes an 8-bit step; the line buffer
        // holds one window row in the band's work type.
        if (ppLines[i] == nullptr || nStep == 0 || nStep > 255 ||
            !m_LineBuffer.Alloc(SDK::CRect2D(0, int32_t(nLine), int32_t(w.nWidth), int32_t(nLine + 1)), eWorkType,
                                0) ||
            m_LineBuffer.GetData() == nullptr) {
            bFailed = true;
            break;
        }
        // The first line of a streamed file waits for blocks before reading.
        if (nLine == 0 && pFile->GetPacketStream() != nullptr)
            pView->WaitForBlocks();
        if (!ReadBand(m_LineBuffer, nBand)) {
            bFailed = true;
            break;
        }
        const bool bOpacity = IsOpacityBand(nBand);
        // Display stretching comes first, then the view's transformer for bands other than
        // opacity, then plain conversion.
        if (bDisplay && StretchesForDisplay(nBand, bOpacity)) {
            bFailed = !StretchForDisplay(nBand, m_LineBuffer, ppLines[i], nStep);
            continue;
        }
        if (!bOpacity && NeedsTransform(nBand, eRequestType)) {
            SDK::CBuffer2D destination;
            (void)destination.Attach(w.nWidth, 1, eCellType, ppLines[i], 0, SDK::CBuffer2D::kAlignedStride);
            bFailed = pView->GetTransformer()
                          .Apply(int32_t(nBand), eFileType, 1, m_LineBuffer, eCellType, int32_t(nStep), destination)
                          .Failed();
            continue;
        }
        if (bOpacity && pView->IsScaleUp())
            (void)ScaleOpacity(m_LineBuffer, eCellType);
        const uint8_t nBits = nBand < bandInfo.size() ? bandInfo[nBand].nBits : 8;
        const bool bFloat = eWorkType == SDK::CELL_IEEE4;
        // Mode 1 serves integer bands of 9 to 14 bits that are not opacity, and mode 2 everything
        // else; the flag before the mode is set only for integer bands that are not opacity.
        const uint8_t nMode = (!bFloat && !bOpacity && nBits >= 9 && nBits <= 14) ? 1 : 2;
        bFailed = !QRXConvertCells(ppLines[i], eCellType, uint8_t(nStep), m_LineBuffer.GetData(), eWorkType, 1,
                                   w.nWidth, !bOpacity && !bFloat, nMode);
    }
    if (pCurrentTile != nullptr)
        (void)pCurrentTile->UnRef();
    // After the window's last line, EndRead runs.
    if (nLine + 1 >= w.nHeight)
        EndRead();
    return bFailed ? CView::kReadFailed : CView::kReadOk;
}

bool CReader::ReadRegionBand(SDK::CBuffer2D& destination, uint32_t nBand, SDK::CellType eRequestType)
{
    CView* pView = m_pOwner;
    const SDK::CellType eWorkType = WorkType(nBand);
    const bool bOpacity = IsOpacityBand(nBand);
    // A region converts as a line does, so that both reads of a view give the same values.
    const bool bTransform = !bOpacity && NeedsTransform(nBand, eRequestType);
    const bool bScaleOpacity = bOpacity && pView->IsScaleUp();
    // With neither a transform nor a type change, the band is read straight into the destination,
    // and opacity is scaled in place.
    if (!bTransform && destination.GetCellType() == eWorkType)
        return ReadBand(destination, nBand) &&
               (!bScaleOpacity || !ScaleOpacity(destination, destination.GetCellType()).Failed());
    // The line buffer is reused only when it already holds the destination's rectangle in the work
    // type; otherwise it is reallocated to match.
    const bool bShaped = m_LineBuffer.GetData() != nullptr && m_LineBuffer.GetCellType() == eWorkType &&
                         m_LineBuffer.m_nX0 == destination.m_nX0 && m_LineBuffer.m_nY0 == destination.m_nY0 &&
                         m_LineBuffer.m_nX1 == destination.m_nX1 && m_LineBuffer.m_nY1 == destination.m_nY1;
    if ((!bShaped && !m_LineBuffer.Alloc(destination, eWorkType, 0)) || !ReadBand(m_LineBuffer, nBand))
        return false;
    if (!bTransform) {
        // Without a transform, opacity is scaled for the destination's type before the copy
        // converts cells.
        if (bScaleOpacity)
            (void)ScaleOpacity(m_LineBuffer, destination.GetCellType());
        return CopyRegion(destination, m_LineBuffer);
    }
    return !pView->GetTransformer()
                .Apply(int32_t(nBand), pView->GetCellType(), 1, m_LineBuffer, destination.GetCellType(), 1,
                       destination)
                .Failed();
}

int32_t CReader::ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType)
{
    CView* pView = m_pOwner;
    if (pView == nullptr || File() == nullptr || !pView->IsViewSet())
        return CView::kReadFailed;
    const QRXViewWindowInfo& w = pView->WindowRecord();
    if (w.nBands == 0 || w.pBandList == nullptr || eRequestType == SDK::CELL_IEEE8)
        return CView::kReadFailed;
    bool bFailed = false;
    for (size_t i = 0; i < buffers.size() && !bFailed; ++i) {
        SDK::CBuffer2D& destination = buffers[i];
        // A destination without storage is allocated, and a failed allocation fails the whole
        // read.
        if (destination.GetData() == nullptr && !destination.Alloc(0)) {
            bFailed = true;
            break;
        }
        // Double destination cells are refused; extra buffers repeat the window's last band.
        bFailed = destination.GetCellType() == SDK::CELL_IEEE8 ||
                  !ReadRegionBand(destination, w.pBandList[std::min<size_t>(i, w.nBands - 1)], eRequestType);
    }
    // EndRead runs even after a failure.
    EndRead();
    return bFailed ? CView::kReadFailed : CView::kReadOk;
}

}  // namespace QRX::JP2
