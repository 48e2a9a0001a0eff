/*
 * Implements the fake reader. SetView stores the window and chooses between serving the view
 * through strips, opening an opacity view, or a plain view. ReadLine and ReadRegion use SampleLine
 * to sample the fake pattern for one output line per band, then convert it to the caller's cell
 * type. Every reader shares one function-local SFakeReaderSettings that holds the behaviour
 * switches and call counters, so tests must call ResetFakeReaderSettings between cases.
 * FakeViewSide provides this reader's maker and a plain-view maker for RegisterFakeFormats.
 */
#include "tests/view/fake_reader.h"

#include <algorithm>

#include "buffers/convert_cells.h"
#include "runtime/system_utilities.h"

namespace QRX::test {

SFakeReaderSettings& FakeReaderSettings()
{
    static SFakeReaderSettings s_Settings;
    return s_Settings;
}

// Each field is reset one at a time because atomics cannot be copy-assigned from a fresh struct.
void ResetFakeReaderSettings()
{
    SFakeReaderSettings& s = FakeReaderSettings();
    s.nReadMode = 0;
    s.nFailFromLine = -1;
    s.nStripAbove = 0;
    s.bOpenOpacityView = false;
    s.nSetViews = 0;
    s.nLineReads = 0;
    s.nVisibleDataRequests = 0;
    s.nLastRequestType = -1;
}

namespace {

// Stores a pattern value with a plain conversion. Pattern values stay below 127, so every listed
// cell type holds them exactly.
template <class T>
void StorePattern(void* pCells, uint32_t nIndex, uint32_t nValue)
{
    static_cast<T*>(pCells)[nIndex] = static_cast<T>(nValue);
}

// A code outside the ten listed types writes nothing and leaves the line buffer as it was.
void StoreValue(SDK::CellType eType, void* pCells, uint32_t nIndex, uint32_t nValue)
{
    switch (eType) {
    case SDK::CELL_UINT8: StorePattern<uint8_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_UINT16: StorePattern<uint16_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_UINT32: StorePattern<uint32_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_UINT64: StorePattern<uint64_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_INT8: StorePattern<int8_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_INT16: StorePattern<int16_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_INT32: StorePattern<int32_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_INT64: StorePattern<int64_t>(pCells, nIndex, nValue); break;
    case SDK::CELL_IEEE4: StorePattern<float>(pCells, nIndex, nValue); break;
    case SDK::CELL_IEEE8: StorePattern<double>(pCells, nIndex, nValue); break;
    }
}

CView::CReaderBase* MakeFakeReader(CView& view)
{
    return new CFakeReader(&view);
}

CView* MakePlainView()
{
    return new CView();
}

}  // namespace

SDK::SFormatEntry FakeViewSide()
{
    SDK::SFormatEntry entry;
    entry.pfnMakeReader = &MakeFakeReader;
    entry.pfnMakeOpacityView = &MakePlainView;
    return entry;
}

// Returns kind 0 when no file is attached; SetView then looks up the registry entry for kind 0.
int32_t CFakeReader::GetFileKind()
{
    SDK::CFileBase* pFile = GetFile();
    return pFile ? pFile->GetFileKind() : 0;
}

// Only counts the request, and always reports success.
bool CFakeReader::RequestVisibleData()
{
    FakeReaderSettings().nVisibleDataRequests.fetch_add(1);
    return true;
}

CError CFakeReader::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                            uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                            double dWorldBRX, double dWorldBRY)
{
    FakeReaderSettings().nSetViews.fetch_add(1);
    CView* pView = GetView();
    if (!StoreWindowRecord(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                           dWorldBRX, dWorldBRY))
        return CError(QRX_ERROR_OUT_OF_MEMORY, "CFakeReader::SetView", CWideText());
    m_nCurrentLine = 0;
    CError result;
    const uint32_t nStripAbove = FakeReaderSettings().nStripAbove;
    SDK::CFileBase* pFile = GetFile();
    const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(GetFileKind());
    const uint32_t nBlockHeight =
        pFile && entry.pfnGetBlockHeight ? uint32_t(std::max(1, entry.pfnGetBlockHeight(*pFile))) : 64;
    // Strips are one block high, so a strip view never takes this branch itself.
    if (nStripAbove != 0 && nHeight > nStripAbove && nHeight > nBlockHeight && !pView->IsProgressive()) {
        pView->SetLargeView(true);
        result = pView->OpenTiledSubView(pView->WindowRecord(), 0);
    } else {
        pView->SetLargeView(false);
        if (FakeReaderSettings().bOpenOpacityView && pView->IsOpacityRequested())
            result = pView->OpenOpacityView(pView->WindowRecord());
    }
    // Whichever branch ran, the view is time-stamped and marked set only if nothing failed to
    // open, and then its copy is refreshed.
    pView->SetSetViewTime(QRXGetTimeStampMs());
    pView->SetViewSet(!result.Failed());
    pView->SetBlocksAtLastRefresh(0);
    pView->RefreshViewCopy();
    return result;
}

