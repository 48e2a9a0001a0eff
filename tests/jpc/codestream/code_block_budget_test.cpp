// Code blocks exist only where data needs them, and a code stream holds no more of them than its
// budget allows: a header declaring huge precincts behind a few bytes is refused with 87 instead of
// taking gigabytes (fuzz inputs took 4.6 to 15 GB before).

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/packet_list.h"
#include "jpc/codestream/precinct_access.h"
#include "jpc/pipeline/sub_band.h"
#include "tests/jpc/support/resolution_fixture.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;
using QRX::JPC::detail::CCodeBlockBudget;

int64_t StreamSize(CCodeStreamFile& file)
{
    return file.GetStream()->Size();
}

// Reads every precinct of every level of component 0; the number that read.
int ReadAllPrecincts(CResolutionFixture& fixture)
{
    int nRead = 0;
    for (uint8_t r = 0; r <= fixture.Component().GetLevels(); ++r) {
        CPrecinctMap& map = fixture.Map(r);
        for (uint32_t y = 0; y < map.GetPrecinctsHigh(); ++y) {
            for (uint32_t x = 0; x < map.GetPrecinctsWide(); ++x) {
                CPrecinct* pPrecinct = map.GetPrecinct(x, y);
                if (pPrecinct == nullptr)
                    continue;
                CPrecinct::Context* pContext = pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1);
                nRead += pPrecinct->Read(pContext, true, SDK::CELL_INT32) ? 1 : 0;
                pPrecinct->UnRef();
            }
        }
    }
    return nRead;
}

// The blocks that the made sub-bands of component 0 hold.
uint64_t MadeBlocks(CResolutionFixture& fixture)
{
    uint64_t nBlocks = 0;
    for (uint8_t r = 0; r <= fixture.Component().GetLevels(); ++r) {
        fixture.Map(r).ForEachPrecinct([&](CPrecinct& precinct) {
            for (uint32_t b = precinct.GetFirstBand(); b <= precinct.GetLastBand(); ++b) {
                const CSubBand* pSubBand = precinct.GetSubBand(b);
                if (pSubBand != nullptr && pSubBand->HasCodeBlocks())
                    nBlocks += pSubBand->GetCodeBlockCount();
            }
        });
    }
    return nBlocks;
}

TEST(CodeBlockBudget, BlocksAreMadeOnFirstUseAndCountedAgainstTheStream)
{
    // With PLT the tile's first parse reads no packet header, so no precinct has blocks yet.
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_plt.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CCodeStreamFile& file = pFixture->File();
    EXPECT_EQ(file.m_CodeBlockBudget.GetHeld(), 0u);
    CPrecinct* pPrecinct = pFixture->Map(0).GetPrecinct(0, 0);
    ASSERT_NE(pPrecinct, nullptr);
    CSubBand* pBand = pPrecinct->GetSubBand(pPrecinct->GetFirstBand());
    ASSERT_NE(pBand, nullptr);
    EXPECT_FALSE(pBand->HasCodeBlocks());
    EXPECT_EQ(pBand->FindCodeBlock(0), nullptr);
    pPrecinct->UnRef();

    EXPECT_GT(ReadAllPrecincts(*pFixture), 0);
    EXPECT_GT(file.m_CodeBlockBudget.GetHeld(), 0u);
    EXPECT_EQ(file.m_CodeBlockBudget.GetHeld(), MadeBlocks(*pFixture));
    EXPECT_LE(file.m_CodeBlockBudget.GetHeld(), CCodeBlockBudget::LimitFor(StreamSize(file)));

    // Purged precincts give their blocks back.
    for (uint8_t r = 0; r <= pFixture->Component().GetLevels(); ++r)
        (void)pFixture->Map(r).ClearPrecincts();
    EXPECT_EQ(file.m_CodeBlockBudget.GetHeld(), MadeBlocks(*pFixture));
}

TEST(CodeBlockBudget, PrecinctsBeyondTheBudgetAnswer87AndReadOnceItIsFree)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_plt.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CCodeStreamFile& file = pFixture->File();
    const int64_t nSize = StreamSize(file);
    const uint64_t nLimit = CCodeBlockBudget::LimitFor(nSize);
    // Someone else holds all but one block.
    const uint64_t nOthers = nLimit - 1 - file.m_CodeBlockBudget.GetHeld();
    ASSERT_TRUE(file.m_CodeBlockBudget.Take(nOthers, nSize));
    EXPECT_FALSE(file.m_CodeBlockBudget.Take(2, nSize));

    CPrecinct* pPrecinct = pFixture->Map(pFixture->Component().GetLevels()).GetPrecinct(0, 0);
    ASSERT_NE(pPrecinct, nullptr);
    CPrecinct::Context* pContext = pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1);
    EXPECT_FALSE(pPrecinct->Read(pContext, true, SDK::CELL_INT32));
    EXPECT_EQ(pPrecinct->GetParseError().GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_LE(file.m_CodeBlockBudget.GetHeld(), nLimit);
    pPrecinct->UnRef();

    // With the budget free again a fresh precinct reads.
    file.m_CodeBlockBudget.Give(nOthers);
    (void)pFixture->Map(pFixture->Component().GetLevels()).ClearPrecincts();
    EXPECT_GT(ReadAllPrecincts(*pFixture), 0);
    EXPECT_LE(file.m_CodeBlockBudget.GetHeld(), nLimit);
}

