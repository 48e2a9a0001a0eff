// Round trips of the line-path compressor: pictures compressed through a view (the caller's thread
// hands lines to the writer's thread) and drawn back by the VAV reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "vav/boxes/version3_boxes.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include <sys/stat.h>
#include <tuple>
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/compression_checks.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_sample_picture.h"
#include "tests/vav/support/vav_wavelet_file.h"
#include "vav/writer/qmf_levels.h"
#include "vav/writer/vav_writer.h"
#include "view/file_info.h"
#include "view/view.h"
#include "view/view_parameters.h"

namespace QRX::test::vav {
namespace {

// Fixture shared by the compression tests: each test gets a VAV toolkit object and a scratch
// directory whose lifetimes span the test body, and every output path is built by joining a name
// onto m_Scratch.
class VavCompressTest : public ::testing::Test {
protected:
    // Every test starts with QRXCFG_VAV_DITHER_DEFAULT set to 0; the returned error code is
    // discarded on purpose.
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }
    // The view opened for a version 3 output of the picture at rate 4, in the scratch directory.
    ::testing::AssertionResult OpenOutput(CView& view, const Picture& picture, const std::string& name)
    {
        // Describe builds a version 3, rate 4 description of the picture; as everywhere in this
        // file, the description is freed right after ApplyFileInfo and is not touched again.
        QRXFileInfo info = Describe(picture, {3, 4.0});
        const CError described = view.ApplyFileInfo(info);
        QRXFileInfoFree(&info);
        if (described.Failed())
            return ::testing::AssertionFailure() << "ApplyFileInfo gave " << int(described.GetCode());
        // Returning an AssertionResult lets callers write ASSERT_TRUE(OpenOutput(...)) and still
        // see which of the two steps failed and with which numeric code.
        const CError opened = view.OpenOutputFile(CWideText((m_Scratch / name).c_str()), nullptr, false, 1);
        if (opened.Failed())
            return ::testing::AssertionFailure() << "OpenOutputFile gave " << int(opened.GetCode());
        return ::testing::AssertionSuccess();
    }
    CVavToolkit m_Toolkit;
    // Joining a name with operator/ gives a std::string path, so tests can hand it to both
    // Compress and CWideText.
    CScratchDirectory m_Scratch;
};

// A flat single-band picture of value 77 must come back byte for byte in version 2 at rates 1, 10
// and 20: this test demands exact equality, not a PSNR floor.
TEST_F(VavCompressTest, ConstantGreyDecodesExactly)
{
    Picture picture(300, 200, 1);
    std::fill(picture.samples.begin(), picture.samples.end(), uint8_t(77));
    for (const double dRate : {1.0, 10.0, 20.0}) {
        // The rate is truncated into the name (grey1, grey10, grey20), so each rate writes its own
        // file.
        const std::string path = m_Scratch / ("grey" + std::to_string(int(dRate)) + ".vav");
        ASSERT_EQ(Compress(path, picture, {2, dRate}), QRX_ERROR_NONE);
        const Picture back = ReadBack(path, picture);
        // The size is asserted first so that a short read stops the test before the vectors are
        // compared.
        ASSERT_EQ(back.samples.size(), picture.samples.size());
        EXPECT_EQ(back.samples, picture.samples) << "rate " << dRate;
    }
}

TEST_F(VavCompressTest, SceneMeetsTheQualityFloors)
{
    // The RGB terrain picture is compressed once per version and rate and read back each time.
    const Picture rgb = MakeTerrainPicture(512, 384);
    for (const uint8_t nVersion : {uint8_t(2), uint8_t(3)}) {
        // Each pair is (rate, minimum PSNR in dB); the floor falls as the rate rises, from 42 dB
        // at rate 1 to 28 dB at rate 20, and is the same for version 2 and 3.
        for (const auto& [dRate, dFloor] : std::vector<std::pair<double, double>>{{1, 42}, {4, 35}, {10, 31}, {20, 28}}) {
            const std::string path = m_Scratch / ("scene" + std::to_string(nVersion) + "_" + std::to_string(int(dRate)) + ".vav");
            ASSERT_EQ(Compress(path, rgb, {nVersion, dRate}), QRX_ERROR_NONE);
            const Picture back = ReadBack(path, rgb);
            ASSERT_EQ(back.samples.size(), rgb.samples.size()) << "version " << int(nVersion) << " rate " << dRate;
            EXPECT_GE(PSNR(back, rgb), dFloor) << "version " << int(nVersion) << " rate " << dRate;
        }
    }
}

// Reads the version 2 layout back byte by byte from a 1000 x 1000 single-band picture whose
// samples are i * 7 mod 251, so the values vary along every row.
TEST_F(VavCompressTest, Version2HeaderAndTableAsTabled)
{
    Picture picture(1000, 1000, 1);
    for (size_t i = 0; i < picture.samples.size(); ++i)
        picture.samples[i] = uint8_t(i * 7 % 251);
    const std::string path = m_Scratch / "table.vav";
    ASSERT_EQ(Compress(path, picture, {2, 4.0}), QRX_ERROR_NONE);
    const std::string bytes = ReadWholeFile(path);
    ASSERT_GT(bytes.size(), 140u);
    auto U8 = [&](size_t at) { return uint8_t(bytes[at]); };
    // U32 reads four bytes big-endian: bytes 00 00 03 E8 at offset 6 give 1000, the width.
    auto U32 = [&](size_t at) { return uint32_t(U8(at)) << 24 | uint32_t(U8(at + 1)) << 16 | uint32_t(U8(at + 2)) << 8 | U8(at + 3); };
    // Byte 0 is fixed at 0x65, byte 1 holds the version, byte 4 the level count and byte 5 the
    // format byte.
    EXPECT_EQ(U8(0), 0x65);
    EXPECT_EQ(U8(1), 2);
    EXPECT_EQ(U8(4), 3);   // levels
    EXPECT_EQ(U8(5), 4);   // format byte
    EXPECT_EQ(U32(6), 1000u);
    // Level records of 13 bytes each from offset 89: 125, 250, 500 wide.
    EXPECT_EQ(U32(89 + 1), 125u);
    EXPECT_EQ(U32(89 + 13 + 1), 250u);
    EXPECT_EQ(U32(89 + 26 + 1), 500u);
    // The table starts at 128 with a big-endian length: 85 entries of 8 bytes plus the 1 byte at
    // 132. The 84 blocks are 8 x 8 at level 500, 4 x 4 at 250 and 2 x 2 at 125 (blocks of 64,
    // partial blocks counted), and the 85th entry is the total.
    EXPECT_EQ(U32(128), 681u);  // (84 + 1) x 8 + 1
    EXPECT_EQ(U8(132), 1);
    // The last of the 85 entries is the sum of the block lengths: the blocks end the file.
    uint64_t nTotal = 0;
    // Entries are little-endian, unlike the header: byte i of the last entry, which starts at 133
    // + 84 x 8 = 805, is shifted left by 8 x i.
    for (int i = 0; i < 8; ++i)
        nTotal |= uint64_t(U8(133 + 84 * 8 + i)) << (8 * i);
    // Header and table take 133 + 680 bytes, so the file size equals that plus the total of the
    // block lengths only when nothing follows the last block.
    EXPECT_EQ(133 + 85 * 8 + nTotal, bytes.size());
}

// Each case describes a 256 x 256 picture at ratio 10 that ApplyFileInfo accepts but
// OpenOutputFile must refuse with the listed code, without creating the file.
TEST_F(VavCompressTest, OpenRefusesWhatTheFormatCannotHold)
{
    struct SCase {
        const char* pszWhat;
        uint8_t nVersion;
        SDK::CellType eCellType;
        uint8_t nBits;
        uint8_t bSigned;
        uint16_t nBands;
        QRXColourSpace eColourSpace;
        QRXError eExpected;
    };
    // Depths or cell types the chosen version cannot hold give VERSION_PARAMETER_MISMATCH (16-bit
    // cells or a 7-bit band in version 2, a 17-bit band in version 3); a signed band and an RGB
    // picture of two bands give INVALID_PARAMETER.
    const SCase cases[] = {
        {"version 2, 16-bit cells", 2, SDK::CELL_UINT16, 8, 0, 1, QRX_COLOURSPACE_GREYSCALE, QRX_ERROR_VERSION_PARAMETER_MISMATCH},
        {"a signed band", 3, SDK::CELL_UINT8, 8, 1, 1, QRX_COLOURSPACE_GREYSCALE, QRX_ERROR_INVALID_PARAMETER},
        {"version 2, 7-bit band", 2, SDK::CELL_UINT8, 7, 0, 1, QRX_COLOURSPACE_GREYSCALE, QRX_ERROR_VERSION_PARAMETER_MISMATCH},
        {"version 3, 17-bit band", 3, SDK::CELL_UINT16, 17, 0, 1, QRX_COLOURSPACE_GREYSCALE, QRX_ERROR_VERSION_PARAMETER_MISMATCH},
        {"RGB of two bands", 3, SDK::CELL_UINT8, 8, 0, 2, QRX_COLOURSPACE_RGB, QRX_ERROR_INVALID_PARAMETER},
    };
    for (const SCase& c : cases) {
        CView view;
        QRXFileInfo info{};
        // QRXFileInfoInit supplies the defaults, then only the fields under test are overwritten.
        QRXFileInfoInit(&info);
        info.nWidth = info.nHeight = 256;
        info.nBands = c.nBands;
        info.nCompressionRatio = 10;
        info.eColourSpace = c.eColourSpace;
        info.eCellType = c.eCellType;
        info.nFormatVersion = c.nVersion;
        info.nBitDepth = c.nBits;
        ASSERT_EQ(QRXFileBandInfoAllocate(&info.pBandInfo, c.nBands), QRX_ERROR_NONE);
        // Every band gets the case's depth and sign and a duplicated description, which
        // QRXFileInfoFree releases with the rest of the description.
        for (uint16_t b = 0; b < c.nBands; ++b) {
            info.pBandInfo[b].nBits = c.nBits;
            info.pBandInfo[b].bSigned = c.bSigned;
            info.pBandInfo[b].szDescription = QRXStrDup("Band");
        }
        // The description itself must be accepted, so the refusal can only come from
        // OpenOutputFile.
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed()) << c.pszWhat;
        QRXFileInfoFree(&info);
        // All cases share one name, which works only because each refusal is expected to leave no
        // file behind.
        const std::string path = m_Scratch / "refused.vav";
        EXPECT_EQ(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1).GetCode(), c.eExpected) << c.pszWhat;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.pszWhat;
    }
}

