// The header image and packet access of the JPEG 2000 file: the image read back by opj_dump as the
// file itself, the tile-part lengths chained through it, packets equal whether the code stream is
// bare or inside a JP2 file, and streamed packets announced to every live client.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/jp2/jp2_file_fixture.h"
#include "tests/support/command_output.h"

namespace QRX::test {
namespace {

const char* const kCodeStreams[] = {"j2k/cs_tpR.j2k", "j2k/cs_c4.j2k", "j2k/cs_poc_tiles.j2k", "j2k/cs_tiles_off.j2k",
                                    "j2k/cs_sub_tiles_prec.j2k", "j2k/cs_ppm_tpR.j2k", "j2k/cs_tlm.j2k",
                                    "j2k/cs_m1.j2k", "j2k/conformance/p0_01.j2k"};

Bytes HeaderImage(JP2::CFile& file)
{
    uint32_t nLength = 0;
    const uint8_t* pImage = file.GetMemImage(nLength);
    return pImage ? Bytes(pImage, pImage + nLength) : Bytes();
}

uint32_t MSB32(const Bytes& bytes, size_t nAt)
{
    return uint32_t{bytes[nAt]} << 24 | uint32_t{bytes[nAt + 1]} << 16 | uint32_t{bytes[nAt + 2]} << 8 | bytes[nAt + 3];
}

// Walks a header image's code stream from SOC: marker segments up to the first SOT, then from each
// SOT by its Psot. True when the walk lands exactly on a final EOC; the tile-part count in nTileParts.
bool TilePartsChainToEOC(const Bytes& image, size_t nStart, int& nTileParts)
{
    nTileParts = 0;
    size_t nAt = nStart + 2;  // past SOC
    while (nAt + 4 <= image.size() && !(image[nAt] == 0xFF && image[nAt + 1] == 0x90))
        nAt += 2 + (size_t{image[nAt + 2]} << 8 | image[nAt + 3]);
    while (nAt + 10 <= image.size() && image[nAt] == 0xFF && image[nAt + 1] == 0x90) {
        const uint32_t nPsot = MSB32(image, nAt + 6);
        if (nPsot < 12)
            return false;
        nAt += nPsot;
        ++nTileParts;
    }
    return nAt + 2 == image.size() && image[nAt] == 0xFF && image[nAt + 1] == 0xD9;
}

// The image carries what opj_dump reads from the headers: the same dump as the file itself.
TEST(JP2FileHeaderImage, ReadsBackAsTheFileDoes)
{
    if (!ToolAvailable("opj_dump"))
        GTEST_SKIP() << "opj_dump is not installed";
    CScratchDirectory directory;
    for (const char* pszName : kCodeStreams) {
        const Bytes codeStream = ReadFixture(pszName);
        for (const bool bJP2 : {false, true}) {
            SCOPED_TRACE(std::string(pszName) + (bJP2 ? " in JP2" : " bare"));
            const std::string extension = bJP2 ? ".jp2" : ".j2k";
            const std::string path = WriteBytes(directory, "file" + extension,
                                                bJP2 ? WrapInJP2(codeStream, ColourBox(16)) : codeStream);
            COpenedJP2 opened(path);
            ASSERT_FALSE(opened.Error().Failed()) << opened.Error().GetCode();
            const Bytes image = HeaderImage(opened.File());
            ASSERT_GE(image.size(), 4u);
            size_t nCodeStream = 0;
            if (bJP2) {
                EXPECT_EQ(MSB32(image, 4), SDK::MakeBoxType("jP  "));
                // The code-stream box is written open-ended in front of the code stream.
                const Bytes jp2c{0, 0, 0, 0, 'j', 'p', '2', 'c'};
                const auto it = std::search(image.begin(), image.end(), jp2c.begin(), jp2c.end());
                ASSERT_NE(it, image.end());
                nCodeStream = static_cast<size_t>(it - image.begin()) + 8;
            }
            EXPECT_EQ(image[nCodeStream], 0xFF);
            EXPECT_EQ(image[nCodeStream + 1], 0x4F);
            int nTileParts = 0;
            EXPECT_TRUE(TilePartsChainToEOC(image, nCodeStream, nTileParts));
            EXPECT_EQ(uint32_t(nTileParts), opened.File().GetNumTiles());
            const std::string imagePath = WriteBytes(directory, "image" + extension, image);
            EXPECT_EQ(CommandOutput("opj_dump '" + imagePath + "' 2>/dev/null"),
                      CommandOutput("opj_dump '" + path + "' 2>/dev/null"));
        }
    }
}

// Every packet reads the same from the bare code stream and from the JP2 file around it, and its
// length is the length the file reports.
TEST(JP2FilePackets, SameWhetherBareOrWrapped)
{
    CScratchDirectory directory;
    for (const char* pszName : kCodeStreams) {
        SCOPED_TRACE(pszName);
        const Bytes codeStream = ReadFixture(pszName);
        COpenedJP2 bare(WriteBytes(directory, "bare.j2k", codeStream));
        COpenedJP2 wrapped(WriteBytes(directory, "wrapped.jp2", WrapInJP2(codeStream, ColourBox(16))));
        ASSERT_FALSE(bare.Error().Failed());
        ASSERT_FALSE(wrapped.Error().Failed());
        const uint32_t nPackets = bare.File().GetBlockCount();
        ASSERT_GT(nPackets, 0u);
        EXPECT_EQ(wrapped.File().GetBlockCount(), nPackets);
        for (uint32_t n = 0; n < nPackets; ++n) {
            uint32_t nBare = 0, nWrapped = 0;
            uint8_t* pBare = bare.File().ReadBlock(n, nBare);
            uint8_t* pWrapped = wrapped.File().ReadBlock(n, nWrapped);
            EXPECT_EQ(nBare, bare.File().GetBlockLength(n)) << n;
            EXPECT_EQ(wrapped.File().GetBlockLength(n), bare.File().GetBlockLength(n)) << n;
            ASSERT_EQ(nBare, nWrapped) << n;
            if (nBare > 0) {
                ASSERT_NE(pBare, nullptr);
                ASSERT_NE(pWrapped, nullptr);
                EXPECT_EQ(Bytes(pBare, pBare + nBare), Bytes(pWrapped, pWrapped + nWrapped)) << n;
            }
            QRXMemFree(pBare);
            QRXMemFree(pWrapped);
        }
        uint32_t nLength = 7;
        EXPECT_EQ(bare.File().ReadBlock(nPackets, nLength), nullptr);
        EXPECT_EQ(nLength, 0u);
    }
}

class CRecordingClient : public SDK::CFileClient {
public:
    explicit CRecordingClient(bool bOpen) { SetOpen(bOpen); }
    bool ReceivedBlock(uint32_t nBlock) override
    {
        m_Blocks.push_back(nBlock);
        return true;
    }
    void RunRefresh() override {}
    std::vector<uint32_t> m_Blocks;
};

// A streamed packet is announced to every client whose open flag is set, whatever arrives: packets
// past the last, empty or missing bytes, and bytes that are no packet at all.
TEST(JP2FilePackets, ReceivedBlockTellsEveryLiveClient)
{
    COpenedJP2 opened(DataPath("j2k/cs_tpR.j2k"));
    ASSERT_FALSE(opened.Error().Failed());
    const uint32_t nPackets = opened.File().GetBlockCount();
    CRecordingClient first(true), closed(false), second(true);
    const std::vector<SDK::CFileClient*> clients{&first, &closed, &second};
    for (SDK::CFileClient* pClient : clients)
        opened.File().AddClient(pClient);
    const Bytes junk(300, 0xFF);
    struct SArrival {
        uint32_t nPacket;
        const uint8_t* pData;
        uint32_t nLength;
    };
    const SArrival arrivals[] = {
        {5, junk.data(), 3}, {2, junk.data(), uint32_t(junk.size())}, {nPackets, junk.data(), 4},
        {0xFFFFFFFF, junk.data(), 4}, {1, nullptr, 0}, {3, junk.data(), 0},
    };
    std::vector<uint32_t> expected;
    for (const SArrival& arrival : arrivals) {
        opened.File().ReceivedBlock(arrival.nPacket, arrival.pData, arrival.nLength);
        expected.push_back(arrival.nPacket);
    }
    EXPECT_EQ(first.m_Blocks, expected);
    EXPECT_EQ(second.m_Blocks, expected);
    EXPECT_TRUE(closed.m_Blocks.empty());
    for (SDK::CFileClient* pClient : clients)
        opened.File().RemoveClient(pClient);
}

}  // namespace
}  // namespace QRX::test
