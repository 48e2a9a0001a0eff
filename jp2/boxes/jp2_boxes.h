#pragma once

// The box tree of a JP2 file: the top-level super box together with the names of every JP2 box class.
// The JP2 file object derives from CJP2Boxes, so the box classes are reached as
// QRX::JP2::CFile::CSignatureBox and so on; box tests use them without a code stream.
//
// Each nested class is defined in the header of its family (top_level_boxes.h, header_boxes.h).

#include <cstdint>

#include "jp2/boxes/super_box.h"

namespace QRX::JP2 {

inline constexpr uint32_t kBoxTypeSignature = SDK::MakeBoxType("jP  ");
inline constexpr uint32_t kBoxTypeFileType = SDK::MakeBoxType("ftyp");
inline constexpr uint32_t kBoxTypeIntellectualProperty = SDK::MakeBoxType("jp2i");
inline constexpr uint32_t kBoxTypeUUID = SDK::MakeBoxType("uuid");
inline constexpr uint32_t kBoxTypeXML = SDK::MakeBoxType("xml ");
inline constexpr uint32_t kBoxTypeLabel = SDK::MakeBoxType("lbl ");
inline constexpr uint32_t kBoxTypeAssociation = SDK::MakeBoxType("asoc");
inline constexpr uint32_t kBoxTypeHeader = SDK::MakeBoxType("jp2h");
inline constexpr uint32_t kBrandJP2 = SDK::MakeBoxType("jp2 ");
inline constexpr uint32_t kBrandJ2P1 = SDK::MakeBoxType("J2P1");
inline constexpr uint32_t kJP2SignatureWord = 0x0D0A870A;

class CJP2Boxes : public CSuperBox {
public:
    class CSignatureBox;
    class CFileTypeBox;
    class CIntellectualPropertyBox;
    class CUUIDBox;
    class CXMLBox;
    class CLabelBox;
    class CAssociationBox;
    class CHeaderBox;

    CJP2Boxes() = default;
    ~CJP2Boxes() override = default;
};

}  // namespace QRX::JP2
