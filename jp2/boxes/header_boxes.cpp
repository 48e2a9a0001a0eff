/*
 * Reads and writes the boxes held inside the JP2 header box and its resolution box. The header
 * box's constructor makes the image header the first member to be read. Each Parse reads
 * big-endian fields from the data offset, checks counts against the bytes left in the box before
 * allocating, and sets m_bPresent only on success. Each UnParse first recomputes the length with
 * UpdateLength, writes the header through CBox::UnParse, then writes its fields. Several members
 * read and write nothing, and still succeed, when the file is not of the JP2 kind.
 */
#include "jp2/boxes/header_boxes.h"

#include "buffers/component_depth.h"
#include "jp2/boxes/top_level_boxes.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "view/file_base.h"
#include "view/file_info.h"

namespace QRX::JP2 {

namespace {

using QRX::detail::BoxBytesLeft;
using QRX::detail::SkipRestOfBox;
using QRX::detail::StreamFailure;

constexpr uint32_t kLogLevelInvalidBox = 40000;
constexpr int32_t kFileKindJP2 = 2;

bool IsJP2File(SDK::CFileBase* pFile)
{
    // A null file counts as not JP2, so members that test this leave it untouched and return
    // success.
    return pFile != nullptr && pFile->GetFileKind() == kFileKindJP2;
}

// More bytes than the box and the stream hold: read as a short read would fail.
bool ExceedsBox(const SDK::CBox& box, CIOStream& stream, uint64_t nBytes)
{
    return nBytes > static_cast<uint64_t>(BoxBytesLeft(box, stream));
}

template <class... TValues>
bool ReadAll(CIOStream& stream, TValues&... values)
{
    // A fold over &&: values are read left to right and reading stops at the first failure,
    // leaving the later values unchanged.
    return (stream.ReadMSB(values) && ...);
}

template <class... TValues>
bool WriteAll(CIOStream& stream, TValues... values)
{
    // Values are taken by copy, so casts and temporaries can be passed; writing stops at the first
    // failure.
    return (stream.WriteMSB(values) && ...);
}

CError ReadDepth(CIOStream& stream, JPC::CComponentDepthType& depth)
{
    return QRX::detail::ReadComponentDepthByte(stream, depth.m_nDepth, depth.m_bSigned);
}

CError WriteDepth(CIOStream& stream, const JPC::CComponentDepthType& depth)
{
    return QRX::detail::WriteComponentDepthByte(stream, depth.m_nDepth, depth.m_bSigned);
}

}  // namespace

using CHeaderBox = CJP2Boxes::CHeaderBox;

CHeaderBox::CHeaderBox() : CSuperBox(kBoxTypeHeader)
{
    SetBoxes({&m_ImageHeader, &m_BitsPerComponent, &m_ColorSpecification, &m_Palette, &m_ComponentMapping,
              &m_ChannelDefinition, &m_Resolution});
    // Through CBox::Parse, the image header's read fails if any other member is already valid, and
    // the loop below makes each other member's read fail unless the image header is valid. So
    // 'ihdr' must come first.
    m_ImageHeader.AddFollowingBoxes({&m_BitsPerComponent, &m_ColorSpecification, &m_Palette, &m_ComponentMapping,
                                     &m_ChannelDefinition, &m_Resolution});
    for (SDK::CBox* pBox : std::initializer_list<SDK::CBox*>{&m_BitsPerComponent, &m_ColorSpecification, &m_Palette,
                                                             &m_ComponentMapping, &m_ChannelDefinition, &m_Resolution})
        pBox->AddPrecedingBoxes({&m_ImageHeader});
}

// Each member takes the first box of its type, except the colour specification: one of a method it
// passes over leaves it waiting for the next, so that the first usable colour box rules.
bool CHeaderBox::CanHold(const SDK::CBox& knownChild, const SDK::CBox& header) const
{
    // A colour member that is not yet present accepts any further 'colr' header; once one has
    // parsed, later ones go elsewhere.
    if (&knownChild == &m_ColorSpecification)
        return knownChild.m_nType == header.m_nType && !knownChild.m_bPresent;
    return CSuperBox::CanHold(knownChild, header);
}

// ---- 'ihdr' ----

CHeaderBox::CImageHeaderBox::CImageHeaderBox() : SDK::CBox(SDK::MakeBoxType("ihdr")) {}

void CHeaderBox::CImageHeaderBox::UpdateLength()
{
    // Fixed: the 8-byte header plus the 14 content bytes of the image header.
    m_nBoxLength = 22;
}

CError CHeaderBox::CImageHeaderBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Outside a JP2 file nothing is read and the box stays not present.
    if (!IsJP2File(pFile))
        return CError();
    if (!ReadAll(stream, m_nHeight, m_nWidth, m_nComponents))
        return StreamFailure(stream);
    uint8_t nDepthByte = 0;
    if (!stream.ReadMSB(nDepthByte))
        return StreamFailure(stream);
    // 0xFF is kept as depth 255 and the sign flag is left as it was; UnParse also sets 255 when
    // the bands disagree.
    if (nDepthByte == 0xFF)
        m_nDepth = 255;
    else
        QRX::detail::DecodeComponentDepthByte(nDepthByte, m_nDepth, m_bSigned);
    if (!ReadAll(stream, m_nCompressionType, m_nColourSpaceUnknown, m_nIntellectualProperty))
        return StreamFailure(stream);
    m_bPresent = true;
    return CError();
}

