// kivdraw on a palette image whose indices are coded with the irreversible wavelet, through the real
// toolkit library. The palette is a class map (unrelated colours), so an index one off shows another
// class's colour. The reference is the same code stream drawn as plain grey by the same library: its
// grey levels are the indices the palette image shows, looked up in the table. The stream is made
// with opj_compress; skipped without it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/jp2/box_builder.h"
#include "tests/support/command_output.h"
#include "tests/support/scene_picture.h"
#include "tests/support/scratch_directory.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/support/kivdraw_pixels.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

constexpr uint32_t kSize = 256;

// Class i's colour: each channel steps by an odd multiplier, so every channel of every entry differs
// from its neighbours'.
Rgba ClassColour(uint32_t i)
{
    return {uint8_t(i * 167 + 13), uint8_t(i * 73 + 101), uint8_t(i * 29 + 7), 255};
}

// A palette of the 256 class colours in three 8-bit columns, and the mapping of component 0 through
// each column.
Bytes ClassMapBoxes()
{
    CBytes palette;
    palette.U16(256).U8(3).U8(7).U8(7).U8(7);
    for (uint32_t i = 0; i < 256; ++i) {
        const Rgba colour = ClassColour(i);
        palette.U8(colour[0]).U8(colour[1]).U8(colour[2]);
    }
    CBytes mapping;
    for (uint8_t column = 0; column < 3; ++column)
        mapping.U16(0).U8(1).U8(column);
    return CBytes().Append(ColourBox(16)).Box("pclr", palette.Data()).Box("cmap", mapping.Data()).Data();
}

class KivdrawPalette : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ToolAvailable("opj_compress"))
            GTEST_SKIP() << "opj_compress is not available";
    }

    // The file drawn one to one; empty when kivdraw fails.
    PngPicture Draw(const std::string& name)
    {
        const std::string size = std::to_string(kSize) + "x" + std::to_string(kSize);
        const std::string world = "0,0," + std::to_string(kSize) + "," + std::to_string(kSize);
        const RunResult result =
            RunProgram(KivdrawProgram(), {"--size", size, "--world", world, m_Scratch / name, m_Scratch / "out.png"},
                       m_Scratch);
        EXPECT_EQ(result.nExitCode, 0) << result.sErr;
        PngPicture picture;
        EXPECT_TRUE(ReadPng(m_Scratch / "out.png", picture));
        return picture;
    }

    CScratchDirectory m_Scratch;
};

// Lossy indices (opj_compress -I -r 10) draw through the palette as the entries of the grey levels
// that the same stream draws as.
TEST_F(KivdrawPalette, AnIrreversibleClassMapDrawsTheEntriesOfItsGreyLevels)
{
    const Picture grey = MakeGreyPicture(kSize, kSize);
    std::string pgm = "P5\n" + std::to_string(kSize) + " " + std::to_string(kSize) + "\n255\n";
    pgm.append(grey.samples.begin(), grey.samples.end());
    m_Scratch.Write("grey.pgm", pgm);
    ASSERT_TRUE(OpjCompress(m_Scratch.Path(), "grey.pgm", "grey.j2k", "-I -r 10"));
    const std::string stream = ReadWholeFile(m_Scratch / "grey.j2k");
    const Bytes codeStream(stream.begin(), stream.end());
    const Bytes plain = WrapInJP2(codeStream, ColourBox(17), 1, kSize, kSize);
    const Bytes classes = WrapInJP2(codeStream, ClassMapBoxes(), 1, kSize, kSize);
    m_Scratch.Write("plain.jp2", std::string(plain.begin(), plain.end()));
    m_Scratch.Write("classes.jp2", std::string(classes.begin(), classes.end()));

    const PngPicture levels = Draw("plain.jp2");
    const PngPicture drawn = Draw("classes.jp2");
    ASSERT_EQ(levels.nWidth, kSize);
    ASSERT_EQ(levels.nHeight, kSize);
    ASSERT_EQ(drawn.nWidth, kSize);
    ASSERT_EQ(drawn.nHeight, kSize);
    size_t nDifferent = 0;
    std::string first;
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const Rgba level = levels.At(x, y);
            ASSERT_TRUE(level[0] == level[1] && level[1] == level[2] && level[3] == 255) << x << "," << y;
            const Rgba expected = ClassColour(level[0]);
            if (drawn.At(x, y) != expected && nDifferent++ == 0)
                first = "(" + std::to_string(x) + "," + std::to_string(y) + ") of grey level " +
                        std::to_string(level[0]);
        }
    EXPECT_EQ(nDifferent, 0u) << "first at " << first;
}

}  // namespace
}  // namespace QRX::test
