#pragma once

// The main header of a code stream: the segments from SOC to the first SOT, the per-component
// coding styles and quantisations, and everything that records where the tile parts lie.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "jpc/codestream/coding_style_markers.h"
#include "jpc/codestream/header_markers.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/pointer_markers.h"
#include "jpc/codestream/quantisation.h"
#include "jpc/codestream/siz_marker.h"
#include "jpc/codestream/tile_part_markers.h"
#include "runtime/file_stream.h"

namespace QRX::JPC {

// The states of the once-only steps on a shared code stream.
enum EOnceState : uint8_t {
    ONCE_IDLE = 0,
    ONCE_RUNNING = 1,
    ONCE_DONE = 2,
};

class CMainHeader {
public:
    CMainHeader();
    virtual ~CMainHeader();
    CMainHeader(const CMainHeader&) = delete;
    CMainHeader& operator=(const CMainHeader&) = delete;

    // Reads SOC, SIZ and the main header up to the first SOT (on a packet stream: to the end).
    virtual CError Parse(CJPC& codeStream, CIOStream& stream);
    // Writes SOC, SIZ, COD, QCD and COM.
    virtual CError UnParse(CJPC& codeStream, CIOStream& stream);

    CError ParseComments(CJPC& codeStream, CIOStream& stream, std::vector<CCOMMarker>& vComments);

    // The scans that find and read the tile parts after the main header.
    // Once per object: the tile-part offset table from a walk over the SOT segments.
    CError CalcTPOffsets(CJPC& codeStream, CIOStream& stream);
    // The first tile part of one tile, from its recorded offset.
    CError ParseMainSOT(CJPC& codeStream, CIOStream& stream, uint32_t nTile, uint8_t nLevel);
    // Once per object: the first tile part of every tile.
    CError ParseMainSOTs(CJPC& codeStream, CIOStream& stream, uint8_t nLevel);
    // Further tile parts of one tile until the packet (within the tile; all bits set: every packet)
    // is covered.
    CError ParseSOTs_MemoryWise_OneTile(CJPC& codeStream, CIOStream& stream, uint32_t nTile, uint32_t nPacket);

    bool CreateTempStreams(bool bWrite);
    bool RewindTempStreams();
    void DeleteTempStreams();

    int32_t GetComponentX0(uint32_t nComponent) const { return m_SIZ.GetComponentX0(nComponent); }
    int32_t GetComponentX1(uint32_t nComponent) const { return m_SIZ.GetComponentX1(nComponent); }
    int32_t GetComponentY0(uint32_t nComponent) const { return m_SIZ.GetComponentY0(nComponent); }
    int32_t GetComponentY1(uint32_t nComponent) const { return m_SIZ.GetComponentY1(nComponent); }
    int32_t GetComponentWidth(uint32_t nComponent) const { return m_SIZ.GetComponentWidth(nComponent); }
    int32_t GetComponentHeight(uint32_t nComponent) const { return m_SIZ.GetComponentHeight(nComponent); }
    int32_t GetNumXTiles() const { return m_SIZ.GetNumXTiles(); }
    int32_t GetNumYTiles() const { return m_SIZ.GetNumYTiles(); }
    // The image size at a reduction level; false past the last level.
    bool GetResolutionSize(uint32_t nLevel, uint32_t& nWidth, uint32_t& nHeight) const;

    // The packed packet headers of the tile part at a rank in stream order, as file ranges in
    // logical order: its PPM record with the bytes continued in later segments. Empty without PPM.
    const std::vector<SFileRange>* GetPPMRanges(size_t nTilePartRank) const;
    // The rank of a tile part among all tile parts of the code stream in stream order, from the offset
    // of its SOT: the index of its PPM record (PPM records follow the tile parts' order in the stream).
    // All bits set while the offset is not in the table.
    size_t GetTilePartRank(uint64_t nSOTOffset) const;

