#pragma once

// The open JPEG 2000 file: a JP2 box tree with its contiguous code-stream box, or a bare code stream.
// The object is its own code-stream box (and so the code stream), the top-level super box whose
// children are the file's boxes, and a 2-D node over the code-stream tiles; it answers the pipeline's
// questions about the header boxes (palette, mapping, colour, channels).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffers/node_2d.h"
#include "jp2/boxes/codestream_box.h"
#include "jp2/boxes/header_boxes.h"
#include "jp2/boxes/jp2_boxes.h"
#include "jp2/boxes/metadata_boxes.h"
#include "jp2/boxes/top_level_boxes.h"
#include "jp2/geo/gml_boxes.h"
#include "jp2/geo/pcs_box.h"
#include "jpc/pipeline/jp2_header.h"
#include "runtime/uuid.h"
#include "view/metadata_records.h"

namespace QRX::SDK {
class PacketIOStream;
}

namespace QRX::JP2 {

class CFile : public CContiguousCodestreamBox, public CJP2Boxes, public SDK::CNodeTiler2D, public JPC::IJP2Header {
public:
    CFile();
    // Waits for a thread still inside a locked operation, then lets the members go.
    ~CFile() override;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    using JPC::CJPC::GetTile;
    using JPC::CMainHeader::GetNumXTiles;
    using JPC::CMainHeader::GetNumYTiles;
    using SDK::CFileBase::Lock;
    using SDK::CFileBase::TryLock;
    using SDK::CFileBase::Unlock;

    // ---- File base ----------------------------------------------------------------------------
    // Reads the box tree, or the bare code stream when no 'ftyp' box names the JP2 brand, and fills
    // the file information. A write stream is taken as it is and nothing is read.
    CError Open(CIOStream* pStream) override;
    // Frees tiles, pooled and temporary streams, then closes as the base does.
    CError Close() override;
    int32_t GetFileKind() override { return 2; }
    QRXFileInfo* GetFileInfo() override { return &m_FileInfo; }

    // All headers of the file without packet data, rebuilt per call and kept by the file until the
    // next call or the close; null on failure.
    const uint8_t* GetMemImage(uint32_t& nLength) override;
    uint32_t GetBlockCount() override;
    uint32_t GetBlockLength(uint32_t nBlock) override;
    uint8_t* ReadBlock(uint32_t nBlock, uint32_t& nLength) override;
    // A packet that arrived from a remote stream: its precinct takes it in, then every live client
    // hears of it.
    void ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength) override;
    // The file base's write set-up slot: OpenForWrite.
    CError CreateComponents(const QRXFileInfo& info) override { return OpenForWrite(info); }
    int32_t ProcessAssembledBlocks() override { return 0; }
    void PurgeMemory(int32_t nStage, double dFactor) override;
    // The registry's remote-stream maker makes the stream of a remote dataset; null without one.
    CIOStream* CreateStream(const CWideText& name, const CWideText& options, bool bVersion3) override;

    // ---- Code stream --------------------------------------------------------------------------
    // Makes the tiles exist and reads the tile-part positions, for the reader's resolution.
    [[nodiscard]] CError CreateMainTileParts(uint8_t nResolution);
    // The first tile part of tile 0 from the recorded offsets, the tile's reference given back.
    [[nodiscard]] CError ParseFirstTile(CIOStream& stream, uint8_t nLevel);
    // Under the file lock: the packet's length, and a new buffer with its bytes. Packet queries make
    // the tiles exist first.
    uint32_t GetPacketLength(uint32_t nPacket);
    uint8_t* ReadPacket(uint32_t nPacket, int32_t& nLength);
    // The packets of the precinct holding a packet, as global numbers in layer order (a new vector);
    // null when the packet, its precinct or the precinct's list is missing.
    std::vector<int32_t>* GetPrecinctPacketNumbers(uint32_t nPacket);
    // Work for the code stream's own workers.
    bool SubmitJob(CThreadPool::CJob* pJob) { return JPC::CJPC::AddJob(pJob); }

    // ---- Boxes --------------------------------------------------------------------------------
    // The next 'uuid' box after pAfter (null: from the first) with that identifier, or null.
    SDK::CBox* FindUUIDBox(const UUID& id, SDK::CBox* pAfter);
    SDK::CBox* FindXMLBox(SDK::CBox* pAfter);
    // Whether the file holds a GMLJP2 root instance, whether or not the open read the GML boxes.
    bool HasGMLBox();
    // Whether the palette and component-mapping boxes are both there: bands then follow the mapping.
    bool HasPaletteMapping() const;

    // ---- Writing (jp2_file_write_setup.cpp, jp2_file_serialise.cpp) ----------------------------
    // Sets up the main header, the tiles with their resolutions, the boxes and the georeferencing
    // outputs for the image of the record, from the compression parameters; 47 without a write
    // stream, or for tiles whose resolutions would start off the analysis or precinct grid.
    [[nodiscard]] CError OpenForWrite(const QRXFileInfo& info);
    // Builds the georeferencing outputs from the record; the boxes of an earlier call are replaced.
    void SetupGeodataBoxes();
    // Bytes the compression is expected to need; 0 before OpenForWrite.
    uint64_t GetCompressionMemoryEstimate();
    // The boxes and the main header (or the main header alone for a bare code stream).
    [[nodiscard]] CError UnParseHeaders();
    // One line of one component; the last line of the last component assembles the code stream. Goes
    // on after a failed step and reports false at the end.
    bool WriteLine(uint64_t nKey, SDK::CBuffer2D* pLine, uint16_t nComponent) override;

