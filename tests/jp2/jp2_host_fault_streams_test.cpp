// Code streams that other decoders read and that once drew wrong or not at all, drawn through the
// host's drawing entry at 1:1 and reduced, and compared with what opj_decompress decodes from the
// same stream at the same reduction. The small streams each show one fault: passes signalled below
// bit-plane 0, a contribution of more than 109 passes (opj_decompress gives the original picture),
// layers the COD declares but the tile does not hold, and a comment of unknown registration. The
// public files show them as they were found. Reversible streams must draw exactly; irreversible (9/7)
// ones differ from the tool by rounding only, at most one level in a few cells, as two single-precision
// decoders do. Skipped without opj_decompress.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/jp2/host_canvas.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jp2/opj_reduced_oracle.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

constexpr char kFolder[] = "j2k/faults";

struct SStreamCase {
    const char* pszFile;  // in kFolder of the test data
    uint32_t nDepth;      // of its grey band
    std::vector<uint32_t> reductions;
    bool bIrreversible;  // 9/7: rounding may differ by one level
    bool bHasOpacity;    // cells the host leaves transparent show no grey to compare
};

// The rounding two single-precision 9/7 decoders may differ by: a level, in few cells.
constexpr int kIrreversiblePeak = 1;
constexpr double kIrreversibleMeanSquare = 0.005;

class JP2HostFaultStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolAvailable("opj_decompress"))
            GTEST_SKIP() << "opj_decompress is not available";
    }

    // Every reduction of the case drawn and compared; the first difference of each is told.
    void ExpectDrawnAsOpjDecodes(const SStreamCase& c)
    {
        SCOPED_TRACE(c.pszFile);
        const std::string path = DataPath(std::string(kFolder) + "/" + c.pszFile);
        ASSERT_TRUE(Exists(path)) << path << " is missing";
        int32_t nImageWidth = 0, nImageHeight = 0;
        std::array<double, 4> extents{};
        ASSERT_EQ(boKivImg_FindSize(path.c_str(), &nImageWidth, &nImageHeight, extents.data()), 1);
        for (uint32_t nReduce : c.reductions) {
            SCOPED_TRACE("reduced by 2^" + std::to_string(nReduce));
            SComponent decoded;
            ASSERT_TRUE(OpjDecodeFirstComponent(path, nReduce, m_Directory, decoded));
            uint32_t nWidth = 0, nHeight = 0;
            const std::vector<SPixel> drawn = DrawReducedCorner(path, uint32_t(nImageWidth), uint32_t(nImageHeight),
                                                                extents, nReduce, nWidth, nHeight);
            ASSERT_EQ(drawn.size(), size_t{nWidth} * nHeight) << "nothing was drawn";
            ASSERT_LE(nWidth, decoded.nWidth);
            ASSERT_LE(nHeight, decoded.nHeight);
            const int nPeak = c.bIrreversible ? kIrreversiblePeak : 0;
            size_t nWrong = 0, nCompared = 0;
            double fSquares = 0;
            std::string first;
            for (uint32_t y = 0; y < nHeight; ++y) {
                for (uint32_t x = 0; x < nWidth; ++x) {
                    const SPixel& pixel = drawn[size_t{y} * nWidth + x];
                    if (c.bHasOpacity && pixel.a == 0)
                        continue;
                    const int nShown = ShownSample(decoded.vSamples[size_t{y} * decoded.nWidth + x], c.nDepth);
                    const int nDifference = std::abs(int(pixel.r) - nShown);
                    ++nCompared;
                    fSquares += double(nDifference) * nDifference;
                    const bool bRight = (c.bHasOpacity || pixel.a == 255) && pixel.r == pixel.g && pixel.g == pixel.b &&
                                        nDifference <= nPeak;
                    if (!bRight && nWrong++ == 0)
                        first = "(" + std::to_string(x) + "," + std::to_string(y) + ") drawn " +
                                std::to_string(pixel.r) + "," + std::to_string(pixel.g) + "," +
                                std::to_string(pixel.b) + "," + std::to_string(pixel.a) + ", opj_decompress " +
                                std::to_string(nShown);
                }
            }
            EXPECT_EQ(nWrong, 0u) << "of " << nWidth << " x " << nHeight << " cells; first at " << first;
            ASSERT_GT(nCompared, 0u) << "no cell was drawn opaque";
            EXPECT_LE(fSquares / double(nCompared), kIrreversibleMeanSquare) << "mean squared difference";
        }
    }

    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Directory;
};

TEST_F(JP2HostFaultStreams, SmallStreamsOfEachFaultDrawAsOpjDecodesThem)
{
    const SStreamCase cases[] = {
        // Every LL block signals 3 passes beyond bit-plane 0.
        {"extra_passes_ll.j2k", 8, {0, 1, 2}, false, false},
        // One resolution: block 0 signals 116 passes in two length fields (109, then 7).
        {"split109_pass116.j2k", 8, {0}, false, false},
        // COD declares 2 layers; the tile holds the first.
        {"missing_layer1.j2k", 8, {0, 1, 2}, true, false},
        // A main-header COM with Rcom 2.
        {"com_rcom2.j2k", 8, {0, 1, 2}, true, false},
    };
    for (const SStreamCase& c : cases)
        ExpectDrawnAsOpjDecodes(c);
}

// Larger: whole public files at 1:1, 1/4 and 1/32. Only the grey of Marrin.jp2 is compared, where
// the host draws it; how its opacity draws is not looked at.
TEST_F(JP2HostFaultStreams, PublicFilesDrawAsOpjDecodesThem)
{
    const SStreamCase cases[] = {
        // 12-bit lossless 5/3; many blocks signal passes below bit-plane 0.
        {"test_lossless.j2k", 12, {0, 2, 5}, false, false},
        // COD declares 2 layers, the tile holds one; grey with an opacity channel.
        {"Marrin.jp2", 8, {0, 2, 5}, true, true},
        // 16-bit 9/7; its COM has no registration field, its only tile part Psot 0.
        {"issue228.j2k", 16, {0, 2, 5}, true, false},
    };
    for (const SStreamCase& c : cases)
        ExpectDrawnAsOpjDecodes(c);
}

}  // namespace
}  // namespace QRX::test
