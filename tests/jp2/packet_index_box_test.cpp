/*
 * Tests the packet index box, which keeps four numbers per packet (two lengths, two offsets) in
 * entries of fixed byte widths, so any entry can be read with a single seek. IndexBytes builds an
 * index by hand. ReadIndex parses its header and fixes the entry size and position, and ReadEntry
 * then turns the n-th entry into a CPacket. The last test writes the index of real code streams
 * with WriteIndex and compares the result with the packets the file itself reports.
 */
#include "jp2/boxes/packet_index_box.h"

#include <gtest/gtest.h>

#include "jpc/codestream/packet.h"
#include "runtime/memory_stream.h"
#include "tests/jp2/box_bytes.h"
#include "tests/jp2/jp2_file_fixture.h"

namespace {

using QRX::JP2::CExtIndexBox;
using QRX::SDK::MakeBoxType;
using QRX::test::Bytes;
using QRX::test::CBytes;

// Counts the seeks and reads a reader makes.
class CCountingStream : public QRX::CMemoryIOStream {
public:
    // Each override counts the call and then delegates, so the stream otherwise behaves as a plain
    // memory stream.
    bool Seek(int64_t nOffset, int32_t nOrigin) override
    {
        ++nSeeks;
        return CMemoryIOStream::Seek(nOffset, nOrigin);
    }
    bool Read(void* pBuffer, uint32_t nCount) override
    {
        ++nReads;
        return CMemoryIOStream::Read(pBuffer, nCount);
    }
    bool ReadMSB(uint8_t& nValue) override
    {
        ++nReads;
        return CMemoryIOStream::ReadMSB(nValue);
    }
    int nSeeks = 0;
    int nReads = 0;
};

// The defaults give a valid index; the refusal tests change one field at a time.
struct SIndex {
    uint32_t nMagic = MakeBoxType("j2_ ");
    uint32_t nVersion = 4;
    // Bytes for each of an entry's four fields: WidthOf of the first entry's values, so an entry
    // takes 2 + 2 + 3 + 5 = 12 bytes.
    uint8_t widths[4] = {2, 2, 3, 5};
};

// An index of two packets, whose entries are (1000, 700, 100000, 2^33 - 1) and (1, 2, 3, 4).
Bytes IndexBytes(const SIndex& index)
{
    CBytes bytes;
    // The header is a zero word, 'jP  ', the magic, the version, a packet count of 2 and a zero
    // word. Then come the largest values as two 32-bit and two 64-bit fields, then the widths: 24
    // + 8 + 16 + 4 = 52 bytes before the entries.
    bytes.U32(0).U32(MakeBoxType("jP  ")).U32(index.nMagic).U32(index.nVersion).U32(2).U32(0);
    bytes.U32(1000).U32(700).U64(100000).U64((uint64_t{1} << 33) - 1);
    for (uint8_t w : index.widths)
        bytes.U8(w);
    const uint64_t entries[2][4] = {{1000, 700, 100000, (uint64_t{1} << 33) - 1}, {1, 2, 3, 4}};
    for (const auto& entry : entries) {
        // Each field is big-endian in its width; bytes above the eighth are written as zero, so a
        // width of 9 still carries the full value.
        for (int f = 0; f < 4; ++f) {
            for (int i = index.widths[f] - 1; i >= 0; --i)
                bytes.U8(i < 8 ? static_cast<uint8_t>(entry[f] >> (8 * i)) : uint8_t{0});
        }
    }
    return bytes.Data();
}

TEST(JP2PacketIndex, ReadsEntriesAtTheirWidths)
{
    EXPECT_EQ(CExtIndexBox::WidthOf(1000), 2);
    EXPECT_EQ(CExtIndexBox::WidthOf(700), 2);
    EXPECT_EQ(CExtIndexBox::WidthOf(100000), 3);
    EXPECT_EQ(CExtIndexBox::WidthOf((uint64_t{1} << 33) - 1), 5);
    // Zero needs no bytes.
    EXPECT_EQ(CExtIndexBox::WidthOf(0), 0);

    Bytes bytes = IndexBytes({});
    CCountingStream stream;
    ASSERT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, u"index").Failed());
    CExtIndexBox box;
    ASSERT_FALSE(box.ReadIndex(stream).Failed());
    EXPECT_EQ(box.m_nEntrySize, 12u);
    EXPECT_EQ(box.m_nEntriesPosition, 52);
    // Reset to zero, so only ReadEntry's own seeks and reads are counted.
    stream.nSeeks = stream.nReads = 0;
    std::unique_ptr<QRX::JPC::CPacket> pFirst = box.ReadEntry(0, stream);
    ASSERT_NE(pFirst, nullptr);
    // One seek, to 52 + 0 * 12, and at most 24 reads for the entry's 12 bytes.
    EXPECT_EQ(stream.nSeeks, 1);
    EXPECT_LE(stream.nReads, 24);
    EXPECT_EQ(pFirst->m_nLength, 1000u);
    EXPECT_EQ(pFirst->m_nDataLength, 700u);
    EXPECT_EQ(pFirst->m_nOffset, 100000u);
    EXPECT_EQ(pFirst->m_nDataOffset, (uint64_t{1} << 33) - 1);
    std::unique_ptr<QRX::JPC::CPacket> pSecond = box.ReadEntry(1, stream);
    ASSERT_NE(pSecond, nullptr);
    // The packet number is the entry's index; entry 1 starts at 52 + 12 = 64.
    EXPECT_EQ(pSecond->m_nPacketNr, 1u);
    EXPECT_EQ(pSecond->m_nDataOffset, 4u);
    // There are two packets, so index 2 is past the last.
    EXPECT_EQ(box.ReadEntry(2, stream), nullptr);
    // An entry far beyond: computed in 64 bits, it lies past the stream instead of wrapping onto another.
    EXPECT_EQ(box.ReadEntry(0xFFFFFFFF, stream), nullptr);
}

