// The packet headers of whole tile parts against what the encoders wrote: the lengths found by reading
// every header of a file without PLT are its PLT twin's lengths, they fill each tile part's data, SOP
// and EPH markers sit where the headers say, and packed headers (PPM, PPT) account for every body.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "jpc/codestream/packet_list.h"
#include "jpc/codestream/plt_marker.h"
#include "tests/jpc/support/resolution_fixture.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// The lengths of one packet: nWhole counts header and body together and nBody the body alone, so
// nWhole - nBody is the header's length. The defaulted == lets whole vectors of these be compared.
struct SLength {
    uint64_t nWhole = 0;
    uint64_t nBody = 0;
    bool operator==(const SLength&) const = default;
};

// The lengths a tile part's PLT lists hold, one per packet, whatever their form.
std::vector<SLength> ListedLengths(CJPC& file, CTilePartHeaderBase& part)
{
    // The lengths of all the part's PLT markers are joined in marker order into one list.
    std::vector<SLength> lengths;
    // A marker that holds no lengths, or whose lengths cannot be read, adds nothing to the list.
    for (CPLTMarker& plt : part.m_vPLT) {
        if (plt.m_nNumLengths == 0 ||
            !plt.ReadLengths(file, *file.GetStream(), uint16_t(plt.m_nNumLengths - 1), part.m_bHasPPT != 0))
            continue;
        // previous is reset for each marker, so running totals start again from zero in every PLT
        // marker.
        SLength previous;
        for (const SPacketLength& entry : *plt.GetLengths()) {
            // Running totals are turned back into one length per packet by subtraction: totals 10,
            // 25 and 40 give 10, 15 and 15.
            if (plt.m_bRunningTotals) {
                lengths.push_back({entry.m_nLength - previous.nWhole, entry.m_nBodyLength - previous.nBody});
                previous = {entry.m_nLength, entry.m_nBodyLength};
            } else {
                lengths.push_back({entry.m_nLength, entry.m_nBodyLength});
            }
        }
    }
    return lengths;
}

// Only whole lengths are compared across files and with data lengths; body lengths are used by the
// SOP/EPH and packed-header tests.
std::vector<uint64_t> Wholes(const std::vector<SLength>& lengths)
{
    std::vector<uint64_t> wholes;
    for (const SLength& length : lengths)
        wholes.push_back(length.nWhole);
    return wholes;
}

// The tile parts of a tile in stream order, the later ones read as needed.
std::vector<CTilePartHeaderBase*> TileParts(CCodeStreamFile& file, CTilePartHeader& tile)
{
    // The tile's own header is part 0. Later parts are asked for by index until GetTilePart
    // returns nullptr, and k < 255 bounds the loop within uint8_t.
    std::vector<CTilePartHeaderBase*> parts = {&tile};
    for (uint8_t k = 1; k < 255; ++k) {
        CTilePartHeaderBase* pPart = tile.GetTilePart(*file.GetStream(), k);
        if (pPart == nullptr)
            break;
        parts.push_back(pPart);
    }
    return parts;
}

