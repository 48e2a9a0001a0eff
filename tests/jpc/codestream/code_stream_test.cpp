// The code-stream object: tile creation and access, the read-stream pool, packet counts across tiles
// and the start-up hooks.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "jpc/codestream/register_codestream.h"
#include "jpc/codestream/tile.h"
#include "runtime/config.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "view/c_interface.h"
#include "view/format_registry.h"

namespace QRX::test {
namespace {

using namespace QRX::JPC;

// nTiles tiles of 16 x 16 in one row; tile t has layers[t] layers (one resolution, one precinct), so
// that its packet count is that number.
std::vector<uint8_t> TilesWithLayers(const std::vector<uint16_t>& layers)
{
    // The image is one row of 16 x 16 tiles, so four entries in layers make a 64 x 16 image with
    // four tiles.
    SSynthesisGeometry geometry;
    geometry.nXsiz = 16 * uint32_t(layers.size());
    geometry.nYsiz = 16;
    geometry.nXTsiz = 16;
    geometry.nYTsiz = 16;
    CSegmentBytes bytes;
    // The main header gets default COD and QCD segments, and each tile part below then carries its
    // own COD.
    AddQCD(AddCOD(AddSIZ(AddSOC(bytes), geometry), 0), 0);
    for (size_t t = 0; t < layers.size(); ++t) {
        // Tile t's COD segment gives layers[t] as its layer count. With one resolution and one
        // precinct per tile, as the function's comment states, each layer is one packet.
        const std::vector<uint8_t> cod = CSegmentBytes().U16(0xFF52).U16(12).U8(0).U8(0).U16(layers[t]).U8(0).U8(0)
                                             .U8(4).U8(4).U8(0).U8(1).Get();
        AddTilePart(bytes, uint16_t(t), 0, 1, cod, 2);
    }
    return AddEOC(bytes).Get();
}

// Opens the bytes, optionally creates every tile, then computes the tile-part offsets. EXPECT is
// used rather than ASSERT because the checks run inside a constructor.
struct CPreparedStream {
    CCodeStreamFile file;
    explicit CPreparedStream(const std::vector<uint8_t>& bytes, bool bCreate = true)
    {
        EXPECT_FALSE(file.OpenBytes(bytes).Failed());
        // Passing false leaves the tiles uncreated, so a test can drive CreateTiles itself.
        if (bCreate) {
            EXPECT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
        }
        EXPECT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    }
};

TEST(CodeStream, TileCreationAndAccess)
{
    CPreparedStream prepared(TilesWithLayers({1, 1, 1, 1}), false);
    CCodeStreamFile& file = prepared.file;
    // Before any CreateTiles call, no tile exists.
    EXPECT_EQ(file.GetTile(0, false, false), nullptr);
    EXPECT_TRUE(file.CreateTiles(&file, 2, 1));  // nothing created, and marked created all the same
    EXPECT_EQ(file.GetTile(1, false, false), nullptr);
    // The empty range above already marked the tiles as created, so this full range creates none
    // either.
    EXPECT_TRUE(file.CreateTiles(&file, 0, 0xFFFFFFFFu));
    for (int32_t t = 0; t < 4; ++t)
        EXPECT_EQ(file.GetTile(t, false, false), nullptr);

    // A second file that asks for the full range first gets all four tiles, each with a reference
    // count of 0.
    CCodeStreamFile fresh;
    ASSERT_FALSE(fresh.OpenBytes(TilesWithLayers({1, 1, 1, 1})).Failed());
    ASSERT_TRUE(fresh.CreateTiles(&fresh, 0, 0xFFFFFFFFu));
    for (int32_t t = 0; t < 4; ++t) {
        CTilePartHeader* pTile = fresh.GetTile(t, false, false);
        ASSERT_NE(pTile, nullptr);
        EXPECT_EQ(pTile->GetRefCount(), 0);
    }
    // Indices past the last tile and below -1 give null. An index of -1 means the current tile,
    // which is 0 until m_nCurrentTile is set to 2.
    EXPECT_EQ(fresh.GetTile(4, false, false), nullptr);
    EXPECT_EQ(fresh.GetTile(-2, false, false), nullptr);
    EXPECT_EQ(fresh.GetTile(-1, false, false), fresh.GetTile(0, false, false));
    fresh.m_nCurrentTile = 2;
    EXPECT_EQ(fresh.GetTile(-1, false, false), fresh.GetTile(2, false, false));
    CTilePartHeader* pTile = fresh.GetTile(3, false, false);
    // Storing the same pointer again is accepted. A different tile in an occupied slot, an index
    // past the last tile, or a null pointer is refused.
    EXPECT_TRUE(fresh.SetTile(3, pTile));
    EXPECT_TRUE(fresh.SetTile(3, pTile));
    EXPECT_FALSE(fresh.SetTile(3, fresh.GetTile(2, false, false)));
    EXPECT_FALSE(fresh.SetTile(4, pTile));
    EXPECT_FALSE(fresh.SetTile(0, nullptr));
    // A reference taken with parsing parses the tile from its offsets.
    ASSERT_FALSE(fresh.CalcTPOffsets(fresh, *fresh.GetStream()).Failed());
    // The third argument takes a reference, so the count becomes 1, and UnRef returns the
    // remaining count, 0.
    CTilePartHeader* pParsed = fresh.GetTile(1, true, true);
    ASSERT_NE(pParsed, nullptr);
    EXPECT_TRUE(pParsed->IsParsed());
    EXPECT_EQ(pParsed->GetRefCount(), 1);
    EXPECT_EQ(pParsed->UnRef(), 0);
}

// Tiles of 10, 12, 8 and 5 packets start at global numbers 0, 10, 22 and 10 + 12 + 8 = 30, and
// hold 35 packets in all.
TEST(CodeStream, PacketNumbersAcrossTiles)
{
    CPreparedStream prepared(TilesWithLayers({10, 12, 8, 5}));
    CCodeStreamFile& file = prepared.file;
    // Tile 3 asked first: the tiles before it are parsed and counted on the way.
    CTilePartHeader* pLast = file.GetTile(3, true, true);
    ASSERT_NE(pLast, nullptr);
    EXPECT_EQ(pLast->GetTileFirstPacketNr(), 30);
    EXPECT_EQ(pLast->GetNumPackets(), 5);
    pLast->UnRef();
    EXPECT_EQ(file.GetTile(0, false, false)->GetTileFirstPacketNr(), 0);
    EXPECT_EQ(file.GetTile(2, false, false)->GetTileFirstPacketNr(), 22);
    EXPECT_EQ(file.GetNumPackets(), 35u);
    // The block count follows the same total of 35.
    EXPECT_EQ(file.GetBlockCount(), 35u);
}

TEST(CodeStream, PacketCountOfMissingTiles)
{
    // Only tiles 0 and 2 get headers, built bare here rather than by CreateTiles, while tiles 1
    // and 3 stay absent. The file still reports a packet total of 18.
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(TilesWithLayers({10, 12, 8, 5})).Failed());
    ASSERT_FALSE(file.CalcTPOffsets(file, *file.GetStream()).Failed());
    for (uint32_t t : {0u, 2u}) {
        auto pTile = std::make_unique<CTilePartHeader>(&file);
        ASSERT_TRUE(file.SetTile(t, pTile.get()));
        // release() stops the unique_ptr from deleting the header once SetTile has accepted it,
        // and UnRef is then called on the raw pointer.
        pTile.release()->UnRef();
    }
    EXPECT_EQ(file.GetNumPackets(), 18u);
}

TEST(CodeStream, LongChainOfTilesWithoutRecursion)
{
    // Ten thousand one-layer tiles: reaching the last one counts 9999 earlier one-packet tiles, so
    // its first packet number is 9999.
    std::vector<uint16_t> layers(10000, 1);
    CPreparedStream prepared(TilesWithLayers(layers));
    CTilePartHeader* pTile = prepared.file.GetTile(9999, true, true);
    ASSERT_NE(pTile, nullptr);
    EXPECT_EQ(pTile->GetTileFirstPacketNr(), 9999);
    pTile->UnRef();
}

// This stream's Clone yields null, so the file cannot add clones and its pool holds a single
// entry.
class CNoCloneStream : public CBytesStream {
public:
    using CBytesStream::CBytesStream;
    std::unique_ptr<CIOStream> Clone() override { return nullptr; }
};

// Sets the global pool size for one scope and restores the previous value on destruction, so other
// tests keep the configured size.
struct CScopedPoolSize {
    explicit CScopedPoolSize(uint32_t nSize) : m_nOld(API::CConfig::GetJP2StreamPoolSize())
    {
        API::CConfig::SetJP2StreamPoolSize(nSize);
    }
    ~CScopedPoolSize() { API::CConfig::SetJP2StreamPoolSize(m_nOld); }
    uint32_t m_nOld;
};

TEST(CodeStream, ReadStreamPool)
{
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddMainHeader(bytes), 0, 0, 1));
    {
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
        // With the default configuration the pool has 8 entries, and a pooled stream is a clone
        // rather than the file's own stream.
        EXPECT_EQ(file.GetPoolSize(), 8u);
        CJPC::SPooledStream* pEntry = file.GetPooledStream();
        ASSERT_NE(pEntry, nullptr);
        EXPECT_NE(pEntry->m_pStream, file.GetStream());
        file.ReleasePooledStream(pEntry, true);
    }
    {
        // With a pool of one over a caller's stream, the single entry is that stream itself.
        // Freeing tiles and streams empties the pool but leaves the caller's stream usable.
        CScopedPoolSize one(1);
        CBytesStream shared(bytes.Get());
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenStream(shared).Failed());
        EXPECT_EQ(file.GetPoolSize(), 1u);
        CJPC::SPooledStream* pEntry = file.GetPooledStream();
        ASSERT_NE(pEntry, nullptr);
        EXPECT_EQ(pEntry->m_pStream, &shared);
        file.ReleasePooledStream(pEntry, true);
        file.FreeTilesAndStreams();
        EXPECT_EQ(file.GetPoolSize(), 0u);
        // The shared stream is still open.
        EXPECT_TRUE(shared.Seek(0, 0));
        uint16_t nCode = 0;
        EXPECT_TRUE(shared.ReadMSB(nCode));
        // 0xFF4F is the SOC marker, the first two bytes the header builder writes.
        EXPECT_EQ(nCode, 0xFF4F);
    }
    {
        CNoCloneStream noClone(bytes.Get());
        CCodeStreamFile file;
        ASSERT_FALSE(file.OpenStream(noClone).Failed());
        EXPECT_EQ(file.GetPoolSize(), 1u);
    }
    {
        // Over a packet stream the pool reports 8 entries yet hands none out. The result of
        // OpenStream is ignored here.
        CPacketBytesStream packets(bytes.Get());
        CCodeStreamFile file;
        (void)file.OpenStream(packets);
        EXPECT_EQ(file.GetPoolSize(), 8u);
        EXPECT_EQ(file.GetPooledStream(), nullptr);
    }
}

