/*
 * Checks how NodeTiler2D_T walks its tiles, using a fake grid whose lookups and tiles all write to
 * one shared Journal. CFakeTiler reports the grid's size and offers three lookups: a write lookup
 * that creates tiles, a shared lookup that creates them, and a lookup that only finds resident
 * tiles. Each lookup logs its kind and index before Lookup hands a CFakeTile to an accessor. The
 * tiles log reads, line writes and unlinks, and held accessors count themselves, so each tile
 * operation records how many accessors were held at that moment. The tests compare the journal,
 * the result and that peak; the last test calls detail::FindTileWindow directly.
 */
#include "buffers/node_tiler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QRX::SDK {
namespace {

// What the fake list and its tiles saw, in order: "get 4" (a write lookup), "find 4", "resident 4",
// "read 4", "write 4", "unlink 4".
struct Journal {
    std::vector<std::string> entries;
    int nHolds = 0;      // accessors holding a tile right now
    int nMostHolds = 0;  // the most at any tile operation

    void Add(const std::string& entry) { entries.push_back(entry); }
};

// A tile that logs each operation under its grid index and answers with m_bAnswer.
class CFakeTile : public CNode2D {
public:
    CFakeTile(uint32_t nIndex, Journal& journal) : m_nIndex(nIndex), m_Journal(journal) {}

    bool Read(uint64_t, CBuffer2D*, uint16_t) override { return Note("read"); }
    bool WriteLine(uint64_t, CBuffer2D*, uint16_t) override { return Note("write"); }
    // Logs only when the base unlink succeeds, because && stops at the first false.
    bool UnLink(uint64_t nKey, uint16_t nCount) override { return CNode2D::UnLink(nKey, nCount) && Note("unlink"); }

    // Set it to false to make this tile's reads, writes and unlinks fail while lookups still
    // succeed.
    bool m_bAnswer = true;

private:
    // Records the operation and raises the peak to the number of accessors held right now, so
    // nMostHolds reflects overlapping holds only at tile operations.
    bool Note(const char* what)
    {
        m_Journal.Add(std::string(what) + " " + std::to_string(m_nIndex));
        m_Journal.nMostHolds = std::max(m_Journal.nMostHolds, m_Journal.nHolds);
        return m_bAnswer;
    }

    uint32_t m_nIndex;
    Journal& m_Journal;
};

// Accessors in the shape of the hash list's: value(), empty(), release().
template <bool bExclusive>
class CFakeAccessor {
public:
    CFakeAccessor() = default;
    CFakeAccessor(const CFakeAccessor&) = delete;
    CFakeAccessor& operator=(const CFakeAccessor&) = delete;
    ~CFakeAccessor() { release(); }

    // Releases any tile already held first, so reusing one accessor never counts twice in nHolds.
    void Hold(CFakeTile* pTile, Journal* pJournal)
    {
        release();
        m_pTile = pTile;
        m_pJournal = pJournal;
        ++m_pJournal->nHolds;
    }
    // The destructor also calls this, so an accessor leaving scope drops its hold.
    void release()
    {
        if (m_pTile)
            --m_pJournal->nHolds;
        m_pTile = nullptr;
    }
    bool empty() const { return m_pTile == nullptr; }
    const CFakeTile& value() const { return *m_pTile; }

private:
    CFakeTile* m_pTile = nullptr;
    Journal* m_pJournal = nullptr;
};

using CReadAccessor = CFakeAccessor<false>;
using CWriteAccessor = CFakeAccessor<true>;

// A grid of tiles made on first lookup, except those listed as failing.
class CFakeTiler : public NodeTiler2D_T<CReadAccessor, CWriteAccessor> {
public:
    // The grid's extent runs from (0,0) to the tile counts times the tile size; for 3 by 2 tiles
    // of 10 by 8 that is (0,0)-(30,16).
    CFakeTiler(uint32_t nAcross, uint32_t nDown, int32_t nTileWidth, int32_t nTileHeight)
        : m_nAcross(nAcross), m_nDown(nDown), m_nTileWidth(nTileWidth), m_nTileHeight(nTileHeight)
    {
        m_nX0 = 0;
        m_nY0 = 0;
        m_nX1 = static_cast<int32_t>(nAcross) * nTileWidth;
        m_nY1 = static_cast<int32_t>(nDown) * nTileHeight;
    }

    int32_t GetTileWidth() override { return m_nTileWidth; }
    int32_t GetTileHeight() override { return m_nTileHeight; }
    uint32_t GetTilesAcross() override { return m_nAcross; }
    uint32_t GetTilesDown() override { return m_nDown; }