TEST(CodeBlockBudget, HostileGeometryStaysWithinTheBudget)
{
    // 2,935 bytes declaring precincts 32768 wide of 512 x 245 blocks each: reading its tile parts in
    // sequence took gigabytes.
    std::ifstream in(DataPath("j2k/hostile/huge_precincts.j2k"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    const auto nSize = static_cast<int64_t>(bytes.size());
    CCodeStreamFile file(false);
    ASSERT_FALSE(file.OpenBytes(std::move(bytes)).Failed());
    (void)file.ParseMainSOTs(file, *file.GetStream(), 0);
    EXPECT_GT(file.m_CodeBlockBudget.GetHeld(), 0u);
    EXPECT_LE(file.m_CodeBlockBudget.GetHeld(), CCodeBlockBudget::LimitFor(nSize));
}

std::vector<uint8_t> ReadHostileFixture(const std::string& name)
{
    std::ifstream in(DataPath("j2k/hostile/" + name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opens the bytes and takes tile 0, which walks its packet headers; null when any step fails.
CTilePartHeader* WalkFirstTile(CCodeStreamFile& file, std::vector<uint8_t> bytes)
{
    if (file.OpenBytes(std::move(bytes)).Failed() || !file.CreateTiles(&file, 0, 0xFFFFFFFFu) ||
        file.CalcTPOffsets(file, *file.GetStream()).Failed())
        return nullptr;
    return file.GetTile(0, true, true);
}

void ForEachTilePrecinct(CTilePartHeader& tile, const std::function<void(CPrecinct&)>& function)
{
    for (CComponent* pComponent : tile.m_vComponents) {
        for (CResolution* pResolution : pComponent->m_vResolutions) {
            if (pResolution != nullptr)
                pResolution->m_PrecinctMap.ForEachPrecinct(function);
        }
    }
}

// 356 bytes declaring a tile of 64 x 1310768 samples whose header walk met precincts without samples,
// whose packets take no bytes: it built about 550,000 precincts and took gigabytes. The walk now
// visits at most its position budget and stops there.
TEST(WalkBudget, AWalkOverEmptyPrecinctsStopsWithinItsPositionBudget)
{
    std::vector<uint8_t> bytes = ReadHostileFixture("empty_precinct_walk.j2k");
    ASSERT_FALSE(bytes.empty());
    const uint64_t nBudget = CPacketList::kPositionFloor + CPacketList::kPositionsPerByte * bytes.size();
    CCodeStreamFile file;
    CTilePartHeader* pTile = WalkFirstTile(file, std::move(bytes));
    ASSERT_NE(pTile, nullptr);
    uint64_t nPrecincts = 0;
    ForEachTilePrecinct(*pTile, [&](CPrecinct&) { ++nPrecincts; });
    EXPECT_GT(nPrecincts, 0u);
    EXPECT_LE(nPrecincts, nBudget);
    pTile->UnRef();
}

// 588 bytes announcing 16,387 layers, whose header walk creates tens of thousands of precincts: each
// took a packet number for every layer (64 kB), and the walk passed 2 GB. A precinct now stores
// numbers only up to the highest layer the walk numbered, and is charged only for those, so the
// walk's position budget bounds the memory too.
TEST(WalkBudget, AManyLayerWalkStoresOnlyTheLayersItNumbers)
{
    CCodeStreamFile file;
    CTilePartHeader* pTile = WalkFirstTile(file, ReadHostileFixture("many_layers_walk.j2k"));
    ASSERT_NE(pTile, nullptr);
    uint64_t nPrecincts = 0;
    ForEachTilePrecinct(*pTile, [&](CPrecinct& precinct) {
        ++nPrecincts;
        EXPECT_EQ(precinct.GetLayerCount(), 16387u);
        const size_t nStored = precinct.GetStoredPacketNrCount();
        EXPECT_LE(nStored, JPC::detail::GetRecordedLayers(precinct));
        EXPECT_LE(precinct.GetMemorySize(),
                  CPrecinct::kMemoryCharge + CPrecinct::kPacketNrCharge * nStored + 4 * CSubBand::kMemoryCharge);
    });
    EXPECT_GT(nPrecincts, 0u);
    pTile->UnRef();
}

}  // namespace
}  // namespace QRX::test
