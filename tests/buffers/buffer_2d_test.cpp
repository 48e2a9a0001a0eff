/*
 * Tests CBuffer2D and CRect2D: how a buffer gets, aligns, charges and releases its cells, and how
 * the owner, wrapped and node flags move when a buffer is attached, copied, assigned or emptied.
 * Memory accounting is checked by taking an SMemoryFigures snapshot before a step and comparing
 * the buffer memory counter and QRX::test::BufferStatistics against it afterwards. ChargeOf gives
 * what a block of so many bytes adds to those figures. Each fixture test starts from the narrow
 * row alignment pinned in SetUp, and tests that need the wide one pin it themselves.
 */
#include "buffers/buffer_2d.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/buffers/buffer_test_support.h"

namespace {

using namespace QRX::SDK;
using QRX::test::ChargeOf;
using QRX::test::SMemoryFigures;

class Buffer2DTest : public ::testing::Test {
protected:
    // Pinning the narrow alignment gives the 16-byte row rounding that the stride and charge
    // figures below are worked out for, whatever alignment an earlier test left behind.
    void SetUp() override { QRX::test::PinAlignment(false); }
};

void ExpectRect(const CRect2D& rect, int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1)
{
    EXPECT_EQ(rect.m_nX0, nX0);
    EXPECT_EQ(rect.m_nY0, nY0);
    EXPECT_EQ(rect.m_nX1, nX1);
    EXPECT_EQ(rect.m_nY1, nY1);
}

// The state that Free and a failed Attach leave: no cells, stride 0, the type reset to CELL_INT16
// and only the owner flag, whatever the buffer held before.
void ExpectEmpty(const CBuffer2D& buffer)
{
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetStride(), 0);
    EXPECT_EQ(buffer.GetCellType(), CELL_INT16);
    EXPECT_EQ(buffer.GetFlags(), CBuffer2D::kFlagOwner);
}

TEST_F(Buffer2DTest, DefaultStateIsEmptyWithTheUnsetRectangle)
{
    CBuffer2D buffer;
    EXPECT_TRUE(buffer.IsUnset());
    ExpectRect(buffer, INT_MIN, INT_MIN, INT_MIN, INT_MIN);
    ExpectEmpty(buffer);
    // A buffer charges the class-wide memory counter until SetChargeCounter names another.
    EXPECT_EQ(buffer.GetChargeCounter(), CBuffer2D::GetMemoryCounter());
    // Freeing a buffer that never had cells must change neither figure.
    const SMemoryFigures before;
    buffer.Free();
    EXPECT_TRUE(buffer.IsUnset());
    ExpectEmpty(buffer);
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);
}

TEST_F(Buffer2DTest, OnlyAllFourUnsetValuesMakeAnUnsetRectangle)
{
    EXPECT_TRUE(CRect2D().IsUnset());
    EXPECT_FALSE(CRect2D(INT_MIN, INT_MIN, INT_MIN, 0).IsUnset());
    EXPECT_FALSE(CRect2D(0, 0, 0, 0).IsUnset());
}

struct SStrideCase {
    bool bWideVectors;
    uint32_t nWidth;
    CellType eType;
    int32_t nStride;
};

