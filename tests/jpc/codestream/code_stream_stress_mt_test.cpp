// Readers, purges and a streaming feed on one process at once. Reader threads take tiles with a
// reference and look up every packet of the tile, comparing with a single-threaded reference; one
// thread loops over the tile purges (the whole-tile purge with its holder's UnRef before and
// WaitForPurge after) and the precinct-map purges; another feeds a streamed double's precincts in
// shuffled order. Every reader sees the reference values, and the fed precincts end fully parsed.
// A deadlock shows as the test's timeout.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"
#include "tests/jpc/support/packet_feed.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

constexpr int kReaders = 3;
constexpr int kRounds = 40;

void Open(CCodeStreamFile& file, const char* pName)
{
    ASSERT_FALSE(file.OpenFile(DataPath(pName)).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
}

// Every packet length of the file, by global number.
std::vector<uint32_t> PacketLengths(CCodeStreamFile& file)
{
    std::vector<uint32_t> lengths;
    for (uint32_t p = 0; p < file.GetNumPackets(); ++p)
        lengths.push_back(file.GetPacketLength(p));
    return lengths;
}

void PurgeTiles(CCodeStreamFile& file, const std::atomic<bool>& bStop)
{
    while (!bStop.load()) {
        for (int32_t t = 0; t < int32_t(file.GetNumTiles()); ++t) {
            CTilePartHeader* pTile = file.GetTile(t, false, true);
            if (pTile == nullptr)
                continue;
            (void)pTile->FreePLTsLength(false);
            (void)pTile->ClearTilePartsAndPLTs();
            (void)pTile->UnRef();
            (void)pTile->ClearMainTilePart();
            pTile->WaitForPurge();
            // Readers may parse the tile meanwhile; with the reference held, components once made stay.
            pTile->Lock();
            const std::vector<CComponent*> components = pTile->m_vComponents;
            pTile->Unlock();
            for (CComponent* pComponent : components) {
                if (pComponent != nullptr)
                    (void)pComponent->PurgeLRUPrecincts(-1);
            }
            (void)pTile->UnRef();
        }
        std::this_thread::yield();
    }
}

TEST(CodeStreamStressThreads, ReadersPurgesAndAStreamingFeedTogether)
{
    CCodeStreamFile reference;
    Open(reference, "j2k/cs_tpR_plt.j2k");
    const std::vector<uint32_t> lengths = PacketLengths(reference);
    ASSERT_FALSE(lengths.empty());

    CCodeStreamFile shared;
    Open(shared, "j2k/cs_tpR_plt.j2k");
    std::atomic<bool> bStop{false};
    std::atomic<int> nMismatches{0};

    // The streamed double: one precinct per level of a layer-progressive stream.
    CCodeStreamFile source;
    Open(source, "j2k/conformance/c1_mono.j2c");
    CCodeStreamFile streamed;
    Open(streamed, "j2k/conformance/c1_mono.j2c");
    CTilePartHeader* pSourceTile = source.GetTile(0, true, false);
    CTilePartHeader* pStreamedTile = streamed.GetTile(0, true, false);
    ASSERT_NE(pSourceTile, nullptr);
    ASSERT_NE(pStreamedTile, nullptr);
    const uint32_t nLevels = uint32_t{pSourceTile->m_vComponents[0]->GetLevels()} + 1;
    const uint32_t nLayers = pSourceTile->m_vComponents[0]->m_CodingStyle.m_nLayers;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<CPrecinct*> precincts;
    {
        CComponent& component = *pSourceTile->m_vComponents[0];
        CComponent& streamedComponent = *pStreamedTile->m_vComponents[0];
        for (uint32_t r = 0; r < nLevels; ++r) {
            component.GetResolution(r);
            streamedComponent.GetResolution(r);
            // The tile's parse walked every header to find the packet lengths: start again.
            component.m_vResolutions[r]->m_PrecinctMap.DeleteAllPrecincts(true);
            streamedComponent.m_vResolutions[r]->m_PrecinctMap.DeleteAllPrecincts(true);
            (void)component.m_vResolutions[r]->m_PrecinctMap.GetPrecinct(0, 0);
            precincts.push_back(streamedComponent.m_vResolutions[r]->m_PrecinctMap.GetPrecinct(0, 0));
        }
        CIOStream& stream = *source.GetStream();
        ASSERT_TRUE(stream.Seek(int64_t(pSourceTile->m_SOD.m_nDataOffset), 0));
        for (uint32_t n = 0; n < nLayers * nLevels; ++n) {
            CProgression position;
            position.m_nLayer = uint16_t(n / nLevels);
            position.m_nResolution = uint8_t(n % nLevels);
            position.m_nPacketNr = n;
            const int64_t nStart = stream.Tell();
            CPacket header(n);
            ASSERT_FALSE(header.ParseHeader(source, stream, position, true).Failed());
            std::vector<uint8_t> bytes(size_t(stream.Tell() - nStart));
            ASSERT_TRUE(stream.Seek(nStart, 0) && stream.Read(bytes.data(), uint32_t(bytes.size())));
            packets.push_back(std::move(bytes));
        }
    }

    std::vector<std::thread> threads;
    threads.emplace_back([&] { PurgeTiles(shared, bStop); });
    threads.emplace_back([&] { FeedPacketsShuffled(packets, nLevels, precincts, 5); });
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            for (int nRound = 0; nRound < kRounds; ++nRound) {
                for (uint32_t p = uint32_t(r); p < lengths.size(); p += 1) {
                    if (shared.GetPacketLength(p) != lengths[p])
                        nMismatches.fetch_add(1);
                }
            }
        });
    }
    for (size_t i = 2; i < threads.size(); ++i)
        threads[i].join();
    threads[1].join();
    bStop = true;
    threads[0].join();

    EXPECT_EQ(nMismatches.load(), 0);
    for (CPrecinct* pPrecinct : precincts) {
        EXPECT_EQ(pPrecinct->m_nSmallestParsedLayer, nLayers - 1);
        EXPECT_EQ(pPrecinct->m_nSmallestStoredLayer, 0xFFFF);
    }
}

}  // namespace
}  // namespace QRX::test
