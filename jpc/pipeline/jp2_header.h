#pragma once

// What the pipeline needs of a JP2 file's header boxes (palette, component mapping, colour
// specification, channel definitions). The JPEG 2000 code stream knows nothing of JP2 files: a JP2
// file object implements this, and the view reader finds it beside the code stream; a bare code
// stream has none (components in order, no palette or colour node).

#include <cstdint>
#include <memory>

namespace QRX::JPC {

class CICCConversion;

class IJP2Header {
public:
    // One component mapping entry: the code-stream component (CMP), the mapping type (MTYP: 0 direct,
    // 1 through the palette) and the palette column (PCOL).
    struct SComponentMapping {
        uint16_t m_nComponent = 0;
        uint8_t m_nMappingType = 0;
        uint8_t m_nPaletteColumn = 0;
    };

    // One channel definition: channel index, type (0 colour, 1 opacity, 2 premultiplied opacity) and
    // association (0 the whole image, 1.. a colour, 65535 none).
    struct SChannelDefinition {
        uint16_t m_nChannel = 0;
        uint16_t m_nType = 0;
        uint16_t m_nAssociation = 0;
    };

    virtual ~IJP2Header() = default;

    // ---- Palette (none: 0 entries and 0 columns) ----
    virtual uint32_t GetPaletteEntryCount() const = 0;
    virtual uint32_t GetPaletteColumnCount() const = 0;
    // The column's bit depth (the stored value plus one) and sign; 0 outside the columns.
    virtual uint8_t GetPaletteColumnDepth(uint32_t nColumn) const = 0;
    virtual bool IsPaletteColumnSigned(uint32_t nColumn) const = 0;
    // The bytes stored in the file for one entry of a column (a big-endian value), null outside the
    // table.
    virtual const uint8_t* GetPaletteEntryBytes(uint32_t nEntry, uint32_t nColumn, uint32_t& nByteCount) const = 0;

    // ---- Component mapping (none: 0 entries) ----
    virtual uint32_t GetComponentMappingCount() const = 0;
    // False outside the entries.
    virtual bool GetComponentMapping(uint32_t nChannel, SComponentMapping& mapping) const = 0;

    // ---- Colour specification ----
    // METH (1 enumerated, 2 and 3 an ICC profile; 0 none) and EnumCS (16 sRGB, 17 grey, 18 sYCC, ...).
    virtual uint8_t GetColourMethod() const = 0;
    virtual uint32_t GetEnumeratedColourSpace() const = 0;
    // The ICC profile's bytes, null (length 0) without one.
    virtual const uint8_t* GetICCProfile(uint32_t& nLength) const = 0;
    // The profile's conversion to sRGB, made on the first call and kept with the file, so that the
    // colour nodes of every tile and view share it; null without an ICC colour specification.
    virtual std::shared_ptr<const CICCConversion> GetICCConversion() const = 0;

    // ---- Channel definitions (none: 0 entries) ----
    virtual uint32_t GetChannelDefinitionCount() const = 0;
    virtual bool GetChannelDefinition(uint32_t nIndex, SChannelDefinition& definition) const = 0;

    // ---- Output ----
    // The number of output channels, and the code-stream component that each output position reads.
    virtual uint32_t GetOutputComponentCount() const = 0;
    virtual uint16_t GetOutputCodeStreamComponent(uint32_t nPosition) const = 0;
};

}  // namespace QRX::JPC
