/*
 * Sends each tier-1 code block to the encoder or decoder template instance whose coefficient width
 * fits it. Encoding tries the widths from narrow to wide. A block whose attempt answers TooWide is
 * encoded again by the next wider encoder, and each encoder lives only on its own call's frame.
 * Decoding picks the 16-, 32- or 64-bit decoder from the cell type, the ROI shift and the
 * magnitude bit-planes. A coder either keeps one decoder per width, made on first need and deleted
 * by its destructor, or builds a fresh one on every call. A failed encode is logged with the block
 * size, the bit-plane count and a cause text.
 */
#include "jpc/t1/t1_coder.h"

#include <new>

#include "jpc/t1/t1_decoder.h"
#include "jpc/t1/t1_encoder.h"
#include "runtime/log.h"

namespace QRX::JPC {

namespace {

// Runs DecodeBlock on the kept decoder of that width (made on first need) or on one made for this call.
template <class TDecoder, class... Args>
bool DecodeWith(TDecoder*& pKept, bool bKeep, Args&&... args)
{
    // On the per-call path the decoder sits on this frame and is destroyed on return, so callers
    // running at once share no decoder state.
    if (!bKeep) {
        CJPCCoderLUTs::Init();
        TDecoder decoder;
        return decoder.DecodeBlock(args...);
    }
    // A failed nothrow allocation leaves pKept null, so a later call tries again; the false goes
    // back to Decode's caller as running out of memory.
    if (!pKept) {
        pKept = new (std::nothrow) TDecoder;
        if (!pKept)
            return false;
    }
    return pKept->DecodeBlock(args...);
}

// Carries out of EncodeWith what Encode needs after the encoder is gone: the result, the cause for
// the log and the bit-plane count; the defaults mean a failure with no cause.
struct SEncodeOutcome {
    ET1EncodeResult eResult = ET1EncodeResult::Failed;
    ET1EncodeCause eCause = ET1EncodeCause::None;
    int32_t nBitplanes = 0;
};

// One encoder of that width on this frame alone: each is some 50 KB, and a failed narrower attempt
// should not keep its frame while the wider one runs.
template <class TEncoder>
__attribute__((noinline)) SEncodeOutcome EncodeWith(int32_t nBand, uint8_t nMagnitudeBitplanes,
                                                    uint8_t& nZeroBitplanes, std::vector<CSegment>& segments,
                                                    const SDK::CBuffer2D& block, uint16_t nStep, uint16_t nLayers)
{
    TEncoder encoder;
    const ET1EncodeResult eResult =
        encoder.EncodeBlock(nBand, nMagnitudeBitplanes, nZeroBitplanes, segments, block, nStep, nLayers);
    // Cause and bit-planes are read while the encoder is still alive, because the outcome copies
    // them out before it leaves scope.
    return {eResult, encoder.GetCause(), encoder.GetBitplanes()};
}

// Gives the text for Encode's log line; None and any value not listed give "unknown cause".
const char* EncodeCauseText(ET1EncodeCause eCause)
{
    switch (eCause) {
    case ET1EncodeCause::BlockSize:
        return "the block is larger than 64 x 64 or has no cells";
    case ET1EncodeCause::CellType:
        return "the cells are not 16-, 32- or 64-bit integers";
    case ET1EncodeCause::Step:
        return "the step is 0";
    case ET1EncodeCause::MagnitudeTooWide:
        return "a magnitude needs 64 bits";
    case ET1EncodeCause::TooManyPlanes:
        return "more bit-planes than the sub-band's magnitude bit-planes";
    case ET1EncodeCause::NoMemory:
        return "out of memory";
    case ET1EncodeCause::CodewordOverflow:
        return "the codeword does not fit its buffer";
    default:
        return "unknown cause";
    }
}

}  // namespace

CT1Coder::CT1Coder(bool bKeepDecoders) : m_bKeepDecoders(bKeepDecoders) {}

// Deleting a null pointer does nothing, so a width that was never decoded, or a coder that keeps
// no decoders, frees nothing here.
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

bool CT1Coder::Encode(int32_t nBand, uint8_t nMagnitudeBitplanes, uint8_t& nZeroBitplanes,
                      std::vector<CSegment>& segments, SDK::CBuffer2D& block, uint16_t nStep, uint16_t nLayers)
{
    SEncodeOutcome outcome;
    // The cases run from narrow to wide. An INT16 block falls through to the 32-bit encoder only
    // when its 16-bit attempt answers TooWide, and a 32-bit attempt to the 64-bit one; Encoded or
    // Failed ends the switch. Example: a 16-bit attempt that gives TooWide is followed by a 32-bit
    // one, and if that gives Encoded, Encode returns true.
    switch (block.GetCellType()) {
    case SDK::CELL_INT16:
        outcome = EncodeWith<T_T1Encoder<int16_t, 15, INT16_MIN, INT16_MAX>>(
            nBand, nMagnitudeBitplanes, nZeroBitplanes, segments, block, nStep, nLayers);
        if (outcome.eResult != ET1EncodeResult::TooWide)
            break;
        [[fallthrough]];
    case SDK::CELL_INT32:
        outcome = EncodeWith<T_T1Encoder<int32_t, 31, INT32_MIN, INT32_MAX>>(
            nBand, nMagnitudeBitplanes, nZeroBitplanes, segments, block, nStep, nLayers);
        if (outcome.eResult != ET1EncodeResult::TooWide)
            break;
        [[fallthrough]];
    // The widest encoder ends the chain: its TooWide is not retried and is logged as a failure
    // below.
    case SDK::CELL_INT64:
        outcome = EncodeWith<T_T1Encoder<int64_t, 63, INT64_MIN, INT64_MAX>>(
            nBand, nMagnitudeBitplanes, nZeroBitplanes, segments, block, nStep, nLayers);
        break;
    default:
        // Other cell types never reach an encoder; the log then shows 0 bit-planes.
        outcome = {ET1EncodeResult::Failed, ET1EncodeCause::CellType, 0};
        break;
    }
    // Only Encoded counts as success; Failed, and TooWide from the 64-bit encoder, go on to the
    // log.
    if (outcome.eResult == ET1EncodeResult::Encoded)
        return true;
    // Width and height are widened to int64_t to match the %I64d conversions.
    QRXLogNarrow(QRXLogCategoryCodec, 40000, "CT1Coder::Encode failed on a %I64dx%I64d block of %d bit-planes: %s",
                 int64_t(block.GetWidth()), int64_t(block.GetHeight()),
                 outcome.nBitplanes, EncodeCauseText(outcome.eCause));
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
    // CELL_INT64 output always takes the 64-bit decoder, whatever the shift or planes.
    if (eType == SDK::CELL_INT64)
        return DecodeWith(m_pDecoder64, m_bKeepDecoders, nBand, nRoiShift, nMagnitudeBitplanes, nZeroBitplanes,
                          segments, nLayers, block, nStyle, quantisation, nComponentDepth, nResolutionLevel,
                          fReconstructionParameter);
    // Everything else ends here: CELL_INT32, CELL_IEEE4, other types, and CELL_INT16 blocks with a
    // ROI shift or more than 14 planes. Example: an INT16 block with 15 magnitude bit-planes fails
    // the first test and is decoded in 32 bits.
    return DecodeWith(m_pDecoder32, m_bKeepDecoders, nBand, nRoiShift, nMagnitudeBitplanes, nZeroBitplanes, segments,
                      nLayers, block, nStyle, quantisation, nComponentDepth, nResolutionLevel,
                      fReconstructionParameter);
}

}  // namespace QRX::JPC
