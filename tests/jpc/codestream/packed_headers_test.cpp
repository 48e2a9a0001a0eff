// Packed packet headers of the conformance streams g1 to g4 and of the fixtures that pack_headers.py
// rewrote: the PPM records and the PPT lists that the code stream keeps, against a walk of the bytes
// written here; and the rewritten fixtures decode to the same pixels as their source.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// The main header's segments as (code, offset, length), up to the first SOT.
std::vector<std::tuple<uint32_t, size_t, uint32_t>> MainSegments(const std::vector<uint8_t>& bytes)
{
    std::vector<std::tuple<uint32_t, size_t, uint32_t>> segments;
    for (size_t p = 2; p + 4 <= bytes.size() && ReadBigEndian(bytes, p, 2) != 0xFF90;) {
        const uint32_t length = ReadBigEndian(bytes, p + 2, 2);
        segments.emplace_back(ReadBigEndian(bytes, p, 2), p, length);
        p += 2 + length;
    }
    return segments;
}

// The tile parts' packed headers from the PPM segments in Zppm order: one list of ranges per record.
std::vector<std::vector<SFileRange>> PpmRanges(const std::vector<uint8_t>& bytes)
{
    std::map<uint32_t, std::pair<size_t, uint32_t>> byZ;  // Zppm -> (data start, data length)
    for (auto [code, offset, length] : MainSegments(bytes)) {
        if (code == 0xFF60)
            byZ[bytes[offset + 4]] = {offset + 5, length - 3};
    }
    // The data of all segments as one sequence of (file offset) positions.
    std::vector<size_t> positions;
    for (auto& [z, range] : byZ)
        for (uint32_t i = 0; i < range.second; ++i)
            positions.push_back(range.first + i);
    std::vector<std::vector<SFileRange>> ranges;
    for (size_t i = 0; i + 4 <= positions.size();) {
        uint32_t nppm = 0;
        for (int k = 0; k < 4; ++k)
            nppm = nppm << 8 | bytes[positions[i + size_t(k)]];
        i += 4;
        std::vector<SFileRange> record;
        for (uint32_t k = 0; k < nppm && i < positions.size(); ++k, ++i) {
            if (!record.empty() && record.back().m_nOffset + record.back().m_nLength == positions[i])
                ++record.back().m_nLength;
            else
                record.push_back({positions[i], 1});
        }
        ranges.push_back(record);
    }
    return ranges;
}

// The SOT offsets of every tile part in stream order.
std::vector<size_t> TilePartOffsets(const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> offsets;
    size_t p = std::get<1>(MainSegments(bytes).back()) + 2 + std::get<2>(MainSegments(bytes).back());
    while (p + 12 <= bytes.size() && ReadBigEndian(bytes, p, 2) == 0xFF90) {
        offsets.push_back(p);
        const uint32_t psot = ReadBigEndian(bytes, p + 6, 4);
        if (psot == 0)
            break;
        p += psot;
    }
    return offsets;
}

// Adjacent ranges joined, empty ones dropped: a record's bytes may be split over segments that stand
// apart or side by side.
std::vector<SFileRange> Merged(const std::vector<SFileRange>& ranges)
{
    std::vector<SFileRange> merged;
    for (const SFileRange& range : ranges) {
        if (range.m_nLength == 0)
            continue;
        if (!merged.empty() && merged.back().m_nOffset + merged.back().m_nLength == range.m_nOffset)
            merged.back().m_nLength += range.m_nLength;
        else
            merged.push_back(range);
    }
    return merged;
}

const char* const kPpmStreams[] = {"conformance/g1_colr.j2c", "conformance/g2_colr.j2c", "conformance/g3_colr.j2c",
                                   "cs_ppm_tpR.j2k", "cs_ppm_tpR_sop_eph.j2k"};

TEST(PackedHeaders, PpmRecordsOfEveryPpmStream)
{
    for (const char* name : kPpmStreams) {
        SCOPED_TRACE(name);
        const std::string path = std::string("j2k/") + name;
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath(path)).Failed());
        EXPECT_TRUE(file.m_bPPM);
        const auto expected = PpmRanges(ReadDataFile(path));
        ASSERT_EQ(file.m_vPPMRanges.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(Merged(file.m_vPPMRanges[i]) == expected[i]) << "record " << i;
    }
}

