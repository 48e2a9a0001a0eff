// T_T1Decoder's reconstruction and output members, for all three widths: they hand the decoder's
// buffers to the kernels of coefficient_output.h.

#include "jpc/t1/coefficient_output.h"
#include "jpc/t1/t1_decoder.h"

namespace QRX::JPC {

namespace {

// Packs a decoder's state words, magnitude cells and block extent into the plane description the
// kernels take; the state stride is passed in, while the magnitude stride is read from the
// magnitude buffer, so that buffer must not be null.
template <class T>
detail::SCoefficientPlanes<T> PlanesOf(const uint32_t* pState, ptrdiff_t nStateStride, T* pMagnitudes,
                                       const SDK::CBuffer2D* pMagnitudeBuffer, int32_t nWidth, int32_t nHeight)
{
    detail::SCoefficientPlanes<T> planes;
    planes.m_pState = pState;
    planes.m_nStateStride = nStateStride;
    planes.m_pMagnitudes = pMagnitudes;
    planes.m_nMagnitudeStride = pMagnitudeBuffer->GetStride();
    planes.m_nWidth = nWidth;
    planes.m_nHeight = nHeight;
    return planes;
}

}  // namespace

// Expands inside each member below and relies on nWidth and nHeight being in scope there; both
// planes start at cell 0, so every kernel sees the block from its top-left sample.
#define QRX_T1_PLANES PlanesOf<T>(StateWords(0), StateStride(), MagnitudeCells(0), m_pMagnitudeBuffer, nWidth, nHeight)

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::ScaleMagnitudes(uint8_t nShift, int32_t nWidth, int32_t nHeight,
                                                     bool bDoubleRefined)
{
    // A block with a zero or negative side skips the kernel, so nothing is scaled; for example, a
    // 0 x 64 block returns at once.
    if (nWidth > 0 && nHeight > 0)
        detail::ScaleMagnitudes(QRX_T1_PLANES, nShift, bDoubleRefined);
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::WriteCoefficients(SDK::CBuffer2D& block, int32_t nWidth, int32_t nHeight,
                                                       uint8_t nRoiShift)
{
    // The same guard leaves the output block untouched for an empty extent, and the kernel's
    // return value is dropped.
    if (nWidth > 0 && nHeight > 0)
        (void)detail::WriteCoefficients(QRX_T1_PLANES, block, nRoiShift);
}

template <class T, int Bits, T Min, T Max>
void T_T1Decoder<T, Bits, Min, Max>::WriteDequantised(SDK::CBuffer2D& block, int32_t nWidth, int32_t nHeight, int nBand,
                                                      uint8_t nRoiShift, uint8_t nMagnitudeBitplanes,
                                                      uint16_t nBitplaneCounter,
                                                      const CQuantizationParameter& quantisation,
                                                      uint8_t nComponentDepth, uint8_t nResolutionLevel,
                                                      float fReconstructionParameter, uint8_t nShift,
                                                      bool bDoubleRefined)
{
    // The return comes before the parameters are built, so an empty block never reads the
    // quantisation parameter.
    if (nWidth <= 0 || nHeight <= 0)
        return;
    detail::SDequantisation parameters;
    parameters.m_nBand = nBand;
    parameters.m_nRoiShift = nRoiShift;
    parameters.m_nMagnitudeBitplanes = nMagnitudeBitplanes;
    // The caller's bitplane counter becomes the count of decoded bitplanes that the kernel uses.
    parameters.m_nDecodedBitplanes = nBitplaneCounter;
    // Only the address is kept; the kernel call below runs while the caller's object is still
    // alive.
    parameters.m_pQuantisation = &quantisation;
    parameters.m_nComponentDepth = nComponentDepth;
    parameters.m_nResolutionLevel = nResolutionLevel;
    parameters.m_fReconstructionParameter = fReconstructionParameter;
    (void)detail::WriteDequantisedCoefficients(QRX_T1_PLANES, block, parameters, nShift, bDoubleRefined);
}

#undef QRX_T1_PLANES

// Explicitly instantiates the three output members for one width; each signature here must match
// its definition above exactly.
#define QRX_T1_OUTPUT_MEMBERS(T, Bits, Min, Max)                                                                   \
    template void T_T1Decoder<T, Bits, Min, Max>::ScaleMagnitudes(uint8_t, int32_t, int32_t, bool);                 \
    template void T_T1Decoder<T, Bits, Min, Max>::WriteCoefficients(SDK::CBuffer2D&, int32_t, int32_t, uint8_t);    \
    template void T_T1Decoder<T, Bits, Min, Max>::WriteDequantised(SDK::CBuffer2D&, int32_t, int32_t, int, uint8_t, \
                                                                   uint8_t, uint16_t, const CQuantizationParameter&, \
                                                                   uint8_t, uint8_t, float, uint8_t, bool);

// Bits counts magnitude bits, one fewer than the cell width, which leaves one bit for the sign: a
// 16-bit short gives 15.
QRX_T1_OUTPUT_MEMBERS(short, 15, -32768, 32767)
QRX_T1_OUTPUT_MEMBERS(int, 31, INT32_MIN, INT32_MAX)
QRX_T1_OUTPUT_MEMBERS(int64_t, 63, INT64_MIN, INT64_MAX)

#undef QRX_T1_OUTPUT_MEMBERS

}  // namespace QRX::JPC
