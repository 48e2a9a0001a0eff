// The fixture writer itself: the committed files are what the script makes, and the box form holds
// together (box lengths, the 'vavc' length and its 12-byte block entries).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_data.h"
#include "tests/vav/support/vav_block_check.h"
#include "tests/vav/support/vav_fixture_writer.h"

namespace {

using namespace QRX::test::vav;

// Reads the whole file in binary; a file that cannot be opened gives an empty vector, which the
// committed-file test stops on before comparing.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Reads nWidth bytes at nAt as a big-endian number, most significant byte first: 00 00 01 02 at
// width 4 gives 0x102 = 258. bytes.at throws std::out_of_range past the end, so a short buffer
// fails the test instead of being read beyond.
uint64_t BE(const std::vector<uint8_t>& bytes, uint64_t nAt, int nWidth)
{
    uint64_t nValue = 0;
    for (int i = 0; i < nWidth; ++i)
        nValue = nValue << 8 | bytes.at(nAt + i);
    return nValue;
}

// Little-endian twin of BE: it starts from the last byte, so the first byte ends up least
// significant, and 02 01 at width 2 gives 0x102 = 258.
uint64_t LE(const std::vector<uint8_t>& bytes, uint64_t nAt, int nWidth)
{
    uint64_t nValue = 0;
    for (int i = nWidth - 1; i >= 0; --i)
        nValue = nValue << 8 | bytes.at(nAt + i);
    return nValue;
}

TEST(VavFixtureWriter, CommittedFilesAreWhatTheScriptMakes)
{
    // Each committed fixture is compared byte for byte with what CommittedFixtures builds now; the
    // trace puts the fixture's name on any failure.
    for (const auto& [name, bytes] : CommittedFixtures()) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> committed = ReadAll(QRX::test::DataPath("vav/" + name));
        // An empty read stops here, so a missing file is reported as missing rather than as a byte
        // mismatch.
        ASSERT_FALSE(committed.empty());
        EXPECT_TRUE(committed == bytes);
    }
}

// Top-level boxes as (type, offset, length).
struct Box {
    // The four type characters as one big-endian number, comparable with BoxType values.
    uint32_t nType;
    uint64_t nOffset;
    // Whole box length, header included; for the 64-bit form, the value of its 8-byte field.
    uint64_t nLength;
};

// Walks from offset 0: each header is a 4-byte big-endian length and a 4-byte type, and a length
// of 1 means the real length is in the 8 bytes after the type. The walk ends when fewer than 8
// bytes remain or on a length below 8, so a zero length cannot loop forever; a box running past
// the end is still listed and the next check ends the walk.
std::vector<Box> TopLevelBoxes(const std::vector<uint8_t>& bytes)
{
    std::vector<Box> boxes;
    uint64_t nAt = 0;
    while (nAt + 8 <= bytes.size()) {
        uint64_t nLength = BE(bytes, nAt, 4);
        const uint32_t nType = static_cast<uint32_t>(BE(bytes, nAt + 4, 4));
        if (nLength == 1)
            nLength = BE(bytes, nAt + 8, 8);
        if (nLength < 8)
            break;
        boxes.push_back({nType, nAt, nLength});
        nAt += nLength;
    }
    return boxes;
}

