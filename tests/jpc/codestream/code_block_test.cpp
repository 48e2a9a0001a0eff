// Code blocks: what a packet header announces (segmentation by style, pass codes, Lblock, the limits of
// corrupt headers), how segment bytes are gathered per layer, the magnitude bit-planes against
// opj_dump, and decoding through the tier-1 road with its cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "buffers/cell_kernels.h"
#include "jpc/codestream/code_block.h"
#include "jpc/codestream/tag_tree.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/config.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/resolution_fixture.h"
#include "tests/support/command_output.h"
#include "view/process_values.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// A memory stream opened for writing, so that its bit writer pads and flushes.
void OpenForWriting(CMemoryIOStream& stream)
{
    auto* pFirst = static_cast<uint8_t*>(QRXMemAlloc(1, true));
    ASSERT_FALSE(stream.OpenBuffer(pFirst, 1, true, true, u"written").Failed());
    ASSERT_TRUE(stream.ResetBits());
}

// A reader of what a writing stream holds.
void OpenForReading(CMemoryIOStream& written, CMemoryIOStream& reader)
{
    ASSERT_TRUE(written.Seek(0, 0));
    ASSERT_FALSE(reader.OpenFromStream(written, uint32_t(written.Size()), u"read").Failed());
    ASSERT_TRUE(reader.ResetBits());
}

// Header bits written most significant first, with the stuffing rule, then read back.
class CHeaderBits {
public:
    // Each instance writes into its own stream. Calls to Bits may be chained, and Finish must come
    // last: it completes the written bytes and only then opens the reader over them.
    CHeaderBits() { OpenForWriting(m_Written); }
    CHeaderBits& Bits(uint32_t nValue, uint32_t nCount)
    {
        // The loop emits bit nCount - 1 first and bit 0 last. For example, Bits(0xF, 4) writes 1,
        // 1, 1, 1 and Bits(5, 3) writes 1, 0, 1. Bits of nValue at or above nCount are never
        // written.
        for (uint32_t n = nCount; n > 0; --n)
            EXPECT_TRUE(m_Written.WriteBit(((nValue >> (n - 1)) & 1) != 0));
        return *this;
    }
    CMemoryIOStream& Finish()
    {
        // Flushing completes the last partial byte before the reader is opened. Bits written after
        // Finish would not reach m_Reader.
        EXPECT_TRUE(m_Written.FlushBits());
        OpenForReading(m_Written, m_Reader);
        return m_Reader;
    }

private:
    // Collects the bits. The tests write far more than the one byte the stream starts with.
    CMemoryIOStream m_Written;
    // Valid only after Finish. It reads back exactly what m_Written holds.
    CMemoryIOStream m_Reader;
};

// A block already included, holding segments of these passes at indexes 0, 1, ...
void GiveSegments(CCodeBlock& block, const std::vector<uint8_t>& passes)
{
    // A non-empty block with a first layer of 0 counts as already included, so its header starts
    // with a single inclusion bit and the tag trees are not needed. Segment indexes run from 0 to
    // size - 1, and m_nPasses is their sum held in a uint8_t. For example, {1, 1} gives two
    // segments and 2 passes.
    block.m_bEmpty = false;
    uint32_t nTotal = 0;
    for (size_t n = 0; n < passes.size(); ++n) {
        block.m_Segments.emplace_back();
        block.m_Segments.back().m_nIndex = uint16_t(n);
        block.m_Segments.back().m_nPasses = passes[n];
        nTotal += passes[n];
    }
    block.m_nPasses = uint8_t(nTotal);
    block.m_nFirstLayer = 0;
}

// One expected entry of m_NextSegments: the segment it adds to, the passes it brings and its
// length in bytes.
struct SQueued {
    uint16_t nIndex;
    uint8_t nPasses;
    uint32_t nLength;
};

