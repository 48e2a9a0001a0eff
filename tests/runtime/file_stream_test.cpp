/*
 * Tests CFileIOStream against real files in a scratch directory: opening and creating, sizes,
 * seeks, whole, partial and offset reads, clones, write errors, resizing, file times and
 * byte-range locks. Failed operations leave a code in GetError, and the cases show a later success
 * clearing it to QRX_ERROR_NONE. The last cases check the stream's output against system tools and
 * a forked child process, skipping when a tool is missing or the file system refuses.
 */
#include "runtime/file_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/runtime/stream_test_files.h"

namespace {

using QRX::CFileIOStream;
using QRX::test::streams::Bytes;
using QRX::test::streams::CommandOutput;
using QRX::test::streams::CStreamScratch;
using QRX::test::streams::Sequence;

class FileStreamTest : public testing::Test {
protected:
    // Wide names are passed to the stream and Path names to system calls and tools, for the same
    // scratch file.
    CStreamScratch m_Scratch;
};

TEST_F(FileStreamTest, OpeningAMissingFileFails)
{
    CFileIOStream stream;
    // The failed open reports FILE_OPEN_FAILED both as its result and in GetError, and leaves the
    // stream without a name, at position 0 and unreadable.
    EXPECT_EQ(stream.Open(m_Scratch.Wide("missing"), false).GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(stream.GetName().Length(), 0u);
    EXPECT_EQ(stream.Tell(), 0);
    uint8_t n = 0;
    EXPECT_FALSE(stream.ReadMSB(n));
}

TEST_F(FileStreamTest, OpenForWritingEmptiesOpenExKeeps)
{
    m_Scratch.Write("kept", {1, 2, 3, 4});
    m_Scratch.Write("emptied", {1, 2, 3, 4});

    CFileIOStream keep;
    // Opening through OpenEx for writing keeps the existing bytes and starts at 0, so the one-byte
    // write replaces only the first.
    ASSERT_FALSE(keep.OpenEx(m_Scratch.Wide("kept"), true, false, false).Failed());
    EXPECT_TRUE(keep.IsWrite());
    EXPECT_EQ(keep.Tell(), 0);
    EXPECT_EQ(keep.Size(), 4);
    ASSERT_TRUE(keep.WriteMSB(uint8_t{9}));
    EXPECT_FALSE(keep.Close().Failed());
    EXPECT_EQ(m_Scratch.Read("kept"), (Bytes{9, 2, 3, 4}));

    CFileIOStream empty;
    // Open for writing empties the file, so the size is 0 before anything is written.
    ASSERT_FALSE(empty.Open(m_Scratch.Wide("emptied"), true).Failed());
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_FALSE(empty.Close().Failed());
    EXPECT_TRUE(m_Scratch.Read("emptied").empty());

    // OpenEx for writing creates a missing file; for reading it does not.
    CFileIOStream create;
    EXPECT_FALSE(create.OpenEx(m_Scratch.Wide("new"), true, false, true).Failed());
    CFileIOStream read;
    EXPECT_TRUE(read.OpenEx(m_Scratch.Wide("other"), false, false, false).Failed());
}

TEST_F(FileStreamTest, SizeFollowsWritesAndWriteModeSeeks)
{
    CFileIOStream writer;
    ASSERT_FALSE(writer.Open(m_Scratch.Wide("f"), true).Failed());
    ASSERT_TRUE(writer.WriteMSB(uint32_t{0x01020304}));
    EXPECT_EQ(writer.Size(), 4);
    ASSERT_TRUE(writer.Seek(2, 0));
    // Writing four bytes at 2 extends the file from 4 to 6 bytes: 01 02 05 06 07 08.
    ASSERT_TRUE(writer.WriteMSB(uint32_t{0x05060708}));  // past the end from inside
    EXPECT_EQ(writer.Size(), 6);
    ASSERT_TRUE(writer.Seek(100, 0));
    // In write mode a seek past the end counts as size, 100 here, although nothing has been
    // written there.
    EXPECT_EQ(writer.Size(), 100);
    EXPECT_TRUE(writer.Seek(0, 2));
    EXPECT_EQ(writer.Tell(), 6);  // the file itself has 6 bytes until something is written out there
    EXPECT_FALSE(writer.Close().Failed());

    CFileIOStream reader;
    ASSERT_FALSE(reader.Open(m_Scratch.Wide("f"), false).Failed());
    EXPECT_EQ(reader.Size(), 6);
    // A reader may seek past the end as well, but its Size stays the file's 6, and the last two
    // bytes read as 0x0708.
    ASSERT_TRUE(reader.Seek(100, 0));
    EXPECT_EQ(reader.Tell(), 100);
    EXPECT_EQ(reader.Size(), 6);
    ASSERT_TRUE(reader.Seek(-2, 2));
    uint16_t n = 0;
    ASSERT_TRUE(reader.ReadMSB(n));
    EXPECT_EQ(n, 0x0708);
}

TEST_F(FileStreamTest, FailedSeekLeavesTellZeroAndSize)
{
    m_Scratch.Write("f", Sequence(10));
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), false).Failed());
    ASSERT_TRUE(stream.Seek(4, 0));
    // A seek before the start fails, sets FILE_READ_WRITE and moves the position to 0, not back to
    // 4.
    EXPECT_FALSE(stream.Seek(-5, 0));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(stream.Tell(), 0);
    EXPECT_EQ(stream.Size(), 10);
    EXPECT_FALSE(stream.Seek(1, 7));  // no such origin
    // A later seek recovers and clears the error.
    ASSERT_TRUE(stream.Seek(3, 0));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_NONE);
    uint8_t n = 0;
    ASSERT_TRUE(stream.ReadMSB(n));
    EXPECT_EQ(n, 3);
}

