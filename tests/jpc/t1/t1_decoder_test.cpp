// The decoding driver and the coder front end: segments and layers, bit-planes, mode switches, buffer
// reuse, the choice of decoder and the cell types of the output.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "jpc/codestream/quantisation.h"
#include "jpc/t1/t1_coder.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/t1/t1_test_support.h"
#include "tests/support/cpu_features_override.h"
#include "view/process_values.h"

namespace {

using namespace QRX::JPC;
using QRX::SDK::CBuffer2D;
using QRX::test::CScriptedSegment;
using QRX::test::MakeSegment;

using CProbe32 = QRX::test::CT1DecoderProbe<QRX::test::CDecoder32>;

// Stands for every layer. The per-layer queries clamp to the last entry, so 0xFFFF gives a
// segment's totals; the first test checks this.
constexpr uint16_t kAllLayers = 0xFFFF;

// The decode call with the arguments these tests vary; the rest as for an 8-bit reversible component.
struct SBlockCall {
    // 9 is 2 guard bits plus exponent 8 minus 1, as for reversible 8-bit LL data.
    uint8_t nMagnitudeBitplanes = 9;
    uint8_t nZeroBitplanes = 0;
    uint8_t nRoiShift = 0;
    uint16_t nLayers = kAllLayers;
    int nStyle = 0;
    int nBand = 0;
};

// Takes the decoder as a callable so that the coder front end and the probed decoder get the same
// argument list, in the decode call's order, with the fixed tail shared by every test.
template <class TDecode>
bool Run(TDecode&& decode, const SBlockCall& call, const std::vector<CSegment>& segments, CBuffer2D& block)
{
    // Default-constructed once and shared by all calls, so every decode sees the same quantisation
    // parameter.
    static const CQuantizationParameter s_Quantisation;
    return decode(call.nBand, call.nRoiShift, call.nMagnitudeBitplanes, call.nZeroBitplanes, segments, call.nLayers,
                  block, call.nStyle, s_Quantisation, uint8_t(8), uint8_t(1), 0.0f);
}

bool DecodeWithCoder(CT1Coder& coder, const SBlockCall& call, const std::vector<CSegment>& segments, CBuffer2D& block)
{
    return Run([&coder](auto&&... args) { return coder.Decode(args...); }, call, segments, block);
}

bool DecodeWithDecoder(CProbe32& decoder, const SBlockCall& call, const std::vector<CSegment>& segments,
                       CBuffer2D& block)
{
    return Run([&decoder](auto&&... args) { return decoder.DecodeBlock(args...); }, call, segments, block);
}

// The block's cells as 64-bit values, row by row.
std::vector<int64_t> Cells(const CBuffer2D& block)
{
    std::vector<int64_t> cells;
    for (int32_t y = 0; y < block.GetHeight(); ++y)
        for (int32_t x = 0; x < block.GetWidth(); ++x) {
            // The stride counts cells, not bytes, because the offset indexes a typed pointer; rows
            // can be padded, so the width cannot stand in for it.
            const size_t nOffset = size_t(y) * block.GetStride() + x;
            switch (block.GetCellType()) {
            case QRX::SDK::CELL_INT16:
                cells.push_back(static_cast<const int16_t*>(block.GetData())[nOffset]);
                break;
            case QRX::SDK::CELL_INT32:
                cells.push_back(static_cast<const int32_t*>(block.GetData())[nOffset]);
                break;
            // Any type other than the two 16- and 32-bit ones is read as int64, so this helper is
            // only meaningful for CELL_INT64 among the rest.
            default:
                cells.push_back(static_cast<const int64_t*>(block.GetData())[nOffset]);
                break;
            }
        }
    return cells;
}

std::vector<int64_t> DecodeCells(const SBlockCall& call, const std::vector<CSegment>& segments, int32_t nWidth,
                                 int32_t nHeight, QRX::SDK::CellType eType = QRX::SDK::CELL_INT32)
{
    CBuffer2D block(uint32_t(nWidth), uint32_t(nHeight), eType, 0);
    // Pre-filling with 77 makes any cell the decoder skips show up, so an expected block of zeros
    // proves that zeros were written.
    EXPECT_TRUE(block.Fill(int32_t(77)));
    // Uses the shared process coder, which gives the reference output that the kept-coder tests
    // compare against.
    EXPECT_TRUE(DecodeWithCoder(CT1Coder::GetProcessCoder(), call, segments, block));
    return Cells(block);
}

std::vector<CSegment> OneSegment(const std::vector<uint8_t>& bytes, uint8_t nPasses,
                                 std::vector<uint8_t> vPassesPerLayer = {}, std::vector<int32_t> vLengths = {})
{
    std::vector<CSegment> segments;
    segments.push_back(MakeSegment(bytes, nPasses, std::move(vPassesPerLayer), std::move(vLengths)));
    return segments;
}

// GetPasses(n) and GetLength(n) read entry n - 1, so layer count 0 gives 0 and 2 gives entry 1 (3
// passes, 120 bytes); counts past the vector, such as 5 or kAllLayers, clamp to the last entry,
// and empty vectors give 0.
TEST(T1Segment, PerLayerQueriesClampToTheirVectors)
{
    CSegment segment;
    EXPECT_EQ(segment.GetPasses(1), 0);
    EXPECT_EQ(segment.GetLength(3), 0u);
    segment.m_vPassesPerLayer = {0, 3};
    segment.m_vLengthPerLayer = {0, 120};
    struct {
        uint16_t nLayers;
        uint8_t nPasses;
        uint32_t nLength;
    } const cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 3, 120}, {5, 3, 120}, {kAllLayers, 3, 120}};
    for (const auto& c : cases) {
        EXPECT_EQ(segment.GetPasses(c.nLayers), c.nPasses) << c.nLayers;
        EXPECT_EQ(segment.GetLength(c.nLayers), c.nLength) << c.nLayers;
    }
}

