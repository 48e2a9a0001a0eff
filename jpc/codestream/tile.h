#pragma once

// The tile object: the tile's first tile part, the owner of its components and later tile parts, a
// node of the decoding graph over the tile rectangle, and the tile's progression state. Everything
// below it is built on first use and can be dropped again by the memory purges.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/codestream/coding_style_markers.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/quantisation.h"
#include "jpc/codestream/tile_part.h"
#include "runtime/mutex.h"

namespace QRX {
class CThreadPool;
}

namespace QRX::JPC {

class CComponent;

// Where the sequential packet reading stands in the tile.
struct SPacketCursor {
    uint16_t m_nLayer = 0;
    uint8_t m_nResolution = 0;
    uint16_t m_nComponent = 0;
    uint32_t m_nPrecinctX = 0;
    uint32_t m_nPrecinctY = 0;
    int32_t m_nX0 = 0;
    int32_t m_nY0 = 0;
};

// One packet of a tile: its layer, resolution, component and precinct.
struct SPacketPosition {
    uint16_t m_nLayer = 0;
    uint8_t m_nResolution = 0;
    uint16_t m_nComponent = 0;
    uint32_t m_nPrecinctX = 0;
    uint32_t m_nPrecinctY = 0;
};

// Every packet of a tile in the order of the tile's walk, and the number of each packet found by
// its place: m_vNumbers[m_vFirstSlot[component][resolution] + precinct index x L + layer].
struct SPacketPositions {
    std::vector<SPacketPosition> m_vPositions;
    std::vector<std::vector<uint64_t>> m_vFirstSlot;
    std::vector<uint32_t> m_vNumbers;
    uint16_t m_nLayers = 1;

    // The number of a packet, or -1 when the walk never visits it.
    int64_t Find(uint16_t nComponent, uint8_t nResolution, uint32_t nPrecinct, uint16_t nLayer) const;
};

// The kinds of tile part that the stream form of Parse accepts.
enum ETilePartKind : int32_t {
    TILE_PART_FIRST = 1,
    TILE_PART_LATER = 2,
    TILE_PART_SKIP = 3,
};

class CTilePartHeader : public CTilePartHeaderBase, public SDK::CNode2D, public CProgression {
public:
    explicit CTilePartHeader(CJPC* pCodeStream);
    ~CTilePartHeader() override;

    using CTilePartHeaderBase::Parse;
    virtual CError CreateResolutions();
    virtual CError CheckComponentsAlike();
    virtual CError CalcTileRect();
    // A tile part into this tile, its SOT marker code just read; see ETilePartKind. Tile parts of
    // tiles outside [first, last] are skipped. Level: the resolutions to create at once (255: none).
    virtual CError Parse(CJPC& codeStream, CIOStream& stream, int32_t nKind, uint32_t nFirstTile,
                         uint32_t nLastTile, uint8_t nLevel);
    // The first tile part from the tile's offsets, at most once. Waiters on another run take its
    // outcome: success when it parsed the tile, their own run when it failed.
    virtual CError Parse(CJPC& codeStream, uint32_t nTile, const std::vector<uint64_t>& vOffsets);

    // The segment loop of a tile-part header, shared by the first and the later tile parts: COD, COC,
    // QCD, QCC and RGN only in the first, then PLT, POC, PPT, COM up to SOD. The last code read goes
    // to nLastCode.
    CError ParseTilePartSegments(CJPC& codeStream, CIOStream& stream, CTilePartHeaderBase& tilePart,
                                 bool bFirstTilePart, uint32_t& nLastCode);

    // References.
    void WaitForPurge();
    int32_t UnRef();
    int32_t GetRefCount();
    void Ref_OtherTPAccess();
    void UnRef_OtherTPAccess();
    int32_t GetRef_OtherTPAccess();
    // The tiled view reader's own count.
    void RefRead();
    void UnRefRead();
    int32_t GetReadRefCount();

    // Memory purges, in rising cost of rebuilding. Each only tries the locks it needs and, when one is
    // busy or the tile is in use, frees nothing and answers false, so that purging never blocks a
    // reader; what a purge drops is read again on demand.
    // The packet-length lists of the tile's PLT segments (synthesised ones only when forced) and of its
    // later tile parts; false while later tile parts are being read.
    bool FreePLTsLength(bool bForce);
    // Later tile parts from the last one back, down to the one that holds the in-use packet.
    bool ClearTilePartsAndPLTs();
    // The whole tile back to the not-parsed state; false while anybody holds a reference.
    bool ClearMainTilePart();
    bool IsBeingPurged() const { return m_bBeingPurged.load(std::memory_order_acquire) != 0; }

