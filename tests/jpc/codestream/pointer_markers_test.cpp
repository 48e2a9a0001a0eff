// TLM, PPM and PLT: what the segments hold and what the code stream derives from them.

#include <gtest/gtest.h>

#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/plt_marker.h"
#include "runtime/global_info.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"
#include "tests/support/bytes_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Parses one TLM segment from the given bytes into a fresh marker. A parse failure counts as a
// test failure, but the marker is still returned so the caller can check its entries.
CTLMMarker ParseTLM(CJPC& codeStream, const std::vector<uint8_t>& bytes)
{
    CTLMMarker tlm;
    EXPECT_FALSE(ParseSegment(codeStream, bytes, tlm).Failed());
    return tlm;
}

TEST(TLM, EntriesBySizeField)
{
    CCodeStreamFile codeStream;
    // Ltlm 10 leaves 6 bytes after Ztlm and Stlm. Stlm 0 has no Ttlm and a 16-bit Ptlm, so the
    // segment holds three 2-byte entries whose tile indices are implicit.
    CTLMMarker implicit = ParseTLM(codeStream, CSegmentBytes().U16(0xFF55).U16(10).U8(0).U8(0x00).U16(5).U16(6).U16(7).Get());
    ASSERT_EQ(implicit.m_vEntries.size(), 3u);
    EXPECT_EQ(implicit.m_vEntries[2].m_nPtlm, 7u);
    // Stlm 0x60 selects a 16-bit Ttlm and a 32-bit Ptlm, so each entry takes 6 bytes. Ltlm 16
    // leaves 12 bytes, which gives two entries: (2, 70000) and (0, 9).
    CTLMMarker wide = ParseTLM(codeStream, CSegmentBytes().U16(0xFF55).U16(16).U8(1).U8(0x60).U16(2).U32(70000).U16(0)
                                               .U32(9).Get());
    ASSERT_EQ(wide.m_vEntries.size(), 2u);
    EXPECT_EQ(wide.m_vEntries[0].m_nTtlm, 2);
    EXPECT_EQ(wide.m_vEntries[0].m_nPtlm, 70000u);
    // Ltlm 3 is shorter than Ltlm, Ztlm and Stlm together. The parse still succeeds and yields no
    // entry.
    CTLMMarker shortSegment = ParseTLM(codeStream, CSegmentBytes().U16(0xFF55).U16(3).U8(0).U8(0).Get());
    EXPECT_TRUE(shortSegment.m_vEntries.empty());
}

// Each row gives the TLM segments, the tile count and the stream size. It also gives whether
// AssignTPOffset succeeds and the tile-part offsets expected for each tile.
struct AssignCase {
    const char* pName;
    std::vector<std::vector<uint8_t>> segments;  // stored at their Ztlm
    size_t nTiles;
    int64_t nStreamSize;
    bool bExpected;
    // These are per-tile start offsets in the order the entries list them. Every failing row
    // expects them all empty.
    std::vector<std::vector<uint64_t>> offsets;
};