TEST_F(Buffer2DTest, RowsAreAlignedToTheRowAlignment)
{
    // Stride is counted in cells: the row's bytes are rounded up to 16 bytes, or to 32 with wide
    // vectors. For example, 100 INT16 cells are 200 bytes, which rounds to 208 (104 cells) at 16
    // and to 224 (112 cells) at 32. Three IEEE8 cells are 24 bytes, rounded to 32, so 4 cells.
    const SStrideCase cases[] = {
        {false, 100, CELL_UINT8, 112}, {false, 100, CELL_INT16, 104}, {false, 3, CELL_IEEE8, 4},
        {true, 100, CELL_INT16, 112},  {true, 1, CELL_INT16, 16},     {false, 0, CELL_UINT8, 0},
        {false, 16, CELL_IEEE4, 16},   {true, 5, CELL_UINT64, 8},
    };
    for (const SStrideCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.nWidth << " type " << c.eType << " wide " << c.bWideVectors);
        QRX::test::PinAlignment(c.bWideVectors);
        CBuffer2D allocated(c.nWidth, 2, c.eType, 0);
        EXPECT_EQ(allocated.GetStride(), c.nStride);
        // A zero width allocates nothing, so only buffers with cells are checked for an aligned
        // block.
        if (c.nWidth != 0) {
            ASSERT_NE(allocated.GetData(), nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(allocated.GetData()) % CBuffer2D::GetAlignment(), 0u);
        }
        CBuffer2D wrapper;
        uint8_t cells[8];
        // With kAlignedStride, Attach works out the same stride that Alloc would, even over a
        // caller's array.
        EXPECT_TRUE(wrapper.Attach(c.nWidth, 1, c.eType, cells, 0, CBuffer2D::kAlignedStride));
        EXPECT_EQ(wrapper.GetStride(), c.nStride);
    }
}

TEST_F(Buffer2DTest, InitAlignmentFollowsTheWideVectorFlags)
{
    struct {
        bool bAVX, bAVX2;
        int32_t nAlignment;
    } const cases[] = {{false, false, 16}, {true, false, 32}, {false, true, 32}, {true, true, 32}};
    for (const auto& c : cases) {
        {
            QRX::test::CCpuFeaturesOverride features;
            features.ClearAll().Set(&QRXCpuFeatureRecord::m_bAVX, c.bAVX).Set(&QRXCpuFeatureRecord::m_bAVX2, c.bAVX2);
            CBuffer2D::InitAlignment();
        }
        EXPECT_EQ(CBuffer2D::GetAlignment(), c.nAlignment);
    }
}

TEST_F(Buffer2DTest, AllocChargesBothCountersAndFreeReleasesThem)
{
    const SMemoryFigures before;
    CBuffer2D buffer;
    ASSERT_TRUE(buffer.Alloc(100, 2, CELL_UINT8, 0));
    EXPECT_EQ(buffer.GetStride(), 112);
    EXPECT_EQ(buffer.GetFlags(), CBuffer2D::kFlagOwner);
    // 100 UINT8 cells make a 112-byte row, so two rows are a 224-byte block, charged to both
    // figures.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter + ChargeOf(224));
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics + ChargeOf(224));
    buffer.Free();
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);
    ExpectRect(buffer, 0, 0, 100, 2);  // Free keeps the rectangle
    ExpectEmpty(buffer);
}

TEST_F(Buffer2DTest, ConstructorsPlaceTheRectangle)
{
    // The four constructors are: two corners; a corner with width and height (-3 + 10 = 7, 4 + 5 =
    // 9); a size at the origin; and a single row. Each has 10 INT32 cells per row, 40 bytes
    // rounded to 48, so a stride of 12.
    const CBuffer2D corners(-3, 4, 7, 9, CELL_INT32, 0);
    ExpectRect(corners, -3, 4, 7, 9);
    const CBuffer2D sized(-3, 4, 10u, 5u, CELL_INT32, 0);
    ExpectRect(sized, -3, 4, 7, 9);
    const CBuffer2D atOrigin(10, 5, CELL_INT32, 0);
    ExpectRect(atOrigin, 0, 0, 10, 5);
    const CBuffer2D row(10, CELL_INT32, 0);
    ExpectRect(row, 0, 0, 10, 1);
    for (const CBuffer2D* p : {&corners, &sized, &atOrigin, &row}) {
        EXPECT_NE(p->GetData(), nullptr);
        EXPECT_EQ(p->GetCellType(), CELL_INT32);
        EXPECT_EQ(p->GetStride(), 12);
    }
}