TEST(T1Segment, MovingTakesTheDataAndLeavesTheRest)
{
    CSegment source = MakeSegment({1, 2, 3}, 4, {1, 4}, {2, 3});
    source.m_nIndex = 7;
    const uint8_t* pData = source.m_pData;
    // The move takes only the data pointer and its length; the pass count, index and both
    // per-layer vectors are copied, so the source still reports them below.
    const CSegment moved(std::move(source));
    EXPECT_EQ(moved.m_pData, pData);
    EXPECT_EQ(moved.m_nLength, 3u);
    EXPECT_EQ(moved.m_nIndex, 7);
    EXPECT_EQ(moved.m_nPasses, 4);
    EXPECT_EQ(moved.m_vPassesPerLayer, (std::vector<uint8_t>{1, 4}));
    EXPECT_EQ(moved.m_vLengthPerLayer, (std::vector<int32_t>{2, 3}));
    // The source gives up its pointer, so exactly one segment owns the data block.
    EXPECT_EQ(source.m_pData, nullptr);
    EXPECT_EQ(source.m_nLength, 0u);
    EXPECT_EQ(source.m_nPasses, 4);
    EXPECT_EQ(source.m_vPassesPerLayer, (std::vector<uint8_t>{1, 4}));
    EXPECT_EQ(source.m_vLengthPerLayer, (std::vector<int32_t>{2, 3}));

    // A growing vector moves its segments; every data block stays with exactly one of them.
    std::vector<CNextSegment> queue;
    std::vector<const uint8_t*> blocks;
    // Forty pushes make the vector reallocate several times, each moving every CNextSegment. The
    // loop below then checks that each block pointer and layer stayed with its own entry.
    for (int i = 0; i < 40; ++i) {
        CNextSegment next;
        next.m_pData = static_cast<uint8_t*>(QRXMemAlloc(4, true));
        next.m_nLayer = uint16_t(i);
        blocks.push_back(next.m_pData);
        queue.push_back(std::move(next));
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(queue[i].m_pData, blocks[i]);
        EXPECT_EQ(queue[i].m_nLayer, i);
    }
}