TEST(TLM, AssignTilePartOffsets)
{
    // The first tile part starts here, and each later one adds the previous Ptlm. For example,
    // lengths 20, 30 and 40 give 100, 120 and 150. The interleaved row uses 8-bit Ttlm entries
    // (0,10), (1,20) and (0,30), which give tile 0 offsets 100 and 130 and tile 1 offset 110.
    const uint64_t nFirst = 100;
    const std::vector<AssignCase> cases = {
        {"three tiles in turn", {CSegmentBytes().U16(0xFF55).U16(10).U8(0).U8(0).U16(20).U16(30).U16(40).Get()}, 3, 1000,
         true, {{100}, {120}, {150}}},
        {"interleaved tile parts", {CSegmentBytes().U16(0xFF55).U16(13).U8(0).U8(0x10).U8(0).U16(10).U8(1).U16(20).U8(0)
                                        .U16(30).Get()},
         2, 1000, true, {{100, 130}, {110}}},
        {"the last offset at size - 2", {CSegmentBytes().U16(0xFF55).U16(8).U8(0).U8(0).U16(10).U16(10).Get()}, 2, 112,
         true, {{100}, {110}}},
        {"an offset past size - 2", {CSegmentBytes().U16(0xFF55).U16(8).U8(0).U8(0).U16(10).U16(10).Get()}, 2, 111,
         false, {{}, {}}},
        {"a tile without tile part", {CSegmentBytes().U16(0xFF55).U16(8).U8(0).U8(0).U16(10).U16(10).Get()}, 3, 1000,
         false, {{}, {}, {}}},
        {"a tile index that is not a tile", {CSegmentBytes().U16(0xFF55).U16(10).U8(0).U8(0x10).U8(0).U16(10).U8(5)
                                                 .U16(10).Get()},
         2, 1000, false, {{}, {}}},
        {"more implicit tile parts than tiles", {CSegmentBytes().U16(0xFF55).U16(10).U8(0).U8(0).U16(1).U16(1).U16(1)
                                                     .Get()},
         2, 1000, false, {{}, {}}},
        {"Ztlm 0 and 2 without 1", {CSegmentBytes().U16(0xFF55).U16(6).U8(0).U8(0).U16(10).Get(),
                                    CSegmentBytes().U16(0xFF55).U16(6).U8(2).U8(0).U16(10).Get()},
         1, 1000, false, {{}}},
    };
    // With two tiles of length 10, the second starts at 110. That is accepted when the stream is
    // 112 bytes (110 <= 112 - 2) and rejected when it is 111 bytes.
    for (const AssignCase& row : cases) {
        SCOPED_TRACE(row.pName);
        CCodeStreamFile codeStream;
        std::vector<CTLMMarker> list;
        for (const std::vector<uint8_t>& bytes : row.segments) {
            CTLMMarker tlm = ParseTLM(codeStream, bytes);
            // The list is indexed by Ztlm, so a larger Ztlm grows it. Any gap is left as a default
            // marker, which is what the "Ztlm 0 and 2 without 1" row depends on.
            if (list.size() < size_t{tlm.m_nZtlm} + 1)
                list.resize(size_t{tlm.m_nZtlm} + 1);
            list[tlm.m_nZtlm] = tlm;
        }
        std::vector<std::vector<uint64_t>> offsets(row.nTiles);
        // The stream holds zero bytes of the row's size. Only its length changes between rows, and
        // that length bounds the offsets.
        CBytesStream stream(std::vector<uint8_t>(size_t(row.nStreamSize)));
        EXPECT_EQ(CTLMMarker::AssignTPOffset(list, nFirst, offsets, codeStream, stream), row.bExpected);
        EXPECT_EQ(offsets, row.offsets);
    }
}

TEST(TLM, MoreThan255TilePartsOfATileAreStillAssigned)
{
    CCodeStreamFile codeStream;
    CSegmentBytes bytes;
    // One tile gets 257 entries, each with an 8-bit Ttlm and a 16-bit Ptlm of 1, so Ltlm is 4 + 3
    // * 257 = 775. The count exceeds what an 8-bit tile-part index can number, yet every entry
    // must still get an offset.
    bytes.U16(0xFF55).U16(4 + 3 * 257).U8(0).U8(0x10);
    for (int i = 0; i < 257; ++i)
        bytes.U8(0).U16(1);
    std::vector<CTLMMarker> list{ParseTLM(codeStream, bytes.Get())};
    std::vector<std::vector<uint64_t>> offsets(1);
    // The offsets run from 0 to 256, well inside 2000 - 2.
    CBytesStream stream(std::vector<uint8_t>(2000));
    EXPECT_TRUE(CTLMMarker::AssignTPOffset(list, 0, offsets, codeStream, stream));
    EXPECT_EQ(offsets[0].size(), 257u);
}

// PPM segments held at their Zppm; the records come from walking them in that order.
std::vector<CPPMMarker> ParsePPMs(CJPC& codeStream, CIOStream& stream, size_t nSegments)
{
    // The list is indexed by Zppm, so segments read out of order still land in Z order.
    std::vector<CPPMMarker> list;
    for (size_t i = 0; i < nSegments; ++i) {
        CPPMMarker ppm;
        EXPECT_FALSE(ParseSegment(codeStream, stream, ppm).Failed());
        if (list.size() < size_t{ppm.m_nZppm} + 1)
            list.resize(size_t{ppm.m_nZppm} + 1);
        list[ppm.m_nZppm] = ppm;
    }
    return list;
}