// The third and fourth option fields are the block width and height: 32, 96 and 65536 wide or 100
// high are refused with INVALID_PARAMETER, while 128 x 64 compresses; the cases of width 64 show
// each dimension is checked on its own.
TEST_F(VavCompressTest, BlockSizesOutsideThePowersOfTwoAreRefused)
{
    const Picture picture(256, 256, 1);
    for (const auto& [nWidth, nHeight, eExpected] : std::vector<std::tuple<int32_t, int32_t, QRXError>>{
             {32, 64, QRX_ERROR_INVALID_PARAMETER},
             {96, 64, QRX_ERROR_INVALID_PARAMETER},
             {65536, 64, QRX_ERROR_INVALID_PARAMETER},
             {64, 100, QRX_ERROR_INVALID_PARAMETER},
             {128, 64, QRX_ERROR_NONE}}) {
        // Names carry both block dimensions, e.g. blocks96_64.vav, so no case writes over
        // another's file.
        const std::string path = m_Scratch / ("blocks" + std::to_string(nWidth) + "_" + std::to_string(nHeight) + ".vav");
        EXPECT_EQ(Compress(path, picture, {3, 4.0, nWidth, nHeight}), eExpected) << nWidth << "x" << nHeight;
    }
}

TEST_F(VavCompressTest, ALineThatCannotBeConvertedEndsTheCompression)
{
    // The picture's content does not matter here; only its size and band count feed the
    // description.
    const Picture picture(256, 256, 1);
    QRXFileInfo info = Describe(picture, {3, 4.0});
    CView view;
    ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
    QRXFileInfoFree(&info);
    ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / "bad.vav").c_str()), nullptr, false, 1).Failed());
    // One 256-cell line of value 9 for the single band; lines holds the one band pointer WriteLine
    // expects.
    std::vector<uint8_t> line(256, 9);
    void* lines[1] = {line.data()};
    // The first line is valid and must be taken, so the compression thread is running before the
    // bad line arrives.
    ASSERT_FALSE(view.WriteLine(SDK::CELL_UINT8, 1, lines, nullptr).Failed());
    // Cell type 11 is one the line conversion cannot handle; the WriteLine that carried it must
    // itself return QRX_ERROR_COMPRESSION.
    EXPECT_EQ(view.WriteLine(SDK::CellType(11), 1, lines, nullptr).GetCode(), QRX_ERROR_COMPRESSION);
    // The thread has stopped waiting for lines; later lines get the stored error, never a hang.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(view.WriteLine(SDK::CELL_UINT8, 1, lines, nullptr).GetCode(), QRX_ERROR_COMPRESSION);
}

// Pushing lines with WriteLine and letting Write pull them through a client must give
// byte-identical files at each shape, and the pushed file must reach 35 dB.
TEST_F(VavCompressTest, PushAndPullGiveTheSameFileAtEveryShape)
{
    struct SShape {
        uint32_t nWidth, nHeight;
        int32_t nBlockWidth, nBlockHeight;
        uint16_t nBands;
        uint8_t nVersion;
    };
    // Each shape is width, height, block width, block height, bands and version; three bands use
    // the terrain picture, one band the grey picture.
    const SShape shapes[] = {
        {1001, 777, 64, 64, 3, 3},   // odd sizes at every level
        {128, 128, 128, 64, 1, 2},   // the smallest picture, one level
        {300, 260, 64, 64, 1, 3},
    };
    for (const SShape& shape : shapes) {
        const Picture picture = shape.nBands == 1 ? MakeGreyPicture(shape.nWidth, shape.nHeight)
                                                  : MakeTerrainPicture(shape.nWidth, shape.nHeight);
        // A file still open for reading cannot be opened for writing: one name per shape.
        const std::string stem = std::to_string(shape.nWidth) + "x" + std::to_string(shape.nHeight);
        const std::string pushed = m_Scratch / (stem + "push.vav"), pulled = m_Scratch / (stem + "pull.vav");
        // The pull options copy the push options and set only bPull, so the two files differ in
        // how lines arrive and nothing else.
        const SCompression options{shape.nVersion, 4.0, shape.nBlockWidth, shape.nBlockHeight};
        SCompression pull = options;
        pull.bPull = true;
        ASSERT_EQ(Compress(pushed, picture, options), QRX_ERROR_NONE) << shape.nWidth << "x" << shape.nHeight;
        ASSERT_EQ(Compress(pulled, picture, pull), QRX_ERROR_NONE) << shape.nWidth << "x" << shape.nHeight;
        // Whole files are compared, so any difference in header, table or blocks fails the shape.
        EXPECT_EQ(ReadWholeFile(pushed), ReadWholeFile(pulled)) << shape.nWidth << "x" << shape.nHeight;
        const Picture back = ReadBack(pushed, picture);
        ASSERT_EQ(back.samples.size(), picture.samples.size());
        EXPECT_GE(PSNR(back, picture), 35.0) << shape.nWidth << "x" << shape.nHeight;
    }
}

// Low memory mode must change nothing in the output: the same picture is compressed with the
// setting off and then on, and the files compared byte for byte.
TEST_F(VavCompressTest, LowMemoryModeWritesTheSameBytes)
{
    // 8-bit cells take the 16-bit coefficient pipeline, 12-bit values in 16-bit cells the 32-bit one.
    auto Check = [this](const auto& picture, const std::string& stem) {
        const std::string normal = m_Scratch / (stem + "normal.vav"), low = m_Scratch / (stem + "low.vav");
        ASSERT_EQ(Compress(normal, picture, {3, 4.0}), QRX_ERROR_NONE) << stem;
        // The setting is switched back off before the result is asserted, so a failing compression
        // cannot leave low memory mode on for later tests.
        ASSERT_EQ(QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, 1), QRX_ERROR_NONE);
        const QRXError eLow = Compress(low, picture, {3, 4.0});
        (void)QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, 0);
        ASSERT_EQ(eLow, QRX_ERROR_NONE) << stem;
        EXPECT_EQ(ReadWholeFile(normal), ReadWholeFile(low)) << stem;
    };
    // Both pictures are 700 x 300 terrain; the second holds 12-bit values, covering both
    // coefficient pipelines named above.
    Check(MakeTerrainPicture(700, 300), "eight-bit ");
    Check(MakeTerrainPicture12(700, 300), "twelve-bit ");
}

