// Packed packet headers of the conformance streams g1 to g4: the PPM records and the PPT lists that
// the code stream keeps, against a walk of the bytes written here.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "jpc/codestream/tile.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/marker_bytes.h"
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

TEST(PackedHeaders, PpmRecordsOfTheConformanceStreams)
{
    for (const char* name : {"g1_colr.j2c", "g2_colr.j2c", "g3_colr.j2c"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string("j2k/conformance/") + name;
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenFile(DataPath(path)).Failed());
        EXPECT_TRUE(file.m_bPPM);
        const auto expected = PpmRanges(ReadDataFile(path));
        ASSERT_EQ(file.m_vPPMRanges.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            // A record's bytes may be split over segments that stand apart; compare the bytes covered.
            std::vector<SFileRange> merged;
            for (const SFileRange& range : file.m_vPPMRanges[i]) {
                if (range.m_nLength == 0)
                    continue;
                if (!merged.empty() && merged.back().m_nOffset + merged.back().m_nLength == range.m_nOffset)
                    merged.back().m_nLength += range.m_nLength;
                else
                    merged.push_back(range);
            }
            EXPECT_TRUE(merged == expected[i]) << "record " << i;
        }
    }
}

TEST(PackedHeaders, PptListsOfTheConformanceStream)
{
    const std::string path = "j2k/conformance/g4_colr.j2c";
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

}  // namespace
}  // namespace QRX::test
