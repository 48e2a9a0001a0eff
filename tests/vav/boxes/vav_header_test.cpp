/*
 * Tests the reader of the header form. Fixtures from the fixture writer are built into bytes, and
 * read_vav_header reads them into a linked tree of QmfLevel records, which is checked against what
 * was written. ReadTree owns the bytes, the memory stream opened on them and the tree, so each
 * test reads one file and frees it when the tree leaves scope. The cases cover refused headers,
 * level links and sizes, file information and band names, and locating blocks through the plain or
 * packed table. They also cover the tree's own create and allocate functions and GetFileVersion on
 * files written to disk.
 */
#include "vav/boxes/vav_header.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "tests/vav/support/vav_block_check.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/writer/qmf_level_alloc.h"
#include "view/file_info.h"

namespace {

using namespace QRX::test::vav;

// A tree read from bytes, with the stream kept for later reads; the tree is freed with the object.
struct ReadTree {
    // Declared before stream, so the stream is destroyed first and never outlives the buffer it
    // was opened on. The vector is not changed after OpenBuffer, so its data pointer stays valid.
    std::vector<uint8_t> bytes;
    std::unique_ptr<QRX::CMemoryIOStream> stream;
    QmfLevel* pRoot = nullptr;

    ReadTree(std::vector<uint8_t> data, bool bTable = true, bool bKeep = true) : bytes(std::move(data))
    {
        stream = std::make_unique<QRX::CMemoryIOStream>();
        // An empty vector leaves the stream unopened, and read_vav_header must then give null.
        if (!bytes.empty())
            (void)stream->OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, "fixture");
        // The two flags are passed through as they stand. The tests use both true except where the
        // header copy and table are meant to be absent.
        pRoot = read_vav_header(stream.get(), bTable, bKeep);
    }
    ~ReadTree() { delete_qmf_levels(pRoot); }
    // Copying is deleted because both copies would free the same tree.
    ReadTree(const ReadTree&) = delete;
    ReadTree& operator=(const ReadTree&) = delete;

    // Walks pLarger from the root to the largest level. pRoot must not be null.
    QmfLevel* Top() const
    {
        QmfLevel* p = pRoot;
        while (p->pLarger != nullptr)
            p = p->pLarger;
        return p;
    }
};

// A 64 x 48 image with two level records below it. These give levels of 16 x 12 and 32 x 24 with
// 16-pixel blocks, as BuildsTheLevelTreeAsWritten checks.
V2Fixture SmallV2(uint16_t nBands = 1, uint8_t nColourSpace = 1)
{
    V2Fixture fixture;
    fixture.image.nWidth = 64;
    fixture.image.nHeight = 48;
    fixture.image.nBands = nBands;
    fixture.image.nColourSpace = nColourSpace;
    fixture.image.levels = MakeLevels(64, 48, nBands, 2);
    return fixture;
}

// Gives "(null)" for a missing description, so a failed comparison prints instead of building a
// string from null.
std::string BandName(const QmfLevel* pRoot, uint32_t nBand)
{
    const char* psz = pRoot->pFileInfo->pBandInfo[nBand].szDescription;
    return psz ? psz : "(null)";
}

// ---------------------------------------------------------------------------------------------
// The header table: which headers are refused.

struct HeaderCase {
    const char* pszName;
    std::function<void(V2Fixture&)> edit;
    bool bParses;
};

