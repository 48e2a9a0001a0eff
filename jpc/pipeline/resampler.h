#pragma once

// The node through which a view reads a code stream: it picks one resolution level for the view's
// window, builds a small node graph per visible tile and output component (the tile-component's
// pyramid, then the optional multi-component, DC shift, palette and colour nodes, ending in a
// pass-through tile node), reads the level region an output block needs one tile row at a time
// (tiles of a row in parallel on the tile-row pool for the first line of a row), optionally keeps one
// decoded block per tile and band, and samples the region to the output size.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/codestream/siz_marker.h"
#include "runtime/thread_pool.h"
#include "view/view.h"

namespace QRX::JPC {

class CJPC;
class CComponent;
class CMCTNode;
class CTilePartHeader;
class IJP2Header;

class CResampler : public SDK::CNodeTiler2D {
public:
    // What the pass-through tile node of one tile and output component reads, and how the view maps
    // onto its level.
    struct SComponentRecord {
        int32_t nFactor = 1;       // the level is this many times smaller than full resolution
        double dXRatio = 1.0;      // level pixels per output pixel, across
        double dYRatio = 1.0;      // and down
        int64_t nMaximum = 0;      // the component's sample range
        int64_t nMinimum = 0;
        int32_t nLevel = 0;        // the chosen level of this component
        SDK::CNode2D* pTileNode = nullptr;
        // The image's top left on this level's grid, in reference units: where the rows start.
        int64_t nOriginX = 0, nOriginY = 0;
        // The end of the component's samples on this level's grid, in reference units.
        int64_t nEndX = 0, nEndY = 0;
    };

    struct STileRecord {
        std::vector<SComponentRecord> vComponents;  // by output position
        CMCTNode* pMCT = nullptr;
        SDK::CNode2D* pColour = nullptr;
        bool bVisible = false;
    };

    class Context : public SDK::CNode2D::Context {
    public:
        std::vector<STileRecord> m_vTiles;  // row-major over the code stream's tile grid
        bool m_bNearest = true;
        QRXViewWindowInfo* m_pWindow = nullptr;
        int32_t m_nFirstColumn = -1, m_nFirstRow = -1;
        int32_t m_nLastColumn = -1, m_nLastRow = -1;
        int32_t m_nTileNrTL = -1, m_nTileNrBR = -1;
        int32_t m_nCurrentTileRow = -1;  // the tile row this context holds a reference on
        int32_t m_nViewLevel = -1;
    };

    class CTileCacheManager;
    class CJob;
    class CReadJob;
    class CReadJobCached;

    CResampler();
    ~CResampler() override;
    CResampler(const CResampler&) = delete;
    CResampler& operator=(const CResampler&) = delete;

    // The level a window needs of one component (0 = lowest resolution): palette-mapped components
    // take the full level; otherwise the smallest level that still has at least the output's
    // resolution, with a 1.2 margin for nearest-neighbour views when configuration code 44 is on.
    static int32_t CalcViewResolution(const CComponent* pComponent, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                                      uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, bool bBilinear);
    // The same for a tile: component 0's level, overridden by each component of a tile whose
    // components differ or that is palette-mapped.
    static int32_t CalcViewResolution(const CTilePartHeader* pTile, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                                      uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, bool bBilinear);

    // Builds the view's node graphs. The view's window record must be stored and its
    // tiles-referenced flag set by the caller, who clears it again when this fails. Values the graph
    // would divide or shift by are checked here: a bad one fails with 87.
    virtual bool Link(uint64_t nKey, CJPC* pCodeStream, CView* pView);
    using SDK::CNodeTiler2D::Link;
    // Adds the chains of one more output component without recomputing visibility.
    virtual bool LinkComponent(uint64_t nKey, CJPC* pCodeStream, CView* pView, uint16_t nComponent,
                               uint16_t nOutputIndex, const IJP2Header* pHeader);
    bool UnLink(uint64_t nKey, uint16_t nCount) override;
    // Releases one tile's requests and unlinks its multi-component and colour nodes.
    virtual bool ReleaseTile(uint32_t nTile, uint64_t nKey);

