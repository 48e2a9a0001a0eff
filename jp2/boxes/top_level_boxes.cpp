/*
 * Reads and writes the content of the simple JP2 boxes declared in the header. Each Parse reads
 * the box's data from the stream position just after its header. Each UnParse writes the header
 * through SDK::CBox::UnParse and then the content. BoxBytesLeft bounds every content read by the
 * box's data end and the stream's end, so a length taken from a header is checked before anything
 * is allocated, and SkipRestOfBox uses it to step over content that is not kept. UpdateLength sets
 * m_nBoxLength from the content size; the UUID and label writers call it before writing so their
 * header carries the current length.
 */
#include "jp2/boxes/top_level_boxes.h"

#include <algorithm>
#include <limits>

#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/wide_text.h"

namespace QRX::detail {

// Returns 0 when the stream position is unknown, the box has no data or its offset is negative.
// For example, offset 100, length 50, stream size 120 and position 110 give a data end of 150, an
// end of 120 and a result of 10.
int64_t BoxBytesLeft(const SDK::CBox& box, CIOStream& stream)
{
    const int64_t nPosition = stream.Tell();
    if (nPosition < 0 || box.m_nDataLength <= 0 || box.m_nDataOffset < 0)
        return 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // The offset is non-negative here, so kMax - offset cannot overflow; a sum that would pass
    // kMax is clamped to kMax instead.
    const int64_t nDataEnd =
        box.m_nDataLength > kMax - box.m_nDataOffset ? kMax : box.m_nDataOffset + box.m_nDataLength;
    const int64_t nEnd = std::min(nDataEnd, stream.Size());
    // A position already past the end gives 0, never a negative count.
    return std::max<int64_t>(0, nEnd - nPosition);
}

// The seek is absolute: a relative one stops short of the end of a memory stream.
CError SkipRestOfBox(const SDK::CBox& box, CIOStream& stream)
{
    const int64_t nSkip = BoxBytesLeft(box, stream);
    // Only a positive count seeks. Nothing to skip is success, and a failed seek returns the
    // stream's error.
    return nSkip > 0 && !stream.Seek(stream.Tell() + nSkip, 0) ? StreamFailure(stream) : CError();
}

}  // namespace QRX::detail

namespace QRX::JP2 {

namespace {

using QRX::detail::StreamFailure;

// The log level passed with every invalid-box message in this file.
constexpr uint32_t kLogLevelInvalidBox = 40000;

// Each word is written most significant byte first, stopping at the first failed write with the
// stream's error. An empty list writes nothing and succeeds.
CError WriteWords(CIOStream& stream, std::initializer_list<uint32_t> words)
{
    for (uint32_t nWord : words) {
        if (!stream.WriteMSB(nWord))
            return StreamFailure(stream);
    }
    return CError();
}

}  // namespace

// ---- 'jP  ' ----

CJP2Boxes::CSignatureBox::CSignatureBox() : SDK::CBox(kBoxTypeSignature) {}

void CJP2Boxes::CSignatureBox::UpdateLength()
{
    // A fixed length, because the box always holds exactly one four-byte word.
    m_nBoxLength = 12;
}

CError CJP2Boxes::CSignatureBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    uint32_t nWord = 0;
    if (!stream.ReadMSB(nWord))
        return StreamFailure(stream);
    // The word is compared before anything is stored, so a wrong signature leaves m_nSignature and
    // m_bPresent as they were.
    if (nWord != kJP2SignatureWord) {
        const int64_t nPosition = stream.Tell();
        QRXLog(QRXLogCategoryCodec, kLogLevelInvalidBox, u"CSignatureBox::Parse: Signature is not correct at offset %I64d",
               nPosition);
        // The same offset that is logged also goes into the returned error's message.
        CWideText message;
        message.Printf(u"ERROR: CSignatureBox::Parse: Signature is not correct at offset %I64d", nPosition);
        return CError(QRX_ERROR_FILE_INVALID, "", message);
    }
    m_nSignature = nWord;
    m_bPresent = true;
    return CError();
}

CError CJP2Boxes::CSignatureBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CSignatureBox::UnParse", u"Writing the header");
    return WriteWords(stream, {m_nSignature});
}

// ---- 'ftyp' ----

CJP2Boxes::CFileTypeBox::CFileTypeBox() : SDK::CBox(kBoxTypeFileType) {}

