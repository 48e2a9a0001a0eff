// JP2 files whose resolution boxes or georeferencing hold values that cannot place the picture in the
// world: a 0 in a resolution box, or a cell size, origin or extent that is 0, endless or not a number.
// Each file is opened, measured and drawn as a host does it. The picture must draw cell for cell in a
// window of square world cells, which it fills only with its own shape; usable values must give the
// cell sizes and origin they always gave, and unusable ones the next source's or a plain file's. The
// code stream is lossless (opj_compress), so the canvas equals the picture; skipped without the tool.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "jp2/geo/pcs_box.h"
#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/host_canvas.h"
#include "tests/jp2/jp2_file_fixture.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "view/process_values.h"

namespace QRX::test {
namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

using WorldRect = std::array<double, 4>;  // left X, bottom Y, right X, top Y

struct SResolution {
    bool bCapture;  // 'resc', else 'resd'
    uint16_t nVN, nVD, nHN, nHD;
    int8_t nVE, nHE;
};

// 72 dots an inch, in dots a metre.
constexpr SResolution k72Dpi{true, 72, 254, 72, 254, 4, 4};

// One resolution super box around the given boxes, in order.
Bytes ResolutionBoxes(const std::vector<SResolution>& boxes)
{
    CBytes inner;
    for (const SResolution& r : boxes) {
        const Bytes values = CBytes()
                                 .U16(r.nVN)
                                 .U16(r.nVD)
                                 .U16(r.nHN)
                                 .U16(r.nHD)
                                 .U8(static_cast<uint8_t>(r.nVE))
                                 .U8(static_cast<uint8_t>(r.nHE))
                                 .Data();
        if (r.bCapture)
            inner.Box("resc", values);
        else
            inner.Box("resd", values);
    }
    return CBytes().Box("res ", inner.Data()).Data();
}

// A resolution as the format defines it: numerator / denominator x 10^exponent.
double Resolution(uint16_t nNumerator, uint16_t nDenominator, int8_t nExponent)
{
    return static_cast<double>(nNumerator) / static_cast<double>(nDenominator) *
           std::pow(10.0, static_cast<double>(nExponent));
}

// A GeoJP2 box: a big-endian TIFF with a pixel scale and the tie point of the first cell's corner, and
// no keys (a registration without a named system).
Bytes GeoJP2Box(double dScaleX, double dScaleY, double dOriginX, double dOriginY)
{
    CBytes tiff;
    tiff.Text("MM").U16(42).U32(8).U16(2);
    tiff.U16(33550).U16(12).U32(3).U32(38);  // pixel scale: three doubles after the directory
    tiff.U16(33922).U16(12).U32(6).U32(62);  // tie point: six doubles after those
    tiff.U32(0);
    for (double d : {dScaleX, dScaleY, 0.0, 0.0, 0.0, 0.0, dOriginX, dOriginY, 0.0}) {
        uint64_t nBits = 0;
        std::memcpy(&nBits, &d, sizeof nBits);
        tiff.U64(nBits);
    }
    const Bytes uuid(std::begin(JP2::kGeoJP2UUID.m_aBytes), std::end(JP2::kGeoJP2UUID.m_aBytes));
    return CBytes().Box("uuid", CBytes().Append(uuid).Append(tiff.Data()).Data()).Data();
}

// A GML geolocation 'xml ' box without a system: the origin text and the offset vectors p1 and p2.
Bytes GeoLocationBox(const std::string& origin, const std::string& p1, const std::string& p2)
{
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><JPEG2000_GeoLocation><gml:RectifiedGrid "
        "xmlns:gml=\"http://www.opengis.net/gml\" gml:id=\"JPEG2000_GeoLocation_1\" dimension=\"2\"><gml:origin>"
        "<gml:Point gml:id=\"JPEG2000_Origin\"><gml:coordinates>" + origin + "</gml:coordinates></gml:Point>"
        "</gml:origin><gml:offsetVector gml:id=\"p1\">" + p1 + "</gml:offsetVector><gml:offsetVector gml:id=\"p2\">" +
        p2 + "</gml:offsetVector></gml:RectifiedGrid></JPEG2000_GeoLocation>";
    return CBytes().Box("xml ", CBytes().Text(text).Data()).Data();
}

Bytes LabelledAssociation(const std::string& label, const Bytes& rest)
{
    return CBytes().Box("asoc", CBytes().Box("lbl ", CBytes().Text(label).Data()).Append(rest).Data()).Data();
}

// GMLJP2 boxes without a system: a root instance whose point is the first cell's centre, with the
// offset vectors a and b.
Bytes GMLJP2Boxes(const std::string& pos, const std::string& a, const std::string& b)
{
    const std::string root =
        "<gml:FeatureCollection xmlns:gml=\"http://www.opengis.net/gml\"><gml:featureMember><gml:RectifiedGridCoverage>"
        "<gml:rectifiedGridDomain><gml:RectifiedGrid dimension=\"2\"><gml:origin><gml:Point gml:id=\"P1\"><gml:pos>" +
        pos + "</gml:pos></gml:Point></gml:origin><gml:offsetVector>" + a + "</gml:offsetVector><gml:offsetVector>" + b +
        "</gml:offsetVector></gml:RectifiedGrid></gml:rectifiedGridDomain></gml:RectifiedGridCoverage>"
        "</gml:featureMember></gml:FeatureCollection>";
    const Bytes rootBox = LabelledAssociation("gml.root-instance", CBytes().Box("xml ", CBytes().Text(root).Data()).Data());
    return LabelledAssociation("gml.data", rootBox);
}

class JP2DrawableRegistration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolAvailable("opj_compress"))
            GTEST_SKIP() << "opj_compress is not available";
        m_CodeStream = CompressPicture(m_Picture, m_Directory.Path(), "");
        ASSERT_FALSE(m_CodeStream.empty());
    }

    // An sRGB file of the picture with the header boxes and, just before the code stream, the other
    // top-level boxes. The host keeps each file open for the next draw, so every file has a name of
    // its own.
    std::string WriteFile(const Bytes& headerBoxes, const Bytes& topLevelBoxes = {})
    {
        Bytes bytes = ColourJP2(m_CodeStream, m_Picture, CBytes().Append(ColourBox(16)).Append(headerBoxes).Data());
        bytes.insert(bytes.end() - std::ptrdiff_t(m_CodeStream.size() + 8), topLevelBoxes.begin(), topLevelBoxes.end());
        return WriteBytes(m_Directory, "case" + std::to_string(++m_nFiles) + ".jp2", bytes);
    }

    // The file's cell sizes and origin from its open, the host's size and extents, and the picture
    // drawn with square world cells.
    void ExpectPlacedAndDrawn(const std::string& path, double dCellX, double dCellY, double dOriginX = 0.0,
                              double dOriginY = 0.0)
    {
        {
            COpenedJP2 opened(path);
            ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
            EXPECT_EQ(opened.Info().fCellIncrementX, dCellX);
            EXPECT_EQ(opened.Info().fCellIncrementY, dCellY);
            EXPECT_EQ(opened.Info().fOriginX, dOriginX);
            EXPECT_EQ(opened.Info().fOriginY, dOriginY);
        }
        int32_t nWidth = 0, nHeight = 0;
        WorldRect extents{};
        ASSERT_EQ(boKivImg_FindSize(path.c_str(), &nWidth, &nHeight, extents.data()), 1);
        EXPECT_EQ(nWidth, int32_t(kWidth));
        EXPECT_EQ(nHeight, int32_t(kHeight));
        const WorldRect expected{dOriginX, double(kHeight) * dCellY + dOriginY, double(kWidth) * dCellX + dOriginX,
                                 dOriginY};
        EXPECT_EQ(extents, expected);
        const std::vector<SPixel> drawn = DrawWithSquareCells(path, extents);
        ASSERT_EQ(drawn.size(), size_t{kWidth} * kHeight) << "nothing was drawn";
        size_t nWrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const SPixel& pixel = drawn[size_t{y} * kWidth + x];
                nWrong += pixel.r != m_Picture.At(0, x, y) || pixel.g != m_Picture.At(1, x, y) ||
                          pixel.b != m_Picture.At(2, x, y) || pixel.a != 255;
            }
        }
        EXPECT_EQ(nWrong, 0u) << "cells drawn otherwise than the picture";
    }

    // The file drawn into a canvas of its size, showing the world window that starts at the extents'
    // left, top and right edges and runs down as they do, as many cells high as the canvas at the
    // width of a cell: the picture fills it exactly only when its cells are square.
    static std::vector<SPixel> DrawWithSquareCells(const std::string& path, const WorldRect& extents)
    {
        const double dDown = extents[1] > extents[3] ? 1.0 : -1.0;
        const double dHeight = std::fabs(extents[2] - extents[0]) * kHeight / kWidth;
        const WorldRect window{extents[0], extents[3] + dDown * dHeight, extents[2], extents[3]};
        return DrawThroughHost(path, window, extents, kWidth, kHeight);
    }

    CJP2Toolkit m_Toolkit;
    CScratchDirectory m_Directory;
    const Picture m_Picture = MakeTerrainPicture(kWidth, kHeight);
    Bytes m_CodeStream;
    int m_nFiles = 0;
};