TEST(VavHeader, RefusesBadHeadersAndAcceptsTheirNeighbours)
{
    // N counts the blocks plus the closing entry that ends the last block. A plain table of N
    // entries is 8N + 1 bytes, as RefusesBlockCountsAndTablesThatCannotBeThere builds it, so 8N +
    // 2 is one byte off.
    const uint64_t nEntries = CountBlocks(SmallV2().image) + 1;
    // Cut points against a header of 22 + 67 + 2 * 13 = 115 bytes: 40 falls inside the 67-byte
    // registration and 95 inside the first 13-byte level record. Cutting at exactly 115 leaves the
    // header whole, and it still parses without the table.
    const std::vector<HeaderCase> cases = {
        {"valid", [](V2Fixture&) {}, true},
        {"first byte", [](V2Fixture& f) { f.breaks.nFirstByte = 0x64; }, false},
        {"version 3 accepted", [](V2Fixture& f) { f.nVersion = 3; }, true},
        {"version 4", [](V2Fixture& f) { f.nVersion = 4; }, false},
        {"zero levels", [](V2Fixture& f) { f.image.levels.clear(); }, false},
        {"zero bands", [](V2Fixture& f) { f.image.nBands = 0; }, false},
        {"zero divisor", [](V2Fixture& f) { f.nStepDivisor = 0; }, false},
        {"level out of sequence", [](V2Fixture& f) { f.image.levels[1].nNumber = 0; }, false},
        {"full-width level", [](V2Fixture& f) { f.image.levels[1].nWidth = f.image.nWidth; }, false},
        {"full-height level", [](V2Fixture& f) { f.image.levels[0].nHeight = f.image.nHeight; }, false},
        {"level count above the records", [](V2Fixture& f) { f.image.nLevelCount = 3; }, false},
        {"table length 8N + 2",
         [nEntries](V2Fixture& f) { f.breaks.nTableLength = static_cast<uint32_t>(8 * nEntries + 2); }, false},
        {"table length 0", [](V2Fixture& f) { f.breaks.nTableLength = 0; }, false},
        {"packed table that does not unpack",
         [](V2Fixture& f) {
             f.bPackedTable = true;
             f.breaks.nTableEncoding = 200;
         },
         false},
        {"header cut inside the registration", [](V2Fixture& f) { f.breaks.nTruncateTo = 40; }, false},
        {"header cut inside the levels", [](V2Fixture& f) { f.breaks.nTruncateTo = 95; }, false},
        {"stream ends before the table",
         [](V2Fixture& f) { f.breaks.nTruncateTo = 22 + 67 + 2 * 13; }, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszName);
        V2Fixture fixture = SmallV2();
        row.edit(fixture);
        // Each row edits a fresh SmallV2 fixture, and only whether a tree comes back is checked.
        ReadTree tree(Build(fixture).bytes);
        EXPECT_EQ(tree.pRoot != nullptr, row.bParses);
    }
}

TEST(VavHeader, EmptyOrNullStreamGivesNull)
{
    // A null stream gives null before anything is read.
    EXPECT_EQ(read_vav_header(nullptr, true, true), nullptr);
    ReadTree tree({});
    EXPECT_EQ(tree.pRoot, nullptr);
}

// Sizes and counts from the file are computed in 64 bits and checked before anything is allocated.
TEST(VavHeader, RefusesBlockCountsAndTablesThatCannotBeThere)
{
    struct Case {
        const char* pszName;
        uint32_t nLevelSize;
        uint16_t nBlock;
        bool bPacked;
    };
    const Case cases[] = {
        // 611 524 blocks behind a header of a hundred bytes: the packed table is refused unread.
        {"packed table of more blocks than bytes", 50000, 64, true},
        // The plain table lies beyond the end, so its last entry cannot be read.
        {"plain table beyond the end", 50000, 64, false},
        // (2^32 - 2)^2 blocks do not fit the 32-bit block numbers.
        {"block count beyond 32 bits", 0xFFFFFFFE, 1, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszName);
        V2Fixture fixture = SmallV2();
        fixture.image.nWidth = fixture.image.nHeight = 0xFFFFFFFF;
        fixture.image.nBlockWidth = fixture.image.nBlockHeight = row.nBlock;
        fixture.image.levels = {{0, row.nLevelSize, row.nLevelSize, {1}}};
        // Counted in 64 bits here as well. std::min caps 8N + 1 at the largest table length a
        // 32-bit field can hold.
        const uint64_t nEntries = CountBlocks(fixture.image) + 1;
        fixture.breaks.bHeaderOnly = true;
        fixture.breaks.nTableLength =
            row.bPacked ? 40 : static_cast<uint32_t>(std::min<uint64_t>(8 * nEntries + 1, 0xFFFFFFFF));
        fixture.breaks.nTableEncoding = row.bPacked ? 3 : 1;
        std::vector<uint8_t> bytes = Build(fixture).bytes;
        // Forty zero bytes follow the header, so the stream does not end right where the header
        // does.
        bytes.resize(bytes.size() + 40, 0);
        ReadTree tree(bytes);
        EXPECT_EQ(tree.pRoot, nullptr);
    }
}