TEST(PPM, RecordsContinueAcrossSegmentsInZppmOrder)
{
    // Segment 0 (at offset 0): tile part 0 with 3 bytes, then tile part 1 with 6 bytes of which 2 fit.
    // Segment 1 (at offset 16): the 4 bytes still to come, then tile part 2 with 1 byte.
    const std::vector<uint8_t> zero = CSegmentBytes().U16(0xFF60).U16(16).U8(0).U32(3).Bytes({1, 2, 3}).U32(6)
                                          .Bytes({4, 5}).Get();
    const std::vector<uint8_t> one = CSegmentBytes().U16(0xFF60).U16(12).U8(1).Bytes({6, 7, 8, 9}).U32(1).Bytes({10})
                                         .Get();
    // The two segments are stored in both orders. The records and ranges must come out the same,
    // shifted only by where each segment lies.
    for (bool bReversed : {false, true}) {
        SCOPED_TRACE(bReversed ? "stored Z1, Z0" : "stored Z0, Z1");
        std::vector<uint8_t> bytes = bReversed ? one : zero;
        const std::vector<uint8_t>& second = bReversed ? zero : one;
        bytes.insert(bytes.end(), second.begin(), second.end());
        // Segment Z0 is 18 bytes and Z1 is 14. Each base is 0 when its segment comes first,
        // otherwise the other segment's size.
        const uint64_t nZero = bReversed ? one.size() : 0;
        const uint64_t nOne = bReversed ? 0 : zero.size();
        CCodeStreamFile codeStream;
        CBytesStream stream(bytes);
        std::vector<CPPMMarker> list = ParsePPMs(codeStream, stream, 2);
        std::vector<std::vector<SFileRange>> ranges;
        ASSERT_TRUE(CPPMMarker::DeriveRecords(list, stream, ranges));
        ASSERT_EQ(list[0].m_vRecords.size(), 2u);
        EXPECT_EQ(list[0].m_vRecords[1].m_nNppm, 6u);
        // Of the 6 bytes Nppm announces, 2 fit in segment Z0, so 4 must come from segment Z1.
        EXPECT_EQ(list[0].m_vRecords[1].m_nBytesToCome, 4u);
        ASSERT_EQ(list[1].m_vRecords.size(), 1u);
        // In segment Z1, the marker, Lppm, Zppm, the 4 continuation bytes and the next Nppm take
        // 2+2+1+4+4 = 13 bytes before tile part 2's header.
        EXPECT_EQ(list[1].m_vRecords[0].m_nPosition, nOne + 13);
        ASSERT_EQ(ranges.size(), 3u);
        EXPECT_EQ(ranges[0].size(), 1u);
        // The marker, Lppm, Zppm and the first Nppm take 2+2+1+4 = 9 bytes.
        EXPECT_EQ(ranges[0][0].m_nOffset, nZero + 9);
        EXPECT_EQ(ranges[0][0].m_nLength, 3u);
        ASSERT_EQ(ranges[1].size(), 2u);
        EXPECT_EQ(ranges[1][0].m_nOffset, nZero + 16);
        EXPECT_EQ(ranges[1][0].m_nLength, 2u);
        // The continuation starts right after the marker, Lppm and Zppm of segment Z1, at 5.
        EXPECT_EQ(ranges[1][1].m_nOffset, nOne + 5);
        EXPECT_EQ(ranges[1][1].m_nLength, 4u);
        EXPECT_EQ(ranges[2][0].m_nLength, 1u);
    }
}

TEST(PPM, ShortSegmentsHoldNoRecord)
{
    CCodeStreamFile codeStream;
    // Lppm 3 leaves room for Zppm alone. Lppm 6 leaves three bytes after Zppm, too few for a
    // 4-byte Nppm.
    CBytesStream stream(CSegmentBytes().U16(0xFF60).U16(3).U8(0).U16(0xFF60).U16(2).U8(1).U16(0xFF60).U16(6).U8(2)
                            .Bytes({0, 0, 0}).Get());
    std::vector<CPPMMarker> list = ParsePPMs(codeStream, stream, 2);
    // The third segment is parsed on its own and placed at index 2 directly.
    CPPMMarker tail;
    ASSERT_FALSE(ParseSegment(codeStream, stream, tail).Failed());
    list.resize(3);
    list[2] = tail;
    std::vector<std::vector<SFileRange>> ranges;
    ASSERT_TRUE(CPPMMarker::DeriveRecords(list, stream, ranges));
    for (const CPPMMarker& ppm : list)
        EXPECT_TRUE(ppm.m_vRecords.empty());
    EXPECT_TRUE(ranges.empty());
}