TEST(CodeBlockHeader, SegmentationByStyle)
{
    // held lists the passes of segments already on the block, nNewPasses is the count the header
    // announces, and queued is what ParseHeader must put in m_NextSegments.
    struct SCase {
        const char* pName;
        uint8_t nStyle;
        std::vector<uint8_t> held;
        uint32_t nNewPasses;
        std::vector<SQueued> queued;
    };
    // Worked case "plain 108 + 147": segment 0 needs 1 pass to reach 109, segment 1 takes a full
    // 109, and the remaining 37 start segment 2, so 1 + 109 + 37 = 147. In bypass the first
    // segment takes 10 passes, then pieces of 2 and 1 follow. So 8 held + 5 gives 2, 2, 1, while
    // 10 held + 4 starts at segment 1 with 2, 1, 1. With termination on each pass, every pass is
    // its own segment, so 2 held segments push the new ones to indexes 2 to 4.
    const SCase cases[] = {
        {"plain", 0, {3}, 7, {{0, 7, 9}}},
        // The default style reads a block in segments of 109 passes, each piece with its own length.
        {"plain 1 + 116", 0, {1}, 116, {{0, 108, 9}, {1, 8, 3}}},
        {"plain 109 + 20", 0, {109}, 20, {{1, 20, 9}}},
        {"plain 108 + 147", 0, {108}, 147, {{0, 1, 9}, {1, 109, 3}, {2, 37, 4}}},
        {"bypass 8 + 5", CCodeBlock::kStyleBypass, {8}, 5, {{0, 2, 9}, {1, 2, 3}, {2, 1, 4}}},
        {"bypass 10 + 4", CCodeBlock::kStyleBypass, {10}, 4, {{1, 2, 9}, {2, 1, 3}, {3, 1, 4}}},
        {"termination, 2 held", CCodeBlock::kStyleTerminateEachPass, {1, 1}, 3, {{2, 1, 9}, {3, 1, 3}, {4, 1, 4}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CCodeBlock block;
        GiveSegments(block, c.held);
        CHeaderBits bits;
        bits.Bits(1, 1);  // included
        // Pass code, then Lblock increments before the first length only.
        if (c.nNewPasses >= 37)
            bits.Bits(0x1FF, 9).Bits(c.nNewPasses - 37, 7);
        else if (c.nNewPasses >= 6)
            bits.Bits(0xF, 4).Bits(c.nNewPasses - 6, 5);
        else
            bits.Bits(3, 2).Bits(c.nNewPasses - 3, 2);
        // A 1 then a 0 raises Lblock once, from 3 to 4, which is the value checked at the end of
        // the loop.
        bits.Bits(1, 1).Bits(0, 1);  // Lblock 3 -> 4
        for (const SQueued& q : c.queued)
            bits.Bits(q.nLength, 4 + (31 - uint32_t(__builtin_clz(q.nPasses))));
        // The trees stay uninitialised because an included block reads inclusion as one bit. The
        // last argument, nBody, receives the sum of the queued lengths.
        CTagTree inclusion, zero;
        int64_t nBody = 0;
        // The header is parsed for layer 1, which every queued segment must record as its
        // m_nLayer.
        EXPECT_FALSE(block.ParseHeader(bits.Finish(), inclusion, zero, c.nStyle, 0, 0, 1, nBody).Failed());
        ASSERT_EQ(block.m_NextSegments.size(), c.queued.size());
        int64_t nExpectedBody = 0;
        for (size_t n = 0; n < c.queued.size(); ++n) {
            EXPECT_EQ(block.m_NextSegments[n].m_nIndex, c.queued[n].nIndex) << n;
            EXPECT_EQ(block.m_NextSegments[n].m_nPasses, c.queued[n].nPasses) << n;
            EXPECT_EQ(block.m_NextSegments[n].m_nLength, c.queued[n].nLength) << n;
            EXPECT_EQ(block.m_NextSegments[n].m_nLayer, 1) << n;
            nExpectedBody += c.queued[n].nLength;
        }
        EXPECT_EQ(nBody, nExpectedBody);
        EXPECT_EQ(block.m_nLblock, 4);
    }
}

TEST(CodeBlockHeader, APlainContributionCutInsideItsPiecesQueuesNothing)
{
    // 116 passes onto 1 held: the length of the first piece (108 passes) is there, the second one's
    // 6 bits are not (the padding holds 5).
    CCodeBlock block;
    GiveSegments(block, {1});
    CHeaderBits bits;
    // 116 - 37 = 79 fills the seven bits after the nine-bit prefix. The single 0 leaves Lblock at
    // 3, so the first piece of 108 passes has 3 + 6 = 9 bits for its length of 9. The second piece
    // of 8 passes would need 3 + 3 = 6 bits.
    bits.Bits(1, 1).Bits(0x1FF, 9).Bits(116 - 37, 7).Bits(0, 1).Bits(9, 9);
    CTagTree inclusion, zero;
    int64_t nBody = 0;
    // A failure must leave the block as it was: nothing queued, still the 1 held pass and no body
    // bytes counted.
    EXPECT_TRUE(block.ParseHeader(bits.Finish(), inclusion, zero, 0, 0, 0, 1, nBody).Failed());
    EXPECT_TRUE(block.m_NextSegments.empty());
    EXPECT_EQ(block.m_nPasses, 1);
    EXPECT_EQ(nBody, 0);
}

TEST(CodeBlockHeader, FirstInclusionPassCodesAndLblock)
{
    // nCode, written nCodeBits wide, is the pass-count code. 2 is 10; 36 is 1111 followed by 36 -
    // 6 = 30 in five bits (0x1FE); 37 is 0x1FF followed by seven zero bits.
    struct SCase {
        uint32_t nPasses;
        uint32_t nCode, nCodeBits;
    };
    // 1 pass is the single bit 0; 164 is 1111, five 1 bits and seven 1 bits.
    for (const SCase& c : {SCase{1, 0, 1}, SCase{2, 2, 2}, SCase{36, 0x1FE, 9}, SCase{37, 0x1FF << 7, 16},
                           SCase{164, 0xFFFF, 16}}) {
        SCOPED_TRACE(c.nPasses);
        CTagTree inclusion, zero;
        // With 1 x 1 reading trees, the single leaf decides both the first layer and the zero
        // bit-planes.
        inclusion.Init(1, 1);
        zero.Init(1, 1);
        CTagTree writeInclusion, writeZero;
        writeInclusion.Init(1, 1);
        writeZero.Init(1, 1);
        // The writing trees hold what the header announces: inclusion in layer 0 and 5 zero
        // bit-planes, both of which the block must read back.
        writeInclusion.SetValue(0, 0, 0);
        writeZero.SetValue(0, 0, 5);
        CMemoryIOStream stream;
        OpenForWriting(stream);
        ASSERT_TRUE(writeInclusion.Encode(stream, 0, 0, 1));
        // The zero-plane value is encoded against a threshold far above 5, so the whole value is
        // written.
        ASSERT_TRUE(writeZero.Encode(stream, 0, 0, 0xFFFF));
        for (uint32_t n = c.nCodeBits; n > 0; --n)
            ASSERT_TRUE(stream.WriteBit(((c.nCode >> (n - 1)) & 1) != 0));
        // Length 8 with one pass needs 4 bits: one increment; with more passes floor(log2 t) more. Past
        // 109 passes the rest of the contribution has a length of its own, 0 here.
        const uint32_t nFirstPiece = std::min(c.nPasses, CCodeBlock::kPlainSegmentPasses);
        const uint32_t nExtra = 31 - uint32_t(__builtin_clz(nFirstPiece));
        // For one pass, bits 1 then 0 raise Lblock to 4. For more passes, a first 0 ends the
        // increments and keeps Lblock at 3. Either way, length 8 gets at least 4 bits: 4 + 0 for
        // one pass, 3 + 1 for two.
        ASSERT_TRUE(stream.WriteBit(c.nPasses == 1));
        if (c.nPasses == 1) {
            ASSERT_TRUE(stream.WriteBit(false));
        }
        const uint32_t nLengthBits = (c.nPasses == 1 ? 4 : 3) + nExtra;
        for (uint32_t n = nLengthBits; n > 0; --n)
            ASSERT_TRUE(stream.WriteBit(((8u >> (n - 1)) & 1) != 0));
        if (c.nPasses > nFirstPiece) {
            for (uint32_t n = 3 + 31 - uint32_t(__builtin_clz(c.nPasses - nFirstPiece)); n > 0; --n)
                ASSERT_TRUE(stream.WriteBit(false));
        }
        ASSERT_TRUE(stream.FlushBits());
        CMemoryIOStream reader;
        OpenForReading(stream, reader);
        CCodeBlock block;
        // m_bEmpty false lets ParseHeader read a header at all. The skipped block in
        // CorruptHeadersAreRefused shows that a default block reads nothing.
        block.m_bEmpty = false;
        int64_t nBody = 0;
        // This call passes layer 0 where the earlier tests pass 1, so the block's first layer must
        // come out as 0.
        EXPECT_FALSE(block.ParseHeader(reader, inclusion, zero, 0, 0, 0, 0, nBody).Failed());
        EXPECT_EQ(block.m_nPasses, c.nPasses);
        EXPECT_EQ(block.m_nZeroBitPlanes, 5);
        EXPECT_EQ(block.m_nFirstLayer, 0u);
        EXPECT_EQ(block.m_nLblock, c.nPasses == 1 ? 4 : 3);
        // The second piece of a 164-pass contribution has length 0, so the body stays 8 in every
        // case.
        EXPECT_EQ(nBody, 8);
    }
}

TEST(CodeBlockHeader, CorruptHeadersAreRefused)
{
    struct SCase {
        const char* pName;
        uint8_t nHeldPasses;
        uint8_t nLblock;
        uint32_t nBits;
        uint32_t nCount;
    };
    // Bit traces. 1 then sixteen 1s means included with 164 passes, and 100 + 164 = 264. Bits 1, 0
    // mean included with 1 pass and no increment, so Lblock 33 plus 0 gives 33 bits. Bits 1, 0, 1
    // mean included, 1 pass and one increment, so 255 becomes 256.
    const SCase cases[] = {
        // Included, 37 + 127 passes onto 100 held: the 8-bit pass count would pass 255.
        {"pass count past 255", 100, 3, (1u << 16) | 0xFFFF, 17},
        // Included, 1 pass, no increment, with Lblock 33: a length of more than 32 bits.
        {"length wider than 32 bits", 1, 33, 0x2, 2},
        // Lblock at 255 with one more increment.
        {"Lblock past 255", 1, 255, 0x6, 3},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        CCodeBlock block;
        GiveSegments(block, {c.nHeldPasses});
        block.m_nLblock = c.nLblock;
        CHeaderBits bits;
        // The eight zero bits after each case end the Lblock increments and give any further bits
        // the parser asks for, so each case fails on its limit rather than on a short stream.
        bits.Bits(c.nBits, c.nCount).Bits(0, 8);
        CTagTree inclusion, zero;
        int64_t nBody = 0;
        EXPECT_EQ(block.ParseHeader(bits.Finish(), inclusion, zero, 0, 0, 0, 1, nBody).GetCode(), QRX_ERROR_FILE_INVALID);
        // A refused header leaves the held pass count untouched.
        EXPECT_EQ(block.m_nPasses, c.nHeldPasses);
    }
    // A header that ends early gives the stream's error.
    CCodeBlock block;
    GiveSegments(block, {1});
    // This stream is never opened, so the first bit read fails and ParseHeader passes that failure
    // on.
    CMemoryIOStream empty;
    CTagTree inclusion, zero;
    int64_t nBody = 0;
    EXPECT_TRUE(block.ParseHeader(empty, inclusion, zero, 0, 0, 0, 1, nBody).Failed());
    // A block with the skip flag reads nothing.
    CCodeBlock skipped;
    // The default block succeeds even though the stream cannot give a single bit.
    EXPECT_FALSE(skipped.ParseHeader(empty, inclusion, zero, 0, 0, 0, 1, nBody).Failed());
}

// Builds a queued entry as ParseHeader would: the segment it extends, its new passes, its length
// and the layer it belongs to.
CNextSegment Next(uint16_t nIndex, uint8_t nPasses, uint32_t nLength, uint16_t nLayer)
{
    CNextSegment next;
    next.m_nIndex = nIndex;
    next.m_nPasses = nPasses;
    next.m_nLength = nLength;
    next.m_nLayer = nLayer;
    return next;
}

TEST(CodeBlockSegments, LayersAppendBytesEndedByTwoFFBytes)
{
    // The body bytes run 1 to 40, so every gathered byte shows its offset in the stream plus 1.
    std::vector<uint8_t> body(40);
    for (size_t n = 0; n < body.size(); ++n)
        body[n] = uint8_t(n + 1);
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(body.data(), uint32_t(body.size()), false, false, u"body").Failed());
    CCodeBlock block;
    block.m_bEmpty = false;
    // Layer 0 gives segment 0 five bytes; layer 2 adds three to it and starts segment 1 with four.
    block.m_NextSegments.push_back(Next(0, 3, 5, 0));
    block.m_NextSegments.push_back(Next(0, 2, 3, 2));
    block.m_NextSegments.push_back(Next(1, 1, 4, 2));
    // Only entries at the front that belong to the asked layer are taken. Layer 1 takes none and
    // reads no bytes, so layer 0 still begins at byte 1.
    EXPECT_EQ(block.ReadLayerData(stream, 1), 0);  // the front belongs to another layer
    EXPECT_EQ(block.ReadLayerData(stream, 0), 5);
    // Layer 2 reads 6, 7, 8 into segment 0 and 9 to 12 into segment 1: 3 + 4 = 7 bytes.
    EXPECT_EQ(block.ReadLayerData(stream, 2), 7);
    EXPECT_TRUE(block.m_NextSegments.empty());
    ASSERT_EQ(block.m_Segments.size(), 2u);
    const CSegment& first = block.m_Segments[0];
    EXPECT_EQ(first.m_nLength, 8u);
    EXPECT_EQ(first.m_nPasses, 5);
    EXPECT_EQ(std::vector<uint8_t>(first.m_pData, first.m_pData + 10),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF}));
    // The per-layer vectors are cumulative over layers 0 to 2: 3 passes and 5 bytes after layers 0
    // and 1, then 5 passes and 8 bytes after layer 2.
    EXPECT_EQ(first.m_vPassesPerLayer, (std::vector<uint8_t>{3, 3, 5}));
    EXPECT_EQ(first.m_vLengthPerLayer, (std::vector<int32_t>{5, 5, 8}));
    const CSegment& second = block.m_Segments[1];
    EXPECT_EQ(std::vector<uint8_t>(second.m_pData, second.m_pData + 6), (std::vector<uint8_t>{9, 10, 11, 12, 0xFF, 0xFF}));
    // Segment 1 begins only in layer 2, so its earlier entries are 0.
    EXPECT_EQ(second.m_vPassesPerLayer, (std::vector<uint8_t>{0, 0, 1}));
    // The argument acts as a count of layers. GetLength(2) covers layers 0 and 1, where segment 1
    // has nothing, and GetLength(3) includes its 4 bytes.
    EXPECT_EQ(second.GetLength(2), 0u);
    EXPECT_EQ(second.GetLength(3), 4u);
}