TEST(PacketListOracle, LengthsOfEveryHeaderAreThoseOfThePLTTwin)
{
    struct SPair {
        const char* pWithout;
        const char* pWith;
    };
    for (const SPair& pair : {SPair{"j2k/cs_noplt.j2k", "j2k/cs_plt.j2k"}, SPair{"j2k/cs_tpR.j2k", "j2k/cs_tpR_plt.j2k"},
                              SPair{"j2k/cs_tpL.j2k", "j2k/cs_tpL_plt.j2k"}, SPair{"j2k/cs_tpC.j2k", "j2k/cs_tpC_plt.j2k"}}) {
        SCOPED_TRACE(pair.pWithout);
        auto pWithout = CResolutionFixture::FromFile(pair.pWithout);
        auto pWith = CResolutionFixture::FromFile(pair.pWith);
        ASSERT_TRUE(pWithout->Ok() && pWith->Ok());
        const uint32_t nTiles = pWithout->File().GetNumTiles();
        ASSERT_EQ(nTiles, pWith->File().GetNumTiles());
        for (uint32_t t = 0; t < nTiles; ++t) {
            SCOPED_TRACE(testing::Message() << "tile " << t);
            // Both files are walked tile by tile, and every tile must split into the same number
            // of parts in each file.
            CTilePartHeader* pTileA = pWithout->File().GetTile(int32_t(t), true, true);
            CTilePartHeader* pTileB = pWith->File().GetTile(int32_t(t), true, true);
            ASSERT_TRUE(pTileA != nullptr && pTileB != nullptr);
            const std::vector<CTilePartHeaderBase*> partsA = TileParts(pWithout->File(), *pTileA);
            const std::vector<CTilePartHeaderBase*> partsB = TileParts(pWith->File(), *pTileB);
            ASSERT_EQ(partsA.size(), partsB.size());
            for (size_t p = 0; p < partsA.size(); ++p) {
                SCOPED_TRACE(testing::Message() << "tile part " << p);
                // The file without PLT must have had its lengths made by reading its headers,
                // since it has no markers of its own.
                EXPECT_EQ(partsA[p]->m_bLengthsSynthesised, 1);
                const std::vector<SLength> found = ListedLengths(pWithout->File(), *partsA[p]);
                const std::vector<uint64_t> wholes = Wholes(found);
                EXPECT_FALSE(wholes.empty());
                // The made lengths must equal, packet for packet, the lengths the PLT file lists
                // for the same part.
                EXPECT_EQ(wholes, Wholes(ListedLengths(pWith->File(), *partsB[p])));
                // The packets must fill the part's data exactly: their summed lengths equal its
                // data length, with no bytes left over or missing.
                EXPECT_EQ(std::accumulate(wholes.begin(), wholes.end(), uint64_t{0}), partsA[p]->GetDataLength());
            }
            // Each tile got from GetTile is given back with UnRef once all of its parts are
            // checked.
            pTileA->UnRef();
            pTileB->UnRef();
        }
    }
}

TEST(PacketListOracle, ReadingTheHeadersOfAFileWithPLTGivesItsOwnLengths)
{
    for (const char* name : {"j2k/cs_plt.j2k", "j2k/cs_grk_plt.j2k", "j2k/cs_tpR_plt.j2k", "j2k/cs_tpC_plt.j2k"}) {
        SCOPED_TRACE(name);
        auto pFixture = CResolutionFixture::FromFile(name);
        ASSERT_TRUE(pFixture->Ok());
        CCodeStreamFile& file = pFixture->File();
        CTilePartHeader& tile = pFixture->Tile();
        // Tile 0's parts in order, each parsed where its data starts, the walk going on from part to part.
        for (CTilePartHeaderBase* pPart : TileParts(file, tile)) {
            const std::vector<uint64_t> listed = Wholes(ListedLengths(file, *pPart));
            // The parse reads from the stream's current position, so the stream is first moved to
            // the start of this part's data.
            ASSERT_TRUE(file.GetStream()->Seek(int64_t(pPart->m_SOD.m_nDataOffset), 0));
            CPacketList packets;
            bool bDone = false;
            // The parse is bounded by this part's data length, and each packet length it finds
            // must match the file's own PLT list.
            EXPECT_FALSE(packets.Parse(file, *file.GetStream(), &tile, bDone, pPart->GetDataLength(), -1, pPart).Failed());
            std::vector<uint64_t> parsed;
            for (const CPacket& packet : packets.GetPackets())
                parsed.push_back(packet.m_nLength);
            EXPECT_EQ(parsed, listed);
        }
    }
}

