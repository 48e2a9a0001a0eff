// The precinct's forward transform: its input window into its four sub-bands, in the input's own
// memory.

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "buffers/cell_kernels.h"
#include "runtime/config.h"
#include "runtime/cpu_features.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/coding/block_pack.h"
#include "vav/engine/precinct_input.h"
#include "vav/engine/precinct_transform.h"
#include "vav/engine/resolution.h"
#include "vav/engine/sub_band.h"
#include "vav/engine/vav_component.h"

namespace QRX::VAV {

namespace {

// Severity passed to QRXLog with each failure this file logs.
constexpr uint32_t kLogError = 40000;

// The rectangle the filter aligns to: the nominal one when the input starts a column or row early.
const SDK::CRect2D& AlignedRect(const CFile::CPrecinct::CInputBuffer& input)
{
    // With the flag set the window starts one column or row before m_NominalRect, so taking the
    // nominal corner makes CellAt skip that extra cell; otherwise the buffer's own bounds serve.
    return input.m_bNominalRect ? input.m_NominalRect : input;
}

// GetStride counts cells, so the offsets are right only for a buffer of CELL_IEEE4 cells.
detail::SFloatPlane Plane(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    return {reinterpret_cast<float*>(buffer.CellAt(x, y)), buffer.GetStride()};
}

}  // namespace

bool CFile::CPrecinct::GenerateLoHiPair(const CInputBuffer& input, SDK::CBuffer2D& lo, SDK::CBuffer2D& hi) const
{
    return GenerateLoHiPair(input, lo, hi, detail::kScalarPrecinctKernels);
}

// Allocates lo and hi over the precinct's W columns and every aligned window row (2H + 10), then
// filters each window row into them. For W = 4 a window row is 18 cells and lo and hi get 4 each.
// These separate copies are what later let the sub-bands overwrite the input's own cells.
bool CFile::CPrecinct::GenerateLoHiPair(const CInputBuffer& input, SDK::CBuffer2D& lo, SDK::CBuffer2D& hi,
                                        const detail::SPrecinctKernels& kernels) const
{
    const SDK::CRect2D& rows = AlignedRect(input);
    if (!lo.Alloc(m_nX0, rows.m_nY0, m_nX1, rows.m_nY1, SDK::CELL_IEEE4, 0) ||
        !hi.Alloc(m_nX0, rows.m_nY0, m_nX1, rows.m_nY1, SDK::CELL_IEEE4, 0))
        return false;
    // An empty row range leaves both buffers allocated but unfiltered, and still succeeds.
    if (rows.m_nY1 <= rows.m_nY0)
        return true;
    kernels.pfnAcross(Plane(input, rows.m_nX0, rows.m_nY0), m_nX1 - m_nX0, rows.m_nY1 - rows.m_nY0,
                      Plane(lo, m_nX0, rows.m_nY0), Plane(hi, m_nX0, rows.m_nY0));
    return true;
}

bool CFile::CPrecinct::WriteSubBands(CInputBuffer& input)
{
    return TransformInput(input, detail::kScalarPrecinctKernels);
}

bool CFile::CPrecinct::WriteSubBandsSSE(CInputBuffer& input)
{
    return TransformInput(input, {detail::FilterPrecinctAcrossSse3, detail::FilterPrecinctDownSse3});
}

bool CFile::CPrecinct::WriteSubBandsAVXFMA(CInputBuffer& input)
{
    // Never chosen: the fused form would round differently from the other three.
    return WriteSubBandsAVX(input);
}

bool CFile::CPrecinct::WriteSubBandsAVX(CInputBuffer& input)
{
    return TransformInput(input, {detail::FilterPrecinctAcrossAvx, detail::FilterPrecinctDownAvx});
}

// bVector starts true and the config call's result is ignored, so the vector forms run unless the
// setting turns them off; AVX wins over SSE3 when both are present.
bool CFile::CPrecinct::WriteSubBandsChosen(CInputBuffer& input)
{
    bool bVector = true;
    (void)QRXGetConfig(QRXCFG_VAV_VECTOR_KERNELS, &bVector);
    if (bVector && QRXCpuFeatures.m_bAVX)
        return WriteSubBandsAVX(input);
    if (bVector && QRXCpuFeatures.m_bSSE3)
        return WriteSubBandsSSE(input);
    // Every form gives the same cells: without the vector flags the scalar one serves.
    return WriteSubBands(input);
}

// The across pass reads the whole input into lo/hi before the sub-bands are attached over the
// input's memory, and the down pass then reads only lo/hi. Reversing that order would overwrite
// window cells still to be filtered.
bool CFile::CPrecinct::TransformInput(CInputBuffer& input, const detail::SPrecinctKernels& kernels)
{
    CSubBand* subBands[4] = {&m_SubBand0, &m_SubBand1, &m_SubBand2, &m_SubBand3};
    for (CSubBand* pSubBand : subBands)
        pSubBand->SetChargeCounter(SDK::CBuffer2D::GetCacheMemoryCounter());
    SDK::CBuffer2D lo, hi;
    if (!GenerateLoHiPair(input, lo, hi, kernels)) {
        QRXLog(QRXLogCategoryCodec, kLogError, u"GenerateLoHiPair FAILED");
        return false;
    }
    const CComponent* pComponent = GetComponent();
    // A missing component or level, or a zero step for this band, fails here without logging,
    // before the step is inverted below.
    const QmfLevel* pLevel = m_pResolution != nullptr ? m_pResolution->GetLevel() : nullptr;
    if (pComponent == nullptr || pLevel == nullptr || pLevel->pSteps == nullptr ||
        pLevel->pSteps[pComponent->GetBand()] == 0)
        return false;
    // The quantised cells follow the reader's rule: 16 bits for 8-bit samples, else 32.
    const SDK::CellType eQuantised = pComponent->GetBits() <= 8 ? SDK::CELL_INT16 : SDK::CELL_INT32;
    // Above level zero the LL band stays float so it can feed the next smaller level.
    const SDK::CellType eLow = IsLevelZero() ? eQuantised : SDK::CELL_IEEE4;
    // Quadrants of the input's cells; the right ones start on the row alignment, and since the
    // input is 2W + 10 cells wide each sub-band row stays inside one input row.
    const int32_t nWidth = m_nX1 - m_nX0, nHeight = m_nY1 - m_nY0;
    // Rounds W up to the buffer alignment in floats: with 32-byte alignment and W = 13,
    // nAlignCells is 8 and the right quadrants start at column 16. The max keeps the divisor at
    // least 1.
    const int32_t nAlignCells = std::max(1, SDK::CBuffer2D::GetAlignment() / int32_t(sizeof(float)));
    const int32_t nRight = (nWidth + nAlignCells - 1) / nAlignCells * nAlignCells;
    // Each sub-band's stride is this byte count in its own cells: a 28-float stride (112 bytes)
    // gives an INT16 sub-band 56 cells, so its rows still start one input row apart.
    const int64_t nRowBytes = int64_t{input.GetStride()} * int64_t(sizeof(float));
    auto* pBase = static_cast<uint8_t*>(input.GetData());
    const struct {
        CSubBand* pSubBand;
        int32_t nColumn, nRow;
        SDK::CellType eType;
    } quadrants[4] = {{&m_SubBand2, 0, 0, eQuantised},
                      {&m_SubBand1, nRight, 0, eQuantised},
                      {&m_SubBand3, 0, nHeight, eQuantised},
                      {&m_SubBand0, nRight, nHeight, eLow}};
    for (const auto& q : quadrants) {
        void* pCells = pBase + q.nRow * nRowBytes + int64_t{q.nColumn} * int64_t(sizeof(float));
        if (pBase == nullptr || !q.pSubBand->Attach(SDK::CRect2D(m_nX0, m_nY0, m_nX1, m_nY1), q.eType, pCells, 0,
                                                    int32_t(nRowBytes / QRXCellSize(q.eType)))) {
            QRXLog(QRXLogCategoryCodec, kLogError, u"CFile::CPrecinct::WriteSubBands memory allocation FAILED");
            return false;
        }
    }
    // Quantising multiplies by the reciprocal step: a step of 4 gives fStep 0.25.
    const float fStep = 1.0f / float(pLevel->pSteps[pComponent->GetBand()]);
    auto cells = [&](const CSubBand& subBand) {
        return detail::SSubBandCells{subBand.CellAt(m_nX0, m_nY0), subBand.GetStride(), subBand.GetCellType()};
    };
    // The down pass takes LL, LH, HL, HH in that order, so SubBand0 gets LL, SubBand2 LH, SubBand1
    // HL and SubBand3 HH.
    const detail::SSubBandCells out[4] = {cells(m_SubBand0), cells(m_SubBand2), cells(m_SubBand1), cells(m_SubBand3)};
    // Both planes start on the window's top row; the down pass adds its own five-row margin.
    return kernels.pfnDown(Plane(lo, m_nX0, lo.m_nY0), Plane(hi, m_nX0, hi.m_nY0), nWidth, nHeight, fStep, out);
}

// Fills window cells past the finer level's extent by reflecting cells inside it. Without an
// input, its cells or a finer level, nothing happens.
void CFile::CPrecinct::MirrorInputEdges()
{
    const QmfLevel* pLevel = m_pResolution != nullptr ? m_pResolution->GetLevel() : nullptr;
    const QmfLevel* pFiner = pLevel != nullptr ? pLevel->pLarger : nullptr;
    if (m_pInput == nullptr || m_pInput->GetData() == nullptr || pFiner == nullptr)
        return;
    CInputBuffer& in = *m_pInput;
    const int32_t nFinerWidth = int32_t(std::min<int64_t>(pFiner->nWidth, INT32_MAX));
    const int32_t nFinerHeight = int32_t(std::min<int64_t>(pFiner->nHeight, INT32_MAX));
    const int32_t nRowBytes = in.GetStride() * int32_t(sizeof(float));
    // The left step runs only for a precinct at column 0. With the window starting at column -5
    // and a finer width of 100, e is 5 and columns -5..-1 take 5..1, so column -k mirrors column
    // k.
    const int32_t nRows = int32_t(in.GetHeight());
    // Columns first, over every row, then rows over the whole width, as the line path filters.
    if (const int32_t e = std::min(-in.m_nX0, nFinerWidth - 1); m_nX0 == 0 && e > 0)
        (void)QRXCopyCellRectFlipped(e, nRows, in.CellAt(-e, in.m_nY0), nRowBytes, in.CellAt(1, in.m_nY0), nRowBytes,
                                     SDK::CELL_IEEE4, false);
    // Reflects about the last inside column: for width 100 and a window ending at 105, columns
    // 100..104 take 98..94. The second cap keeps source columns inside the window.
    if (const int32_t e = std::min(in.m_nX1 - nFinerWidth, nFinerWidth - 1 - in.m_nX0); e > 0)
        (void)QRXCopyCellRectFlipped(e, nRows, in.CellAt(nFinerWidth, in.m_nY0), nRowBytes,
                                     in.CellAt(nFinerWidth - 1 - e, in.m_nY0), nRowBytes, SDK::CELL_IEEE4, false);
    const int32_t nWidth = int32_t(in.GetWidth());
    // Row -k takes row k, only for a precinct at row 0. Because the columns are already filled,
    // corner cells mirror those.
    if (const int32_t e = std::min(-in.m_nY0, nFinerHeight - 1); m_nY0 == 0 && e > 0)
        (void)QRXCopyCellRectFlipped(nWidth, e, in.CellAt(in.m_nX0, -e), nRowBytes, in.CellAt(in.m_nX0, 1), nRowBytes,
                                     SDK::CELL_IEEE4, true);
    if (in.m_nY1 <= nFinerHeight)
        return;
    // The precinct ends on the level's last row and the finer height is odd, for example 2 × 50 =
    // 99 + 1.
    const bool bOddBottom = int64_t{m_nY1} == int64_t{pLevel->nHeight} && 2 * int64_t{m_nY1} == int64_t{nFinerHeight} + 1;
    if (bOddBottom) {
        // Rows past the first outside reflect about it; that row repeats the last inside.
        const int32_t e = std::min(in.m_nY1 - nFinerHeight - 1, nFinerHeight - in.m_nY0);
        // For finer height 99 and a window ending at 105, e is 5: rows 100..104 take 98..94, and
        // then row 99 copies row 98.
        if (e > 0)
            (void)QRXCopyCellRectFlipped(nWidth, e, in.CellAt(in.m_nX0, nFinerHeight + 1), nRowBytes,
                                         in.CellAt(in.m_nX0, nFinerHeight - e), nRowBytes, SDK::CELL_IEEE4, true);
        if (nFinerHeight - 1 >= in.m_nY0)
            (void)QRXCopyCellRect(nWidth, 1, in.CellAt(in.m_nX0, nFinerHeight), nRowBytes,
                                  in.CellAt(in.m_nX0, nFinerHeight - 1), nRowBytes, SDK::CELL_IEEE4);
        return;
    }
    if (const int32_t e = std::min(in.m_nY1 - nFinerHeight, nFinerHeight - 1 - in.m_nY0); e > 0)
        (void)QRXCopyCellRectFlipped(nWidth, e, in.CellAt(in.m_nX0, nFinerHeight), nRowBytes,
                                     in.CellAt(in.m_nX0, nFinerHeight - 1 - e), nRowBytes, SDK::CELL_IEEE4, true);
}

// Gathers the W x H integer cells into one run and packs them. Every failure returns null and
// leaves nLength at 0.
uint8_t* CFile::CPrecinct::PackSubBand(const CSubBand& subBand, uint32_t& nLength) const
{
    nLength = 0;
    const SDK::CellType eType = subBand.GetCellType();
    const int64_t nWidth = int64_t{m_nX1} - m_nX0, nHeight = int64_t{m_nY1} - m_nY0;
    // Float cells, such as an LL kept for the next level, are refused.
    if (eType != SDK::CELL_INT16 && eType != SDK::CELL_INT32) {
        QRXLog(QRXLogCategoryCodec, kLogError, u"CFile::CPrecinct::PackSubBand: cell type %d cannot be packed (47)",
               int(eType));
        return nullptr;
    }
    const int64_t nCellBytes = QRXCellSize(eType);
    // The 64-bit product refuses an oversize band rather than wrapping it, since the packer takes
    // a 32-bit byte count.
    const int64_t nBytes = nWidth * nHeight * nCellBytes;
    if (subBand.GetData() == nullptr || nWidth <= 0 || nHeight <= 0 || nBytes > INT32_MAX)
        return nullptr;
    // The packer takes the cells in one run: rows of a wider buffer are gathered first.
    std::vector<uint8_t> gathered;
    const uint8_t* pCells = subBand.CellAt(m_nX0, m_nY0);
    // A sub-band attached inside the input window has rows farther apart than W, so its rows are
    // copied; W = 3 INT16 cells puts the gathered rows 6 bytes apart.
    if (subBand.GetStride() != nWidth) {
        gathered.resize(size_t(nBytes));
        for (int64_t y = 0; y < nHeight; ++y)
            std::memcpy(gathered.data() + y * nWidth * nCellBytes, subBand.CellAt(m_nX0, int32_t(m_nY0 + y)),
                        size_t(nWidth * nCellBytes));
        pCells = gathered.data();
    }
    // The 32-bit packer's scheme comes from the level tree root, or 0 when there is no file or
    // root.
    const QmfLevel* pRoot = GetFile() != nullptr ? GetFile()->GetLevelTreeRoot() : nullptr;
    uint8_t* pPacked = nullptr;
    const int32_t nError =
        eType == SDK::CELL_INT16
            ? pack_data16(&pPacked, &nLength, reinterpret_cast<const int16_t*>(pCells), uint32_t(nBytes), 2, true)
            : pack_data32(&pPacked, &nLength, reinterpret_cast<const int32_t*>(pCells), uint32_t(nBytes), 4,
                          pRoot != nullptr ? pRoot->pack_scheme : 0);
    if (nError != 0) {
        QRXMemFree(pPacked);
        nLength = 0;
        return nullptr;
    }
    return pPacked;
}

}  // namespace QRX::VAV
