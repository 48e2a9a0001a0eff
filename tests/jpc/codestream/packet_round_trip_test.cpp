// Packet headers and bodies written for random code-block states over successive layers read back to
// the same blocks: inclusion, zero bit-planes, pass counts up to 164, Lblock growth, lengths and bytes,
// with SOP and EPH markers, empty packets and the stuffing rule. Contributions that cannot be signalled
// and a stream that cannot take the EPH marker fail, and so does a packet of a tile the stream lacks.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/progression.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/support/resolution_fixture.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

constexpr uint16_t kLayers = 4;

// One tile of 256 x 256, NL 1, 64 x 64 blocks, kLayers layers, SOP and EPH when asked: level 1 is one
// precinct whose three bands hold 2 x 2 blocks each.
std::vector<uint8_t> LayeredStream(bool bMarkers)
{
    SSynthesisGeometry geometry;
    geometry.nXsiz = geometry.nYsiz = geometry.nXTsiz = geometry.nYTsiz = 256;
    CSegmentBytes bytes;
    AddSIZ(AddSOC(bytes), geometry);
    bytes.U16(0xFF52).U16(12).U8(bMarkers ? 0x06 : 0).U8(0).U16(kLayers).U8(0).U8(1).U8(4).U8(4).U8(0).U8(1);
    AddQCD(bytes, 1);
    AddTilePart(bytes, 0, 0, 1, {}, 0);
    return AddEOC(bytes).Get();
}

struct SBlockPlan {
    uint8_t nZeroBitPlanes = 0;
    std::vector<uint8_t> passes;   // per layer
    std::vector<std::vector<uint8_t>> bytes;  // per layer
};

// Fills a block's writer segments, one per layer, from the plan.
void GiveWriterSegments(CCodeBlock& block, const SBlockPlan& plan)
{
    block.m_nZeroBitPlanes = plan.nZeroBitPlanes;
    for (uint16_t l = 0; l < kLayers; ++l) {
        block.m_Segments.emplace_back();
        CSegment& segment = block.m_Segments.back();
        segment.m_nPasses = plan.passes[l];
        segment.m_nLength = uint32_t(plan.bytes[l].size());
        segment.m_pData = static_cast<uint8_t*>(QRXMemAlloc(segment.m_nLength + 2, true));
        std::copy(plan.bytes[l].begin(), plan.bytes[l].end(), segment.m_pData);
        // The encoder charges the bytes it puts into a segment; the block gives them back when it goes.
        QRX::detail::ChangeJP2Memory(int64_t{segment.m_nLength});
    }
}

SBlockPlan RandomPlan(std::mt19937& random, int nBlock)
{
    SBlockPlan plan;
    plan.nZeroBitPlanes = uint8_t(random() % 31);
    uint32_t nTotal = 0;
    for (uint16_t l = 0; l < kLayers; ++l) {
        uint32_t nPasses = random() % 3 == 0 ? 0 : 1 + random() % 40;
        if (nBlock == 0 && l == 1)
            nPasses = CCodeBlock::kPlainSegmentPasses - nTotal;  // fills the block's segment: a long pass code
        if (nBlock == 1)
            nPasses = 0;  // never included
        if (nTotal + nPasses > CCodeBlock::kPlainSegmentPasses)
            nPasses = 0;
        nTotal += nPasses;
        plan.passes.push_back(uint8_t(nPasses));
        // Lengths from 1 byte up to ones that need many Lblock increments; 0xFF bytes test stuffing.
        const uint32_t nLength = nPasses == 0 ? 0 : (random() % 4 == 0 ? 20000 + random() % 50000 : 1 + random() % 300);
        std::vector<uint8_t> bytes(nLength);
        for (uint8_t& b : bytes)
            b = random() % 5 == 0 ? 0xFF : uint8_t(random());
        plan.bytes.push_back(std::move(bytes));
    }
    return plan;
}

std::vector<CCodeBlock*> BlocksOf(CPrecinct& precinct)
{
    std::vector<CCodeBlock*> blocks;
    for (uint32_t b = precinct.GetFirstBand(); b <= precinct.GetLastBand(); ++b) {
        CSubBand* pSubBand = precinct.GetSubBand(b);
        for (uint32_t n = 0; n < pSubBand->GetCodeBlockCount(); ++n)
            blocks.push_back(pSubBand->GetCodeBlock(n));
    }
    return blocks;
}

CProgression PositionOf(uint16_t nLayer)
{
    CProgression position;
    position.m_nLayer = nLayer;
    position.m_nResolution = 1;
    position.m_nPacketNr = nLayer;
    return position;
}

