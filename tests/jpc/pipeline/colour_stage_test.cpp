// The nodes between the components and the colour stage: the multiple-component transform in both
// directions, the DC level shift and the palette, on small formula inputs.

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "jpc/codestream/main_header.h"
#include "jpc/pipeline/dc_shift.h"
#include "jpc/pipeline/mct.h"
#include "jpc/pipeline/node_buffers.h"
#include "jpc/pipeline/palette.h"
#include "tests/jpc/pipeline/pipeline_fakes.h"
#include "tests/support/rounding_mode_guard.h"
#include "tests/support/vector_path_check.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;
using SDK::CBuffer2D;

// The cell types the nodes compute in. The MCT test adds an unsigned 8-bit type on its own, for
// which no transform is done.
const SDK::CellType kWorkTypes[] = {SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_INT64, SDK::CELL_IEEE4};

// Collects cells row by row over the buffer's own rectangle, so buffers placed away from 0,0 are
// read where they lie.
std::vector<double> Cells(const CBuffer2D& buffer)
{
    std::vector<double> cells;
    for (int32_t y = buffer.m_nY0; y < buffer.m_nY1; ++y)
        for (int32_t x = buffer.m_nX0; x < buffer.m_nX1; ++x)
            cells.push_back(CFormulaNode::Load(buffer, x, y));
    return cells;
}

// Three component sources with constant samples, linked to a node under one key.
struct ThreeInputs {
    // Each source gives the same sample everywhere. The key is drawn on construction, so each
    // ThreeInputs has its own.
    ThreeInputs(double y0, double y1, double y2)
        : inputs{CFormulaNode(Constant(y0)), CFormulaNode(Constant(y1)), CFormulaNode(Constant(y2))}
    {
    }
    CFormulaNode inputs[3];
    uint64_t nKey = SDK::CNode2D::NextContextKey();

    bool LinkTo(SDK::CNode2D& node) { return node.Link(nKey, {&inputs[0], &inputs[1], &inputs[2]}); }
};

// ---- Multiple-component transform ----

TEST(MCTNode, InverseTransformsEachCellTypeOnceForTheThreeComponents)
{
    struct Case {
        SDK::CellType eType;
        double expected[3];
    } const cases[] = {
        // RCT: G = 100 - ((-20 + 30) >> 2) = 98, R = 30 + 98, B = -20 + 98.
        {SDK::CELL_INT16, {128, 98, 78}},
        {SDK::CELL_INT32, {128, 98, 78}},
        {SDK::CELL_INT64, {128, 98, 78}},
        // ICT, single precision in the order written.
        {SDK::CELL_IEEE4,
         {1.402f * 30.0f + 100.0f, 100.0f - 0.344136f * -20.0f - 0.714136f * 30.0f, 1.772f * -20.0f + 100.0f}},
        // No transform.
        {SDK::CELL_UINT8, {100, 0, 30}},
    };
    // Owned destinations take the transformed blocks over; caller memory gets them copied, in any
    // order of the components.
    const uint16_t orders[][3] = {{0, 1, 2}, {2, 0, 1}};
    for (const Case& c : cases) {
        for (const bool bWrapped : {false, true}) {
            for (const auto& order : orders) {
                CMCTNode node;
                // An unsigned 8-bit cell can't hold -20, so that case takes 0 and expects the
                // three samples back untouched.
                ThreeInputs three(100, c.eType == SDK::CELL_UINT8 ? 0 : -20, 30);
                ASSERT_TRUE(three.LinkTo(node));
                for (const uint16_t component : order) {
                    // Ten 8-byte slots hold the 5 x 2 rectangle from 4,7 to 9,9 in any of these
                    // cell types. They start at -1 so that caller memory the node failed to write
                    // would show.
                    std::vector<int64_t> memory(10, -1);
                    CBuffer2D destination(4, 7, 9, 9, c.eType, 0);
                    if (bWrapped) {
                        ASSERT_TRUE(destination.Attach(4, 7, 9, 9, c.eType, memory.data(), 0, 5));
                    }
                    // Whichever component is read first, the node must produce all three at that
                    // read, since each input may be read only once.
                    ASSERT_TRUE(node.Read(three.nKey, &destination, component));
                    EXPECT_EQ(Cells(destination), std::vector<double>(10, c.expected[component]))
                        << "cell type " << c.eType << ", component " << component << ", wrapped " << bWrapped;
                }
                // Three component reads, in either order and with either kind of destination, must
                // cost one read of each input.
                for (CFormulaNode& input : three.inputs)
                    EXPECT_EQ(input.Reads(), 1) << "cell type " << c.eType << ", wrapped " << bWrapped;
            }
        }
    }
}