    bool GetTile(CWriteAccessor& accessor, uint32_t nIndex, bool, uint16_t) override
    {
        m_Journal.Add("get " + std::to_string(nIndex));
        return Lookup(accessor, nIndex, true);
    }
    bool FindTile(CReadAccessor& accessor, uint32_t nIndex, bool, uint16_t) override
    {
        m_Journal.Add("find " + std::to_string(nIndex));
        return Lookup(accessor, nIndex, true);
    }
    // Never creates a tile, so only tiles that earlier lookups or Tile() made are found here.
    bool FindResidentTile(CReadAccessor& accessor, uint32_t nIndex, uint16_t) override
    {
        m_Journal.Add("resident " + std::to_string(nIndex));
        return Lookup(accessor, nIndex, false);
    }

    // Makes a tile resident with its rectangle in the grid.
    CFakeTile& Tile(uint32_t nIndex)
    {
        std::unique_ptr<CFakeTile>& pTile = m_Tiles[nIndex];
        if (!pTile) {
            pTile = std::make_unique<CFakeTile>(nIndex, m_Journal);
            // The index counts row by row. With 3 across and 10 by 8 tiles, index 4 is column 1,
            // row 1, rectangle (10,8)-(20,16).
            const int32_t x0 = static_cast<int32_t>(nIndex % m_nAcross) * m_nTileWidth;
            const int32_t y0 = static_cast<int32_t>(nIndex / m_nAcross) * m_nTileHeight;
            static_cast<CRect2D&>(*pTile) = CRect2D(x0, y0, x0 + m_nTileWidth, y0 + m_nTileHeight);
        }
        return *pTile;
    }

    // Returns the entries and empties the list; the hold peak is kept.
    std::vector<std::string> TakeJournal() { return std::exchange(m_Journal.entries, {}); }
    int MostHolds() const { return m_Journal.nMostHolds; }
    size_t ResidentCount() const { return m_Tiles.size(); }

    // Indices whose every lookup fails, even when the tile is already resident.
    std::set<uint32_t> m_Failing;

private:
    template <class Accessor>
    bool Lookup(Accessor& accessor, uint32_t nIndex, bool bCreate)
    {
        // A failing index wins over residency. Without creation, only indices already in m_Tiles
        // are found.
        if (m_Failing.count(nIndex) || (!bCreate && !m_Tiles.count(nIndex)))
            return false;
        accessor.Hold(&Tile(nIndex), &m_Journal);
        return true;
    }

