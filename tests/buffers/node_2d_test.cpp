/*
 * Checks CNode2D, its per-key contexts and CNodeTiler2D on one thread, using the fake leaves, the
 * fake tiler and the capturing log sink. A reader links inputs under a context key; Read goes
 * through input 0, ReadInputs reads the listed inputs, and UnLink removes the key's contexts down
 * the graph. The tests pin each result, the log lines (level and location) and the error the node
 * keeps afterwards. The tiler cases fix which grid tiles a destination rectangle touches,
 * including negative coordinates, missing tiles and tile sizes below one.
 */
#include "buffers/node_2d.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/buffers/fake_nodes.h"
#include "tests/runtime/fresh_process.h"

namespace {

using namespace QRX::SDK;
using QRX::test::CFakeNode;
using QRX::test::CFakeTiler;
using QRX::test::CJournal;
using QRX::test::CLogCapture;
using Lines = std::vector<std::string>;

// Any fixed key works; kKey + 1 stands for a second reader where one is needed.
constexpr uint64_t kKey = 7;

bool EndsWith(const std::string& text, const std::string& end)
{
    // The size check comes first so that text.size() - end.size() cannot wrap around for a short
    // text.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(NodeContextKeys, TheFirstKeysOfAProcessAreOneAndTwo)
{
    // A fresh process is needed because the key counter is shared by the whole process and other
    // tests have already drawn from it.
    QRX::test::ExpectInFreshProcess(
        [] {
            const uint64_t nFirst = CNode2D::NextContextKey();
            const uint64_t nSecond = CNode2D::NextContextKey();
            return std::to_string(nFirst) + " " + std::to_string(nSecond);
        },
        "1 2");
}

TEST(Node, ANewNodeIsAnEmptyBufferWithoutErrorOrContexts)
{
    CNode2D node;
    EXPECT_TRUE(node.IsUnset());
    EXPECT_EQ(node.GetData(), nullptr);
    EXPECT_EQ(node.GetCellType(), CELL_INT16);
    EXPECT_EQ(node.GetCode(), QRX_ERROR_NONE);
    EXPECT_EQ(node.GetContext(kKey, false), nullptr);
    EXPECT_FALSE(node.WriteLine(kKey, nullptr, 0));
}

TEST(Node, GetContextCreatesOnlyWhenAsked)
{
    CNode2D node;
    EXPECT_EQ(node.GetContext(kKey, false), nullptr);
    EXPECT_EQ(node.GetContext(kKey, false), nullptr);
    CNode2D::Context* pContext = node.GetContext(kKey, true);
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->GetKey(), kKey);
    EXPECT_EQ(pContext->GetInputCount(), 0u);
    // Asking again returns the same context rather than making a new one, and a different key
    // still finds nothing.
    EXPECT_EQ(node.GetContext(kKey, false), pContext);
    EXPECT_EQ(node.GetContext(kKey + 1, false), nullptr);
}

TEST(Node, LinkingAgainReplacesTheNodesAndKeepsTheirCaches)
{
    CNode2D node, a, b, c;
    ASSERT_TRUE(node.Link(kKey, {&a, &b}));
    CNode2D::Context* pContext = node.GetContext(kKey, false);
    ASSERT_NE(pContext, nullptr);
    ASSERT_EQ(pContext->GetInputCount(), 2u);
    EXPECT_EQ(pContext->GetInput(0), &a);
    EXPECT_EQ(pContext->GetInput(1), &b);
    EXPECT_EQ(pContext->GetInput(2), nullptr);

    pContext->SetInputCacheSize(1, 1);
    uint32_t nIndex = 0;
    bool bFound = false;
    CBuffer2D* pCached = pContext->FindInputBuffer(1, nIndex, CRect2D(0, 0, 8, 8), bFound, CELL_UINT8, false);
    ASSERT_NE(pCached, nullptr);
    void* const pCells = pCached->GetData();

    // Linking again with one node replaces only input 0; input 1 keeps both its node and its
    // cache, so the cells at pCells are found again.
    ASSERT_TRUE(node.Link(kKey, {&c}));
    EXPECT_EQ(pContext->GetInputCount(), 2u);
    EXPECT_EQ(pContext->GetInput(0), &c);
    EXPECT_EQ(pContext->GetInput(1), &b);
    ASSERT_NE(pContext->GetInputBuffer(1, 0), nullptr);
    EXPECT_EQ(pContext->GetInputBuffer(1, 0)->GetData(), pCells);
    pContext->FindInputBuffer(1, nIndex, CRect2D(0, 0, 8, 8), bFound, CELL_UINT8, false);
    EXPECT_TRUE(bFound);

    // An empty list is refused, while AddInput appends after the two existing inputs, giving
    // three.
    EXPECT_FALSE(node.Link(kKey, {}));
    EXPECT_TRUE(node.AddInput(kKey, &a));
    EXPECT_EQ(pContext->GetInputCount(), 3u);
}

TEST(Node, ContextIndexesOutsideTheInputsFindNothing)
{
    CNode2D::Context context;
    // With only a null input set, the context reports no inputs, so cache lookups at input 0 find
    // nothing and FindInputBuffer resets nIndex to 0 and bFound to false.
    context.SetInput(0, nullptr);
    context.SetInputCacheSize(3, 2);
    EXPECT_EQ(context.GetInputBuffer(0, 0), nullptr);
    uint32_t nIndex = 4;
    bool bFound = true;
    EXPECT_EQ(context.FindInputBuffer(0, nIndex, CRect2D(0, 0, 1, 1), bFound, CELL_UINT8, false), nullptr);
    EXPECT_EQ(nIndex, 0u);
    EXPECT_FALSE(bFound);
    EXPECT_EQ(context.GetInputCount(), 0u);
}

TEST(Node, ReadGoesThroughInputZero)
{
    CJournal journal;
    CFakeNode input("in", &journal);
    CNode2D node;
    CBuffer2D destination;
    CLogCapture log;
    EXPECT_FALSE(node.Read(kKey, &destination, 0));  // no inputs yet: false, nothing logged
    EXPECT_EQ(log.Take(), Lines{});

    ASSERT_TRUE(node.Link(kKey, {&input}));
    EXPECT_TRUE(node.Read(kKey, &destination, 1));
    EXPECT_EQ(input.LastDestination(), &destination);
    // The component reaches the input unchanged, as "in:1" shows.
    EXPECT_EQ(journal.Take(), Lines{"in:1"});
    EXPECT_EQ(log.Take(), Lines{});
    EXPECT_EQ(node.GetCode(), QRX_ERROR_NONE);
}

TEST(Node, AFailedReadCarriesTheInputsErrorWithTheNodesContext)
{
    CFakeNode input("in", nullptr);
    input.AnswerReads(false);
    CNode2D node;
    ASSERT_TRUE(node.Link(kKey, {&input}));
    CBuffer2D destination;
    CLogCapture log;
    EXPECT_FALSE(node.Read(kKey, &destination, 2));
    // The failure is logged at level 10000, and the node's message puts the input's text first,
    // then a line naming its own location, the input number and the component.
    EXPECT_EQ(log.Take(), Lines{"10000 CNode2D::Read bRet == false"});
    EXPECT_EQ(node.GetCode(), QRX_ERROR_FILE_READ_WRITE);
    const std::string message = node.GetMessage().ToUtf8();
    EXPECT_EQ(message, "fake failure\r\nFrom location QRX::SDK::CNode2D::Read : Read node failed.  Input == 0; "
                       "iComponent == 2");
    EXPECT_TRUE(EndsWith(message, "Read node failed.  Input == 0; iComponent == 2"));

    // GetInputError hands back input 0's own error, without the node's added context.
    const QRX::CError inputError = node.GetInputError(kKey);
    EXPECT_EQ(inputError.GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(inputError.GetMessage().ToUtf8(), std::string("fake failure"));
}

TEST(Node, ANullInputZeroIsLoggedAndAnsweredTrue)
{
    CNode2D node;
    // A null input 0 is logged at level 30000, yet Read still answers true.
    ASSERT_TRUE(node.Link(kKey, {nullptr}));
    CBuffer2D destination;
    CLogCapture log;
    EXPECT_TRUE(node.Read(kKey, &destination, 0));
    EXPECT_EQ(log.Take(), Lines{"30000 CNode2D::Read pNode2D == NULL"});
}

TEST(Node, GetInputErrorWithoutAnInputIsAnInvalidParameter)
{
    CNode2D node;
    const QRX::CError error = node.GetInputError(kKey);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(error.GetMessage().Length(), 0u);
    EXPECT_STREQ(error.GetLocation(), "");
}

TEST(Node, ReadInputsAnswersTheLastPairAndKeepsTheFailedInputsError)
{
    CJournal journal;
    CFakeNode in0("in0", &journal), in1("in1", &journal), in2("in2", &journal);
    in1.AnswerReads(false);
    CNode2D node;
    ASSERT_TRUE(node.Link(kKey, {&in0, &in1, &in2}));
    CBuffer2D b0, b1, b2;

    EXPECT_FALSE(node.ReadInputs(kKey, {}));
    // All three pairs are read even though in1 fails; the answer is that of the last pair (in2,
    // true) while the node keeps in1's error.
    EXPECT_TRUE(node.ReadInputs(kKey, {{0, &b0}, {1, &b1}, {2, &b2}}));
    EXPECT_EQ(journal.Take(), (Lines{"in0:0", "in1:1", "in2:2"}));
    EXPECT_EQ(in1.LastDestination(), &b1);
    EXPECT_EQ(node.GetCode(), QRX_ERROR_FILE_READ_WRITE);
    EXPECT_EQ(node.GetMessage().ToUtf8(), std::string("fake failure"));

    // Pairs are read in the order given, so {2, 1} ends on the failing in1; in {0, 9} input 0 is
    // read and the missing input 9 makes the last pair, and the call, fail.
    EXPECT_FALSE(node.ReadInputs(kKey, {{2, &b2}, {1, &b1}}));
    EXPECT_FALSE(node.ReadInputs(kKey, {{0, &b0}, {9, &b1}}));  // no input 9: that pair fails
    EXPECT_EQ(journal.Take(), (Lines{"in2:2", "in1:1", "in0:0"}));
}

TEST(Node, UnLinkRemovesTheContextsOfHealthyInputsOnly)
{
    CJournal journal;
    CFakeNode healthy("healthy", &journal), failed("failed", &journal), below("below", &journal);
    CNode2D top;
    ASSERT_TRUE(top.Link(kKey, {&healthy, &failed}));
    ASSERT_TRUE(healthy.Link(kKey, {&below}));
    ASSERT_TRUE(failed.AddInput(kKey, &below));
    ASSERT_NE(below.GetContext(kKey, true), nullptr);
    ASSERT_NE(top.GetContext(kKey + 1, true), nullptr);  // another reader
    // With an error set on it, failed is skipped by UnLink, so its context survives while below is
    // reached through healthy.
    failed.Set(QRX_ERROR_FILE_READ_WRITE, "test");

    EXPECT_TRUE(top.UnLink(kKey, 0));
    EXPECT_EQ(journal.Take(), (Lines{"healthy:unlink", "below:unlink"}));
    EXPECT_EQ(top.GetContext(kKey, false), nullptr);
    EXPECT_EQ(healthy.GetContext(kKey, false), nullptr);
    EXPECT_EQ(below.GetContext(kKey, false), nullptr);
    EXPECT_NE(failed.GetContext(kKey, false), nullptr);
    EXPECT_NE(top.GetContext(kKey + 1, false), nullptr);
}

TEST(Node, UnLinkReleasesTheCachedBuffers)
{
    // The counter is shared by every buffer, so the test compares against the value it had before.
    const uint64_t nBefore = CBuffer2D::GetMemoryCounter()->Get();
    CNode2D node, input;
    ASSERT_TRUE(node.Link(kKey, {&input}));
    CNode2D::Context* pContext = node.GetContext(kKey, false);
    pContext->SetInputCacheSize(0, 2);
    uint32_t nIndex = 0;
    bool bFound = false;
    ASSERT_NE(pContext->FindInputBuffer(0, nIndex, CRect2D(0, 0, 32, 32), bFound, CELL_IEEE4, false)->GetData(),
              nullptr);
    EXPECT_GT(CBuffer2D::GetMemoryCounter()->Get(), nBefore);
    EXPECT_TRUE(node.UnLink(kKey, 0));
    // Returning exactly to the starting count shows UnLink freed the cached input buffer.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nBefore);
}

TEST(NodeContexts, RemoveOfAMissingKeyChangesNothing)
{
    CNode2D::Contexts contexts;
    auto pFirst = std::make_unique<CNode2D::Context>();
    CNode2D::Context* const pKept = pFirst.get();
    ASSERT_TRUE(contexts.Add(1, std::move(pFirst)));
    ASSERT_TRUE(contexts.Add(2, std::make_unique<CNode2D::Context>()));
    ASSERT_TRUE(contexts.Add(3, std::make_unique<CNode2D::Context>()));
    contexts.Remove(9);
    EXPECT_EQ(contexts.Find(1), pKept);
    contexts.Remove(2);
    EXPECT_EQ(contexts.Find(2), nullptr);
    EXPECT_EQ(contexts.Find(1), pKept);
    EXPECT_NE(contexts.Find(3), nullptr);
}

// A node whose contexts are of its own class, or cannot be made at all.
class COwnContextNode : public CNode2D {
public:
    // GetContext builds contexts through NewContext, so an override decides the context's class.
    struct SOwnContext : Context {
        int nOwnState = 5;
    };
    bool bFailCreation = false;
    std::unique_ptr<Context> NewContext() override
    {
        if (bFailCreation)
            return nullptr;
        return std::make_unique<SOwnContext>();
    }
};

TEST(Node, NewContextMakesTheNodesOwnContexts)
{
    COwnContextNode node;
    auto* pContext = dynamic_cast<COwnContextNode::SOwnContext*>(node.GetContext(kKey, true));
    ASSERT_NE(pContext, nullptr);
    EXPECT_EQ(pContext->nOwnState, 5);
    EXPECT_EQ(pContext->GetKey(), kKey);
}

TEST(Node, AContextThatCannotBeMadeIsLogged)
{
    COwnContextNode node;
    node.bFailCreation = true;
    CBuffer2D destination;
    CLogCapture log;
    // With no context to be had, Read answers true and ReadInputs false, both logged; Link and
    // AddInput fail without logging, UnLink still answers true, and GetInputError gives an invalid
    // parameter.
    EXPECT_TRUE(node.Read(kKey, &destination, 0));
    EXPECT_FALSE(node.ReadInputs(kKey, {{0, &destination}}));
    EXPECT_FALSE(node.Link(kKey, {&node}));
    EXPECT_FALSE(node.AddInput(kKey, &node));
    EXPECT_TRUE(node.UnLink(kKey, 1));
    EXPECT_EQ(node.GetInputError(kKey).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(log.Take(), (Lines{"10000 CNode2D::Read pCtx == NULL", "30000 CNode2D::ReadInputs pCtx = NULL"}));
}

TEST(Node, AssigningABufferTakesItsCellsOver)
{
    CBuffer2D cells(4, 4, CELL_UINT8, 0);
    void* const pCells = cells.GetData();
    CNode2D node;
    // Assignment takes the buffer's cells over, leaving the source marked only as wrapped;
    // assigning node to node then moves ownership on again.
    node = cells;
    EXPECT_EQ(node.GetData(), pCells);
    EXPECT_TRUE(node.OwnsCells());
    EXPECT_EQ(cells.GetFlags(), CBuffer2D::kFlagWrapped);
    CNode2D other;
    other = node;
    EXPECT_TRUE(other.OwnsCells());
    EXPECT_FALSE(node.OwnsCells());
}

// ---- the tiler ----

struct STilerRead {
    const char* pName;
    CRect2D destination;
    Lines reads;
    bool bResult;
};

TEST(NodeTiler, ReadVisitsTheTilesTheDestinationTouches)
{
    // 3 x 2 tiles of 64 x 64 at the origin; tile 2 answers false, the others true.
    const STilerRead cases[] = {
        {"two tiles of the first row", {70, 10, 130, 20}, {"tile1:0", "tile2:0"}, false},
        {"one tile", {70, 10, 100, 20}, {"tile1:0"}, true},
        {"a block of four", {10, 10, 100, 100}, {"tile0:0", "tile1:0", "tile3:0", "tile4:0"}, true},
        {"on the tile edges", {64, 64, 128, 128}, {"tile4:0"}, true},
        {"above the first row", {10, -5, 20, 20}, {}, false},
        {"left of the first column", {-5, 10, 20, 20}, {}, false},
    };
    // Each case gets a fresh tiler and journal, so reads from earlier cases cannot leak in.
    for (const STilerRead& c : cases) {
        SCOPED_TRACE(c.pName);
        CJournal journal;
        CFakeTiler tiler(0, 0, 3, 2, 64, 64, &journal);
        tiler.Tile(2).AnswerReads(false);
        CBuffer2D destination;
        destination.Attach(c.destination, CELL_UINT8, nullptr, 0, 0);
        // For {70, 10, 130, 20}: 70 / 64 = 1 and 129 / 64 = 2 give tiles 1 and 2 of row 0, and the
        // failing tile 2 makes the result false; the edge case {64, 64, 128, 128} touches only
        // column 1, row 1, index 1 * 3 + 1 = 4, since right and bottom are excluded.
        EXPECT_EQ(tiler.Read(kKey, &destination, 0), c.bResult);
        EXPECT_EQ(journal.Take(), c.reads);
        // Read leaves the kKey context as the tiler's current context.
        EXPECT_EQ(tiler.GetCurrentContext(), tiler.GetContext(kKey, false));
    }
}

TEST(NodeTiler, NegativeCoordinatesUseFloorDivision)
{
    // Tiles of 64 from x = -128 and y = -128: the tiler's own origin lies inside its first tile.
    const STilerRead cases[] = {
        {"across the first two columns", {-70, -100, -60, -90}, {"tile0:0", "tile1:0"}, true},
        {"inside the middle tile", {-60, -60, -10, -10}, {"tile4:0"}, true},
        {"third column, last two rows", {5, -20, 10, 1}, {"tile5:0", "tile8:0"}, true},
        {"above the first row", {-70, -129, -60, -60}, {}, false},
    };
    for (const STilerRead& c : cases) {
        SCOPED_TRACE(c.pName);
        CJournal journal;
        // With the origin at -100 the grid starts at floor(-100 / 64) * 64 = -128, so columns and
        // rows span -128..-64, -64..0 and 0..64; {5, -20, 10, 1} therefore hits column 2 in rows 1
        // and 2, tiles 5 and 8, and y = -129 is above the grid.
        CFakeTiler tiler(-100, -100, 3, 3, 64, 64, &journal);
        CBuffer2D destination;
        destination.Attach(c.destination, CELL_UINT8, nullptr, 0, 0);
        EXPECT_EQ(tiler.Read(kKey, &destination, 0), c.bResult);
        EXPECT_EQ(journal.Take(), c.reads);
    }
}

TEST(NodeTiler, AMissingTileEndsItsRowAndCountsAsFalse)
{
    CJournal journal;
    CBuffer2D destination;
    destination.Attach(CRect2D(0, 0, 128, 128), CELL_UINT8, nullptr, 0, 0);
    {
        CFakeTiler tiler(0, 0, 2, 2, 64, 64, &journal);
        tiler.SetMissing(0);
        CLogCapture log;
        // Missing tile 0 is logged at level 30000 and ends row 0, so tile 1 is skipped too; row 1
        // then reads, and tile 3's true decides.
        EXPECT_TRUE(tiler.Read(kKey, &destination, 0));  // the last tile read decides
        EXPECT_EQ(journal.Take(), (Lines{"tile2:0", "tile3:0"}));
        EXPECT_EQ(log.Take(), Lines{"30000 CNodeTiler2D::Read pNode == NULL"});
    }
    {
        CFakeTiler tiler(0, 0, 2, 2, 64, 64, &journal);
        tiler.SetMissing(3);
        // With tile 3 missing, tiles 0 to 2 are read but the call answers false.
        EXPECT_FALSE(tiler.Read(kKey, &destination, 0));
        EXPECT_EQ(journal.Take(), (Lines{"tile0:0", "tile1:0", "tile2:0"}));
    }
}

TEST(NodeTiler, OneTileThatDoesNotContainTheDestinationTakesTheGeneralPath)
{
    CJournal journal;
    CFakeTiler tiler(0, 0, 1, 1, 64, 64, &journal);
    // The first destination lies inside the shrunken tile, so GetTile is asked once; the second,
    // at x 40 to 50, lies beyond x1 = 32, so the tile is fetched once to test it and again on the
    // grid walk, and read only that second time.
    tiler.Tile(0).m_nX1 = 32;  // the tile node covers less than its place in the grid
    CBuffer2D destination;
    destination.Attach(CRect2D(10, 10, 20, 20), CELL_UINT8, nullptr, 0, 0);
    EXPECT_TRUE(tiler.Read(kKey, &destination, 3));
    EXPECT_EQ(tiler.TakeTileComponents(), std::vector<uint16_t>{3});  // the one-tile path only
    destination.Attach(CRect2D(40, 10, 50, 20), CELL_UINT8, nullptr, 0, 0);
    tiler.Tile(0).AnswerReads(false);
    EXPECT_FALSE(tiler.Read(kKey, &destination, 3));
    EXPECT_EQ(tiler.TakeTileComponents(), (std::vector<uint16_t>{3, 3}));  // the test, then the grid
    EXPECT_EQ(journal.Take(), (Lines{"tile0:3", "tile0:3"}));
}

TEST(NodeTiler, NoTilesOrATileSizeBelowOneReadsNothing)
{
    struct {
        uint32_t nX, nY;
        int32_t nWidth, nHeight;
    } const cases[] = {{0, 2, 64, 64}, {2, 0, 64, 64}, {2, 2, 0, 64}, {2, 2, 64, 0}, {2, 2, -64, 64}, {2, 2, 64, -1}};
    for (const auto& c : cases) {
        CJournal journal;
        CFakeTiler tiler(0, 0, c.nX, c.nY, c.nWidth, c.nHeight, &journal);
        CBuffer2D destination;
        destination.Attach(CRect2D(0, 0, 10, 10), CELL_UINT8, nullptr, 0, 0);
        // With no tiles, or a width or height below one, Read reads no tile and answers false;
        // WriteLine is checked only for a height below one.
        EXPECT_FALSE(tiler.Read(kKey, &destination, 0));
        EXPECT_EQ(journal.Take(), Lines{});
        CBuffer2D line;
        line.Attach(CRect2D(0, 5, 10, 6), CELL_UINT8, nullptr, 0, 0);
        if (c.nHeight <= 0) {
            EXPECT_FALSE(tiler.WriteLine(kKey, &line, 0));
            EXPECT_EQ(journal.Take(), Lines{});
        }
    }
}

TEST(NodeTiler, WriteLineGoesToEveryTileOfItsRow)
{
    CJournal journal;
    CFakeTiler tiler(0, -30, 3, 2, 64, 64, &journal);  // a negative y0 counts as 0
    CBuffer2D line;
    line.Attach(CRect2D(0, 70, 192, 71), CELL_UINT8, nullptr, 0, 0);
    // The line at y = 70 falls in row 1 (70 / 64 = 1), so tiles 3, 4 and 5 are written; GetTile is
    // asked for component 0 while the tiles receive component 5.
    EXPECT_TRUE(tiler.WriteLine(kKey, &line, 5));
    EXPECT_EQ(journal.Take(), (Lines{"tile3:write5", "tile4:write5", "tile5:write5"}));
    EXPECT_EQ(tiler.TakeTileComponents(), (std::vector<uint16_t>{0, 0, 0}));
    tiler.Tile(4).AnswerReads(false);
    // A failing tile 4 does not stop tile 5 from being written, but the call answers false.
    EXPECT_FALSE(tiler.WriteLine(kKey, &line, 5));
    EXPECT_EQ(journal.Take(), (Lines{"tile3:write5", "tile4:write5", "tile5:write5"}));

    CFakeTiler single(0, 0, 1, 1, 64, 64, &journal);
    EXPECT_TRUE(single.WriteLine(kKey, &line, 2));
    EXPECT_EQ(journal.Take(), Lines{"tile0:write2"});
}

TEST(NodeTiler, UnLinkVisitsEveryTileOfEveryComponentAndForgetsTheContext)
{
    CJournal journal;
    CFakeTiler tiler(0, 0, 2, 1, 64, 64, &journal);
    CBuffer2D destination;
    destination.Attach(CRect2D(0, 0, 10, 10), CELL_UINT8, nullptr, 0, 0);
    ASSERT_TRUE(tiler.Read(kKey, &destination, 0));
    ASSERT_NE(tiler.GetCurrentContext(), nullptr);
    journal.Take();
    tiler.TakeTileComponents();
    // With 2 components, every tile is visited for component 0 and then 1, and both the kKey
    // context and the current context are dropped.
    EXPECT_TRUE(tiler.UnLink(kKey, 2));
    EXPECT_EQ(tiler.TakeTileComponents(), (std::vector<uint16_t>{0, 0, 1, 1}));
    EXPECT_EQ(journal.Take(), (Lines{"tile0:unlink", "tile1:unlink", "tile0:unlink", "tile1:unlink"}));
    EXPECT_EQ(tiler.GetContext(kKey, false), nullptr);
    EXPECT_EQ(tiler.GetCurrentContext(), nullptr);
}

}  // namespace
