/*
 * Exercises the raw file layer's handle API against real files in scratch directories: open flags,
 * share modes, positioned and typed reads and writes, seeking, sizing, touching and path-based
 * size queries. Each test opens through CHandle, which closes the handle when it leaves scope and
 * expects that close to succeed, so a failed close shows up as a test failure. Several tests are
 * table driven. SCOPED_TRACE names the failing row, and each row gets its own CScratchDirectory so
 * it never sees another row's file or open handle.
 */
#include "runtime/raw_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/thread_error.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::test::CScratchDirectory;
using QRX::test::ReadWholeFile;

// Closes the handle at the end of the scope.
class CHandle {
public:
    CHandle() = default;
    // Only a handle that an open actually filled is closed. An untouched CHandle still holds the
    // invalid value and skips the close, so rows whose open is expected to fail report no close
    // error.
    ~CHandle()
    {
        if (m_h != QRXInvalidFileHandle()) {
            EXPECT_EQ(QRXFileClose(m_h), QRX_ERROR_NONE);
        }
    }
    // Copying is deleted so each handle value belongs to one CHandle and is closed at most once.
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    // Hands the open call the address of the stored handle to fill. The member starts as the
    // invalid value, which lets tests check that a failed open left it that way.
    QRXFileHandle* Out() { return &m_h; }
    QRXFileHandle Get() const { return m_h; }

private:
    QRXFileHandle m_h = QRXInvalidFileHandle();
};

// Opens a UTF-8 path into the given CHandle and returns the open's error code unchanged.
QRXError Open(const std::string& path, uint32_t nFlags, CHandle& handle)
{
    return QRXFileOpen(path.c_str(), nFlags, handle.Out());
}

