/*
 * Checks the single-thread rules of the packet status table on CFakePacketStream, plus its basic
 * stream behaviour. A missing identifier reads as unknown, setting unknown erases the entry,
 * MarkPacketRequested succeeds only from unknown, and ResetPacketStatus turns one status back to
 * unknown while keeping the entries. Also covers the recursive delivery mutex and the base class's
 * default answers.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_packet_stream.h"

namespace {

using QRX::CPacketId;
using QRX::SDK::PacketIOStream;
using QRX::test::CFakePacketStream;

constexpr uint32_t kUnknown = PacketIOStream::kStatusUnknown;
constexpr uint32_t kRequested = PacketIOStream::kStatusRequested;
constexpr uint32_t kReceived = PacketIOStream::kStatusReceived;

TEST(PacketIOStream, IsAPacketStreamOverMemory)
{
    CFakePacketStream stream;
    EXPECT_TRUE(stream.IsPacketStream());
    EXPECT_TRUE(stream.IsSeekable());
    uint8_t header[] = {1, 2, 3};
    ASSERT_FALSE(stream.OpenBuffer(header, sizeof(header), false, false, QRX::CWideText(u"h")).Failed());
    uint8_t read[3] = {};
    ASSERT_TRUE(stream.Read(read, 3));
    EXPECT_EQ(read[2], 3);
}

TEST(PacketIOStream, UnknownIdentifierReadsZeroAndMakesNoEntry)
{
    CFakePacketStream stream;
    EXPECT_EQ(stream.GetPacketStatus(7), kUnknown);
    EXPECT_EQ(stream.GetStatusEntryCount(), 0u);
    // Setting Unknown on an absent identifier creates no entry.
    stream.SetPacketStatus(7, kUnknown);
    EXPECT_EQ(stream.GetStatusEntryCount(), 0u);
}

TEST(PacketIOStream, SettingZeroErasesTheEntry)
{
    CFakePacketStream stream;
    stream.SetPacketStatus(7, kReceived);
    stream.SetPacketStatus(8, kRequested);
    EXPECT_EQ(stream.GetStatusEntryCount(), 2u);
    EXPECT_EQ(stream.GetPacketStatus(7), kReceived);
    stream.SetPacketStatus(7, kUnknown);
    EXPECT_EQ(stream.GetStatusEntryCount(), 1u);
    EXPECT_EQ(stream.GetPacketStatus(7), kUnknown);
    EXPECT_EQ(stream.GetPacketStatus(8), kRequested);
}

TEST(PacketIOStream, MarkRequestedOnlyFromZero)
{
    struct SCase {
        const char* name;
        int64_t nBefore;  // -1: no entry
        bool bExpected;
        uint32_t nAfter;
    };
    // An nBefore of -1 means no entry. The "reset to zero" case is built by setting Requested and
    // then resetting Requested, so the entry exists with an Unknown status. Every case ends with
    // exactly one entry.
    const SCase cases[] = {
        {"new identifier", -1, true, kRequested},
        {"reset to zero", kUnknown, true, kRequested},
        {"already requested", kRequested, false, kRequested},
        {"already received", kReceived, false, kReceived},
    };
    for (const SCase& c : cases) {
        CFakePacketStream stream;
        if (c.nBefore == kUnknown) {
            stream.SetPacketStatus(5, kRequested);
            stream.ResetPacketStatus(kRequested);
        } else if (c.nBefore > 0) {
            stream.SetPacketStatus(5, static_cast<uint32_t>(c.nBefore));
        }
        EXPECT_EQ(stream.MarkPacketRequested(5), c.bExpected) << c.name;
        EXPECT_EQ(stream.GetPacketStatus(5), c.nAfter) << c.name;
        EXPECT_EQ(stream.GetStatusEntryCount(), 1u) << c.name;
    }
}

TEST(PacketIOStream, ResetTouchesOnlyTheGivenStatus)
{
    CFakePacketStream stream;
    for (uint32_t n = 0; n < 100; ++n)
        stream.SetPacketStatus(n, n % 3 == 0 ? kReceived : kRequested);
    stream.ResetPacketStatus(kRequested);
    // Only the status changes, not the entries. The 34 identifiers with n % 3 == 0 stay Received
    // and the rest read Unknown, so a mark succeeds for exactly those.
    EXPECT_EQ(stream.GetStatusEntryCount(), 100u);  // the entries stay
    for (uint32_t n = 0; n < 100; ++n) {
        const uint32_t nExpected = n % 3 == 0 ? kReceived : kUnknown;
        EXPECT_EQ(stream.GetPacketStatus(n), nExpected) << n;
        EXPECT_EQ(stream.MarkPacketRequested(n), nExpected == kUnknown) << n;
    }
}

TEST(PacketIOStream, DeliveryMutexIsRecursiveAndExcludesOthers)
{
    CFakePacketStream stream;
    {
        // The holder takes the delivery mutex. A TryLock from the same thread succeeds because it
        // is recursive and needs its own Unlock, while a try from another thread fails until the
        // holder's scope ends.
        QRX::SDK::CPacketRequestLock hold(stream);
        EXPECT_TRUE(stream.TryLock());
        stream.Unlock();
        bool bOtherGotIt = true;
        std::thread other([&] { bOtherGotIt = stream.TryLock(); });
        other.join();
        EXPECT_FALSE(bOtherGotIt);
    }
    std::thread other([&] {
        ASSERT_TRUE(stream.TryLock());
        stream.Unlock();
    });
    other.join();
}

TEST(PacketIOStream, BaseAnswersForOutsideCallers)
{
    CFakePacketStream stream;
    // Calls go through the base reference, so the base class answers: no polling, protocol version
    // 2, and RPC data unsupported with the out pointer left null.
    QRX::SDK::PacketIOStream& base = stream;
    EXPECT_FALSE(base.IsPolling());
    EXPECT_EQ(base.GetProtocolVersion(), 2);
    QRXRPCData* pRpc = nullptr;
    EXPECT_EQ(base.GetRPCData(pRpc).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    EXPECT_EQ(pRpc, nullptr);
}

}  // namespace
