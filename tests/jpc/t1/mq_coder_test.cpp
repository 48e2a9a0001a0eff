// The MQ coder: state table, register after InitDec, decisions against a bit-by-bit model of the
// decoder on hostile bytes, contexts, and encoder-to-decoder round trips.

#include "jpc/t1/mq_coder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "tests/jpc/t1/t1_test_support.h"

namespace {

using namespace QRX::JPC;
using QRX::test::SameEntry;
using QRX::test::Terminated;

// The decoder as the textbook states it, one code bit at a time: the bit values of the segment (a byte
// after 0xFF gives 7 bits, the first of them worth 2 when the byte is 0x80-0x8F, a carry into the bit
// above; a 0xFF followed by a byte above 0x8F, or the end of the length + 2 bytes, ends the data), then
// 1-bits forever; the register takes them in as register := 2 x register + value.
class CBitwiseModel {
public:
    CBitwiseModel(const uint8_t* pData, uint32_t nLength)
    {
        for (uint32_t i = 0; i < nLength + 2; ++i) {
            const uint32_t nByte = pData[i];
            if (i == 0 || pData[i - 1] != 0xFF) {
                for (int nBit = 7; nBit >= 0; --nBit)
                    m_vValues.push_back((nByte >> nBit) & 1);
                continue;
            }
            if (nByte > 0x8F)
                break;
            m_vValues.push_back(nByte >> 6);
            for (int nBit = 5; nBit >= 0; --nBit)
                m_vValues.push_back((nByte >> nBit) & 1);
        }
        for (int i = 0; i < 15; ++i)
            ShiftIn();
        m_nRegister |= 0x80000000u;
    }

    uint32_t Decide(MQStateEntry& context)
    {
        const uint32_t nQe = context.Qe >> 16, nA = m_nRegister >> 16, nC = m_nRegister & 0xFFFF;
        bool bLps;
        if (nC < nQe) {
            bLps = nA >= 2 * nQe;
            m_nRegister = (nQe << 16) | nC;
        } else {
            m_nRegister -= nQe * 0x10001;
            if (m_nRegister & 0x80000000u)
                return context.MpsMask;
            bLps = (m_nRegister >> 16) < nQe;
        }
        while ((m_nRegister & 0x80000000u) == 0)
            ShiftIn();
        const uint32_t nDecision = bLps ? context.LpsMask : context.MpsMask;
        context = MQStateTable[bLps ? context.NextIfLps : context.NextIfMps];
        return nDecision;
    }

    uint32_t m_nRegister = 0;
    MQStateEntry m_Contexts[kMQContextCount];

private:
    void ShiftIn()
    {
        m_nRegister = 2 * m_nRegister + (m_nNext < m_vValues.size() ? m_vValues[m_nNext++] : 1);
    }