TEST(CodeBlockSegments, LengthsBeyondTheDataAreRefusedAndKeepTheOldBytes)
{
    std::vector<uint8_t> body = {0x11, 0x22, 0x33};
    CMemoryIOStream stream;
    ASSERT_FALSE(stream.OpenBuffer(body.data(), uint32_t(body.size()), false, false, u"body").Failed());
    CCodeBlock block;
    block.m_bEmpty = false;
    block.m_NextSegments.push_back(Next(0, 1, 2, 0));
    block.m_NextSegments.push_back(Next(0, 1, 0xFFFFFFF0u, 1));  // far more than the stream holds
    EXPECT_EQ(block.ReadLayerData(stream, 0), 2);
    CError error;
    // The failed read returns -1 and reports FILE_INVALID through the optional error argument. The
    // segment keeps its 2 bytes and the 0xFF pair after them.
    EXPECT_EQ(block.ReadLayerData(stream, 1, &error), -1);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_INVALID);
    const CSegment& segment = block.m_Segments[0];
    EXPECT_EQ(segment.m_nLength, 2u);
    EXPECT_EQ(std::vector<uint8_t>(segment.m_pData, segment.m_pData + 4), (std::vector<uint8_t>{0x11, 0x22, 0xFF, 0xFF}));
}

