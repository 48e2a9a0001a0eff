#pragma once

// One resolution level of one tile-component: its rectangle (ISO/IEC 15444-1 B-14), its precinct
// grid (B-16) and code-block size (B-17), and the precinct map of the level.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/codestream/precinct_map.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"

namespace QRX {
class CIOStream;
}

namespace QRX::SDK {
struct CSpinRWLockImpl;
}

namespace QRX::JPC {

class CComponent;
class CJPC;
class CPLTMarker;
class CPrecinct;
class CSubBand;
class CTilePartHeaderBase;

namespace detail {
template <class T>
class CRowSynthesis;
class CAnalysisRows;
}

// What a precinct traversal does to each precinct it visits (the bits combine).
enum ETraversal : uint32_t {
    TRAVERSE_CREATE = 1,   // create missing precincts (else only existing ones are visited)
    TRAVERSE_PREPARE = 2,  // keep a reference for the view and store its layers in the precinct
    TRAVERSE_UNLINK = 4,   // unlink the precinct (and afterwards the resolution) for the view
    TRAVERSE_COUNT = 8,    // count the packets and those already present
    TRAVERSE_REQUEST = 16, // streamed input: request the packets
    TRAVERSE_CANCEL = 32,  // streamed input: cancel the requests of a precinct only this view holds
};

class CResolution : public SDK::CNodeTiler2D {
public:
    static constexpr int64_t kMemoryCharge = 928;
    // Sub-band lines that meet at least this many precinct columns are read by pool jobs, unless the
    // code stream says otherwise.
    static constexpr uint16_t kDefaultPrecinctThreads = 8;

    // One view's state: the layers it decodes and the row-by-row synthesis of the level per cell type.
    class Context : public SDK::CNode2D::Context {
    public:
        Context();
        ~Context() override;
        // The synthesis for the cell type, made on first use over the level's rectangle.
        template <class T>
        detail::CRowSynthesis<T>* GetSynthesis(CResolution& resolution, uint64_t nKey);

        int32_t m_nLayers = -1;  // -1: all
        // The writer's input rows of a level above 0, from its first line to its last.
        std::unique_ptr<detail::CAnalysisRows> m_pAnalysisRows;

    private:
        std::unique_ptr<detail::CRowSynthesis<int16_t>> m_pSynthesis16;
        std::unique_ptr<detail::CRowSynthesis<int32_t>> m_pSynthesis32;
        std::unique_ptr<detail::CRowSynthesis<int64_t>> m_pSynthesis64;
        std::unique_ptr<detail::CRowSynthesis<float>> m_pSynthesisFloat;
    };

    // Reads one sub-band line of one precinct on the resolution pool; holds one precinct reference,
    // which it drops when done.
    class CReadJob : public CThreadPool::CWaitableJob {
    public:
        CReadJob(uint64_t nKey, CPrecinct* pPrecinct, SDK::CBuffer2D* pLine, uint16_t nBand);
        ~CReadJob() override;
        bool Execute() override;
        // Why the read failed (set by Execute).
        const CError& GetError() const { return m_Error; }

    private:
        CError m_Error;
        uint64_t m_nKey;
        CPrecinct* m_pPrecinct;
        SDK::CBuffer2D* m_pLine;
        uint16_t m_nBand;
    };

    CResolution(CComponent* pComponent, uint8_t nLevel);
    ~CResolution() override;

    // Drops this view's context, then the one of the level below.
    bool UnLink(uint64_t nKey, uint16_t nCount) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;
    Context* GetResolutionContext(uint64_t nKey);
    // One line of sub-band nBand (0 LL, 1 HL, 2 LH, 3 HH) in the band's own coordinates. True also
    // when there is nothing to read.
    bool ReadSubBandLineMT(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nBand);

    // The process-wide pool of the parallel sub-band line reads.
    static void InitThreadPool();
    static void FreeThreadPool();
    static CThreadPool* GetThreadPool();

    // The tiler's grid is the precinct grid; the resolution serves its precincts itself.
    int32_t GetTileWidth(uint16_t /*nComponent*/) override { return m_nPrecinctWidth; }
    int32_t GetTileHeight(uint16_t /*nComponent*/) override { return m_nPrecinctHeight; }
    uint32_t GetNumXTiles(int32_t /*nUnused*/) override { return m_nPrecinctsWide; }
    uint32_t GetNumYTiles(int32_t /*nUnused*/) override { return m_nPrecinctsHigh; }
    SDK::CNode2D* GetTile(uint32_t /*nIndex*/, uint16_t /*nComponent*/) override { return nullptr; }

    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;