TEST_F(FileStreamTest, SeekShortcutsSucceed)
{
    m_Scratch.Write("f", Sequence(10));
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), false).Failed());
    ASSERT_TRUE(stream.Seek(4, 0));
    // A relative seek by 0 and an absolute seek to the current position both succeed without
    // moving.
    EXPECT_TRUE(stream.Seek(0, 1));
    EXPECT_TRUE(stream.Seek(4, 0));
    EXPECT_TRUE(stream.Seek(2, 1));
    EXPECT_EQ(stream.Tell(), 6);
}

TEST_F(FileStreamTest, ReadPartialAtTheEnd)
{
    m_Scratch.Write("f", Sequence(10));
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), false).Failed());
    ASSERT_TRUE(stream.Seek(7, 0));
    uint8_t buffer[8] = {};
    uint32_t nRead = 99;
    // Reading 8 at 7 of 10 bytes succeeds with the 3 available and sets nRead to 3; a read at the
    // end fails with nRead 0 and FILE_IO_ERROR.
    EXPECT_TRUE(stream.ReadPartial(buffer, 8, nRead));
    EXPECT_EQ(nRead, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(stream.Tell(), 10);
    EXPECT_FALSE(stream.ReadPartial(buffer, 8, nRead));
    EXPECT_EQ(nRead, 0u);
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
}

TEST_F(FileStreamTest, ShortReadKeepsHandleAndPositionTogether)
{
    m_Scratch.Write("f", Sequence(10));
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), false).Failed());
    ASSERT_TRUE(stream.Seek(6, 0));
    uint8_t buffer[8] = {};
    // A read that cannot be filled fails as a whole, reporting FILE_IO_ERROR and leaving Tell at 6
    // rather than at the end.
    EXPECT_FALSE(stream.Read(buffer, 8));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(stream.Tell(), 6);
    // A seek to the unchanged position takes the shortcut; the read must still start at 6.
    ASSERT_TRUE(stream.Seek(6, 0));
    ASSERT_TRUE(stream.Read(buffer, 4));
    EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{6, 7, 8, 9}));

    // A null buffer is refused with INVALID_PARAMETER.
    EXPECT_FALSE(stream.Read(nullptr, 1));
    EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_INVALID_PARAMETER);
}

TEST_F(FileStreamTest, ReadAtDoesNotMove)
{
    m_Scratch.Write("f", Sequence(10));
    // The same checks run on a reader and on a writer: ReadAt reads bytes 5 to 7 without moving
    // from 2, a range past the end fails with FILE_IO_ERROR, and a negative offset fails.
    for (bool bWrite : {false, true}) {
        CFileIOStream stream;
        ASSERT_FALSE(stream.OpenEx(m_Scratch.Wide("f"), bWrite, false, false).Failed());
        ASSERT_TRUE(stream.Seek(2, 0));
        uint8_t buffer[3] = {};
        ASSERT_TRUE(stream.ReadAt(5, buffer, 3));
        EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{5, 6, 7}));
        EXPECT_EQ(stream.Tell(), 2);
        uint8_t n = 0;
        ASSERT_TRUE(stream.ReadMSB(n));
        EXPECT_EQ(n, 2);
        EXPECT_FALSE(stream.ReadAt(8, buffer, 3));
        EXPECT_EQ(stream.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
        EXPECT_FALSE(stream.ReadAt(-1, buffer, 1));
    }
}

