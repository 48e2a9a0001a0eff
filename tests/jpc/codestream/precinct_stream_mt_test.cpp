// Streamed precinct packets: layers that arrive in any order, held back and parsed in layer order,
// give the same headers and code-block segments as a local read of the same precinct; requests and
// cancels reach the packet stream with the precinct's absolute packet numbers, and so does the erase of
// their status entries when the precinct goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/fake_packet_stream.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// Layer-progressive streams of one tile and one component, one precinct per level and ten layers:
// selective arithmetic-coding bypass, and every code-block mode.
constexpr const char* kFixtures[] = {"j2k/conformance/c1_mono.j2c", "j2k/conformance/c2_mono.j2c"};
constexpr const char* kFixture = kFixtures[0];

class CCodecLog : public ILogSink {
public:
    CCodecLog()
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~CCodecLog() override { QRXLogSetSink(nullptr); }
    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t* pCategory, uint32_t nLevel) override
    {
        return std::u16string(pCategory) == QRXLogCategoryCodec && nLevel >= 30000;
    }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t*, uint32_t, const char16_t* pText) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.emplace_back(pText);
    }
    bool Has(const std::u16string& text)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::any_of(m_Lines.begin(), m_Lines.end(), [&](const std::u16string& s) { return s == text; });
    }

private:
    std::mutex m_Mutex;
    std::vector<std::u16string> m_Lines;
};

// A layer-progressive code stream with tile 0 parsed and, at every level, its one precinct taken
// from the level's map and numbered as the order numbers it: layer l of level r is packet l x levels + r.
class CLayerProgressiveFile {
public:
    explicit CLayerProgressiveFile(const char* pFixture = kFixture)
    {
        EXPECT_FALSE(m_File.OpenFile(DataPath(pFixture)).Failed());
        EXPECT_TRUE(m_File.CreateTiles(&m_File, 0, 0xFFFFFFFFu));
        EXPECT_FALSE(m_File.CalcTPOffsets(m_File, *m_File.GetStream()).Failed());
        m_pTile = m_File.GetTile(0, true, false);
        CComponent& component = *m_pTile->m_vComponents[0];
        m_nLevels = uint32_t{component.GetLevels()} + 1;
        for (uint32_t r = 0; r < m_nLevels; ++r) {
            component.GetResolution(r);
            CPrecinctMap& map = component.m_vResolutions[r]->m_PrecinctMap;
            // Without PLT the tile's parse walks every header to find the packet lengths; these
            // precincts start again from no layer.
            map.DeleteAllPrecincts(true);
            CPrecinct* pPrecinct = map.GetPrecinct(0, 0);
            m_vPrecincts.push_back(pPrecinct);
            for (uint32_t l = 0; l < Layers(); ++l)
                pPrecinct->SetPacketNr(l, l * m_nLevels + r);
        }
    }

    uint32_t Layers() const { return m_pTile->m_vComponents[0]->m_CodingStyle.m_nLayers; }
    CPrecinct& Precinct(uint32_t nLevel) { return *m_vPrecincts[nLevel]; }

    CProgression Position(uint32_t nLevel, uint32_t nLayer) const
    {
        CProgression position;
        position.m_nTile = 0;
        position.m_nLayer = static_cast<uint16_t>(nLayer);
        position.m_nResolution = static_cast<uint8_t>(nLevel);
        position.m_nPacketNr = nLayer * m_nLevels + nLevel;
        return position;
    }

    // The local read: every packet in order from the tile's data, headers and bodies into the
    // precincts. Answers each packet's bytes, by packet number.
    std::vector<std::vector<uint8_t>> ReadAllPackets()
    {
        std::vector<std::vector<uint8_t>> packets;
        CIOStream& stream = *m_File.GetStream();
        EXPECT_TRUE(stream.Seek(int64_t(m_pTile->m_SOD.m_nDataOffset), 0));
        for (uint32_t l = 0; l < Layers(); ++l) {
            for (uint32_t r = 0; r < m_nLevels; ++r) {
                const int64_t nStart = stream.Tell();
                CPacket header(Position(r, l).m_nPacketNr);
                EXPECT_FALSE(header.ParseHeader(m_File, stream, Position(r, l), true).Failed());
                std::vector<uint8_t> bytes(size_t(stream.Tell() - nStart));
                EXPECT_TRUE(stream.Seek(nStart, 0) && stream.Read(bytes.data(), uint32_t(bytes.size())));
                packets.push_back(std::move(bytes));
            }
        }
        return packets;
    }

