// Opening JPEG 2000 files: bare code streams against opj_dump, JP2 box trees built around them (colour
// specification, channel definitions, palette and mapping, resolution boxes), the information record,
// refusals of damaged files, and the open-file counter.

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "runtime/thread_error.h"
#include "runtime/performance_counters.h"
#include "tests/jp2/jp2_file_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/fake_packet_stream.h"
#include "view/file_factory.h"
#include "view/metadata_records.h"
#include "view/process_values.h"
#include "view/view_math.h"

namespace QRX::test {
namespace {

std::vector<std::string> Descriptions(const QRXFileInfo& info)
{
    std::vector<std::string> names;
    for (uint32_t nBand = 0; nBand < info.nBands; ++nBand) {
        const char* pszText = info.pBandInfo[nBand].szDescription;
        names.emplace_back(pszText ? pszText : "(none)");
    }
    return names;
}

std::vector<std::string> CodeStreamFixtures()
{
    std::vector<std::string> names;
    for (const std::string folder : {"j2k", "j2k/conformance"}) {
        DIR* pDirectory = opendir(DataPath(folder).c_str());
        if (pDirectory == nullptr)
            continue;
        while (const dirent* pEntry = readdir(pDirectory)) {
            const std::string name = pEntry->d_name;
            if (name.size() > 4 && (name.ends_with(".j2k") || name.ends_with(".j2c")))
                names.push_back(folder + "/" + name);
        }
        closedir(pDirectory);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct SDumpImage {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<std::pair<int, int>> components;  // prec, sgnd
    int mct = 0;
};

// opj_dump's image part: x0, y0, x1, y1 and each component's prec and sgnd; mct from the coding style.
SDumpImage DumpImage(const std::string& path)
{
    SDumpImage image;
    std::istringstream lines(CommandOutput("opj_dump -i '" + path + "' 2>/dev/null"));
    static const std::regex value(R"(\b(x0|y0|x1|y1|prec|sgnd|mct)=(-?\d+))");
    std::string line;
    bool bCodeStream = false;
    while (std::getline(lines, line)) {
        if (line.find("Codestream info from main header") != std::string::npos)
            bCodeStream = true;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), value); it != std::sregex_iterator(); ++it) {
            const std::string key = (*it)[1];
            const int64_t n = std::stoll((*it)[2]);
            if (key == "mct" && bCodeStream)
                image.mct = static_cast<int>(n);
            else if (bCodeStream)
                continue;
            else if (key == "x0") image.x0 = n;
            else if (key == "y0") image.y0 = n;
            else if (key == "x1") image.x1 = n;
            else if (key == "y1") image.y1 = n;
            else if (key == "prec") image.components.emplace_back(static_cast<int>(n), 0);
            else if (key == "sgnd" && !image.components.empty()) image.components.back().second = static_cast<int>(n);
        }
    }
    return image;
}

SDK::CellType ExpectedCellType(int nDepth, bool bSigned)
{
    if (nDepth <= 8)
        return bSigned ? SDK::CELL_INT8 : SDK::CELL_UINT8;
    if (nDepth <= 16)
        return bSigned ? SDK::CELL_INT16 : SDK::CELL_UINT16;
    return bSigned ? SDK::CELL_INT32 : SDK::CELL_UINT32;
}

// Every conformance stream and fixture opens as a bare code stream, and its record matches opj_dump.
TEST(JP2FileOpen, BareCodeStreamsMatchOpjDump)
{
    if (!ToolAvailable("opj_dump"))
        GTEST_SKIP() << "opj_dump is not installed";
    const std::vector<std::string> names = CodeStreamFixtures();
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = DataPath(name);
        if (name.find("cs_ht") != std::string::npos) {
            // High-throughput block coding is not read: the open says so.
            EXPECT_TRUE(COpenedJP2(path).Error().Failed());
            continue;
        }
        const SDumpImage dump = DumpImage(path);
        COpenedJP2 opened(path);
        ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
        const QRXFileInfo& info = opened.Info();
        EXPECT_EQ(info.nWidth, dump.x1 - dump.x0);
        EXPECT_EQ(info.nHeight, dump.y1 - dump.y0);
        ASSERT_EQ(info.nBands, dump.components.size());
        int nLargest = 0;
        bool bSigned = false;
        uint64_t nBytes = 0;
        for (uint32_t nBand = 0; nBand < info.nBands; ++nBand) {
            EXPECT_EQ(info.pBandInfo[nBand].nBits, dump.components[nBand].first);
            EXPECT_EQ(info.pBandInfo[nBand].bSigned, dump.components[nBand].second);
            EXPECT_EQ(Descriptions(info)[nBand], "Band #" + std::to_string(nBand + 1));
            nLargest = std::max(nLargest, dump.components[nBand].first);
            bSigned = bSigned || dump.components[nBand].second != 0;
            nBytes += (dump.components[nBand].first - 1) / 8 + 1;
        }
        EXPECT_EQ(info.eCellType, ExpectedCellType(nLargest, bSigned));
        EXPECT_EQ(info.nBitDepth, nLargest);
        EXPECT_EQ(info.eColourSpace, dump.mct ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_MULTIBAND);
        const uint64_t nRaw = uint64_t(info.nWidth) * info.nHeight * nBytes;
        EXPECT_EQ(info.nCompressionRatio, std::min<uint64_t>(65535, nRaw / ReadWholeFile(path).size()));
        // No georeferencing: unit cells running down from the origin, "RAW".
        EXPECT_EQ(info.fCellIncrementX, 1.0);
        EXPECT_EQ(info.fCellIncrementY, 1.0);
        EXPECT_EQ(info.fOriginX, 0.0);
        EXPECT_EQ(info.fOriginY, 0.0);
        EXPECT_STREQ(info.szDatum, "RAW");
        EXPECT_STREQ(info.szProjection, "RAW");
        EXPECT_EQ(info.nFormatVersion, 1);
        EXPECT_EQ(opened.File().GetDefaultTransforms().size(), info.nBands);
        EXPECT_EQ(opened.File().GetFileKind(), 2);
    }
}