// Each PPM segment written back from its records and the packed headers they locate gives the bytes
// of the file: in Z order (the fixtures), split inside tile parts, and stored in descending Z (g3).
TEST(PPM, SegmentsWrittenBackFromTheirRecords)
{
    for (const char* name : {"cs_ppm_tpR.j2k", "cs_ppm_tpR_sop_eph.j2k", "conformance/g1_colr.j2c",
                             "conformance/g3_colr.j2c"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string("j2k/") + name;
        const std::vector<uint8_t> bytes = ReadDataFile(path);
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath(path)).Failed());
        size_t nRecords = 0;
        for (CPPMMarker& ppm : file.m_vPPM) {
            if (!ppm.m_bValid)
                continue;
            // m_nOffset is where the segment's marker starts. The segment spans the 2 marker bytes
            // plus Lppm.
            const auto from = bytes.begin() + ptrdiff_t(ppm.m_nOffset);
            const std::vector<uint8_t> expected(from, from + 2 + ppm.m_nLength);
            EXPECT_EQ(UnParseSegment(file, ppm), expected) << "Z " << int(ppm.m_nZppm);
            nRecords += ppm.m_vRecords.size();
        }
        // Each record starts one tile part, and the code stream keeps one range list per tile
        // part, so the two counts match.
        EXPECT_EQ(nRecords, file.m_vPPMRanges.size());
    }
}

TEST(PPM, WritingFailsWithoutTheSourceOrTheOutput)
{
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenFile(DataPath("j2k/cs_ppm_tpR.j2k")).Failed());
    ASSERT_GT(file.m_vPPM.size(), 1u);
    const uint32_t nWhole = 2u + file.m_vPPM[0].m_nLength;
    // Each room is short of the whole segment, down to one byte short. Every such write must fail
    // with a read/write error.
    for (uint32_t nRoom : {0u, 4u, 5u, 9u, nWhole - 1}) {
        CShortWriteStream output(nRoom);
        CPPMMarker ppm = file.m_vPPM[0];
        EXPECT_EQ(ppm.UnParse(file, output).GetCode(), QRX_ERROR_FILE_READ_WRITE) << nRoom;
    }
    // A record whose headers lie past the end of the source.
    CPPMMarker beyond = file.m_vPPM[0];
    // This header position lies far past any fixture's size, so reading the headers to write them
    // back must fail.
    beyond.m_vRecords[0].m_nPosition = uint64_t{1} << 40;
    CError error;
    UnParseSegment(file, beyond, &error);
    EXPECT_TRUE(error.Failed());
    // Records that would need more than 65,535 bytes.
    CPPMMarker oversized = file.m_vPPM[0];
    // The record's 4-byte Nppm and its 70000 bytes cannot fit under a 16-bit Lppm. The result is
    // empty with an invalid-parameter error.
    oversized.m_vRecords[0].m_nNppm = 70000;
    oversized.m_vRecords[0].m_nBytesToCome = 0;
    EXPECT_TRUE(UnParseSegment(file, oversized, &error).empty());
    EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER);
}

CPLTMarker ParsePLT(CJPC& codeStream, CIOStream& stream)
{
    CPLTMarker plt;
    EXPECT_FALSE(ParseSegment(codeStream, stream, plt).Failed());
    return plt;
}

TEST(PLT, ParseCountsLengthsOnly)
{
    CCodeStreamFile codeStream;
    // Lplt 6 leaves three bytes after Zplt. 0x81 0x00 encodes one length (128) in 7-bit groups,
    // and 0x05 encodes another. Parsing only counts the two lengths and keeps no list.
    CBytesStream stream(CSegmentBytes().U16(0xFF58).U16(6).U8(0).Bytes({0x81, 0x00, 0x05}).U16(0xFF58).U16(3).U8(1)
                            .Get());
    CPLTMarker plt = ParsePLT(codeStream, stream);
    EXPECT_EQ(plt.m_nNumLengths, 2u);
    EXPECT_EQ(plt.GetLengths(), nullptr);
    // The second segment holds Zplt alone, which gives zero lengths but a valid marker.
    CPLTMarker empty = ParsePLT(codeStream, stream);
    EXPECT_EQ(empty.m_nNumLengths, 0u);
    EXPECT_TRUE(empty.m_bValid);
}