// A version 2 picture with an opacity band: all bands together must reach 20 dB, and the opacity
// must come back exact wherever its neighbourhood is flat.
TEST_F(VavCompressTest, AppendedOpacityDecodesOpaqueAndTransparent)
{
    const Picture picture = MakeOpacityPicture(400, 300);
    const std::string path = m_Scratch / "opacity.vav";
    ASSERT_EQ(Compress(path, picture, {2, 4.0}), QRX_ERROR_NONE);
    const Picture back = ReadBack(path, picture);
    ASSERT_EQ(back.samples.size(), picture.samples.size());
    // Both crops span the whole 400 x 300 picture, so this is the PSNR over every band.
    EXPECT_GE(PSNR(Crop(back, 0, 0, 400, 300), Crop(picture, 0, 0, 400, 300)), 20.0);
    // Away from the ellipse's edge the opacity is exact.
    uint32_t nChecked = 0;
    // Every 7th cell in each direction is a candidate: 58 columns (0 to 399) by 43 rows (0 to
    // 294), 2494 in all.
    for (uint32_t y = 0; y < 300; y += 7) {
        for (uint32_t x = 0; x < 400; x += 7) {
            // A candidate counts only if every cell within 8 of it in both directions, clamped at
            // the picture's edges, has the same opacity value; the loops stop at the first
            // difference.
            bool bUniform = true;
            for (int32_t dy = -8; dy <= 8 && bUniform; ++dy)
                for (int32_t dx = -8; dx <= 8 && bUniform; ++dx) {
                    const int64_t xx = std::clamp<int64_t>(int64_t(x) + dx, 0, 399), yy = std::clamp<int64_t>(int64_t(y) + dy, 0, 299);
                    bUniform = picture.At(3, uint32_t(xx), uint32_t(yy)) == picture.At(3, x, y);
                }
            if (!bUniform)
                continue;
            ++nChecked;
            // Band 3 is the opacity band; At takes band, x and y.
            EXPECT_EQ(back.At(3, x, y), picture.At(3, x, y)) << x << "," << y;
        }
    }
    // Requiring more than 1000 of the 2494 candidates keeps the exactness check from passing by
    // finding almost no flat cells.
    EXPECT_GT(nChecked, 1000u);
}

// A client whose cancel hook is CancelAfter with nCancelAfter 40 must end both the pushed and the
// pulled compression with QRX_ERROR_COMPRESSION_CANCELLED.
TEST_F(VavCompressTest, ACancelEndsPushAndPullWith52)
{
    const Picture picture = MakeGreyPicture(256, 256);
    // One description serves both runs and is freed only after the loop, since each new view
    // applies it again.
    QRXFileInfo info = Describe(picture, {3, 4.0});
    for (const bool bPull : {false, true}) {
        CView view;
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        const std::string path = m_Scratch / (bPull ? "cancel_pull.vav" : "cancel_push.vav");
        ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1).Failed());
        SPictureClient client(picture);
        client.pfnCancel = CancelAfter;
        client.nCancelAfter = 40;
        (void)view.SetCompressionClient(&client);
        CError error;
        if (bPull) {
            error = view.Write();
        } else {
            // The push run converts each 8-bit row to floats with the client's own line reader and
            // sends it as CELL_IEEE4; the loop stops at the first failing line, which must be the
            // cancel.
            std::vector<float> line(256);
            void* lines[1] = {line.data()};
            for (uint32_t y = 0; y < 256 && !error.Failed(); ++y) {
                float* pLine = line.data();
                (void)ReadPictureLine<uint8_t>(&client, y, &pLine);
                error = view.WriteLine(SDK::CELL_IEEE4, 1, lines, nullptr);
            }
        }
        EXPECT_EQ(error.GetCode(), QRX_ERROR_COMPRESSION_CANCELLED) << (bPull ? "pull" : "push");
        (void)view.Close(true);
    }
    QRXFileInfoFree(&info);
}

// The global compression memory counter must return to its starting value after a complete
// compression and after a view is destroyed with its output open and no lines written.
TEST_F(VavCompressTest, TheCompressionMemoryCounterComesBack)
{
    const uint64_t nBefore = VAV::GetCompressionMemoryCounter().Get();
    ASSERT_EQ(Compress(m_Scratch / "counted.vav", MakeGreyPicture(300, 200), {3, 4.0}), QRX_ERROR_NONE);
    EXPECT_EQ(VAV::GetCompressionMemoryCounter().Get(), nBefore);
    Picture picture(256, 256, 1);
    QRXFileInfo info = Describe(picture, {3, 4.0});
    {
        CView view;
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / "dropped.vav").c_str()), nullptr, false, 1).Failed());
        // While the output is open the counter must sit above the start, so the later equality
        // shows the destroyed view gave its share back.
        EXPECT_GT(VAV::GetCompressionMemoryCounter().Get(), nBefore);
    }
    QRXFileInfoFree(&info);
    EXPECT_EQ(VAV::GetCompressionMemoryCounter().Get(), nBefore);
}

// In version 2 the opacity band is written as a separate one-band file placed after the main
// file's last block.
TEST_F(VavCompressTest, Version2OpacityFileFollowsTheMainBlocks)
{
    const std::string path = m_Scratch / "appended.vav";
    ASSERT_EQ(Compress(path, MakeOpacityPicture(600, 500), {2, 4.0}), QRX_ERROR_NONE);
    const std::string bytes = ReadWholeFile(path);
    auto U8 = [&](size_t at) { return at < bytes.size() ? uint8_t(bytes[at]) : uint8_t(0); };
    // Bytes 14 and 15 hold the band count big-endian; the main file counts only the 3 colour
    // bands.
    EXPECT_EQ(U8(14) << 8 | U8(15), 3);  // the main file's bands
    // Header 89, two level records of 9 + 3 x 4 bytes, the table length, its byte, then the entries of
    // the 5 x 4 + 3 x 2 blocks of levels 300 x 250 and 150 x 125, and the total.
    EXPECT_EQ(U8(4), 2);
    // 600 x 500 halves to 300 x 250 and 150 x 125; in blocks of 64 that is 5 x 4 = 20 plus 3 x 2 =
    // 6, so 26 blocks. Entries start at 89 + 2 x 21 + 5 = 136, with 21 = 9 + 3 bands x 4.
    const size_t nTable = 89 + 2 * 21 + 5, nBlocks = 26;
    uint64_t nTotal = 0;
    for (int i = 0; i < 8; ++i)
        nTotal |= uint64_t(U8(nTable + nBlocks * 8 + i)) << (8 * i);
    // The total is the 27th entry, so the opacity file starts at 136 + 27 x 8 + total.
    const size_t nOpacity = nTable + (nBlocks + 1) * 8 + nTotal;
    // U8 yields 0 past the end, so the reads made before this assert cannot run off the buffer.
    ASSERT_LT(nOpacity + 16, bytes.size());
    // The appended file starts with the same first byte as a main file; byte 3 holds its colour
    // space and bytes 14 and 15 its single band.
    EXPECT_EQ(U8(nOpacity), 0x65);
    EXPECT_EQ(U8(nOpacity + 3), 1);                          // colour space
    EXPECT_EQ(U8(nOpacity + 14) << 8 | U8(nOpacity + 15), 1);  // one band
}

// What Open makes of the description: stored colour space, units, 16-bit rates.
class VavWriterOpenTest : public VavCompressTest {
protected:
    // Applies and frees the description (the caller must not use info afterwards), opens the
    // output and returns the view's writer as a VAV::CWriter, null when it is some other kind.
    // EXPECT is used because the helper returns a value; callers assert the pointer.
    VAV::CWriter* OpenWriter(CView& view, QRXFileInfo& info, const std::string& name)
    {
        EXPECT_FALSE(view.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        EXPECT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / name).c_str()), nullptr, false, 1).Failed()) << name;
        return dynamic_cast<VAV::CWriter*>(view.GetWriter());
    }
};

