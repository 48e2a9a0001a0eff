// The JPEG 2000 compressor behind a view: input conversion, the settings it takes from the view's
// parameters, its refusals, progress, and whole files written with pushed lines decoded exactly by
// opj_decompress. Pulled lines are in jp2_compressor_mt_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "jp2/geo/geo_transform.h"
#include "runtime/file_stream.h"
#include "runtime/global_info.h"
#include "runtime/performance_counters.h"
#include "tests/support/gdal_info.h"
#include "tests/support/rounding_mode_guard.h"
#include "tests/vav/support/tiled_picture_view.h"
#include "tests/vav/writer/jp2_compress_support.h"
#include "view/metadata_records.h"
#include "view/time_counters.h"

namespace QRX::test::jp2c {
namespace {

using JP2::detail::ConvertInputLine;
using JP2::detail::SComponentFormat;

// ---- conversion ----

struct SConversionCase {
    const char* pName;
    SDK::CellType eInput;
    double dValue;  // stored in the input's type
    uint8_t nBits;
    bool bSigned;
    // nExpected is the cell as read back from the converted line: unsigned components come back
    // shifted down by half their range, e.g. 200 at 8 bits gives 200 - 128 = 72, while signed
    // components keep their value.
    int32_t nExpected;
};

// Packs dValue into an 8-byte buffer, wide enough for every listed type, by casting it to the cell
// type and copying those bytes to the front; any other type leaves the buffer zeroed.
std::vector<uint8_t> InputCell(SDK::CellType eType, double dValue)
{
    std::vector<uint8_t> bytes(8);
    // Copies sizeof(v) bytes, so the cast inside each case decides how many bytes of the buffer
    // the cell fills.
    auto put = [&](auto v) { std::memcpy(bytes.data(), &v, sizeof(v)); };
    switch (eType) {
    case SDK::CELL_UINT8: put(static_cast<uint8_t>(dValue)); break;
    case SDK::CELL_UINT16: put(static_cast<uint16_t>(dValue)); break;
    case SDK::CELL_INT8: put(static_cast<int8_t>(dValue)); break;
    case SDK::CELL_INT16: put(static_cast<int16_t>(dValue)); break;
    case SDK::CELL_INT32: put(static_cast<int32_t>(dValue)); break;
    case SDK::CELL_IEEE4: put(static_cast<float>(dValue)); break;
    case SDK::CELL_IEEE8: put(dValue); break;
    default: break;
    }
    return bytes;
}

// Converts a single cell into the component's line type and reads it back: an INT16 line fills
// only the first two bytes of the zeroed buffer, so those are reinterpreted as int16, while a
// 32-bit line is read from nCell[0].
int32_t Converted(SDK::CellType eInput, const void* pInput, uint8_t nBits, bool bSigned)
{
    // The line type is the one LineTypeFor picks for this depth, so each case also exercises that
    // choice.
    const SComponentFormat format{nBits, bSigned, JP2::detail::LineTypeFor(nBits)};
    int32_t nCell[2] = {};
    EXPECT_TRUE(ConvertInputLine(pInput, eInput, 1, 1, format, nCell));
    int16_t nShort = 0;
    std::memcpy(&nShort, nCell, sizeof(nShort));
    return format.eLineType == SDK::CELL_INT16 ? nShort : nCell[0];
}

TEST(JP2CompressorConversion, CellsTakeTheComponentsPrecision)
{
    // Worked: 40000.7 clamps to the signed 16-bit top 32767; -3.2 clamps to 0 and then loses the
    // 12-bit shift of 2048, giving -2048; 1e12 clamps to 2^28 - 1 and loses 2^27, leaving 2^27 -
    // 1; 1000000 fits 20 bits and loses 2^19.
    const SConversionCase cases[] = {
        {"8-bit 200 less the shift", SDK::CELL_UINT8, 200, 8, false, 72},
        {"16-bit signed float clamped", SDK::CELL_IEEE4, 40000.7, 16, true, 32767},
        {"12-bit double below zero", SDK::CELL_IEEE8, -3.2, 12, false, -2048},
        {"12-bit half to even", SDK::CELL_IEEE8, 2.5, 12, false, 2 - 2048},
        {"3.5 rounds up to even", SDK::CELL_IEEE4, 3.5, 8, false, 4 - 128},
        {"signed input sign-extended", SDK::CELL_INT8, -5, 8, true, -5},
        {"28-bit top stays in range", SDK::CELL_IEEE4, 1e12, 28, false, (1 << 27) - 1},
        {"signed 16-bit input", SDK::CELL_INT16, -32768, 16, true, -32768},
        {"20-bit from 32-bit input", SDK::CELL_INT32, 1000000, 20, false, 1000000 - (1 << 19)},
    };
    for (const SConversionCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::vector<uint8_t> input = InputCell(c.eInput, c.dValue);
        EXPECT_EQ(Converted(c.eInput, input.data(), c.nBits, c.bSigned), c.nExpected);
    }
    // The boundary the conversion relies on: 12 bits get an INT16 line, 13 and 20 bits an INT32
    // line.
    EXPECT_EQ(JP2::detail::LineTypeFor(12), SDK::CELL_INT16);
    EXPECT_EQ(JP2::detail::LineTypeFor(13), SDK::CELL_INT32);
    EXPECT_EQ(JP2::detail::LineTypeFor(20), SDK::CELL_INT32);
}

TEST(JP2CompressorConversion, WideIntegersKeepTheirLowBits)
{
    const uint64_t nWide = 0x123456789ull;  // low 32 bits 0x23456789
    // Input wider than 32 bits is cut to its low 32 bits and not clamped to the 20-bit range, so
    // 0x23456789 passes unchanged.
    EXPECT_EQ(Converted(SDK::CELL_UINT64, &nWide, 20, true), 0x23456789);
    // At 12 bits the line is INT16, so only the low 16 bits, 0x6789, are read back.
    EXPECT_EQ(Converted(SDK::CELL_UINT64, &nWide, 12, true), 0x6789);
    const int64_t nNegative = -3;
    EXPECT_EQ(Converted(SDK::CELL_INT64, &nNegative, 8, true), -3);
    const uint32_t nLarge = 0xFFFFFFFFu;
    // Unsigned 32-bit input is not clamped to 16 bits either: the full pattern less the 16-bit
    // shift 0x8000 comes back, wrapped into int32.
    EXPECT_EQ(Converted(SDK::CELL_UINT32, &nLarge, 16, false), static_cast<int32_t>(0xFFFFFFFFu - 0x8000u));
}

TEST(JP2CompressorConversion, FloatsIgnoreTheCallersRoundingModeAndKeepIt)
{
    const float values[] = {2.5f, -0.5f, 3.7f, std::numeric_limits<float>::quiet_NaN(), -1e30f};
    std::vector<int16_t> atNearest(std::size(values)), atDownward(std::size(values));
    // Signed 8-bit components on an INT16 line: no shift, so the rounded values themselves are
    // compared.
    const SComponentFormat format{8, true, SDK::CELL_INT16};
    ASSERT_TRUE(ConvertInputLine(values, SDK::CELL_IEEE4, 1, std::size(values), format, atNearest.data()));
    {
        // The guard sets downward rounding for this block and restores the previous mode when it
        // ends.
        CRoundingModeGuard downward(FE_DOWNWARD);
        ASSERT_TRUE(ConvertInputLine(values, SDK::CELL_IEEE4, 1, std::size(values), format, atDownward.data()));
        // The conversion must leave the caller's rounding mode as it found it.
        EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
    }
    EXPECT_EQ(atNearest, atDownward);
    // 2.5 rounds half to even to 2, -0.5 to 0 and 3.7 to 4; NaN and -1e30 both land on -128, the
    // signed 8-bit floor.
    EXPECT_EQ(atNearest, (std::vector<int16_t>{2, 0, 4, -128, -128}));
}

TEST(JP2CompressorConversion, StepsReadInterleavedInput)
{
    const uint8_t interleaved[] = {10, 200, 20, 201, 30, 202};
    int16_t line[3] = {};
    // Starting one byte in with a step of 2 picks 200, 201 and 202 from the interleaved pairs,
    // which the unsigned shift turns into 72, 73 and 74.
    ASSERT_TRUE(ConvertInputLine(interleaved + 1, SDK::CELL_UINT8, 2, 3, {8, false, SDK::CELL_INT16}, line));
    EXPECT_EQ(line[0], 72);
    EXPECT_EQ(line[2], 74);
    // A float line type and a null input are both refused with false rather than converted.
    EXPECT_FALSE(ConvertInputLine(interleaved, SDK::CELL_UINT8, 1, 3, {8, false, SDK::CELL_IEEE4}, line));
    EXPECT_FALSE(ConvertInputLine(nullptr, SDK::CELL_UINT8, 1, 3, {8, false, SDK::CELL_INT16}, line));
}

// ---- the view's compression ----

class JP2Compressor : public ::testing::Test {
protected:
    CCompressorToolkit m_Toolkit;
    CScratchDirectory m_Dir;
};

// Fields follow the order of the brace list in SettingsOf; the defaults are what an untouched view
// is expected to give: progression 2, EPH on, read-ahead on, everything else zero.
struct SSettings {
    uint32_t nProfile = 0, nProgression = 2;
    uint8_t nLevels = 0;
    uint16_t nLayers = 0;
    uint32_t nPrecinctWidth = 0, nPrecinctHeight = 0, nTileWidth = 0, nTileHeight = 0;
    uint8_t bSOP = 0, bEPH = 1, bCodestreamOnly = 0;
    bool bReadAhead = true;
    // The defaulted == compares every field, so one differing setting fails the case.
    bool operator==(const SSettings&) const = default;
};

// Reads the settings from the writer's file object after OpenOutputFile, so it shows what the
// parameters became, not what was requested.
SSettings SettingsOf(JP2::CWriter& writer)
{
    const JP2::CFile& f = *writer.GetJP2File();
    return {f.m_Profile,       f.m_Progression,    f.m_Levels,     f.m_Layers,     f.m_PrecinctWidth,
            f.m_PrecinctHeight, f.m_TileWidth,     f.m_TileHeight, f.m_IncludeSOP, f.m_IncludeEPH,
            f.m_CodestreamOnly, writer.IsReadAhead()};
}

TEST_F(JP2Compressor, ParametersSetTheFilesSettings)
{
    struct SCase {
        const char* pName;
        std::function<void(CView&)> set;
        SSettings expected;
    };
    // Only progression differs from the defaults; it is expected to come from the later RLCP
    // entry.
    SSettings lrcpThenRlcp;
    lrcpThenRlcp.nProgression = 1;
    SSettings sized;
    sized.nLevels = 3;
    sized.nLayers = 4;
    sized.nPrecinctWidth = 64;
    sized.nPrecinctHeight = 128;
    sized.nTileWidth = 256;
    sized.nTileHeight = 512;
    sized.bSOP = 1;
    sized.bEPH = 0;
    sized.bCodestreamOnly = 1;
    sized.bReadAhead = false;
    SSettings baseline2;
    baseline2.nProfile = 2;
    const SCase cases[] = {
        {"defaults", [](CView&) {}, SSettings{}},
        {"LRCP then RLCP, in lower case",
         [](CView& v) {
             (void)v.SetParameter("jp2:compress:progression:lrcp");
             (void)v.SetParameter("Jp2:Compress:Progression:Rlcp");
         },
         lrcpThenRlcp},
        {"sizes and flags, a later entry winning",
         [](CView& v) {
             (void)v.SetParameter("JP2:COMPRESS:LEVELS", 5u);
             (void)v.SetParameter("jp2:compress:levels", 3u);
             (void)v.SetParameter("JP2:COMPRESS:LAYERS", 4u);
             (void)v.SetParameter("JP2:COMPRESS:PRECINCT:WIDTH", 64u);
             (void)v.SetParameter("JP2:COMPRESS:PRECINCT:HEIGHT", 128u);
             (void)v.SetParameter("JP2:COMPRESS:TILE:WIDTH", 256u);
             (void)v.SetParameter("JP2:COMPRESS:TILE:HEIGHT", 512u);
             (void)v.SetParameter("JP2:COMPRESS:INCLUDE:SOP", 1);
             (void)v.SetParameter("JP2:COMPRESS:INCLUDE:EPH", 0);
             (void)v.SetParameter("JP2:COMPRESS:CODESTREAM:ONLY", 1);
             (void)v.SetParameter("JP2:COMPRESS:MT:READ", 0);
         },
         sized},
        {"profile by its name", [](CView& v) { (void)v.SetParameter("JP2:COMPRESS:PROFILE:BASELINE:2"); }, baseline2},
    };
    // One 64 x 64 8-bit band; the settings under test do not depend on the picture.
    const SSource source = Noise(64, 64, 1, 8, 1);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string path = m_Dir / "settings.jp2";
        CView view;
        ASSERT_FALSE(Describe(view, source).Failed());
        // Parameters are set after the description and before the open, the order in which the
        // writer reads them.
        c.set(view);
        ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).Failed());
        JP2::CWriter* pWriter = JP2WriterOf(view);
        ASSERT_NE(pWriter, nullptr);
        // The kind is expected to stay 2 even in the case that asks for a bare code stream.
        EXPECT_EQ(pWriter->GetFileKind(), 2);
        EXPECT_TRUE(SettingsOf(*pWriter) == c.expected);
        (void)view.Close(true);
        // Closed before its lines: nothing is left behind.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// RGB input is expected to be stored as YUV with the multiple-component transform flag set in the
// COD settings, and an open writer must report a nonzero memory estimate.
TEST_F(JP2Compressor, ColourInputIsStoredAsYUVBehindATransform)
{
    const SSource source = FromPicture(MakeTerrainPicture(64, 48), 8);
    CView view;
    ASSERT_FALSE(Describe(view, source).Failed());
    ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Dir / "rgb.jp2").c_str()), nullptr, false, 0).Failed());
    JP2::CWriter* pWriter = JP2WriterOf(view);
    ASSERT_NE(pWriter, nullptr);
    EXPECT_EQ(pWriter->GetFileInfo()->eColourSpace, QRX_COLOURSPACE_YUV);
    EXPECT_TRUE(pWriter->GetJP2File()->m_COD.m_bMCT);
    EXPECT_GT(pWriter->EstimateCompressionMemory(), 0u);
    (void)view.Close(true);
}