    // ---- Metadata (jp2_file_metadata.cpp) --------------------------------------------------------
    // The setters check what they get and change only the boxes and the record held here; a box tree
    // reaches a file only when written. Refusals are 47 with the calling thread's error text.
    // New copies (the caller frees them), or null with 0 when none is held.
    [[nodiscard]] CError GetStatistics(QRXFileStatistics** ppStatistics);
    [[nodiscard]] CError SetStatistics(const QRXFileStatistics* pStatistics);
    [[nodiscard]] CError SetFileMetaData(const QRXFileMetaData* pMetaData);
    [[nodiscard]] CError GetRPCData(QRXRPCData** ppRpc);
    [[nodiscard]] CError SetRPCData(const QRXRPCData* pRpc);

    // ---- Georeferencing rewrite (jp2_file_georeference_rewrite.cpp) ----------------------------
    // Replaces the georeferencing boxes of the local file that `stream` reads (this file's own stream,
    // or an editor stream over the same file) by boxes for the edit record's registration. The work
    // is done on a private copy that replaces the file by one atomic rename, so a failure or a kill
    // leaves the file as it was; `stream` then reads the new file, and the record takes the new
    // registration. 120 for a bare code stream, a stream without a local file, or a box running to
    // the end that is too long for its length field.
    [[nodiscard]] CError RewriteGeoreferenceBoxes(CIOStream& stream, const QRXEditInfo& edit);
    // Steps of the rewrite, on the stream being written: the box header at nOffset becomes a 'free'
    // box of the same length; the new boxes follow the current end of the stream.
    [[nodiscard]] CError MakeFreeBox(int64_t nOffset, uint64_t nLength, CIOStream& stream);
    [[nodiscard]] CError AppendGeoreferenceBoxes(CIOStream& stream, QRXFileInfo& registration,
                                                 const QRXEditInfo& edit);

    // ---- Node tiler ---------------------------------------------------------------------------
    int32_t GetTileWidth(uint16_t nComponent) override;
    int32_t GetTileHeight(uint16_t nComponent) override;
    uint32_t GetNumXTiles(int32_t nUnused) override;
    uint32_t GetNumYTiles(int32_t nUnused) override;
    SDK::CNode2D* GetTile(uint32_t nIndex, uint16_t nComponent) override;

    // ---- Header boxes for the pipeline --------------------------------------------------------
    uint32_t GetPaletteEntryCount() const override;
    uint32_t GetPaletteColumnCount() const override;
    uint8_t GetPaletteColumnDepth(uint32_t nColumn) const override;
    bool IsPaletteColumnSigned(uint32_t nColumn) const override;
    const uint8_t* GetPaletteEntryBytes(uint32_t nEntry, uint32_t nColumn, uint32_t& nByteCount) const override;
    uint32_t GetComponentMappingCount() const override;
    bool GetComponentMapping(uint32_t nChannel, SComponentMapping& mapping) const override;
    uint8_t GetColourMethod() const override;
    uint32_t GetEnumeratedColourSpace() const override;
    const uint8_t* GetICCProfile(uint32_t& nLength) const override;
    std::shared_ptr<const JPC::CICCConversion> GetICCConversion() const override;
    uint32_t GetChannelDefinitionCount() const override;
    bool GetChannelDefinition(uint32_t nIndex, SChannelDefinition& definition) const override;
    // The mapping's entry count when the palette and mapping boxes are both there, else Csiz.
    uint32_t GetOutputComponentCount() const override;
    uint16_t GetOutputCodeStreamComponent(uint32_t nPosition) const override;

    // The subsystem's start-up and shutdown hooks; nothing to do for this file type.
    static void StaticInit() {}
    static void StaticShutdown() {}
    // Readers hint at how much they read; this file type keeps no hint.
    static void PurgeHint(int32_t /*nCount*/) {}

    // The first colour specification with the enumerated method, or null.
    const CHeaderBox::CColorSpecificationBox* FindEnumeratedColour() const;
    const std::vector<uint16_t>& GetBandComponents() const { return m_BandComponents; }

    CSignatureBox m_SignatureBox;
    CFileTypeBox m_FileTypeBox;
    CHeaderBox m_HeaderBox;
    CIntellectualPropertyBox m_IPRBox;
    CGMLGeoLocationBox m_GMLGeoLocationBox;
    CPCSBox m_GeoJP2Box;
    CGMLJP2Georef m_GMLJP2Georef;
    CNitfMetadataBox m_NitfBox;
    std::vector<uint16_t> m_BandComponents;
    CFileMetaDataBox m_FileMetaDataBox;
    CClientStatisticsJP2Box m_StatisticsBox;
    CRPCDataBox m_RPCBox;

