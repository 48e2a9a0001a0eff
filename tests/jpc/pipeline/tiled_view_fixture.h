#pragma once

// A tiled view reader over a real tile grid whose tile records hold stand-in tile nodes, shared by the
// single- and multi-threaded tests of the tile-row reads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "jpc/codestream/tile.h"
#include "jpc/pipeline/resampler.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/synthetic_stream.h"

namespace QRX::test {

using JPC::CResampler;
using SDK::CBuffer2D;

inline constexpr int32_t kTile = 16;

// A code stream of `across` x `down` tiles of kTile x kTile cells, one 8-bit component.
inline std::vector<uint8_t> TileGridStream(uint32_t nAcross, uint32_t nDown, uint8_t nLevels = 1)
{
    SSynthesisGeometry g;
    g.nXsiz = nAcross * kTile;
    g.nYsiz = nDown * kTile;
    g.nXTsiz = g.nYTsiz = kTile;
    CSegmentBytes bytes;
    AddQCD(AddCOD(AddSIZ(AddSOC(bytes), g), nLevels), nLevels);
    for (uint16_t t = 0; t < nAcross * nDown; ++t)
        AddTilePart(bytes, t, 0, 1);
    return AddEOC(bytes).Get();
}

// A tile node: cell (x, y) of the level is x + 1000 y; it reads in its own coordinates and records
// the threads it was read on.
class CTileNode : public SDK::CNode2D {
public:
    CTileNode(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1)
    {
        m_nX0 = nX0;
        m_nY0 = nY0;
        m_nX1 = nX1;
        m_nY1 = nY1;
    }
    bool Read(uint64_t, CBuffer2D* pDestination, uint16_t) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Threads.insert(std::this_thread::get_id());
        }
        ++m_nReads;
        if (m_bFail) {
            Set(QRX_ERROR_FILE_INVALID, "CTileNode::Read", "damaged tile");
            return false;
        }
        for (int32_t y = pDestination->m_nY0; y < pDestination->m_nY1; ++y)
            for (int32_t x = pDestination->m_nX0; x < pDestination->m_nX1; ++x)
                *reinterpret_cast<int32_t*>(pDestination->CellAt(x, y)) = (x + m_nX0) + 1000 * (y + m_nY0);
        return true;
    }
    bool ReadOnlyOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.size() == 1 && *m_Threads.begin() == id;
    }
    bool ReadOn(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Threads.count(id) != 0;
    }
    void ForgetThreads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Threads.clear();
    }

    std::atomic<int> m_nReads{0};
    bool m_bFail = false;

private:
    std::mutex m_Mutex;
    std::set<std::thread::id> m_Threads;
};

// A code-stream file whose stream a test may swap for a packet stream.
class CSwitchableFile : public CCodeStreamFile {
public:
    using SDK::CFileBase::SetStream;
};

class CTestResampler : public CResampler {
public:
    using CResampler::m_pCacheManager;
    using CResampler::m_pJPC;
    using CResampler::m_pView;
};

// A resampler over a tile grid whose tile records hold stand-in nodes at full resolution, the whole
// image visible, one output component.
class CTiledView {
public:
    CTiledView(uint32_t nAcross, uint32_t nDown) : m_nAcross(nAcross), m_nDown(nDown)
    {
        EXPECT_FALSE(m_File.OpenBytes(TileGridStream(nAcross, nDown)).Failed());
        EXPECT_TRUE(m_File.CreateTiles(&m_File, 0, 0xFFFFFFFFu));
        EXPECT_FALSE(m_File.CalcTPOffsets(m_File, *m_File.GetStream()).Failed());
        m_Resampler.m_pJPC = &m_File;
        m_nKey = SDK::CNode2D::NextContextKey();
        m_Window.nTLX = m_Window.nTLY = 0;
        m_Window.nBRX = nAcross * kTile - 1;
        m_Window.nBRY = nDown * kTile - 1;
        m_Window.nWidth = nAcross * kTile;
        m_Window.nHeight = nDown * kTile;
        m_Window.nBands = 1;
        m_Window.pBandList = &m_nBand;
        auto& context = *static_cast<CResampler::Context*>(m_Resampler.GetContext(m_nKey, true));
        context.m_pWindow = &m_Window;
        context.m_vTiles.resize(size_t{nAcross} * nDown);
        context.m_nFirstColumn = context.m_nFirstRow = 0;
        context.m_nLastColumn = int32_t(nAcross) - 1;
        context.m_nLastRow = int32_t(nDown) - 1;
        context.m_nTileNrTL = 0;
        context.m_nTileNrBR = int32_t(nAcross * nDown) - 1;
        for (uint32_t t = 0; t < nAcross * nDown; ++t) {
            const int32_t x0 = int32_t(t % nAcross) * kTile, y0 = int32_t(t / nAcross) * kTile;
            m_Nodes.push_back(std::make_unique<CTileNode>(x0, y0, x0 + kTile, y0 + kTile));
            CResampler::SComponentRecord record;
            record.nMinimum = INT32_MIN;
            record.nMaximum = INT32_MAX;
            record.pTileNode = m_Nodes.back().get();
            context.m_vTiles[t].vComponents.push_back(record);
            context.m_vTiles[t].bVisible = true;
        }
    }
    ~CTiledView() { (void)m_Resampler.UnLink(m_nKey, 1); }

    CResampler::Context& Context() { return *m_Resampler.FindContext(m_nKey); }
    void UseCache() { m_Resampler.m_pCacheManager = std::make_unique<CResampler::CTileCacheManager>(Context(), 1, false); }
    // Level columns [x0, x1) of row y.
    std::vector<int32_t> ReadRow(int32_t y, int32_t x0, int32_t x1, bool* pResult = nullptr)
    {
        std::vector<int32_t> cells(size_t(x1 - x0), -7);
        CBuffer2D row;
        EXPECT_TRUE(row.Attach(x0, y, x1, y + 1, SDK::CELL_INT32, cells.data(), 0, x1 - x0));
        const bool bResult = m_Resampler.ReadInternalMT(m_nKey, &row, 0);
        if (pResult)
            *pResult = bResult;
        else
            EXPECT_TRUE(bResult);
        return cells;
    }
    int32_t RowCounter(uint32_t nRow) const { return m_File.m_vTileRowList[nRow].load(); }

    CSwitchableFile m_File;
    CTestResampler m_Resampler;
    uint64_t m_nKey = 0;
    uint32_t m_nAcross, m_nDown;
    uint32_t m_nBand = 0;
    QRXViewWindowInfo m_Window{};
    std::vector<std::unique_ptr<CTileNode>> m_Nodes;
};

inline std::vector<int32_t> Expected(int32_t y, int32_t x0, int32_t x1)
{
    std::vector<int32_t> cells;
    for (int32_t x = x0; x < x1; ++x)
        cells.push_back(x + 1000 * y);
    return cells;
}

// The tile-row pool, made for these tests when the library has not made it.
class ResamplerRows : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_bMadePool = JPC::GetTileThreadPool() == nullptr;
        JPC::InitTileThreadPool();
    }
    static void TearDownTestSuite()
    {
        if (s_bMadePool)
            JPC::FreeTileThreadPool();
    }
    static inline bool s_bMadePool = false;
};

}  // namespace QRX::test
