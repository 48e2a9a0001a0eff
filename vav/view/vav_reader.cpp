/*
 * The VAV reader behind a view. SetView stores the window and then either builds one QMF region
 * for it directly, requesting the region's blocks from the file, or, for large windows, opens
 * strip sub-views; a direct region is then linked to the input node under the view's context key.
 * ReadLine and ReadRegion fetch each band from the input node into work cells, reset non-255
 * values of a smoothed opacity band to 0, and then stretch, transform or convert into the caller's
 * buffers. After the last line, or after a whole region, EndRead unlinks non-progressive views and
 * releases the precincts. BlockReceived counts arriving blocks that lie in the window, and
 * ReleaseRegionList gives each region's blocks back before deleting it.
 */
#include "vav/view/vav_reader.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "buffers/cell_kernels.h"
#include "buffers/convert_cells.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/packet_io_stream.h"
#include "runtime/system_utilities.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/qmf_region.h"
#include "vav/file/vav_file.h"
#include "vav/view/input_node.h"
#include "vav/view/opacity_fix.h"
#include "vav/view/vav_opacity_view.h"
#include "view/file_factory.h"
#include "view/view_parameters.h"

namespace QRX::VAV {

namespace {

// Views larger than this in lines (or in columns, with more lines than one block row) go by strips.
constexpr uint32_t kDirectLimit = 6000;
// The dither flag is read from the owner's parameters under this name at construction, and
// SetReaderParameter can change it later.
constexpr const char* kDitherParameter = "VAV:READER:DITHER:ENABLE";

// The cells the input node writes: 32-bit for 16-bit files, else 16-bit.
SDK::CellType WorkType(const CView& view)
{
    // Work cells are 32-bit for 16-bit files, so their samples keep their full range together with
    // the three fraction bits the decoder adds.
    return view.GetBitDepth() == 16 ? SDK::CELL_INT32 : SDK::CELL_INT16;
}

bool IsPacketStream(SDK::CFileBase& file)
{
    // A file without a stream counts as a local file.
    CIOStream* pStream = file.GetStream();
    return pStream && pStream->IsPacketStream();
}

void WakePurger()
{
    // Does nothing when no factory is registered.
    if (auto* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory())
        pFactory->WakePurger();
}

// Row y of a buffer's cells.
uint8_t* RowOf(const SDK::CBuffer2D& buffer, int64_t y)
{
    // The stride is counted in cells, so it is scaled to bytes. Rows are counted from m_nY0: with
    // a stride of 100 16-bit cells, row m_nY0 + 3 starts 600 bytes into the data.
    const int64_t nRowBytes = int64_t(buffer.GetStride()) * QRXCellSize(buffer.GetCellType());
    return static_cast<uint8_t*>(buffer.GetData()) + (y - buffer.m_nY0) * nRowBytes;
}

void FixOpacityRows(SDK::CBuffer2D& buffer)
{
    const int64_t nWidth = buffer.GetWidth();
    // An empty buffer or one without cells is left as it is.
    if (nWidth <= 0 || buffer.GetData() == nullptr)
        return;
    for (int64_t y = buffer.m_nY0; y < buffer.m_nY1; ++y) {
        // Cell types other than 32-bit are walked as 16-bit cells.
        if (buffer.GetCellType() == SDK::CELL_INT32)
            detail::FixOpacityValues(reinterpret_cast<int32_t*>(RowOf(buffer, y)), size_t(nWidth));
        else
            detail::FixOpacityValues(reinterpret_cast<int16_t*>(RowOf(buffer, y)), size_t(nWidth));
    }
}

// Copies the source's cells into the destination over the destination's rectangle, which the
// source covers: a block copy for equal cell types, else row by row without rescaling.
bool CopyInto(SDK::CBuffer2D& destination, const SDK::CBuffer2D& source)
{
    const int64_t nWidth = destination.GetWidth();
    const int64_t nHeight = destination.GetHeight();
    // An empty destination counts as success with nothing copied.
    if (nWidth <= 0 || nHeight <= 0)
        return true;
    // Both buffers are addressed at the destination's first row and from their own first column,
    // so the source is expected to start at the same column as the destination.
    if (destination.GetCellType() == source.GetCellType()) {
        const int32_t nDestinationStride = destination.GetStride() * int32_t(QRXCellSize(destination.GetCellType()));
        const int32_t nSourceStride = source.GetStride() * int32_t(QRXCellSize(source.GetCellType()));
        // Strides are passed in bytes, and the whole rectangle goes in one call.
        return QRXCopyCellRect(int32_t(nWidth), int32_t(nHeight), RowOf(destination, destination.m_nY0),
                               nDestinationStride, RowOf(source, destination.m_nY0), nSourceStride,
                               source.GetCellType());
    }
    // Conversion runs row by row with unit cell steps. The first failing row stops the loop,
    // leaving earlier rows already written.
    for (int64_t y = destination.m_nY0; y < destination.m_nY1; ++y)
        if (!QRXConvertCells(RowOf(destination, y), destination.GetCellType(), 1, RowOf(source, y),
                             source.GetCellType(), 1, uint32_t(nWidth), false, 2))
            return false;
    return true;
}

}  // namespace

// ---- construction --------------------------------------------------------------------------------

CReader::CReader(CView* pOwner) : CReaderBase(pOwner), m_pInputNode(new CInputNode())
{
    // Without an owner the dither flag keeps its default.
    if (pOwner == nullptr)
        return;
    // Every matching entry overwrites the flag, so the last entry with this name wins.
    for (const CView::ParameterValuePairBase* pEntry : pOwner->GetParameters()) {
        // The view stores this entry as a boolean; reading it by its own type never writes past the
        // flag whatever another setter stored under the name.
        const auto* pDither = dynamic_cast<const CView::ParameterValuePair<bool>*>(pEntry);
        if (pDither && pDither->IsNamed(kDitherParameter))
            m_bDither = pDither->Get() ? 1 : 0;
    }
}

CReader::~CReader()
{
    // The region is unlinked while the input node still exists. The later ReleaseRegions call
    // unlinks again, but that call returns early because the flag is already cleared.
    UnlinkRegion();
    delete m_pInputNode;
    m_pInputNode = nullptr;
    (void)ReleaseRegions();
}

void CReader::SetReaderParameter(int32_t nCode, uint32_t nValue)
{
    // Other codes are ignored.
    if (nCode == kReaderDither)
        m_bDither = nValue != 0 ? 1 : 0;
}

// ---- set view ------------------------------------------------------------------------------------

CError CReader::SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                        uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                        double dWorldBRX, double dWorldBRY)
{
    static const char* const kLocation = "QRX::VAV::CReader::SetView";
    CView* pView = m_pOwner;
    if (pView == nullptr)
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, kLocation, CWideText(u"There is no open VAV file."));
    if (!StoreWindowRecord(nBands, pBandList, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, dWorldTLX, dWorldTLY,
                           dWorldBRX, dWorldBRY)) {
        // A window that could not be stored leaves the view marked as not set.
        pView->SetViewSet(false);
        return CError(QRX_ERROR_OUT_OF_MEMORY, kLocation, CWideText());
    }
    auto* pFile = dynamic_cast<CFile*>(GetFile());
    const QmfLevel* pTop = pFile ? pFile->GetTopLevel() : nullptr;
    if (pTop == nullptr) {
        pView->SetViewSet(false);
        return CError(QRX_ERROR_NO_OPEN_VAV_FILE, kLocation, CWideText(u"There is no open VAV file."));
    }
    pView->SetCurrentLine(0);

    const uint32_t nBlockHeight = pTop->nBlockHeight;
    // For example, 8000 × 64 with a block height of 64 is read directly, while 8000 × 7000 goes by
    // strips. A progressive view is always read directly.
    const bool bDirect =
        ((nWidth <= kDirectLimit || nHeight <= nBlockHeight) && nHeight <= kDirectLimit) || pView->IsProgressive();
    CError result;
    int32_t nPreviousLevel = -1;
    if (bDirect) {
        result = SetUpDirectView(*pFile, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight, nPreviousLevel);
    } else {
        // Every strip is at most min(block height, 6000) lines high (the strip height the format
        // registry gives the view), so each strip view's reader serves it directly.
        pView->SetLargeView(true);
        // The strip views read the window, so this reader's own regions are released and no input
        // node link is made.
        result = pView->OpenTiledSubView(pView->WindowRecord(), 0);
        (void)ReleaseRegions();
    }

    // A lost network connection still leaves the view usable, so lines can be read from whatever
    // blocks arrive.
    const bool bUsable = !result.Failed() || result.GetCode() == QRX_ERROR_NET_CONNECTION_LOST;
    pView->SetViewSet(bUsable);
    if (bUsable)
        pView->SetBlocksAtLastRefresh(0);
    pView->RefreshViewCopy();
    // There is no region after a strip open or after a failed direct setup, so nothing is linked
    // then.
    if (!m_Regions.empty())
        LinkInputNode(*pFile, nPreviousLevel);
    // The event is signalled whether or not the set view succeeded.
    pView->GetEvent().Set();
    return result;
}

