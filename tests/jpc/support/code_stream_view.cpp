/*
 * Puts raw code streams behind the view layer for tests. The registry's JP2 entry gets factories
 * for CCodeStreamViewFile and CCodeStreamReader. The file parses the stream, creates every tile,
 * finds the tile-part offsets and fills the file description. On SetView the reader links the
 * owner view's window to a JPC::CResampler, reads bands from it through ReadLine or ReadRegion,
 * and unlinks once a non-progressive read is done. Parameters reach it through ApplyParameters on
 * each SetView, and CCodeStreamToolkit brackets the toolkit's start and shutdown with registry
 * clears.
 */
#include "tests/jpc/support/code_stream_view.h"

#include <algorithm>
#include <new>

#include "buffers/convert_cells.h"
#include "jpc/codestream/register_codestream.h"
#include "jpc/codestream/tile.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/view_parameters.h"

namespace QRX::test {

namespace {

// The reader-parameter code that SetReaderParameter treats as a layer count; it ignores every
// other code.
constexpr int32_t kLayersCode = 100;

// Picks the narrowest integer cell that holds nDepth bits. For example, 12 bits unsigned gives
// CELL_UINT16 and 12 bits signed gives CELL_INT16; depths past 32 fall to 64-bit cells.
SDK::CellType SmallestIntegerType(uint8_t nDepth, bool bSigned)
{
    if (nDepth <= 8)
        return bSigned ? SDK::CELL_INT8 : SDK::CELL_UINT8;
    if (nDepth <= 16)
        return bSigned ? SDK::CELL_INT16 : SDK::CELL_UINT16;
    if (nDepth <= 32)
        return bSigned ? SDK::CELL_INT32 : SDK::CELL_UINT32;
    return bSigned ? SDK::CELL_INT64 : SDK::CELL_UINT64;
}

template <class T>
bool ParameterValue(const CView::ParameterValuePairBase& parameter, const char* pName, T& value)
{
    // The value is taken only when the parameter both has value type T and carries the name. A
    // matching name with another type is passed over, and the caller's default stays.
    const auto* pTyped = dynamic_cast<const CView::ParameterValuePair<T>*>(&parameter);
    if (!pTyped || !parameter.IsNamed(pName))
        return false;
    value = pTyped->Get();
    return true;
}

SDK::CFileBase* MakeFile()
{
    // Nothrow new makes an allocation failure return null to the registry instead of throwing.
    return new (std::nothrow) CCodeStreamViewFile();
}

CView::CReaderBase* MakeReader(CView& view)
{
    return new (std::nothrow) CCodeStreamReader(&view);
}

}  // namespace

// ---- The file ------------------------------------------------------------------------------------

CCodeStreamViewFile::~CCodeStreamViewFile()
{
    // The tiles and pooled streams read the factory's stream, which the base closes.
    FreeTilesAndStreams();
}

CError CCodeStreamViewFile::Open(CIOStream* pStream)
{
    // The steps run in order. The base open comes first, then parsing fills SIZ and the coding
    // markers, tiles are created from them and tile-part offsets are found against the same
    // stream.
    CError error = SDK::CFileBase::Open(pStream);
    if (!error.Failed())
        error = ParseCodestream(pStream);
    if (error.Failed())
        return error;
    if (!CreateTiles(this, 0, 0xFFFFFFFFu))
        return CError(QRX_ERROR_FILE_INVALID, "QRX::test::CCodeStreamViewFile::Open", CWideText(u"No tiles"));
    error = CalcTPOffsets(*this, *pStream);
    if (error.Failed())
        return error;
    // Each tile is fetched once so its first tile-part header is read at open time; the returned
    // tile is discarded.
    for (uint32_t t = 0; t < GetNumTiles(); ++t)
        (void)GetTile(static_cast<int32_t>(t), true, false);
    return DescribeFile();
}

CError CCodeStreamViewFile::DescribeFile()
{
    QRXFileInfo info;
    QRXFileInfoInit(&info);
    // The image size is the grid extent less its offset: Xsiz 1024 with XOsiz 24 gives a width of
    // 1000.
    info.nWidth = m_SIZ.m_nXsiz - m_SIZ.m_nXOsiz;
    info.nHeight = m_SIZ.m_nYsiz - m_SIZ.m_nYOsiz;
    info.nBands = m_SIZ.m_nCsiz;
    std::vector<QRXFileBandInfo> bands(m_SIZ.m_nCsiz);
    // Depth starts at 1, so a stream with no component entries still gets an 8-bit cell.
    uint8_t depth = 1;
    bool bSigned = false;
    // The loop is bounded by both counts, so if SIZ lists fewer entries than Csiz, the remaining
    // bands keep their default info.
    for (size_t c = 0; c < bands.size() && c < m_SIZ.m_vComponents.size(); ++c) {
        bands[c].nBits = m_SIZ.m_vComponents[c].m_nDepth;
        bands[c].bSigned = m_SIZ.m_vComponents[c].m_bSigned ? 1 : 0;
        depth = std::max(depth, m_SIZ.m_vComponents[c].m_nDepth);
        bSigned = bSigned || m_SIZ.m_vComponents[c].m_bSigned;
    }
    info.pBandInfo = bands.data();
    // The type comes from the deepest component and whether any component is signed. An 8-bit
    // unsigned band beside a 12-bit signed band gives CELL_INT16 for both.
    info.eCellType = SmallestIntegerType(depth, bSigned);
    info.nBitDepth = depth;
    info.eColourSpace = m_SIZ.m_nCsiz >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    QRXFileInfoCopy(GetFileInfo(), &info);
    // The copy has taken the band list, so pointer and count are cleared before the free, which
    // then never touches the local vector's storage.
    info.pBandInfo = nullptr;
    info.nBands = 0;
    QRXFileInfoFree(&info);
    // A stored band count that differs from Csiz is taken as a failed copy and reported as out of
    // memory.
    return GetFileInfo()->nBands == m_SIZ.m_nCsiz
               ? CError()
               : CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::test::CCodeStreamViewFile::Open", CWideText());
}

// ---- The reader ----------------------------------------------------------------------------------

CCodeStreamReader::CCodeStreamReader(CView* pOwner) : CReaderBase(pOwner) {}

CCodeStreamReader::~CCodeStreamReader()
{
    Unlink();
}

JPC::CJPC* CCodeStreamReader::CodeStream()
{
    // Null when the view's file is not a code stream; every caller checks for that.
    return dynamic_cast<JPC::CJPC*>(GetFile());
}

uint16_t CCodeStreamReader::OutputComponentCount()
{
    JPC::CJPC* pCodeStream = CodeStream();
    return pCodeStream ? pCodeStream->m_SIZ.m_nCsiz : 0;
}

void CCodeStreamReader::Unlink()
{
    // At least one component is passed, even when no code stream is open.
    if (m_pOwner)
        (void)m_Resampler.UnLink(m_pOwner->GetContextKey(), std::max<uint16_t>(OutputComponentCount(), 1));
    m_bLinked = false;
}

SDK::CellType CCodeStreamReader::WorkType(uint32_t nBand)
{
    JPC::CJPC* pCodeStream = CodeStream();
    // An out-of-range band or a missing stream falls back to 16-bit integers.
    if (!pCodeStream || nBand >= pCodeStream->m_SIZ.m_vComponents.size())
        return SDK::CELL_INT16;
    const JPC::CCODMarker& style =
        nBand < pCodeStream->m_vComponentCOD.size() ? pCodeStream->m_vComponentCOD[nBand] : pCodeStream->m_COD;
    if (style.m_CodingStyle.m_eTransform != JPC::TRANSFORM_REVERSIBLE_5_3)
        return SDK::CELL_IEEE4;
    const uint8_t depth = pCodeStream->m_SIZ.m_vComponents[nBand].m_nDepth;
    // The cut-offs are 14 bits or fewer in 16-bit cells, 15 to 28 in 32-bit and 29 or more in
    // 64-bit.
    return depth < 15 ? SDK::CELL_INT16 : (depth < 29 ? SDK::CELL_INT32 : SDK::CELL_INT64);
}

CError CCodeStreamReader::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY,
                                  uint32_t nBRX, uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX,
                                  double dWorldTLY, double dWorldBRX, double dWorldBRY)
{
    static const char* const kLocation = "QRX::test::CCodeStreamReader::SetView";
    CView* pView = m_pOwner;
    JPC::CJPC* pCodeStream = CodeStream();
    if (!pView || !pCodeStream)
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, kLocation, CWideText(u"There is no open VAV file."));
    // The old link and the owned nodes go first. Parameters are applied before linking, so a layer
    // count set since the open is in the resampler when it links.
    Unlink();
    pView->DeleteOwnedNodes();
    // Parameters set since the open count from this view on.
    ApplyParameters(pView->GetParameters());
    if (!StoreWindowRecord(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                           dWorldBRX, dWorldBRY)) {
        pView->SetViewSet(false);
        return CError(QRX_ERROR_OUT_OF_MEMORY, kLocation, CWideText());
    }
    pView->SetCurrentLine(0);
    pView->SetTilesReferenced(true);
    // A failed link undoes the referenced flag, leaves the view unset and refreshes its copy
    // before reporting bad parameters.
    if (!m_Resampler.Link(pView->GetContextKey(), pCodeStream, pView)) {
        Unlink();
        pView->SetTilesReferenced(false);
        pView->SetViewSet(false);
        pView->RefreshViewCopy();
        return CError(QRX_ERROR_INVALID_SET_VIEW, kLocation,
                      CWideText(u"Invalid SetView parameters or SetView not called."));
    }
    // The flag is set before the first request, which ReadLine and ReadRegion require; the
    // request's result is ignored.
    m_bLinked = true;
    (void)m_Resampler.Request(pView->GetContextKey());
    pView->SetViewSet(true);
    pView->SetBlocksAtLastRefresh(0);
    pView->RefreshViewCopy();
    return CError();
}

