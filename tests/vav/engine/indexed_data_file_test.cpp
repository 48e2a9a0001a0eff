// The indexed temporary data file: numbered records with digests, and buffers stored as block records.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/memory.h"
#include "tests/support/scratch_directory.h"
#include "vav/engine/indexed_data_file.h"

namespace {

using QRX::CWideText;
using QRX::SDK::CBuffer2D;
using QRX::SDK::CIndexedDataFile;
using QRX::test::CScratchDirectory;
using QRX::test::ReadWholeFile;

// Reads nBytes bytes from `at` as a big-endian unsigned number, shifting in one byte per step: the
// bytes 00 00 00 16 give 22.
uint64_t BE(const std::string& bytes, size_t at, int nBytes)
{
    uint64_t n = 0;
    for (int i = 0; i < nBytes; ++i)
        n = n << 8 | uint8_t(bytes[at + size_t(i)]);
    return n;
}

// Opening with in and out together patches the existing file in place without truncating it; the
// file must already exist.
void Overwrite(const std::string& path, size_t at, const std::string& bytes)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(at));
    file.write(bytes.data(), std::streamsize(bytes.size()));
}

// Each test gets its own scratch directory, and Path names a file inside it.
class IndexedDataFileTest : public ::testing::Test {
protected:
    std::string Path(const char* pszName) const { return m_Scratch / pszName; }
    CScratchDirectory m_Scratch;
};

// A new file with 3 entries is 58 bytes: a 22-byte header followed by three zeroed 12-byte index
// entries. The header holds 22 as a big-endian 8-byte value at offset 4, the byte 1 at offset 12,
// and the entry count as 8 bytes at offset 13.
TEST_F(IndexedDataFileTest, ANewFileHasTheHeaderAndAZeroIndex)
{
    const std::string path = Path("new.idx");
    CIndexedDataFile file;
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 3, 0, true, true));
    std::string bytes = ReadWholeFile(path);
    ASSERT_EQ(bytes.size(), 58u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x69\x44\x46\x78"));
    EXPECT_EQ(BE(bytes, 4, 8), 22u);
    EXPECT_EQ(uint8_t(bytes[12]), 1);
    EXPECT_EQ(BE(bytes, 13, 8), 3u);
    EXPECT_EQ(bytes.substr(22), std::string(36, '\0'));

    std::vector<uint8_t> record(100);
    for (size_t i = 0; i < record.size(); ++i)
        record[i] = uint8_t(i * 3);
    ASSERT_TRUE(file.WriteRecord(1, record.data(), 100));
    bytes = ReadWholeFile(path);
    // A 100-byte record is appended as 116 bytes: a 16-byte digest followed by the data. Entry 1
    // sits at 22 + 12 and holds the record's offset (58) in 8 bytes and its length (100) in 4.
    ASSERT_EQ(bytes.size(), 58u + 116u);
    EXPECT_EQ(BE(bytes, 22 + 12, 8), 58u);
    EXPECT_EQ(BE(bytes, 22 + 12 + 8, 4), 100u);
    uint8_t* pData = nullptr;
    uint32_t nLength = 0;
    uint8_t digest[16];
    ASSERT_TRUE(file.ReadRecord(1, &pData, nLength, digest));
    EXPECT_EQ(std::vector<uint8_t>(pData, pData + nLength), record);
    EXPECT_EQ(std::memcmp(digest, bytes.data() + 58, 16), 0);
    // ReadRecord hands back a buffer that the caller releases with QRXMemFree.
    QRXMemFree(pData);
    EXPECT_FALSE(file.ReadRecord(0, &pData, nLength, nullptr));  // never written
    EXPECT_FALSE(file.IsComplete());
}

