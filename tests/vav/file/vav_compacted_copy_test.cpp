// A compacted copy of a version 3 file: the unused space goes, the blocks follow the table in its
// order, the boxes in use after the code stream come along, and the pixels stay. The copy replaces an
// existing file of its name only once it is complete: a failure or a kill leaves that file as it was.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/safe_rewrite.h"
#include "tests/support/fake_packet_stream.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/block_cache_fixture.h"
#include "tests/vav/support/flat_view_reading.h"
#include "vav/file/vav_file.h"

namespace {

using Bytes = std::vector<uint8_t>;
using QRX::test::ReadFileBytes;
using QRX::test::WriteFileBytes;

uint64_t BE(const Bytes& bytes, size_t nAt, int nBytes)
{
    uint64_t nValue = 0;
    for (int i = 0; i < nBytes; ++i)
        nValue = (nValue << 8) | bytes[nAt + size_t(i)];
    return nValue;
}

void PutLE(Bytes& bytes, size_t nAt, uint64_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        bytes[nAt + size_t(i)] = uint8_t(nValue >> (8 * i));
}

// The top-level box of a type: its offset, or npos.
size_t FindTopBox(const Bytes& bytes, const char* pType)
{
    size_t nAt = 0;
    while (nAt + 8 <= bytes.size()) {
        uint64_t nLength = BE(bytes, nAt, 4);
        if (nLength == 1)
            nLength = BE(bytes, nAt + 8, 8);
        if (std::memcmp(&bytes[nAt + 4], pType, 4) == 0)
            return nAt;
        if (nLength < 8)
            break;
        nAt += nLength;
    }
    return std::string::npos;
}

// The file object of a local file, opened for reading.
struct SOpenFile {
    QRX::CFileIOStream stream;
    QRX::VAV::CFile file;
    QRX::CError error;
    explicit SOpenFile(const std::string& path)
    {
        error = stream.Open(QRX::CWideText(path.c_str()), false);
        if (!error.Failed())
            error = file.Open(&stream);
    }
    ~SOpenFile()
    {
        (void)file.Close();
        (void)stream.Close();
    }
};

struct SBlock {
    uint64_t nOffset;
    uint64_t nLength;
};

class VavCompactedCopy : public ::testing::Test {
protected:
    void TearDown() override { QRX::detail::SetRewriteStepHook(nullptr); }

    // A version 3 file with 300 stray bytes between two blocks in the middle of its data, so that the
    // copy has a gap to close; with the fixture's boxes after the code stream.
    std::string FileWithGap(const char* pFixture = "v3_boxes.vav")
    {
        Bytes bytes = ReadFileBytes(QRX::test::DataPath(std::string("vav/") + pFixture));
        const size_t nCodestream = FindTopBox(bytes, "vavc");
        WriteFileBytes(m_Dir / "probe.vav", bytes);
        const std::vector<SBlock> blocks = Blocks(m_Dir / "probe.vav");
        std::remove((m_Dir / "probe.vav").c_str());
        const size_t nMiddle = blocks.size() / 2;
        const uint64_t nGapAt = blocks[nMiddle].nOffset;
        bytes.insert(bytes.begin() + std::ptrdiff_t(nGapAt), 300, 0xEE);
        for (size_t i = nMiddle; i < blocks.size(); ++i)
            PutLE(bytes, m_nFirstEntry + 12 * i, blocks[i].nOffset + 300, 8);
        const uint64_t nLength = BE(bytes, nCodestream + 8, 8) + 300;
        for (int i = 0; i < 8; ++i)
            bytes[nCodestream + 8 + size_t(i)] = uint8_t(nLength >> (56 - 8 * i));
        const std::string path = m_Dir / "gaps.vav";
        WriteFileBytes(path, bytes);
        return path;
    }

    // The blocks as the table of the file says, and where its first entry stands.
    std::vector<SBlock> Blocks(const std::string& path)
    {
        SOpenFile open(path);
        EXPECT_FALSE(open.error.Failed());
        m_nFirstEntry = uint64_t(open.file.GetBlockTablePos()) + 5;
        std::vector<SBlock> blocks(open.file.GetBlockCount());
        for (uint32_t b = 0; b < blocks.size(); ++b)
            EXPECT_TRUE(open.file.GetBlockLocation(b, blocks[b].nLength, blocks[b].nOffset));
        return blocks;
    }