void OpenForWriting(CMemoryIOStream& stream)
{
    auto* pFirst = static_cast<uint8_t*>(QRXMemAlloc(1, true));
    ASSERT_FALSE(stream.OpenBuffer(pFirst, 1, true, true, u"packets").Failed());
}

TEST(PacketRoundTrip, RandomBlockStatesReadBackOverSuccessiveLayers)
{
    for (bool bMarkers : {false, true}) {
        for (uint32_t nSeed = 1; nSeed <= 6; ++nSeed) {
            SCOPED_TRACE(testing::Message() << "markers " << bMarkers << " seed " << nSeed);
            std::mt19937 random(nSeed);
            auto pWriter = CResolutionFixture::FromBytes(LayeredStream(bMarkers));
            auto pReader = CResolutionFixture::FromBytes(LayeredStream(bMarkers));
            ASSERT_TRUE(pWriter->Ok() && pReader->Ok());
            CPrecinct* pWritten = pWriter->Map(1).GetPrecinct(0, 0);
            CPrecinct* pRead = pReader->Map(1).GetPrecinct(0, 0);
            const std::vector<CCodeBlock*> writerBlocks = BlocksOf(*pWritten);
            ASSERT_EQ(writerBlocks.size(), 12u);
            std::vector<SBlockPlan> plans;
            for (size_t n = 0; n < writerBlocks.size(); ++n) {
                plans.push_back(RandomPlan(random, int(n)));
                // Layer 2 of seed 3 is an empty packet: nobody contributes.
                if (nSeed == 3)
                    plans.back().passes[2] = 0, plans.back().bytes[2].clear();
                GiveWriterSegments(*writerBlocks[n], plans.back());
            }
            CMemoryIOStream written;
            OpenForWriting(written);
            std::vector<CPacket> packets(kLayers);
            for (uint16_t l = 0; l < kLayers; ++l)
                ASSERT_FALSE(packets[l].UnParseHeader(pWriter->File(), written, PositionOf(l), true).Failed()) << l;
            const uint8_t* pBytes = written.GetData();
            for (uint16_t l = 0; l < kLayers; ++l) {
                // Inside the header proper, a 0xFF byte is followed by a byte below 0x80.
                const uint64_t nHeaderStart = packets[l].m_nOffset + (bMarkers ? 6 : 0);
                const uint64_t nHeaderEnd = packets[l].m_nOffset + packets[l].m_nLength - (bMarkers ? 2 : 0);
                for (uint64_t i = nHeaderStart; i + 1 < nHeaderEnd; ++i)
                    if (pBytes[i] == 0xFF) {
                        EXPECT_LT(pBytes[i + 1], 0x80) << "layer " << l << " byte " << i;
                    }
                if (bMarkers) {
                    EXPECT_EQ(pBytes[packets[l].m_nOffset + 1], 0x91);
                    EXPECT_EQ(pBytes[nHeaderEnd], 0xFF);
                    EXPECT_EQ(pBytes[nHeaderEnd + 1], 0x92);
                }
            }
            if (nSeed == 3) {
                EXPECT_EQ(packets[2].m_nLength, bMarkers ? 9u : 1u);  // one 0x00 byte between SOP and EPH
            }
            CMemoryIOStream reader;
            ASSERT_TRUE(written.Seek(0, 0));
            ASSERT_FALSE(reader.OpenFromStream(written, uint32_t(written.Size()), u"read").Failed());
            for (uint16_t l = 0; l < kLayers; ++l) {
                CPacket packet;
                ASSERT_FALSE(packet.ParseHeader(pReader->File(), reader, PositionOf(l), true).Failed()) << l;
                EXPECT_EQ(packet.m_nLength, packets[l].m_nLength + packets[l].m_nDataLength) << l;
            }
            EXPECT_EQ(reader.Tell(), written.Size());
            const std::vector<CCodeBlock*> readBlocks = BlocksOf(*pRead);
            for (size_t n = 0; n < readBlocks.size(); ++n) {
                SCOPED_TRACE(testing::Message() << "block " << n);
                const SBlockPlan& plan = plans[n];
                const CCodeBlock& block = *readBlocks[n];
                uint32_t nFirst = 0xFFFFFFFF;
                std::vector<uint8_t> all;
                uint32_t nPasses = 0;
                for (uint16_t l = 0; l < kLayers; ++l) {
                    if (plan.passes[l] > 0 && nFirst == 0xFFFFFFFF)
                        nFirst = l;
                    nPasses += plan.passes[l];
                    all.insert(all.end(), plan.bytes[l].begin(), plan.bytes[l].end());
                    if (nFirst != 0xFFFFFFFF) {
                        ASSERT_EQ(block.GetSegments().size(), 1u);
                        EXPECT_EQ(block.GetSegments()[0].GetPasses(uint16_t(l + 1)), nPasses) << l;
                        EXPECT_EQ(block.GetSegments()[0].GetLength(uint16_t(l + 1)), all.size()) << l;
                    }
                }
                EXPECT_EQ(block.m_nFirstLayer, nFirst);
                EXPECT_EQ(block.m_nPasses, nPasses);
                if (nFirst == 0xFFFFFFFF) {
                    EXPECT_TRUE(block.GetSegments().empty());
                    continue;
                }
                EXPECT_EQ(block.m_nZeroBitPlanes, plan.nZeroBitPlanes);
                const CSegment& segment = block.GetSegments()[0];
                ASSERT_EQ(segment.m_nLength, all.size());
                EXPECT_TRUE(std::equal(all.begin(), all.end(), segment.m_pData));
                EXPECT_EQ(segment.m_pData[all.size()], 0xFF);
                EXPECT_EQ(segment.m_pData[all.size() + 1], 0xFF);
            }
            pWritten->UnRef();
            pRead->UnRef();
        }
    }
}