TEST_F(Buffer2DTest, AllocOfTheSameSizeKeepsTheBlockAndAnotherTypeReallocates)
{
    CBuffer2D buffer(0, 0, 100, 2, CELL_UINT8, 0);
    ASSERT_NE(buffer.GetData(), nullptr);
    void* const pBlock = buffer.GetData();
    std::memset(pBlock, 0x5A, 224);
    const SMemoryFigures charged;

    // Same type and the same 100 x 2 size at another place: the block and its contents stay, and
    // nothing is charged again.
    ASSERT_TRUE(buffer.Alloc(50, 7, 150, 9, CELL_UINT8, 0));
    EXPECT_EQ(buffer.GetData(), pBlock);
    ExpectRect(buffer, 50, 7, 150, 9);
    EXPECT_EQ(static_cast<uint8_t*>(buffer.GetData())[223], 0x5A);
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), charged.nBufferCounter);

    // 100 cells of two bytes: 208-byte rows.
    ASSERT_TRUE(buffer.Alloc(0, 0, 100, 2, CELL_INT16, 0));
    EXPECT_EQ(buffer.GetStride(), 104);
    // The new block of 2 rows of 104 two-byte cells is 416 bytes, and the old 224-byte charge is
    // released.
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), charged.nBufferCounter - ChargeOf(224) + ChargeOf(416));
    EXPECT_EQ(QRX::test::BufferStatistics(), charged.nStatistics - ChargeOf(224) + ChargeOf(416));
}

TEST_F(Buffer2DTest, AllocOfTheHeapClassOnlyFillsABufferWithoutCells)
{
    CBuffer2D buffer(4, 4, CELL_UINT16, 0);
    void* const pBlock = buffer.GetData();
    // With cells present, Alloc(0) keeps the block.
    EXPECT_TRUE(buffer.Alloc(0));
    EXPECT_EQ(buffer.GetData(), pBlock);

    buffer.Free();
    buffer.SetNodeFlag(true);
    EXPECT_TRUE(buffer.Alloc(0));  // cells for the kept rectangle, flags as they are
    EXPECT_NE(buffer.GetData(), nullptr);
    // The type is the CELL_INT16 that Free left, not the CELL_UINT16 the buffer was made with.
    EXPECT_EQ(buffer.GetCellType(), CELL_INT16);
    EXPECT_EQ(buffer.GetFlags(), CBuffer2D::kFlagOwner | CBuffer2D::kFlagNode);
}

TEST_F(Buffer2DTest, AttachWrapsWithoutChargingAndFreeReleasesNothing)
{
    uint16_t cells[64] = {};
    const SMemoryFigures before;
    CBuffer2D buffer;
    // Corner (2, 3) with width 7 and height 4 over the caller's array, stride 7 and heap id 9. A
    // wrapper charges nothing, and its Free leaves the array alone yet resets the buffer as an
    // owner's Free does.
    ASSERT_TRUE(buffer.Attach(2, 3, 7u, 4u, CELL_UINT16, cells, 9, 7));
    ExpectRect(buffer, 2, 3, 9, 7);
    EXPECT_EQ(buffer.GetStride(), 7);
    EXPECT_EQ(buffer.GetHeapId(), 9);
    EXPECT_EQ(buffer.GetData(), cells);
    EXPECT_EQ(buffer.GetFlags(), CBuffer2D::kFlagWrapped);
    buffer.Free();
    ExpectEmpty(buffer);
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);

    // The form without a rectangle keeps the buffer's.
    ASSERT_TRUE(buffer.Attach(CELL_UINT8, cells, 0, CBuffer2D::kAlignedStride));
    ExpectRect(buffer, 2, 3, 9, 7);
    // Seven UINT8 cells round up to one 16-byte row.
    EXPECT_EQ(buffer.GetStride(), 16);
}