// Colour space and band names from the colour specification and channel definitions.
// The first 20 bytes of an ICC profile header, which end with its data colour space signature.
Bytes ProfileHeader(const char (&space)[5])
{
    return CBytes().Append(Bytes(16, 0)).Text(space).Data();
}

TEST(JP2FileOpen, ColourSpaceAndBandNamesFollowTheHeaderBoxes)
{
    struct SCase {
        const char* pszName;
        const char* pszCodeStream;
        uint16_t nComponents;
        Bytes header;
        QRXColourSpace eColourSpace;
        std::vector<std::string> names;
    };
    const SCase cases[] = {
        {"sRGB, four bands, no cdef", "j2k/cs_c4.j2k", 4, ColourBox(16), QRX_COLOURSPACE_RGB,
         {"Red", "Green", "Blue", "Band #4"}},
        {"sRGB with opacity", "j2k/cs_c4.j2k", 4,
         CBytes().Append(ColourBox(16)).Append(ChannelBox({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}, {3, 1, 0}})).Data(),
         QRX_COLOURSPACE_RGB, {"Red", "Green", "Blue", "AllOpacity"}},
        {"sRGB premultiplied and odd types", "j2k/cs_c4.j2k", 4,
         CBytes().Append(ColourBox(16)).Append(ChannelBox({{0, 2, 1}, {1, 0, 0}, {2, 7, 1}, {3, 0, 9}})).Data(),
         QRX_COLOURSPACE_RGB, {"RedOpacityPremultiplied", "All", "Band #3", "Band #4"}},
        {"sYCC by association", "j2k/cs_m1.j2k", 3,
         CBytes().Append(ColourBox(18)).Append(ChannelBox({{0, 0, 3}, {1, 1, 2}, {2, 0, 0}})).Data(),
         QRX_COLOURSPACE_RGB, {"Blue", "GreenOpacity", "All"}},
        {"RGB profile, B, G, R", "j2k/cs_sub_tiles_prec.j2k", 3,
         CBytes().Append(ICCColourBox(ProfileHeader("RGB "))).Append(ChannelBox({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}})).Data(),
         QRX_COLOURSPACE_RGB, {"Blue", "Green", "Red"}},
        {"RGB profile, four bands, no cdef", "j2k/cs_c4.j2k", 4, ICCColourBox(ProfileHeader("RGB ")),
         QRX_COLOURSPACE_RGB, {"Red", "Green", "Blue", "Band #4"}},
        {"grey profile with opacity", "j2k/cs_c4.j2k", 4,
         CBytes()
             .Append(ICCColourBox(ProfileHeader("GRAY")))
             .Append(PaletteBox(2, {7}))
             .Append(MappingBox({{0, 0, 0}, {1, 0, 0}}))
             .Append(ChannelBox({{0, 0, 1}, {1, 1, 0}}))
             .Data(),
         QRX_COLOURSPACE_GREYSCALE, {"Grayscale", "AllOpacity"}},
        {"CMYK profile", "j2k/cs_c4.j2k", 4, ICCColourBox(ProfileHeader("CMYK")), QRX_COLOURSPACE_RGB,
         {"Band #1", "Band #2", "Band #3", "Band #4"}},
        {"profile cut before its colour space", "j2k/cs_m1.j2k", 3, ICCColourBox(Bytes(18, 0)), QRX_COLOURSPACE_RGB,
         {"Band #1", "Band #2", "Band #3"}},
        {"grey, one band", "j2k/cs_u12.j2k", 1, ColourBox(17), QRX_COLOURSPACE_GREYSCALE, {"Grayscale"}},
        {"grey with colour channels", "j2k/cs_m1.j2k", 3,
         CBytes().Append(ColourBox(17)).Append(ChannelBox({{0, 0, 3}, {1, 0, 2}, {2, 0, 1}})).Data(),
         QRX_COLOURSPACE_MULTIBAND, {"Blue", "Green", "Red"}},
        {"grey, three plain bands", "j2k/cs_m1.j2k", 3, ColourBox(17), QRX_COLOURSPACE_MULTIBAND,
         {"Band #1", "Band #2", "Band #3"}},
        {"grey with opacities", "j2k/cs_c4.j2k", 4,
         CBytes().Append(ColourBox(17)).Append(ChannelBox({{0, 1, 1}, {1, 2, 0}, {2, 2, 1}, {3, 0, 0}})).Data(),
         QRX_COLOURSPACE_MULTIBAND, {"GrayscaleOpacity", "AllOpacityPremultiplied", "GrayscaleOpacityPremultiplied", "All"}},
        {"other enumerated space", "j2k/cs_m1.j2k", 3, ColourBox(12), QRX_COLOURSPACE_NONE,
         {"Band #1", "Band #2", "Band #3"}},
        {"no colour box, transform on", "j2k/cs_m1.j2k", 3, Bytes(), QRX_COLOURSPACE_RGB,
         {"Band #1", "Band #2", "Band #3"}},
        // A colour box of a vendor's method is passed over: the next one rules, else there is none.
        {"vendor colour method, then grey", "j2k/cs_u12.j2k", 1,
         CBytes().Append(OtherMethodColourBox()).Append(ColourBox(17)).Data(), QRX_COLOURSPACE_GREYSCALE, {"Grayscale"}},
        {"vendor colour method, then an RGB profile", "j2k/cs_sub_tiles_prec.j2k", 3,
         CBytes().Append(OtherMethodColourBox()).Append(ICCColourBox(ProfileHeader("RGB "))).Data(), QRX_COLOURSPACE_RGB,
         {"Red", "Green", "Blue"}},
        {"vendor colour method alone, transform on", "j2k/cs_m1.j2k", 3, OtherMethodColourBox(), QRX_COLOURSPACE_RGB,
         {"Band #1", "Band #2", "Band #3"}},
        {"no colour box, transform off", "j2k/cs_sub_tiles_prec.j2k", 3, Bytes(), QRX_COLOURSPACE_MULTIBAND,
         {"Band #1", "Band #2", "Band #3"}},
    };
    CScratchDirectory directory;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string path =
            WriteBytes(directory, "case.jp2", WrapInJP2(ReadFixture(c.pszCodeStream), c.header, c.nComponents));
        COpenedJP2 opened(path);
        ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
        EXPECT_EQ(opened.Info().eColourSpace, c.eColourSpace);
        EXPECT_EQ(Descriptions(opened.Info()), c.names);
        EXPECT_TRUE(opened.File().m_FileTypeBox.m_bPresent);
    }
}

