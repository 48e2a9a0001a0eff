// Tier-1 decoding when memory runs out. Every allocation of a decode (magnitude buffer, state buffer,
// the copy of a segment cut short by the layer count, the MQ decoder's copy of its input) is made to fail in turn
// by a capped allocator beside this program: the decode must then answer false and leave the block as
// it was, and a later decode with memory to spare must give the full result.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/t1_coder.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/capped_allocator.h"
#include "tests/jpc/t1/t1_test_support.h"

namespace {

using namespace QRX::JPC;
using QRX::SDK::CBuffer2D;

using CProbe = QRX::test::CT1DecoderProbe<QRX::test::CDecoder32>;

constexpr int32_t kSide = 16;
constexpr int32_t kSentinel = 77;

class T1MemoryFailures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(*QRXGetMemoryManagerMethod(), 1) << QRXGetMemoryManagerStatus();
        ASSERT_TRUE(m_Allocator.IsLoaded());
        // A whole first segment, used in place, and a second one cut short by the layer count, copied.
        std::mt19937 random(8);
        m_vFirst = QRX::test::RandomBytes(random, 100);
        m_vSegments.push_back(QRX::test::MakeSegment(m_vFirst, 4));
        m_vSegments.push_back(QRX::test::MakeSegment(QRX::test::RandomBytes(random, 120), 6, {3, 6}, {70, 120}));
        CBuffer2D block = Block();
        ASSERT_TRUE(DecodeInto(CT1Coder::GetProcessCoder(), block));
        ASSERT_FALSE(Untouched(block));
        m_Expected = block;
    }

    static CBuffer2D Block()
    {
        CBuffer2D block(static_cast<uint32_t>(kSide), static_cast<uint32_t>(kSide), QRX::SDK::CELL_INT32, 0);
        EXPECT_TRUE(block.Fill(kSentinel));
        return block;
    }
    bool Untouched(const CBuffer2D& block) const
    {
        CBuffer2D sentinel = Block();
        return block == sentinel;
    }
    template <class TCoder>
    bool DecodeInto(TCoder& coder, CBuffer2D& block)
    {
        static const CQuantizationParameter s_Quantisation;
        if constexpr (std::is_same_v<TCoder, CT1Coder>)
            return coder.Decode(0, 0, 12, 0, m_vSegments, 1, block, 0, s_Quantisation, 8, 1, 0.0f);
        else
            return coder.DecodeBlock(0, 0, 12, 0, m_vSegments, 1, block, 0, s_Quantisation, 8, 1, 0.0f);
    }

    QRX::test::CCappedAllocator m_Allocator;
    std::vector<uint8_t> m_vFirst;
    std::vector<CSegment> m_vSegments;
    CBuffer2D m_Expected;
};

TEST_F(T1MemoryFailures, EachFailedAllocationIsAFalseResultWithNothingWritten)
{
    std::set<std::string> failures;
    bool bDecoded = false;
    for (uint64_t nBudget = 0; !bDecoded && nBudget < 200000; nBudget += 16) {
        CProbe decoder;
        CBuffer2D block = Block();
        m_Allocator.AllowMore(nBudget);
        bDecoded = DecodeInto(decoder, block);
        m_Allocator.Unlimited();
        if (bDecoded) {
            EXPECT_TRUE(block == m_Expected) << nBudget;
            break;
        }
        ASSERT_TRUE(Untouched(block)) << nBudget;
        if (!decoder.MagnitudeBuffer() || !decoder.MagnitudeBuffer()->GetData())
            failures.insert("magnitudes");
        else if (!decoder.StateBuffer().GetData())
            failures.insert("state words");
        else if (decoder.GetInputCopySize() == m_vFirst.size() + 2)
            failures.insert("segment copy");
        else
            failures.insert("input copy");
    }
    EXPECT_TRUE(bDecoded);
    EXPECT_EQ(failures, (std::set<std::string>{"magnitudes", "state words", "segment copy", "input copy"}));
}

TEST_F(T1MemoryFailures, CodersReportFailuresAndRecover)
{
    for (const bool bKeep : {false, true}) {
        CT1Coder coder(bKeep);
        int nFailures = 0;
        for (uint64_t nBudget = 0; nBudget < 200000; nBudget += 256) {
            CBuffer2D block = Block();
            m_Allocator.AllowMore(nBudget);
            const bool bDecoded = DecodeInto(coder, block);
            m_Allocator.Unlimited();
            if (bDecoded) {
                EXPECT_TRUE(block == m_Expected) << nBudget;
                break;
            }
            ++nFailures;
            ASSERT_TRUE(Untouched(block)) << nBudget;
        }
        EXPECT_GT(nFailures, 0);
        // With memory to spare the same coder decodes in full.
        CBuffer2D block = Block();
        EXPECT_TRUE(DecodeInto(coder, block));
        EXPECT_TRUE(block == m_Expected);
    }
}

// A code block whose decode runs out of memory answers 46 and keeps nothing: with memory back, the
// next decode of the same layer count decodes again and gives the full result.
TEST_F(T1MemoryFailures, ACodeBlockNeverCachesAFailedDecode)
{
    const QRX::test::SFixtureBlocks stream = QRX::test::LoadFixture("t1_u12.j2k");
    ASSERT_FALSE(stream.m_vBlocks.empty());
    const QRX::test::SFixtureBlock& block = stream.m_vBlocks.front();
    CBuffer2D reference;
    ASSERT_TRUE(QRX::test::DecodeBlock(CT1Coder::GetProcessCoder(), stream, block, stream.m_nLayers,
                                       QRX::SDK::CELL_INT32, reference));
    bool bDecoded = false;
    int nFailures = 0;
    for (uint64_t nBudget = 0; !bDecoded && nBudget < 400000; nBudget += 64) {
        block.m_pCodeBlock->FreeDecodedBuffers();
        m_Allocator.AllowMore(nBudget);
        bool bNew = false;
        const QRX::CError error = block.m_pCodeBlock->Decode(nullptr, stream.m_nLayers, QRX::SDK::CELL_INT32, bNew, nullptr);
        m_Allocator.Unlimited();
        bDecoded = !error.Failed();
        if (bDecoded)
            break;
        ++nFailures;
        EXPECT_EQ(error.GetCode(), QRX_ERROR_OUT_OF_MEMORY);
        EXPECT_FALSE(bNew);
        CBuffer2D again;
        QRX::JPC::CCodeBlock::DecodedBuffers::const_accessor item;
        ASSERT_FALSE(block.m_pCodeBlock->Decode(nullptr, stream.m_nLayers, QRX::SDK::CELL_INT32, bNew, &item).Failed());
        EXPECT_TRUE(bNew) << "budget " << nBudget;
        for (int32_t y = 0; y < block.Height(); ++y)
            for (int32_t x = 0; x < block.Width(); ++x)
                ASSERT_EQ(QRX::test::IntegerCellAt(item.value(), x, y), QRX::test::IntegerCellAt(reference, x, y));
    }
    EXPECT_TRUE(bDecoded);
    EXPECT_GT(nFailures, 0);
}

}  // namespace