TEST(T1Decoder, TheCurrentBitplaneFollowsThePassNumber)
{
    // zeroBitplanes 2, magnitudeBitplanes 9: pass 0 decodes bit position 6, passes 1 to 3 position 5.
    const uint8_t expected[8] = {7, 6, 6, 6, 5, 5, 5, 4};
    // The value is one above the bit position the pass decodes: mb - zero - (pass + 2) / 3. For
    // pass 4 that is 9 - 2 - 2 = 5, and for pass 7 it is 9 - 2 - 3 = 4.
    for (uint32_t nPass = 0; nPass < 8; ++nPass)
        EXPECT_EQ(QRX::detail::T1CurrentBitplane(0, 9, 2, nPass), expected[nPass]) << nPass;
    // A first argument of 3 raises pass 3's result from 6 to 9.
    EXPECT_EQ(QRX::detail::T1CurrentBitplane(3, 9, 2, 3), 9);
    // 1 - 5 - 0 is -4, which the uint8_t result holds as 252.
    EXPECT_EQ(QRX::detail::T1CurrentBitplane(0, 1, 5, 0), 252);  // 8-bit arithmetic wraps

    // One coefficient: significant in pass 0, refined with bit 1 in pass 2. Decoded at 1 to 5 passes
    // (last pass cleanup, significance, refinement, cleanup, significance), it is always the mid-point
    // of what the decoded bits leave open: 64..127 gives 96, 96..127 gives 112.
    CScriptedSegment script;
    script.Bit(1, 1).Bit(13, 0).Bit(10, 1);
    const std::vector<uint8_t> bytes = script.Finish();
    const int32_t nLength = int32_t(bytes.size());
    const std::vector<CSegment> segments =
        OneSegment(bytes, 5, {1, 2, 3, 4, 5}, {nLength, nLength, nLength, nLength, nLength});
    const struct {
        uint16_t nLayers;
        int64_t nValue;
        uint8_t nLastBitplane;
    } cases[] = {{1, 96, 7}, {2, 96, 6}, {3, 112, 6}, {4, 112, 6}, {5, 112, 5}};
    for (const auto& c : cases) {
        SBlockCall call;
        call.nZeroBitplanes = 2;
        call.nLayers = c.nLayers;
        // A fresh probe for each case, so CurrentBitplane reports the plane of that case's last
        // pass alone.
        CProbe32 decoder;
        CBuffer2D block(1u, 1u, QRX::SDK::CELL_INT32, 0);
        ASSERT_TRUE(DecodeWithDecoder(decoder, call, segments, block));
        EXPECT_EQ(Cells(block)[0], c.nValue) << c.nLayers;
        EXPECT_EQ(decoder.CurrentBitplane(), c.nLastBitplane) << c.nLayers;
    }
}

TEST(T1Decoder, BypassReadsLaterSignificanceAndRefinementSegmentsRaw)
{
    // With the bypass flag, passes before 10 are never raw. Pass 10 (significance, 10 mod 3 = 1)
    // and pass 11 (refinement, mod 3 = 2) are raw, while pass 12 is a cleanup and stays MQ. Style
    // 0x04 lacks the bypass bit, so pass 13 is MQ.
    EXPECT_FALSE(QRX::detail::T1IsRawSegment(0x01, 0));
    EXPECT_FALSE(QRX::detail::T1IsRawSegment(0x01, 7));
    EXPECT_TRUE(QRX::detail::T1IsRawSegment(0x01, 10));
    EXPECT_TRUE(QRX::detail::T1IsRawSegment(0x01, 11));
    EXPECT_FALSE(QRX::detail::T1IsRawSegment(0x01, 12));
    EXPECT_FALSE(QRX::detail::T1IsRawSegment(0x04, 13));

    // A 1 x 1 block of magnitude bits 1 1 0 1 1 0 (54), bit-planes 5 to 0: the MQ segment of passes
    // 0-9 holds the first four, raw pass 11 the fifth, MQ pass 12 nothing, raw pass 14 the last.
    CScriptedSegment mq;
    mq.Bit(1, 1).Bit(13, 0).Bit(10, 1).Bit(12, 0).Bit(12, 1);
    CScriptedSegment empty;
    std::vector<CSegment> segments;
    // Passes 0 to 9 cover planes 5 (pass 0) through 2 (passes 7 to 9), so this segment carries
    // bits 1 1 0 1.
    segments.push_back(MakeSegment(mq.Finish(), 10));
    // Passes 10 and 11 on plane 1: significance reads nothing for the already significant
    // coefficient, and refinement takes the top bit of 0x80, a 1.
    segments.push_back(MakeSegment({0x80}, 2));
    segments.push_back(MakeSegment(empty.Finish(), 1));
    // Passes 13 and 14 on plane 0: the refinement reads the top bit of 0x00, the final 0.
    segments.push_back(MakeSegment({0x00}, 2));
    SBlockCall call;
    call.nMagnitudeBitplanes = 6;
    call.nStyle = 0x01;
    EXPECT_EQ(DecodeCells(call, segments, 1, 1)[0], 54);

    // Without bypass the same passes are one MQ segment.
    CScriptedSegment all;
    all.Bit(1, 1).Bit(13, 0).Bit(10, 1).Bit(12, 0).Bit(12, 1).Bit(12, 1).Bit(12, 0);
    call.nStyle = 0;
    // 15 passes end with pass 14, the refinement of plane 0, so every bit of 54 is decoded.
    EXPECT_EQ(DecodeCells(call, OneSegment(all.Finish(), 15), 1, 1)[0], 54);
}

