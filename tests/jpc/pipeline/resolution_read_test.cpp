// The resolution's band-line and row reads at their edges, the component's linking and sample
// replication, and which precincts a view region touches and what the traversal does to them.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/resolution_fixture.h"
#include "tests/support/fake_packet_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

constexpr int32_t kUntouched = 0x5A5A5A5A;

// A one-row INT32 buffer on band or level coordinates, filled with a value that no read writes.
SDK::CBuffer2D Line(int32_t x0, int32_t x1, int32_t y)
{
    SDK::CBuffer2D line(x0, y, x1, y + 1, SDK::CELL_INT32, 0);
    for (int32_t x = x0; x < x1; ++x)
        *reinterpret_cast<int32_t*>(line.CellAt(x, y)) = kUntouched;
    return line;
}

int32_t At(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    return *reinterpret_cast<const int32_t*>(buffer.CellAt(x, y));
}

struct SBandLineCase {
    const char* pName;
    uint16_t nBand;
    int32_t x0, x1, y;
    int32_t nUntouchedTo;  // cells before it keep their value
    int32_t nZeroFrom;     // cells from here on are zero (x1: none)
};

TEST(ResolutionBandLine, EdgesOfTheGridLeaveTheHeadAndZeroTheRest)
{
    // Level 1 of p0_01: each band is 16 x 16, in one precinct.
    auto pFixture = CResolutionFixture::FromFile("j2k/conformance/p0_01.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CResolution& resolution = pFixture->Resolution(1);
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    const SBandLineCase cases[] = {
        {"zero width", 1, 5, 5, 3, 5, 5},
        {"above every precinct row", 3, 0, 16, -1, 0, 0},
        {"below every precinct row", 2, 0, 16, 16, 0, 0},
        {"tail past the last column", 1, 10, 22, 5, 10, 16},
        {"head left of column 0", 3, -6, 12, 7, 0, 12},
        {"both", 2, -3, 19, 15, 0, 16},
    };
    for (const SBandLineCase& c : cases) {
        SCOPED_TRACE(c.pName);
        SDK::CBuffer2D inside = Line(0, 16, c.y);
        if (c.y >= 0 && c.y < 16) {
            ASSERT_TRUE(resolution.ReadSubBandLineMT(nKey, &inside, c.nBand));
        }
        SDK::CBuffer2D line = Line(c.x0, c.x1, c.y);
        EXPECT_TRUE(resolution.ReadSubBandLineMT(nKey, &line, c.nBand));
        for (int32_t x = c.x0; x < c.x1; ++x) {
            if (x < c.nUntouchedTo)
                EXPECT_EQ(At(line, x, c.y), kUntouched) << x;
            else if (x >= c.nZeroFrom)
                EXPECT_EQ(At(line, x, c.y), 0) << x;
            else
                EXPECT_EQ(At(line, x, c.y), At(inside, x, c.y)) << x;
        }
    }
    (void)resolution.UnLink(nKey, 1);
}

// One component of a fixture with its chain linked for a key at a level.
class CLinkedComponent {
public:
    CLinkedComponent(const char* pFixture, int32_t nLevel, int32_t xf = 1, int32_t yf = 1)
        : m_pFixture(CResolutionFixture::FromFile(pFixture)), m_nLevel(nLevel)
    {
        EXPECT_TRUE(m_pFixture->Ok());
        (void)Component().CreateResolutions(nLevel);
        EXPECT_TRUE(Component().LinkPyramid(m_nKey, nLevel, xf, yf));
    }
    ~CLinkedComponent() { (void)Component().UnLink(m_nKey, 1); }

    CComponent& Component() { return m_pFixture->Component(0); }
    CResolution& Level() { return *Component().GetResolutionObject(static_cast<uint32_t>(m_nLevel)); }
    uint64_t Key() const { return m_nKey; }

private:
    std::unique_ptr<CResolutionFixture> m_pFixture;
    int32_t m_nLevel;
    uint64_t m_nKey = SDK::CNode2D::NextContextKey();
};

TEST(ResolutionRead, RowsAndColumnsOutsideTheLevel)
{
    // p0_01 at level 0 is 16 x 16, at level 2 64 x 64: rows below repeat the last row, columns to
    // the right are zero, at the LL level and through the synthesis alike.
    for (int32_t nLevel : {0, 2}) {
        SCOPED_TRACE(nLevel);
        CLinkedComponent linked("j2k/conformance/p0_01.j2k", nLevel);
        const int32_t w = linked.Level().m_nX1 - linked.Level().m_nX0, h = linked.Level().m_nY1 - linked.Level().m_nY0;
        SDK::CBuffer2D inside(0, 0, w, h, SDK::CELL_INT32, 0);
        ASSERT_TRUE(linked.Component().Read(linked.Key(), &inside, 0));
        SDK::CBuffer2D over(0, h - 2, w + 3, h + 3, SDK::CELL_INT32, 0);
        ASSERT_TRUE(linked.Component().Read(linked.Key(), &over, 0));
        for (int32_t y = h - 2; y < h + 3; ++y) {
            for (int32_t x = 0; x < w + 3; ++x)
                EXPECT_EQ(At(over, x, y), x < w ? At(inside, x, std::min(y, h - 1)) : 0) << x << "," << y;
        }
    }
}

// What a level holds beyond its own 928 bytes and its precincts: the rows of its views' syntheses.
uint64_t SynthesisBytes(const CResolution& level)
{
    const uint64_t nPrecincts = level.m_PrecinctMap.GetPrecinctCount() > 0 ? level.m_PrecinctMap.GetMemorySize() : 0;
    return level.GetMemorySize() - CResolution::kMemoryCharge - nPrecincts;
}

TEST(ResolutionRead, TheMemoryEstimateCountsTheSynthesisRowsOfEveryView)
{
    // Level 2 of p0_01 is 64 wide: a view's synthesis holds a window of several rows of that width.
    CLinkedComponent linked("j2k/conformance/p0_01.j2k", 2);
    EXPECT_EQ(SynthesisBytes(linked.Level()), 0u);
    const int32_t w = linked.Level().m_nX1 - linked.Level().m_nX0;
    SDK::CBuffer2D rows(0, 0, w, 3, SDK::CELL_INT32, 0);
    ASSERT_TRUE(linked.Component().Read(linked.Key(), &rows, 0));
    const uint64_t nOneView = SynthesisBytes(linked.Level());
    EXPECT_GE(nOneView, 4u * w * sizeof(int32_t));
    // A second view holds its own rows; unlinking it gives them back.
    const uint64_t nOther = SDK::CNode2D::NextContextKey();
    ASSERT_TRUE(linked.Component().LinkPyramid(nOther, 2, 1, 1));
    ASSERT_TRUE(linked.Component().Read(nOther, &rows, 0));
    EXPECT_EQ(SynthesisBytes(linked.Level()), 2 * nOneView);
    (void)linked.Component().UnLink(nOther, 1);
    EXPECT_EQ(SynthesisBytes(linked.Level()), nOneView);
    (void)linked.Component().UnLink(linked.Key(), 1);
    EXPECT_EQ(SynthesisBytes(linked.Level()), 0u);
}

TEST(ResolutionRead, AMissingLevelFailsTheReadWithOutOfMemory)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/conformance/p0_01.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CComponent& component = pFixture->Component(0);
    (void)component.CreateResolutions(2);
    // Level 1 could not be made: level 2 links alone, and its LL lines cannot be had.
    delete component.m_vResolutions[1];
    component.m_vResolutions[1] = nullptr;
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    EXPECT_TRUE(component.LinkPyramid(nKey, 2, 1, 1));
    SDK::CBuffer2D row(0, 0, 8, 1, SDK::CELL_INT32, 0);
    EXPECT_FALSE(component.Read(nKey, &row, 0));
    EXPECT_EQ(component.GetCode(), QRX_ERROR_OUT_OF_MEMORY);
    (void)component.UnLink(nKey, 1);
    // The level asked for is missing itself.
    delete component.m_vResolutions[2];
    component.m_vResolutions[2] = nullptr;
    const uint64_t nOther = SDK::CNode2D::NextContextKey();
    EXPECT_FALSE(component.LinkPyramid(nOther, 2, 1, 1));
    EXPECT_FALSE(component.Read(nOther, &row, 0));
    EXPECT_EQ(component.GetCode(), QRX_ERROR_OUT_OF_MEMORY);
    (void)component.UnLink(nOther, 1);
}

