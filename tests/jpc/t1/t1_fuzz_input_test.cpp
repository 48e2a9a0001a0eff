// The fuzz target's input format carries a real block's decode whole: fixture blocks written in it and
// read back decode exactly as the blocks themselves. With QRX_T1_FUZZ_SEED_DIR set, the same blocks
// are written there as the target's seeds (fuzz/corpus/t1_block/).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fuzz/t1_block_input.h"
#include "tests/jpc/support/block_oracle.h"

namespace QRX::test {
namespace {

// Builds the fuzz input from one fixture block: geometry, band, zero bitplanes and segments come
// from the block, while style, quantisation, ROI shift and component depth come from the stream,
// the last two from its first component only.
fuzz::ST1BlockInput InputOf(const SFixtureBlocks& stream, const SFixtureBlock& block, SDK::CellType eType, uint16_t nLayers)
{
    fuzz::ST1BlockInput input;
    input.m_nWidth = static_cast<uint16_t>(block.Width());
    input.m_nHeight = static_cast<uint16_t>(block.Height());
    input.m_nStyle = stream.m_nStyle;
    input.m_nBand = static_cast<int8_t>(block.m_nBand);
    input.m_nRoiShift = stream.m_vComponents[0].m_nRoiShift;
    input.m_nMagnitudeBitplanes = stream.MagnitudeBitplanes(block);
    input.m_nZeroBitplanes = block.m_nZeroBitplanes;
    input.m_nLayers = nLayers;
    input.m_nCellType = static_cast<uint8_t>(eType);
    input.m_nFlags = 1;
    input.m_nComponentDepth = stream.m_vComponents[0].m_nDepth;
    input.m_nResolutionLevel = block.m_nResolution;
    input.m_Quantisation = stream.m_Quantisation;
    // Each segment goes through CopySegment before it is stored in the input.
    for (const JPC::CSegment& segment : block.m_vSegments)
        input.m_vSegments.push_back(CopySegment(segment));
    return input;
}

TEST(TierOneFuzzInput, FixtureBlocksSurviveTheRoundTrip)
{
    struct Seed {
        const char* file;
        SDK::CellType eType;
        uint16_t nLayers;
    };
    // Each seed pairs a fixture file with the cell type to decode into and the number of layers to
    // decode.
    const Seed seeds[] = {{"t1_u8.j2k", SDK::CELL_INT16, 1},        {"t1_s12.j2k", SDK::CELL_INT32, 1},
                          {"t1_u20.j2k", SDK::CELL_INT64, 1},       {"t1_m63.j2k", SDK::CELL_INT16, 1},
                          {"t1_m1.j2k", SDK::CELL_INT32, 1},        {"t1_m32.j2k", SDK::CELL_INT16, 1},
                          {"t1_layers_m63.j2k", SDK::CELL_INT16, 2}, {"t1_roi_layers.j2k", SDK::CELL_INT16, 2},
                          {"t1_irr_r20.j2k", SDK::CELL_IEEE4, 1},   {"t1_b4x64.j2k", SDK::CELL_INT32, 1},
                          {"t1_swing12.j2k", SDK::CELL_INT16, 1}};
    // When the variable is unset this is null, and no seed files are written.
    const char* seedDirectory = std::getenv("QRX_T1_FUZZ_SEED_DIR");
    JPC::CT1Coder coder(true);
    for (const Seed& seed : seeds) {
        SCOPED_TRACE(seed.file);
        const SFixtureBlocks stream = LoadFixture(seed.file);
        // Only the last block of each fixture is written and compared.
        const SFixtureBlock& block = stream.m_vBlocks.back();
        const std::string bytes = fuzz::WriteT1BlockInput(InputOf(stream, block, seed.eType, seed.nLayers));
        fuzz::ST1BlockInput input;
        // Reading the written bytes and writing them again must give the same bytes, so the format
        // keeps every field the writer put in.
        ASSERT_TRUE(fuzz::ReadT1BlockInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), input));
        ASSERT_EQ(fuzz::WriteT1BlockInput(input), bytes);

        // The reference buffer is left empty for DecodeBlock to fill, and the replay buffer is
        // sized from the dimensions read back.
        SDK::CBuffer2D direct, replayed(uint32_t{input.m_nWidth}, uint32_t{input.m_nHeight}, seed.eType, 0);
        ASSERT_TRUE(DecodeBlock(coder, stream, block, seed.nLayers, seed.eType, direct));
        // The replay decodes from the read-back fields alone, so any field the format drops or
        // alters shows up as a difference in the comparison below.
        ASSERT_TRUE(coder.Decode(input.m_nBand, input.m_nRoiShift, input.m_nMagnitudeBitplanes, input.m_nZeroBitplanes,
                                 input.m_vSegments, input.m_nLayers, replayed, input.m_nStyle, input.m_Quantisation,
                                 input.m_nComponentDepth, input.m_nResolutionLevel, input.m_fReconstructionParameter));
        EXPECT_TRUE(direct == replayed);
        if (seedDirectory != nullptr) {
            // The seed takes the file name up to its first dot, so "t1_u8.j2k" is written as
            // "t1_u8".
            const std::string name = std::string(seed.file).substr(0, std::string(seed.file).find('.'));
            std::ofstream(std::string(seedDirectory) + "/" + name, std::ios::binary) << bytes;
        }
    }
}

}  // namespace
}  // namespace QRX::test
