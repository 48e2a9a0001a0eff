// Broken code streams made by patching bytes of conformance streams: each is refused with a clear
// error, or read without the broken part, and never reads outside what it holds.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// One patched stream: a conformance file name, a byte offset and the byte written there. For cases
// whose name starts with 'stream cut', nAt is instead the length to cut to, and nByte is unused.
struct BrokenCase {
    const char* pName;
    const char* pStream;
    size_t nAt;
    uint8_t nByte;
    // Opens, scans and checks; the file is opened from the patched bytes.
    std::function<void(CCodeStreamFile&, const CError& open)> check;
};

TEST(BrokenStreams, EachIsRefusedOrReadWithoutItsBrokenPart)
{
    const std::vector<BrokenCase> cases = {
        {"COC of a component at Csiz (main header)", "p0_02.j2k", 63, 1,
         [](CCodeStreamFile& file, const CError& open) {
             // The header ends at the COC; its valid part stands, the COC is not applied anywhere.
             EXPECT_FALSE(open.Failed());
             // One entry per component, and that entry's offset equals the main COD's, so
             // component 0 still follows the main COD.
             ASSERT_EQ(file.m_vComponentCOD.size(), 1u);
             EXPECT_EQ(file.m_vComponentCOD[0].m_nOffset, file.m_COD.m_nOffset);
         }},
        {"QCC of a component at Csiz (main header)", "p0_03.j2k", 70, 3,
         [](CCodeStreamFile& file, const CError& open) {
             EXPECT_FALSE(open.Failed());
             EXPECT_EQ(file.m_vComponentQCD.size(), 1u);
             // No first SOT offset is recorded by the open.
             EXPECT_EQ(file.m_nFirstSOTOffset, 0u);
         }},
        {"TLM naming tile 9 of 4", "p0_03.j2k", 281, 9,
         [](CCodeStreamFile& file, const CError& open) {
             EXPECT_FALSE(open.Failed());
             // The bad TLM is dropped during open: the offset state stays idle, the TLM list is
             // empty and no tile-part offsets are known yet.
             EXPECT_EQ(file.m_nOffsetState.load(), ONCE_IDLE);
             EXPECT_TRUE(file.m_vTLM.empty());
             for (const auto& offsets : file.m_vTilePartOffsets)
                 EXPECT_TRUE(offsets.empty());
             // Even without TLM data, CalcTPOffsets succeeds and finds one tile part for each
             // tile.
             EXPECT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
             for (const auto& offsets : file.m_vTilePartOffsets)
                 EXPECT_EQ(offsets.size(), 1u);
         }},
        {"SIZ with a sub-sampling of 0", "p0_01.j2k", 43, 0,
         [](CCodeStreamFile& file, const CError& open) {
             EXPECT_EQ(open.GetCode(), QRX_ERROR_FILE_READ_WRITE);
             EXPECT_FALSE(file.m_bValid);
         }},
        {"SOT naming tile 5 of 1", "p0_01.j2k", 79, 5,
         [](CCodeStreamFile& file, const CError& open) {
             EXPECT_FALSE(open.Failed());
             // The bad tile index does not fail the open; it surfaces when CalcTPOffsets runs,
             // which also clears m_bValid.
             EXPECT_EQ(file.CalcTPOffsets(file, *file.GetStream()).GetCode(), QRX_ERROR_FILE_READ_WRITE);
             EXPECT_FALSE(file.m_bValid);
         }},
        {"first tile part of tile 0 marked as its second", "p0_10.j2k", 90, 1,
         [](CCodeStreamFile& file, const CError& open) {
             EXPECT_FALSE(open.Failed());
             // Tiles and their offsets must exist before tile 0 is parsed, because Parse is given
             // m_vTilePartOffsets[0].
             ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
             ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
             CTilePartHeader* pTile = file.GetTile(0, false, false);
             // A failed tile parse must leave the tile unparsed, at parse state 0, with no
             // components built.
             EXPECT_EQ(pTile->Parse(file, 0, file.m_vTilePartOffsets[0]).GetCode(), QRX_ERROR_FILE_READ_WRITE);
             EXPECT_FALSE(pTile->IsParsed());
             EXPECT_EQ(pTile->GetParseState(), 0);
             EXPECT_TRUE(pTile->m_vComponents.empty());
         }},
        {"stream cut inside SIZ", "p0_01.j2k", 20, 0,
         [](CCodeStreamFile& file, const CError& open) {
             EXPECT_TRUE(open.Failed());
             EXPECT_FALSE(file.m_bValid);
         }},
    };
    for (const BrokenCase& row : cases) {
        SCOPED_TRACE(row.pName);
        // Each case patches its own freshly read copy, so no patch leaks into another case.
        std::vector<uint8_t> bytes = ReadDataFile(std::string("j2k/conformance/") + row.pStream);
        // The offset must lie inside the file, both for a byte patch and for a cut that shortens
        // it.
        ASSERT_GT(bytes.size(), row.nAt);
        if (std::string(row.pName).starts_with("stream cut"))
            bytes.resize(row.nAt);
        else
            bytes[row.nAt] = row.nByte;
        CCodeStreamFile file;
        // The check receives both the file and the open result, since some cases expect the open
        // to succeed and a later step to fail.
        const CError open = file.OpenBytes(bytes);
        row.check(file, open);
    }
}

// Every prefix of a small stream opens and scans without reading outside it.
TEST(BrokenStreams, EveryTruncationOfASmallStream)
{
    const std::vector<uint8_t> whole = ReadDataFile("j2k/conformance/p0_03.j2k");
    // Lengths 1 to 419. Prefixes that fail to open, or open invalid, are skipped; the rest go
    // through tile creation, offsets and tile fetches with results ignored, since only staying
    // inside the bytes matters.
    for (size_t nLength = 1; nLength < 420; ++nLength) {
        CCodeStreamFile file;
        const CError open = file.OpenBytes(std::vector<uint8_t>(whole.begin(), whole.begin() + nLength));
        if (open.Failed() || !file.m_bValid)
            continue;
        (void)file.CreateTiles(&file, 0, 0xFFFFFFFFu);
        (void)file.CalcTPOffsets(file, *file.GetStream());
        // Tiles 0 to 3 are tried; GetTile may return null, and each tile it does return is
        // released with UnRef.
        for (int32_t t = 0; t < 4; ++t) {
            if (CTilePartHeader* pTile = file.GetTile(t, true, true))
                pTile->UnRef();
        }
    }
}

}  // namespace
}  // namespace QRX::test
