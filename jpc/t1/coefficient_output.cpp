#include "jpc/t1/coefficient_output.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "buffers/kernel_paths.h"
#include "jpc/codestream/quantisation.h"

namespace QRX::JPC::detail {

namespace {

constexpr uint32_t kSignificantRows = 0x2490;     // significance bits of stripe rows 0 to 3
constexpr uint32_t kRefineRows = 0x24900000;      // refine bits of stripe rows 0 to 3

inline bool IsSignificant(uint32_t nWord, int32_t nRow) { return (nWord >> (4 + 3 * nRow)) & 1; }
inline uint32_t SignOf(uint32_t nWord, int32_t nRow) { return (nWord >> (19 + 3 * nRow)) & 1; }
inline bool IsRefined(uint32_t nWord, int32_t nRow) { return (nWord >> (20 + 3 * nRow)) & 1; }

inline int32_t StripeCount(int32_t nHeight) { return nHeight <= 0 ? 0 : (nHeight + 3) / 4; }
inline int32_t RowsInStripe(int32_t nHeight, int32_t nStripe) { return std::min(4, nHeight - 4 * nStripe); }

// Visits every stripe and column of the block: f(word, magnitude cells of the column, rows in stripe).
template <class T, class ColumnFunction>
void ForEachColumn(const SCoefficientPlanes<T>& planes, ColumnFunction f)
{
    const int32_t stripes = StripeCount(planes.m_nHeight);
    for (int32_t s = 0; s < stripes; ++s) {
        const uint32_t* pWords = planes.m_pState + s * planes.m_nStateStride;
        T* pCells = planes.m_pMagnitudes + s * planes.m_nMagnitudeStride;
        const int32_t rows = RowsInStripe(planes.m_nHeight, s);
        for (int32_t x = 0; x < planes.m_nWidth; ++x)
            f(pWords[x], pCells + 4 * x, rows);
    }
}

template <class T>
void RescaleUnrefinedImpl(const SCoefficientPlanes<T>& planes)
{
    ForEachColumn(planes, [](uint32_t nWord, T* pCells, int32_t nRows) {
        if ((nWord & kRefineRows) == 0)
            return;
        for (int32_t r = 0; r < nRows; ++r) {
            if (IsRefined(nWord, r))
                pCells[r] = QRX::detail::ShiftLeft(pCells[r], 1);
        }
    });
}

// Doubling and then shifting by n is one shift by n + 1, a shift past the width included.
template <class T>
void ScaleColumns(const SCoefficientPlanes<T>& planes, int32_t nFirstColumn, uint8_t nShift, bool bDoubleRefined)
{
    const int32_t stripes = StripeCount(planes.m_nHeight);
    for (int32_t s = 0; s < stripes; ++s) {
        const uint32_t* pWords = planes.m_pState + s * planes.m_nStateStride;
        T* pCells = planes.m_pMagnitudes + s * planes.m_nMagnitudeStride;
        for (int32_t x = nFirstColumn; x < planes.m_nWidth; ++x) {
            const uint32_t word = pWords[x];
            if ((word & kSignificantRows) == 0)
                continue;
            for (int32_t r = 0; r < 4; ++r) {
                const int32_t nExtra = bDoubleRefined && IsRefined(word, r) ? 1 : 0;
                pCells[4 * x + r] = QRX::detail::ShiftLeft(pCells[4 * x + r], int64_t{nShift} + nExtra);
            }
        }
    }
}

// ((G XOR -b) + 2b) >> 1 in the arithmetic of S: G >> 1 for b = 0, -(G >> 1) for b = 1, wrapping.
template <class S>
inline S SignedHalf(S g, uint32_t nSign)
{
    using U = std::make_unsigned_t<S>;
    using Wide = QRX::detail::WideUnsigned<S>;
    const Wide mask = Wide(0) - Wide(nSign);
    const S value = static_cast<S>(static_cast<U>((Wide(static_cast<U>(g)) ^ mask) + 2 * Wide(nSign)));
    return static_cast<S>(value >> 1);
}

// The ROI rule: G of the region (at least 2^(s + 1)) is shifted down by s. A threshold the signed
// width cannot hold places no coefficient in the region.
template <class T>
inline bool IsInRegion(T g, uint8_t nRoiShift)
{
    constexpr int32_t kBits = 8 * sizeof(T);
    return nRoiShift != 0 && int32_t{nRoiShift} + 1 < kBits - 1 && g >= (T(1) << (nRoiShift + 1));
}

template <class T>
inline T UndoRegionShift(T g, uint8_t nRoiShift)
{
    return IsInRegion(g, nRoiShift) ? static_cast<T>(g >> nRoiShift) : g;
}

// One output cell from G and its sign bit, formed in the decoder's width and cut or extended to the
// cell. The 16-bit decoder thus works in 16-bit arithmetic; a wider decoder writing 16-bit cells keeps
// the low 16 bits of its value, which is the coefficient itself whenever that fits (forming it from the
// low 16 bits of G would lose every coefficient of 2^14 or more).
template <class O, class T>
inline O IntegerCell(T g, uint32_t nSign)
{
    return static_cast<O>(SignedHalf<T>(g, nSign));
}

// Writes every cell of the code block, stripe by stripe (four rows): cellOf(magnitude, sign) for a
// significant cell, 0 otherwise. A column of a full stripe with no significant cell, most columns of a
// low-rate block, is cleared at once. Columns before nFirstColumn of full stripes are left alone: a
// vector loop wrote them.
template <class O, class T, class CellOf>
void WriteCells(const SCoefficientPlanes<T>& planes, O* pBlock, ptrdiff_t stride, CellOf cellOf,
                int32_t nFirstColumn = 0)
{
    const int32_t stripes = StripeCount(planes.m_nHeight);
    for (int32_t s = 0; s < stripes; ++s) {
        const uint32_t* pWords = planes.m_pState + s * planes.m_nStateStride;
        const T* pCells = planes.m_pMagnitudes + s * planes.m_nMagnitudeStride;
        O* pOut = pBlock + 4 * s * stride;
        const int32_t rows = RowsInStripe(planes.m_nHeight, s);
        auto writeRow = [&](uint32_t nWord, int32_t x, int32_t r) {
            pOut[r * stride + x] = IsSignificant(nWord, r) ? cellOf(pCells[4 * x + r], SignOf(nWord, r)) : O(0);
        };
        if (rows == 4) {
            for (int32_t x = nFirstColumn; x < planes.m_nWidth; ++x) {
                const uint32_t word = pWords[x];
                if ((word & kSignificantRows) == 0) {
                    pOut[x] = pOut[stride + x] = pOut[2 * stride + x] = pOut[3 * stride + x] = O(0);
                    continue;
                }
                writeRow(word, x, 0);
                writeRow(word, x, 1);
                writeRow(word, x, 2);
                writeRow(word, x, 3);
            }
        } else {
            for (int32_t r = 0; r < rows; ++r) {
                for (int32_t x = 0; x < planes.m_nWidth; ++x)
                    writeRow(pWords[x], x, r);
            }
        }
    }
}

template <class O, class T>
void WriteIntegerCells(const SCoefficientPlanes<T>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift)
{
    auto* pBlock = static_cast<O*>(block.GetData());
    int32_t done = 0;
    if constexpr (std::is_same_v<O, int16_t> && std::is_same_v<T, int16_t>) {
        if (nRoiShift == 0 && (QRXCpuFeatures.m_bSSE2 || QRXCpuFeatures.m_bSSE3))
            done = WriteCoefficientRowsSse2(planes, pBlock, block.GetStride());
    }
    WriteCells(
        planes, pBlock, block.GetStride(),
        [&](T g, uint32_t nSign) { return IntegerCell<O>(UndoRegionShift(g, nRoiShift), nSign); }, done);
}

template <class T>
bool BlockHolds(const SCoefficientPlanes<T>& planes, const SDK::CBuffer2D& block)
{
    if (planes.m_nWidth <= 0 || planes.m_nHeight <= 0)
        return true;
    return block.GetData() != nullptr && block.GetWidth() >= planes.m_nWidth &&
           block.GetHeight() >= planes.m_nHeight;
}

template <class T>
bool WriteCoefficientsImpl(const SCoefficientPlanes<T>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift)
{
    const SDK::CellType type = block.GetCellType();
    if ((type != SDK::CELL_INT16 && type != SDK::CELL_INT32 && type != SDK::CELL_INT64) || !BlockHolds(planes, block))
        return false;
    if (type == SDK::CELL_INT16)
        WriteIntegerCells<int16_t>(planes, block, nRoiShift);
    else if (type == SDK::CELL_INT32)
        WriteIntegerCells<int32_t>(planes, block, nRoiShift);
    else
        WriteIntegerCells<int64_t>(planes, block, nRoiShift);
    return true;
}

template <class T>
inline float DequantisedCell(T g, uint32_t nSign, uint8_t nRoiShift, float fOffset, float fStep)
{
    if (g == 0)
        return 0.0f;
    if (nRoiShift == 0) {
        // G is twice the mid-point reconstruction: a coefficient decoded down to bit-plane 0 has an
        // odd G, and its half is the mid-point of its last interval, so it stays in the value.
        const float magnitude = 0.5f * static_cast<float>(g) + fOffset;
        return (nSign == 0 ? magnitude : -magnitude) * fStep;
    }
    const bool bInRegion = IsInRegion(g, nRoiShift);
    if (UndoRegionShift(g, nRoiShift) == 0)
        return 0.0f;
    const double scaled = bInRegion ? std::ldexp(static_cast<double>(g), -int32_t{nRoiShift}) : static_cast<double>(g);
    const double magnitude = 0.5 * scaled + static_cast<double>(fOffset);
    return static_cast<float>((nSign == 0 ? magnitude : -magnitude) * static_cast<double>(fStep));
}

// Scales, in place, the cells that a vector loop which scaled columns 0 .. nFirstColumn - 1 of every
// full stripe in its registers left: the other columns, and every column of a partial last stripe.
template <class T>
void ScaleColumnsLeft(const SCoefficientPlanes<T>& planes, int32_t nFirstColumn, uint8_t nShift, bool bDoubleRefined)
{
    if (nShift == 0 && !bDoubleRefined)
        return;
    ScaleColumns(planes, nFirstColumn, nShift, bDoubleRefined);
    const int32_t fullStripes = planes.m_nHeight / 4;
    if (fullStripes == StripeCount(planes.m_nHeight))
        return;
    SCoefficientPlanes<T> lastStripe = planes;
    lastStripe.m_pState += fullStripes * planes.m_nStateStride;
    lastStripe.m_pMagnitudes += fullStripes * planes.m_nMagnitudeStride;
    lastStripe.m_nWidth = nFirstColumn;
    lastStripe.m_nHeight = planes.m_nHeight - 4 * fullStripes;
    ScaleColumns(lastStripe, 0, nShift, bDoubleRefined);
}

template <class T>
bool WriteDequantisedImpl(const SCoefficientPlanes<T>& planes, SDK::CBuffer2D& block, const SDequantisation& parameters,
                          uint8_t nShift, bool bDoubleRefined)
{
    if (block.GetCellType() != SDK::CELL_IEEE4 || !BlockHolds(planes, block))
        return false;
    const float step = DequantisationStep(parameters);
    const float offset = ReconstructionOffset(parameters);
    auto* pBlock = static_cast<float*>(block.GetData());
    int32_t done = 0;
    if constexpr (sizeof(T) <= 4) {
        if (parameters.m_nRoiShift == 0 && (QRXCpuFeatures.m_bSSE2 || QRXCpuFeatures.m_bSSE3))
            done = WriteDequantisedRowsSse2(planes, pBlock, block.GetStride(), offset, step, nShift, bDoubleRefined);
    }
    if (done == 0)
        ScaleMagnitudes(planes, nShift, bDoubleRefined);
    else
        ScaleColumnsLeft(planes, done, nShift, bDoubleRefined);
    WriteCells(
        planes, pBlock, block.GetStride(),
        [&](T g, uint32_t nSign) { return DequantisedCell(g, nSign, parameters.m_nRoiShift, offset, step); }, done);
    return true;
}

// The SSE2 loop where the flags allow it, the scalar one for the columns it leaves.
template <class T>
void ScaleMagnitudesVectorFirst(const SCoefficientPlanes<T>& planes, uint8_t nShift, bool bDoubleRefined)
{
    if (nShift == 0 && !bDoubleRefined)
        return;
    int32_t done = 0;
    if (QRXCpuFeatures.m_bSSE2 || QRXCpuFeatures.m_bSSE3)
        done = ScaleMagnitudeRowsSse2(planes, nShift, bDoubleRefined);
    ScaleColumns(planes, done, nShift, bDoubleRefined);
}

}  // namespace

void RescaleUnrefined(const SCoefficientPlanes<int16_t>& planes) { RescaleUnrefinedImpl(planes); }
void RescaleUnrefined(const SCoefficientPlanes<int32_t>& planes) { RescaleUnrefinedImpl(planes); }
void RescaleUnrefined(const SCoefficientPlanes<int64_t>& planes) { RescaleUnrefinedImpl(planes); }

void ScaleMagnitudesScalar(const SCoefficientPlanes<int16_t>& planes, uint8_t nShift, bool bDoubleRefined)
{
    if (nShift != 0 || bDoubleRefined)
        ScaleColumns(planes, 0, nShift, bDoubleRefined);
}
void ScaleMagnitudesScalar(const SCoefficientPlanes<int32_t>& planes, uint8_t nShift, bool bDoubleRefined)
{
    if (nShift != 0 || bDoubleRefined)
        ScaleColumns(planes, 0, nShift, bDoubleRefined);
}

void ScaleMagnitudes(const SCoefficientPlanes<int16_t>& planes, uint8_t nShift, bool bDoubleRefined)
{
    ScaleMagnitudesVectorFirst(planes, nShift, bDoubleRefined);
}
void ScaleMagnitudes(const SCoefficientPlanes<int32_t>& planes, uint8_t nShift, bool bDoubleRefined)
{
    ScaleMagnitudesVectorFirst(planes, nShift, bDoubleRefined);
}

void ScaleMagnitudes(const SCoefficientPlanes<int64_t>& planes, uint8_t nShift, bool bDoubleRefined)
{
    if (nShift != 0 || bDoubleRefined)
        ScaleColumns(planes, 0, nShift, bDoubleRefined);
}

bool WriteCoefficients(const SCoefficientPlanes<int16_t>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift)
{
    return WriteCoefficientsImpl(planes, block, nRoiShift);
}
bool WriteCoefficients(const SCoefficientPlanes<int32_t>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift)
{
    return WriteCoefficientsImpl(planes, block, nRoiShift);
}
bool WriteCoefficients(const SCoefficientPlanes<int64_t>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift)
{
    return WriteCoefficientsImpl(planes, block, nRoiShift);
}

float DequantisationStep(const SDequantisation& parameters)
{
    if (parameters.m_nBand < 0 || parameters.m_nBand > 3 || parameters.m_pQuantisation == nullptr)
        return 1.0f;
    const CQuantizationParameter& quantisation = *parameters.m_pQuantisation;
    SSubBandStep step;
    if (quantisation.m_eStyle == QUANTIZATION_NONE) {
        // No quantisation has no step; the stored fields are read as they are.
        const SQuantizationStep* pEntry = FindStepEntry(quantisation, parameters.m_nBand, parameters.m_nResolutionLevel);
        if (pEntry == nullptr)
            return 1.0f;
        step.m_nMantissa = pEntry->m_nMantissa;
        step.m_nExponent = pEntry->m_nExponent;
    } else if (!GetSubBandStep(quantisation, parameters.m_nBand, parameters.m_nResolutionLevel, step)) {
        return 1.0f;
    }
    const float mantissa = 1.0f + static_cast<float>(step.m_nMantissa) * (1.0f / 2048.0f);
    return mantissa * std::ldexp(1.0f, int32_t{parameters.m_nComponentDepth} - step.m_nExponent);
}

float ReconstructionOffset(const SDequantisation& parameters)
{
    // The power alone may overflow to infinity for corrupt counts; the default 0 must still give 0.
    if (parameters.m_fReconstructionParameter == 0.0f)
        return 0.0f;
    const int32_t exponent = int32_t{parameters.m_nMagnitudeBitplanes} - int32_t{parameters.m_nDecodedBitplanes};
    return std::ldexp(1.0f, exponent) * parameters.m_fReconstructionParameter;
}

bool WriteDequantisedCoefficients(const SCoefficientPlanes<int16_t>& planes, SDK::CBuffer2D& block,
                                  const SDequantisation& parameters, uint8_t nShift, bool bDoubleRefined)
{
    return WriteDequantisedImpl(planes, block, parameters, nShift, bDoubleRefined);
}
bool WriteDequantisedCoefficients(const SCoefficientPlanes<int32_t>& planes, SDK::CBuffer2D& block,
                                  const SDequantisation& parameters, uint8_t nShift, bool bDoubleRefined)
{
    return WriteDequantisedImpl(planes, block, parameters, nShift, bDoubleRefined);
}
bool WriteDequantisedCoefficients(const SCoefficientPlanes<int64_t>& planes, SDK::CBuffer2D& block,
                                  const SDequantisation& parameters, uint8_t nShift, bool bDoubleRefined)
{
    return WriteDequantisedImpl(planes, block, parameters, nShift, bDoubleRefined);
}

}  // namespace QRX::JPC::detail
