// First packet numbers computed by several threads at once: one thread computes a resolution's number
// and difference tables while the others wait for them, and a tile's list of packet positions is
// made once; every thread gets the walk's numbers.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "jpc/codestream/packet_calculators.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/numbering_stream.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Both components and all their levels are given the same precinct byte. The image is offset by 3
// and 5 inside one 48 x 48 tile with two layers.
SNumberingSpec Spec(uint8_t nOrder, uint8_t nPrecincts, std::vector<SNumberingChange> changes = {})
{
    SNumberingSpec spec;
    spec.nXOsiz = 3;
    spec.nYOsiz = 5;
    spec.nXsiz = spec.nYsiz = spec.nXTsiz = spec.nYTsiz = 48;
    spec.components = {SNumberingComponent{1, 1, 2, {nPrecincts, nPrecincts, nPrecincts}},
                       SNumberingComponent{2, 2, 1, {nPrecincts, nPrecincts}}};
    spec.nLayers = 2;
    spec.nOrder = nOrder;
    spec.changes = std::move(changes);
    return spec;
}

TEST(PacketNumberingThreads, ThreadsShareOneComputation)
{
    const SNumberingSpec specs[] = {
        Spec(PROGRESSION_PCRL, 0x22),
        Spec(PROGRESSION_CPRL, 0xF2),
        Spec(PROGRESSION_CPRL, 0x21),
        Spec(PROGRESSION_RPCL, 0x11),
        Spec(PROGRESSION_LRCP, 0x22, {{0, 1, 1, 2, 2, PROGRESSION_RLCP}, {0, 0, 2, 3, 2, PROGRESSION_CPRL}}),
    };
    for (const SNumberingSpec& spec : specs) {
        SCOPED_TRACE(testing::Message() << "order " << int(spec.nOrder) << ", changes " << spec.changes.size());
        // The expected numbers come from a walk over a separate file, so the tables in the file
        // the threads share are still unbuilt when the threads start.
        CNumberingFile reference(spec);
        ASSERT_TRUE(reference.IsOpen());
        CVisitRecorder walk(false);
        ASSERT_TRUE(walk.Walk(reference.Tile(0), 8));

        CNumberingFile file(spec);
        ASSERT_TRUE(file.IsOpen());
        CTilePartHeader* pTile = file.Tile(0);
        ASSERT_NE(pTile, nullptr);
        std::vector<CResolution*> resolutions;
        for (CComponent* pComponent : pTile->m_vComponents) {
            for (uint32_t r = 0; r <= pComponent->GetLevels(); ++r)
                resolutions.push_back(pComponent->GetResolutionObject(r));
        }
        // When progression changes are given, the calculator uses the order of the first change;
        // otherwise it uses the spec's own order.
        const int32_t nOrder = spec.changes.empty() ? spec.nOrder : spec.changes[0].nOrder;
        std::atomic<int32_t> nWrong{0};
        std::vector<std::thread> threads;
        for (int k = 0; k < 4; ++k) {
            threads.emplace_back([&, k] {
                // Each thread takes the resolutions in its own order, the highest levels first for some.
                for (size_t i = 0; i < resolutions.size(); ++i) {
                    // Odd k take the resolutions from the last one back, so two threads start at
                    // each end and meet over resolutions whose tables are not yet built.
                    CResolution* pResolution = resolutions[k % 2 ? resolutions.size() - 1 - i : i];
                    const uint16_t c = pResolution->GetComponent()->GetComponentIndex();
                    auto pCalculator = CPrecinctMap::ICProgressionOrderPacketCalculator::Create(nOrder);
                    if (!pCalculator->Init(&pResolution->m_PrecinctMap))
                        ++nWrong;
                    for (uint32_t py = 0; py < pResolution->m_nPrecinctsHigh; ++py) {
                        for (uint32_t px = 0; px < pResolution->m_nPrecinctsWide; ++px) {
                            // The walk's number for the precinct's first packet, keyed by
                            // component, level, precinct position and layer 0.
                            const uint32_t nExpected = walk.m_Numbers.at({c, pResolution->GetLevel(), px, py, 0});
                            int32_t nTable = -1;
                            std::vector<uint32_t> numbers;
                            // The resolution's own first number and the calculator's first number
                            // must both match the walk. Failures are counted in an atomic and
                            // checked only after the join.
                            if (!pResolution->GetPrecinctFirstPacketNr(px, py, nTable) || nTable != int32_t(nExpected) ||
                                !pCalculator->GetPacketNumbers(px, py, numbers) || numbers.empty() ||
                                numbers[0] != nExpected)
                                ++nWrong;
                        }
                    }
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(nWrong.load(), 0);
        for (CResolution* pResolution : resolutions) {
            // Once all threads are done, every resolution has a first packet number and no
            // difference table is still marked as building.
            EXPECT_GE(pResolution->m_nFirstPacketNr.load(), 0);
            EXPECT_NE(pResolution->m_nColumnOffsetsStatus.load(), DIFFERENCE_TABLE_BUILDING);
        }
    }
}

}  // namespace
}  // namespace QRX::test