// Each row is bands, given colour space and the code stored in the level tree: RGB and YUV both
// store 2, greyscale 1, a two-band multiband picture 3.
TEST_F(VavWriterOpenTest, RgbIsStoredAsYuvAndOtherSpacesAsGiven)
{
    for (const auto& [nBands, eSpace, nStored] : std::vector<std::tuple<uint16_t, QRXColourSpace, int32_t>>{
             {3, QRX_COLOURSPACE_RGB, 2}, {1, QRX_COLOURSPACE_GREYSCALE, 1}, {3, QRX_COLOURSPACE_YUV, 2},
             {2, QRX_COLOURSPACE_MULTIBAND, 3}}) {
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, nBands), {3, 4.0});
        info.eColourSpace = eSpace;
        VAV::CWriter* pWriter = OpenWriter(view, info, "space" + std::to_string(int(eSpace)) + ".vav");
        ASSERT_NE(pWriter, nullptr);
        EXPECT_EQ(pWriter->GetLevelTree()->nColourSpace, nStored) << int(eSpace);
    }
}

// Only the exact string GEODETIC gives degrees; the lower-case spelling gives meters, so the
// comparison is case sensitive.
TEST_F(VavWriterOpenTest, OnlyGeodeticInCapitalsGivesDegrees)
{
    for (const auto& [pszProjection, eUnits] : std::vector<std::pair<const char*, QRXCellSizeUnits>>{
             {"GEODETIC", QRX_CELL_UNITS_DEGREES}, {"geodetic", QRX_CELL_UNITS_METERS}}) {
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, 1), {3, 4.0});
        // The projection Describe set is freed before it is replaced, so the description still
        // owns one string that QRXFileInfoFree releases.
        QRXMemFree(info.szProjection);
        info.szProjection = QRXStrDup(pszProjection);
        VAV::CWriter* pWriter = OpenWriter(view, info, std::string(pszProjection) + ".vav");
        ASSERT_NE(pWriter, nullptr);
        EXPECT_EQ(pWriter->GetFileInfo()->eCellUnits, eUnits) << pszProjection;
    }
}

// A 16-bit band at rate 1: with no recorded range the factor is 126, a band rate of 63; a maximum
// of 4095 gives 6 (rate 3) and 1000 gives 2 (rate 1).
TEST_F(VavWriterOpenTest, SixteenBitRatesFollowTheRecordedRange)
{
    // The factor of the level above the full image is twice the band's rate: 2 x k x 1.
    for (const auto& [nMaximum, nFactor] : std::vector<std::pair<int64_t, uint32_t>>{{-1, 126}, {4095, 6}, {1000, 2}}) {
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, 1), {3, 1.0});
        info.eCellType = SDK::CELL_UINT16;
        info.nBitDepth = 16;
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        // A maximum of -1 skips UpdateBandRange, leaving the range unrecorded.
        if (nMaximum >= 0)
            (void)view.UpdateBandRange(0, SDK::CELL_UINT16, 0, nMaximum);
        VAV::CWriter* pWriter = OpenWriter(view, info, "rate" + std::to_string(nMaximum) + ".vav");
        ASSERT_NE(pWriter, nullptr);
        // pSteps[0] on the level below pTop holds band 0's factor.
        EXPECT_EQ(pWriter->GetLevelTree()->pTop->pSmaller->pSteps[0], nFactor) << nMaximum;
    }
}

// A pushed and a pulled compression into streams limited to 100 and 4000 bytes must both end in
// failure; the push loop stops at the first failing line.
TEST_F(VavCompressTest, AFullDiskFailsTheLastLineAndThePullLoop)
{
    const Picture picture = MakeGreyPicture(300, 300);
    for (const bool bPull : {false, true}) {
        for (const uint64_t nLimit : {uint64_t{100}, uint64_t{4000}}) {
            // The stream opens the scratch path for writing and is handed to OpenOutputFile with
            // an empty name, so the view writes through it.
            CFullDiskStream stream(nLimit);
            const std::string path = m_Scratch / ("full" + std::to_string(nLimit) + (bPull ? "pull.vav" : "push.vav"));
            ASSERT_FALSE(stream.Open(CWideText(path.c_str()), true).Failed());
            CView view;
            QRXFileInfo info = Describe(picture, {3, 4.0});
            ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
            QRXFileInfoFree(&info);
            ASSERT_FALSE(view.OpenOutputFile(CWideText(), &stream, false, 1).Failed());
            CError error;
            if (bPull) {
                SPictureClient client(picture);
                (void)view.SetCompressionClient(&client);
                error = view.Write();
            } else {
                std::vector<void*> lines(1);
                for (uint32_t y = 0; y < picture.nHeight && !error.Failed(); ++y) {
                    // Band 0's row y starts at y x width in the sample vector; the const_cast is
                    // needed because WriteLine takes void**.
                    lines[0] = const_cast<uint8_t*>(&picture.samples[size_t{y} * picture.nWidth]);
                    error = view.WriteLine(SDK::CELL_UINT8, 1, lines.data(), nullptr);
                }
            }
            EXPECT_TRUE(error.Failed()) << (bPull ? "pull " : "push ") << nLimit;
            (void)view.Close(true);
            (void)stream.Close();
        }
    }
}

// The writer follows the output name: an upper-case .VAV name still gets a VAV writer, while a
// .jp2 name gets UNSUPPORTED_FILE_TYPE and leaves the view with no writer.
TEST_F(VavWriterOpenTest, TheNameOrTheKindChoosesTheWriter)
{
    const Picture picture(256, 256, 1);
    {
        CView view;
        QRXFileInfo info = Describe(picture, {3, 4.0});
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / "CAPITALS.VAV").c_str()), nullptr, false, 0).Failed());
        EXPECT_NE(dynamic_cast<VAV::CWriter*>(view.GetWriter()), nullptr);
    }
    {
        // No JPEG 2000 writer is registered yet.
        CView view;
        QRXFileInfo info = Describe(picture, {3, 4.0});
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        EXPECT_EQ(view.OpenOutputFile(CWideText((m_Scratch / "picture.jp2").c_str()), nullptr, false, 0).GetCode(),
                  QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_EQ(view.GetWriter(), nullptr);
    }
}

// Each case breaks one field that ApplyFileInfo lets through; OpenOutputFile must then refuse with
// INVALID_PARAMETER, put the given text in the thread's error message and create no file.
TEST_F(VavWriterOpenTest, TheDescriptionIsCheckedBeforeAnythingOpens)
{
    struct SCase {
        const char* pszWhat;
        void (*pfnBreak)(QRXFileInfo&);
        const char* pszText;
    };
    // Ratio 0 is below 1, a zero X cell size is refused, and units 7 and colour space 5 lie
    // outside their enumerations.
    const SCase cases[] = {
        {"rate", [](QRXFileInfo& i) { i.nCompressionRatio = 0; }, "Compression rate too low, must be >= 1.0"},
        {"cell size", [](QRXFileInfo& i) { i.fCellIncrementX = 0; }, "Invalid cell sizes, must not equal zero."},
        {"units", [](QRXFileInfo& i) { i.eCellUnits = QRXCellSizeUnits(7); }, "Invalid units"},
        {"colour space", [](QRXFileInfo& i) { i.eColourSpace = QRXColourSpace(5); }, "Invalid colourspace"},
    };
    for (const SCase& c : cases) {
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, 1), {3, 1.0});
        c.pfnBreak(info);
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed()) << c.pszWhat;
        QRXFileInfoFree(&info);
        const std::string path = m_Scratch / (std::string(c.pszWhat) + ".vav");
        EXPECT_EQ(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1).GetCode(), QRX_ERROR_INVALID_PARAMETER)
            << c.pszWhat;
        EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER)).find(c.pszText), std::string::npos)
            << c.pszWhat;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.pszWhat;
    }
}

