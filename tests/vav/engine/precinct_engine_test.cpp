/*
 * Unit tests for the decoding engine's nodes, each built from fixture bytes written by the test
 * writer and opened in memory. Whole levels of version 2 and version 3 files in several sizes and
 * zero patterns are compared with CReferenceDecode. Component and resolution tests cover bucket
 * counts, level order, sample bits, scaled step, neighbour tables, least-recently-used order,
 * counts and context linking. Precinct tests cover set-up, the three read modes and dithering,
 * followed by edge assembly of sub-band borders and the low-band build.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "runtime/config.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "tests/vav/engine/precinct_engine_support.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/noise_table.h"
#include "vav/engine/sub_band.h"

namespace {

using namespace QRX::test::vav;
using QRX::test::CBytesStream;
using QRX::SDK::CBuffer2D;
using QRX::SDK::CNode2D;
using QRX::SDK::CRect2D;
using QRX::VAV::CFile;
using CPrecinct = CFile::CPrecinct;
using CResolution = CFile::CResolution;
using CSubBand = CFile::CSubBand;
using CReadAccessor = CFile::CPrecinctListReadAccessor;
using CWriteAccessor = CFile::CPrecinctListWriteAccessor;

// Block width and height are set to the same value; nBands is only passed on to the image and to
// MakeLevels.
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

// The low sub-band is raw and the three detail sub-bands are zero-coded, so the reference
// upsamples each level bilinearly from its parent.
SubBandChooser DetailsZero()
{
    return [](uint32_t, uint16_t, uint8_t nSubBand) {
        return SubBandChoice{nSubBand == 0 ? SubBandCoding::Raw : SubBandCoding::Zero, true, 0};
    };
}

// All four sub-bands are zero-coded, so every level decodes to zeros.
SubBandChooser AllZero()
{
    return [](uint32_t, uint16_t, uint8_t) { return SubBandChoice{SubBandCoding::Zero, true, 0}; };
}

// The eight neighbours of a precinct of a resolution, for edge assembly.
struct SNeighbours {
    SNeighbours(CResolution& resolution, uint32_t nColumn, uint32_t nRow)
    {
        // GetNeighbour returns precinct numbers that include the level's first block, while
        // FindTile takes an index within the level, hence the subtraction; a missing neighbour
        // leaves its accessor empty.
        const uint32_t nFirst = static_cast<uint32_t>(resolution.GetLevel()->nFirstBlock);
        for (uint32_t k = 0; k < CPrecinct::kNeighbours; ++k) {
            const uint32_t nNumber = resolution.GetNeighbour(nColumn, nRow, k);
            if (nNumber != CResolution::kNoPrecinct)
                (void)resolution.FindTile(accessors[k], nNumber - nFirst, false, 0);
        }
    }
    CReadAccessor accessors[CPrecinct::kNeighbours];
};

// ---- Whole levels against the reference decode ----------------------------------------------------

struct SDecodeCase {
    const char* pName;
    FixtureImage image;
    bool bVersion3;
    bool bWide = false;  // 16-bit samples: 32-bit coefficients and cells
};

TEST(PrecinctEngine, EveryLevelDecodesAsTheReference)
{
    std::vector<SDecodeCase> cases;
    cases.push_back({"odd sizes, three levels", Image(600, 330, 64, 3), true});
    cases.push_back({"41-cell last precinct", Image(105, 70, 64, 1), true});
    cases.push_back({"level width mod block 5", Image(138, 100, 64, 1), false});
    SDecodeCase zeroDetails{"details all zero (bilinear)", Image(300, 170, 64, 2), false};
    zeroDetails.image.chooser = DetailsZero();
    cases.push_back(zeroDetails);
    SDecodeCase allZero{"everything zero", Image(256, 192, 64, 2), true};
    allZero.image.chooser = AllZero();
    cases.push_back(allZero);
    cases.push_back({"16-bit samples", Image(300, 200, 64, 2), true, true});
    for (const SDecodeCase& test : cases) {
        SCOPED_TRACE(test.pName);
        BuiltFixture built;
        if (test.bVersion3) {
            V3Fixture fixture;
            fixture.image = test.image;
            if (test.bWide) {
                // Sixteen-bit samples should give GetBits 16, and the reference then uses int32
                // cells with no 16-bit wrap.
                fixture.nSampleDepth = 16;
                fixture.nDepthByte = 15;
            }
            built = Build(fixture);
        } else {
            V2Fixture fixture;
            fixture.image = test.image;
            built = Build(fixture);
        }
        const CReferenceDecode reference(test.image, built, 0, test.bWide);
        const QRX::SDK::CellType eType = test.bWide ? QRX::SDK::CELL_INT32 : QRX::SDK::CELL_INT16;
        COpenVav vav(built.bytes);
        ASSERT_TRUE(vav.bOpen);
        // The reference has level 0's low band plus one image per fixture level, which has to
        // match the component's resolution count.
        ASSERT_EQ(vav.Component()->GetResolutionCount(), reference.LevelCount());
        ASSERT_EQ(vav.Component()->GetBits(), test.bWide ? 16u : 8u);
        const uint64_t nKey = CNode2D::NextContextKey();
        // Coarse to fine, and then fine first on a second open, so both orders of decoding run.
        for (uint32_t nLevel = 0; nLevel < reference.LevelCount(); ++nLevel) {
            SCOPED_TRACE(nLevel);
            const SImage& expected = reference.Level(nLevel);
            CBuffer2D out;
            EXPECT_TRUE(ReadRect(*vav.Resolution(nLevel), nKey, CRect2D(0, 0, expected.nWidth, expected.nHeight),
                                 eType, out));
            EXPECT_TRUE(ToImage(out) == expected);
        }
        // A fresh open reads the top level first, so its low bands are built from parents that no
        // earlier read has decoded.
        COpenVav fresh(built.bytes);
        const uint32_t nTop = reference.LevelCount() - 1;
        const SImage& top = reference.Level(nTop);
        CBuffer2D out;
        EXPECT_TRUE(ReadRect(*fresh.Resolution(nTop), nKey, CRect2D(0, 0, top.nWidth, top.nHeight), eType, out));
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
    // Resolution 2 is 256 wide, four precincts across, so tile 4 is column 0, row 1.
    ASSERT_TRUE(vav.Resolution(2)->GetTile(accessor, 4, false, 0));
    CPrecinct& precinct = Held(accessor);
    CSubBand* pLow = precinct.GetLL(0, nullptr, 0);
    EXPECT_TRUE(precinct.IsLLPresent());
    // The built low band holds real zero cells with data, so m_bZero stays false, unlike a
    // zero-coded sub-band.
    EXPECT_FALSE(pLow->m_bZero);
    ASSERT_NE(pLow->GetData(), nullptr);
    for (int32_t y = precinct.m_nY0; y < precinct.m_nY1; ++y) {
        for (int32_t x = precinct.m_nX0; x < precinct.m_nX1; ++x)
            ASSERT_EQ(CellOf(*pLow, x, y), 0);
    }
    pLow->Unlock();
}

// ---- Component and resolution nodes ------------------------------------------------------------

std::vector<uint8_t> V3Bytes(const FixtureImage& image, uint16_t nCompressionRate = 1)
{
    V3Fixture fixture;
    fixture.image = image;
    fixture.nCompressionRate = nCompressionRate;
    return Build(fixture).bytes;
}

// A one-level file whose full-image level is w x h with blocks of 64 and every stream zero.
std::vector<uint8_t> ZeroFile(uint32_t nWidth, uint32_t nHeight, uint8_t nLevels = 1)
{
    FixtureImage image = Image(nWidth, nHeight, 64, nLevels);
    image.chooser = AllZero();
    return V3Bytes(image);
}

TEST(ResolutionNode, MainListBucketsFollowTheLevelsBlockCount)
{
    const struct {
        uint32_t nWidth, nHeight, nBlocks, nShift;
    } cases[] = {{64, 64, 1, 1}, {320, 64, 5, 3}, {2048, 1024, 512, 9}, {1728, 1216, 513, 10}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.nBlocks);
        COpenVav vav(ZeroFile(test.nWidth, test.nHeight));
        ASSERT_TRUE(vav.bOpen);
        CResolution* pTop = vav.Resolution(1);
        ASSERT_NE(pTop, nullptr);
        EXPECT_EQ(pTop->GetTilesAcross() * pTop->GetTilesDown(), test.nBlocks);
        EXPECT_EQ(pTop->GetPrecincts().Map().bucket_count(), 1u << test.nShift);
    }
}

TEST(ComponentNode, OneResolutionPerLevelSmallestFirst)
{
    COpenVav vav(ZeroFile(512, 256, 4));
    ASSERT_TRUE(vav.bOpen);
    CFile::CComponent* pComponent = vav.Component();
    ASSERT_EQ(pComponent->GetResolutionCount(), 5u);
    for (uint32_t n = 0; n < 5; ++n) {
        EXPECT_EQ(pComponent->GetResolution(n)->GetLevelNumber(), n);
        // Resolution n is the full width halved 4 - n times: 32, 64, 128, 256 and 512.
        EXPECT_EQ(pComponent->GetResolution(n)->m_nX1, int32_t(512 >> (4 - n)));
    }
    EXPECT_EQ(pComponent->GetResolution(5), nullptr);
    EXPECT_EQ(pComponent->m_nX1, 512);
    EXPECT_EQ(pComponent->m_nY1, 256);
}

class CInfoFile : public CFile {
public:
    QRXFileInfo& Info() { return m_FileInfo; }
};

TEST(ComponentNode, SampleBitsAndOpacityFromTheBandInformation)
{
    CBytesStream stream(ZeroFile(128, 128));
    CInfoFile file;
    ASSERT_FALSE(file.Open(&stream).Failed());
    ASSERT_NE(file.Info().pBandInfo, nullptr);
    QRXFileBandInfo& band = file.Info().pBandInfo[0];
    const struct {
        uint8_t nBits;
        const char* pDescription;
        uint32_t nExpectedBits;
        bool bOpacity;
    } cases[] = {{1, nullptr, 8, false}, {8, "Red", 8, false}, {12, "AllOpacity", 16, true},
                 {16, "allopacity", 16, false}, {20, nullptr, 20, false}};
    for (const auto& test : cases) {
        SCOPED_TRACE(int(test.nBits));
        band.nBits = test.nBits;
        QRXMemFree(band.szDescription);
        // The old description is freed before the pointer is replaced with a copy or null.
        band.szDescription = test.pDescription ? QRXStrDup(test.pDescription) : nullptr;
        // A component is constructed fresh for each case, so it reads the band information as just
        // changed.
        CFile::CComponent component(&file, 0);
        EXPECT_EQ(component.GetBits(), test.nExpectedBits);
        EXPECT_EQ(component.IsOpacity(), test.bOpacity);
    }
}

TEST(ResolutionNode, ScaledStepIsEightStepsOverTheRate)
{
    FixtureImage image = Image(256, 256, 64, 1);
    image.chooser = AllZero();
    // With the fifth argument set to 3 at rate 1 the scaled step is 8 x 3 = 24; the version 2 case
    // with 4 and a step divisor of 2 gives 8 x 4 / 2 = 16.
    image.levels = MakeLevels(256, 256, 1, 1, 3);
    COpenVav version3(V3Bytes(image));
    ASSERT_TRUE(version3.bOpen);
    EXPECT_EQ(version3.Resolution(0)->GetScaledStep(), 24);

    image.levels = MakeLevels(256, 256, 1, 1, 4);
    V2Fixture divided;
    divided.image = image;
    divided.nStepDivisor = 2;
    COpenVav header(Build(divided).bytes);
    ASSERT_TRUE(header.bOpen);
    EXPECT_EQ(header.Resolution(0)->GetScaledStep(), 16);
}

TEST(ResolutionNode, NeighbourTables)
{
    COpenVav vav(ZeroFile(192, 192));
    ASSERT_TRUE(vav.bOpen);
    CResolution& top = *vav.Resolution(1);
    const uint32_t nFirst = uint32_t(top.GetLevel()->nFirstBlock);
    ASSERT_EQ(top.GetTilesAcross(), 3u);
    // Neighbours 0 to 7 list the three-by-three block numbers around the centre row by row with
    // the centre left out; index 8 then returns the centre itself.
    const uint32_t centre[8] = {0, 1, 2, 3, 5, 6, 7, 8};
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_EQ(top.GetNeighbour(1, 1, k), nFirst + centre[k]);
        EXPECT_EQ(top.GetNeighbourOf(nFirst + 4, k), nFirst + centre[k]);
    }
    EXPECT_EQ(top.GetNeighbour(1, 1, 8), nFirst + 4);
    // Corner (0, 0) has nothing above or to the left, so 0, 1, 2, 3 and 5 are none, while 7, below
    // and to the right, is block 4.
    for (uint32_t k : {0u, 1u, 2u, 3u, 5u})
        EXPECT_EQ(top.GetNeighbour(0, 0, k), CResolution::kNoPrecinct) << k;
    for (uint32_t k : {4u, 6u, 7u, 2u, 5u})
        EXPECT_EQ(top.GetNeighbour(2, 2, k), CResolution::kNoPrecinct) << k;
    EXPECT_EQ(top.GetNeighbour(0, 0, 7), nFirst + 4);
}

TEST(ResolutionNode, ReadsAboveOrLeftOfTheOriginVisitNoPrecinct)
{
    COpenVav vav(ZeroFile(192, 192));
    ASSERT_TRUE(vav.bOpen);
    CResolution& top = *vav.Resolution(1);
    // Each rectangle reaches a negative coordinate; the read fails and creates no precinct, which
    // the count below checks.
    for (const CRect2D& rect : {CRect2D(-1, 0, 10, 10), CRect2D(0, -1, 10, 10), CRect2D(-70, -70, 10, 10)}) {
        CBuffer2D out;
        EXPECT_FALSE(ReadRect(top, CNode2D::NextContextKey(), rect, QRX::SDK::CELL_INT16, out));
    }
    EXPECT_EQ(vav.Component()->GetPrecinctCount(1), 0u);
}

TEST(ResolutionNode, OnePrecinctLevelFallsBackWhenTheRectangleIsNotInside)
{
    FixtureImage image = Image(64, 64, 64, 1);
    image.chooser = DetailsZero();
    V3Fixture fixture;
    fixture.image = image;
    const BuiltFixture built = Build(fixture);
    const CReferenceDecode reference(image, built);
    COpenVav vav(built.bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution& top = *vav.Resolution(1);
    const uint64_t nKey = CNode2D::NextContextKey();
    CBuffer2D inside;
    EXPECT_TRUE(ReadRect(top, nKey, CRect2D(10, 20, 30, 40), QRX::SDK::CELL_INT16, inside));
    EXPECT_EQ(CellOf(inside, 10, 20), reference.Level(1).At(10, 20));
    // Past the one precinct: the general path reads what there is and reports the missing tile.
    CBuffer2D across;
    // The rectangle runs past x = 64: cells 50 to 63 are decoded, those beyond keep ReadRect's
    // zero fill, and the read reports false.
    EXPECT_FALSE(ReadRect(top, nKey, CRect2D(50, 0, 80, 64), QRX::SDK::CELL_INT16, across));
    for (int32_t x = 50; x < 64; ++x)
        EXPECT_EQ(CellOf(across, x, 63), reference.Level(1).At(x, 63)) << x;
    EXPECT_EQ(CellOf(across, 70, 63), 0);
}

TEST(ResolutionNode, LookupsKeepLeastRecentlyUsedOrder)
{
    COpenVav vav(ZeroFile(1024, 512));
    ASSERT_TRUE(vav.bOpen);
    CResolution& level0 = *vav.Resolution(0);
    ASSERT_EQ(level0.GetLevel()->nFirstBlock, 0);
    // An empty list has the all-ones key at both head and tail, the same value an unplaced
    // precinct reports as its number.
    EXPECT_EQ(level0.GetPrecincts().GetHeadKey().Get(), 0xFFFFFFFFu);
    EXPECT_EQ(level0.GetPrecincts().GetTailKey().Get(), 0xFFFFFFFFu);
    // Lookups of 5, 7 and 5 leave 7 at the head as the least recently used and 5 at the tail.
    for (uint32_t nIndex : {5u, 7u, 5u}) {
        CWriteAccessor accessor;
        ASSERT_TRUE(level0.GetTile(accessor, nIndex, false, 0));
        EXPECT_EQ(Held(accessor).GetNumber(), nIndex);
    }
    EXPECT_EQ(level0.GetPrecincts().GetHeadKey().Get(), 7u);
    EXPECT_EQ(level0.GetPrecincts().GetTailKey().Get(), 5u);
    EXPECT_EQ(vav.Component()->GetPrecinctCount(0), 2u);
    // The purge takes the least recently used first, and only what nobody holds.
    EXPECT_TRUE(vav.Component()->TryEraseOldestPrecinct(0, false));
    EXPECT_EQ(level0.GetPrecincts().GetHeadKey().Get(), 5u);
    EXPECT_EQ(vav.Component()->GetPrecinctCount(0), 1u);
    {
        CReadAccessor held;
        ASSERT_TRUE(level0.FindResidentTile(held, 5, 0));
        // Precinct 5 is held by the read accessor and cannot be erased, and 7 is gone, so
        // FindResidentTile does not make it again.
        EXPECT_FALSE(vav.Component()->TryEraseOldestPrecinct(0, false));
        CReadAccessor absent;
        EXPECT_FALSE(level0.FindResidentTile(absent, 7, 0));
    }
    EXPECT_TRUE(vav.Component()->TryEraseOldestPrecinct(0, false));
    EXPECT_EQ(vav.Component()->GetPrecinctCount(0), 0u);
    CWriteAccessor outside;
    // An index equal to the tile count is one past the last tile and is refused.
    EXPECT_FALSE(level0.GetTile(outside, level0.GetTilesAcross() * level0.GetTilesDown(), false, 0));
}

TEST(ResolutionNode, CountsNeverGoBelowZero)
{
    COpenVav vav(ZeroFile(128, 128));
    ASSERT_TRUE(vav.bOpen);
    CResolution& top = *vav.Resolution(1);
    // A zero count stays at 0 when decremented, and the out-of-range index 7 returns 0 on
    // decrement and does not grow the vector on increment.
    top.m_Counts.assign(3, 0);
    EXPECT_EQ(top.DecrementCount(1), 0);
    EXPECT_EQ(top.m_Counts[1], 0);
    top.IncrementCount(1);
    top.IncrementCount(1);
    EXPECT_EQ(top.DecrementCount(1), 1);
    EXPECT_EQ(top.DecrementCount(7), 0);
    top.IncrementCount(7);
    EXPECT_EQ(top.m_Counts.size(), 3u);
}

TEST(ComponentNode, ReadsThroughTheLinkedResolutionOnly)
{
    FixtureImage image = Image(128, 128, 64, 1);
    image.chooser = DetailsZero();
    V3Fixture fixture;
    fixture.image = image;
    const BuiltFixture built = Build(fixture);
    const CReferenceDecode reference(image, built);
    COpenVav vav(built.bytes);
    ASSERT_TRUE(vav.bOpen);
    CFile::CComponent& component = *vav.Component();
    const uint64_t nKey = CNode2D::NextContextKey();
    CBuffer2D out;
    ASSERT_TRUE(out.Alloc(CRect2D(0, 0, 64, 64), QRX::SDK::CELL_INT16, 0));
    out.SetNodeFlag(true);
    // Before LinkResolution the component has no resolution for this key, so the read fails.
    EXPECT_FALSE(component.Read(nKey, &out, 0));
    // An unlinked key reports dithering on, while linking with false turns it off for that key;
    // linking level 9, which does not exist, fails.
    EXPECT_TRUE(component.GetDither(CNode2D::NextContextKey()));
    ASSERT_TRUE(component.LinkResolution(nKey, 1, false));
    EXPECT_FALSE(component.GetDither(nKey));
    EXPECT_FALSE(component.LinkResolution(nKey, 9, true));
    EXPECT_TRUE(component.Read(nKey, &out, 0));
    EXPECT_EQ(CellOf(out, 63, 63), reference.Level(1).At(63, 63));
    EXPECT_NE(vav.Resolution(1)->GetCurrentContext(), nullptr);
    // Unlinking deletes the context from the component and from the resolution, and clears the
    // resolution's current-context pointer as well.
    EXPECT_TRUE(component.UnLinkResolution(nKey, 1, 0));
    EXPECT_EQ(component.GetContext(nKey, false), nullptr);
    EXPECT_EQ(vav.Resolution(1)->GetContext(nKey, false), nullptr);
    // No pointer to the deleted context is left behind.
    EXPECT_EQ(vav.Resolution(1)->GetCurrentContext(), nullptr);
}

// ---- Precinct set-up and read ------------------------------------------------------------------

TEST(PrecinctNode, InitPlacesTheLastColumnAndItsBorders)
{
    const struct {
        uint32_t nWidth;
        uint32_t nLast;
        int32_t x0, x1;
        uint8_t nRight;
    } cases[] = {{1000, 15, 960, 1000, 1}, {1001, 15, 960, 1001, 2}, {1025, 16, 1024, 1025, 1}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.nWidth);
        COpenVav vav(ZeroFile(test.nWidth, 64));
        ASSERT_TRUE(vav.bOpen);
        CResolution& top = *vav.Resolution(1);
        ASSERT_EQ(top.GetTilesAcross(), test.nLast + 1);
        const uint32_t nFirst = uint32_t(top.GetLevel()->nFirstBlock);
        CPrecinct precinct(&top, nFirst + test.nLast);
        EXPECT_EQ(precinct.GetColumn(), int32_t(test.nLast));
        EXPECT_EQ(precinct.GetRow(), 0);
        EXPECT_EQ(precinct.m_nX0, test.x0);
        EXPECT_EQ(precinct.m_nX1, test.x1);
        EXPECT_EQ(precinct.m_nY1, 64);
        EXPECT_FALSE(precinct.IsLevelZero());
        // Rows are sub-bands 0 to 3 and columns are left, right, top, bottom: high-across bands 1
        // and 3 have a left border of 1 and no right one, high-down bands 2 and 3 have a top
        // border and no bottom one, and the low directions get the right or bottom border.
        const uint8_t expected[4][4] = {{0, test.nRight, 0, 1}, {1, 0, 0, 1}, {0, test.nRight, 1, 0}, {1, 0, 1, 0}};
        for (uint32_t b = 0; b < 4; ++b) {
            const CSubBand& band = *precinct.GetSubBandBuffer(b);
            EXPECT_EQ(band.m_nBand, b);
            EXPECT_EQ(band.m_pPrecinct, &precinct);
            EXPECT_EQ(band.m_nBorderLeft, expected[b][0]) << b;
            EXPECT_EQ(band.m_nBorderRight, expected[b][1]) << b;
            EXPECT_EQ(band.m_nBorderTop, expected[b][2]) << b;
            EXPECT_EQ(band.m_nBorderBottom, expected[b][3]) << b;
        }
    }
    COpenVav grid(ZeroFile(320, 320));
    ASSERT_TRUE(grid.bOpen);
    CResolution& top = *grid.Resolution(1);
    // Number 17 in a grid five across is row 3, column 2.
    CPrecinct precinct(&top, uint32_t(top.GetLevel()->nFirstBlock) + 17);
    EXPECT_EQ(precinct.GetColumn(), 2);
    EXPECT_EQ(precinct.GetRow(), 3);
    EXPECT_EQ(precinct.GetNumber(), uint32_t(top.GetLevel()->nFirstBlock) + 17);
    EXPECT_EQ(precinct.GetSubBandBuffer(7), precinct.GetSubBandBuffer(0));
    // A default-constructed precinct has the all-ones number and no resolution.
    CPrecinct waiting;
    EXPECT_EQ(waiting.GetNumber(), 0xFFFFFFFFu);
    EXPECT_EQ(waiting.GetResolution(), nullptr);
}

// A file whose every level is the constant 8 x nValue (details zero), five levels, dithering on.
struct SConstantFile {
    explicit SConstantFile(int16_t nValue, uint32_t nWidth = 256, uint32_t nHeight = 64)
    {
        image = Image(nWidth, nHeight, 64, 5);
        image.chooser = DetailsZero();
        V3Fixture fixture;
        fixture.image = image;
        fixture.nCompressionRate = 10;
        built = Build(fixture);
        for (const FixtureBlock& block : built.blocks) {
            if (block.nLevel != 0)
                continue;
            // Stream 0 (band 0's low band, raw) starts right after the offset table.
            const size_t nStart = block.nOffset + 4 * (block.streams.size() - 1) + 1;
            for (size_t n = 0; n < size_t(block.nWidth) * block.nHeight; ++n) {
                built.bytes[nStart + 2 * n] = uint8_t(nValue & 0xFF);
                built.bytes[nStart + 2 * n + 1] = uint8_t(uint16_t(nValue) >> 8);
            }
        }
    }
    FixtureImage image;
    BuiltFixture built;
};

TEST(PrecinctNode, ReadHandsOverOrCopiesOrConverts)
{
    SConstantFile constant(100);
    COpenVav vav(constant.built.bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution& level2 = *vav.Resolution(2);  // below the dithered levels
    CWriteAccessor accessor;
    ASSERT_TRUE(level2.GetTile(accessor, 0, false, 0));
    CPrecinct& precinct = Held(accessor);
    const uint64_t nKey = CNode2D::NextContextKey();

    CBuffer2D handed;
    (void)handed.Attach(CRect2D(precinct.m_nX0, precinct.m_nY0, precinct.m_nX1, precinct.m_nY1), QRX::SDK::CELL_INT16,
                        nullptr, 0, 0);
    ASSERT_TRUE(precinct.Read(nKey, &handed, 0));
    EXPECT_FALSE(handed.OwnsCells());
    CSubBand* pLow = precinct.GetSubBandBuffer(0);
    EXPECT_EQ(handed.GetData(), CellAddress(*pLow, precinct.m_nX0, precinct.m_nY0));
    // 800 is the raw 100 scaled by eight, as in the reference.
    EXPECT_EQ(CellOf(handed, precinct.m_nX0, precinct.m_nY0), 800);

    CBuffer2D copied;
    ASSERT_TRUE(copied.Alloc(CRect2D(precinct.m_nX0, precinct.m_nY0, precinct.m_nX1, precinct.m_nY1),
                             QRX::SDK::CELL_INT16, 0));
    copied.SetNodeFlag(true);
    ASSERT_TRUE(precinct.Read(nKey, &copied, 0));
    EXPECT_TRUE(copied.OwnsCells());
    EXPECT_NE(copied.GetData(), handed.GetData());
    EXPECT_EQ(CellOf(copied, precinct.m_nX1 - 1, precinct.m_nY1 - 1), 800);

    // Another cell type: the overlap converted, the rest untouched.
    CBuffer2D converted;
    // The left four columns, x from m_nX1 - 4 up to m_nX1, overlap the precinct; the right four
    // lie outside it and keep the -1 fill.
    const CRect2D rect(precinct.m_nX1 - 4, precinct.m_nY0, precinct.m_nX1 + 4, precinct.m_nY0 + 2);
    ASSERT_TRUE(converted.Alloc(rect, QRX::SDK::CELL_IEEE4, 0));
    ASSERT_TRUE(converted.Fill(-1.0f));
    ASSERT_TRUE(precinct.Read(nKey, &converted, 0));
    const auto* pCells = static_cast<const float*>(converted.GetData());
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 8; ++x)
            EXPECT_EQ(pCells[y * converted.GetStride() + x], x < 4 ? 800.0f : -1.0f) << x << "," << y;
    }
}

TEST(PrecinctNode, DitherStartsAtTheWindowAndWraps)
{
    QRX::VAV::InitNoiseTable();
    const int16_t* pNoise = QRX::VAV::detail::GetNoiseTable();
    ASSERT_NE(pNoise, nullptr);
    SConstantFile constant(100);  // 800 at every level
    COpenVav vav(constant.built.bytes);
    ASSERT_TRUE(vav.bOpen);
    ASSERT_TRUE(vav.file.GetDither());
    const uint64_t nKey = CNode2D::NextContextKey();
    CBuffer2D out;
    const CRect2D window(70, 5, 140, 20);
    ASSERT_TRUE(ReadRect(*vav.Resolution(5), nKey, window, QRX::SDK::CELL_INT16, out));
    for (int32_t y = window.m_nY0; y < window.m_nY1; ++y) {
        for (int32_t x = window.m_nX0; x < window.m_nX1; ++x) {
            // The noise index restarts at each precinct's first overlapping cell, a block width per row.
            const int32_t q = x < 128 ? x - 70 : x - 128;
            const int32_t r = y - 5;
            ASSERT_EQ(CellOf(out, x, y), 800 + pNoise[r * 64 + q]) << x << "," << y;
        }
    }
    // The 16-bit sum wraps: a low-band cell of 32760 with the first noise value, 40.
    ASSERT_EQ(pNoise[0], 40);
    {
        CWriteAccessor accessor;
        ASSERT_TRUE(vav.Resolution(5)->GetTile(accessor, 1, false, 0));
        CPrecinct& precinct = Held(accessor);
        CSubBand* pLow = precinct.GetLL(nKey, nullptr, 0);
        pLow->Unlock();
        *static_cast<int16_t*>(const_cast<void*>(CellAddress(*pLow, 70, 5))) = 32760;
        CBuffer2D wrapped;
        ASSERT_TRUE(wrapped.Alloc(window, QRX::SDK::CELL_INT16, 0));
        ASSERT_TRUE(precinct.Read(nKey, &wrapped, 0));
        // 32760 + 40 = 32800, which wraps to 32800 - 65536 = -32736.
        EXPECT_EQ(CellOf(wrapped, 70, 5), -32736);
        EXPECT_EQ(CellOf(wrapped, 71, 5), 800 + pNoise[1]);
    }
    // Below the two largest levels nothing is added; a view that turned dithering off gets none either.
    CBuffer2D plain;
    ASSERT_TRUE(ReadRect(*vav.Resolution(2), nKey, CRect2D(0, 0, 32, 8), QRX::SDK::CELL_INT16, plain));
    EXPECT_EQ(CellOf(plain, 5, 5), 800);
    const uint64_t nQuiet = CNode2D::NextContextKey();
    ASSERT_TRUE(vav.Component()->LinkResolution(nQuiet, 5, false));
    CBuffer2D quiet;
    ASSERT_TRUE(quiet.Alloc(window, QRX::SDK::CELL_INT16, 0));
    quiet.SetNodeFlag(true);
    ASSERT_TRUE(vav.Component()->Read(nQuiet, &quiet, 0));
    EXPECT_EQ(CellOf(quiet, 71, 5), 800);
}

// ---- Edge assembly ------------------------------------------------------------------------------

SubBandChooser AllRaw(uint8_t nZeroSubBand = 0xFF)
{
    return [nZeroSubBand](uint32_t, uint16_t, uint8_t nSubBand) {
        return SubBandChoice{nSubBand == nZeroSubBand ? SubBandCoding::Zero : SubBandCoding::Raw, true, 0};
    };
}

// A one-level file whose level 0 is 3 x 3 blocks of 64 (the last row and column w - 128 wide).
BuiltFixture GridFile(SubBandChooser chooser, uint32_t nLevelWidth = 192, uint32_t nLevelHeight = 192)
{
    // The image is twice the requested level size with one level, so level 0 has the given size.
    FixtureImage image = Image(nLevelWidth * 2, nLevelHeight * 2, 64, 1);
    image.chooser = std::move(chooser);
    V3Fixture fixture;
    fixture.image = image;
    return Build(fixture);
}

// Whether a sub-band is held shared by exactly one reader: another reader gets in, a writer does not.
bool HeldSharedOnce(CSubBand& band)
{
    // An exclusive lock succeeding means nobody held the band. Otherwise a second shared lock
    // shows readers are admitted; both holds are then dropped, and an exclusive lock succeeding
    // proves the caller's single shared hold was the only one. The caller's shared hold is taken
    // again before returning.
    if (band.TryLockExclusive()) {
        band.Unlock();
        return false;
    }
    if (!band.TryLockShared())
        return false;
    band.Unlock();
    band.Unlock();
    const bool bFree = band.TryLockExclusive();
    if (bFree)
        band.Unlock();
    band.LockShared();
    return bFree;
}

TEST(EdgeAssembly, InteriorBordersAreTheNeighboursCores)
{
    COpenVav vav(GridFile(AllRaw()).bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution& level0 = *vav.Resolution(0);
    SNeighbours neighbours(level0, 1, 1);
    CReadAccessor self;
    ASSERT_TRUE(level0.FindTile(self, 4, false, 0));
    CPrecinct& precinct = Held(self);
    for (uint32_t nBand = 0; nBand < 4; ++nBand) {
        SCOPED_TRACE(nBand);
        CSubBand* pBand = precinct.GetSubBandWithEdges(nBand, neighbours.accessors);
        EXPECT_TRUE(pBand->m_bEdgesAssembled);
        EXPECT_FALSE(pBand->m_bIncomplete);
        for (int32_t y = pBand->m_nY0; y < pBand->m_nY1; ++y) {
            for (int32_t x = pBand->m_nX0; x < pBand->m_nX1; ++x) {
                // Cells outside the centre block belong to block nOwner of the three-wide grid;
                // these border cells have to equal that neighbour's own sub-band.
                const uint32_t nOwner = uint32_t(y / 64) * 3 + uint32_t(x / 64);
                if (nOwner == 4)
                    continue;
                CReadAccessor other;
                ASSERT_TRUE(level0.FindTile(other, nOwner, false, 0));
                CSubBand* pOther = Held(other).GetSubBand(nBand);
                EXPECT_EQ(CellOf(*pBand, x, y), CellOf(*pOther, x, y)) << x << "," << y;
                pOther->Unlock();
            }
        }
        pBand->Unlock();
    }
}

TEST(EdgeAssembly, OuterBordersMirrorTheCore)
{
    // Level 0 is 192 x 133: the last row is 5 high, so bands 0 and 1 get two rows below it.
    COpenVav vav(GridFile(AllRaw(), 192, 133).bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution& level0 = *vav.Resolution(0);
    {
        SNeighbours neighbours(level0, 0, 0);
        CReadAccessor self;
        ASSERT_TRUE(level0.FindTile(self, 0, false, 0));
        // Sub-band 3 of the top-left precinct has its border above and to the left, where -1
        // mirrors 0.
        CSubBand* pBand = Held(self).GetSubBandWithEdges(3, neighbours.accessors);
        for (int32_t x = 0; x < 64; ++x)
            EXPECT_EQ(CellOf(*pBand, x, -1), CellOf(*pBand, x, 0)) << x;
        for (int32_t y = 0; y < 64; ++y)
            EXPECT_EQ(CellOf(*pBand, -1, y), CellOf(*pBand, 0, y)) << y;
        EXPECT_EQ(CellOf(*pBand, -1, -1), CellOf(*pBand, 0, 0));
        pBand->Unlock();
    }
    SNeighbours neighbours(level0, 1, 2);
    CReadAccessor self;
    ASSERT_TRUE(level0.FindTile(self, 7, false, 0));
    CPrecinct& precinct = Held(self);
    // 133 - 128 = 5 rows, an odd remainder above 1, so the bottom border is 2 and rows 133 and 134
    // mirror rows 132 and 131.
    ASSERT_EQ(precinct.m_nY1 - precinct.m_nY0, 5);
    for (uint32_t nBand : {0u, 1u}) {
        SCOPED_TRACE(nBand);
        CSubBand* pBand = precinct.GetSubBandWithEdges(nBand, neighbours.accessors);
        ASSERT_EQ(pBand->m_nBorderBottom, 2);
        for (int32_t x = pBand->m_nX0; x < pBand->m_nX1; ++x) {
            EXPECT_EQ(CellOf(*pBand, x, 133), CellOf(*pBand, x, 132)) << x;
            EXPECT_EQ(CellOf(*pBand, x, 134), CellOf(*pBand, x, 131)) << x;
        }
        pBand->Unlock();
    }
}

TEST(EdgeAssembly, MissingNeighbourGivesZerosAndAnIncompleteSubBand)
{
    BuiltFixture built = GridFile(AllRaw());
    // Block 3, left of block 4: its whole offset table points far beyond the block.
    const FixtureBlock& broken = built.blocks[3];
    ASSERT_EQ(broken.nNumber, 3u);
    // Only the offset table is overwritten: 4 bytes for every stream after the first.
    for (size_t n = 0; n < 4 * (broken.streams.size() - 1); ++n)
        built.bytes[broken.nOffset + n] = 0x7F;
    COpenVav vav(built.bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution& level0 = *vav.Resolution(0);
    SNeighbours neighbours(level0, 1, 1);
    CReadAccessor self;
    ASSERT_TRUE(level0.FindTile(self, 4, false, 0));
    CSubBand* pBand = Held(self).GetSubBandWithEdges(1, neighbours.accessors);
    EXPECT_TRUE(pBand->m_bIncomplete);
    bool bAnyNonZero = false;
    for (int32_t y = 64; y < 128; ++y) {
        // Column 63 comes from the broken left neighbour and is 0; column 64 is the precinct's own
        // core.
        EXPECT_EQ(CellOf(*pBand, 63, y), 0) << y;
        bAnyNonZero = bAnyNonZero || CellOf(*pBand, 64, y) != 0;
    }
    EXPECT_TRUE(bAnyNonZero);
    pBand->Unlock();
}

TEST(EdgeAssembly, ZeroSubBandIsReturnedHeldSharedAndASecondCallTouchesNothing)
{
    COpenVav vav(GridFile(AllRaw(2)).bytes);
    ASSERT_TRUE(vav.bOpen);
    CResolution& level0 = *vav.Resolution(0);
    SNeighbours neighbours(level0, 1, 1);
    CReadAccessor self;
    ASSERT_TRUE(level0.FindTile(self, 4, false, 0));
    CPrecinct& precinct = Held(self);
    CSubBand* pZero = precinct.GetSubBandWithEdges(2, neighbours.accessors);
    EXPECT_TRUE(pZero->m_bZero);
    EXPECT_TRUE(pZero->m_bEdgesAssembled);
    EXPECT_TRUE(HeldSharedOnce(*pZero));
    EXPECT_EQ(CellOf(*pZero, 63, 63), 0);
    pZero->Unlock();

    CSubBand* pBand = precinct.GetSubBandWithEdges(1, neighbours.accessors);
    const SImage before = ToImage(*pBand);
    const void* pCells = pBand->GetData();
    // Assembled already: no upgrade, even with a second reader holding it.
    ASSERT_TRUE(pBand->TryLockShared());
    // The extra shared hold would block any upgrade to exclusive, so a call that returns with the
    // data pointer and cells unchanged shows it neither took the band over nor rebuilt it.
    pBand->AssembleEdges(precinct, neighbours.accessors);
    pBand->Unlock();
    EXPECT_TRUE(HeldSharedOnce(*pBand));
    EXPECT_EQ(pBand->GetData(), pCells);
    EXPECT_TRUE(ToImage(*pBand) == before);
    pBand->Unlock();
}

// ---- The low-band build ------------------------------------------------------------------------

TEST(LowBandBuild, EdgeLineFilesTouchOnlyTheParent)
{
    for (uint16_t nEdgeValue : {uint16_t(0), uint16_t(1)}) {
        SCOPED_TRACE(nEdgeValue);
        FixtureImage image = Image(512, 512, 64, 1);
        image.chooser = AllZero();
        V3Fixture fixture;
        fixture.image = image;
        fixture.nEdgeValue = nEdgeValue;
        COpenVav vav(Build(fixture).bytes);
        ASSERT_TRUE(vav.bOpen);
        ASSERT_EQ(vav.file.HasEdgeLines(), nEdgeValue != 0);
        CWriteAccessor accessor;
        // Resolution 1 is 512 wide, eight precincts across, so tile 9 is column 1, row 1.
        ASSERT_TRUE(vav.Resolution(1)->GetTile(accessor, 9, false, 0));  // column 1, row 1
        Held(accessor).GetLL(0, nullptr, 0)->Unlock();
        EXPECT_TRUE(Held(accessor).IsLLPresent());
        // The parent and, without edge lines, its right, lower and lower-right neighbours.
        EXPECT_EQ(vav.Component()->GetPrecinctCount(0), nEdgeValue ? 1u : 4u);
    }
}

TEST(LowBandBuild, IncompleteLowBandOfALocalFileThrowsOnlyWhenNotResilient)
{
    BuiltFixture built = GridFile(AllRaw());
    // Only the first four bytes of block 0's offset table are overwritten.
    for (size_t n = 0; n < 4; ++n)
        built.bytes[built.blocks[0].nOffset + n] = 0x7F;
    COpenVav vav(built.bytes);
    ASSERT_TRUE(vav.bOpen);
    // The global resilient setting is saved here and restored after both reads, so later tests see
    // the value they started with.
    auto& config = QRX::detail::GetGlobalInfo()->Config();
    const bool bResilient = config.GetResilientDecoding();
    const uint64_t nKey = CNode2D::NextContextKey();
    CBuffer2D out;
    QRX::API::CConfig::SetResilientDecoding(true);
    // In resilient mode, a read whose parent low band is incomplete still reports success.
    EXPECT_TRUE(ReadRect(*vav.Resolution(1), nKey, CRect2D(0, 0, 100, 100), QRX::SDK::CELL_INT16, out));
    QRX::API::CConfig::SetResilientDecoding(false);
    try {
        (void)ReadRect(*vav.Resolution(1), nKey, CRect2D(0, 0, 100, 100), QRX::SDK::CELL_INT16, out);
        ADD_FAILURE() << "no exception";
    } catch (const QRX::CError& error) {
        EXPECT_EQ(error.GetCode(), QRX_ERROR_VAV);
        EXPECT_STREQ(error.GetLocation(), "QRX::VAV::CFile::CPrecinct::Read");
    }
    QRX::API::CConfig::SetResilientDecoding(bResilient);
    // The precinct that threw was let go: a purge can take it.
    while (vav.Component()->TryEraseOldestPrecinct(1, false)) {
    }
    EXPECT_EQ(vav.Component()->GetPrecinctCount(1), 0u);
}

}  // namespace
