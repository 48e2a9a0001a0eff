/*
 * Fills a region update's tile input with what the file already holds over the tile's area, then
 * hands over to the inherited Work. At the largest coded level the pixels come from this thread's
 * read view of the current file, unless the clipped area lies wholly inside the region. Below that
 * level, each band's low band is read from the file's components. The constructor and destructor
 * bracket the job's life with the updater's JobMade and JobEnded, and failures are stored in the
 * updater's error rather than returned.
 */
#include "vav/writer/updater_tile_job.h"

#include <algorithm>
#include <vector>

#include "runtime/log.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/precinct.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "view/file_info.h"

namespace QRX::VAV {

namespace {
// Log level passed to QRXLogNarrow for the SetView and read failures below.
constexpr uint32_t kLogError = 40000;
}  // namespace

CUpdater::CTileJob::CTileJob(uint32_t nPrecinct, uint32_t nColumn, uint32_t nRow, QmfLevel* pLevel,
                             std::unique_ptr<SDK::Buffer2DSet> pInput, CUpdater* pUpdater, CFile* pFile,
                             CFile::CWriterContext* pContext, bool bVectorPath)
    : CWriter::CTileJob(nPrecinct, nColumn, nRow, pLevel, std::move(pInput), pUpdater, pFile, pContext, bVectorPath),
      m_pUpdater(pUpdater)
{
    m_bUpdate = true;
    // Counted from here until the destructor's JobEnded, so the updater's WaitForJobs cannot
    // return while this job still holds buffers.
    m_pUpdater->JobMade();
}

CUpdater::CTileJob::~CTileJob()
{
    // The band views and rects are dropped before the input set goes back to the updater for
    // reuse.
    m_BandViews.clear();
    m_Inputs.clear();
    if (m_pInput != nullptr)
        m_pUpdater->ReleaseInputBuffers(std::move(m_pInput));
    // Must stay last: when the count reaches zero the updater's idle event is set, and the updater
    // may then tear down what this job used.
    m_pUpdater->JobEnded();
}

void CUpdater::CTileJob::Run()
{
    // A cancelled update skips both the read and the work; a failed read also skips Work, because
    // its error is already stored in the updater.
    if (!m_pUpdater->IsCancelled() && ReadExistingPixels())
        Work();
}

bool CUpdater::CTileJob::ReadExistingLowBands()
{
    // The input area is measured in the larger level's coordinates.
    const QmfLevel& larger = *m_pLevel->pLarger;
    for (uint32_t band = 0; band < m_Inputs.size(); ++band) {
        CFile::CComponent* pComponent = m_pFile->GetComponent(band);
        if (pComponent == nullptr || !ReadExistingLowBand(*pComponent, larger, m_Inputs[band])) {
            // Only the first error is kept: a later job's failure does not replace it.
            if (!m_pUpdater->GetError().Failed())
                m_pUpdater->SetError(CError(QRX_ERROR_VAV, "CUpdater::CTileJob::ReadExistingLowBands",
                                            CWideText(u"Unable to read the existing precincts of a region update")));
            return false;
        }
    }
    // Every quadrant inside the larger level now holds the file's data.
    const STileQuadrants split = detail::SplitTileInput(m_Inputs[0], m_nColumn, m_nRow, m_pLevel->nBlockWidth,
                                                        m_pLevel->nBlockHeight, larger.nWidth, larger.nHeight);
    // Sets bit q of m_nPresetQuadrants for each non-empty quadrant of the split; e.g. quadrants 0
    // and 2 non-empty give 0b0101 = 5.
    for (uint32_t q = 0; q < 4; ++q) {
        const SDK::CRect2D rect = split.Quadrant(q);
        if (rect.m_nX0 < rect.m_nX1 && rect.m_nY0 < rect.m_nY1)
            m_nPresetQuadrants |= 1u << q;
    }
    return true;
}

bool CUpdater::CTileJob::ReadExistingPixels()
{
    // With no bands, false ends the job without any error being set.
    if (m_Inputs.empty())
        return false;
    const QmfLevel& larger = *m_pLevel->pLarger;
    // Below the largest coded level the input is the larger level's low band: what the file holds,
    // then what the larger level's recompressed precincts parked.
    if (larger.pLarger != nullptr)
        return ReadExistingLowBands();
    const SDK::CRect2D& input = m_Inputs[0];
    // Clips the input rect to the larger level's image; e.g. input x from -8 to 72 over a width of
    // 64 gives a = 0, f = 64.
    const int32_t a = std::max(input.m_nX0, 0), b = std::max(input.m_nY0, 0);
    const int32_t f = std::min<int64_t>(input.m_nX1, larger.nWidth), g = std::min<int64_t>(input.m_nY1, larger.nHeight);
    // An input wholly outside the image needs no reading, and Work still runs.
    if (a >= f || b >= g)
        return true;
    const SDK::CRect2D& region = m_pUpdater->GetRegion();
    if (a >= region.m_nX0 && f <= region.m_nX1 && b >= region.m_nY0 && g <= region.m_nY1) {
        // The view's pixels cover the whole area.
        const std::vector<float>& values = m_pFile->FillValuesForWriting();
        // Bands beyond the end of the fill-value list are filled with 0.
        for (size_t band = 0; band < m_Inputs.size(); ++band)
            (void)m_Inputs[band].Fill(band < values.size() ? values[band] : 0.0f);
        return true;
    }
    CError error;
    // Each worker thread opens its own view on first use, so jobs never share a view.
    CView* pView = m_pUpdater->GetReadView(error);
    if (pView == nullptr) {
        // The update cannot know the pixels around its region: it ends with the open's error.
        if (!m_pUpdater->GetError().Failed())
            m_pUpdater->SetError(error.Failed() ? error : CError(QRX_ERROR_FILE_OPEN_FAILED, "CUpdater::GetTileRegion", CWideText()));
        return false;
    }
    const auto nBands = uint32_t(m_Inputs.size());
    std::vector<uint32_t> bands(nBands);
    for (uint32_t band = 0; band < nBands; ++band)
        bands[band] = band;
    // The window is inclusive, [a, f-1] by [b, g-1], with one cell per pixel; e.g. a = 0, f = 64
    // gives columns 0 to 63 and a width of 64.
    if (pView->SetView(nBands, bands.data(), uint32_t(a), uint32_t(b), uint32_t(f - 1), uint32_t(g - 1), uint32_t(f - a),
                       uint32_t(g - b))
            .Failed()) {
        QRXLogNarrow(QRXLogCategoryCodec, kLogError, "CUpdater::GetTileRegion setview error at original file at (%d, %d, %d, %d)",
                     a, b, f, g);
        // A failed SetView is only logged, and the job still runs on whatever the input held.
        return true;
    }
    const SDK::CellType eType = m_pUpdater->GetFileInfo()->eCellType;
    std::vector<float*> rows(nBands);
    for (int32_t y = b; y < g; ++y) {
        for (uint32_t band = 0; band < nBands; ++band)
            rows[band] = reinterpret_cast<float*>(m_Inputs[band].CellAt(a, y));
        if (pView->ReadLineBil(rows.data(), eType) != CView::kReadOk) {
            QRXLogNarrow(QRXLogCategoryCodec, kLogError,
                         "CUpdater::GetTileRegion read error at original file at (%d, %d, %d, %d)", a, b, f, g);
            // A read error stops at that row; rows read before it keep the file's pixels, and the
            // job goes on.
            break;
        }
    }
    return true;
}

}  // namespace QRX::VAV