bool CCodeStreamReader::ReadBand(SDK::CBuffer2D& destination, uint32_t nBand)
{
    // m_pOwner is dereferenced unchecked; both callers return early when it is null.
    return m_Resampler.Read(m_pOwner->GetContextKey(), &destination, static_cast<uint16_t>(nBand));
}

int32_t CCodeStreamReader::ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines,
                                    SDK::CellType eRequestType, const uint32_t* pSteps)
{
    CView* pView = m_pOwner;
    if (!pView || !ppLines || !m_bLinked)
        return CView::kReadFailed;
    const QRXViewWindowInfo& w = pView->WindowRecord();
    const uint32_t nLine = m_nCurrentLine;
    // Double-precision cells are refused both as the output type and as the requested type.
    if (w.nBands == 0 || !w.pBandList || nLine >= w.nHeight || eCellType == SDK::CELL_IEEE8 ||
        eRequestType == SDK::CELL_IEEE8)
        return CView::kReadFailed;
    const SDK::CellType eFileType = pView->GetCellType();
    CView::CTransformer& transformer = pView->GetTransformer();
    const int32_t nOpacityBand = pView->GetOpacityBandIndex();
    bool bFailed = false;
    for (uint32_t i = 0; i < nBands && !bFailed; ++i) {
        // Asking for more bands than the window lists repeats the last one: a window of {2} read
        // with nBands 3 reads band 2 three times.
        const uint32_t nBand = w.pBandList[std::min(i, w.nBands - 1)];
        // Without pSteps each output is packed with step 1. Steps outside 1 to 255 fail, since the
        // converter takes the step as a byte.
        const uint32_t nStep = pSteps ? pSteps[i] : 1;
        const SDK::CellType eWorkType = WorkType(nBand);
        // m_LineBuffer is reallocated for each band as the single row nLine of the window, in that
        // band's work type.
        if (!ppLines[i] || nStep == 0 || nStep > 255 ||
            !m_LineBuffer.Alloc(SDK::CRect2D(0, int32_t(nLine), int32_t(w.nWidth), int32_t(nLine + 1)), eWorkType, 0) ||
            !ReadBand(m_LineBuffer, nBand)) {
            bFailed = true;
            break;
        }
        const bool bOpacity = nOpacityBand >= 0 && nBand == uint32_t(nOpacityBand);
        // User transforms, or a request type other than the file's, send the line through the
        // view's transformer. The opacity band never takes this path.
        if (!bOpacity && (transformer.HasUserTransforms() || eRequestType != eFileType)) {
            SDK::CBuffer2D destination;
            (void)destination.Attach(w.nWidth, 1, eCellType, ppLines[i], 0, SDK::CBuffer2D::kAlignedStride);
            bFailed = transformer
                          .Apply(int32_t(nBand), eFileType, 1, m_LineBuffer, eCellType, int32_t(nStep), destination)
                          .Failed();
            continue;
        }
        const auto& bandInfo = pView->GetBandInfo();
        // A band with no band info counts as 8 bits.
        const uint8_t bits = nBand < bandInfo.size() ? bandInfo[nBand].nBits : 8;
        const bool bFloat = eWorkType == SDK::CELL_IEEE4;
        // Mode 1 is used only for integer, non-opacity bands of 9 to 14 bits; everything else uses
        // mode 2.
        const uint8_t mode = (!bFloat && !bOpacity && bits >= 9 && bits <= 14) ? 1 : 2;
        bFailed = !QRXConvertCells(ppLines[i], eCellType, uint8_t(nStep), m_LineBuffer.GetData(), eWorkType, 1,
                                   w.nWidth, !bOpacity && !bFloat, mode);
    }
    // After the last line of a non-progressive view the link ends, so further reads fail until
    // SetView links again.
    if (!bFailed && !pView->IsProgressive() && nLine + 1 == w.nHeight)
        Unlink();
    return bFailed ? CView::kReadFailed : CView::kReadOk;
}