TEST_F(JP2Compressor, RefusalsLeaveNoOutput)
{
    struct SCase {
        const char* pName;
        SSource source;
        std::function<void(CView&)> set;
        QRXError eExpected;
    };
    // A picture one cell wide or one cell high is refused as too small at open; a 40-bit band is
    // refused as an invalid parameter.
    const SCase cases[] = {
        {"one column", Noise(1, 8, 1, 8, 2), {}, QRX_ERROR_INPUT_TOO_SMALL},
        {"one row", Noise(8, 1, 1, 8, 2), {}, QRX_ERROR_INPUT_TOO_SMALL},
        // The write set-up refuses depths the code stream cannot describe; the open reports it.
        {"band deeper than a code stream holds", SSource{64, 64, {40}, false, {}}, {}, QRX_ERROR_INVALID_PARAMETER},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string path = m_Dir / "refused.jp2";
        CView view;
        ASSERT_FALSE(Describe(view, c.source).Failed());
        if (c.set)
            c.set(view);
        const CError error = view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0);
        EXPECT_EQ(error.GetCode(), c.eExpected);
        // A refused open must leave the view without a writer; Close then has nothing to finish,
        // and no file may appear.
        if (error.Failed()) {
            EXPECT_EQ(view.GetWriter(), nullptr);
        }
        (void)view.Close(true);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(JP2Compressor, LevelsMustFitTheTile)
{
    // Each level halves the tile; levels past a one-sample resolution, or past what a code stream
    // can hold, are refused when the output opens instead of failing every line.
    struct SCase {
        uint32_t nSize;
        uint32_t nTile;  // 0: one tile
        uint32_t nLevels;
        QRXError eExpected;
    };
    // Worked: 64 halves six times to 1, a seventh halving would go below one sample; 257 allows 8
    // since 2^8 = 256 fits, but not 9; a 32 tile allows 5; 5 cells allow 2 since 4 fits, but not 3
    // since 8 does not.
    const SCase cases[] = {
        {64, 0, 6, QRX_ERROR_NONE},
        {64, 0, 7, QRX_ERROR_INVALID_PARAMETER},
        {64, 0, 32, QRX_ERROR_INVALID_PARAMETER},
        // The view drops values above 32, and the levels are chosen automatically.
        {64, 0, 33, QRX_ERROR_NONE},
        {257, 0, 8, QRX_ERROR_NONE},
        {257, 0, 9, QRX_ERROR_INVALID_PARAMETER},
        {96, 32, 5, QRX_ERROR_NONE},
        {96, 32, 6, QRX_ERROR_INVALID_PARAMETER},
        {5, 0, 2, QRX_ERROR_NONE},
        {5, 0, 3, QRX_ERROR_INVALID_PARAMETER},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.nSize) + " cells, tiles " + std::to_string(c.nTile) + ", levels " +
                     std::to_string(c.nLevels));
        const SSource source = Noise(c.nSize, c.nSize, 1, 8, 7);
        const std::string path = m_Dir / "levels.jp2";
        SOptions options;
        // c is captured by reference, which holds because Compress runs the set-up within this
        // iteration.
        options.setUp = [&c](CView& v) {
            (void)v.SetParameter("JP2:COMPRESS:LEVELS", c.nLevels);
            if (c.nTile != 0) {
                (void)v.SetParameter("JP2:COMPRESS:TILE:WIDTH", c.nTile);
                (void)v.SetParameter("JP2:COMPRESS:TILE:HEIGHT", c.nTile);
            }
        };
        EXPECT_EQ(Compress(path, source, options).GetCode(), c.eExpected);
        // Accepted level counts must decode exactly through the other decoder; refused ones must
        // leave no file.
        if (c.eExpected == QRX_ERROR_NONE)
            EXPECT_TRUE(DecodesToSource(path, source));
        else
            EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// The global open-view counter is expected to count only views opened for reading: writing a JP2
// or a VAV output and closing it leaves it unchanged, while opening the written file as input adds
// exactly one until that view closes.
TEST_F(JP2Compressor, OutputViewsLeaveTheOpenViewCounterAlone)
{
    SDK::CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    auto openViews = [&stats] { return stats.Get(SDK::CStats::ESet::FileViews, SDK::CStats::CFileViews::kOpenViews); };
    const SSource source = Noise(256, 256, 1, 8, 4);
    const std::string written = m_Dir / "counted.jp2";
    // The file is written first so the input half of the test has something to open.
    ASSERT_FALSE(Compress(written, source, {}).Failed());
    for (const char* pName : {"out.jp2", "out.vav"}) {
        SCOPED_TRACE(pName);
        const uint64_t nBefore = openViews();
        CView output;
        ASSERT_FALSE(Describe(output, source).Failed());
        const CError opened = output.OpenOutputFile(CWideText((m_Dir / pName).c_str()), nullptr, false, 0);
        ASSERT_FALSE(opened.Failed()) << opened.GetCode() << " " << QRXWideToUtf8(opened.GetMessage().c_str());
        EXPECT_FALSE(PushLines(output, source).Failed());
        (void)output.Close(true);
        // Measured after Close, so neither the open nor the finished write may leave the counter
        // changed.
        EXPECT_EQ(openViews(), nBefore);
    }
    const uint64_t nBefore = openViews();
    CView input;
    ASSERT_FALSE(input.Open(CWideText(written.c_str()), false, false).Failed());
    EXPECT_EQ(openViews(), nBefore + 1);
    (void)input.Close(true);
    EXPECT_EQ(openViews(), nBefore);
}

TEST_F(JP2Compressor, ColourBandsMustShareTheirFormat)
{
    SSource source = Noise(16, 16, 3, 8, 3);
    CView view;
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = info.nHeight = 16;
    info.nBands = 3;
    info.eColourSpace = QRX_COLOURSPACE_RGB;
    info.eCellType = SDK::CELL_UINT16;
    info.nBitDepth = 16;
    info.nCompressionRatio = 1;
    info.fCellIncrementX = info.fCellIncrementY = 1.0;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    ASSERT_EQ(QRXFileBandInfoAllocate(&info.pBandInfo, 3), QRX_ERROR_NONE);
    for (uint16_t b = 0; b < 3; ++b)
        info.pBandInfo[b].nBits = b == 1 ? 12 : 8;
    ASSERT_FALSE(view.ApplyFileInfo(info).Failed());
    QRXFileInfoFree(&info);
    const std::string path = m_Dir / "mixed.jp2";
    EXPECT_EQ(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    (void)view.Close(true);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(JP2Compressor, TiledInputIsRefused)
{
    const Picture picture = MakeGreyPicture(32, 32);
    vav::CTiledPictureView<uint8_t> view(picture);
    ASSERT_FALSE(Describe(view, FromPicture(picture, 8)).Failed());
    const std::string path = m_Dir / "tiled.jp2";
    // A tiled input view is refused at open with the general compression error, and no file is
    // created.
    EXPECT_EQ(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).GetCode(), QRX_ERROR_COMPRESSION);
    (void)view.Close(true);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A view that records what the compressor reports.
class CReportingView : public CView {
public:
    // Records every report in order; m_nLastReceived keeps its earlier value on reports that carry
    // no status.
    void CompressionStatusHook(float fPercent, const CWideText& text, const CompressionStatus* pStatus) override
    {
        m_Percents.push_back(fPercent);
        m_Texts.push_back(QRXWideToUtf8(text.c_str()));
        if (pStatus != nullptr)
            m_nLastReceived = pStatus->nPartsReceived;
    }
    std::vector<float> m_Percents;
    std::vector<std::string> m_Texts;
    uint64_t m_nLastReceived = 0;
};

TEST_F(JP2Compressor, ProgressAndTimesFollowTheLines)
{
    const SSource source = FromPicture(MakeTerrainPicture(96, 40), 8);
    CReportingView view;
    SSourceClient client;
    // CompressWith pushes lines here and installs no client of its own, so this one stays on the
    // view; its progress callback is expected to fire once per pushed line, while pSource stays
    // null because nothing is pulled.
    client.pfnProgress = CountProgress;
    (void)view.SetCompressionClient(&client);
    const std::string path = m_Dir / "progress.jp2";
    ASSERT_FALSE(CompressWith(view, path, source, {}).Failed());
    const TimeCounters::CounterMap merged = view.GetTimeCounters()->GetMerged();
    (void)view.Close(true);
    // One progress call per line, 40 for this 40-line picture.
    EXPECT_EQ(client.nProgressCalls.load(), source.nHeight);
    ASSERT_GT(view.m_Percents.size(), source.nHeight + 1);
    for (uint32_t y = 0; y < source.nHeight; ++y) {
        EXPECT_FLOAT_EQ(view.m_Percents[y], static_cast<float>(y) / static_cast<float>(source.nHeight) * 95.0f);
        EXPECT_EQ(view.m_Texts[y], "");
    }
    // After the last line is reported, it assembles the file from 95 to 100 %.
    EXPECT_EQ(view.m_Percents[source.nHeight], 95.0f);
    EXPECT_EQ(view.m_Percents.back(), 100.0f);
    for (size_t i = source.nHeight; i < view.m_Texts.size(); ++i)
        EXPECT_EQ(view.m_Texts[i], "Serialising assembled blocks to final file.");
    // The last status holds the zero-based index of the last line, 39 for this picture.
    EXPECT_EQ(view.m_nLastReceived, source.nHeight - 1);
    // The merged time counters must hold exactly one entry under each of the keys 1 and 2.
    EXPECT_EQ(merged.count(1), 1u);
    EXPECT_EQ(merged.count(2), 1u);
    EXPECT_TRUE(DecodesToSource(path, source));
}

// The final assembly's steps: a finished layer (LRCP) or resolution adds 0.5 / 2^(n - u - 1) x 5 % over
// the tiles, with n the count of those units, so that more layers than resolutions stay below 100 %.
struct SAssemblyProgressCase {
    const char* pName;
    std::function<void(CView&)> setUp;
    std::vector<float> expected;  // the single-tile steps from 95 to 100 %; empty: only their rise is checked
};

TEST_F(JP2Compressor, AssemblyProgressRisesToExactlyOneHundred)
{
    const auto settings = [](const char* pOrder, uint32_t nLevels, uint32_t nLayers, uint32_t nTile = 0) {
        return [=](CView& v) {
            (void)v.SetParameter(pOrder);
            (void)v.SetParameter("JP2:COMPRESS:LEVELS", nLevels);
            (void)v.SetParameter("JP2:COMPRESS:LAYERS", nLayers);
            if (nTile != 0) {
                (void)v.SetParameter("JP2:COMPRESS:TILE:WIDTH", nTile);
                (void)v.SetParameter("JP2:COMPRESS:TILE:HEIGHT", nTile);
            }
        };
    };
    // Worked for the first case: three LRCP layers make n = 3, so the layers add 0.5/4, 0.5/2 and
    // 0.5/1 of 5 %, that is 0.625, 1.25 and 2.5, reaching 99.375, and the last step closes to 100.
    // The RPCL case counts the four resolutions of three levels instead: 0.3125, 0.625, 1.25, 2.5.
    const SAssemblyProgressCase cases[] = {
        {"LRCP, three layers over two resolutions", settings("JP2:COMPRESS:PROGRESSION:LRCP", 1, 3),
         {95.0f, 95.625f, 96.875f, 99.375f, 100.0f}},
        {"LRCP, more layers than resolutions", settings("JP2:COMPRESS:PROGRESSION:LRCP", 1, 7), {}},
        {"LRCP, more resolutions than layers", settings("JP2:COMPRESS:PROGRESSION:LRCP", 4, 2),
         {95.0f, 96.25f, 98.75f, 100.0f}},
        {"RLCP, more layers than resolutions", settings("JP2:COMPRESS:PROGRESSION:RLCP", 1, 6),
         {95.0f, 96.25f, 98.75f, 100.0f}},
        {"RPCL, more resolutions than layers", settings("JP2:COMPRESS:PROGRESSION:RPCL", 3, 1),
         {95.0f, 95.3125f, 95.9375f, 97.1875f, 99.6875f, 100.0f}},
        {"LRCP over six tiles", settings("JP2:COMPRESS:PROGRESSION:LRCP", 2, 5, 32), {}},
        {"RPCL over six tiles", settings("JP2:COMPRESS:PROGRESSION:RPCL", 2, 5, 32), {}},
        {"profile 4, more layers than resolutions",
         [](CView& v) { (void)v.SetParameter("JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE"); }, {}},
    };
    const SSource source = FromPicture(MakeTerrainPicture(96, 40), 8);
    for (const SAssemblyProgressCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CReportingView view;
        // Only setUp is given, so the lines are pushed with the default options.
        ASSERT_FALSE(CompressWith(view, m_Dir / "assembly.jp2", source, {.setUp = c.setUp}).Failed());
        (void)view.Close(true);
        ASSERT_GT(view.m_Percents.size(), source.nHeight);
        // The steps are everything after the one report per line.
        const std::vector<float> steps(view.m_Percents.begin() + source.nHeight, view.m_Percents.end());
        // The whole sequence, line reports included, must never fall; only the final step may
        // reach 100, and at least one step must land strictly between 95 and 100.
        EXPECT_TRUE(std::is_sorted(view.m_Percents.begin(), view.m_Percents.end()));
        EXPECT_EQ(steps.front(), 95.0f);
        EXPECT_EQ(steps.back(), 100.0f);
        EXPECT_TRUE(std::all_of(steps.begin(), steps.end() - 1, [](float f) { return f < 100.0f; }));
        EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](float f) { return f > 95.0f && f < 100.0f; }));
        if (!c.expected.empty()) {
            EXPECT_EQ(steps, c.expected);
        }
    }
}