    // Compression parameters of the writer, at their defaults.
    uint32_t m_Profile = 0;
    uint8_t m_Levels = 0;
    uint16_t m_Layers = 0;
    uint32_t m_PrecinctWidth = 0;
    uint32_t m_PrecinctHeight = 0;
    uint32_t m_TileWidth = 0;
    uint32_t m_TileHeight = 0;
    uint8_t m_IncludeSOP = 0;
    uint8_t m_IncludeEPH = 1;
    uint8_t m_CodestreamOnly = 0;
    uint32_t m_Progression = 2;
    // Told the progress, above 95 and below 100 %, each time the final assembly has copied a layer
    // (an LRCP tile) or a resolution (the other orders, and profile 4's tile parts).
    std::function<void(double)> m_fnAssemblyProgress;

protected:
    // The final assembly of the code stream from the temporary streams, which WriteLine runs after the
    // last line; true when every step succeeded.
    [[nodiscard]] bool Serialise();

private:
    // Open, after the box tree or code stream was read.
    [[nodiscard]] CError ReadBoxTreeOrCodeStream(CIOStream& stream);
    // Fills the information record from the main header and the header boxes; 87 for a mapping that
    // names components or palette columns that do not exist.
    [[nodiscard]] CError FillFileInfo(CIOStream& stream);
    [[nodiscard]] CError FillBands();
    void FillColourSpace();
    void ReadNitfBox(CIOStream& stream);
    void ReadGeoreferencing(CIOStream& stream);
    bool ReadWorldFile(CIOStream& stream);
    bool ReadGML(CIOStream& stream);
    bool ReadGeoJP2(CIOStream& stream);
    void ApplyResolutionFallback();
    [[nodiscard]] CError MakeDefaultTransformsAtOpen();
    // The tiles exist and their tile parts are located; false when they cannot be.
    bool EnsureTileParts();
    void QueryServer(SDK::PacketIOStream& stream);
    // A received packet's bytes into its precinct (created when missing); nothing for a packet that
    // cannot be located.
    void DeliverToPrecinct(uint32_t nPacket, const void* pData, uint32_t nLength);
    void CountOpenFile(bool bOpen);
    // Header image pieces.
    [[nodiscard]] bool AppendBox(CIOStream& stream, const SDK::CBox& box, std::vector<uint8_t>& image);
    [[nodiscard]] bool AppendCodeStreamHeaders(CIOStream& stream, std::vector<uint8_t>& image);
    [[nodiscard]] bool AppendTileHeaders(CIOStream& stream, std::vector<uint8_t>& image);

    // Write set-up and serialisation steps.
    void SetUpMainHeader(const QRXFileInfo& info);
    void SetUpPrecinctsAndCodeBlocks(uint32_t nPrecinctWidth, uint32_t nPrecinctHeight);
    void SetUpQuantisation();
    [[nodiscard]] CError ChooseLevels();
    bool LevelsFitTile(uint32_t nLevels) const;
    bool ResolutionsOnGrid() const;
    [[nodiscard]] CError SetUpTiles();
    void SetUpResolutionValues(JPC::CTilePartHeader& tile, int32_t& nPacketIndex);
    void SetUpBoxes();
    struct STilePartPlan;
    [[nodiscard]] bool PlanTileParts(std::vector<STilePartPlan>& vPlan);
    template <class TStep, class TPrecinctStep>
    bool WalkPlannedPart(JPC::CTilePartHeader& tile, const STilePartPlan& plan, TStep layerStep,
                         TPrecinctStep precinctStep);
    [[nodiscard]] bool WriteTLMMarkers(CIOStream& output, const std::vector<STilePartPlan>& vPlan,
                                       std::vector<uint64_t>& vEntryOffsets);
    [[nodiscard]] bool WriteTileParts(CIOStream& output, const std::vector<STilePartPlan>& vPlan,
                                      const std::vector<uint64_t>& vTLMEntries);

    std::vector<uint8_t> m_HeaderImage;
    bool m_bCounted = false;
    // The ICC profile's conversion, made on first need and dropped at close.
    mutable std::mutex m_ICCConversionLock;
    mutable std::shared_ptr<const JPC::CICCConversion> m_pICCConversion;
    // The georeferencing boxes the last SetupGeodataBoxes appended to the other children.
    std::vector<SDK::CBox*> m_vGeodataChildren;
};

}  // namespace QRX::JP2

namespace QRX::detail {

// The purge's order of tile rows: from the two ends of the grid inwards, the side with more rows left
// first and the upper one on a tie; the current row comes last and is reached from both sides.
class CPurgeRowWalk {
public:
    CPurgeRowWalk(int64_t nCurrentRow, int64_t nRows) : m_nCurrentRow(nCurrentRow), m_nUp(nCurrentRow), m_nDown(nRows - nCurrentRow - 1) {}
    // The next row; false once both sides are done.
    bool Next(int64_t& nRow);

private:
    int64_t m_nCurrentRow;
    int64_t m_nUp;    // rows left on the upper side
    int64_t m_nDown;  // rows left on the lower side
};

}  // namespace QRX::detail