TEST(T1Decoder, ContextResetStyleResetsAfterEveryPassIncludingTheLast)
{
    CScriptedSegment script;
    script.Bit(1, 1).Bit(13, 1).Reset();  // pass 0
    script.Reset();                       // pass 1
    script.Bit(10, 1).Reset();            // pass 2: 7
    script.Reset().Reset();               // passes 3 and 4
    script.Bit(12, 0).Reset();            // pass 5: 13
    const std::vector<CSegment> segments = OneSegment(script.Finish(), 6);
    SBlockCall call;
    call.nMagnitudeBitplanes = 3;
    // Style 0x02 resets the contexts after each pass. Six passes with 3 magnitude planes end on
    // pass 5, the refinement of plane 0, so the value is exact.
    call.nStyle = 0x02;
    CProbe32 decoder;
    CBuffer2D block(1u, 1u, QRX::SDK::CELL_INT32, 0);
    ASSERT_TRUE(DecodeWithDecoder(decoder, call, segments, block));
    EXPECT_EQ(Cells(block)[0], -6);
    // A freshly built encoder holds the initial context states. Matching it after the last pass
    // shows that the reset also ran after that pass.
    const CMQEncoder reset;
    EXPECT_TRUE(QRX::test::SameContexts(decoder, reset));

    call.nStyle = 0;
    // The same probe and block are reused without the reset style; the contexts now end adapted,
    // so they differ from the initial ones.
    ASSERT_TRUE(DecodeWithDecoder(decoder, call, segments, block));
    EXPECT_FALSE(QRX::test::SameContexts(decoder, reset));
}

TEST(T1Decoder, ALayerCountCuttingTheFirstSegmentDecodesACopyOfItsPrefix)
{
    std::mt19937 random(5);
    for (int nCase = 0; nCase < 20; ++nCase) {
        const std::vector<uint8_t> first = QRX::test::RandomBytes(random, 200), second = QRX::test::RandomBytes(random, 50);
        const int32_t nPrefix = int32_t(random() % 150);
        std::vector<CSegment> segments;
        // Layer 0 holds 4 passes in the first nPrefix bytes; the second segment has no passes
        // until layer 1.
        segments.push_back(MakeSegment(first, 9, {4, 9}, {nPrefix, 200}));
        segments.push_back(MakeSegment(second, 1, {0, 1}, {0, 50}));
        // What layer 0 holds, as a segment of its own.
        const std::vector<CSegment> prefix =
            OneSegment(std::vector<uint8_t>(first.begin(), first.begin() + nPrefix), 4);

        SBlockCall call;
        call.nLayers = 1;
        // Band 3 differs from the default band 0, so the cut is checked outside LL too.
        call.nBand = 3;
        EXPECT_EQ(DecodeCells(call, segments, 16, 12), DecodeCells(call, prefix, 16, 12));
        // The segment itself is left as it was.
        EXPECT_TRUE(std::equal(first.begin(), first.end(), segments[0].m_pData));
        // Byte 200 is the first of the two 0xFF bytes after the data, as the reader test shows. It
        // stays 0xFF, so the cut was decoded from a copy and nothing was written into the shared
        // data.
        EXPECT_EQ(segments[0].m_pData[200], 0xFF);
        // All layers: the second segment starts at pass 9, the first segment's total.
        call.nLayers = 2;
        std::vector<CSegment> whole;
        whole.push_back(MakeSegment(first, 9));
        whole.push_back(MakeSegment(second, 1));
        // With both layers, the layered segments must decode exactly like unlayered ones holding
        // the same totals.
        EXPECT_EQ(DecodeCells(call, segments, 16, 12), DecodeCells(call, whole, 16, 12));
    }
}

TEST(T1Decoder, BlocksWithoutPassesComeOutZero)
{
    std::mt19937 random(9);
    std::vector<CSegment> none;
    const std::vector<int64_t> zeros(8 * 5, 0);
    SBlockCall call;
    // No segments at all: the 77 fill must be overwritten with zeros.
    EXPECT_EQ(DecodeCells(call, none, 8, 5), zeros);
    // All 3 passes belong to layer 1, so with one layer there is nothing to decode.
    const std::vector<CSegment> later = OneSegment(QRX::test::RandomBytes(random, 30), 3, {0, 3}, {0, 30});
    call.nLayers = 1;
    EXPECT_EQ(DecodeCells(call, later, 8, 5), zeros);
    // Layer count 0 gives 0 passes even for a segment without per-layer vectors, as the clamping
    // test shows.
    call.nLayers = 0;
    EXPECT_EQ(DecodeCells(call, OneSegment(QRX::test::RandomBytes(random, 30), 3), 8, 5), zeros);
}