CError CReader::SetUpDirectView(CFile& file, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY,
                                uint32_t nWidth, uint32_t nHeight, int32_t& nPreviousLevel)
{
    static const char* const kLocation = "QRX::VAV::CReader::SetView";
    CView* pView = m_pOwner;
    CError result;
    // Any error from opening the opacity view is returned unless a later step replaces the result.
    if (file.GetOpacityFile() && pView->IsOpacityRequested()) {
        result = pView->OpenOpacityView(pView->WindowRecord());
        // The opacity view then sends its refresh requests through this view.
        if (auto* pOpacityView = dynamic_cast<CVAVOpacityView*>(pView->GetOpacityView()))
            pOpacityView->SetMainView(pView);
    }
    pView->SetLargeView(false);

    // The old regions keep their blocks until the new region holds its own, so blocks that both
    // windows need stay resident.
    std::vector<QmfRegion*> oldRegions;
    // The new region list starts empty, and the old regions are released only after the new region
    // has taken its blocks.
    oldRegions.swap(m_Regions);
    if (!oldRegions.empty() && oldRegions.front()->pLevel)
        nPreviousLevel = oldRegions.front()->pLevel->nLevel;
    // The old region is unlinked from the input node before the new one is built, because the
    // input node is given the new region only by LinkView.
    if (m_bLinked && !oldRegions.empty())
        (void)m_pInputNode->UnLinkView(pView->GetContextKey(), oldRegions.front());
    m_bLinked = false;

    // The region covers the image window in full-image cells and reconstructs it at the output
    // size and the view's bit depth.
    QmfRegion* pRegion = new_qmf_region(file.GetLevelTreeRoot(), int32_t(nTLX), int32_t(nTLY), int32_t(nBRX),
                                        int32_t(nBRY), nWidth, nHeight, pView->GetBitDepth());
    // If push_back throws, the region is deleted here and the call ends with an out-of-memory
    // error.
    try {
        if (pRegion)
            m_Regions.push_back(pRegion);
    } catch (const std::bad_alloc&) {
        delete_qmf_region(pRegion);
        pRegion = nullptr;
    }
    if (pRegion == nullptr) {
        (void)ReleaseRegionList(oldRegions);
        return CError(QRX_ERROR_OUT_OF_MEMORY, kLocation, CWideText());
    }
    pRegion->pReaderContext = pView;
    // Mode 1 requests the blocks, sends the queued requests and records the block counts in the
    // window record.
    const CError requested = RequestRegionBlocks(pRegion, 1);
    if (requested.Failed()) {
        // The request gave back what it had taken, so the region holds no block to release.
        m_Regions.clear();
        delete_qmf_region(pRegion);
        // With m_Regions cleared, SetView skips the link step after this failure.
        result = requested;
    }
    pView->SetSetViewTime(QRXGetTimeStampMs());
    (void)ReleaseRegionList(oldRegions);
    // The time is stamped again after the old regions are released, so the stored time follows
    // that release.
    pView->SetSetViewTime(QRXGetTimeStampMs());

    // These checks replace any earlier result: a disconnected packet stream reports a lost
    // connection, and a failed local read reports a read error.
    if (IsPacketStream(file)) {
        if (!pView->IsConnected())
            result = CError(QRX_ERROR_NET_CONNECTION_LOST, kLocation, CWideText());
    } else if (file.HasReadFailed()) {
        result = CError(QRX_ERROR_FILE_READ_WRITE, kLocation, CWideText());
    }
    return result;
}

