// Decodes one code block from fuzzed segments with fuzzed parameters (t1_block_input.h), through a
// kept decoder or the process-wide coder, into any cell type.

#include <cstdint>

#include "buffers/buffer_2d.h"
#include "fuzz/t1_block_input.h"
#include "jpc/t1/t1_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace QRX;
    fuzz::ST1BlockInput input;
    if (!fuzz::ReadT1BlockInput(data, size, input))
        return 0;
    // Kept decoders carry their buffers from one input to the next, as they do from block to block.
    static JPC::CT1Coder keptCoder(true);
    JPC::CT1Coder& coder = (input.m_nFlags & 1) ? keptCoder : JPC::CT1Coder::GetProcessCoder();
    const auto eType = static_cast<SDK::CellType>(input.m_nCellType % 10);
    SDK::CBuffer2D block(uint32_t{input.m_nWidth}, uint32_t{input.m_nHeight}, eType, 0);
    if (block.GetData() == nullptr && input.m_nWidth != 0 && input.m_nHeight != 0)
        return 0;
    (void)coder.Decode(input.m_nBand, input.m_nRoiShift, input.m_nMagnitudeBitplanes, input.m_nZeroBitplanes,
                       input.m_vSegments, input.m_nLayers, block, input.m_nStyle, input.m_Quantisation,
                       input.m_nComponentDepth, input.m_nResolutionLevel, input.m_fReconstructionParameter);
    return 0;
}
