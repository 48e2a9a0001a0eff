// The tiled view reader over a real tile grid with stand-in tile nodes: the level table, the tile-row
// counters, the overview cache, output blocks served straight or resampled, and the streamed branches.
// The reads on the tile-row pool are in resampler_rows_mt_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resampler.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/pipeline/tiled_view_fixture.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/fake_packet_stream.h"
#include "runtime/config.h"
#include "view/view.h"

namespace QRX::test {
namespace {

TEST(ResamplerLevels, LevelTable)
{
    // A 1000 x 1000 image with five decomposition levels (six resolutions).
    SSynthesisGeometry g;
    g.nXsiz = g.nYsiz = g.nXTsiz = g.nYTsiz = 1000;
    CSegmentBytes bytes;
    AddQCD(AddCOD(AddSIZ(AddSOC(bytes), g), 5), 5);
    AddEOC(AddTilePart(bytes, 0, 0, 1));
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    JPC::CTilePartHeader* pTile = file.GetTile(0, true, true);
    ASSERT_NE(pTile, nullptr);
    JPC::CComponent& component = *pTile->m_vComponents[0];
    struct Case {
        uint32_t nOutput;
        bool bBilinear;
        bool bPalette;
        int32_t nLevel;
    } cases[] = {
        {500, false, false, 4},   // 1200 -> 600 -> 300
        {500, true, false, 4},    // 1000 -> 500 -> 250
        {1000, false, false, 5},  // one halving reads the full level
        {100, false, true, 5},    // a palette index is never reduced
        {20, false, false, 0},    // clamped at the lowest level
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nOutput << (c.bBilinear ? " bilinear" : "") << (c.bPalette ? " palette" : ""));
        component.m_bPalette = c.bPalette ? 1 : 0;
        EXPECT_EQ(CResampler::CalcViewResolution(&component, 0, 0, 999, 999, c.nOutput, c.nOutput, c.bBilinear), c.nLevel);
        EXPECT_EQ(CResampler::CalcViewResolution(pTile, 0, 0, 999, 999, c.nOutput, c.nOutput, c.bBilinear), c.nLevel);
    }
    component.m_bPalette = 0;
    EXPECT_EQ(CResampler::CalcViewResolution(static_cast<const JPC::CComponent*>(nullptr), 0, 0, 9, 9, 5, 5, false), 0);
    (void)pTile->UnRef();
}

TEST_F(ResamplerRows, RowCountersFollowTheRowReadAndReturnAtUnLink)
{
    auto view = std::make_unique<CTiledView>(2, 3);
    (void)view->ReadRow(0, 0, 2 * kTile);
    EXPECT_EQ(view->RowCounter(0), 1);
    (void)view->ReadRow(1, 0, 2 * kTile);  // the same row: counters untouched
    EXPECT_EQ(view->RowCounter(0), 1);
    (void)view->ReadRow(2 * kTile, 0, 2 * kTile);
    EXPECT_EQ(view->RowCounter(0), 0);
    EXPECT_EQ(view->RowCounter(2), 1);
    // Read references are all back once the reads are done.
    for (uint32_t t = 0; t < 6; ++t)
        EXPECT_EQ(view->m_File.GetTile(int32_t(t), false, false)->GetReadRefCount(), 0);
    EXPECT_TRUE(view->m_Resampler.UnLink(view->m_nKey, 1));
    for (uint32_t r = 0; r < 3; ++r)
        EXPECT_EQ(view->RowCounter(r), 0);
    EXPECT_EQ(view->m_Resampler.FindContext(view->m_nKey), nullptr);
}

TEST_F(ResamplerRows, OverviewCacheServesLaterLinesAndKeepsItsFirstColumns)
{
    CTiledView view(1, 1);
    view.UseCache();
    EXPECT_EQ(view.ReadRow(3, 0, 10), Expected(3, 0, 10));
    EXPECT_EQ(view.m_Nodes[0]->m_nReads.load(), 1);
    EXPECT_EQ(view.ReadRow(9, 2, 8), Expected(9, 2, 8));
    EXPECT_EQ(view.m_Nodes[0]->m_nReads.load(), 1);
    // Columns past the block first cached keep what they held; the read still succeeds.
    std::vector<int32_t> wider = view.ReadRow(5, 0, 14);
    std::vector<int32_t> expected = Expected(5, 0, 10);
    expected.resize(14, -7);
    EXPECT_EQ(wider, expected);
    EXPECT_EQ(view.m_Nodes[0]->m_nReads.load(), 1);
    // Another cell type is converted from the block.
    std::vector<float> cells(4, 0.0f);
    CBuffer2D row;
    ASSERT_TRUE(row.Attach(1, 6, 5, 7, SDK::CELL_IEEE4, cells.data(), 0, 4));
    EXPECT_TRUE(view.m_Resampler.ReadInternalMT(view.m_nKey, &row, 0));
    EXPECT_EQ(cells, (std::vector<float>{6001, 6002, 6003, 6004}));
    EXPECT_EQ(view.m_Nodes[0]->m_nReads.load(), 1);
    // A band outside the view's list has no slot.
    EXPECT_EQ(view.m_Resampler.GetCacheManager()->GetSlot(0), 0);
    EXPECT_EQ(view.m_Resampler.GetCacheManager()->GetSlot(1), CResampler::CTileCacheManager::kNoSlot);
}

// Output blocks through Read over the stand-in tiles: the direct path when the level matches the
// output, nearest at K = 1.25 and a 40,000-wide view, and an empty view's blanking.
TEST_F(ResamplerRows, ReadServesOutputBlocks)
{
    CTiledView view(8, 1);
    CResampler::Context& context = view.Context();
    const int32_t width = 8 * kTile;
    std::vector<int32_t> line(static_cast<size_t>(width));
    CBuffer2D out;
    ASSERT_TRUE(out.Attach(0, 2, width, 3, SDK::CELL_INT32, line.data(), 0, width));
    ASSERT_TRUE(view.m_Resampler.Read(view.m_nKey, &out, 0));
    EXPECT_EQ(line, Expected(2, 0, width));

    // 100 level columns shown 80 wide: K = 1.25 takes columns 0, 1, 2, 3, 5, 6, ...
    view.m_Window.nBRX = 99;
    view.m_Window.nWidth = 80;
    context.m_vTiles[0].vComponents[0].dXRatio = 100.0 / 80.0;
    std::vector<int32_t> scaled(80);
    ASSERT_TRUE(out.Attach(0, 2, 80, 3, SDK::CELL_INT32, scaled.data(), 0, 80));
    ASSERT_TRUE(view.m_Resampler.Read(view.m_nKey, &out, 0));
    EXPECT_EQ(std::vector<int32_t>(scaled.begin(), scaled.begin() + 6),
              (std::vector<int32_t>{2000, 2001, 2002, 2003, 2005, 2006}));

    // A window much narrower than its 40,000-cell output walks 16.16 positions in 64 bits.
    view.m_Window.nBRX = 2 * kTile * 4 - 1;
    view.m_Window.nWidth = 40000;
    context.m_vTiles[0].vComponents[0].dXRatio = double(2 * kTile * 4) / 40000.0;
    std::vector<int32_t> wide(40000);
    ASSERT_TRUE(out.Attach(0, 2, 40000, 3, SDK::CELL_INT32, wide.data(), 0, 40000));
    ASSERT_TRUE(view.m_Resampler.Read(view.m_nKey, &out, 0));
    EXPECT_EQ(wide.front(), 2000);
    EXPECT_EQ(wide.back(), 2000 + 2 * kTile * 4 - 1);

    // No visible tile: the first row is zero, exactly its cells, and the read succeeds.
    context.m_nTileNrBR = -1;
    std::vector<int16_t> guarded(8, 0x5555);
    ASSERT_TRUE(out.Attach(0, 0, 5, 1, SDK::CELL_INT16, guarded.data(), 0, 5));
    EXPECT_TRUE(view.m_Resampler.Read(view.m_nKey, &out, 0));
    EXPECT_EQ(guarded, (std::vector<int16_t>{0, 0, 0, 0, 0, 0x5555, 0x5555, 0x5555}));
}

// A tiled view of one tile row whose reader holds tile references, as after a view's Link.
struct CReferencingView {
    explicit CReferencingView(uint32_t nAcross) : tiled(nAcross, 1)
    {
        tiled.m_Resampler.m_pView = &view;
        view.SetTilesReferenced(true);
    }
    ~CReferencingView() { tiled.m_Resampler.m_pView = nullptr; }
    CReferencingView(const CReferencingView&) = delete;
    CReferencingView& operator=(const CReferencingView&) = delete;