// Two bands of grey where the second is the image's opacity: a grey image.
TEST(JP2FileOpen, GreyWithWholeImageOpacity)
{
    CScratchDirectory directory;
    // cs_c4 has four components; a mapping of two direct channels makes two bands without a palette
    // being used, so the palette box is needed for the mapping to count.
    const Bytes header = CBytes()
                             .Append(ColourBox(17))
                             .Append(PaletteBox(2, {7}))
                             .Append(MappingBox({{0, 0, 0}, {1, 0, 0}}))
                             .Append(ChannelBox({{0, 0, 1}, {1, 1, 0}}))
                             .Data();
    COpenedJP2 opened(WriteBytes(directory, "grey.jp2", WrapInJP2(ReadFixture("j2k/cs_c4.j2k"), header, 4)));
    ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
    EXPECT_EQ(opened.Info().eColourSpace, QRX_COLOURSPACE_GREYSCALE);
    EXPECT_EQ(Descriptions(opened.Info()), (std::vector<std::string>{"Grayscale", "AllOpacity"}));
}

// With a palette and a mapping, bands follow the mapping: palette channels take their column's depth
// and sign, direct channels their component's; a mapping naming what is not there is refused.
TEST(JP2FileOpen, PaletteMappingSetsBandsOrIsRefused)
{
    CScratchDirectory directory;
    const Bytes codeStream = ReadFixture("j2k/cs_c4.j2k");  // four unsigned 8-bit components
    {
        const Bytes header = CBytes()
                                 .Append(PaletteBox(4, {0x8B, 0x04}))  // 12-bit signed, 5-bit unsigned
                                 .Append(MappingBox({{2, 1, 0}, {2, 1, 1}, {3, 0, 0}}))
                                 .Data();
        COpenedJP2 opened(WriteBytes(directory, "palette.jp2", WrapInJP2(codeStream, header, 4)));
        ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
        const QRXFileInfo& info = opened.Info();
        ASSERT_EQ(info.nBands, 3);
        EXPECT_EQ(info.pBandInfo[0].nBits, 12);
        EXPECT_EQ(info.pBandInfo[0].bSigned, 1);
        EXPECT_EQ(info.pBandInfo[1].nBits, 5);
        EXPECT_EQ(info.pBandInfo[1].bSigned, 0);
        EXPECT_EQ(info.pBandInfo[2].nBits, 8);
        EXPECT_EQ(info.eCellType, SDK::CELL_INT16);
        EXPECT_EQ(opened.File().GetBandComponents(), (std::vector<uint16_t>{2, 2, 3}));
        EXPECT_EQ(opened.File().GetOutputComponentCount(), 3u);
        EXPECT_EQ(opened.File().GetOutputCodeStreamComponent(1), 2);
        EXPECT_EQ(opened.File().GetPaletteEntryCount(), 4u);
        EXPECT_EQ(opened.File().GetPaletteColumnDepth(0), 12);
        EXPECT_TRUE(opened.File().IsPaletteColumnSigned(0));
        uint32_t nBytes = 0;
        const uint8_t* pEntry = opened.File().GetPaletteEntryBytes(3, 0, nBytes);
        ASSERT_NE(pEntry, nullptr);
        EXPECT_EQ(nBytes, 2u);
        EXPECT_EQ(pEntry[1], 3);
        EXPECT_EQ(opened.File().GetPaletteEntryBytes(4, 0, nBytes), nullptr);
    }
    struct SRefused {
        const char* pszName;
        std::vector<SMapping> mapping;
    };
    const SRefused refused[] = {
        {"component past Csiz", {{4, 0, 0}}},
        {"palette column past NPC", {{0, 1, 2}}},
        {"far component", {{0xFFFF, 1, 0}}},
    };
    for (const SRefused& r : refused) {
        SCOPED_TRACE(r.pszName);
        const Bytes header = CBytes().Append(PaletteBox(4, {7, 7})).Append(MappingBox(r.mapping)).Data();
        COpenedJP2 opened(WriteBytes(directory, "refused.jp2", WrapInJP2(codeStream, header, 4)));
        EXPECT_EQ(opened.Error().GetCode(), QRX_ERROR_FILE_INVALID);
    }
    // A mapping without entries.
    const Bytes empty = CBytes().Append(PaletteBox(4, {7})).Box("cmap", Bytes()).Data();
    COpenedJP2 opened(WriteBytes(directory, "empty.jp2", WrapInJP2(codeStream, empty, 4)));
    EXPECT_EQ(opened.Error().GetCode(), QRX_ERROR_FILE_INVALID);
}

