// Views of one JPEG 2000 file with an ICC profile and an opacity channel, drawn on several threads at
// once: they share the file's conversion, made by whichever comes first, and each draws what a lone
// view draws. The code stream is made with opj_compress; skipped without it.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {
namespace {

TEST(JP2ColourDrawThreads, ViewsShareTheFilesConversion)
{
    if (!ToolAvailable("opj_compress"))
        GTEST_SKIP() << "opj_compress is not available";
    CJP2Toolkit toolkit;
    CScratchDirectory directory;
    const Picture picture = MakeOpacityPicture(160, 96);
    const Bytes codeStream = CompressPicture(picture, directory.Path(), "-t 64,64");
    ASSERT_FALSE(codeStream.empty());
    const Bytes file = ColourJP2(codeStream, picture,
                                 CBytes().Append(ICCColourBox(SRGBProfile())).Append(OpacityChannelBox(3)).Data());
    directory.Write("rgba.jp2", std::string(file.begin(), file.end()));
    const std::string path = directory / "rgba.jp2";
    const std::vector<uint8_t> alone = DrawAllBands(path, picture);
    ASSERT_FALSE(alone.empty());

    std::vector<std::vector<uint8_t>> drawn(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < drawn.size(); ++i)
        threads.emplace_back([&, i] { drawn[i] = DrawAllBands(path, picture); });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::vector<uint8_t>& cells : drawn)
        EXPECT_EQ(cells, alone);
}

}  // namespace
}  // namespace QRX::test
