// The toolkit library loaded by a host with dlopen, used on damaged files from the main thread and a
// second thread at once, and unloaded with dlclose. Its shutdown then runs at process exit, after the
// main thread's thread-local objects are gone: the test program's own exit is part of the test.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <array>
#include <string>
#include <thread>

#include "platform/device_context.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/kivvav_paths.h"
#include "tools/host_entry_points.h"

namespace QRX::test {
namespace {

struct Calls {
    int32_t nFound = -1;
    int32_t nDrawn = -1;
    int32_t nCutFound = -1;
};

// Both entry points on the damaged sample, and the size query on a file cut inside its header.
Calls CallBoth(void* pLibrary, const std::string& damaged, const std::string& cut)
{
    auto pFindSize = reinterpret_cast<host::FindSizeFunction>(dlsym(pLibrary, host::kFindSizeExport));
    auto pDraw = reinterpret_cast<host::DrawToHdcFunction>(dlsym(pLibrary, host::kDrawToHdcExport));
    Calls calls;
    if (!pFindSize || !pDraw)
        return calls;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    std::array<double, 4> extents{};
    calls.nFound = pFindSize(damaged.c_str(), &nWidth, &nHeight, extents.data());
    const auto pContext = platform::CreateMemoryDeviceContext(64, 48);
    const platform::RECT device{0, 0, 63, 47};
    calls.nDrawn = pContext ? pDraw(pContext.get(), &device, extents.data(), damaged.c_str(), extents.data(), 0) : -1;
    calls.nCutFound = pFindSize(cut.c_str(), nullptr, nullptr, nullptr);
    return calls;
}

TEST(KivvavUnload, DamagedFilesFromTwoThreadsThenUnload)
{
    CScratchDirectory scratch;
    std::string bytes = ReadWholeFile(DataPath("../../samples/sample.vav"));
    ASSERT_GT(bytes.size(), 212u);
    bytes[212] = '\0';  // a field the drawing does not need
    scratch.Write("damaged.vav", bytes);
    scratch.Write("cut.vav", bytes.substr(0, 100));

    void* pLibrary = dlopen(KivvavLibrary(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLibrary, nullptr) << dlerror();
    Calls second;
    std::thread thread([&] { second = CallBoth(pLibrary, scratch / "damaged.vav", scratch / "cut.vav"); });
    const Calls main = CallBoth(pLibrary, scratch / "damaged.vav", scratch / "cut.vav");
    thread.join();
    EXPECT_EQ(dlclose(pLibrary), 0);

    for (const Calls& calls : {main, second}) {
        EXPECT_EQ(calls.nFound, 1);
        EXPECT_EQ(calls.nDrawn, 1);
        EXPECT_EQ(calls.nCutFound, 0);
    }
}

}  // namespace
}  // namespace QRX::test