CError CHeaderBox::CImageHeaderBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (!IsJP2File(pFile))
        return CError();
    // The fields are rebuilt from the file info rather than kept from a parse; IsJP2File above has
    // already ruled out a null pFile.
    const QRXFileInfo* pInfo = pFile->GetFileInfo();
    m_nWidth = pInfo->nWidth;
    m_nHeight = pInfo->nHeight;
    m_nComponents = pInfo->nBands;
    m_nDepth = 8;
    m_bSigned = false;
    // Depth and sign come from the first band, and any band that differs in either turns the depth
    // into 255: bands of 8, 8 and 16 bits give 255. Without band info the depth stays 8, unsigned.
    if (pInfo->nBands > 0 && pInfo->pBandInfo != nullptr) {
        const QRXFileBandInfo& first = pInfo->pBandInfo[0];
        m_nDepth = first.nBits;
        m_bSigned = first.bSigned != 0;
        for (uint16_t i = 1; i < pInfo->nBands; ++i) {
            if (pInfo->pBandInfo[i].nBits != first.nBits || pInfo->pBandInfo[i].bSigned != first.bSigned)
                m_nDepth = 255;
        }
    }
    m_nCompressionType = 7;
    m_nColourSpaceUnknown = 0;
    m_nIntellectualProperty = 0;
    // The length must be set before the header is written, because CBox::UnParse writes
    // m_nBoxLength as LBox.
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CImageHeaderBox::UnParse", u"Writing the header");
    if (!WriteAll(stream, m_nHeight, m_nWidth, m_nComponents))
        return StreamFailure(stream);
    QRX_RETURN_IF_FAILED(WriteDepth(stream, *this), "QRX::JP2::CImageHeaderBox::UnParse", u"Writing the depth");
    if (!WriteAll(stream, m_nCompressionType, m_nColourSpaceUnknown, m_nIntellectualProperty))
        return StreamFailure(stream);
    return CError();
}

// ---- 'bpcc' ----

CHeaderBox::CBitsPerComponentBox::CBitsPerComponentBox(const CImageHeaderBox& imageHeader)
    : SDK::CBox(SDK::MakeBoxType("bpcc")), m_ImageHeader(imageHeader)
{
}

void CHeaderBox::CBitsPerComponentBox::UpdateLength()
{
    // One depth byte per entry: 3 components give 8 + 3 = 11.
    m_nBoxLength = BoxLengthFor(m_Depths.size());
}

CError CHeaderBox::CBitsPerComponentBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (!IsJP2File(pFile))
        return CError();
    // The count comes from the image header member, so 'ihdr' must already be parsed. All nCount
    // depth bytes are checked against what is left before the loop.
    const uint16_t nCount = m_ImageHeader.m_nComponents;
    if (ExceedsBox(*this, stream, nCount))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    for (uint16_t i = 0; i < nCount; ++i) {
        JPC::CComponentDepthType depth;
        QRX_RETURN_IF_FAILED(ReadDepth(stream, depth), "QRX::JP2::CBitsPerComponentBox::Parse", u"Reading a depth");
        m_Depths.push_back(depth);
    }
    m_bPresent = true;
    return CError();
}