TEST(VavHeader, ZeroBlockSizeGivesNoBlocksInsteadOfDividing)
{
    V2Fixture fixture = SmallV2();
    // Block width 0 makes blocks across 0 instead of dividing by it. The 12-row root with 16-row
    // blocks still gives 1 block down, and 0 x 1 blocks leave only the closing entry.
    fixture.image.nBlockWidth = 0;
    ReadTree tree(Build(fixture).bytes);
    ASSERT_NE(tree.pRoot, nullptr);
    EXPECT_EQ(tree.pRoot->nBlocksAcross, 0u);
    EXPECT_EQ(tree.pRoot->nBlocksDown, 1u);
    EXPECT_EQ(get_qmf_tree_nr_blocks(tree.pRoot), 1u);
}

// ---------------------------------------------------------------------------------------------
// What the header reports

TEST(VavHeader, BuildsTheLevelTreeAsWritten)
{
    V2Fixture fixture = SmallV2(3, 2);
    // This byte is copied into every level of the tree.
    fixture.image.nHeaderByte2 = 7;
    fixture.image.levels[0].steps = {11, 12, 13};
    fixture.image.levels[1].steps = {21, 22, 23};
    fixture.nStepDivisor = 4;
    const BuiltFixture built = Build(fixture);
    ReadTree tree(built.bytes);
    ASSERT_NE(tree.pRoot, nullptr);
    const QmfLevel* pRoot = tree.pRoot;
    // Levels are linked from smallest to largest through pLarger and back through pSmaller. Every
    // level points at the root, and the root's pTop is the top level, whose own pTop is null.
    const QmfLevel* pLevel1 = pRoot->pLarger;
    const QmfLevel* pTop = tree.Top();
    ASSERT_EQ(pLevel1->pLarger, pTop);
    EXPECT_EQ(pTop->pSmaller, pLevel1);
    EXPECT_EQ(pLevel1->pSmaller, pRoot);
    EXPECT_EQ(pRoot->pSmaller, nullptr);
    EXPECT_EQ(pRoot->pRoot, pRoot);
    EXPECT_EQ(pLevel1->pRoot, pRoot);
    EXPECT_EQ(pTop->pRoot, pRoot);
    EXPECT_EQ(pRoot->pTop, pTop);
    EXPECT_EQ(pTop->pTop, nullptr);

    EXPECT_EQ(pTop->nLevel, 2);
    EXPECT_EQ(pTop->nWidth, 64u);
    EXPECT_EQ(pTop->nHeight, 48u);
    EXPECT_EQ(pLevel1->nWidth, 32u);
    EXPECT_EQ(pLevel1->nHeight, 24u);
    EXPECT_EQ(pRoot->nWidth, 16u);
    EXPECT_EQ(pRoot->nHeight, 12u);
    for (const QmfLevel* p : {pRoot, pLevel1, pTop}) {
        EXPECT_EQ(p->nVersion, 2);
        EXPECT_EQ(p->nHeaderByte2, 7u);
        EXPECT_EQ(p->nColourSpace, 2);
        EXPECT_EQ(p->nSubBands, 4);
        EXPECT_EQ(p->nLevels, 2);
        EXPECT_EQ(p->nBands, 3);
        EXPECT_EQ(p->fStepDivisor, 4.0f);
        EXPECT_EQ(p->nBlockWidth, 16);
        EXPECT_EQ(p->bAtOffset, 0);
    }
    EXPECT_EQ(pLevel1->pSteps[2], 23u);
    EXPECT_EQ(pRoot->pSteps[0], 11u);
    // With 16-pixel blocks, 16 x 12 is one block and 32 x 24 is 2 x 2. First block numbers
    // therefore run 0, 1 and 1 + 4 = 5, the top level counted after them.
    EXPECT_EQ(pRoot->nBlocksAcross, 1u);
    EXPECT_EQ(pLevel1->nBlocksAcross, 2u);
    EXPECT_EQ(pLevel1->nBlocksDown, 2u);
    EXPECT_EQ(pRoot->nFirstBlock, 0);
    EXPECT_EQ(pLevel1->nFirstBlock, 1);
    EXPECT_EQ(pTop->nFirstBlock, 5);

    EXPECT_EQ(pRoot->nHeaderLength, built.nHeaderLength);
    ASSERT_NE(pRoot->pHeaderCopy, nullptr);
    EXPECT_EQ(std::memcmp(pRoot->pHeaderCopy, built.bytes.data(), built.nHeaderLength), 0);
    EXPECT_EQ(pRoot->nDataOffset, built.nDataOffset);
    EXPECT_EQ(pRoot->nDataEnd, static_cast<int64_t>(built.nDataEnd));
    // A plain table stays in the file and is read on demand, so no table is held in memory.
    EXPECT_EQ(pRoot->bPlainBlockTable, 1);
    EXPECT_EQ(pRoot->pBlockTable, nullptr);
}

