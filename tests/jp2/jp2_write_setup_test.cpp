// The write set-up and the code-stream assembly on their own: every packet is a stand-in empty packet
// placed in the temporary streams as the write path records packets, so the set-up's markers, the
// tile parts, PLT, TLM and the boxes are checked by our parser, by the format's rules and by
// opj_decompress (an image of empty packets decodes to the middle value everywhere).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "jp2/file/jp2_write_memory.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/thread_error.h"
#include "tests/jp2/jp2_write_support.h"

namespace QRX::test {
namespace {

// A file whose write path is replaced by empty packets.
class CStandInFile : public JP2::CFile {
public:
    using JP2::CFile::Serialise;

    // One empty packet per layer and precinct of every resolution, recorded where the write path
    // records packets: offset and length at the resolution's entries, the bytes in its level's stream.
    bool FillEmptyPackets()
    {
        if (!CreateTempStreams(true))
            return false;
        // Scod's EPH bit decides the packet's form: with it set, each empty packet is the zero
        // header byte followed by the EPH marker 0xFF92 (three bytes); without it, only the single
        // zero byte is written, so nLength is 1.
        const bool bEPH = (m_COD.m_nScod & JPC::CCODMarker::SCOD_EPH) != 0;
        const uint8_t packet[] = {0x00, 0xFF, 0x92};
        const uint32_t nLength = bEPH ? 3 : 1;
        // Each tile is visited, then each of its components, then each of its resolutions, so
        // packets of the same level from different tiles and components go into that level's
        // stream in this order.
        for (uint32_t k = 0; k < GetNumTiles(); ++k) {
            JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(k), false, false);
            for (JPC::CComponent* pComponent : pTile->m_vComponents) {
                for (JPC::CResolution* pResolution : pComponent->m_vResolutions) {
                    // Packet bytes go into the temporary stream of the resolution's level, not
                    // into one stream per tile.
                    CIOStream& level = *m_vTempStreamsR[pResolution->GetLevel()];
                    // There is one entry per layer and precinct. For example, 3 layers and 4
                    // precincts give 12 entries, numbered from m_nFirstPacketIndex to
                    // m_nFirstPacketIndex + 11.
                    for (uint32_t e = 0; e < m_COD.m_nLayers * pResolution->m_nPrecincts; ++e) {
                        const uint64_t nEntry = static_cast<uint64_t>(pResolution->m_nFirstPacketIndex) + e;
                        // The position is taken before the write, so the recorded offset points at
                        // the packet's first byte in the level stream.
                        const uint64_t nOffset = static_cast<uint64_t>(level.Tell());
                        // Each entry index addresses an 8-byte slot in the offset stream and a
                        // 4-byte slot in the length stream, matching the uint64_t offset and
                        // uint32_t length written there. Seeking by index makes the order of
                        // recording irrelevant. The first failure returns false and leaves earlier
                        // entries in place.
                        if (!level.Write(packet, nLength) || !m_pTempStreamO->Seek(static_cast<int64_t>(8 * nEntry), 0) ||
                            !m_pTempStreamO->WriteMSB(nOffset) || !m_pTempStreamI->Seek(static_cast<int64_t>(4 * nEntry), 0) ||
                            !m_pTempStreamI->WriteMSB(nLength))
                            return false;
                    }
                }
            }
        }
        return true;
    }
    // This exposes the protected directory name, so a test can check the directory's mode, its
    // name and its removal on close.
    std::u16string TempDirectory() const { return m_TempDirectory; }
};

class JP2WriteSetupTest : public ::testing::Test {
protected:
    // Writes the case through the set-up, the headers, the stand-in packets and the assembly.
    std::string Write(const SWriteCase& c, const std::string& name = "out.jp2")
    {
        const std::string path = m_Directory / name;
        CWriteRecord record(c);
        CWritingFile<CStandInFile> writing(path);
        CStandInFile& file = writing.File();
        ApplyParameters(file, c);
        EXPECT_FALSE(file.OpenForWrite(record.Info()).Failed());
        EXPECT_FALSE(file.UnParseHeaders().Failed());
        EXPECT_TRUE(file.FillEmptyPackets());
        EXPECT_TRUE(file.Serialise());
        return path;
    }