CError CHeaderBox::CBitsPerComponentBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (!IsJP2File(pFile))
        return CError();
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CBitsPerComponentBox::UnParse",
                         u"Writing the header");
    for (const JPC::CComponentDepthType& depth : m_Depths)
        QRX_RETURN_IF_FAILED(WriteDepth(stream, depth), "QRX::JP2::CBitsPerComponentBox::UnParse", u"Writing a depth");
    return CError();
}

// ---- 'colr' ----

CHeaderBox::CColorSpecificationBox::CColorSpecificationBox() : SDK::CBox(SDK::MakeBoxType("colr")) {}

void CHeaderBox::CColorSpecificationBox::UpdateLength()
{
    // Method 1 holds the three method bytes plus a 4-byte enumerated colour space, so 8 + 3 + 4 =
    // 15. Any other method holds the three bytes plus the profile: a 500-byte profile gives 8 +
    // 503 = 511.
    m_nBoxLength = m_nMETH == 1 ? 15 : BoxLengthFor(3 + uint64_t{m_Profile.size()});
}

CError CHeaderBox::CColorSpecificationBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    uint8_t nMETH = 0;
    // METH is read into a byte and then widened into the member.
    if (!ReadAll(stream, nMETH, m_nPREC, m_nAPPROX))
        return StreamFailure(stream);
    m_nMETH = nMETH;
    if (m_nMETH == 1) {
        if (!stream.ReadMSB(m_nEnumCS))
            return StreamFailure(stream);
    } else if (m_nMETH == 2 || m_nMETH == 3) {
        // The profile fills the rest of the data after the three method bytes. A data length of 3
        // leaves 0 profile bytes, and the parse fails.
        const int64_t nProfile = m_nDataLength - 3;
        if (nProfile <= 0)
            return CError(QRX_ERROR_OUT_OF_MEMORY);
        if (ExceedsBox(*this, stream, static_cast<uint64_t>(nProfile)))
            return CError(QRX_ERROR_FILE_READ_WRITE);
        m_Profile.assign(static_cast<size_t>(nProfile), 0);
        // On a short read the profile is emptied, so a failed parse leaves no partial profile
        // behind.
        if (!stream.Read(m_Profile.data(), static_cast<uint32_t>(nProfile))) {
            m_Profile.clear();
            return StreamFailure(stream);
        }
    } else {
        // A method this reader does not know (a vendor's, or one reserved): the file format asks a
        // reader to ignore the whole box, so it stays not present and the header box offers the
        // member the next colour box.
        QRXLog(QRXLogCategoryCodec, kLogLevelInvalidBox,
               u"CHeaderBox::CColorSpecificationBox::Parse: the color spec box's color space is incorrect at offset "
               u"%I64d. It is an invalid box",
               m_nDataOffset);
        // The box is left not present, so the header box's CanHold lets the next 'colr' box take
        // this member.
        return SkipRestOfBox(*this, stream);
    }
    m_bPresent = true;
    return CError();
}

CError CHeaderBox::CColorSpecificationBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CColorSpecificationBox::UnParse",
                         u"Writing the header");
    if (!WriteAll(stream, static_cast<uint8_t>(m_nMETH), m_nPREC, m_nAPPROX))
        return StreamFailure(stream);
    // Only method 1, and method 2 with a profile, produce content; any other case returns
    // QRX_ERROR_FILE_INVALID.
    if (m_nMETH == 1)
        return stream.WriteMSB(m_nEnumCS) ? CError() : StreamFailure(stream);
    if (m_nMETH == 2 && !m_Profile.empty())
        return stream.Write(m_Profile.data(), static_cast<uint32_t>(m_Profile.size())) ? CError() : StreamFailure(stream);
    return CError(QRX_ERROR_FILE_INVALID);
}

// ---- 'pclr' ----

CHeaderBox::CPaletteBox::CPaletteBox() : SDK::CBox(SDK::MakeBoxType("pclr")) {}

uint32_t CHeaderBox::CPaletteBox::ValueWidth(const JPC::CComponentDepthType& depth)
{
    // Bytes per palette value: the depth rounded up to whole bytes. Depth 8 gives 1, 12 gives 2,
    // 17 gives 3, and depth 0 still takes 1.
    return depth.m_nDepth == 0 ? 1 : (depth.m_nDepth - 1u) / 8u + 1u;
}

uint64_t CHeaderBox::CPaletteBox::RowWidth() const
{
    // The bytes of one palette entry across all columns: columns of depth 8, 8 and 12 give 1 + 1 +
    // 2 = 4.
    uint64_t nWidth = 0;
    for (const JPC::CComponentDepthType& depth : m_ColumnDepths)
        nWidth += ValueWidth(depth);
    return nWidth;
}

