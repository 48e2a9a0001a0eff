// The precinct's forward transform: its input window into its four sub-bands, in the input's own
// memory.

#include <algorithm>

#include "runtime/log.h"
#include "vav/reader/precinct_input.h"
#include "vav/reader/resolution.h"
#include "vav/reader/sub_band.h"
#include "vav/reader/vav_component.h"
#include "vav/reader/vav_header.h"
#include "vav/writer/precinct_transform.h"

namespace QRX::VAV {

namespace {

// Severity passed to QRXLog for both failures this file reports.
constexpr uint32_t kLogError = 40000;

// The rectangle the filter aligns to: the nominal one when the input starts a column or row early.
const SDK::CRect2D& AlignedRect(const CFile::CPrecinct::CInputBuffer& input)
{
    return input.m_bNominalRect ? input.m_NominalRect : input;
}

// Views the buffer's cell at (x, y) as floats with the buffer's stride, so the buffer must hold
// IEEE4 cells. The stride is in cells here; WriteSubBands multiplies it by sizeof(float) to get
// bytes.
detail::SFloatPlane Plane(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    return {reinterpret_cast<float*>(buffer.CellAt(x, y)), buffer.GetStride()};
}

}  // namespace

// Horizontal pass. lo and hi cover the precinct's columns over the aligned rectangle's rows, and
// the filter reads the input from the aligned rectangle's top-left cell.
bool CFile::CPrecinct::GenerateLoHiPair(const CInputBuffer& input, SDK::CBuffer2D& lo, SDK::CBuffer2D& hi) const
{
    const SDK::CRect2D& rows = AlignedRect(input);
    if (!lo.Alloc(m_nX0, rows.m_nY0, m_nX1, rows.m_nY1, SDK::CELL_IEEE4, 0) ||
        !hi.Alloc(m_nX0, rows.m_nY0, m_nX1, rows.m_nY1, SDK::CELL_IEEE4, 0))
        return false;
    // No rows: the buffers exist but stay unfilled, and the pass still counts as a success.
    if (rows.m_nY1 <= rows.m_nY0)
        return true;
    detail::FilterPrecinctAcross(Plane(input, rows.m_nX0, rows.m_nY0), m_nX1 - m_nX0, rows.m_nY1 - rows.m_nY0,
                                 Plane(lo, m_nX0, rows.m_nY0), Plane(hi, m_nX0, rows.m_nY0));
    return true;
}

// Horizontal pass into lo/hi, then the vertical pass writes the four sub-bands over the input's
// own cells, so the input's contents are overwritten and the sub-bands point into its memory.
bool CFile::CPrecinct::WriteSubBands(CInputBuffer& input)
{
    CSubBand* subBands[4] = {&m_SubBand0, &m_SubBand1, &m_SubBand2, &m_SubBand3};
    for (CSubBand* pSubBand : subBands)
        pSubBand->SetChargeCounter(SDK::CBuffer2D::GetCacheMemoryCounter());
    SDK::CBuffer2D lo, hi;
    if (!GenerateLoHiPair(input, lo, hi)) {
        QRXLog(QRXLogCategoryCodec, kLogError, u"GenerateLoHiPair FAILED");
        return false;
    }
    const CComponent* pComponent = GetComponent();
    const QmfLevel* pLevel = m_pResolution != nullptr ? m_pResolution->GetLevel() : nullptr;
    // A zero step would make the reciprocal below divide by zero, so the call fails without
    // logging.
    if (pComponent == nullptr || pLevel == nullptr || pLevel->pSteps == nullptr ||
        pLevel->pSteps[pComponent->GetBand()] == 0)
        return false;
    // The quantised cells follow the reader's rule: 16 bits for 8-bit samples, else 32.
    const SDK::CellType eQuantised = pComponent->GetBits() <= 8 ? SDK::CELL_INT16 : SDK::CELL_INT32;
    // The low band is quantised only at level zero; at other levels it keeps float cells.
    const SDK::CellType eLow = IsLevelZero() ? eQuantised : SDK::CELL_IEEE4;
    // Quadrants of the input's cells; the right ones start on the row alignment, and since the
    // input is 2W + 10 cells wide each sub-band row stays inside one input row.
    const int32_t nWidth = m_nX1 - m_nX0, nHeight = m_nY1 - m_nY0;
    // Row alignment in float cells, at least 1; for example, a 16-byte alignment gives 4 cells.
    const int32_t nAlignCells = std::max(1, SDK::CBuffer2D::GetAlignment() / int32_t(sizeof(float)));
    // Width rounded up to the alignment: with 4-cell alignment, width 10 gives a right-hand column
    // of 12.
    const int32_t nRight = (nWidth + nAlignCells - 1) / nAlignCells * nAlignCells;
    // 64-bit so that row offsets into a large input cannot overflow.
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
    // The top quadrants start at row 0 and the bottom ones at nHeight, so the low band (sub-band
    // 0) is the bottom-right one.
    for (const auto& q : quadrants) {
        void* pCells = pBase + q.nRow * nRowBytes + int64_t{q.nColumn} * int64_t(sizeof(float));
        // Each sub-band's stride is the input's row bytes in its own cell size; for example, INT16
        // cells get twice as many per row as floats.
        if (pBase == nullptr || !q.pSubBand->Attach(SDK::CRect2D(m_nX0, m_nY0, m_nX1, m_nY1), q.eType, pCells, 0,
                                                    int32_t(nRowBytes / QRXCellSize(q.eType)))) {
            QRXLog(QRXLogCategoryCodec, kLogError, u"CFile::CPrecinct::WriteSubBands memory allocation FAILED");
            return false;
        }
    }
    // Reciprocal, so the filter multiplies by the step instead of dividing.
    const float fStep = 1.0f / float(pLevel->pSteps[pComponent->GetBand()]);
    auto cells = [&](const CSubBand& subBand) {
        return detail::SSubBandCells{subBand.CellAt(m_nX0, m_nY0), subBand.GetStride(), subBand.GetCellType()};
    };
    // FilterPrecinctDown takes its outputs in this order (0, 2, 1, 3), which differs from the
    // quadrant order above.
    const detail::SSubBandCells out[4] = {cells(m_SubBand0), cells(m_SubBand2), cells(m_SubBand1), cells(m_SubBand3)};
    return detail::FilterPrecinctDown(Plane(lo, m_nX0, lo.m_nY0), Plane(hi, m_nX0, hi.m_nY0), nWidth, nHeight, fStep,
                                      out);
}

}  // namespace QRX::VAV