TEST(PacketListOracle, HeadersWithSOPAndEPHEndAtTheirEPH)
{
    // p0_02 also has a reserved marker without a segment (0xFF30) just before its tile.
    for (const char* name : {"j2k/cs_sop_eph.j2k", "j2k/conformance/p0_02.j2k"}) {
        SCOPED_TRACE(name);
        auto pFixture = CResolutionFixture::FromFile(name);
        ASSERT_TRUE(pFixture->Ok());
        const std::vector<uint8_t> bytes = ReadDataFile(name);
        for (CTilePartHeaderBase* pPart : TileParts(pFixture->File(), pFixture->Tile())) {
            const std::vector<SLength> lengths = ListedLengths(pFixture->File(), *pPart);
            ASSERT_FALSE(lengths.empty());
            uint64_t nAt = pPart->m_SOD.m_nDataOffset;
            for (size_t n = 0; n < lengths.size(); ++n) {
                SCOPED_TRACE(n);
                // The header ends where the body begins. For a packet at 500 with nWhole 100 and
                // nBody 80, the header ends at 520, so bytes 518 and 519 must be the EPH marker
                // and bytes 500 and 501 the SOP marker.
                const uint64_t nHeaderEnd = nAt + lengths[n].nWhole - lengths[n].nBody;
                ASSERT_LE(nHeaderEnd, bytes.size());
                EXPECT_EQ(bytes[nAt], 0xFF);
                EXPECT_EQ(bytes[nAt + 1], 0x91);
                EXPECT_EQ(bytes[nHeaderEnd - 2], 0xFF);
                EXPECT_EQ(bytes[nHeaderEnd - 1], 0x92);
                // The next packet starts right after this packet's body.
                nAt += lengths[n].nWhole;
            }
            // After the last packet, the walk must land exactly at the end of the part's data.
            EXPECT_EQ(nAt, pPart->m_SOD.m_nDataOffset + pPart->GetDataLength());
        }
    }
}

TEST(PacketListOracle, PackedHeadersAccountForEveryBody)
{
    for (const char* name : {"j2k/conformance/g1_colr.j2c", "j2k/conformance/g2_colr.j2c",
                             "j2k/conformance/g3_colr.j2c", "j2k/conformance/g4_colr.j2c"}) {
        SCOPED_TRACE(name);
        auto pFixture = CResolutionFixture::FromFile(name);
        ASSERT_TRUE(pFixture->Ok());
        CCodeStreamFile& file = pFixture->File();
        for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
            SCOPED_TRACE(testing::Message() << "tile " << t);
            CTilePartHeader* pTile = file.GetTile(int32_t(t), true, true);
            ASSERT_NE(pTile, nullptr);
            const std::vector<CTilePartHeaderBase*> parts = TileParts(file, *pTile);
            // Only tiles with PPT headers are parsed here. FillPLT stores the lengths found into
            // the tile's PLT lists so that ListedLengths can read them below.
            if (!pTile->m_vPPT.empty()) {
                // A tile's PPT headers are read in one pass once its tile parts are known.
                CPacketList packets;
                bool bDone = false;
                EXPECT_FALSE(packets.Parse(file, *file.GetStream(), pTile, bDone, 0, 0).Failed());
                EXPECT_TRUE(packets.FillPLT(pTile));
            }
            uint64_t nData = 0;
            uint64_t nBodies = 0;
            size_t nPackets = 0;
            for (CTilePartHeaderBase* pPart : parts) {
                // With packed headers the part's data holds only bodies, so the bodies of all
                // parts must add up to the data of all parts.
                nData += pPart->GetDataLength();
                for (const SLength& length : ListedLengths(file, *pPart)) {
                    nBodies += length.nBody;
                    ++nPackets;
                }
            }
            // Every packet of the tile must have exactly one listed length.
            EXPECT_EQ(nPackets, size_t(pTile->GetNumPackets()));
            EXPECT_EQ(nBodies, nData);
            pTile->UnRef();
        }
    }
}

}  // namespace
}  // namespace QRX::test
