// A VAV view over a packet stream (the test double): what the view asks of the stream of a remote
// dataset.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/fake_packet_stream.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/view.h"

namespace {

using namespace QRX;
using namespace QRX::test::vav;
using QRX::test::CFakePacketStream;

// Each test starts with a 256 x 256 one-band VAV built in memory, served through the fake stream
// at protocol version 3, and a view already opened on that stream.
class VavStreamedView : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing first leaves the VAV format as the only registration; TearDown clears the
        // registry again.
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(VAV::RegisterVavFormat());
        QRXsdkInit();
        V2Fixture fixture;
        fixture.image.nWidth = 256;
        fixture.image.nHeight = 256;
        fixture.image.nBands = 1;
        fixture.image.nBlockWidth = 64;
        fixture.image.nBlockHeight = 64;
        fixture.image.nColourSpace = 1;
        fixture.image.levels = MakeLevels(256, 256, 1, 2);
        m_Bytes = Build(fixture).bytes;
        // The stream reads straight from m_Bytes, so the bytes must outlive it; as an earlier
        // member they are destroyed after m_Stream and m_View.
        ASSERT_FALSE(m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false,
                                         CWideText(u"zovo://h/a.vav"))
                         .Failed());
        // This is set before OpenStream, and the last test reads the same value back through the
        // view's parameter.
        m_Stream.SetProtocolVersion(3);
        const CError opened = m_View.OpenStream(&m_Stream, false, SDK::FILE_KIND_VAV);
        ASSERT_FALSE(opened.Failed()) << opened.GetFullMessage().ToUtf8();
    }
    void TearDown() override
    {
        (void)m_View.Close(false);
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }

    CError SetWholeView()
    {
        const uint32_t nBand = 0;
        // Asks for band 0 over the full 0..255 window at a 64 x 64 output, which is a quarter of
        // the picture's size.
        return m_View.SetView(1, &nBand, 0u, 0u, 255u, 255u, 64u, 64u);
    }

    std::vector<uint8_t> m_Bytes;
    CFakePacketStream m_Stream;
    CView m_View;
};

TEST_F(VavStreamedView, SetViewRequestsItsBlocksAndSendsOnce)
{
    ASSERT_FALSE(SetWholeView().Failed());
    EXPECT_FALSE(m_Stream.RequestCalls().empty());
    // All block requests from one SetView must go out in a single send, not one per block.
    EXPECT_EQ(m_Stream.SendRequestsCount(), 1u);
}

TEST_F(VavStreamedView, LostConnectionRefusesTheView)
{
    EXPECT_TRUE(m_View.IsConnected());
    EXPECT_FALSE(m_View.IsPollingConnection());
    // IsConnected follows the stream's state, so SetView must refuse with the lost-connection
    // code.
    m_Stream.SetConnected(false);
    EXPECT_FALSE(m_View.IsConnected());
    EXPECT_EQ(SetWholeView().GetCode(), QRX_ERROR_NET_CONNECTION_LOST);
}

TEST_F(VavStreamedView, ReconnectAndProtocolGoThroughTheStream)
{
    ASSERT_NE(m_View.GetFile(), nullptr);
    // Reconnecting through the file must reach the stream exactly once.
    EXPECT_FALSE(m_View.GetFile()->Reconnect().Failed());
    EXPECT_EQ(m_Stream.ReconnectCount(), 1u);
    int32_t nVersion = 0;
    ASSERT_FALSE(m_View.GetParameter("SDK:ZOVOSTREAM:VERSION", &nVersion).Failed());
    EXPECT_EQ(nVersion, 3);
}

}  // namespace