TEST_F(JP2Compressor, AbandonedCompressionLeavesNoOutput)
{
    const SSource source = Noise(64, 64, 1, 8, 4);
    const std::string path = m_Dir / "abandoned.jp2";
    std::string tempDirectory;
    {
        CView view;
        ASSERT_FALSE(Describe(view, source).Failed());
        ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).Failed());
        tempDirectory = QRXWideToUtf8(JP2WriterOf(view)->GetJP2File()->m_TempDirectory);
        std::vector<uint8_t> row(source.nWidth, 7);
        void* pLine = row.data();
        // Only half of the 64 lines are pushed, so the compression is unfinished when the view
        // closes.
        for (uint32_t y = 0; y < source.nHeight / 2; ++y)
            ASSERT_FALSE(view.WriteLine(SDK::CELL_UINT8, 1, &pLine, nullptr).Failed());
        // The output already exists on disk while compressing; Close must remove it together with
        // the temporary directory.
        EXPECT_TRUE(std::filesystem::exists(path));
        (void)view.Close(true);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(tempDirectory.empty());
    EXPECT_FALSE(std::filesystem::exists(tempDirectory));
}

TEST_F(JP2Compressor, BadLinesFailAndTheOutputGoes)
{
    struct SCase {
        const char* pName;
        SDK::CellType eType;
        uint16_t nBands;
        bool bNullBand;
    };
    // Each case breaks one call: a cell type outside the known set, fewer bands than the three
    // described, or a null band pointer.
    const SCase cases[] = {
        {"unknown cell type", static_cast<SDK::CellType>(42), 3, false},
        {"too few bands", SDK::CELL_UINT8, 2, false},
        {"a missing band line", SDK::CELL_UINT8, 3, true},
    };
    const SSource source = Noise(32, 16, 3, 8, 15);
    std::vector<uint8_t> row(source.nWidth, 9);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string path = m_Dir / "bad.jp2";
        {
            CView view;
            ASSERT_FALSE(Describe(view, source).Failed());
            ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).Failed());
            // All three band pointers share one row of 9s; the values play no part in the
            // failures.
            std::vector<void*> lines(3, row.data());
            if (c.bNullBand)
                lines[1] = nullptr;
            EXPECT_EQ(view.WriteLine(c.eType, c.nBands, lines.data(), nullptr).GetCode(), QRX_ERROR_COMPRESSION);
            // Once a line failed, good lines fail too: the file could not be whole.
            std::vector<void*> good(3, row.data());
            EXPECT_EQ(view.WriteLine(SDK::CELL_UINT8, 3, good.data(), nullptr).GetCode(), QRX_ERROR_COMPRESSION);
            (void)view.Close(true);
        }
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(JP2Compressor, LabelBoxesAndMetadataMoveIntoTheFile)
{
    const SSource source = Noise(32, 32, 1, 8, 5);
    CView view;
    const std::u16string author = u"A. Surveyor";
    // The ASSERT_EQ inside the lambda only returns from the lambda, not from the test, so a
    // failure there still lets Describe run.
    ASSERT_FALSE(Describe(view, source, [&](QRXFileInfo& info) {
                     ASSERT_EQ(QRXmetaInitFileMetaData(&info.pMetaData), QRX_ERROR_NONE);
                     info.pMetaData->Author = QRXWcsDup(author.c_str());
                 }).Failed());
    // The label lives on the stack; the open takes it off the view's extra boxes, leaving that
    // list empty, and marks it present.
    JP2::CJP2Boxes::CLabelBox label("a label");
    view.GetExtraBoxes().push_back(&label);
    ASSERT_FALSE(view.OpenOutputFile(CWideText((m_Dir / "label.jp2").c_str()), nullptr, false, 0).Failed());
    EXPECT_TRUE(view.GetExtraBoxes().empty());
    EXPECT_TRUE(label.m_bPresent);
    // The view's metadata goes through the file's setter, which marks its box for writing.
    JP2::CFile& file = *JP2WriterOf(view)->GetJP2File();
    EXPECT_TRUE(file.m_FileMetaDataBox.m_bPresent);
    ASSERT_NE(file.GetFileInfo()->pMetaData, nullptr);
    EXPECT_EQ(std::u16string(file.GetFileInfo()->pMetaData->Author), author);
    (void)view.Close(true);
}