    QRX::CError Compact(const std::string& path, const std::string& output)
    {
        SOpenFile open(path);
        if (open.error.Failed())
            return open.error;
        return open.file.WriteCompactedCopy(QRX::CWideText(output.c_str()));
    }

    std::set<std::string> Entries()
    {
        std::set<std::string> names;
        if (DIR* pDir = ::opendir(m_Dir.Path().c_str())) {
            while (const dirent* pEntry = ::readdir(pDir)) {
                if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0)
                    names.insert(pEntry->d_name);
            }
            ::closedir(pDir);
        }
        return names;
    }

    QRX::test::CScratchDirectory m_Dir;
    QRX::test::vav::CVavToolkit m_Toolkit;
    uint64_t m_nFirstEntry = 0;
};

TEST_F(VavCompactedCopy, TheCopyClosesTheGapsAndKeepsBlocksBoxesAndPixels)
{
    const std::string path = FileWithGap();
    const std::string output = m_Dir / "compact.vav";
    const Bytes source = ReadFileBytes(path);
    const std::vector<SBlock> before = Blocks(path);
    ASSERT_FALSE(Compact(path, output).Failed());

    const Bytes copy = ReadFileBytes(output);
    const std::vector<SBlock> after = Blocks(output);
    ASSERT_EQ(after.size(), before.size());
    // Offsets follow each other from just after the table (12 bytes per entry, one more than blocks).
    const uint64_t nTableEnd = m_nFirstEntry - 1 + 12 * (after.size() + 1);
    uint64_t nNext = nTableEnd;
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(after[i].nOffset, nNext);
        ASSERT_EQ(after[i].nLength, before[i].nLength);
        EXPECT_TRUE(std::equal(copy.begin() + std::ptrdiff_t(after[i].nOffset),
                               copy.begin() + std::ptrdiff_t(after[i].nOffset + after[i].nLength),
                               source.begin() + std::ptrdiff_t(before[i].nOffset)));
        nNext += after[i].nLength;
    }
    // The code stream ends at the last block; the boxes that followed it come next, byte for byte.
    const size_t nCodestream = FindTopBox(copy, "vavc");
    EXPECT_EQ(nCodestream + BE(copy, nCodestream + 8, 8), nNext);
    const size_t nSourceEnd = FindTopBox(source, "vavc") + BE(source, FindTopBox(source, "vavc") + 8, 8);
    EXPECT_EQ(source.size() - nSourceEnd, copy.size() - nNext);
    EXPECT_TRUE(std::equal(copy.begin() + std::ptrdiff_t(nNext), copy.end(),
                           source.begin() + std::ptrdiff_t(nSourceEnd)));
    EXPECT_EQ(copy.size() + 300, source.size());
    EXPECT_EQ(QRX::test::vav::ReadWholeImage(output), QRX::test::vav::ReadWholeImage(path));

    // The used size is what the copy took.
    SOpenFile open(path);
    uint64_t nTotal = 0, nUsed = 0;
    ASSERT_FALSE(open.file.GetUnusedFileSizeInfo(nTotal, nUsed).Failed());
    EXPECT_EQ(nTotal, source.size());
    EXPECT_EQ(nUsed, copy.size());
}

TEST_F(VavCompactedCopy, OlderFilesReportTheirSizeAndStreamedOnesAreRefused)
{
    const std::string path = m_Dir / "v2.vav";
    WriteFileBytes(path, ReadFileBytes(QRX::test::DataPath("vav/v2_plain.vav")));
    {
        SOpenFile open(path);
        uint64_t nTotal = 0, nUsed = 0;
        ASSERT_FALSE(open.file.GetUnusedFileSizeInfo(nTotal, nUsed).Failed());
        EXPECT_EQ(nTotal, ReadFileBytes(path).size());
        EXPECT_EQ(nUsed, nTotal);
        EXPECT_EQ(open.file.WriteCompactedCopy(QRX::CWideText((m_Dir / "out.vav").c_str())).GetCode(),
                  QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    }
    QRX::test::CFakePacketStream stream;
    QRX::test::CTestVavFile streamed;
    streamed.Attach(&stream, QRX::VAV::detail::SBlockTable(), 4);
    uint64_t nTotal = 0, nUsed = 0;
    const QRX::CError error = streamed.GetUnusedFileSizeInfo(nTotal, nUsed);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_VAV);
    EXPECT_EQ(std::u16string(error.GetMessage().c_str()), u"Not supported with zovo");
    EXPECT_EQ(streamed.WriteCompactedCopy(QRX::CWideText((m_Dir / "out.vav").c_str())).GetCode(), QRX_ERROR_VAV);
    EXPECT_EQ(Entries(), std::set<std::string>{"v2.vav"});
}

