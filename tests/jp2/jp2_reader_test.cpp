// The JPEG 2000 view reader through the flat interface: one pass or strips (the strips give the same
// lines as one pass), the strip height kept for a second view at the same resolution, the cell types a line may be read in, an upsampled window, and a file cut in its
// packets. The files are made with opj_compress; skipped without it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jp2/reader/jp2_reader.h"
#include "runtime/config.h"
#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "view/c_interface.h"
#include "view/file_factory.h"
#include "view/view.h"

namespace QRX::test {
namespace {

// The memory limit of the cache purge (configuration code 15) for the scope.
class CScopedMemoryLimit {
public:
    explicit CScopedMemoryLimit(uint64_t nBytes)
    {
        EXPECT_EQ(QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT, &m_nBefore), QRX_ERROR_NONE);
        EXPECT_EQ(QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, nBytes), QRX_ERROR_NONE);
    }
    ~CScopedMemoryLimit() { (void)QRXSetConfig(QRXCFG_MEMORY_CACHE_LIMIT, m_nBefore); }
    CScopedMemoryLimit(const CScopedMemoryLimit&) = delete;
    CScopedMemoryLimit& operator=(const CScopedMemoryLimit&) = delete;

private:
    uint64_t m_nBefore = 0;
};

constexpr uint64_t kNoLimit = uint64_t{1} << 50;

// A view of a file through the flat interface, closed with its file at the end.
class CFileView {
public:
    explicit CFileView(const std::string& path) { m_eOpen = QRXviewOpen(path.c_str(), &m_pView, nullptr); }
    ~CFileView()
    {
        if (m_pView)
            (void)QRXviewCloseFreeCache(m_pView, 1);
    }
    CFileView(const CFileView&) = delete;
    CFileView& operator=(const CFileView&) = delete;

    QRXError OpenResult() const { return m_eOpen; }
    CView& View() const { return *m_pView; }
    QRXError Set(int32_t nTLX, int32_t nTLY, int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight)
    {
        const uint32_t band = 0;
        return QRXviewSetWindow(m_pView, 1, &band, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight);
    }
    // Every line of band 0 as bytes; empty when a read fails.
    std::vector<uint8_t> ReadAll()
    {
        const uint32_t nWidth = m_pView->GetViewWidth(), nHeight = m_pView->GetViewHeight();
        std::vector<uint8_t> cells(size_t(nWidth) * nHeight);
        for (uint32_t y = 0; y < nHeight; ++y) {
            void* pLine = cells.data() + size_t(y) * nWidth;
            if (QRXviewReadLineBilTyped(m_pView, int32_t(SDK::CELL_UINT8), &pLine) != 0)
                return {};
        }
        return cells;
    }

private:
    QRXFileView m_pView = nullptr;
    QRXError m_eOpen = QRX_ERROR_NONE;
};

class JP2Reader : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pFiles = new CScratchDirectory();
        // A 256 x 256 ramp, wrapped so that every byte occurs.
        std::string pgm = "P5\n256 256\n255\n";
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x)
                pgm += char((x * 5 + y * 3) & 0xFF);
        s_pFiles->Write("ramp.pgm", pgm);
        s_bReady = ToolAvailable("opj_compress");
        for (const char* pszTiles : {"64", "24"})
            s_bReady = s_bReady && std::system(("opj_compress -i '" + Path("ramp.pgm") + "' -o '" +
                                                Path(std::string("tiles") + pszTiles + ".jp2") + "' -t " + pszTiles +
                                                "," + pszTiles + " -n 3 >/dev/null 2>&1")
                                                   .c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        delete s_pFiles;
        s_pFiles = nullptr;
    }
    void SetUp() override
    {
        if (!s_bReady)
            GTEST_SKIP() << "opj_compress is not available";
    }
    static std::string Path(const std::string& name) { return s_pFiles->Path() + "/" + name; }

    // The file's lines in one pass, with no memory limit to speak of.
    static std::vector<uint8_t> OnePass(const std::string& name, int32_t nTLX, int32_t nTLY, int32_t nBRX,
                                        int32_t nBRY, int32_t nWidth, int32_t nHeight)
    {
        CScopedMemoryLimit limit(kNoLimit);
        CFileView view(Path(name));
        EXPECT_EQ(view.Set(nTLX, nTLY, nBRX, nBRY, nWidth, nHeight), QRX_ERROR_NONE);
        EXPECT_FALSE(view.View().IsLargeView());
        return view.ReadAll();
    }

    CJP2Toolkit m_Toolkit;
    static inline CScratchDirectory* s_pFiles = nullptr;
    static inline bool s_bReady = false;
};

