// The version 3 stream over a real JPEG 2000 file object, without a server: a failed packet is
// forgotten alone, so that only it is asked for again; the packets of its precinct that arrived stay
// with the precinct, and those still in flight wait for their own answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streaming/zovo/zovo3_stream.h"
#include "tests/jp2/jp2_file_fixture.h"

namespace {

using QRX::CPacketId;
using QRX::CWideText;
using QRX::SDK::CZOVO3IOStream;
using QRX::SDK::PacketIOStream;

struct SPlace {
    uint16_t nTile = 0;
    uint8_t nResolution = 0;
    uint16_t nComponent = 0;
    uint32_t nPrecinctX = 0, nPrecinctY = 0;
    uint16_t nLayer = 0;

    bool SamePrecinct(const SPlace& o) const
    {
        return nTile == o.nTile && nResolution == o.nResolution && nComponent == o.nComponent &&
               nPrecinctX == o.nPrecinctX && nPrecinctY == o.nPrecinctY;
    }
};

SPlace Place(QRX::JP2::CFile& file, uint32_t nPacket)
{
    SPlace at;
    EXPECT_TRUE(file.GetPacketLocation(nPacket, at.nTile, at.nResolution, at.nComponent, at.nPrecinctX, at.nPrecinctY,
                                       at.nLayer));
    return at;
}

// The other packets of the failed packet's precinct (every layer) arrived or are in flight, the rest
// of the file arrived: after the failure only the failed packet is forgotten. Files with one tile,
// with tile parts by resolution, with precincts, with layers.
TEST(ZOVO3StreamJP2, AFailedPacketIsForgottenAloneAndItsPrecinctKeepsTheRest)
{
    const CWideText url(u"zovo://127.0.0.1:1/a.j2k");
    for (const char* path : {"j2k/cs_plt.j2k", "j2k/cs_tpR_plt.j2k", "j2k/cs_rpcl_prec_r3.j2k", "j2k/t1_layers.j2k"}) {
        SCOPED_TRACE(path);
        QRX::test::COpenedJP2 opened(QRX::test::DataPath(path));
        ASSERT_FALSE(opened.Error().Failed());
        QRX::JP2::CFile& file = opened.File();
        const uint32_t nPackets = file.GetBlockCount();
        ASSERT_GT(nPackets, 0u);
        std::vector<SPlace> places;
        for (uint32_t n = 0; n < nPackets; ++n)
            places.push_back(Place(file, n));
        bool bSeveralLayers = false;
        for (uint32_t nFailed = 0; nFailed < nPackets; ++nFailed) {
            CZOVO3IOStream stream(&file, url, CWideText());
            // Within the precinct, alternately arrived and in flight.
            std::vector<uint32_t> before(nPackets, PacketIOStream::kStatusReceived);
            bool bInFlight = false;
            for (uint32_t n = 0; n < nPackets; ++n) {
                if (n != nFailed && places[n].SamePrecinct(places[nFailed])) {
                    before[n] = bInFlight ? PacketIOStream::kStatusRequested : PacketIOStream::kStatusReceived;
                    bInFlight = !bInFlight;
                    bSeveralLayers = true;
                }
                stream.SetPacketStatus(CPacketId(n), before[n]);
            }
            stream.SetPacketStatus(CPacketId(nFailed), PacketIOStream::kStatusRequested);
            stream.OnBlockFailed(nFailed, QRX_ERROR_UNKNOWN);
            for (uint32_t n = 0; n < nPackets; ++n) {
                EXPECT_EQ(stream.GetPacketStatus(CPacketId(n)), n == nFailed ? PacketIOStream::kStatusUnknown : before[n])
                    << "packet " << n << " after packet " << nFailed << " failed";
            }
        }
        if (std::string(path) == "j2k/t1_layers.j2k") {
            EXPECT_TRUE(bSeveralLayers);
        }
    }
}

// A number the file cannot place is forgotten alone.
TEST(ZOVO3StreamJP2, AFailedPacketOutsideTheFileIsForgottenAlone)
{
    QRX::test::COpenedJP2 opened(QRX::test::DataPath("j2k/cs_plt.j2k"));
    ASSERT_FALSE(opened.Error().Failed());
    const uint32_t nPackets = opened.File().GetBlockCount();
    CZOVO3IOStream stream(&opened.File(), CWideText(u"zovo://127.0.0.1:1/a.j2k"), CWideText());
    for (uint32_t nId : {0u, nPackets, 0xFFFFFFFFu})
        stream.SetPacketStatus(CPacketId(nId), PacketIOStream::kStatusRequested);
    for (uint32_t nId : {nPackets, 0xFFFFFFFFu}) {
        stream.OnBlockFailed(nId, QRX_ERROR_UNKNOWN);
        EXPECT_EQ(stream.GetPacketStatus(CPacketId(nId)), PacketIOStream::kStatusUnknown) << nId;
    }
    EXPECT_EQ(stream.GetPacketStatus(CPacketId(0)), PacketIOStream::kStatusRequested);
}

}  // namespace
