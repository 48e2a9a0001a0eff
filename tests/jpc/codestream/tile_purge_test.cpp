// The tile's three memory purges through direct calls: what each frees, what it keeps, when it
// refuses, and that everything freed is read again to the same result.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/plt_marker.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Opens the named fixture under the j2k data directory, makes its tiles and records every tile
// part's offset. The ASSERTs return only from this helper, so a caller keeps running after a
// failure and relies on its own null checks on the tile that follows.
void Open(CCodeStreamFile& file, const std::string& name)
{
    ASSERT_FALSE(file.OpenFile(DataPath("j2k/" + name)).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
}

// A parsed tile whose later tile parts have all been read.
CTilePartHeader* FullyReadTile(CCodeStreamFile& file, uint32_t nTile)
{
    // The later tile parts are read only after GetTile hands back the tile; a failure at either
    // step gives null, which every caller checks with ASSERT_NE before going on.
    CTilePartHeader* pTile = file.GetTile(int32_t(nTile), true, false);
    if (pTile == nullptr || file.ParseSOTs_MemoryWise_OneTile(file, *file.GetStream(), nTile, 0xFFFFFFFFu).Failed())
        return nullptr;
    return pTile;
}

SDK::CRect2D RectOf(const CTilePartHeader& tile)
{
    return SDK::CRect2D(tile.m_nX0, tile.m_nY0, tile.m_nX1, tile.m_nY1);
}

std::vector<uint32_t> PacketLengthsOfTile(CCodeStreamFile& file, CTilePartHeader& tile)
{
    std::vector<uint32_t> lengths;
    // A tile's packets carry consecutive numbers from its first packet, so packet i of the tile is
    // looked up by that first number plus i. The vector is the fingerprint that is compared before
    // and after a purge.
    const uint32_t nFirst = uint32_t(tile.GetTileFirstPacketNr());
    for (int32_t i = 0; i < tile.GetNumPackets(); ++i)
        lengths.push_back(file.GetPacketLength(nFirst + uint32_t(i)));
    return lengths;
}

// The same purge is run on two fixtures and on two tile indices, so the rebuild is not checked
// only on tile 0.
TEST(TilePurge, ClearMainTilePartOnlyWithoutReferencesAndTheTileIsRebuilt)
{
    struct SCase {
        const char* pName;
        uint32_t nTile;
    };
    for (const SCase& c : {SCase{"cs_tpR_plt.j2k", 0}, SCase{"cs_tiles_off.j2k", 1}}) {
        SCOPED_TRACE(c.pName);
        CCodeStreamFile file;
        Open(file, c.pName);
        CTilePartHeader* pTile = FullyReadTile(file, c.nTile);
        ASSERT_NE(pTile, nullptr);
        const SDK::CRect2D rect = RectOf(*pTile);
        const size_t nComponents = pTile->m_vComponents.size();
        const std::vector<uint32_t> lengths = PacketLengthsOfTile(file, *pTile);
        // The per-level packet counts and packets per step are kept until the purge.
        const int32_t nToTop = pTile->GetNumPacketsToLevel(1);
        (void)pTile->CalcPacketsPerStep();
        // Copied before the purge, because the purge empties m_vPacketSteps and the rebuilt tile
        // must give back the same steps.
        const std::vector<int32_t> steps = pTile->m_vPacketSteps;
        ASSERT_FALSE(pTile->m_vPacketsToLevel.empty());

        // With a true last argument GetTile returns the same tile and takes a reference, which is
        // why the reference count is above zero here and is exactly 1 after the rebuild further
        // down.
        ASSERT_EQ(file.GetTile(int32_t(c.nTile), true, true), pTile);
        const int32_t nRefs = pTile->GetRefCount();
        ASSERT_GT(nRefs, 0);
        // While any reference is held the purge refuses and the tile stays parsed with its
        // components.
        EXPECT_FALSE(pTile->ClearMainTilePart());
        EXPECT_TRUE(pTile->IsParsed());
        EXPECT_TRUE(pTile->HasComponents());

        // Every reference is dropped one by one, down to zero, so that the purge is allowed.
        for (int32_t i = 0; i < nRefs; ++i)
            (void)pTile->UnRef();
        ASSERT_EQ(pTile->GetRefCount(), 0);
        EXPECT_TRUE(pTile->ClearMainTilePart());
        EXPECT_FALSE(pTile->IsParsed());
        EXPECT_EQ(pTile->GetParseState(), 0);
        EXPECT_FALSE(pTile->IsBeingPurged());
        // The component slots stay in place and only their contents go: the vector keeps its size
        // while HasComponents turns false. The tile index and the tile window survive, so the tile
        // can be built again.
        EXPECT_EQ(pTile->m_vComponents.size(), nComponents);
        EXPECT_FALSE(pTile->HasComponents());
        EXPECT_TRUE(pTile->m_TileParts.empty());
        EXPECT_EQ(pTile->m_nLastTilePartRead.load(), -1);
        EXPECT_EQ(pTile->GetTileIndex(), c.nTile);
        EXPECT_TRUE(pTile->m_vPacketsToLevel.empty());
        EXPECT_TRUE(pTile->m_vPacketSteps.empty());
        // Not parsed: nothing left to purge.
        EXPECT_FALSE(pTile->ClearMainTilePart());

        // Asking for the tile again rebuilds it from the stream, and the window, the packet
        // lengths, the per-level counts and the steps must all match the values taken before the
        // purge.
        ASSERT_EQ(file.GetTile(int32_t(c.nTile), true, true), pTile);
        EXPECT_EQ(pTile->GetRefCount(), 1);
        EXPECT_TRUE(pTile->IsParsed());
        EXPECT_EQ(pTile->GetParseState(), 2);
        EXPECT_TRUE(pTile->HasComponents());
        EXPECT_TRUE(RectOf(*pTile).SameRect(rect));
        EXPECT_EQ(PacketLengthsOfTile(file, *pTile), lengths);
        EXPECT_EQ(pTile->GetNumPacketsToLevel(1), nToTop);
        (void)pTile->CalcPacketsPerStep();
        EXPECT_EQ(pTile->m_vPacketSteps, steps);
    }
}

// Later tile parts that start at the given packets, each with one PLT segment of 2,000 packets.
void ReplaceLaterTileParts(CTilePartHeader& tile, const std::vector<uint32_t>& firsts)
{
    // Stands in for the tile's later tile parts. Each part gets one valid PLT of 2,000 lengths and
    // starts at the given packet, so packets firsts[i] through firsts[i] + 1999 belong to part i.
    // For {2000, 4000, 6000} this gives three parts, a last-read index of 3 and a running count of
    // 8,000.
    tile.m_TileParts.clear();
    for (uint32_t nFirst : firsts) {
        auto pTilePart = std::make_unique<CTilePartHeaderBase>(tile.GetCodeStream());
        CPLTMarker plt;
        plt.m_bValid = true;
        plt.m_nNumLengths = 2000;
        pTilePart->AddPLT(plt);
        pTilePart->m_nFirstPacketNr = nFirst;
        tile.m_TileParts.push_back(std::move(pTilePart));
    }
    tile.m_nLastTilePartRead = int16_t(firsts.size());
    tile.m_bAllTilePartsRead = 1;
    // The running count ends where the last part's 2,000 packets end. It is 0 when there are no
    // parts.
    tile.m_nRunningPacketCount = firsts.empty() ? 0 : firsts.back() + 2000;
}

std::vector<uint32_t> FirstPacketsOfLaterTileParts(const CTilePartHeader& tile)
{
    std::vector<uint32_t> firsts;
    for (const auto& pTilePart : tile.m_TileParts)
        firsts.push_back(pTilePart->m_nFirstPacketNr);
    return firsts;
}

TEST(TilePurge, ClearTilePartsKeepsTheTilePartsUpToThePacketInUse)
{
    CCodeStreamFile file;
    Open(file, "cs_tpR_plt.j2k");
    CTilePartHeader* pTile = FullyReadTile(file, 0);
    ASSERT_NE(pTile, nullptr);
    ReplaceLaterTileParts(*pTile, {2000, 4000, 6000});
    // Packet 5,000 falls in the part that covers 4,000 to 5,999. Only the part from 6,000 may go,
    // which leaves two parts, a last-read index of 2, the all-read flag cleared and a running
    // count of 4,000 + 2,000 = 6,000.
    pTile->m_nInUsePacketNr = 5000;

    EXPECT_TRUE(pTile->ClearTilePartsAndPLTs());
    EXPECT_EQ(FirstPacketsOfLaterTileParts(*pTile), (std::vector<uint32_t>{2000, 4000}));
    EXPECT_EQ(pTile->m_nLastTilePartRead.load(), 2);
    EXPECT_EQ(pTile->m_bAllTilePartsRead.load(), 0);
    EXPECT_EQ(pTile->m_nRunningPacketCount, 6000u);
    // The tile part that starts at 4,000 holds the packet in use: nothing more goes.
    EXPECT_FALSE(pTile->ClearTilePartsAndPLTs());
    EXPECT_EQ(FirstPacketsOfLaterTileParts(*pTile), (std::vector<uint32_t>{2000, 4000}));

    // A reader of later tile parts holds them all.
    pTile->m_nInUsePacketNr = 0;
    // An open reader of other tile parts blocks the purge even with no packet in use. Once it is
    // released, every later part goes and the last-read index drops to -1.
    pTile->Ref_OtherTPAccess();
    EXPECT_FALSE(pTile->ClearTilePartsAndPLTs());
    EXPECT_EQ(pTile->m_TileParts.size(), 2u);
    pTile->UnRef_OtherTPAccess();
    EXPECT_TRUE(pTile->ClearTilePartsAndPLTs());
    EXPECT_TRUE(pTile->m_TileParts.empty());
    EXPECT_EQ(pTile->m_nLastTilePartRead.load(), -1);
    EXPECT_FALSE(pTile->ClearTilePartsAndPLTs());
}

TEST(TilePurge, DeletedTilePartsAreReadAgainToTheSamePackets)
{
    CCodeStreamFile file;
    Open(file, "cs_tpR_plt.j2k");
    CTilePartHeader* pTile = FullyReadTile(file, 0);
    ASSERT_NE(pTile, nullptr);
    ASSERT_FALSE(pTile->m_TileParts.empty());
    const std::vector<uint32_t> lengths = PacketLengthsOfTile(file, *pTile);
    const size_t nPackedHeaders = pTile->m_vPPT.size();

    EXPECT_TRUE(pTile->ClearTilePartsAndPLTs());
    EXPECT_TRUE(pTile->m_TileParts.empty());
    EXPECT_EQ(pTile->m_nLastTilePartRead.load(), -1);
    EXPECT_EQ(PacketLengthsOfTile(file, *pTile), lengths);
    // The re-read must not add the packed packet headers a second time, so their count stays the
    // same.
    EXPECT_EQ(pTile->m_vPPT.size(), nPackedHeaders);
}

// True when any PLT segment of this tile part still holds its length array.
bool HasLengths(CTilePartHeaderBase& tilePart)
{
    for (CPLTMarker& plt : tilePart.m_vPLT) {
        if (plt.GetLengths() != nullptr)
            return true;
    }
    return false;
}

TEST(TilePurge, SynthesisedLengthsStayUnlessForced)
{
    for (bool bForce : {false, true}) {
        SCOPED_TRACE(bForce ? "forced" : "not forced");
        CCodeStreamFile file;
        Open(file, "cs_tpR_plt.j2k");
        CTilePartHeader* pTile = FullyReadTile(file, 0);
        ASSERT_NE(pTile, nullptr);
        const std::vector<uint32_t> lengths = PacketLengthsOfTile(file, *pTile);
        ASSERT_TRUE(HasLengths(*pTile));
        ASSERT_FALSE(pTile->m_TileParts.empty());
        // Marks the lengths as synthesised, which without force keeps the tile's own PLT lengths
        // while those of the later tile parts are freed.
        pTile->m_bLengthsSynthesised = 1;

        EXPECT_TRUE(pTile->FreePLTsLength(bForce));
        // The tile's own lengths stay only when the call is not forced. The later parts lose
        // theirs in both cases.
        EXPECT_EQ(HasLengths(*pTile), !bForce);
        for (const auto& pTilePart : pTile->m_TileParts)
            EXPECT_FALSE(HasLengths(*pTilePart));
        // Nothing left to free the second time, unless the synthesised lengths may go too.
        EXPECT_EQ(pTile->FreePLTsLength(true), !bForce);
        // The flag is cleared before the lengths are asked for again, so the freed lengths are
        // read back and must equal the ones taken at the start.
        pTile->m_bLengthsSynthesised = 0;
        EXPECT_EQ(PacketLengthsOfTile(file, *pTile), lengths);
    }
}

TEST(TilePurge, FreePLTsLengthRefusesWhileLaterTilePartsAreRead)
{
    CCodeStreamFile file;
    Open(file, "cs_tpR_plt.j2k");
    CTilePartHeader* pTile = FullyReadTile(file, 0);
    ASSERT_NE(pTile, nullptr);
    (void)PacketLengthsOfTile(file, *pTile);
    pTile->Ref_OtherTPAccess();
    // Even a forced free is refused while later tile parts are being read, and the lengths stay.
    EXPECT_FALSE(pTile->FreePLTsLength(true));
    EXPECT_TRUE(HasLengths(*pTile));
    pTile->UnRef_OtherTPAccess();
    EXPECT_TRUE(pTile->FreePLTsLength(true));
    EXPECT_FALSE(HasLengths(*pTile));
}

// Without packet lengths, the tile's header walk reads each tile part's headers when that tile part is
// read, against the code-block state that the earlier layers left in the precincts. Precinct purges
// between two tile parts keep those precincts, so the later layers' lengths equal the PLT twin's.
TEST(TilePurge, PrecinctPurgesBetweenTilePartsKeepTheHeaderWalksState)
{
    struct SPurge {
        const char* pName;
        bool (*purge)(CComponent&);
    };
    const SPurge purges[] = {
        {"unused", [](CComponent& c) { return c.PurgeUnusedPrecincts(); }},
        {"clear", [](CComponent& c) { return c.ClearPrecincts(0); }},
        {"least recently used", [](CComponent& c) {
             // Purges every resolution from the highest down. The purge call comes first in the
             // `||`, so it is never skipped once bAny is true.
             bool bAny = false;
             for (int32_t r = int32_t(c.m_vResolutions.size()) - 1; r >= 0; --r)
                 bAny = c.PurgeLRUPrecincts(r) || bAny;
             return bAny;
         }},
    };
    // The PLT twin of the same image gives the packet lengths that the header walk must reproduce.
    CCodeStreamFile twin;
    Open(twin, "cs_tpR_plt.j2k");
    CTilePartHeader* pTwinTile = FullyReadTile(twin, 0);
    ASSERT_NE(pTwinTile, nullptr);
    const std::vector<uint32_t> lengths = PacketLengthsOfTile(twin, *pTwinTile);
    for (const SPurge& purge : purges) {
        SCOPED_TRACE(purge.pName);
        CCodeStreamFile file;
        // This fixture has no PLT, so its lengths come from the header walk, which is still open
        // because no later tile part has been read.
        Open(file, "cs_tpR.j2k");
        CTilePartHeader* pTile = file.GetTile(0, true, false);
        ASSERT_NE(pTile, nullptr);
        ASSERT_TRUE(pTile->m_TileParts.empty());
        ASSERT_TRUE(pTile->IsHeaderWalkOpen());
        // The purge runs before any length is asked for, that is, between the reads of the tile
        // parts. Its result is ignored because it may purge nothing.
        for (CComponent* pComponent : pTile->m_vComponents)
            (void)purge.purge(*pComponent);
        EXPECT_EQ(PacketLengthsOfTile(file, *pTile), lengths);
        EXPECT_FALSE(pTile->IsHeaderWalkOpen());
        // With the walk at its end, nothing keeps the precincts any more.
        bool bPurged = false;
        for (CComponent* pComponent : pTile->m_vComponents)
            bPurged = purge.purge(*pComponent) || bPurged;
        EXPECT_TRUE(bPurged);
    }
}

}  // namespace
}  // namespace QRX::test
