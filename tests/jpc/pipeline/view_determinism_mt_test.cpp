// The bytes a view shows do not depend on threads: full, reduced and windowed views, nearest and
// bilinear, of a wide tiled stream and of one-tile streams, read by lines and by regions, are the same
// with every pipeline pool at one worker and at its start-up size, with the tile and precinct
// thresholds at 1 (always jobs) and 65535 (never), and with a sub-band's code-block rows shared out to
// helper jobs or decoded by the thread that asks for them. Large precincts, which decode the code
// blocks under the lines ahead, show the same bytes as small ones at every pool size, and as the tool.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jpc/pipeline/resampler.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/mutex.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/small_precinct_cells.h"
#include "tests/support/test_data.h"
#include "view/c_interface.h"

namespace QRX::test {
namespace {

struct SWindowCase {
    const char* pName;
    int32_t nTLX, nTLY, nBRX, nBRY;  // -1: the image's last column or row
    int32_t nDivisor;                // output = window / divisor
    int32_t nMethod;                 // 0 nearest, 1 bilinear
};

// What a view shows of every band, line by line or as one region per band (regions in 32-bit cells).
std::vector<int32_t> ReadView(const std::string& path, const SWindowCase& c, uint16_t nThreshold, bool bRegions)
{
    std::vector<int32_t> cells;
    QRXFileView pView = nullptr;
    EXPECT_EQ(QRXviewOpen(path.c_str(), &pView, nullptr), QRX_ERROR_NONE);
    if (!pView)
        return cells;
    const uint32_t width = pView->GetWidth(), height = pView->GetHeight();
    const int32_t brx = c.nBRX < 0 ? int32_t(width) - 1 : c.nBRX, bry = c.nBRY < 0 ? int32_t(height) - 1 : c.nBRY;
    const int32_t outWidth = (brx - c.nTLX + 1) / c.nDivisor, outHeight = (bry - c.nTLY + 1) / c.nDivisor;
    const uint32_t bands = pView->GetBandCount();
    std::vector<uint32_t> list(bands);
    for (uint32_t b = 0; b < bands; ++b)
        list[b] = b;
    EXPECT_EQ(QRXviewSetParameter(pView, "QRX:RESAMPLE:METHOD", c.nMethod), QRX_ERROR_NONE);
    EXPECT_EQ(QRXviewSetParameter(pView, "JPC:DECOMPRESS:TILE:THREADS", unsigned(nThreshold)), QRX_ERROR_NONE);
    EXPECT_EQ(QRXviewSetParameter(pView, "JPC:DECOMPRESS:PRECINCT:THREADS", unsigned(nThreshold)), QRX_ERROR_NONE);
    EXPECT_EQ(QRXviewSetWindow(pView, bands, list.data(), c.nTLX, c.nTLY, brx, bry, outWidth, outHeight),
              QRX_ERROR_NONE);
    if (bRegions) {
        std::vector<SDK::CBuffer2D> buffers(bands);
        for (SDK::CBuffer2D& buffer : buffers)
            EXPECT_TRUE(buffer.Alloc(0, 0, outWidth, outHeight, SDK::CELL_INT32, 0));
        CMutexLock lock(pView->PublicLock());
        EXPECT_EQ(pView->ReadLineBuffers(buffers, pView->GetCellType()), 0);
        for (const SDK::CBuffer2D& buffer : buffers)
            for (int32_t y = 0; y < outHeight; ++y)
                for (int32_t x = 0; x < outWidth; ++x)
                    cells.push_back(*reinterpret_cast<const int32_t*>(buffer.CellAt(x, y)));
    } else {
        // Lines come in the file's cell type (8-bit for these streams), as they are stored.
        std::vector<std::vector<uint8_t>> lines(bands, std::vector<uint8_t>(size_t(outWidth)));
        std::vector<void*> pointers(bands);
        for (int32_t y = 0; y < outHeight; ++y) {
            for (uint32_t b = 0; b < bands; ++b)
                pointers[b] = lines[b].data();
            EXPECT_EQ(QRXviewReadLineBilTyped(pView, int32_t(pView->GetCellType()), pointers.data()), 0)
                << "line " << y;
            for (const auto& line : lines)
                cells.insert(cells.end(), line.begin(), line.end());
        }
    }
    (void)QRXviewCloseFreeCache(pView, 1);
    return cells;
}

TEST(ViewDeterminism, SameBytesAtEveryThreadCountAndThreshold)
{
    CJP2Toolkit toolkit;
    // vw_n1's sub-bands are two code blocks high, so its rows go to helpers.
    const char* streams[] = {"j2k/vw_wide.j2k", "j2k/conformance/p0_01.j2k", "j2k/vw_n1.j2k"};
    const uint64_t nHelpersBefore = JPC::detail::CodeBlockJobsQueued();
    const SWindowCase cases[] = {
        {"full", 0, 0, -1, -1, 1, 0},
        {"reduced", 0, 0, -1, -1, 2, 0},
        {"window", 40, 8, 100, 60, 1, 0},
        {"full bilinear", 0, 0, -1, -1, 3, 1},
        {"window bilinear", 7, 5, 90, 70, 2, 1},
    };
    for (const char* pStream : streams) {
        const std::string path = DataPath(pStream);
        for (const SWindowCase& c : cases) {
            SCOPED_TRACE(testing::Message() << pStream << ", " << c.pName);
            ASSERT_TRUE(JPC::detail::SetPipelinePoolThreads(1));
            JPC::detail::SetCodeBlockJobs(false);
            const std::vector<int32_t> reference = ReadView(path, c, 65535, false);
            JPC::detail::SetCodeBlockJobs(true);
            ASSERT_FALSE(reference.empty());
            struct SRun {
                uint32_t nPoolThreads;  // 0: start-up sizes
                uint16_t nThreshold;
                bool bRegions;
            } runs[] = {{1, 1, false}, {0, 1, false}, {0, 65535, false}, {0, 4, true}, {1, 1, true}};
            for (const SRun& run : runs) {
                SCOPED_TRACE(testing::Message() << run.nPoolThreads << " pool threads, threshold " << run.nThreshold
                                                << (run.bRegions ? ", regions" : ", lines"));
                ASSERT_TRUE(JPC::detail::SetPipelinePoolThreads(run.nPoolThreads));
                EXPECT_EQ(ReadView(path, c, run.nThreshold, run.bRegions), reference);
            }
        }
    }
    EXPECT_TRUE(JPC::detail::SetPipelinePoolThreads(0));
    EXPECT_GT(JPC::detail::CodeBlockJobsQueued(), nHelpersBefore) << "no code blocks went to helpers";
}

TEST(ViewDeterminism, LargePrecinctsDecodedAheadShowTheSameBytes)
{
    CJP2Toolkit toolkit;
    CScratchDirectory scratch;
    const bool bTool = ToolAvailable("opj_decompress");
    struct SStream {
        const char* pName;
        int32_t nToolReduce;  // single-band views compared with the tool up to this reduce (-1: none)
    };
    // vw_n1: one level of 4 x 3 blocks of 64; vw_n6: six levels of 16 x 16 blocks; vw_wide: tiles of
    // 16 x 16 precincts, one block per band.
    const SStream streams[] = {{"vw_n1.j2k", 0}, {"vw_n6.j2k", 1}, {"vw_wide.j2k", -1}};
    const SWindowCase cases[] = {
        {"full", 0, 0, -1, -1, 1, 0},
        {"reduced", 0, 0, -1, -1, 2, 0},
        {"window", 40, 8, 100, 60, 1, 0},
        {"window bilinear", 7, 5, 90, 70, 2, 1},
    };
    for (const SStream& stream : streams) {
        const std::string path = DataPath(std::string("j2k/") + stream.pName);
        for (const SWindowCase& c : cases) {
            SCOPED_TRACE(testing::Message() << stream.pName << ", " << c.pName);
            ASSERT_TRUE(JPC::detail::SetPipelinePoolThreads(1));
            JPC::detail::SetCodeBlockJobs(false);
            const std::vector<int32_t> reference = ReadView(path, c, 65535, false);
            JPC::detail::SetCodeBlockJobs(true);
            ASSERT_FALSE(reference.empty());
            {
                CSmallPrecinctCellsScope large(64);
                for (uint32_t nThreads : {1u, 2u, 8u}) {
                    SCOPED_TRACE(testing::Message() << nThreads << " pool threads");
                    ASSERT_TRUE(JPC::detail::SetPipelinePoolThreads(nThreads));
                    EXPECT_EQ(ReadView(path, c, 65535, false), reference);
                }
                EXPECT_EQ(ReadView(path, c, 4, true), reference) << "regions";
            }
            // The whole image and its half, nearest, are the tool's decode at reduce 0 and 1.
            const int32_t nReduce = c.nDivisor == 2 ? 1 : 0;
            if (bTool && nReduce <= stream.nToolReduce && c.nTLX == 0 && c.nMethod == 0) {
                SToolDecode options;
                options.nReduce = uint32_t(nReduce);
                SPgxImage image;
                ASSERT_TRUE(DecodeWithTool(stream.pName, options, scratch, image));
                EXPECT_EQ(std::vector<int32_t>(image.m_vSamples.begin(), image.m_vSamples.end()), reference);
            }
        }
    }
    EXPECT_TRUE(JPC::detail::SetPipelinePoolThreads(0));
}

}  // namespace
}  // namespace QRX::test