TEST_F(Buffer2DTest, AttachReleasesTheBlockItOwned)
{
    const SMemoryFigures before;
    CBuffer2D buffer(10, 10, CELL_UINT8, 0);
    uint8_t cells[4];
    // Attaching over a buffer that owned its 10 x 10 block releases that block, so both figures
    // return to their baseline.
    ASSERT_TRUE(buffer.Attach(4u, CELL_UINT8, cells, 0, 4));
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);
}

TEST_F(Buffer2DTest, CopyingHandsTheBlockOverToTheCopy)
{
    const SMemoryFigures before;
    // The source is made on the heap so it can be deleted while the copy lives.
    auto* pSource = new CBuffer2D(8, 8, CELL_INT32, 0);
    pSource->SetNodeFlag(true);
    void* const pBlock = pSource->GetData();
    {
        // Copying moves ownership: the copy owns the same block, and the source becomes a wrapper
        // that keeps its node flag, which the copy does not take.
        CBuffer2D copy(*pSource);
        EXPECT_EQ(copy.GetData(), pBlock);
        EXPECT_EQ(pSource->GetData(), pBlock);
        EXPECT_EQ(copy.GetFlags(), CBuffer2D::kFlagOwner);
        EXPECT_EQ(pSource->GetFlags(), CBuffer2D::kFlagWrapped | CBuffer2D::kFlagNode);
        ExpectRect(copy, 0, 0, 8, 8);
        EXPECT_EQ(copy.GetStride(), pSource->GetStride());
        delete pSource;  // a wrapper now: releases nothing
        // The 8 x 8 INT32 block (32-byte rows, already aligned, 256 bytes) stays charged because
        // the copy owns it.
        EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter + ChargeOf(8 * 8 * 4));
    }
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);
}

TEST_F(Buffer2DTest, CopyingAWrapperGivesTwoWrappers)
{
    uint8_t cells[16];
    CBuffer2D wrapper;
    ASSERT_TRUE(wrapper.Attach(16u, CELL_UINT8, cells, 0, 16));
    // Copying a wrapper hands over no ownership: both stay wrappers of the caller's array.
    const CBuffer2D copy(wrapper);
    EXPECT_EQ(copy.GetFlags(), CBuffer2D::kFlagWrapped);
    EXPECT_EQ(wrapper.GetFlags(), CBuffer2D::kFlagWrapped);
    EXPECT_EQ(copy.GetData(), cells);
}

TEST_F(Buffer2DTest, AGrowingArrayKeepsEveryBlock)
{
    const SMemoryFigures before;
    {
        // Growing the vector copies or moves its buffers. Because ownership travels with each
        // copy, every block stays at its address and the counter returns to its baseline when the
        // vector goes.
        std::vector<CBuffer2D> buffers;
        std::vector<void*> blocks;
        for (int i = 0; i < 20; ++i) {
            buffers.emplace_back(16u, CELL_UINT8, 0);
            blocks.push_back(buffers.back().GetData());
            static_cast<uint8_t*>(blocks.back())[0] = static_cast<uint8_t>(i);
        }
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(buffers[i].GetData(), blocks[i]);
            EXPECT_TRUE(buffers[i].OwnsCells());
            EXPECT_EQ(static_cast<uint8_t*>(buffers[i].GetData())[0], i);
        }
    }
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
}

