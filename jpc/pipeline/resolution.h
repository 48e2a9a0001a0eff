#pragma once

// One resolution level of one tile-component: its rectangle (ISO/IEC 15444-1 B-14), its precinct
// grid (B-16) and code-block size (B-17), and the precinct map of the level.

#include <atomic>
#include <cstdint>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/codestream/precinct_map.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"

namespace QRX::JPC {

class CComponent;

class CResolution : public SDK::CNodeTiler2D {
public:
    static constexpr int64_t kMemoryCharge = 928;

    CResolution(CComponent* pComponent, uint8_t nLevel);
    ~CResolution() override;

    // The tiler's grid is the precinct grid; the resolution serves its precincts itself.
    int32_t GetTileWidth(uint16_t /*nComponent*/) override { return m_nPrecinctWidth; }
    int32_t GetTileHeight(uint16_t /*nComponent*/) override { return m_nPrecinctHeight; }
    uint32_t GetNumXTiles(int32_t /*nUnused*/) override { return m_nPrecinctsWide; }
    uint32_t GetNumYTiles(int32_t /*nUnused*/) override { return m_nPrecinctsHigh; }
    SDK::CNode2D* GetTile(uint32_t /*nIndex*/, uint16_t /*nComponent*/) override { return nullptr; }

    // Reads, writes and the packet writers come with the pipeline; until then they fail.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;
    bool WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent) override;
    virtual bool WritePacketLength();
    virtual bool WritePacketLengths();
    virtual bool CopyPacket();
    virtual bool CopyLayerPackets();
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
    uint64_t GetMemorySize() const;

    // Packet numbers: the first packet of a precinct within the tile (false outside the grid, the
    // number then being the resolution's own), the resolution's own first number, and the level-0
    // per-precinct table of the position-driven orders.
    bool GetPrecinctFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t& nNumber);
    bool CalcFirstPacketNr();
    bool BuildPrecinctPacketNrTable();
    // Above level 0: the number of the precinct whose group (the precincts that share one precinct of
    // the level below) starts with it, i.e. that lower precinct's number plus its L packets.
    bool GetGroupFirstPacketNr(uint32_t nColumn, uint32_t nRow, int32_t& nNumber);

    CComponent* GetComponent() const { return m_pComponent; }
    uint8_t GetLevel() const { return m_nLevel; }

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

private:
    CMutex m_PrecinctTableMutex;
    CComponent* m_pComponent;
    uint8_t m_nLevel;
};

}  // namespace QRX::JPC