// A resolution box with a 0 in a numerator or denominator, on either axis, cannot size the cells: the
// other box is taken when it can, else the cell sizes of a file without resolution boxes. Usable boxes,
// exponents -128 and 127 among them, give numerator / denominator x 10^exponent as always.
TEST_F(JP2DrawableRegistration, AResolutionBoxWithAZeroGivesWayAndThePictureDraws)
{
    struct SCase {
        const char* pszName;
        std::vector<SResolution> boxes;
        std::optional<SResolution> used;  // the box whose values are the cell sizes; none: 1 and 1
    };
    const SResolution kZeroDenominators{true, 72, 0, 72, 0, 4, 4};
    const SResolution kDisplay300{false, 300, 1, 300, 1, 0, 0};
    const SCase cases[] = {
        {"usable capture box", {k72Dpi}, k72Dpi},
        {"exponents 127", {{true, 3, 2, 3, 2, 127, 127}}, SResolution{true, 3, 2, 3, 2, 127, 127}},
        {"exponents -128", {{true, 3, 2, 3, 2, -128, -128}}, SResolution{true, 3, 2, 3, 2, -128, -128}},
        {"capture box with 0 denominators", {kZeroDenominators}, std::nullopt},
        {"capture box with 0 numerators", {{true, 0, 254, 0, 254, 4, 4}}, std::nullopt},
        {"display box with 0 denominators and no capture box", {{false, 72, 0, 72, 0, 4, 4}}, std::nullopt},
        {"a 0 denominator on the vertical axis only", {{true, 72, 0, 72, 254, 4, 4}}, std::nullopt},
        {"a 0 numerator on the horizontal axis only", {{true, 72, 254, 0, 254, 4, 4}}, std::nullopt},
        {"capture box with a 0 and a usable display box", {kZeroDenominators, kDisplay300}, kDisplay300},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const double dCellX = c.used ? Resolution(c.used->nHN, c.used->nHD, c.used->nHE) : 1.0;
        const double dCellY = c.used ? Resolution(c.used->nVN, c.used->nVD, c.used->nVE) : 1.0;
        ExpectPlacedAndDrawn(WriteFile(ResolutionBoxes(c.boxes)), dCellX, dCellY);
    }
}

