/*
 * Stresses the packet status table of CFakePacketStream from several threads at once. Two threads
 * racing to create the same identifier must leave one entry. Four threads marking 500 identifiers,
 * alongside a thread that resets and adds and erases an extra identifier, must see each identifier
 * marked requested exactly once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/fake_packet_stream.h"

namespace {

using QRX::SDK::PacketIOStream;
using QRX::test::CFakePacketStream;

TEST(PacketIOStreamThreads, RacingSetsOfOneNewIdentifierLeaveOneEntry)
{
    // 200 rounds raise the odds that the two first inserts overlap; either status may end up
    // stored.
    for (int round = 0; round < 200; ++round) {
        CFakePacketStream stream;
        std::thread first([&] { stream.SetPacketStatus(42, PacketIOStream::kStatusRequested); });
        std::thread second([&] { stream.SetPacketStatus(42, PacketIOStream::kStatusReceived); });
        first.join();
        second.join();
        EXPECT_EQ(stream.GetStatusEntryCount(), 1u);
        const uint32_t nStatus = stream.GetPacketStatus(42);
        EXPECT_TRUE(nStatus == PacketIOStream::kStatusRequested || nStatus == PacketIOStream::kStatusReceived);
    }
}

TEST(PacketIOStreamThreads, EachIdentifierBecomesRequestedOnce)
{
    CFakePacketStream stream;
    constexpr uint32_t kIds = 500;
    std::atomic<uint32_t> nMarked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (uint32_t n = 0; n < kIds; ++n) {
                if (stream.MarkPacketRequested(n))
                    nMarked.fetch_add(1);
                (void)stream.GetPacketStatus((n * 7) % kIds);
            }
        });
    }
    // Resets and erases race the marks without corrupting the list.
    threads.emplace_back([&] {
        // This thread resets only Received statuses, which no marked entry has, and sets kIds + 1
        // then erases it by setting Unknown. So neither the number of successful marks nor the
        // final entry count can change.
        for (int i = 0; i < 50; ++i) {
            stream.ResetPacketStatus(PacketIOStream::kStatusReceived);
            stream.SetPacketStatus(kIds + 1, PacketIOStream::kStatusReceived);
            stream.SetPacketStatus(kIds + 1, PacketIOStream::kStatusUnknown);
        }
    });
    for (std::thread& thread : threads)
        thread.join();
    // Each of the 500 identifiers is marked by exactly one of the four threads, which shows that
    // the check and the set in MarkPacketRequested happen as one step.
    EXPECT_EQ(nMarked.load(), kIds);
    EXPECT_EQ(stream.GetStatusEntryCount(), kIds);
}

}  // namespace