    CTiledView tiled;
    CView view;
};

// The streamed branches on a fake packet stream: Request flushes once and reports the flush for
// protocol 2 only; CancelVisibleRequests flushes only with configuration code 30 off; RefreshBlocks
// counts afresh; none of them touches a local file or a view without tile references.
TEST(ResamplerStreamed, RequestCancelAndRefreshOnAPacketStream)
{
    CReferencingView setup(2);
    CTiledView& tiled = setup.tiled;
    CView& view = setup.view;
    CResampler& resampler = tiled.m_Resampler;
    const uint64_t key = tiled.m_nKey;
    EXPECT_EQ(resampler.Request(key), 0);  // a local file
    EXPECT_TRUE(resampler.CancelVisibleRequests(key));

    CIOStream* pLocal = tiled.m_File.GetStream();
    CFakePacketStream stream;
    tiled.m_File.SetStream(&stream, false);
    struct Case {
        int32_t nProtocol;
        QRXError eFlush;
        int32_t nRequest;
    } cases[] = {{2, QRX_ERROR_NONE, 0}, {2, QRX_ERROR_UNKNOWN, QRX_ERROR_UNKNOWN}, {3, QRX_ERROR_UNKNOWN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.nProtocol << ", flush " << int(c.eFlush));
        stream.SetProtocolVersion(c.nProtocol);
        stream.SetSendRequestsResult(CError(c.eFlush));
        const uint32_t sends = stream.SendRequestsCount();
        EXPECT_EQ(resampler.Request(key), c.nRequest);
        EXPECT_EQ(stream.SendRequestsCount(), sends + 1);
    }
    stream.SetSendRequestsResult(CError(QRX_ERROR_UNKNOWN));
    const uint32_t sends = stream.SendRequestsCount();
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
    EXPECT_TRUE(resampler.CancelVisibleRequests(key));
    EXPECT_EQ(stream.SendRequestsCount(), sends);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 0), QRX_ERROR_NONE);
    EXPECT_FALSE(resampler.CancelVisibleRequests(key));
    EXPECT_EQ(stream.SendRequestsCount(), sends + 1);
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);

    tiled.m_Window.nBlocksInView = 7;
    tiled.m_Window.nBlocksAvailable = 5;
    resampler.RefreshBlocks(key);
    EXPECT_EQ(tiled.m_Window.nBlocksInView, 0u);
    EXPECT_EQ(tiled.m_Window.nBlocksAvailable, 0u);

    view.SetTilesReferenced(false);
    EXPECT_EQ(resampler.Request(key), 0);
    EXPECT_EQ(stream.SendRequestsCount(), sends + 1);
    tiled.m_File.SetStream(pLocal, false);
}