TEST(PLT, RunningTotalsAndSingleLengths)
{
    const std::vector<uint8_t> bytes = CSegmentBytes().U16(0xFF58).U16(6).U8(0).Bytes({10, 20, 30}).Get();
    for (bool bPacked : {false, true}) {
        CCodeStreamFile codeStream;
        CBytesStream stream(bytes);
        CPLTMarker plt = ParsePLT(codeStream, stream);
        // Unpacked reads keep running totals (10, 30, 60). Packed reads keep single lengths.
        ASSERT_TRUE(plt.ReadLengths(codeStream, stream, 2, bPacked));
        EXPECT_EQ(plt.m_bRunningTotals, !bPacked);
        std::vector<uint64_t> lengths;
        for (const SPacketLength& entry : *plt.GetLengths())
            lengths.push_back(entry.m_nLength);
        EXPECT_EQ(lengths, bPacked ? (std::vector<uint64_t>{10, 20, 30}) : (std::vector<uint64_t>{10, 30, 60}));
        // A shorter index reads nothing; after a free the count stays and the next read brings the list back.
        EXPECT_TRUE(plt.ReadLengths(codeStream, stream, 1, bPacked));
        EXPECT_TRUE(plt.FreeLengths());
        EXPECT_EQ(plt.GetLengths(), nullptr);
        EXPECT_EQ(plt.m_nNumLengths, 3u);
        EXPECT_FALSE(plt.FreeLengths());
        EXPECT_TRUE(plt.ReadLengths(codeStream, stream, 2, bPacked));
        EXPECT_EQ(plt.GetLengths()->size(), 3u);
    }
}

TEST(PLT, TotalsPastThirtyTwoBitsStaySingle)
{
    // Three lengths of 0xFFFFFFFF: the sum of all but the last passes 2^32.
    CSegmentBytes bytes;
    // Each 5-byte group 0x8F FF FF FF 7F encodes 0xFFFFFFFF, so Lplt is 3 + 3 * 5. Two such
    // lengths already sum past 2^32, so the running totals are dropped in favour of single
    // lengths.
    bytes.U16(0xFF58).U16(3 + 15).U8(0);
    for (int i = 0; i < 3; ++i)
        bytes.Bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F});
    CCodeStreamFile codeStream;
    CBytesStream stream(bytes.Get());
    CPLTMarker plt = ParsePLT(codeStream, stream);
    ASSERT_TRUE(plt.ReadLengths(codeStream, stream, 2, false));
    EXPECT_FALSE(plt.m_bRunningTotals);
    for (const SPacketLength& entry : *plt.GetLengths())
        EXPECT_EQ(entry.m_nLength, 0xFFFFFFFFull);
}

TEST(PLT, WritingAddingAndCopying)
{
    CCodeStreamFile codeStream;
    CPLTMarker plt;
    // Before AllocLengths there is no list, so the length is dropped and the count stays 0.
    plt.AddLength({5, 0});
    EXPECT_EQ(plt.m_nNumLengths, 0u);
    plt.AllocLengths();
    plt.AddLength({0, 0});
    // Lengths 0 and 128 encode as 0x00 and 0x81 0x00. Together with Zplt and Lplt's own two bytes,
    // that makes the 6 set below.
    plt.AddLength({128, 0});
    plt.m_nLength = 6;
    EXPECT_EQ(UnParseSegment(codeStream, plt), CSegmentBytes().U16(0xFF58).U16(6).U8(0).Bytes({0x00, 0x81, 0x00}).Get());

    // A list longer than 16 bits is copied whole.
    for (uint32_t i = 0; i < 70000; ++i)
        plt.AddLength({i, 0});
    const int64_t nBefore = SDK::GetJP2MemoryUsage();
    {
        CPLTMarker copy(plt);
        ASSERT_NE(copy.GetLengths(), nullptr);
        EXPECT_EQ(copy.GetLengths()->size(), 70002u);
        EXPECT_EQ(copy.m_nNumLengths, 70002u);
        // The copy is charged 16 bytes for each of its 70002 lengths above a fixed part. The
        // charge is released when the copy leaves the block, as the next check shows.
        EXPECT_EQ(SDK::GetJP2MemoryUsage() - nBefore, 88 + 24 + 16 * 70002);
    }
    EXPECT_EQ(SDK::GetJP2MemoryUsage(), nBefore);
}

}  // namespace
}  // namespace QRX::test