// A view that an earlier set view split into strips (its strip height stored) is served by the strip
// view, strip after strip, with the same lines as one pass; with no strip height and a budget that
// holds the estimate the view is read in one pass.
TEST_F(JP2Reader, StripsReadTheSameLinesAsOnePass)
{
    struct SCase {
        const char* pszFile;
        int32_t nStripHeight;  // stored before the set view; -1: none
    } cases[] = {
        {"tiles64.jp2", -1},
        {"tiles64.jp2", 64},
        {"tiles24.jp2", 48},
        {"tiles24.jp2", 100},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.pszFile) + ", strip height " + std::to_string(c.nStripHeight));
        const std::vector<uint8_t> expected = OnePass(c.pszFile, 0, 0, 255, 255, 256, 256);
        ASSERT_FALSE(expected.empty());
        CScopedMemoryLimit limit(kNoLimit);
        CFileView view(Path(c.pszFile));
        ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
        view.View().SetStripHeight(c.nStripHeight);
        view.View().SetStripRows(c.nStripHeight);
        ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), QRX_ERROR_NONE);
        EXPECT_EQ(view.View().IsLargeView(), c.nStripHeight > 0);
        EXPECT_EQ(view.View().GetStripHeight(), c.nStripHeight);
        EXPECT_EQ(view.ReadAll(), expected);
    }
}

// The strip height stays with the view: a second set view at the same resolution keeps it; another
// resolution computes it afresh, and the ample budget then reads in one pass.
TEST_F(JP2Reader, ASecondViewAtTheSameResolutionKeepsItsStripHeight)
{
    CScopedMemoryLimit limit(kNoLimit);
    CFileView view(Path("tiles24.jp2"));
    ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    // As an earlier set view of the full image (resolution 2, the highest of the files' three) left them.
    view.View().SetStripHeight(48);
    view.View().SetStripRows(48);
    view.View().SetStripLevel(2);
    ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), QRX_ERROR_NONE);
    ASSERT_TRUE(view.View().IsLargeView());
    ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), QRX_ERROR_NONE);
    EXPECT_TRUE(view.View().IsLargeView());
    EXPECT_EQ(view.View().GetStripHeight(), 48);
    EXPECT_EQ(view.ReadAll(), OnePass("tiles24.jp2", 0, 0, 255, 255, 256, 256));
    ASSERT_EQ(view.Set(0, 0, 255, 255, 128, 128), QRX_ERROR_NONE);
    EXPECT_FALSE(view.View().IsLargeView());
    EXPECT_EQ(view.View().GetStripHeight(), -1);
    EXPECT_EQ(view.ReadAll(), OnePass("tiles24.jp2", 0, 0, 255, 255, 128, 128));
}

// The budget decides: a budget left for three and a half tile rows of the estimate gives strips of
// three, and they read the lines of one pass. With the caches over the limit the strips are one tile
// row high, raised to 64 lines when that is less ("nBlockSizeY = %d is too small": 24 becomes 48); the
// usage is pinned, so no purge brings it down and the strip views' set views go on once a purge pass
// has freed nothing. The purger keeps clearing tiles while the strips read: the tiles a strip view has
// linked must outlive its unlink (they were freed under it at the end of the read before).
void ExpectReadInStrips(const std::vector<uint8_t>& expected, const std::string& path, double dTileRowsLeft,
                        int32_t nStripHeight)
{
    constexpr uint64_t kLimit = uint64_t{1} << 30;
    CScopedMemoryLimit limit(kLimit);
    CFileView view(path);
    ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    uint64_t nUsage = kLimit * 2;
    if (dTileRowsLeft >= 0) {
        SDK::CScopedCacheUsage none(0);
        ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), QRX_ERROR_NONE);
        auto* pReader = dynamic_cast<JP2::CReader*>(view.View().GetReader());
        ASSERT_NE(pReader, nullptr);
        uint32_t nAcross = 0, nDown = 0;
        int32_t nResolution = -1;
        const double dEstimate =
            double(pReader->EstimateViewMemory(0, 0, 255, 255, 256, 256, nAcross, nDown, nResolution));
        ASSERT_GT(nAcross, 0u);
        nUsage = kLimit - uint64_t(dEstimate / nAcross * dTileRowsLeft);
    }
    SDK::CScopedCacheUsage pinned(nUsage);
    ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), QRX_ERROR_NONE);
    EXPECT_TRUE(view.View().IsLargeView());
    EXPECT_EQ(view.View().GetStripHeight(), nStripHeight);
    EXPECT_EQ(view.ReadAll(), expected);
}