struct SReplicationCase {
    const char* pName;
    int32_t xf, yf;
    SDK::CellType eType;
    int32_t y;  // the destination row
};

TEST(ComponentRead, SubSampledComponentsRepeatEachSample)
{
    const SReplicationCase cases[] = {
        {"2 x 2", 2, 2, SDK::CELL_INT32, 5},
        {"1 x 2", 1, 2, SDK::CELL_INT32, 4},
        {"1 x 2, next row", 1, 2, SDK::CELL_INT32, 5},
        {"3 x 1 in 16 bits", 3, 1, SDK::CELL_INT16, 7},
        {"2 x 2 in 64 bits", 2, 2, SDK::CELL_INT64, 9},
        {"2 x 2 in single precision", 2, 2, SDK::CELL_IEEE4, 3},
    };
    const auto cell = [](const SDK::CBuffer2D& buffer, int32_t x, int32_t y) {
        return buffer.GetCellType() == SDK::CELL_IEEE4 ? double(CellAt<float>(buffer, x, y))
                                                       : double(IntegerCellAt(buffer, x, y));
    };
    for (const SReplicationCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CLinkedComponent plain("j2k/conformance/p0_01.j2k", 3);
        SDK::CBuffer2D whole(0, 0, 128, 128, c.eType, 0);
        ASSERT_TRUE(plain.Component().Read(plain.Key(), &whole, 0));
        CLinkedComponent sampled("j2k/conformance/p0_01.j2k", 3, c.xf, c.yf);
        SDK::CBuffer2D row(0, c.y, 24, c.y + 1, c.eType, 0);
        ASSERT_TRUE(sampled.Component().Read(sampled.Key(), &row, 0));
        for (int32_t x = 0; x < 24; ++x)
            EXPECT_EQ(cell(row, x, 0), cell(whole, x / c.xf, c.y / c.yf)) << x;
        EXPECT_FALSE(row.HasNodeFlag());
    }
    // Other cell types are not replicated: the destination keeps what it held.
    CLinkedComponent sampled("j2k/conformance/p0_01.j2k", 3, 2, 2);
    SDK::CBuffer2D bytes(0, 5, 16, 6, SDK::CELL_UINT8, 0);
    std::memset(bytes.GetData(), 0xA5, 16);
    (void)sampled.Component().Read(sampled.Key(), &bytes, 0);
    for (int32_t x = 0; x < 16; ++x)
        EXPECT_EQ(static_cast<const uint8_t*>(bytes.GetData())[x], 0xA5) << x;
}