// Reopening with another entry count (4) or another parameter (1) fails, leaves the object closed
// and does not touch the bytes already on disk.
TEST_F(IndexedDataFileTest, AnotherCountOrParameterLeavesTheFileAlone)
{
    const std::string path = Path("kept.idx");
    {
        CIndexedDataFile file;
        ASSERT_TRUE(file.Open(CWideText(path.c_str()), 3, 0, true, true));
        // WriteValue stores the value as a record of its own size, here 4 bytes, which is why a
        // 2-byte read of the same entry fails further on.
        ASSERT_TRUE(file.WriteValue<uint32_t>(2, 0xCAFEF00Du));
    }
    const std::string before = ReadWholeFile(path);
    for (const auto& [nEntries, nParameter] : std::vector<std::pair<uint64_t, uint8_t>>{{4, 0}, {3, 1}}) {
        CIndexedDataFile file;
        EXPECT_FALSE(file.Open(CWideText(path.c_str()), nEntries, nParameter, true, true)) << nEntries;
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(ReadWholeFile(path), before) << nEntries;
    }
    // The matching header opens with its content.
    CIndexedDataFile file;
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 3, 0, true, true));
    uint32_t nValue = 0;
    EXPECT_TRUE(file.ReadValue(2, nValue));
    EXPECT_EQ(nValue, 0xCAFEF00Du);
    uint16_t nShort = 0;
    EXPECT_FALSE(file.ReadValue(2, nShort));  // the stored length differs
}

// Each 8-byte record takes 24 bytes: a digest and its data. Record 0 starts at 46 = 22 + 2 * 12,
// so record 1 starts at 70 and its data at 86. A changed data byte fails record 1's digest when
// the file is opened with the last argument true: the open succeeds, but entry 1 is zeroed on disk
// and reads fail, while record 0 stays readable.
TEST_F(IndexedDataFileTest, AnAlteredRecordIsForgottenOnAVerifiedOpen)
{
    const std::string path = Path("altered.idx");
    {
        CIndexedDataFile file;
        ASSERT_TRUE(file.Open(CWideText(path.c_str()), 2, 0, true, true));
        ASSERT_TRUE(file.WriteValue<uint64_t>(0, 1234567));
        ASSERT_TRUE(file.WriteValue<uint64_t>(1, 7654321));
    }
    // Record 1's data follow record 0's 24 bytes and its own digest.
    Overwrite(path, 46 + 24 + 16, "X");
    CIndexedDataFile file;
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 2, 0, true, true));
    uint64_t nValue = 0;
    EXPECT_TRUE(file.ReadValue(0, nValue));
    EXPECT_EQ(nValue, 1234567u);
    EXPECT_FALSE(file.ReadValue(1, nValue));
    const std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(bytes.substr(22 + 12, 12), std::string(12, '\0'));
}

// With 3 entries only indices 0 to 2 exist, so index 3 is refused by every read and write path.
TEST_F(IndexedDataFileTest, IndexEAndRecordsOutsideTheFileAreRefused)
{
    const std::string path = Path("bounds.idx");
    CIndexedDataFile file;
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 3, 0, true, true));
    CBuffer2D buffer(4, 4, QRX::SDK::CELL_UINT8, 0);
    bool bNoCells = false;
    uint8_t* pData = nullptr;
    uint32_t nLength = 0;
    EXPECT_FALSE(file.WriteRecord(3, "abc", 3));
    EXPECT_FALSE(file.ReadRecord(3, &pData, nLength, nullptr));
    EXPECT_FALSE(file.WriteBlock(3, buffer, false));
    EXPECT_FALSE(file.ReadBlock(3, buffer, bNoCells));
    // An entry that claims more data than the file holds.
    ASSERT_TRUE(file.WriteRecord(0, "abc", 3));
    ASSERT_TRUE(file.Close(false));
    // This sets the 4-byte length field of entry 0 (at 22 + 8) to 0x7fffffff. The file is reopened
    // with the last argument false, so the entry survives the open and the refusal comes from the
    // read itself, which leaves pData null.
    Overwrite(path, 22 + 8, std::string("\x7f\xff\xff\xff", 4));
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 3, 0, true, false));
    EXPECT_FALSE(file.ReadRecord(0, &pData, nLength, nullptr));
    EXPECT_EQ(pData, nullptr);
    // Close with delete removes the file.
    EXPECT_TRUE(file.Close(true));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The source covers x 10 to 15 and y 20 to 23, and each cell holds x * 100 - y. Record 0 is
