/*
 * Tests named shared memory segments reached through file descriptors. It covers name checks,
 * creation that reports whether this call created the segment, owner-only mode, length and resize,
 * positioned reads and writes, locking, mapping and unlinking. The segment name carries the
 * process id so that concurrent test runs use different segments.
 */
#include "platform/shared_memory_segment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using namespace QRX::platform;

// A name is accepted only when it is non-empty, at most 253 bytes long, and free of '/' and NUL.
TEST(SharedSegmentName, AcceptsOnlyNamesTheSystemTakes)
{
    struct Case {
        std::string sName;
        bool bValid;
    };
    const Case cases[] = {
        {"plain", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"a/b", false},
        {"/a", false},
        {std::string("a\0b", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSharedSegmentName(c.sName), c.bValid) << c.sName.size() << " " << c.sName.c_str();
}

TEST(SharedSegment, CreatesOnceOwnerOnlyAndSharesContent)
{
    const std::string sName = "qrx_test_segment_" + std::to_string(::getpid());
    // With the umask cleared, a resulting mode of 0600 shows the open sets the mode itself rather
    // than relying on the caller's mask.
    const mode_t oldMask = ::umask(0);  // the mode does not depend on the umask
    bool bCreated = false;
    const int nFirst = OpenSharedSegment(sName, &bCreated);
    ::umask(oldMask);
    ASSERT_GE(nFirst, 0);
    EXPECT_TRUE(bCreated);
    struct stat status {};
    ASSERT_EQ(::fstat(nFirst, &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    EXPECT_EQ(SharedSegmentLength(nFirst), 0u);
    ASSERT_TRUE(ResizeSharedSegment(nFirst, 4096));
    EXPECT_EQ(SharedSegmentLength(nFirst), 4096u);
    EXPECT_TRUE(WriteSharedSegment(nFirst, "abc", 3, 10));

    // A second open of the same name reaches the existing segment and reports bCreated false. It
    // sees the bytes written through the first descriptor.
    const int nSecond = OpenSharedSegment(sName, &bCreated);
    ASSERT_GE(nSecond, 0);
    EXPECT_FALSE(bCreated);
    EXPECT_TRUE(LockSharedSegment(nSecond));
    char buffer[4] = {};
    EXPECT_TRUE(ReadSharedSegment(nSecond, buffer, 3, 10));
    EXPECT_STREQ(buffer, "abc");
    // Offset 4095 plus three bytes ends at 4098, beyond the 4096-byte length, so the read fails
    // rather than returning short.
    EXPECT_FALSE(ReadSharedSegment(nSecond, buffer, 3, 4095));  // runs past the end
    UnlockSharedSegment(nSecond);

    void* pView = MapSharedSegment(nSecond, 4096);
    ASSERT_NE(pView, nullptr);
    EXPECT_EQ(std::memcmp(static_cast<char*>(pView) + 10, "abc", 3), 0);
    UnmapSharedSegment(pView, 4096);
    // A zero-length map is refused, and so is a resize to the largest uint64_t.
    EXPECT_EQ(MapSharedSegment(nSecond, 0), nullptr);
    EXPECT_FALSE(ResizeSharedSegment(nSecond, ~uint64_t{0}));

    CloseSharedSegment(nSecond);
    CloseSharedSegment(nFirst);
    EXPECT_TRUE(UnlinkSharedSegment(sName));
    // The name was removed by the first unlink, so the second one fails.
    EXPECT_FALSE(UnlinkSharedSegment(sName));
    EXPECT_LT(OpenSharedSegment("a/b", &bCreated), 0);
}

}  // namespace
