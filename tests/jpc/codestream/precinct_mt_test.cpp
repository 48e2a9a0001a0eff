// Precincts reading their packets from the code stream: every precinct of streams with several modes
// reads its headers and bodies and decodes its blocks through tier-1; layer counts read only what is
// new; large precincts are left to window reads, which decode the code blocks under the line ahead, in
// parallel; a small precinct decodes as one pool job per band.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/sub_band.h"
#include "tests/jpc/support/resolution_fixture.h"
#include "tests/jpc/support/small_precinct_cells.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Reads a precinct for a layer count and decodes every included block; false on the first failure.
bool ReadAndDecode(CPrecinct& precinct, int32_t nLayers, int& nBlocks)
{
    CPrecinct::Context* pContext = precinct.PrepareContext(SDK::CNode2D::NextContextKey(), nLayers);
    if (!precinct.Read(pContext, true, SDK::CELL_INT32))
        return false;
    for (uint32_t b = precinct.GetFirstBand(); b <= precinct.GetLastBand(); ++b) {
        CSubBand* pSubBand = precinct.GetSubBand(b);
        for (uint32_t n = 0; pSubBand != nullptr && n < pSubBand->GetCodeBlockCount(); ++n) {
            CCodeBlock* pBlock = pSubBand->GetCodeBlock(n);
            if (pBlock->IsEmpty() || pBlock->m_nPasses == 0)
                continue;
            bool bDecoded = false;
            if (pBlock->Decode(nullptr, nLayers, SDK::CELL_INT32, bDecoded, nullptr).Failed())
                return false;
            ++nBlocks;
        }
    }
    return true;
}

TEST(PrecinctRead, EveryPrecinctReadsAndDecodesItsBlocks)
{
    for (const char* name : {"j2k/conformance/p0_11.j2k", "j2k/conformance/c1_mono.j2c", "j2k/conformance/c2_mono.j2c",
                             "j2k/cs_lrcp_prec_r3.j2k", "j2k/cs_rpcl_prec_r3.j2k", "j2k/cs_m5.j2k", "j2k/cs_sop_eph.j2k",
                             "j2k/cs_tpL.j2k", "j2k/cs_irr_n4.j2k"}) {
        SCOPED_TRACE(name);
        auto pFixture = CResolutionFixture::FromFile(name);
        ASSERT_TRUE(pFixture->Ok());
        int nBlocks = 0;
        for (uint16_t c = 0; c < pFixture->Tile().m_vComponents.size(); ++c) {
            for (uint8_t r = 0; r <= pFixture->Component(c).GetLevels(); ++r) {
                CPrecinctMap& map = pFixture->Map(r, c);
                for (uint32_t y = 0; y < map.GetPrecinctsHigh(); ++y) {
                    for (uint32_t x = 0; x < map.GetPrecinctsWide(); ++x) {
                        CPrecinct* pPrecinct = map.GetPrecinct(x, y);
                        ASSERT_NE(pPrecinct, nullptr);
                        EXPECT_TRUE(ReadAndDecode(*pPrecinct, -1, nBlocks))
                            << "component " << c << " r " << int(r) << " precinct " << x << "," << y << ": "
                            << pPrecinct->GetParseError().GetCode();
                        EXPECT_EQ(pPrecinct->m_bHeaderReadDone.load(), CPrecinct::HeaderReadDoneStatusHeadersAndBodiesParsed);
                        pPrecinct->UnRef();
                    }
                }
            }
        }
        EXPECT_GT(nBlocks, 0);
    }
}

