// The tier-1 encoder: the coded decisions of small blocks against segments scripted decision by
// decision, the layer schedule, quantisation per width, the width promotion, the limits, the bounded
// codeword and the caller's rounding mode; and seeded blocks decoded back through our decoder at every
// layer count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <random>
#include <cstdint>
#include <string>
#include <vector>

#include "jpc/t1/mq_coder.h"
#include "jpc/t1/t1_encoder.h"
#include "tests/jpc/t1/t1_encoder_support.h"
#include "tests/jpc/t1/t1_test_support.h"
#include "tests/support/rounding_mode_guard.h"

namespace {

using namespace QRX::JPC;
using QRX::SDK::CellType;
using QRX::test::CScriptedSegment;
using QRX::test::EncodeBlock;
using QRX::test::SCoefficients;
using QRX::test::SEncodeCall;
using QRX::test::SEncodedBlock;
using CT1Encoder32 = T_T1Encoder<int32_t, 31, INT32_MIN, INT32_MAX>;

constexpr CellType kWidths[] = {QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT32, QRX::SDK::CELL_INT64};

SCoefficients Column(std::vector<int64_t> values)
{
    return {1, int32_t(values.size()), std::move(values)};
}

SCoefficients Row(std::vector<int64_t> values)
{
    return {int32_t(values.size()), 1, std::move(values)};
}

TEST(T1EncoderMQ, AnMpsInTheUniformContextFromResetRenormalisesOnce)
{
    std::vector<uint8_t> buffer(64);
    CMQEncoder encoder;
    encoder.InitEnc(buffer.data(), int32_t(buffer.size()));
    encoder.Encode(kMQContextUniform, 0);
    EXPECT_EQ(encoder.m_nA, 0xAC02);
    EXPECT_EQ(encoder.m_nC, 0u);
    EXPECT_EQ(encoder.m_nCT, 11);
    EXPECT_TRUE(QRX::test::SameEntry(encoder.m_Contexts[kMQContextUniform], MQStateTable[92]));
}

struct SBoundedCodeword {
    bool bFits = false;
    bool bDroppedFinalFF = false;
    std::vector<uint8_t> bytes;
};

SBoundedCodeword EncodeInto(size_t nSize, const std::vector<std::pair<int, uint32_t>>& decisions)
{
    std::vector<uint8_t> buffer(nSize, 0xAA);
    CMQEncoder encoder;
    encoder.InitEnc(buffer.data(), int32_t(buffer.size()));
    for (const auto& [nContext, nBit] : decisions)
        encoder.Encode(nContext, nBit);
    encoder.Flush();
    SBoundedCodeword codeword;
    codeword.bFits = !encoder.m_bOverflow;
    const int32_t nEnd = encoder.m_nBP + int32_t(nSize);
    codeword.bDroppedFinalFF = nEnd < int32_t(nSize) && buffer[size_t(nEnd)] == 0;
    codeword.bytes.assign(buffer.begin() + 1, buffer.begin() + nEnd);
    return codeword;
}

TEST(T1EncoderMQ, TheBoundStopsAtTheBufferAndLeavesCodewordsThatFitAlone)
{
    // The same decisions into buffers of every size around the codeword's: those with room for every
    // byte written (a final 0xFF that is dropped included) give the same bytes, the others report the
    // overflow and never write past their end (ASan guards the vectors).
    bool bSeenDropped = false, bSeenKept = false;
    for (uint32_t nSeed = 1; nSeed <= 40; ++nSeed) {
        std::mt19937 random(nSeed);
        std::vector<std::pair<int, uint32_t>> decisions(200 + random() % 2000);
        for (auto& decision : decisions)
            decision = {int(random() % 18), uint32_t(random() % 3 == 0)};
        const SBoundedCodeword reference = EncodeInto(1 << 16, decisions);
        ASSERT_TRUE(reference.bFits);
        (reference.bDroppedFinalFF ? bSeenDropped : bSeenKept) = true;
        const size_t nNeed = reference.bytes.size() + 1 + (reference.bDroppedFinalFF ? 1 : 0);
        for (size_t nSize = nNeed - 6; nSize <= nNeed + 3; ++nSize) {
            const SBoundedCodeword codeword = EncodeInto(nSize, decisions);
            EXPECT_EQ(codeword.bFits, nSize >= nNeed) << "seed " << nSeed << " size " << nSize;
            if (codeword.bFits) {
                EXPECT_EQ(codeword.bytes, reference.bytes) << "seed " << nSeed << " size " << nSize;
            }
        }
    }
    EXPECT_TRUE(bSeenDropped && bSeenKept);
}

// One layer: the segment holds the whole codeword of the scripted decisions.
void ExpectCodeword(const SCoefficients& block, CScriptedSegment& script, int nPasses, int32_t nBand = 0,
                    const std::string& label = "")
{
    const std::vector<uint8_t> expected = script.Finish();
    for (CellType eType : kWidths) {
        SEncodeCall call;
        call.eType = eType;
        call.nBand = nBand;
        const SEncodedBlock encoded = EncodeBlock(block, call);
        ASSERT_TRUE(encoded.bEncoded) << label;
        ASSERT_EQ(encoded.vSegments.size(), 1u) << label;
        EXPECT_EQ(encoded.vSegments[0].m_nPasses, nPasses) << label << " type " << eType;
        EXPECT_EQ(encoded.Bytes(0), expected) << label << " type " << eType;
    }
}

TEST(T1EncoderPasses, RunLengthHitsCodeTheRowThenZeroCodeTheRowsBelow)
{
    for (int nRow = 0; nRow < 4; ++nRow) {
        for (int nSign : {1, -1}) {
            std::vector<int64_t> values(4, 0);
            values[size_t(nRow)] = nSign;
            // One cleanup pass of plane 0.
            auto script = [&] {
                CScriptedSegment s;
                s.Bit(kMQContextRunLength, 1).Uniform(nRow >> 1).Uniform(nRow & 1).Bit(13, nSign < 0);
                for (int k = nRow + 1; k < 4; ++k)
                    s.Bit(k == nRow + 1 ? 4 : 1, 0);  // the row just below sees it above (V = 1)
                return s;
            };
            for (CellType eType : kWidths) {
                SEncodeCall call;
                call.eType = eType;
                const SEncodedBlock encoded = EncodeBlock(Column(values), call);
                ASSERT_TRUE(encoded.bEncoded);
                CScriptedSegment expected = script();
                EXPECT_EQ(encoded.Bytes(0), expected.Finish()) << "row " << nRow << " sign " << nSign;
            }
        }
    }
}

TEST(T1EncoderPasses, SmallBlocksCodeTheScriptedDecisions)
{
    // A 1 x 1 block: zero coding in context 1, the sign with index 0, then a first refinement in
    // context 10 and later ones in context 12; 13 = 0b1101 has four planes.
    {
        CScriptedSegment s;
        s.Bit(1, 1).Bit(13, 1).Bit(10, 1).Bit(12, 0).Bit(12, 1);
        ExpectCodeword(SCoefficients{1, 1, {-13}}, s, 10, 0, "1x1");
    }
    // A partial stripe of three rows: no run-length mode, each row zero coded.
    {
        CScriptedSegment s;
        s.Bit(1, 1).Bit(13, 0).Bit(4, 0).Bit(1, 1).Bit(13, 1);
        ExpectCodeword(Column({1, 0, -1}), s, 1, 0, "1x3");
    }
    // Row 3 feeds the stripe below: its significance leaves that column out of run-length mode, the
    // row below sees it above in zero coding, and its negative sign in sign coding (index 3: context
    // 14, prediction 1).
    {
        CScriptedSegment s;
        s.Bit(kMQContextRunLength, 1).Uniform(1).Uniform(1).Bit(13, 1);
        s.Bit(4, 1).Bit(14, 0 ^ 1).Bit(4, 0).Bit(1, 0).Bit(1, 0);
        ExpectCodeword(Column({0, 0, 0, -1, 1, 0, 0, 0}), s, 1, 0, "row 3 to row 4");
    }
    // Sign indexes 0x28 and 0x3C: the middle sample of a row becomes significant in plane 0's
    // significance propagation between two neighbours significant since plane 1.
    for (const int nOuterSign : {1, -1}) {
        CScriptedSegment s;
        // Plane 1, cleanup: left, middle (left neighbour significant: context 6), right.
        s.Bit(1, 1).Bit(13, nOuterSign < 0).Bit(6, 0).Bit(1, 1).Bit(13, nOuterSign < 0);
        // Plane 0, significance propagation: the middle sample with both neighbours (context 9) and the
        // sign in context 16, predicted positive (0x28) or negative (0x3C); then both first refinements
        // with a significant neighbour (context 11); the cleanup pass codes nothing.
        s.Bit(9, 1).Bit(16, nOuterSign < 0 ? 0 : 1);
        s.Bit(11, 0).Bit(11, 0);
        ExpectCodeword(Row({2 * nOuterSign, -1, 2 * nOuterSign}), s, 4, 0,
                       nOuterSign > 0 ? "index 0x28" : "index 0x3C");
    }
}

TEST(T1EncoderPasses, EachBandTakesItsZeroCodingTable)
{
    // The lower sample of a column has only its vertical neighbour: LL and LH label it V = 1, HL
    // exchanges the counts (H = 1), HH counts the pair H + V = 1.
    const int kContexts[] = {4, 6, 4, 2};
    for (int32_t nBand = 0; nBand < 4; ++nBand) {
        CScriptedSegment s;
        s.Bit(1, 1).Bit(13, 0).Bit(kContexts[nBand], 1).Bit(14, 0);
        ExpectCodeword(Column({1, 1}), s, 1, nBand, "band " + std::to_string(nBand));
    }
}

struct SScheduleCase {
    const char* name;
    SCoefficients block;
    uint16_t nLayers;
    std::vector<int> passes;
};

TEST(T1EncoderDriver, PassesSpreadOverTheLayersByCount)
{
    const SScheduleCase cases[] = {
        {"P 0, one layer", SCoefficients{2, 2, {0, 0, 0, 0}}, 1, {0}},
        {"P 0, three layers", SCoefficients{2, 2, {0, 0, 0, 0}}, 3, {0, 0, 0}},
        {"no columns", SCoefficients{0, 4, {}}, 2, {0, 0}},
        {"P 1, one layer", Row({1, 0, 1}), 1, {1}},
        {"P 1, three layers", Row({1, 0, 1}), 3, {0, 0, 1}},
        {"P 3, one layer", Row({5, -7, 1}), 1, {7}},
        {"P 5, four layers", Row({17, -30, 4, 0, 9}), 4, {3, 3, 3, 4}},
        {"P 2, five layers", Row({3, 1}), 5, {0, 1, 1, 1, 1}},
    };
    for (const SScheduleCase& c : cases) {
        SEncodeCall call;
        call.nMagnitudeBitplanes = 9;
        call.nLayers = c.nLayers;
        const SEncodedBlock encoded = EncodeBlock(c.block, call);
        ASSERT_TRUE(encoded.bEncoded) << c.name;
        EXPECT_EQ(encoded.Passes(), c.passes) << c.name;
        int nPasses = 0;
        for (int n : c.passes)
            nPasses += n;
        const int nPlanes = (nPasses + 2) / 3;  // 3P - 2 passes
        EXPECT_EQ(encoded.nZeroBitplanes, 9 - nPlanes) << c.name;
    }
}

TEST(T1EncoderDriver, ABlockOfZerosHoldsTheTerminationAloneInItsLastLayer)
{
    for (uint16_t nLayers : {1, 4}) {
        SEncodeCall call;
        call.nLayers = nLayers;
        call.nMagnitudeBitplanes = 12;
        const SEncodedBlock encoded = EncodeBlock(SCoefficients{3, 2, std::vector<int64_t>(6, 0)}, call);
        ASSERT_TRUE(encoded.bEncoded);
        EXPECT_EQ(encoded.nZeroBitplanes, 12);
        for (uint16_t i = 0; i + 1 < nLayers; ++i) {
            EXPECT_EQ(encoded.vSegments[i].m_nLength, 0u);
            EXPECT_EQ(encoded.vSegments[i].m_pData, nullptr);
        }
        EXPECT_EQ(encoded.Bytes(nLayers - 1), (std::vector<uint8_t>{0xFF, 0x7F}));
        EXPECT_EQ(encoded.vSegments[nLayers - 1].m_nPasses, 0);
    }
}

TEST(T1EncoderDriver, NoLayersEmptyTheListAndStillCountThePlanes)
{
    SEncodeCall call;
    call.nLayers = 0;
    call.nMagnitudeBitplanes = 10;
    const SEncodedBlock encoded = EncodeBlock(Row({5, -3}), call);
    ASSERT_TRUE(encoded.bEncoded);
    EXPECT_TRUE(encoded.vSegments.empty());
    EXPECT_EQ(encoded.nZeroBitplanes, 7);
}

struct SQuantisationCase {
    CellType eType;
    uint16_t nStep;
    std::vector<int64_t> values;
    std::vector<int64_t> multiples;
};

TEST(T1EncoderDriver, EachWidthQuantisesByItsOwnRule)
{
    const SQuantisationCase cases[] = {
        // 16 bits: R from 65535 rounds exact halves down and stays below a true division.
        {QRX::SDK::CELL_INT16, 2, {1, 3, 5, -3, 6}, {0, 2, 4, -2, 6}},
        {QRX::SDK::CELL_INT16, 10, {95, 105, 15, 25, -95, 96}, {90, 100, 10, 20, -90, 100}},
        // 32 bits: single precision, ties to even.
        {QRX::SDK::CELL_INT32, 2, {5, 7, -5, -7, 1}, {4, 8, -4, -8, 0}},
        {QRX::SDK::CELL_INT32, 10, {95, 105, 15, 25, -25, 94}, {100, 100, 20, 20, -20, 90}},
        // 64 bits: double precision, truncation toward zero.
        {QRX::SDK::CELL_INT64, 2, {7, -7, 1, 8}, {6, -6, 0, 8}},
        {QRX::SDK::CELL_INT64, 10, {95, 105, -19, 20}, {90, 100, -10, 20}},
    };
    for (const SQuantisationCase& c : cases) {
        SEncodeCall call;
        call.eType = c.eType;
        call.nStep = c.nStep;
        call.nLayers = 2;
        const SCoefficients block = Row(c.values);
        const SEncodedBlock encoded = EncodeBlock(block, call);
        ASSERT_TRUE(encoded.bEncoded);
        EXPECT_EQ(QRX::test::DecodeLayers(encoded, block, call, 2), c.multiples)
            << "type " << c.eType << " step " << c.nStep;
    }
}

TEST(T1EncoderDriver, TheThreeWidthsGiveEqualBytes)
{
    for (uint32_t nSeed = 1; nSeed <= 12; ++nSeed) {
        const SCoefficients block =
            QRX::test::RandomBlock(nSeed, 1 + int32_t(nSeed * 7 % 64), 1 + int32_t(nSeed * 13 % 64),
                                   int(nSeed % 15) + 2, QRX::test::EContent(nSeed % 4));
        std::vector<std::vector<uint8_t>> codewords;
        for (CellType eType : kWidths) {
            SEncodeCall call;
            call.eType = eType;
            call.nLayers = uint16_t(1 + nSeed % 4);
            call.nBand = int32_t(nSeed % 4);
            const SEncodedBlock encoded = EncodeBlock(block, call);
            ASSERT_TRUE(encoded.bEncoded);
            codewords.push_back(encoded.Codeword());
        }
        EXPECT_EQ(codewords[0], codewords[1]) << "seed " << nSeed;
        EXPECT_EQ(codewords[0], codewords[2]) << "seed " << nSeed;
    }
}

TEST(T1EncoderDriver, MagnitudesBeyondTheirWidthGoToTheNextWiderEncoder)
{
    // Each block is coded by a wider encoder under its own cells' rule: the same bytes as 64-bit cells
    // holding the multiples with step 1.
    struct {
        const char* name;
        CellType eType;
        std::vector<int64_t> values;
        uint16_t nStep;
        std::vector<int64_t> multiples;
    } const cases[] = {
        {"16-bit minimum", QRX::SDK::CELL_INT16, {-32768, 5, 32767}, 1, {-32768, 5, 32767}},
        {"16-bit multiple reaching 2^15", QRX::SDK::CELL_INT16, {-32768, 6, 100}, 2, {-32768, 6, 100}},
        {"32-bit minimum", QRX::SDK::CELL_INT32, {INT32_MIN, -1, INT32_MAX}, 1, {INT32_MIN, -1, INT32_MAX}},
        {"32-bit multiple beyond 2^31 - 1", QRX::SDK::CELL_INT32, {INT32_MAX, 3}, 2, {int64_t(1) << 31, 4}},
    };
    for (const auto& c : cases) {
        SEncodeCall call;
        call.nMagnitudeBitplanes = 40;
        call.nStep = c.nStep;
        call.nLayers = 3;
        call.eType = c.eType;
        const SEncodedBlock narrow = EncodeBlock(Row(c.values), call);
        ASSERT_TRUE(narrow.bEncoded) << c.name;
        EXPECT_EQ(QRX::test::DecodeLayers(narrow, Row(c.values), call, 3), c.multiples) << c.name;
        SEncodeCall wideCall = call;
        wideCall.eType = QRX::SDK::CELL_INT64;
        wideCall.nStep = 1;
        const SEncodedBlock wide = EncodeBlock(Row(c.multiples), wideCall);
        ASSERT_TRUE(wide.bEncoded) << c.name;
        EXPECT_EQ(narrow.Codeword(), wide.Codeword()) << c.name;
        EXPECT_EQ(narrow.nZeroBitplanes, wide.nZeroBitplanes) << c.name;
    }
}

TEST(T1EncoderDriver, BrokenLimitsFailBeforeAnythingIsWritten)
{
    struct {
        const char* name;
        uint32_t nWidth, nHeight;
        CellType eType;
        int64_t nValue;
        uint16_t nStep;
        uint8_t nMagnitudeBitplanes;
    } const cases[] = {
        {"65 columns", 65, 4, QRX::SDK::CELL_INT32, 1, 1, 10},
        {"65 rows", 4, 65, QRX::SDK::CELL_INT32, 1, 1, 10},
        {"single-precision cells", 4, 4, QRX::SDK::CELL_IEEE4, 1, 1, 10},
        {"8-bit cells", 4, 4, QRX::SDK::CELL_UINT8, 1, 1, 10},
        {"step 0", 4, 4, QRX::SDK::CELL_INT32, 1, 0, 10},
        {"more planes than Mb", 4, 4, QRX::SDK::CELL_INT32, 1024, 1, 10},
        {"the 64-bit minimum", 4, 4, QRX::SDK::CELL_INT64, INT64_MIN, 1, 255},
        {"a 64-bit multiple beyond 2^63 - 1", 4, 4, QRX::SDK::CELL_INT64, INT64_MAX, 2, 255},
    };
    for (const auto& c : cases) {
        QRX::SDK::CBuffer2D block(c.nWidth, c.nHeight, c.eType, 0);
        ASSERT_NE(block.GetData(), nullptr);
        std::memset(block.GetData(), 0, size_t(block.GetStride()) * c.nHeight * QRXCellSize(c.eType));
        if (c.eType == QRX::SDK::CELL_INT32) {
            const int32_t nCell = int32_t(c.nValue);
            std::memcpy(block.CellAt(0, 0), &nCell, sizeof(nCell));
        } else if (c.eType == QRX::SDK::CELL_INT64) {
            std::memcpy(block.CellAt(0, 0), &c.nValue, sizeof(c.nValue));
        }
        std::vector<CSegment> segments;
        uint8_t nZeroBitplanes = 0xEE;
        EXPECT_FALSE(CT1Coder::GetProcessCoder().Encode(0, c.nMagnitudeBitplanes, nZeroBitplanes, segments, block,
                                                        c.nStep, 3))
            << c.name;
        EXPECT_EQ(nZeroBitplanes, 0xEE) << c.name;
        for (const CSegment& segment : segments)
            EXPECT_EQ(segment.m_pData, nullptr) << c.name;
    }
}

TEST(T1EncoderDriver, EarlierDataOfTheEntriesIsReleased)
{
    // The entries should arrive empty; data left in them is freed (LeakSanitizer watches).
    std::vector<CSegment> segments(2);
    for (CSegment& segment : segments) {
        segment.m_pData = static_cast<uint8_t*>(QRXMemAlloc(16, true));
        segment.m_nLength = 16;
    }
    QRX::SDK::CBuffer2D block(3, 3, QRX::SDK::CELL_INT32, 0);
    ASSERT_TRUE(block.Fill(int32_t(9)));
    uint8_t nZeroBitplanes = 0;
    ASSERT_TRUE(CT1Coder::GetProcessCoder().Encode(0, 10, nZeroBitplanes, segments, block, 1, 1));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].m_nPasses, 10);
}

