// Files written through the file object, checked by the independent tools: the headers as dump_jp2 and
// opj_dump report them, the lossless rows decoded by opj_decompress and grk_decompress to the source
// exactly (signed samples, the profiles, an opacity band, large tiles), the rated rows agreeing between
// both decoders and our reader within the stated quality, and tile parts closed after the 256th PLT
// segment counted in TNsot and TLM. Skipped where a tool is missing.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "jp2/file/jp2_write_memory.h"
#include "jpc/pipeline/resolution_write.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/scene_picture.h"
#include "view/view.h"

namespace QRX::test {
namespace {

constexpr const char* kSystemPython = "/usr/bin/python3";

// ---- What the tools report ----------------------------------------------------------------------------

// dump_jp2's fields named "<marker or box>.<field>" in document order, with each marker's length
// attribute (the segment with its code) as "<marker>.length".
using SFields = std::map<std::string, std::vector<std::string>>;

std::string Attribute(const std::string& line, const std::string& name)
{
    const size_t nAt = line.find(name + "=\"");
    if (nAt == std::string::npos)
        return {};
    const size_t nStart = nAt + name.size() + 2;
    return line.substr(nStart, line.find('"', nStart) - nStart);
}

SFields DumpJp2Fields(const std::string& report)
{
    SFields fields;
    std::string current;
    size_t nAt = 0;
    while (nAt < report.size()) {
        size_t nEnd = report.find('\n', nAt);
        if (nEnd == std::string::npos)
            nEnd = report.size();
        const std::string line = report.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        if (line.find("<Marker ") != std::string::npos || line.find("<JP2Box ") != std::string::npos) {
            current = Attribute(line, "name");
            fields[current + ".length"].push_back(Attribute(line, line.find("<Marker ") != std::string::npos ? "length" : "box_length"));
        } else if (line.find("<Field ") != std::string::npos) {
            const size_t nValue = line.find('>') + 1;
            fields[current + "." + Attribute(line, "name")].push_back(line.substr(nValue, line.find("</Field>") - nValue));
        }
    }
    return fields;
}

// opj_dump's "key=value" fields (several on a line are separated by ", "; the precinct sizes and step
// sizes keep their lists), values in order of appearance.
SFields OpjDumpFields(const std::string& report)
{
    SFields fields;
    const auto add = [&](const std::string& pair) {
        const size_t nEqual = pair.find('=');
        if (nEqual == std::string::npos)
            return;
        std::string value = pair.substr(nEqual + 1);
        value.erase(value.find_last_not_of(' ') + 1);
        fields[pair.substr(0, nEqual)].push_back(value);
    };
    size_t nAt = 0;
    while (nAt < report.size()) {
        size_t nEnd = report.find('\n', nAt);
        if (nEnd == std::string::npos)
            nEnd = report.size();
        std::string line = report.substr(nAt, nEnd - nAt);
        nAt = nEnd + 1;
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.find(" (") != std::string::npos) {
            add(line);
            continue;
        }
        for (size_t nStart = 0; nStart < line.size();) {
            size_t nComma = line.find(", ", nStart);
            if (nComma == std::string::npos)
                nComma = line.size();
            add(line.substr(nStart, nComma - nStart));
            nStart = nComma + 2;
        }
    }
    return fields;
}

std::string Joined(const SFields& fields, const std::string& key)
{
    const auto it = fields.find(key);
    std::string text;
    for (size_t i = 0; it != fields.end() && i < it->second.size(); ++i)
        text += (i == 0 ? "" : ",") + it->second[i];
    return text;
}

// The components a decoder gives, in PGX files named after the output (base_0.pgx, base_1.pgx, ...).
std::vector<SComponent> DecodeComponents(const std::string& tool, const std::string& path, const std::string& base,
                                         size_t nComponents, std::string& log)
{
    log = CommandOutput(tool + " -i " + path + " -o " + base + ".pgx 2>&1");
    std::vector<SComponent> components(nComponents);
    for (size_t c = 0; c < nComponents; ++c) {
        if (!ReadPgx(base + "_" + std::to_string(c) + ".pgx", components[c]))
            return {};
    }
    return components;
}

const std::vector<std::string>& Decoders()
{
    static const std::vector<std::string> tools = {"opj_decompress", "grk_decompress"};
    return tools;
}

bool DecodersAvailable()
{
    return ToolAvailable("opj_decompress") && ToolAvailable("grk_decompress");
}

// The source value of a band as a decoder gives it back: signed bands are the unsigned picture less
// half the range.
int64_t SourceValue(const SWriteCase& c, const std::vector<std::vector<uint32_t>>& bands, size_t b, size_t i)
{
    const bool bSigned = b < c.vSigned.size() && c.vSigned[b];
    return int64_t{bands[b][i]} - (bSigned ? int64_t{1} << (c.vDepths[b] - 1) : 0);
}

class JP2WriteMatrixTest : public ::testing::Test {
protected:
    std::string PathOf(const std::string& name, const SWriteCase& c) const
    {
        return m_Directory / (name + (c.bCodestreamOnly ? ".j2k" : ".jp2"));
    }
    // Writes the picture's bands as the compressor would deliver them.
    std::string Write(const std::string& name, const SWriteCase& c, const std::vector<std::vector<uint32_t>>& bands)
    {
        const std::string path = PathOf(name, c);
        EXPECT_TRUE(WriteCase(path, c, ComponentSamples(bands, c.vDepths, c.eColourSpace == QRX_COLOURSPACE_YUV)));
        return path;
    }
    // The file passes validate_jp2 (a JP2 file), and every decoder gives the source back exactly.
    void ExpectDecodedExactly(const std::string& name, const std::string& path, const SWriteCase& c,
                              const std::vector<std::vector<uint32_t>>& bands,
                              const std::vector<std::string>& tools = Decoders())
    {
        if (!c.bCodestreamOnly && Exists(kSystemPython)) {
            const std::string report = CommandOutput(std::string(kSystemPython) + " -m osgeo_utils.samples.validate_jp2 " + path + " 2>&1");
            EXPECT_EQ(report.find("ERROR"), std::string::npos) << report;
        }
        for (const std::string& tool : tools) {
            SCOPED_TRACE(tool);
            std::string log;
            const std::vector<SComponent> decoded = DecodeComponents(tool, path, m_Directory / (name + "_" + tool), bands.size(), log);
            ASSERT_EQ(decoded.size(), bands.size()) << log;
            size_t nWrong = 0;
            for (size_t b = 0; b < bands.size(); ++b) {
                ASSERT_EQ(decoded[b].nWidth, c.nWidth);
                ASSERT_EQ(decoded[b].nHeight, c.nHeight);
                for (size_t i = 0; i < bands[b].size(); ++i)
                    nWrong += decoded[b].vSamples[i] != SourceValue(c, bands, b, i) ? 1 : 0;
            }
            EXPECT_EQ(nWrong, 0u) << log;
        }
    }

