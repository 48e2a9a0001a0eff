// Remote JPEG 2000 datasets read over version 2 alone (configuration code 30 off): the loopback image
// server's version 2 routes serve a file's header image and its packets by number, and every remote
// window must come to equal the local window of the same file cell for cell.

#include <gtest/gtest.h>

#include <string>

#include "runtime/config.h"
#include "streaming/zovo/packet_io_stream.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/streaming/support/remote_view_reading.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/test_data.h"
#include "tests/vav/support/flat_view_reading.h"
#include "view/c_interface.h"
#include "view/view.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::zovo::CZovoServer;

class ZOVO2JP2View : public CRemoteViewTest {
protected:
    bool RegisterFormats() override { return QRX::test::RegisterJP2Views(); }
};

TEST_F(ZOVO2JP2View, EveryRemoteReadEqualsTheLocalRead)
{
    ASSERT_NO_FATAL_FAILURE(ReadsWaitBriefly());
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 0), QRX_ERROR_NONE);
    for (const char* pszName : {"p0_01.j2k", "p0_02.j2k", "p0_09.j2k", "p0_10.j2k", "p0_11.j2k", "p0_12.j2k", "p0_14.j2k", "p0_16.j2k"}) {
        SCOPED_TRACE(pszName);
        const std::string path = QRX::test::DataPath(std::string("j2k/conformance/") + pszName);
        const std::string layer = std::string("/") + pszName;
        CZovoServer server;
        ASSERT_TRUE(server.AddJP2File(layer, path));
        CFlatView local, remote;
        ASSERT_EQ(local.Open(path), QRX_ERROR_NONE);
        ASSERT_EQ(remote.Open(server.DatasetUrl(layer)), QRX_ERROR_NONE);
        QRX::SDK::PacketIOStream* pStream = reinterpret_cast<QRX::CView*>(remote.Get())->GetFile()->GetPacketStream();
        ASSERT_NE(pStream, nullptr);
        EXPECT_EQ(pStream->GetProtocolVersion(), 2);
        QRXFileInfo* pInfo = nullptr;
        ASSERT_EQ(QRXviewGetFileInfo(local.Get(), &pInfo), QRX_ERROR_NONE);
        for (int32_t nDivisor : {4, 1}) {
            const SWindow window = WholeImage(local, nDivisor);
            if (window.nWidth > 0 && window.nHeight > 0) {
                EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, window, pInfo->nBands, true)) << nDivisor;
            }
        }
        EXPECT_GT(server.Version2().Counters().nBlocksSent, 0u);
        remote.Close(true);
        local.Close(true);
    }
    ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
}

}  // namespace