// 64 x 64 samples of nPlanes-plane noise, the first nNoisy of them noise and the rest 0.
QRX::SDK::CBuffer2D NoiseBlock(int nPlanes, int32_t nNoisy)
{
    QRX::SDK::CBuffer2D block(64, 64, QRX::SDK::CELL_INT64, 0);
    std::mt19937_64 random(63);
    const uint64_t nMask = (uint64_t(1) << nPlanes) - 1;
    for (int32_t i = 0; i < 64 * 64; ++i) {
        const uint64_t nBits = random();
        const int64_t nMagnitude = int64_t(nBits & nMask);
        const int64_t nValue = i < nNoisy ? ((nBits >> 63) ? -nMagnitude : nMagnitude) : 0;
        std::memcpy(block.CellAt(i % 64, i / 64), &nValue, sizeof(nValue));
    }
    return block;
}

TEST(T1EncoderDriver, ACodewordBeyondItsBufferFailsCleanlyAndOneJustWithinEncodes)
{
    auto encode = [](QRX::SDK::CBuffer2D& block, std::vector<CSegment>& segments, uint8_t& nZeroBitplanes) {
        return CT1Coder::GetProcessCoder().Encode(0, 63, nZeroBitplanes, segments, block, 1, 3);
    };
    {
        QRX::SDK::CBuffer2D block = NoiseBlock(63, 64 * 64);
        std::vector<CSegment> segments;
        uint8_t nZeroBitplanes = 0xEE;
        EXPECT_FALSE(encode(block, segments, nZeroBitplanes));
        EXPECT_EQ(nZeroBitplanes, 0xEE);
        for (const CSegment& segment : segments) {
            EXPECT_EQ(segment.m_pData, nullptr);
            EXPECT_EQ(segment.m_nLength, 0u);
        }
    }
    // The largest count of noisy samples that still fits: found by bisection between none and all.
    // 62 planes, which our decoder takes back exactly (its 64-bit cells hold twice a magnitude plus 1).
    int32_t nFits = 0, nOverflows = 64 * 64;
    {
        QRX::SDK::CBuffer2D block = NoiseBlock(62, nOverflows);
        std::vector<CSegment> segments;
        uint8_t nZeroBitplanes = 0;
        ASSERT_FALSE(encode(block, segments, nZeroBitplanes));
    }
    while (nOverflows - nFits > 1) {
        const int32_t nMiddle = (nFits + nOverflows) / 2;
        QRX::SDK::CBuffer2D block = NoiseBlock(62, nMiddle);
        std::vector<CSegment> segments;
        uint8_t nZeroBitplanes = 0;
        (encode(block, segments, nZeroBitplanes) ? nFits : nOverflows) = nMiddle;
    }
    QRX::SDK::CBuffer2D block = NoiseBlock(62, nFits);
    std::vector<CSegment> segments;
    uint8_t nZeroBitplanes = 0;
    ASSERT_TRUE(encode(block, segments, nZeroBitplanes));
    uint32_t nBytes = 0;
    for (const CSegment& segment : segments)
        nBytes += segment.m_nLength;
    // One more noisy sample adds at most 63 bits to a codeword that now sits just below 32,767 bytes.
    EXPECT_LE(nBytes, 32767u);
    EXPECT_GT(nBytes, 32767u - 64);
    // And it decodes back exactly.
    SEncodedBlock encoded;
    encoded.bEncoded = true;
    encoded.nZeroBitplanes = nZeroBitplanes;
    encoded.vSegments = std::move(segments);
    SCoefficients original{64, 64, {}};
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            int64_t nValue;
            std::memcpy(&nValue, block.CellAt(x, y), sizeof(nValue));
            original.vValues.push_back(nValue);
        }
    SEncodeCall call;
    call.eType = QRX::SDK::CELL_INT64;
    call.nMagnitudeBitplanes = 63;
    EXPECT_EQ(QRX::test::DecodeLayers(encoded, original, call, 3), original.vValues);
}

