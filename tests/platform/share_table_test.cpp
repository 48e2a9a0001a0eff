/*
 * Tests a table of opens keyed by FileIdentity. AcquireShare returns a nonzero ticket only when
 * the new access fits the sharing of the open already held, and that open's access fits the new
 * sharing. WouldRefuseShare predicts the outcome without recording an open, and ReleaseShare drops
 * a ticket.
 */
#include "platform/share_table.h"

#include <gtest/gtest.h>

namespace {

using namespace QRX::platform;

TEST(ShareTable, ChecksAccessAgainstSharingBothWays)
{
    struct Case {
        const char* pszName;
        uint32_t nFirstAccess, nFirstSharing, nSecondAccess, nSecondSharing;
        bool bRefused;
    };
    const uint32_t r = kShareRead;
    const uint32_t rw = kShareRead | kShareWrite;
    const Case cases[] = {
        {"readers sharing reading", r, r, r, r, false},
        {"new writer against read sharing", r, r, rw, rw, true},
        {"new reader whose sharing excludes the open writer", rw, rw, r, r, true},
        {"writer and reader sharing everything", rw, rw, r, rw, false},
        {"open writer sharing reading only", rw, r, r, rw, false},
        {"two writers, one not sharing writing", rw, rw, rw, r, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const FileIdentity file{7, 42};
        const ShareTicket first = AcquireShare(file, c.nFirstAccess, c.nFirstSharing);
        ASSERT_NE(first, 0u);
        EXPECT_EQ(WouldRefuseShare(file, c.nSecondAccess, c.nSecondSharing), c.bRefused);
        // A refused open yields ticket 0, and releasing 0 has no effect, so both releases can run
        // in every case.
        const ShareTicket second = AcquireShare(file, c.nSecondAccess, c.nSecondSharing);
        EXPECT_EQ(second == 0, c.bRefused);
        ReleaseShare(second);
        ReleaseShare(first);
    }
}

// A conflict needs both identity fields equal: {1,2} and {2,1} are granted while {1,1} is held by
// a reader sharing only reading. Once that reader is released, the same writer that was refused on
// {1,1} is granted.
TEST(ShareTable, OtherFilesAndReleasedOpensDoNotConflict)
{
    const ShareTicket reader = AcquireShare({1, 1}, kShareRead, kShareRead);
    ASSERT_NE(reader, 0u);
    const ShareTicket otherInode = AcquireShare({1, 2}, kShareRead | kShareWrite, kShareRead);
    const ShareTicket otherDevice = AcquireShare({2, 1}, kShareRead | kShareWrite, kShareRead);
    EXPECT_NE(otherInode, 0u);
    EXPECT_NE(otherDevice, 0u);
    EXPECT_EQ(AcquireShare({1, 1}, kShareRead | kShareWrite, kShareRead), 0u);
    ReleaseShare(reader);
    ReleaseShare(reader);  // a second release is ignored
    ReleaseShare(0);
    const ShareTicket writer = AcquireShare({1, 1}, kShareRead | kShareWrite, kShareRead);
    EXPECT_NE(writer, 0u);
    for (ShareTicket ticket : {otherInode, otherDevice, writer})
        ReleaseShare(ticket);
}

}  // namespace