    // A packet's bytes as the server sends them, into its precinct.
    bool Receive(const std::vector<uint8_t>& bytes, uint32_t nLevel, uint32_t nLayer)
    {
        std::vector<uint8_t> copy = bytes;
        CMemoryIOStream stream;
        EXPECT_FALSE(stream.OpenBuffer(copy.data(), uint32_t(copy.size()), false, false, CWideText(u"received")).Failed());
        CPacket header(Position(nLevel, nLayer).m_nPacketNr);
        return Precinct(nLevel).ReceivedBlock(&stream, Position(nLevel, nLayer), &header);
    }

    size_t StoredStreams(uint32_t nLevel)
    {
        const auto& streams = Precinct(nLevel).m_Streams;
        return size_t(std::count_if(streams.begin(), streams.end(), [](const auto& p) { return p != nullptr; }));
    }

    CCodeStreamFile m_File;
    CTilePartHeader* m_pTile = nullptr;
    uint32_t m_nLevels = 0;
    std::vector<CPrecinct*> m_vPrecincts;
};

void ExpectSameSegments(const CCodeBlock& a, const CCodeBlock& b)
{
    EXPECT_EQ(a.m_nPasses, b.m_nPasses);
    EXPECT_EQ(a.m_nZeroBitPlanes, b.m_nZeroBitPlanes);
    EXPECT_EQ(a.m_nFirstLayer, b.m_nFirstLayer);
    EXPECT_EQ(a.m_nLblock, b.m_nLblock);
    ASSERT_EQ(a.GetSegments().size(), b.GetSegments().size());
    for (size_t s = 0; s < a.GetSegments().size(); ++s) {
        const CSegment& x = a.GetSegments()[s];
        const CSegment& y = b.GetSegments()[s];
        EXPECT_EQ(x.m_nPasses, y.m_nPasses);
        EXPECT_EQ(x.m_vPassesPerLayer, y.m_vPassesPerLayer);
        EXPECT_EQ(x.m_vLengthPerLayer, y.m_vLengthPerLayer);
        ASSERT_EQ(x.m_nLength, y.m_nLength);
        if (x.m_nLength > 0) {
            EXPECT_EQ(std::memcmp(x.m_pData, y.m_pData, x.m_nLength + 2u), 0);
        }
    }
}

// Headers as long as the packets' bytes, and the same code-block segments as the local read.
void ExpectSameAsLocal(CPrecinct& streamed, CPrecinct& local, const std::vector<std::vector<uint8_t>>& packets)
{
    for (uint32_t l = 0; l < local.GetPacketNrs().size(); ++l) {
        SCOPED_TRACE("layer " + std::to_string(l));
        ASSERT_NE(streamed.GetPacket(l), nullptr);
        const uint32_t nPacketNr = local.GetPacketNrs()[l];
        EXPECT_EQ(streamed.GetPacket(l)->m_nPacketNr, nPacketNr);
        EXPECT_EQ(streamed.GetPacket(l)->m_nLength, packets[nPacketNr].size());
    }
    bool bAnyData = false;
    for (uint32_t nBand = local.GetFirstBand(); nBand <= local.GetLastBand(); ++nBand) {
        CSubBand* pLocal = local.GetSubBand(nBand);
        CSubBand* pStreamed = streamed.GetSubBand(nBand);
        ASSERT_NE(pLocal, nullptr);
        ASSERT_NE(pStreamed, nullptr);
        ASSERT_EQ(pLocal->GetCodeBlockCount(), pStreamed->GetCodeBlockCount());
        for (uint32_t n = 0; n < pLocal->GetCodeBlockCount(); ++n) {
            SCOPED_TRACE("band " + std::to_string(nBand) + " block " + std::to_string(n));
            ExpectSameSegments(*pStreamed->GetCodeBlock(n), *pLocal->GetCodeBlock(n));
            bAnyData = bAnyData || !pLocal->GetCodeBlock(n)->GetSegments().empty();
        }
    }
    // The local read found code-block data, so the comparison is not between two empty precincts.
    EXPECT_TRUE(bAnyData);
}

// Orders of arrival: every layer at least once, some twice.
std::vector<std::vector<uint32_t>> ArrivalOrders(uint32_t nLayers)
{
    std::vector<std::vector<uint32_t>> orders;
    std::vector<uint32_t> inOrder(nLayers);
    std::iota(inOrder.begin(), inOrder.end(), 0u);
    orders.push_back(inOrder);
    std::vector<uint32_t> late = {2, 1, 0, 3};
    for (uint32_t l = 4; l < nLayers; ++l)
        late.push_back(l);
    orders.push_back(late);
    std::vector<uint32_t> lastFirst = {nLayers - 1};
    lastFirst.insert(lastFirst.end(), inOrder.begin(), inOrder.end() - 1);
    orders.push_back(lastFirst);
    std::mt19937 random(19);
    for (int i = 0; i < 12; ++i) {
        std::vector<uint32_t> order = inOrder;
        for (int d = 0; d < 3; ++d)
            order.push_back(random() % nLayers);
        std::shuffle(order.begin(), order.end(), random);
        orders.push_back(order);
    }
    return orders;
}

