// kivdraw run as a separate process on damaged and foreign inputs through the real toolkit library, so
// that the library's whole life is covered, its start, its shutdown and the process exit included. A
// fuzz target never reaches that exit path. Every run must end by itself with 0 (drawn) or 1 (refused),
// and say nothing but its one-line message: a sanitizer report or a C library abort message fails it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/jp2/box_builder.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

// A file of the source tree, wherever the test program runs from.
std::string SourcePath(const std::string& relative)
{
    return DataPath("../../" + relative);
}

// The files of a folder, or only those with the extension when one is given.
std::vector<std::string> FilesIn(const std::string& directory, const std::string& extension = "")
{
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.is_regular_file(error) && (extension.empty() || entry.path().extension() == extension))
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A file or folder name as a test parameter name: letters, digits and underscores only.
std::string ParameterName(const std::string& name)
{
    std::string result = std::filesystem::path(name).filename().string();
    for (char& c : result) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return result;
}

// Ended by itself with 0 or 1, and printed nothing beyond kivdraw's own one line on refusal.
void ExpectCleanEnd(const RunResult& result, const std::string& label)
{
    EXPECT_EQ(result.nSignal, 0) << label << "\n" << result.sErr;
    ASSERT_TRUE(result.nExitCode == 0 || result.nExitCode == 1)
        << label << ": exit status " << result.nExitCode << "\n" << result.sErr;
    if (result.nExitCode == 0) {
        EXPECT_EQ(result.sErr, "") << label;
    } else {
        EXPECT_EQ(result.sErr.rfind("kivdraw: ", 0), 0u) << label << "\n" << result.sErr;
        EXPECT_EQ(std::count(result.sErr.begin(), result.sErr.end(), '\n'), 1) << label << "\n" << result.sErr;
    }
}

class KivdrawWholeProcess : public ::testing::Test {
protected:
    // A small canvas keeps the many runs short; the damage is met either way.
    RunResult DrawSmall(const std::string& image) const
    {
        return RunProgram(KivdrawProgram(), {"--size", "128x96", image, Output()}, m_Scratch);
    }
    RunResult DrawAsTheUserDoes(const std::string& image) const
    {
        return RunProgram(KivdrawProgram(), {image, Output()}, m_Scratch);
    }
    std::string Output() const { return m_Scratch / "out.png"; }

    CScratchDirectory m_Scratch;
};

TEST_F(KivdrawWholeProcess, TheSampleDrawsAndExitsCleanly)
{
    const RunResult result = DrawAsTheUserDoes(SourcePath("samples/sample.vav"));
    ExpectCleanEnd(result, "samples/sample.vav");
    EXPECT_EQ(result.nExitCode, 0);
    EXPECT_TRUE(Exists(Output()));
}

// Byte 212 of the sample lies in a field the drawing does not need: the picture is drawn, and the
// error the library met on the way must not break its shutdown at exit.
TEST_F(KivdrawWholeProcess, TheSampleWithByte212ClearedDrawsAndExitsCleanly)
{
    std::string bytes = ReadWholeFile(SourcePath("samples/sample.vav"));
    ASSERT_GT(bytes.size(), 212u);
    bytes[212] = '\0';
    m_Scratch.Write("bad.vav", bytes);
    const RunResult result = DrawAsTheUserDoes(m_Scratch / "bad.vav");
    ExpectCleanEnd(result, "sample with byte 212 cleared");
    EXPECT_EQ(result.nExitCode, 0);
    EXPECT_TRUE(Exists(Output()));
}

TEST_F(KivdrawWholeProcess, ForeignInputsAreRefused)
{
    m_Scratch.Write("empty.vav", "");
    m_Scratch.MakeDir("folder.vav");
    m_Scratch.Write("notes.vav", "These are notes about a picture, not a picture.\n");
    for (const char* name : {"empty.vav", "folder.vav", "notes.vav"}) {
        const RunResult result = DrawSmall(m_Scratch / name);
        ExpectCleanEnd(result, name);
        EXPECT_EQ(result.nExitCode, 1) << name;
    }
}