TEST_F(Buffer2DTest, AssignmentReleasesTheReceiversBlockFromItsOwnCounter)
{
    CAtomicUnsignedInt64 counterA;
    CAtomicUnsignedInt64 counterB;
    CBuffer2D a;
    a.SetChargeCounter(&counterA);
    ASSERT_TRUE(a.Alloc(10, 10, CELL_UINT8, 0));
    CBuffer2D b;
    b.SetChargeCounter(&counterB);
    ASSERT_TRUE(b.Alloc(20, 20, CELL_UINT8, 0));
    // 10 x 10 UINT8 cells have 16-byte rows (160 bytes); 20 x 20 cells have 32-byte rows (640
    // bytes).
    EXPECT_EQ(counterA.Get(), ChargeOf(10 * 16));
    EXPECT_EQ(counterB.Get(), ChargeOf(20 * 32));

    // Assignment frees b's block against b's own counter, then b takes a's block, a's counter and
    // ownership, which leaves a as a wrapper.
    b = a;
    EXPECT_EQ(counterB.Get(), 0u);
    EXPECT_EQ(b.GetChargeCounter(), &counterA);
    EXPECT_EQ(b.GetData(), a.GetData());
    EXPECT_EQ(b.GetFlags(), CBuffer2D::kFlagOwner);
    EXPECT_EQ(a.GetFlags(), CBuffer2D::kFlagWrapped);
    b.Free();
    // The block is released against counterA, the counter it was charged to.
    EXPECT_EQ(counterA.Get(), 0u);
}

TEST_F(Buffer2DTest, AssigningABufferToItselfOrToAWrapperOfItsBlockKeepsTheBlock)
{
    const SMemoryFigures before;
    CBuffer2D owner(6, 6, CELL_UINT8, 0);
    void* const pBlock = owner.GetData();
    CBuffer2D& alias = owner;
    // Self-assignment keeps both the block and the ownership.
    owner = alias;
    EXPECT_EQ(owner.GetData(), pBlock);
    EXPECT_TRUE(owner.OwnsCells());

    CBuffer2D wrapper;
    ASSERT_TRUE(wrapper.Attach(0, 0, 6, 6, CELL_UINT8, pBlock, owner.GetHeapId(), owner.GetStride()));
    // Assigning a wrapper of owner's own block leaves owner still owning the block instead of
    // releasing it first.
    owner = wrapper;
    EXPECT_EQ(owner.GetData(), pBlock);
    EXPECT_TRUE(owner.OwnsCells());
    EXPECT_EQ(wrapper.GetFlags(), CBuffer2D::kFlagWrapped);
    owner.Free();
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);
}

TEST_F(Buffer2DTest, TheReleaseClampsTheCounterAtZero)
{
    // 150 cells: one 160-byte row, released as ChargeOf(160), which is more than 150.
    struct {
        uint64_t nStart;
        uint64_t nEnd;
    } const cases[] = {{100, 0}, {ChargeOf(160), 0}, {ChargeOf(160) + 5, 5}};
    for (const auto& c : cases) {
        CAtomicUnsignedInt64 counter;
        CBuffer2D buffer;
        buffer.SetChargeCounter(&counter);
        ASSERT_TRUE(buffer.Alloc(150, CELL_UINT8, 0));
        ASSERT_EQ(buffer.GetStride(), 160);
        counter = c.nStart;
        buffer.Free();
        EXPECT_EQ(counter.Get(), c.nEnd) << c.nStart;
    }
}

TEST_F(Buffer2DTest, InitEmptyForgetsTheCellsWithoutReleasing)
{
    CBuffer2D owner(10, 10, CELL_UINT8, 0);
    CBuffer2D receiver;
    // receiver takes the block and owner becomes its wrapper, so InitEmpty is seen to forget cells
    // with no release in the figures.
    receiver = owner;
    const SMemoryFigures before;
    owner.InitEmpty();
    // InitEmpty sets the rectangle to zeros, not to the unset rectangle.
    ExpectRect(owner, 0, 0, 0, 0);
    ExpectEmpty(owner);
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_NE(receiver.GetData(), nullptr);
}

