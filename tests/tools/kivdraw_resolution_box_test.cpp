// kivdraw run as a user runs it on a JP2 photograph without georeferencing whose capture resolution
// box has 0 denominators, through the real toolkit library. The picture draws whole, with or without
// --size and --world. The code stream is lossless (opj_compress), so the canvas equals the picture;
// skipped without the tool.

#include <gtest/gtest.h>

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

constexpr uint32_t kWidth = 64, kHeight = 48;

// A capture resolution box of 72 / 0 grid points a metre on both axes.
Bytes ZeroDenominatorResolution()
{
    const Bytes resc = CBytes().Box("resc", CBytes().U16(72).U16(0).U16(72).U16(0).U8(0).U8(0).Data()).Data();
    return CBytes().Box("res ", resc).Data();
}

TEST(KivdrawResolutionBox, APhotographWhoseResolutionBoxHasZeroDenominatorsDrawsItsPicture)
{
    if (!ToolAvailable("opj_compress"))
        GTEST_SKIP() << "opj_compress is not available";
    CScratchDirectory scratch;
    const Picture picture = MakeTerrainPicture(kWidth, kHeight);
    std::string ppm = "P6\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            ppm += {char(picture.At(0, x, y)), char(picture.At(1, x, y)), char(picture.At(2, x, y))};
    scratch.Write("photo.ppm", ppm);
    ASSERT_TRUE(OpjCompress(scratch.Path(), "photo.ppm", "photo.j2k", ""));
    const std::string stream = ReadWholeFile(scratch / "photo.j2k");
    const Bytes file = WrapInJP2(Bytes(stream.begin(), stream.end()),
                                 CBytes().Append(ColourBox(16)).Append(ZeroDenominatorResolution()).Data(), 3, kWidth,
                                 kHeight);
    scratch.Write("zero_dpi.jp2", std::string(file.begin(), file.end()));

    // Without georeferencing the picture spans 0..W across and 0..H down.
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::string world = "0,0," + std::to_string(kWidth) + "," + std::to_string(kHeight);
    const std::vector<std::vector<std::string>> options = {
        {}, {"--size", size}, {"--world", world}, {"--size", size, "--world", world}};
    for (const std::vector<std::string>& given : options) {
        std::vector<std::string> arguments = given;
        SCOPED_TRACE(::testing::PrintToString(arguments));
        arguments.insert(arguments.end(), {scratch / "zero_dpi.jp2", scratch / "out.png"});
        const RunResult result = RunProgram(KivdrawProgram(), arguments, scratch);
        ASSERT_EQ(result.nExitCode, 0) << result.sErr;
        PngPicture drawn;
        ASSERT_TRUE(ReadPng(scratch / "out.png", drawn));
        ASSERT_EQ(drawn.nWidth, kWidth);
        ASSERT_EQ(drawn.nHeight, kHeight);
        size_t nWrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                nWrong += drawn.At(x, y) != Rgba{picture.At(0, x, y), picture.At(1, x, y), picture.At(2, x, y), 255};
        EXPECT_EQ(nWrong, 0u) << "cells drawn otherwise than the picture";
    }
}

}  // namespace
}  // namespace QRX::test