TEST(RawFile, OpenFlagTable)
{
    // One row of the open-flag table. The flags are plain numbers, and each row's name says what
    // that combination is meant to do.
    struct Case {
        const char* pszName;
        bool bExistsBefore;
        uint32_t nFlags;
        QRXError eExpected;
        const char* pszContentAfter;  // null: the file must not exist afterwards
        mode_t nModeAfter;            // 0: not checked
    };
    // umask can only be read by setting it, so the mask is fetched by setting 0 and is put
    // straight back. Created files are then expected to carry 0666 with the mask's bits cleared; a
    // mask of 022, for example, gives 0644.
    const mode_t umaskNow = umask(0);
    umask(umaskNow);
    // The create-new row that makes a file expects 0600 whatever the umask, unlike the other
    // creating rows. The row named "open-always wins over create-new" expects success and the old
    // content, where create-new alone refuses.
    const Case cases[] = {
        {"read missing", false, 0x1, QRX_ERROR_FILE_OPEN_FAILED, nullptr, 0},
        {"read-write missing", false, 0x3, QRX_ERROR_FILE_OPEN_FAILED, nullptr, 0},
        {"open-always creates", false, 0x12, QRX_ERROR_NONE, "", 0666 & ~umaskNow},
        {"open-always keeps", true, 0x12, QRX_ERROR_NONE, "hello", 0},
        {"create empties", true, 0x6, QRX_ERROR_NONE, "", 0},
        {"create makes", false, 0x6, QRX_ERROR_NONE, "", 0666 & ~umaskNow},
        {"create-new refuses an existing file", true, 0xA, QRX_ERROR_FILE_OPEN_FAILED, "hello", 0},
        {"create-new makes a private file", false, 0xA, QRX_ERROR_NONE, "", 0600},
        {"open-always wins over create-new", true, 0x1A, QRX_ERROR_NONE, "hello", 0},
        {"plain read keeps", true, 0x1, QRX_ERROR_NONE, "hello", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScratchDirectory dir;
        const std::string path = dir / "f.bin";
        if (c.bExistsBefore)
            dir.Write("f.bin", "hello");
        CHandle handle;
        EXPECT_EQ(Open(path, c.nFlags, handle), c.eExpected);
        // A handle must be filled exactly when the open reports success, and left invalid on
        // failure.
        EXPECT_EQ(handle.Get() != QRXInvalidFileHandle(), c.eExpected == QRX_ERROR_NONE);
        // Existence is checked for every row, so a refused open must not have created the file as
        // a side effect.
        EXPECT_EQ(QRX::test::Exists(path), c.pszContentAfter != nullptr);
        if (c.pszContentAfter != nullptr) {
            EXPECT_EQ(ReadWholeFile(path), c.pszContentAfter);
        }
        struct stat status {};
        // The mode is compared only for rows that name one. st_mode is masked to its permission
        // bits so the file-type bits take no part.
        if (c.nModeAfter != 0 && stat(path.c_str(), &status) == 0) {
            EXPECT_EQ(status.st_mode & 0777, c.nModeAfter);
        }
    }
}

TEST(RawFile, OpenRefusesDirectoriesNullPathsAndMissingOutHandle)
{
    CScratchDirectory dir;
    CHandle handle;
    // Opening a directory for reading is refused and leaves the handle invalid.
    EXPECT_EQ(Open(dir.Path(), 0x1, handle), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(handle.Get(), QRXInvalidFileHandle());
    EXPECT_EQ(QRXFileOpenW(nullptr, 0x1, handle.Out()), QRX_ERROR_FILE_OPEN_FAILED);
    // With no place to store the handle, even a flag set that creates files must fail, and the
    // check below requires that nothing was created.
    EXPECT_EQ(QRXFileOpen((dir / "new").c_str(), 0x12, nullptr), QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_FALSE(QRX::test::Exists(dir / "new"));
}

TEST(RawFile, WidePathWithBackslashesReachesThePosixFile)
{
    CScratchDirectory dir;
    dir.MakeDir("sub");
    dir.Write("sub/x.bin", "abc");
    // The path uses a backslash separator, yet the open must reach the file written as sub/x.bin.
    // The wide open has to treat the backslash as a directory separator.
    std::u16string path = dir.Wide("sub\\x.bin");
    CHandle handle;
    ASSERT_EQ(QRXFileOpenW(path.c_str(), 0x1, handle.Out()), QRX_ERROR_NONE);
    char buffer[3] = {};
    // A null count pointer is accepted when the caller does not need the byte count.
    EXPECT_EQ(QRXFileRead(handle.Get(), buffer, 3, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(RawFile, ShortReadReportsWhatItGot)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "0123456789ABCDEFGHIJ");
    CHandle handle;
    ASSERT_EQ(Open(dir / "f.bin", 0x1, handle), QRX_ERROR_NONE);
    // Seeking -4 from the end (origin 2) of the 20-byte file lands at 16, so only the last four
    // bytes remain.
    ASSERT_EQ(QRXFileSeek(handle.Get(), -4, 2), 16);
    char buffer[10] = {};
    uint32_t nRead = 99;
    // Asking for 10 bytes where 4 remain is an error, yet the count and buffer still report the 4
    // bytes read, so callers can use a partial result. The count starts at 99 to show that it is
    // overwritten.
    EXPECT_EQ(QRXFileRead(handle.Get(), buffer, 10, &nRead), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(nRead, 4u);
    EXPECT_EQ(std::string(buffer, 4), "GHIJ");
    // At end of file a one-byte read fails with a count of 0, while a zero-byte read succeeds even
    // there.
    EXPECT_EQ(QRXFileRead(handle.Get(), buffer, 1, &nRead), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(nRead, 0u);
    EXPECT_EQ(QRXFileRead(handle.Get(), buffer, 0, &nRead), QRX_ERROR_NONE);
}

TEST(RawFile, ReadAtLeavesThePositionAlone)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "0123456789");
    CHandle handle;
    ASSERT_EQ(Open(dir / "f.bin", 0x41, handle), QRX_ERROR_NONE);
    // The absolute seek to 2 sets a position that the positioned reads below must not move.
    ASSERT_EQ(QRXFileSeek(handle.Get(), 2, 0), 2);
    char buffer[4] = {};
    uint32_t nRead = 0;
    EXPECT_EQ(QRXFileReadAt(handle.Get(), 6, buffer, 4, &nRead), QRX_ERROR_NONE);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // From offset 8 of the 10-byte file only 2 of the 4 bytes exist, so the read fails but reports
    // 2.
    EXPECT_EQ(QRXFileReadAt(handle.Get(), 8, buffer, 4, &nRead), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(nRead, 2u);
    // An offset of UINT64_MAX, past any file end, fails with nothing read rather than wrapping
    // around.
    EXPECT_EQ(QRXFileReadAt(handle.Get(), UINT64_MAX, buffer, 4, &nRead), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(nRead, 0u);
    // After three positioned reads the handle's own position is still the 2 set by the seek.
    EXPECT_EQ(QRXFileTell(handle.Get()), 2);
}

TEST(RawFile, NullBuffersAndBadHandles)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "0123");
    CHandle handle;
    ASSERT_EQ(Open(dir / "f.bin", 0x3, handle), QRX_ERROR_NONE);

    // A null buffer is rejected as an invalid parameter before any I/O, and the thread's error
    // text for that code names the parameter.
    EXPECT_EQ(QRXFileRead(handle.Get(), nullptr, 4, nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_NE(std::strstr(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "pBuffer=NULL"), nullptr);
    EXPECT_EQ(QRXFileWrite(handle.Get(), nullptr, 4, nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXFileReadAt(handle.Get(), 0, nullptr, 4, nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QRXFileReadUInt32MSB(handle.Get(), nullptr), QRX_ERROR_INVALID_PARAMETER);
    // None of the rejected calls moved the position.
    EXPECT_EQ(QRXFileTell(handle.Get()), 0);

    char buffer[4];
    uint32_t nDone = 7;
    // Both a null handle and the invalid-handle value must be refused by every call. The read also
    // resets the caller's count from 7 to 0.
    for (QRXFileHandle hBad : {static_cast<QRXFileHandle>(nullptr), QRXInvalidFileHandle()}) {
        EXPECT_EQ(QRXFileRead(hBad, buffer, 4, &nDone), QRX_ERROR_FILE_IO_ERROR);
        EXPECT_EQ(nDone, 0u);
        EXPECT_EQ(QRXFileWrite(hBad, buffer, 4, nullptr), QRX_ERROR_FILE_IO_ERROR);
        EXPECT_EQ(QRXFileReadAt(hBad, 0, buffer, 4, nullptr), QRX_ERROR_FILE_IO_ERROR);
        EXPECT_EQ(QRXFileSeek(hBad, 0, 0), -1);
        EXPECT_EQ(QRXFileTell(hBad), -1);
        EXPECT_EQ(QRXFileTouch(hBad), QRX_ERROR_FILE_IO_ERROR);
        EXPECT_EQ(QRXFileFlush(hBad), QRX_ERROR_FILE_IO_ERROR);
        // Resizing a bad handle reports insufficient privilege, the same code that resizing a
        // read-only handle gives, rather than an I/O error.
        EXPECT_EQ(QRXFileSetSize(hBad, 1), QRX_ERROR_INSUFFICIENT_PRIVILEGE);
        // Closing a bad handle reports a close error, not success.
        EXPECT_EQ(QRXFileClose(hBad), QRX_ERROR_FILE_CLOSE_ERROR);
    }
    // An unknown origin (3) and a negative absolute target both make seek return -1.
    EXPECT_EQ(QRXFileSeek(handle.Get(), 0, 3), -1);
    EXPECT_EQ(QRXFileSeek(handle.Get(), -1, 0), -1);
}

TEST(RawFile, TypedReadsFollowTheirByteOrder)
{
    CScratchDirectory dir;
    dir.Write("f.bin", std::string("\x00\x00\x01\x02", 4));
    CHandle handle;
    ASSERT_EQ(Open(dir / "f.bin", 0x1, handle), QRX_ERROR_NONE);
    uint32_t nValue = 0;
    // Big-endian: the bytes 00 00 01 02 read as 1*256 + 2 = 258.
    EXPECT_EQ(QRXFileReadUInt32MSB(handle.Get(), &nValue), QRX_ERROR_NONE);
    EXPECT_EQ(nValue, 258u);
    ASSERT_EQ(QRXFileSeek(handle.Get(), 0, 0), 0);
    // Little-endian reads the same four bytes as 0x02010000.
    EXPECT_EQ(QRXFileReadUInt32LSB(handle.Get(), &nValue), QRX_ERROR_NONE);
    EXPECT_EQ(nValue, 0x02010000u);
    ASSERT_EQ(QRXFileSeek(handle.Get(), 2, 0), 2);
    nValue = 5;
    // At offset 2 only two bytes remain, so the 4-byte read fails and must leave the output
    // untouched at 5.
    EXPECT_EQ(QRXFileReadUInt32MSB(handle.Get(), &nValue), QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(nValue, 5u);
}

TEST(RawFile, TypedWritesGiveTheseBytesAndReadBack)
{
    CScratchDirectory dir;
    const std::string path = dir / "f.bin";
    // Each row pairs a writer with a reader. Both are captureless lambdas, so they convert to the
    // plain function pointers the struct holds.
    struct Case {
        const char* pszName;
        std::string expected;
        QRXError (*write)(QRXFileHandle);
        bool (*readBack)(QRXFileHandle);
    };
    // For every width, the LSB row expects the MSB row's bytes in reverse order; one-byte values
    // are the same in both.
    const Case cases[] = {
        {"float MSB", std::string("\x3F\x80\x00\x00", 4), [](QRXFileHandle h) { return QRXFileWriteFloatMSB(h, 1.0f); },
         [](QRXFileHandle h) { float f = 0; return QRXFileReadFloatMSB(h, &f) == 0 && f == 1.0f; }},
        {"float LSB", std::string("\x00\x00\x80\x3F", 4), [](QRXFileHandle h) { return QRXFileWriteFloatLSB(h, 1.0f); },
         [](QRXFileHandle h) { float f = 0; return QRXFileReadFloatLSB(h, &f) == 0 && f == 1.0f; }},
        {"double MSB", std::string("\x40\x09\x21\xFB\x54\x44\x2D\x18", 8),
         [](QRXFileHandle h) { return QRXFileWriteDoubleMSB(h, 3.141592653589793); },
         [](QRXFileHandle h) { double d = 0; return QRXFileReadDoubleMSB(h, &d) == 0 && d == 3.141592653589793; }},
        {"double LSB", std::string("\x18\x2D\x44\x54\xFB\x21\x09\x40", 8),
         [](QRXFileHandle h) { return QRXFileWriteDoubleLSB(h, 3.141592653589793); },
         [](QRXFileHandle h) { double d = 0; return QRXFileReadDoubleLSB(h, &d) == 0 && d == 3.141592653589793; }},
        {"uint8 MSB", "\x7F", [](QRXFileHandle h) { return QRXFileWriteUInt8MSB(h, 0x7F); },
         [](QRXFileHandle h) { uint8_t n = 0; return QRXFileReadUInt8MSB(h, &n) == 0 && n == 0x7F; }},
        {"uint8 LSB", "\x7F", [](QRXFileHandle h) { return QRXFileWriteUInt8LSB(h, 0x7F); },
         [](QRXFileHandle h) { uint8_t n = 0; return QRXFileReadUInt8LSB(h, &n) == 0 && n == 0x7F; }},
        {"uint16 MSB", "\x12\x34", [](QRXFileHandle h) { return QRXFileWriteUInt16MSB(h, 0x1234); },
         [](QRXFileHandle h) { uint16_t n = 0; return QRXFileReadUInt16MSB(h, &n) == 0 && n == 0x1234; }},
        {"uint16 LSB", "\x34\x12", [](QRXFileHandle h) { return QRXFileWriteUInt16LSB(h, 0x1234); },
         [](QRXFileHandle h) { uint16_t n = 0; return QRXFileReadUInt16LSB(h, &n) == 0 && n == 0x1234; }},
        {"uint32 MSB", "\x12\x34\x56\x78", [](QRXFileHandle h) { return QRXFileWriteUInt32MSB(h, 0x12345678); },
         [](QRXFileHandle h) { uint32_t n = 0; return QRXFileReadUInt32MSB(h, &n) == 0 && n == 0x12345678; }},
        {"uint32 LSB", "\x78\x56\x34\x12", [](QRXFileHandle h) { return QRXFileWriteUInt32LSB(h, 0x12345678); },
         [](QRXFileHandle h) { uint32_t n = 0; return QRXFileReadUInt32LSB(h, &n) == 0 && n == 0x12345678; }},
        {"uint64 MSB", "\x01\x23\x45\x67\x89\xAB\xCD\xEF",
         [](QRXFileHandle h) { return QRXFileWriteUInt64MSB(h, 0x0123456789ABCDEFull); },
         [](QRXFileHandle h) { uint64_t n = 0; return QRXFileReadUInt64MSB(h, &n) == 0 && n == 0x0123456789ABCDEFull; }},
        {"uint64 LSB", "\xEF\xCD\xAB\x89\x67\x45\x23\x01",
         [](QRXFileHandle h) { return QRXFileWriteUInt64LSB(h, 0x0123456789ABCDEFull); },
         [](QRXFileHandle h) { uint64_t n = 0; return QRXFileReadUInt64LSB(h, &n) == 0 && n == 0x0123456789ABCDEFull; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CHandle handle;
        // Reopening with the flags of the first table's "create empties" row truncates the file.
        // Each row's write therefore starts from an empty file, and the whole file must equal
        // exactly its bytes.
        ASSERT_EQ(Open(path, 0x6, handle), QRX_ERROR_NONE);
        EXPECT_EQ(c.write(handle.Get()), QRX_ERROR_NONE);
        // The file is read through its path right after the write with no flush, so the typed
        // write must already have reached the file.
        EXPECT_EQ(ReadWholeFile(path), c.expected);
        // Rewind before reading back, since the write left the position after the value.
        ASSERT_EQ(QRXFileSeek(handle.Get(), 0, 0), 0);
        EXPECT_TRUE(c.readBack(handle.Get()));
    }
}

TEST(RawFile, SeekBeyondFourGibibytesInASparseFile)
{
    CScratchDirectory dir;
    const std::string path = dir / "sparse.bin";
    CHandle handle;
    ASSERT_EQ(Open(path, 0x12, handle), QRX_ERROR_NONE);
    // 5,000,000,000 is above 2^32 (4,294,967,296), so positions and sizes must be carried in 64
    // bits. Seeking there and writing one byte gives a sparse file of 5,000,000,001 bytes.
    const int64_t nFar = 5'000'000'000;
    ASSERT_EQ(QRXFileSeek(handle.Get(), nFar, 0), nFar);
    ASSERT_EQ(QRXFileWriteUInt8MSB(handle.Get(), 0xAB), QRX_ERROR_NONE);
    EXPECT_EQ(QRXFileTell(handle.Get()), nFar + 1);
    // From the end, -1 lands on the written byte; -nFar from the current position then returns to
    // 0.
    EXPECT_EQ(QRXFileSeek(handle.Get(), -1, 2), nFar);
    EXPECT_EQ(QRXFileSeek(handle.Get(), -nFar, 1), 0);

    const std::u16string wide = QRXUtf8ToWide(path);
    EXPECT_EQ(QRXGetFileSizeW(wide.c_str()), static_cast<uint64_t>(nFar + 1));
    EXPECT_EQ(QRXGetFileSize(path.c_str()), static_cast<uint64_t>(nFar + 1));
    // The low-part query gives the size cut to 32 bits: 5,000,000,001 - 4,294,967,296 =
    // 705,032,705.
    EXPECT_EQ(QRXGetFileSizeLowW(wide.c_str()), static_cast<uint32_t>(nFar + 1));
    uint8_t nByte = 0;
    // A positioned read of the byte past 4 GiB must find the written value.
    ASSERT_EQ(QRXFileReadAt(handle.Get(), nFar, &nByte, 1, nullptr), QRX_ERROR_NONE);
    EXPECT_EQ(nByte, 0xAB);
}

TEST(RawFile, SizeByPath)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "12345");
    EXPECT_EQ(QRXGetFileSizeW(dir.Wide("f.bin").c_str()), 5u);
    // A missing name, dir.Wide() with no name, and a null path all report 0, so a result of 0
    // cannot tell an empty file from a failure.
    EXPECT_EQ(QRXGetFileSizeW(dir.Wide("missing").c_str()), 0u);
    EXPECT_EQ(QRXGetFileSizeW(dir.Wide().c_str()), 0u);
    EXPECT_EQ(QRXGetFileSizeW(nullptr), 0u);
    EXPECT_EQ(QRXGetFileSizeLowW(dir.Wide("missing").c_str()), 0u);
}

TEST(RawFile, SetSizeMovesToTheNewEnd)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "0123456789");
    CHandle handle;
    ASSERT_EQ(Open(dir / "f.bin", 0x3, handle), QRX_ERROR_NONE);
    // Shrinking to 4 also moves the position to the new end.
    EXPECT_EQ(QRXFileSetSize(handle.Get(), 4), QRX_ERROR_NONE);
    EXPECT_EQ(QRXFileTell(handle.Get()), 4);
    EXPECT_EQ(ReadWholeFile(dir / "f.bin"), "0123");
    // Growing back to 6 fills the two new bytes with zeros.
    EXPECT_EQ(QRXFileSetSize(handle.Get(), 6), QRX_ERROR_NONE);
    EXPECT_EQ(ReadWholeFile(dir / "f.bin"), std::string("0123\0\0", 6));
    // A size of UINT64_MAX is refused with insufficient privilege, not an I/O error.
    EXPECT_EQ(QRXFileSetSize(handle.Get(), UINT64_MAX), QRX_ERROR_INSUFFICIENT_PRIVILEGE);

    CHandle readOnly;
    // The second handle is opened with the flags named readOnly here, and resizing through it is
    // refused with insufficient privilege.
    ASSERT_EQ(Open(dir / "f.bin", 0x101, readOnly), QRX_ERROR_NONE);
    EXPECT_EQ(QRXFileSetSize(readOnly.Get(), 1), QRX_ERROR_INSUFFICIENT_PRIVILEGE);
}

TEST(RawFile, TouchFlushAndDescriptorSeek)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "0123456789");
    const std::string path = dir / "f.bin";
    // Both timestamps are first set to second 1000, so any later modification time is clearly
    // newer.
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    CHandle handle;
    ASSERT_EQ(Open(path, 0x3, handle), QRX_ERROR_NONE);
    // Touch must advance the modification time but leave the access time at 1000.
    EXPECT_EQ(QRXFileTouch(handle.Get()), QRX_ERROR_NONE);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_GT(status.st_mtim.tv_sec, 1000);
    EXPECT_EQ(status.st_atim.tv_sec, 1000);
    EXPECT_EQ(QRXFileFlush(handle.Get()), QRX_ERROR_NONE);

    // The descriptor behind a handle shares the handle's position: lseek with SEEK_CUR must agree
    // with Tell. Null and invalid handles map to -1.
    const int handleFd = QRX::detail::FileDescriptor(handle.Get());
    ASSERT_GE(handleFd, 0);
    EXPECT_EQ(lseek(handleFd, 0, SEEK_CUR), QRXFileTell(handle.Get()));
    EXPECT_EQ(QRX::detail::FileDescriptor(nullptr), -1);
    EXPECT_EQ(QRX::detail::FileDescriptor(QRXInvalidFileHandle()), -1);

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // On the 10-byte file: 3 from the start, then +2 gives 5, then -1 from the end gives 9. Origin
    // 7 is refused with -1.
    EXPECT_EQ(QRXFdSeek(fd, 3, 0), 3);
    EXPECT_EQ(QRXFdSeek(fd, 2, 1), 5);
    EXPECT_EQ(QRXFdSeek(fd, -1, 2), 9);
    EXPECT_EQ(QRXFdTell(fd), 9);
    EXPECT_EQ(QRXFdSeek(fd, 0, 7), -1);
    close(fd);
    // -1 as a descriptor makes Tell return -1.
    EXPECT_EQ(QRXFdTell(-1), -1);
}

TEST(RawFile, TokenPrivilegesKnowTheToolkitsTwoNames)
{
    int token = 0;
    // A pointer to a plain int is enough for a token. Only the two names here are accepted,
    // whether enabling or not. Any other name, a null token or a null name is reported as
    // insufficient privilege.
    EXPECT_EQ(QRXSetTokenPrivilege(&token, u"SeManageVolumePrivilege", true), QRX_ERROR_NONE);
    EXPECT_EQ(QRXSetTokenPrivilege(&token, u"SeIncreaseQuotaPrivilege", false), QRX_ERROR_NONE);
    EXPECT_EQ(QRXSetTokenPrivilege(&token, u"SeDebugPrivilege", true), QRX_ERROR_INSUFFICIENT_PRIVILEGE);
    EXPECT_EQ(QRXSetTokenPrivilege(nullptr, u"SeManageVolumePrivilege", true), QRX_ERROR_INSUFFICIENT_PRIVILEGE);
    EXPECT_EQ(QRXSetTokenPrivilege(&token, nullptr, true), QRX_ERROR_INSUFFICIENT_PRIVILEGE);
}

TEST(RawFile, ShareModesRefuseConflictingOpens)
{
    // Each row opens the file with nFirst and keeps it open while trying nSecond. The row names
    // say which sharing makes the second open legal.
    struct Case {
        const char* pszName;
        uint32_t nFirst;
        uint32_t nSecond;
        QRXError eExpected;
    };
    const Case cases[] = {
        {"two readers", 0x1, 0x1, QRX_ERROR_NONE},
        {"writer while a reader shares reading only", 0x1, 0x3, QRX_ERROR_FILE_OPEN_FAILED},
        {"writer while a reader shares writing", 0x101, 0x103, QRX_ERROR_NONE},
        {"reader that does not share writing while a writer is open", 0x103, 0x1, QRX_ERROR_FILE_OPEN_FAILED},
        {"reader sharing writing while a writer is open", 0x103, 0x101, QRX_ERROR_NONE},
        {"second writer while the first does not share writing", 0x3, 0x103, QRX_ERROR_FILE_OPEN_FAILED},
        {"emptying while a reader shares reading only", 0x1, 0x6, QRX_ERROR_FILE_OPEN_FAILED},
        {"open-always while a writer does not share", 0x3, 0x13, QRX_ERROR_FILE_OPEN_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CScratchDirectory dir;
        dir.Write("f.bin", "keep me");
        // The first handle is declared before the second, so the second closes first and no handle
        // survives into the next row.
        CHandle first;
        ASSERT_EQ(Open(dir / "f.bin", c.nFirst, first), QRX_ERROR_NONE);
        CHandle second;
        EXPECT_EQ(Open(dir / "f.bin", c.nSecond, second), c.eExpected);
        // A refused second open must leave the content alone, including rows whose flags would
        // otherwise empty the file.
        if (c.eExpected != QRX_ERROR_NONE) {
            EXPECT_EQ(ReadWholeFile(dir / "f.bin"), "keep me");
        }
    }
}

TEST(RawFile, ShareModesFollowTheFileNotTheNameAndEndAtClose)
{
    CScratchDirectory dir;
    dir.Write("f.bin", "x");
    // A hard link gives the same file a second name.
    ASSERT_EQ(link((dir / "f.bin").c_str(), (dir / "other-name.bin").c_str()), 0);
    // A raw handle rather than a CHandle, so it can be closed partway through the test.
    QRXFileHandle hFirst = QRXInvalidFileHandle();
    ASSERT_EQ(QRXFileOpen((dir / "f.bin").c_str(), 0x1, &hFirst), QRX_ERROR_NONE);
    CHandle refused;
    // Opening the other name for writing is refused, so share state follows the underlying file,
    // not the path.
    EXPECT_EQ(Open(dir / "other-name.bin", 0x3, refused), QRX_ERROR_FILE_OPEN_FAILED);
    dir.Write("unrelated.bin", "y");
    CHandle unrelated;
    // A different file in the same directory is unaffected by the open reader.
    EXPECT_EQ(Open(dir / "unrelated.bin", 0x3, unrelated), QRX_ERROR_NONE);
    // Closing the reader ends its share restrictions, so the same write open through the link now
    // succeeds.
    EXPECT_EQ(QRXFileClose(hFirst), QRX_ERROR_NONE);
    CHandle afterClose;
    EXPECT_EQ(Open(dir / "other-name.bin", 0x3, afterClose), QRX_ERROR_NONE);
}

}  // namespace