TEST(T1Decoder, PassesBelowBitplaneZeroAreReadPastNotApplied)
{
    // A block may signal more passes than its bit-planes hold. It decodes as the same block signalling
    // only the passes down to bit-plane 0, in every output type (the float output counts the decoded
    // significance passes), and a 16-bit decoder's cells never see a plane below 0.
    struct SCase {
        const char* pName;
        SBlockCall call;
        std::vector<uint8_t> decodable;  // segment passes down to bit-plane 0
        std::vector<uint8_t> signalled;  // the same segments' passes as signalled
    };
    // Every case uses band 1, so the limits are checked on a band other than LL.
    const auto call = [](uint8_t nMb, uint8_t nZero, uint8_t nRoi, int nStyle) {
        SBlockCall c;
        c.nMagnitudeBitplanes = nMb;
        c.nZeroBitplanes = nZero;
        c.nRoiShift = nRoi;
        c.nStyle = nStyle;
        c.nBand = 1;
        return c;
    };
    const SCase cases[] = {
        {"8-bit LL, 3 passes too many", call(9, 1, 0, 0), {22}, {25}},
        {"116 passes", call(9, 1, 0, 0), {22}, {116}},
        {"14 planes in 16-bit cells", call(14, 0, 0, 0), {40}, {43}},
        {"ROI shift", call(10, 2, 3, 0), {31}, {36}},
        {"no plane left", call(5, 5, 0, 0), {0}, {7}},
        {"more zero planes than planes", call(5, 9, 0, 0), {0}, {4}},
        {"bypass, later segments below bit 0", call(5, 0, 0, 0x01), {10, 2, 1, 0, 0}, {10, 2, 1, 2, 1}},
        {"bypass, cut inside the first segment", call(3, 0, 0, 0x01), {7, 0}, {10, 2}},
        {"termination on each pass", call(2, 0, 0, 0x04), {1, 1, 1, 1, 0, 0}, {1, 1, 1, 1, 1, 1}},
    };
    std::mt19937 random(65);
    for (const SCase& c : cases) {
        std::vector<std::vector<uint8_t>> bytes;
        for (size_t n = 0; n < c.signalled.size(); ++n)
            bytes.push_back(QRX::test::RandomBytes(random, 300));
        auto segmentsOf = [&](const std::vector<uint8_t>& passes) {
            std::vector<CSegment> segments;
            for (size_t n = 0; n < passes.size(); ++n)
                segments.push_back(MakeSegment(bytes[n], passes[n]));
            return segments;
        };
        const std::vector<CSegment> decodable = segmentsOf(c.decodable), signalled = segmentsOf(c.signalled);
        for (const QRX::SDK::CellType eType :
             {QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT32, QRX::SDK::CELL_INT64, QRX::SDK::CELL_IEEE4}) {
            SCOPED_TRACE(testing::Message() << c.pName << ", type " << eType);
            CBuffer2D expected(16u, 12u, eType, 0), block(16u, 12u, eType, 0);
            ASSERT_TRUE(DecodeWithCoder(CT1Coder::GetProcessCoder(), c.call, decodable, expected));
            ASSERT_TRUE(DecodeWithCoder(CT1Coder::GetProcessCoder(), c.call, signalled, block));
            // Compares whole buffers, so every cell in every listed type, float included, must
            // match.
            EXPECT_TRUE(block == expected);
        }
    }
    // T1DecodablePasses(roi, mb, zero) is 1 + 3 * (roi + mb - zero - 1): here 1 + 3 * 7 = 22, and
    // with 37 planes 1 + 3 * 36 = 109.
    EXPECT_EQ(QRX::detail::T1DecodablePasses(0, 9, 1), 22u);
    EXPECT_EQ(QRX::detail::T1DecodablePasses(3, 10, 2), 31u);
    EXPECT_EQ(QRX::detail::T1DecodablePasses(0, 37, 0), 109u);
    // 1 + 3 * (5 - 5 - 1) would be negative, and so would the result for 255 zero planes; both
    // come out 0.
    EXPECT_EQ(QRX::detail::T1DecodablePasses(0, 5, 5), 0u);
    EXPECT_EQ(QRX::detail::T1DecodablePasses(0, 1, 255), 0u);
}