    uint32_t m_nAcross, m_nDown;
    int32_t m_nTileWidth, m_nTileHeight;
    Journal m_Journal;
    std::map<uint32_t, std::unique_ptr<CFakeTile>> m_Tiles;
};

using Entries = std::vector<std::string>;

// Only the rectangle is set; the fake tiles ignore the buffer's contents.
CBuffer2D Destination(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    CBuffer2D buffer;
    static_cast<CRect2D&>(buffer) = CRect2D(x0, y0, x1, y1);
    return buffer;
}

TEST(NodeTiler2D_T, ReadVisitsEveryTouchedTileRowByRowHoldingOneAtATime)
{
    // Columns 1 and 2 (x 12 to 25) and rows 0 and 1 (y 3 to 12) give tiles 1, 2, 4 and 5.
    CFakeTiler tiler(3, 2, 10, 8);
    CBuffer2D destination = Destination(12, 3, 25, 12);
    EXPECT_TRUE(tiler.Read(1, &destination, 0));
    EXPECT_EQ(tiler.TakeJournal(),
              (Entries{"get 1", "read 1", "get 2", "read 2", "get 4", "read 4", "get 5", "read 5"}));
    // Each tile's accessor is released before the next lookup.
    EXPECT_EQ(tiler.MostHolds(), 1);
    EXPECT_NE(tiler.GetCurrentContext(), nullptr);
}

TEST(NodeTiler2D_T, ReadResultIsThatOfTheLastTile)
{
    struct Case {
        const char* what;
        CRect2D destination;
        std::set<uint32_t> failingLookups;
        std::set<uint32_t> failingReads;
        bool bResult;
        Entries journal;
    };
    // A failed lookup ends its row but not the walk, and a failed read does not stop later tiles.
    // Only the last visited tile's answer is returned.
    const Case cases[] = {
        {"last read fails", {12, 9, 25, 12}, {}, {5}, false, {"get 4", "read 4", "get 5", "read 5"}},
        {"earlier read fails", {12, 9, 25, 12}, {}, {4}, true, {"get 4", "read 4", "get 5", "read 5"}},
        {"lookup fails in the last row", {12, 0, 25, 12}, {4}, {}, false,
         {"get 1", "read 1", "get 2", "read 2", "get 4"}},
        {"lookup fails in the first row", {12, 0, 25, 12}, {1}, {}, true,
         {"get 1", "get 4", "read 4", "get 5", "read 5"}},
    };
    for (const Case& c : cases) {
        CFakeTiler tiler(3, 2, 10, 8);
        for (uint32_t nIndex : c.failingReads)
            tiler.Tile(nIndex).m_bAnswer = false;
        tiler.m_Failing = c.failingLookups;
        CBuffer2D destination = Destination(c.destination.m_nX0, c.destination.m_nY0, c.destination.m_nX1,
                                            c.destination.m_nY1);
        EXPECT_EQ(tiler.Read(1, &destination, 0), c.bResult) << c.what;
        EXPECT_EQ(tiler.TakeJournal(), c.journal) << c.what;
    }
}

TEST(NodeTiler2D_T, ReadsNothingForAnEmptyGridAZeroTileOrADestinationAboveOrLeft)
{
    struct Case {
        const char* what;
        uint32_t nAcross, nDown;
        int32_t nTileWidth, nTileHeight;
        CRect2D destination;
    };
    // Every case is refused before any lookup, including destinations starting at x or y of -1.
    const Case cases[] = {
        {"no tiles across", 0, 2, 10, 8, {0, 0, 5, 5}},
        {"no tiles down", 3, 0, 10, 8, {0, 0, 5, 5}},
        {"zero tile width", 3, 2, 0, 8, {0, 0, 5, 5}},
        {"zero tile height", 3, 2, 10, 0, {0, 0, 5, 5}},
        {"negative tile width", 3, 2, -10, 8, {0, 0, 5, 5}},
        {"above the first row", 3, 2, 10, 8, {0, -1, 5, 5}},
        {"left of the first column", 3, 2, 10, 8, {-1, 0, 5, 5}},
    };
    for (const Case& c : cases) {
        CFakeTiler tiler(c.nAcross, c.nDown, c.nTileWidth, c.nTileHeight);
        CBuffer2D destination = Destination(c.destination.m_nX0, c.destination.m_nY0, c.destination.m_nX1,
                                            c.destination.m_nY1);
        EXPECT_FALSE(tiler.Read(1, &destination, 0)) << c.what;
        EXPECT_EQ(tiler.TakeJournal(), Entries{}) << c.what;
    }
    CFakeTiler tiler(3, 2, 10, 8);
    EXPECT_FALSE(tiler.Read(1, nullptr, 0));
}

// Places right of or below the grid name no tile of it: they are never looked up, and end their row
// as a failed lookup would.
TEST(NodeTiler2D_T, ReadNeverLooksUpAPlaceOutsideTheGrid)
{
    CFakeTiler tiler(3, 2, 10, 8);
    // Columns 2 to 4 and rows 1 to 2 are asked for, but only tile 5 lies in the 3 by 2 grid.
    // Column 3 ends row 1 with false, and row 2 is never visited.
    CBuffer2D destination = Destination(25, 9, 45, 20);
    EXPECT_FALSE(tiler.Read(1, &destination, 0));
    EXPECT_EQ(tiler.TakeJournal(), (Entries{"get 5", "read 5"}));
    // Only tile 5 was created; no tile was made for a place outside the grid.
    EXPECT_EQ(tiler.ResidentCount(), 1u);
}

TEST(NodeTiler2D_T, OneTileGridReadsItsTileSharedWhenItHoldsTheDestination)
{
    CFakeTiler tiler(1, 1, 10, 8);
    CBuffer2D inside = Destination(2, 2, 10, 8);
    EXPECT_TRUE(tiler.Read(1, &inside, 0));
    // Inside the single tile, a shared lookup ("find") serves the read instead of a write lookup.
    EXPECT_EQ(tiler.TakeJournal(), (Entries{"find 0", "read 0"}));
    // A destination the tile does not hold takes the general road.
    CBuffer2D wider = Destination(2, 2, 12, 8);
    // x 10 to 12 lies past the tile, so the read ends false as a failed lookup would. The "find"
    // accessor is gone before "read 0", as the peak of 1 shows.
    EXPECT_FALSE(tiler.Read(1, &wider, 0));
    EXPECT_EQ(tiler.TakeJournal(), (Entries{"find 0", "get 0", "read 0"}));
    EXPECT_EQ(tiler.MostHolds(), 1);
}

TEST(NodeTiler2D_T, UnLinkVisitsResidentTilesOnlyAndAndsTheResults)
{
    CFakeTiler tiler(2, 2, 10, 8);
    CBuffer2D destination = Destination(0, 0, 5, 5);
    // Key 7 now has a context and tile 0 is resident; Tile(3) makes a second resident tile.
    ASSERT_TRUE(tiler.Read(7, &destination, 0));
    tiler.Tile(3);
    tiler.TakeJournal();
    ASSERT_NE(tiler.GetCurrentContext(), nullptr);
    EXPECT_TRUE(tiler.UnLink(7, 2));
    // The expected journal holds two passes over indices 0 to 3, and each pass unlinks only tiles
    // 0 and 3.
    EXPECT_EQ(tiler.TakeJournal(), (Entries{"resident 0", "unlink 0", "resident 1", "resident 2", "resident 3",
                                            "unlink 3", "resident 0", "unlink 0", "resident 1", "resident 2",
                                            "resident 3", "unlink 3"}));
    // Unlinking leaves the tiles resident in the fake list.
    EXPECT_EQ(tiler.ResidentCount(), 2u);
    EXPECT_EQ(tiler.GetCurrentContext(), nullptr);
    // The context for key 7 is dropped along with the current context.
    EXPECT_EQ(tiler.GetContext(7, false), nullptr);

    tiler.Tile(3).m_bAnswer = false;
    // One false unlink result makes the whole result false.
    EXPECT_FALSE(tiler.UnLink(7, 0));
}

TEST(NodeTiler2D_T, WriteLineGoesToEveryTileOfItsRow)
{
    CFakeTiler tiler(3, 2, 10, 8);
    CBuffer2D line = Destination(0, 9, 30, 10);
    EXPECT_TRUE(tiler.WriteLine(1, &line, 0));
    // Row 1 (y 9) across all three columns is written through shared lookups.
    EXPECT_EQ(tiler.TakeJournal(), (Entries{"find 3", "write 3", "find 4", "write 4", "find 5", "write 5"}));

    tiler.Tile(3).m_bAnswer = false;
    EXPECT_FALSE(tiler.WriteLine(1, &line, 0));
    tiler.TakeJournal();

    // Below the grid there is no tile to write to.
    CBuffer2D below = Destination(0, 16, 30, 17);
    // Row 2 has no tiles, so nothing is written and the result is still true.
    EXPECT_TRUE(tiler.WriteLine(1, &below, 0));
    EXPECT_EQ(tiler.TakeJournal(), Entries{});
    EXPECT_FALSE(tiler.WriteLine(1, nullptr, 0));

    CFakeTiler flat(3, 2, 10, 0);
    EXPECT_FALSE(flat.WriteLine(1, &line, 0));

    CFakeTiler single(1, 1, 10, 8);
    // The single tile gets the line through a shared lookup even though y 9 lies below its
    // rectangle (0,0)-(10,8).
    EXPECT_TRUE(single.WriteLine(1, &line, 0));
    EXPECT_EQ(single.TakeJournal(), (Entries{"find 0", "write 0"}));
    single.m_Failing = {0};
    // On the one-tile grid, a failed lookup still gives true.
    EXPECT_TRUE(single.WriteLine(1, &line, 0));
}

// The window arithmetic both tilers share, on grids that do not start at 0.
TEST(TileWindow, FloorAndCeilingFromTheTilersFirstTile)
{
    struct Case {
        CRect2D tiler;
        CRect2D destination;
        int64_t nTileWidth, nTileHeight;
        bool bFound;
        detail::TileWindow window;
    };
    // The expected windows are {first column, end column, first row, end row}, with the ends
    // exclusive. Case one: floor(12/10)=1 to ceil(25/10)=3, and floor(3/8)=0 to ceil(12/8)=2.
    const Case cases[] = {
        {{0, 0, 30, 16}, {12, 3, 25, 12}, 10, 8, true, {1, 3, 0, 2}},
        {{-15, -9, 30, 16}, {-15, -9, -4, -1}, 10, 8, true, {0, 2, 0, 2}},
        {{5, 0, 30, 16}, {5, 0, 10, 8}, 10, 8, true, {0, 1, 0, 1}},
        {{0, 0, 30, 16}, {-3, 0, 9, 8}, 10, 8, true, {1, 1, 0, 1}},  // left of the first column: none
        {{0, 8, 30, 16}, {0, 7, 9, 8}, 10, 8, false, {}},
        {{0, 0, 30, 16}, {0, 0, 9, 8}, 0, 8, false, {}},
        {{0, 0, 30, 16}, {0, 0, 9, 8}, 10, -1, false, {}},
    };
    for (const Case& c : cases) {
        detail::TileWindow window;
        // A destination above the first row, or a zero or negative tile size, finds no window. One
        // left of the first column still finds a window, with an empty column range.
        ASSERT_EQ(detail::FindTileWindow(c.tiler, c.destination, c.nTileWidth, c.nTileHeight, window), c.bFound);
        if (c.bFound) {
            EXPECT_EQ(window.nFirstColumn, c.window.nFirstColumn);
            EXPECT_EQ(window.nEndColumn, c.window.nEndColumn);
            EXPECT_EQ(window.nFirstRow, c.window.nFirstRow);
            EXPECT_EQ(window.nEndRow, c.window.nEndRow);
        }
    }
}

}  // namespace
}  // namespace QRX::SDK
