// The tiled view reader over a real tile grid with stand-in tile nodes: the level table, reading tile
// rows in sequence or as pool jobs (and what a failed job leaves), the tile-row counters, the overview
// cache, and output blocks served straight or resampled.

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
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/fake_packet_stream.h"
#include "runtime/config.h"
#include "view/view.h"

namespace QRX::test {
namespace {

using JPC::CResampler;
using SDK::CBuffer2D;

constexpr int32_t kTile = 16;

// A code stream of `across` x `down` tiles of kTile x kTile cells, one 8-bit component.
std::vector<uint8_t> TileGridStream(uint32_t nAcross, uint32_t nDown, uint8_t nLevels = 1)
{
    SSynthesisGeometry g;
    g.nXsiz = nAcross * kTile;
    g.nYsiz = nDown * kTile;
    g.nXTsiz = g.nYTsiz = kTile;
    CSegmentBytes bytes;
    AddQCD(AddCOD(AddSIZ(AddSOC(bytes), g), nLevels), nLevels);
    for (uint16_t t = 0; t < nAcross * nDown; ++t)
        AddTilePart(bytes, t, 0, 1);
    return AddEOC(bytes).Get();
}

// A tile node: cell (x, y) of the level is x + 1000 y; it reads in its own coordinates and records
// the threads it was read on.
class CTileNode : public SDK::CNode2D {
public:
    CTileNode(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1)
    {
        m_nX0 = nX0;
        m_nY0 = nY0;
        m_nX1 = nX1;
        m_nY1 = nY1;
    }
    bool Read(uint64_t, CBuffer2D* pDestination, uint16_t) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Threads.insert(std::this_thread::get_id());
        }
        ++m_nReads;
        if (m_bFail) {
            Set(QRX_ERROR_FILE_INVALID, "CTileNode::Read", "damaged tile");
            return false;
        }
        for (int32_t y = pDestination->m_nY0; y < pDestination->m_nY1; ++y)
            for (int32_t x = pDestination->m_nX0; x < pDestination->m_nX1; ++x)
                *reinterpret_cast<int32_t*>(pDestination->CellAt(x, y)) = (x + m_nX0) + 1000 * (y + m_nY0);
        return true;
    }
    bool ReadOnlyOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.size() == 1 && *m_Threads.begin() == id;
    }
    bool ReadOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.count(id) != 0;
    }
    void ForgetThreads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Threads.clear();
    }

    std::atomic<int> m_nReads{0};
    bool m_bFail = false;

private:
    std::mutex m_Mutex;
    std::set<std::thread::id> m_Threads;
};

// A code-stream file whose stream a test may swap for a packet stream.
class CSwitchableFile : public CCodeStreamFile {
public:
    using SDK::CFileBase::SetStream;
};

class CTestResampler : public CResampler {
public:
    using CResampler::m_pCacheManager;
    using CResampler::m_pJPC;
    using CResampler::m_pView;
};

// A resampler over a tile grid whose tile records hold stand-in nodes at full resolution, the whole
// image visible, one output component.
class CTiledView {
public:
    CTiledView(uint32_t nAcross, uint32_t nDown) : m_nAcross(nAcross), m_nDown(nDown)
    {
        EXPECT_FALSE(m_File.OpenBytes(TileGridStream(nAcross, nDown)).Failed());
        EXPECT_TRUE(m_File.CreateTiles(&m_File, 0, 0xFFFFFFFFu));
        EXPECT_FALSE(m_File.CalcTPOffsets(m_File, *m_File.GetStream()).Failed());
        m_Resampler.m_pJPC = &m_File;
        m_nKey = SDK::CNode2D::NextContextKey();
        m_Window.nTLX = m_Window.nTLY = 0;
        m_Window.nBRX = nAcross * kTile - 1;
        m_Window.nBRY = nDown * kTile - 1;
        m_Window.nWidth = nAcross * kTile;
        m_Window.nHeight = nDown * kTile;
        m_Window.nBands = 1;
        m_Window.pBandList = &m_nBand;
        auto& context = *static_cast<CResampler::Context*>(m_Resampler.GetContext(m_nKey, true));
        context.m_pWindow = &m_Window;
        context.m_vTiles.resize(size_t{nAcross} * nDown);
        context.m_nFirstColumn = context.m_nFirstRow = 0;
        context.m_nLastColumn = int32_t(nAcross) - 1;
        context.m_nLastRow = int32_t(nDown) - 1;
        context.m_nTileNrTL = 0;
        context.m_nTileNrBR = int32_t(nAcross * nDown) - 1;
        for (uint32_t t = 0; t < nAcross * nDown; ++t) {
            const int32_t x0 = int32_t(t % nAcross) * kTile, y0 = int32_t(t / nAcross) * kTile;
            m_Nodes.push_back(std::make_unique<CTileNode>(x0, y0, x0 + kTile, y0 + kTile));
            CResampler::SComponentRecord record;
            record.nMinimum = INT32_MIN;
            record.nMaximum = INT32_MAX;
            record.pTileNode = m_Nodes.back().get();
            context.m_vTiles[t].vComponents.push_back(record);
            context.m_vTiles[t].bVisible = true;
        }
    }
    ~CTiledView() { (void)m_Resampler.UnLink(m_nKey, 1); }