TEST(T1Decoder, AKeptDecoderGrowsItsBuffersOnlyWhenABlockNeedsMore)
{
    std::mt19937 random(1);
    const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 500), 10);
    SBlockCall call;
    auto decode = [&](CProbe32& decoder, int32_t nSide) {
        CBuffer2D block(static_cast<uint32_t>(nSide), static_cast<uint32_t>(nSide), QRX::SDK::CELL_INT32, 0);
        ASSERT_TRUE(DecodeWithDecoder(decoder, call, segments, block));
    };
    {
        CProbe32 decoder;
        // The first block is 64 x 64, so the buffers are sized for the largest block before the
        // smaller one comes.
        decode(decoder, 64);
        const void* pMagnitudes = decoder.MagnitudeBuffer()->GetData();
        const void* pState = decoder.StateBuffer().GetData();
        decode(decoder, 32);
        EXPECT_EQ(decoder.MagnitudeBuffer()->GetData(), pMagnitudes);
        EXPECT_EQ(decoder.StateBuffer().GetData(), pState);
        // The magnitude buffer is 256 wide after both a 64- and a 32-sided block, so its width
        // does not follow the block's.
        EXPECT_EQ(decoder.MagnitudeBuffer()->GetWidth(), 256);
    }
    {
        CProbe32 decoder;
        decode(decoder, 32);
        const void* pMagnitudes = decoder.MagnitudeBuffer()->GetData();
        decode(decoder, 64);
        // A 64-sided block after a 32-sided one needs more rows, so the magnitude buffer is
        // reallocated.
        EXPECT_NE(decoder.MagnitudeBuffer()->GetData(), pMagnitudes);
        EXPECT_EQ(decoder.MagnitudeBuffer()->GetWidth(), 256);
        EXPECT_EQ(decoder.MagnitudeBuffer()->GetHeight(), 17);
        EXPECT_EQ(decoder.StateBuffer().GetWidth(), 66);
        EXPECT_EQ(decoder.StateBuffer().GetHeight(), 18);
        pMagnitudes = decoder.MagnitudeBuffer()->GetData();
        decode(decoder, 64);
        // A second 64-sided block fits what the first allocated, so the pointer is kept.
        EXPECT_EQ(decoder.MagnitudeBuffer()->GetData(), pMagnitudes);
    }

    // Through a coder that keeps its decoders: the second, smaller block allocates nothing.
    CT1Coder coder(true);
    CBuffer2D big(64u, 64u, QRX::SDK::CELL_INT32, 0), small(32u, 32u, QRX::SDK::CELL_INT32, 0);
    ASSERT_TRUE(DecodeWithCoder(coder, call, segments, big));
    // Reads the global buffer memory counter after the large block; if the small block allocated
    // anything, the counter would differ.
    const uint64_t nHeld = CBuffer2D::GetMemoryCounter()->Get();
    ASSERT_TRUE(DecodeWithCoder(coder, call, segments, small));
    EXPECT_EQ(CBuffer2D::GetMemoryCounter()->Get(), nHeld);
    // Kept or not, the decoder gives the same block.
    CBuffer2D again(32u, 32u, QRX::SDK::CELL_INT32, 0);
    ASSERT_TRUE(DecodeWithCoder(CT1Coder::GetProcessCoder(), call, segments, again));
    // The kept coder's output must equal the shared process coder's for the same block.
    EXPECT_TRUE(again == small);
}

TEST(T1Coder, AKeptDecoderLeavesNothingOfOneBlockToTheNext)
{
    // Blocks after a larger one reuse buffers that the larger one filled; each must decode as it does
    // with fresh buffers, whatever shape came before.
    struct SShape {
        int32_t nWidth, nHeight;
    };
    // The shapes alternate between wide, tall, odd and tiny, so stale state in the reused buffers'
    // edges would leak into a later block's cells.
    const SShape shapes[] = {{64, 64}, {17, 5}, {64, 3}, {1, 64}, {33, 33}, {5, 17}, {64, 64}, {2, 2}};
    std::mt19937 random(40);
    for (const QRX::SDK::CellType eType : {QRX::SDK::CELL_INT16, QRX::SDK::CELL_INT32}) {
        // A new kept coder for each cell type, so the shape sequence starts from empty buffers for
        // both types.
        CT1Coder kept(true);
        for (const SShape& shape : shapes) {
            const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 600), 16);
            SBlockCall call;
            CBuffer2D block(uint32_t(shape.nWidth), uint32_t(shape.nHeight), eType, 0);
            ASSERT_TRUE(DecodeWithCoder(kept, call, segments, block));
            EXPECT_EQ(Cells(block), DecodeCells(call, segments, shape.nWidth, shape.nHeight, eType))
                << shape.nWidth << " x " << shape.nHeight << ", type " << eType;
        }
    }
}

