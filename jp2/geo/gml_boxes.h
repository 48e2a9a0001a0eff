#pragma once

// Georeferencing as GML text: the GMLJP2 structure (an association box labelled "gml.data" holding an
// association box labelled "gml.root-instance" with an 'xml ' box whose feature collection describes a
// rectified grid), and the single-box geolocation form ("JPEG2000_GeoLocation"). Both convert between
// their text and a registration; EPSG codes go through the EPSG mapping.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jp2/boxes/top_level_boxes.h"
#include "view/file_info.h"

namespace QRX::JP2 {

// An 'xml ' box that holds its text.
class CJP2Boxes::CGMLJP2Box : public CJP2Boxes::CXMLBox {
public:
    // Texts are read up to this many bytes; a longer box is read from its start.
    static constexpr int64_t kMaxTextBytes = 1048576;

    CGMLJP2Box();
    void UpdateLength() override;  // 8 + text; present
    // 87 ("the GML box is invalid at offset ...") when the text cannot be read.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    void SetText(const std::string& text);
    // Null until parsed or set.
    const char* GetText() const { return m_Text ? m_Text->c_str() : nullptr; }

private:
    std::optional<std::string> m_Text;
};

class CJP2Boxes::CGMLJP2Georef {
public:
    enum EKind : int32_t { kRootInstance = 0, kDictionary = 1, kOther = 2 };
    struct SEntry {
        int32_t nKind = kOther;
        std::unique_ptr<CGMLJP2Box> pBox;
    };

    CGMLJP2Georef();
    ~CGMLJP2Georef();
    CGMLJP2Georef(const CGMLJP2Georef&) = delete;
    CGMLJP2Georef& operator=(const CGMLJP2Georef&) = delete;

    // Finds the "gml.data" structure among the boxes of a parsed file and takes its GML boxes; the root
    // instance becomes the registration. 0, 109 without the structure, 107 when one of its GML boxes
    // cannot be taken (a failed parse, a second root instance or dictionary, a root that does not
    // convert). nWidth and nHeight are the image's.
    [[nodiscard]] CError Read(CSuperBox& fileBoxes, SDK::CFileBase* pFile, CIOStream& stream, uint32_t nWidth,
                              uint32_t nHeight);
    [[nodiscard]] CError GetFileInfo(QRXFileInfo& registration) const;
    [[nodiscard]] CError SetFileInfo(const QRXFileInfo& registration);
    // Builds the feature collection and appends the association structure to the file's other boxes;
    // 109 without georeferencing or an EPSG code (0 asks the mapping).
    [[nodiscard]] CError Write(CSuperBox& fileBoxes, uint32_t nWidth, uint32_t nHeight, uint32_t nEPSG);
    [[nodiscard]] CError BuildFeatureCollection(std::string& text, uint32_t nEPSG);
    bool ParseRootInstance(const std::string& text);
    // The root-instance box, or null when none was found.
    CGMLJP2Box* FindRootBox() const;

    const std::vector<SEntry>& GetEntries() const { return m_Entries; }
    const QRXFileInfo& GetRegistration() const { return m_Registration; }
    bool HasExternalCRS() const { return m_bExternalCRS; }
    const std::string& GetDictionaryLabel() const { return m_DictionaryLabel; }
    const std::string& GetDictionaryIdentifier() const { return m_DictionaryIdentifier; }
    // The outer association box that Write attached.
    CAssociationBox& GetOuterBox() { return *m_pOuterBox; }

private:
    std::vector<SEntry> m_Entries;
    bool m_bRootFound = false;
    std::unique_ptr<CGMLJP2Box> m_pRootBox;
    std::unique_ptr<CAssociationBox> m_pOuterBox;
    bool m_bDictionaryFound = false;
    bool m_bExternalCRS = false;
    std::string m_DictionaryLabel;
    std::string m_DictionaryIdentifier;
    QRXFileInfo m_Registration{};
    uint32_t m_nGridHeight = 0;
    uint32_t m_nGridWidth = 0;
    std::unique_ptr<CLabelBox> m_pDataLabel;
    std::unique_ptr<CLabelBox> m_pRootLabel;
    std::unique_ptr<CAssociationBox> m_pInnerBox;
};

// A single 'xml ' box with a "JPEG2000_GeoLocation" rectified grid.
class CJP2Boxes::CGMLGeoLocationBox : public CJP2Boxes::CXMLBox {
public:
    static constexpr int64_t kMaxTextBytes = 1048576;

    // What ReadGeoLocation found.
    struct SReading {
        int32_t nCount = 0;
        uint32_t nEPSG = 0;
        bool bSrsName = false;
        double dX = 0;
        double dY = 0;
        double p1[3] = {0, 0, 0};
        double p2[3] = {0, 0, 0};
    };

    CGMLGeoLocationBox();
    ~CGMLGeoLocationBox() override;
    CGMLGeoLocationBox(const CGMLGeoLocationBox&) = delete;
    CGMLGeoLocationBox& operator=(const CGMLGeoLocationBox&) = delete;

    // 8 + text, present; length 0 and not present without georeferencing.
    void UpdateLength() override;
    // For JP2 files only (others succeed without reading): the text, converted with the file's width
    // and height. Texts above kMaxTextBytes are read from their start, with a warning.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    [[nodiscard]] CError SetFileInfo(const QRXFileInfo& registration);
    [[nodiscard]] CError GetFileInfo(QRXFileInfo& registration) const;
    [[nodiscard]] CError ParseText(const std::string& text, uint32_t nWidth, uint32_t nHeight);
    // 109 without georeferencing; the registration's width and height place the origin.
    [[nodiscard]] CError BuildGeoLocation(std::string& text);
    static SReading ReadGeoLocation(const std::string& text);
    // 107 when the reading does not form a grid.
    [[nodiscard]] CError FillRegistration(uint32_t nWidth, uint32_t nHeight, const SReading& reading);

    const QRXFileInfo& GetRegistration() const { return m_Registration; }

private:
    QRXFileInfo m_Registration{};
};

}  // namespace QRX::JP2