TEST(T1EncoderDriver, TheCallersRoundingModeStaysAndDoesNotChangeTheBytes)
{
    const SCoefficients block = QRX::test::RandomBlock(3, 17, 9, 14, QRX::test::EContent::Dense);
    for (CellType eType : kWidths) {
        SEncodeCall call;
        call.eType = eType;
        call.nStep = 3;
        call.nLayers = 2;
        const SEncodedBlock nearest = EncodeBlock(block, call);
        ASSERT_TRUE(nearest.bEncoded);
        for (int nMode : {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
            const QRX::test::CRoundingModeGuard guard(nMode);
            const SEncodedBlock other = EncodeBlock(block, call);
            EXPECT_EQ(std::fegetround(), nMode) << "type " << eType;
            ASSERT_TRUE(other.bEncoded);
            EXPECT_EQ(other.Codeword(), nearest.Codeword()) << "type " << eType << " mode " << nMode;
        }
    }
}

// The passes of a block coded one by one on an encoder that EncodeBlock prepared with no layers: the
// codeword position, CT and the last complete byte at every layer boundary of a real encoding.
struct SBoundary {
    int32_t nComplete;  // K, the complete codeword bytes
    uint16_t nCT;
    bool bLastByteFF;
};

std::vector<SBoundary> CodePassByPass(const SCoefficients& block, const SEncodeCall& call,
                                      const std::vector<int>& passesPerLayer, int32_t& nFinal)
{
    CT1Encoder32 encoder;
    QRX::SDK::CBuffer2D buffer = QRX::test::MakeBlockBuffer(block, call.eType);
    std::vector<CSegment> none;
    uint8_t nZeroBitplanes = 0;
    EXPECT_EQ(encoder.EncodeBlock(call.nBand, call.nMagnitudeBitplanes, nZeroBitplanes, none, buffer, call.nStep, 0),
              ET1EncodeResult::Encoded);
    encoder.m_pOutput = static_cast<uint8_t*>(QRXMemAlloc(CT1Encoder32::kOutputSize, true));
    encoder.InitEnc(encoder.m_pOutput, CT1Encoder32::kOutputSize);
    std::vector<SBoundary> boundaries;
    int nKind = 0;
    for (int nPasses : passesPerLayer) {
        for (int i = 0; i < nPasses; ++i) {
            encoder.m_nPlaneMask = 1u << encoder.m_nBitPlane;
            if (nKind == 0)
                encoder.CleanupPass(block.nWidth, block.nHeight), --encoder.m_nBitPlane;
            else if (nKind == 1)
                encoder.SignificancePropagationPass(block.nWidth, block.nHeight);
            else
                encoder.MagnitudeRefinementPass(block.nWidth, block.nHeight);
            nKind = (nKind + 1) % 3;
        }
        const int32_t nComplete = encoder.m_nBP + CT1Encoder32::kOutputSize - 1;
        boundaries.push_back({nComplete, encoder.m_nCT, encoder.m_pOutput[nComplete] == 0xFF});
    }
    encoder.Flush();
    nFinal = encoder.m_nBP + CT1Encoder32::kOutputSize - 1;
    return boundaries;
}

TEST(T1EncoderDriver, EarlierLayersEndAfterAnAllowanceForTheCoderRegister)
{
    // A layer that is not the last ends at its complete bytes, plus one when the last of them is 0xFF,
    // plus 5 bytes when CT is below 5 and 4 otherwise; then it is pulled back within the codeword and
    // over a trailing 0xFF.
    bool bSeenFF = false, bSeenLowCT = false, bSeenHighCT = false;
    for (uint32_t nSeed = 1; nSeed <= 150; ++nSeed) {
        const SCoefficients block = QRX::test::RandomBlock(nSeed, 32, 8 + int32_t(nSeed % 9), 12,
                                                           nSeed % 2 ? QRX::test::EContent::Dense : QRX::test::EContent::Sparse);
        SEncodeCall call;
        call.nMagnitudeBitplanes = 13;
        call.nLayers = uint16_t(2 + nSeed % 12);
        const SEncodedBlock encoded = EncodeBlock(block, call);
        ASSERT_TRUE(encoded.bEncoded);
        int32_t nFinal = 0;
        const std::vector<SBoundary> boundaries = CodePassByPass(block, call, encoded.Passes(), nFinal);
        const std::vector<uint8_t> codeword = encoded.Codeword();
        ASSERT_EQ(int32_t(codeword.size()), nFinal);
        int32_t nRecordedEnd = 0, nTotal = 0;
        for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
            const SBoundary& boundary = boundaries[i];
            if (encoded.vSegments[i].m_nPasses == 0)
                continue;
            int32_t nLength = std::max(0, boundary.nComplete - nRecordedEnd) + (boundary.bLastByteFF ? 1 : 0) +
                              (boundary.nCT < 5 ? 5 : 4);
            nRecordedEnd += nLength;
            while (nLength > 0 && (nTotal + nLength > nFinal || codeword[size_t(nTotal + nLength - 1)] == 0xFF))
                --nLength;
            EXPECT_EQ(encoded.vSegments[i].m_nLength, uint32_t(nLength)) << "seed " << nSeed << " layer " << i;
            nTotal += nLength;
            bSeenFF = bSeenFF || boundary.bLastByteFF;
            (boundary.nCT < 5 ? bSeenLowCT : bSeenHighCT) = true;
        }
    }
    EXPECT_TRUE(bSeenFF);
    EXPECT_TRUE(bSeenLowCT && bSeenHighCT);
}