TEST(T1Coder, EveryWidthGivesTheSameCoefficients)
{
    std::mt19937 random(21);
    for (int nCase = 0; nCase < 30; ++nCase) {
        // Widths and heights from 1 to 64 cover every column count.
        const int32_t nWidth = 1 + int32_t(random() % 64), nHeight = 1 + int32_t(random() % 64);
        SBlockCall call;
        call.nMagnitudeBitplanes = 14;
        call.nZeroBitplanes = uint8_t(random() % 4);
        call.nBand = int(random() % 4);
        // Random styles 0 to 63 cover every combination of the six low mode bits.
        call.nStyle = int(random() % 64);
        // Every pass within the band's bit-planes.
        const uint32_t nMaxPasses = 1 + 3 * (call.nMagnitudeBitplanes - call.nZeroBitplanes - 1);
        const std::vector<CSegment> segments =
            OneSegment(QRX::test::RandomBytes(random, 300), uint8_t(random() % (nMaxPasses + 1)));
        const std::vector<int64_t> cells32 = DecodeCells(call, segments, nWidth, nHeight);
        EXPECT_EQ(DecodeCells(call, segments, nWidth, nHeight, QRX::SDK::CELL_INT16), cells32);
        EXPECT_EQ(DecodeCells(call, segments, nWidth, nHeight, QRX::SDK::CELL_INT64), cells32);
        CT1Coder kept(true);
        CBuffer2D block(uint32_t(nWidth), uint32_t(nHeight), QRX::SDK::CELL_INT16, 0);
        // A fresh kept coder writing 16-bit cells must also match the 32-bit process-coder output.
        ASSERT_TRUE(DecodeWithCoder(kept, call, segments, block));
        EXPECT_EQ(Cells(block), cells32);
    }
}

TEST(T1Coder, DeepBandsInto16BitCellsGoThroughTheWiderDecoder)
{
    // 15 magnitude bit-planes: G reaches 2^16, which a 16-bit cell cannot hold, while every
    // coefficient still fits 16 bits. The 16-bit output must equal the 32-bit one.
    std::mt19937 random(15);
    // Records whether any cell reached 2^14 in magnitude, so that a pass does not come from data
    // that stayed small.
    bool bLarge = false;
    for (int nCase = 0; nCase < 10; ++nCase) {
        SBlockCall call;
        call.nMagnitudeBitplanes = 15;
        call.nBand = 3;
        // 43 passes are 1 + 3 * 14, every pass of the 15 planes, so the lowest bits are decoded
        // too.
        const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 2000), 43);
        const std::vector<int64_t> cells32 = DecodeCells(call, segments, 16, 16);
        ASSERT_EQ(DecodeCells(call, segments, 16, 16, QRX::SDK::CELL_INT16), cells32);
        for (int64_t nCell : cells32)
            bLarge = bLarge || nCell >= 16384 || nCell <= -16384;
    }
    // Fails if none of the ten random cases reached the top planes; the comparison alone would
    // then prove nothing about wide values.
    EXPECT_TRUE(bLarge) << "the data did not reach the top bit-planes";
}

TEST(T1Coder, ARoiShiftInto16BitCellsIsDecodedWide)
{
    std::mt19937 random(33);
    SBlockCall call;
    call.nMagnitudeBitplanes = 10;
    // 10 planes plus a shift of 3 give 13 planes of magnitude, so the 16-bit output must come from
    // the wider decoder to match the 32-bit one.
    call.nRoiShift = 3;
    const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 600), 30);
    const std::vector<int64_t> cells32 = DecodeCells(call, segments, 32, 32);
    EXPECT_EQ(DecodeCells(call, segments, 32, 32, QRX::SDK::CELL_INT16), cells32);
}

