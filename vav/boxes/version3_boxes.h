#pragma once

// The boxes of a version 3 VAV file: signature, file type, the 'vavh' header super box with its image
// header, bits per component and channel definition, the 'vavc' box with the level records and the
// block table, the intellectual property box, and the generic 'xml ', 'asoc' and 'lbl ' boxes that the
// super box creates for itself.
//
// CVersion3Boxes is the outermost super box of a version 3 file together with its member boxes and
// what they fill while parsing (image header values, fill values and fill lines, edge value, level
// tree, block table position). The VAV file object derives from it, so the box classes are reached as
// QRX::VAV::CFile::CQMFBox and so on. All multi-byte fields are big-endian.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/mutex.h"
#include "vav/boxes/super_box.h"

struct QmfLevel;
namespace QRX {
class CMemoryIOStream;
}
struct QRXFileInfo;

namespace QRX::VAV {

class GeotiffTagBox;

// Box type words.
inline constexpr uint32_t kBoxTypeSignature = 0x76617620;  // 'vav '
inline constexpr uint32_t kBoxTypeFileType = 0x66747970;   // 'ftyp'
inline constexpr uint32_t kBoxTypeHeader = 0x76617668;     // 'vavh'
inline constexpr uint32_t kBoxTypeImageHeader = 0x69686472;  // 'ihdr'
inline constexpr uint32_t kBoxTypeBitsPerComponent = 0x62706363;  // 'bpcc'
inline constexpr uint32_t kBoxTypeChannelDefinition = 0x63646566;  // 'cdef'
inline constexpr uint32_t kBoxTypeIntellectualProperty = 0x76617669;  // 'vavi'
inline constexpr uint32_t kBoxTypeXml = 0x786D6C20;        // 'xml '
inline constexpr uint32_t kBoxTypeAssociation = 0x61736F63;  // 'asoc'
inline constexpr uint32_t kBoxTypeLabel = 0x6C626C20;      // 'lbl '
inline constexpr uint32_t kBoxTypeGeotiff = 0x67746966;    // 'gtif'
inline constexpr uint32_t kBrandVav3 = 0x56415633;         // 'VAV3'
inline constexpr uint32_t kVavSignatureWord = 0x0A0D870A;

// The depth of a component and whether it is signed, stored as one byte (255: the depths vary).
class CComponentDepthType {
public:
    CComponentDepthType() = default;
    CComponentDepthType(uint8_t nDepth, bool bSigned) : m_nDepth(nDepth), m_bSigned(bSigned) {}
    virtual ~CComponentDepthType() = default;
    CComponentDepthType(const CComponentDepthType&) = default;
    CComponentDepthType& operator=(const CComponentDepthType&) = default;

    // One depth byte; the stream's error when the read fails.
    virtual CError Parse(CIOStream& stream);
    // 47 for a depth the byte cannot hold, else the stream's error.
    virtual CError UnParse(CIOStream& stream);

    uint8_t m_nDepth = 0;
    bool m_bSigned = false;
};

class CVersion3Boxes : public CSuperBox {
public:
    class CSignatureBox;
    class CFileTypeBox;
    class CHeaderBox;
    class CQMFBox;
    class CIntellectualPropertyBox;
    class CXMLBox;
    class CAssociationBox;
    class CLabelBox;
    // The metadata and statistics boxes (vav/boxes/metadata_boxes.h).
    class CClientStatisticsVAVBox;
    class CClientStatisticsV2VAVBox;
    class CAutoFilledBox;
    class CFileMetaDataBox;
    class CRPCDataBox;

    // Registers the members in file order 'vav ', 'ftyp', 'vavh', 'gtif', 'vavc', 'vavi' and chains
    // their ordering lists; the metadata boxes 'autf', 'meta', 'csta', 'cst2' and 'rpcd' follow in any
    // order. The outermost box writes no header of its own.
    CVersion3Boxes();
    ~CVersion3Boxes() override;