void CReader::LinkInputNode(CFile& file, int32_t nPreviousLevel)
{
    CView* pView = m_pOwner;
    // The caller links only when m_Regions is not empty.
    QmfRegion* pRegion = m_Regions.front();
    const QmfLevel* pLevel = pRegion->pLevel;
    // Full-image cells per cell of the image that the region's level reconstructs.
    const int32_t nShift = int32_t(pLevel->nLevels) - int32_t(pLevel->nLevel) - 1;
    const double s = std::ldexp(1.0, std::clamp(nShift, 0, 62));
    const double* f = pView->GetFractionalWindow();
    const QRXViewWindowInfo& w = pView->WindowRecord();
    // The fractional window f holds the top-left corner in f[0] and f[1] and the bottom-right
    // corner in f[2] and f[3]. dx and dy are the part of the origin that the integer corner drops,
    // in level cells.
    double dx = (f[0] - double(w.nTLX)) / s;
    double dy = (f[1] - double(w.nTLY)) / s;
    if (pView->IsWorldGiven()) {
        // The steps are set only when a world window was given. For example, 1000 full-image cells
        // over 250 output columns at s = 4 gives a step of 1.0.
        pRegion->dXStep = (f[2] - f[0]) / w.nWidth / s;
        pRegion->dYStep = (f[3] - f[1]) / w.nHeight / s;
    }
    (void)m_pInputNode->LinkView(pView->GetContextKey(), pRegion, &file, nPreviousLevel, &dx, &dy,
                                 pView->GetResamplingMethod() == 0, pView->GetOpacityBandIndex(), m_bDither != 0);
    m_bLinked = true;
}