TEST(VavFixtureWriter, BoxFormHoldsTogether)
{
    // Four builds of the same 70 x 40 two-band image: plain and packed block tables, each at 8-
    // and 16-bit sample depth.
    for (bool bPacked : {false, true}) {
        for (uint8_t nDepth : {8, 16}) {
            SCOPED_TRACE(testing::Message() << (bPacked ? "packed" : "plain") << " depth " << int(nDepth));
            V3Fixture fixture;
            fixture.image.nWidth = 70;
            fixture.image.nHeight = 40;
            fixture.image.nBands = 2;
            fixture.image.levels = MakeLevels(70, 40, 2, 2);
            fixture.nSampleDepth = nDepth;
            fixture.bPackedTable = bPacked;
            // One extra box at each of the three places; the nested 'lbl ' inside 'asoc' is not
            // top level, so it is not counted below.
            fixture.extraBoxes = {{BoxPlace::AfterFileType, {BoxType("xml "), {'<', '/', '>'}, {}}},
                                  {BoxPlace::AfterHeader, {BoxType("asoc"), {}, {{BoxType("lbl "), {'a'}, {}}}}},
                                  {BoxPlace::AfterCodestream, {BoxType("abcd"), {9}, {}}}};
            const BuiltFixture built = Build(fixture);
            const auto boxes = TopLevelBoxes(built.bytes);
            // Asserted so the indexes below stay in range; the order is file order, with each
            // extra box where its place puts it.
            ASSERT_EQ(boxes.size(), 7u);
            const std::vector<uint32_t> types = {BoxType("vav "), BoxType("ftyp"), BoxType("xml "), BoxType("vavh"),
                                                 BoxType("asoc"), BoxType("vavc"), BoxType("abcd")};
            for (size_t i = 0; i < types.size(); ++i)
                EXPECT_EQ(boxes[i].nType, types[i]) << i;
            EXPECT_EQ(boxes[0].nLength, 16u);
            EXPECT_EQ(boxes[1].nLength, 24u);
            // The last box ends exactly at the file's end, so nothing trails the boxes.
            EXPECT_EQ(boxes.back().nOffset + boxes.back().nLength, built.bytes.size());
            const Box& codestream = boxes[5];
            // The 'vavc' length field holds 1, so the box uses the 64-bit length form read from
            // offset + 8.
            EXPECT_EQ(BE(built.bytes, codestream.nOffset, 4), 1u);
            EXPECT_EQ(codestream.nOffset, built.nCodestreamPos);
            EXPECT_EQ(codestream.nOffset + codestream.nLength, built.nDataEnd);
            // The reported header length: 16 + 2 x (9 + 4 x 2) = 50 bytes.
            EXPECT_EQ(built.nHeaderLength, 16u + 2 * (9 + 4 * 2));

            const uint64_t nBlocks = CountBlocks(fixture.image);
            ASSERT_EQ(built.blocks.size(), nBlocks);
            // Only the plain table is checked in place: its 4-byte big-endian length is 12 x
            // (blocks + 1), the next byte is 1, and block data begins right after that many bytes;
            // 5 blocks would give 72.
            if (!bPacked) {
                EXPECT_EQ(BE(built.bytes, built.nTablePos, 4), 12 * (nBlocks + 1));
                EXPECT_EQ(built.bytes[built.nTablePos + 4], 1);
                EXPECT_EQ(built.nDataOffset, built.nTablePos + 4 + 12 * (nBlocks + 1));
            }
            for (const auto& block : built.blocks) {
                if (!bPacked) {
                    // Block k's entry starts at table + 5 + 12k as an 8-byte little-endian offset
                    // and a 4-byte little-endian length; block 2's offset is at table + 29 and its
                    // length at table + 37.
                    const uint64_t nEntry = built.nTablePos + 5 + 12 * block.nNumber;
                    EXPECT_EQ(LE(built.bytes, nEntry, 8), block.nOffset);
                    EXPECT_EQ(LE(built.bytes, nEntry + 8, 4), block.bytes.size());
                }
                // The last argument is true only for the 16-bit depth.
                EXPECT_TRUE(BlockMatches(built.bytes.data() + block.nOffset, block.bytes.size(), block, nDepth > 8));
                // Four streams at level 0 and three at other levels, each count doubled.
                EXPECT_EQ(block.streams.size(), (block.nLevel == 0 ? 4u : 3u) * 2);
            }
        }
    }
}

// The chooser gives Raw to block 0 and Zero to every other block; their streams must carry
// encodings 1 and 5, and Zero streams only zero coefficients.
TEST(VavFixtureWriter, ChosenCodingsAreWritten)
{
    V2Fixture fixture;
    fixture.image.levels = MakeLevels(64, 64, 1, 2);
    fixture.image.chooser = [](uint32_t nBlock, uint16_t, uint8_t) {
        return SubBandChoice{nBlock == 0 ? SubBandCoding::Raw : SubBandCoding::Zero, false, 0};
    };
    const BuiltFixture built = Build(fixture);
    for (const auto& block : built.blocks) {
        for (const auto& stream : block.streams) {
            EXPECT_EQ(stream.nEncoding, block.nNumber == 0 ? 1 : 5);
            if (block.nNumber != 0) {
                EXPECT_EQ(stream.coefficients, std::vector<int32_t>(stream.coefficients.size(), 0));
            }
        }
    }
    // The last column of a 16-wide level clipped to its width: level 1 is 32 x 32, so no clipping;
    // level 0 is 16 x 16: one block.
    EXPECT_EQ(built.blocks.size(), 1u + 4u);
}

