// The tier-1 coding passes, driven pass by pass over segments scripted with the MQ encoder. After each
// script the decoder's contexts must equal the encoder's: the passes asked for exactly the scripted
// decisions with exactly the scripted contexts.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "tests/jpc/t1/t1_test_support.h"

namespace {

using namespace QRX::JPC;
using QRX::test::CScriptedSegment;
using QRX::test::SameContexts;
using QRX::test::Terminated;

using CProbe = QRX::test::CT1DecoderProbe<QRX::test::CDecoder32>;

// Context numbers as the passes use them.
constexpr int kRunLength = 0;
constexpr int kNoNeighbour = 1;  // zero coding, nothing significant around
constexpr int kSign = 13;        // sign coding, nothing significant around
constexpr int kFirstRefinement = 10;
constexpr int kLaterRefinement = 12;

// Starts a decoder on a block and on the scripted bytes.
void Start(CProbe& decoder, int32_t nWidth, int32_t nHeight, const std::vector<uint8_t>& segment, int nStyle = 0)
{
    ASSERT_TRUE(decoder.PrepareBlock(nWidth, nHeight, 0, nStyle));
    static std::vector<uint8_t> s_bytes;
    s_bytes = Terminated(segment);
    ASSERT_TRUE(decoder.InitDec(s_bytes.data(), uint32_t(segment.size())));
}

TEST(T1Passes, ShortBlocksDecodeNoRunLengthDecision)
{
    std::mt19937 random(3);
    for (int32_t nHeight = 1; nHeight <= 3; ++nHeight) {
        const std::vector<uint8_t> bytes = QRX::test::RandomBytes(random, 64);
        // The same pass with two different run-length states: a run-length decision would tell them apart.
        CProbe first, second;
        Start(first, 9, nHeight, bytes);
        Start(second, 9, nHeight, bytes);
        second.m_Contexts[kRunLength] = MQStateTable[61];
        for (CProbe* pDecoder : {&first, &second})
            pDecoder->CleanupPass(9, nHeight, false);
        EXPECT_EQ(first.Register(), second.Register()) << nHeight;
        EXPECT_TRUE(QRX::test::SameEntry(first.m_Contexts[kRunLength], MQStateTable[6]));
        EXPECT_TRUE(QRX::test::SameEntry(second.m_Contexts[kRunLength], MQStateTable[61]));
        for (int32_t x = 0; x < 9; ++x)
            EXPECT_EQ(first.Word(x, 0), second.Word(x, 0));
    }
}

TEST(T1Passes, RunLengthOneThenUniformOneZeroMakesRowTwoSignificant)
{
    CScriptedSegment script;
    script.Bit(kRunLength, 1).Uniform(1).Uniform(0);
    script.Bit(kSign, 0);   // row 2 positive
    script.Bit(4, 0);       // row 3: its north neighbour is significant (V = 1)
    CProbe decoder;
    Start(decoder, 1, 4, script.Finish());
    decoder.CleanupPass(1, 4, false);
    EXPECT_TRUE(SameContexts(decoder, script.Encoder()));
    EXPECT_FALSE(decoder.Significant(0, 0));
    EXPECT_FALSE(decoder.Significant(0, 1));
    EXPECT_TRUE(decoder.Significant(0, 2));
    EXPECT_FALSE(decoder.Significant(0, 3));
    EXPECT_FALSE(decoder.Negative(0, 2));
    // End of the column: refine bit of row 2 set, no visited bit left; the magnitude is still 3.
    EXPECT_EQ(decoder.Word(0, 0) & 0x6DB00000, QRX::detail::kT1RefineRow0 << 6);
    EXPECT_EQ(decoder.Magnitude(0, 2), 3);
    // The neighbours heard of it: left and right border words, the row below's word in the border stripe.
    EXPECT_EQ(decoder.Word(-1, 0), 0x20u << 6);
    EXPECT_EQ(decoder.Word(1, 0), 0x08u << 6);
}

TEST(T1Passes, RefinementBitsOneThenZeroGiveSevenThenThirteen)
{
    CScriptedSegment script;
    script.Bit(kNoNeighbour, 1).Bit(kSign, 1);  // cleanup: significant, negative
    script.Bit(kFirstRefinement, 1);            // first refinement, no neighbour
    script.Bit(kLaterRefinement, 0);            // later refinement
    CProbe decoder;
    Start(decoder, 1, 1, script.Finish());
    decoder.CleanupPass(1, 1, false);
    EXPECT_TRUE(decoder.Negative(0, 0));
    decoder.SignificancePass(1, 1);
    decoder.RefinementPass(1, 1);
    EXPECT_EQ(decoder.Magnitude(0, 0), 7);
    decoder.CleanupPass(1, 1, false);
    decoder.SignificancePass(1, 1);
    decoder.RefinementPass(1, 1);
    EXPECT_EQ(decoder.Magnitude(0, 0), 13);
    EXPECT_TRUE(SameContexts(decoder, script.Encoder()));
}

TEST(T1Passes, VerticallyCausalStyleLeavesTheStripeAboveUntouched)
{
    for (const int nStyle : {0x00, 0x08}) {
        CScriptedSegment script;
        script.Bit(kRunLength, 0);                                  // stripe 0 stays insignificant
        script.Bit(kRunLength, 1).Uniform(0).Uniform(0);            // stripe 1: row 0
        script.Bit(kSign, 0);
        script.Bit(4, 0).Bit(kNoNeighbour, 0).Bit(kNoNeighbour, 0); // rows 1, 2, 3
        CProbe decoder;
        Start(decoder, 1, 8, script.Finish(), nStyle);
        decoder.CleanupPass(1, 8, false);
        EXPECT_TRUE(SameContexts(decoder, script.Encoder())) << nStyle;
        EXPECT_TRUE(decoder.Significant(0, 4));
        if (nStyle == 0x08) {
            EXPECT_EQ(decoder.Word(-1, 0), 0u);
            EXPECT_EQ(decoder.Word(0, 0), 0u);
            EXPECT_EQ(decoder.Word(1, 0), 0u);
        } else {
            EXPECT_EQ(decoder.Word(-1, 0), 1u << 17);
            EXPECT_EQ(decoder.Word(0, 0), 1u << 16);
            EXPECT_EQ(decoder.Word(1, 0), 1u << 15);
        }
    }
}

TEST(T1Passes, ABadSegmentationSymbolWarnsOnceAndDecodingGoesOn)
{
    CScriptedSegment script;
    script.Bit(kNoNeighbour, 0);
    script.Uniform(1).Uniform(0).Uniform(1).Uniform(1);
    script.Bit(kNoNeighbour, 1).Bit(kSign, 1);
    script.Uniform(1).Uniform(0).Uniform(1).Uniform(0);
    CProbe decoder;
    Start(decoder, 1, 1, script.Finish());

    ::testing::internal::CaptureStderr();
    decoder.CleanupPass(1, 1, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: bad segmentation symbol\n");
    EXPECT_FALSE(decoder.Significant(0, 0));

    ::testing::internal::CaptureStderr();
    decoder.CleanupPass(1, 1, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(decoder.Significant(0, 0));
    EXPECT_TRUE(decoder.Negative(0, 0));
    EXPECT_TRUE(SameContexts(decoder, script.Encoder()));
}

TEST(T1Passes, ARawSignBitOfOneIsNegative)
{
    CScriptedSegment script;
    script.Bit(kNoNeighbour, 1).Bit(kSign, 0);  // column 0 positive
    script.Bit(6, 0);                           // column 1: one horizontal neighbour
    CProbe decoder;
    Start(decoder, 2, 1, script.Finish());
    decoder.CleanupPass(2, 1, false);
    ASSERT_TRUE(SameContexts(decoder, script.Encoder()));
    ASSERT_FALSE(decoder.Significant(1, 0));

    // Raw: significant (1), sign 1; a positive neighbour would predict positive, raw signs take none.
    const std::vector<uint8_t> raw = Terminated({0xC0});
    decoder.OpenRaw(raw);
    decoder.SignificancePassRaw(2, 1);
    EXPECT_TRUE(decoder.Significant(1, 0));
    EXPECT_TRUE(decoder.Negative(1, 0));
    EXPECT_NE(decoder.Word(1, 0) & QRX::detail::kT1VisitedRow0, 0u);
}

TEST(T1Passes, RawReadsSkipTheStuffedBitAndYieldOnesPastTheEnd)
{
    QRX::detail::CT1RawBitReader reader;
    const std::vector<uint8_t> bytes = {0xA5, 0xFF, 0x2A, 0xFF, 0xFF};
    reader.Open(bytes.data(), 5);
    std::vector<uint32_t> bits;
    for (int i = 0; i < 8 + 15 + 20; ++i)
        bits.push_back(reader.ReadBit());
    const std::vector<uint32_t> expected = {1, 0, 1, 0, 0, 1, 0, 1,                          // 0xA5
                                            1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0}; // 0xFF, 7 bits of 0x2A
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(bits[i], expected[i]) << i;
    for (size_t i = expected.size(); i < bits.size(); ++i)
        EXPECT_EQ(bits[i], 1u) << i;
}

// Decodes random bytes as one MQ segment of nPasses passes through the driver.
template <class TDecoder>
void DecodeRandom(TDecoder& decoder, std::mt19937& random, int32_t nWidth, int32_t nHeight, int nStyle,
                  uint8_t nPasses, QRX::SDK::CBuffer2D& block)
{
    std::vector<CSegment> segments;
    segments.push_back(QRX::test::MakeSegment(QRX::test::RandomBytes(random, 16 + random() % 400), nPasses));
    const CQuantizationParameter quantisation;
    ASSERT_TRUE(block.Alloc(0, 0, uint32_t(nWidth), uint32_t(nHeight), QRX::SDK::CELL_INT32, 0));
    ASSERT_TRUE(decoder.DecodeBlock(int(random() % 4), 0, 20, 0, segments, 1, block, nStyle, quantisation, 8, 1, 0.0f));
}

TEST(T1Passes, TheSignificanceWorkMarksExactlyTheRowsThePassCodes)
{
    // Every pattern of the 6 x 3 significance bits, under sign, refine and visited bits of no meaning
    // here: row r is coded when it is insignificant and one of its eight neighbours is significant.
    for (const uint32_t nHighBits : {0u, 0xFFFC0000u, 0x5A5C0000u}) {
        for (uint32_t nSignificance = 0; nSignificance < (1u << 18); ++nSignificance) {
            const uint32_t t = nHighBits | nSignificance;
            uint32_t nExpected = 0;
            for (int r = 0; r < 4; ++r) {
                const bool bSignificant = (t & (QRX::detail::kT1SignificantRow0 << (3 * r))) != 0;
                const bool bNeighbour = (t & (QRX::detail::kT1NeighboursRow0 << (3 * r))) != 0;
                if (!bSignificant && bNeighbour)
                    nExpected |= 1u << (3 * r);
            }
            ASSERT_EQ(QRX::detail::T1SignificanceWork(t), nExpected) << std::hex << t;
        }
    }
}

TEST(T1Passes, TheFourColumnTestMarksTheColumnsWithSignificanceWork)
{
    // Groups of four words, many without work (zero, or every row significant or lacking a significant
    // neighbour), against the one-column test.
    std::mt19937 random(5);
    const uint32_t kShapes[] = {0u, 0xFFFFFFFFu, 0x2490u, 0x1EFu, 0x40000000u, 0x7000000u};
    for (int nCase = 0; nCase < 200000; ++nCase) {
        uint32_t words[4];
        for (uint32_t& word : words)
            word = random() % 3 == 0 ? random() : kShapes[random() % std::size(kShapes)] & random();
        uint32_t nExpected = 0;
        for (int i = 0; i < 4; ++i)
            nExpected |= (QRX::detail::T1SignificanceWork(words[i]) != 0 ? 1u : 0u) << i;
        ASSERT_EQ(QRX::detail::T1SignificanceWorkOfFour(words), nExpected)
            << std::hex << words[0] << " " << words[1] << " " << words[2] << " " << words[3];
    }
}

TEST(T1Passes, AColumnCountsAsCodedWhenEveryRowIsSignificantOrVisited)
{
    // Each row's significance and visited bits in every combination, under neighbour, sign and refine
    // bits that must not count.
    constexpr uint32_t kRowBits = QRX::detail::kT1SignificantRows | QRX::detail::kT1VisitedRow0 * 0x249u;
    for (const uint32_t nOtherBits : {0u, 0x5A5C3B6Fu, 0xFFFFFFFFu}) {
        for (uint32_t nRows = 0; nRows < 256; ++nRows) {
            uint32_t t = nOtherBits & ~kRowBits;
            bool bAllCoded = true;
            for (int r = 0; r < 4; ++r) {
                const bool bSignificant = (nRows >> (2 * r)) & 1, bVisited = (nRows >> (2 * r + 1)) & 1;
                if (bSignificant)
                    t |= QRX::detail::kT1SignificantRow0 << (3 * r);
                if (bVisited)
                    t |= QRX::detail::kT1VisitedRow0 << (3 * r);
                bAllCoded = bAllCoded && (bSignificant || bVisited);
            }
            ASSERT_EQ(QRX::detail::T1AllRowsCoded(t), bAllCoded) << std::hex << t;
        }
    }
}

TEST(T1Passes, TheFourColumnShortcutDecidesAsFourRunLengthDecisions)
{
    std::mt19937 random(11);
    for (int nCase = 0; nCase < 150; ++nCase) {
        const int32_t nWidth = 1 + int32_t(random() % 70), nHeight = 1 + int32_t(random() % 70);
        const int nStyle = int(random() % 64) & ~0x01;
        const uint8_t nPasses = uint8_t(1 + random() % 40);
        const uint32_t nSeed = random();
        CProbe with, without;
        QRX::SDK::CBuffer2D blockWith, blockWithout;
        {
            std::mt19937 data(nSeed);
            DecodeRandom(with, data, nWidth, nHeight, nStyle, nPasses, blockWith);
        }
        {
            QRX::test::CCleanupShortcutOverride off(false);
            std::mt19937 data(nSeed);
            DecodeRandom(without, data, nWidth, nHeight, nStyle, nPasses, blockWithout);
        }
        ASSERT_TRUE(blockWith == blockWithout) << nWidth << " x " << nHeight << " style " << nStyle;
        ASSERT_EQ(with.Register(), without.Register());
        ASSERT_TRUE(SameContexts(with, without));
        for (int32_t nStripe = 0; nStripe < (nHeight + 3) / 4; ++nStripe)
            for (int32_t x = -1; x <= nWidth; ++x)
                ASSERT_EQ(with.Word(x, nStripe), without.Word(x, nStripe));
    }
}

TEST(T1Passes, ARunOfInsignificantColumnsDecodesWithAndWithoutTheShortcut)
{
    // Every column of the first cleanup pass of a 64 x 64 block is one run-length decision 0.
    for (const bool bShortcut : {true, false}) {
        QRX::test::CCleanupShortcutOverride shortcut(bShortcut);
        CScriptedSegment script;
        for (int i = 0; i < 16 * 64; ++i)
            script.Bit(kRunLength, 0);
        CProbe decoder;
        Start(decoder, 64, 64, script.Finish());
        decoder.CleanupPass(64, 64, false);
        EXPECT_TRUE(SameContexts(decoder, script.Encoder())) << bShortcut;
        for (int32_t nStripe = 0; nStripe < 16; ++nStripe)
            for (int32_t x = 0; x < 64; ++x)
                ASSERT_EQ(decoder.Word(x, nStripe), 0u) << x << ", " << nStripe;
    }
}

}  // namespace