// Two bands of 8 and 7 bits: opening succeeds and the first WriteLine refuses; the message names
// band 1, the zero-based index of the 7-bit band.
TEST_F(VavWriterOpenTest, BandDepthsAreCheckedBeforeTheHeader)
{
    const Picture picture(256, 256, 2);
    QRXFileInfo info = Describe(picture, {3, 4.0});
    info.eColourSpace = QRX_COLOURSPACE_MULTIBAND;
    ASSERT_EQ(QRXFileBandInfoAllocate(&info.pBandInfo, 2), QRX_ERROR_NONE);
    info.pBandInfo[0] = {8, 0, QRXStrDup("Band #1")};
    info.pBandInfo[1] = {7, 0, QRXStrDup("Band #2")};
    CView view;
    ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
    QRXFileInfoFree(&info);
    ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / "depths.vav").c_str()), nullptr, false, 1).Failed());
    std::vector<uint8_t> line(256);
    // Both band pointers share one buffer: the content is irrelevant, as the depth check refuses
    // the line.
    void* lines[2] = {line.data(), line.data()};
    EXPECT_EQ(view.WriteLine(SDK::CELL_UINT8, 2, lines, nullptr).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER)).find("Band 1 has incorrect bitness"),
              std::string::npos);
}

// 12 significant bits in 16-bit cells: the 32-bit coefficient pipeline, measured against 4095.
TEST_F(VavCompressTest, TwelveBitDataMeetsTheFloorsAgainstItsRange)
{
    // One grey and one three-band 12-bit picture of 300 x 260, held to the same rates and floors
    // as the 8-bit scene.
    for (const uint16_t nBands : {uint16_t(1), uint16_t(3)}) {
        const Picture16 picture = nBands == 1 ? MakeGreyPicture12(300, 260) : MakeTerrainPicture12(300, 260);
        for (const auto& [dRate, dFloor] : std::vector<std::pair<double, double>>{{1, 42}, {4, 35}, {10, 31}, {20, 28}}) {
            const std::string what = std::to_string(nBands) + " bands at rate " + std::to_string(int(dRate));
            const std::string path = m_Scratch / ("deep" + std::to_string(nBands) + "_" + std::to_string(int(dRate)) + ".vav");
            ASSERT_EQ(Compress(path, picture, {3, dRate}), QRX_ERROR_NONE) << what;
            const Picture16 back = ReadBack(path, picture);
            ASSERT_EQ(back.samples.size(), picture.samples.size()) << what;
            // kTwelveBitPeak replaces the 8-bit peak, so the floors keep their meaning for the
            // wider range.
            EXPECT_GE(PSNR(back, picture, kTwelveBitPeak), dFloor) << what;
        }
    }
}

// Levels of odd height: the line past the end of each larger level stands in for the filter, and the
// bottom rows must not lose more than the picture as a whole.
TEST_F(VavCompressTest, BottomRowsOfOddHeightLevelsKeepTheirQuality)
{
    Picture smooth(400, 777, 1);  // levels 389, 195, 98 lines high
    for (uint32_t y = 0; y < smooth.nHeight; ++y)
        for (uint32_t x = 0; x < smooth.nWidth; ++x)
            smooth.At(0, x, y) = uint8_t(128 + 60 * std::sin(x / 37.0) * std::cos(y / 23.0) + y / 16);
    const std::string path = m_Scratch / "smooth.vav";
    // Rate 20 is the highest rate used in this file, where losses show most.
    ASSERT_EQ(Compress(path, smooth, {3, 20.0}), QRX_ERROR_NONE);
    const Picture back = ReadBack(path, smooth);
    ASSERT_EQ(back.samples.size(), smooth.samples.size());
    const double dWhole = PSNR(back, smooth);
    // The crop is the last 16 rows, 761 to 776; they may fall at most 2 dB below the whole
    // picture.
    const double dBottom = PSNR(Crop(back, 0, 761, 400, 16), Crop(smooth, 0, 761, 400, 16));
    EXPECT_GE(dBottom, dWhole - 2.0) << "whole " << dWhole << " bottom " << dBottom;
}

// The temporary directory is pointed at a fresh scratch directory for one version 2 RGB
// compression, then reset to the default; the directory must be empty afterwards.
TEST_F(VavCompressTest, NothingTemporaryRemainsAfterwards)
{
    CScratchDirectory temp;
    QRXSetTempDir(temp.Path().c_str());
    Picture picture(256, 256, 3);
    std::fill(picture.samples.begin(), picture.samples.end(), uint8_t(40));
    ASSERT_EQ(Compress(m_Scratch / "clean.vav", picture, {2, 4.0}), QRX_ERROR_NONE);
    QRXSetTempDir(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

TEST_F(VavWriterOpenTest, TheFileObjectGetsTheTreeComponentsAndBlockCounters)
{
    // 1000 x 1000 in blocks of 64: levels of 500, 250 and 125 with 8 x 8, 4 x 4 and 2 x 2 blocks.
    CView view;
    QRXFileInfo info = Describe(Picture(1000, 1000, 3), {3, 4.0});
    VAV::CWriter* pWriter = OpenWriter(view, info, "components.vav");
    ASSERT_NE(pWriter, nullptr);
    // The writer's file object is the VAV file that the reader side also uses; it must share the
    // writer's level tree rather than hold its own.
    auto* pFile = dynamic_cast<VAV::CFile*>(pWriter->GetFile());
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(pFile->GetLevelTreeRoot(), pWriter->GetLevelTree());
    ASSERT_EQ(pFile->GetComponents().size(), 3u);
    VAV::CFile::CComponent* pFirst = pFile->GetComponent(0);
    ASSERT_NE(pFirst, nullptr);
    // Four resolutions: the three coded levels plus the full image, and index 3 is the writer's
    // top level.
    ASSERT_EQ(pFirst->GetResolutionCount(), 4u);
    EXPECT_EQ(pFirst->GetResolution(3)->GetLevel(), pWriter->GetLevelTree()->pTop);
    // 84 blocks are 8 x 8 + 4 x 4 + 2 x 2; the expected parts equal 1000 for the 1000 x 1000
    // picture.
    EXPECT_EQ(pWriter->GetStatus().nBlocksExpected, 84u);
    EXPECT_EQ(pWriter->GetStatus().nPartsExpected, 1000u);
    // Walking from the root along pLarger, each level that has a larger one points at the status's
    // nBlocksWritten, and the last level in the chain has no counter.
    for (QmfLevel* p = pWriter->GetLevelTree(); p != nullptr; p = p->pLarger)
        EXPECT_EQ(p->block_counter, p->pLarger != nullptr ? &pWriter->GetStatus().nBlocksWritten : nullptr) << p->nWidth;
}

// A label box handed over in the options: for version 3 the label's text follows "lbl " and comes
// before the "vavc" marker; version 2 files hold no label; both versions decode exactly.
TEST_F(VavCompressTest, QueuedLabelBoxesAreWrittenBeforeTheCodeStream)
{
    Picture picture(200, 150, 1);
    std::fill(picture.samples.begin(), picture.samples.end(), uint8_t(90));
    for (const uint8_t nVersion : {uint8_t(2), uint8_t(3)}) {
        // The label lives on the stack for the whole compression; the options hold only its
        // address.
        VAV::CVersion3Boxes::CLabelBox label("made by the line path");
        const std::string path = m_Scratch / ("label" + std::to_string(nVersion) + ".vav");
        SCompression options{nVersion, 4.0};
        options.pLabel = &label;
        ASSERT_EQ(Compress(path, picture, options), QRX_ERROR_NONE) << int(nVersion);
        const std::string bytes = ReadWholeFile(path);
        const size_t nLabel = bytes.find("lbl made by the line path");
        if (nVersion == 2) {
            EXPECT_EQ(nLabel, std::string::npos);  // a version 2 file has no boxes
        } else {
            ASSERT_NE(nLabel, std::string::npos);
            // Both finds run on the same bytes, so the label's offset must be the smaller one.
            EXPECT_LT(nLabel, bytes.find("vavc"));
        }
        EXPECT_EQ(ReadBack(path, picture).samples, picture.samples) << int(nVersion);
    }
}

// Looks into the task's temporary directory while the compression runs (on the writer's thread).
class CTempWatchingView : public CView {
public:
    // The temporary directory handed to TemporaryFileFaults; set before any line is written.
    std::string m_Base;

    // Returns a copy of the faults, adding one if the hook never reached 50 %, so a hook that
    // never looked fails the test instead of passing it silently.
    std::vector<std::string> TakeFaults()
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (!m_bLooked)
            m_Faults.push_back("the status hook never looked");
        return m_Faults;
    }

protected:
    void CompressionStatusHook(float fPercent, const CWideText&, const CompressionStatus*) override
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // The directory is inspected once, at the first report of 50 % or more, while temporary
        // streams are still open.
        if (m_bLooked || fPercent < 50.0f)
            return;
        m_bLooked = true;
        for (std::string& fault : TemporaryFileFaults(m_Base))
            m_Faults.push_back(std::move(fault));
    }

private:
    std::mutex m_Lock;
    bool m_bLooked = false;
    std::vector<std::string> m_Faults;
};