// The MCT hands a transformed component over by exchanging blocks: each block must keep the counter
// it was charged to, and anything but two owned blocks of one rectangle and type is refused.
TEST(NodeBuffers, ExchangeBlocksKeepsEachChargeWithItsBlock)
{
    // Each buffer charges its allocation to its own counter.
    SDK::CAtomicUnsignedInt64 counterA, counterB;
    CBuffer2D a, b;
    a.SetChargeCounter(&counterA);
    b.SetChargeCounter(&counterB);
    ASSERT_TRUE(a.Alloc(2, 3, 12, 6, SDK::CELL_INT16, 0));
    ASSERT_TRUE(b.Alloc(2, 3, 12, 6, SDK::CELL_INT16, 0));
    ASSERT_TRUE(a.Fill(int16_t{1}));
    ASSERT_TRUE(b.Fill(int16_t{2}));
    // The block and charge of a are kept, to check after the exchange that the block moved to b
    // and its charge stayed with counterA.
    void* const pBlockA = a.GetData();
    const uint64_t nCharge = counterA.Get();
    ASSERT_TRUE(JPC::detail::ExchangeBlocks(a, b));
    EXPECT_EQ(b.GetData(), pBlockA);
    EXPECT_TRUE(a.OwnsCells() && b.OwnsCells());
    // After the exchange a holds b's twos and b holds a's ones, and both still own their blocks.
    EXPECT_EQ(Cells(a), std::vector<double>(30, 2));
    EXPECT_EQ(Cells(b), std::vector<double>(30, 1));
    // Freeing b returns a's old block to counterA, so a charge follows its block, not the buffer
    // that holds it.
    b.Free();
    EXPECT_EQ(counterA.Get(), 0u) << "a's old block goes back to a's counter";
    // counterB still covers b's old block, now in a. That block has the same rectangle and type as
    // a's, hence the same charge.
    EXPECT_EQ(counterB.Get(), nCharge);
    a.Free();
    EXPECT_EQ(counterB.Get(), 0u);

    // The partners to refuse: caller memory that isn't owned, a rectangle shifted by one cell,
    // another cell type, a buffer with no block, and the owner paired with itself.
    std::vector<int16_t> memory(64);
    CBuffer2D owner(0, 0, 4, 4, SDK::CELL_INT16, 0);
    CBuffer2D wrapper;
    ASSERT_TRUE(wrapper.Attach(0, 0, 4, 4, SDK::CELL_INT16, memory.data(), 0, 16));
    CBuffer2D moved(1, 0, 5, 4, SDK::CELL_INT16, 0), retyped(0, 0, 4, 4, SDK::CELL_UINT16, 0), empty;
    for (CBuffer2D* pOther : {&wrapper, &moved, &retyped, &empty, &owner}) {
        void* const pOwned = owner.GetData();
        void* const pOther0 = pOther->GetData();
        // Refusal is checked with the owner on either side, and neither buffer's block may move.
        EXPECT_FALSE(JPC::detail::ExchangeBlocks(owner, *pOther));
        EXPECT_FALSE(JPC::detail::ExchangeBlocks(*pOther, owner));
        EXPECT_EQ(owner.GetData(), pOwned);
        EXPECT_EQ(pOther->GetData(), pOther0);
    }
}