    CSignatureBox& GetSignatureBox() { return *m_pSignatureBox; }
    CFileTypeBox& GetFileTypeBox() { return *m_pFileTypeBox; }
    CHeaderBox& GetHeaderBox() { return *m_pHeaderBox; }
    CQMFBox& GetQMFBox() { return *m_pQMFBox; }
    CIntellectualPropertyBox& GetIntellectualPropertyBox() { return *m_pIntellectualPropertyBox; }
    GeotiffTagBox& GetGeotiffBox() { return *m_pGeotiffBox; }
    CAutoFilledBox& GetAutoFilledBox() { return *m_pAutoFilledBox; }
    CFileMetaDataBox& GetFileMetaDataBox() { return *m_pFileMetaDataBox; }
    CClientStatisticsVAVBox& GetStatisticsBox() { return *m_pStatisticsBox; }
    CClientStatisticsV2VAVBox& GetStatisticsV2Box() { return *m_pStatisticsV2Box; }
    CRPCDataBox& GetRPCDataBox() { return *m_pRPCDataBox; }

    // The level tree the 'vavc' parse built (owned here until taken), or null.
    QmfLevel* GetLevelTree() const { return m_pLevelTree; }
    // Hands the tree over to the caller, who then frees it.
    QmfLevel* TakeLevelTree();
    // Moves the tree's file information into the file object's record, and points the tree at that
    // record, so that a header claiming many bands keeps their information (names and all) once. The
    // tree no longer owns it: freeing or handing over the tree lets go of the borrowed record.
    void ShareFileInfo(QRXFileInfo& fileInfo);
    // Lends the boxes a compressor's tree, which stays the compressor's: freeing the boxes' tree only
    // lets go of an attached one.
    void AttachLevelTree(QmfLevel* pRoot);
    void DetachLevelTree();
    // The per-band background values a writer puts into the image header; readers turn them into fill
    // lines.
    std::vector<float>& FillValuesForWriting() { return m_FillValues; }
    // The position of the table length field of 'vavc'; the plain entries start 5 bytes further on.
    int64_t GetBlockTablePos() const { return m_nBlockTablePos; }
    uint16_t GetEdgeValue() const { return m_nEdgeValue; }
    // The writers' overlap: the tiled compressor stores no edge lines and sets 0.
    void SetEdgeValue(uint16_t nValue) { m_nEdgeValue = nValue; }
    const std::vector<float>& GetFillValues() const { return m_FillValues; }
    // Four one-row lines per band (row stride 0): the shared zero cells of a version 3 file. Made on
    // first use, once per fill value, since a header may claim many bands with as many fill values;
    // null for a band outside or when they cannot be made.
    SDK::CBuffer2D* GetFillLine(uint32_t nBand, uint32_t nSubBand);

    // The header copy of a version 3 file: the signature, file type, 'vavh' and 'gtif' boxes written
    // into a memory stream named "MEMORY", followed by the header part of 'vavc' (its header image, with
    // the image's length). It becomes the level tree's header copy. Needs a level tree; 46 when memory
    // runs out.
    CError BuildHeaderCopy(SDK::CFileBase* pFile);
    // The same bytes straight into a file's kept header image, without the tree's copy; the tree's
    // header length becomes theirs.
    CError BuildHeaderImage(SDK::CFileBase* pFile, std::vector<uint8_t>& image);

    // Local files ask for both; a streamed one for neither.
    bool m_bReadBlockTable = true;
    bool m_bKeepHeaderImage = true;

protected:
    void FreeLevelTree();
    // Writes the header copy into a new memory stream; its length is where the stream stands.
    CError WriteHeaderCopy(SDK::CFileBase* pFile, CMemoryIOStream& stream);

