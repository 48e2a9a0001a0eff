// The MQ coder: state table, input expansion, register after InitDec, contexts, and encoder-to-decoder
// round trips.

#include "jpc/t1/mq_coder.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "tests/jpc/t1/t1_test_support.h"

namespace {

using namespace QRX::JPC;
using QRX::test::SameEntry;
using QRX::test::Terminated;

// The entries of the expanded input from its first one: InitDec has consumed 15 entries of advance 2,
// unless the terminating entry came earlier.
std::vector<std::pair<int, int>> ExpandedEntries(const CMQDecoder& decoder, int nCount)
{
    const uint8_t* pEntry = decoder.m_pCursor - 30;
    std::vector<std::pair<int, int>> entries;
    for (int i = 0; i < nCount; ++i, pEntry += 2)
        entries.emplace_back(pEntry[0], pEntry[1]);
    return entries;
}

TEST(MQStateTable, EntriesFollowTheirStatesRules)
{
    for (uint32_t nIndex = 0; nIndex < 94; ++nIndex) {
        const MQStateEntry& entry = MQStateTable[nIndex];
        const uint32_t nQe = entry.Qe >> 16;
        EXPECT_EQ(entry.Qe & 0xFFFF, 0u);
        EXPECT_EQ(entry.QeTimes4, 4 * nQe);
        EXPECT_EQ(entry.Qe4High, nQe << 18);
        EXPECT_EQ(entry.QeBoth, nQe * 0x10001);
        EXPECT_EQ(entry.NextIfMps & 1, nIndex & 1) << nIndex;
        EXPECT_EQ(entry.MpsMask, (nIndex & 1) ? 0xFF : 0x00);
        EXPECT_EQ(entry.LpsMask, uint8_t(~entry.MpsMask));
        EXPECT_LT(entry.NextIfMps, 94);
        EXPECT_LT(entry.NextIfLps, 94);
    }
    // The states that switch the MPS on an LPS: 0, 6 and 14.
    EXPECT_EQ(MQStateTable[0].NextIfLps, 2 * 1 + 1);
    EXPECT_EQ(MQStateTable[13].NextIfLps, 2 * 6 + 0);
    EXPECT_EQ(MQStateTable[28].NextIfLps, 2 * 14 + 1);
    EXPECT_EQ(MQStateTable[2].NextIfLps, 2 * 6 + 0);
    // State 46 is the uniform state: Qe 0x5601, leading to itself.
    for (int nIndex : {92, 93}) {
        EXPECT_EQ(MQStateTable[nIndex].Qe, 0x56010000u);
        EXPECT_EQ(MQStateTable[nIndex].NextIfMps, nIndex);
    }
    EXPECT_EQ(MQStateTable[92].NextIfLps, 92);
    EXPECT_EQ(MQStateTable[2 * 45].Qe, 0x00010000u);
}

TEST(MQStateTable, ByteExpansionHoldsTheBitsMostSignificantFirst)
{
    for (uint32_t nByte = 0; nByte < 256; ++nByte)
        for (uint32_t nBit = 0; nBit < 8; ++nBit) {
            EXPECT_EQ(MQByteExpansionTable[nByte][2 * nBit], (nByte >> (7 - nBit)) & 1);
            EXPECT_EQ(MQByteExpansionTable[nByte][2 * nBit + 1], 2);
        }
}

TEST(MQDecoder, AnEmptySegmentLeavesTheRegisterAt0x80007FFF)
{
    const std::vector<uint8_t> bytes = Terminated({});
    CMQDecoder decoder;
    ASSERT_TRUE(decoder.InitDec(bytes.data(), 0));
    EXPECT_EQ(decoder.m_nRegister, 0x80007FFFu);
    // Eight 1-bits from the first 0xFF, then the terminating entry, which repeats.
    EXPECT_EQ(decoder.m_pCursor[0], 1);
    EXPECT_EQ(decoder.m_pCursor[1], 0);
    EXPECT_EQ(decoder.GetExpandedSize(), 32u);
}

TEST(MQDecoder, AByteAfter0xFFGivesSevenBitsWithTheCarryAbove)
{
    const std::vector<uint8_t> bytes = Terminated({0xFF, 0x85});
    CMQDecoder decoder;
    ASSERT_TRUE(decoder.InitDec(bytes.data(), 2));
    const auto entries = ExpandedEntries(decoder, 23);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(entries[i], std::make_pair(1, 2));
    const int expected[7] = {2, 0, 0, 0, 1, 0, 1};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(entries[8 + i], std::make_pair(expected[i], 2)) << i;
    for (int i = 15; i < 23; ++i)  // the first 0xFF of the ending, then the marker stops the expansion
        EXPECT_EQ(entries[i], std::make_pair(1, 2));
    EXPECT_EQ(ExpandedEntries(decoder, 24)[23], std::make_pair(1, 0));
    // 0xFF then 0x05 would accumulate 0x7F85; the carry of 0x85 adds 0x80.
    EXPECT_EQ(decoder.m_nRegister, 0x80008005u);
}

TEST(MQDecoder, AMarkerEndsTheInputAndLaterBytesAreNeverRead)
{
    const std::vector<uint8_t> a = {0x4D, 0xFF, 0x90, 0x12, 0x34, 0xFF, 0xFF};
    const std::vector<uint8_t> b = {0x4D, 0xFF, 0x90, 0xAB, 0xCD, 0xFF, 0xFF};
    const std::vector<uint8_t> c = {0x4D, 0xFF, 0xFF};
    CMQDecoder decoderA, decoderB, decoderC;
    ASSERT_TRUE(decoderA.InitDec(a.data(), 5));
    ASSERT_TRUE(decoderB.InitDec(b.data(), 5));
    ASSERT_TRUE(decoderC.InitDec(c.data(), 1));
    for (int i = 0; i < 200; ++i) {
        const int nContext = i % kMQContextCount;
        const uint32_t nA = nContext == kMQContextUniform ? decoderA.DecodeUniform() : decoderA.Decode(nContext);
        const uint32_t nB = nContext == kMQContextUniform ? decoderB.DecodeUniform() : decoderB.Decode(nContext);
        const uint32_t nC = nContext == kMQContextUniform ? decoderC.DecodeUniform() : decoderC.Decode(nContext);
        ASSERT_EQ(nA, nB) << i;
        ASSERT_EQ(nA, nC) << i;
    }
    EXPECT_EQ(decoderA.m_nRegister, decoderC.m_nRegister);
}

TEST(MQDecoder, ExpansionNeverReadsPastTheLengthAndItsTwoBytes)
{
    // No 0xFF at all: the expansion stops after length + 2 bytes anyway (ASan watches the reads).
    std::vector<uint8_t> bytes = {0x12, 0x34, 0x56};
    CMQDecoder decoder;
    ASSERT_TRUE(decoder.InitDec(bytes.data(), 1));
    for (int i = 0; i < 100; ++i)
        (void)decoder.Decode(3);
}

TEST(MQCoder, ResetGivesTheInitialStatesAllWithMpsZero)
{
    CMQDecoder decoder;
    for (int i = 0; i < 50; ++i)
        (void)decoder.Decode(i % 18);
    decoder.ResetContexts();
    for (int nContext = 0; nContext < kMQContextCount; ++nContext) {
        const int nState = nContext == 0 ? 3 : nContext == 1 ? 4 : nContext == 18 ? 46 : 0;
        EXPECT_TRUE(SameEntry(decoder.m_Contexts[nContext], MQStateTable[2 * nState])) << nContext;
    }
    const CMQEncoder encoder;
    EXPECT_TRUE(QRX::test::SameContexts(encoder, decoder));
}

TEST(MQEncoder, InitEncStartsBeforeTheBuffer)
{
    std::vector<uint8_t> buffer(16, 0xAA);
    CMQEncoder encoder;
    encoder.InitEnc(buffer.data(), 16);
    EXPECT_EQ(encoder.m_nC, 0u);
    EXPECT_EQ(encoder.m_nA, 0x8000);
    EXPECT_EQ(encoder.m_nCT, 12);
    EXPECT_EQ(encoder.m_nBP, -16);
    EXPECT_EQ(encoder.m_pBufferEnd, buffer.data() + 16);
    EXPECT_EQ(buffer[0], 0);
}

// Random decisions over every context, each context with its own bias so that states move both ways.
struct SDecision {
    int nContext;
    uint32_t nBit;
};

std::vector<SDecision> RandomDecisions(std::mt19937& random, size_t nCount, double fSkew)
{
    std::vector<double> probability(kMQContextCount);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (double& p : probability)
        p = unit(random) < 0.5 ? fSkew : 1.0 - fSkew;
    probability[kMQContextUniform] = 0.5;
    std::vector<SDecision> decisions(nCount);
    for (SDecision& decision : decisions) {
        decision.nContext = int(random() % kMQContextCount);
        decision.nBit = unit(random) < probability[decision.nContext] ? 1 : 0;
    }
    return decisions;
}

struct SEncoded {
    std::vector<uint8_t> bytes;  // without the 0xFF 0xFF ending
    int nCarries = 0;
    bool bDroppedFinalFF = false;
};

SEncoded Encode(CMQEncoder& encoder, const std::vector<SDecision>& decisions)
{
    std::vector<uint8_t> buffer(2 * decisions.size() + 16, 0xAA);
    encoder.InitEnc(buffer.data(), int32_t(buffer.size()));
    SEncoded encoded;
    for (const SDecision& decision : decisions) {
        // A carry adds 1 to the byte B that was current before the decision.
        const int32_t nBP = encoder.m_nBP;
        const uint8_t nB = encoder.m_pBufferEnd[nBP];
        encoder.Encode(decision.nContext, decision.nBit);
        encoded.nCarries += encoder.m_pBufferEnd[nBP] != nB;
    }
    encoder.Flush();
    // A final 0xFF is overwritten with 0 and left out; otherwise the position is past the last byte,
    // where the buffer still holds its 0xAA filling.
    encoded.bDroppedFinalFF = encoder.m_pBufferEnd[encoder.m_nBP] == 0;
    const int32_t nLength = encoder.m_nBP + int32_t(buffer.size()) - 1;
    encoded.bytes.assign(buffer.begin() + 1, buffer.begin() + 1 + nLength);
    return encoded;
}

// Decodes the decisions back and reports the first mismatch.
::testing::AssertionResult DecodesBack(CMQDecoder& decoder, const std::vector<uint8_t>& segmentBytes,
                                       const std::vector<SDecision>& decisions)
{
    const std::vector<uint8_t> bytes = Terminated(segmentBytes);
    if (!decoder.InitDec(bytes.data(), uint32_t(segmentBytes.size())))
        return ::testing::AssertionFailure() << "no memory";
    for (size_t i = 0; i < decisions.size(); ++i) {
        const SDecision& decision = decisions[i];
        const uint32_t nBit = decision.nContext == kMQContextUniform ? decoder.DecodeUniform()
                                                                     : (decoder.Decode(decision.nContext) & 1);
        if (nBit != decision.nBit)
            return ::testing::AssertionFailure() << "decision " << i << " of context " << decision.nContext;
    }
    return ::testing::AssertionSuccess();
}

TEST(MQRoundTrip, RandomDecisionsOverAllContextsComeBack)
{
    int nCarries = 0, nStuffed = 0;
    for (uint32_t nSeed = 1; nSeed <= 60; ++nSeed) {
        std::mt19937 random(nSeed);
        const double fSkew = nSeed % 3 == 0 ? 0.02 : (nSeed % 3 == 1 ? 0.2 : 0.45);
        const std::vector<SDecision> decisions = RandomDecisions(random, 50 + random() % 5000, fSkew);
        CMQEncoder encoder;
        const SEncoded encoded = Encode(encoder, decisions);
        CMQDecoder decoder;
        ASSERT_TRUE(DecodesBack(decoder, encoded.bytes, decisions)) << "seed " << nSeed;
        EXPECT_TRUE(QRX::test::SameContexts(encoder, decoder)) << "seed " << nSeed;
        EXPECT_TRUE(SameEntry(decoder.m_Contexts[kMQContextUniform], MQStateTable[92]));
        nCarries += encoded.nCarries;
        for (size_t i = 0; i + 1 < encoded.bytes.size(); ++i)
            if (encoded.bytes[i] == 0xFF) {
                ++nStuffed;
                EXPECT_LE(encoded.bytes[i + 1], 0x8F);
            }
    }
    // The streams did exercise carries and bit stuffing.
    EXPECT_GT(nCarries, 0);
    EXPECT_GT(nStuffed, 0);
}

TEST(MQRoundTrip, ASecondSegmentAfterARestartKeepsTheContexts)
{
    for (uint32_t nSeed = 100; nSeed < 120; ++nSeed) {
        std::mt19937 random(nSeed);
        const std::vector<SDecision> first = RandomDecisions(random, 300 + random() % 700, 0.1);
        const std::vector<SDecision> second = RandomDecisions(random, 300 + random() % 700, 0.1);
        CMQEncoder encoder;
        const SEncoded encodedFirst = Encode(encoder, first);
        const SEncoded encodedSecond = Encode(encoder, second);
        CMQDecoder decoder;
        ASSERT_TRUE(DecodesBack(decoder, encodedFirst.bytes, first));
        ASSERT_TRUE(DecodesBack(decoder, encodedSecond.bytes, second));
        EXPECT_TRUE(QRX::test::SameContexts(encoder, decoder));
    }
}

TEST(MQRoundTrip, AFinalFFIsWrittenAsZeroAndNotCounted)
{
    int nFound = 0;
    for (uint32_t nSeed = 1; nSeed < 4000 && nFound < 3; ++nSeed) {
        std::mt19937 random(nSeed);
        const std::vector<SDecision> decisions = RandomDecisions(random, 1 + random() % 40, 0.3);
        CMQEncoder encoder;
        const SEncoded encoded = Encode(encoder, decisions);
        if (!encoded.bDroppedFinalFF)
            continue;
        ++nFound;
        if (!encoded.bytes.empty()) {
            EXPECT_NE(encoded.bytes.back(), 0xFF);
        }
        CMQDecoder decoder;
        EXPECT_TRUE(DecodesBack(decoder, encoded.bytes, decisions)) << "seed " << nSeed;
    }
    EXPECT_EQ(nFound, 3);
}

TEST(MQRoundTrip, UniformDecisionsNeverTouchTheirContext)
{
    std::mt19937 random(7);
    std::vector<SDecision> decisions(3000);
    for (SDecision& decision : decisions)
        decision = {kMQContextUniform, uint32_t(random() & 1)};
    CMQEncoder encoder;
    const SEncoded encoded = Encode(encoder, decisions);
    CMQDecoder decoder;
    decoder.m_Contexts[kMQContextUniform] = MQStateTable[17];  // whatever it holds stays
    ASSERT_TRUE(DecodesBack(decoder, encoded.bytes, decisions));
    EXPECT_TRUE(SameEntry(decoder.m_Contexts[kMQContextUniform], MQStateTable[17]));
}

}  // namespace
