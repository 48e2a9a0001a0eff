#include "runtime/shared_memory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Names unique to this process and call, so that parallel runs never meet.
std::string UniqueName(const char* pszTag)
{
    static std::atomic<int> nNext{0};
    return "qrx_test_" + std::to_string(::getpid()) + "_" + pszTag + "_" + std::to_string(nNext++);
}

bool SegmentExists(const std::string& sName)
{
    const int nDescriptor = ::shm_open(("/" + sName).c_str(), O_RDONLY, 0);
    if (nDescriptor < 0)
        return false;
    ::close(nDescriptor);
    return true;
}

mode_t SegmentMode(const std::string& sName)
{
    const int nDescriptor = ::shm_open(("/" + sName).c_str(), O_RDONLY, 0);
    if (nDescriptor < 0)
        return 0;
    struct stat status {};
    ::fstat(nDescriptor, &status);
    ::close(nDescriptor);
    return status.st_mode & 07777;
}

bool BlockExists(const std::string& sName)
{
    return SegmentExists(sName) || SegmentExists(sName + "SIZE");
}

// Runs the body in a child process and returns its exit code (the body's result), or -1 when it
// did not exit normally. The child leaves without running exit handlers.
int RunInChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(body());
    int nStatus = 0;
    if (child < 0 || ::waitpid(child, &nStatus, 0) != child || !WIFEXITED(nStatus))
        return -1;
    return WEXITSTATUS(nStatus);
}

// A one-way signal between two processes.
class CSignal {
public:
    CSignal() { EXPECT_EQ(::pipe(m_aEnds), 0); }
    ~CSignal()
    {
        ::close(m_aEnds[0]);
        ::close(m_aEnds[1]);
    }
    void Raise() { EXPECT_EQ(::write(m_aEnds[1], "x", 1), 1); }
    bool Await()
    {
        char c;
        return ::read(m_aEnds[0], &c, 1) == 1;
    }

private:
    int m_aEnds[2] = {-1, -1};
};

TEST(SharedMemory, BadNamesAndSizesGiveNull)
{
    const std::string sLongest(249, 'n');  // 249 + "SIZE" is the longest name the system takes
    struct Case {
        const char* pszWhat;
        const char* pszName;
        uint64_t nSize;
    };
    const std::string sTooLong = sLongest + "x";
    const Case cases[] = {
        {"null name", nullptr, 16},
        {"empty name", "", 16},
        {"slash inside", "qrx_test/inner", 16},
        {"leading slash", "/qrx_test_lead", 16},
        {"too long with the suffix", sTooLong.c_str(), 16},
        {"size 0", "qrx_test_size_zero", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QRXSharedMemoryOpen(c.nSize, false, c.pszName), nullptr) << c.pszWhat;
        if (c.pszName && *c.pszName && !std::strchr(c.pszName, '/') && std::strlen(c.pszName) < 250) {
            EXPECT_FALSE(BlockExists(c.pszName)) << c.pszWhat << ": a failed open leaves nothing";
        }
    }

    // The longest acceptable name works.
    const std::string sName = sLongest.substr(0, 200) + std::to_string(::getpid());
    QRXSharedMemory* pMemory = QRXSharedMemoryOpen(8, false, sName.c_str());
    ASSERT_NE(pMemory, nullptr);
    QRXSharedMemoryClose(pMemory);
    QRXSharedMemoryClose(nullptr);
}

TEST(SharedMemory, ANewBlockIsZeroFilledAndOwnerOnly)
{
    const std::string sName = UniqueName("new");
    QRXSharedMemory* pMemory = QRXSharedMemoryOpen(100000, true, sName.c_str());
    ASSERT_NE(pMemory, nullptr);
    EXPECT_EQ(pMemory->nSize, 100000u);
    ASSERT_NE(pMemory->pData, nullptr);
    const auto* pBytes = static_cast<const unsigned char*>(pMemory->pData);
    size_t nNonZero = 0;
    for (size_t i = 0; i < pMemory->nSize; ++i)
        nNonZero += pBytes[i] != 0;
    EXPECT_EQ(nNonZero, 0u);

    EXPECT_EQ(SegmentMode(sName), 0600u);
    EXPECT_EQ(SegmentMode(sName + "SIZE"), 0600u);
    QRXSharedMemoryClose(pMemory);
    EXPECT_FALSE(BlockExists(sName));
}