// Without georeferencing, the usage word decides whether the resolution boxes give the cell sizes.
TEST(JP2FileOpen, ResolutionBoxesGiveCellSizesWhenNothingElseDoes)
{
    const uint32_t nSavedUsage = QRXGetGeodataUsage();
    CScratchDirectory directory;
    const Bytes codeStream = ReadFixture("j2k/cs_m1.j2k");
    struct SCase {
        const char* pszName;
        Bytes header;
        double dX, dY;
    };
    const SCase cases[] = {
        {"capture", ResolutionBox("resc", 3, 2, 5, 4, 1, -2), 5.0 / 4 * 0.01, 3.0 / 2 * 10},
        {"default display", ResolutionBox("resd", 1, 4, 1, 8, 0, 0), 1.0 / 8, 1.0 / 4},
        {"none", Bytes(), 1.0, 1.0},
    };
    for (uint32_t nUsage : {0u, 10u, 7u, 4u}) {
        QRXSetGeodataUsage(nUsage);
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::string(c.pszName) + " usage " + std::to_string(nUsage));
            COpenedJP2 opened(WriteBytes(directory, "res.jp2", WrapInJP2(codeStream, c.header)));
            ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
            EXPECT_DOUBLE_EQ(opened.Info().fCellIncrementX, c.dX);
            EXPECT_DOUBLE_EQ(opened.Info().fCellIncrementY, c.dY);
            EXPECT_STREQ(opened.Info().szProjection, "RAW");
        }
    }
    QRXSetGeodataUsage(nSavedUsage);
}