void CReader::UnlinkRegion()
{
    // The flag is cleared first, so a second call returns here.
    if (!m_bLinked || m_pInputNode == nullptr || m_pOwner == nullptr)
        return;
    m_bLinked = false;
    if (!m_Regions.empty())
        (void)m_pInputNode->UnLinkView(m_pOwner->GetContextKey(), m_Regions.front());
}

// ---- regions and their blocks --------------------------------------------------------------------

CError CReader::ReleaseRegions()
{
    UnlinkRegion();
    return ReleaseRegionList(m_Regions);
}

// Each region gives back its blocks (mode 2) before it is deleted, taken from the front until the
// list is empty. The call always returns no error.
CError CReader::ReleaseRegionList(std::vector<QmfRegion*>& regions)
{
    while (!regions.empty()) {
        QmfRegion* pRegion = regions.front();
        (void)RequestRegionBlocks(pRegion, 2);
        regions.erase(regions.begin());
        delete_qmf_region(pRegion);
    }
    return CError();
}

CError CReader::RequestRegionBlocks(QmfRegion* pRegion, int32_t nMode)
{
    auto* pFile = dynamic_cast<CFile*>(GetFile());
    if (pRegion == nullptr || pRegion->pLevel == nullptr || pRegion->pLevels == nullptr || pFile == nullptr)
        return CError();
    std::vector<uint32_t> requested;
    uint32_t nVisited = 0;
    uint32_t nPresent = 0;
    // Each level from 0 up to the region's level has its own row range and block columns.
    for (uint32_t j = 0; j <= pRegion->pLevel->nLevel; ++j) {
        const QmfRegionLevel& state = pRegion->pLevels[j];
        const QmfLevel* pLevel = state.pLevel;
        if (pLevel == nullptr || pLevel->nBlockHeight == 0)
            continue;
        for (uint32_t nRow = state.nFirstRow / pLevel->nBlockHeight; nRow <= state.nLastRow / pLevel->nBlockHeight;
             ++nRow) {
            for (uint32_t c = 0; c < state.nBlockColumns; ++c) {
                // The block number is the level's first block plus row × blocks across plus the
                // column. It is computed in 64 bits and becomes kNone when it does not fit below
                // kNone.
                const uint64_t nNumber = uint64_t(uint32_t(pLevel->nFirstBlock)) +
                                         uint64_t(nRow) * pLevel->nBlocksAcross + state.nFirstBlockColumn + c;
                const uint32_t nBlock = nNumber < CPacketId::kNone ? uint32_t(nNumber) : CPacketId::kNone;
                // Release mode gives blocks back without counting, and it skips numbers that
                // became kNone.
                if (nMode == 2) {
                    if (nBlock != CPacketId::kNone)
                        pFile->ReleaseBlock(nBlock);
                    continue;
                }
                bool bPresent = false;
                if (!pFile->RequestBlock(nBlock, bPresent)) {
                    // Give back what this call took: the region is then released without a request.
                    for (uint32_t nTaken : requested)
                        pFile->ReleaseBlock(nTaken);
                    return CError(QRX_ERROR_VAV, "QRX::VAV::CReader::RequestRegionBlocks", CWideText());
                }
                try {
                    requested.push_back(nBlock);
                } catch (const std::bad_alloc&) {
                    pFile->ReleaseBlock(nBlock);
                    for (uint32_t nTaken : requested)
                        pFile->ReleaseBlock(nTaken);
                    return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::VAV::CReader::RequestRegionBlocks", CWideText());
                }
                // Every requested block counts as visited; those that RequestBlock reported
                // present also count as present.
                ++nVisited;
                if (bPresent)
                    ++nPresent;
            }
        }
    }
    // The requests queued by this set view leave together; with every block at hand there is nothing
    // to send, which is no failure of the view.
    if (nMode == 1) {
        // Requests go out only from a file with a packet stream.
        if (SDK::PacketIOStream* pStream = pFile->GetPacketStream())
            (void)pStream->SendRequests();
    }
    // Block counts are written only in request mode and only when there is an owner.
    if (nMode != 1 || m_pOwner == nullptr)
        return CError();
    QRXViewWindowInfo& w = m_pOwner->WindowRecord();
    w.nBlocksInView = nVisited;
    w.nBlocksAvailable = w.nBlocksAvailableAtSetView = nPresent;
    // A local file reads every block on demand: all of them count as available.
    if (!IsPacketStream(*pFile))
        w.nBlocksAvailable = w.nBlocksInView;
    return CError();
}