// Later tile parts are built after the first tile parts of all tiles, so their construction order is
// not the stream order (T0P1 comes after T1P0): each must still find the record of its own place.
TEST(PackedHeaders, EveryTilePartTakesTheRecordOfItsPlaceInTheStream)
{
    for (const char* name : kPpmStreams) {
        SCOPED_TRACE(name);
        const std::string path = std::string("j2k/") + name;
        const std::vector<uint8_t> bytes = ReadDataFile(path);
        const auto expected = PpmRanges(bytes);
        const std::vector<size_t> sots = TilePartOffsets(bytes);
        ASSERT_EQ(sots.size(), expected.size());
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath(path)).Failed());
        ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
        std::vector<const CTilePartHeaderBase*> parts;
        std::vector<CTilePartHeader*> tiles;
        for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
            tiles.push_back(file.GetTile(int32_t(t), true, true));
            ASSERT_NE(tiles.back(), nullptr);
        }
        for (CTilePartHeader* pTile : tiles) {
            parts.push_back(pTile);
            for (uint32_t part = 1;; ++part) {
                const CTilePartHeaderBase* pPart = pTile->GetTilePart(*file.GetStream(), uint8_t(part));
                if (pPart == nullptr)
                    break;
                parts.push_back(pPart);
            }
        }
        ASSERT_EQ(parts.size(), sots.size());
        bool bOrderDiffers = false;
        for (const CTilePartHeaderBase* pPart : parts) {
            const size_t nPlace = size_t(std::find(sots.begin(), sots.end(), pPart->m_SOT.m_nOffset) - sots.begin());
            ASSERT_LT(nPlace, sots.size());
            const std::vector<SFileRange>* pRanges = file.GetPPMRanges(file.GetTilePartRank(pPart->m_SOT.m_nOffset));
            ASSERT_NE(pRanges, nullptr);
            EXPECT_TRUE(Merged(*pRanges) == expected[nPlace]) << "tile part at " << pPart->m_SOT.m_nOffset;
            bOrderDiffers = bOrderDiffers || pPart->GetSerialNumber() - parts.front()->GetSerialNumber() != nPlace;
        }
        if (std::string(name).starts_with("cs_")) {
            EXPECT_TRUE(bOrderDiffers) << "the fixture no longer builds its tile parts out of stream order";
        }
        for (CTilePartHeader* pTile : tiles)
            pTile->UnRef();
    }
}

// Per tile, once all its tile parts are read, the PPT data that the tile keeps equal the segments'
// data in Zppt order.
void CheckPptLists(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadDataFile(path);
    // PPT segments per tile, in the order of their Zppt within each tile part, tile parts in order.
    std::map<uint32_t, std::vector<std::pair<uint32_t, SFileRange>>> byTile;
    size_t p = std::get<1>(MainSegments(bytes).back()) + 2 + std::get<2>(MainSegments(bytes).back());
    while (p + 12 <= bytes.size() && ReadBigEndian(bytes, p, 2) == 0xFF90) {
        const uint32_t tile = ReadBigEndian(bytes, p + 4, 2);
        const uint32_t psot = ReadBigEndian(bytes, p + 6, 4);
        for (size_t q = p + 12; ReadBigEndian(bytes, q, 2) != 0xFF93;) {
            const uint32_t length = ReadBigEndian(bytes, q + 2, 2);
            if (ReadBigEndian(bytes, q, 2) == 0xFF61)
                byTile[tile].push_back({bytes[q + 4], SFileRange{q + 5, length - 3}});
            q += 2 + length;
        }
        if (psot == 0)
            break;
        p += psot;
    }
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenFile(DataPath(path)).Failed());
    ASSERT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    ASSERT_FALSE(byTile.empty());
    for (auto& [tile, segments] : byTile) {
        SCOPED_TRACE(testing::Message() << "tile " << tile);
        std::stable_sort(segments.begin(), segments.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        CTilePartHeader* pTile = file.GetTile(int32_t(tile), true, true);
        ASSERT_NE(pTile, nullptr);
        // Reading the later tile parts moves their PPT segments into the tile's list.
        for (uint32_t part = 1; pTile->GetTilePart(*file.GetStream(), uint8_t(part)) != nullptr; ++part) {
        }
        std::vector<SFileRange> kept;
        for (const CPPTMarker& ppt : pTile->m_vPPT) {
            if (ppt.m_bHave)
                kept.push_back(ppt.GetDataRange());
        }
        ASSERT_EQ(kept.size(), segments.size());
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_TRUE(kept[i] == segments[i].second) << i;
        pTile->UnRef();
    }
}

TEST(PackedHeaders, PptListsOfEveryPptStream)
{
    for (const char* name : {"conformance/g4_colr.j2c", "cs_ppt_tpR.j2k", "cs_ppt_tpR_sop_eph.j2k"}) {
        SCOPED_TRACE(name);
        CheckPptLists(std::string("j2k/") + name);
    }
}

// With their headers moved into PPM or PPT segments, kept with SOP and EPH or stripped, the streams
// decode to the pixels of the stream they were made from.
TEST(PackedHeaders, RewrittenStreamsDecodeLikeTheirSource)
{
    if (!ToolAvailable("opj_decompress"))
        GTEST_SKIP() << "opj_decompress is not installed (libopenjp2-tools); the pixel comparison is skipped";
    CScratchDirectory scratch;
    const auto decode = [&](const std::string& name) {
        const std::string output = scratch / (name + ".raw");
        CommandOutput("opj_decompress -i '" + DataPath("j2k/" + name) + "' -o '" + output + "' >/dev/null 2>&1");
        std::ifstream file(output, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    const std::vector<char> source = decode("cs_tpR_sop_eph_plt_tlm.j2k");
    ASSERT_FALSE(source.empty());
    for (const char* name : {"cs_ppm_tpR.j2k", "cs_ppm_tpR_sop_eph.j2k", "cs_ppt_tpR.j2k", "cs_ppt_tpR_sop_eph.j2k"})
        EXPECT_TRUE(decode(name) == source) << name;
}

}  // namespace
}  // namespace QRX::test
