// The process-wide coder encodes on several threads at once, each thread in its own rounding mode,
// and every thread gets the bytes that one thread alone gets.

#include <gtest/gtest.h>

#include <cfenv>
#include <thread>
#include <vector>

#include "tests/jpc/t1/t1_encoder_support.h"
#include "tests/support/rounding_mode_guard.h"

namespace {

using namespace QRX::test;

TEST(T1EncoderThreads, TheProcessCoderEncodesOnManyThreadsAtOnce)
{
    constexpr int kThreads = 4;
    constexpr QRX::SDK::CellType kTypes[kThreads] = {QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT32,
                                                     QRX::SDK::CELL_INT64, QRX::SDK::CELL_INT32};
    constexpr int kModes[kThreads] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    // Block i is encoded with step 1 + i % 3, so blocks 0 and 3 use step 1 and block 4 uses step
    // 2.
    auto call = [&kTypes](int nThread, size_t nBlock) {
        SEncodeCall encodeCall;
        encodeCall.eType = kTypes[nThread];
        encodeCall.nStep = uint16_t(1 + nBlock % 3);
        encodeCall.nLayers = 3;
        return encodeCall;
    };
    // What one thread alone gets, in round to nearest.
    std::vector<SCoefficients> blocks;
    // EContent(nSeed % 4) gives seeds 1 to 6 dense, constant, gradient, sparse, dense and constant
    // content.
    for (uint32_t nSeed = 1; nSeed <= 6; ++nSeed)
        blocks.push_back(RandomBlock(nSeed, 64, 32, 12, EContent(nSeed % 4)));
    // Each thread has its own cell type, so each gets its own list of expected codewords, built on
    // this thread before any worker starts.
    std::vector<std::vector<uint8_t>> expected[kThreads];
    for (int nThread = 0; nThread < kThreads; ++nThread)
        for (size_t i = 0; i < blocks.size(); ++i)
            expected[nThread].push_back(EncodeBlock(blocks[i], call(nThread, i)).Codeword());

    // Each worker writes only its own slot, and the slots are read only after every join.
    bool bSame[kThreads] = {};
    std::vector<std::thread> threads;
    for (int nThread = 0; nThread < kThreads; ++nThread)
        threads.emplace_back([&, nThread] {
            const CRoundingModeGuard mode(kModes[nThread]);
            bool bAll = true;
            // Five rounds over six blocks make thirty encodes per thread, all running alongside
            // the other threads.
            for (int nRound = 0; nRound < 5; ++nRound)
                for (size_t i = 0; i < blocks.size(); ++i) {
                    const SEncodedBlock encoded = EncodeBlock(blocks[i], call(nThread, i));
                    bAll = bAll && encoded.bEncoded && encoded.Codeword() == expected[nThread][i];
                }
            // The mode check also fails the thread if encoding left its rounding mode changed.
            bSame[nThread] = bAll && std::fegetround() == kModes[nThread];
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int nThread = 0; nThread < kThreads; ++nThread)
        EXPECT_TRUE(bSame[nThread]) << "thread " << nThread;
}

}  // namespace