// 30000 + 30000 = 60000 wraps in a 16-bit cell to -5536, and -5536 >> 2 = -1384, so G = 100 + 1384
// = 1484.
TEST(MCTNode, SixteenBitSumsWrapInTheCell)
{
    CMCTNode node;
    ThreeInputs three(100, 30000, 30000);
    ASSERT_TRUE(three.LinkTo(node));
    CBuffer2D destination(0, 0, 1, 1, SDK::CELL_INT16, 0);
    ASSERT_TRUE(node.Read(three.nKey, &destination, 1));
    const int16_t sum = static_cast<int16_t>(60000 - 65536);
    EXPECT_EQ(Cells(destination)[0], static_cast<int16_t>(100 - (sum >> 2)));
}

TEST(MCTNode, FailuresLeaveNothingCached)
{
    CMCTNode node;
    CBuffer2D destination(0, 0, 3, 1, SDK::CELL_INT32, 0);
    // Key 1 was never linked and the destination is null, so the read must fail.
    EXPECT_FALSE(node.Read(1, nullptr, 0));
    CFormulaNode only(Constant(1));
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    // The same node linked twice gives only two inputs, which the transform refuses.
    ASSERT_TRUE(node.Link(nKey, {&only, &only}));
    EXPECT_FALSE(node.Read(nKey, &destination, 0)) << "two inputs";

    ThreeInputs three(100, -20, 30);
    ASSERT_TRUE(three.LinkTo(node));
    // Component 3 is past the three the transform makes.
    EXPECT_FALSE(node.Read(three.nKey, &destination, 3));
    // Each input fails in turn over a destination filled with 7. The failed read must leave zeros,
    // neither the 7s nor a mix of transformed cells.
    for (CFormulaNode& failing : three.inputs) {
        ASSERT_TRUE(destination.Fill(int32_t{7}));
        failing.Fail(true);
        EXPECT_FALSE(node.Read(three.nKey, &destination, 0));
        EXPECT_EQ(Cells(destination), std::vector<double>(3, 0)) << "no partly transformed cells";
        failing.Fail(false);
    }
    // Once the input works again, the same rectangle converts to 30 + 98 = 128 for R, as in the
    // RCT case above, so the failure left nothing cached for it.
    ASSERT_TRUE(node.Read(three.nKey, &destination, 0)) << "the failed rectangle is read again";
    EXPECT_EQ(Cells(destination), std::vector<double>(3, 128));
}

TEST(MCTNode, ForwardTransformWaitsForTheWholeRow)
{
    CMCTNode node;
    ThreeInputs three(0, 0, 0);
    ASSERT_TRUE(three.LinkTo(node));
    const double rgb[] = {128, 98, 78};
    for (uint16_t component = 0; component < 3; ++component) {
        CBuffer2D line(2, 5, 5, 6, SDK::CELL_INT32, 0);
        ASSERT_TRUE(line.Fill(static_cast<int32_t>(rgb[component])));
        EXPECT_TRUE(node.WriteLine(three.nKey, &line, component));
        // Nothing reaches the inputs until the third component of the row arrives; then each input
        // gets exactly one line.
        const size_t written = component < 2 ? 0 : 1;
        for (CFormulaNode& input : three.inputs)
            ASSERT_EQ(input.WrittenLines().size(), written) << "after component " << component;
    }
    // Forward RCT of 128, 98, 78: Y = (128 + 2 x 98 + 78) >> 2 = 402 >> 2 = 100, U = 78 - 98 = -20
    // and V = 128 - 98 = 30.
    EXPECT_EQ(three.inputs[0].WrittenLines()[0], std::vector<double>(3, 100));
    EXPECT_EQ(three.inputs[1].WrittenLines()[0], std::vector<double>(3, -20));
    EXPECT_EQ(three.inputs[2].WrittenLines()[0], std::vector<double>(3, 30));
}

// ---- DC level shift ----

struct DepthHeader {
    // One component of the given depth, its sign left at the header's default.
    explicit DepthHeader(uint8_t nDepth)
    {
        header.m_SIZ.m_vComponents.resize(1);
        header.m_SIZ.m_vComponents[0].m_nDepth = nDepth;
    }
    CMainHeader header;
};

