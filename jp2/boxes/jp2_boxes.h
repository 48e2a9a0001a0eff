#pragma once

// The box tree of a JP2 file: the top-level super box together with the names of every JP2 box class.
// The JP2 file object derives from CJP2Boxes, so the box classes are reached as
// QRX::JP2::CFile::CSignatureBox and so on; box tests use them without a code stream.
//
// Each nested class is defined in the header of its family (top_level_boxes.h, header_boxes.h,
// metadata_boxes.h; the georeferencing boxes in jp2/geo/).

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
inline constexpr uint32_t kBoxTypeClientStatistics = SDK::MakeBoxType("cst2");
inline constexpr uint32_t kBoxTypeFileMetaData = SDK::MakeBoxType("njmt");
inline constexpr uint32_t kBoxTypeRPCData = SDK::MakeBoxType("rpcd");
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
    class CNitfMetadataBox;
    class CClientStatisticsJP2Box;
    class CFileMetaDataBox;
    class CRPCDataBox;
    // The georeferencing boxes (jp2/geo/pcs_box.h, jp2/geo/gml_boxes.h).
    class CPCSBox;
    class CGMLJP2Box;
    class CGMLJP2Georef;
    class CGMLGeoLocationBox;

    CJP2Boxes() = default;
    ~CJP2Boxes() override = default;

    // Places a metadata box before its payload of nPayload bytes is written, and writes its header:
    // a box that came from the file (valid and present) stays where it is while the payload fits;
    // otherwise, unless it is the last box, its old place becomes a 'free' box and it goes to the end
    // of the stream with length 8 + payload. Any other box goes to the end. On the header copy (the
    // stream named "MEMORY") nothing is sought or freed: the header is written where the copy stands.
    // The metadata boxes reach it through the file argument of their UnParse.
    [[nodiscard]] virtual CError PlaceMetadataBox(SDK::CBox& box, SDK::CFileBase* pFile, CIOStream& stream,
                                                  uint64_t nPayload);
};

}  // namespace QRX::JP2