std::string Describe(const std::vector<uint32_t>& order)
{
    std::string text;
    for (uint32_t l : order)
        text += std::to_string(l) + " ";
    return text;
}

TEST(PrecinctStreamThreads, LayersInAnyOrderGiveTheLocalRead)
{
    for (const char* pFixture : kFixtures) {
        CLayerProgressiveFile local(pFixture);
        const std::vector<std::vector<uint8_t>> packets = local.ReadAllPackets();
        ASSERT_EQ(local.Layers(), 10u);
        for (uint32_t nLevel = 0; nLevel < local.m_nLevels; ++nLevel) {
            for (const std::vector<uint32_t>& order : ArrivalOrders(local.Layers())) {
                SCOPED_TRACE(std::string(pFixture) + ", level " + std::to_string(nLevel) + ", order " + Describe(order));
                CLayerProgressiveFile streamed(pFixture);
                for (uint32_t nLayer : order)
                    (void)streamed.Receive(packets[local.Position(nLevel, nLayer).m_nPacketNr], nLevel, nLayer);
                CPrecinct& precinct = streamed.Precinct(nLevel);
                EXPECT_EQ(streamed.StoredStreams(nLevel), 0u);
                EXPECT_EQ(precinct.m_nSmallestStoredLayer, 0xFFFF);
                EXPECT_EQ(precinct.m_nSmallestParsedLayer, local.Layers() - 1);
                EXPECT_EQ(precinct.m_bHeaderReadDone.load(), CPrecinct::HeaderReadDoneStatusHeadersAndBodiesParsed);
                ExpectSameAsLocal(precinct, local.Precinct(nLevel), packets);
            }
        }
    }
}

TEST(PrecinctStreamThreads, EarlyLayersAreHeldBackUntilTheGapIsFilled)
{
    constexpr uint32_t kLevel = 1;
    CLayerProgressiveFile local;
    const std::vector<std::vector<uint8_t>> packets = local.ReadAllPackets();
    CLayerProgressiveFile streamed;
    CPrecinct& precinct = streamed.Precinct(kLevel);
    struct SStep {
        uint32_t nLayer;
        bool bParsed;          // ReceivedBlock's answer
        size_t nStored;
        uint16_t nSmallestStored;
        uint16_t nLastParsed;  // 0xFFFF: none yet
    };
    const SStep steps[] = {
        {2, false, 1, 2, 0xFFFF}, {1, false, 2, 1, 0xFFFF}, {2, false, 2, 1, 0xFFFF},  // a stored layer again
        {0, true, 0, 0xFFFF, 2},  {3, true, 0, 0xFFFF, 3},  {1, false, 0, 0xFFFF, 3},  // a parsed layer again
        {5, false, 1, 5, 3},      {4, true, 0, 0xFFFF, 5},
    };
    for (const SStep& step : steps) {
        SCOPED_TRACE("layer " + std::to_string(step.nLayer));
        EXPECT_EQ(streamed.Receive(packets[local.Position(kLevel, step.nLayer).m_nPacketNr], kLevel, step.nLayer),
                  step.bParsed);
        EXPECT_EQ(streamed.StoredStreams(kLevel), step.nStored);
        EXPECT_EQ(precinct.m_nSmallestStoredLayer, step.nSmallestStored);
        EXPECT_EQ(precinct.m_nSmallestParsedLayer, step.nLastParsed);
        for (uint32_t l = 0; l < precinct.m_Streams.size(); ++l) {
            if (precinct.m_Streams[l] == nullptr)
                continue;
            // A stored layer keeps its numbers with a zero length until it is parsed.
            const CPacket* pPacket = precinct.GetPacket(l);
            ASSERT_NE(pPacket, nullptr);
            EXPECT_EQ(pPacket->m_nLength, 0u);
            EXPECT_EQ(pPacket->m_nPacketNr, streamed.Position(kLevel, l).m_nPacketNr);
        }
    }
}

