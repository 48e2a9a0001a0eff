// Remote VAV datasets read through views as an application reads them: the loopback image server
// serves a file that the toolkit also reads locally, and every remote window must come to equal the
// local window cell for cell once its blocks have arrived (they arrive on the download workers).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config.h"
#include "streaming/register_streaming.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/reader/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CScopedPrefsRoots;
using QRX::test::CScopedVariable;
using QRX::test::CScratchDirectory;
using QRX::test::zovo::Bytes;
using QRX::test::zovo::CZovoServer;

// How long a remote window may take to fill: far beyond what a loopback transfer needs, so only a
// dataset that never completes reaches it.
constexpr auto kFillDeadline = std::chrono::seconds(60);

FixtureImage Image(uint16_t nBands, uint32_t nSize, uint8_t nLevels)
{
    FixtureImage image;
    image.nWidth = image.nHeight = nSize;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(nSize, nSize, nBands, nLevels);
    return image;
}

struct SDataset {
    const char* pszName;
    std::function<Bytes()> make;
    uint16_t nBands;
};

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const SDataset kDatasets[] = {
    {"version 2", [] { V2Fixture f; f.image = Image(3, 200, 2); return Build(f).bytes; }, 3},
    {"version 2 with an opacity file",
     [] {
         V2Fixture f;
         f.image = Image(3, 200, 2);
         f.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(f));
         return Build(f).bytes;
     },
     3},
    {"version 3", [] { V3Fixture f; f.image = Image(1, 200, 2); return Build(f).bytes; }, 1},
    {"the sample", [] { return ReadFile(QRX_SAMPLES_DIR "/sample.vav"); }, 3},
};

// The toolkit with VAV files and streaming, private preferences and a private disk-cache location.
class ZOVOStreamView : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QRX::SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(QRX::VAV::RegisterVavFormat());
        ASSERT_TRUE(QRX::SDK::RegisterStreaming());
        QRXsdkInit();
        ASSERT_EQ(QRXSetConfig(QRXCFG_ZOVO3_ENABLE, 1), QRX_ERROR_NONE);
    }
    void TearDown() override
    {
        QRXsdkShutdown();
        (void)QRX::SDK::CFormatRegistry::Clear();
    }

    std::string WriteLocal(const std::string& name, const Bytes& bytes)
    {
        const std::string path = m_Scratch / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    // Reads the remote window until it equals the local one; the last difference when it never does.
    static ::testing::AssertionResult FillsLikeTheLocalRead(CFlatView& remote, CFlatView& local, const SWindow& window,
                                                            uint32_t nBands)
    {
        SPlanes expected, seen;
        if (auto read = local.Read(window, nBands, expected); !read)
            return read;
        const auto deadline = std::chrono::steady_clock::now() + kFillDeadline;
        while (true) {
            if (auto read = remote.Read(window, nBands, seen); !read)
                return read;
            if (seen == expected)
                return ::testing::AssertionSuccess();
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure() << Describe(window) << " never equalled the local read";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    CScratchDirectory m_Scratch;
    CScopedPrefsRoots m_Prefs;
    std::string m_sCacheHome = m_Scratch / "cache";
    CScopedVariable m_CacheHome{"XDG_CACHE_HOME", m_sCacheHome.c_str()};
};

TEST_F(ZOVOStreamView, EveryRemoteReadEqualsTheLocalRead)
{
    for (const SDataset& dataset : kDatasets) {
        SCOPED_TRACE(dataset.pszName);
        const Bytes bytes = dataset.make();
        ASSERT_FALSE(bytes.empty());
        CZovoServer server;
        ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
        CFlatView local, remote;
        ASSERT_EQ(local.Open(WriteLocal("a.vav", bytes)), QRX_ERROR_NONE);
        ASSERT_EQ(remote.Open(server.DatasetUrl("/a.vav")), QRX_ERROR_NONE);

        QRXFileInfo* pInfo = nullptr;
        ASSERT_EQ(QRXviewGetFileInfo(local.Get(), &pInfo), QRX_ERROR_NONE);
        const auto nWidth = static_cast<int32_t>(pInfo->nWidth), nHeight = static_cast<int32_t>(pInfo->nHeight);
        const SWindow full{0, 0, nWidth - 1, nHeight - 1, nWidth, nHeight};
        const SWindow quarter{0, 0, nWidth - 1, nHeight - 1, nWidth / 4, nHeight / 4};
        for (const SWindow& window : {quarter, full})
            EXPECT_TRUE(FillsLikeTheLocalRead(remote, local, window, dataset.nBands));
        EXPECT_GT(server.Counters().nBlocksServed, 0u);
        remote.Close(true);
        local.Close(true);
    }
}

}  // namespace