TEST(ComponentPurge, ClearingStopsAtTheFirstLevelInUse)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/conformance/p0_14.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CComponent& component = pFixture->Component(0);
    ASSERT_EQ(component.GetLevels(), 5);
    (void)component.CreateResolutions(5);
    CPrecinct* pInUse = nullptr;
    for (uint8_t r = 0; r <= 5; ++r) {
        CPrecinct* pPrecinct = pFixture->Map(r).GetPrecinct(0, 0);
        ASSERT_NE(pPrecinct, nullptr);
        if (r == 3)
            pInUse = pPrecinct;
        else
            pPrecinct->UnRef();
    }
    EXPECT_TRUE(component.ClearPrecincts(2));
    EXPECT_EQ(pFixture->Map(5).GetPrecinctCount(), 0u);
    EXPECT_EQ(pFixture->Map(4).GetPrecinctCount(), 0u);
    EXPECT_GT(pFixture->Map(3).GetPrecinctCount(), 0u);
    EXPECT_GT(pFixture->Map(2).GetPrecinctCount(), 0u);  // not tried
    pInUse->UnRef();
    // Nothing in use: every level from 2 up is cleared or had nothing to clear.
    EXPECT_TRUE(component.ClearPrecincts(2));
    EXPECT_EQ(pFixture->Map(3).GetPrecinctCount(), 0u);
    EXPECT_EQ(pFixture->Map(2).GetPrecinctCount(), 0u);
    EXPECT_GT(pFixture->Map(1).GetPrecinctCount(), 0u);
}

struct STouchCase {
    const char* pName;
    int32_t x0, x1, y0, y1;
    uint32_t nExpected;  // precincts created
};

TEST(PrecinctTraversal, ARegionTouchesTheColumnsAndRowsItMeets)
{
    // Level 1 of the 1024 x 256 grid: in the HH band precinct column c spans 16c to 16c + 16.
    const STouchCase cases[] = {
        {"one sample", 0, 0, 0, 0, 1},
        {"ends one sample before column 1", 0, 14, 0, 0, 1},
        {"ends at column 1's start minus one", 0, 15, 0, 0, 2},
        {"starts two past column 0's end", 17, 17, 0, 0, 2},
        {"starts three past column 0's end", 18, 18, 0, 0, 1},
        {"rows reach one sample less: one past row 0's end", 0, 0, 16, 16, 2},
        {"two past row 0's end", 0, 0, 17, 17, 1},
        {"columns 2 to 4", 33, 70, 0, 0, 3},
    };
    for (const STouchCase& c : cases) {
        SCOPED_TRACE(c.pName);
        auto pFixture = CResolutionFixture::FromBytes(PrecinctGridStream());
        ASSERT_TRUE(pFixture->Ok());
        CResolution& resolution = pFixture->Resolution(1);
        resolution.m_PrecinctMap.DeleteAllPrecincts(true);
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        uint32_t nPackets = 0, nPresent = 0;
        pFixture->File().m_nMemoryLevel = 0;  // precincts may be created
        EXPECT_TRUE(resolution.TraversePrecincts(nKey, TRAVERSE_CREATE | TRAVERSE_PREPARE | TRAVERSE_COUNT, c.x0, c.y0,
                                                 c.x1, c.y1, nPackets, nPresent, 1));
        EXPECT_EQ(resolution.m_PrecinctMap.GetPrecinctCount(), c.nExpected);
        EXPECT_EQ(nPackets, c.nExpected);  // one layer each
        EXPECT_EQ(nPresent, nPackets);
        EXPECT_EQ(resolution.GetResolutionContext(nKey)->m_nLayers, 1);
        EXPECT_TRUE(resolution.TraversePrecincts(nKey, TRAVERSE_UNLINK, c.x0, c.y0, c.x1, c.y1, nPackets, nPresent, 1));
        resolution.m_PrecinctMap.ForEachPrecinct([](CPrecinct& precinct) { EXPECT_EQ(precinct.GetRefCount(), 0); });
        // A region turned inside out reaches no level of the pyramid.
        resolution.m_PrecinctMap.DeleteAllPrecincts(true);
        pFixture->Component(0).TraversePyramid(nKey, 1, TRAVERSE_CREATE | TRAVERSE_PREPARE, 5, 0, 4, 0, 0, 0, nPackets,
                                               nPresent, -1);
        EXPECT_EQ(resolution.m_PrecinctMap.GetPrecinctCount(), 0u);
    }
}

