#pragma once

// The further segments of the main and tile-part headers: RGN, POC, COM and CRG.

#include <cstdint>
#include <memory>
#include <vector>

#include "jpc/codestream/coding_style_markers.h"
#include "jpc/codestream/marker.h"

namespace QRX::JPC {

class CRGNMarker : public CMarker {
public:
    CRGNMarker();
    // A component index at or above Csiz and an Srgn other than 0 give 48.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    uint16_t m_nComponent = 0;
    int32_t m_nSrgn = 0;  // only the implicit (maximum shift) style 0
    uint8_t m_nSPrgn = 0;
};

class CPOCMarker : public CMarker {
public:
    struct SProgressionChange {
        uint8_t m_nRSpoc = 0;
        uint16_t m_nCSpoc = 0;
        uint16_t m_nLYEpoc = 0;
        uint8_t m_nREpoc = 0;
        uint16_t m_nCEpoc = 0;  // a one-byte 0 is read as 256
        CProgressionOrderType m_Ppoc;
    };

    CPOCMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    std::vector<SProgressionChange> m_vChanges;
    uint16_t m_nCurrentChange = 0;  // the change the progression walk follows
};

class CCOMMarker : public CMarker {
public:
    enum : int32_t {
        RCOM_BINARY = 0,
        RCOM_LATIN = 1,
    };

    CCOMMarker();
    ~CCOMMarker() override = default;
    // The data block is duplicated as the source holds it.
    CCOMMarker(const CCOMMarker& other);
    CCOMMarker& operator=(const CCOMMarker& other);

    // Reports success whatever it finds; the valid flag tells whether a comment was read.
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    // Writes only a valid comment with data and Lcom other than 4; the first failed write is the result.
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    // The text of a comment, or the description of a binary one; null without data.
    const char* GetText() const { return m_pData ? m_pData.get() : nullptr; }
    // Gives the segment a Latin text to write: Rcom 1, Lcom = length + 4, valid.
    void SetText(const char* pText);

    int32_t m_nRcom = RCOM_BINARY;

private:
    void CopyFrom(const CCOMMarker& other);

    std::unique_ptr<char[]> m_pData;
    size_t m_nDataSize = 0;  // bytes of the block, the terminating zero included
};

class CCRGMarker : public CMarker {
public:
    struct SOffset {
        uint16_t m_nXcrg = 0;
        uint16_t m_nYcrg = 0;
    };

    CCRGMarker();
    CError Parse(CJPC& codeStream, CIOStream& stream) override;
    CError UnParse(CJPC& codeStream, CIOStream& stream) override;

    std::vector<SOffset> m_vOffsets;
};

}  // namespace QRX::JPC
