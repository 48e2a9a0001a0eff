#pragma once

// The JP2 header box 'jp2h' and the boxes it holds: image header 'ihdr', bits per component 'bpcc',
// colour specification 'colr', palette 'pclr', component mapping 'cmap', channel definition 'cdef' and
// the resolution box 'res ' with 'resc' and 'resd'. The image header, bits-per-component and palette
// boxes act only for a JPEG 2000 file (file kind 2); for other kinds they succeed without reading.
//
// Counts and lengths come from the file: each is checked against the bytes left in the box and in the
// stream before anything is allocated or read, so a short box cannot ask for more memory than the
// file could fill.

#include <cstdint>
#include <vector>

#include "jp2/boxes/jp2_boxes.h"
#include "jpc/codestream/siz_marker.h"

namespace QRX::JP2 {

class CJP2Boxes::CHeaderBox : public CSuperBox {
public:
    class CImageHeaderBox : public SDK::CBox, public JPC::CComponentDepthType {
    public:
        CImageHeaderBox();
        void UpdateLength() override;  // 22
        [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
        // Takes width, height, band count and the common depth from the file's information.
        [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
        using JPC::CComponentDepthType::Parse;  // the depth byte on its own
        using JPC::CComponentDepthType::UnParse;

        uint32_t m_nWidth = 0;
        uint32_t m_nHeight = 0;
        uint16_t m_nComponents = 0;
        uint8_t m_nCompressionType = 0;
        uint8_t m_nColourSpaceUnknown = 0;
        uint8_t m_nIntellectualProperty = 0;
    };

    class CBitsPerComponentBox : public SDK::CBox {
    public:
        // Reads as many depths as the image header counts components.
        explicit CBitsPerComponentBox(const CImageHeaderBox& imageHeader);
        void UpdateLength() override;  // 8 + one byte per component
        [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
        [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

        std::vector<JPC::CComponentDepthType> m_Depths;

    private:
        const CImageHeaderBox& m_ImageHeader;
    };

    class CColorSpecificationBox : public SDK::CBox {
    public:
        CColorSpecificationBox();
        void UpdateLength() override;  // 15 for METH 1, else 11 + profile
        // A METH other than 1 to 3 is passed over: success, the stream at the box's end, not present.
        // 46 for an empty profile; 48 for one the stream cannot hold.
        [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
        // 87 for METH 3, or METH 2 without a profile.
        [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

        uint32_t m_nMETH = 1;
        uint8_t m_nPREC = 0;
        uint8_t m_nAPPROX = 0;
        uint32_t m_nEnumCS = 16;
        std::vector<uint8_t> m_Profile;
    };

    class CPaletteBox : public SDK::CBox {
    public:
        CPaletteBox();
        void UpdateLength() override;  // 11 + NPC + NE x the row width
        [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
        [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

        // Bytes of one value of a column: 1 up to 8 bits, 2 up to 16, ... 32 for depth 255.
        static uint32_t ValueWidth(const JPC::CComponentDepthType& depth);
        uint64_t RowWidth() const;

        uint16_t m_nEntries = 0;
        uint8_t m_nColumns = 0;
        std::vector<JPC::CComponentDepthType> m_ColumnDepths;
        // Row by row, column by column: each value's bytes as stored (most significant first).
        std::vector<std::vector<std::vector<uint8_t>>> m_Rows;
    };

    class CComponentMappingBox : public SDK::CBox {
    public:
        struct SEntry {
            uint16_t nCMP = 0;
            uint32_t nMTYP = 0;
            uint8_t nPCOL = 0;
        };
        CComponentMappingBox();
        void UpdateLength() override;  // 8 + 4 per entry
        [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
        [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

        std::vector<SEntry> m_Entries;
    };

    class CChannelDefinitionBox : public SDK::CBox {
    public:
        struct SEntry {
            uint16_t nCn = 0;
            uint32_t nTyp = 0;
            uint32_t nAsoc = 0;
        };
        CChannelDefinitionBox();
        void UpdateLength() override;  // 10 + 6 per entry
        [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
        [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
        // The first entry for the channel (compared as 16-bit numbers), or null.
        virtual const SEntry* FindChannel(uint32_t nChannel) const;

        std::vector<SEntry> m_Entries;
    };

    class CResolutionBox : public CSuperBox {
    public:
        class CCaptureResolutionBox : public SDK::CBox {
        public:
            CCaptureResolutionBox();
            void UpdateLength() override;  // 18
            [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
            [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

            uint16_t m_nVerticalNumerator = 0;
            uint16_t m_nVerticalDenominator = 0;
            uint8_t m_nVerticalExponent = 0;
            uint16_t m_nHorizontalNumerator = 0;
            uint16_t m_nHorizontalDenominator = 0;
            uint8_t m_nHorizontalExponent = 0;
        };
        class CDefaultDisplayResolutionBox : public CCaptureResolutionBox {
        public:
            CDefaultDisplayResolutionBox();
        };

        CResolutionBox();

        CCaptureResolutionBox m_CaptureResolution;
        CDefaultDisplayResolutionBox m_DefaultDisplayResolution;
    };

    // Members in file order; the image header must come first.
    CHeaderBox();

    // As the super box's, but the colour specification member also takes a later 'colr' box while it
    // is not present (it passed over a method it does not know).
    bool CanHold(const SDK::CBox& knownChild, const SDK::CBox& header) const override;

    CImageHeaderBox m_ImageHeader;
    CBitsPerComponentBox m_BitsPerComponent{m_ImageHeader};
    CColorSpecificationBox m_ColorSpecification;
    CPaletteBox m_Palette;
    CComponentMappingBox m_ComponentMapping;
    CChannelDefinitionBox m_ChannelDefinition;
    CResolutionBox m_Resolution;
};

}  // namespace QRX::JP2