// Any failure leaves an existing output as it was and no new file behind; the output may not be the
// source itself.
TEST_F(VavCompactedCopy, AFailedCopyLeavesTheOutputAsItWas)
{
    const std::string path = FileWithGap();
    const std::string output = m_Dir / "out.vav";
    const Bytes previous(1000, 'p');
    struct SRow {
        const char* pName;
        const char* pFailStep;  // a step of the replacement that fails, or null
        bool bCutSource;        // the source loses its last blocks after the open
        QRXError eExpected;
    };
    for (const SRow& row : {SRow{"new file", "new file", false, QRX_ERROR_FILE_READ_WRITE},
                            SRow{"sync", "new file fsync", false, QRX_ERROR_FILE_READ_WRITE},
                            SRow{"rename", "rename", false, QRX_ERROR_FILE_READ_WRITE},
                            SRow{"source read", nullptr, true, QRX_ERROR_FILE_READ_WRITE}}) {
        SCOPED_TRACE(row.pName);
        WriteFileBytes(output, previous);
        const Bytes source = ReadFileBytes(path);
        static const char* s_pFailStep;
        s_pFailStep = row.pFailStep;
        SOpenFile open(path);
        ASSERT_FALSE(open.error.Failed());
        if (row.bCutSource) {
            ASSERT_EQ(::truncate(path.c_str(), off_t(source.size() / 2)), 0);
        }
        QRX::detail::SetRewriteStepHook(
            [](const char* pStep) { return s_pFailStep == nullptr || std::strcmp(pStep, s_pFailStep) != 0; });
        EXPECT_EQ(open.file.WriteCompactedCopy(QRX::CWideText(output.c_str())).GetCode(), row.eExpected);
        QRX::detail::SetRewriteStepHook(nullptr);
        EXPECT_EQ(ReadFileBytes(output), previous);
        EXPECT_EQ(Entries(), (std::set<std::string>{"gaps.vav", "out.vav"}));
        WriteFileBytes(path, source);
    }
    const std::string link = m_Dir / "link.vav";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    for (const std::string& same : {path, link}) {
        const Bytes source = ReadFileBytes(path);
        EXPECT_EQ(Compact(path, same).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ReadFileBytes(path), source);
    }
}

// The kill test: the copying process dies at every step of the replacement and in the middle of the
// copy; the output is then the old file or the whole copy, never anything between.
int g_nKillAt = 0;
int g_nSteps = 0;

TEST_F(VavCompactedCopy, AKilledCopyLeavesTheOldOutputOrTheWholeCopy)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string path = FileWithGap();
    const std::string output = m_Dir / "out.vav";
    const Bytes previous(1000, 'p');
    WriteFileBytes(output, previous);
    static bool s_bCounting;
    s_bCounting = true;
    g_nSteps = 0;
    QRX::detail::SetRewriteStepHook([](const char*) {
        if (++g_nSteps == g_nKillAt && !s_bCounting)
            ::raise(SIGKILL);
        return true;
    });
    ASSERT_FALSE(Compact(path, output).Failed());
    const Bytes copy = ReadFileBytes(output);
    const int nSteps = g_nSteps;
    s_bCounting = false;

    for (g_nKillAt = 0; g_nKillAt <= nSteps; ++g_nKillAt) {
        SCOPED_TRACE(g_nKillAt);
        WriteFileBytes(output, previous);
        EXPECT_EXIT(
            {
                g_nSteps = 0;
                SOpenFile open(path);
                // Step 0: in the middle of the copy, at its first progress call.
                (void)open.file.WriteCompactedCopy(QRX::CWideText(output.c_str()), [](double, double) {
                    if (g_nKillAt == 0)
                        ::raise(SIGKILL);
                });
                ::raise(SIGKILL);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        const Bytes now = ReadFileBytes(output);
        EXPECT_TRUE(now == previous || now == copy);
        std::set<std::string> names = Entries();
        names.erase("gaps.vav");
        names.erase("out.vav");
        EXPECT_LE(names.size(), 1u);
        for (const std::string& name : names) {
            EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
            std::remove((m_Dir / name).c_str());
        }
    }
}

}  // namespace
