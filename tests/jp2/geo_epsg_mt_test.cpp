#include "jp2/geo/epsg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/module_path.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::GDT::CEPSG;

// Threads that create the mapping, look names and codes up and add rows at once get the answers a
// single thread gets, and the instance is made once.
TEST(GeoEpsgThreads, ConcurrentLookupsAgree)
{
    const QRX::test::CScratchDirectory scratch;
    const QRX::platform::CScopedModuleDirectory module(scratch.Path());
    CEPSG::Release();
    constexpr int kThreads = 4;
    std::atomic<CEPSG*> instances[kThreads] = {};
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &instances, &nWrong] {
            CEPSG* pEPSG = CEPSG::Instance();
            instances[t] = pEPSG;
            for (int i = 0; i < 50; ++i) {
                if (pEPSG->GetEPSG("NUTM32", "WGS84") != 32632 || pEPSG->GetEPSG("GEODETIC", "NTF") != 4275)
                    ++nWrong;
                std::string projection;
                std::string datum;
                if (pEPSG->GetProjectionDatum(32755, projection, datum, false).Failed() || projection != "SUTM55")
                    ++nWrong;
                (void)pEPSG->AddCustomMappings(QRX::CWideText(("9" + std::to_string(t) + ",T,D").c_str()));
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong.load(), 0);
    for (const auto& instance : instances)
        EXPECT_EQ(instance.load(), instances[0].load());
    // Whichever thread added the last row decides.
    const int32_t nCode = CEPSG::Instance()->GetEPSG("T", "D");
    EXPECT_TRUE(nCode >= 90 && nCode < 90 + kThreads) << nCode;
    CEPSG::Release();
}

}  // namespace