TEST(VavHeader, FileInformationFromTheRegistrationBlock)
{
    V2Fixture fixture = SmallV2(3, 2);
    // Registration fields in order: ratio 35, unit code 2 (reported as degrees), cell sizes x and
    // y, origin x and y, datum, projection.
    fixture.registration = {35, 2, 0.5, -0.25, 100.5, -20.25, "WGS84", "GEODETIC"};
    ReadTree tree(Build(fixture).bytes);
    ASSERT_NE(tree.pRoot, nullptr);
    const QRXFileInfo& info = *tree.pRoot->pFileInfo;
    EXPECT_EQ(info.nWidth, 64u);
    EXPECT_EQ(info.nHeight, 48u);
    EXPECT_EQ(info.nBands, 3);
    EXPECT_EQ(info.nCompressionRatio, 35);
    EXPECT_EQ(info.eCellUnits, QRX_CELL_UNITS_DEGREES);
    EXPECT_EQ(info.fCellIncrementX, 0.5);
    EXPECT_EQ(info.fCellIncrementY, -0.25);
    EXPECT_EQ(info.fOriginX, 100.5);
    EXPECT_EQ(info.fOriginY, -20.25);
    EXPECT_STREQ(info.szDatum, "WGS84");
    EXPECT_STREQ(info.szProjection, "GEODETIC");
    EXPECT_EQ(info.nFormatVersion, 2);
    EXPECT_EQ(info.nBitDepth, 8);
    EXPECT_EQ(info.eColourSpace, QRX_COLOURSPACE_RGB);
    EXPECT_EQ(info.eCellType, QRX::SDK::CELL_UINT8);
    for (uint32_t b = 0; b < 3; ++b) {
        EXPECT_EQ(info.pBandInfo[b].nBits, 8);
        EXPECT_EQ(info.pBandInfo[b].bSigned, 0);
    }
}

TEST(VavHeader, SixteenCharacterNamesKeepAllTheirCharacters)
{
    V2Fixture fixture = SmallV2();
    fixture.registration.datum = "ABCDEFGHIJKLMNOP";
    fixture.registration.projection = "0123456789abcdefXYZ";  // cut to 16 by the writer
    ReadTree tree(Build(fixture).bytes);
    ASSERT_NE(tree.pRoot, nullptr);
    // All 16 datum characters come back, so the reader gives up none of them to a terminator.
    EXPECT_STREQ(tree.pRoot->pFileInfo->szDatum, "ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(tree.pRoot->pFileInfo->szProjection, "0123456789abcdef");
}

TEST(VavHeader, OlderVersionsGetTheDefaultRegistrationAndTheirRatio)
{
    struct Case {
        uint8_t nVersion;
        uint32_t nStep;
        uint16_t nDivisor;
        uint16_t nRatio;
    };
    // Expected ratio: version 0 gives 1; version 1 gives step over divisor, 20 / 1 = 20 and 20 / 3
    // = 6 with the fraction dropped; version 2 takes the 9 from its registration.
    const Case cases[] = {{0, 20, 1, 1}, {1, 20, 1, 20}, {1, 20, 3, 6}, {2, 20, 1, 9}};
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(row.nVersion) << " divisor " << row.nDivisor);
        V2Fixture fixture = SmallV2();
        fixture.nVersion = row.nVersion;
        fixture.nStepDivisor = row.nDivisor;
        fixture.registration = {9, 2, 3.0, -3.0, 5.0, 6.0, "WGS84", "GEODETIC"};
        // One step per level, as SmallV2 has one band.
        for (auto& level : fixture.image.levels)
            level.steps = {row.nStep};
        const BuiltFixture built = Build(fixture);
        ReadTree tree(built.bytes);
        ASSERT_NE(tree.pRoot, nullptr);
        const QRXFileInfo& info = *tree.pRoot->pFileInfo;
        EXPECT_EQ(info.nCompressionRatio, row.nRatio);
        EXPECT_EQ(info.nFormatVersion, row.nVersion);
        // Before version 2 the header has no registration. RAW defaults apply, and the header is
        // 22 bytes plus 13 per level record.
        if (row.nVersion < 2) {
            EXPECT_STREQ(info.szDatum, "RAW");
            EXPECT_STREQ(info.szProjection, "RAW");
            EXPECT_EQ(info.eCellUnits, QRX_CELL_UNITS_METERS);
            EXPECT_EQ(info.fCellIncrementX, 1.0);
            EXPECT_EQ(info.fCellIncrementY, -1.0);
            EXPECT_EQ(info.fOriginX, 0.0);
            EXPECT_EQ(tree.pRoot->nHeaderLength, 22u + 2 * 13);
        } else {
            EXPECT_STREQ(info.szDatum, "WGS84");
        }
        EXPECT_EQ(tree.pRoot->nDataOffset, built.nDataOffset);
    }
}

