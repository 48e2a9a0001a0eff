#include "jpc/t1/t1_coder.h"

#include <new>

#include "jpc/t1/t1_decoder.h"

namespace QRX::JPC {

namespace {

// Runs DecodeBlock on the kept decoder of that width (made on first need) or on one made for this call.
template <class TDecoder, class... Args>
bool DecodeWith(TDecoder*& pKept, bool bKeep, Args&&... args)
{
    if (!bKeep) {
        CJPCCoderLUTs::Init();
        TDecoder decoder;
        return decoder.DecodeBlock(args...);
    }
    if (!pKept) {
        pKept = new (std::nothrow) TDecoder;
        if (!pKept)
            return false;
    }
    return pKept->DecodeBlock(args...);
}

}  // namespace

CT1Coder::CT1Coder(bool bKeepDecoders) : m_bKeepDecoders(bKeepDecoders) {}

CT1Coder::~CT1Coder()
{
    delete m_pDecoder16;
    delete m_pDecoder32;
    delete m_pDecoder64;
}

CT1Coder& CT1Coder::GetProcessCoder()
{
    // It keeps no decoder, so every thread may use it at once.
    static CT1Coder s_Coder(false);
    return s_Coder;
}

bool CT1Coder::Encode(int32_t /*nBand*/, uint8_t /*nMagnitudeBitplanes*/, uint8_t& /*nZeroBitplanes*/,
                      std::vector<CSegment>& /*segments*/, SDK::CBuffer2D& /*block*/, uint16_t /*nStep*/,
                      uint16_t /*nLayers*/)
{
    return false;
}

bool CT1Coder::Decode(int nBand, uint8_t nRoiShift, uint8_t nMagnitudeBitplanes, uint8_t nZeroBitplanes,
                      const std::vector<CSegment>& segments, uint16_t nLayers, SDK::CBuffer2D& block, int nStyle,
                      const CQuantizationParameter& quantisation, uint8_t nComponentDepth, uint8_t nResolutionLevel,
                      float fReconstructionParameter)
{
    const SDK::CellType eType = block.GetCellType();
    // A 16-bit magnitude cell holds G = 2 x magnitude + 1 only below 2^15, that is up to 14 magnitude
    // bit-planes; deeper bands go through the 32-bit decoder, as a ROI shift does.
    if (eType == SDK::CELL_INT16 && nRoiShift == 0 && nMagnitudeBitplanes <= 14)
        return DecodeWith(m_pDecoder16, m_bKeepDecoders, nBand, nRoiShift, nMagnitudeBitplanes, nZeroBitplanes,
                          segments, nLayers, block, nStyle, quantisation, nComponentDepth, nResolutionLevel,
                          fReconstructionParameter);
    if (eType == SDK::CELL_INT64)
        return DecodeWith(m_pDecoder64, m_bKeepDecoders, nBand, nRoiShift, nMagnitudeBitplanes, nZeroBitplanes,
                          segments, nLayers, block, nStyle, quantisation, nComponentDepth, nResolutionLevel,
                          fReconstructionParameter);
    return DecodeWith(m_pDecoder32, m_bKeepDecoders, nBand, nRoiShift, nMagnitudeBitplanes, nZeroBitplanes, segments,
                      nLayers, block, nStyle, quantisation, nComponentDepth, nResolutionLevel,
                      fReconstructionParameter);
}

}  // namespace QRX::JPC