// written with its cells; record 1, written with the flag true, is only a 20-byte header.
TEST_F(IndexedDataFileTest, BuffersRoundTripAsBlockRecords)
{
    const std::string path = Path("blocks.idx");
    CIndexedDataFile file;
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 4, 0, true, true));
    CBuffer2D source(10, 20, 15, 23, QRX::SDK::CELL_INT16, 0);  // 5 x 3 cells, stride padded
    ASSERT_NE(source.GetData(), nullptr);
    for (int32_t y = 20; y < 23; ++y)
        for (int32_t x = 10; x < 15; ++x)
            *reinterpret_cast<int16_t*>(source.CellAt(x, y)) = int16_t(x * 100 - y);
    ASSERT_TRUE(file.WriteBlock(0, source, false));
    ASSERT_TRUE(file.WriteBlock(1, source, true));

    struct SCase {
        const char* pszWhat;
        uint64_t nIndex;
        bool bNoCells;
    };
    for (const SCase& c : {SCase{"cells", 0, false}, SCase{"no cells", 1, true}}) {
        CBuffer2D back;
        // bNoCells starts opposite to the expected value, so the check proves that ReadBlock sets
        // it.
        bool bNoCells = !c.bNoCells;
        ASSERT_TRUE(file.ReadBlock(c.nIndex, back, bNoCells)) << c.pszWhat;
        EXPECT_EQ(bNoCells, c.bNoCells) << c.pszWhat;
        EXPECT_TRUE(back.SameRect(source)) << c.pszWhat;
        EXPECT_EQ(back.GetCellType(), QRX::SDK::CELL_INT16) << c.pszWhat;
        if (!c.bNoCells) {
            EXPECT_TRUE(back == source);
        }
    }
    uint8_t* pData = nullptr;
    uint32_t nLength = 0;
    ASSERT_TRUE(file.ReadRecord(1, &pData, nLength, nullptr));
    EXPECT_EQ(nLength, 20u);
    QRXMemFree(pData);

    // Into a float buffer that overlaps the record: the intersection, converted.
    CBuffer2D floats(12, 21, 20, 30, QRX::SDK::CELL_IEEE4, 0);
    floats.Clear();
    bool bNoCells = true;
    // The float buffer overlaps the record in x 12 to 15 and y 21 to 23. Only those cells are
    // filled, converted from int16, so (12, 21) holds 1200 - 21 = 1179. Cell (15, 22) keeps the 0
    // from Clear.
    ASSERT_TRUE(file.ReadBlock(0, floats, bNoCells));
    EXPECT_FALSE(bNoCells);
    EXPECT_EQ(*reinterpret_cast<float*>(floats.CellAt(12, 21)), 1200.0f - 21);
    EXPECT_EQ(*reinterpret_cast<float*>(floats.CellAt(14, 22)), 1400.0f - 22);
    EXPECT_EQ(*reinterpret_cast<float*>(floats.CellAt(15, 22)), 0.0f);  // outside the record
}

// Header fills only the bytes the cases need and leaves the rest 0, so each record describes
// nWidth x 2 cells from the origin. With cell type 0 the existing comment counts one byte per
// cell.
TEST_F(IndexedDataFileTest, BlockRecordsThatDisagreeWithTheirHeaderAreRefused)
{
    const std::string path = Path("bad.idx");
    CIndexedDataFile file;
    ASSERT_TRUE(file.Open(CWideText(path.c_str()), 3, 0, true, true));
    auto Header = [](uint8_t nType, int32_t nWidth, uint8_t nNoCells) {
        std::vector<uint8_t> record(20, 0);
        record[0] = 0xFF;
        record[1] = 0xB0;
        record[2] = nType;
        record[11] = uint8_t(nWidth);  // x1
        record[15] = 2;                // y1
        record[19] = nNoCells;
        return record;
    };
    std::vector<uint8_t> shortRecord = Header(0, 4, 0);
    shortRecord.resize(20 + 7);  // 4 x 2 cells need 8 bytes
    std::vector<uint8_t> badType = Header(10, 4, 0);
    badType.resize(20 + 8);
    std::vector<uint8_t> longEmpty = Header(0, 4, 1);
    longEmpty.resize(21);
    const std::vector<uint8_t>* records[] = {&shortRecord, &badType, &longEmpty};
    // The three cases are data one byte short, a cell type of 10, and a record flagged as having
    // no cells but one byte longer than its header. Each write succeeds, the block read fails, and
    // the buffer stays unset.
    for (uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(file.WriteRecord(i, records[i]->data(), uint32_t(records[i]->size())));
        CBuffer2D buffer;
        bool bNoCells = false;
        EXPECT_FALSE(file.ReadBlock(i, buffer, bNoCells)) << i;
        EXPECT_TRUE(buffer.IsUnset()) << i;
    }
}

}  // namespace