// Every line of a version 2 opacity picture is pushed while the view inspects the temporary
// directory; any fault becomes an ADD_FAILURE, and the directory must be empty once the view is
// closed and the default restored.
TEST_F(VavCompressTest, TemporaryFilesArePrivateWhileTheCompressionRuns)
{
    // Version 2 with an "AllOpacity" band uses every kind of temporary stream.
    const Picture picture = MakeOpacityPicture(300, 260);
    CScratchDirectory temp;
    QRXSetTempDir(temp.Path().c_str());
    {
        CTempWatchingView view;
        view.m_Base = temp.Path();
        QRXFileInfo info = Describe(picture, {2, 4.0});
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / "private.vav").c_str()), nullptr, false, 1).Failed());
        std::vector<void*> lines(picture.nBands);
        for (uint32_t y = 0; y < picture.nHeight; ++y) {
            for (uint16_t b = 0; b < picture.nBands; ++b)
                lines[b] = const_cast<uint8_t*>(&picture.samples[(size_t{b} * picture.nHeight + y) * picture.nWidth]);
            ASSERT_FALSE(view.WriteLine(SDK::CELL_UINT8, picture.nBands, lines.data(), nullptr).Failed()) << y;
        }
        for (const std::string& fault : view.TakeFaults())
            ADD_FAILURE() << fault;
        (void)view.Close(true);
    }
    QRXSetTempDir(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
}

// Feature checks follow the open output's version: version 3 takes file metadata and Geotiff keys,
// Nitf metadata is refused at both versions, file metadata is refused in version 2, and with
// nothing open the message asks for open() first.
TEST_F(VavWriterOpenTest, FeaturesFollowTheOutputsVersion)
{
    struct SCase {
        int32_t nVersion;  // 0: nothing open
        const char* pszFeature;
        const char* pszText;  // null: supported
    };
    const SCase cases[] = {
        {3, "file metadata", nullptr},
        {3, "Geotiff key", nullptr},
        {3, "Nitf MetaData", ": Nitf MetaData can't be applied or obtained on VAV files."},
        {2, "file metadata", ": file metadata can't be applied or obtained on VAV version 2 files."},
        {2, "Nitf MetaData", ": Nitf MetaData can't be applied or obtained on VAV files."},
        {0, "file metadata", ": file metadata can't be applied or obtained on unknown files, call open() first."},
    };
    for (const SCase& c : cases) {
        const std::string what = std::to_string(c.nVersion) + " " + c.pszFeature;
        CView view;
        if (c.nVersion != 0) {
            QRXFileInfo info = Describe(Picture(128, 128, 1), {uint8_t(c.nVersion), 4.0});
            ASSERT_NE(OpenWriter(view, info, "feature" + std::to_string(c.nVersion) + ".vav"), nullptr) << what;
        }
        // The thread's INVALID_PARAMETER text is reset to empty first, so a matching message can
        // only come from this check.
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, "");
        const CError error = view.CheckFeatureSupported(c.pszFeature);
        if (c.pszText == nullptr) {
            EXPECT_FALSE(error.Failed()) << what;
            continue;
        }
        // The message is also streamed on failure, so a wrong text shows what was produced.
        EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER) << what;
        EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER)).find(c.pszText), std::string::npos)
            << what << ": " << QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER);
    }
}

// An updater that only records the regions it is given.
class CRecordingUpdater : public CView::CWriterBase {
public:
    // The description is initialised here and freed in the destructor; Open fills in only the
    // view's width and height.
    explicit CRecordingUpdater(CView& view) : CView::CWriterBase(&view) { QRXFileInfoInit(&m_Info); }
    ~CRecordingUpdater() override { QRXFileInfoFree(&m_Info); }
    CError Open(const CWideText&, CIOStream*) override
    {
        m_Info.nWidth = m_pView->GetWidth();
        m_Info.nHeight = m_pView->GetHeight();
        return CError();
    }
    QRXFileInfo* GetFileInfo() override { return &m_Info; }
    CError WriteLine(SDK::CellType, uint16_t, void**, const uint32_t*) override { return CError(QRX_ERROR_UNKNOWN); }
    int32_t GetFileKind() override { return SDK::FILE_KIND_VAV; }
    CError ApplyGeotiffTags(SDK::CBox*) override { return CError(); }
    uint64_t EstimateCompressionMemory() override { return 0; }
    CError Update(const SDK::CRect2D& region) override
    {
        s_Regions.push_back(region);
        return CError();
    }
    // Static, so it is shared by every instance and outlives them; the test clears it before use.
    static inline std::vector<SDK::CRect2D> s_Regions;

protected:
    uint64_t Run(void*) override { return 0; }

private:
    QRXFileInfo m_Info{};
};

// Swaps the updater maker of the VAV registry entry and writes small flat files to open for
// update.
class VavUpdateEntryTest : public VavCompressTest {
protected:
    // The registry changes only while the toolkit is stopped.
    static void SetUpdaterMaker(CView::CWriterBase* (*pfnMaker)(CView&))
    {
        // The toolkit is shut down, the entry copied, its maker replaced and written back
        // (asserted), then the toolkit started again.
        QRXsdkShutdown();
        SDK::SFormatEntry entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_VAV);
        entry.pfnMakeUpdater = pfnMaker;
        ASSERT_TRUE(SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_VAV, entry));
        QRXsdkInit();
    }
    std::string MakeFile(uint8_t nVersion)
    {
        // A 256 x 192 picture of value 60, so region bounds can be tested against 256 and 192.
        Picture picture(256, 192, 1);
        std::fill(picture.samples.begin(), picture.samples.end(), uint8_t(60));
        const std::string path = m_Scratch / ("update" + std::to_string(nVersion) + ".vav");
        EXPECT_EQ(Compress(path, picture, {nVersion, 4.0}), QRX_ERROR_NONE);
        return path;
    }
};

// Version 2 is refused with INVALID_PARAMETER and its message; without an updater maker a version
// 3 file gives UNSUPPORTED_FILE_TYPE; in both cases the view keeps neither file nor writer.
TEST_F(VavUpdateEntryTest, OnlyVersion3FilesWithAnUpdaterOpenForUpdate)
{
    const std::string version2 = MakeFile(2), version3 = MakeFile(3);
    {
        CView view;
        EXPECT_EQ(view.OpenForUpdate(CWideText(version2.c_str())).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER))
                      .find("Region update can only be applied to an VAV file with version 3 or higher version"),
                  std::string::npos);
        EXPECT_EQ(view.GetFile(), nullptr);
        EXPECT_EQ(view.GetWriter(), nullptr);
    }
    SetUpdaterMaker(nullptr);
    {
        // Without an updater maker the view does not stay half open.
        CView view;
        EXPECT_EQ(view.OpenForUpdate(CWideText(version3.c_str())).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_EQ(view.GetFile(), nullptr);
        EXPECT_EQ(view.GetWriter(), nullptr);
    }
}

