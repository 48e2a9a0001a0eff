#pragma once

// The metadata boxes of a JP2 file: the NITF metadata box (a UUID box holding an XML text, usually
// zlib-compressed), client statistics 'cst2', file metadata 'njmt' (an XML box of ten fields) and RPC
// data 'rpcd'. The last three do not place themselves when written: CJP2Boxes::PlaceMetadataBox of
// the owning file does.
//
// Reading never allocates more than the box and the stream hold. A statistics, file metadata or RPC
// box that is refused or cut short stays not present and its parse succeeds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jp2/boxes/top_level_boxes.h"
#include "view/metadata_records.h"

namespace QRX::JP2 {

inline constexpr UUID kNitfMetadataUUID{
    {0xB0, 0x4B, 0xF8, 0xBD, 0x08, 0x3D, 0x4B, 0x43, 0xA5, 0xAE, 0x8C, 0xD7, 0xD5, 0xA6, 0xCE, 0x02}};

class CJP2Boxes::CNitfMetadataBox : public CJP2Boxes::CUUIDBox {
public:
    // Deflate expands no more than this: a text length beyond the factor times the compressed length
    // (plus one) cannot be what the compressed text holds.
    static constexpr uint64_t kMaxInflation = 1032;

    CNitfMetadataBox();

    // A null text changes nothing; otherwise the box holds the new text (not present while empty).
    virtual void SetText(const char* pText);
    // The text in its envelope (decompressed when only the compressed form is held), or null.
    virtual const char* GetText();
    // The compressed text; the text itself (compression flag 0) when compression does not pay or
    // fails; null without any text.
    virtual const uint8_t* GetCompressedText(uint32_t& nLength);

    void UpdateLength() override;
    // Reads only in a JPEG 2000 file; another identifier or compression flag leaves it not present.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // 121 for an empty text.
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    uint32_t m_nVersion = 1;
    uint32_t m_nCompressionFlag = 1;

private:
    [[nodiscard]] CError Wrap();
    void Compress();
    bool Decompress();

    std::optional<std::string> m_Text;
    bool m_bWrapped = false;
    uint32_t m_nTextLength = 0;
    std::optional<std::vector<uint8_t>> m_CompressedText;
};

class CJP2Boxes::CClientStatisticsJP2Box : public SDK::CBox {
public:
    static constexpr uint32_t kMaxBands = 256;

    CClientStatisticsJP2Box();
    ~CClientStatisticsJP2Box() override;
    CClientStatisticsJP2Box(const CClientStatisticsJP2Box&) = delete;
    CClientStatisticsJP2Box& operator=(const CClientStatisticsJP2Box&) = delete;

    const QRXFileStatistics* GetStatistics() const { return m_pStatistics; }
    // Keeps a deep copy; null frees the held record.
    [[nodiscard]] CError SetStatistics(const QRXFileStatistics* pStatistics);

    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Nothing without a record; 48 for a failed write.
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

private:
    void Free();
    QRXFileStatistics* m_pStatistics = nullptr;
};

class CJP2Boxes::CFileMetaDataBox : public CJP2Boxes::CXMLBox {
public:
    CFileMetaDataBox();
    // Fills the metadata record of the file's information record.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Writes the record of the file's information record; nothing without one. Values are escaped,
    // so that any text reads back unchanged, and never cut.
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    // The stored XML text for a record.
    static std::string FormatText(const QRXFileMetaData& metaData);
};

class CJP2Boxes::CRPCDataBox : public SDK::CBox {
public:
    static constexpr uint32_t kDataLength = 736;

    CRPCDataBox();
    ~CRPCDataBox() override;
    CRPCDataBox(const CRPCDataBox&) = delete;
    CRPCDataBox& operator=(const CRPCDataBox&) = delete;

    const QRXRPCData* GetRPCData() const { return m_pRPCData; }
    [[nodiscard]] CError SetRPCData(const QRXRPCData* pRPCData);

    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

private:
    QRXRPCData* m_pRPCData = nullptr;
};

}  // namespace QRX::JP2

namespace QRX::detail {

// The checks RPC data from a server or an edit must pass: non-negative offsets and errors, latitude
// and longitude offsets on the globe, positive scales with the angular ones at most a half-turn.
bool IsValidRPCData(const QRXRPCData& rpc);

}  // namespace QRX::detail