TEST(PrecinctRead, MoreLayersParseOnlyTheNewOnes)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_lrcp_r3.j2k");
    ASSERT_TRUE(pFixture->Ok());
    CPrecinct* pPrecinct = pFixture->Map(1).GetPrecinct(0, 0);
    ASSERT_NE(pPrecinct, nullptr);
    ASSERT_EQ(pPrecinct->GetPacketNrs().size(), 3u);
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    // No layer asked for: nothing is read. (Reading the tile's headers has parsed those of the
    // precinct already; its bodies are still to come.)
    const int32_t nStatus = pPrecinct->m_bHeaderReadDone.load();
    EXPECT_EQ(nStatus, CPrecinct::HeaderReadDoneStatusHeadersParsed);
    EXPECT_TRUE(pPrecinct->ReadPackets(pPrecinct->PrepareContext(nKey, 0)));
    EXPECT_EQ(pPrecinct->m_bHeaderReadDone.load(), nStatus);
    EXPECT_TRUE(pPrecinct->Read(pPrecinct->PrepareContext(nKey, 1), true, SDK::CELL_INT32));
    const CPacket* pFirst = pPrecinct->GetPacket(0);
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pPrecinct->GetPacket(1), nullptr);
    const uint64_t nFirstLength = pFirst->m_nLength;
    // A second read of no more layers does nothing; more layers read layers 1 and 2 only.
    EXPECT_TRUE(pPrecinct->Read(pPrecinct->PrepareContext(nKey, 1), true, SDK::CELL_INT32));
    EXPECT_TRUE(pPrecinct->Read(pPrecinct->PrepareContext(nKey, -1), true, SDK::CELL_INT32));
    EXPECT_EQ(pPrecinct->GetPacket(0), pFirst);
    EXPECT_EQ(pFirst->m_nLength, nFirstLength);
    EXPECT_NE(pPrecinct->GetPacket(2), nullptr);
    EXPECT_GE(pPrecinct->GetMemorySize(), CPrecinct::kMemoryCharge + 3 * (CPrecinct::kPacketCharge + 4));
    pPrecinct->UnRef();
}

TEST(PrecinctRead, OnlyPrecinctsUpTo4194304CellsAreDecodedWhole)
{
    struct SCase {
        uint32_t nHeight;
        uint8_t nPrecinctByte;
        bool bSmall;
    };
    for (const SCase& c : {SCase{1024, 0xAC, true}, SCase{2048, 0xBC, false}}) {
        SCOPED_TRACE(c.nHeight);
        auto pFixture = CResolutionFixture::FromBytes(PrecinctGridStream(4096, c.nHeight, c.nPrecinctByte));
        ASSERT_TRUE(pFixture->Ok());
        CPrecinct* pPrecinct = pFixture->Map(1).GetPrecinct(0, 0);
        ASSERT_NE(pPrecinct, nullptr);
        EXPECT_EQ(pPrecinct->GetWidth() * pPrecinct->GetHeight(), int64_t{4096} * c.nHeight);
        EXPECT_EQ(pPrecinct->IsSmall(), c.bSmall);
        pPrecinct->UnRef();
    }
}

// The component pool for the scope of a test, made here unless it exists already.
class CComponentPoolScope {
public:
    CComponentPoolScope() : m_bMine(CComponent::GetThreadPool() == nullptr) { CComponent::InitThreadPool(); }
    ~CComponentPoolScope()
    {
        if (m_bMine)
            CComponent::FreeThreadPool();
    }

private:
    bool m_bMine;
};

// A precinct's decode is one pool job per sub-band: the LL band at level 0, HL, LH and HH above.
TEST(PrecinctRead, DecodingQueuesOneJobPerSubBand)
{
    CComponentPoolScope pool;
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_lrcp_r3.j2k");
    ASSERT_TRUE(pFixture->Ok());
    for (uint8_t r = 0; r <= pFixture->Component(0).GetLevels(); ++r) {
        SCOPED_TRACE(int(r));
        CPrecinct* pPrecinct = pFixture->Map(r).GetPrecinct(0, 0);
        ASSERT_NE(dynamic_cast<CMTPrecinct*>(pPrecinct), nullptr);
        const uint64_t nBefore = JPC::detail::ComponentPoolJobsQueued();
        EXPECT_TRUE(pPrecinct->Read(pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1), true, SDK::CELL_INT32));
        EXPECT_EQ(JPC::detail::ComponentPoolJobsQueued() - nBefore, r == 0 ? 1u : 3u);
        pPrecinct->UnRef();
    }
}

