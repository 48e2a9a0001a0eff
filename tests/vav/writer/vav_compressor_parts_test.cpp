// The compressor's parts with worked values: the level tree's shapes and factors, the filter, the
// mirror at odd heights, the colour transform and its vector variants, the block-count rule.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "runtime/cpu_features.h"
#include "runtime/error_codes.h"
#include "runtime/io_stream.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/cpu_features_override.h"
#include "vav/writer/input_lines.h"
#include "vav/writer/qmf_levels.h"
#include "vav/writer/vav_writer.h"
#include <fstream>
#include <memory>
#include <sstream>

namespace QRX::test::vav {
namespace {

// Owns the root of a level tree and frees the whole tree through delete_qmf_levels when it goes
// out of scope, so an ASSERT that returns early from a test still releases it.
struct STree {
    QmfLevel* pRoot = nullptr;
    ~STree() { delete_qmf_levels(pRoot); }
};

// Walks from the root through pLarger and stops at the level that has no larger one, so that
// level's width is left out. Inserting at the front reverses the walk: for 1000x1000 the root 125
// goes in first, then 250 and 500 go in before it, giving {500, 250, 125}.
std::vector<uint32_t> LevelWidths(const QmfLevel* pRoot)
{
    std::vector<uint32_t> widths;
    for (const QmfLevel* p = pRoot; p != nullptr && p->pLarger != nullptr; p = p->pLarger)
        widths.insert(widths.begin(), p->nWidth);
    return widths;
}

TEST(VavCompressionTree, ShapesFollowTheHalvings)
{
    struct SCase {
        uint32_t nWidth, nHeight;
        int32_t nResult;
        std::vector<uint32_t> widths;  // from the level above the full image to the root
    };
    // A 128-wide image gets one level of 64. A 127-wide one fails with no tree at all, and so does
    // a side of 2^27. A width of 1000 halves three times, to 125.
    const SCase cases[] = {
        {128, 128, 0, {64}},
        {127, 200, QRX_ERROR_INPUT_TOO_SMALL, {}},
        {1000, 1000, 0, {500, 250, 125}},
        {1u << 27, 1u << 27, QRX_ERROR_INPUT_SIZE_EXCEEDED, {}},
    };
    for (const SCase& c : cases) {
        STree tree;
        uint32_t nLevels = 0;
        EXPECT_EQ(new_qmf_level(&tree.pRoot, nullptr, 64, 64, &nLevels, c.nWidth, c.nHeight, 1, -1, 3, 10.0f, 1, true,
                                true, false, 2, false),
                  c.nResult)
            << c.nWidth << "x" << c.nHeight;
        EXPECT_EQ(LevelWidths(tree.pRoot), c.widths) << c.nWidth << "x" << c.nHeight;
        // On failure only the empty tree is checked; nLevels is left unchecked.
        if (c.nResult == 0) {
            EXPECT_EQ(nLevels, c.widths.size());
        }
    }
}

// Starts one level below pTop and follows pSmaller until null, so the root is included and the top
// level is not. This needs pTop to be set, which only a successful build is relied on to give.
std::vector<uint32_t> BandFactors(const QmfLevel* pRoot, uint16_t nBand)
{
    std::vector<uint32_t> factors;
    for (const QmfLevel* p = pRoot->pTop->pSmaller; p != nullptr; p = p->pSmaller)
        factors.push_back(p->pSteps[nBand]);
    return factors;  // from the level above the full image to the root
}

TEST(VavCompressionTree, FactorsHalveTowardsTheRoot)
{
    STree grey;
    ASSERT_EQ(new_qmf_level(&grey.pRoot, nullptr, 64, 64, nullptr, 8192, 8192, 1, -1, 3, 10.0f, 1, true, true, false, 2,
                            false),
              0);
    // The factors halve with integer truncation, so 5 gives 2, and they then stay at 1 down to the
    // root.
    EXPECT_EQ(BandFactors(grey.pRoot, 0), (std::vector<uint32_t>{20, 10, 5, 2, 1, 1, 1}));

    STree yuv;
    ASSERT_EQ(new_qmf_level(&yuv.pRoot, nullptr, 64, 64, nullptr, 1000, 1000, 3, -1, 3, 10.0f, 2, true, true, false, 2,
                            false),
              0);
    EXPECT_EQ(BandFactors(yuv.pRoot, 0), (std::vector<uint32_t>{10, 5, 1}));
    // The other two bands start at three times band 0 (30 against 10). At the root level every
    // band has 1, not the halved 2 or 7.
    EXPECT_EQ(BandFactors(yuv.pRoot, 1), (std::vector<uint32_t>{30, 15, 1}));
    EXPECT_EQ(BandFactors(yuv.pRoot, 2), (std::vector<uint32_t>{30, 15, 1}));

    STree opacity;
    const float rates[2] = {10.0f, 10.0f};
    ASSERT_EQ(new_qmf_level32(&opacity.pRoot, nullptr, 64, 64, nullptr, 300, 300, 2, 1, 3, rates, 1, true, true, false,
                              3, 0, false),
              0);
    // For the 32-bit builder, band 1 starts at 32 and has one smaller level, at 16.
    EXPECT_EQ(BandFactors(opacity.pRoot, 1), (std::vector<uint32_t>{32, 16}));
}

TEST(VavForwardWavelet, ConstantLineGivesItsValueAndNoDetail)
{
    std::vector<float> line(32, 77.0f);
    // The pointer is in the middle of the 32 values, so taps on either side of it stay inside the
    // line. Exact equality means the low-pass taps give back a constant exactly and the high-pass
    // taps cancel it to zero.
    EXPECT_EQ(VAV::detail::LowPass(line.data() + 16), 77.0f);
    EXPECT_EQ(VAV::detail::HighPass(line.data() + 16), 0.0f);
    EXPECT_EQ(std::bit_cast<uint32_t>(VAV::detail::kAnalysisTaps[0]), 0x3F354D7Du);
    EXPECT_EQ(std::bit_cast<uint32_t>(VAV::detail::kAnalysisTaps[5]), 0x3C02DF1Au);
}

TEST(VavForwardWavelet, LinesPastTheEndMirror)
{
    struct SCase {
        uint32_t k, nHeight, nExpected;
    };
    const SCase cases[] = {
        {200, 200, 198}, {201, 200, 197}, {204, 200, 194},  // even: a mirror at the last line
        {199, 199, 198},                                     // odd: line C takes line C - 1
        {200, 199, 198}, {203, 199, 195},                    // odd: then the mirror about C
    };
    for (const SCase& c : cases)
        EXPECT_EQ(VAV::detail::MirroredLine(c.k, c.nHeight), c.nExpected) << c.k << " of " << c.nHeight;
}

TEST(VavBlockCount, WidthDoublesThenHeight)
{
    int32_t w = 64, h = 64;
    // (2^22 / 128)(2^20 / 128) = 2^28: doubling X leaves 2^27, so Y doubles too.
    VAV::detail::FitBlockCount(1u << 22, 1u << 20, w, h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    w = h = 64;
    // 2^27 blocks with X doubled once is 2^26: only X moves.
    VAV::detail::FitBlockCount(1u << 23, 1u << 18, w, h);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 64);
    w = h = 64;
    // About 1563 by 16 blocks at 64, far below the counts above, so neither side doubles.
    VAV::detail::FitBlockCount(100000, 1000, w, h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
}

TEST(VavColourTransform, WorkedValuesBitForBit)
{
    struct SCase {
        float r, g, b, y, u, v;
    };
    // The values are compared as exact floats. Grey gives Y equal to 200, with rounding residue in
    // U and V. Pure red puts 127.5 in V, and pure blue puts it in U.
    const SCase cases[] = {
        {200, 200, 200, 200.0f, 7.62939453125e-06f, -5.7220458984375e-06f},
        {255, 0, 0, 76.2449951171875f, -43.018497467041016f, 127.5f},
        {0, 0, 255, 29.06999969482422f, 127.5f, -20.73149871826172f},
    };
    for (const SCase& c : cases) {
        float r = c.r, g = c.g, b = c.b;
        // Works in place: r, g and b come back holding y, u and v.
        VAV::detail::RgbToYuvScalar(&r, &g, &b, 1);
        EXPECT_EQ(r, c.y);
        EXPECT_EQ(g, c.u);
        EXPECT_EQ(b, c.v);
    }
}

TEST(VavColourTransform, VectorVariantsGiveTheScalarBits)
{
    // The fixed seed keeps the rows the same from run to run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-10.0f, 300.0f);
    using Variant = void (*)(float*, float*, float*, uint64_t);
    std::vector<std::pair<const char*, Variant>> variants;
    // A variant is only run when the CPU reports its feature.
    if (QRXCpuFeatures.m_bSSE2)
        variants.emplace_back("sse2", VAV::detail::RgbToYuvSse2);
    if (QRXCpuFeatures.m_bAVX)
        variants.emplace_back("avx", VAV::detail::RgbToYuvAvx);
    // Lengths from 0 to 19 include zero and lengths that leave a remainder after whole vector
    // steps.
    for (uint64_t n = 0; n <= 19; ++n) {
        for (uint64_t nStart = 0; nStart < 3; ++nStart) {
            // Each plane has nStart floats before it, so the planes start off their usual offsets.
            // For n = 5 and nStart = 1 the buffer holds 18 floats, with r at 1–5, g at 7–11 and b
            // at 13–17.
            std::vector<float> source(3 * (n + nStart));
            for (float& f : source)
                f = value(random);
            std::vector<float> expected = source;
            VAV::detail::RgbToYuvScalar(expected.data() + nStart, expected.data() + n + 2 * nStart,
                                        expected.data() + 2 * n + 3 * nStart, n);
            for (const auto& [pszName, pfn] : variants) {
                std::vector<float> got = source;
                pfn(got.data() + nStart, got.data() + n + 2 * nStart, got.data() + 2 * n + 3 * nStart, n);
                EXPECT_EQ(got, expected) << pszName << " length " << n << " start " << nStart;
            }
            // The dispatch itself, with every vector path switched off.
            CCpuFeaturesOverride scalar;
            scalar.ClearAll();
            std::vector<float> got = source;
            VAV::RgbToYuvLine(got.data() + nStart, got.data() + n + 2 * nStart, got.data() + 2 * n + 3 * nStart, n);
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(VavOpacityLine, CellsBelowOneBecomeZeroOthersTheMaximum)
{
    float line[4] = {0.0f, 0.5f, 1.0f, 7.0f};
    // 0.5 is below 1 and becomes 0. 1.0 counts as not below and becomes the maximum, 255.
    VAV::BinariseOpacityLine(line, 4, 255.0f);
    EXPECT_EQ(std::vector<float>(line, line + 4), (std::vector<float>{0, 0, 255, 255}));
}

TEST(VavOpacityAppend, TheOutputIsReopenedWithoutLosingItsBytes)
{
    CScratchDirectory scratch;
    // Reads a whole file as bytes; a file that cannot be opened gives an empty string.
    auto Contents = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    struct SCase {
        const char* pszName;
        const char* pszBefore;  // null: no file yet
    };
    // One case appends to a file that already has bytes; the other has the stream create the file.
    for (const SCase& c : {SCase{"existing.vav", "main data"}, SCase{"missing.vav", nullptr}}) {
        const std::string path = scratch / c.pszName;
        if (c.pszBefore != nullptr)
            std::ofstream(path, std::ios::binary) << c.pszBefore;
        std::unique_ptr<CIOStream> pStream(VAV::detail::OpenOpacityAppendStream(CWideText(path.c_str())));
        ASSERT_NE(pStream, nullptr) << c.pszName;
        // The bytes are written after a seek to the end, so an existing file's contents are
        // expected to come first, unchanged.
        ASSERT_TRUE(pStream->Seek(0, 2));
        ASSERT_TRUE(pStream->Write("+opacity", 8));
        (void)pStream->Close();
        EXPECT_EQ(Contents(path), std::string(c.pszBefore != nullptr ? c.pszBefore : "") + "+opacity") << c.pszName;
    }
    // A name that cannot be a file gives no stream rather than a stream that fails later.
    EXPECT_EQ(VAV::detail::OpenOpacityAppendStream(CWideText(scratch.Path().c_str())), nullptr);
}

}  // namespace
}  // namespace QRX::test::vav