TEST_F(Buffer2DTest, Equality)
{
    uint8_t left[4][8] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    uint8_t right[2][5] = {{1, 2, 3, 4, 99}, {5, 6, 7, 8, 99}};  // other stride, other padding
    auto wrap = [](void* p, int32_t nStride, int32_t nY1 = 2, CellType eType = CELL_UINT8) {
        CBuffer2D buffer;
        EXPECT_TRUE(buffer.Attach(0, 0, 4, nY1, eType, p, 0, nStride));
        return buffer;
    };
    // Equality compares the rectangle, the type and each row's cells, so different strides and
    // padding still compare equal.
    EXPECT_TRUE(wrap(left, 8) == wrap(right, 5));
    EXPECT_FALSE(wrap(left, 8) != wrap(right, 5));
    EXPECT_FALSE(wrap(left, 8) == wrap(right, 5, 1));             // other rectangle
    EXPECT_FALSE(wrap(left, 8) == wrap(right, 5, 2, CELL_INT8));  // other type
    right[1][3] = 0;
    EXPECT_FALSE(wrap(left, 8) == wrap(right, 5));
    // Same data and stride: equal without reading; cells are not even there.
    EXPECT_TRUE(wrap(reinterpret_cast<void*>(16), 8, 1000) == wrap(reinterpret_cast<void*>(16), 8, 1000));
    // No rows: equal whatever the data.
    EXPECT_TRUE(wrap(left, 8, 0) == wrap(nullptr, 3, 0));
    // Cells against none.
    EXPECT_FALSE(wrap(left, 8) == wrap(nullptr, 5));
}