TEST(CodeStream, PoolTrimsToItsThresholdAtTheNextAcquisition)
{
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddMainHeader(bytes), 0, 0, 1));
    CScopedPoolSize sixteen(16);
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
    // A pool of 16 is above the unused-stream threshold of 8, so the first acquisition trims it
    // down to 8.
    EXPECT_EQ(file.m_nNrUnusedStreamsTH, 8u);
    EXPECT_EQ(file.GetPoolSize(), 16u);
    CJPC::SPooledStream* pEntry = file.GetPooledStream();
    EXPECT_EQ(file.GetPoolSize(), 8u);
    file.ReleasePooledStream(pEntry, true);
}

TEST(CodeStream, PoolGrowsAfterAStarvedReaderWaited)
{
    CSegmentBytes bytes;
    AddEOC(AddTilePart(AddMainHeader(bytes), 0, 0, 1));
    CScopedPoolSize two(2);
    CCodeStreamFile file;
    ASSERT_FALSE(file.OpenBytes(bytes.Get()).Failed());
    // With both entries of a pool of two held, a third request has to make a new clone, which
    // grows the pool to 3.
    CJPC::SPooledStream* pFirst = file.GetPooledStream();
    CJPC::SPooledStream* pSecond = file.GetPooledStream();
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(file.GetPoolSize(), 2u);
    // A third reader finds none free, waits and then gets a new clone.
    CJPC::SPooledStream* pThird = file.GetPooledStream();
    ASSERT_NE(pThird, nullptr);
    EXPECT_EQ(file.GetPoolSize(), 3u);
    EXPECT_NE(pThird->m_pStream, pFirst->m_pStream);
    for (CJPC::SPooledStream* pEntry : {pFirst, pSecond, pThird})
        file.ReleasePooledStream(pEntry, true);
}

TEST(CodeStream, StartUpHooksMakeTheTileRowPool)
{
    // The registry is cleared before and after, so the hooks registered here do not reach other
    // tests. Init creates the tile thread pool and shutdown removes it again.
    SDK::CFormatRegistry::Clear();
    RegisterCodeStreamHooks();
    EXPECT_EQ(GetTileThreadPool(), nullptr);
    QRXsdkInit();
    EXPECT_NE(GetTileThreadPool(), nullptr);
    QRXsdkShutdown();
    EXPECT_EQ(GetTileThreadPool(), nullptr);
    SDK::CFormatRegistry::Clear();
}

TEST(CodeStream, ReconstructionParameterAndTuningValues)
{
    // Defaults of a file that was never opened.
    CCodeStreamFile file;
    EXPECT_EQ(file.GetReconstructionParameter(), 0.0f);
    EXPECT_EQ(file.m_nTileThreadCount, 4);
    EXPECT_EQ(file.m_nPrecinctThreadCount, 8);
    EXPECT_EQ(file.m_nMemoryLevel, 1);
    EXPECT_FALSE(file.m_bPacketIndexPresent);
    EXPECT_FALSE(file.m_bPacketIndexDisabled);
}

}  // namespace
}  // namespace QRX::test
