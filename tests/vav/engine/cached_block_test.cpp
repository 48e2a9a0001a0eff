/*
 * Tests how CFile::CCachedBlock binds to a block of an opened file, splits the block's bytes into
 * streams by the offset table at its start, and unpacks one stream into a sub-band buffer. Each
 * test builds a fixture file with the fixture writer and opens it through an in-memory stream. It
 * then either acquires blocks through the file or gives a standalone record its own bytes with
 * Init and SetData. The helpers shape the request: SubBand sets the precinct borders, Target names
 * the band, cell type and multiplier, and CellOf reads cells back by image coordinates.
 * CLogCapture records the codec messages that damaged, empty or truncated blocks must produce.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "tests/support/bytes_stream.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/sub_band.h"
#include "vav/file/vav_file.h"

namespace {

using namespace QRX::test::vav;
using QRX::CWideText;
using QRX::test::CBytesStream;
using QRX::SDK::CRect2D;
using QRX::VAV::CFile;
using CBlock = CFile::CCachedBlock;

// Members are built in declaration order, so the stream exists before the file opens on it, and
// the file is destroyed before the stream it reads. bOpen stays false when Open fails.
struct COpenFixture {
    explicit COpenFixture(const BuiltFixture& built) : stream(built.bytes) { bOpen = !file.Open(&stream).Failed(); }
    CBytesStream stream;
    CFile file;
    bool bOpen = false;
};

// Installs itself as the log sink for its whole lifetime, so a test scopes it to just the calls
// whose messages it checks. Only char16_t messages of the codec category are kept; the char
// overload drops its text.
class CLogCapture : public QRX::ILogSink {
public:
    CLogCapture()
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~CLogCapture() override { QRXLogSetSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        if (std::u16string(pCategory) == QRXLogCategoryCodec)
            m_Messages.push_back({nLevel, pText});
    }

    std::vector<std::pair<uint32_t, std::u16string>> m_Messages;
};

// A sub-band with the borders its precinct gives it: the low-pass sides read one cell after the core,
// the high-pass sides one cell before it.
std::unique_ptr<CFile::CSubBand> SubBand(uint32_t nBand)
{
    // Band 0 gets borders left 0, right 1, top 0, bottom 1. Band 3 is high-pass both ways and gets
    // left 1, right 0, top 1, bottom 0. Bands 1 and 2 each flip only one axis.
    auto pSub = std::make_unique<CFile::CSubBand>();
    pSub->m_nBand = nBand;
    const bool bHighAcross = nBand == 1 || nBand == 3;
    const bool bHighDown = nBand == 2 || nBand == 3;
    pSub->m_nBorderLeft = bHighAcross ? 1 : 0;
    pSub->m_nBorderRight = bHighAcross ? 0 : 1;
    pSub->m_nBorderTop = bHighDown ? 1 : 0;
    pSub->m_nBorderBottom = bHighDown ? 0 : 1;
    return pSub;
}

// bAboveLevelZero is taken from the block itself, so the same helper serves blocks of any level.
// pLL is left null when a test does not look at the LL flag.
CBlock::SUnpackTarget Target(uint32_t nBand, bool bWide, uint16_t nMultiplier, const CBlock& block,
                             QRX::SDK::CAtomicInt* pLL = nullptr)
{
    CBlock::SUnpackTarget target;
    target.nBand = nBand;
    target.eCellType = bWide ? QRX::SDK::CELL_INT32 : QRX::SDK::CELL_INT16;
    target.nMultiplier = nMultiplier;
    target.bAboveLevelZero = !block.IsLevelZero();
    target.pLLPresent = pLL;
    return target;
}

// Subtracts the buffer's origin and multiplies by the stride, in 64 bits. Example: origin (-1, 0)
// and stride 66 put cell (64, 2) at 2 × 66 + 65 = 197. A stride of 0, as on the shared zero cells,
// makes every row read the same line.
int32_t CellOf(const QRX::SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    const int64_t nCell = (int64_t{y} - buffer.m_nY0) * buffer.GetStride() + (x - buffer.m_nX0);
    if (buffer.GetCellType() == QRX::SDK::CELL_INT32)
        return static_cast<const int32_t*>(buffer.GetData())[nCell];
    return static_cast<const int16_t*>(buffer.GetData())[nCell];
}

// The block's copy of the written bytes, owned by the record.
void SetBytes(CBlock& block, const std::vector<uint8_t>& bytes)
{
    // Allocates four bytes more than the data but passes only the data length to SetData, which
    // takes ownership of the buffer.
    auto* pData = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(bytes.size() + 4), true));
    if (!bytes.empty())
        std::memcpy(pData, bytes.data(), bytes.size());
    block.SetData(pData, bytes.size());
}

// Writes the value most significant byte first. Example: 0x190 at 12 sets bytes 12 to 15 to 00 00
// 01 90.
void PatchBE32(std::vector<uint8_t>& bytes, size_t nAt, uint32_t nValue)
{
    for (int i = 0; i < 4; ++i)
        bytes[nAt + i] = static_cast<uint8_t>(nValue >> (24 - 8 * i));
}

// Reads entry k of the big-endian offset table at the start of the block.
uint32_t EntryOf(const std::vector<uint8_t>& bytes, size_t k)
{
    return uint32_t{bytes[4 * k]} << 24 | uint32_t{bytes[4 * k + 1]} << 16 | uint32_t{bytes[4 * k + 2]} << 8 |
           bytes[4 * k + 3];
}

FixtureImage Image(uint16_t nBands, uint32_t nSize, uint8_t nLevels, uint16_t nBlock = 64)
{
    FixtureImage image;
    image.nWidth = image.nHeight = nSize;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = nBlock;
    image.levels = MakeLevels(nSize, nSize, nBands, nLevels);
    return image;
}

// Returns the first block of the level in written order, or null when that level wrote none.
const FixtureBlock* FirstBlockOfLevel(const BuiltFixture& built, uint8_t nLevel)
{
    for (const FixtureBlock& block : built.blocks)
        if (block.nLevel == nLevel)
            return &block;
    return nullptr;
}

// Every stream of every written block unpacks into the written coefficients times the multiplier,
// at the block's place in the sub-band's buffer; zero streams wrap the shared zero cells.
void ExpectEveryBlockUnpacks(const BuiltFixture& built, bool bWide)
{
    COpenFixture open(built);
    ASSERT_TRUE(open.bOpen);
    // A multiplier other than 1 shows that the scaling is applied to every cell.
    constexpr uint16_t kMultiplier = 3;
    for (const FixtureBlock& written : built.blocks) {
        CFile::CBlockReadAccessor acc;
        ASSERT_TRUE(open.file.AcquireBlock(acc, written.nNumber));
        const CBlock& block = acc.value();
        ASSERT_EQ(block.GetStreamCount(), written.streams.size()) << written.nNumber;
        EXPECT_EQ(block.IsLevelZero(), written.nLevel == 0);
        EXPECT_EQ(block.GetColumn(), written.nColumn);
        EXPECT_EQ(block.GetRow(), written.nRow);
        ASSERT_EQ(block.GetWidth(), written.nWidth);
        ASSERT_EQ(block.GetHeight(), written.nHeight);
        for (const FixtureStream& stream : written.streams) {
            auto pSub = SubBand(stream.nSubBand);
            QRX::SDK::CAtomicInt llPresent;
            block.UnPack(*pSub, Target(stream.nBand, bWide, kMultiplier, block, &llPresent));
            SCOPED_TRACE("block " + std::to_string(written.nNumber) + " band " + std::to_string(stream.nBand) +
                         " sub-band " + std::to_string(stream.nSubBand));
            ASSERT_NE(pSub->GetData(), nullptr);
            EXPECT_FALSE(pSub->m_bIncomplete);
            // Here only sub-band 0 raises the LL flag; the details leave it at 0.
            EXPECT_EQ(llPresent.Get(), stream.nSubBand == 0 ? 1 : 0);
            EXPECT_TRUE(pSub->SameRect(pSub->WidenedRect(block)));
            // Only streams written with encoding 5 may come back as zero sub-bands.
            EXPECT_EQ(pSub->m_bZero, stream.nEncoding == 5);
            EXPECT_EQ(pSub->GetCellType(), bWide ? QRX::SDK::CELL_INT32 : QRX::SDK::CELL_INT16);
            bool bSame = true;
            for (uint32_t y = 0; y < written.nHeight && bSame; ++y) {
                for (uint32_t x = 0; x < written.nWidth && bSame; ++x) {
                    const int32_t c = stream.coefficients[size_t{y} * written.nWidth + x];
                    // The expected cell wraps at the cell width just as the buffer does. The
                    // 32-bit product is formed unsigned to avoid signed overflow. In 16 bits a
                    // coefficient of 20000 times 3 gives 60000, which is stored as -5536.
                    const int32_t nExpected = bWide ? static_cast<int32_t>(uint32_t(c) * kMultiplier)
                                                    : static_cast<int16_t>(c * kMultiplier);
                    // The buffer is widened past the block, so the block's own cells start at its
                    // m_nX0 and m_nY0, not at the buffer's origin.
                    bSame = CellOf(*pSub, block.m_nX0 + int32_t(x), block.m_nY0 + int32_t(y)) == nExpected;
                }
            }
            EXPECT_TRUE(bSame);
        }
    }
}

TEST(CachedBlockUnPack, EveryFixtureKindUnpacksToTheWrittenCoefficients)
{
    // Covers the plain table, the packed table of version 1, the box layout, and the box layout
    // with 16-bit samples, whose cells must be 32 bits wide.
    V2Fixture plain;
    plain.image = Image(3, 300, 3);
    ExpectEveryBlockUnpacks(Build(plain), false);
    V2Fixture packed = plain;
    packed.bPackedTable = true;
    packed.nVersion = 1;
    ExpectEveryBlockUnpacks(Build(packed), false);
    V3Fixture boxes;
    boxes.image = Image(2, 200, 2);
    ExpectEveryBlockUnpacks(Build(boxes), false);
    V3Fixture deep = boxes;
    deep.nSampleDepth = 16;
    deep.nDepthByte = 15;
    ExpectEveryBlockUnpacks(Build(deep), true);
}

TEST(CachedBlockUnPack, StreamsAreIndexedByBandAndSubBandOrder)
{
    V2Fixture fixture;
    fixture.image = Image(3, 300, 3);
    const BuiltFixture built = Build(fixture);
    COpenFixture open(built);
    ASSERT_TRUE(open.bOpen);

    // Level 0 of a 3-band file: 12 streams, 11 offsets; band 1's low band is stream 4, starting at entry 3.
    const FixtureBlock* pLevel0 = FirstBlockOfLevel(built, 0);
    ASSERT_NE(pLevel0, nullptr);
    ASSERT_EQ(pLevel0->streams.size(), 12u);
    ASSERT_EQ(pLevel0->streams[4].nBand, 1);
    ASSERT_EQ(pLevel0->streams[4].nSubBand, 0);
    // A copy is patched, so the built fixture keeps its intact bytes.
    std::vector<uint8_t> bytes = pLevel0->bytes;
    PatchBE32(bytes, 4 * 3, static_cast<uint32_t>(bytes.size()));  // entry 3 past the end
    CBlock block;
    block.Init(&open.file, pLevel0->nNumber);
    SetBytes(block, bytes);
    EXPECT_EQ(block.GetStreamCount(), 12u);
    {
        // The capture ends at the closing brace, so the later band 0 unpack is not recorded.
        CLogCapture log;
        auto pLow1 = SubBand(0);
        block.UnPack(*pLow1, Target(1, false, 1, block));
        EXPECT_TRUE(pLow1->m_bZero);
        EXPECT_TRUE(pLow1->m_bIncomplete);
        ASSERT_FALSE(log.m_Messages.empty());
        // Level 40000 goes with the offset check's error text.
        EXPECT_EQ(log.m_Messages[0].first, 40000u);
        EXPECT_EQ(log.m_Messages[0].second,
                  u"VAV::CFile::CCachedBlock ERROR: packed subband offset > packed block length. File: fixture");
    }
    // Band 0's entries are untouched, so its low band still unpacks. The damage stays with the
    // stream whose entry was patched.
    auto pLow0 = SubBand(0);
    block.UnPack(*pLow0, Target(0, false, 1, block));
    EXPECT_FALSE(pLow0->m_bZero || pLow0->m_bIncomplete);

    // Level 2: three streams per band in the order 2, 1, 3; the last one runs to the block's end.
    const FixtureBlock* pLevel2 = FirstBlockOfLevel(built, 2);
    ASSERT_NE(pLevel2, nullptr);
    ASSERT_EQ(pLevel2->streams.size(), 9u);
    EXPECT_EQ(pLevel2->streams[0].nSubBand, 2);
    EXPECT_EQ(pLevel2->streams[1].nSubBand, 1);
    EXPECT_EQ(pLevel2->streams[8].nSubBand, 3);
    EXPECT_EQ(pLevel2->streams[8].nBand, 2);
}

TEST(CachedBlockBinding, LastBlockOfALevelEndsAtTheLevelsEdge)
{
    V2Fixture fixture;
    fixture.image.nWidth = 2000;
    fixture.image.nHeight = 128;
    fixture.image.nBlockWidth = fixture.image.nBlockHeight = 64;
    // One level of width 1000 cut into 64-wide blocks has 16 columns, 0 to 15. Column 15 starts at
    // 15 × 64 = 960 and is clipped to 1000, so it is 40 cells wide.
    fixture.image.levels = {{0, 1000, 64, {1}}};
    fixture.image.chooser = [](uint32_t, uint16_t, uint8_t) { return SubBandChoice{SubBandCoding::Zero}; };
    COpenFixture open(Build(fixture));
    ASSERT_TRUE(open.bOpen);
    CBlock block;
    block.Init(&open.file, 15);
    EXPECT_EQ(block.GetColumn(), 15u);
    EXPECT_EQ(block.GetRow(), 0u);
    EXPECT_TRUE(block.SameRect(CRect2D(960, 0, 1000, 64)));
    EXPECT_EQ(block.GetStreamCount(), 4u);
    // Beyond the tree and without a file the record stays unbound.
    block.Init(&open.file, 16);
    EXPECT_TRUE(block.IsUnset());
    block.Init(nullptr, 0);
    EXPECT_TRUE(block.IsUnset());
}

TEST(CachedBlockUnPack, EmptyBlocksAndAllZeroStreamsAttachTheSharedZeroCellsSilently)
{
    V2Fixture fixture;
    fixture.image = Image(2, 200, 2);
    COpenFixture open(Build(fixture));
    ASSERT_TRUE(open.bOpen);
    const QmfLevel* pLevel0 = open.file.GetLevelTreeRoot();
    uint32_t nZeroLength = 0;
    // The bytes of an all-zero block of level 0 are handed to allZero through SetData below.
    uint8_t* pZeroBlock = open.file.MakeZeroBlock(pLevel0, nZeroLength, false);
    ASSERT_NE(pZeroBlock, nullptr);

    CBlock zeroLength;
    zeroLength.Init(&open.file, 0);
    // A block whose data has length zero must read as all zero without logging.
    zeroLength.SetData(static_cast<uint8_t*>(QRXMemAlloc(4, true)), 0);
    CBlock allZero;
    allZero.Init(&open.file, 0);
    allZero.SetData(pZeroBlock, nZeroLength);
    CLogCapture log;
    for (const CBlock* pBlock : {&zeroLength, &allZero}) {
        for (uint32_t nBand = 0; nBand < 2; ++nBand) {
            for (uint32_t nSub = 0; nSub < 4; ++nSub) {
                auto pSub = SubBand(nSub);
                QRX::SDK::CAtomicInt llPresent;
                pBlock->UnPack(*pSub, Target(nBand, false, 1, *pBlock, &llPresent));
                EXPECT_TRUE(pSub->m_bZero);
                EXPECT_FALSE(pSub->m_bIncomplete);
                // Both records share the file's zero cells for that band and sub-band instead of
                // allocating: stride 0, not owned.
                EXPECT_EQ(pSub->GetData(), open.file.GetZeroCells(nBand, nSub)->GetData());
                EXPECT_EQ(pSub->GetStride(), 0);
                EXPECT_TRUE(pSub->SameRect(pSub->WidenedRect(*pBlock)));
                EXPECT_FALSE(pSub->OwnsCells());
                EXPECT_EQ(llPresent.Get(), nSub == 0 ? 1 : 0);
            }
        }
    }
    EXPECT_TRUE(log.m_Messages.empty());

    // The shared lines of an older file hold 16-bit cells: deeper cells get zeros of their own.
    auto pWide = SubBand(1);
    // A 32-bit target cannot use the 16-bit shared lines, so the sub-band owns cells and its last
    // cell reads 0.
    allZero.UnPack(*pWide, Target(0, true, 1, allZero));
    EXPECT_TRUE(pWide->m_bZero);
    ASSERT_TRUE(pWide->OwnsCells());
    EXPECT_EQ(pWide->GetCellType(), QRX::SDK::CELL_INT32);
    EXPECT_EQ(CellOf(*pWide, pWide->m_nX1 - 1, pWide->m_nY1 - 1), 0);
}

TEST(CachedBlockUnPack, MissingOrAbsentSubBandsAreEmpty)
{
    V2Fixture fixture;
    fixture.image = Image(1, 300, 3);
    const BuiltFixture built = Build(fixture);
    COpenFixture open(built);
    ASSERT_TRUE(open.bOpen);
    const FixtureBlock* pLevel2 = FirstBlockOfLevel(built, 2);
    ASSERT_NE(pLevel2, nullptr);

    CBlock withData;
    withData.Init(&open.file, pLevel2->nNumber);
    SetBytes(withData, pLevel2->bytes);
    CBlock withoutData;
    withoutData.Init(&open.file, pLevel2->nNumber);
    // The level 2 block has no low band stream, and the second record never got data. Both cases
    // log once at level 10000 as empty and leave the LL flag at 0.
    struct Case {
        const char* pName;
        const CBlock* pBlock;
        uint32_t nSubBand;
    } cases[] = {{"low band above level 0", &withData, 0}, {"block without data", &withoutData, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        CLogCapture log;
        auto pSub = SubBand(c.nSubBand);
        QRX::SDK::CAtomicInt llPresent;
        c.pBlock->UnPack(*pSub, Target(0, false, 1, *c.pBlock, &llPresent));
        EXPECT_TRUE(pSub->m_bZero);
        EXPECT_TRUE(pSub->m_bIncomplete);
        EXPECT_EQ(pSub->GetData(), open.file.GetZeroCells(0, c.nSubBand)->GetData());
        EXPECT_EQ(llPresent.Get(), 0);
        ASSERT_EQ(log.m_Messages.size(), 1u);
        EXPECT_EQ(log.m_Messages[0].first, 10000u);
        const std::string text = "CCachedBlock::UnPack(" + std::to_string(pLevel2->nNumber) + ") is empty";
        EXPECT_EQ(log.m_Messages[0].second, std::u16string(text.begin(), text.end()));
    }

    // A sub-band filled earlier is left alone.
    auto pSub = SubBand(1);
    withData.UnPack(*pSub, Target(0, false, 1, withData));
    const void* pCells = pSub->GetData();
    // The second call asks for multiplier 5 but keeps the same cells: UnPack does not refill a
    // sub-band that already has data.
    withData.UnPack(*pSub, Target(0, false, 5, withData));
    EXPECT_EQ(pSub->GetData(), pCells);
}

// Offsets and lengths that do not fit the block: checked before anything is read.
TEST(CachedBlockUnPack, CorruptOffsetTablesGiveZeroSubBands)
{
    V2Fixture fixture;
    fixture.image = Image(3, 300, 3);
    // Raw coding keeps every stream non-zero, so a zero sub-band here can only come from the
    // damage.
    fixture.image.chooser = [](uint32_t, uint16_t, uint8_t) { return SubBandChoice{SubBandCoding::Raw}; };
    const BuiltFixture built = Build(fixture);
    COpenFixture open(built);
    ASSERT_TRUE(open.bOpen);
    const FixtureBlock* pLevel0 = FirstBlockOfLevel(built, 0);
    ASSERT_NE(pLevel0, nullptr);
    const std::u16string offset =
        u"VAV::CFile::CCachedBlock ERROR: packed subband offset > packed block length. File: fixture";
    const std::u16string length =
        u"VAV::CFile::CCachedBlock ERROR: packed subband length > packed block length.  File: fixture";

    // Band 0's sub-band 2 is stream 1: it starts at entry 0 and ends at entry 1.
    struct Case {
        const char* pName;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::u16string message;
    } cases[] = {
        {"table longer than the block", [](std::vector<uint8_t>& b) { b.resize(5); }, offset},
        {"start past the end",
         [](std::vector<uint8_t>& b) { PatchBE32(b, 0, static_cast<uint32_t>(b.size())); }, offset},
        {"end past the end", [](std::vector<uint8_t>& b) { PatchBE32(b, 4, static_cast<uint32_t>(b.size())); },
         length},
        {"end before the start", [](std::vector<uint8_t>& b) { PatchBE32(b, 4, EntryOf(b, 0) - 1); }, length},
        {"end at the top of the range", [](std::vector<uint8_t>& b) { PatchBE32(b, 4, 0xFFFFFFFFu); }, length},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pName);
        std::vector<uint8_t> bytes = pLevel0->bytes;
        c.damage(bytes);
        CBlock block;
        block.Init(&open.file, pLevel0->nNumber);
        SetBytes(block, bytes);
        CLogCapture log;
        auto pSub = SubBand(2);
        block.UnPack(*pSub, Target(0, false, 1, block));
        EXPECT_TRUE(pSub->m_bZero);
        EXPECT_TRUE(pSub->m_bIncomplete);
        EXPECT_EQ(pSub->GetData(), open.file.GetZeroCells(0, 2)->GetData());
        // Each case logs two messages; only the first, the error, is compared.
        ASSERT_EQ(log.m_Messages.size(), 2u);
        EXPECT_EQ(log.m_Messages[0].second, c.message);
        EXPECT_EQ(log.m_Messages[0].first, 40000u);
    }
}

// A raw stream (encoding 1) of 16-bit samples.
std::vector<uint8_t> RawStream(const std::vector<int16_t>& values)
{
    // The code byte 1 is followed by each value least significant byte first, so -2 becomes FE FF.
    std::vector<uint8_t> bytes = {1};
    for (int16_t v : values) {
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return bytes;
}

// Offset table and streams in the packed layout.
std::vector<uint8_t> PackedBlock(const std::vector<std::vector<uint8_t>>& streams)
{
    // With n streams the table holds n - 1 big-endian offsets, for streams 1 to n - 1; stream 0
    // starts right after the table. Offsets count from that first data byte. Example: streams of 3
    // and 5 bytes give a 4-byte table holding 3, then 8 data bytes.
    std::vector<uint8_t> bytes(4 * (streams.size() - 1));
    std::vector<uint8_t> data;
    for (size_t s = 0; s < streams.size(); ++s) {
        if (s > 0)
            PatchBE32(bytes, 4 * (s - 1), static_cast<uint32_t>(data.size()));
        data.insert(data.end(), streams[s].begin(), streams[s].end());
    }
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// Files with edge lines store all four sub-bands in every block: the details over their whole
// widened buffer, the low band above level 0 as its column right of the block and row below it.
TEST(CachedBlockUnPack, EdgeLineFilesCarryTheBordersInTheBlock)
{
    V3Fixture fixture;
    fixture.image = Image(1, 200, 2);
    fixture.nEdgeValue = 1;
    fixture.fillValues = {10.0f};
    COpenFixture open(Build(fixture));
    ASSERT_TRUE(open.bOpen);
    ASSERT_TRUE(open.file.HasEdgeLines());
    const uint32_t nLevel1First = static_cast<uint32_t>(open.file.GetLevelTreeRoot()->pLarger->nFirstBlock);
    CBlock block;
    block.Init(&open.file, nLevel1First);
    ASSERT_EQ(block.GetStreamCount(), 4u);
    ASSERT_TRUE(block.SameRect(CRect2D(0, 0, 64, 64)));
    const int32_t w = 64, h = 64;

    // Holds 64 + 64 + 1 = 129 values, 1 to 129. The column right of the block reads values 1 to
    // 64, and the row below, x from 0 to 64, reads 65 to 129. Both come back times 8, not times
    // the target's multiplier 3.
    std::vector<int16_t> edge(w + h + 1);
    for (size_t k = 0; k < edge.size(); ++k)
        edge[k] = static_cast<int16_t>(k + 1);
    // One value for each of the 65 × 65 cells of the widened detail buffer, cycling through -25 to
    // 24. They come back times 3 in row order.
    std::vector<int16_t> whole((w + 1) * (h + 1));
    for (size_t k = 0; k < whole.size(); ++k)
        whole[k] = static_cast<int16_t>(int(k % 50) - 25);
    SetBytes(block, PackedBlock({RawStream(edge), RawStream(whole), RawStream(whole), RawStream(whole)}));

    QRX::SDK::CAtomicInt llPresent;
    auto pLow = SubBand(0);
    block.UnPack(*pLow, Target(0, false, 3, block, &llPresent));
    ASSERT_NE(pLow->GetData(), nullptr);
    EXPECT_TRUE(pLow->m_bEdgesAssembled);
    EXPECT_EQ(llPresent.Get(), 0);  // the core still waits for the coarser level
    for (int32_t y = 0; y < h; ++y)
        ASSERT_EQ(CellOf(*pLow, w, y), 8 * (y + 1)) << y;
    for (int32_t x = 0; x <= w; ++x)
        ASSERT_EQ(CellOf(*pLow, x, h), 8 * (h + 1 + x)) << x;

    for (uint32_t nSub : {1u, 2u, 3u}) {
        auto pSub = SubBand(nSub);
        block.UnPack(*pSub, Target(0, false, 3, block));
        ASSERT_NE(pSub->GetData(), nullptr);
        EXPECT_TRUE(pSub->m_bEdgesAssembled);
        ASSERT_EQ(pSub->GetWidth() * pSub->GetHeight(), int64_t(whole.size()));
        size_t k = 0;
        for (int32_t y = pSub->m_nY0; y < pSub->m_nY1; ++y)
            for (int32_t x = pSub->m_nX0; x < pSub->m_nX1; ++x, ++k)
                ASSERT_EQ(CellOf(*pSub, x, y), 3 * whole[k]) << nSub << " " << x << "," << y;
    }

    // An all-zero low band above level 0 takes its edge lines from the shared fill line.
    CBlock zero;
    zero.Init(&open.file, nLevel1First);
    // Four one-byte streams of code 5. The cells on the edge lines read the fill value 10, while
    // the core cell (0, 0) stays 0.
    SetBytes(zero, PackedBlock({{5}, {5}, {5}, {5}}));
    auto pZeroLow = SubBand(0);
    zero.UnPack(*pZeroLow, Target(0, false, 3, zero));
    ASSERT_NE(pZeroLow->GetData(), nullptr);
    EXPECT_FALSE(pZeroLow->m_bIncomplete);
    EXPECT_EQ(CellOf(*pZeroLow, w, 0), 10);
    EXPECT_EQ(CellOf(*pZeroLow, w, h - 1), 10);
    EXPECT_EQ(CellOf(*pZeroLow, 0, h), 10);
    EXPECT_EQ(CellOf(*pZeroLow, w, h), 10);
    EXPECT_EQ(CellOf(*pZeroLow, 0, 0), 0);
}

// Every cut of a block still gives each sub-band cells: its own decoded ones or the zero cells,
// marked incomplete when the stream could not be read.
TEST(CachedBlockUnPack, EveryTruncatedBlockGivesCellsForEverySubBand)
{
    V2Fixture fixture;
    fixture.image = Image(3, 300, 3);
    const BuiltFixture built = Build(fixture);
    COpenFixture open(built);
    ASSERT_TRUE(open.bOpen);
    const FixtureBlock* pLevel0 = FirstBlockOfLevel(built, 0);
    ASSERT_NE(pLevel0, nullptr);
    // Cuts run from 0 bytes up to one byte short of the whole block, so each length is a different
    // truncation of the table or of a stream.
    for (size_t nCut = 0; nCut < pLevel0->bytes.size(); ++nCut) {
        CBlock block;
        block.Init(&open.file, pLevel0->nNumber);
        SetBytes(block, std::vector<uint8_t>(pLevel0->bytes.begin(), pLevel0->bytes.begin() + nCut));
        for (const FixtureStream& stream : pLevel0->streams) {
            auto pSub = SubBand(stream.nSubBand);
            block.UnPack(*pSub, Target(stream.nBand, false, 1, block));
            ASSERT_NE(pSub->GetData(), nullptr) << nCut;
            ASSERT_TRUE(pSub->SameRect(pSub->WidenedRect(block))) << nCut;
            // A zero-length block is all zero and complete; any other cut that broke the stream is not.
            ASSERT_TRUE(!pSub->m_bIncomplete || pSub->m_bZero) << nCut;
            ASSERT_TRUE(nCut != 0 || !pSub->m_bIncomplete);
        }
    }
}

}  // namespace