// A world file beside the image wins over the resolution boxes when the usage word selects it.
TEST(JP2FileOpen, WorldFileBesideTheImage)
{
    const uint32_t nSavedUsage = QRXGetGeodataUsage();
    CScratchDirectory directory;
    const std::string path = WriteBytes(directory, "world.jp2",
                                        WrapInJP2(ReadFixture("j2k/cs_m1.j2k"), ResolutionBox("resc", 1, 1, 1, 1, 0, 0)));
    directory.Write("world.j2w", "10\n0\n0\n-10\n500000\n6000000\n");
    for (uint32_t nUsage : {4u, 7u, 10u, 0u}) {
        SCOPED_TRACE(nUsage);
        QRXSetGeodataUsage(nUsage);
        COpenedJP2 opened(path);
        ASSERT_FALSE(opened.Error().Failed());
        const bool bWorld = (nUsage & 4) != 0;
        EXPECT_DOUBLE_EQ(opened.Info().fCellIncrementX, bWorld ? 10.0 : 1.0);
        EXPECT_DOUBLE_EQ(opened.Info().fOriginX, bWorld ? 500000.0 : 0.0);
        EXPECT_DOUBLE_EQ(opened.Info().fOriginY, bWorld ? 6000000.0 : 0.0);
    }
    QRXSetGeodataUsage(nSavedUsage);
}