void CJP2Boxes::CFileTypeBox::UpdateLength()
{
    // The content is brand and minor version (8 bytes) plus 4 bytes per entry; the two default
    // entries give BoxLengthFor(16). The size is widened first so the sum cannot wrap.
    m_nBoxLength = BoxLengthFor(8 + 4 * uint64_t{m_CompatibilityList.size()});
}

CError CJP2Boxes::CFileTypeBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Cleared first so entries from an earlier read are never mixed with this one.
    m_CompatibilityList.clear();
    if (!stream.ReadMSB(m_nBrand))
        return StreamFailure(stream);
    // The brand alone can make the box present before the rest is read, and a later failure leaves
    // it present.
    if (m_nBrand == kBrandJP2)
        m_bPresent = true;
    if (!stream.ReadMSB(m_nMinorVersion))
        return StreamFailure(stream);
    // Entries fill the data after brand and minor version, and a remainder under 4 bytes is
    // dropped. For example, data length 18 gives (18 - 8) / 4 = 2 entries.
    const uint32_t nCount = static_cast<uint32_t>((static_cast<uint64_t>(m_nDataLength) - 8) / 4);
    if (nCount == 0)
        return CError(QRX_ERROR_FILE_INVALID);
    // The count comes from the header: more entries than the stream holds are a short read.
    if (uint64_t{nCount} * 4 > static_cast<uint64_t>(QRX::detail::BoxBytesLeft(*this, stream)))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    // Any entry equal to the JP2 brand also makes the box present.
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t nCode = 0;
        if (!stream.ReadMSB(nCode))
            return StreamFailure(stream);
        m_CompatibilityList.push_back(nCode);
        if (nCode == kBrandJP2)
            m_bPresent = true;
    }
    return CError();
}

CError CJP2Boxes::CFileTypeBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CFileTypeBox::UnParse", u"Writing the header");
    // Brand, minor version and then each entry are written in the same order Parse reads them.
    QRX_RETURN_IF_FAILED(WriteWords(stream, {m_nBrand, m_nMinorVersion}), "QRX::JP2::CFileTypeBox::UnParse",
                         u"Writing the brand");
    for (uint32_t nCode : m_CompatibilityList) {
        if (!stream.WriteMSB(nCode))
            return StreamFailure(stream);
    }
    return CError();
}

// ---- 'jp2i' ----

CJP2Boxes::CIntellectualPropertyBox::CIntellectualPropertyBox() : SDK::CBox(kBoxTypeIntellectualProperty) {}

CError CJP2Boxes::CIntellectualPropertyBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // The content is not kept; the stream moves to the box's data end (or the stream's end) so the
    // next read starts at the following header. A failed seek leaves the box not present.
    CError error = QRX::detail::SkipRestOfBox(*this, stream);
    if (error.Failed())
        return error;
    m_bPresent = true;
    return CError();
}

// ---- 'uuid' ----

CJP2Boxes::CUUIDBox::CUUIDBox() : SDK::CBox(kBoxTypeUUID) {}

CJP2Boxes::CUUIDBox& CJP2Boxes::CUUIDBox::operator=(const CUUIDBox& other)
{
    // Self-assignment does nothing. CopyHeader takes the header fields and m_UUID is left
    // untouched.
    if (this != &other) {
        CopyHeader(other);
        m_Payload = other.m_Payload;
    }
    return *this;
}

void CJP2Boxes::CUUIDBox::UpdateLength()
{
    // The content is the 16 UUID bytes plus the payload, widened before adding.
    m_nBoxLength = BoxLengthFor(16 + uint64_t{m_Payload.size()});
}