TEST(CodeBlockWrite, EncodeFactorSaturatesAndIsNeverZero)
{
    struct SCase {
        int32_t nFactor, nCellType;
        uint8_t nDepthByte;
        int32_t nMin, nMax;
        uint16_t nExpected;
    };
    const SCase cases[] = {
        {1, 6, 15, -100, 100, 1},                   // factor 1 is kept
        {4, 3, 15, -100, 100, 4},                   // not 32-bit cells
        {4, 6, 15, 0, 65535, 4 * 64},               // 16 bits: a range of 2^15 scales by 64
        {512, 6, 15, -40000, 40000, 65535},         // 512 x 128 = 65536 would wrap to 0: saturated
        {-3, 6, 15, 0, 0, 1},                       // never 0 or negative
    };
    // The expected values show the result is a uint16_t, held at 65535 above and at no less than 1
    // below, with each case changing only one input.
    for (const SCase& c : cases)
        EXPECT_EQ(QRX::detail::ComputeEncodeFactor(c.nFactor, c.nCellType, c.nDepthByte, c.nMin, c.nMax), c.nExpected)
            << c.nFactor << " " << c.nMax;
}

// The decode road of a block with a full parent chain: precinct (0, 0) of level 1 of the grid stream.
class CodeBlockDecode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test works on the first block of the HL band of precinct (0, 0) at resolution level
        // 1, and that block must not be empty.
        m_pFixture = CResolutionFixture::FromBytes(PrecinctGridStream());
        ASSERT_TRUE(m_pFixture->Ok());
        // TearDown releases this precinct with UnRef. The band and block pointers come from it.
        m_pPrecinct = m_pFixture->Map(1).GetPrecinct(0, 0);
        ASSERT_NE(m_pPrecinct, nullptr);
        m_pSubBand = m_pPrecinct->GetSubBand(SUB_BAND_HL);
        ASSERT_NE(m_pSubBand, nullptr);
        m_pBlock = m_pSubBand->GetCodeBlock(0);
        ASSERT_NE(m_pBlock, nullptr);
        ASSERT_FALSE(m_pBlock->IsEmpty());
    }
    void TearDown() override
    {
        if (m_pPrecinct != nullptr)
            m_pPrecinct->UnRef();
    }
    void Include()
    {
        // One pass and one segment make the block count as included, so Read goes to tier-1 rather
        // than the zero fill that a block never included gets.
        m_pBlock->m_nPasses = 1;
        m_pBlock->m_Segments.emplace_back();
    }
    bool ReadBlock(uint64_t nKey, SDK::CBuffer2D& destination)
    {
        // The destination covers exactly the block's rectangle and is first filled with 7. Any
        // cell Read leaves untouched therefore shows 7, not 0.
        destination.Alloc(m_pBlock->m_nX0, m_pBlock->m_nY0, m_pBlock->m_nX1, m_pBlock->m_nY1, SDK::CELL_INT32, 0);
        const int32_t nFill = 7;
        EXPECT_TRUE(QRXFillCells(int32_t(destination.GetWidth()), int32_t(destination.GetHeight()),
                                 destination.GetStride(), destination.GetData(), SDK::CELL_INT32, &nFill));
        return m_pBlock->Read(nKey, &destination, 0);
    }

    std::unique_ptr<CResolutionFixture> m_pFixture;
    CPrecinct* m_pPrecinct = nullptr;
    CSubBand* m_pSubBand = nullptr;
    CCodeBlock* m_pBlock = nullptr;
};