    // Packet numbering and geometry.
    int32_t GetTileFirstPacketNr();
    int32_t GetNumPackets();
    // The packets of resolutions 0 to r of all components; -1 while not parsed, 0 past the levels.
    int32_t GetNumPacketsToLevel(uint8_t nResolution);
    // Fills the packet step list that the precinct first-packet numbers use.
    bool CalcPacketsPerStep();
    // Where a packet (its number within the tile) lies; false leaves the outputs unchanged.
    bool GetPacketLocation(uint32_t nPacket, uint8_t& nResolution, uint16_t& nComponent, uint32_t& nPrecinctX,
                           uint32_t& nPrecinctY, uint16_t& nLayer);
    // Whether the tile's packet numbers come from its list of packet positions: it has progression
    // changes other than one that covers the whole tile from its start.
    bool UsesPacketPositionList() const;
    // That list: the packets in the order of the tile's walk and the inverse, computed once by a
    // counting pass; null when the tile does not use it or the pass failed.
    const SPacketPositions* GetPacketPositions();

    CError Iterate(CTilePartHeader* pTile, CPacketList* pPacketList, bool& bDone) override;
    bool VisitPacket(CComponent* pComponent, CResolution* pResolution, CPrecinct* pPrecinct) override;
    bool SkipPrecinctRow(CComponent* pComponent, CResolution* pResolution) override;
    uint32_t GetCodeBlockWidthExp(uint16_t nComponent, uint8_t nResolution) const;
    uint32_t GetCodeBlockHeightExp(uint16_t nComponent, uint8_t nResolution) const;
    uint32_t GetCodeBlockWidth(uint16_t nComponent, uint8_t nResolution) const;
    uint32_t GetCodeBlockHeight(uint16_t nComponent, uint8_t nResolution) const;
    uint32_t GetPrecinctWidthExp(uint16_t nComponent, uint8_t nResolution) const;
    uint32_t GetPrecinctHeightExp(uint16_t nComponent, uint8_t nResolution) const;
    const std::vector<std::pair<int32_t, int32_t>>& GetResolutionPrecinctCounts();
    int32_t GetTileColumn() const;
    int32_t GetTileRow() const;

    // The 0 -> 1 step of the parse state; false when another run holds it or the tile is parsed.
    bool TryStartParse();
    // A parse that did not build the tile returns the state to 0.
    void EndParse();
    // Whether the tile parts read so far reach the packet (within the tile).
    bool IsPacketCovered(uint32_t nPacket);

    // The packet at a number within the tile: the tile part to try first (its TPsot - 1, -1 for the
    // first), the PLT hint, and the packet number that later tile parts must have been read up to.
    CPacket* GetSequentialPacketHeader(uint32_t nPacket, int16_t& nTilePartHint, uint32_t& nPLTHint, bool bNotify,
                                       uint32_t nRequired);
    // The later tile part with that TPsot, reading further tile parts when it is not there yet.
    CTilePartHeaderBase* GetTilePart(CIOStream& stream, uint8_t nTPsot);
    // The packed packet headers of the tile's PPT segments, walked once every tile part is read.
    void ReadPackedHeaders(CIOStream& stream);
    // Reads the tile parts not read yet of a local file: their headers may bring progression changes
    // that name packets no earlier walk could number. False when that read failed.
    bool ReadRemainingTileParts();

    // The later tile part with that TPsot, or null.
    CTilePartHeaderBase* FindLoadedTilePart(uint8_t nTPsot);
    // Walks from the hinted tile part (its TPsot - 1; -1: the tile's own packets, then the later tile
    // parts from the first) to the one whose packet range holds the packet, and moves the hint there.
    // False when no tile part read so far holds it.
    bool FindTilePart(uint32_t nPacket, int16_t& nTilePartHint);
    // Lets every component make its packet objects. With reset, the tile's packets are numbered again
    // from its first tile part and the later tile parts are dropped, to be read again when needed.
    bool CreatePackets(bool bReset);
    // 0 while not parsed; else the object, its lists and its components.
    uint64_t GetMemorySize();
    // The tile's packet caches, tile-part progress, counts and flags as at construction. The parse
    // state follows the parsed flag, so that a parsed tile is not parsed into a second time;
    // references are kept, since their holders still use the tile.
    void ResetState();
    void DeleteComponentsAndTileParts();
    void ResetCursor();

    CJPC* GetCodeStream() const { return m_pCodeStream; }
    // Whether the header walk of a stream without packet lengths has started and not reached its end:
    // it goes on with the next tile part from the code-block state of the precincts it visited.
    bool IsHeaderWalkOpen() const { return m_bHeaderWalkOpen.load(std::memory_order_acquire) != 0; }
    int32_t GetParseState() const { return m_nParseState.load(std::memory_order_acquire); }
    bool IsComponentsAlike() const { return m_bComponentsAlike != 0; }
    // A purge keeps the component list's length with null entries, so "built" means any entry is set.
    bool HasComponents() const;