void CHeaderBox::CPaletteBox::UpdateLength()
{
    // Three bytes of entry and column counts, one depth byte per column, then the rows. 256
    // entries of three 8-bit columns give 3 + 3 + 768 = 774 data bytes and a box length of 782.
    m_nBoxLength = BoxLengthFor(3 + uint64_t{m_nColumns} + uint64_t{m_nEntries} * RowWidth());
}

CError CHeaderBox::CPaletteBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (!IsJP2File(pFile))
        return CError();
    if (!ReadAll(stream, m_nEntries, m_nColumns))
        return StreamFailure(stream);
    // One depth byte per column, checked before any is read.
    if (ExceedsBox(*this, stream, m_nColumns))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    for (uint8_t j = 0; j < m_nColumns; ++j) {
        JPC::CComponentDepthType depth;
        QRX_RETURN_IF_FAILED(ReadDepth(stream, depth), "QRX::JP2::CPaletteBox::Parse", u"Reading a column depth");
        m_ColumnDepths.push_back(depth);
    }
    // NE rows of all columns, each value its own buffer: checked whole before the first allocation.
    if (ExceedsBox(*this, stream, uint64_t{m_nEntries} * RowWidth()))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    // A row is pushed even when one of its reads failed, so m_Rows ends with that partial row when
    // the stream's error is returned.
    for (uint16_t i = 0; i < m_nEntries; ++i) {
        std::vector<std::vector<uint8_t>> row;
        bool bRead = true;
        for (const JPC::CComponentDepthType& depth : m_ColumnDepths) {
            row.emplace_back(ValueWidth(depth), uint8_t{0});
            if (!stream.Read(row.back().data(), static_cast<uint32_t>(row.back().size()))) {
                bRead = false;
                break;
            }
        }
        m_Rows.push_back(std::move(row));
        if (!bRead)
            return StreamFailure(stream);
    }
    m_bPresent = true;
    return CError();
}

CError CHeaderBox::CPaletteBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (!IsJP2File(pFile))
        return CError();
    // The type is set before writing, so the box is written as 'pclr' whatever type a copied
    // header gave it.
    m_nType = SDK::MakeBoxType("pclr");
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CPaletteBox::UnParse", u"Writing the header");
    if (!WriteAll(stream, m_nEntries, m_nColumns))
        return StreamFailure(stream);
    for (const JPC::CComponentDepthType& depth : m_ColumnDepths)
        QRX_RETURN_IF_FAILED(WriteDepth(stream, depth), "QRX::JP2::CPaletteBox::UnParse", u"Writing a column depth");
    for (const auto& row : m_Rows) {
        for (const std::vector<uint8_t>& value : row) {
            // Each value is written at the width of its stored vector, not at a width recomputed
            // from the column depth.
            if (!value.empty() && !stream.Write(value.data(), static_cast<uint32_t>(value.size())))
                return StreamFailure(stream);
        }
    }
    return CError();
}

// ---- 'cmap' ----

CHeaderBox::CComponentMappingBox::CComponentMappingBox() : SDK::CBox(SDK::MakeBoxType("cmap")) {}

void CHeaderBox::CComponentMappingBox::UpdateLength()
{
    // Four bytes per entry: 3 entries give 8 + 12 = 20.
    m_nBoxLength = BoxLengthFor(4 * uint64_t{m_Entries.size()});
}

CError CHeaderBox::CComponentMappingBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // The entry count is the data length divided by 4, and remainder bytes are not read: a data
    // length of 14 gives 3 entries, leaving 2 bytes.
    const uint16_t nCount = static_cast<uint16_t>(static_cast<uint16_t>(m_nDataLength) / 4);
    if (ExceedsBox(*this, stream, 4 * uint64_t{nCount}))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    for (uint16_t i = 0; i < nCount; ++i) {
        SEntry entry;
        uint8_t nMTYP = 0;
        if (!ReadAll(stream, entry.nCMP, nMTYP, entry.nPCOL))
            return StreamFailure(stream);
        // MTYP is read as a byte and then widened into the entry.
        entry.nMTYP = nMTYP;
        m_Entries.push_back(entry);
    }
    m_bPresent = true;
    return CError();
}