TEST_F(CodeBlockDecode, ABlockNeverIncludedReadsZerosWithoutTier1)
{
    int nCalls = 0;
    // The override counts tier-1 calls and reports success. Any call at all would mean the
    // never-included block was decoded.
    QRX::detail::CScopedTier1Override override([&](QRX::detail::STier1Call&) { return ++nCalls, true; });
    // The counter is read before and after the read. It must grow by exactly the block's width.
    const uint64_t nChannel3 = QRX::detail::ViewStatistics().m_nChannel3.load();
    SDK::CBuffer2D destination;
    ASSERT_TRUE(ReadBlock(SDK::CNode2D::NextContextKey(), destination));
    EXPECT_EQ(nCalls, 0);
    for (int32_t y = destination.m_nY0; y < destination.m_nY1; ++y)
        for (int32_t x = destination.m_nX0; x < destination.m_nX1; ++x)
            ASSERT_EQ(*reinterpret_cast<const int32_t*>(destination.CellAt(x, y)), 0);
    EXPECT_EQ(QRX::detail::ViewStatistics().m_nChannel3.load() - nChannel3, uint64_t(destination.GetWidth()));
}

TEST_F(CodeBlockDecode, TheCacheServesRepeatedReadsAndLayerCountsPastTheEnd)
{
    Include();
    std::vector<QRX::detail::STier1Call> calls;
    QRX::detail::CScopedTier1Override override([&](QRX::detail::STier1Call& call) {
        calls.push_back(call);
        // The fill value 40 + nLayers records which layer count a call decoded.
        const int32_t nValue = 40 + call.nLayers;
        return QRXFillCells(int32_t(call.pBlock->GetWidth()), int32_t(call.pBlock->GetHeight()),
                            call.pBlock->GetStride(), call.pBlock->GetData(), call.pBlock->GetCellType(), &nValue);
    });
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    const uint16_t nLayers = m_pFixture->Component().m_CodingStyle.m_nLayers;
    // Five layers past the component's count must be cut back: the one tier-1 call reports exactly
    // nLayers.
    m_pPrecinct->PrepareContext(nKey, nLayers + 5);  // more than the component has
    SDK::CBuffer2D destination;
    ASSERT_TRUE(ReadBlock(nKey, destination));
    ASSERT_TRUE(ReadBlock(nKey, destination));
    // Preparing again with the true count reaches the same cache item, so the third read is still
    // served without decoding.
    m_pPrecinct->PrepareContext(nKey, nLayers);  // the same item
    ASSERT_TRUE(ReadBlock(nKey, destination));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].nLayers, nLayers);
    EXPECT_EQ(calls[0].nBand, int(SUB_BAND_HL));
    EXPECT_EQ(calls[0].nResolutionLevel, 1);
    // Tier-1 receives the address of the block's own segment vector.
    EXPECT_EQ(calls[0].pSegments, &m_pBlock->m_Segments);
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(destination.CellAt(destination.m_nX0, destination.m_nY0)), 40 + nLayers);
    EXPECT_EQ(m_pSubBand->GetDecodedBlockCount(), 1);
    // Freeing the band's buffers drops the cached result, so the read after it calls tier-1 a
    // second time.
    m_pSubBand->FreeCodeBlockBuffers();
    EXPECT_EQ(m_pSubBand->GetDecodedBlockCount(), 0);
    ASSERT_TRUE(ReadBlock(nKey, destination));
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(CodeBlockDecode, AFailedDecodeIsNotCachedAndReadsAgain)
{
    Include();
    bool bSucceed = false;
    int nCalls = 0;
    // Tier-1 fails until bSucceed is set.
    QRX::detail::CScopedTier1Override override([&](QRX::detail::STier1Call&) { return ++nCalls, bSucceed; });
    const uint64_t nKey = SDK::CNode2D::NextContextKey();
    SDK::CBuffer2D destination;
    EXPECT_FALSE(ReadBlock(nKey, destination));
    // A failed tier-1 call shows on the block as OUT_OF_MEMORY.
    EXPECT_EQ(m_pBlock->GetCode(), QRX_ERROR_OUT_OF_MEMORY);
    bool bDecoded = true;
    // Decode with a null destination calls tier-1 again, which fails for the second time, and
    // bDecoded comes back false.
    EXPECT_EQ(m_pBlock->Decode(nullptr, -1, SDK::CELL_INT32, bDecoded, nullptr).GetCode(), QRX_ERROR_OUT_OF_MEMORY);
    EXPECT_FALSE(bDecoded);
    bSucceed = true;
    EXPECT_TRUE(ReadBlock(nKey, destination));
    // Three calls in all show that neither failure was cached.
    EXPECT_EQ(nCalls, 3);
}

