// Blocks assembled from per-band parts: the offset table and data layout of each kind of block, and
// the parts that are repeated or refused.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "vav/writer/block_part.h"

namespace {

using QRX::VAV::CBlockPart;
using PackedPrecinct = CBlockPart::PackedPrecinct;

// A part whose sub-band s of band b holds the bytes 'a' + 4b + s, lengths 1 + s + b (no LL above
// level 0).
PackedPrecinct MakePart(uint16_t nBand, uint8_t nLevel, bool bOpacity = false)
{
    PackedPrecinct part;
    part.nBand = nBand;
    part.nLevel = nLevel;
    part.bOpacity = bOpacity ? 1 : 0;
    for (int s = nLevel == 0 ? 0 : 1; s < 4; ++s) {
        part.nLengths[s] = uint32_t(1 + s + nBand);
        part.pStreams[s] = static_cast<uint8_t*>(QRXMemAlloc(part.nLengths[s], false));
        std::memset(part.pStreams[s], 'a' + 4 * nBand + s, part.nLengths[s]);
    }
    return part;
}

void FreePart(const PackedPrecinct& part)
{
    for (uint8_t* pStream : part.pStreams)
        QRXMemFree(pStream);
}

std::vector<uint32_t> Table(const std::string& bytes, size_t nEntries)
{
    std::vector<uint32_t> table;
    for (size_t i = 0; i < nEntries; ++i) {
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k)
            n = n << 8 | uint8_t(bytes[4 * i + k]);
        table.push_back(n);
    }
    return table;
}

std::string Bytes(QRX::CMemoryIOStream* pStream)
{
    if (pStream == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(pStream->GetData()), size_t(pStream->Tell()));
}

// The data a part of MakePart puts in for the band's sub-bands from s0 on.
std::string Data(uint16_t nBand, int s0)
{
    std::string data;
    for (int s = s0; s < 4; ++s)
        data += std::string(size_t(1 + s + nBand), char('a' + 4 * nBand + s));
    return data;
}

TEST(BlockPart, EachKindOfBlockHasItsTableAndData)
{
    struct SCase {
        const char* pszWhat;
        uint16_t nBands;
        uint8_t nLevel;
        bool bLastIsOpacity, bSeparate;
        std::vector<uint32_t> mainTable;
        std::vector<uint32_t> opacityTable;  // empty: no opacity block
    };
    const SCase cases[] = {
        // One band at the smallest level: LL, LH, HL ends; lengths 1, 2, 3, 4.
        {"one band at level 0", 1, 0, false, false, {1, 3, 6}, {}},
        // Three bands above it: band b's LH, HL, HH lengths are 2 + b, 3 + b, 4 + b.
        {"three bands at level 1", 3, 1, false, false, {2, 5, 9, 12, 16, 21, 25, 30}, {}},
        // Version 2 opacity apart: bands 0 to 2 in the main block (band 2's HH end left out), the
        // opacity band's LH and HL ends in its own.
        {"opacity apart", 4, 1, true, true, {2, 5, 9, 12, 16, 21, 25, 30}, {5, 11}},
        // The same bands kept together: every band's ends but the last HH.
        {"opacity together", 4, 1, true, false, {2, 5, 9, 12, 16, 21, 25, 30, 36, 41, 47}, {}},
    };
    for (const SCase& c : cases) {
        CBlockPart block(c.nBands, c.nLevel);
        for (uint16_t b = c.nBands; b-- > 0;) {  // parts arrive in any order
            EXPECT_FALSE(block.IsAssembled()) << c.pszWhat;
            ASSERT_EQ(block.Add(MakePart(b, c.nLevel, c.bLastIsOpacity && b == c.nBands - 1)), CBlockPart::EAdd::Taken);
        }
        ASSERT_TRUE(block.IsAssembled()) << c.pszWhat;
        ASSERT_TRUE(block.GenerateBlockStream(c.bSeparate, 17)) << c.pszWhat;
        const std::string main = Bytes(block.GetMainStream());
        EXPECT_EQ(Table(main, c.mainTable.size()), c.mainTable) << c.pszWhat;
        std::string mainData;
        const uint16_t nMainBands = c.bSeparate ? c.nBands - 1 : c.nBands;
        for (uint16_t b = 0; b < nMainBands; ++b)
            mainData += Data(b, c.nLevel == 0 ? 0 : 1);
        EXPECT_EQ(main.substr(4 * c.mainTable.size()), mainData) << c.pszWhat;
        EXPECT_EQ(block.GetMainStream()->GetName().ToUtf8(), std::string("VAV_BLK_MEM_17")) << c.pszWhat;
        if (c.opacityTable.empty()) {
            EXPECT_EQ(block.GetOpacityStream(), nullptr) << c.pszWhat;
            continue;
        }
        const std::string opacity = Bytes(block.GetOpacityStream());
        EXPECT_EQ(Table(opacity, 2), c.opacityTable) << c.pszWhat;
        EXPECT_EQ(opacity.substr(8), Data(3, 1)) << c.pszWhat;
    }
}

TEST(BlockPart, RepeatedAndStrayPartsAreNotTaken)
{
    CBlockPart block(2, 0);
    const PackedPrecinct first = MakePart(0, 0), repeat = MakePart(0, 0), stray = MakePart(2, 0);
    EXPECT_EQ(block.Add(first), CBlockPart::EAdd::Taken);
    EXPECT_EQ(block.Add(repeat), CBlockPart::EAdd::Repeat);
    EXPECT_EQ(block.Add(stray), CBlockPart::EAdd::Refused);
    EXPECT_EQ(block.GetPartsMissing(), 1);
    FreePart(repeat);
    FreePart(stray);

    const std::unique_ptr<CBlockPart> empty = CBlockPart::MakeEmpty();
    const PackedPrecinct late = MakePart(0, 0);
    EXPECT_EQ(empty->Add(late), CBlockPart::EAdd::Refused);
    EXPECT_TRUE(empty->IsEmpty());
    EXPECT_FALSE(empty->IsAssembled());
    FreePart(late);
}

TEST(BlockPart, ABlockWrittenOnceIgnoresALateRepeat)
{
    CBlockPart block(1, 0);
    ASSERT_EQ(block.Add(MakePart(0, 0)), CBlockPart::EAdd::Taken);
    ASSERT_TRUE(block.GenerateBlockStream(false, 3));
    const PackedPrecinct late = MakePart(0, 0);
    EXPECT_EQ(block.Add(late), CBlockPart::EAdd::Repeat);
    EXPECT_EQ(block.GetPartsMissing(), 0);
    FreePart(late);
}

}  // namespace