CError CHeaderBox::CComponentMappingBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    m_nType = SDK::MakeBoxType("cmap");
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CComponentMappingBox::UnParse",
                         u"Writing the header");
    for (const SEntry& entry : m_Entries) {
        if (!WriteAll(stream, entry.nCMP, static_cast<uint8_t>(entry.nMTYP), entry.nPCOL))
            return StreamFailure(stream);
    }
    return CError();
}

// ---- 'cdef' ----

CHeaderBox::CChannelDefinitionBox::CChannelDefinitionBox() : SDK::CBox(SDK::MakeBoxType("cdef")) {}

void CHeaderBox::CChannelDefinitionBox::UpdateLength()
{
    // A 2-byte count plus 6 bytes per entry: 4 channels give 8 + 2 + 24 = 34.
    m_nBoxLength = BoxLengthFor(2 + 6 * uint64_t{m_Entries.size()});
}

CError CHeaderBox::CChannelDefinitionBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    uint16_t nCount = 0;
    if (!stream.ReadMSB(nCount))
        return StreamFailure(stream);
    // The whole entry table is checked against the bytes left before any entry is read.
    if (ExceedsBox(*this, stream, 6 * uint64_t{nCount}))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    for (uint16_t i = 0; i < nCount; ++i) {
        uint16_t nCn = 0, nTyp = 0, nAsoc = 0;
        if (!ReadAll(stream, nCn, nTyp, nAsoc))
            return StreamFailure(stream);
        m_Entries.push_back({nCn, nTyp, nAsoc});
    }
    m_bPresent = true;
    return CError();
}

CError CHeaderBox::CChannelDefinitionBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CChannelDefinitionBox::UnParse",
                         u"Writing the header");
    // The count written is the number of entries held, not one kept from a parse.
    if (!stream.WriteMSB(static_cast<uint16_t>(m_Entries.size())))
        return StreamFailure(stream);
    for (const SEntry& entry : m_Entries) {
        if (!WriteAll(stream, entry.nCn, static_cast<uint16_t>(entry.nTyp), static_cast<uint16_t>(entry.nAsoc)))
            return StreamFailure(stream);
    }
    return CError();
}

// Linear search; if a channel is listed twice, its first entry is returned.
const CHeaderBox::CChannelDefinitionBox::SEntry* CHeaderBox::CChannelDefinitionBox::FindChannel(uint32_t nChannel) const
{
    for (const SEntry& entry : m_Entries) {
        if (entry.nCn == static_cast<uint16_t>(nChannel))
            return &entry;
    }
    return nullptr;
}

// ---- 'res ', 'resc', 'resd' ----

using CResolutionBox = CHeaderBox::CResolutionBox;

CResolutionBox::CResolutionBox() : CSuperBox(SDK::MakeBoxType("res "))
{
    // The resolution box is a super box of its own, holding the capture and default display
    // members.
    SetBoxes({&m_CaptureResolution, &m_DefaultDisplayResolution});
}

CResolutionBox::CCaptureResolutionBox::CCaptureResolutionBox() : SDK::CBox(SDK::MakeBoxType("resc")) {}

CResolutionBox::CDefaultDisplayResolutionBox::CDefaultDisplayResolutionBox()
{
    // The type is assigned in the body, replacing whatever type the base constructor set.
    m_nType = SDK::MakeBoxType("resd");
}

void CResolutionBox::CCaptureResolutionBox::UpdateLength()
{
    // Fixed: 10 content bytes after the 8-byte header.
    m_nBoxLength = 18;
}

CError CResolutionBox::CCaptureResolutionBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Read in file order, vertical pair first; if any read fails, the box is not marked present.
    if (!ReadAll(stream, m_nVerticalNumerator, m_nVerticalDenominator, m_nHorizontalNumerator,
                 m_nHorizontalDenominator, m_nVerticalExponent, m_nHorizontalExponent))
        return StreamFailure(stream);
    m_bPresent = true;
    return CError();
}

CError CResolutionBox::CCaptureResolutionBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // The length is fixed at 18 before the header is written.
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CCaptureResolutionBox::UnParse",
                         u"Writing the header");
    if (!WriteAll(stream, m_nVerticalNumerator, m_nVerticalDenominator, m_nHorizontalNumerator,
                  m_nHorizontalDenominator, m_nVerticalExponent, m_nHorizontalExponent))
        return StreamFailure(stream);
    return CError();
}

}  // namespace QRX::JP2