TEST(JP2PacketIndex, ZeroWidthFieldsReadAsZero)
{
    SIndex index;
    // Field 1 takes no bytes, so entries shrink to 10 bytes and its values are not stored at all.
    index.widths[1] = 0;
    Bytes bytes = IndexBytes(index);
    QRX::test::CReadStream in(bytes);
    CExtIndexBox box;
    ASSERT_FALSE(box.ReadIndex(in.stream).Failed());
    std::unique_ptr<QRX::JPC::CPacket> pEntry = box.ReadEntry(1, in.stream);
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->m_nDataLength, 0u);
    // Field 2 of entry 1 still reads 3, so each entry's position follows the reduced width.
    EXPECT_EQ(pEntry->m_nOffset, 3u);
}

TEST(JP2PacketIndex, RefusedIndexes)
{
    struct SCase {
        const char* pName;
        SIndex index;
    };
    SCase cases[] = {
        {"signature word instead of the magic", {}}, {"version 1", {}}, {"32-bit field 5 wide", {}}, {"64-bit field 9 wide", {}},
    };
    cases[0].index.nMagic = 0x0D0A870A;
    cases[1].index.nVersion = 1;
    // Fields 0 and 1 are 32-bit in the header and fields 2 and 3 are 64-bit. Widths of 5 and 9
    // exceed them, and ReadIndex refuses the index as invalid.
    cases[2].index.widths[0] = 5;
    cases[3].index.widths[3] = 9;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        Bytes bytes = IndexBytes(c.index);
        QRX::test::CReadStream in(bytes);
        CExtIndexBox box;
        EXPECT_EQ(box.ReadIndex(in.stream).GetCode(), QRX_ERROR_FILE_INVALID);
    }
}

// The index written for a real code stream reads back every packet's lengths and offsets as the code
// stream gives them, whether the lengths come from packet-length markers or from the headers.
TEST(JP2PacketIndex, IndexOfARealCodeStreamReadsBackItsPackets)
{
    for (const char* path : {"j2k/cs_tpR_plt.j2k", "j2k/cs_plt.j2k", "j2k/cs_c4.j2k"}) {
        SCOPED_TRACE(path);
        QRX::test::COpenedJP2 opened(QRX::test::DataPath(path));
        ASSERT_FALSE(opened.Error().Failed());
        QRX::JP2::CFile& file = opened.File();
        const uint32_t nPackets = file.GetBlockCount();
        ASSERT_GT(nPackets, 0u);
        QRX::CMemoryIOStream stream;
        CExtIndexBox written;
        // The index is read back from the start of the same stream it was just written to.
        ASSERT_FALSE(written.WriteIndex(file, stream).Failed());
        EXPECT_GT(written.m_nMaxLength, 0u);
        ASSERT_TRUE(stream.Seek(0, 0));
        CExtIndexBox read;
        ASSERT_FALSE(read.ReadIndex(stream).Failed());
        EXPECT_EQ(read.m_nPackets, nPackets);
        EXPECT_EQ(read.m_nEntrySize, written.m_nEntrySize);
        for (uint32_t n = 0; n < nPackets; ++n) {
            // The unique_ptr takes the packet returned by GetPacketHeader, so each one is released
            // after its comparison.
            const std::unique_ptr<QRX::JPC::CPacket> pExpected(file.GetPacketHeader(n));
            const std::unique_ptr<QRX::JPC::CPacket> pEntry = read.ReadEntry(n, stream);
            ASSERT_NE(pExpected, nullptr);
            ASSERT_NE(pEntry, nullptr) << "packet " << n;
            EXPECT_EQ(pEntry->m_nPacketNr, n);
            EXPECT_EQ(pEntry->m_nLength, pExpected->m_nLength) << "packet " << n;
            EXPECT_EQ(pEntry->m_nDataLength, pExpected->m_nDataLength) << "packet " << n;
            EXPECT_EQ(pEntry->m_nOffset, pExpected->m_nOffset) << "packet " << n;
            EXPECT_EQ(pEntry->m_nDataOffset, pExpected->m_nDataOffset) << "packet " << n;
        }
        // Entry nPackets is one past the last and yields null.
        EXPECT_EQ(read.ReadEntry(nPackets, stream), nullptr);
    }
}

}  // namespace