TEST(DCShiftNode, ShiftsAndClampsToTheComponentRange)
{
    // The node adds 2^(depth - 1), then clamps to 0..2^depth - 1. Depth 12 gives 100 + 2048 =
    // 2148. At depth 8, 200 + 128 = 328 clamps to 255 and -300 + 128 clamps to 0. Depth 15 gives
    // 16383 + 16384 = 32767, the largest 16-bit value.
    struct Case {
        uint8_t nDepth;
        double sample;
        double expected;
    } const cases[] = {
        {8, -128, 0}, {8, 0, 128}, {8, 127, 255}, {8, 200, 255}, {8, -300, 0}, {12, 100, 2148}, {1, 0, 1},
        {15, 16383, 32767},
    };
    for (SDK::CellType eType : kWorkTypes) {
        for (const Case& c : cases) {
            DepthHeader depth(c.nDepth);
            CFormulaNode input(Constant(c.sample));
            CDCShiftNode node;
            const uint64_t nKey = SDK::CNode2D::NextContextKey();
            ASSERT_TRUE(node.Link(nKey, {&input}));
            ASSERT_TRUE(node.SetComponentDepth(nKey, depth.header, 0));
            // 3,3 to 6,5 is 3 x 2 cells, hence six expected values.
            CBuffer2D destination(3, 3, 6, 5, eType, 0);
            ASSERT_TRUE(node.Read(nKey, &destination, 0));
            EXPECT_EQ(Cells(destination), std::vector<double>(6, c.expected))
                << "cell type " << eType << ", depth " << int{c.nDepth} << ", sample " << c.sample;
        }
    }
    DepthHeader depth(8);
    CFormulaNode input(Constant(3.25));
    CDCShiftNode node;
    ASSERT_TRUE(node.Link(7, {&input}));
    ASSERT_TRUE(node.SetComponentDepth(7, depth.header, 0));
    CBuffer2D destination(0, 0, 1, 1, SDK::CELL_IEEE4, 0);
    // 3.25 + 128 = 131.25 is kept whole in a float cell, whereas the integer runs above only saw
    // whole samples.
    ASSERT_TRUE(node.Read(7, &destination, 0));
    EXPECT_EQ(Cells(destination)[0], 131.25) << "single precision stays fractional";
    input.Fail(true);
    // After a failing input the destination reads all zeros, not the 131.25 left by the previous
    // read.
    EXPECT_FALSE(node.Read(7, &destination, 0));
    EXPECT_EQ(Cells(destination)[0], 0.0) << "a failed read shows no partly read cells";
}

// ---- Palette ----

struct PaletteCase {
    // A palette column: its depth in bits, its sign, and each entry's bytes, high byte first.
    uint8_t nDepth;
    bool bSigned;
    std::vector<std::vector<uint8_t>> entries;
};

std::unique_ptr<CPaletteNode> LinkedPalette(const PaletteCase& c, CFormulaNode& input, uint64_t nKey)
{
    // A fake JP2 header with this one column and one mapping. The node is returned even when
    // linking fails, with the failed expectation already recorded.
    CFakeJP2Header header;
    header.m_Columns.push_back({c.nDepth, c.bSigned, c.entries});
    header.m_Mappings.push_back({0, 1, 0});
    auto pNode = std::make_unique<CPaletteNode>();
    EXPECT_TRUE(pNode->LinkPalette(nKey, {&input}, &header, 0));
    return pNode;
}

// The rows of the colour transforms and the level shift give the same cells on every vector
// path as cell by cell, at every alignment and tail, wrapping sums, clamps at the depth's edges and
// NaN operands included.
template <class T>
KernelCall InverseRCTOfThreeRows()
{
    // Treats the destination as three rows a stride apart and transforms the three components in
    // place. Any other height leaves it untouched, so only three-row calls are checked.
    return [](void* pDestination, int32_t nStride, const void*, int32_t, int32_t nWidth, int32_t nHeight) {
        if (nHeight != 3)
            return;
        auto* p = static_cast<T*>(pDestination);
        JPC::detail::InverseRCT<T>(p, p + nStride, p + 2 * nStride, size_t(nWidth));
    };
}