    CScratchDirectory m_Directory;
};

// These are the values a case expects to read back from the main header after writing it with no
// real image data.
struct SHeaderCase {
    const char* pName;
    SWriteCase write;
    uint16_t nRsiz;
    uint8_t nLevels;
    uint8_t nScod;
    // Each byte holds two exponents of two. For example, 0x66 is a 64 x 64 precinct and 0x77 is
    // 128 x 128. The vector stays empty when Scod has no precinct bit.
    std::vector<uint8_t> vPrecincts;  // per level, PPy << 4 | PPx
    uint8_t nXcb, nYcb;
    // Only these first four are compared, and only through the low byte of the parsed step size.
    std::vector<uint8_t> vExponents;  // the first four QCD exponents
    uint16_t nLsiz, nLcod, nLqcd;
    uint32_t nEnumCS;
    bool bMCT;
};

// The marker lengths follow from the counts. Lsiz is 38 plus 3 per component (41 for one band, 44
// for two, 47 for three). Lcod is 12 plus one byte per level when precincts are signalled: 4
// levels give 17, 6 give 19, and none give 12. Lqcd is 3 plus one byte per subband, 3 x NL + 1: NL
// 4 gives 16, NL 6 gives 22, NL 0 gives 4.
std::vector<SHeaderCase> HeaderCases()
{
    SWriteCase defaults;
    defaults.nWidth = defaults.nHeight = 1000;
    SWriteCase big = defaults;
    big.nWidth = big.nHeight = 2048;
    // A precinct width of 40000 is expected to drop the precinct bit. Scod then reads 0x04, EPH
    // alone, instead of 0x05.
    SWriteCase noPrecincts;
    noPrecincts.nPrecinctWidth = 40000;
    SWriteCase profile2;
    profile2.nProfile = 2;
    SWriteCase twoTiles;
    twoTiles.nWidth = 128;
    twoTiles.nTileWidth = 64;
    SWriteCase rgb;
    rgb.vDepths = {8, 8, 8};
    rgb.eColourSpace = QRX_COLOURSPACE_YUV;
    SWriteCase mixed;
    mixed.vDepths = {8, 16};
    mixed.eColourSpace = QRX_COLOURSPACE_MULTIBAND;
    // EnumCS is expected as 17 for the greyscale cases and 16 for the three-band YUV case, and
    // only that case sets the MCT flag. The 8-bit LL exponent reads 10 and the 16-bit one reads
    // 18, in both cases the depth plus two.
    return {
        {"defaults1000", defaults, 1, 4, 0x05, {0x66, 0x77, 0x77, 0x77, 0x77}, 6, 6, {10, 12, 11, 11}, 41, 17, 16, 17, false},
        {"tile2048", big, 1, 6, 0x05, {0x66, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}, 6, 6, {10, 12, 11, 11}, 41, 19, 22, 17, false},
        {"precinctWidth40000", noPrecincts, 1, 0, 0x04, {}, 6, 6, {10}, 41, 12, 4, 17, false},
        {"profile2", profile2, 0, 0, 0x05, {0x66}, 6, 6, {10}, 41, 13, 4, 17, false},
        {"profile0TwoTiles", twoTiles, 0, 0, 0x05, {0x66}, 6, 6, {10}, 41, 13, 4, 17, false},
        {"colourSpace2", rgb, 1, 0, 0x05, {0x66}, 6, 6, {10}, 47, 13, 4, 16, true},
        // The deepest band sets the exponents, so the 16-bit band keeps all its bit-planes.
        {"mixedDepths", mixed, 1, 0, 0x05, {0x66}, 6, 6, {18}, 44, 13, 4, 17, false},
    };
}

// The file is reopened through the reader, so what is checked is what the parser takes from the
// written header, not the writer's own fields.
TEST_F(JP2WriteSetupTest, MainHeaderFromTheParametersReadsBack)
{
    for (const SHeaderCase& c : HeaderCases()) {
        SCOPED_TRACE(c.pName);
        const std::string path = Write(c.write, std::string(c.pName) + ".jp2");
        CFileIOStream stream;
        ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
        JP2::CFile file;
        ASSERT_FALSE(file.Open(&stream).Failed());
        EXPECT_EQ(file.m_SIZ.m_nRsiz, c.nRsiz);
        EXPECT_EQ(file.m_SIZ.m_nLength, c.nLsiz);
        EXPECT_EQ(file.m_SIZ.m_nXsiz, c.write.nWidth);
        const JPC::CCODMarker& cod = file.m_COD;
        EXPECT_EQ(cod.m_CodingStyle.m_nLevels, c.nLevels);
        EXPECT_EQ(cod.m_nScod, c.nScod);
        EXPECT_EQ(cod.m_CodingStyle.m_vPrecinctSizes, c.vPrecincts);
        EXPECT_EQ(cod.m_CodingStyle.m_nXcb, c.nXcb);
        EXPECT_EQ(cod.m_CodingStyle.m_nYcb, c.nYcb);
        EXPECT_EQ(cod.m_nLength, c.nLcod);
        EXPECT_EQ(cod.m_bMCT, c.bMCT);
        EXPECT_EQ(cod.m_ProgressionOrder.m_eOrder, JPC::PROGRESSION_RPCL);
        EXPECT_EQ(cod.m_nLayers, 1);
        EXPECT_EQ(cod.m_CodingStyle.m_eTransform, JPC::TRANSFORM_REVERSIBLE_5_3);
        EXPECT_EQ(file.m_QCD.m_nLength, c.nLqcd);
        EXPECT_EQ(file.m_QCD.m_nGuardBits, 1);
        // This guards the loop below from indexing past the parsed step sizes.
        ASSERT_GE(file.m_QCD.m_vStepSizes.size(), c.vExponents.size());
        for (size_t b = 0; b < c.vExponents.size(); ++b)
            EXPECT_EQ(file.m_QCD.m_vStepSizes[b].m_nMantissa & 0xFF, c.vExponents[b]) << "band " << b;
        EXPECT_EQ(file.m_HeaderBox.m_ColorSpecification.m_nEnumCS, c.nEnumCS);
        (void)file.Close().Failed();
    }
}

// Empty packets leave every coefficient zero. After the inverse transform, and the inverse colour
// transform for RGB, each 8-bit sample comes out at the level shift of 128. Any other value means
// a packet was misplaced or missing.
TEST_F(JP2WriteSetupTest, EmptyPacketsDecodeToTheMiddleValueInEveryProgressionAndTiling)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    std::vector<SNamedWriteCase> cases;
    for (uint32_t nProgression : {0u, 1u, 2u}) {
        SWriteCase c;
        c.nWidth = 200;
        c.nHeight = 130;
        c.nProgression = nProgression;
        c.nLayers = 3;
        c.nPrecinctWidth = c.nPrecinctHeight = 32;
        c.nTileWidth = c.nTileHeight = 128;
        c.vDepths = {8, 8, 8};
        c.eColourSpace = QRX_COLOURSPACE_YUV;
        cases.push_back({nProgression == 0 ? "LRCP" : nProgression == 1 ? "RLCP" : "RPCL", c});
    }
    SWriteCase grey;
    grey.nWidth = 257;
    grey.nHeight = 131;
    cases.push_back({"grey", grey});
    SWriteCase codeStream = grey;
    codeStream.bCodestreamOnly = true;
    cases.push_back({"codeStreamOnly", codeStream});
    for (uint32_t nProfile : {3u, 4u}) {
        SWriteCase c;
        c.nWidth = 192;
        c.nHeight = 64;
        c.nTileWidth = 64;
        // Profile 4 gets an explicit five levels, while profile 3 leaves the level count at 0, the
        // automatic setting.
        c.nLevels = nProfile == 4 ? 5 : 0;
        c.nLayers = 2;
        c.nProfile = nProfile;
        c.vDepths = {8, 8, 8};
        c.eColourSpace = QRX_COLOURSPACE_YUV;
        cases.push_back({nProfile == 3 ? "profile3" : "profile4", c});
    }
    for (const SNamedWriteCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string name = std::string(c.pName) + (c.write.bCodestreamOnly ? ".j2k" : ".jp2");
        const std::string path = Write(c.write, name);
        const std::string output = m_Directory / (std::string(c.pName) + (c.write.vDepths.size() == 3 ? ".ppm" : ".pgm"));
        const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + output + " 2>&1");
        SPnmImage image;
        ASSERT_TRUE(ReadPnm(output, image)) << log;
        EXPECT_EQ(image.nWidth, c.write.nWidth);
        EXPECT_EQ(image.nHeight, c.write.nHeight);
        EXPECT_EQ(image.nChannels, c.write.vDepths.size());
        EXPECT_TRUE(std::all_of(image.vSamples.begin(), image.vSamples.end(), [](uint32_t v) { return v == 128; }));
    }
}