CError CJP2Boxes::CUUIDBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Cleared first, so a failure never returns with a payload from an earlier read.
    m_Payload.clear();
    if (!stream.Read(m_UUID.m_aBytes, sizeof m_UUID.m_aBytes))
        return StreamFailure(stream);
    // The 16 UUID bytes are already read, so the rest of the data is payload; for example, data
    // length 40 gives 24 bytes. The int32_t bound also keeps the later uint32_t read length exact.
    const int64_t nPayload = m_nDataLength - 16;
    if (nPayload <= 0 || nPayload > std::numeric_limits<int32_t>::max()) {
        QRXLog(QRXLogCategoryCodec, kLogLevelInvalidBox, u"CFile::CUUIDBox::Parse: The UUID box at offset %I64d is invalid",
               m_nDataOffset);
        return CError(QRX_ERROR_FILE_INVALID);
    }
    // Checked against what the stream can still give before resize, so a header length alone
    // cannot cause a large allocation.
    if (nPayload > QRX::detail::BoxBytesLeft(*this, stream))
        return CError(QRX_ERROR_FILE_READ_WRITE);
    m_Payload.resize(static_cast<size_t>(nPayload));
    if (!stream.Read(m_Payload.data(), static_cast<uint32_t>(nPayload))) {
        // Cleared again so a short read never leaves a partly filled buffer.
        m_Payload.clear();
        return StreamFailure(stream);
    }
    return CError();
}

CError CJP2Boxes::CUUIDBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Type and data length are reset from the payload before the header is written, so the header
    // matches what follows even after an assignment copied another box's header.
    m_nType = kBoxTypeUUID;
    m_nDataLength = static_cast<int64_t>(m_Payload.size()) + 16;
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CUUIDBox::UnParse", u"Writing the header");
    if (!stream.Write(m_UUID.m_aBytes, sizeof m_UUID.m_aBytes))
        return StreamFailure(stream);
    // An empty payload writes nothing after the UUID.
    if (!m_Payload.empty() && !stream.Write(m_Payload.data(), static_cast<uint32_t>(m_Payload.size())))
        return StreamFailure(stream);
    return CError();
}

// ---- 'xml ' ----

CJP2Boxes::CXMLBox::CXMLBox() : SDK::CBox(kBoxTypeXML) {}

CError CJP2Boxes::CXMLBox::Parse(SDK::CFileBase*, CIOStream&)
{
    // Returns success without reading, seeking or setting m_bPresent.
    return CError();
}

// ---- 'lbl ' ----

CJP2Boxes::CLabelBox::CLabelBox() = default;

CJP2Boxes::CLabelBox::CLabelBox(const std::string& label) : SDK::CBox(kBoxTypeLabel), m_Label(label)
{
    // Sets the length at once, so the box can be written without a further call.
    UpdateLength();
}

void CJP2Boxes::CLabelBox::UpdateLength()
{
    // An unset label is sized like an empty one.
    m_nBoxLength = BoxLengthFor(m_Label ? m_Label->size() : 0);
}

void CJP2Boxes::CLabelBox::SetLabel(const std::string& label)
{
    m_Label = label;
    UpdateLength();
}

const char* CJP2Boxes::CLabelBox::GetLabel() const
{
    // The pointer is into the held string and is invalidated when SetLabel or Parse replaces it.
    return m_Label ? m_Label->c_str() : nullptr;
}

CError CJP2Boxes::CLabelBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    m_bPresent = false;
    // A negative data length reads as zero bytes, which gives an empty label.
    const int64_t nLength = std::max<int64_t>(0, m_nDataLength);
    // A label longer than the stream holds is a short read; nothing is allocated for it.
    if (nLength > QRX::detail::BoxBytesLeft(*this, stream) || nLength > std::numeric_limits<uint32_t>::max()) {
        m_bPresent = true;
        return CError(QRX_ERROR_FILE_READ_WRITE);
    }
    std::string text(static_cast<size_t>(nLength), '\0');
    // An empty label skips the read call entirely.
    const bool bRead = text.empty() || stream.Read(text.data(), static_cast<uint32_t>(text.size()));
    m_bPresent = true;
    if (!bRead)
        return StreamFailure(stream);
    // For example, bytes a b 0 c d give the label "ab"; bytes with no zero are all kept.
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    m_Label = std::move(text);
    return CError();
}

CError CJP2Boxes::CLabelBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Type and length are set before the header is written, since a default-constructed box has
    // type 0.
    m_nType = kBoxTypeLabel;
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CLabelBox::UnParse", u"Writing the header");
    // Only the label bytes are written, with no terminating zero, which matches what Parse
    // accepts.
    if (m_Label && !m_Label->empty() && !stream.Write(m_Label->data(), static_cast<uint32_t>(m_Label->size())))
        return StreamFailure(stream);
    return CError();
}

// ---- 'asoc' ----

CJP2Boxes::CAssociationBox::CAssociationBox() : CSuperBox(kBoxTypeAssociation) {}

}  // namespace QRX::JP2