bool CReader::BlockReceived(uint32_t nBlock)
{
    if (m_pOwner == nullptr)
        return true;
    // For each region, the levels are tried in ascending order. The scan stops at the first level
    // whose requested block range starts above nBlock, or at the first level whose range reaches
    // nBlock; at that level the column decides whether it counts.
    for (QmfRegion* pRegion : m_Regions) {
        if (pRegion == nullptr || pRegion->pLevel == nullptr || pRegion->pLevels == nullptr)
            continue;
        for (uint32_t j = 0; j <= pRegion->pLevel->nLevel; ++j) {
            const QmfRegionLevel& state = pRegion->pLevels[j];
            const QmfLevel* pLevel = state.pLevel;
            if (pLevel == nullptr || pLevel->nBlockHeight == 0 || pLevel->nBlocksAcross == 0)
                continue;
            const uint64_t F = uint32_t(pLevel->nFirstBlock);
            const uint64_t A = pLevel->nBlocksAcross;
            const uint64_t c0 = state.nFirstBlockColumn;
            const uint64_t n = state.nBlockColumns;
            // Worked example: F = 10, A = 8, block rows 1 to 2, c0 = 2 and n = 3 give the range 20
            // to 30. Block 28 lies in column 2 and counts, while block 27 lies in column 1 and
            // does not.
            if (nBlock < F + A * (state.nFirstRow / pLevel->nBlockHeight) + c0)
                break;
            if (nBlock <= F + A * (state.nLastRow / pLevel->nBlockHeight) + c0 + n - 1) {
                const uint64_t nColumn = (nBlock - F) % A;
                if (nColumn >= c0 && nColumn < c0 + n)
                    ++m_pOwner->WindowRecord().nBlocksAvailable;
                break;
            }
        }
    }
    // Always true, whether or not the block fell in the window.
    return true;
}