TEST_F(Buffer2DTest, CopyLineToConvertsTheFirstRowOnly)
{
    CBuffer2D buffer(4, 3, CELL_UINT16, 0);
    auto* pCells = static_cast<uint16_t*>(buffer.GetData());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            pCells[y * buffer.GetStride() + x] = static_cast<uint16_t>(100 * y + x + 1);
    double line[6] = {-1, -1, -1, -1, -1, -1};
    // Only the first row's four cells are written; the two extra slots keep -1.
    ASSERT_TRUE(buffer.CopyLineTo(line, 1, false, 1));
    EXPECT_EQ(std::vector<double>(line, line + 6), (std::vector<double>{1, 2, 3, 4, -1, -1}));

    uint8_t stepped[8] = {};
    ASSERT_TRUE(buffer.CopyLineTo(stepped, 2, false, 1));
    EXPECT_EQ(std::vector<uint8_t>(stepped, stepped + 8), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
    // ConvertCells reads two UINT16 cells of row 1 into doubles, and cell (1, 1) holds 100 * 1 + 1
    // + 1 = 102.
    EXPECT_TRUE(CBuffer2D::ConvertCells(line, CELL_IEEE8, 1, pCells + buffer.GetStride(), CELL_UINT16, 1, 2, false, 1));
    EXPECT_EQ(line[1], 102);
}

TEST_F(Buffer2DTest, CopyLineToRefusesABufferWithoutItsRow)
{
    uint32_t line[4] = {7, 7, 7, 7};
    CBuffer2D noCells;
    // A null block, zero rows or a negative width (x0 4, x1 0) each refuse without writing to the
    // line.
    ASSERT_TRUE(noCells.Attach(0, 0, 4, 1, CELL_UINT32, nullptr, 0, 4));
    EXPECT_FALSE(noCells.CopyLineTo(line, 1, false, 1));
    CBuffer2D noRows;
    uint32_t cells[4] = {1, 2, 3, 4};
    ASSERT_TRUE(noRows.Attach(0, 0, 4, 0, CELL_UINT32, cells, 0, 4));
    EXPECT_FALSE(noRows.CopyLineTo(line, 1, false, 1));
    CBuffer2D negativeWidth;
    ASSERT_TRUE(negativeWidth.Attach(4, 0, 0, 1, CELL_UINT32, cells, 0, 4));
    EXPECT_FALSE(negativeWidth.CopyLineTo(line, 1, false, 1));
    EXPECT_EQ(std::vector<uint32_t>(line, line + 4), std::vector<uint32_t>(4, 7));

    // A zero width needs no cells, so it succeeds even with a null block.
    CBuffer2D noWidth;
    ASSERT_TRUE(noWidth.Attach(0, 0, 0, 1, CELL_UINT32, nullptr, 0, 0));
    EXPECT_TRUE(noWidth.CopyLineTo(line, 1, false, 1));
}

TEST_F(Buffer2DTest, IntersectTakesTheInnerEdgesWithoutNormalising)
{
    struct {
        // Intersect takes the larger x0 and y0 and the smaller x1 and y1; for example, (0, 0, 10,
        // 10) with (5, -5, 20, 8) gives (5, 0, 10, 8). Disjoint inputs stay inverted rather than
        // being emptied.
        CRect2D a, b, expected;
    } const cases[] = {
        {{0, 0, 10, 10}, {5, -5, 20, 8}, {5, 0, 10, 8}},
        {{0, 0, 10, 10}, {2, 2, 3, 3}, {2, 2, 3, 3}},
        {{0, 0, 10, 10}, {20, 30, 40, 50}, {20, 30, 10, 10}},  // disjoint: x1 < x0 and y1 < y0
        {{-7, -7, -1, -1}, {-3, -9, 0, -2}, {-3, -7, -1, -2}},
    };
    for (const auto& c : cases) {
        // out starts with other values so the check sees every field written.
        CRect2D out(1, 1, 1, 1);
        c.a.Intersect(out, c.b);
        EXPECT_TRUE(out.SameRect(c.expected))
            << out.m_nX0 << "," << out.m_nY0 << "," << out.m_nX1 << "," << out.m_nY1;
    }
    // With a buffer, its own rectangle counts.
    const CBuffer2D buffer(2, 3, 12u, 13u, CELL_UINT8, 0);
    CRect2D out;
    // The buffer spans (2, 3) to (14, 16), so it trims only the left and top of (0, 0, 5, 5).
    CRect2D(0, 0, 5, 5).Intersect(out, buffer);
    EXPECT_TRUE(out.SameRect(CRect2D(2, 3, 5, 5)));
}

TEST_F(Buffer2DTest, BadSizesAndTypesAreRefusedWithNothingCharged)
{
    struct {
        const char* pName;
        CRect2D rect;
        CellType eType;
    } const cases[] = {
        {"negative width", {10, 0, 9, 1}, CELL_UINT8},
        {"negative height", {0, 10, 1, 9}, CELL_UINT8},
        {"2^31 bytes", {0, 0, 65536, 32768}, CELL_UINT8},
        {"2^31 bytes in wide cells", {0, 0, 8192, 32768}, CELL_IEEE8},
        {"far beyond 2^31 bytes", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, CELL_UINT64},
        {"code 10", {0, 0, 4, 4}, static_cast<CellType>(10)},
        {"code -1", {0, 0, 4, 4}, static_cast<CellType>(-1)},
    };
    const SMemoryFigures before;
    // 65536 x 32768 UINT8 and 8192 x 32768 IEEE8 both reach 2^31 bytes, and codes 10 and -1 are no
    // cell type. Each failed Alloc drops the old 4 x 4 block and keeps the requested rectangle and
    // type with no cells. Later Alloc(0), CopyLineTo and sub-rectangle Clear then refuse, and
    // Clear() is only run without cells.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        CBuffer2D buffer(4, 4, CELL_UINT8, 0);
        EXPECT_FALSE(buffer.Alloc(c.rect, c.eType, 0));
        EXPECT_EQ(buffer.GetData(), nullptr);
        EXPECT_EQ(buffer.GetFlags(), CBuffer2D::kFlagOwner);
        EXPECT_TRUE(buffer.SameRect(c.rect));
        EXPECT_EQ(buffer.GetCellType(), c.eType);
        EXPECT_FALSE(buffer.Alloc(0));
        // What would read cells refuses.
        uint8_t line[4] = {1, 1, 1, 1};
        if (buffer.GetWidth() > 0) {
            EXPECT_FALSE(buffer.CopyLineTo(line, 1, false, 1));
        }
        EXPECT_EQ(line[0], 1);
        EXPECT_FALSE(buffer.Clear(CRect2D(0, 0, 1, 1)));
        buffer.Clear();
    }
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), before.nBufferCounter);
    EXPECT_EQ(QRX::test::BufferStatistics(), before.nStatistics);

    CBuffer2D beyondTheRange;
    // x0 of INT_MAX - 1 plus a width of 4 would put x1 past INT_MAX.
    EXPECT_FALSE(beyondTheRange.Alloc(INT_MAX - 1, 0, 4u, 1u, CELL_UINT8, 0));
    EXPECT_EQ(beyondTheRange.GetData(), nullptr);
}