    SPacketCursor m_Cursor;
    CCODMarker m_COD;
    CQCDMarker m_QCD;
    std::vector<CRGNMarker> m_vRGN;
    std::vector<std::unique_ptr<CTilePartHeaderBase>> m_TileParts;  // position k: TPsot k + 1
    std::atomic<int16_t> m_nLastTilePartRead{-1};
    std::atomic<uint8_t> m_bAllTilePartsRead{0};
    std::vector<CComponent*> m_vComponents;
    std::vector<int32_t> m_vPacketsToLevel;
    uint32_t m_nRunningPacketCount = 0;
    // Readers of different precincts move it without the tile lock (single-tile streams skip it).
    std::atomic<uint32_t> m_nInUsePacketNr{0};
    std::vector<int32_t> m_vPacketSteps;
    CMutex m_Mutex_TPScan;
    uint8_t m_bVisitPrecisely = 0;
    uint8_t m_bStreamSeekable = 0;
    uint8_t m_bReadHeadersNow = 0;
    CMutex m_Mutex_TP_deleting;

    // The index of the tile's slot in the code stream's tile list; known before the tile is parsed.
    uint32_t m_nSlot = 0;
    // The tile number for logs made without m_Mutex_TP: the slot, which a parse of the SOT never
    // rewrites, unlike the SOT's own copy.
    int32_t LogNumber() const { return static_cast<int32_t>(m_nSlot); }

private:
    CError ParseFromOffset(CJPC& codeStream, uint32_t nTile, const std::vector<uint64_t>& vOffsets);
    CError ParseFirstTilePartSegment(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    CError ParseSOD(CJPC& codeStream, CIOStream& stream, const CMarker& marker, CTilePartHeaderBase& tilePart,
                    bool bFirstTilePart);
    // Builds the components from the tile's coding styles and quantisations.
    CError SetUpComponents(CJPC& codeStream);
    void DeleteComponents();
    // Drops the later tile parts so that they are read again: their packed headers leave the tile's
    // PPT list, the tile-part progress goes back to the start, and the running packet count to the
    // first tile part's own packets.
    void DropLaterTileParts();
    // Applies a parsed COC or QCC to its component, or a COD or QCD to all of them.
    void ApplyCodingStyle(const CCOCMarker* pCOC);
    void ApplyQuantisation(const CQCCMarker* pQCC);
    // The first-packet numbers of the tiles before this one, without recursion.
    int32_t ComputeTileFirstPacketNr();
    int32_t CountPackets();
    // The reference count is 0: raises the being-purged flag, in one step with the test, so that no
    // WaitForPurge can take a reference in between.
    bool TryBeginPurge();
    // Removes the packed headers that a later tile part added to the tile's list.
    void DropPackedHeadersOf(const CTilePartHeaderBase& tilePart);
    // The name of the code stream's stream, for the purge logs.
    const char16_t* StreamName() const;
    // Tries m_Mutex_TP for a purge stage; when it is busy, logs why with the tile, the tile part when
    // the message names it, and the file.
    bool TryLockForPurge(const char* pTrying, const char16_t* pBusy, bool bNamesTilePart);
    // Deletes later tile parts from the last one back; true when any was deleted.
    bool DeleteLaterTilePartsFromTheEnd();
    // The fields that a parse sets, back to the not-parsed state; the tile's identity, rectangle,
    // references and packet-count caches stay.
    void ResetToNotParsed();
    // A component's coding style: its own copy once the tile is set up, else the main header's.
    const CCODMarker* FindCodingStyle(uint16_t nComponent) const;
    // PPx or PPy of a component at a level; 15 without precinct sizes.
    uint32_t PrecinctExponent(uint16_t nComponent, uint8_t nResolution, bool bHeight) const;

    std::atomic<int32_t> m_nParseState{0};
    std::atomic<int32_t> m_nTileFirstPacketNr{-1};
    std::atomic<int32_t> m_nTilePacketCount{-1};
    uint8_t m_bComponentsAlike = 0;
    bool m_bResolutionsPending = false;
    uint8_t m_nLevel = 255;
    std::vector<std::pair<int32_t, int32_t>> m_vPrecinctCounts;
    CMutex m_Mutex_PrecinctCounts;
    int32_t m_nOtherTPAccess = 0;
    CMutex m_Mutex_OtherTPAccess;
    int32_t m_nRefCount = 0;
    CMutex m_Mutex_Ref;
    std::atomic<uint8_t> m_bBeingPurged{0};
    std::atomic<uint8_t> m_bHeaderWalkOpen{0};
    int32_t m_nReadRefCount = 0;
    CMutex m_Mutex_ReadRef;
    // The list of packet positions, computed once (0 idle, 1 running, 2 done).
    std::unique_ptr<SPacketPositions> m_pPacketPositions;
    std::atomic<int32_t> m_nPacketPositionsState{0};
};

// The process-wide pool of 4 threads on which the tiled view reader reads tile rows.
void InitTileThreadPool();
void FreeTileThreadPool();
CThreadPool* GetTileThreadPool();

}  // namespace QRX::JPC