void CReader::ProcessReceivedPackets()
{
    SDK::CFileBase* pFile = GetFile();
    if (CIOStream* pStream = pFile ? pFile->GetStream() : nullptr)
        pStream->ProcessReceivedPackets();
}

// ---- reading -------------------------------------------------------------------------------------

bool CReader::ReadBand(SDK::CBuffer2D& destination, uint32_t nBand, bool bOpacityBand)
{
    // The input node writes the band into the destination's rectangle for this view's context key.
    if (!m_pInputNode->Read(m_pOwner->GetContextKey(), &destination, static_cast<uint16_t>(nBand)))
        return false;
    // Only smoothing resamplers (method non-zero) blend 255 with its neighbours, so nearest-sample
    // reads skip the fix.
    if (bOpacityBand && m_pOwner->GetResamplingMethod() != 0)
        FixOpacityRows(destination);
    return true;
}

void CReader::EndRead()
{
    // Progressive views keep their input node link. Other views are unlinked, so a further read
    // fails until the next SetView.
    if (!m_pOwner->IsProgressive())
        UnlinkRegion();
    (void)m_pInputNode->ReleasePrecincts(m_pOwner->GetContextKey());
    WakePurger();
}

int32_t CReader::ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                          const uint32_t* pSteps)
{
    CView* pView = m_pOwner;
    if (pView == nullptr || ppLines == nullptr)
        return CView::kReadFailed;
    const bool bDisplay = TakeDisplayRequest(eCellType, eRequestType);
    SDK::CFileBase* pFile = GetFile();
    const QRXViewWindowInfo& w = pView->WindowRecord();
    const uint32_t nLine = m_nCurrentLine;
    // A missing file, an unlinked reader, an empty band list or a line past the window's height
    // all fail the read.
    if (pFile == nullptr || !m_bLinked || w.nBands == 0 || w.pBandList == nullptr || nLine >= w.nHeight)
        return CView::kReadFailed;
    // On a packet stream, only the first line of a window waits for blocks.
    if (nLine == 0 && IsPacketStream(*pFile))
        pView->WaitForBlocks();
    const SDK::CellType eWorkType = WorkType(*pView);
    // The work buffer holds the single line nLine across the window's width.
    if (!m_LineBuffer.Alloc(SDK::CRect2D(0, int32_t(nLine), int32_t(w.nWidth), int32_t(nLine + 1)), eWorkType, 0))
        return CView::kReadFailed;

    const SDK::CellType eFileType = pView->GetCellType();
    CView::CTransformer& transformer = pView->GetTransformer();
    const int32_t nOpacityBand = pView->GetOpacityBandIndex();
    bool bFailed = false;
    for (uint32_t i = 0; i < nBands && !bFailed; ++i) {
        // Requested bands beyond the band list repeat its last entry: 4 bands over a list of 3
        // read list[2] for the fourth.
        const uint32_t nBand = w.pBandList[std::min(i, w.nBands - 1)];
        const bool bIsOpacityIndex = nOpacityBand >= 0 && nBand == uint32_t(nOpacityBand);
        // When a separate opacity view serves the opacity band, that band's line is left untouched
        // here.
        if (pView->GetOpacityView() && bIsOpacityIndex)
            continue;
        const uint32_t nStep = pSteps ? pSteps[i] : 1;
        // A missing line buffer, or a step of 0 or above 255, fails the read; the step is later
        // passed as a uint8_t.
        if (ppLines[i] == nullptr || nStep == 0 || nStep > 255) {
            bFailed = true;
            break;
        }
        const bool bOpacityBand = pView->IsOpacityRequested() && bIsOpacityIndex;
        if (!ReadBand(m_LineBuffer, nBand, bOpacityBand)) {
            bFailed = true;
            break;
        }
        // The opacity band is never transformed.
        const bool bConvert = !bOpacityBand && (transformer.HasUserTransforms() || eRequestType != eFileType);
        // Stretching for display comes first, then the user transforms or a type change, then a
        // plain cell conversion.
        if (bDisplay && StretchesForDisplay(nBand, bOpacityBand)) {
            bFailed = !StretchForDisplay(nBand, m_LineBuffer, ppLines[i], nStep);
        } else if (bConvert) {
            SDK::CBuffer2D destination;
            (void)destination.Attach(w.nWidth, 1, eCellType, ppLines[i], 0, SDK::CBuffer2D::kAlignedStride);
            bFailed = transformer
                          .Apply(int32_t(nBand), eFileType, 1, m_LineBuffer, eCellType, int32_t(nStep), destination)
                          .Failed();
        } else {
            bFailed = !QRXConvertCells(ppLines[i], eCellType, uint8_t(nStep), m_LineBuffer.GetData(), eWorkType, 1,
                                       w.nWidth, !bOpacityBand, 2);
        }
    }
    // EndRead runs only after a successful read of the window's last line.
    if (!bFailed && nLine + 1 == w.nHeight)
        EndRead();
    return bFailed ? CView::kReadFailed : CView::kReadOk;
}

