/*
 * Reads the view's current window one line at a time, either into per-band typed buffers or into
 * packed 8-bit colour pixels. The public entries take the view's lock and pass the work to
 * ReadLineTyped. ReadLineTyped checks the line counter and cancellation, then picks the source: an
 * opacity view for one band, a strip sub-view for large views, or the file's reader through
 * ReadThroughReader. It also advances the shared current-line counter. The packed workers aim band
 * pointers at byte offsets inside one pixel line, with a stride of one pixel, read them as 8-bit
 * cells, then copy grey into the other colour bytes. ReadLineBuffers reads a whole region through
 * the reader instead.
 */
#include <cstdio>
#include <cstring>
#include <exception>

#include "view/file_factory.h"
#include "view/view.h"
#include "view/view_reader.h"

namespace QRX {

namespace {

// Where the packed colour entries put each band. -1: the layout has no such byte.
struct PackedLayout {
    // Size of one packed pixel in bytes, 3 or 4; it is also the step used for every band pointer
    // aimed into the line.
    uint32_t nBytes;
    // Byte offset of each channel inside a pixel; nAlpha is -1 in the three-byte layouts, which
    // caps ReadPackedWorker at three bands.
    int32_t nRed, nGreen, nBlue, nAlpha;
    // One band: the grey byte, copied to the other colour bytes.
    int32_t nGreyOneBand;
    // Two bands: the grey byte (band 0) and where band 1 goes (the alpha byte, or a byte the copy
    // overwrites in the three-byte layouts).
    int32_t nGreyTwoBands, nSecondTwoBands;
};

// Used as an index into kLayouts, so the enumerators must stay in the same order as the table
// rows.
enum ELayout { kRgb, kBgr, kRgba, kBgra, kArgb, kAbgr };

// Columns follow PackedLayout's field order. For example, the ARGB row puts a single grey band at
// byte 1 (red), and with two bands sends band 1 to byte 0 (alpha).
constexpr PackedLayout kLayouts[] = {
    {3, 0, 1, 2, -1, 0, 0, 1},  // R, G, B
    {3, 2, 1, 0, -1, 0, 0, 1},  // B, G, R
    {4, 0, 1, 2, 3, 0, 0, 3},   // R, G, B, A
    {4, 2, 1, 0, 3, 0, 0, 3},   // B, G, R, A
    {4, 1, 2, 3, 0, 1, 1, 0},   // A, R, G, B
    {4, 3, 2, 1, 0, 1, 3, 0},   // A, B, G, R
};

// The grey byte of every cell copied to the two other colour bytes of the cell.
void SpreadGrey(uint8_t* pLine, uint32_t nWidth, const PackedLayout& layout, int32_t nGrey)
{
    // Only the three colour offsets are written, so the alpha byte keeps whatever the read or the
    // 255 pre-fill left there.
    const int32_t aColour[3] = {layout.nRed, layout.nGreen, layout.nBlue};
    for (uint32_t x = 0; x < nWidth; ++x) {
        // Widening to size_t keeps x * nBytes from wrapping in 32 bits on very wide lines.
        uint8_t* pCell = pLine + size_t(x) * layout.nBytes;
        for (int32_t nByte : aColour)
            if (nByte != nGrey)
                pCell[nByte] = pCell[nGrey];
    }
}

// bSignedFormat only chooses %d or %u for the line number; a null message leaves out the message
// text.
void ReportReadException(const char* pMessage, uint32_t nLine, bool bSignedFormat)
{
    if (pMessage)
        std::fprintf(stderr, bSignedFormat ? "ERROR:  failed to ReadLine: %s at line %d\n"
                                           : "ERROR:  failed to ReadLine: %s at line %u\n",
                     pMessage, nLine);
    else
        std::fprintf(stderr, bSignedFormat ? "ERROR:  failed to ReadLine: at line %d\n"
                                           : "ERROR:  failed to ReadLine: at line %u\n",
                     nLine);
}

}  // namespace

// ---- locked entries ------------------------------------------------------------------------------

int32_t CView::ReadLineBilLocked(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps,
                                 SDK::CellType eRequestType)
{
    CPublicLockHold hold(*this);
    // A request type of 10 is replaced by the buffer's own cell type before reading.
    if (static_cast<int32_t>(eRequestType) == 10)
        eRequestType = eCellType;
    // The caller's band count and steps pass through unchanged.
    return ReadLineTyped(eCellType, nBands, ppLines, eRequestType, pSteps);
}

int32_t CView::ReadLineBilTypedLocked(SDK::CellType eCellType, void** ppLines, SDK::CellType eRequestType)
{
    CPublicLockHold hold(*this);
    // Unlike ReadLineBilLocked, the band count comes from the window and no steps are passed.
    return ReadLineTyped(eCellType, static_cast<uint16_t>(m_WindowInfo.nBands), ppLines, eRequestType, nullptr);
}

// Each ReadLineBil overload only maps its element type to the matching cell type, so every buffer
// must hold that type.
int32_t CView::ReadLineBil(double** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_IEEE8, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(float** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_IEEE4, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(int64_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_INT64, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(int32_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_INT32, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(int16_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_INT16, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(int8_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_INT8, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(uint64_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_UINT64, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(uint32_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_UINT32, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(uint16_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_UINT16, reinterpret_cast<void**>(ppLines), eRequestType);
}

int32_t CView::ReadLineBil(uint8_t** ppLines, SDK::CellType eRequestType)
{
    return ReadLineBilTypedLocked(SDK::CELL_UINT8, reinterpret_cast<void**>(ppLines), eRequestType);
}

// The six packed entries hold the public lock for the whole worker, including the nested
// ReadLineTyped call.
int32_t CView::ReadLineRgb(uint8_t* pLine)
{
    CPublicLockHold hold(*this);
    return ReadLineRgbUnlocked(pLine);
}

int32_t CView::ReadLineBgr(uint8_t* pLine)
{
    CPublicLockHold hold(*this);
    return ReadLineBgrUnlocked(pLine);
}

int32_t CView::ReadLineRgba(uint8_t* pLine)
{
    CPublicLockHold hold(*this);
    return ReadLineRgbaUnlocked(pLine);
}

int32_t CView::ReadLineBgra(uint8_t* pLine)
{
    CPublicLockHold hold(*this);
    return ReadLineBgraUnlocked(pLine);
}

int32_t CView::ReadLineArgb(uint8_t* pLine)
{
    CPublicLockHold hold(*this);
    return ReadLineArgbUnlocked(pLine);
}

int32_t CView::ReadLineAbgr(uint8_t* pLine)
{
    CPublicLockHold hold(*this);
    return ReadLineAbgrUnlocked(pLine);
}

// ---- packed colour workers -----------------------------------------------------------------------

int32_t CView::ReadLineRgbUnlocked(uint8_t* pLine)
{
    // Each Unlocked worker only selects its row of kLayouts; the logic lives in ReadPackedWorker.
    return ReadPackedWorker(pLine, kRgb);
}

int32_t CView::ReadLineBgrUnlocked(uint8_t* pLine)
{
    return ReadPackedWorker(pLine, kBgr);
}

int32_t CView::ReadLineRgbaUnlocked(uint8_t* pLine)
{
    return ReadPackedWorker(pLine, kRgba);
}

int32_t CView::ReadLineBgraUnlocked(uint8_t* pLine)
{
    return ReadPackedWorker(pLine, kBgra);
}

int32_t CView::ReadLineArgbUnlocked(uint8_t* pLine)
{
    return ReadPackedWorker(pLine, kArgb);
}

int32_t CView::ReadLineAbgrUnlocked(uint8_t* pLine)
{
    return ReadPackedWorker(pLine, kAbgr);
}

int32_t CView::ReadPackedWorker(uint8_t* pLine, int nLayout)
{
    // Here cancellation is checked before the bounds check, so a cancelled view reports cancelled
    // even past the last line.
    if (m_bCancelling || m_bCancelled)
        return kReadCancelled;
    // Past the end the line stays as it was: the pre-fill below must not touch it.
    if (pLine == nullptr || *CurrentLine() >= m_WindowInfo.nHeight)
        return kReadFailed;
    const PackedLayout& layout = kLayouts[nLayout];
    const uint32_t nWidth = m_WindowInfo.nWidth;
    const uint32_t n = m_WindowInfo.nBands;
    // Four-byte layouts start with every byte at 255, so alpha stays 255 wherever no band is read
    // into it; three-byte lines get no pre-fill.
    if (layout.nBytes == 4)
        std::memset(pLine, 255, size_t(nWidth) * 4);
    void* apLines[4] = {};
    uint16_t nReadBands = 0;
    int32_t nGrey = -1;
    // With no bands nothing is written, but ReadLineTyped still runs and advances the line as for
    // any read.
    if (n == 0) {
        nReadBands = 0;
    } else if (n == 1) {
        nGrey = layout.nGreyOneBand;
        apLines[0] = pLine + nGrey;
        nReadBands = 1;
    } else if (n == 2) {
        nGrey = layout.nGreyTwoBands;
        apLines[0] = pLine + nGrey;
        apLines[1] = pLine + layout.nSecondTwoBands;
        nReadBands = 2;
    } else if (n == 3 || layout.nAlpha < 0) {
        apLines[0] = pLine + layout.nRed;
        apLines[1] = pLine + layout.nGreen;
        apLines[2] = pLine + layout.nBlue;
        nReadBands = 3;
    } else {
        apLines[0] = pLine + layout.nRed;
        apLines[1] = pLine + layout.nGreen;
        apLines[2] = pLine + layout.nBlue;
        apLines[3] = pLine + layout.nAlpha;
        nReadBands = 4;
    }
    // Every band pointer steps one whole pixel per cell, which interleaves the bands into the
    // packed line. For example, in RGBA, cell x of band 2 goes to byte 4*x + 2.
    const uint32_t aSteps[4] = {layout.nBytes, layout.nBytes, layout.nBytes, layout.nBytes};
    const int32_t nStatus = ReadLineTyped(SDK::CELL_UINT8, nReadBands, apLines, kDisplayRequest, aSteps);
    // A failed or cancelled read returns its status as is, and no grey spread is done.
    if (nStatus != kReadOk)
        return nStatus;
    if (nGrey >= 0)
        SpreadGrey(pLine, nWidth, layout, nGrey);
    return kReadOk;
}

// ---- the one worker ------------------------------------------------------------------------------

int32_t CView::ReadThroughReader(SDK::CellType eCellType, uint16_t nBands, void** ppLines, SDK::CellType eRequestType,
                                 const uint32_t* pSteps)
{
    // Exceptions from the reader are reported and turned into kReadFailed. This helper never moves
    // the line counter; its callers advance it.
    try {
        return m_pReader->ReadLine(eCellType, nBands, ppLines, eRequestType, pSteps);
    } catch (const CError& error) {
        // The line number is printed unsigned here and signed in ReadLineBuffers.
        ReportReadException(error.GetMessage().ToUtf8(), *CurrentLine(), false);
    } catch (...) {
        ReportReadException(nullptr, *CurrentLine(), false);
    }
    return kReadFailed;
}

int32_t CView::ReadLineTyped(SDK::CellType eCellType, uint16_t nBands, void** ppLines, SDK::CellType eRequestType,
                             const uint32_t* pSteps)
{
    // A reference to the shared counter, so the increments below move the view's current line.
    uint32_t& nLine = *CurrentLine();
    // Past the last line nothing is read and the counter does not advance.
    if (nLine >= m_WindowInfo.nHeight)
        return kReadFailed;
    if (m_bCancelling || m_bCancelled)
        return kReadCancelled;
    // When a factory is registered, it is told of every line that gets past these checks, whether
    // or not the read then succeeds.
    if (auto* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory())
        pFactory->NotifyLineRead();
    const uint32_t nStripHeight = StripHeightOfFile();
    // Large views re-aim their strip view at each strip boundary, then read through it.
    auto readThroughStrip = [&](uint16_t nStripBands) {
        CError aimed;
        if (nLine != 0 && nLine % nStripHeight == 0)
            aimed = OpenTiledSubView(m_WindowInfo, nLine);
        // A failed reopen or a missing strip view fails the line; the callers below still advance
        // the counter.
        if (aimed.Failed() || m_pStripView == nullptr)
            return kReadFailed;
        // The strip view's own lock is held for its nested read.
        CPublicLockHold stripHold(*m_pStripView);
        return m_pStripView->ReadLineTyped(eCellType, nStripBands, ppLines, eRequestType, pSteps);
    };

    // With an opacity view at a valid band index, the colour bands come through this view and the
    // opacity band from the opacity view.
    if (m_pOpacityView && m_nOpacityPosition >= 0 && m_nOpacityPosition < int32_t(nBands)) {
        // The colour read asks for one band fewer than requested and uses the leading entries of
        // ppLines and pSteps.
        const uint16_t nColourBands = static_cast<uint16_t>(nBands - 1);
        if (m_bLargeView)
            (void)readThroughStrip(nColourBands);
        else if (m_bViewSet && m_pReader)
            (void)ReadThroughReader(eCellType, nColourBands, ppLines, eRequestType, pSteps);
        // Only the opacity read's status is returned; the colour read's status is dropped.
        int32_t nStatus = kReadFailed;
        {
            CPublicLockHold opacityHold(*m_pOpacityView);
            // The opacity view writes its single band through the buffer pointer and step at
            // m_nOpacityPosition.
            nStatus = m_pOpacityView->ReadLineTyped(eCellType, 1, ppLines + m_nOpacityPosition, eRequestType,
                                                    pSteps ? pSteps + m_nOpacityPosition : nullptr);
        }
        // The counter advances whatever either read returned.
        ++nLine;
        return nStatus;
    }
    // Large views read all bands through the strip view and advance even when that fails.
    if (m_bLargeView) {
        const int32_t nStatus = readThroughStrip(nBands);
        ++nLine;
        return nStatus;
    }
    // Without a file, a set view or a reader, the line fails and the counter stays put.
    if (GetFile() == nullptr || !m_bViewSet || m_pReader == nullptr)
        return kReadFailed;
    const int32_t nStatus = ReadThroughReader(eCellType, nBands, ppLines, eRequestType, pSteps);
    ++nLine;
    return nStatus;
}

int32_t CView::ReadLineBuffers(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType)
{
    // Large views fail at once; region reads are not routed through the strip view.
    if (m_bLargeView)
        return kReadFailed;
    if (m_bCancelling || m_bCancelled)
        return kReadCancelled;
    try {
        // With an opacity view, the reader fills every buffer first, then the opacity view
        // rewrites the buffer at m_nOpacityPosition.
        if (m_pOpacityView && m_pReader) {
            int32_t nStatus = m_pReader->ReadRegion(buffers, eRequestType);
            // The opacity pass runs only after a successful region read, and only for a position
            // inside buffers.
            if (nStatus == kReadOk && m_nOpacityPosition >= 0 && size_t(m_nOpacityPosition) < buffers.size()) {
                // A wrapper, not a copy: copying a buffer would hand its cells over to the copy.
                SDK::CBuffer2D& source = buffers[size_t(m_nOpacityPosition)];
                // A one-element vector, so the opacity view's ReadLineBuffers sees a single band
                // that shares the source's cells, type, heap and stride.
                std::vector<SDK::CBuffer2D> opacity(1);
                (void)opacity[0].Attach(source, source.GetCellType(), source.GetData(), source.GetHeapId(),
                                        source.GetStride());
                CPublicLockHold opacityHold(*m_pOpacityView);
                nStatus = m_pOpacityView->ReadLineBuffers(opacity, eRequestType);
            }
            // This branch advances the counter once per call, even when the region read failed;
            // the plain branch below does not touch it.
            ++*CurrentLine();
            return nStatus;
        }
        // Without an opacity view the reader answers directly, and the call fails when the file,
        // the view setting or the reader is missing.
        if (GetFile() && m_bViewSet && m_pReader)
            return m_pReader->ReadRegion(buffers, eRequestType);
    } catch (const CError& error) {
        // Here the line number is printed as signed.
        ReportReadException(error.GetMessage().ToUtf8(), *CurrentLine(), true);
    } catch (...) {
        ReportReadException(nullptr, *CurrentLine(), true);
    }
    return kReadFailed;
}

}  // namespace QRX