    CScratchDirectory m_Directory;
};

// ---- Lossless rows --------------------------------------------------------------------------------------

std::vector<SNamedWriteCase> LosslessCases()
{
    std::vector<SNamedWriteCase> cases;
    SWriteCase grey;
    grey.nWidth = 257;
    grey.nHeight = 131;
    SWriteCase signed16 = grey;
    signed16.vDepths = {16};
    signed16.vSigned = {true};
    cases.push_back({"signed16", signed16});
    SWriteCase signed12 = signed16;
    signed12.vDepths = {12};
    cases.push_back({"signed12", signed12});
    for (uint32_t nProfile : {1u, 2u}) {
        SWriteCase profile = grey;
        profile.nProfile = nProfile;
        cases.push_back({nProfile == 1 ? "profile1" : "profile2", profile});
    }
    cases.push_back({"rgbaAllOpacity", RgbaAllOpacityCase()});
    return cases;
}

TEST_F(JP2WriteMatrixTest, LosslessRowsDecodeToTheSource)
{
    if (!DecodersAvailable())
        GTEST_SKIP() << "opj_decompress or grk_decompress is not installed";
    for (const SNamedWriteCase& c : LosslessCases()) {
        SCOPED_TRACE(c.pName);
        std::vector<std::vector<uint32_t>> bands;
        for (size_t b = 0; b < c.write.vDepths.size(); ++b)
            bands.push_back(MakePicture(c.write.nWidth, c.write.nHeight, b + 1, c.write.vDepths[b])[b]);
        const std::string path = Write(c.pName, c.write, bands);
        ExpectDecodedExactly(c.pName, path, c.write, bands);
    }
}

// 2 x 2 tiles of 1024 keep their automatic five levels; tiles of 1000 put a level off its precinct grid,
// so without precincts the levels are lowered to three.
TEST_F(JP2WriteMatrixTest, LargeTilesDecodeToTheSource)
{
    if (!DecodersAvailable())
        GTEST_SKIP() << "opj_decompress or grk_decompress is not installed";
    struct SCase {
        const char* pName;
        uint32_t nTile;
        uint32_t nPrecincts;
        const char* pLevels;  // opj_dump's resolution count
    };
    const SCase cases[] = {{"tiles1024", 1024, 0, "6"}, {"tiles1000", 1000, 32768, "4"}};
    for (const SCase& t : cases) {
        SCOPED_TRACE(t.pName);
        SWriteCase c;
        c.nWidth = c.nHeight = 2 * t.nTile;
        c.nTileWidth = c.nTileHeight = t.nTile;
        c.nPrecinctWidth = c.nPrecinctHeight = t.nPrecincts;
        // A gradient with a noisy patch per tile: cheap to code, every tile with its own content.
        std::vector<std::vector<uint32_t>> bands(1, std::vector<uint32_t>(size_t{c.nWidth} * c.nHeight));
        for (uint32_t y = 0; y < c.nHeight; ++y)
            for (uint32_t x = 0; x < c.nWidth; ++x)
                bands[0][size_t{y} * c.nWidth + x] = (x % t.nTile) < 64 && (y % t.nTile) < 64 ? (x * 131 + y * 71) % 251 : (x + 2 * y) / 16 % 256;
        const std::string path = Write(t.pName, c, bands);
        if (ToolAvailable("opj_dump")) {
            EXPECT_EQ(Joined(OpjDumpFields(CommandOutput("opj_dump -i " + path + " 2>/dev/null")), "numresolutions"), t.pLevels);
        }
        ExpectDecodedExactly(t.pName, path, c, bands);
    }
}

// Three layers: every decoder decodes the first one and the first two without error, to the image's size.
TEST_F(JP2WriteMatrixTest, LayerPrefixesDecodeCleanly)
{
    if (!DecodersAvailable())
        GTEST_SKIP() << "opj_decompress or grk_decompress is not installed";
    SWriteCase c;
    c.nWidth = 160;
    c.nHeight = 97;
    c.vDepths = {8, 8, 8};
    c.eColourSpace = QRX_COLOURSPACE_YUV;
    c.nLayers = 3;
    c.nProgression = 0;
    const std::vector<std::vector<uint32_t>> bands = MakePicture(c.nWidth, c.nHeight, 3, 8);
    const std::string path = Write("layers", c, bands);
    for (const std::string& tool : Decoders()) {
        for (const char* pLayers : {"1", "2"}) {
            SCOPED_TRACE(tool + " -l " + pLayers);
            const std::string output = m_Directory / ("layers_" + tool + "_" + pLayers + ".ppm");
            const std::string log = CommandOutput(tool + " -i " + path + " -o " + output + " -l " + pLayers + " 2>&1; echo exit=$?");
            EXPECT_NE(log.find("exit=0"), std::string::npos) << log;
            SPnmImage image;
            ASSERT_TRUE(ReadPnm(output, image)) << log;
            EXPECT_EQ(image.nWidth, c.nWidth);
            EXPECT_EQ(image.nHeight, c.nHeight);
        }
    }
}

// ---- Rated rows -----------------------------------------------------------------------------------------

// Band b of the scene, as 8-bit values.
std::vector<std::vector<uint32_t>> SceneBands(const Picture& picture)
{
    std::vector<std::vector<uint32_t>> bands(picture.nBands);
    for (uint16_t b = 0; b < picture.nBands; ++b)
        bands[b].assign(picture.samples.begin() + static_cast<ptrdiff_t>(size_t{b} * picture.nWidth * picture.nHeight),
                        picture.samples.begin() + static_cast<ptrdiff_t>((size_t{b} + 1) * picture.nWidth * picture.nHeight));
    return bands;
}

// Every band of a file as our reader's view gives it, as bytes.
std::vector<std::vector<uint32_t>> ReadWithOurReader(const std::string& path, uint32_t nWidth, uint32_t nHeight, uint16_t nBands)
{
    CJP2Toolkit toolkit;
    QRXFileView pView = nullptr;
    if (QRXviewOpen(path.c_str(), &pView, nullptr) != QRX_ERROR_NONE || pView == nullptr)
        return {};
    std::vector<std::vector<uint32_t>> bands(nBands);
    for (uint32_t b = 0; b < nBands; ++b) {
        std::vector<uint8_t> cells(size_t{nWidth} * nHeight);
        if (QRXviewSetWindow(pView, 1, &b, 0, 0, static_cast<int32_t>(nWidth) - 1, static_cast<int32_t>(nHeight) - 1,
                             static_cast<int32_t>(nWidth), static_cast<int32_t>(nHeight)) != QRX_ERROR_NONE)
            bands.clear();
        for (uint32_t y = 0; !bands.empty() && y < nHeight; ++y) {
            void* pLine = cells.data() + size_t{y} * nWidth;
            if (QRXviewReadLineBilTyped(pView, static_cast<int32_t>(SDK::CELL_UINT8), &pLine) != 0)
                bands.clear();
        }
        if (bands.empty())
            break;
        bands[b].assign(cells.begin(), cells.end());
    }
    (void)QRXviewCloseFreeCache(pView, 1);
    return bands;
}

double Psnr(const std::vector<std::vector<uint32_t>>& a, const std::vector<std::vector<uint32_t>>& b)
{
    double dSquares = 0;
    size_t nCount = 0;
    for (size_t c = 0; c < a.size(); ++c) {
        for (size_t i = 0; i < a[c].size(); ++i) {
            const double d = double(a[c][i]) - double(b[c][i]);
            dSquares += d * d;
        }
        nCount += a[c].size();
    }
    return dSquares == 0 ? 999.0 : 10.0 * std::log10(255.0 * 255.0 * double(nCount) / dSquares);
}

// The rated stream stays reversible: both decoders and our reader give the same samples, which stay
// within the stated quality of the source.
TEST_F(JP2WriteMatrixTest, RatedRowsAgreeAndKeepTheirQuality)
{
    if (!DecodersAvailable())
        GTEST_SKIP() << "opj_decompress or grk_decompress is not installed";
    struct SCase {
        const char* pName;
        bool bColour;
        uint16_t nRate;
        double dMinimumPsnr;
    };
    const SCase cases[] = {{"rgbRate4", true, 4, 37.0}, {"rgbRate10", true, 10, 31.0},
                           {"greyRate4", false, 4, 37.0}, {"greyRate10", false, 10, 31.0}};
    constexpr uint32_t kSize = 256;
    for (const SCase& r : cases) {
        SCOPED_TRACE(r.pName);
        SWriteCase c;
        c.nWidth = c.nHeight = kSize;
        c.nRate = r.nRate;
        if (r.bColour) {
            c.vDepths = {8, 8, 8};
            c.eColourSpace = QRX_COLOURSPACE_YUV;
        }
        const std::vector<std::vector<uint32_t>> source =
            SceneBands(r.bColour ? MakeTerrainPicture(kSize, kSize) : MakeGreyPicture(kSize, kSize));
        const std::string path = Write(r.pName, c, source);
        const std::vector<std::vector<uint32_t>> ours = ReadWithOurReader(path, kSize, kSize, static_cast<uint16_t>(source.size()));
        ASSERT_EQ(ours.size(), source.size());
        for (const std::string& tool : Decoders()) {
            SCOPED_TRACE(tool);
            std::string log;
            const std::vector<SComponent> decoded =
                DecodeComponents(tool, path, m_Directory / (std::string(r.pName) + "_" + tool), source.size(), log);
            ASSERT_EQ(decoded.size(), source.size()) << log;
            size_t nDifferent = 0;
            for (size_t b = 0; b < source.size(); ++b)
                for (size_t i = 0; i < source[b].size(); ++i)
                    nDifferent += decoded[b].vSamples[i] != int64_t{ours[b][i]} ? 1 : 0;
            EXPECT_EQ(nDifferent, 0u) << "the tool and our reader differ";
        }
        const double dPsnr = Psnr(source, ours);
        EXPECT_GE(dPsnr, r.dMinimumPsnr);
        EXPECT_LT(dPsnr, 999.0) << "the rate left the file lossless";
    }
}

// ---- Tile parts after the 256th PLT segment ---------------------------------------------------------------

// With segments lowered to a few lengths each, a tile part's lengths fill 256 segments on a small
// image: the tile part closes and the next one carries the lengths of its own packets. TNsot counts
// every tile part of the tile, TPsot numbers them on, TLM has an entry for each, and the decoders and
// our reader give the source back. grk_decompress is left out for profile 4: it misreads a tile whose
// later tile parts carry several PLT segments (numbered from 0 in each tile-part header) even without
// a split, which a segment limit of 40 shows.
TEST_F(JP2WriteMatrixTest, TilePartsClosedByTheirLengthsAreCounted)
{
    if (!DecodersAvailable())
        GTEST_SKIP() << "opj_decompress or grk_decompress is not installed";
    struct SCase {
        const char* pName;
        uint32_t nProfile;
        uint32_t nTileHeight;
    };
    const SCase cases[] = {{"oneTile", 0, 0}, {"twoTiles", 0, 128}, {"profile3", 3, 128}, {"profile4", 4, 128}};
    const JPC::detail::CScopedPLTSegmentLimit limit(8);
    for (const SCase& t : cases) {
        SCOPED_TRACE(t.pName);
        SWriteCase c;
        c.nWidth = c.nHeight = 256;
        c.nTileHeight = t.nTileHeight;
        c.nProfile = t.nProfile;
        c.nLevels = 2;
        c.nPrecinctWidth = c.nPrecinctHeight = 4;
        const std::vector<std::vector<uint32_t>> bands = MakePicture(c.nWidth, c.nHeight, 1, 8);
        const std::string path = Write(t.pName, c, bands);
        const SCodeStreamLayout layout = ReadLayout(ReadWholeFile(path));
        ASSERT_TRUE(layout.bEOC);
        std::map<uint16_t, std::vector<const STilePart*>> byTile;
        for (const STilePart& part : layout.parts)
            byTile[part.nIsot].push_back(&part);
        EXPECT_EQ(byTile.size(), t.nTileHeight == 0 ? 1u : 2u);
        size_t nLongest = 0;
        for (const auto& [nTile, parts] : byTile) {
            nLongest = std::max(nLongest, parts.size());
            for (size_t i = 0; i < parts.size(); ++i) {
                EXPECT_EQ(parts[i]->nTPsot, i) << "tile " << nTile;
                EXPECT_EQ(parts[i]->nTNsot, parts.size()) << "tile " << nTile << ", part " << i;
            }
        }
        // Profile 4 starts a tile part per resolution anyway.
        EXPECT_GT(nLongest, t.nProfile == 4 ? 3u : 1u) << "the lengths closed no tile part";
        for (size_t i = 0; i + 1 < layout.parts.size(); ++i)
            EXPECT_EQ(layout.parts[i].nPsot, layout.parts[i].nLength) << i;
        if (t.nProfile >= 3) {
            ASSERT_EQ(layout.tlm.size(), layout.parts.size());
            for (size_t i = 0; i < layout.parts.size(); ++i) {
                EXPECT_EQ(layout.tlm[i].first, layout.parts[i].nIsot) << i;
                EXPECT_EQ(layout.tlm[i].second, layout.parts[i].nLength) << i;
            }
        }
        ExpectDecodedExactly(t.pName, path, c, bands,
                             t.nProfile == 4 ? std::vector<std::string>{"opj_decompress"} : Decoders());
        EXPECT_EQ(ReadWithOurReader(path, c.nWidth, c.nHeight, 1), bands) << "our reader";
    }
}

// ---- Headers as the tools report them -------------------------------------------------------------------

struct SHeaderCase {
    const char* pName;
    SWriteCase write;
    std::vector<std::pair<const char*, const char*>> vDumpJp2;  // field, values joined by commas
    std::vector<std::pair<const char*, const char*>> vOpjDump;
    uint64_t nPinnedMemory = 0;  // the physical memory the code-block height is fitted to; 0: the machine's
    uint32_t nUsage = 0;         // the geodata usage word of a georeferenced case
    std::vector<std::pair<const char*, size_t>> vBoxCounts = {};  // dump_jp2's boxes of a kind
    bool bWorldFile = false;
};

std::vector<SHeaderCase> HeaderCases()
{
    SWriteCase defaults;
    defaults.nWidth = defaults.nHeight = 1000;
    SWriteCase big;
    big.nWidth = big.nHeight = 2048;
    SWriteCase small;
    SWriteCase noPrecincts = small;
    noPrecincts.nPrecinctWidth = 40000;
    SWriteCase profile1 = small;
    profile1.nProfile = 1;
    SWriteCase profile2 = small;
    profile2.nProfile = 2;
    SWriteCase twoTiles = small;
    twoTiles.nWidth = 128;
    twoTiles.nTileWidth = 64;
    SWriteCase yuv = small;
    yuv.vDepths = {8, 8, 8};
    yuv.eColourSpace = QRX_COLOURSPACE_YUV;
    SWriteCase red = yuv;
    red.eColourSpace = QRX_COLOURSPACE_RGB;
    red.vNames = {"red", "GREEN", "Blue"};
    SWriteCase unknown = yuv;
    unknown.eColourSpace = QRX_COLOURSPACE_MULTIBAND;
    unknown.vNames = {"x", "y", "z"};
    SWriteCase codeStream = small;
    codeStream.bCodestreamOnly = true;
    SWriteCase profile3 = small;
    profile3.nWidth = 192;
    profile3.nTileWidth = 64;
    profile3.nProfile = 3;
    SWriteCase profile4 = small;
    profile4.nWidth = 128;
    profile4.nTileWidth = 64;
    profile4.nLevels = 5;
    profile4.nProfile = 4;
    SWriteCase mixed = small;
    mixed.vDepths = {8, 16};
    mixed.eColourSpace = QRX_COLOURSPACE_MULTIBAND;
    SWriteCase signed16 = small;
    signed16.vDepths = {16};
    signed16.vSigned = {true};
    SWriteCase pinned;
    pinned.nWidth = 8000;
    pinned.nHeight = 64;
    SWriteCase geo = small;
    geo.bUtm33North = true;
    return {
        {"defaults1000", defaults,
         {{"SIZ.Rsiz", "1"}, {"SIZ.length", "43"}, {"COD.length", "19"}, {"QCD.length", "18"}, {"COD.Scod", "5"},
          {"COD.SGcod_Progress", "2"}, {"COD.SPcod_NumDecompositions", "4"}, {"COD.SPcod_xcb_minus_2", "4"},
          {"COD.SPcod_ycb_minus_2", "4"}, {"QCD.SPqcd0", "80"}, {"QCD.SPqcd1", "96"}, {"QCD.SPqcd2", "88"},
          {"QCD.SPqcd3", "88"}, {"SOT.Psot", "0"}, {"SOT.TNsot", "1"}, {"colr.EnumCS", "17"}},
         {{"numresolutions", "5"}, {"cblkw", "2^6"}, {"cblkh", "2^6"}, {"prg", "0x2"}, {"preccintsize (w,h)", "(6,6) (7,7) (7,7) (7,7) (7,7)"},
          {"qmfbid", "1"}, {"numlayers", "1"}, {"mct", "0"}}},
        {"tile2048", big,
         {{"COD.SPcod_NumDecompositions", "6"}, {"COD.length", "21"}, {"QCD.length", "24"}},
         {{"numresolutions", "7"}, {"tdx", "2048"}}},
        {"precinctWidth40000", noPrecincts, {{"COD.Scod", "4"}, {"COD.length", "14"}}, {{"csty", "0x4,0"}}},
        {"profile1", profile1, {{"SIZ.Rsiz", "2"}}, {}},
        {"profile2", profile2, {{"SIZ.Rsiz", "0"}}, {}},
        {"profile0TwoTiles", twoTiles, {{"SIZ.Rsiz", "0"}, {"SOT.Isot", "0,1"}, {"SOT.TNsot", "1,1"}}, {{"tw", "2"}}},
        {"colourSpace2", yuv, {{"COD.SGcod_MCT", "1"}, {"colr.EnumCS", "16"}}, {{"mct", "1"}}},
        {"cdefRed", red, {{"colr.EnumCS", "16"}, {"cdef.Typ0", "0"}, {"cdef.Asoc0", "1"}, {"cdef.Asoc2", "3"}}, {}},
        {"cdefUnknown", unknown, {{"cdef.Typ1", "65535"}, {"cdef.Asoc1", "2"}}, {}},
        {"codeStreamOnly", codeStream, {{"SIZ.Rsiz", "1"}, {"jp2h.length", ""}}, {}},
        {"profile3ThreeTiles", profile3,
         {{"SIZ.Rsiz", "0"}, {"TLM.length", "24"}, {"SOT.Isot", "0,1,2"}, {"SOT.TPsot", "0,0,0"}}, {}},
        {"profile4TwoTilesNL5", profile4,
         {{"SOT.Isot", "0,1,0,1,0,1,0,1,0,1,0,1"}, {"SOT.TPsot", "0,0,1,1,2,2,3,3,4,4,5,5"},
          {"SOT.TNsot", "6,6,6,6,6,6,6,6,6,6,6,6"}},
         {}},
        // Fault 3: the deepest band sets the exponents, so the 16-bit band keeps all its bit-planes.
        {"mixedDepths", mixed, {{"QCD.SPqcd0", "144"}, {"ihdr.BPC", "255"}}, {{"prec", "8,16"}}},
        {"signed16", signed16, {{"SIZ.Ssiz0", "143"}}, {{"prec", "16"}, {"sgnd", "1"}}},
        // A small memory size (8000 wide: each step of the exponent saves 2 x 2^ycb x 8000 bytes) shortens the code blocks of a wide picture.
        {"pinnedMemory", pinned, {{"COD.SPcod_ycb_minus_2", "2"}}, {{"cblkh", "2^4"}}, uint64_t{4} * 1300000},
        // Usage words: nothing in the file for 0 and 4 (4 writes the world file); Fault 5: the second
        // set-up leaves one GeoJP2 box and one GML structure (an association holding one).
        {"usage0", geo, {}, {}, 0, 0, {{"uuid", 0}, {"asoc", 0}}, false},
        {"usage4", geo, {}, {}, 0, 4, {{"uuid", 0}, {"asoc", 0}}, true},
        {"usage1", geo, {}, {}, 0, 1, {{"uuid", 1}, {"asoc", 0}}, false},
        {"usage10", geo, {}, {}, 0, 10, {{"uuid", 1}, {"asoc", 2}}, false},
    };
}

TEST_F(JP2WriteMatrixTest, HeadersReadByTheToolsAreTheIntendedOnes)
{
    const bool bDumpJp2 = Exists(kSystemPython) &&
                          CommandOutput(std::string(kSystemPython) + " -c 'import osgeo_utils.samples.dump_jp2' 2>&1").empty();
    if (!bDumpJp2 || !ToolAvailable("opj_dump"))
        GTEST_SKIP() << "dump_jp2 (python3-gdal) or opj_dump is not installed";
    for (const SHeaderCase& h : HeaderCases()) {
        SCOPED_TRACE(h.pName);
        const CGeodataUsage usage(h.nUsage);
        std::unique_ptr<JP2::detail::CScopedPhysicalMemoryOverride> pMemory;
        if (h.nPinnedMemory != 0)
            pMemory = std::make_unique<JP2::detail::CScopedPhysicalMemoryOverride>(h.nPinnedMemory);
        // Zero samples: the headers do not depend on them.
        const std::vector<std::vector<uint32_t>> bands(
            h.write.vDepths.size(), std::vector<uint32_t>(size_t{h.write.nWidth} * h.write.nHeight, 0));
        const std::string path = Write(h.pName, h.write, bands);
        const std::string dump = CommandOutput(std::string(kSystemPython) + " -m osgeo_utils.samples.dump_jp2 " + path + " 2>&1");
        const SFields fields = DumpJp2Fields(dump);
        for (const auto& [pField, pValues] : h.vDumpJp2)
            EXPECT_EQ(Joined(fields, pField), pValues) << pField << "\n" << dump;
        for (const auto& [pBox, nCount] : h.vBoxCounts) {
            const auto it = fields.find(std::string(pBox) + ".length");
            EXPECT_EQ(it == fields.end() ? 0 : it->second.size(), nCount) << pBox << "\n" << dump;
        }
        EXPECT_EQ(Exists(m_Directory / (std::string(h.pName) + ".j2w")), h.bWorldFile);
        const SFields opj = OpjDumpFields(CommandOutput("opj_dump -i " + path + " 2>/dev/null"));
        for (const auto& [pKey, pValues] : h.vOpjDump)
            EXPECT_EQ(Joined(opj, pKey), pValues) << pKey;
    }
}

}  // namespace
}  // namespace QRX::test