TEST(T1Coder, OtherCellTypesAreDecodedAndLeftUntouched)
{
    std::mt19937 random(2);
    const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 100), 7);
    SBlockCall call;
    for (const QRX::SDK::CellType eType : {QRX::SDK::CELL_UINT8, QRX::SDK::CELL_IEEE8}) {
        CBuffer2D block(8u, 8u, eType, 0), before(8u, 8u, eType, 0);
        for (CBuffer2D* pBuffer : {&block, &before})
            std::memset(pBuffer->GetData(), 0x5A, size_t(pBuffer->GetStride()) * 8 * QRXCellSize(eType));
        // Decode still reports success for these cell types; it only leaves the cells untouched.
        EXPECT_TRUE(DecodeWithCoder(CT1Coder::GetProcessCoder(), call, segments, block));
        EXPECT_TRUE(block == before) << eType;
    }
}

TEST(T1Coder, EmptyBlocksAreDoneAtOnce)
{
    std::mt19937 random(4);
    const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 100), 7);
    SBlockCall call;
    for (const auto& size : {std::pair<uint32_t, uint32_t>{0, 8}, {8, 0}, {0, 0}}) {
        CBuffer2D block;
        (void)block.Alloc(0, 0, size.first, size.second, QRX::SDK::CELL_INT32, 0);
        // With a zero width or height, Decode returns true without touching the segments.
        EXPECT_TRUE(DecodeWithCoder(CT1Coder::GetProcessCoder(), call, segments, block));
    }
}

TEST(T1Coder, FixtureBlocksGiveTheSameFloatBitsAtEveryVectorFlag)
{
    // The output's vector loop scales the magnitudes in its registers; without it they are scaled in
    // their buffer first. The 9/7 blocks, and layered reversible ones at every layer count, so that
    // decodes also end on a significance pass, whose missing refinement doubles refined magnitudes.
    const QRX::test::SNamedCpuFlag vectorFlags[] = {{"SSE2 alone", &QRXCpuFeatureRecord::m_bSSE2},
                                                    {"SSE3 alone", &QRXCpuFeatureRecord::m_bSSE3}};
    CT1Coder coder(true);
    for (const char* file : {"t1_irr.j2k", "t1_irr_r20.j2k", "t1_layers.j2k", "t1_layers_m63.j2k"}) {
        SCOPED_TRACE(file);
        const QRX::test::SFixtureBlocks stream = QRX::test::LoadFixture(file);
        ASSERT_FALSE(stream.m_vBlocks.empty());
        for (const QRX::test::SFixtureBlock& block : stream.m_vBlocks) {
            for (uint16_t layers = 1; layers <= stream.m_nLayers; ++layers) {
                // Reconstruction values 0 and 0.5 are each checked, with every layer count of
                // every block.
                for (float fReconstruction : {0.0f, 0.5f}) {
                    CBuffer2D scalar;
                    {
                        // Each override lives only in its own scope, so the scalar decode sees all
                        // flags cleared and each vector decode sees only its one flag.
                        QRX::test::CCpuFeaturesOverride override;
                        override.ClearAll();
                        ASSERT_TRUE(QRX::test::DecodeBlock(coder, stream, block, layers, QRX::SDK::CELL_IEEE4, scalar,
                                                           fReconstruction));
                    }
                    for (const QRX::test::SNamedCpuFlag& flag : vectorFlags) {
                        QRX::test::CCpuFeaturesOverride override;
                        override.ClearAll().Set(flag.flag, true);
                        CBuffer2D vector;
                        ASSERT_TRUE(QRX::test::DecodeBlock(coder, stream, block, layers, QRX::SDK::CELL_IEEE4, vector,
                                                           fReconstruction));
                        // Compares the whole float buffers, so every bit of every cell must agree.
                        ASSERT_TRUE(vector == scalar) << flag.name << ", layers " << layers << ", reconstruction "
                                                      << fReconstruction;
                    }
                }
            }
        }
    }
}

TEST(T1Coder, DecodingAddsTimeAndAreaToTheStatistics)
{
    std::mt19937 random(6);
    const std::vector<CSegment> segments = OneSegment(QRX::test::RandomBytes(random, 100), 7);
    QRX::detail::CViewStatistics& statistics = QRX::detail::ViewStatistics();
    const uint64_t nArea = statistics.m_nChannel1.load();
    const int64_t nTime = statistics.m_nChannel0.load();
    SBlockCall call;
    (void)DecodeCells(call, segments, 12, 7);
    // The area channel grows by the block's cell count, 12 * 7 = 84.
    EXPECT_EQ(statistics.m_nChannel1.load() - nArea, 84u);
    // The time channel can only grow; a very fast decode may add nothing, so the test checks only
    // that it does not fall.
    EXPECT_GE(statistics.m_nChannel0.load(), nTime);
}

}  // namespace
