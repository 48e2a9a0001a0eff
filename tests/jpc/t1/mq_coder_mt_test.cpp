// Coders constructed first on several threads at once all see the complete tables.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "jpc/t1/t1_decoder.h"
#include "tests/jpc/t1/t1_test_support.h"

namespace {

using namespace QRX::JPC;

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
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(bComplete[0]);
    EXPECT_TRUE(bComplete[1]);
}

}  // namespace