bool CFakeReader::SampleLine(uint32_t nBand, uint32_t nLine)
{
    const QRXViewWindowInfo& w = GetView()->WindowRecord();
    const SDK::CellType eFileType = GetView()->GetCellType();
    // Allocates one line of window width in the file's cell type; if allocation fails, the read
    // fails.
    if (!m_LineBuffer.Alloc(w.nWidth, 1, eFileType, 0))
        return false;
    const uint64_t nSpanX = uint64_t(w.nBRX) - w.nTLX + 1;
    const uint64_t nSpanY = uint64_t(w.nBRY) - w.nTLY + 1;
    const uint32_t nY = w.nTLY + static_cast<uint32_t>(nLine * nSpanY / w.nHeight);
    for (uint32_t x = 0; x < w.nWidth; ++x) {
        const uint32_t nX = w.nTLX + static_cast<uint32_t>(x * nSpanX / w.nWidth);
        StoreValue(eFileType, m_LineBuffer.GetData(), x, CFakeFile::Cell(nX, nY, nBand));
    }
    return true;
}

// Counts the call and records the request type before any failure switch, so tests see the attempt
// even when it fails. Modes 1 and 2 throw, and mode 3 and nFailFromLine return kReadFailed. Band i
// reads the window's band i, or the window's last band when more bands are asked for than the
// window has.
int32_t CFakeReader::ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                              const uint32_t* pSteps)
{
    SFakeReaderSettings& settings = FakeReaderSettings();
    settings.nLineReads.fetch_add(1);
    settings.nLastRequestType = eRequestType;
    (void)TakeDisplayRequest(eCellType, eRequestType);
    if (settings.nReadMode == 1)
        throw CError(QRX_ERROR_FILE_READ_WRITE, "CFakeReader::ReadLine", CWideText("fake failure"));
    if (settings.nReadMode == 2)
        throw 7;
    if (settings.nReadMode == 3)
        return CView::kReadFailed;
    if (settings.nFailFromLine >= 0 && m_nCurrentLine >= uint32_t(settings.nFailFromLine))
        return CView::kReadFailed;
    CView* pView = GetView();
    const QRXViewWindowInfo& w = pView->WindowRecord();
    if (w.nBands == 0 || ppLines == nullptr)
        return CView::kReadFailed;
    const SDK::CellType eFileType = pView->GetCellType();
    CView::CTransformer& transformer = pView->GetTransformer();
    for (uint32_t i = 0; i < nBands; ++i) {
        const uint32_t nBand = w.pBandList[std::min(i, w.nBands - 1)];
        if (!SampleLine(nBand, m_nCurrentLine))
            return CView::kReadFailed;
        const uint32_t nStep = pSteps ? pSteps[i] : 1;
        // The transformer is used when the requested type differs from the file's or user
        // transforms are set. Otherwise a plain cell conversion copies the sampled line, passing
        // the band's step on.
        if (eRequestType != eFileType || transformer.HasUserTransforms()) {
            SDK::CBuffer2D destination;
            (void)destination.Attach(w.nWidth, 1, eCellType, ppLines[i], 0, SDK::CBuffer2D::kAlignedStride);
            if (transformer.Apply(int32_t(nBand), eFileType, 1, m_LineBuffer, eCellType, int32_t(nStep), destination)
                    .Failed())
                return CView::kReadFailed;
        } else if (!QRXConvertCells(ppLines[i], eCellType, uint8_t(nStep), m_LineBuffer.GetData(), eFileType, 1,
                                    w.nWidth, false, 1)) {
            return CView::kReadFailed;
        }
    }
    return CView::kReadOk;
}

// Fills each buffer with the current line of the matching band, in the file's cell type, then
// advances the line cursor once for all bands. The request type is ignored.
int32_t CFakeReader::ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType)
{
    CView* pView = GetView();
    const QRXViewWindowInfo& w = pView->WindowRecord();
    if (w.nBands == 0)
        return CView::kReadFailed;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const uint32_t nBand = w.pBandList[std::min<size_t>(i, w.nBands - 1)];
        if (!SampleLine(nBand, m_nCurrentLine))
            return CView::kReadFailed;
        SDK::CBuffer2D& target = buffers[i];
        if (!target.Alloc(w.nWidth, 1, pView->GetCellType(), 0))
            return CView::kReadFailed;
        if (!QRXConvertCells(target.GetData(), target.GetCellType(), 1, m_LineBuffer.GetData(), pView->GetCellType(),
                             1, w.nWidth, false, 1))
            return CView::kReadFailed;
    }
    ++m_nCurrentLine;
    return CView::kReadOk;
}

}  // namespace QRX::test
