#pragma once

// The GeoJP2 box: a 'uuid' box whose payload is a minimal one-pixel TIFF carrying the GeoTIFF tags and
// keys of the file's registration. Written with a fixed layout, read in either byte order with
// chained directories, and converted to and from a registration without any GeoTIFF library.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "jp2/boxes/top_level_boxes.h"
#include "view/file_info.h"

namespace QRX::JP2 {

inline constexpr UUID kGeoJP2UUID{
    {0xb1, 0x4b, 0xf8, 0xbd, 0x08, 0x3d, 0x4b, 0x43, 0xa5, 0xae, 0x8c, 0xd7, 0xd5, 0xa6, 0xce, 0x03}};

class CJP2Boxes::CPCSBox : public CJP2Boxes::CUUIDBox {
public:
    // A directory entry of one of the georeferencing tags, with its values once read.
    struct STag {
        uint16_t nTag = 0;
        uint16_t nType = 0;
        uint32_t nCount = 0;
        uint32_t nValueOffset = 0;
        std::vector<double> values;
    };
    struct SGeoKey {
        uint16_t nKey = 0;
        uint16_t nLocation = 0;
        uint16_t nCount = 0;
        uint16_t nValue = 0;
    };

    // Directories followed at most, however they chain.
    static constexpr int32_t kMaxDirectories = 64;

    // The RAW default registration and the GeoJP2 identifier.
    CPCSBox();
    ~CPCSBox() override;

    // Length from a fresh build; present on success, length 0 and not present without georeferencing.
    void UpdateLength() override;
    // Reads the payload at the data offset and converts it; 107 when it holds no georeferencing.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    [[nodiscard]] CError SetFileInfo(const QRXFileInfo& registration);
    // Names (the caller's texts freed and replaced), cell units, cell sizes, origin and rotation.
    [[nodiscard]] CError GetFileInfo(QRXFileInfo& registration) const;

    // The whole payload (identifier and TIFF) for the registration into `payload`; 109 for the RAW
    // default registration. The buffer grows as long names or numbers need.
    [[nodiscard]] CError BuildGeoTIFF(std::vector<uint8_t>& payload);
    // Reads the tag and key lists from the TIFF bytes that follow the identifier, then ApplyGeoTIFF.
    [[nodiscard]] CError ParseGeoTIFF(std::span<const uint8_t> tiff);
    // The tag and key lists into the registration; 107 when no georeferencing tag was read.
    [[nodiscard]] CError ApplyGeoTIFF();

    const QRXFileInfo& GetRegistration() const { return m_Registration; }
    const std::vector<STag>& GetTags() const { return m_Tags; }
    const std::vector<SGeoKey>& GetKeys() const { return m_Keys; }
    uint32_t GetContentSize() const { return m_nContentSize; }

private:
    void ReadCitation(std::string_view text);

    QRXFileInfo m_Registration{};
    std::vector<STag> m_Tags;
    std::vector<SGeoKey> m_Keys;
    uint32_t m_nContentSize = 0;
    std::string m_CitationProjection;
    std::string m_CitationDatum;
    bool m_bCitation = false;
};

}  // namespace QRX::JP2
