// Readers on several threads, each with its own key, on one ICC node or on nodes of their own that
// share one file's conversion (as the tiles and views of a file do): the transform made on first need
// is shared without a lock and every reader gets the single-thread result.

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "jpc/codestream/main_header.h"
#include "jpc/pipeline/colour.h"
#include "tests/jpc/pipeline/pipeline_fakes.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

std::vector<uint8_t> GammaProfile()
{
    cmsCIExyY white = {0.3127, 0.3290, 1.0};
    cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve* pCurve = cmsBuildGamma(nullptr, 1.8);
    cmsToneCurve* curves[3] = {pCurve, pCurve, pCurve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsFreeToneCurve(pCurve);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Channel c of a 64 x 4 block, read by one reader with its own inputs and key.
std::vector<double> ReadBlock(CICC2RGBNode& node, SDK::CellType eType)
{
    CFormulaNode r([](int32_t x, int32_t y) { return (x * 3 + y) % 256; });
    CFormulaNode g([](int32_t x, int32_t y) { return (x * 5 + y * 7) % 256; });
    CFormulaNode b([](int32_t x, int32_t) { return (255 - x) % 256; });
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    std::vector<double> cells;
    if (!node.Link(nKey, {&r, &g, &b}))
        return cells;
    for (uint16_t channel = 0; channel < 3; ++channel) {
        SDK::CBuffer2D block(0, 0, 64, 4, eType, 0);
        if (!node.Read(nKey, &block, channel))
            return {};
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 64; ++x)
                cells.push_back(CFormulaNode::Load(block, x, y));
    }
    (void)node.UnLink(nKey, 3);
    return cells;
}

TEST(ICC2RGBNodeThreads, ReadersShareTheTransform)
{
    const std::vector<uint8_t> profile = GammaProfile();
    CMainHeader header;
    header.m_SIZ.m_vComponents.resize(3);
    for (auto& component : header.m_SIZ.m_vComponents)
        component.m_nDepth = 8;
    for (SDK::CellType eType : {SDK::CELL_INT32, SDK::CELL_IEEE4}) {
        std::vector<double> expected;
        {
            CICC2RGBNode alone(&header, profile.data(), static_cast<uint32_t>(profile.size()));
            expected = ReadBlock(alone, eType);
        }
        ASSERT_FALSE(expected.empty());
        const auto conversion =
            std::make_shared<const CICCConversion>(&header, profile.data(), static_cast<uint32_t>(profile.size()));
        CICC2RGBNode shared(conversion);
        std::vector<std::vector<double>> results(6);
        std::vector<std::thread> readers;
        for (size_t i = 0; i < results.size(); ++i) {
            readers.emplace_back([&, i] {
                if (i % 2 == 0) {
                    results[i] = ReadBlock(shared, eType);
                } else {
                    CICC2RGBNode own(conversion);
                    results[i] = ReadBlock(own, eType);
                }
            });
        }
        for (std::thread& reader : readers)
            reader.join();
        for (const auto& result : results)
            EXPECT_EQ(result, expected) << "cell type " << eType;
    }
}

}  // namespace
}  // namespace QRX::test