TEST(SharedMemory, ASecondOpenSharesTheBlockAtTheCreatorsSize)
{
    const std::string sName = UniqueName("twice");
    QRXSharedMemory* pFirst = QRXSharedMemoryOpen(4096, false, sName.c_str());
    ASSERT_NE(pFirst, nullptr);
    std::memcpy(pFirst->pData, "shared", 7);

    EXPECT_EQ(QRXSharedMemoryOpen(4096, true, sName.c_str()), nullptr);  // exclusive: the block exists
    QRXSharedMemory* pSecond = QRXSharedMemoryOpen(1 << 20, false, sName.c_str());
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(pSecond->nSize, 4096u);
    EXPECT_STREQ(static_cast<const char*>(pSecond->pData), "shared");
    static_cast<char*>(pSecond->pData)[0] = 'S';
    EXPECT_EQ(static_cast<const char*>(pFirst->pData)[0], 'S');

    QRXSharedMemoryClose(pFirst);
    EXPECT_TRUE(SegmentExists(sName));  // still open once
    EXPECT_TRUE(SegmentExists(sName + "SIZE"));
    QRXSharedMemoryClose(pSecond);
    EXPECT_FALSE(BlockExists(sName));

    // Gone for good: the next open makes a new block at its own size.
    QRXSharedMemory* pThird = QRXSharedMemoryOpen(64, true, sName.c_str());
    ASSERT_NE(pThird, nullptr);
    EXPECT_EQ(pThird->nSize, 64u);
    EXPECT_EQ(static_cast<const char*>(pThird->pData)[0], '\0');
    QRXSharedMemoryClose(pThird);
}

TEST(SharedMemory, AnotherProcessSeesTheCreatorsBlock)
{
    const std::string sName = UniqueName("cross");
    QRXSharedMemory* pMemory = QRXSharedMemoryOpen(512, false, sName.c_str());
    ASSERT_NE(pMemory, nullptr);
    std::memcpy(pMemory->pData, "from parent", 12);

    // 1: the exclusive open failed as it should; 2: the shared open failed; 3: wrong size or data.
    const int nResult = RunInChild([&sName] {
        if (QRXSharedMemoryOpen(512, true, sName.c_str()) != nullptr)
            return 1;
        QRXSharedMemory* pChild = QRXSharedMemoryOpen(8, false, sName.c_str());
        if (!pChild)
            return 2;
        if (pChild->nSize != 512 || std::strcmp(static_cast<const char*>(pChild->pData), "from parent") != 0)
            return 3;
        std::memcpy(pChild->pData, "from child", 11);
        QRXSharedMemoryClose(pChild);
        return 0;
    });
    EXPECT_EQ(nResult, 0);
    EXPECT_STREQ(static_cast<const char*>(pMemory->pData), "from child");
    EXPECT_TRUE(SegmentExists(sName));  // the child's close was not the last
    QRXSharedMemoryClose(pMemory);
    EXPECT_FALSE(BlockExists(sName));
}

TEST(SharedMemory, TheLastCloseInAnyProcessRemovesTheNames)
{
    const std::string sName = UniqueName("last");
    QRXSharedMemory* pMemory = QRXSharedMemoryOpen(256, false, sName.c_str());
    ASSERT_NE(pMemory, nullptr);

    CSignal childOpened;
    CSignal parentClosed;
    const pid_t child = ::fork();
    if (child == 0) {
        QRXSharedMemory* pChild = QRXSharedMemoryOpen(256, false, sName.c_str());
        childOpened.Raise();
        if (!pChild || !parentClosed.Await())
            ::_exit(1);
        QRXSharedMemoryClose(pChild);
        ::_exit(BlockExists(sName) ? 2 : 0);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(childOpened.Await());
    QRXSharedMemoryClose(pMemory);
    const bool bStillThere = SegmentExists(sName) && SegmentExists(sName + "SIZE");
    parentClosed.Raise();
    int nStatus = 0;
    ASSERT_EQ(::waitpid(child, &nStatus, 0), child);
    EXPECT_TRUE(bStillThere);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), 0);
    EXPECT_FALSE(BlockExists(sName));
}

TEST(SharedMemory, ALeftoverDataSegmentCountsAsAnExistingBlock)
{
    // A crashed process can leave the data segment behind without its size segment.
    const std::string sName = UniqueName("leftover");
    const int nDescriptor = ::shm_open(("/" + sName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(nDescriptor, 0);
    ::close(nDescriptor);

    EXPECT_EQ(QRXSharedMemoryOpen(128, true, sName.c_str()), nullptr);
    EXPECT_FALSE(SegmentExists(sName + "SIZE"));  // the refused open took its own segment away

    // A shared open adopts it, grown to the size, and the last close removes it.
    QRXSharedMemory* pMemory = QRXSharedMemoryOpen(128, false, sName.c_str());
    ASSERT_NE(pMemory, nullptr);
    static_cast<char*>(pMemory->pData)[127] = 1;  // mapped in full
    QRXSharedMemoryClose(pMemory);
    EXPECT_FALSE(BlockExists(sName));
}

TEST(SharedMemory, ABlockWhoseCreatorNeverFinishedIsNotJoined)
{
    // The size segment of a creator that died before it counted itself in: size set, count 0.
    const std::string sName = UniqueName("unfinished");
    const int nDescriptor = ::shm_open(("/" + sName + "SIZE").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(nDescriptor, 0);
    const uint64_t header[2] = {4096, 0};
    ASSERT_EQ(::pwrite(nDescriptor, header, sizeof(header), 0), static_cast<ssize_t>(sizeof(header)));
    ::close(nDescriptor);

    EXPECT_EQ(QRXSharedMemoryOpen(4096, false, sName.c_str()), nullptr);
    EXPECT_FALSE(SegmentExists(sName));
    ::shm_unlink(("/" + sName).c_str());
    ::shm_unlink(("/" + sName + "SIZE").c_str());
}

}  // namespace