TEST_F(VavUpdateEntryTest, RegionsMustLieInsideTheImage)
{
    const std::string version3 = MakeFile(3);
    {
        CView view;
        // With nothing opened the region is refused with its own message.
        EXPECT_EQ(view.SetUpdateRegion(SDK::CRect2D(0, 0, 10, 10)).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER)).find("File not is opened yet."),
                  std::string::npos);
    }
    // The maker lambda captures nothing, so it converts to the plain function pointer the registry
    // takes.
    SetUpdaterMaker([](CView& view) -> CView::CWriterBase* { return new CRecordingUpdater(view); });
    CRecordingUpdater::s_Regions.clear();
    {
        CView view;
        ASSERT_FALSE(view.OpenForUpdate(CWideText(version3.c_str())).Failed());
        ASSERT_NE(dynamic_cast<CRecordingUpdater*>(view.GetWriter()), nullptr);
        struct SCase {
            SDK::CRect2D region;
            bool bAccepted;
        };
        // The full 256 x 192 image and a 1 x 1 region are accepted; one past the right or bottom
        // edge, a negative x, a zero width and an inverted y range are refused.
        const SCase cases[] = {
            {SDK::CRect2D(0, 0, 256, 192), true},   {SDK::CRect2D(10, 20, 11, 21), true},
            {SDK::CRect2D(0, 0, 257, 192), false},  {SDK::CRect2D(0, 0, 256, 193), false},
            {SDK::CRect2D(-1, 0, 100, 100), false}, {SDK::CRect2D(50, 0, 50, 100), false},
            {SDK::CRect2D(0, 60, 100, 59), false},
        };
        for (const SCase& c : cases) {
            const CError error = view.SetUpdateRegion(c.region);
            EXPECT_EQ(error.Failed(), !c.bAccepted) << c.region.m_nX0 << "," << c.region.m_nY0 << "-" << c.region.m_nX1
                                                    << "," << c.region.m_nY1;
            if (!c.bAccepted) {
                EXPECT_NE(std::string(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER))
                              .find("The update region doesn't intersect with the image bounds."),
                          std::string::npos);
            }
        }
        // Only the two accepted regions reached Update, and the view keeps the last accepted one,
        // whose X1 is 11.
        ASSERT_EQ(CRecordingUpdater::s_Regions.size(), 2u);
        ASSERT_NE(view.GetUpdateRegion(), nullptr);
        EXPECT_EQ(view.GetUpdateRegion()->m_nX1, 11);
    }
    // The null maker is put back, so later tests see no updater.
    SetUpdaterMaker(nullptr);
    {
        // A view that compresses has no region to update.
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, 1), {3, 4.0});
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Scratch / "busy.vav").c_str()), nullptr, false, 1).Failed());
        // A view that is compressing refuses a region with UNSUPPORTED_FILE_TYPE and keeps none.
        EXPECT_EQ(view.SetUpdateRegion(SDK::CRect2D(0, 0, 8, 8)).GetCode(), QRX_ERROR_UNSUPPORTED_FILE_TYPE);
        EXPECT_EQ(view.GetUpdateRegion(), nullptr);
    }
}

TEST_F(VavWriterOpenTest, MemoryEstimatesFollowTheLevelsAboveTheFullImage)
{
    // 1000 x 1000 in blocks of 64 x 64 codes levels of 500, 250 and 125 cells across. Per level and band:
    // 4 (26 w + 10) + 3 R with R = w s (low memory) or w s 64, plus w s 64 once for the smallest level;
    // then 40 x 1000 per band and 15 % on top.
    struct SCase {
        const char* pszWhat;
        uint16_t nBands;
        uint8_t nBitDepth;
        bool bLowMemory;
        uint64_t nExpected;
    };
    // Grey: 4(26w + 10) over w = 500, 250, 125 is 91120; 3 x 128w is 336000 (s = 2); 125 x 128 =
    // 16000; plus 40000 gives 483120. Low memory drops the 64: 3 x 2 x 875 = 5250, giving 152370.
    // 16-bit cells double s: 672000 + 32000 gives 835120. RGB is three times grey.
    const SCase cases[] = {
        {"grey", 1, 8, false, 555588},       // 483120 + 72468
        {"grey, low memory", 1, 8, true, 175225},  // 152370 + 22855
        {"RGB", 3, 8, false, 1666764},       // 1449360 + 217404
        {"16-bit grey", 1, 16, false, 960388},  // 835120 + 125268
    };
    for (const SCase& c : cases) {
        // The setting is read at open, so it is switched back off right after OpenWriter and
        // before any assertion can return early.
        ASSERT_EQ(QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, c.bLowMemory ? 1 : 0), QRX_ERROR_NONE);
        CView view;
        QRXFileInfo info = Describe(Picture(1000, 1000, c.nBands), {3, 4.0});
        if (c.nBitDepth == 16) {
            info.eCellType = SDK::CELL_UINT16;
            info.nBitDepth = 16;
        }
        VAV::CWriter* pWriter = OpenWriter(view, info, std::string("estimate ") + c.pszWhat + ".vav");
        (void)QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, 0);
        ASSERT_NE(pWriter, nullptr) << c.pszWhat;
        EXPECT_EQ(pWriter->EstimateCompressionMemory(), c.nExpected) << c.pszWhat;
    }
}

TEST_F(VavCompressTest, PulledYuvLinesAreCompressed)
{
    // The pull loop turns colour-space-2 lines from YCbCr into RGB and the compressor stores them under
    // colour space 2 unconverted; what colours come back is not pinned here.
    const Picture picture = MakeTerrainPicture(256, 192);
    const std::string path = m_Scratch / "yuv_pulled.vav";
    CView view;
    QRXFileInfo info = Describe(picture, {3, 4.0});
    info.eColourSpace = QRX_COLOURSPACE_YUV;
    ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
    QRXFileInfoFree(&info);
    ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1).Failed());
    SPictureClient client(picture);
    (void)view.SetCompressionClient(&client);
    EXPECT_FALSE(view.Write().Failed());
    // The pull loop must have asked the client for each line of the picture exactly as many times
    // as the picture has lines.
    EXPECT_EQ(client.nLinesRead, picture.nHeight);
    (void)view.Close(true);
    const Picture back = ReadBack(path, picture);
    EXPECT_EQ(back.samples.size(), picture.samples.size());
    // The PSNR is only recorded as a test property, not asserted.
    RecordProperty("psnr_dB", std::to_string(PSNR(back, picture)));
}

TEST_F(VavCompressTest, NoiseAndTheHalfSizeViewMeetTheirFloors)
{
    // Uniform 8-bit noise at rate 1: every level's details are large, so the quantiser's steps show.
    Picture noise(512, 384, 1);
    // A fixed seed makes the noise the same on every run.
    std::mt19937 random(22);
    for (uint8_t& value : noise.samples)
        value = uint8_t(random() & 0xff);
    const std::string noisy = m_Scratch / "noise.vav";
    ASSERT_EQ(Compress(noisy, noise, {3, 1.0}), QRX_ERROR_NONE);
    const Picture noiseBack = ReadBack(noisy, noise);
    ASSERT_EQ(noiseBack.samples.size(), noise.samples.size());
    // Noise at rate 1 must still reach 40 dB.
    EXPECT_GE(PSNR(noiseBack, noise), 40.0);

    // The 1:2 view at rate 4 against the source averaged over 2 x 2 cells.
    const Picture scene = MakeTerrainPicture(512, 384);
    const std::string path = m_Scratch / "half.vav";
    ASSERT_EQ(Compress(path, scene, {3, 4.0}), QRX_ERROR_NONE);
    const Picture expected = BoxAverage(scene, 2);
    CFlatView flat;
    ASSERT_EQ(flat.Open(path), QRX_ERROR_NONE);
    SPlanes planes;
    // The region is given by inclusive corners 0,0 to 511,383 with an output size of 256 x 192,
    // read as three bands into planes.
    ASSERT_TRUE(flat.Read({0, 0, 511, 383, int32_t(expected.nWidth), int32_t(expected.nHeight)}, 3, planes));
    Picture half(expected.nWidth, expected.nHeight, 3);
    half.samples = planes.cells;
    EXPECT_GE(PSNR(half, expected), 28.0);
}

// Only the exact description AllOpacity appends the opacity file; the lower-case spelling still
// gets the opacity band's factor of 20, and a band named Height gets neither.
TEST_F(VavWriterOpenTest, OnlyAllOpacityInCapitalsAppendsTheOpacityFile)
{
    // A version 2 RGB picture with a fourth band: the opacity band's factors start at 20 on the top level.
    struct SCase {
        const char* pszDescription;
        bool bAppended;
        bool bOpacityBand;
    };
    const SCase cases[] = {{"AllOpacity", true, true}, {"allopacity", false, true}, {"Height", false, false}};
    for (const SCase& c : cases) {
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, 4), {2, 4.0});
        ASSERT_EQ(QRXFileBandInfoAllocate(&info.pBandInfo, 4), QRX_ERROR_NONE);
        const char* names[] = {"Red", "Green", "Blue", c.pszDescription};
        for (uint16_t b = 0; b < 4; ++b)
            info.pBandInfo[b] = {8, 0, QRXStrDup(names[b])};
        VAV::CWriter* pWriter = OpenWriter(view, info, std::string(c.pszDescription) + ".vav");
        ASSERT_NE(pWriter, nullptr) << c.pszDescription;
        const QmfLevel* pTree = pWriter->GetLevelTree();
        EXPECT_EQ(pTree->write_opacity != 0, c.bAppended) << c.pszDescription;
        EXPECT_EQ(pTree->pTop->pSmaller->pSteps[3] == 20, c.bOpacityBand) << c.pszDescription;
    }
}