TEST_F(CodeBlockDecode, AMissingStepUnderResilientDecodingIsCorrupt)
{
    Include();
    // Entry 1 is 3 * (1 - 1) + 1, the entry MbIsGuardBitsPlusTheBandExponentLessOne uses for HL at
    // level 1.
    m_pFixture->Component().m_Quantisation.m_vStepSizes.resize(1);  // entry 1 for HL at level 1 is gone
    uint8_t nMb = 0;
    // The expected outcome depends on the global resilient-decoding setting, so only the branch
    // for the current setting is checked.
    const bool bResilient = API::CConfig::GetResilientDecoding();
    if (bResilient) {
        EXPECT_EQ(m_pBlock->GetNumBitPlanes(nMb).GetCode(), QRX_ERROR_FILE_INVALID);
    }
    m_pFixture->Component().m_Quantisation.m_vStepSizes.clear();
    if (!bResilient) {
        EXPECT_FALSE(m_pBlock->GetNumBitPlanes(nMb).Failed());
        // With no step sizes at all and resilient decoding off, Mb falls back to guard bits less
        // one, held at no less than 0.
        EXPECT_EQ(nMb, std::max(0, m_pFixture->Component().m_Quantisation.m_nGuardBits - 1));
    }
}

// ---- Mb against opj_dump ----