    CResampler::Context& Context() { return *m_Resampler.FindContext(m_nKey); }
    void UseCache() { m_Resampler.m_pCacheManager = std::make_unique<CResampler::CTileCacheManager>(Context(), 1, false); }
    // Level columns [x0, x1) of row y.
    std::vector<int32_t> ReadRow(int32_t y, int32_t x0, int32_t x1, bool* pResult = nullptr)
    {
        std::vector<int32_t> cells(size_t(x1 - x0), -7);
        CBuffer2D row;
        EXPECT_TRUE(row.Attach(x0, y, x1, y + 1, SDK::CELL_INT32, cells.data(), 0, x1 - x0));
        const bool bResult = m_Resampler.ReadInternalMT(m_nKey, &row, 0);
        if (pResult)
            *pResult = bResult;
        else
            EXPECT_TRUE(bResult);
        return cells;
    }
    int32_t RowCounter(uint32_t nRow) const { return m_File.m_vTileRowList[nRow].load(); }

    CSwitchableFile m_File;
    CTestResampler m_Resampler;
    uint64_t m_nKey = 0;
    uint32_t m_nAcross, m_nDown;
    uint32_t m_nBand = 0;
    QRXViewWindowInfo m_Window{};
    std::vector<std::unique_ptr<CTileNode>> m_Nodes;
};

std::vector<int32_t> Expected(int32_t y, int32_t x0, int32_t x1)
{
    std::vector<int32_t> cells;
    for (int32_t x = x0; x < x1; ++x)
        cells.push_back(x + 1000 * y);
    return cells;
}

// The tile-row pool, made for these tests when the library has not made it.
class ResamplerRows : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_bMadePool = JPC::GetTileThreadPool() == nullptr;
        JPC::InitTileThreadPool();
    }
    static void TearDownTestSuite()
    {
        if (s_bMadePool)
            JPC::FreeTileThreadPool();
    }
    static inline bool s_bMadePool = false;
};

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

TEST_F(ResamplerRows, FirstLineOfAWideRowGoesToThePoolLaterLinesStayOnTheReader)
{
    struct Case {
        uint32_t nAcross;
        bool bParallel;
    } cases[] = {{8, true}, {4, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nAcross << " tiles across");
        CTiledView view(c.nAcross, 2);
        const int32_t width = int32_t(c.nAcross) * kTile;
        const auto self = std::this_thread::get_id();
        EXPECT_EQ(view.ReadRow(3, 0, width), Expected(3, 0, width));
        for (uint32_t t = 0; t < c.nAcross; ++t) {
            EXPECT_EQ(view.m_Nodes[t]->m_nReads.load(), 1);
            EXPECT_EQ(!view.m_Nodes[t]->ReadOn(self), c.bParallel) << "tile " << t;
            view.m_Nodes[t]->ForgetThreads();
        }
        EXPECT_EQ(view.ReadRow(4, 5, width - 3), Expected(4, 5, width - 3));
        for (uint32_t t = 0; t < c.nAcross; ++t)
            EXPECT_TRUE(view.m_Nodes[t]->ReadOnlyOn(self)) << "tile " << t;
        // The next tile row is a new row again.
        EXPECT_EQ(view.ReadRow(kTile + 1, 0, width), Expected(kTile + 1, 0, width));
        for (uint32_t t = c.nAcross; t < 2 * c.nAcross; ++t)
            EXPECT_EQ(!view.m_Nodes[t]->ReadOn(self), c.bParallel) << "tile " << t;
    }
}

TEST_F(ResamplerRows, AFailedTileEndsTheRowOnBothPaths)
{
    // Tile 2 of 8 is damaged: its columns and every column after it are zero, the read succeeds and
    // the resampler carries the tile's error; the sequential path (a later line of the row) and the
    // parallel path (the row's first line) give the same cells.
    CTiledView view(8, 1);
    const int32_t width = 8 * kTile;
    view.m_Nodes[2]->m_bFail = true;
    std::vector<int32_t> expected = Expected(0, 0, width);
    std::fill(expected.begin() + 2 * kTile, expected.end(), 0);
    bool bResult = false;
    EXPECT_EQ(view.ReadRow(0, 0, width, &bResult), expected);  // parallel
    EXPECT_TRUE(bResult);
    EXPECT_EQ(view.m_Resampler.GetCode(), QRX_ERROR_FILE_INVALID);
    std::vector<int32_t> expected1 = Expected(1, 0, width);
    std::fill(expected1.begin() + 2 * kTile, expected1.end(), 0);
    EXPECT_EQ(view.ReadRow(1, 0, width, &bResult), expected1);  // sequential
    EXPECT_TRUE(bResult);
    // A destination right of the last tile is zero past the image.
    CTiledView narrow(2, 1);
    std::vector<int32_t> cells = narrow.ReadRow(2, 10, 2 * kTile + 6);
    std::vector<int32_t> tail = Expected(2, 10, 2 * kTile);
    tail.resize(size_t(2 * kTile + 6 - 10), 0);
    EXPECT_EQ(cells, tail);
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

// The streamed branches on a fake packet stream: Request flushes once and reports the flush for
// protocol 2 only; CancelVisibleRequests flushes only with configuration code 30 off; RefreshBlocks
// counts afresh; none of them touches a local file or a view without tile references.
TEST(ResamplerStreamed, RequestCancelAndRefreshOnAPacketStream)
{
    CTiledView tiled(2, 1);
    CView view;
    tiled.m_Resampler.m_pView = &view;
    CResampler& resampler = tiled.m_Resampler;
    const uint64_t key = tiled.m_nKey;
    view.SetTilesReferenced(true);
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
        stream.SetSendRequestsResult(c.eFlush);
        const uint32_t sends = stream.SendRequestsCount();
        EXPECT_EQ(resampler.Request(key), c.nRequest);
        EXPECT_EQ(stream.SendRequestsCount(), sends + 1);
    }
    stream.SetSendRequestsResult(QRX_ERROR_UNKNOWN);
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
    tiled.m_Resampler.m_pView = nullptr;
}

}  // namespace
}  // namespace QRX::test
