#pragma once

// COD and COC: the coding style of the code stream, a tile or one component, with the progression
// order and the SPcod/SPcoc parameters they share.

#include <cstdint>
#include <vector>

#include "jpc/codestream/marker.h"

namespace QRX::JPC {

enum EProgressionOrder : int32_t {
    PROGRESSION_LRCP = 0,
    PROGRESSION_RLCP = 1,
    PROGRESSION_RPCL = 2,
    PROGRESSION_PCRL = 3,
    PROGRESSION_CPRL = 4,
};

class CProgressionOrderType {
public:
    CProgressionOrderType() = default;
    virtual ~CProgressionOrderType() = default;
    CProgressionOrderType(const CProgressionOrderType&) = default;
    CProgressionOrderType& operator=(const CProgressionOrderType&) = default;

    // One byte: 0 to 4, anything else 48.
    virtual CError Parse(CJPC& codeStream, CIOStream& stream);
    // One byte; an order outside 0 to 4 is written as 0.
    virtual CError UnParse(CJPC& codeStream, CIOStream& stream);

    EProgressionOrder m_eOrder = PROGRESSION_LRCP;
};

enum ETransform : int32_t {
    TRANSFORM_IRREVERSIBLE_9_7 = 0,
    TRANSFORM_REVERSIBLE_5_3 = 1,
};

// The precinct exponents that stand for "no precincts given".
inline constexpr uint8_t kDefaultPrecinctExponent = 15;

class CCodingStyleParameter {
public:
    CCodingStyleParameter() = default;
    virtual ~CCodingStyleParameter() = default;
    CCodingStyleParameter(const CCodingStyleParameter&) = default;
    CCodingStyleParameter& operator=(const CCodingStyleParameter&) = default;

    // Exponents above 10 or summing above 12 and a transform other than 0 or 1 give 48. The precinct
    // list is appended to, so a coding style is parsed into a fresh object.
    virtual CError Parse(CJPC& codeStream, CIOStream& stream, bool bPrecinctsDefined);
    virtual CError UnParse(CJPC& codeStream, CIOStream& stream, bool bPrecinctsDefined);

    uint8_t m_nLevels = 0;
    uint8_t m_nXcb = 0;  // the code-block width exponent itself (stream value + 2)
    uint8_t m_nYcb = 0;
    uint8_t m_nCodeBlockStyle = 0;
    ETransform m_eTransform = TRANSFORM_IRREVERSIBLE_9_7;
    // One byte per level 0 to NL: PPx in the low nibble, PPy in the high one; empty without precincts.
    std::vector<uint8_t> m_vPrecinctSizes;
};

class CCOCMarker;

class CCODMarker : public CMarker {
public:
    enum : uint8_t {
        SCOD_PRECINCTS = 0x01,
        SCOD_SOP = 0x02,
        SCOD_EPH = 0x04,
    };

    CCODMarker();
    CCODMarker(const CCODMarker&) = default;
    CCODMarker& operator=(const CCODMarker&) = default;
    // Takes over a component's own coding style: offset, length, the precincts bit and SPcoc; the
    // code, order, layers, MCT flag and the flags stay.
    CCODMarker& operator=(const CCOCMarker& coc);

    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    bool HasPrecincts() const { return (m_nScod & SCOD_PRECINCTS) != 0; }

    uint8_t m_nScod = 0;
    CProgressionOrderType m_ProgressionOrder;
    uint16_t m_nLayers = 0;
    bool m_bMCT = false;
    CCodingStyleParameter m_CodingStyle;
};

class CCOCMarker : public CMarker {
public:
    CCOCMarker();
    CCOCMarker(const CCOCMarker&) = default;
    CCOCMarker& operator=(const CCOCMarker&) = default;
    // Offset, length, the precincts bit and the coding style of a COD; the code stays 0, the flags
    // clear, and the component index is the caller's to set.
    explicit CCOCMarker(const CCODMarker& cod);

    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    uint16_t m_nComponent = 0;
    bool m_bScoc = false;
    CCodingStyleParameter m_CodingStyle;
};

}  // namespace QRX::JPC
