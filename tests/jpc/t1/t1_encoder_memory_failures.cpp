// Tier-1 encoding when memory runs out: the codeword buffer and each segment's bytes are made to fail
// in turn by the capped allocator beside this program. Encode must then answer false with the zero
// bit-plane count untouched and no segment holding data, and with memory to spare give the bytes that
// an unhindered encoding gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/jpc/support/capped_allocator.h"
#include "tests/jpc/t1/t1_encoder_support.h"

namespace {

using namespace QRX::test;

TEST(T1EncoderMemoryFailures, EachFailedAllocationIsAFalseResultWithNothingLeft)
{
    ASSERT_EQ(*QRXGetMemoryManagerMethod(), 1) << QRXGetMemoryManagerStatus();
    CCappedAllocator allocator;
    ASSERT_TRUE(allocator.IsLoaded());
    const SCoefficients block = RandomBlock(4, 64, 64, 12, EContent::Dense);
    SEncodeCall call;
    call.nMagnitudeBitplanes = 13;
    call.nLayers = 3;
    const SEncodedBlock expected = EncodeBlock(block, call);
    ASSERT_TRUE(expected.bEncoded);

    // The block's cells come from the memory manager too, so they are made before the cap.
    QRX::SDK::CBuffer2D buffer = MakeBlockBuffer(block, call.eType);
    bool bEncoded = false;
    int nFailures = 0;
    for (uint64_t nBudget = 0; !bEncoded && nBudget < 200000; nBudget += 512) {
        SEncodedBlock encoded;
        allocator.AllowMore(nBudget);
        encoded.bEncoded = QRX::JPC::CT1Coder::GetProcessCoder().Encode(
            call.nBand, call.nMagnitudeBitplanes, encoded.nZeroBitplanes, encoded.vSegments, buffer, call.nStep,
            call.nLayers);
        allocator.Unlimited();
        bEncoded = encoded.bEncoded;
        if (bEncoded) {
            EXPECT_EQ(encoded.Codeword(), expected.Codeword()) << nBudget;
            EXPECT_EQ(encoded.nZeroBitplanes, expected.nZeroBitplanes);
            break;
        }
        ++nFailures;
        EXPECT_EQ(encoded.nZeroBitplanes, 0xEE) << nBudget;
        for (const QRX::JPC::CSegment& segment : encoded.vSegments)
            EXPECT_EQ(segment.m_pData, nullptr) << nBudget;
    }
    EXPECT_TRUE(bEncoded);
    // The codeword buffer alone needs 32 KB, so the smallest budgets all failed first.
    EXPECT_GT(nFailures, 0);
}

}  // namespace