// A line read of a large precinct decodes, in each of the level's bands, the code blocks of the block
// row under the line that meet its columns, and starts the next block row in the background; no other
// block is decoded. The next line of that block row finds them done and queues nothing.
TEST(PrecinctRead, ALargePrecinctDecodesTheBlocksUnderTheLineAhead)
{
    CComponentPoolScope pool;
    CSmallPrecinctCellsScope large(1024);
    struct SCase {
        int32_t nRow, nX0, nX1;  // the line, in HL band coordinates
        uint32_t nBlockRow, nColumn0, nColumn1;
    };
    // vw_n6: 200 x 150 with 16 x 16 blocks; its top level's bands are 100 x 75, 7 x 5 blocks.
    constexpr uint32_t kBlockRows = 5;
    for (const SCase& c : {SCase{20, 0, 100, 1, 0, 7}, SCase{50, 40, 60, 3, 2, 4}, SCase{74, 90, 100, 4, 5, 7}}) {
        SCOPED_TRACE(testing::Message() << "row " << c.nRow << ", columns " << c.nX0 << " to " << c.nX1);
        auto pFixture = CResolutionFixture::FromFile("j2k/vw_n6.j2k");
        ASSERT_TRUE(pFixture->Ok());
        CPrecinct* pPrecinct = pFixture->Map(5).GetPrecinct(0, 0);
        ASSERT_NE(dynamic_cast<CMTPrecinct*>(pPrecinct), nullptr);
        ASSERT_FALSE(pPrecinct->IsSmall());
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        auto readLine = [&](int32_t nRow) {
            SDK::CBuffer2D line;
            return line.Alloc(c.nX0, nRow, c.nX1, nRow + 1, SDK::CELL_INT32, 0) &&
                   pPrecinct->Read(nKey, &line, SUB_BAND_HL);
        };
        const uint64_t nHelpersBefore = JPC::detail::CodeBlockJobsQueued();
        ASSERT_TRUE(readLine(c.nRow));
        // Helpers for the line's own blocks start only on workers that are free at that moment, which
        // a busy machine may not have; the next block row's always start, where there is one.
        if (c.nBlockRow + 1 < kBlockRows) {
            EXPECT_GT(JPC::detail::CodeBlockJobsQueued(), nHelpersBefore);
        }
        auto expectDecoded = [&] {
            for (uint32_t b = SUB_BAND_HL; b <= SUB_BAND_HH; ++b) {
                CSubBand* pSubBand = pPrecinct->GetSubBand(b);
                ASSERT_EQ(pSubBand->m_nCodeBlocksAcross, 7u);
                for (uint32_t n = 0; n < pSubBand->GetCodeBlockCount(); ++n) {
                    CCodeBlock* pBlock = pSubBand->FindCodeBlock(n);
                    const uint32_t nColumn = n % 7, nBlockRow = n / 7;
                    const bool bColumns = nColumn >= c.nColumn0 && nColumn < c.nColumn1;
                    // The row below may be decoded or still on its way.
                    if (pBlock->m_nPasses != 0 && !(bColumns && nBlockRow == c.nBlockRow + 1)) {
                        EXPECT_EQ(pBlock->IsDecoded(-1), bColumns && nBlockRow == c.nBlockRow)
                            << "band " << b << ", block " << n;
                    }
                }
            }
        };
        expectDecoded();
        const uint64_t nHelpersAfter = JPC::detail::CodeBlockJobsQueued();
        // Another line of the same block row, inside the bands' 75 rows.
        const int32_t nNext = (c.nRow + 1) / 16 == c.nRow / 16 && c.nRow + 1 < 75 ? c.nRow + 1 : c.nRow - 1;
        ASSERT_TRUE(readLine(nNext));
        EXPECT_EQ(JPC::detail::CodeBlockJobsQueued(), nHelpersAfter);
        expectDecoded();
        pPrecinct->UnRef();
    }
}

TEST(PrecinctRead, ThreadsReadingOnePrecinctGetTheSameBlocks)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/cs_lrcp_prec_r3.j2k");
    ASSERT_TRUE(pFixture->Ok());
    constexpr int kThreads = 4;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (uint8_t r = 0; r <= pFixture->Component(0).GetLevels(); ++r) {
                CPrecinct* pPrecinct = pFixture->Map(r).GetPrecinct(0, 0);
                int nBlocks = 0;
                if (pPrecinct == nullptr || !ReadAndDecode(*pPrecinct, -1, nBlocks))
                    nFailures.fetch_add(1);
                if (pPrecinct != nullptr)
                    pPrecinct->UnRef();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nFailures.load(), 0);
}

}  // namespace
}  // namespace QRX::test