    std::vector<uint32_t> m_vValues;
    size_t m_nNext = 0;
};

// Bytes that a decoder must take as the model does: many 0xFF, carries (0x80-0x8F) and markers.
std::vector<uint8_t> HostileBytes(std::mt19937& random, size_t nCount)
{
    std::vector<uint8_t> bytes(nCount);
    for (uint8_t& byte : bytes) {
        const uint32_t nKind = random() % 10;
        byte = nKind < 3 ? 0xFF : (nKind < 5 ? uint8_t(0x80 + random() % 16) : (nKind < 6 ? uint8_t(0x90 + random() % 0x6F) : uint8_t(random())));
    }
    return bytes;
}

TEST(MQStateTable, EntriesFollowTheirStatesRules)
{
    for (uint32_t nIndex = 0; nIndex < 94; ++nIndex) {
        const MQStateEntry& entry = MQStateTable[nIndex];
        const uint32_t nQe = entry.Qe >> 16;
        EXPECT_EQ(entry.Qe & 0xFFFF, 0u);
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

TEST(MQDecoder, AnEmptySegmentLeavesTheRegisterAt0x80007FFF)
{
    const std::vector<uint8_t> bytes = Terminated({});
    CMQDecoder decoder;
    ASSERT_TRUE(decoder.InitDec(bytes.data(), 0));
    EXPECT_EQ(decoder.Register(), 0x80007FFFu);
    EXPECT_EQ(decoder.GetInputCopySize(), 2u);
    CMQDecoder withoutData;
    ASSERT_TRUE(withoutData.InitDec(nullptr, 0));
    EXPECT_EQ(withoutData.Register(), 0x80007FFFu);
}

TEST(MQDecoder, AByteAfter0xFFGivesSevenBitsWithTheCarryAbove)
{
    // 0xFF then 0x05 would accumulate 0x7F85; the carry of 0x85 adds 0x80.
    for (const std::vector<uint8_t>& start : {std::vector<uint8_t>{0xFF, 0x85}, std::vector<uint8_t>{0xFF, 0x05}}) {
        const std::vector<uint8_t> bytes = Terminated(start);
        CMQDecoder decoder;
        ASSERT_TRUE(decoder.InitDec(bytes.data(), 2));
        EXPECT_EQ(decoder.Register(), start[1] == 0x85 ? 0x80008005u : 0x80007F85u);
    }
}

// Every decision and register after it equal the bit-by-bit model's, over hostile bytes, for decisions
// with a context and uniform ones, carries and markers anywhere.
TEST(MQDecoder, DecisionsFollowTheBitwiseModelOnHostileBytes)
{
    std::mt19937 random(29);
    for (int nCase = 0; nCase < 3000; ++nCase) {
        const std::vector<uint8_t> data = HostileBytes(random, random() % 40);
        // Sometimes no 0xFF 0xFF ending: the data then ends after its length + 2 bytes.
        std::vector<uint8_t> bytes = nCase % 4 == 0 ? data : Terminated(data);
        if (bytes.size() < 2)
            bytes.resize(2, 0x00);
        const uint32_t nLength = uint32_t(bytes.size() - 2);
        CMQDecoder decoder;
        ASSERT_TRUE(decoder.InitDec(bytes.data(), nLength));
        CBitwiseModel model(bytes.data(), nLength);
        ASSERT_EQ(decoder.Register(), model.m_nRegister) << nCase;
        std::memcpy(model.m_Contexts, decoder.m_Contexts, sizeof(model.m_Contexts));
        for (int i = 0; i < 300; ++i) {
            const int nContext = int(random() % kMQContextCount);
            uint32_t nDecision, nExpected;
            if (nContext == kMQContextUniform) {
                nDecision = decoder.DecodeUniform();
                nExpected = model.Decide(model.m_Contexts[kMQContextUniform]) & 1;
            } else {
                nDecision = decoder.Decode(nContext);
                nExpected = model.Decide(model.m_Contexts[nContext]);
            }
            ASSERT_EQ(nDecision, nExpected) << nCase << ", decision " << i;
            ASSERT_EQ(decoder.Register(), model.m_nRegister) << nCase << ", decision " << i;
        }
        model.m_Contexts[kMQContextUniform] = decoder.m_Contexts[kMQContextUniform];
        EXPECT_TRUE(std::memcmp(model.m_Contexts, decoder.m_Contexts, sizeof(model.m_Contexts)) == 0);
    }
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
    EXPECT_EQ(decoderA.Register(), decoderC.Register());
}

TEST(MQDecoder, NothingPastTheLengthAndItsTwoBytesIsRead)
{
    // No 0xFF at all: the data ends after length + 2 bytes anyway (ASan watches the reads).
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

TEST(MQContextWord, EveryStateSurvivesTheTripThroughItsWord)
{
    for (uint32_t nIndex = 0; nIndex < 94; ++nIndex) {
        const uint64_t nWord = QRX::detail::MQContextWord(MQStateTable[nIndex]);
        EXPECT_TRUE(SameEntry(QRX::detail::MQContextOfWord(nWord), MQStateTable[nIndex])) << nIndex;
        EXPECT_EQ(uint32_t(nWord), MQStateTable[nIndex].QeBoth) << nIndex;
        EXPECT_EQ(QRX::detail::MQMpsOfWord(nWord), MQStateTable[nIndex].MpsMask & 1u) << nIndex;
    }
}

// The decision forms on context words, each against the bit-by-bit model: decision, register and the
// context's state after every decision, with uniform decisions in between, and the margin within what
// the register holds; now and then a run of decisions of one context taken at once, where the margin
// holds it. Segments of hostile bytes (stuffing, carries, markers, the data's end) and encoded
// segments of near-even decisions, from every start state.
TEST(MQContextWord, EveryDecisionFormFollowsTheBitwiseModel)
{
    using FDecide = uint32_t (*)(QRX::detail::SMQRegister&, QRX::detail::SMQInput&, uint64_t&);
    const struct {
        const char* name;
        FDecide fnDecide;
    } forms[] = {
        {"branch-free", QRX::detail::MQDecideBranchFree<QRX::detail::SMQRegister>},
        {"branching", QRX::detail::MQDecideWord<QRX::detail::SMQRegister>},
        {"adaptive", QRX::detail::MQDecideWordAdaptive<QRX::detail::SMQRegister>},
    };
    int nRunsTaken = 0;
    for (const auto& form : forms) {
        std::mt19937 random(43);
        for (int nCase = 0; nCase < 600; ++nCase) {
            std::vector<uint8_t> bytes;
            if (nCase % 2 == 0) {
                bytes = Terminated(HostileBytes(random, random() % 40));
            } else {
                CMQEncoder encoder;
                std::vector<SDecision> decisions(random() % 600);
                for (SDecision& decision : decisions)
                    decision = {kMQContextRefinementFirst + int(random() % 3), uint32_t(random() % 100 < 45)};
                bytes = Terminated(Encode(encoder, decisions).bytes);
            }
            const uint32_t nLength = uint32_t(bytes.size() - 2);
            CMQDecoder decoder;
            ASSERT_TRUE(decoder.InitDec(bytes.data(), nLength));
            CBitwiseModel model(bytes.data(), nLength);
            MQStateEntry contexts[3];
            uint64_t words[3];
            for (int i = 0; i < 3; ++i) {
                contexts[i] = MQStateTable[(nCase + 31 * i) % 94];
                words[i] = QRX::detail::MQContextWord(contexts[i]);
            }
            MQStateEntry uniform = MQStateTable[92];
            for (int i = 0; i < 400; ++i) {
                // Uniform decisions in between, as the cleanup pass makes them, take the margin too.
                const uint32_t nContext = random() % 3;
                if (i % 7 == 3) {
                    const uint32_t nBit = QRX::detail::MQDecideUniform(decoder.m_Register, decoder.m_Input);
                    ASSERT_EQ(nBit, model.Decide(uniform) & 1) << form.name << ", case " << nCase << ", decision " << i;
                } else if (const uint32_t nRun = 1 + i % 4,
                           nTaken = i % 5 == 1 ? QRX::detail::MQMpsRunWithinMargin(decoder.m_Register,
                                                                                  uint32_t(words[nContext]), nRun)
                                               : 0;
                           nTaken != 0) {
                    // A run the margin holds, as the refinement pass takes it: every decision of it an MPS
                    // that leaves the context as it is.
                    QRX::detail::MQTakeMpsRun(decoder.m_Register, nTaken);
                    const MQStateEntry before = contexts[nContext];
                    for (uint32_t n = 0; n < nRun; ++n)
                        ASSERT_EQ(model.Decide(contexts[nContext]), before.MpsMask)
                            << form.name << ", case " << nCase << ", decision " << i;
                    ASSERT_TRUE(SameEntry(before, contexts[nContext])) << form.name << ", case " << nCase << ", decision " << i;
                    ++nRunsTaken;
                } else {
                    const uint32_t nBit = form.fnDecide(decoder.m_Register, decoder.m_Input, words[nContext]);
                    ASSERT_EQ(nBit, model.Decide(contexts[nContext]) & 1)
                        << form.name << ", case " << nCase << ", decision " << i;
                    ASSERT_TRUE(SameEntry(QRX::detail::MQContextOfWord(words[nContext]), contexts[nContext]))
                        << form.name << ", case " << nCase << ", decision " << i;
                }
                ASSERT_EQ(decoder.m_Register.nRegister, model.m_nRegister) << form.name << ", case " << nCase << ", decision " << i;
                // The margin never promises more than the register holds.
                ASSERT_LE(decoder.m_Register.nMargin, QRX::detail::MQMarginOf(decoder.m_Register.nRegister))
                    << form.name << ", case " << nCase << ", decision " << i;
            }
        }
    }
    EXPECT_GT(nRunsTaken, 1000);  // the runs were tried, not only offered
}

}  // namespace
