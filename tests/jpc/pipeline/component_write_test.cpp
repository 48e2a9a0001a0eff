// The component's side of the write path: which level a line goes to and the sample range the writer
// keeps per level.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "buffers/buffer_2d.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/resolution_fixture.h"

namespace QRX::test {
namespace {

TEST(ComponentWrite, AComponentWithoutLevelsRefusesTheLine)
{
    auto pFixture = CResolutionFixture::FromFile("j2k/conformance/p0_01.j2k");
    ASSERT_TRUE(pFixture->Ok());
    JPC::CComponent fresh(&pFixture->Tile(), 0, -1);
    SDK::CBuffer2D line(0, 0, 8, 1, SDK::CELL_INT32, 0);
    EXPECT_FALSE(fresh.WriteLine(SDK::CNode2D::NextContextKey(), &line, 0));
    EXPECT_FALSE(fresh.WriteLine(SDK::CNode2D::NextContextKey(), nullptr, 0));
}

struct SRangeCase {
    const char* pName;
    int16_t nWriterSetting;
    SDK::CellType eType;
    bool bRecorded;
};

TEST(ComponentWrite, EveryFifthSampleOfA32BitLineSetsTheRangeOfEveryLevel)
{
    // Samples 0, 5 and 10 are 7, -4 and 30; the others lie outside that range and must be passed over.
    const int32_t samples[12] = {7, 900, -900, 900, -900, -4, 900, -900, 900, -900, 30, 900};
    const SRangeCase cases[] = {
        {"statistics on", 3, SDK::CELL_INT32, true},
        {"writer setting 1 turns them off", 1, SDK::CELL_INT32, false},
        {"16-bit cells are not counted", 3, SDK::CELL_INT16, false},
    };
    for (const SRangeCase& c : cases) {
        SCOPED_TRACE(c.pName);
        auto pFixture = CResolutionFixture::FromFile("j2k/conformance/p0_01.j2k");
        ASSERT_TRUE(pFixture->Ok());
        JPC::CComponent& component = pFixture->Component();
        (void)component.CreateResolutions(1);
        const uint8_t top = static_cast<uint8_t>(component.GetCreatedLevel());
        ASSERT_GE(top, 1);
        for (uint8_t r = 0; r <= top; ++r) {
            pFixture->Resolution(r).m_nMinValue = INT_MAX;
            pFixture->Resolution(r).m_nMaxValue = INT_MIN;
        }
        pFixture->Resolution(top).m_nQualityFactor = c.nWriterSetting;
        SDK::CBuffer2D line(0, 0, 12, 1, c.eType, 0);
        for (int32_t x = 0; x < 12; ++x) {
            if (c.eType == SDK::CELL_INT32)
                *reinterpret_cast<int32_t*>(line.CellAt(x, 0)) = samples[x];
            else
                *reinterpret_cast<int16_t*>(line.CellAt(x, 0)) = static_cast<int16_t>(samples[x]);
        }
        // The line does not cover the level, so it is refused after the range is taken.
        EXPECT_FALSE(component.WriteLine(SDK::CNode2D::NextContextKey(), &line, 0));
        for (uint8_t r = 0; r <= top; ++r) {
            EXPECT_EQ(pFixture->Resolution(r).m_nMinValue, c.bRecorded ? -4 : INT_MAX) << "level " << int(r);
            EXPECT_EQ(pFixture->Resolution(r).m_nMaxValue, c.bRecorded ? 30 : INT_MIN) << "level " << int(r);
        }
    }
}

}  // namespace
}  // namespace QRX::test