    std::atomic<bool> m_bValid{false};
    CSOCMarker m_SOC;
    CSIZMarker m_SIZ;
    CCODMarker m_COD;
    CQCDMarker m_QCD;
    CEOCMarker m_EOC;
    std::vector<CRGNMarker> m_vRGN;  // at the component index
    CPOCMarker m_POC;
    std::vector<CTLMMarker> m_vTLM;  // at Ztlm; emptied at the first SOT
    std::vector<CPLMMarker> m_vPLM;  // at Zplm
    std::vector<CPPMMarker> m_vPPM;  // at Zppm
    bool m_bPPM = false;
    CCRGMarker m_CRG;
    CCOMMarker m_COM;  // the comment that UnParse writes
    std::vector<uint64_t> m_vCommentOffsets;
    std::atomic<bool> m_bSOTsOrderNodeWide{false};
    std::atomic<uint8_t> m_nSOTState{ONCE_IDLE};
    // Per tile, the offsets of its tile parts' SOT markers; entry 0 is the tile part with TPsot 0.
    std::vector<std::vector<uint64_t>> m_vTilePartOffsets;
    std::atomic<uint8_t> m_nOffsetState{ONCE_IDLE};
    std::atomic<uint8_t> m_nTileCreationState{ONCE_IDLE};
    // One reader count per tile row, raised while the tiled view reader reads the row.
    std::vector<std::atomic<int32_t>> m_vTileRowList;
    std::vector<std::pair<uint32_t, uint32_t>> m_vLevelSizes;
    std::u16string m_TempDirectory;  // empty when not set
    std::unique_ptr<CFileIOStream> m_pTempStreamI;
    std::unique_ptr<CFileIOStream> m_pTempStreamO;
    std::vector<std::unique_ptr<CFileIOStream>> m_vTempStreamsR;
    std::vector<CCODMarker> m_vComponentCOD;
    std::vector<CQCDMarker> m_vComponentQCD;
    uint64_t m_nFirstSOTOffset = 0;
    bool m_bPacketStream = false;
    // The packed-header ranges of every tile part in stream order, derived from m_vPPM.
    std::vector<std::vector<SFileRange>> m_vPPMRanges;

    // The offset-recording rule of every scan: TPsot 0 makes o its tile's only entry, a later tile
    // part appends o. False for a tile index that is not a tile.
    bool RecordTilePartOffset(const CSOTMarker& sot, uint64_t nOffset);
    // Where the tile part of an SOT segment at nOffset ends: o + Psot, or the stream's size - 2.
    static uint64_t GetTilePartEnd(const CSOTMarker& sot, uint64_t nOffset, CIOStream& stream);
    uint32_t GetNumTiles() const;

private:
    CError InvalidFile(const char16_t* pFormat, CIOStream& stream);
    CError WalkSOTs(CJPC& codeStream, CIOStream& stream);
    // Every tile that holds a sample has a tile part at or after the first SOT; otherwise the file is
    // invalid. A tile without samples has no packet and may have no tile part.
    bool CheckTilePartOffsets() const;
    // A new tile from the first tile part whose SOT code was just read; stored when its slot is free.
    CError StoreNewTile(CJPC& codeStream, CIOStream& stream, const CMarker& code, const CSOTMarker& sot, uint32_t nTiles,
                        uint8_t nLevel, std::vector<CTilePartHeader*>& vTiles, std::vector<CTilePartHeader*>& vLocked);
    // One later tile part of a tile, at the SOT code just read.
    CError ReadLaterTilePart(CJPC& codeStream, CIOStream& stream, const CMarker& code, CTilePartHeader& tile,
                             uint32_t nTile);
    CError ParseMarker(CJPC& codeStream, CIOStream& stream, const CMarker& marker, bool& bSOTMet);
    void StartOffsetTable(CJPC& codeStream);
    void AtFirstSOT(CJPC& codeStream, CIOStream& stream);
    CError ParseCOD(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    CError ParseCOC(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    CError ParseQCD(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    CError ParseQCC(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    CError ParseRGN(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    CError ParseCOM(CJPC& codeStream, CIOStream& stream, const CMarker& marker);
    // Parses a TLM, PLM or PPM segment and stores it at its index.
    template <class TMarker>
    CError ParseIndexed(CJPC& codeStream, CIOStream& stream, const CMarker& marker, std::vector<TMarker>& vList,
                        uint8_t TMarker::*pIndex);
};

}  // namespace QRX::JPC