    QmfLevel* m_pLevelTree = nullptr;
    bool m_bLevelTreeAttached = false;
    // The file object's record that the tree's pFileInfo points at, when it does.
    QRXFileInfo* m_pSharedFileInfo = nullptr;
    int64_t m_nBlockTablePos = 0;
    uint16_t m_nEdgeValue = 0;
    std::vector<float> m_FillValues;
    // The four lines of one fill value: their cells and the buffers that wrap them.
    struct SFillLines {
        std::vector<uint8_t> cells;
        std::array<SDK::CBuffer2D, 4> lines;
    };
    uint32_t m_nFillLineWidth = 0;
    SDK::CellType m_eFillCellType = SDK::CELL_INT16;
    std::vector<std::atomic<SFillLines*>> m_FillLinesOfBand;  // null until the band's are made
    std::map<std::array<int32_t, 4>, std::unique_ptr<SFillLines>> m_FillLines;  // by their values
    CMutex m_FillLinesLock;  // held while lines are made
    // The lines of a fill value, found or made under m_FillLinesLock; null when memory runs out.
    SFillLines* MakeFillLines(float fFillValue);

private:
    // Members are built on the heap so that the nested classes need not be complete here.
    CSignatureBox* m_pSignatureBox;
    CFileTypeBox* m_pFileTypeBox;
    CHeaderBox* m_pHeaderBox;
    CQMFBox* m_pQMFBox;
    CIntellectualPropertyBox* m_pIntellectualPropertyBox;
    GeotiffTagBox* m_pGeotiffBox;
    CAutoFilledBox* m_pAutoFilledBox;
    CFileMetaDataBox* m_pFileMetaDataBox;
    CClientStatisticsVAVBox* m_pStatisticsBox;
    CClientStatisticsV2VAVBox* m_pStatisticsV2Box;
    CRPCDataBox* m_pRPCDataBox;
};

class CVersion3Boxes::CSignatureBox : public SDK::CBox {
public:
    CSignatureBox();
    void UpdateLength() override { m_nBoxLength = 16; }
    // 87 unless the first word is the signature; the version is read but not compared.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    uint32_t m_nSignature = kVavSignatureWord;
    uint32_t m_nVersion = 3;
};

class CVersion3Boxes::CFileTypeBox : public SDK::CBox {
public:
    CFileTypeBox();
    void UpdateLength() override { m_nBoxLength = 16 + 4 * uint64_t(m_Compatibility.size()); }
    // Present when the brand or an entry is 'vav '; 87 without entries.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    uint32_t m_nBrand = kBoxTypeSignature;
    uint32_t m_nMinorVersion = 3;
    std::vector<uint32_t> m_Compatibility;
};

class CVersion3Boxes::CHeaderBox : public CSuperBox {
public:
    class CImageHeaderBox;
    class CBitsPerComponentBox;
    class CChannelDefinitionBox;

    explicit CHeaderBox(CVersion3Boxes& owner);
    ~CHeaderBox() override;

    CImageHeaderBox& GetImageHeader() { return *m_pImageHeader; }
    CBitsPerComponentBox& GetBitsPerComponent() { return *m_pBitsPerComponent; }
    CChannelDefinitionBox& GetChannelDefinition() { return *m_pChannelDefinition; }

private:
    CImageHeaderBox* m_pImageHeader;
    CBitsPerComponentBox* m_pBitsPerComponent;
    CChannelDefinitionBox* m_pChannelDefinition;
};

class CVersion3Boxes::CHeaderBox::CImageHeaderBox : public SDK::CBox, public CComponentDepthType {
public:
    explicit CImageHeaderBox(CVersion3Boxes& owner);
    // Reads the fields, the edge value and the fill values into the owner (the fill lines are made on
    // first use).
    // A version byte of 0 ends the parse at once, successfully, with the box not present; content
    // shorter than 27 + 4N bytes gives 87. Only for VAV files (success and nothing read otherwise).
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // From the file information and the level tree (VAV files only).
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    using CComponentDepthType::Parse;    // the depth byte on its own
    using CComponentDepthType::UnParse;