// Metadata given to the view is in the finished file, where the reader finds it.
TEST_F(JP2Compressor, TheViewsMetadataIsReadBackFromTheWrittenFile)
{
    // The ampersand, angle brackets and accented letters check that the author survives whatever
    // escaping and encoding the writer and reader apply.
    const std::u16string author = u"A. Surveyor & <Sons> \u00e9t\u00e9";
    SOptions options;
    options.describe = [&](QRXFileInfo& info) {
        ASSERT_EQ(QRXmetaInitFileMetaData(&info.pMetaData), QRX_ERROR_NONE);
        info.pMetaData->Author = QRXWcsDup(author.c_str());
    };
    const std::string path = m_Dir / "metadata.jp2";
    ASSERT_FALSE(Compress(path, Noise(48, 40, 1, 8, 21), options).Failed());
    // The stream is declared before the file, so it is destroyed after the file that reads through
    // it.
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(CWideText(path.c_str()), false).Failed());
    JP2::CFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    ASSERT_NE(file.GetFileInfo()->pMetaData, nullptr);
    ASSERT_NE(file.GetFileInfo()->pMetaData->Author, nullptr);
    EXPECT_EQ(std::u16string(file.GetFileInfo()->pMetaData->Author), author);
}

// ---- whole files, decoded by the other implementation ----

