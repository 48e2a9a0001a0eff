/*
 * Exercises the on-disk format of a cache dataset. A dataset file holds the key, the open
 * response, the blocks-per-file count and optional last-modified text, and numbered data files
 * each hold an offset table followed by appended, length-prefixed records. SDataset creates a
 * dataset in a scratch directory. Most tests then release the CCacheFile, read the raw bytes,
 * check or patch them at offsets computed from that layout, and reopen them through Open or
 * ReadBlock. The last test forks a second process that appends to the same data file at the same
 * time as the parent.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "streaming/cache/cache_files.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CACHE::CCacheFile;
using QRX::SDK::CACHE::SBlock;
using QRX::test::CScratchDirectory;
using QRX::test::ReadWholeFile;

// Default for SDataset and the count written into the dataset file; with it block 10240 is the
// first block of data file 1, as the data-file test checks.
constexpr uint32_t kBlocksPerFile = 10240;

// Byte i is (nId * 7 + i) truncated to 8 bits, so blocks with different ids differ in content; for
// id 2 the first bytes are 14, 15, 16.
SBlock MakeBlock(uint32_t nId, size_t nLength)
{
    SBlock block;
    block.nId = nId;
    for (size_t i = 0; i < nLength; ++i)
        block.data.push_back(static_cast<uint8_t>(nId * 7 + i));
    return block;
}

// Copies four bytes in host byte order, so the layout checks read integers as the machine stores
// them natively; nOffset + 4 must not pass bytes.size().
uint32_t U32At(const std::string& bytes, size_t nOffset)
{
    uint32_t nValue = 0;
    std::memcpy(&nValue, bytes.data() + nOffset, 4);
    return nValue;
}

std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// One dataset file made in a scratch directory.
struct SDataset {
    CScratchDirectory scratch;
    // Tests reset this pointer to release the dataset before reading its files raw or reopening
    // them.
    std::unique_ptr<CCacheFile> pFile = std::make_unique<CCacheFile>();
    std::string response = "open response bytes";

    explicit SDataset(const char16_t* lastModified = u"", uint32_t nBlocksPerFile = kBlocksPerFile)
    {
        EXPECT_TRUE(pFile->Create(CWideText(scratch.Wide().c_str()), CWideText(u"zovo://h/a.vav"),
                                  reinterpret_cast<const uint8_t*>(response.data()),
                                  static_cast<uint32_t>(response.size()), CWideText(lastModified), nBlocksPerFile));
    }
    std::string Path() const { return Utf8(pFile->GetPath()); }
    // Joins the scratch directory with the name CCacheFile derives from the dataset's base name
    // and the data file number; number 1 gives a name ending in -00001.data.
    std::string DataPath(uint32_t nNumber) const
    {
        return scratch / Utf8(CCacheFile::DataFileName(pFile->GetBaseName(), nNumber));
    }
};

TEST(CacheFiles, DatasetFileLayoutAndReadBack)
{
    // Runs once without and once with last-modified text, because the text adds an optional
    // section after the blocks-per-file field.
    for (const char16_t* lastModified : {u"", u"Tue, 01 Dec 2026 10:00:00 GMT"}) {
        SDataset dataset(lastModified);
        const std::string path = dataset.Path();
        const std::string lastModifiedUtf8 = Utf8(CWideText(lastModified));
        // The dataset is released before its file is read raw and reopened.
        dataset.pFile.reset();
        const std::string bytes = ReadWholeFile(path);
        const size_t nKey = std::strlen("zovo://h/a.vav");
        // Layout traced: 18 header bytes, a 2-byte key length, 14 key bytes, one terminator, a
        // 4-byte response length, 19 response bytes and the 4-byte blocks-per-file count, so
        // 18+2+14+1+4+19+4 = 62.
        const size_t nAfterBlocks = 18 + 2 + nKey + 1 + 4 + dataset.response.size() + 4;
        EXPECT_EQ(bytes[0], 0);  // status
        EXPECT_EQ(bytes[1], 0);  // kind
        EXPECT_EQ(U32At(bytes, nAfterBlocks - 4), kBlocksPerFile);
        // Non-empty last-modified text adds 2 bytes, its UTF-8 bytes and one terminator after the
        // count; empty text adds nothing.
        EXPECT_EQ(bytes.size(), lastModifiedUtf8.empty() ? nAfterBlocks : nAfterBlocks + 2 + lastModifiedUtf8.size() + 1);

        CCacheFile reopened;
        CWideText key;
        ASSERT_TRUE(reopened.Open(CWideText(path.c_str()), key));
        EXPECT_EQ(Utf8(key), "zovo://h/a.vav");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reopened.GetOpenResponse()), reopened.GetOpenResponseLength()),
                  dataset.response);
        EXPECT_EQ(Utf8(reopened.GetLastModified()), lastModifiedUtf8);
        // Matches needs both the exact key and the same blocks-per-file count, so a different
        // count or a key one character shorter fails.
        EXPECT_TRUE(reopened.Matches(CWideText(u"zovo://h/a.vav"), kBlocksPerFile));
        EXPECT_FALSE(reopened.Matches(CWideText(u"zovo://h/a.vav"), 4096));
        EXPECT_FALSE(reopened.Matches(CWideText(u"zovo://h/a.va"), kBlocksPerFile));
    }
}

TEST(CacheFiles, CorruptDatasetFilesFailAndAreDeleted)
{
    // Offset of the 2-byte key length, right after the 18-byte header.
    const size_t nKeyLengthAt = 18;
    const size_t nKey = std::strlen("zovo://h/a.vav");
    // Each case patches one field: the status byte, the key length, the byte after the key, the
    // count after the 19-byte response, or the response length set far past the file's end.
    const struct {
        const char* name;
        size_t nOffset;
        std::string bytes;
    } cases[] = {
        {"status not 0", 0, std::string(1, '\x01')},
        {"key length 0", nKeyLengthAt, std::string(2, '\0')},
        {"key not terminated", 20 + nKey, "X"},
        {"blocks per file 0", 18 + 2 + nKey + 1 + 4 + 19, std::string(4, '\0')},
        {"response longer than the file", 21 + nKey, std::string("\xff\xff\xff\x7f", 4)},
    };
    for (const auto& c : cases) {
        SDataset dataset;
        const std::string path = dataset.Path();
        dataset.pFile.reset();
        std::string bytes = ReadWholeFile(path);
        // Each patch replaces as many bytes as it writes, so the file keeps its length and only
        // the one field changes.
        bytes.replace(c.nOffset, c.bytes.size(), c.bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        {
            CCacheFile reopened;
            CWideText key;
            // The scope ends here so the reopened object is gone before the existence check below.
            EXPECT_FALSE(reopened.Open(CWideText(path.c_str()), key)) << c.name;
        }
        // A failed Open leaves no dataset file behind.
        EXPECT_FALSE(QRX::test::Exists(path)) << c.name;
    }
}

TEST(CacheFiles, DataFilesHoldTablesAndAppendedRecords)
{
    SDataset dataset;
    // With 10240 blocks per file, ids 10240 and 10241 both belong to data file 1, so file 0 is
    // never created.
    const SBlock first = MakeBlock(10240, 10);
    const SBlock second = MakeBlock(10241, 33);
    ASSERT_TRUE(dataset.pFile->WriteBlock(first));
    ASSERT_TRUE(dataset.pFile->WriteBlock(second));
    EXPECT_FALSE(QRX::test::Exists(dataset.DataPath(0)));
    const std::string path = dataset.DataPath(1);
    EXPECT_NE(path.find("-00001.data"), std::string::npos);
    const auto nSizeBefore = std::filesystem::file_size(path);
    EXPECT_FALSE(dataset.pFile->WriteBlock(first));  // already stored: nothing written
    EXPECT_EQ(std::filesystem::file_size(path), nSizeBefore);

    SBlock read;
    // The read is served by the same open object; id 10242 has no record, so its read fails.
    ASSERT_TRUE(dataset.pFile->ReadBlock(10241, read));
    EXPECT_EQ(read.nId, 10241u);
    EXPECT_EQ(read.data, second.data);
    EXPECT_FALSE(dataset.pFile->ReadBlock(10242, read));

    dataset.pFile.reset();
    const std::string bytes = ReadWholeFile(path);
    // Data starts after the 18-byte header, 8 bytes of count and first id, and the 10240-entry
    // table: 18 + 8 + 40960 = 40986.
    const size_t nDataStart = 40986;
    EXPECT_EQ(U32At(bytes, 18), kBlocksPerFile);  // count
    EXPECT_EQ(U32At(bytes, 22), 10240u);          // first
    EXPECT_EQ(U32At(bytes, 26), 1u);              // offsets from the data start
    // The second record follows the first one's 4-byte length and 10 data bytes; offsets begin at
    // 1, so one byte sits at the data start before any record.
    EXPECT_EQ(U32At(bytes, 30), 1u + 4 + 10);
    EXPECT_EQ(U32At(bytes, nDataStart + 1), 10u);
    // The size is the data start, that one byte, and two length-prefixed records of 10 and 33
    // bytes.
    EXPECT_EQ(bytes.size(), nDataStart + 1 + 4 + 10 + 4 + 33);
}

TEST(CacheFiles, DataFileOfAnotherLayoutIsMadeAgainEmpty)
{
    // With 16 blocks per file, block 3 lands in data file 0.
    SDataset small(u"", 16);
    ASSERT_TRUE(small.pFile->WriteBlock(MakeBlock(3, 5)));
    const std::string dataPath = small.DataPath(0);
    const CWideText datasetPath = small.pFile->GetPath();
    small.pFile.reset();
    // The same base name read with another number of blocks per file.
    const std::string bytes = ReadWholeFile(Utf8(datasetPath));
    std::string changed = bytes;
    const uint32_t nOther = 32;
    // The blocks-per-file count is the last 4 bytes of a dataset file without last-modified text;
    // here it changes from 16 to 32.
    std::memcpy(changed.data() + changed.size() - 4, &nOther, 4);
    std::ofstream(Utf8(datasetPath), std::ios::binary | std::ios::trunc) << changed;
    CCacheFile reopened;
    CWideText key;
    // Open still succeeds with the changed count, but the data file built for 16 blocks no longer
    // matches it.
    ASSERT_TRUE(reopened.Open(datasetPath, key));
    SBlock read;
    EXPECT_FALSE(reopened.ReadBlock(3, read));
    // The data file is rebuilt with no records: header, count and first id, a 32-entry table and
    // the lead byte, 18 + 8 + 128 + 1 = 155 bytes.
    EXPECT_EQ(std::filesystem::file_size(dataPath), 18u + 8 + 4 * 32 + 1);
}

TEST(CacheFiles, UnreadableRecordIsForgotten)
{
    SDataset dataset(u"", 16);
    ASSERT_TRUE(dataset.pFile->WriteBlock(MakeBlock(2, 8)));
    const std::string path = dataset.DataPath(0);
    // The record's length now reaches past the end of the file.
    std::string bytes = ReadWholeFile(path);
    // Block 2's record is the first one, right after the 16-entry table and the lead byte: 18 + 8
    // + 64 + 1 = 91.
    const size_t nRecord = 18 + 8 + 4 * 16 + 1;
    const uint32_t nHuge = 0x7FFFFFF0;
    std::memcpy(bytes.data() + nRecord, &nHuge, 4);
    {
        // The length is patched in place through a separate stream while the dataset stays open.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(nRecord));
        file.write(reinterpret_cast<const char*>(&nHuge), 4);
    }
    SBlock read;
    EXPECT_FALSE(dataset.pFile->ReadBlock(2, read));
    dataset.pFile.reset();
    // After the failed read, block 2's table entry at 18 + 8 + 4 * 2 holds 0, so the record is no
    // longer referenced.
    EXPECT_EQ(U32At(ReadWholeFile(path), 18 + 8 + 4 * 2), 0u);
}

TEST(CacheFiles, AppendPastFourGibibytesIsRefused)
{
    SDataset dataset(u"", 16);
    ASSERT_TRUE(dataset.pFile->WriteBlock(MakeBlock(0, 4)));
    // Data start for a 16-entry table, not counting the lead byte; the cases give end positions
    // relative to it.
    const int64_t nDataStart = 18 + 8 + 4 * 16;
    struct {
        int64_t nEndFromDataStart;
        size_t nLength;
        bool bAccepted;
    } cases[] = {
        {0xFFFFFFFFll - 4 - 10, 10, true},  // the record ends exactly at the limit
        {0xFFFFFFFFll - 4 - 9, 10, false},
        {0x100000000ll, 1, false},
    };
    uint32_t nId = 1;
    for (const auto& c : cases) {
        // The static override places the next append at this position, and -1 restores normal
        // appends so later cases are unaffected.
        QRX::SDK::CACHE::CCacheFile::CIndexFile::CBlocksFile::SetAppendPositionForTest(nDataStart + c.nEndFromDataStart);
        const bool bWritten = dataset.pFile->WriteBlock(MakeBlock(nId, c.nLength));
        QRX::SDK::CACHE::CCacheFile::CIndexFile::CBlocksFile::SetAppendPositionForTest(-1);
        EXPECT_EQ(bWritten, c.bAccepted) << c.nEndFromDataStart;
        if (c.bAccepted) {
            // A sparse file: the record really sits at the position.
            SBlock read;
            EXPECT_TRUE(dataset.pFile->ReadBlock(nId, read));
            EXPECT_EQ(read.data.size(), c.nLength);
        } else {
            SBlock read;
            EXPECT_FALSE(dataset.pFile->ReadBlock(nId, read));
        }
        ++nId;
    }
}

TEST(CacheFiles, DeletingAnUnloadedDataFile)
{
    SDataset dataset(u"", 16);
    // Block 40 with 16 blocks per file lands in data file 2.
    ASSERT_TRUE(dataset.pFile->WriteBlock(MakeBlock(40, 4)));
    const std::string path = dataset.DataPath(2);
    ASSERT_TRUE(QRX::test::Exists(path));
    EXPECT_TRUE(dataset.pFile->DeleteIndexFile(2));  // loaded
    EXPECT_FALSE(QRX::test::Exists(path));
    // Writing block 40 again recreates data file 2, so the second deletion has a file to remove.
    ASSERT_TRUE(dataset.pFile->WriteBlock(MakeBlock(40, 4)));
    const CWideText datasetPath = dataset.pFile->GetPath();
    // A fresh object opened on the same dataset has not loaded data file 2 yet.
    dataset.pFile = std::make_unique<CCacheFile>();
    CWideText key;
    ASSERT_TRUE(dataset.pFile->Open(datasetPath, key));
    EXPECT_TRUE(dataset.pFile->DeleteIndexFile(2));  // not loaded
    EXPECT_FALSE(QRX::test::Exists(path));
}

// Two processes append to one data file at once: no record overwrites another.
TEST(CacheFiles, TwoProcessesAppendWithoutCollision)
{
    // 4096 blocks per file keeps all 400 ids in data file 0, so both processes append to one file.
    SDataset dataset(u"", 4096);
    ASSERT_TRUE(dataset.pFile->WriteBlock(MakeBlock(0, 3)));  // the data file exists before the fork
    const CWideText datasetPath = dataset.pFile->GetPath();
    constexpr uint32_t kBlocks = 400;
    // The child writes the odd ids and the parent the even ids, so their appends interleave.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CCacheFile other;
        CWideText key;
        bool bOk = other.Open(datasetPath, key);
        for (uint32_t n = 1; bOk && n < kBlocks; n += 2)
            bOk = other.WriteBlock(MakeBlock(n, 50 + n % 7));
        // _exit ends the child without running static destructors or exit handlers; its status
        // reports whether every open and write succeeded.
        _exit(bOk ? 0 : 1);
    }
    for (uint32_t n = 2; n < kBlocks; n += 2)
        EXPECT_TRUE(dataset.pFile->WriteBlock(MakeBlock(n, 50 + n % 7)));
    int nStatus = 0;
    ASSERT_EQ(waitpid(child, &nStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    dataset.pFile.reset();
    CCacheFile reader;
    CWideText key;
    ASSERT_TRUE(reader.Open(datasetPath, key));
    // A fresh reader checks every id from 1 to 399 from both processes; an overwritten record
    // shows up as a wrong length or wrong content.
    for (uint32_t n = 1; n < kBlocks; ++n) {
        SBlock read;
        ASSERT_TRUE(reader.ReadBlock(n, read)) << n;
        EXPECT_EQ(read.data, MakeBlock(n, 50 + n % 7).data) << n;
    }
}

}  // namespace