    // Streamed files: ask for the packets the view needs (0, 44, 106 or the flush's code); withdraw
    // the requests of the view's precincts; refresh the view's block counters.
    virtual int32_t Request(uint64_t nKey);
    virtual bool CancelVisibleRequests(uint64_t nKey);
    virtual void RefreshBlocks(uint64_t nKey);

    // One block of the view's output (in output pixels) for an output position.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    // A buffer in the chosen level's coordinates (image origin at 0, 0), read through the tile rows.
    virtual bool ReadInternal(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent);
    virtual bool ReadInternalMT(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent);

    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;
    int32_t GetTileWidth(uint16_t nComponent) override;
    int32_t GetTileHeight(uint16_t nComponent) override;
    uint32_t GetNumXTiles(int32_t nUnused) override;
    uint32_t GetNumYTiles(int32_t nUnused) override;
    SDK::CNode2D* GetTile(uint32_t nIndex, uint16_t nComponent) override;

    // Quality layers the traversals decode: -1 all, 0 by level ((1 << level) + 2), else the count.
    void SetLayers(int32_t nLayers) { m_nLayers = nLayers; }
    int32_t GetLayers() const { return m_nLayers; }
    CJPC* GetCodeStream() const { return m_pJPC; }
    CView* GetView() const { return m_pView; }
    CTileCacheManager* GetCacheManager() const { return m_pCacheManager.get(); }
    // The context of a key, or null.
    Context* FindContext(uint64_t nKey);

protected:
    // The row read: fills dst's columns from its left edge through the tiles of one tile row.
    // The record of an output component whose grid origin the rows are read in: the first tile's
    // that has a node for it; null when none has.
    static const SComponentRecord* OriginRecord(const Context& context, uint16_t nComponent);
    // The record whose level, ratios and sample range a read of the view takes: the first visible
    // tile's that has a node for the component, else the first visible tile's.
    static const SComponentRecord* ReadRecord(const Context& context, uint16_t nComponent);
    bool ReadTileRow(uint64_t nKey, Context& context, SDK::CBuffer2D& destination, uint16_t nComponent,
                     int64_t& nRemaining, int64_t& nFilled);
    // The window's samples, from the one tile's node or tile row by tile row.
    bool ReadSamples(uint64_t nKey, Context& context, SDK::CBuffer2D& destination, uint16_t nComponent);
    // The tile rows' read, the row ends past the last tile zeroed.
    bool ReadTileRows(uint64_t nKey, Context& context, SDK::CBuffer2D& destination, uint16_t nComponent);
    // A read reaching past the component's last sample column or row: those cells repeat that sample.
    bool ReadPastLastSample(uint64_t nKey, Context& context, const SComponentRecord& origin,
                            SDK::CBuffer2D& destination, uint16_t nComponent);

    // The tile-row counters of the code stream, shared by every view of the file.
    void TakeTileRow(int32_t nRow);
    void ReleaseTileRow(int32_t nRow);

    int32_t m_nLayers = -1;
    CJPC* m_pJPC = nullptr;
    CView* m_pView = nullptr;
    std::unique_ptr<CTileCacheManager> m_pCacheManager;

private:
    bool ReadDirect(uint64_t nKey, Context& context, const SComponentRecord& record, SDK::CBuffer2D& destination,
                    uint16_t nComponent);
    bool ReadResampled(uint64_t nKey, Context& context, const SComponentRecord& record,
                       SDK::CBuffer2D& destination, uint16_t nComponent);
    bool PrepareContext(uint64_t nKey, CJPC* pCodeStream, CView* pView, Context*& pContext);
    bool WantsOverviewCache(const Context& context) const;
    void MarkTileVisibility(Context& context);
    void CreateVisibleResolutions(Context& context, bool bBilinear);
    int32_t ComponentLevel(const Context& context, const CTilePartHeader& tile, const CComponent& component) const;
    // Whether a component's level count and exponents can be shifted by; CheckLinkValues also checks
    // the sub-sampling and records 87 when one fails.
    static bool CheckComponent(const CComponent& component);
    bool CheckLinkValues(const CComponent& component, const CSIZMarker::CComponentInfo& info);
    bool LinkComponentTiles(uint64_t nKey, Context& context, uint16_t nComponent, uint16_t nOutputIndex,
                            const IJP2Header* pHeader);
    bool LinkTileComponent(uint64_t nKey, Context& context, uint16_t nComponent, uint16_t nOutputIndex,
                           CTilePartHeader& tile, const IJP2Header* pHeader, STileRecord& record);
    bool LinkColourNode(uint64_t nKey, Context& context, uint16_t nOutputIndex, CTilePartHeader& tile,
                        const IJP2Header* pHeader, STileRecord& record, SDK::CNode2D*& pTop);
    SDK::CNode2D* BuildComponentChain(uint64_t nKey, Context& context, uint16_t nComponent, uint16_t nOutputIndex,
                                      CTilePartHeader& tile, const IJP2Header* pHeader, STileRecord& record);
    bool CheckFirstVisibleTile(Context& context, uint32_t nOutputs);
    void TraverseVisibleTiles(Context& context, uint64_t nKey, uint32_t nFlags, bool bParse, bool bParsedOnly,
                              int32_t nLayers, bool bStopAtCancel);
};

// One decoded block per visible tile and view band at the view's level, filled by the first read of
// the tile and band and then copied from.
class CResampler::CTileCacheManager {
public:
    static constexpr uint16_t kNoSlot = 0xFFFF;