TEST(PrecinctTraversal, OnAStreamedInputCancelAndUnlinkRespectOtherHolders)
{
    std::vector<uint8_t> bytes = ReadDataFile("j2k/cs_lrcp_prec_r3.j2k");
    CFakePacketStream stream;
    ASSERT_FALSE(stream.OpenBuffer(bytes.data(), uint32_t(bytes.size()), false, false, CWideText(u"packets")).Failed());
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenStream(stream).Failed());
    CTilePartHeader* pTile = file.GetTile(0, true, true);
    ASSERT_NE(pTile, nullptr);
    CComponent& component = *pTile->m_vComponents[0];
    (void)component.CreateResolutions(component.GetLevels());
    const int32_t nTop = component.GetLevels();
    const auto traverse = [&](uint64_t nKey, uint32_t nFlags) {
        uint32_t nPackets = 0, nPresent = 0;
        component.TraversePyramid(nKey, nTop, nFlags, 0, 0, 63, 47, 0, 0, nPackets, nPresent, -1);
        return nPackets;
    };
    const auto refs = [&]() {
        std::vector<int32_t> counts;
        for (CResolution* pResolution : component.m_vResolutions)
            pResolution->m_PrecinctMap.ForEachPrecinct([&](CPrecinct& p) { counts.push_back(p.GetRefCount()); });
        return counts;
    };
    const uint64_t nViewA = SDK::CNode2D::NextContextKey(), nViewB = SDK::CNode2D::NextContextKey();
    // A view sets up on a streamed input (3), counts (8) and requests (16): nothing is present yet.
    EXPECT_EQ(traverse(nViewA, TRAVERSE_CREATE | TRAVERSE_PREPARE), 0u);
    const uint32_t nPackets = traverse(nViewA, TRAVERSE_COUNT);
    EXPECT_GT(nPackets, 0u);
    traverse(nViewA, TRAVERSE_REQUEST);
    const std::vector<uint32_t> requested = stream.RequestCalls();
    EXPECT_EQ(requested.size(), nPackets);
    EXPECT_EQ(stream.Queue().size(), nPackets);
    // Counting again sees the packets the stream has handed over, and only those.
    stream.SetPacketStatus(requested.front(), SDK::PacketIOStream::kStatusReceived);
    stream.SetPacketStatus(requested.back(), SDK::PacketIOStream::kStatusReceived);
    uint32_t nCounted = 0, nPresent = 0;
    component.TraversePyramid(nViewA, nTop, TRAVERSE_COUNT, 0, 0, 63, 47, 0, 0, nCounted, nPresent, -1);
    EXPECT_EQ(nCounted, nPackets);
    EXPECT_EQ(nPresent, 2u);
    // A second holder: cancelling view A keeps the requests, and only A's references go.
    traverse(nViewB, TRAVERSE_CREATE | TRAVERSE_PREPARE);
    traverse(nViewA, TRAVERSE_CANCEL | TRAVERSE_UNLINK);
    EXPECT_TRUE(stream.CancelCalls().empty());
    for (int32_t n : refs())
        EXPECT_EQ(n, 1);
    // View B alone: reference count 2 during the visit, so its requests are cancelled.
    traverse(nViewB, TRAVERSE_CANCEL | TRAVERSE_UNLINK);
    EXPECT_EQ(stream.CancelCalls().size(), nPackets);
    EXPECT_TRUE(stream.Queue().empty());
    for (int32_t n : refs())
        EXPECT_EQ(n, 0);
    pTile->UnRef();
}

}  // namespace
}  // namespace QRX::test
