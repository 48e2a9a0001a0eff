#pragma once

// The simple boxes of a JP2 file: signature 'jP  ', file type 'ftyp', intellectual property 'jp2i',
// UUID 'uuid', XML 'xml ', label 'lbl ' and association 'asoc'. Integers are stored most significant
// byte first. Every content parse stays between its data offset and the lesser of the data end and
// the stream end, and never allocates more than those bytes can fill.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jp2/boxes/jp2_boxes.h"
#include "runtime/uuid.h"

namespace QRX::JP2 {

class CJP2Boxes::CSignatureBox : public SDK::CBox {
public:
    CSignatureBox();
    void UpdateLength() override;  // 12
    // 87 unless the four bytes are 0D 0A 87 0A.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    uint32_t m_nSignature = kJP2SignatureWord;
};

class CJP2Boxes::CFileTypeBox : public SDK::CBox {
public:
    CFileTypeBox();
    void UpdateLength() override;  // 16 + 4 per compatibility entry
    // Present when the brand or a compatibility entry is 'jp2 '; 87 without compatibility entries.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    uint32_t m_nBrand = kBrandJP2;
    uint32_t m_nMinorVersion = 0;
    std::vector<uint32_t> m_CompatibilityList{kBrandJP2, kBrandJ2P1};
};

// Its content is skipped; written back it is an empty box.
class CJP2Boxes::CIntellectualPropertyBox : public SDK::CBox {
public:
    CIntellectualPropertyBox();
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
};

class CJP2Boxes::CUUIDBox : public SDK::CBox {
public:
    CUUIDBox();
    CUUIDBox(const CUUIDBox&) = delete;
    // Takes the other box's header fields, flags and a copy of its payload; keeps its own UUID. The
    // file object loads found UUID boxes into its special members this way.
    CUUIDBox& operator=(const CUUIDBox& other);

    void UpdateLength() override;  // 24 + payload
    // 87 for a box without payload; the stream's error (48) for a payload the stream cannot hold. The
    // box is not made present: a box read from a file is written back only when an owner says so.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    UUID m_UUID;
    std::vector<uint8_t> m_Payload;
};

// Its text stays in the stream between data offset and data end, where its readers fetch it.
class CJP2Boxes::CXMLBox : public SDK::CBox {
public:
    CXMLBox();
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
};

class CJP2Boxes::CLabelBox : public SDK::CBox {
public:
    // No label, type 0 until a header is copied in (how the super box creates it).
    CLabelBox();
    explicit CLabelBox(const std::string& label);

    void UpdateLength() override;  // 8 + label length
    // The label ends at its first zero byte. Present even when the read fails (the stream's error).
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;

    virtual void SetLabel(const std::string& label);
    // Null until a label is set or read.
    virtual const char* GetLabel() const;

private:
    std::optional<std::string> m_Label;
};

// A super box with no members: its children are created by type and kept as other children. Boxes
// to be written are given with SetBoxes, since a super box writes other children only in front of a
// 'jp2c' child.
class CJP2Boxes::CAssociationBox : public CSuperBox {
public:
    CAssociationBox();
};

}  // namespace QRX::JP2

namespace QRX::detail {

// The bytes a content parse may read from the stream's position: the lesser of the box's data end and
// the stream's end, never negative.
int64_t BoxBytesLeft(const SDK::CBox& box, CIOStream& stream);
// Forward over the rest of the box's data, never back (a short box) and never past the end of the
// stream; the stream's error when the seek fails.
CError SkipRestOfBox(const SDK::CBox& box, CIOStream& stream);

}  // namespace QRX::detail
