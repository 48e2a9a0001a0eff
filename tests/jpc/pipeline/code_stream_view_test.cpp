// Views over raw code streams opened through the flat interface: what linking a window builds (tile
// references, the level and ratios of the records, the overview cache) and what unlinking gives back.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "jp2/reader/jp2_reader.h"
#include "jpc/codestream/tile.h"
#include "runtime/global_info.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"

namespace QRX::test {
namespace {

using JPC::CResampler;

// A view of a code stream through the flat interface, closed (and the file unloaded) at the end.
class CStreamView {
public:
    explicit CStreamView(const std::string& path) { m_eOpen = QRXviewOpen(path.c_str(), &m_pView, nullptr); }
    ~CStreamView()
    {
        if (m_pView)
            (void)QRXviewCloseFreeCache(m_pView, 1);
    }
    CStreamView(const CStreamView&) = delete;
    CStreamView& operator=(const CStreamView&) = delete;

    QRXError OpenResult() const { return m_eOpen; }
    QRXFileView Get() const { return m_pView; }
    CResampler& Resampler() { return static_cast<JP2::CReader*>(m_pView->GetReader())->GetResampler(); }
    // The file's code stream with every tile made and parsed, as a view over the whole image makes them.
    JPC::CJPC& CodeStream()
    {
        auto& file = dynamic_cast<JP2::CFile&>(*m_pView->GetReader()->GetFile());
        if (file.m_nTileCreationState != JPC::ONCE_DONE) {
            EXPECT_FALSE(file.CreateMainTileParts(0).Failed());
        }
        for (uint32_t t = 0; t < file.GetNumTiles(); ++t)
            (void)file.GetTile(int32_t(t), true, false);
        return file;
    }
    CResampler::Context* Context() { return Resampler().FindContext(m_pView->GetContextKey()); }
    QRXError Set(int32_t nTLX, int32_t nTLY, int32_t nBRX, int32_t nBRY, int32_t nWidth, int32_t nHeight)
    {
        const uint32_t band = 0;
        return QRXviewSetWindow(m_pView, 1, &band, nTLX, nTLY, nBRX, nBRY, nWidth, nHeight);
    }

private:
    QRXFileView m_pView = nullptr;
    QRXError m_eOpen = QRX_ERROR_NONE;
};

std::string Fixture(const std::string& name)
{
    return DataPath("j2k/" + name);
}

TEST(CodeStreamView, OpensThroughTheJP2ReaderAndDescribesTheFile)
{
    CJP2Toolkit toolkit;
    CStreamView view(Fixture("conformance/p0_01.j2k"));
    ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    QRXFileInfo* pInfo = nullptr;
    ASSERT_EQ(QRXviewGetFileInfo(view.Get(), &pInfo), QRX_ERROR_NONE);
    EXPECT_EQ(pInfo->nWidth, 128u);
    EXPECT_EQ(pInfo->nHeight, 128u);
    EXPECT_EQ(pInfo->nBands, 1u);
    EXPECT_EQ(pInfo->eCellType, SDK::CELL_UINT8);
    EXPECT_EQ(view.Get()->GetFileKind(), 2);
}

// A window over a tiled stream: the visible tiles hold one reference each while the view is linked,
// the first record's factor and ratios follow the chosen level, and everything is given back when
// the view is set again and closed.
TEST(CodeStreamView, LinkReferencesVisibleTilesAndUnLinkGivesThemBack)
{
    CJP2Toolkit toolkit;
    CStreamView view(Fixture("cs_poc_tiles.j2k"));
    ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
    JPC::CJPC& codeStream = view.CodeStream();
    const uint32_t tiles = codeStream.GetNumTiles();
    ASSERT_GT(tiles, 1u);
    std::vector<int32_t> before;
    for (uint32_t t = 0; t < tiles; ++t)
        before.push_back(codeStream.GetTile(int32_t(t), false, false)->GetRefCount());
    const uint32_t width = codeStream.m_SIZ.m_nXsiz - codeStream.m_SIZ.m_nXOsiz;
    const uint32_t height = codeStream.m_SIZ.m_nYsiz - codeStream.m_SIZ.m_nYOsiz;
    ASSERT_EQ(view.Set(0, 0, int32_t(width) - 1, int32_t(height) - 1, int32_t(width + 1) / 2, int32_t(height + 1) / 2),
              QRX_ERROR_NONE);
    EXPECT_TRUE(view.Get()->IsTilesReferenced());
    CResampler::Context* pContext = view.Context();
    ASSERT_NE(pContext, nullptr);
    for (uint32_t t = 0; t < tiles; ++t) {
        EXPECT_TRUE(pContext->m_vTiles[t].bVisible) << t;
        EXPECT_EQ(codeStream.GetTile(int32_t(t), false, false)->GetRefCount(), before[t] + 1) << t;
    }
    const CResampler::SComponentRecord& record = pContext->m_vTiles[0].vComponents[0];
    EXPECT_EQ(record.nFactor, 2);
    EXPECT_NEAR(record.dXRatio, double(width) / ((width + 1) / 2) / 2, 1e-9);
    // Only the tile under a one-pixel window stays referenced.
    ASSERT_EQ(view.Set(0, 0, 0, 0, 1, 1), QRX_ERROR_NONE);
    pContext = view.Context();
    for (uint32_t t = 0; t < tiles; ++t)
        EXPECT_EQ(codeStream.GetTile(int32_t(t), false, false)->GetRefCount(), before[t] + (t == 0 ? 1 : 0)) << t;
    EXPECT_EQ(pContext->m_nTileNrTL, 0);
    EXPECT_EQ(pContext->m_nTileNrBR, 0);
    (void)view.Resampler().UnLink(view.Get()->GetContextKey(), 1);
    EXPECT_FALSE(view.Get()->IsTilesReferenced());
    for (uint32_t t = 0; t < tiles; ++t)
        EXPECT_EQ(codeStream.GetTile(int32_t(t), false, false)->GetRefCount(), before[t]) << t;
    for (const auto& counter : codeStream.m_vTileRowList)
        EXPECT_EQ(counter.load(), 0);
}

TEST(CodeStreamView, OverviewCacheOnlyForAnOriginAtZeroAndFewRowsPerLine)
{
    CJP2Toolkit toolkit;
    struct Case {
        const char* pName;
        int32_t nDivisor;  // output = image / divisor
        bool bCache;
    } cases[] = {
        {"conformance/p0_01.j2k", 1, true},
        {"conformance/p0_01.j2k", 128, false},  // past the lowest level: several level rows per output row
        {"cs_tiles_off.j2k", 1, false},       // the image origin is not at 0, 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pName << " / " << c.nDivisor);
        CStreamView view(Fixture(c.pName));
        ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
        const JPC::CSIZMarker& siz = view.CodeStream().m_SIZ;
        const int32_t width = int32_t(siz.m_nXsiz - siz.m_nXOsiz), height = int32_t(siz.m_nYsiz - siz.m_nYOsiz);
        const uint32_t band = 0;
        ASSERT_EQ(QRXviewSetParameter(view.Get(), "QRX:RESAMPLE:METHOD", 1), QRX_ERROR_NONE);
        ASSERT_EQ(QRXviewSetWindow(view.Get(), 1, &band, 0, 0, width - 1, height - 1, width / c.nDivisor,
                                   height / c.nDivisor),
                  QRX_ERROR_NONE);
        EXPECT_EQ(view.Resampler().GetCacheManager() != nullptr, c.bCache);
    }
}

// A level count the level factors cannot be shifted by is refused when the view links, never used.
TEST(CodeStreamView, ALevelCountPastTheFactorsFailsTheLink)
{
    CJP2Toolkit toolkit;
    CScratchDirectory scratch;
    for (uint8_t levels : {uint8_t(30), uint8_t(40)}) {
        SCOPED_TRACE(testing::Message() << int(levels) << " levels");
        SSynthesisGeometry g;
        g.nXsiz = g.nYsiz = g.nXTsiz = g.nYTsiz = 4;
        CSegmentBytes bytes;
        AddQCD(AddCOD(AddSIZ(AddSOC(bytes), g), levels), levels);
        AddEOC(AddTilePart(bytes, 0, 0, 1));
        const std::string path = scratch / ("levels" + std::to_string(levels) + ".j2c");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.Get().data()), std::streamsize(bytes.Get().size()));
        CStreamView view(path);
        ASSERT_EQ(view.OpenResult(), QRX_ERROR_NONE);
        const QRXError eSet = view.Set(0, 0, 3, 3, 4, 4);
        if (levels == 30) {
            EXPECT_EQ(eSet, QRX_ERROR_NONE);
            continue;
        }
        EXPECT_EQ(eSet, QRX_ERROR_INVALID_SET_VIEW);
        EXPECT_EQ(view.Resampler().GetCode(), QRX_ERROR_FILE_INVALID);
        EXPECT_FALSE(view.Get()->IsTilesReferenced());
        EXPECT_EQ(view.CodeStream().GetTile(0, false, false)->GetRefCount(), 0);
    }
}

}  // namespace
}  // namespace QRX::test