KernelCall InverseICTOfThreeRows()
{
    return [](void* pDestination, int32_t nStride, const void*, int32_t, int32_t nWidth, int32_t nHeight) {
        if (nHeight != 3)
            return;
        auto* p = static_cast<float*>(pDestination);
        JPC::detail::InverseICT(p, p + nStride, p + 2 * nStride, size_t(nWidth));
    };
}

// Shifts and clamps each source row into the destination row at the same y, each pointer advanced
// by its own stride in cells.
template <class T>
KernelCall ShiftAndClampRows(uint8_t nDepth)
{
    return [nDepth](void* pDestination, int32_t nDestinationStride, const void* pSource, int32_t nSourceStride,
                    int32_t nWidth, int32_t nHeight) {
        for (int32_t y = 0; y < nHeight; ++y)
            JPC::detail::ShiftAndClampRow<T>(static_cast<T*>(pDestination) + y * nDestinationStride,
                                        static_cast<const T*>(pSource) + y * nSourceStride, size_t(nWidth), nDepth);
    };
}

TEST(ColourStageRows, VectorPathsEqualTheCellByCellForm)
{
    struct SCase {
        const char* pName;
        SDK::CellType eType;
        bool bHasSource;
        KernelCall kernel;
    };
    // Depths sit at each type's edges: 1, 15 and 16 for 16-bit cells, 31 and 32 for 32-bit, where
    // the offset and the upper clamp bound reach the cell's width.
    const SCase cases[] = {
        {"inverse RCT, 16-bit", SDK::CELL_INT16, false, InverseRCTOfThreeRows<int16_t>()},
        {"inverse RCT, 32-bit", SDK::CELL_INT32, false, InverseRCTOfThreeRows<int32_t>()},
        {"inverse ICT", SDK::CELL_IEEE4, false, InverseICTOfThreeRows()},
        {"level shift, 16-bit, depth 1", SDK::CELL_INT16, true, ShiftAndClampRows<int16_t>(1)},
        {"level shift, 16-bit, depth 8", SDK::CELL_INT16, true, ShiftAndClampRows<int16_t>(8)},
        {"level shift, 16-bit, depth 15", SDK::CELL_INT16, true, ShiftAndClampRows<int16_t>(15)},
        {"level shift, 16-bit, depth 16", SDK::CELL_INT16, true, ShiftAndClampRows<int16_t>(16)},
        {"level shift, 32-bit, depth 12", SDK::CELL_INT32, true, ShiftAndClampRows<int32_t>(12)},
        {"level shift, 32-bit, depth 31", SDK::CELL_INT32, true, ShiftAndClampRows<int32_t>(31)},
        {"level shift, 32-bit, depth 32", SDK::CELL_INT32, true, ShiftAndClampRows<int32_t>(32)},
        {"level shift, single, depth 1", SDK::CELL_IEEE4, true, ShiftAndClampRows<float>(1)},
        {"level shift, single, depth 8", SDK::CELL_IEEE4, true, ShiftAndClampRows<float>(8)},
        {"level shift, single, depth 32", SDK::CELL_IEEE4, true, ShiftAndClampRows<float>(32)},
    };
    // The colour transforms write in place, so only the level shift has a separate source.
    for (const SCase& c : cases)
        ExpectSamePathsEverywhere(c.eType, 20, c.bHasSource, c.kernel, c.pName);
}

