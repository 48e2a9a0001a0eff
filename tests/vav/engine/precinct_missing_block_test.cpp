// Precincts whose block number lies beyond the file's blocks: their low band is made from the
// parent alone, and the precincts above read it with its borders.

#include <gtest/gtest.h>

#include <climits>

#include "runtime/config.h"
#include "runtime/global_info.h"

#include "tests/vav/engine/precinct_engine_support.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CBytesStream;
using QRX::SDK::CBuffer2D;
using QRX::SDK::CNode2D;
using QRX::SDK::CRect2D;

// A file that owns up to only its first blocks once the limit is set.
class CFewBlocksFile : public QRX::VAV::CFile {
public:
    uint32_t GetBlockCount() override { return std::min(m_nLimit, CFile::GetBlockCount()); }
    uint32_t m_nLimit = UINT32_MAX;
};

TEST(PrecinctWithoutBlock, LevelsAboveALowBandWithoutBlockReadInsideTheCells)
{
    FixtureImage image;
    image.nWidth = image.nHeight = 256;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(image.nWidth, image.nHeight, 1, 2);
    V2Fixture fixture;
    fixture.image = image;
    const BuiltFixture built = Build(fixture);
    CBytesStream stream(built.bytes);
    CFewBlocksFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    // Only the smallest level's block is left: the two levels above have none of their own.
    file.m_nLimit = 1;
    QRX::VAV::CFile::CResolution* pTop = file.GetComponents()[0]->GetResolution(2);
    ASSERT_NE(pTop, nullptr);
    CBuffer2D out;
    try {
        (void)ReadRect(*pTop, CNode2D::NextContextKey(), CRect2D(0, 0, 256, 256), QRX::SDK::CELL_INT16, out);
    } catch (const QRX::CError&) {
        // An incomplete low band of a local file may be reported so; the cells must stay in bounds.
    }
    (void)file.Close();
}

TEST(PrecinctWithoutBlock, ASmallestLevelPrecinctWithoutBlockIsIncompleteNotASilentSuccess)
{
    FixtureImage image;
    image.nWidth = image.nHeight = 128;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = MakeLevels(image.nWidth, image.nHeight, 1, 1);
    V2Fixture fixture;
    fixture.image = image;
    const BuiltFixture built = Build(fixture);
    CBytesStream stream(built.bytes);
    CFewBlocksFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    file.m_nLimit = 0;
    auto& config = QRX::detail::GetGlobalInfo()->Config();
    const bool bResilient = config.GetResilientDecoding();
    QRX::API::CConfig::SetResilientDecoding(false);
    CBuffer2D out;
    EXPECT_THROW((void)ReadRect(*file.GetComponents()[0]->GetResolution(0), CNode2D::NextContextKey(),
                                CRect2D(0, 0, 64, 64), QRX::SDK::CELL_INT16, out),
                 QRX::CError);
    QRX::API::CConfig::SetResilientDecoding(bResilient);
    (void)file.Close();
}

}  // namespace
