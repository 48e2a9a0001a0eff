// The JPEG 2000 compressor with lines the view pulls from a compression client and hands to the
// "JP2C Writer" thread: the same bytes as pushed lines, with and without read-ahead; cancelling and
// failed reads end the compression and leave no output behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/vav/writer/jp2_compress_support.h"

namespace QRX::test::jp2c {
namespace {

// Each test gets a freshly registered toolkit and a scratch directory; the toolkit is declared
// first, so it is built before the directory and torn down after it.
class JP2CompressorPull : public ::testing::Test {
protected:
    CCompressorToolkit m_Toolkit;
    CScratchDirectory m_Dir;
};

TEST_F(JP2CompressorPull, PulledAndPushedLinesGiveTheSameFile)
{
    struct SCase {
        const char* pName;
        SSource source;
        bool bReadAhead;
    };
    const SCase cases[] = {
        {"RGB with read-ahead", FromPicture(MakeTerrainPicture(130, 70), 8), true},
        {"grey 12-bit, one set at a time", FromPicture(MakeGreyPicture12(90, 60), 12), false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        SOptions pushed;
        // Both runs get the same read-ahead setting, and pulled is a copy of pushed that only
        // turns on bPull, so any byte difference can only come from how the lines reach the
        // writer.
        pushed.setUp = [&](CView& v) { (void)v.SetParameter("JP2:COMPRESS:MT:READ", c.bReadAhead ? 1 : 0); };
        SOptions pulled = pushed;
        pulled.bPull = true;
        ASSERT_FALSE(Compress(m_Dir / "pushed.jp2", c.source, pushed).Failed());
        ASSERT_FALSE(Compress(m_Dir / "pulled.jp2", c.source, pulled).Failed());
        const std::string bytes = ReadWholeFile(m_Dir / "pushed.jp2");
        EXPECT_FALSE(bytes.empty());
        // The pulled file must equal the pushed one byte for byte, which is stricter than both
        // decoding to the same samples.
        EXPECT_EQ(bytes, ReadWholeFile(m_Dir / "pulled.jp2"));
        if (ToolAvailable("opj_decompress")) {
            EXPECT_TRUE(DecodesToSource(m_Dir / "pulled.jp2", c.source));
        }
    }
}

int32_t FailAtLine20(CView::CompressionClient* pClient, uint32_t nLine, float** ppLines)
{
    return nLine >= 20 ? 0 : ReadSourceLine(pClient, nLine, ppLines);
}

TEST_F(JP2CompressorPull, CancelledOrFailedCompressionLeavesNoOutput)
{
    const SSource source = Noise(64, 96, 3, 8, 9);
    for (const bool bCancel : {true, false}) {
        SCOPED_TRACE(bCancel ? "cancelled" : "failed read");
        const std::string path = m_Dir / "stopped.jp2";
        std::string tempDirectory;
        CError error;
        {
            CView view;
            ASSERT_FALSE(Describe(view, source).Failed());
            ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).Failed());
            // Taken while the writer still exists, because after Close there is no writer to ask;
            // the checks below then prove that closing removed this directory.
            tempDirectory = QRXWideToUtf8(JP2WriterOf(view)->GetJP2File()->m_TempDirectory);
            SSourceClient client;
            client.pSource = &source;
            client.pfnReadLine = bCancel ? ReadSourceLine : FailAtLine20;
            client.nCancelAfter = 30;
            if (bCancel)
                client.pfnCancel = CancelAfterLines;
            (void)view.SetCompressionClient(&client);
            error = view.Write();
            (void)view.SetCompressionClient(nullptr);
            (void)view.Close(true);
        }
        EXPECT_EQ(error.GetCode(), bCancel ? QRX_ERROR_COMPRESSION_CANCELLED : QRX_ERROR_INPUT_LINE_READ);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(tempDirectory.empty());
        EXPECT_FALSE(std::filesystem::exists(tempDirectory));
    }
}

}  // namespace
}  // namespace QRX::test::jp2c