// The packets of a tile's component, numbered in the whole stream, as a set.
std::set<uint32_t> TilePackets(CCodeStreamFile& file, int32_t nTile)
{
    std::set<uint32_t> packets;
    JPC::CTilePartHeader* pTile = file.GetTile(nTile, true, true);
    if (pTile == nullptr)
        return packets;
    const uint32_t nFirst = uint32_t(pTile->GetTileFirstPacketNr());
    for (int32_t n = 0; n < pTile->GetNumPackets(); ++n)
        packets.insert(nFirst + uint32_t(n));
    pTile->UnRef();
    return packets;
}

std::set<uint32_t> AsSet(const std::vector<uint32_t>& numbers)
{
    return {numbers.begin(), numbers.end()};
}

// Request asks for every packet of the visible tiles, once each; ReleaseTile cancels the packets of
// its own tile only, and only while the tile is visible and the view holds tile references.
TEST(ResamplerStreamed, RequestAndReleaseTileNameThePacketsOfTheirTiles)
{
    CReferencingView setup(3);
    CTiledView& tiled = setup.tiled;
    CView& view = setup.view;
    CResampler& resampler = tiled.m_Resampler;
    const uint64_t key = tiled.m_nKey;
    // Tile 2 lies outside the view.
    tiled.Context().m_vTiles[2].bVisible = false;
    // What Link does before it requests: the levels' precincts are set up.
    for (int32_t t = 0; t < 2; ++t) {
        JPC::CTilePartHeader* pTile = tiled.m_File.GetTile(t, true, true);
        ASSERT_NE(pTile, nullptr);
        ASSERT_FALSE(pTile->m_vComponents.empty());
        JPC::CComponent& component = *pTile->m_vComponents[0];
        (void)component.CreateResolutions(component.GetLevels());
        uint32_t nPackets = 0, nPresent = 0;
        component.TraversePyramid(key, component.GetLevels(), JPC::TRAVERSE_CREATE | JPC::TRAVERSE_PREPARE, 0, 0,
                                  3 * kTile - 1, kTile - 1, 0, 0, nPackets, nPresent, -1);
        pTile->UnRef();
    }
    std::set<uint32_t> visible = TilePackets(tiled.m_File, 0);
    const std::set<uint32_t> second = TilePackets(tiled.m_File, 1);
    ASSERT_FALSE(second.empty());
    visible.insert(second.begin(), second.end());
    CIOStream* pLocal = tiled.m_File.GetStream();
    CFakePacketStream stream;
    tiled.m_File.SetStream(&stream, false);
    stream.SetProtocolVersion(3);

    EXPECT_EQ(resampler.Request(key), 0);
    EXPECT_EQ(AsSet(stream.RequestCalls()), visible);
    EXPECT_EQ(stream.RequestCalls().size(), visible.size());

    EXPECT_TRUE(resampler.ReleaseTile(1, key));
    EXPECT_EQ(AsSet(stream.CancelCalls()), second);
    const size_t cancels = stream.CancelCalls().size();
    EXPECT_TRUE(resampler.ReleaseTile(2, key));  // not visible: nothing to cancel
    EXPECT_FALSE(resampler.ReleaseTile(3, key));  // past the grid
    EXPECT_FALSE(resampler.ReleaseTile(0, SDK::CNode2D::NextContextKey()));  // no context
    view.SetTilesReferenced(false);
    EXPECT_TRUE(resampler.ReleaseTile(0, key));  // no references held: nothing to cancel
    EXPECT_EQ(stream.CancelCalls().size(), cancels);

    tiled.m_File.SetStream(pLocal, false);
}

}  // namespace
}  // namespace QRX::test