TEST_F(JP2Compressor, PushedLinesDecodeExactly)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed";
    struct SCase {
        const char* pName;
        const char* pFile;
        SSource source;
        std::function<void(CView&)> set;
    };
    // Covers an odd size, a bare .j2c code stream in LRCP, tiles with layers, precincts with SOP
    // markers, signed data, a fourth opacity band, mixed depths and the NITF profile, each decoded
    // by the other implementation.
    const SCase cases[] = {
        {"grey 8-bit, odd size", "grey.jp2", FromPicture(MakeGreyPicture(257, 131), 8), {}},
        {"RGB as a bare code stream in LRCP", "rgb.j2c", FromPicture(MakeTerrainPicture(120, 72), 8),
         [](CView& v) {
             (void)v.SetParameter("JP2:COMPRESS:CODESTREAM:ONLY", 1);
             (void)v.SetParameter("JP2:COMPRESS:PROGRESSION:LRCP");
         }},
        {"12-bit grey, three layers, tiles", "grey12.jp2", FromPicture(MakeGreyPicture12(150, 90), 12),
         [](CView& v) {
             (void)v.SetParameter("JP2:COMPRESS:LAYERS", 3u);
             (void)v.SetParameter("JP2:COMPRESS:TILE:WIDTH", 64u);
             (void)v.SetParameter("JP2:COMPRESS:TILE:HEIGHT", 64u);
         }},
        {"16-bit noise, precincts and SOP", "noise16.jp2", Noise(70, 50, 1, 16, 6),
         [](CView& v) {
             (void)v.SetParameter("JP2:COMPRESS:PRECINCT:WIDTH", 32u);
             (void)v.SetParameter("JP2:COMPRESS:PRECINCT:HEIGHT", 32u);
             (void)v.SetParameter("JP2:COMPRESS:INCLUDE:SOP", 1);
         }},
        {"signed 16-bit", "signed16.jp2", Noise(66, 40, std::vector<uint8_t>{16}, 8, true), {}},
        {"RGBA with an opacity band", "rgba.jp2", Noise(48, 40, {8, 8, 8, 8}, 9), {}},
        // The deeper band keeps all its bit-planes.
        {"8- and 16-bit bands", "mixed.jp2", Noise(60, 44, {8, 16}, 10), {}},
        {"RGB in the NITF profile", "nitf.jp2", FromPicture(MakeTerrainPicture(80, 64), 8),
         [](CView& v) { (void)v.SetParameter("JP2:COMPRESS:PROFILE:NITF:BIIF:NPJE"); }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string path = m_Dir / c.pFile;
        SOptions options;
        options.setUp = c.set;
        ASSERT_FALSE(Compress(path, c.source, options).Failed());
        EXPECT_TRUE(DecodesToSource(path, c.source));
    }
}