TEST(VavHeader, BandNames)
{
    struct Case {
        uint16_t nBands;
        uint8_t nColourSpace;
        bool bOpacity;
        std::vector<std::string> names;
    };
    // Colour space 2 names the first three bands Red, Green and Blue and numbers the rest by
    // index. Colour space 1 names every band Grayscale, and colour space 3 numbers them all. An
    // opacity fixture adds one AllOpacity band after them, counted in nBands.
    const std::vector<Case> cases = {
        {5, 2, false, {"Red", "Green", "Blue", "Band #3", "Band #4"}},
        {5, 2, true, {"Red", "Green", "Blue", "Band #3", "Band #4", "AllOpacity"}},
        {2, 1, false, {"Grayscale", "Grayscale"}},
        {1, 1, true, {"Grayscale", "AllOpacity"}},
        {2, 3, false, {"Band #0", "Band #1"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::Message() << row.nBands << " bands, colour space " << int(row.nColourSpace)
                                        << (row.bOpacity ? " with opacity" : ""));
        V2Fixture fixture = SmallV2(row.nBands, row.nColourSpace);
        if (row.bOpacity)
            fixture.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(fixture));
        ReadTree tree(Build(fixture).bytes);
        ASSERT_NE(tree.pRoot, nullptr);
        EXPECT_EQ(tree.stream->HasAllOpacityBand(), row.bOpacity);
        ASSERT_EQ(tree.pRoot->pFileInfo->nBands, row.names.size());
        for (uint32_t b = 0; b < row.names.size(); ++b)
            EXPECT_EQ(BandName(tree.pRoot, b), row.names[b]) << "band " << b;
    }
}

TEST(VavHeader, ColourSpaceTwoIsReportedAsFourAndOthersUnchanged)
{
    for (uint8_t nCode : {1, 2, 3, 9}) {
        ReadTree tree(Build(SmallV2(3, nCode)).bytes);
        ASSERT_NE(tree.pRoot, nullptr);
        // Only the reported value changes: code 2 becomes 4 in the file information, while the
        // level keeps the code read from the file.
        EXPECT_EQ(tree.pRoot->pFileInfo->eColourSpace, nCode == 2 ? 4 : nCode);
        EXPECT_EQ(tree.pRoot->nColourSpace, nCode);
    }
}

// ---------------------------------------------------------------------------------------------
// The level tree's own functions