int32_t CCodeStreamReader::ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType /*eRequestType*/)
{
    CView* pView = m_pOwner;
    if (!pView || !m_bLinked)
        return CView::kReadFailed;
    const QRXViewWindowInfo& w = pView->WindowRecord();
    if (w.nBands == 0 || !w.pBandList)
        return CView::kReadFailed;
    bool bFailed = false;
    for (size_t i = 0; i < buffers.size() && !bFailed; ++i) {
        const uint32_t nBand = w.pBandList[std::min<size_t>(i, w.nBands - 1)];
        SDK::CBuffer2D& destination = buffers[i];
        const SDK::CellType eWorkType = WorkType(nBand);
        // A destination without data is allocated first. If its type is the work type, the band is
        // read straight in. Otherwise the band is read into m_LineBuffer shaped like the
        // destination and converted row by row.
        if (!destination.GetData() && !destination.Alloc(0)) {
            bFailed = true;
        } else if (destination.GetCellType() == eWorkType) {
            bFailed = !ReadBand(destination, nBand);
        } else {
            bFailed = !m_LineBuffer.Alloc(destination, eWorkType, 0) || !ReadBand(m_LineBuffer, nBand);
            for (int32_t y = 0; !bFailed && y < destination.GetHeight(); ++y)
                bFailed = !QRXConvertCells(destination.CellAt(destination.m_nX0, destination.m_nY0 + y),
                                           destination.GetCellType(), 1,
                                           m_LineBuffer.CellAt(m_LineBuffer.m_nX0, m_LineBuffer.m_nY0 + y), eWorkType,
                                           1, uint32_t(destination.GetWidth()), false, 2);
        }
    }
    // A non-progressive view unlinks here whether or not the reads succeeded.
    if (!pView->IsProgressive())
        Unlink();
    return bFailed ? CView::kReadFailed : CView::kReadOk;
}

