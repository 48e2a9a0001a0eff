// The final assembly of a level's packets: lengths into PLT segments that never pass 0xFFFF bytes,
// and packets copied from the level's temporary stream in pieces of at most 4096 bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/plt_marker.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/pipeline/write_path_fixture.h"

namespace QRX::test {
namespace {

// A memory stream that notes the size of every write.
class CNotingStream : public CMemoryIOStream {
public:
    bool Write(const void* pBuffer, uint32_t nCount) override
    {
        m_vWrites.push_back(nCount);
        return CMemoryIOStream::Write(pBuffer, nCount);
    }
    std::vector<uint8_t> Bytes() const { return {GetData(), GetData() + GetLength()}; }
    std::vector<uint32_t> m_vWrites;
};

// Level 0 of a 512 x 512 image with 4 x 4 precincts: 16384 precincts, one layer.
SWriteGeometry ManyPrecincts()
{
    SWriteGeometry g{"many precincts", 0, 0, 512, 512, 0, 0, {0x22}};
    return g;
}

// The lengths of PLT segments written one after the other, and their Zplt values.
void ParsePLTSegments(const std::vector<uint8_t>& bytes, std::vector<uint32_t>& lengths, std::vector<uint32_t>& zplt)
{
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        ASSERT_EQ(bytes[at], 0xFF);
        ASSERT_EQ(bytes[at + 1], 0x58);
        const uint32_t nLplt = uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        ASSERT_LE(nLplt, 0xFFFFu);
        zplt.push_back(bytes[at + 4]);
        uint32_t value = 0;
        for (size_t i = at + 5; i < at + 2 + nLplt; ++i) {
            value = value << 7 | (bytes[i] & 0x7F);
            if ((bytes[i] & 0x80) == 0) {
                lengths.push_back(value);
                value = 0;
            }
        }
        at += 2 + nLplt;
    }
    EXPECT_EQ(at, bytes.size());
}

TEST(PacketAssembly, LengthsFillPLTSegmentsOfAtMost0xFFFFBytes)
{
    CWriteFixture fixture(ManyPrecincts());
    ASSERT_TRUE(fixture.Ready());
    JPC::CJPC& codeStream = fixture.Fixture().File();
    JPC::CResolution& level = fixture.Fixture().Resolution(0);
    ASSERT_EQ(level.m_nPrecincts, 16384u);
    // 127 takes one byte, 128 two; the 5-byte lengths overflow the first segment.
    std::vector<uint32_t> written = {127, 128, 0x3FFF, 0x4000};
    while (written.size() < level.m_nPrecincts)
        written.push_back(0x10000000u + static_cast<uint32_t>(written.size()));
    ASSERT_TRUE(codeStream.m_pTempStreamI->Seek(0, 0));
    for (uint32_t length : written)
        ASSERT_TRUE(codeStream.m_pTempStreamI->WriteMSB(length));

    CNotingStream output;
    JPC::CPLTMarker plt;
    uint32_t nLast = 0, nPLTLength = 3;
    int64_t nTilePartStart = 0;
    ASSERT_TRUE(level.WritePacketLengths(codeStream, output, fixture.Fixture().Tile(), plt, nLast, nTilePartStart,
                                         nPLTLength, 0));
    EXPECT_EQ(nLast, written.back());
    std::vector<uint32_t> lengths, zplt;
    ParsePLTSegments(output.Bytes(), lengths, zplt);
    ASSERT_EQ(zplt, (std::vector<uint32_t>{0}));
    EXPECT_EQ(plt.m_nZplt, 1);
    // The lengths not yet written wait in the marker for the next segment.
    ASSERT_NE(plt.GetLengths(), nullptr);
    for (const JPC::SPacketLength& rest : *plt.GetLengths())
        lengths.push_back(static_cast<uint32_t>(rest.m_nLength));
    EXPECT_EQ(lengths, written);
    EXPECT_EQ(nPLTLength, 3 + 5 * (written.size() - (lengths.size() - plt.GetLengths()->size())));
    EXPECT_EQ(output.GetLength(), 2 + 0xFFFFu - 4) << "the first segment stops short of the length that would pass 0xFFFF";

    // One precinct's length on its own, and a precinct outside the level.
    JPC::CPLTMarker single;
    nPLTLength = 3;
    EXPECT_TRUE(level.WritePacketLength(codeStream, output, fixture.Fixture().Tile(), single, nLast, nTilePartStart,
                                        nPLTLength, 0, 1));
    EXPECT_EQ(nLast, 128u);
    EXPECT_EQ(nPLTLength, 5u);
    EXPECT_FALSE(level.WritePacketLength(codeStream, output, fixture.Fixture().Tile(), single, nLast, nTilePartStart,
                                         nPLTLength, 0, level.m_nPrecincts));
}

// Zplt 255 stands for the 256th segment of the tile part: once it is written, SOD closes the tile part,
// its length goes into Psot and the next tile part's SOT follows.
TEST(PacketAssembly, TheSegmentAfterZplt255StartsANewTilePart)
{
    CWriteFixture fixture(ManyPrecincts());
    ASSERT_TRUE(fixture.Ready());
    JPC::CJPC& codeStream = fixture.Fixture().File();
    JPC::CResolution& level = fixture.Fixture().Resolution(0);
    ASSERT_TRUE(codeStream.m_pTempStreamI->Seek(0, 0));
    for (uint32_t p = 0; p < level.m_nPrecincts; ++p)
        ASSERT_TRUE(codeStream.m_pTempStreamI->WriteMSB(0x10000000u));
    JPC::CTilePartHeader& tilePart = fixture.Fixture().Tile();
    tilePart.m_SOT.m_nTPsot = 0;
    CNotingStream output;
    ASSERT_FALSE(tilePart.UnParse(codeStream, output).Failed());
    JPC::CPLTMarker plt;
    plt.m_nZplt = 255;
    uint32_t nLast = 0, nPLTLength = 3;
    int64_t nTilePartStart = 0;
    ASSERT_TRUE(level.WritePacketLengths(codeStream, output, tilePart, plt, nLast, nTilePartStart, nPLTLength, 0));
    const std::vector<uint8_t> bytes = output.Bytes();
    const uint32_t nSegment = 2 + (uint32_t{bytes[14]} << 8 | bytes[15]);
    const size_t nSOD = 12 + nSegment;
    ASSERT_EQ(bytes.size(), nSOD + 2 + 12);
    EXPECT_EQ(bytes[16], 255) << "Zplt of the segment written";
    EXPECT_EQ(ReadBigEndian(bytes, nSOD, 2), 0xFF93u);
    EXPECT_EQ(ReadBigEndian(bytes, 6, 4), nSOD + 2) << "Psot of the closed tile part";
    EXPECT_EQ(ReadBigEndian(bytes, nSOD + 2, 2), 0xFF90u);
    EXPECT_EQ(bytes[nSOD + 2 + 10], 1) << "TPsot of the new tile part";
    EXPECT_EQ(nTilePartStart, static_cast<int64_t>(nSOD + 2));
    EXPECT_EQ(plt.m_nZplt, 0);
}

TEST(PacketAssembly, APacketIsCopiedInPiecesOfAtMost4096Bytes)
{
    CWriteFixture fixture(ManyPrecincts());
    ASSERT_TRUE(fixture.Ready());
    JPC::CJPC& codeStream = fixture.Fixture().File();
    JPC::CResolution& level = fixture.Fixture().Resolution(0);
    const uint32_t nPrecinct = 7;
    const uint64_t nOffset = 333;
    std::vector<uint8_t> packet(10000);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(i * 7 + 1);
    CIOStream& data = *codeStream.m_vTempStreamsR[0];
    ASSERT_TRUE(data.Seek(static_cast<int64_t>(nOffset), 0));
    ASSERT_TRUE(data.Write(packet.data(), static_cast<uint32_t>(packet.size())));
    ASSERT_TRUE(codeStream.m_pTempStreamO->Seek(8 * nPrecinct, 0));
    ASSERT_TRUE(codeStream.m_pTempStreamO->WriteMSB(nOffset));
    ASSERT_TRUE(codeStream.m_pTempStreamI->Seek(4 * nPrecinct, 0));
    ASSERT_TRUE(codeStream.m_pTempStreamI->WriteMSB(static_cast<uint32_t>(packet.size())));

    CNotingStream output;
    ASSERT_TRUE(level.CopyPacket(codeStream, output, nPrecinct, 0));
    EXPECT_EQ(output.m_vWrites, (std::vector<uint32_t>{4096, 4096, 1808}));
    EXPECT_EQ(output.Bytes(), packet);
    EXPECT_FALSE(level.CopyPacket(codeStream, output, level.m_nPrecincts, 0));
}

}  // namespace
}  // namespace QRX::test