    uint8_t m_nVersion = 1;
    uint8_t m_nFlagByte = 0;
    uint8_t m_nColourSpace = 0;
    uint32_t m_nHeight = 0;
    uint32_t m_nWidth = 0;
    uint16_t m_nComponents = 0;
    uint8_t m_nLevels = 0;
    uint8_t m_nFormatByte = 0;
    uint16_t m_nBlockWidth = 0;
    uint16_t m_nBlockHeight = 0;
    uint16_t m_nCompressionRate = 0;
    uint8_t m_nReserved23 = 0;
    uint8_t m_nSampleDepth = 0;

    // The four fill-line values of a fill value: v, L(H(v)), H(L(v)), H(H(v)) in single precision.
    static std::array<int32_t, 4> FillLineValues(float fFillValue);

private:
    CVersion3Boxes& m_Owner;
};

class CVersion3Boxes::CHeaderBox::CBitsPerComponentBox : public SDK::CBox {
public:
    explicit CBitsPerComponentBox(CVersion3Boxes& owner);
    void UpdateLength() override { m_nBoxLength = 8 + uint64_t(m_Depths.size()); }
    // One depth byte per component of the image header; 120 for a file that is not VAV.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    std::vector<CComponentDepthType> m_Depths;

private:
    CVersion3Boxes& m_Owner;
};

class CVersion3Boxes::CHeaderBox::CChannelDefinitionBox : public SDK::CBox {
public:
    struct SEntry {
        int32_t nChannel;
        int32_t nType;
        int32_t nAssociation;
    };

    CChannelDefinitionBox();
    void UpdateLength() override { m_nBoxLength = 8 + 2 + 6 * uint64_t(m_Entries.size()); }
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // The first entry of the channel (compared as 16-bit), or null.
    const SEntry* FindChannel(uint32_t nChannel) const;

    uint16_t m_nCount = 0;
    std::vector<SEntry> m_Entries;
};

class CVersion3Boxes::CQMFBox : public SDK::CBox {
public:
    explicit CQMFBox(CVersion3Boxes& owner);
    ~CQMFBox() override;
    CQMFBox(const CQMFBox&) = delete;
    CQMFBox& operator=(const CQMFBox&) = delete;

    // Builds the level tree into the owner (see the source for the steps). 87 for content that cannot
    // link a tree, 48 for a file that is not VAV.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Writes the 16-byte header with length 2^32 (corrected later by SetLength), the level records and
    // a plain table header; 48 for a file that is not VAV.
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Stores the length and writes it into the XLBox field, keeping the stream position.
    CError SetLength(uint64_t nLength, CIOStream& stream);
    // Writes the header image with its length in bytes 8 to 15; the stream's error is the result.
    CError WriteHeaderImage(SDK::CFileBase* pFile, CIOStream& stream);

    const uint8_t* GetHeaderImage() const { return m_HeaderImage.data(); }
    uint64_t GetHeaderImageLength() const { return m_HeaderImage.size(); }

private:
    CError ReadBlockTable(CIOStream& stream, QmfLevel* pRoot);
    CError BuildFileInfo(SDK::CFileBase* pFile, CIOStream& stream, QmfLevel* pTop);

    CVersion3Boxes& m_Owner;
    std::vector<uint8_t> m_HeaderImage;
};

class CVersion3Boxes::CIntellectualPropertyBox : public SDK::CBox {
public:
    CIntellectualPropertyBox();
    // Skips the content.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
};

// An XML box: its text is located by the header and never loaded; it is never written back.
class CVersion3Boxes::CXMLBox : public SDK::CBox {
public:
    CXMLBox();
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
};

// An association box: a super box whose children are all created while parsing.
class CVersion3Boxes::CAssociationBox : public CSuperBox {
public:
    CAssociationBox();
};

class CVersion3Boxes::CLabelBox : public SDK::CBox {
public:
    CLabelBox();
    explicit CLabelBox(const std::string& text);
    void UpdateLength() override { m_nBoxLength = 8 + uint64_t(m_Text.size()); }
    // Reads the text when the data length fits in the rest of the stream; otherwise not present.
    CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    void SetLabel(const std::string& text);
    const std::string& GetLabel() const { return m_Text; }

private:
    std::string m_Text;
};

}  // namespace QRX::VAV
