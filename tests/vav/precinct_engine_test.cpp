/*
 * Builds version 2 and version 3 fixture files from synthetic images, opens them from memory and
 * reads whole resolution levels through the precinct engine, comparing each level with a reference
 * decode. Image, DetailsZero and AllZero describe the fixture and how each sub band is coded.
 * Held, SNeighbours and CellOf reach into the precincts, sub bands and buffers the engine holds.
 * Reads go through a context key from CNode2D::NextContextKey, and the engine is exercised coarse
 * to fine on one open and finest first on a second open of the same bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "runtime/config.h"
#include "runtime/global_info.h"
#include "tests/vav/precinct_engine_support.h"
#include "vav/reader/noise_table.h"
#include "vav/reader/sub_band.h"
#include "vav/reader/vav_header.h"

namespace {

using namespace QRX::test::vav;
using QRX::SDK::CBuffer2D;
using QRX::SDK::CNode2D;
using QRX::SDK::CRect2D;
using QRX::VAV::CFile;
using CPrecinct = CFile::CPrecinct;
using CResolution = CFile::CResolution;
using CSubBand = CFile::CSubBand;
using CReadAccessor = CFile::CPrecinctListReadAccessor;
using CWriteAccessor = CFile::CPrecinctListWriteAccessor;

// Uses square blocks of nBlock cells and the level list from MakeLevels; the chooser keeps
// FixtureImage's default unless a caller replaces it.
FixtureImage Image(uint32_t nWidth, uint32_t nHeight, uint16_t nBlock, uint8_t nLevels, uint16_t nBands = 1)
{
    FixtureImage image;
    image.nWidth = nWidth;
    image.nHeight = nHeight;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = nBlock;
    image.levels = MakeLevels(nWidth, nHeight, nBands, nLevels);
    return image;
}

// Codes sub band 0 raw and every detail sub band as zero; the first two arguments are ignored, so
// every precinct and band is coded the same way.
SubBandChooser DetailsZero()
{
    return [](uint32_t, uint16_t, uint8_t nSubBand) {
        return SubBandChoice{nSubBand == 0 ? SubBandCoding::Raw : SubBandCoding::Zero, true, 0};
    };
}

// Codes every sub band, the low band included, as zero.
SubBandChooser AllZero()
{
    return [](uint32_t, uint16_t, uint8_t) { return SubBandChoice{SubBandCoding::Zero, true, 0}; };
}

// Returns a mutable reference to the precinct a read accessor holds by casting away the accessor's
// const view of it.
[[maybe_unused]] CPrecinct& Held(const CReadAccessor& accessor)
{
    return const_cast<CPrecinct&>(static_cast<const CPrecinct&>(accessor.value()));
}
CPrecinct& Held(const CWriteAccessor& accessor)
{
    return accessor.value();
}

// The eight neighbours of a precinct of a resolution, for edge assembly.
struct SNeighbours {
    // GetNeighbour gives an absolute precinct number, while FindTile takes one relative to the
    // level's nFirstBlock, hence the subtraction: with nFirstBlock 10, neighbour 13 is tile 3. A
    // missing neighbour (kNoPrecinct) leaves its accessor empty, and FindTile's result is ignored.
    SNeighbours(CResolution& resolution, uint32_t nColumn, uint32_t nRow)
    {
        const uint32_t nFirst = static_cast<uint32_t>(resolution.GetLevel()->nFirstBlock);
        for (uint32_t k = 0; k < CPrecinct::kNeighbours; ++k) {
            const uint32_t nNumber = resolution.GetNeighbour(nColumn, nRow, k);
            if (nNumber != CResolution::kNoPrecinct)
                (void)resolution.FindTile(accessors[k], nNumber - nFirst, false, 0);
        }
    }
    CReadAccessor accessors[CPrecinct::kNeighbours];
};

// Offsets from the buffer's own origin, in 64-bit arithmetic: with origin (64, 0) and stride 70,
// cell (66, 1) is element 1 * 70 + 2 = 72. Any cell type other than CELL_INT16 is read as int32.
int32_t CellOf(const CBuffer2D& buffer, int32_t x, int32_t y)
{
    const int64_t n = int64_t(y - buffer.m_nY0) * buffer.GetStride() + (x - buffer.m_nX0);
    return buffer.GetCellType() == QRX::SDK::CELL_INT16 ? static_cast<const int16_t*>(buffer.GetData())[n]
                                                        : static_cast<const int32_t*>(buffer.GetData())[n];
}

// ---- Whole levels against the reference decode ----------------------------------------------------

struct SDecodeCase {
    const char* pName;
    FixtureImage image;
    bool bVersion3;
};

TEST(PrecinctEngine, EveryLevelDecodesAsTheReference)
{
    std::vector<SDecodeCase> cases;
    cases.push_back({"odd sizes, three levels", Image(600, 330, 64, 3), true});
    // 105 cells in blocks of 64 leave a last precinct of 105 - 64 = 41 cells.
    cases.push_back({"41-cell last precinct", Image(105, 70, 64, 1), true});
    cases.push_back({"level width mod block 5", Image(138, 100, 64, 1), false});
    SDecodeCase zeroDetails{"details all zero (bilinear)", Image(300, 170, 64, 2), false};
    zeroDetails.image.chooser = DetailsZero();
    cases.push_back(zeroDetails);
    SDecodeCase allZero{"everything zero", Image(256, 192, 64, 2), true};
    allZero.image.chooser = AllZero();
    cases.push_back(allZero);
    for (const SDecodeCase& test : cases) {
        SCOPED_TRACE(test.pName);
        BuiltFixture built;
        if (test.bVersion3) {
            V3Fixture fixture;
            fixture.image = test.image;
            built = Build(fixture);
        } else {
            V2Fixture fixture;
            fixture.image = test.image;
            built = Build(fixture);
        }
        const CReferenceDecode reference(test.image, built);
        COpenVav vav(built.bytes);
        ASSERT_TRUE(vav.bOpen);
        ASSERT_EQ(vav.Component()->GetResolutionCount(), reference.LevelCount());
        // One fresh key serves every read of both opens below.
        const uint64_t nKey = CNode2D::NextContextKey();
        // Coarse to fine, and then fine first on a second open, so both orders of decoding run.
        for (uint32_t nLevel = 0; nLevel < reference.LevelCount(); ++nLevel) {
            SCOPED_TRACE(nLevel);
            const SImage& expected = reference.Level(nLevel);
            CBuffer2D out;
            EXPECT_TRUE(ReadRect(*vav.Resolution(nLevel), nKey, CRect2D(0, 0, expected.nWidth, expected.nHeight),
                                 QRX::SDK::CELL_INT16, out));
            EXPECT_TRUE(ToImage(out) == expected);
        }
        // A second open of the same bytes reads the finest level first, before any coarser level
        // has been decoded on it.
        COpenVav fresh(built.bytes);
        const uint32_t nTop = reference.LevelCount() - 1;
        const SImage& top = reference.Level(nTop);
        CBuffer2D out;
        EXPECT_TRUE(ReadRect(*fresh.Resolution(nTop), nKey, CRect2D(0, 0, top.nWidth, top.nHeight),
                             QRX::SDK::CELL_INT16, out));
        EXPECT_TRUE(ToImage(out) == top);
    }
}

TEST(PrecinctEngine, AllZeroParentGivesAZeroLowBandMarkedPresent)
{
    FixtureImage image = Image(256, 192, 64, 2);
    image.chooser = AllZero();
    V3Fixture fixture;
    fixture.image = image;
    COpenVav vav(Build(fixture).bytes);
    ASSERT_TRUE(vav.bOpen);
    CWriteAccessor accessor;
    // The finest resolution of a two-level fixture is index 2; the tile is fetched through a write
    // accessor so Held can give a mutable precinct.
    ASSERT_TRUE(vav.Resolution(2)->GetTile(accessor, 4, false, 0));
    CPrecinct& precinct = Held(accessor);
    // With every sub band coded zero, the low band must still be marked present, not flagged
    // m_bZero, and backed by data that is zero over the whole precinct rectangle.
    CSubBand* pLow = precinct.GetLL(0, nullptr, 0);
    EXPECT_TRUE(precinct.IsLLPresent());
    EXPECT_FALSE(pLow->m_bZero);
    ASSERT_NE(pLow->GetData(), nullptr);
    for (int32_t y = precinct.m_nY0; y < precinct.m_nY1; ++y) {
        for (int32_t x = precinct.m_nX0; x < precinct.m_nX1; ++x)
            ASSERT_EQ(CellOf(*pLow, x, y), 0);
    }
    pLow->Unlock();
}

}  // namespace