TEST_F(JP2Reader, ABudgetShortOfTheEstimateReadsInStrips)
{
    ExpectReadInStrips(OnePass("tiles24.jp2", 0, 0, 255, 255, 256, 256), Path("tiles24.jp2"), 3.5, 72);
}

TEST_F(JP2Reader, OverTheLimitTheViewIsReadInStripsOfOneTileRow)
{
    for (const auto& [pszFile, nStripHeight] : {std::pair{"tiles24.jp2", 48}, std::pair{"tiles64.jp2", 64}}) {
        SCOPED_TRACE(pszFile);
        ExpectReadInStrips(OnePass(pszFile, 0, 0, 255, 255, 256, 256), Path(pszFile), -1, nStripHeight);
    }
}

// With the usage held over the limit, waiting for the purger ends once a purge pass has freed
// nothing (a set view waited for ever before).
TEST_F(JP2Reader, WaitingForThePurgerEndsWhenNothingCanBePurged)
{
    CScopedMemoryLimit limit(uint64_t{1} << 20);
    CFileView view(Path("tiles24.jp2"));
    ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    auto* pFactory = SDK::CFileBase::CFileFactoryHelper::Instance().GetFactory();
    ASSERT_NE(pFactory, nullptr);
    const SDK::CScopedCacheUsage pinned(uint64_t{1} << 30);
    ASSERT_TRUE(pFactory->IsOverCacheLimit(1.2));
    pFactory->WaitWhileOverCacheLimit(1.2, 10);
}

// Lines in double precision are refused; in single precision they carry the samples as they are.
TEST_F(JP2Reader, LinesInSinglePrecisionAreNotRescaledAndDoublePrecisionIsRefused)
{
    const std::vector<uint8_t> bytes = OnePass("tiles64.jp2", 0, 0, 255, 255, 256, 256);
    ASSERT_FALSE(bytes.empty());
    CFileView view(Path("tiles64.jp2"));
    ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), QRX_ERROR_NONE);
    const SDK::CellType eFileType = view.View().GetCellType();
    std::vector<float> line(256);
    std::vector<double> wide(256);
    for (uint32_t y = 0; y < 256; ++y) {
        double* pWide = wide.data();
        float* pLine = line.data();
        // A refused line still counts: the odd lines are read in single precision.
        if (y % 2 == 0) {
            EXPECT_EQ(view.View().ReadLineBil(&pWide, eFileType), CView::kReadFailed) << y;
            continue;
        }
        ASSERT_EQ(view.View().ReadLineBil(&pLine, eFileType), CView::kReadOk) << y;
        for (uint32_t x = 0; x < 256; ++x)
            ASSERT_EQ(line[x], float(bytes[size_t(y) * 256 + x])) << x << "," << y;
    }
}

// A window of 8 x 8 cells shown on 64 x 64 has less than one cell per output line; the strip planning
// takes the whole output then (it divided by that zero quotient before), and the view reads.
TEST_F(JP2Reader, AnUpsampledWindowReads)
{
    const std::vector<uint8_t> expected = OnePass("tiles24.jp2", 100, 100, 107, 107, 64, 64);
    ASSERT_FALSE(expected.empty());
    CFileView view(Path("tiles24.jp2"));
    ASSERT_EQ(view.Set(100, 100, 107, 107, 64, 64), QRX_ERROR_NONE);
    EXPECT_EQ(view.ReadAll(), expected);
}