TEST_F(Buffer2DTest, AttachWithTheAlignedStrideNeedsAValidTypeAndWidth)
{
    uint8_t cells[16];
    // With kAlignedStride, an invalid type code makes Attach fail and leaves the buffer in the
    // empty state.
    for (const CellType eType : {static_cast<CellType>(10), static_cast<CellType>(-3)}) {
        CBuffer2D buffer(2, 2, CELL_UINT8, 0);
        EXPECT_FALSE(buffer.Attach(4u, eType, cells, 0, CBuffer2D::kAlignedStride));
        ExpectEmpty(buffer);
    }
    CBuffer2D negative;
    // x0 4 and x1 0 give a negative width, which is refused too.
    EXPECT_FALSE(negative.Attach(4, 0, 0, 1, CELL_UINT8, cells, 0, CBuffer2D::kAlignedStride));
    EXPECT_EQ(negative.GetData(), nullptr);
    // An explicit stride is taken as given.
    EXPECT_TRUE(negative.Attach(4u, static_cast<CellType>(10), cells, 0, 4));
}

TEST_F(Buffer2DTest, ClearZeroesTheBufferOrASubRectangleInsideIt)
{
    // Five UINT16 cells are 10 bytes, rounded to a 16-byte row of 8 cells, so columns 5 to 7 of
    // each row are padding.
    CBuffer2D buffer(10, 20, 5u, 3u, CELL_UINT16, 0);  // stride 8
    auto* pCells = static_cast<uint16_t*>(buffer.GetData());
    auto fill = [&] { std::fill(pCells, pCells + 3 * 8, uint16_t(0xABCD)); };
    auto zeroes = [&] {
        std::string map;
        for (int y = 0; y < 3; ++y, map += '|')
            for (int x = 0; x < 8; ++x)
                map += pCells[y * 8 + x] == 0 ? '0' : 'x';
        return map;
    };
    fill();
    // Coordinates are the buffer's own, so (11, 21) to (13, 23) covers columns 1 and 2 of rows 1
    // and 2.
    EXPECT_TRUE(buffer.Clear(CRect2D(11, 21, 13, 23)));
    EXPECT_EQ(zeroes(), "xxxxxxxx|x00xxxxx|x00xxxxx|");
    fill();
    buffer.Clear();
    EXPECT_EQ(zeroes(), "00000xxx|00000xxx|00000xxx|");  // padding untouched
    fill();
    // Each rectangle reaches past one edge (left, right, top or bottom) or is inverted, and each
    // is refused with nothing cleared.
    for (const CRect2D& outside : {CRect2D(9, 20, 12, 22), CRect2D(10, 20, 16, 22), CRect2D(10, 19, 12, 22),
                                   CRect2D(10, 20, 12, 24), CRect2D(12, 20, 11, 22)})
        EXPECT_FALSE(buffer.Clear(outside));
    EXPECT_EQ(zeroes(), "xxxxxxxx|xxxxxxxx|xxxxxxxx|");
    EXPECT_TRUE(buffer.Clear(CRect2D(12, 21, 12, 22)));  // empty, inside
}

TEST(EmptyFunction, CanBeCalled)
{
    EmptyFunction();
}

}  // namespace