// Seeded blocks decode through our decoder to the encoded values with all layers, and every shorter
// prefix of layers is exact down to its last complete cleanup pass.
TEST(T1EncoderRoundTrip, SeededBlocksComeBackAtEveryLayerCount)
{
    struct SSize {
        int32_t nWidth, nHeight;
    };
    const SSize sizes[] = {{1, 1}, {3, 5}, {13, 64}, {64, 64}};
    uint32_t nSeed = 0;
    for (const SSize& size : sizes)
        for (int nDepth : {8, 12, 16, 28})
            for (const auto eContent : {QRX::test::EContent::Sparse, QRX::test::EContent::Dense,
                                        QRX::test::EContent::Constant, QRX::test::EContent::Gradient})
                for (uint16_t nLayers = 1; nLayers <= 5; ++nLayers) {
                    const SCoefficients block = QRX::test::RandomBlock(++nSeed, size.nWidth, size.nHeight, nDepth, eContent);
                    SEncodeCall call;
                    call.eType = nDepth <= 12 ? QRX::SDK::CELL_INT16 : QRX::SDK::CELL_INT32;
                    call.nMagnitudeBitplanes = uint8_t(nDepth + 1);
                    call.nBand = int32_t(nSeed % 4);
                    call.nLayers = nLayers;
                    const std::string label = std::to_string(size.nWidth) + "x" + std::to_string(size.nHeight) +
                                              " depth " + std::to_string(nDepth) + " " +
                                              QRX::test::ContentName(eContent) + ", " + std::to_string(nLayers) +
                                              " layers";
                    const SEncodedBlock encoded = EncodeBlock(block, call);
                    ASSERT_TRUE(encoded.bEncoded) << label;
                    const int32_t nPlanes = call.nMagnitudeBitplanes - encoded.nZeroBitplanes;
                    uint32_t nPasses = 0;
                    for (uint16_t k = 1; k <= nLayers; ++k) {
                        nPasses += encoded.vSegments[k - 1].m_nPasses;
                        const std::vector<int64_t> decoded = QRX::test::DecodeLayers(encoded, block, call, k);
                        if (k == nLayers)
                            EXPECT_EQ(decoded, block.vValues) << label;
                        else
                            EXPECT_TRUE(QRX::test::AgreesAbovePlane(decoded, block.vValues,
                                                                    nPlanes - QRX::test::CleanupsWithin(nPasses)))
                                << label << ", first " << k;
                    }
                }
}

}  // namespace