TEST(VavLevelTree, CreateLinksAndCounts)
{
    // 64 / 32 gives 2 blocks across. The 2 before the neighbours gives two step values, both set
    // to 1, and the larger neighbour passed here is linked back to the new level.
    QmfLevel* pTop = create_qmf_level(32, 32, 1, 128, 128, 2, nullptr, nullptr);
    ASSERT_NE(pTop, nullptr);
    pTop->nColourSpace = 2;
    QmfLevel* pRoot = create_qmf_level(32, 32, 0, 64, 64, 2, nullptr, pTop);
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pTop->pSmaller, pRoot);
    EXPECT_EQ(pRoot->pLarger, pTop);
    EXPECT_EQ(pRoot->nColourSpace, 2);  // from the larger neighbour
    EXPECT_EQ(pRoot->nVersion, 3);
    EXPECT_EQ(pRoot->nSubBands, 4);
    EXPECT_EQ(pRoot->nHeaderByte2, 1u);
    EXPECT_EQ(pRoot->pSteps[0], 1u);
    EXPECT_EQ(pRoot->pSteps[1], 1u);
    EXPECT_EQ(pRoot->nBlocksAcross, 2u);
    // One level of 2 x 2 blocks: four blocks and the closing entry.
    EXPECT_EQ(get_qmf_tree_nr_blocks(pRoot), 5u);
    // Mode 0 numbers the blocks without allocating a table. The top's first block is 4, after the
    // root's 2 x 2 blocks.
    EXPECT_EQ(alloc_qmf_level16(pRoot, 0), 0);
    EXPECT_EQ(pTop->nFirstBlock, 4);
    EXPECT_NE(alloc_qmf_level32(pRoot, 1), 0);  // the allocating mode is the compressor's
    delete_qmf_levels(pRoot);
    // Both functions accept null: deleting does nothing and the count is 0.
    delete_qmf_levels(nullptr);
    EXPECT_EQ(get_qmf_tree_nr_blocks(nullptr), 0u);
}

TEST(VavLevelTree, ReadingModePointsEveryLevelIntoATableOfEitherForm)
{
    for (uint8_t nEntrySize : {8, 12}) {
        QmfLevel* pTop = create_qmf_level(16, 16, 3, 200, 200, 1, nullptr, nullptr);
        QmfLevel* pRoot = create_qmf_level(16, 16, 0, 30, 20, 1, nullptr, pTop);       // 2 x 2
        QmfLevel* pLevel1 = create_qmf_level(16, 16, 1, 60, 40, 1, pRoot, pTop);        // 4 x 3
        QmfLevel* pLevel2 = create_qmf_level(16, 16, 2, 100, 100, 1, pLevel1, pTop);    // 7 x 7
        ASSERT_NE(pLevel2, nullptr);
        const uint64_t nEntries = get_qmf_tree_nr_blocks(pRoot);
        // 66 is 4 + 12 + 49 blocks plus one closing entry. The 200 x 200 top adds no blocks.
        ASSERT_EQ(nEntries, 4u + 12 + 49 + 1);
        pRoot->nBlockEntrySize = nEntrySize;
        // The test allocates the table. Mode 0 then points level 1 at entry 4 and level 2 at 4 +
        // 12 = 16, and gives the top first block 16 + 49 = 65 but no table pointer. The same holds
        // for 8- and 12-byte entries.
        pRoot->pBlockTable = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nEntries * nEntrySize), true));
        ASSERT_EQ(alloc_qmf_level16(pRoot, 0), 0);
        EXPECT_EQ(pLevel1->nFirstBlock, 4);
        EXPECT_EQ(pLevel2->nFirstBlock, 16);
        EXPECT_EQ(pTop->nFirstBlock, 65);
        EXPECT_EQ(pLevel1->pBlockTable, pRoot->pBlockTable + 4 * nEntrySize);
        EXPECT_EQ(pLevel2->pBlockTable, pRoot->pBlockTable + 16 * nEntrySize);
        EXPECT_EQ(pTop->pBlockTable, nullptr);
        delete_qmf_levels(pRoot);
    }
}

// ---------------------------------------------------------------------------------------------
// Every fixture kind of the header form: the table locates blocks whose bytes and sub-bands are those
// written.

// Location of block k from the tree: from the table in memory, or from the plain table in the file.
bool Locate(QRX::CIOStream& stream, const QmfLevel& root, int64_t nFileOffset, uint32_t k, uint64_t& nOffset,
            uint64_t& nLength)
{
    // A block's offset and length come from entries k and k + 1. Each entry holds a start relative
    // to the data offset and the next start ends the block, which is why trees count one closing
    // entry past the last block.
    int64_t first = 0, second = 0;
    if (root.pBlockTable != nullptr) {
        first = GetBlockTableOffset(root.pBlockTable, root.nBlockEntrySize, k);
        second = GetBlockTableOffset(root.pBlockTable, root.nBlockEntrySize, k + 1);
    } else {
        // The plain table starts 5 bytes after the header with 8-byte entries, so two neighbours
        // take 16 bytes. nFileOffset moves the read to a header that does not start the file, as
        // the opacity one does.
        uint8_t entries[16];
        if (!stream.ReadAt(nFileOffset + root.nHeaderLength + 5 + 8 * int64_t(k), entries, 16))
            return false;
        first = GetBlockTableOffset(entries, 8, 0);
        second = GetBlockTableOffset(entries, 8, 1);
    }
    // A decreasing pair would give a negative length, so it counts as not found.
    if (second < first)
        return false;
    nOffset = root.nDataOffset + static_cast<uint64_t>(first);
    nLength = static_cast<uint64_t>(second - first);
    return true;
}