TEST_F(FileStreamTest, CloneOfAWriteStreamKeepsTheContents)
{
    CFileIOStream writer;
    // The clone opens the file anew: it starts at 0, yet reads the five bytes the writer already
    // wrote, which the file on disk also holds.
    ASSERT_FALSE(writer.OpenEx(m_Scratch.Wide("f"), true, true, true).Failed());
    ASSERT_TRUE(writer.Write(Sequence(5).data(), 5));

    std::unique_ptr<QRX::CIOStream> clone = writer.Clone();
    ASSERT_TRUE(clone);
    EXPECT_TRUE(clone->IsWrite());
    EXPECT_EQ(clone->Size(), 5);
    EXPECT_EQ(clone->Tell(), 0);
    uint8_t buffer[5] = {};
    ASSERT_TRUE(clone->Read(buffer, 5));
    EXPECT_EQ(Bytes(buffer, buffer + 5), Sequence(5));
    EXPECT_EQ(m_Scratch.Read("f"), Sequence(5));
}

TEST_F(FileStreamTest, CloneThatCannotOpenIsNull)
{
    // Without share-write the open handle refuses a second writer.
    CFileIOStream writer;
    ASSERT_FALSE(writer.Open(m_Scratch.Wide("f"), true).Failed());
    ASSERT_TRUE(writer.WriteMSB(uint8_t{1}));
    EXPECT_EQ(writer.Clone(), nullptr);

    CFileIOStream closed;
    // A stream that was never opened has nothing to clone.
    EXPECT_EQ(closed.Clone(), nullptr);

    // A reader clones into a reader of its own position.
    m_Scratch.Write("r", Sequence(4));
    CFileIOStream reader;
    ASSERT_FALSE(reader.Open(m_Scratch.Wide("r"), false).Failed());
    ASSERT_TRUE(reader.Seek(3, 0));
    std::unique_ptr<QRX::CIOStream> clone = reader.Clone();
    ASSERT_TRUE(clone);
    EXPECT_FALSE(clone->IsWrite());
    // The clone starts at 0, not at the original's position 3.
    EXPECT_EQ(clone->Tell(), 0);
}

TEST_F(FileStreamTest, WriteErrorsAreReportedAndSuccessClearsThem)
{
    m_Scratch.Write("f", Sequence(4));
    CFileIOStream reader;
    ASSERT_FALSE(reader.Open(m_Scratch.Wide("f"), false).Failed());
    EXPECT_FALSE(reader.WriteMSB(uint16_t{1}));  // the descriptor is read-only
    EXPECT_EQ(reader.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(reader.Tell(), 0);

    CFileIOStream writer;
    ASSERT_FALSE(writer.OpenEx(m_Scratch.Wide("g"), true, true, false).Failed());
    EXPECT_FALSE(writer.Write(nullptr, 1));
    EXPECT_EQ(writer.GetError().GetCode(), QRX_ERROR_INVALID_PARAMETER);
    // A successful write clears the INVALID_PARAMETER left by the null-buffer call, and Flush
    // leaves it clear.
    EXPECT_TRUE(writer.WriteMSB(uint16_t{1}));
    EXPECT_EQ(writer.GetError().GetCode(), QRX_ERROR_NONE);
    writer.Flush();
    EXPECT_EQ(writer.GetError().GetCode(), QRX_ERROR_NONE);
}

TEST_F(FileStreamTest, SetFileSizeKeepsThePosition)
{
    CFileIOStream stream;
    ASSERT_FALSE(stream.OpenEx(m_Scratch.Wide("f"), true, true, false).Failed());
    ASSERT_TRUE(stream.Write(Sequence(8).data(), 8));
    ASSERT_TRUE(stream.Seek(2, 0));
    // Growing to 100 and then cutting to 4 both keep the position at 2, so the 0xAA write lands on
    // byte 2 and survives the cut.
    ASSERT_TRUE(stream.SetFileSize(100));
    EXPECT_EQ(stream.Size(), 100);
    EXPECT_EQ(stream.Tell(), 2);
    ASSERT_TRUE(stream.WriteMSB(uint8_t{0xAA}));
    ASSERT_TRUE(stream.SetFileSize(4));
    EXPECT_EQ(stream.Size(), 4);
    EXPECT_FALSE(stream.Close().Failed());
    EXPECT_EQ(m_Scratch.Read("f"), (Bytes{0, 1, 0xAA, 3}));

    CFileIOStream closed;
    EXPECT_FALSE(closed.SetFileSize(10));
}

TEST_F(FileStreamTest, ReopenWithoutCloseReleasesTheFirstHandle)
{
    m_Scratch.Write("a", Sequence(2));
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("a"), true).Failed());
    // Opening the same stream again must release the first write handle; otherwise it would block
    // this second writer.
    ASSERT_FALSE(stream.OpenEx(m_Scratch.Wide("a"), true, false, false).Failed());  // else refused
}