// A world file, GeoJP2 box or GML box whose registration cannot place the picture counts as none: the
// search goes on, here to the resolution boxes. Usable ones place the picture as always.
TEST_F(JP2DrawableRegistration, GeoreferencingThatCannotPlaceThePictureCountsAsNone)
{
    // World file, GML and GeoJP2 in one group, so that any of them is read.
    const CGeodataUsage usage(7);
    struct SCase {
        const char* pszName;
        Bytes boxes;            // top-level boxes before the code stream
        std::string worldFile;  // beside the file, when not empty
        bool bUsable;
        double dCellX = 0, dCellY = 0, dOriginX = 0, dOriginY = 0;  // when usable
    };
    const SCase cases[] = {
        {"usable GeoJP2 box", GeoJP2Box(2, 2, 100, 200), "", true, 2, -2, 100, 200},
        {"GeoJP2 box with 0 cell sizes", GeoJP2Box(0, 0, 100, 200), "", false},
        {"GeoJP2 box whose cell size is not a number", GeoJP2Box(kNaN, 2, 100, 200), "", false},
        {"GeoJP2 box with an endless origin", GeoJP2Box(2, 2, kInfinity, 200), "", false},
        {"GeoJP2 box whose extents pass the largest double", GeoJP2Box(1e307, 1e307, 100, 200), "", false},
        // The geolocation's point lies the picture's height of p1 vectors from the first cell's corner.
        {"usable geolocation box", GeoLocationBox("100,296", "0,-2,0", "2,0,0"), "", true, 2, -2, 100,
         296 + double(kHeight) * -2},
        {"geolocation box with an endless origin", GeoLocationBox("1E999,296", "0,-2,0", "2,0,0"), "", false},
        {"geolocation box whose vectors have no X", GeoLocationBox("100,296", "0,-2,0", "0,0,0"), "", false},
        {"usable GMLJP2 boxes", GMLJP2Boxes("101 199", "2 0", "0 -2"), "", true, 2, -2, 100, 200},
        {"GMLJP2 boxes with an endless origin", GMLJP2Boxes("1.0E999 199", "2 0", "0 -2"), "", false},
        // The fourth number of a world file is read as the negated Y cell size.
        {"usable world file", {}, "2\n0\n0\n-2\n100\n200\n", true, 2, 2, 100, 200},
        {"world file whose cell size is not a number", {}, "nan\n0\n0\n-2\n100\n200\n", false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string path = WriteFile(ResolutionBoxes({k72Dpi}), c.boxes);
        if (!c.worldFile.empty())
            m_Directory.Write("case" + std::to_string(m_nFiles) + ".j2w", c.worldFile);
        if (c.bUsable)
            ExpectPlacedAndDrawn(path, c.dCellX, c.dCellY, c.dOriginX, c.dOriginY);
        else
            ExpectPlacedAndDrawn(path, Resolution(k72Dpi.nHN, k72Dpi.nHD, k72Dpi.nHE),
                                 Resolution(k72Dpi.nVN, k72Dpi.nVD, k72Dpi.nVE));
    }
}

}  // namespace
}  // namespace QRX::test