void ExpectBlocksFound(QRX::CIOStream& stream, const std::vector<uint8_t>& bytes, const QmfLevel& root,
                       int64_t nFileOffset, const BuiltFixture& built)
{
    // One table entry per written block, plus the closing one.
    ASSERT_EQ(get_qmf_tree_nr_blocks(&root), built.blocks.size() + 1);
    for (const FixtureBlock& block : built.blocks) {
        uint64_t nOffset = 0, nLength = 0;
        ASSERT_TRUE(Locate(stream, root, nFileOffset, block.nNumber, nOffset, nLength)) << block.nNumber;
        EXPECT_EQ(nOffset, block.nOffset);
        ASSERT_LE(nOffset + nLength, bytes.size());
        // The located range is checked against the file size before its bytes are compared with
        // the block written.
        EXPECT_TRUE(BlockMatches(bytes.data() + nOffset, nLength, block, false));
    }
}

TEST(VavHeader, EveryFixtureKindLocatesItsBlocks)
{
    struct Case {
        const char* pszName;
        bool bPacked;
        bool bOpacity;
    };
    const Case cases[] = {{"plain", false, false}, {"packed", true, false}, {"with opacity", false, true},
                          {"packed with opacity", true, true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszName);
        V2Fixture fixture = SmallV2(3, 2);
        fixture.image.nWidth = 100;
        fixture.image.nHeight = 70;
        fixture.image.levels = MakeLevels(100, 70, 3, 3, 2);
        fixture.bPackedTable = row.bPacked;
        if (row.bOpacity) {
            fixture.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(fixture));
            fixture.opacity->bPackedTable = row.bPacked;
        }
        const BuiltFixture built = Build(fixture);
        ReadTree tree(built.bytes);
        ASSERT_NE(tree.pRoot, nullptr);
        // A packed table is unpacked into memory while a plain one stays in the file, so
        // pBlockTable is set only for the packed kind.
        EXPECT_EQ(tree.pRoot->bPlainBlockTable, row.bPacked ? 0 : 1);
        EXPECT_EQ(tree.pRoot->pBlockTable != nullptr, row.bPacked);
        EXPECT_EQ(tree.pRoot->nDataEnd, static_cast<int64_t>(built.nDataEnd));
        EXPECT_EQ(tree.stream->HasAllOpacityBand(), row.bOpacity);
        ExpectBlocksFound(*tree.stream, tree.bytes, *tree.pRoot, 0, built);

        if (!row.bOpacity)
            continue;
        // The opacity image has its own header at nOpacityOffset. It is read there with its levels
        // marked bAtOffset and its data end left 0, and it is freed by hand because ReadTree owns
        // only the main tree.
        QmfLevel* pOpacity = read_vav_header_at(tree.stream.get(), true, true, int64_t(built.nOpacityOffset));
        ASSERT_NE(pOpacity, nullptr);
        const BuiltFixture& opacity = *built.opacity;
        EXPECT_EQ(pOpacity->bAtOffset, 1);
        EXPECT_EQ(pOpacity->pLarger->bAtOffset, 1);
        EXPECT_EQ(pOpacity->nHeaderLength, opacity.nHeaderLength);
        EXPECT_EQ(std::memcmp(pOpacity->pHeaderCopy, tree.bytes.data() + built.nOpacityOffset,
                              opacity.nHeaderLength),
                  0);
        EXPECT_EQ(pOpacity->nDataOffset, opacity.nDataOffset);
        EXPECT_EQ(pOpacity->nDataEnd, 0);
        const QRXFileInfo& info = *pOpacity->pFileInfo;
        EXPECT_EQ(info.nBands, 1);
        EXPECT_EQ(info.nFormatVersion, 2);
        EXPECT_STREQ(info.pBandInfo[0].szDescription, "AllOpacity");
        // Its plain table is read relative to its own header's offset in the file.
        ExpectBlocksFound(*tree.stream, tree.bytes, *pOpacity, int64_t(built.nOpacityOffset), opacity);
        delete_qmf_levels(pOpacity);
    }
}

