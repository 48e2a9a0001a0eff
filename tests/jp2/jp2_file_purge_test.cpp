// The memory purge of the JPEG 2000 file: the order of tile rows, the cache test once per row, memory
// given back without touching tile references, and nothing done for files that may not be purged.

#include <gtest/gtest.h>

#include <vector>

#include "jpc/codestream/tile.h"
#include "runtime/global_info.h"
#include "runtime/memory.h"
#include "tests/jp2/jp2_file_fixture.h"
#include "view/file_factory.h"

namespace QRX::test {
namespace {

TEST(JP2FilePurge, RowsFromBothEndsInwards)
{
    struct SCase {
        int64_t nCurrentRow, nRows;
        std::vector<int64_t> order;
    };
    const SCase cases[] = {
        {1, 5, {4, 3, 0, 2, 1, 1}},
        {0, 3, {2, 1, 0, 0}},
        {0, 1, {0, 0}},
        {2, 3, {0, 1, 2, 2}},
        {3, 7, {0, 6, 1, 5, 2, 4, 3, 3}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nCurrentRow);
        QRX::detail::CPurgeRowWalk walk(c.nCurrentRow, c.nRows);
        std::vector<int64_t> order;
        for (int64_t nRow = 0; walk.Next(nRow);)
            order.push_back(nRow);
        EXPECT_EQ(order, c.order);
    }
}

// The JPEG 2000 byte counter as it stands: signed, so that differences hold even after an earlier
// test in this process released bytes charged to the statistics before the factory made its own.
int64_t JP2Bytes()
{
    return static_cast<int64_t>(
        QRX::detail::GetGlobalInfo()->Stats().Cache().Counter(SDK::CStats::CCache::kJP2Objects)->Value());
}

// A file whose cache test the test sets: over the limit for a given number of asks.
class CPurgedFile : public JP2::CFile {
public:
    bool IsOverCacheLimit(double /*dFactor*/) override
    {
        ++m_nAsked;
        return m_nAsked <= m_nOverFor;
    }
    int m_nAsked = 0;
    int m_nOverFor = 1 << 30;
};

struct SOpenedPurgeFile : SOpenedFileOf<CPurgedFile> {
    using SOpenedFileOf::SOpenedFileOf;

    std::vector<int32_t> RefCounts()
    {
        std::vector<int32_t> counts;
        for (uint32_t t = 0; t < file.GetNumTiles(); ++t) {
            JPC::CTilePartHeader* pTile = file.GetTile(static_cast<int32_t>(t), false, false);
            counts.push_back(pTile ? pTile->GetRefCount() : -1);
        }
        return counts;
    }
};

// The stages give back tile memory, which is read again on demand; references stay as they were,
// and the close gives back the rest.
TEST(JP2FilePurge, GivesMemoryBackAndKeepsReferences)
{
    (void)SDK::CFileBase::CFileFactoryHelper::Instance();
    const int64_t nBaseline = JP2Bytes();
    for (const char* pszName : {"j2k/cs_tpR.j2k", "j2k/cs_sub_tiles_prec.j2k", "j2k/cs_m1.j2k"}) {
        SCOPED_TRACE(pszName);
        {
            SOpenedPurgeFile opened(DataPath(pszName));
            const std::vector<Bytes> packets = opened.ReadAllPackets();
            const int64_t nRead = JP2Bytes();
            EXPECT_GT(nRead, nBaseline);
            const std::vector<int32_t> refs = opened.RefCounts();
            int64_t nFreed = 0;
            for (int32_t nStage : {0, 1, 3, 4, 5}) {
                const int64_t nBefore = JP2Bytes();
                opened.file.PurgeMemory(nStage, 1.0);
                EXPECT_LE(JP2Bytes(), nBefore) << nStage;
                nFreed += nBefore - JP2Bytes();
                // What was purged is read again on demand.
                EXPECT_EQ(opened.ReadAllPackets(), packets) << nStage;
            }
            // A single tile keeps its structures: only unreferenced precincts and PLT lists go.
            if (opened.file.GetNumTiles() > 1) {
                EXPECT_GT(nFreed, 0);
            }
            EXPECT_EQ(opened.RefCounts(), refs);
        }
        EXPECT_EQ(JP2Bytes(), nBaseline);
    }
}

// Stage 2 drops the later tile parts of rows no view reads; their packets read again on demand:
// tile parts with packet lengths in the stream, found by the header walk, and packed headers.
TEST(JP2FilePurge, StageTwoDropsTilePartsThatReadAgain)
{
    for (const char* pName : {"j2k/cs_tpR.j2k", "j2k/cs_tpR_plt.j2k", "j2k/cs_tpL_plt.j2k", "j2k/cs_ppm_tpR.j2k"}) {
        SCOPED_TRACE(pName);
        SOpenedPurgeFile opened(DataPath(pName));
        const std::vector<Bytes> packets = opened.ReadAllPackets();
        opened.file.PurgeMemory(2, 1.0);
        EXPECT_EQ(opened.ReadAllPackets(), packets);
    }
}

// The cache test is asked once before the walk and once per row; the walk stops within a row of
// getting back under the limit.
TEST(JP2FilePurge, AsksTheCacheOncePerRow)
{
    SOpenedPurgeFile opened(DataPath("j2k/cs_sub_tiles_prec.j2k"));  // 3 x 3 tiles
    opened.ReadAllPackets();
    opened.file.m_nAsked = 0;
    opened.file.PurgeMemory(2, 1.0);
    // No row in use: rows 2, 1, 0, 0.
    EXPECT_EQ(opened.file.m_nAsked, 1 + 4);
    opened.file.m_nAsked = 0;
    opened.file.m_nOverFor = 2;
    opened.file.PurgeMemory(2, 1.0);
    EXPECT_EQ(opened.file.m_nAsked, 3);
    opened.file.m_nAsked = 0;
    opened.file.m_nOverFor = 0;
    opened.file.PurgeMemory(2, 1.0);
    EXPECT_EQ(opened.file.m_nAsked, 1);
}

// A stream that cannot seek, or one open for writing, is never purged.
TEST(JP2FilePurge, OnlySeekableReadStreams)
{
    CScratchDirectory directory;
    CFileIOStream stream;
    ASSERT_FALSE(stream.Open(CWideText((directory / "new.jp2").c_str()), true).Failed());
    CPurgedFile file;
    EXPECT_FALSE(file.Open(&stream).Failed());
    file.PurgeMemory(2, 1.0);
    EXPECT_EQ(file.m_nAsked, 0);
    (void)file.Close().Failed();
}

}  // namespace
}  // namespace QRX::test