    CTileCacheManager(CResampler::Context& context, uint32_t nOutputComponents, bool bBilinear);
    virtual ~CTileCacheManager();
    CTileCacheManager(const CTileCacheManager&) = delete;
    CTileCacheManager& operator=(const CTileCacheManager&) = delete;

    // True when the block is cached and its overlap with dst was copied.
    bool ReadFromCache(uint32_t nTile, SDK::CBuffer2D& destination, uint16_t nComponent);
    // Reads the tile's rows of the view at the level into the slot's block, then copies dst's part.
    bool ReadAndCache(uint64_t nKey, uint32_t nTile, SDK::CNode2D& tileNode, uint16_t nComponent,
                      SDK::CBuffer2D& destination);
    void ClearTile(uint32_t nTile);
    // The slot of an output position; kNoSlot for positions outside the view's bands.
    uint16_t GetSlot(uint16_t nComponent) const;

private:
    struct STileEntry {
        std::vector<uint8_t> vCached;  // per slot
        std::vector<SDK::CBuffer2D> vBlocks;
    };

    CResampler::Context& m_Context;
    std::vector<STileEntry> m_vTiles;
    std::vector<uint16_t> m_vSlots;
    bool m_bBilinear;
};

// A read of one tile's columns of a row, run on the tile-row pool. The destination object wraps the
// caller's cells; the job owns the object (not the cells) and holds a read reference on the tile.
class CResampler::CJob : public CThreadPool::CWaitableJob {
public:
    CJob(uint64_t nKey, SDK::CNode2D* pTileNode, SDK::CBuffer2D* pDestination, uint16_t nComponent,
         CTilePartHeader* pTile);
    ~CJob() override;
    CJob(const CJob&) = delete;
    CJob& operator=(const CJob&) = delete;

    bool Execute() override;
    virtual bool ReadTile() = 0;

protected:
    uint64_t m_nKey;
    SDK::CNode2D* m_pTileNode;
    SDK::CBuffer2D* m_pDestination;
    uint16_t m_nComponent;
    CTilePartHeader* m_pTile;
};

class CResampler::CReadJob : public CResampler::CJob {
public:
    using CJob::CJob;
    bool ReadTile() override;
};

class CResampler::CReadJobCached : public CResampler::CJob {
public:
    CReadJobCached(uint64_t nKey, SDK::CNode2D* pTileNode, SDK::CBuffer2D* pDestination, uint16_t nComponent,
                   CTilePartHeader* pTile, CTileCacheManager* pCache, uint32_t nTile);
    bool ReadTile() override;

private:
    CTileCacheManager* m_pCache;
    uint32_t m_nTile;
};

namespace detail {

// Tests only: the next queued row job sleeps 5 ms once again (the process-wide first-job pause).
void ResetFirstTileJobPause();

// Tests only: every pipeline pool (tile rows, components, resolutions) set to nCount workers, or back
// to its start-up size for 0. False when a pool refuses the count.
bool SetPipelinePoolThreads(uint32_t nCount);

}  // namespace detail

}  // namespace QRX::JPC