TEST(VavHeader, WithoutTheTableTheDataRunsToTheEndOfTheStream)
{
    const BuiltFixture built = Build(SmallV2());
    ReadTree tree(built.bytes, false, false);
    ASSERT_NE(tree.pRoot, nullptr);
    // With both flags false no header copy is kept and no plain table is used, and the data is
    // taken to start at the header length.
    EXPECT_EQ(tree.pRoot->pHeaderCopy, nullptr);
    EXPECT_EQ(tree.pRoot->bPlainBlockTable, 0);
    EXPECT_EQ(tree.pRoot->nDataOffset, built.nHeaderLength);
    EXPECT_EQ(tree.pRoot->nDataEnd, static_cast<int64_t>(built.nHeaderLength + built.bytes.size()));
}

// ---------------------------------------------------------------------------------------------
// Telling the format of a named file

class VavFileVersion : public testing::Test {
protected:
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        // The name carries the process id, so parallel runs do not share files. TearDown removes
        // every path written.
        const std::string path = testing::TempDir() + "vav_version_" + std::to_string(getpid()) + "_" + name;
        EXPECT_TRUE(WriteFile(path, bytes));
        m_Paths.push_back(path);
        return path;
    }
    void TearDown() override
    {
        for (const auto& path : m_Paths)
            std::remove(path.c_str());
    }
    std::vector<std::string> m_Paths;
};

TEST_F(VavFileVersion, AnswersTheHeaderVersionOrThreeAnd120OtherWise)
{
    struct Case {
        const char* pszName;
        std::vector<uint8_t> bytes;
        QRXError eCode;
        uint32_t nVersion;
    };
    std::vector<Case> cases;
    // Header-form files of versions 0 to 2 answer their own version, and only the box form answers
    // 3. A header claiming 3 or a box form claiming 4 is refused.
    for (uint8_t nVersion : {0, 1, 2}) {
        V2Fixture fixture = SmallV2();
        fixture.nVersion = nVersion;
        cases.push_back({"header form", Build(fixture).bytes, QRX_ERROR_NONE, nVersion});
    }
    V3Fixture v3;
    v3.image = SmallV2().image;
    const std::vector<uint8_t> v3Bytes = Build(v3).bytes;
    cases.push_back({"box form", v3Bytes, QRX_ERROR_NONE, 3});
    V2Fixture version3Header = SmallV2();
    version3Header.nVersion = 3;
    cases.push_back({"header of version 3", Build(version3Header).bytes, QRX_ERROR_UNSUPPORTED_FILE_TYPE, 99});
    V3Fixture v3Version4 = v3;
    v3Version4.nSignatureVersion = 4;
    cases.push_back({"box form of version 4", Build(v3Version4).bytes, QRX_ERROR_UNSUPPORTED_FILE_TYPE, 99});
    cases.push_back({"one byte", {0x65}, QRX_ERROR_UNSUPPORTED_FILE_TYPE, 99});
    // The first 14 bytes of a valid box-form file, too few to tell its version.
    cases.push_back({"cut box form", std::vector<uint8_t>(v3Bytes.begin(), v3Bytes.begin() + 14),
                     QRX_ERROR_UNSUPPORTED_FILE_TYPE, 99});
    cases.push_back({"other", std::vector<uint8_t>(64, 0x11), QRX_ERROR_UNSUPPORTED_FILE_TYPE, 99});

    int n = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszName);
        const std::string path = Write(std::to_string(n++), row.bytes);
        // Presetting 99 shows that a refused file leaves nVersion untouched.
        uint32_t nVersion = 99;
        const QRX::CError error = QRX::VAV::GetFileVersion(QRX::CWideText(path.c_str()), nVersion);
        EXPECT_EQ(error.GetCode(), row.eCode);
        EXPECT_EQ(nVersion, row.nVersion);
    }
    uint32_t nVersion = 99;
    // A file never written is refused with the same code as an unknown format.
    const std::string missing = testing::TempDir() + "vav_version_missing_" + std::to_string(getpid());
    EXPECT_EQ(QRX::VAV::GetFileVersion(QRX::CWideText(missing.c_str()), nVersion).GetCode(),
              QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

}  // namespace