TEST(PrecinctStreamThreads, ALayerOutsideThePrecinctIsLoggedAndIgnored)
{
    CCodecLog log;
    CLayerProgressiveFile streamed;
    CPrecinct& precinct = streamed.Precinct(0);
    CPacket header(1);
    uint8_t byte = 0;
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(&byte, 1, false, false, CWideText(u"received")).Failed());
    EXPECT_FALSE(precinct.ReceivedBlock(&stream, streamed.Position(0, 10), &header));
    EXPECT_TRUE(log.Has(u"CPrecinct::ReceivedBlock 1 current layer 10 >= size of cache packets 10. Size of packets = 10"));
    EXPECT_EQ(streamed.StoredStreams(0), 0u);
    EXPECT_EQ(precinct.m_nSmallestParsedLayer, 0xFFFF);
    EXPECT_FALSE(precinct.ReceivedBlock(nullptr, streamed.Position(0, 0), &header));
}

TEST(PrecinctStreamThreads, RequestsAndCancelsCarryAbsolutePacketNumbers)
{
    constexpr uint32_t kLevel = 3;
    CLayerProgressiveFile streamed;
    CPrecinct& precinct = streamed.Precinct(kLevel);
    CFakePacketStream stream;
    // This file has one tile, so the tile's first packet number is 0.
    ASSERT_EQ(streamed.m_pTile->GetTileFirstPacketNr(), 0);
    std::vector<uint32_t> expected;
    for (uint32_t l = 0; l < streamed.Layers(); ++l)
        expected.push_back(streamed.Position(kLevel, l).m_nPacketNr);
    EXPECT_TRUE(precinct.RequestPackets(&stream));
    EXPECT_EQ(stream.RequestCalls(), expected);
    EXPECT_EQ(stream.Queue(), expected);
    // A second request leaves the queue as it is.
    EXPECT_TRUE(precinct.RequestPackets(&stream));
    EXPECT_EQ(stream.Queue(), expected);
    EXPECT_TRUE(precinct.CancelPackets(&stream));
    EXPECT_EQ(stream.CancelCalls(), expected);
    EXPECT_TRUE(stream.Queue().empty());
    EXPECT_FALSE(precinct.RequestPackets(nullptr));
}

// A precinct that goes gives back the status entries of its packets, by absolute packet number, and
// no other entry: tile 1 of a 2 x 2 tiled stream (three components, two levels, one layer) starts at
// packet 6.
TEST(PrecinctStreamThreads, ADeletedPrecinctErasesTheStatusOfItsPackets)
{
    std::vector<uint8_t> bytes = ReadDataFile("j2k/cs_tiles_off.j2k");
    CFakePacketStream stream;
    ASSERT_FALSE(stream.OpenBuffer(bytes.data(), uint32_t(bytes.size()), false, false, CWideText(u"packets")).Failed());
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenStream(stream).Failed());
    CTilePartHeader* pTile = file.GetTile(1, true, false);
    ASSERT_NE(pTile, nullptr);
    ASSERT_EQ(pTile->GetTileFirstPacketNr(), 6);
    CComponent& component = *pTile->m_vComponents[1];
    constexpr uint32_t kOtherPacket = 0;  // tile 0's first packet, which no precinct here holds
    stream.SetPacketStatus(kOtherPacket, SDK::PacketIOStream::kStatusReceived);
    for (uint32_t r = 0; r <= component.GetLevels(); ++r) {
        SCOPED_TRACE("level " + std::to_string(r));
        component.GetResolution(r);
        CPrecinctMap& map = component.m_vResolutions[r]->m_PrecinctMap;
        CPrecinct* pPrecinct = map.GetPrecinct(0, 0);
        ASSERT_NE(pPrecinct, nullptr);
        std::vector<uint32_t> absolute;
        for (uint32_t nPacketNr : pPrecinct->GetPacketNrs())
            absolute.push_back(6 + nPacketNr);
        // Layer-resolution-component order: this component's packet at level r is 6 + 3r + 1.
        ASSERT_EQ(absolute, std::vector<uint32_t>{6 + 3 * r + 1});
        for (uint32_t nPacket : absolute)
            stream.SetPacketStatus(nPacket, SDK::PacketIOStream::kStatusReceived);
        ASSERT_EQ(stream.GetStatusEntryCount(), 1 + absolute.size());
        pPrecinct->UnRef();
        ASSERT_TRUE(map.DeletePrecinct(0u, 0u, true));
        for (uint32_t nPacket : absolute)
            EXPECT_EQ(stream.GetPacketStatus(nPacket), SDK::PacketIOStream::kStatusUnknown);
        EXPECT_EQ(stream.GetStatusEntryCount(), 1u);
        EXPECT_EQ(stream.GetPacketStatus(kOtherPacket), SDK::PacketIOStream::kStatusReceived);
    }
}

}  // namespace
}  // namespace QRX::test