TEST_F(VavWriterOpenTest, TheLowMemorySettingReachesTheTree)
{
    // The low memory setting read at open must reach the top level's low_memory flag; it is
    // switched back off before the assertions.
    for (const bool bLow : {false, true}) {
        ASSERT_EQ(QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, bLow ? 1 : 0), QRX_ERROR_NONE);
        CView view;
        QRXFileInfo info = Describe(Picture(256, 256, 1), {3, 4.0});
        VAV::CWriter* pWriter = OpenWriter(view, info, bLow ? "low.vav" : "normal.vav");
        (void)QRXSetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, 0);
        ASSERT_NE(pWriter, nullptr);
        EXPECT_EQ(pWriter->GetLevelTree()->pTop->low_memory != 0, bLow);
    }
}

TEST_F(VavCompressTest, Version3BlocksFollowTheirTwelveByteEntries)
{
    // 1000 x 1000 in blocks of 64: 84 blocks, the last column of the 125-wide level 61 cells wide.
    const std::string path = m_Scratch / "entries.vav";
    ASSERT_EQ(Compress(path, MakeGreyPicture(1000, 1000), {3, 4.0}), QRX_ERROR_NONE);
    // EveryBlockUnpacks checks every block of the file; then the table is read back through
    // VAV::CFile.
    EXPECT_TRUE(EveryBlockUnpacks(path));
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
    VAV::CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    ASSERT_EQ(file.GetBlockCount(), 84u);
    // Version 3 entries are 12 bytes, against the 8 of version 2.
    EXPECT_EQ(file.GetLevelTreeRoot()->nBlockEntrySize, 12);
    // The table's length field, its byte, then the entries; the first block right after them.
    uint64_t nExpected = uint64_t(file.GetBlockTablePos()) + 5 + 12 * 84;
    for (uint32_t k = 0; k < 84; ++k) {
        uint64_t nLength = 0, nOffset = 0;
        ASSERT_TRUE(file.GetBlockLocation(k, nLength, nOffset)) << k;
        EXPECT_EQ(nOffset, nExpected) << k;
        EXPECT_GT(nLength, 0u) << k;
        nExpected = nOffset + nLength;
    }
    // The end of the last block must lie within the file.
    EXPECT_LE(nExpected, ReadWholeFile(path).size());
}

TEST_F(VavCompressTest, AClientThatCannotReadALineGives53)
{
    const Picture picture = MakeGreyPicture(256, 256);
    CView view;
    ASSERT_TRUE(OpenOutput(view, picture, "unread.vav"));
    SPictureClient client(picture);
    client.pfnReadLine = [](CView::CompressionClient* pClient, uint32_t nLine, float** ppLines) -> int32_t {
        return nLine < 100 ? ReadPictureLine<uint8_t>(pClient, nLine, ppLines) : 0;
    };
    (void)view.SetCompressionClient(&client);
    EXPECT_EQ(view.Write().GetCode(), QRX_ERROR_INPUT_LINE_READ);
    (void)view.Close(true);
}

// Cancelling with nCancelAfter 1 must stop Write before any block is written; the writer stays in
// the view so its status can still be read.
TEST_F(VavCompressTest, ACancelBeforeTheFirstRowOfBlocksWritesNoBlock)
{
    const Picture picture = MakeGreyPicture(256, 256);
    CView view;
    ASSERT_TRUE(OpenOutput(view, picture, "early.vav"));
    SPictureClient client(picture);
    client.pfnCancel = CancelAfter;
    client.nCancelAfter = 1;
    (void)view.SetCompressionClient(&client);
    EXPECT_EQ(view.Write().GetCode(), QRX_ERROR_COMPRESSION_CANCELLED);
    ASSERT_NE(view.GetWriter(), nullptr);
    EXPECT_EQ(view.GetWriter()->GetStatus().nBlocksWritten, 0u);
    (void)view.Close(true);
}

// The failure run limits the stream to 4000 bytes and sets nCancelAfter to its maximum, expecting
// QRX_ERROR_FILE_READ_WRITE; the cancel run sets the byte limit to its maximum and cancels at 150.
// Each run has its own temporary directory, which must be empty afterwards.
TEST_F(VavCompressTest, NothingTemporaryRemainsAfterAFailureOrACancel)
{
    const Picture picture = MakeOpacityPicture(300, 260);  // version 2: every kind of temporary stream
    for (const bool bCancel : {false, true}) {
        CScratchDirectory temp;
        QRXSetTempDir(temp.Path().c_str());
        {
            CFullDiskStream stream(bCancel ? UINT64_MAX : 4000);
            const std::string path = m_Scratch / (bCancel ? "cancelled.vav" : "failed.vav");
            ASSERT_FALSE(stream.Open(CWideText(path.c_str()), true).Failed());
            CView view;
            QRXFileInfo info = Describe(picture, {2, 4.0});
            ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
            QRXFileInfoFree(&info);
            ASSERT_FALSE(view.OpenOutputFile(CWideText(), &stream, false, 1).Failed());
            SPictureClient client(picture);
            client.pfnCancel = CancelAfter;
            client.nCancelAfter = bCancel ? 150 : UINT32_MAX;
            (void)view.SetCompressionClient(&client);
            EXPECT_EQ(view.Write().GetCode(), bCancel ? QRX_ERROR_COMPRESSION_CANCELLED : QRX_ERROR_FILE_READ_WRITE);
            (void)view.Close(true);
            (void)stream.Close();
        }
        QRXSetTempDir(nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(temp.Path())) << (bCancel ? "cancel" : "failure");
    }
}

// A view that only writes the opacity of a file that exists already.
class COpacityUpdateView : public CView {
public:
    COpacityUpdateView() { m_bUpdateOpacity = true; }
};

// The stream holds 1000 bytes of x before the view writes through it: those bytes must be
// unchanged, and a one-band opacity file must start at offset 1000.
TEST_F(VavCompressTest, AnOpacityUpdateLeavesTheMainFileAlone)
{
    const Picture picture = MakeOpacityPicture(300, 260);
    const std::string path = m_Scratch / "existing.vav";
    const std::string existing(1000, 'x');
    {
        std::ofstream out(path, std::ios::binary);
        out << existing;
    }
    CFileIOStream stream;
    ASSERT_FALSE(stream.OpenEx(CWideText(path.c_str()), true, false, false).Failed());
    {
        COpacityUpdateView view;
        QRXFileInfo info = Describe(picture, {2, 4.0});
        ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
        QRXFileInfoFree(&info);
        ASSERT_FALSE(view.OpenOutputFile(CWideText(), &stream, false, 1).Failed());
        std::vector<void*> lines(picture.nBands);
        for (uint32_t y = 0; y < picture.nHeight; ++y) {
            for (uint16_t b = 0; b < picture.nBands; ++b)
                lines[b] = const_cast<uint8_t*>(picture.Row(b, y));
            ASSERT_FALSE(view.WriteLine(SDK::CELL_UINT8, picture.nBands, lines.data(), nullptr).Failed()) << y;
        }
        (void)view.Close(true);
    }
    (void)stream.Close();
    const std::string bytes = ReadWholeFile(path);
    EXPECT_EQ(bytes.substr(0, existing.size()), existing);
    ASSERT_GT(bytes.size(), existing.size() + 16);
    // Offset 1000 carries the same first byte as any main file, and bytes 14 and 15 after it give
    // one band.
    EXPECT_EQ(uint8_t(bytes[existing.size()]), 0x65);  // the opacity file, appended at the end
    EXPECT_EQ(uint8_t(bytes[existing.size() + 14]) << 8 | uint8_t(bytes[existing.size() + 15]), 1);
}

}  // namespace
}  // namespace QRX::test::vav
