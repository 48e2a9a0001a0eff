#pragma once

// The last steps of a code-block decode: mid-point reconstruction of the magnitudes that the passes
// left behind, and their output into the caller's block buffer as signed integers (16, 32 or 64 bits)
// or as dequantised single-precision values, with the region-of-interest scaling undone.
//
// What the passes leave: per coefficient a significance and a sign bit in the column state words and,
// for a significant one, v = 2m + 1 in its magnitude cell (m its decoded bits, the extra 1 one half of
// the last decoded plane). After ScaleMagnitudes every significant cell holds G = v x 2^p, twice the
// mid-point of the interval the decoded bits leave open. Cells of insignificant coefficients are never
// read, whatever they hold.
//
// Values that do not fit wrap in two's complement; shifts by the cell width or more give 0 (left) or
// sign bits (right). Nothing here allocates, locks or fails on any value.

#include <cstddef>
#include <cstdint>

#include "buffers/buffer_2d.h"

namespace QRX::JPC {
class CQuantizationParameter;
}

namespace QRX::JPC::detail {

// Where one block's words and magnitudes lie in a tier-1 decoder's buffers (T_T1Decoder's members of
// the same names hand them over). Stripe s (block rows 4s to
// 4s + 3), column x: the state word at m_pState[s * m_nStateStride + x], the four magnitude cells at
// m_pMagnitudes[s * m_nMagnitudeStride + 4x + r] for stripe rows r = 0..3.
template <class T>
struct SCoefficientPlanes {
    const uint32_t* m_pState = nullptr;
    ptrdiff_t m_nStateStride = 0;
    T* m_pMagnitudes = nullptr;
    ptrdiff_t m_nMagnitudeStride = 0;
    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
};

// After a last pass that was a significance propagation pass: doubles the magnitude of every
// coefficient whose refine bit is set (its refinement of that plane was not decoded), so that all
// significant magnitudes count in units of the same plane.
void RescaleUnrefined(const SCoefficientPlanes<int16_t>& planes);
void RescaleUnrefined(const SCoefficientPlanes<int32_t>& planes);
void RescaleUnrefined(const SCoefficientPlanes<int64_t>& planes);

// Shifts the four cells of every column with a significant coefficient left by nShift bits (the
// current bit-plane minus 1). With bDoubleRefined, a cell whose refine bit is set is shifted one bit
// further: RescaleUnrefined and the shift in one walk over the block, with the same values. Nothing
// for a shift of 0 without doubling. The 16- and 32-bit forms take the SSE2 path under the SSE2 or
// SSE3 flag: it shifts two columns (16-bit) or one (32-bit) per 128-bit operation, reading the state
// words only for the doubling (cells of insignificant coefficients change too), and gives every
// significant cell the same value, a shift past the cell width included.
void ScaleMagnitudes(const SCoefficientPlanes<int16_t>& planes, uint8_t nShift, bool bDoubleRefined = false);
void ScaleMagnitudes(const SCoefficientPlanes<int32_t>& planes, uint8_t nShift, bool bDoubleRefined = false);
void ScaleMagnitudes(const SCoefficientPlanes<int64_t>& planes, uint8_t nShift, bool bDoubleRefined = false);

// The scalar form of every width; the vector paths must match it.
void ScaleMagnitudesScalar(const SCoefficientPlanes<int16_t>& planes, uint8_t nShift, bool bDoubleRefined = false);
void ScaleMagnitudesScalar(const SCoefficientPlanes<int32_t>& planes, uint8_t nShift, bool bDoubleRefined = false);

// Writes the signed integer coefficients into a CELL_INT16, CELL_INT32 or CELL_INT64 block (origin at
// cell (0, 0) of its data, at least the planes' width and height): 0 for an insignificant coefficient,
// else G (divided by 2^roiShift when G >= 2^(roiShift + 1), the region of interest) halved with its
// sign applied, formed in the decoder's width and cut or extended to the cell (a wider decoder's
// 16-bit cells keep the low 16 bits). False, writing nothing, for another cell type, a block without
// cells or one smaller than the planes. The 16-bit decoder's 16-bit cells without ROI take the SSE2
// path under the SSE2 or SSE3 flag, with the same values.
bool WriteCoefficients(const SCoefficientPlanes<int16_t>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift);
bool WriteCoefficients(const SCoefficientPlanes<int32_t>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift);
bool WriteCoefficients(const SCoefficientPlanes<int64_t>& planes, SDK::CBuffer2D& block, uint8_t nRoiShift);

// What the single-precision output needs of the decode call.
struct SDequantisation {
    int32_t m_nBand = 0;                  // 0 LL, 1 HL, 2 LH, 3 HH
    uint8_t m_nRoiShift = 0;
    uint8_t m_nMagnitudeBitplanes = 0;
    uint16_t m_nDecodedBitplanes = 0;     // N: zero bit-planes plus significance passes decoded
    const CQuantizationParameter* m_pQuantisation = nullptr;
    uint8_t m_nComponentDepth = 0;
    uint8_t m_nResolutionLevel = 0;
    float m_fReconstructionParameter = 0.0f;
};

// The step V = (1 + mu_b / 2^11) x 2^(depth - epsilon_b), with (mu_b, epsilon_b) from GetSubBandStep;
// under QUANTIZATION_NONE the entry's two fields as they are stored. 1 for a band outside 0 to 3, a
// missing quantisation or a missing entry.
float DequantisationStep(const SDequantisation& parameters);
// The offset W = 2^(magnitude bit-planes - N) x the reconstruction parameter; 0 for the parameter 0.
float ReconstructionOffset(const SDequantisation& parameters);

// Writes dequantised values into a CELL_IEEE4 block: 0 for an insignificant coefficient or G = 0;
// without ROI (float(G >> 1) + W) x V with the sign applied; with ROI shift s, g = G / 2^s in the
// region (G >= 2^(s + 1)), else G, and (g / 2 + W) x V in double precision. False, writing nothing,
// for another cell type, a block without cells or one smaller than the planes. Without ROI, the 16- and
// 32-bit forms take the SSE2 path under the SSE2 or SSE3 flag, with the same values bit for bit.
//
// With nShift or bDoubleRefined the magnitudes are first scaled as ScaleMagnitudes scales them, with the
// same output: the SSE2 path scales its cells in registers on their way out, saving a walk over the
// block, and leaves them unscaled in the magnitude buffer; the cells it does not cover are scaled in
// place. Nothing is scaled when the block is refused.
bool WriteDequantisedCoefficients(const SCoefficientPlanes<int16_t>& planes, SDK::CBuffer2D& block,
                                  const SDequantisation& parameters, uint8_t nShift = 0, bool bDoubleRefined = false);
bool WriteDequantisedCoefficients(const SCoefficientPlanes<int32_t>& planes, SDK::CBuffer2D& block,
                                  const SDequantisation& parameters, uint8_t nShift = 0, bool bDoubleRefined = false);
bool WriteDequantisedCoefficients(const SCoefficientPlanes<int64_t>& planes, SDK::CBuffer2D& block,
                                  const SDequantisation& parameters, uint8_t nShift = 0, bool bDoubleRefined = false);

// The SSE2 loop of the 16-bit ScaleMagnitudes: shifts cells 0 .. 8 x floor(width / 2) - 1 of every
// stripe row; returns the number of columns done.
int32_t ScaleMagnitudeRowsSse2(const SCoefficientPlanes<int16_t>& planes, uint8_t nShift, bool bDoubleRefined);
// The SSE2 loop of the 32-bit ScaleMagnitudes: every column of every stripe; returns the width.
int32_t ScaleMagnitudeRowsSse2(const SCoefficientPlanes<int32_t>& planes, uint8_t nShift, bool bDoubleRefined);

// The SSE2 loop of the dequantised output without ROI: writes columns 0 .. 4 x floor(width / 4) - 1 of
// every full stripe (four rows), offset W and step V as WriteDequantisedCoefficients forms them, the
// magnitudes scaled in registers by nShift and bDoubleRefined as ScaleMagnitudes would; returns the
// number of columns done.
int32_t WriteDequantisedRowsSse2(const SCoefficientPlanes<int16_t>& planes, float* pBlock, ptrdiff_t nStride,
                                 float fOffset, float fStep, uint8_t nShift, bool bDoubleRefined);
int32_t WriteDequantisedRowsSse2(const SCoefficientPlanes<int32_t>& planes, float* pBlock, ptrdiff_t nStride,
                                 float fOffset, float fStep, uint8_t nShift, bool bDoubleRefined);
// The SSE2 loop of the 16-bit decoder's output into 16-bit cells without ROI: the same columns.
int32_t WriteCoefficientRowsSse2(const SCoefficientPlanes<int16_t>& planes, int16_t* pBlock, ptrdiff_t nStride);

}  // namespace QRX::JPC::detail