// What decides between a box tree and a bare code stream, and damaged files.
TEST(JP2FileOpen, DamagedFilesFailCleanly)
{
    CScratchDirectory directory;
    const Bytes codeStream = ReadFixture("j2k/cs_m1.j2k");
    const Bytes jp2 = WrapInJP2(codeStream, ColourBox(16));
    struct SCase {
        const char* pszName;
        Bytes bytes;
        int32_t nCode;  // 0: opens
    };
    Bytes damagedTree = jp2;
    // The header box's length now runs past the file: the walk stops there and no code stream follows.
    damagedTree[12 + 20 + 3] = 0xF0;
    damagedTree[12 + 20 + 2] = 0xFF;
    Bytes noMainHeader = CBytes().Append(Bytes(jp2.begin(), jp2.end() - static_cast<long>(codeStream.size()))).Data();
    Bytes codeStreamAfterJunk = CBytes().Box("junk", {1, 2, 3}).Append(codeStream).Data();
    const auto withTail = [&jp2](const Bytes& tail) { return CBytes().Append(jp2).Append(tail).Data(); };
    const SCase cases[] = {
        {"JP2", jp2, 0},
        // Too few bytes for a box behind the last one are passed over.
        {"CR LF behind the last box", withTail({0x0D, 0x0A}), 0},
        {"4 zero bytes behind the last box", withTail(Bytes(4, 0)), 0},
        {"7 bytes behind the last box", withTail(Bytes(7, 0x5A)), 0},
        // From 8 bytes on they are a box header, as before: under tolerant reading (the default) a box
        // that runs past the end is kept as a header-only box.
        {"8 bytes of garbage behind the last box", withTail(CBytes().Text("garbage!").Data()), 0},
        {"a box cut short behind the last box", withTail(CBytes().U32(100).U32(MakeBoxType("free")).U16(0).Data()), 0},
        {"vendor colour method before sRGB", WrapInJP2(codeStream, CBytes().Append(OtherMethodColourBox()).Append(ColourBox(16)).Data()),
         0},
        {"bare stream behind a box-like start", codeStream, 0},
        {"ftyp with a damaged tree", damagedTree, QRX_ERROR_FILE_INVALID},
        {"empty code-stream box", noMainHeader, -1},
        {"junk before a code stream, no ftyp", codeStreamAfterJunk, -1},
        {"empty file", Bytes(), -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        COpenedJP2 opened(WriteBytes(directory, "damaged.jp2", c.bytes));
        if (c.nCode == 0)
            EXPECT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
        else if (c.nCode > 0)
            EXPECT_EQ(opened.Error().GetCode(), c.nCode);
        else
            EXPECT_TRUE(opened.Error().Failed());
    }
}

// Every cut of a JP2 file, and a run of byte flips, opens or fails without crashing; the header
// queries then answer whatever is there.
TEST(JP2FileOpen, CutAndFlippedFilesNeverCrash)
{
    CScratchDirectory directory;
    const Bytes jp2 = WrapInJP2(ReadFixture("j2k/cs_c4.j2k"),
                                CBytes()
                                    .Append(ColourBox(16))
                                    .Append(PaletteBox(3, {7, 0x87}))
                                    .Append(MappingBox({{0, 1, 0}, {1, 1, 1}, {2, 0, 0}}))
                                    .Append(ChannelBox({{0, 0, 1}, {1, 0, 2}, {2, 0, 3}}))
                                    .Append(ResolutionBox("resd", 1, 1, 1, 1, 0, 0))
                                    .Data(),
                                4);
    const auto exercise = [&](const Bytes& bytes) {
        COpenedJP2 opened(WriteBytes(directory, "cut.jp2", bytes));
        uint32_t nLength = 0;
        (void)opened.File().GetMemImage(nLength);
        (void)opened.File().FindXMLBox(nullptr);
        if (!opened.Error().Failed()) {
            const uint32_t nPackets = opened.File().GetBlockCount();
            for (uint32_t n = 0; n < std::min<uint32_t>(nPackets, 8); ++n) {
                uint32_t nRead = 0;
                QRXMemFree(opened.File().ReadBlock(n, nRead));
            }
        }
    };
    for (size_t nCut = 0; nCut < jp2.size(); nCut += (nCut < 200 ? 1 : 37))
        exercise(Bytes(jp2.begin(), jp2.begin() + static_cast<long>(nCut)));
    for (size_t nAt = 0; nAt < 200; ++nAt) {
        Bytes flipped = jp2;
        flipped[nAt] ^= 0xFF;
        exercise(flipped);
    }
}

// The open-file counter goes up at every open, failed ones included, and down at the close.
TEST(JP2FileOpen, OpenFileCounter)
{
    // The factory brings the statistics the counter lives in; made first, they stay for the test.
    (void)SDK::CFileBase::CFileFactoryHelper::Instance();
    SDK::CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    // A raw 32-bit cell: differences are taken modulo 2^32.
    const auto count = [&] {
        return static_cast<uint32_t>(stats.Get(SDK::CStats::ESet::Files, SDK::CStats::CFiles::kOpenJP2Files));
    };
    const auto nBefore = count();
    CScratchDirectory directory;
    {
        COpenedJP2 good(DataPath("j2k/cs_m1.j2k"));
        COpenedJP2 bad(WriteBytes(directory, "bad.j2k", Bytes{0xFF, 0x4F, 0xFF}));
        EXPECT_FALSE(good.Error().Failed());
        EXPECT_TRUE(bad.Error().Failed());
        EXPECT_EQ(count() - nBefore, 2u);
    }
    EXPECT_EQ(count(), nBefore);
}

// A server that also answers RPC data and remembers how many packets a request should ask for.
class CRPCServerStream : public CFakePacketStream {
public:
    void SetNumBlocksToRequest(uint32_t nBlocks) override { m_BlocksToRequest.push_back(nBlocks); }
    CError GetRPCData(QRXRPCData*& pRpc) override
    {
        if (!m_bHasRPC)
            return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        return CError(QRXmetaCopyRpcData(&pRpc, &m_RPC));
    }
    std::vector<uint32_t> m_BlocksToRequest;
    QRXRPCData m_RPC{};
    bool m_bHasRPC = false;
};

QRXRPCData ValidRPC()
{
    QRXRPCData rpc{};
    rpc.fLineOffset = 2000;
    rpc.fSampleOffset = 3000;
    rpc.fLatitudeOffset = -36.5;
    rpc.fLongitudeOffset = 147.25;
    rpc.fHeightOffset = 120;
    rpc.fLineScale = 2000;
    rpc.fSampleScale = 3000;
    rpc.fLatitudeScale = 0.5;
    rpc.fLongitudeScale = 0.75;
    rpc.fHeightScale = 500;
    for (int i = 0; i < 20; ++i) {
        rpc.fLineNumerator[i] = 0.01 * i;
        rpc.fSampleDenominator[i] = -0.02 * i;
    }
    rpc.fLineDenominator[0] = rpc.fSampleDenominator[0] = 1;
    return rpc;
}

// At protocol 3 the open asks for as many packets per request as the file has layers, and keeps the
// server's RPC data when it is valid; invalid data is refused with the thread error and the file
// still opens. Protocol 2 asks nothing.
TEST(JP2FileOpen, StreamedOpenSetsTheRequestSizeAndTakesValidRPCData)
{
    QRXRPCData invalid = ValidRPC();
    invalid.fLineScale = 0;
    struct SCase {
        const char* name;
        int32_t nProtocol;
        bool bHasRPC;
        QRXRPCData rpc;
        bool bKept;
    };
    const SCase cases[] = {{"valid", 3, true, ValidRPC(), true},
                           {"zero line scale", 3, true, invalid, false},
                           {"no RPC from the server", 3, false, ValidRPC(), false},
                           {"protocol 2", 2, true, ValidRPC(), false}};
    Bytes bytes = ReadFixture("j2k/cs_lrcp_prec_r3.j2k");
    const uint32_t nLayers = 3;  // opj_compress -n 3 made the fixture
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRPCServerStream stream;
        ASSERT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, u"remote")
                         .Failed());
        stream.SetProtocolVersion(c.nProtocol);
        stream.m_bHasRPC = c.bHasRPC;
        stream.m_RPC = c.rpc;
        QRXThreadErrorFree();
        JP2::CFile file;
        EXPECT_FALSE(file.Open(&stream).Failed());
        EXPECT_EQ(stream.m_BlocksToRequest,
                  c.nProtocol == 3 ? std::vector<uint32_t>{nLayers} : std::vector<uint32_t>{});
        EXPECT_EQ(file.m_RPCBox.m_bPresent, c.bKept);
        if (c.bKept) {
            ASSERT_NE(file.m_RPCBox.GetRPCData(), nullptr);
            EXPECT_EQ(std::memcmp(file.m_RPCBox.GetRPCData(), &c.rpc, sizeof(QRXRPCData)), 0);
        }
        const bool bRefused = c.nProtocol == 3 && c.bHasRPC && !c.bKept;
        EXPECT_EQ(QRXThreadErrorCode() == QRX_ERROR_INVALID_PARAMETER, bRefused);
        (void)file.Close().Failed();
    }
}

