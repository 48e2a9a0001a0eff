// Precinct reads of streams whose packet headers were moved into PPM or PPT segments, against the
// stream they were made from: every code block of every precinct gets the same passes, zero
// bit-planes and segment bytes. The streams have two tiles of four tile parts each.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "jpc/codestream/code_block.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/buffered_stream.h"
#include "tests/jpc/support/resolution_fixture.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// tile, component, level, precinct, band, block
using BlockKey = std::tuple<uint32_t, uint16_t, uint8_t, uint32_t, uint32_t, uint32_t>;

struct SBlockState {
    uint8_t nPasses = 0;
    uint8_t nZeroBitPlanes = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const SBlockState&) const = default;
};

using Blocks = std::map<BlockKey, SBlockState>;

// Reads every precinct of a tile for all layers and records its included blocks; a failed read is
// reported with its error code.
void ReadTile(CTilePartHeader& tile, Blocks& blocks)
{
    for (uint16_t c = 0; c < tile.m_vComponents.size(); ++c) {
        CComponent& component = *tile.m_vComponents[c];
        for (uint8_t r = 0; r <= component.GetLevels(); ++r) {
            CPrecinctMap& map = component.GetResolutionObject(r)->m_PrecinctMap;
            for (uint32_t y = 0; y < map.GetPrecinctsHigh(); ++y) {
                for (uint32_t x = 0; x < map.GetPrecinctsWide(); ++x) {
                    CPrecinct* pPrecinct = map.GetPrecinct(x, y);
                    ASSERT_NE(pPrecinct, nullptr);
                    CPrecinct::Context* pContext = pPrecinct->PrepareContext(SDK::CNode2D::NextContextKey(), -1);
                    EXPECT_TRUE(pPrecinct->Read(pContext, true, SDK::CELL_INT32))
                        << "tile " << tile.GetTileIndex() << " component " << c << " r " << int(r) << " precinct " << x
                        << "," << y << ": " << pPrecinct->GetParseError().GetCode();
                    for (uint32_t b = pPrecinct->GetFirstBand(); b <= pPrecinct->GetLastBand(); ++b) {
                        CSubBand* pSubBand = pPrecinct->GetSubBand(b);
                        for (uint32_t n = 0; pSubBand != nullptr && n < pSubBand->GetCodeBlockCount(); ++n) {
                            const CCodeBlock* pBlock = pSubBand->FindCodeBlock(n);
                            if (pBlock == nullptr || pBlock->m_nPasses == 0)
                                continue;
                            SBlockState state{pBlock->m_nPasses, pBlock->m_nZeroBitPlanes, {}};
                            for (const CSegment& segment : pBlock->GetSegments())
                                state.bytes.insert(state.bytes.end(), segment.m_pData, segment.m_pData + segment.m_nLength);
                            blocks[{tile.GetTileIndex(), c, r, pPrecinct->GetIndex(), b, n}] = std::move(state);
                        }
                    }
                    pPrecinct->UnRef();
                }
            }
        }
    }
}

// How the stream is read: over a plain file stream or a buffered one (which has no positioned read),
// and whether every precinct is purged after a first read and read again.
struct SReading {
    const char* pName;
    bool bBuffered;
    bool bPurgeAndReadAgain;
};

// Every tile taken as a precinct reader finds it: parsed from its offsets, later tile parts on demand.
Blocks ReadStream(const std::string& name, const SReading& reading)
{
    CBufferedIOStream buffered;
    CCodeStreamFile file;
    Blocks blocks;
    const std::string path = DataPath("j2k/" + name);
    if (reading.bBuffered) {
        EXPECT_FALSE(buffered.OpenFile(CWideText(path.c_str()), false, false, false).Failed());
        EXPECT_FALSE(file.OpenStream(buffered).Failed());
    } else {
        EXPECT_FALSE(file.OpenFile(path).Failed());
    }
    EXPECT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    EXPECT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
        CTilePartHeader* pTile = file.GetTile(int32_t(t), true, true);
        EXPECT_NE(pTile, nullptr);
        if (pTile == nullptr)
            continue;
        Blocks tileBlocks;
        ReadTile(*pTile, tileBlocks);
        if (reading.bPurgeAndReadAgain) {
            for (CComponent* pComponent : pTile->m_vComponents)
                EXPECT_TRUE(pComponent->ClearPrecincts(0));
            tileBlocks.clear();
            ReadTile(*pTile, tileBlocks);
        }
        blocks.merge(tileBlocks);
        pTile->UnRef();
    }
    EXPECT_FALSE(file.Close().Failed());
    return blocks;
}

// The packed streams against the stream they were made from: read at once, over a buffered stream,
// and made again after a purge, when the precincts read the headers that the tile's walk read before.
TEST(PackedPrecincts, RewrittenStreamsGiveTheSourcesBlocks)
{
    const Blocks source = ReadStream("cs_tpR_sop_eph_plt_tlm.j2k", {"", false, false});
    ASSERT_FALSE(source.empty());
    const SReading readings[] = {
        {"at once", false, false},
        {"buffered", true, false},
        {"purged and read again", false, true},
        {"buffered, purged and read again", true, true},
    };
    for (const SReading& reading : readings) {
        SCOPED_TRACE(reading.pName);
        for (const char* name : {"cs_ppm_tpR.j2k", "cs_ppm_tpR_sop_eph.j2k", "cs_ppt_tpR.j2k", "cs_ppt_tpR_sop_eph.j2k"}) {
            SCOPED_TRACE(name);
            const Blocks packed = ReadStream(name, reading);
            EXPECT_EQ(packed.size(), source.size());
            EXPECT_TRUE(packed == source);
        }
    }
}

}  // namespace
}  // namespace QRX::test
