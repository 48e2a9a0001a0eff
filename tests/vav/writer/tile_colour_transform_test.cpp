// The tiled path's RGB to YUV conversion of a tile's three views: the fused AVX2 form against its
// own scalar reference, every other path against the separately rounded transform.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/cpu_features.h"
#include "tests/support/cpu_features_override.h"
#include "vav/writer/input_lines.h"

namespace {

using QRX::SDK::CBuffer2D;
using QRX::test::CCpuFeaturesOverride;
namespace detail = QRX::VAV::detail;

bool MachineHasFusedPath()
{
    return QRXCpuFeatures.m_bAVX2 && QRXCpuFeatures.m_bFMA3;
}

TEST(TileColourTransform, TheFusedVariantMatchesItsReferenceAtEveryLength)
{
    if (!MachineHasFusedPath())
        GTEST_SKIP() << "this processor has no AVX2 with fused multiply-add";
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-10.0f, 300.0f);
    for (uint64_t n = 0; n <= 19; ++n) {
        std::vector<float> r(n), g(n), b(n);
        for (uint64_t i = 0; i < n; ++i) {
            r[i] = value(random);
            g[i] = value(random);
            b[i] = value(random);
        }
        std::vector<float> er = r, eg = g, eb = b;
        const uint64_t nVector = n / 8 * 8;  // the columns left over take the separately rounded form
        for (uint64_t i = 0; i < n; ++i) {
            if (i < nVector)
                detail::RgbToYuvFused(r[i], g[i], b[i], er[i], eg[i], eb[i]);
            else
                detail::RgbToYuv(r[i], g[i], b[i], er[i], eg[i], eb[i]);
        }
        detail::RgbToYuvFusedAvx2(r.data(), g.data(), b.data(), n);
        EXPECT_EQ(r, er) << n;
        EXPECT_EQ(g, eg) << n;
        EXPECT_EQ(b, eb) << n;
    }
}

// A tile of three views over the same rectangle, filled from one seed. Their rows lie in storage of
// the tile's own, 32-byte aligned, or 16 bytes past that with bRowsOff32: the transform picks its path
// from where the rows really lie, while a buffer's own rows may fall on a 32-byte boundary or not
// (16-byte alignment unless start-up chose 32), so storage of their own makes each case's path certain.
struct STile {
    std::vector<std::unique_ptr<float[], decltype(&std::free)>> storage;  // outlives the views over it
    CBuffer2D views[3];
    explicit STile(int32_t nWidth, bool bRowsOff32 = false)
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> value(0.0f, 255.0f);
        const int32_t nStride = (nWidth + 7) / 8 * 8;  // whole 32-byte rows
        const size_t nOffset = bRowsOff32 ? 4 : 0;
        for (CBuffer2D& view : views) {
            const size_t nBytes = (3 * size_t(nStride) + 8) * sizeof(float);  // a multiple of 32
            storage.emplace_back(static_cast<float*>(std::aligned_alloc(32, nBytes)), &std::free);
            float* pRows = storage.back().get() + nOffset;
            EXPECT_TRUE(view.Attach(100, 40, 100 + nWidth, 43, QRX::SDK::CELL_IEEE4, pRows, 0, nStride));
            for (int32_t y = 40; y < 43; ++y)
                for (int32_t x = 100; x < 100 + nWidth; ++x)
                    *reinterpret_cast<float*>(view.CellAt(x, y)) = value(random);
        }
    }
    float At(int nView, int32_t x, int32_t y) const { return *reinterpret_cast<const float*>(views[nView].CellAt(x, y)); }
};

// What each cell becomes: the fused form on the first whole groups of 8 of a row, else the
// separately rounded one.
std::vector<float> Expected(const STile& tile, int32_t nWidth, bool bFused)
{
    std::vector<float> cells;
    for (int32_t y = 40; y < 43; ++y) {
        for (int32_t x = 100; x < 100 + nWidth; ++x) {
            float yy, u, v;
            const float r = tile.At(0, x, y), g = tile.At(1, x, y), b = tile.At(2, x, y);
            if (bFused && x - 100 < nWidth / 8 * 8)
                detail::RgbToYuvFused(r, g, b, yy, u, v);
            else
                detail::RgbToYuv(r, g, b, yy, u, v);
            cells.insert(cells.end(), {yy, u, v});
        }
    }
    return cells;
}

std::vector<float> Converted(const STile& tile, int32_t nWidth)
{
    std::vector<float> cells;
    for (int32_t y = 40; y < 43; ++y)
        for (int32_t x = 100; x < 100 + nWidth; ++x)
            cells.insert(cells.end(), {tile.At(0, x, y), tile.At(1, x, y), tile.At(2, x, y)});
    return cells;
}

TEST(TileColourTransform, EachPathGivesItsFormsBits)
{
    struct SCase {
        const char* pszWhat;
        bool bVectorPath;
        bool bKeepAvx2;  // otherwise AVX2 is switched off, leaving the separately rounded paths
        bool bRowsOff32;
        bool bFused;
    };
    const SCase cases[] = {
        {"vector path off", false, true, false, false},
        {"no AVX2", true, false, false, false},
        {"AVX2 with 32-byte rows", true, true, false, MachineHasFusedPath()},
        {"AVX2 with rows off 32 bytes", true, true, true, false},
    };
    for (const int32_t nWidth : {5, 16, 21}) {
        for (const SCase& c : cases) {
            CCpuFeaturesOverride features;
            if (!c.bKeepAvx2)
                features.Set(&QRXCpuFeatureRecord::m_bAVX2, false);
            STile tile(nWidth, c.bRowsOff32);
            const std::vector<float> expected = Expected(tile, nWidth, c.bFused);
            ASSERT_TRUE(QRX::VAV::ConvertTileToYUV(tile.views[0], tile.views[1], tile.views[2], c.bVectorPath));
            EXPECT_EQ(Converted(tile, nWidth), expected) << c.pszWhat << ", width " << nWidth;
        }
    }
    {
        CCpuFeaturesOverride scalar;
        scalar.ClearAll();
        STile tile(21);
        const std::vector<float> expected = Expected(tile, 21, false);
        ASSERT_TRUE(QRX::VAV::ConvertTileToYUV(tile.views[0], tile.views[1], tile.views[2], true));
        EXPECT_EQ(Converted(tile, 21), expected) << "every vector flag off";
    }
}

TEST(TileColourTransform, ViewsThatDoNotFitAreLeftAlone)
{
    STile tile(8);
    CBuffer2D bytes(100, 40, 108, 43, QRX::SDK::CELL_UINT8, 0);
    const std::vector<float> before = Converted(tile, 8);
    EXPECT_FALSE(QRX::VAV::ConvertTileToYUV(tile.views[0], bytes, tile.views[2], true));
    CBuffer2D narrow(100, 40, 104, 43, QRX::SDK::CELL_IEEE4, 0);
    EXPECT_FALSE(QRX::VAV::ConvertTileToYUV(tile.views[0], tile.views[1], narrow, true));
    EXPECT_EQ(Converted(tile, 8), before);
}

}  // namespace