TEST(PaletteNode, LooksUpStoredBigEndianValuesWithTheColumnSign)
{
    // 0x12 0x34 read high byte first is 0x1234 = 4660. 0xFF 0xFE is 65534 unsigned and 65534 -
    // 65536 = -2 signed. 0x08 0x00 0x01 is 524289, or 524289 - 2^20 = -524287 when signed.
    struct Case {
        PaletteCase palette;
        double index;
        SDK::CellType eType;
        double expected;
    } const cases[] = {
        {{16, false, {{0x00, 0x01}, {0x12, 0x34}}}, 1, SDK::CELL_INT32, 4660},
        {{16, false, {{0x00, 0x01}, {0xFF, 0xFE}}}, 1, SDK::CELL_INT32, 65534},
        {{16, true, {{0x00, 0x01}, {0xFF, 0xFE}}}, 1, SDK::CELL_INT32, -2},
        {{16, true, {{0x00, 0x01}, {0xFF, 0xFE}}}, 1, SDK::CELL_IEEE4, -2},
        {{16, false, {{0x00, 0x01}, {0xFF, 0xFE}}}, 1, SDK::CELL_IEEE4, 65534},
        // 20 bits in three bytes: sign-extended from bit 19.
        {{20, true, {{0x08, 0x00, 0x01}}}, 0, SDK::CELL_INT64, -524287},
        {{20, false, {{0x08, 0x00, 0x01}}}, 0, SDK::CELL_INT64, 524289},
        // A 32-bit entry in a 16-bit cell keeps its low 16 bits.
        {{32, false, {{0x12, 0x34, 0x56, 0x78}}}, 0, SDK::CELL_INT16, 0x5678},
        // Indices outside the table are clamped to it.
        {{8, false, {{10}, {20}, {30}}}, -5, SDK::CELL_INT16, 10},
        {{8, false, {{10}, {20}, {30}}}, 3, SDK::CELL_INT16, 30},
        {{8, false, {{10}, {20}, {30}}}, 1e9, SDK::CELL_INT32, 30},
        {{8, false, {{10}, {20}, {30}}}, 1e30, SDK::CELL_IEEE4, 30},
        // A floating-point index picks the nearest entry.
        {{8, false, {{10}, {20}, {30}}}, 1.9, SDK::CELL_IEEE4, 30},
    };
    for (const Case& c : cases) {
        CFormulaNode input(Constant(c.index));
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        auto pNode = LinkedPalette(c.palette, input, nKey);
        // Two cells, both drawn from the same constant index.
        CBuffer2D destination(0, 0, 2, 1, c.eType, 0);
        ASSERT_TRUE(pNode->Read(nKey, &destination, 0)) << "index " << c.index;
        EXPECT_EQ(Cells(destination), std::vector<double>(2, c.expected))
            << "depth " << int{c.palette.nDepth} << (c.palette.bSigned ? " signed" : "") << ", index " << c.index
            << ", cell type " << c.eType;
    }
}

// A column of six entries that use the top of the column's range, so that an unsigned entry reads
// above the signed range and a signed one below zero: entry i is (i + 1) * 2^(depth - 3), or
// -(i + 1) * 2^(depth - 4) for a signed column, stored big-endian in whole bytes.
PaletteCase SixEntryColumn(uint8_t nDepth, bool bSigned)
{
    // Entry i is built as a 64-bit pattern, negated in two's complement for a signed column, then
    // stored in (depth + 7) / 8 bytes, high first. At depth 8 that gives 32, 64, ..., 192
    // unsigned, and 0xF0 for the first signed entry, -16. At depth 20 the entry takes three bytes,
    // with shifts 16, 8 and 0.
    PaletteCase palette{nDepth, bSigned, {}};
    for (uint64_t i = 0; i < 6; ++i) {
        const uint64_t value = bSigned ? ~((i + 1) << (nDepth - 4)) + 1 : (i + 1) << (nDepth - 3);
        std::vector<uint8_t> bytes;
        for (int nShift = (nDepth + 7) / 8 * 8 - 8; nShift >= 0; nShift -= 8)
            bytes.push_back(static_cast<uint8_t>(value >> nShift));
        palette.entries.push_back(bytes);
    }
    return palette;
}

// Computed in double with ldexp, which is exact even at depth 64, where index 5 is 6 x 2^61
// unsigned or -6 x 2^60 signed.
double SixEntryValue(const PaletteCase& palette, uint32_t nIndex)
{
    const double count = nIndex + 1.0;
    return palette.bSigned ? -std::ldexp(count, palette.nDepth - 4) : std::ldexp(count, palette.nDepth - 3);
}