// A stream that takes a fixed number of bytes and then refuses every write.
class CShortStream : public CMemoryIOStream {
public:
    explicit CShortStream(int64_t nLimit) : m_nLimit(nLimit) {}
    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        if (Tell() + int64_t(nCount) > m_nLimit) {
            SetError(QRX_ERROR_FILE_OUT_OF_BOUNDS);
            return false;
        }
        return CMemoryIOStream::Write(pBuffer, nCount);
    }

private:
    int64_t m_nLimit;
};

TEST(PacketRoundTrip, UnsignalableContributionsAndALostEPHFail)
{
    auto pWriter = CResolutionFixture::FromBytes(LayeredStream(true));
    ASSERT_TRUE(pWriter->Ok());
    CPrecinct* pPrecinct = pWriter->Map(1).GetPrecinct(0, 0);
    std::vector<CCodeBlock*> blocks = BlocksOf(*pPrecinct);
    SBlockPlan plan;
    plan.passes = {0, 0, 0, 0};
    plan.bytes = {{1, 2, 3}, {}, {}, {}};
    GiveWriterSegments(*blocks[0], plan);
    // Past Table B.4, and past the passes of one segment, which a reader would take in pieces.
    for (const uint8_t nPasses : {165, 110}) {
        blocks[0]->m_Segments[0].m_nPasses = nPasses;
        CMemoryIOStream written;
        OpenForWriting(written);
        CPacket refused;
        EXPECT_EQ(refused.UnParseHeader(pWriter->File(), written, PositionOf(0), true).GetCode(), QRX_ERROR_COMPRESSION)
            << int(nPasses);
        EXPECT_EQ(written.Tell(), 0);  // nothing written
    }
    // One pass of three bytes: SOP (6), the header byte(s), then EPH, which the stream refuses.
    blocks[0]->m_Segments[0].m_nPasses = 1;
    CShortStream shortStream(8);
    OpenForWriting(shortStream);
    CPacket lost;
    EXPECT_TRUE(lost.UnParseHeader(pWriter->File(), shortStream, PositionOf(0), false).Failed());
    pPrecinct->UnRef();
}

// A position naming a tile the stream does not have is an error, not a packet of nothing.
TEST(PacketRoundTrip, APacketOfAMissingTileFails)
{
    auto pFixture = CResolutionFixture::FromBytes(LayeredStream(false));
    ASSERT_TRUE(pFixture->Ok());
    CProgression position = PositionOf(0);
    position.m_nTile = 1;  // the stream has tile 0 only
    const uint8_t header[] = {0x80, 0x00};
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(const_cast<uint8_t*>(header), sizeof(header), false, false, u"header").Failed());
    CPacket read;
    EXPECT_EQ(read.ParseHeader(pFixture->File(), stream, position, true).GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_EQ(read.ParseBody(pFixture->File(), stream, position, true).GetCode(), QRX_ERROR_FILE_INVALID);
    CMemoryIOStream written;
    OpenForWriting(written);
    CPacket write;
    EXPECT_EQ(write.UnParseHeader(pFixture->File(), written, position, true).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(write.UnParseBody(pFixture->File(), written, position, true).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(written.Tell(), 0);
}

}  // namespace
}  // namespace QRX::test