// A palette column deeper than any cell: the file opens, but not one line can be read. The tool must
// say that nothing was drawn rather than write an empty picture as drawn.
TEST_F(KivdrawWholeProcess, AFileOfWhichNoLineCanBeReadIsNotDrawn)
{
    if (!ToolAvailable("opj_compress"))
        GTEST_SKIP() << "opj_compress is not available";
    constexpr uint32_t kWidth = 16, kHeight = 12;
    std::string grey = "P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n";
    for (uint32_t i = 0; i < kWidth * kHeight; ++i)
        grey += static_cast<char>(i * 7);
    m_Scratch.Write("grey.pgm", grey);
    const RunResult compressed =
        RunProgram("opj_compress", {"-i", m_Scratch / "grey.pgm", "-o", m_Scratch / "grey.j2k", "-n", "2"}, m_Scratch);
    ASSERT_EQ(compressed.nExitCode, 0) << compressed.sErr;
    const std::string codeStream = ReadWholeFile(m_Scratch / "grey.j2k");
    constexpr uint8_t kDepth128 = 0x7F;  // a column depth is stored less one
    CBytes palette;
    palette.U16(4).U8(1).U8(kDepth128);
    for (int entry = 0; entry < 4; ++entry)
        palette.Append(Bytes(16, static_cast<uint8_t>(entry * 60)));
    const Bytes header = CBytes()
                             .Box("colr", CBytes().U8(1).U8(0).U8(0).U32(16).Data())
                             .Box("pclr", palette.Data())
                             .Box("cmap", CBytes().U16(0).U8(1).U8(0).Data())
                             .Data();
    const Bytes file = WrapInJP2(Bytes(codeStream.begin(), codeStream.end()), header, 1, kWidth, kHeight);
    m_Scratch.Write("deep_palette.jp2", std::string(file.begin(), file.end()));

    const RunResult result = DrawSmall(m_Scratch / "deep_palette.jp2");
    ExpectCleanEnd(result, "deep palette");
    EXPECT_EQ(result.nExitCode, 1);
    EXPECT_NE(result.sErr.find("nothing was drawn"), std::string::npos) << result.sErr;
    EXPECT_FALSE(Exists(Output()));
}

// Each VAV fixture cut short at several lengths, from inside the header to the last byte.
class KivdrawTruncatedFixture : public KivdrawWholeProcess, public ::testing::WithParamInterface<std::string> {};

TEST_P(KivdrawTruncatedFixture, EveryCutEndsCleanly)
{
    const std::string bytes = ReadWholeFile(GetParam());
    ASSERT_GT(bytes.size(), 2u);
    std::vector<size_t> lengths = {1, 16, 64, 128, 256, 512, bytes.size() / 2, bytes.size() - 1};
    lengths.erase(std::remove_if(lengths.begin(), lengths.end(), [&](size_t n) { return n >= bytes.size(); }),
                  lengths.end());
    for (size_t nLength : lengths) {
        m_Scratch.Write("cut.vav", bytes.substr(0, nLength));
        ExpectCleanEnd(DrawSmall(m_Scratch / "cut.vav"), GetParam() + " cut to " + std::to_string(nLength));
    }
}

INSTANTIATE_TEST_SUITE_P(VavFixtures, KivdrawTruncatedFixture, ::testing::ValuesIn(FilesIn(DataPath("vav"), ".vav")),
                         [](const auto& info) { return ParameterName(info.param); });

// The seeds of the VAV fuzz targets: files, block streams and packed sub-bands, most of them no file
// kivdraw can draw.
class KivdrawFuzzSeeds : public KivdrawWholeProcess, public ::testing::WithParamInterface<std::string> {};

TEST_P(KivdrawFuzzSeeds, EverySeedEndsCleanly)
{
    const std::vector<std::string> seeds = FilesIn(SourcePath("fuzz/corpus/" + GetParam()));
    ASSERT_FALSE(seeds.empty()) << GetParam();
    for (const std::string& seed : seeds)
        ExpectCleanEnd(DrawSmall(seed), seed);
}

INSTANTIATE_TEST_SUITE_P(VavTargets, KivdrawFuzzSeeds,
                         ::testing::Values("vav_decode", "vav_file", "vav_unpack_fuzzer"),
                         [](const auto& info) { return ParameterName(info.param); });

}  // namespace
}  // namespace QRX::test