    // ---- Compression (resolution_write.cpp) ----
    // One line of the level, in absolute coordinates and covering the level's columns, CELL_INT16 or
    // CELL_INT32; lines come once each from y0 to y1 - 1. A level above 0 analyses row pairs and hands
    // the low-pass line to the level below; every level codes its code blocks strip by strip and
    // writes a precinct row's packets to its temporary stream once the row is complete.
    bool WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent) override;
    // Above level 0: keeps the line (extended by two columns each side) and analyses the row pairs
    // it completes.
    bool StoreAnalysisRow(uint64_t nKey, SDK::CBuffer2D* pLine);
    // The forward transform of rows d (even) and d + 1 into the four band lines.
    bool SD_2D(uint64_t nKey, int32_t x0, int32_t x1, int32_t d, SDK::CellType eCellType);
    // One line of band 0 to 3 (band coordinates) whose cells lie in the band's strip; band 0 above
    // level 0 goes to the level below instead.
    bool WriteBandLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nBand);

    // The final assembly: packet lengths of layer l (all precincts, or precinct p) into PLT marker
    // segments of the output, starting a new tile part after the 256th segment of one; true at once
    // without a length stream.
    virtual bool WritePacketLength(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart,
                                   CPLTMarker& plt, uint32_t& nLastLength, int64_t& nTilePartStart,
                                   uint32_t& nPLTLength, uint16_t nLayer, uint32_t nPrecinct);
    virtual bool WritePacketLengths(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart,
                                    CPLTMarker& plt, uint32_t& nLastLength, int64_t& nTilePartStart,
                                    uint32_t& nPLTLength, uint16_t nLayer);
    // Copies the packet of precinct p and layer l (or of every precinct) from the level's temporary
    // stream to the output; true at once when a temporary stream is missing.
    virtual bool CopyPacket(CJPC& codeStream, CIOStream& output, uint32_t nPrecinct, uint16_t nLayer);
    virtual bool CopyLayerPackets(CIOStream& output, uint16_t nLayer);
    virtual bool AddJob(CThreadPool::CJob* pJob);

    // Resolution r - 1 of the component, created when missing; null at level 0.
    CResolution* GetLowerResolution();
    // The edges of precinct column or row c, clipped to the resolution.
    int32_t GetPrecinctX0(uint32_t nColumn) const;
    int32_t GetPrecinctX1(uint32_t nColumn) const;
    int32_t GetPrecinctY0(uint32_t nRow) const;
    int32_t GetPrecinctY1(uint32_t nRow) const;
    // The edges of a precinct's share of a band, in band coordinates.
    int32_t GetSubBandPrecinctX0(uint32_t nColumn, uint32_t nRow, uint32_t nBand) const;
    int32_t GetSubBandPrecinctX1(uint32_t nColumn, uint32_t nRow, uint32_t nBand) const;
    int32_t GetSubBandPrecinctY0(uint32_t nColumn, uint32_t nRow, uint32_t nBand) const;
    int32_t GetSubBandPrecinctY1(uint32_t nColumn, uint32_t nRow, uint32_t nBand) const;
    // 928, the precincts' estimate and the rows the views' syntheses of this level hold.
    uint64_t GetMemorySize() const;

    // Memory purges; they never wait: a purge already running makes them answer 0 or false at once.
    // ClearPrecincts: 0 a precinct is in use (or busy), 1 cleared, 2 nothing to clear.
    int32_t ClearPrecincts();
    bool PurgeUnusedPrecincts();
    bool PurgeLRUPrecincts();
    bool CreatePackets();
    // Held by a running purge.
    SDK::CSpinRWLockImpl& GetPurgeLock() { return *m_pPurgeLock; }

    // The precincts a view rectangle touches (inclusive bounds in this level's HH band, relative to
    // the band's origin), visited with the traversal flags (ETraversal); false without a component.
    bool TraversePrecincts(uint64_t nKey, uint32_t nFlags, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                           uint32_t& nPackets, uint32_t& nPresent, int32_t nLayers);
    bool TraversePrecinct(uint64_t nKey, uint32_t nFlags, uint32_t nColumn, uint32_t nRow, int32_t nTileFirstPacket,
                          uint32_t& nPackets, uint32_t& nPresent, int32_t nLayers);

    // Packet numbers: the first packet of a precinct within the tile (false outside the grid, the
    // number then being the resolution's own), the resolution's own first number, and the level-0
    // per-precinct table of the position-driven orders.
    bool GetPrecinctFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t& nNumber);
    bool CalcFirstPacketNr();
    bool BuildPrecinctPacketNrTable();
    // Above level 0: the number of the precinct whose group (the precincts that share one precinct of
    // the level below) starts with it, i.e. that lower precinct's number plus its L packets.
    bool GetGroupFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t& nNumber);
    // Above level 0: the number that difference tables give a precinct, the group's first number plus
    // the offsets of the column and the row within their groups; false where an entry is missing.
    bool GetTableFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t nColumnStatus,
                               const std::vector<std::vector<int32_t>>& vColumns, int32_t nRowStatus,
                               const std::vector<std::vector<int32_t>>& vRows, int32_t& nNumber);

    CComponent* GetComponent() const { return m_pComponent; }
    uint8_t GetLevel() const { return m_nLevel; }

    // Bytes held by the row syntheses of every view's context; shared with them, since the contexts
    // outlive this object's own members when it is destroyed.
    std::shared_ptr<std::atomic<int64_t>> m_pSynthesisBytes = std::make_shared<std::atomic<int64_t>>(0);
    int16_t m_nQualityFactor = 1;
    int32_t m_nMinValue = 0;
    int32_t m_nMaxValue = 0;
    CPrecinctMap m_PrecinctMap;
    int32_t m_nFirstPacketIndex = 0;
    // -1 not computed, -2 being computed by another thread, else the number.
    std::atomic<int32_t> m_nFirstPacketNr{-1};
    // The PCRL/CPRL difference tables; their status (EDifferenceTableStatus) is published with a
    // release store once a table is complete.
    std::vector<std::vector<int32_t>> m_vColumnOffsets;
    std::vector<std::vector<int32_t>> m_vRowOffsets;
    std::atomic<int32_t> m_nColumnOffsetsStatus{-1};
    std::atomic<int32_t> m_nRowOffsetsStatus{-1};
    std::vector<std::vector<int32_t>> m_vPrecinctFirstPacketNrs;
    std::atomic<uint8_t> m_bPrecinctTableBuilt{0};
    int32_t m_nCodeBlockWidth = 0;
    int32_t m_nCodeBlockHeight = 0;
    int32_t m_nPrecinctWidth = 0;   // PW = 2^PPx
    int32_t m_nPrecinctHeight = 0;  // PH = 2^PPy
    uint32_t m_nPrecinctsWide = 0;
    uint32_t m_nPrecinctsHigh = 0;
    uint32_t m_nPrecincts = 0;
    int32_t m_nScale = 0;           // 2^(NL - r)
    int32_t m_nXScale = 0;          // scale x XRsiz
    int32_t m_nYScale = 0;
    int32_t m_nGridPrecinctWidth = 0;   // on the reference grid
    int32_t m_nGridPrecinctHeight = 0;
    uint8_t m_bXOffGrid = 0;
    uint8_t m_bYOffGrid = 0;
    int32_t m_nPrecinctX0 = 0;
    int32_t m_nPrecinctY0 = 0;
    // The writer's band buffers, indexed by band: above level 0 the LL line and the HL, LH and HH
    // strips one code block high; at level 0 the LL strip alone.
    SDK::CBuffer2D m_BandBuffers[4];

