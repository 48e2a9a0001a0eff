// Whole files from the tiled compressor: a view that answers IsLineInput 0 serves rectangles of a
// scene picture to the "VORE Tile" jobs. The line path compressing the same picture is the oracle:
// same pixels always, same bytes where the blocks are staged.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/config.h"
#include "tests/support/scratch_directory.h"
#include "tests/vav/support/compress_through_view.h"
#include "tests/vav/support/flat_view_reading.h"
#include "tests/vav/support/tiled_picture_view.h"
#include "vav/writer/tile_job.h"
#include "vav/writer/vav_writer.h"
#include "vav/writer/writer_context.h"

namespace QRX::test::vav {
namespace {

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets a configuration value for the test's life.
template <typename T>
class CConfigValue {
public:
    CConfigValue(int32_t nCode, T value) : m_nCode(nCode)
    {
        (void)QRXGetConfig(nCode, &m_Old);
        (void)QRXSetConfig(nCode, value);
    }
    ~CConfigValue() { (void)QRXSetConfig(m_nCode, m_Old); }
    CConfigValue(const CConfigValue&) = delete;
    CConfigValue& operator=(const CConfigValue&) = delete;

private:
    int32_t m_nCode;
    T m_Old{};
};

struct STiled {
    uint32_t nThreads = 4;
    bool bDirect = false;  // version 3 blocks written straight into the output
};

class VavTiledCompressTest : public ::testing::Test {
protected:
    void SetUp() override { (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0); }

    // Compresses through a tiled view; the result of Write, or the first failure before it.
    template <typename Cell>
    QRXError CompressTiled(CTiledPictureView<Cell>& view, const std::string& path, const BasicPicture<Cell>& picture,
                           const SCompression& options, const STiled& tiled = {})
    {
        CConfigValue<uint32_t> threads(QRXCFG_PROCESSOR_COUNT, tiled.nThreads);
        CConfigValue<bool> staged(QRXCFG_VAV_V3_WRITE_MODE, !tiled.bDirect);
        if (const QRXError eError = OpenOutputFor(view, path, picture, options); eError != QRX_ERROR_NONE)
            return eError;
        const QRXError eResult = view.Write().GetCode();
        (void)view.Close(true);
        return eResult;
    }
    template <typename Cell>
    QRXError CompressTiled(const std::string& path, const BasicPicture<Cell>& picture, const SCompression& options,
                           const STiled& tiled = {})
    {
        CTiledPictureView<Cell> view(picture);
        return CompressTiled(view, path, picture, options, tiled);
    }

    CVavToolkit m_Toolkit;
    CScratchDirectory m_Scratch;
};

TEST_F(VavTiledCompressTest, AStagedGreyPictureGivesTheLinePathsBytes)
{
    const Picture grey = MakeGreyPicture(1001, 777);
    for (const uint8_t nVersion : {uint8_t(2), uint8_t(3)}) {
        const std::string stem = "grey" + std::to_string(nVersion);
        const std::string line = m_Scratch / (stem + "_line.vav"), tiled = m_Scratch / (stem + "_tiled.vav");
        ASSERT_EQ(Compress(line, grey, {nVersion, 10.0}), QRX_ERROR_NONE);
        ASSERT_EQ(CompressTiled(tiled, grey, {nVersion, 10.0}), QRX_ERROR_NONE);
        EXPECT_EQ(ReadFileBytes(tiled), ReadFileBytes(line)) << "version " << int(nVersion);
        const Picture back = ReadBack(tiled, grey);
        ASSERT_EQ(back.samples.size(), grey.samples.size());
        EXPECT_EQ(back.samples, ReadBack(line, grey).samples);
    }
}

}  // namespace
}  // namespace QRX::test::vav