// An irreversible decode leaves indices near, not at, the integers the coder saw. A floating-point
// cell picks the nearest entry, ties the even index; NaN and values below the table pick the first
// entry, values past it the last. Every table type, under every rounding mode the caller may leave.
TEST(PaletteNode, AFloatingPointCellPicksTheNearestEntry)
{
    const float kInf = std::numeric_limits<float>::infinity(), kNaN = std::numeric_limits<float>::quiet_NaN();
    // Ties go to the even index: 0.5 to 0, 1.5 to 2, 2.5 to 2, 3.5 to 4 and 4.5 to 4.
    struct Cell {
        float value;
        uint32_t nIndex;
    } const cells[] = {
        // Just below, at and above each half inside the table, and just below an index.
        {0.49f, 0}, {0.5f, 0}, {0.51f, 1}, {1.49f, 1}, {1.5f, 2}, {1.51f, 2}, {2.49f, 2}, {2.5f, 2}, {2.51f, 3},
        {2.999f, 3}, {3.5f, 4}, {4.49f, 4}, {4.5f, 4}, {4.51f, 5},
        // Below the table, and NaN.
        {-0.49f, 0}, {-0.5f, 0}, {-0.51f, 0}, {-3.0f, 0}, {-1e30f, 0}, {-kInf, 0}, {kNaN, 0},
        // Past the table.
        {5.49f, 5}, {5.5f, 5}, {6.0f, 5}, {1e9f, 5}, {1e30f, 5}, {kInf, 5},
    };
    const size_t nCells = std::size(cells);
    for (const uint8_t nDepth : {uint8_t{8}, uint8_t{16}, uint8_t{32}, uint8_t{64}}) {
        for (const bool bSigned : {false, true}) {
            const PaletteCase palette = SixEntryColumn(nDepth, bSigned);
            for (const int nMode : {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO}) {
                // Cell x of the one-row destination is drawn from cells[x], so every value is
                // checked in a single read.
                CFormulaNode input([&](int32_t x, int32_t) { return double{cells[x].value}; });
                const uint64_t nKey = SDK::CNode2D::NextContextKey();
                auto pNode = LinkedPalette(palette, input, nKey);
                CBuffer2D destination(0, 0, static_cast<int32_t>(nCells), 1, SDK::CELL_IEEE4, 0);
                bool bRead = false;
                {
                    // The guard sets the mode only around the read and restores it on leaving the
                    // block, before any assertion runs.
                    CRoundingModeGuard mode(nMode);
                    bRead = pNode->Read(nKey, &destination, 0);
                }
                ASSERT_TRUE(bRead);
                const std::vector<double> drawn = Cells(destination);
                for (size_t x = 0; x < nCells; ++x)
                    EXPECT_EQ(drawn[x], SixEntryValue(palette, cells[x].nIndex))
                        << "cell " << cells[x].value << ", depth " << int{nDepth} << (bSigned ? " signed" : "")
                        << ", rounding mode " << nMode;
            }
        }
    }
}

TEST(PaletteNode, AColumnWithoutUsableDepthFailsReads)
{
    // Depths 0 and 65 lie on either side of the 8 to 64 used above. The read fails with the
    // invalid-file code and, unlike the level shift's failure, leaves the destination's 7s in
    // place.
    for (uint8_t depth : {uint8_t{0}, uint8_t{65}}) {
        CFormulaNode input(Constant(0));
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        auto pNode = LinkedPalette({depth, false, {{1}, {2}}}, input, nKey);
        CBuffer2D destination(0, 0, 2, 1, SDK::CELL_INT32, 0);
        ASSERT_TRUE(destination.Fill(int32_t{7}));
        EXPECT_FALSE(pNode->Read(nKey, &destination, 0)) << "depth " << int{depth};
        EXPECT_EQ(pNode->GetCode(), QRX_ERROR_FILE_INVALID);
        EXPECT_EQ(Cells(destination), std::vector<double>(2, 7));
    }
}

}  // namespace
}  // namespace QRX::test