void CCodeStreamReader::ProcessReceivedPackets()
{
    if (m_pOwner)
        m_Resampler.RefreshBlocks(m_pOwner->GetContextKey());
}

bool CCodeStreamReader::RequestVisibleData()
{
    if (m_pOwner && GetFile())
        (void)m_Resampler.CancelVisibleRequests(m_pOwner->GetContextKey());
    return true;
}

void CCodeStreamReader::SetReaderParameter(int32_t nCode, uint32_t nValue)
{
    if (nCode == kLayersCode)
        m_Resampler.SetLayers(static_cast<int32_t>(nValue));
}

void CCodeStreamReader::ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters)
{
    JPC::CJPC* pCodeStream = CodeStream();
    for (const CView::ParameterValuePairBase* pParameter : parameters) {
        if (!pParameter)
            continue;
        unsigned int layers = 0;
        float reconstruction = 0;
        unsigned char level = 0;
        unsigned short threads = 0;
        // Layers apply even without a code stream; the other settings need one and are skipped
        // when it is missing. Each parameter sets at most one setting, the first whose name and
        // type both match.
        if (ParameterValue(*pParameter, "JP2:DECOMPRESS:LAYERS", layers))
            m_Resampler.SetLayers(static_cast<int32_t>(layers));
        else if (!pCodeStream)
            continue;
        else if (ParameterValue(*pParameter, "JPC:DECOMPRESS:RECONSTRUCTION:PARAMETER", reconstruction))
            pCodeStream->SetReconstructionParameter(reconstruction);
        else if (ParameterValue(*pParameter, "JPC:COMPRESSMEM:LEVEL", level))
            pCodeStream->m_nMemoryLevel = level;
        else if (ParameterValue(*pParameter, "JPC:DECOMPRESS:TILE:THREADS", threads))
            pCodeStream->m_nTileThreadCount = static_cast<int16_t>(threads);
        else if (ParameterValue(*pParameter, "JPC:DECOMPRESS:PRECINCT:THREADS", threads))
            pCodeStream->m_nPrecinctThreadCount = static_cast<int16_t>(threads);
    }
}

// ---- Registration ----------------------------------------------------------------------------------

bool RegisterCodeStreamViews()
{
    // Only the two factories change; the rest of the entry stays as the registry held it. If
    // SetEntry refuses, the start-up hooks are not registered.
    SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
    entry.pfnMakeFile = &MakeFile;
    entry.pfnMakeReader = &MakeReader;
    if (!SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_JP2, entry))
        return false;
    JPC::RegisterCodeStreamHooks();
    return true;
}

CCodeStreamToolkit::CCodeStreamToolkit()
{
    (void)SDK::CFormatRegistry::Clear();
    (void)RegisterCodeStreamViews();
    QRXsdkInit();
}

CCodeStreamToolkit::~CCodeStreamToolkit()
{
    // Shutdown comes before the registry is cleared, the reverse of construction.
    QRXsdkShutdown();
    (void)SDK::CFormatRegistry::Clear();
}

}  // namespace QRX::test