struct SDumpedQuantisation {
    // Per component: resolution count, quantisation style, guard bits and the step exponents in
    // the order opj_dump prints them.
    int nResolutions = 0, nStyle = 0, nGuardBits = 0;
    std::vector<int> exponents;
};

std::vector<SDumpedQuantisation> DumpQuantisation(const std::string& path)
{
    // A "comp N {" line grows the list to N + 1 entries, and later lines fill the last entry. Each
    // "(a,b)" pair on a stepsizes line adds b as an exponent.
    std::vector<SDumpedQuantisation> components;
    std::istringstream lines(CommandOutput("opj_dump -i '" + path + "' 2>/dev/null"));
    std::string line;
    bool bCodeStream = false;
    static const std::regex component(R"(comp (\d+) \{)");
    static const std::regex value(R"((numresolutions|qntsty|numgbits)=(\d+))");
    static const std::regex pair(R"(\((-?\d+),(-?\d+)\))");
    while (std::getline(lines, line)) {
        // Lines before the main-header section are skipped, so values printed earlier never reach
        // a component.
        bCodeStream = bCodeStream || line.find("Codestream info from main header") != std::string::npos;
        std::smatch m;
        if (!bCodeStream)
            continue;
        if (std::regex_search(line, m, component)) {
            components.resize(size_t(std::stoi(m[1])) + 1);
        } else if (!components.empty() && line.find("stepsizes") != std::string::npos) {
            for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it)
                components.back().exponents.push_back(std::stoi((*it)[2]));
        } else if (!components.empty() && std::regex_search(line, m, value)) {
            // The nested conditional picks the field that receives the number, by the key matched.
            const int n = std::stoi(m[2]);
            (m[1] == "numresolutions" ? components.back().nResolutions
                                      : m[1] == "qntsty" ? components.back().nStyle : components.back().nGuardBits) = n;
        }
    }
    return components;
}

TEST(CodeBlockBitPlanes, MbIsGuardBitsPlusTheBandExponentLessOne)
{
    if (!ToolAvailable("opj_dump"))
        GTEST_SKIP() << "opj_dump is not installed";
    for (const char* name : {"j2k/conformance/p0_04.j2k", "j2k/conformance/p0_05.j2k", "j2k/conformance/p0_06.j2k",
                             "j2k/conformance/p0_09.j2k", "j2k/cs_irr_n4.j2k", "j2k/cs_lrcp_r3.j2k", "j2k/t1_u12.j2k"}) {
        SCOPED_TRACE(name);
        const std::vector<SDumpedQuantisation> dumped = DumpQuantisation(DataPath(name));
        auto pFixture = CResolutionFixture::FromFile(name);
        ASSERT_TRUE(pFixture->Ok());
        ASSERT_EQ(dumped.size(), pFixture->Tile().m_vComponents.size());
        for (uint16_t c = 0; c < dumped.size(); ++c) {
            const SDumpedQuantisation& q = dumped[c];
            for (int r = 0; r < q.nResolutions; ++r) {
                CPrecinct* pPrecinct = pFixture->Map(uint8_t(r), c).GetPrecinct(0, 0);
                ASSERT_NE(pPrecinct, nullptr);
                for (uint32_t b = pPrecinct->GetFirstBand(); b <= pPrecinct->GetLastBand(); ++b) {
                    // Level 0 has the single LL entry 0, and level r uses 3(r - 1) + b. For
                    // example, r 2 and band 3 give entry 6.
                    const int nEntry = r == 0 ? 0 : 3 * (r - 1) + int(b);
                    // With style 1, every exponent comes from the first one, plus 1 - r above
                    // level 0. For example, 10 at r 3 gives 8.
                    const int nExponent = q.nStyle == 1 ? q.exponents.at(0) + (r == 0 ? 0 : 1 - r) : q.exponents.at(size_t(nEntry));
                    // A block built on band b alone is enough for GetNumBitPlanes.
                    CCodeBlock block(pPrecinct->GetSubBand(b), 0);
                    uint8_t nMb = 0;
                    EXPECT_FALSE(block.GetNumBitPlanes(nMb).Failed());
                    EXPECT_EQ(int(nMb), q.nGuardBits + nExponent - 1) << "component " << c << " r " << r << " b " << b;
                }
                // Each precinct from GetPrecinct is released once its bands are checked.
                pPrecinct->UnRef();
            }
        }
    }
}