TEST_F(FileStreamTest, EditorStreamReadsAtOffsetsAsAReader)
{
    m_Scratch.Write("f", Sequence(10));
    QRX::CEditorFileStream editor;
    // Opened with these flags the editor stream reports itself a reader, yet ReadAt leaves its
    // position at 1, and a write at that position still reaches the file.
    ASSERT_FALSE(editor.OpenWithFlags(m_Scratch.Wide("f"), 0x102).Failed());
    EXPECT_FALSE(editor.IsWrite());
    ASSERT_TRUE(editor.Seek(1, 0));
    uint8_t buffer[2] = {};
    ASSERT_TRUE(editor.ReadAt(7, buffer, 2));
    EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{7, 8}));
    EXPECT_EQ(editor.Tell(), 1);
    EXPECT_FALSE(editor.ReadAt(9, buffer, 2));
    EXPECT_EQ(editor.GetError().GetCode(), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(editor.Tell(), 1);
    ASSERT_TRUE(editor.WriteMSB(uint8_t{0xEE}));  // it may rewrite in place
    EXPECT_FALSE(editor.Close().Failed());
    EXPECT_EQ(m_Scratch.Read("f")[1], 0xEE);
}

// ---- File times ----------------------------------------------------------------------------------

TEST_F(FileStreamTest, FileTimesUseTheWindowsEpoch)
{
    m_Scratch.Write("f", Sequence(3));
    // Access is set to 1000000000 s plus 500 ns and modification to 1700000000 s plus 123456789
    // ns.
    const struct timespec times[2] = {{1000000000, 500}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, m_Scratch.Path("f").c_str(), times, 0), 0);

    uint64_t nSize = 0, nAccess = 0, nWrite = 0, nCreation = 0;
    ASSERT_TRUE(CFileIOStream::GetFileInfo(m_Scratch.Wide("f"), &nSize, &nAccess, &nWrite, &nCreation));
    EXPECT_EQ(nSize, 3u);
    // Times are ticks of 100 ns counted from 1601: seconds times 10^7, plus nanoseconds over 100
    // (500 gives 5, 123456789 gives 1234567 with the rest dropped), plus the ticks between 1601
    // and 1970.
    EXPECT_EQ(nAccess, 1000000000ull * 10000000 + 5 + 116444736000000000ull);
    EXPECT_EQ(nWrite, 1700000000ull * 10000000 + 1234567 + 116444736000000000ull);
    const uint64_t nNow = static_cast<uint64_t>(time(nullptr)) * 10000000 + 116444736000000000ull;
    // utimensat cannot set a creation time, so it is only checked to be no more than 600 s before
    // now.
    EXPECT_GT(nCreation, nNow - 600ull * 10000000);
    // Null outputs are skipped, and a missing file fails.
    EXPECT_TRUE(CFileIOStream::GetFileInfo(m_Scratch.Wide("f"), nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(CFileIOStream::GetFileInfo(m_Scratch.Wide("missing"), &nSize, nullptr, nullptr, nullptr));

    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("f"), false).Failed());
    EXPECT_EQ(stream.GetLastWriteTime(), nWrite);
    EXPECT_EQ(stream.GetLastAccessTime(), nAccess);
    EXPECT_EQ(stream.GetCreationTime(), nCreation);
    CFileIOStream closed;
    // A stream without a file reports 0 for its times.
    EXPECT_EQ(closed.GetLastWriteTime(), 0u);
}

// ---- Range locks ---------------------------------------------------------------------------------

