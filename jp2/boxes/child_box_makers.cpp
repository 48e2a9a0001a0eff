/*
 * Picks the class of a JP2 child box from its type and builds it from a header that has already
 * been read. MakeJP2ChildBox scans the table in order and calls the first maker whose type matches
 * and which returns a box. When no maker matches, or every matching maker returns null, it falls
 * back to a plain CBox. Either way it copies the header fields into the result. The 'uuid' maker
 * reads the identifier from the stream to choose its class, so for that type the stream has moved
 * past it when the box comes back.
 */
#include "jp2/boxes/child_box_makers.h"

#include <array>

#include "jp2/boxes/metadata_boxes.h"
#include "jp2/geo/pcs_box.h"
#include "runtime/io_stream.h"

namespace QRX::detail {

namespace {

// The identifier decides the class of a 'uuid' box: the GeoJP2 box, the NITF metadata box, else a
// plain UUID box.
std::unique_ptr<SDK::CBox> MakeUUIDBox(const SDK::CBox&, CIOStream& stream)
{
    // If the identifier cannot be read, the maker still returns a plain UUID box rather than null,
    // so the caller counts the box as made by the table.
    UUID uuid;
    if (!stream.Read(uuid.m_aBytes, sizeof uuid.m_aBytes))
        return std::make_unique<JP2::CJP2Boxes::CUUIDBox>();
    if (uuid == JP2::kGeoJP2UUID)
        return std::make_unique<JP2::CJP2Boxes::CPCSBox>();
    if (uuid == JP2::kNitfMetadataUUID)
        return std::make_unique<JP2::CJP2Boxes::CNitfMetadataBox>();
    return std::make_unique<JP2::CJP2Boxes::CUUIDBox>();
}

std::unique_ptr<SDK::CBox> MakeXMLBox(const SDK::CBox&, CIOStream&)
{
    return std::make_unique<JP2::CJP2Boxes::CXMLBox>();
}

std::unique_ptr<SDK::CBox> MakeAssociationBox(const SDK::CBox&, CIOStream&)
{
    return std::make_unique<JP2::CJP2Boxes::CAssociationBox>();
}

std::unique_ptr<SDK::CBox> MakeLabelBox(const SDK::CBox&, CIOStream&)
{
    return std::make_unique<JP2::CJP2Boxes::CLabelBox>();
}

// Scanned in order; a later entry of the same type is reached only when an earlier one returns
// null.
constexpr std::array kMakers{
    SJP2ChildBoxMaker{JP2::kBoxTypeUUID, &MakeUUIDBox},
    SJP2ChildBoxMaker{JP2::kBoxTypeXML, &MakeXMLBox},
    SJP2ChildBoxMaker{JP2::kBoxTypeAssociation, &MakeAssociationBox},
    SJP2ChildBoxMaker{JP2::kBoxTypeLabel, &MakeLabelBox},
};

}  // namespace

std::span<const SJP2ChildBoxMaker> JP2ChildBoxMakers()
{
    return kMakers;
}

std::unique_ptr<SDK::CBox> MakeJP2ChildBox(std::span<const SJP2ChildBoxMaker> makers, const SDK::CBox& header,
                                           CIOStream& stream, bool& bMadeByTable)
{
    // Cleared first, so the fallback path reports false even when a maker of this type ran and
    // gave null.
    bMadeByTable = false;
    std::unique_ptr<SDK::CBox> pBox;
    for (const SJP2ChildBoxMaker& maker : makers) {
        if (maker.pfnMake == nullptr || maker.nType != header.m_nType)
            continue;
        pBox = maker.pfnMake(header, stream);
        if (pBox != nullptr) {
            bMadeByTable = true;
            break;
        }
    }
    if (pBox == nullptr)
        pBox = std::make_unique<SDK::CBox>();
    // This overwrites the type and flags that the maker's constructor set with the values from the
    // read header.
    pBox->CopyHeader(header);
    return pBox;
}

}  // namespace QRX::detail