// ---- The blocks of the tier-1 fixtures, as the code stream gathers them ----

TEST(CodeBlockFixtures, GeometryAndHeaderValues)
{
    const SFixtureBlocks stream = LoadFixture("t1_u8.j2k");
    EXPECT_EQ(stream.m_nWidth, 48u);
    EXPECT_EQ(stream.m_nHeight, 42u);
    ASSERT_EQ(stream.m_vComponents.size(), 1u);
    EXPECT_EQ(stream.m_vComponents[0].m_nDepth, 8);
    EXPECT_FALSE(stream.m_vComponents[0].m_bSigned);
    EXPECT_EQ(stream.m_nLevels, 0);
    ASSERT_EQ(stream.m_vBlocks.size(), 4u);  // 32 x 32, 16 x 32, 32 x 10, 16 x 10
    EXPECT_EQ(stream.m_vBlocks[1].Width(), 16);
    EXPECT_EQ(stream.m_vBlocks[2].Height(), 10);
    // Reversible 8-bit LL: 2 guard bits + exponent 8 - 1.
    EXPECT_EQ(stream.MagnitudeBitplanes(stream.m_vBlocks[0]), 9);
    EXPECT_EQ(stream.m_vComponents[0].m_nRoiShift, 0);
    EXPECT_EQ(LoadFixture("t1_roi.j2k").m_vComponents[0].m_nRoiShift, 7);
    EXPECT_EQ(LoadFixture("t1_s12.j2k").m_vComponents[0].m_bSigned, true);
}

TEST(CodeBlockFixtures, SegmentsSplitByTheModesWithPerLayerTotals)
{
    // Bypass: passes 0 to 9 in one segment, then raw pairs and single MQ cleanup passes.
    for (const SFixtureBlock& block : LoadFixture("t1_m1.j2k").m_vBlocks) {
        ASSERT_GE(block.m_vSegments.size(), 2u);
        EXPECT_EQ(block.m_vSegments[0].m_nPasses, 10);
        // The check starts at index 1 and leaves out the last segment: odd indexes hold 2 passes,
        // even ones 1.
        for (size_t i = 1; i + 1 < block.m_vSegments.size(); ++i)
            EXPECT_EQ(block.m_vSegments[i].m_nPasses, i % 2 == 1 ? 2 : 1) << i;
    }
    // Termination on every pass: one pass per segment.
    for (const SFixtureBlock& block : LoadFixture("t1_m4.j2k").m_vBlocks) {
        // Every segment of every block in this fixture must hold exactly one pass.
        for (const CSegment& segment : block.m_vSegments)
            EXPECT_EQ(segment.m_nPasses, 1);
    }
    // Three layers, one segment: cumulative, never decreasing, the last entries equal the totals, and
    // the two bytes after the data are 0xFF.
    for (const SFixtureBlock& block : LoadFixture("t1_layers.j2k").m_vBlocks) {
        ASSERT_EQ(block.m_vSegments.size(), 1u);
        const CSegment& segment = block.m_vSegments[0];
        ASSERT_FALSE(segment.m_vPassesPerLayer.empty());
        EXPECT_LE(segment.m_vPassesPerLayer.size(), 3u);
        // The last per-layer entries must equal the segment's totals of passes and bytes.
        EXPECT_EQ(segment.m_vPassesPerLayer.back(), segment.m_nPasses);
        EXPECT_EQ(uint32_t(segment.m_vLengthPerLayer.back()), segment.m_nLength);
        EXPECT_TRUE(std::is_sorted(segment.m_vLengthPerLayer.begin(), segment.m_vLengthPerLayer.end()));
        EXPECT_EQ(segment.m_pData[segment.m_nLength], 0xFF);
        EXPECT_EQ(segment.m_pData[segment.m_nLength + 1], 0xFF);
    }
}

TEST(CodeBlockFixtures, SeveralDecompositionLevels)
{
    const SFixtureBlocks stream = LoadFixture("t1_swing12.j2k");
    EXPECT_EQ(stream.m_nLevels, 5);
    ASSERT_EQ(stream.m_vBlocks.size(), 16u);  // LL + 3 bands x 5 levels
    EXPECT_EQ(stream.m_vBlocks.back().m_nBand, 3);
    EXPECT_EQ(stream.m_vBlocks.back().Width(), 32);
    // HH of 12-bit data: 2 guard bits + 14 - 1.
    EXPECT_EQ(stream.MagnitudeBitplanes(stream.m_vBlocks.back()), 15);
    SFixtureBlocks refused;
    std::string error;
    // Bytes that are not a code stream make LoadFixtureBlocks return false and fill the error
    // text.
    EXPECT_FALSE(LoadFixtureBlocks("not a code stream", refused, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace QRX::test