TEST_F(FileStreamTest, RangeLocksBetweenTwoStreams)
{
    m_Scratch.Write("f", Sequence(32));
    CFileIOStream first;
    CFileIOStream second;
    // Each stream has its own open of the file, so their locks conflict with each other even
    // within one process.
    ASSERT_FALSE(first.OpenEx(m_Scratch.Wide("f"), true, false, true).Failed());
    ASSERT_FALSE(second.OpenEx(m_Scratch.Wide("f"), true, false, true).Failed());

    ASSERT_TRUE(first.LockRange(0, 10, true, false));
    // The exclusive lock on 0 to 9 refuses both a shared lock at 5 and an exclusive one at 9,
    // while 10 to 19 lies outside it.
    EXPECT_FALSE(second.LockRange(5, 1, false, false));
    EXPECT_FALSE(second.LockRange(9, 1, true, false));
    EXPECT_TRUE(second.LockRange(10, 10, true, false));
    // The last argument asks to wait, which returns at once when nothing conflicts.
    EXPECT_TRUE(second.LockRange(20, 1, true, true));  // nothing to wait for
    EXPECT_TRUE(first.UnlockRange(0, 10));
    EXPECT_TRUE(second.LockRange(5, 1, false, false));

    // Shared locks coexist; an exclusive one does not join them.
    EXPECT_TRUE(first.LockRange(5, 1, false, false));
    // The exclusive request fails because the second stream still holds its shared lock on byte 5.
    EXPECT_FALSE(first.LockRange(5, 1, true, false));

    // All ones reaches to the end of the file and beyond.
    EXPECT_FALSE(first.LockRange(15, UINT64_MAX, true, false));  // meets the second's 10..19
    // A length of all ones locks from 1000 onward, so the second stream cannot lock byte 5000, far
    // past the 32-byte file.
    EXPECT_TRUE(first.LockRange(1000, UINT64_MAX, true, false));
    EXPECT_FALSE(second.LockRange(5000, 1, false, false));

    // Ranges that signed 64-bit offsets cannot express, and empty ones, fail.
    EXPECT_FALSE(first.LockRange(uint64_t{1} << 63, 1, true, false));
    EXPECT_FALSE(first.LockRange(INT64_MAX, 2, true, false));
    EXPECT_FALSE(first.LockRange(40, 0, true, false));

    // Closing releases the locks.
    EXPECT_FALSE(second.Close().Failed());
    // With the second stream closed, its lock on 10 to 19 is gone and 5 to 14 is free.
    EXPECT_TRUE(first.LockRange(5, 10, true, false));
}

TEST_F(FileStreamTest, ExclusiveLockNeedsWriteAccess)
{
    m_Scratch.Write("f", Sequence(4));
    CFileIOStream reader;
    ASSERT_FALSE(reader.Open(m_Scratch.Wide("f"), false).Failed());
    // A read-only descriptor cannot take a write lock, so only the shared lock succeeds, and that
    // success clears the error the refusal left.
    EXPECT_FALSE(reader.LockRange(0, 4, true, false));
    EXPECT_TRUE(reader.LockRange(0, 4, false, false));
    EXPECT_EQ(reader.GetError().GetCode(), QRX_ERROR_NONE);

    CFileIOStream closed;
    EXPECT_FALSE(closed.LockRange(0, 4, false, false));
    EXPECT_FALSE(closed.UnlockRange(0, 4));
}

// Another process that tries the same range through a descriptor of its own: 0 when it was refused.
int ChildTriesToLock(const std::string& path, off_t nStart, off_t nLength)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's own open gives it a separate open file description, so F_OFD_SETLK is
        // checked against the parent stream's lock instead of sharing it.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = nStart;
        lock.l_len = nLength;
        // Only a refusal for a held lock (EAGAIN or EACCES) counts; a failed open or another error
        // gives exit status 1.
        const bool bRefused = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) != 0 && (errno == EAGAIN || errno == EACCES);
        _exit(bRefused ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that does not exit normally gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FileStreamTest, RangeLocksHoldAgainstAChildProcess)
{
    m_Scratch.Write("f", Sequence(64));
    CFileIOStream stream;
    ASSERT_FALSE(stream.OpenEx(m_Scratch.Wide("f"), true, false, false).Failed());
    ASSERT_TRUE(stream.LockRange(16, 16, true, false));
    // Byte 20 lies inside the locked 16 to 31, byte 40 outside it.
    EXPECT_EQ(ChildTriesToLock(m_Scratch.Path("f"), 20, 1), 0);
    EXPECT_EQ(ChildTriesToLock(m_Scratch.Path("f"), 40, 1), 1);

    // The lock is a system lock that lslocks lists: an open-file-description write lock on bytes 16..31.
    struct stat status {};
    ASSERT_EQ(stat(m_Scratch.Path("f").c_str(), &status), 0);
    const std::string listing = CommandOutput("lslocks -n -r -o TYPE,MODE,START,END,INODE 2>/dev/null");
    if (listing.empty())
        GTEST_SKIP() << "lslocks is not available";
    // lslocks reports END inclusive, so 16 bytes from 16 list as 16 31, followed by the file's
    // inode.
    const std::string expected = "OFDLCK WRITE 16 31 " + std::to_string(status.st_ino);
    EXPECT_NE(listing.find(expected), std::string::npos) << listing;

    ASSERT_TRUE(stream.UnlockRange(16, 16));
    // After unlocking, the child's lock on byte 20 succeeds.
    EXPECT_EQ(ChildTriesToLock(m_Scratch.Path("f"), 20, 1), 1);
}