int32_t CReader::ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType)
{
    CView* pView = m_pOwner;
    SDK::CFileBase* pFile = GetFile();
    if (pView == nullptr || pFile == nullptr || !m_bLinked)
        return CView::kReadFailed;
    const QRXViewWindowInfo& w = pView->WindowRecord();
    if (w.nBands == 0 || w.pBandList == nullptr)
        return CView::kReadFailed;
    // On a packet stream, every region read waits for blocks.
    if (IsPacketStream(*pFile))
        pView->WaitForBlocks();
    const SDK::CellType eWorkType = WorkType(*pView);
    const SDK::CellType eFileType = pView->GetCellType();
    CView::CTransformer& transformer = pView->GetTransformer();
    const int32_t nOpacityBand = pView->GetOpacityBandIndex();
    bool bFailed = false;
    // A precinct read may throw when a local file lacks a low band; the region then fails.
    try {
        for (size_t i = 0; i < buffers.size() && !bFailed; ++i) {
            // Buffers beyond the band list repeat its last band, as in ReadLine.
            const uint32_t nBand = w.pBandList[std::min<size_t>(i, w.nBands - 1)];
            const bool bIsOpacityIndex = nOpacityBand >= 0 && nBand == uint32_t(nOpacityBand);
            if (pView->GetOpacityView() && bIsOpacityIndex)
                continue;
            const bool bOpacityBand = pView->IsOpacityRequested() && bIsOpacityIndex;
            const bool bConvert = !bOpacityBand && (transformer.HasUserTransforms() || eRequestType != eFileType);
            SDK::CBuffer2D& destination = buffers[i];
            // A buffer without cells is allocated over its own rectangle first, and a failed
            // allocation fails the read.
            if (destination.GetData() == nullptr && !destination.Alloc(0)) {
                bFailed = true;
            } else if (destination.GetCellType() == eWorkType && !bOpacityBand) {
                bFailed = !ReadBand(destination, nBand, false);
            } else if (!m_LineBuffer.Alloc(destination, eWorkType, 0) || !ReadBand(m_LineBuffer, nBand, bOpacityBand)) {
                bFailed = true;
            } else if (bConvert) {
                bFailed = transformer.Apply(int32_t(nBand), eFileType, 1, m_LineBuffer, destination.GetCellType(), 1,
                                            destination)
                              .Failed();
            } else {
                // Without a transform or a type change, the work cells are copied into the
                // destination, or converted when their cell type differs.
                bFailed = !CopyInto(destination, m_LineBuffer);
            }
        }
        // EndRead runs only when every buffer was read.
        if (!bFailed)
            EndRead();
    } catch (const CError& error) {
        // A CError from a precinct read is logged with its message, and the region read fails.
        QRXLog(QRXLogCategoryCodec, 40000, u"Region read failed: %ls", error.GetMessage().c_str());
        bFailed = true;
    } catch (...) {
        bFailed = true;
    }
    return bFailed ? CView::kReadFailed : CView::kReadOk;
}

}  // namespace QRX::VAV