// Builds an unbroken version 2 file, then the same file with five breaks, and checks each break
// touches only its own bytes.
TEST(VavFixtureWriter, BreaksChangeOnlyWhatTheySay)
{
    V2Fixture v2;
    v2.image.levels = MakeLevels(64, 64, 1, 2);
    const BuiltFixture plain = Build(v2);
    const uint64_t nEntries = plain.blocks.size() + 1;
    // Version 2 entries are 8 bytes, plus one encoding byte: 5 blocks give 6 entries and 8 x 6 + 1
    // = 49.
    ASSERT_EQ(BE(plain.bytes, plain.nTablePos, 4), 8 * nEntries + 1);

    V2Fixture broken = v2;
    broken.breaks.nFirstByte = 0x66;
    broken.breaks.nTableLength = 7;
    broken.breaks.nTableEncoding = 9;
    broken.breaks.nDecreasingAfter = 2;
    broken.breaks.nTruncateTo = plain.bytes.size() - 3;
    const BuiltFixture built = Build(broken);
    ASSERT_EQ(built.bytes.size(), plain.bytes.size() - 3);
    EXPECT_EQ(built.bytes[0], 0x66);
    EXPECT_EQ(BE(built.bytes, built.nTablePos, 4), 7u);
    EXPECT_EQ(built.bytes[built.nTablePos + 4], 9);
    // Entry 2 starts at table + 5 + 16; the 8 bytes after it are entry 3, whose offset must be one
    // below entry 2's.
    const uint64_t nEntry2 = built.nTablePos + 5 + 8 * 2;
    EXPECT_EQ(static_cast<int64_t>(LE(built.bytes, nEntry2 + 8, 8)),
              static_cast<int64_t>(LE(built.bytes, nEntry2, 8)) - 1);
    // Byte 0 is skipped because the first-byte break changed it. Elsewhere only the low byte of
    // the table length (49 and 7 both fit one byte), the encoding byte and entry 3 may differ, up
    // to the truncated size.
    for (uint64_t i = 1; i < built.bytes.size(); ++i) {
        const bool bChanged = i == built.nTablePos + 3 || i == built.nTablePos + 4 ||
                              (i >= nEntry2 + 8 && i < nEntry2 + 16);
        if (!bChanged) {
            ASSERT_EQ(built.bytes[i], plain.bytes[i]) << i;
        }
    }

    V3Fixture v3;
    v3.image.levels = MakeLevels(64, 64, 1, 2);
    // The 'ftyp' box starts at 16, right after the 16-byte signature box, so its length field is
    // there; 'vavc' uses the 64-bit form, so its value sits 8 bytes into the box.
    v3.breaks.boxLengths = {{BoxType("ftyp"), 3}, {BoxType("vavc"), 0x123456789}};
    const BuiltFixture boxes = Build(v3);
    EXPECT_EQ(BE(boxes.bytes, 16, 4), 3u);
    EXPECT_EQ(BE(boxes.bytes, boxes.nCodestreamPos + 8, 8), 0x123456789u);
}

// The payload opens with a 4-byte big-endian total and a version byte of 1; each tag then has a
// 2-byte big-endian number, a 4-byte big-endian byte count and its data. So 34735 sits at 5 with
// data at 11, 34737 at 35, 33922 at 45, 33550 at 99, 129 bytes in all.
TEST(VavFixtureWriter, GeoTiffPayloadLaysOutItsTags)
{
    FixtureGeoTiff geo;
    geo.keys = {{1024, 0, 1, 1}, {3072, 0, 1, 32633}};
    geo.ascii = "UTM|";
    geo.tiePoints = {0, 0, 0, 500000.5, 4000000, 0};
    geo.pixelScale = {30, 30, 0};
    const std::vector<uint8_t> payload = GeoTiffPayload(geo);
    // P, version, then 34735 (8 + 16 bytes), 34737 (4), 33922 (48), 33550 (24).
    const uint64_t nExpected = 5 + (6 + 24) + (6 + 4) + (6 + 48) + (6 + 24);
    ASSERT_EQ(payload.size(), nExpected);
    EXPECT_EQ(BE(payload, 0, 4), nExpected);
    EXPECT_EQ(payload[4], 1);
    EXPECT_EQ(BE(payload, 5, 2), 34735u);
    EXPECT_EQ(BE(payload, 7, 4), 24u);
    // Data inside a tag is little-endian; the key count is the fourth short of the 8-byte key
    // header, and the second key's value is at 11 + 8 + 8 + 6.
    EXPECT_EQ(LE(payload, 11 + 6, 2), 2u);          // key count
    EXPECT_EQ(LE(payload, 11 + 8 + 8 + 6, 2), 32633u);  // second key's value
    EXPECT_EQ(BE(payload, 35, 2), 34737u);
    EXPECT_EQ(BE(payload, 45, 2), 33922u);
    EXPECT_EQ(BE(payload, 45 + 54, 2), 33550u);
    // The fourth tie-point double starts 24 bytes into the 33922 data at 51; memcpy turns its bits
    // back into a double.
    const uint64_t nOriginBits = LE(payload, 51 + 24, 8);
    double dOrigin = 0;
    std::memcpy(&dOrigin, &nOriginBits, 8);
    EXPECT_EQ(dOrigin, 500000.5);
}

}  // namespace