// ---- Demonstrations against the system tools -----------------------------------------------------

TEST_F(FileStreamTest, TypedAndBitWritersMatchOd)
{
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(m_Scratch.Wide("typed"), true).Failed());
    // MSB puts the high byte first and LSB the low byte first, so 0x1234 gives 12 34 and then 34
    // 12.
    ASSERT_TRUE(stream.WriteMSB(uint16_t{0x1234}));
    ASSERT_TRUE(stream.WriteLSB(uint16_t{0x1234}));
    // The float 1.0 is 3f 80 00 00 in IEEE single form, and -2 as an int32 is ff ff ff fe.
    ASSERT_TRUE(stream.WriteMSB(1.0f));
    ASSERT_TRUE(stream.WriteLSB(1.0f));
    ASSERT_TRUE(stream.WriteMSB(int32_t{-2}));
    // The 64-bit LSB write reverses all eight bytes, giving 08 down to 01.
    ASSERT_TRUE(stream.WriteLSB(uint64_t{0x0102030405060708}));
    ASSERT_TRUE(stream.ResetBits());
    for (char c : std::string("11111111101"))
        ASSERT_TRUE(stream.WriteBit(c == '1'));
    ASSERT_TRUE(stream.FlushBits());
    EXPECT_FALSE(stream.Close().Failed());

    // od prints each byte as two hex digits without addresses; splitting on whitespace and
    // rejoining with single spaces makes the comparison independent of od's line layout.
    const std::string od = CommandOutput("od -An -tx1 -v '" + m_Scratch.Path("typed") + "'");
    if (od.empty())
        GTEST_SKIP() << "od is not available";
    std::istringstream words(od);
    std::string word;
    std::string joined;
    while (words >> word)
        joined += word + " ";
    EXPECT_EQ(joined,
              "12 34 34 12 3f 80 00 00 00 00 80 3f ff ff ff fe 08 07 06 05 04 03 02 01 ff 50 ");
}

TEST_F(FileStreamTest, SparseFileBeyondFourGiB)
{
    const std::string path = m_Scratch.Path("sparse");
    // truncate sets the size without writing data; if the file system refuses 5 GB, the case is
    // skipped.
    if (system(("truncate -s 5000000000 '" + path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "the file system refuses a sparse file of 5 GB";
    const QRX::CWideText wide = m_Scratch.Wide("sparse");
    // 5000000000 does not fit in 32 bits, so the size must come through 64-bit arithmetic; stat
    // confirms the same number.
    EXPECT_EQ(QRXGetFileSizeW(wide.c_str()), 5000000000u);
    EXPECT_EQ(CommandOutput("stat -c %s '" + path + "'"), "5000000000\n");

    CFileIOStream stream;
    ASSERT_FALSE(stream.OpenEx(wide, true, false, false).Failed());
    EXPECT_EQ(stream.Size(), 5000000000);
    // The seek lands 7 bytes past 4 GiB; after the one-byte write the relative seek by -1 returns
    // exactly there.
    ASSERT_TRUE(stream.Seek(4294967296 + 7, 0));
    ASSERT_TRUE(stream.WriteMSB(uint8_t{0x5A}));
    ASSERT_TRUE(stream.Seek(-1, 1));
    EXPECT_EQ(stream.Tell(), 4294967296 + 7);
    uint8_t n = 0;
    ASSERT_TRUE(stream.ReadAt(4294967296 + 7, &n, 1));
    EXPECT_EQ(n, 0x5A);
}

}  // namespace