// The NITF box of a file is copied into the file object, compressed or stored, and the header image
// carries it; a NITF box whose lengths lie is left out and the file still opens.
TEST(JP2FileOpen, NitfBoxIsCopiedFromTheFile)
{
    const Bytes uuid(std::begin(JP2::kNitfMetadataUUID.m_aBytes), std::end(JP2::kNitfMetadataUUID.m_aBytes));
    JP2::CJP2Boxes::CNitfMetadataBox compressed;
    compressed.SetText("<nitf>header</nitf>");
    const std::string compressedText = compressed.GetText();
    CMemoryIOStream written;
    JP2::CFile scratch;
    ASSERT_FALSE(compressed.UnParse(&scratch, written).Failed());
    Bytes compressedBox(size_t(written.Size()));
    ASSERT_TRUE(written.Seek(0, 0) && written.Read(compressedBox.data(), uint32_t(compressedBox.size())));

    const Bytes storedBox = CBytes().Box("uuid", CBytes().Append(uuid).U32(1).U32(0).U32(5).U32(5).Text("<a/>x").Data()).Data();
    const Bytes lyingBox = CBytes().Box("uuid", CBytes().Append(uuid).U32(1).U32(0).U32(500).U32(500).Text("<a/>x").Data()).Data();
    struct SCase {
        const char* name;
        Bytes box;
        const char* pText;
    };
    const SCase cases[] = {{"compressed", compressedBox, compressedText.c_str()},
                           {"stored", storedBox, "<a/>x"},
                           {"lengths past the box", lyingBox, nullptr},
                           {"none", Bytes(), nullptr}};
    const Bytes codeStream = ReadFixture("j2k/cs_m1.j2k");
    CScratchDirectory directory;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = WrapInJP2(codeStream, ColourBox(16));
        // Just before the code-stream box, where writers put it.
        bytes.insert(bytes.end() - std::ptrdiff_t(codeStream.size() + 8), c.box.begin(), c.box.end());
        COpenedJP2 opened(WriteBytes(directory, "nitf.jp2", bytes));
        ASSERT_FALSE(opened.Error().Failed());
        JP2::CFile& file = opened.File();
        EXPECT_EQ(file.m_NitfBox.m_bPresent, c.pText != nullptr);
        if (c.pText == nullptr)
            continue;
        ASSERT_NE(file.m_NitfBox.GetText(), nullptr);
        EXPECT_STREQ(file.m_NitfBox.GetText(), c.pText);
        uint32_t nLength = 0;
        const uint8_t* pImage = file.GetMemImage(nLength);
        ASSERT_NE(pImage, nullptr);
        EXPECT_NE(std::search(pImage, pImage + nLength, c.box.begin(), c.box.end()), pImage + nLength);
    }
}

}  // namespace
}  // namespace QRX::test

namespace QRX::test {
namespace {

// A remote file at protocol 3 asks the server for statistics, metadata and RPC data; what fails is
// ignored, and protocol 2 asks nothing.
TEST(JP2FileOpen, ServerRecordsOfAStreamedFile)
{
    struct SCase {
        int32_t nProtocol;
        bool bAnswers;
        bool bRecords;
    };
    const SCase cases[] = {{3, true, true}, {3, false, false}, {2, true, false}};
    Bytes bytes = ReadFixture("j2k/cs_m1.j2k");
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nProtocol);
        CFakePacketStream stream;
        ASSERT_FALSE(stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, u"remote")
                         .Failed());
        stream.SetProtocolVersion(c.nProtocol);
        stream.SetQueryResult(c.bAnswers ? CError() : CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE));
        JP2::CFile file;
        EXPECT_FALSE(file.Open(&stream).Failed());
        EXPECT_EQ(file.m_StatisticsBox.GetStatistics() != nullptr, c.bRecords);
        EXPECT_EQ(file.GetFileInfo()->pMetaData != nullptr, c.bRecords);
        EXPECT_FALSE(file.m_RPCBox.m_bPresent);
        (void)file.Close().Failed();
    }
}

}  // namespace
}  // namespace QRX::test