// An output written over an older, longer file holds only the new compression.
TEST_F(JP2Compressor, AnOlderFileOfTheSameNameIsReplaced)
{
    const std::string path = m_Dir / "again.jp2";
    ASSERT_FALSE(Compress(path, Noise(128, 128, 1, 8, 13), {}).Failed());
    const SSource smaller = Noise(40, 30, 1, 8, 14);
    // The smaller picture is written over the 128 x 128 file; any bytes left from the older,
    // longer file would make it differ from the fresh reference below.
    ASSERT_FALSE(Compress(path, smaller, {}).Failed());
    ASSERT_FALSE(Compress(m_Dir / "fresh.jp2", smaller, {}).Failed());
    EXPECT_EQ(ReadWholeFile(path), ReadWholeFile(m_Dir / "fresh.jp2"));
}

// The view's registration reaches the file's georeferencing outputs, which GDAL reads.
TEST_F(JP2Compressor, GdalReadsTheViewsRegistration)
{
    if (!ToolAvailable("gdalinfo"))
        GTEST_SKIP() << "gdalinfo is not installed";
    struct SCase {
        uint32_t nUsage;
        const char* pSource;  // GDAL's name of the source it should read
    };
    // Each case pairs a usage value with the name GDAL gives the georeferencing source it should
    // read back.
    const SCase cases[] = {{1, "GeoJP2"}, {2, "GMLJP2"}, {4, "WORLDFILE"}};
    const SSource source = Noise(64, 32, 1, 8, 11);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pSource);
        CGeodataUsage usage(c.nUsage);
        const std::string path = m_Dir / (std::string("geo_") + c.pSource + ".jp2");
        SOptions options;
        options.describe = Utm33North;
        ASSERT_FALSE(Compress(path, source, options).Failed());
        // GEOREF_SOURCES limits GDAL to that one source, so the transform checked comes from the
        // output under test.
        const std::string json = CommandOutput("gdalinfo -json -oo GEOREF_SOURCES=" + std::string(c.pSource) + " " + path + " 2>/dev/null");
        const std::vector<double> transform = GdalGeoTransform(json);
        ASSERT_EQ(transform.size(), 6u) << json;
        // The world file follows the read side's relation (its Y step as the file object writes it).
        const bool bWorldFile = c.nUsage == 4;
        // The world-file origin is 5 lower, half of the 10-unit cell, than the 500000 read from
        // the embedded boxes.
        EXPECT_NEAR(transform[0], bWorldFile ? 499995.0 : 500000.0, 1e-6);
        EXPECT_NEAR(transform[1], 10.0, 1e-9);
        // The absolute value is taken so the sign of the Y step plays no part.
        EXPECT_NEAR(std::abs(transform[5]), 10.0, 1e-9);
        // A world file carries no coordinate system, so the EPSG code is checked only for the
        // embedded sources.
        if (!bWorldFile) {
            EXPECT_EQ(GdalEpsgCode(json), 32633);
        }
    }
}

TEST_F(JP2Compressor, AbandonedCompressionTakesItsWorldFileAlong)
{
    CGeodataUsage usage(4);
    const SSource source = Noise(32, 32, 1, 8, 12);
    const std::string path = m_Dir / "abandoned_world.jp2";
    const std::string worldFile = JP2::CGeoTransform::WorldFileName(path);
    {
        CView view;
        ASSERT_FALSE(Describe(view, source, Utm33North).Failed());
        ASSERT_FALSE(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0).Failed());
        // The world file is written at open, before any line, so it must go together with the
        // abandoned output on Close.
        EXPECT_TRUE(std::filesystem::exists(worldFile));
        (void)view.Close(true);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(worldFile));
}

}  // namespace
}  // namespace QRX::test::jp2c
