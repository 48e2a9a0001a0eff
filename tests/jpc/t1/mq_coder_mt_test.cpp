// Coders constructed first on several threads at once all see the complete tables, and the process-wide
// coder serves several decoding threads at once.

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/t1_coder.h"
#include "jpc/t1/t1_decoder.h"
#include "tests/jpc/t1/t1_test_support.h"

namespace {

using namespace QRX::JPC;

// Each thread builds a decoder and an encoder as its first coders and checks that their contexts
// agree and that fixed table entries hold their expected values. Each result goes into the
// thread's own slot.
TEST(MQCoderThreads, FirstCodersOnTwoThreadsSeeCompleteTables)
{
    bool bComplete[2] = {false, false};
    std::vector<std::thread> threads;
    for (int nThread = 0; nThread < 2; ++nThread)
        threads.emplace_back([&bComplete, nThread] {
            QRX::test::CDecoder16 decoder;
            CMQEncoder encoder;
            bool bSame = QRX::test::SameContexts(decoder, encoder);
            bSame = bSame && QRX::test::SameEntry(decoder.m_Contexts[kMQContextUniform], MQStateTable[92]);
            bSame = bSame && QRX::test::SameEntry(decoder.m_Contexts[kMQContextRunLength], MQStateTable[6]);
            bSame = bSame && MQStateTable[93].QeBoth == 0x56015601u && ZeroCodingLUT[3][0x1EF] == 9;
            bComplete[nThread] = bSame;
        });
    // Joining before the EXPECTs is what makes each thread's write to bComplete visible here.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(bComplete[0]);
    EXPECT_TRUE(bComplete[1]);
}

TEST(T1CoderThreads, TheProcessCoderDecodesOnManyThreadsAtOnce)
{
    std::mt19937 random(12);
    std::vector<CSegment> segments;
    segments.push_back(QRX::test::MakeSegment(QRX::test::RandomBytes(random, 800), 20));
    const CQuantizationParameter quantisation;
    auto decode = [&](QRX::SDK::CBuffer2D& block) {
        return CT1Coder::GetProcessCoder().Decode(2, 0, 12, 1, segments, 1, block, 0, quantisation, 8, 1, 0.0f);
    };
    // A single-threaded decode gives the reference block that every threaded decode must
    // reproduce.
    QRX::SDK::CBuffer2D expected(32u, 32u, QRX::SDK::CELL_INT16, 0);
    ASSERT_TRUE(decode(expected));

    constexpr int kThreads = 4;
    // One flag per thread, so no two threads write the same element.
    bool bSame[kThreads] = {};
    std::vector<std::thread> threads;
    for (int nThread = 0; nThread < kThreads; ++nThread)
        threads.emplace_back([&, nThread] {
            bool bAll = true;
            for (int i = 0; i < 20; ++i) {
                QRX::SDK::CBuffer2D block(32u, 32u, QRX::SDK::CELL_INT16, 0);
                // Because of the short-circuit, a thread stops calling decode after its first
                // mismatch or failure, but it still counts through the rest of the loop.
                bAll = bAll && decode(block) && block == expected;
            }
            bSame[nThread] = bAll;
        });
    for (std::thread& thread : threads)
        thread.join();
    for (bool b : bSame)
        EXPECT_TRUE(b);
}

}  // namespace
