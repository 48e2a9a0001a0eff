// Packets that arrive from a remote stream: the file hands each to its precinct, in whatever order the
// layers come; a precinct's packet numbers come back as global numbers.
// The packets are those of a local copy of the same file; the precincts must end up with the code-block
// data that parsing the same packets in file order gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/memory_stream.h"
#include "tests/jp2/jp2_file_fixture.h"

namespace QRX::test {
namespace {

struct SLocation {
    uint16_t nTile = 0;
    uint8_t nResolution = 0;
    uint16_t nComponent = 0;
    uint32_t nPrecinctX = 0, nPrecinctY = 0;
    uint16_t nLayer = 0;

    bool SamePrecinct(const SLocation& other) const
    {
        return nTile == other.nTile && nResolution == other.nResolution && nComponent == other.nComponent &&
               nPrecinctX == other.nPrecinctX && nPrecinctY == other.nPrecinctY;
    }
};

SLocation Locate(JP2::CFile& file, uint32_t nPacket)
{
    SLocation at;
    EXPECT_TRUE(file.GetPacketLocation(nPacket, at.nTile, at.nResolution, at.nComponent, at.nPrecinctX, at.nPrecinctY,
                                       at.nLayer));
    return at;
}

// Calls the function with the existing precinct at a location, or null.
template <class F>
void WithPrecinct(JP2::CFile& file, const SLocation& at, F&& function)
{
    JPC::CTilePartHeader* pTile = file.GetTile(at.nTile, true, true);
    ASSERT_NE(pTile, nullptr);
    JPC::CResolution* pResolution = pTile->m_vComponents[at.nComponent]->GetResolutionObject(at.nResolution);
    function(pResolution ? pResolution->m_PrecinctMap.FindPrecinct(at.nPrecinctX, at.nPrecinctY, false) : nullptr);
    pTile->UnRef();
}

uint64_t SegmentBytes(JPC::CPrecinct& precinct)
{
    uint64_t nBytes = 0;
    for (uint32_t nBand = precinct.GetFirstBand(); nBand <= precinct.GetLastBand(); ++nBand) {
        JPC::CSubBand* pBand = precinct.GetSubBand(nBand);
        for (uint32_t n = 0; pBand != nullptr && n < pBand->GetCodeBlockCount(); ++n) {
            for (const JPC::CSegment& segment : pBand->GetCodeBlock(n)->GetSegments())
                nBytes += segment.m_nLength;
        }
    }
    return nBytes;
}

// The local read's result: every packet parsed in file order, bodies included, into the precincts of
// a file of its own.
void ParseInFileOrder(JP2::CFile& file, const std::vector<Bytes>& packets)
{
    ASSERT_EQ(file.GetBlockCount(), packets.size());
    for (uint32_t n = 0; n < packets.size(); ++n) {
        const SLocation at = Locate(file, n);
        std::unique_ptr<JPC::CPacket> pHeader(file.GetPacketHeader(n));
        ASSERT_NE(pHeader, nullptr);
        JPC::CProgression position;
        position.m_nTile = at.nTile;
        position.m_nResolution = at.nResolution;
        position.m_nComponent = at.nComponent;
        position.m_nPrecinctX = at.nPrecinctX;
        position.m_nPrecinctY = at.nPrecinctY;
        position.m_nLayer = at.nLayer;
        position.m_nPacketNr = pHeader->m_nPacketNr;
        Bytes copy = packets[n];
        CMemoryIOStream stream;
        ASSERT_FALSE(stream.OpenBuffer(copy.data(), uint32_t(copy.size()), false, false, CWideText(u"local")).Failed());
        JPC::CPacket header(pHeader->m_nPacketNr);
        EXPECT_FALSE(header.ParseHeader(file, stream, position, true).Failed()) << "packet " << n;
    }
}

struct SArrival {
    const char* name;
    bool bReversed;
};

// Single-tile and tiled streams with packet-length markers, their packets arriving in file order or
// last first (every layer then waits for the ones below it).
TEST(JP2FileStreamed, ReceivedPacketsFillTheirPrecincts)
{
    for (const char* path : {"j2k/cs_plt.j2k", "j2k/cs_tpR_plt.j2k"}) {
        for (const SArrival arrival : {SArrival{"file order", false}, SArrival{"last first", true}}) {
            SCOPED_TRACE(std::string(path) + ", " + arrival.name);
            SOpenedFileOf<JP2::CFile> source(DataPath(path));
            const std::vector<Bytes> packets = source.ReadAllPackets();
            ASSERT_FALSE(packets.empty());
            COpenedJP2 streamed(DataPath(path));
            ASSERT_FALSE(streamed.Error().Failed());
            std::vector<uint32_t> order(packets.size());
            for (uint32_t n = 0; n < order.size(); ++n)
                order[n] = arrival.bReversed ? uint32_t(order.size()) - 1 - n : n;
            for (uint32_t n : order)
                streamed.File().ReceivedBlock(n, packets[n].data(), uint32_t(packets[n].size()));

            COpenedJP2 local(DataPath(path));
            ASSERT_FALSE(local.Error().Failed());
            ParseInFileOrder(local.File(), packets);

            uint64_t nSegmentBytes = 0;
            for (uint32_t n = 0; n < packets.size(); ++n) {
                const SLocation at = Locate(streamed.File(), n);
                uint64_t nStreamed = 0, nLocal = 0;
                WithPrecinct(streamed.File(), at, [&](JPC::CPrecinct* pPrecinct) {
                    ASSERT_NE(pPrecinct, nullptr) << "packet " << n;
                    EXPECT_NE(pPrecinct->GetPacket(at.nLayer), nullptr) << "packet " << n;
                    nStreamed = SegmentBytes(*pPrecinct);
                });
                WithPrecinct(local.File(), at, [&](JPC::CPrecinct* pPrecinct) {
                    ASSERT_NE(pPrecinct, nullptr) << "packet " << n;
                    nLocal = SegmentBytes(*pPrecinct);
                });
                EXPECT_EQ(nStreamed, nLocal) << "packet " << n;
                nSegmentBytes += nStreamed;
            }
            EXPECT_GT(nSegmentBytes, 0u);
        }
    }
}

// A precinct's packets, one per layer in layer order, are the packets found at its place, whatever
// packet of it is asked; other tiles' numbers are offset by the packets of the tiles before them.
TEST(JP2FileStreamed, PrecinctPacketNumbersAreTheGlobalNumbersOfItsLayers)
{
    for (const char* path : {"j2k/cs_plt.j2k", "j2k/cs_tpR_plt.j2k", "j2k/cs_rpcl_prec_r3.j2k"}) {
        SCOPED_TRACE(path);
        COpenedJP2 opened(DataPath(path));
        ASSERT_FALSE(opened.Error().Failed());
        const uint32_t nPackets = opened.File().GetBlockCount();
        ASSERT_GT(nPackets, 0u);
        for (uint32_t n = 0; n < nPackets; ++n) {
            const SLocation at = Locate(opened.File(), n);
            std::unique_ptr<std::vector<int32_t>> pNumbers(opened.File().GetPrecinctPacketNumbers(n));
            ASSERT_NE(pNumbers, nullptr) << "packet " << n;
            ASSERT_GT(pNumbers->size(), at.nLayer);
            EXPECT_EQ((*pNumbers)[at.nLayer], int32_t(n));
            for (size_t nLayer = 0; nLayer < pNumbers->size(); ++nLayer) {
                const SLocation other = Locate(opened.File(), uint32_t((*pNumbers)[nLayer]));
                EXPECT_TRUE(other.SamePrecinct(at)) << "packet " << n << " layer " << nLayer;
                EXPECT_EQ(other.nLayer, nLayer);
            }
        }
        EXPECT_EQ(opened.File().GetPrecinctPacketNumbers(nPackets), nullptr);
        EXPECT_EQ(opened.File().GetPrecinctPacketNumbers(0xFFFFFFFF), nullptr);
    }
}

}  // namespace
}  // namespace QRX::test