// Each tile part's index, part number, PLT presence and Psot are compared with the parsed layout,
// and so is TLM where it is expected.
TEST_F(JP2WriteSetupTest, TilePartsCarryTheirLengths)
{
    struct SCase {
        const char* pName;
        SWriteCase write;
        std::vector<uint16_t> vIsot;
        std::vector<uint8_t> vTPsot;
        bool bTLM;
        uint16_t nLtlm;
        bool bPsot;
    };
    SWriteCase profile3;
    profile3.nWidth = 192;
    profile3.nHeight = 64;
    profile3.nTileWidth = 64;
    profile3.nProfile = 3;
    SWriteCase profile4 = profile3;
    profile4.nWidth = 128;
    profile4.nLevels = 5;
    profile4.nProfile = 4;
    SWriteCase single;
    SWriteCase twoTiles = single;
    twoTiles.nTileHeight = 32;
    // Profile 4 with two tiles and five levels gives 12 tile parts, one per tile and resolution,
    // ordered by resolution first. Each TLM entry takes 6 bytes (a 2-byte tile index and a 4-byte
    // length), so 3 parts give Ltlm 4 + 18 = 22 and 12 parts give 4 + 72 = 76.
    const std::vector<SCase> cases = {
        {"profile3ThreeTiles", profile3, {0, 1, 2}, {0, 0, 0}, true, 22, true},
        {"profile4TwoTilesNL5", profile4, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, true, 76, true},
        {"singleTile", single, {0}, {0}, false, 0, false},
        {"twoTiles", twoTiles, {0, 1}, {0, 0}, false, 0, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string bytes = ReadWholeFile(Write(c.write, std::string(c.pName) + ".jp2"));
        const SCodeStreamLayout layout = ReadLayout(bytes);
        EXPECT_TRUE(layout.bEOC);
        ASSERT_EQ(layout.parts.size(), c.vIsot.size());
        for (size_t i = 0; i < layout.parts.size(); ++i) {
            EXPECT_EQ(layout.parts[i].nIsot, c.vIsot[i]) << i;
            EXPECT_EQ(layout.parts[i].nTPsot, c.vTPsot[i]) << i;
            // Psot must equal the part's real length, except in the single-tile case, where it is
            // expected to be 0.
            EXPECT_TRUE(layout.parts[i].bPLT) << i;
            EXPECT_EQ(layout.parts[i].nPsot, c.bPsot ? layout.parts[i].nLength : 0u) << i;
        }
        EXPECT_EQ(layout.nTLMSegments, c.bTLM ? 1u : 0u);
        // The TLM entries must list the parts in file order, with the same tile indices and
        // lengths as the tile-part headers.
        if (c.bTLM) {
            EXPECT_EQ(layout.nLtlm, c.nLtlm);
            ASSERT_EQ(layout.tlm.size(), layout.parts.size());
            for (size_t i = 0; i < layout.parts.size(); ++i) {
                EXPECT_EQ(layout.tlm[i].first, layout.parts[i].nIsot) << i;
                EXPECT_EQ(layout.tlm[i].second, layout.parts[i].nLength) << i;
            }
        }
    }
}

// 1000 is 2^3 x 125, so the second tile row and column start on a multiple of 2^3 but not of 2^4.
// With no precinct partition, the automatic level count is lowered to 3. With default precincts,
// or with 4 levels asked for explicitly, the set-up is refused.
TEST_F(JP2WriteSetupTest, TileSizesOffTheResolutionGridLowerOrRefuse)
{
    // 2 x 2 tiles: the second tile row and column start at the tile size.
    struct SCase {
        uint32_t nTile;
        uint32_t nPrecinct;
        uint8_t nLevels;  // 0: automatic
        bool bAccepted;
        uint8_t nExpectedLevels;
    };
    const SCase cases[] = {
        {512, 0, 0, true, 4},
        {1024, 0, 0, true, 5},
        {1000, 0, 0, false, 0},
        {1000, 40000, 0, true, 3},
        {1000, 40000, 4, false, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nTile << " precinct " << c.nPrecinct << " levels " << int{c.nLevels});
        SWriteCase write;
        write.nWidth = write.nHeight = 2 * c.nTile;
        write.nTileWidth = write.nTileHeight = c.nTile;
        write.nPrecinctWidth = write.nPrecinctHeight = c.nPrecinct;
        write.nLevels = c.nLevels;
        CWriteRecord record(write);
        CWritingFile<JP2::CFile> writing(m_Directory / "grid.jp2");
        ApplyParameters(writing.File(), write);
        const CError result = writing.File().OpenForWrite(record.Info());
        // Acceptance is exactly a non-failed result. A refusal must carry the invalid-parameter
        // code, and only an accepted set-up's level count is compared.
        EXPECT_EQ(!result.Failed(), c.bAccepted);
        if (c.bAccepted)
            EXPECT_EQ(writing.File().m_COD.m_CodingStyle.m_nLevels, c.nExpectedLevels);
        else
            EXPECT_EQ(result.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    }
}

// Band names are matched regardless of letter case ("red", "GREEN", "Blue" map to colours 1 to 3).
// An "AllOpacity" band gets type 1, associated with the whole image. Bands that match no colour
// get type 65535.
TEST_F(JP2WriteSetupTest, BoxesFollowTheRecord)
{
    struct SCase {
        const char* pName;
        std::vector<uint8_t> vDepths;
        std::vector<const char*> vNames;
        QRXColourSpace eSpace;
        std::vector<std::pair<uint32_t, uint32_t>> vChannels;  // Typ, Asoc per band
        bool bBitsPerComponent;
    };
    const std::vector<SCase> cases = {
        {"red", {8, 8, 8}, {"red", "GREEN", "Blue"}, QRX_COLOURSPACE_RGB, {{0, 1}, {0, 2}, {0, 3}}, false},
        {"unknownMultiband", {8, 8, 8}, {"x", "y", "z"}, QRX_COLOURSPACE_MULTIBAND, {{0, 1}, {65535, 2}, {65535, 3}}, false},
        {"opacity", {8, 8}, {"Grayscale", "AllOpacity"}, QRX_COLOURSPACE_GREYSCALE, {{0, 1}, {1, 0}}, false},
        {"mixedDepths", {8, 12}, {}, QRX_COLOURSPACE_MULTIBAND, {{0, 1}, {65535, 2}}, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        SWriteCase write;
        write.vDepths = c.vDepths;
        write.vNames = c.vNames;
        write.eColourSpace = c.eSpace;
        const std::string path = Write(write, std::string(c.pName) + ".jp2");
        CFileIOStream stream;
        ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
        JP2::CFile file;
        ASSERT_FALSE(file.Open(&stream).Failed());
        const auto& channels = file.m_HeaderBox.m_ChannelDefinition;
        ASSERT_EQ(channels.m_Entries.size(), c.vChannels.size());
        for (size_t b = 0; b < c.vChannels.size(); ++b) {
            EXPECT_EQ(channels.m_Entries[b].nTyp, c.vChannels[b].first) << b;
            EXPECT_EQ(channels.m_Entries[b].nAsoc, c.vChannels[b].second) << b;
        }
        // When depths differ, the bits-per-component box is present and the image header's depth
        // reads 255. Otherwise the header carries the first band's depth.
        EXPECT_EQ(file.m_HeaderBox.m_BitsPerComponent.m_bPresent, c.bBitsPerComponent);
        EXPECT_EQ(file.m_HeaderBox.m_ImageHeader.m_nDepth, c.bBitsPerComponent ? 255 : c.vDepths[0]);
        (void)file.Close().Failed();
    }
}

// The height exponent is expected to fall as memory shrinks. A quarter of 8,000,000 bytes is
// 2,000,000 and gives 5, a quarter of 5,200,000 is 1,300,000 and gives 4, and even 4096 bytes
// still gives 2. The width exponent stays 6 in every case.
TEST_F(JP2WriteSetupTest, CodeBlockHeightFitsAQuarterOfTheMemory)
{
    // 8000 wide, one 8-bit band: each step of the height exponent saves 2 x 2^ycb x 8000 bytes.
    struct SCase {
        uint64_t nMemory;
        uint8_t nYcb;
    };
    const SCase cases[] = {{uint64_t{1} << 40, 6}, {4 * 2000000, 5}, {4 * 1300000, 4}, {4096, 2}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nMemory);
        JP2::detail::CScopedPhysicalMemoryOverride pinned(c.nMemory);
        SWriteCase write;
        write.nWidth = 8000;
        write.nHeight = 64;
        CWriteRecord record(write);
        CWritingFile<JP2::CFile> writing(m_Directory / "memory.jp2");
        ApplyParameters(writing.File(), write);
        ASSERT_FALSE(writing.File().OpenForWrite(record.Info()).Failed());
        EXPECT_EQ(writing.File().m_COD.m_CodingStyle.m_nYcb, c.nYcb);
        EXPECT_EQ(writing.File().m_COD.m_CodingStyle.m_nXcb, 6);
    }
}

TEST_F(JP2WriteSetupTest, CompressionRatioPerResolution)
{
    struct SCase {
        uint16_t nRate;
        std::vector<const char*> vNames;
        std::vector<int16_t> vComponent0;  // levels 0..NL
        std::vector<int16_t> vComponent1;
    };
    // Tracing rate 10 at level 3: floor(20 / 2) = 10, halved to 5 for component 0, and 10 x 1.5 =
    // 15 for component 1. At level 0, floor(20 / 16) = 1 halves to 0, yet the expected value is 1.
    // An opacity band keeps 1 at every level.
    const SCase cases[] = {
        {1, {"Red", "Green", "Blue"}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}},
        // floor(2 x 10 / 2^(4 - m)), halved for the first transformed component, times 1.5 for the others.
        {10, {"Red", "Green", "Blue"}, {1, 1, 2, 5, 10}, {1, 3, 7, 15, 30}},
        {10, {"Red", "AllOpacity", "Blue"}, {1, 1, 2, 5, 10}, {1, 1, 1, 1, 1}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nRate);
        SWriteCase write;
        write.nWidth = write.nHeight = 1000;
        write.vDepths = {8, 8, 8};
        write.vNames = c.vNames;
        write.eColourSpace = QRX_COLOURSPACE_YUV;
        write.nRate = c.nRate;
        CWriteRecord record(write);
        CWritingFile<JP2::CFile> writing(m_Directory / "ratio.jp2");
        ApplyParameters(writing.File(), write);
        ASSERT_FALSE(writing.File().OpenForWrite(record.Info()).Failed());
        JPC::CTilePartHeader* pTile = writing.File().JPC::CJPC::GetTile(0, false, false);
        ASSERT_NE(pTile, nullptr);
        for (uint32_t m = 0; m <= 4; ++m) {
            EXPECT_EQ(pTile->m_vComponents[0]->m_vResolutions[m]->m_nQualityFactor, c.vComponent0[m]) << m;
            EXPECT_EQ(pTile->m_vComponents[1]->m_vResolutions[m]->m_nQualityFactor, c.vComponent1[m]) << m;
        }
    }
}

TEST_F(JP2WriteSetupTest, GeoreferencingOutputsFollowTheUsageWord)
{
    struct SCase {
        uint32_t nUsage;
        bool bCodestreamOnly;
        size_t nGeoJP2;
        size_t nAssociations;
        bool bWorldFile;
    };
    // Bit value 1 gives one GeoJP2 uuid box, 2 gives one GML association, 4 gives a world file,
    // and 10 gives both boxes. In a bare code stream, no box is written even for 10.
    const SCase cases[] = {
        {0, false, 0, 0, false}, {4, false, 0, 0, true}, {1, false, 1, 0, false},
        {2, false, 0, 1, false}, {10, false, 1, 1, false}, {10, true, 0, 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nUsage << (c.bCodestreamOnly ? " code stream only" : ""));
        CGeodataUsage usage(c.nUsage);
        SWriteCase write;
        write.bCodestreamOnly = c.bCodestreamOnly;
        CWriteRecord record(write);
        record.SetUtm33North();
        const std::string path = m_Directory / "geo.jp2";
        // This removes the world file from the previous case first, so its presence is credited to
        // this case only.
        std::filesystem::remove(m_Directory / "geo.j2w");
        {
            CWritingFile<CStandInFile> writing(path);
            ApplyParameters(writing.File(), write);
            ASSERT_FALSE(writing.File().OpenForWrite(record.Info()).Failed());
            // The writer sets the georeferencing up a second time; nothing is doubled.
            writing.File().SetupGeodataBoxes();
            ASSERT_FALSE(writing.File().UnParseHeaders().Failed());
            ASSERT_TRUE(writing.File().FillEmptyPackets());
            ASSERT_TRUE(writing.File().Serialise());
        }
        const std::string bytes = ReadWholeFile(path);
        // This counts raw byte matches anywhere in the file, so a match inside a box's payload
        // would count as well.
        auto count = [&bytes](const std::string& needle) {
            size_t n = 0;
            for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("uuid"), c.nGeoJP2);
        EXPECT_EQ(count("asoc"), 2 * c.nAssociations);  // the outer and the inner association
        EXPECT_EQ(Exists(m_Directory / "geo.j2w"), c.bWorldFile);
        // A bare code stream begins with the SOC marker 0xFF4F, while a JP2 file begins with its
        // signature box.
        EXPECT_EQ(BigEndian(bytes, 0, 2) == 0xFF4F, c.bCodestreamOnly);
    }
}

TEST_F(JP2WriteSetupTest, RefusedSetUpsChangeNothing)
{
    SWriteCase write;
    CWriteRecord record(write);
    {
        // A stream opened for reading.
        const std::string path = m_Directory / "read.jp2";
        // The one-byte file is not a valid JP2. The reader's open result is ignored, because only
        // the stream's read-only mode matters for this check.
        m_Directory.Write("read.jp2", "x");
        CFileIOStream stream;
        ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
        JP2::CFile file;
        (void)file.Open(&stream).Failed();
        // The refusal must leave the file without an estimate and must also refuse writing headers
        // afterwards.
        EXPECT_EQ(file.OpenForWrite(record.Info()).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(file.GetCompressionMemoryEstimate(), 0u);
        EXPECT_EQ(file.UnParseHeaders().GetCode(), QRX_ERROR_INVALID_PARAMETER);
        (void)file.Close().Failed();
    }
    struct SCase {
        const char* pName;
        uint32_t nWidth;
        uint8_t nDepth;
        uint32_t nTile;
    };
    // 70000 columns with a tile width of 1 give 70000 tiles, more than a 16-bit tile index can
    // number (at most 65535). Width 0 and depths 0 or 39 are refused outright.
    const SCase cases[] = {{"empty", 0, 8, 0}, {"depth0", 16, 0, 0}, {"depth39", 16, 39, 0}, {"tooManyTiles", 70000, 8, 1}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        SWriteCase bad;
        bad.nWidth = c.nWidth;
        bad.vDepths = {c.nDepth};
        bad.nTileWidth = c.nTile;
        CWriteRecord badRecord(bad);
        CWritingFile<JP2::CFile> writing(m_Directory / "bad.jp2");
        ApplyParameters(writing.File(), bad);
        // After a refused set-up the estimate stays 0, so no partial set-up is left behind.
        EXPECT_EQ(writing.File().OpenForWrite(badRecord.Info()).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(writing.File().GetCompressionMemoryEstimate(), 0u);
    }
}

TEST_F(JP2WriteSetupTest, CompressionDirectoryIsGoneAfterClose)
{
    SWriteCase write;
    CWriteRecord record(write);
    CWritingFile<CStandInFile> writing(m_Directory / "tmp.jp2");
    ApplyParameters(writing.File(), write);
    ASSERT_FALSE(writing.File().OpenForWrite(record.Info()).Failed());
    ASSERT_TRUE(writing.File().FillEmptyPackets());
    const std::string directory = QRXWideToUtf8(writing.File().TempDirectory());
    ASSERT_FALSE(directory.empty());
    // The directory must exist while the file is open, be private to its owner (mode 0700), and
    // carry the output file's name.
    struct stat status {};
    ASSERT_EQ(stat(directory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_NE(std::filesystem::path(directory).filename().string().find("tmp.jp2"), std::string::npos);
    // Closed before the image was complete, as after a failure.
    writing.Close();
    // Closing before the assembly removes the directory, just as a completed write does.
    EXPECT_FALSE(Exists(directory));
}

TEST_F(JP2WriteSetupTest, MemoryEstimate)
{
    SWriteCase write;
    write.nWidth = 1000;
    write.vDepths = {8, 16};
    CWriteRecord record(write);
    CWritingFile<JP2::CFile> writing(m_Directory / "estimate.jp2");
    ApplyParameters(writing.File(), write);
    // Before OpenForWrite there is nothing to estimate, so the estimate reads 0.
    EXPECT_EQ(writing.File().GetCompressionMemoryEstimate(), 0u);
    ASSERT_FALSE(writing.File().OpenForWrite(record.Info()).Failed());
    // 2 x (2 x 500 x 192 + 4 x 500 x 192 + 20 x 1000 x 2) + 5 x 1000 x 2 x 4, plus 15 percent.
    const uint64_t nTotal = 2 * (2 * 500 * 192 + 4 * 500 * 192 + 20 * 1000 * 2) + 5 * 1000 * 2 * 4;
    // nTotal is 2 x 616,000 + 40,000 = 1,272,000. The 15 percent is computed in float and
    // truncated, so an exact match needs the same rounding.
    EXPECT_EQ(writing.File().GetCompressionMemoryEstimate(), nTotal + static_cast<uint64_t>(static_cast<float>(nTotal) * 0.15f));
}

}  // namespace
}  // namespace QRX::test