// A file cut in its last tile's packets reads (what is missing decodes as the decoder makes it); one
// cut before its last tiles has tiles without tile parts, and its set view fails with the file's error.
// Neither crashes.
TEST_F(JP2Reader, AFileCutInItsPacketsReadsOrFailsCleanly)
{
    std::ifstream source(Path("tiles64.jp2"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    const struct {
        size_t nLength;
        QRXError eSet;
    } cuts[] = {{bytes.size() - 40, QRX_ERROR_NONE}, {bytes.size() / 2, QRX_ERROR_FILE_READ_WRITE}};
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.nLength);
        s_pFiles->Write("cut.jp2", bytes.substr(0, cut.nLength));
        CFileView view(Path("cut.jp2"));
        ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
        ASSERT_EQ(view.Set(0, 0, 255, 255, 256, 256), cut.eSet);
        if (cut.eSet == QRX_ERROR_NONE) {
            EXPECT_EQ(view.ReadAll().size(), 256u * 256u);
        }
    }
}

// With autoscale-up an opacity band shallower than the line's cells is stretched to their range, its
// top value to the top of the range (fully opaque stays fully opaque) and the others to the nearest
// level. The file is one row of grey and one of opacity at the depth, compressed losslessly.
TEST_F(JP2Reader, AutoscaleUpStretchesAShallowOpacityToTheNearestLevel)
{
    struct Case {
        uint32_t nDepth;
        SDK::CellType eLineType;
        std::vector<uint32_t> opacity, expected;
    } const cases[] = {
        {3, SDK::CELL_UINT8, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 36, 73, 109, 146, 182, 219, 255}},
        {6, SDK::CELL_UINT8, {0, 1, 32, 62, 63}, {0, 4, 130, 251, 255}},
        {12, SDK::CELL_UINT16, {0, 1, 2048, 4094, 4095}, {0, 16, 32776, 65519, 65535}},
    };
    CScratchDirectory directory;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.nDepth));
        const uint32_t nWidth = uint32_t(c.opacity.size());
        // The grey row (black), then the opacity row; deeper samples high byte first.
        std::string raw(size_t{nWidth} * (c.nDepth > 8 ? 2 : 1), '\0');
        for (const uint32_t nSample : c.opacity)
            raw += c.nDepth > 8 ? std::string{char(nSample >> 8), char(nSample & 0xFF)} : std::string(1, char(nSample));
        directory.Write("pair.raw", raw);
        ASSERT_EQ(std::system(("opj_compress -i '" + directory / "pair.raw" + "' -o '" + directory / "pair.j2k" +
                               "' -F " + std::to_string(nWidth) + ",1,2," + std::to_string(c.nDepth) +
                               ",u -n 1 >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const std::string codeStream = ReadWholeFile(directory / "pair.j2k");
        const Bytes file = WrapInJP2(Bytes(codeStream.begin(), codeStream.end()),
                                     CBytes().Append(ColourBox(17)).Append(OpacityChannelBox(1)).Data(), 2, nWidth, 1);
        directory.Write("pair.jp2", std::string(file.begin(), file.end()));

        CFileView view(directory / "pair.jp2");
        ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
        ASSERT_EQ(QRXviewSetParameter(&view.View(), "JPC:DECOMPRESS:AUTOSCALE:UP", int32_t{1}), QRX_ERROR_NONE);
        const uint32_t nOpacityBand = 1;
        ASSERT_EQ(QRXviewSetWindow(&view.View(), 1, &nOpacityBand, 0, 0, int32_t(nWidth) - 1, 0, int32_t(nWidth), 1),
                  QRX_ERROR_NONE);
        std::vector<uint16_t> line(nWidth);
        std::vector<uint8_t> bytes(nWidth);
        void* pLine = c.eLineType == SDK::CELL_UINT8 ? static_cast<void*>(bytes.data()) : line.data();
        ASSERT_EQ(QRXviewReadLineBilTyped(&view.View(), int32_t(c.eLineType), &pLine), 0);
        for (uint32_t x = 0; x < nWidth; ++x)
            EXPECT_EQ(c.eLineType == SDK::CELL_UINT8 ? uint32_t{bytes[x]} : uint32_t{line[x]}, c.expected[x])
                << "opacity " << c.opacity[x];
    }
}

}  // namespace
}  // namespace QRX::test