private:
    // The precinct edges of a band, for the band-line plan.
    struct SBandEdges;
    bool ReadLowerResolutionLine(uint64_t nKey, SDK::CBuffer2D& line);
    bool ReadPrecinctLine(uint64_t nKey, SDK::CBuffer2D& line, uint16_t nBand);
    // One row of the level (the row buffer's absolute columns and row), by the cell type.
    bool ReadLevelRow(uint64_t nKey, Context& context, SDK::CBuffer2D& row);
    template <class T>
    bool SynthesizeLevelRow(uint64_t nKey, Context& context, SDK::CBuffer2D& row);
    void CountPackets(CPrecinct& precinct, int32_t nTileFirstPacket, uint32_t& nPackets, uint32_t& nPresent);
    // Compression helpers (resolution_write.cpp).
    bool CheckWriteGeometry() const;
    bool AllocateBandBuffers(SDK::CellType eCellType);
    void FreeBandBuffers();
    template <class T>
    bool AnalyseRowPair(detail::CAnalysisRows& rows, int32_t d);
    bool EncodeCodeBlockRow(uint64_t nKey, CSubBand& subBand, int32_t nRow, SDK::CellType eCellType);
    bool WritePrecinctRowPackets(uint32_t nRow);
    bool WritePacketLengthEntries(CJPC& codeStream, CIOStream& output, CTilePartHeaderBase& tilePart, CPLTMarker& plt,
                                  uint32_t& nLastLength, int64_t& nTilePartStart, uint32_t& nPLTLength,
                                  uint64_t nFirstEntry, uint32_t nCount);

    std::unique_ptr<SDK::CSpinRWLockImpl> m_pPurgeLock;
    CMutex m_PrecinctTableMutex;
    CComponent* m_pComponent;
    uint8_t m_nLevel;
};

}  // namespace QRX::JPC
