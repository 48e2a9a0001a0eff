// kivdraw run as a user runs it on code streams whose comment has a registration other than binary
// or text: the comment is passed over by its length, and the picture draws whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"

namespace QRX::test {
namespace {

TEST(KivdrawFaultStreams, AStreamWithACommentOfUnknownRegistrationDraws)
{
    struct SStream {
        const char* pszFile;
        uint32_t nWidth, nHeight;
    } streams[] = {
        {"com_rcom2.j2k", 64, 64},  // an ordinary stream whose COM says Rcom 2
        {"issue228.j2k", 512, 512},  // its COM has no registration field: text stands where Rcom should
    };
    for (const SStream& stream : streams) {
        SCOPED_TRACE(stream.pszFile);
        CScratchDirectory scratch;
        const RunResult result = RunProgram(
            KivdrawProgram(), {DataPath(std::string("j2k/faults/") + stream.pszFile), scratch / "out.png"},
            scratch);
        EXPECT_EQ(result.nSignal, 0);
        ASSERT_EQ(result.nExitCode, 0) << result.sErr;
        PngPicture drawn;
        ASSERT_TRUE(ReadPng(scratch / "out.png", drawn));
        ASSERT_EQ(drawn.nWidth, stream.nWidth);
        ASSERT_EQ(drawn.nHeight, stream.nHeight);
        size_t nTransparent = 0;
        for (uint32_t y = 0; y < drawn.nHeight; ++y)
            for (uint32_t x = 0; x < drawn.nWidth; ++x)
                nTransparent += drawn.At(x, y)[3] != 255;
        EXPECT_EQ(nTransparent, 0u) << "cells left undrawn";
    }
}

}  // namespace
}  // namespace QRX::test
