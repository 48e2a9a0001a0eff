#pragma once

// The quantisation values of a tile-component (QCD, or QCC for one component) and the one rule that
// turns them into a sub-band's step: the code block's magnitude bit-planes and the dequantising
// output of the block decoder both read (mantissa, exponent) here, so the two can never disagree.

#include <cstdint>
#include <vector>

#include "jpc/codestream/marker.h"

namespace QRX::JPC {

enum EQuantizationStyle : int32_t {
    QUANTIZATION_NONE = 0,               // reversible: the stream carries only an exponent per band
    QUANTIZATION_SCALAR_DERIVED = 1,     // one step for the LL band; the others are derived from it
    QUANTIZATION_SCALAR_EXPOUNDED = 2,   // one step per sub-band
};

// One entry of the step list: the 11-bit mantissa and the 5-bit exponent of a 16-bit step value.
// Under QUANTIZATION_NONE the stream's exponent sits in the low byte of the mantissa field and the
// exponent field carries nothing.
struct SQuantizationStep {
    uint16_t m_nMantissa = 0;
    uint8_t m_nExponent = 0;
};

// Sqcd/SPqcd.
class CQuantizationParameter {
public:
    CQuantizationParameter() = default;
    virtual ~CQuantizationParameter() = default;
    CQuantizationParameter(const CQuantizationParameter&) = default;
    CQuantizationParameter& operator=(const CQuantizationParameter&) = default;

    // Reads Sqcd and the step sizes that a segment of length nLength holds (the length counts the
    // length field, Sqcd and the steps). The list is appended to. A style above 2 gives 48.
    virtual CError Parse(CJPC& codeStream, CIOStream& stream, uint16_t nLength);
    // Writes Sqcd and one step per sub-band of the main coding style (3 NL + 1, or 1 when derived).
    virtual CError UnParse(CJPC& codeStream, CIOStream& stream);

    uint32_t GetMemorySize() const;

    EQuantizationStyle m_eStyle = QUANTIZATION_NONE;
    uint8_t m_nGuardBits = 0;
    // One entry per sub-band in stream order: the LL band of level 0, then HL, LH, HH of level 1, ...
    std::vector<SQuantizationStep> m_vStepSizes;
};

class CQCCMarker;

class CQCDMarker : public CMarker, public CQuantizationParameter {
public:
    CQCDMarker();
    CQCDMarker(const CQCDMarker&) = default;
    CQCDMarker& operator=(const CQCDMarker&) = default;
    // A component's own quantisation: the quantisation fields only; offset, length and flags stay.
    CQCDMarker& operator=(const CQCCMarker& qcc);

    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;
    using CQuantizationParameter::Parse;
};

class CQCCMarker : public CMarker, public CQuantizationParameter {
public:
    CQCCMarker();
    CQCCMarker(const CQCCMarker&) = default;
    CQCCMarker& operator=(const CQCCMarker&) = default;
    // The quantisation fields of a QCD; the marker fields keep their constructed values.
    explicit CQCCMarker(const CQCDMarker& qcd);

    // A component index at or above Csiz gives 48.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;
    using CQuantizationParameter::Parse;

    uint16_t m_nComponent = 0;
};

// The step of one sub-band: mu_b and epsilon_b. The exponent is signed because a derived exponent
// (epsilon_0 + 1 - r) falls below 0 for corrupt values.
struct SSubBandStep {
    uint16_t m_nMantissa = 0;
    int32_t m_nExponent = 0;
};

// The entry that holds the step of sub-band `nBand` (0 LL, 1 HL, 2 LH, 3 HH) at resolution level
// `nResolutionLevel`: 3 x (level - 1) + band, and entry 0 at level 0 or for band 0. Derived steps
// always start from entry 0. Null when that entry lies past the list.
const SQuantizationStep* FindStepEntry(const CQuantizationParameter& quantisation, int32_t nBand,
                                       uint8_t nResolutionLevel);

// (mu_b, epsilon_b) of a sub-band, after ISO/IEC 15444-1 E.1:
// - expounded steps (and any style other than the two below): the fields of the entry found above;
// - derived steps: mu_0 and epsilon_0 - NL + n_b, which is epsilon_0 at level 0 and
//   epsilon_0 + 1 - level above (NL cancels out);
// - no quantisation: mantissa 0 and the exponent from the low byte of the entry's mantissa field.
// False, leaving `step` zero, when the entry lies past the list.
[[nodiscard]] bool GetSubBandStep(const CQuantizationParameter& quantisation, int32_t nBand, uint8_t nResolutionLevel,
                                  SSubBandStep& step);

}  // namespace QRX::JPC
