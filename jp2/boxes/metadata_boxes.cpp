/*
 * Reads and writes the metadata boxes of a JP2 file: the NITF metadata 'uuid' box, client
 * statistics 'cst2', file metadata 'njmt' and RPC data 'rpcd'. The 'cst2', 'njmt' and 'rpcd'
 * writers each compute their payload size, call PlaceThroughFile so CJP2Boxes::PlaceMetadataBox
 * seeks and writes the box header, and then write the payload. The NITF box writes its own header
 * where the stream stands. Its text moves between m_Text and m_CompressedText through Wrap,
 * Compress and Decompress, with m_bWrapped keeping the envelope from being added twice. Every
 * length read from the file is checked against BoxBytesLeft before anything is allocated.
 */
#include "jp2/boxes/metadata_boxes.h"

#include <tinyxml.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "jp2/boxes/free_type.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/wide_text.h"
#include "runtime/xml_text.h"
#include "view/file_base.h"
#include "view/file_info.h"

namespace QRX::JP2 {

namespace {

using QRX::detail::BoxBytesLeft;
using QRX::detail::StreamFailure;

constexpr int32_t kFileKindJP2 = 2;

// PlaceMetadataBox checks this name: on the header copy it neither seeks nor frees, and the header
// is written where the copy stands.
bool IsHeaderCopyStream(CIOStream& stream)
{
    return std::u16string(stream.GetName().c_str()) == u"MEMORY";
}

// The file must be a CJP2Boxes; a null file or any other kind yields an invalid-parameter error,
// because dynamic_cast gives null for both.
CError PlaceThroughFile(SDK::CBox& box, SDK::CFileBase* pFile, CIOStream& stream, uint64_t nPayload)
{
    auto* pBoxes = dynamic_cast<CJP2Boxes*>(pFile);
    if (pBoxes == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    return pBoxes->PlaceMetadataBox(box, pFile, stream, nPayload);
}

// Assembles eight bytes least significant first, so bytes[0] ends as the low byte: 01 00 00 00 00
// 00 00 00 reads as 1. Histograms and RPC values use this order, while every other field is read
// most significant first.
bool ReadLE(CIOStream& stream, uint64_t& nValue)
{
    uint8_t bytes[8];
    if (!stream.Read(bytes, 8))
        return false;
    nValue = 0;
    for (int i = 7; i >= 0; --i)
        nValue = (nValue << 8) | bytes[i];
    return true;
}

// The inverse of ReadLE: the low byte is stored first, so 1 is written as 01 followed by seven
// zero bytes.
bool WriteLE(CIOStream& stream, uint64_t nValue)
{
    uint8_t bytes[8];
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(nValue);
        nValue >>= 8;
    }
    return stream.Write(bytes, 8);
}

// Wrap places the NITF text between these two strings.
constexpr const char* kNitfEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n \t\t\t\t\t\t<Nitf_MetaData>\r\n \t\t\t\t\t\t";
constexpr const char* kNitfEnvelopeTail = "\r\n \t\t\t\t\t\t</Nitf_MetaData>\r\n";

// The ten fields of the metadata record with their element names, in document order.
using FieldOf = char16_t* QRXFileMetaData::*;
struct SMetaDataField {
    const char* pElement;
    FieldOf pField;
};
// FormatText and CFileMetaDataBox::Parse both walk this one table, so written and read element
// names and their order always agree.
constexpr std::array<SMetaDataField, 10> kMetaDataFields{{
    {"ImageClassification", &QRXFileMetaData::Classification},
    {"ImageAcquisitionDate", &QRXFileMetaData::AcquisitionDate},
    {"ImageAcquisitionSensorName", &QRXFileMetaData::AcquisitionSensorName},
    {"CompressionSoftware", &QRXFileMetaData::CompressionSoftware},
    {"Author", &QRXFileMetaData::Author},
    {"Copyright", &QRXFileMetaData::Copyright},
    {"Company", &QRXFileMetaData::Company},
    {"Email", &QRXFileMetaData::Email},
    {"Address", &QRXFileMetaData::Address},
    {"Telephone", &QRXFileMetaData::Telephone},
}};

// Copies the terminator too (Length + 1 units). On allocation failure it returns null, and the
// field it was meant for stays unset.
char16_t* DupWide(const CWideText& text)
{
    const size_t nUnits = text.Length() + 1;
    auto* pCopy = static_cast<char16_t*>(QRXMemAlloc(static_cast<uint32_t>(nUnits * sizeof(char16_t)), false));
    if (pCopy != nullptr)
        std::memcpy(pCopy, text.c_str(), nUnits * sizeof(char16_t));
    return pCopy;
}

}  // namespace

// ---- Placement ----

CError CJP2Boxes::PlaceMetadataBox(SDK::CBox& box, SDK::CFileBase* pFile, CIOStream& stream, uint64_t nPayload)
{
    // The header copy is written in place: no seek, no freeing, no move to the end.
    const bool bHeaderCopy = IsHeaderCopyStream(stream);
    if (box.m_bValid && box.m_bPresent) {
        // A box read from the file is rewritten at its old offset first.
        if (!bHeaderCopy && !stream.Seek(box.m_nBoxOffset, 0))
            return StreamFailure(stream);
        // The payload does not fit the old data, or that length is unknown (negative). For
        // example, old data of 100 bytes and a payload of 120 do not fit; when the payload fits,
        // the old box length is kept.
        if (box.m_nDataLength < 0 || static_cast<uint64_t>(box.m_nDataLength) < nPayload) {
            // A box that reaches the end of the stream can grow in place, so its old place is not
            // freed.
            const bool bLast = box.m_nBoxOffset + static_cast<int64_t>(box.m_nBoxLength) >= stream.Size();
            if (!bHeaderCopy && !bLast) {
                QRX_RETURN_IF_FAILED(QRX::detail::WriteFreeType(box, stream), "QRX::JP2::CJP2Boxes::PlaceMetadataBox",
                                     u"Freeing the old place");
                if (!stream.Seek(0, 2))
                    return StreamFailure(stream);
            }
            // Only a box that moved or grew gets a new length; the header written below carries
            // it.
            box.m_nBoxLength = BoxLengthFor(nPayload);
        }
    } else {
        // A box not read from the file is always appended.
        if (!stream.Seek(0, 2))
            return StreamFailure(stream);
        box.m_nBoxLength = BoxLengthFor(nPayload);
    }
    // The qualified call writes only the header: an unqualified call would reach the box's own
    // UnParse, which calls back into this method.
    return box.SDK::CBox::UnParse(pFile, stream);
}

// ---- NITF metadata ----

CJP2Boxes::CNitfMetadataBox::CNitfMetadataBox()
{
    m_UUID = kNitfMetadataUUID;
}

// A null pointer leaves the box as it was; an empty string clears it and leaves it not present;
// other text is stored unwrapped, and UpdateLength then wraps and compresses it.
void CJP2Boxes::CNitfMetadataBox::SetText(const char* pText)
{
    if (pText == nullptr)
        return;
    m_bPresent = false;
    m_Text.reset();
    m_CompressedText.reset();
    m_bWrapped = false;
    if (*pText != '\0') {
        m_Text = pText;
        UpdateLength();
    }
}

// An empty or missing text sets the length to 0 and fails with no value. The envelope is added
// only once, and any compressed copy is dropped so that Compress runs again on the enveloped text.
CError CJP2Boxes::CNitfMetadataBox::Wrap()
{
    if (!m_Text || m_Text->empty()) {
        m_nTextLength = 0;
        return CError(QRX_ERROR_NO_VALUE);
    }
    if (!m_bWrapped) {
        m_Text = std::string(kNitfEnvelopeHead) + *m_Text + kNitfEnvelopeTail;
        m_bWrapped = true;
        m_CompressedText.reset();
    }
    // The wrapped size is the uncompressed length that UnParse writes.
    m_nTextLength = static_cast<uint32_t>(m_Text->size());
    return CError();
}

// Requires m_Text. The output buffer is as large as the input, so text that zlib cannot shrink
// fails here and is kept uncompressed with flag 0. Level 8 is used.
void CJP2Boxes::CNitfMetadataBox::Compress()
{
    std::vector<uint8_t> compressed(m_Text->size());
    uLongf nLength = static_cast<uLongf>(compressed.size());
    if (compress2(compressed.data(), &nLength, reinterpret_cast<const Bytef*>(m_Text->data()),
                  static_cast<uLong>(m_Text->size()), 8) == Z_OK) {
        compressed.resize(nLength);
        m_CompressedText = std::move(compressed);
        m_nCompressionFlag = 1;
    } else {
        m_CompressedText.reset();
        m_nCompressionFlag = 0;
    }
}

// m_nTextLength sizes the output buffer: a stream that inflates to more than that fails. The
// result counts as wrapped, so Wrap will not add a second envelope.
bool CJP2Boxes::CNitfMetadataBox::Decompress()
{
    if (!m_CompressedText || m_nTextLength == 0)
        return false;
    std::string text(m_nTextLength, '\0');
    uLongf nLength = m_nTextLength;
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &nLength, m_CompressedText->data(),
                   static_cast<uLong>(m_CompressedText->size())) != Z_OK)
        return false;
    text.resize(nLength);
    m_Text = std::move(text);
    m_bWrapped = true;
    return true;
}

// 40 is the 8-byte box header plus the 32 fixed data bytes before the stored text. For example,
// 500 bytes of text compressed to 120 give a box length of 160 and a data length of 152.
void CJP2Boxes::CNitfMetadataBox::UpdateLength()
{
    m_nType = kBoxTypeUUID;
    if (m_Text) {
        if (Wrap().Failed()) {
            m_nBoxLength = 0;
            m_bPresent = false;
            return;
        }
        if (!m_CompressedText)
            Compress();
        const uint64_t nStored = m_nCompressionFlag == 1 && m_CompressedText ? m_CompressedText->size() : m_nTextLength;
        m_nBoxLength = 40 + nStored;
        m_nDataLength = static_cast<int64_t>(32 + nStored);
        m_bPresent = true;
        return;
    }
    // Only compressed data is held, as after reading a compressed box. It is inflated to fill
    // m_Text, and the lengths follow the compressed size; if inflating fails, the box is not
    // present.
    if (m_CompressedText && Decompress()) {
        m_nBoxLength = 40 + m_CompressedText->size();
        m_nDataLength = static_cast<int64_t>(32 + m_CompressedText->size());
        m_bPresent = true;
        return;
    }
    m_nBoxLength = 0;
    m_nTextLength = 0;
    m_bPresent = false;
}

// Inflates on demand; returns null when there is neither text nor data that inflates.
const char* CJP2Boxes::CNitfMetadataBox::GetText()
{
    if (!m_Text && !Decompress())
        return nullptr;
    return m_Text->c_str();
}

// Prefers the compressed bytes, compressing the wrapped text if needed. When compression is not
// possible it sets flag 0 and returns the plain text and its size, or null with length 0.
const uint8_t* CJP2Boxes::CNitfMetadataBox::GetCompressedText(uint32_t& nLength)
{
    nLength = 0;
    if (m_CompressedText) {
        nLength = static_cast<uint32_t>(m_CompressedText->size());
        return m_CompressedText->data();
    }
    if (m_Text && !Wrap().Failed())
        Compress();
    if (m_CompressedText) {
        nLength = static_cast<uint32_t>(m_CompressedText->size());
        return m_CompressedText->data();
    }
    m_nCompressionFlag = 0;
    if (!m_Text)
        return nullptr;
    nLength = static_cast<uint32_t>(m_Text->size());
    return reinterpret_cast<const uint8_t*>(m_Text->data());
}

CError CJP2Boxes::CNitfMetadataBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Only a JPEG 2000 file is read. For any other kind, or a null file, it succeeds without
    // reading.
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindJP2)
        return CError();
    m_bPresent = false;
    m_Text.reset();
    m_CompressedText.reset();
    UUID uuid;
    if (!stream.Read(uuid.m_aBytes, sizeof uuid.m_aBytes))
        return StreamFailure(stream);
    // A 'uuid' box carrying another UUID is passed over: success, not present.
    if (!(uuid == kNitfMetadataUUID))
        return CError();
    uint32_t nCompressedLength = 0;
    if (!stream.ReadMSB(m_nVersion) || !stream.ReadMSB(m_nCompressionFlag) || !stream.ReadMSB(m_nTextLength) ||
        !stream.ReadMSB(nCompressedLength))
        return StreamFailure(stream);
    const uint64_t nLeft = static_cast<uint64_t>(BoxBytesLeft(*this, stream));
    if (m_nCompressionFlag == 0) {
        if (m_nTextLength > nLeft)
            return CError(QRX_ERROR_FILE_READ_WRITE);
        std::string text(m_nTextLength, '\0');
        if (!text.empty() && !stream.Read(text.data(), m_nTextLength))
            return StreamFailure(stream);
        m_Text = std::move(text);
        m_bWrapped = true;
    } else if (m_nCompressionFlag == 1) {
        // Bounds the declared text length by the compressed size. With 100 compressed bytes, the
        // text may be at most 100 x kMaxInflation + 1 bytes, so Decompress never sizes a buffer
        // far beyond the data.
        if (nCompressedLength > nLeft || m_nTextLength > kMaxInflation * uint64_t{nCompressedLength} + 1)
            return CError(QRX_ERROR_FILE_READ_WRITE);
        std::vector<uint8_t> compressed(nCompressedLength);
        if (!compressed.empty() && !stream.Read(compressed.data(), nCompressedLength))
            return StreamFailure(stream);
        m_CompressedText = std::move(compressed);
    } else {
        // An unknown compression flag is passed over: success, with no text held.
        return CError();
    }
    // Uncompressed text read here is then compressed for rewriting; compressed data is inflated
    // through Decompress.
    UpdateLength();
    return CError();
}

CError CJP2Boxes::CNitfMetadataBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Fails for empty text before anything is written; the header then goes where the stream
    // stands, not through PlaceMetadataBox.
    QRX_RETURN_IF_FAILED(Wrap(), "QRX::JP2::CNitfMetadataBox::UnParse", u"The NITF text is empty");
    UpdateLength();
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CNitfMetadataBox::UnParse", u"Writing the header");
    if (!stream.Write(m_UUID.m_aBytes, sizeof m_UUID.m_aBytes) || !stream.WriteMSB(m_nVersion) ||
        !stream.WriteMSB(m_nCompressionFlag))
        return StreamFailure(stream);
    const bool bCompressed = m_nCompressionFlag == 1 && m_CompressedText;
    const uint32_t nStored = bCompressed ? static_cast<uint32_t>(m_CompressedText->size()) : m_nTextLength;
    const void* pStored = bCompressed ? static_cast<const void*>(m_CompressedText->data()) : m_Text->data();
    // The uncompressed length comes first, then the stored length, then the stored bytes.
    if (!stream.WriteMSB(m_nTextLength) || !stream.WriteMSB(nStored) || (nStored > 0 && !stream.Write(pStored, nStored)))
        return StreamFailure(stream);
    return CError();
}

// ---- 'cst2' ----

CJP2Boxes::CClientStatisticsJP2Box::CClientStatisticsJP2Box() : SDK::CBox(kBoxTypeClientStatistics) {}

CJP2Boxes::CClientStatisticsJP2Box::~CClientStatisticsJP2Box()
{
    Free();
}

void CJP2Boxes::CClientStatisticsJP2Box::Free()
{
    // Its result is ignored; the pointer is cleared so that a second Free or the destructor does
    // not release the record again.
    static_cast<void>(QRXmetaFreeStatistics(m_pStatistics));
    m_pStatistics = nullptr;
}

// A null record only clears the box; otherwise the record is copied into one owned by the box.
CError CJP2Boxes::CClientStatisticsJP2Box::SetStatistics(const QRXFileStatistics* pStatistics)
{
    Free();
    if (pStatistics == nullptr)
        return CError();
    const QRXError eCode = QRXmetaCopyStatistics(&m_pStatistics, pStatistics);
    return eCode == QRX_ERROR_NONE ? CError() : CError(eCode);
}

// Read errors are not reported: a record that cannot be read whole is dropped and the box stays not
// present.
CError CJP2Boxes::CClientStatisticsJP2Box::Parse(SDK::CFileBase*, CIOStream& stream)
{
    Free();
    m_bPresent = false;
    uint32_t nBands = 0;
    // A failed read or more than kMaxBands bands drops the record without an error.
    if (!stream.ReadMSB(nBands) || nBands > kMaxBands)
        return CError();
    // No bands: an empty box, present without a record.
    if (nBands == 0) {
        m_bPresent = true;
        return CError();
    }
    // Everything is read into temporaries first, so a record cut short never reaches
    // m_pStatistics.
    std::vector<std::array<float, 8>> floats(nBands);
    std::vector<uint32_t> buckets(nBands);
    std::vector<std::vector<uint64_t>> histograms(nBands);
    for (uint32_t b = 0; b < nBands; ++b) {
        for (float& f : floats[b]) {
            if (!stream.ReadMSB(f))
                return CError();
        }
        // Each bucket takes 8 bytes, so the count is checked against the bytes left in the box
        // before the histogram is sized.
        if (!stream.ReadMSB(buckets[b]) || uint64_t{buckets[b]} * 8 > static_cast<uint64_t>(BoxBytesLeft(*this, stream)))
            return CError();
        histograms[b].resize(buckets[b]);
        for (uint64_t& n : histograms[b]) {
            if (!ReadLE(stream, n))
                return CError();
        }
    }
    // QRXmetaInitStatistics allocates the bands and histograms for these bucket counts; the values
    // read are then copied in.
    if (QRXmetaInitStatistics(&m_pStatistics, nBands, buckets.data()) != QRX_ERROR_NONE)
        return CError();
    for (uint32_t b = 0; b < nBands; ++b) {
        QRXBandStats& band = m_pStatistics->pBandStats[b];
        float* pFields[8] = {&band.fMode, &band.fMin, &band.fMax, &band.fMean, &band.fMedian, &band.fStdDev, &band.fHistMin, &band.fHistMax};
        for (int i = 0; i < 8; ++i)
            *pFields[i] = floats[b][i];
        if (band.pHistogram != nullptr && !histograms[b].empty())
            std::memcpy(band.pHistogram, histograms[b].data(), histograms[b].size() * 8);
    }
    m_bPresent = true;
    return CError();
}

CError CJP2Boxes::CClientStatisticsJP2Box::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (m_pStatistics == nullptr)
        return CError();
    // The payload is 4 bytes for the band count plus, per band, 36 bytes (eight floats and the
    // bucket count) and 8 per bucket. Three bands of 256 buckets give 4 + 3 x (36 + 2048) = 6256.
    uint64_t nSize = 4;
    for (uint32_t b = 0; b < m_pStatistics->nBandCount; ++b)
        nSize += 36 + 8 * uint64_t{m_pStatistics->pBandStats[b].nHistBucketCount};
    QRX_RETURN_IF_FAILED(PlaceThroughFile(*this, pFile, stream, nSize), "QRX::JP2::CClientStatisticsJP2Box::UnParse",
                         u"Placing the box");
    bool bOk = stream.WriteMSB(m_pStatistics->nBandCount);
    for (uint32_t b = 0; bOk && b < m_pStatistics->nBandCount; ++b) {
        const QRXBandStats& band = m_pStatistics->pBandStats[b];
        for (float f : {band.fMode, band.fMin, band.fMax, band.fMean, band.fMedian, band.fStdDev, band.fHistMin, band.fHistMax})
            bOk = bOk && stream.WriteMSB(f);
        bOk = bOk && stream.WriteMSB(band.nHistBucketCount);
        for (uint32_t k = 0; bOk && k < band.nHistBucketCount; ++k)
            bOk = WriteLE(stream, band.pHistogram != nullptr ? band.pHistogram[k] : 0);
    }
    return bOk ? CError() : CError(QRX_ERROR_FILE_READ_WRITE);
}

// ---- 'njmt' ----

CJP2Boxes::CFileMetaDataBox::CFileMetaDataBox()
{
    m_nType = kBoxTypeFileMetaData;
}

// Every element is written, empty when its field is null, and values are XML-escaped from UTF-16
// to UTF-8.
std::string CJP2Boxes::CFileMetaDataBox::FormatText(const QRXFileMetaData& metaData)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n \t\t\t\t\t<FileMetaData>\r\n";
    for (const SMetaDataField& field : kMetaDataFields) {
        const char16_t* pValue = metaData.*(field.pField);
        text += std::string(" \t\t\t\t\t<") + field.pElement + ">";
        if (pValue != nullptr)
            text += QRX::detail::EscapeXmlText(CWideText(pValue).ToUtf8());
        text += std::string("</") + field.pElement + ">\r\n";
    }
    text += " \t\t\t\t\t</FileMetaData>\r\n";
    return text;
}

CError CJP2Boxes::CFileMetaDataBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    m_bPresent = false;
    uint32_t nLength = 0;
    // A null file, a failed read or a length beyond the box all end in success with the box not
    // present.
    if (pFile == nullptr || !stream.ReadMSB(nLength) || nLength > static_cast<uint64_t>(BoxBytesLeft(*this, stream)))
        return CError();
    std::string text(nLength, '\0');
    if (nLength > 0 && !stream.Read(text.data(), nLength))
        return CError();
    QRXFileMetaData* pMetaData = nullptr;
    if (QRXmetaInitFileMetaData(&pMetaData) != QRX_ERROR_NONE)
        return CError();
    TiXmlDocument document;
    document.Parse(QRX::detail::WholeUtf8Sequences(text).c_str(), nullptr, TIXML_ENCODING_UTF8);
    // Fields are taken from the children of the first element. Missing or empty elements leave
    // their fields unset.
    if (const TiXmlElement* pRoot = document.FirstChildElement()) {
        for (const SMetaDataField& field : kMetaDataFields) {
            const TiXmlElement* pElement = pRoot->FirstChildElement(field.pElement);
            const char* pText = pElement != nullptr ? pElement->GetText() : nullptr;
            if (pText != nullptr && *pText != '\0')
                pMetaData->*(field.pField) = DupWide(CWideText(pText));
        }
    }
    // The new record replaces the file information's record, and the old one is freed.
    QRXFileInfo* pInfo = pFile->GetFileInfo();
    static_cast<void>(QRXmetaFreeFileMetaData(pInfo->pMetaData));
    pInfo->pMetaData = pMetaData;
    m_bPresent = true;
    return CError();
}

CError CJP2Boxes::CFileMetaDataBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    const QRXFileInfo* pInfo = pFile != nullptr ? pFile->GetFileInfo() : nullptr;
    // Without a file, information or metadata, nothing is written and it succeeds.
    if (pInfo == nullptr || pInfo->pMetaData == nullptr)
        return CError();
    const std::string text = FormatText(*pInfo->pMetaData);
    // Keeps the text length within the 32-bit length field with room for the box's extra bytes.
    if (text.size() > std::numeric_limits<uint32_t>::max() - 8u)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    QRX_RETURN_IF_FAILED(PlaceThroughFile(*this, pFile, stream, text.size() + 4), "QRX::JP2::CFileMetaDataBox::UnParse",
                         u"Placing the box");
    if (!stream.WriteMSB(static_cast<uint32_t>(text.size())) || !stream.Write(text.data(), static_cast<uint32_t>(text.size())))
        return StreamFailure(stream);
    return CError();
}

// ---- 'rpcd' ----

CJP2Boxes::CRPCDataBox::CRPCDataBox() : SDK::CBox(kBoxTypeRPCData) {}

CJP2Boxes::CRPCDataBox::~CRPCDataBox()
{
    static_cast<void>(QRXmetaFreeRpcData(m_pRPCData));
}

CError CJP2Boxes::CRPCDataBox::SetRPCData(const QRXRPCData* pRPCData)
{
    static_cast<void>(QRXmetaFreeRpcData(m_pRPCData));
    m_pRPCData = nullptr;
    const QRXError eCode = QRXmetaCopyRpcData(&m_pRPCData, pRPCData);
    return eCode == QRX_ERROR_NONE ? CError() : CError(eCode);
}

// The memcpy calls below treat the record as exactly kDataLength / 8 doubles; this keeps those
// sizes equal.
static_assert(sizeof(QRXRPCData) == CJP2Boxes::CRPCDataBox::kDataLength);

CError CJP2Boxes::CRPCDataBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    static_cast<void>(QRXmetaFreeRpcData(m_pRPCData));
    m_pRPCData = nullptr;
    m_bPresent = false;
    // A box too short for the whole record is passed over: success, not present.
    if (BoxBytesLeft(*this, stream) < kDataLength)
        return CError();
    std::array<double, kDataLength / 8> values{};
    for (double& d : values) {
        uint64_t nBits = 0;
        if (!ReadLE(stream, nBits))
            return CError();
        // Each value is stored as the little-endian bit pattern of a double.
        d = std::bit_cast<double>(nBits);
    }
    QRXRPCData record;
    std::memcpy(&record, values.data(), kDataLength);
    // The record is copied into one owned by the box.
    if (QRXmetaCopyRpcData(&m_pRPCData, &record) != QRX_ERROR_NONE)
        return CError();
    m_bPresent = true;
    return CError();
}

CError CJP2Boxes::CRPCDataBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (m_pRPCData == nullptr)
        return CError();
    QRX_RETURN_IF_FAILED(PlaceThroughFile(*this, pFile, stream, kDataLength), "QRX::JP2::CRPCDataBox::UnParse",
                         u"Placing the box");
    std::array<double, kDataLength / 8> values{};
    std::memcpy(values.data(), m_pRPCData, kDataLength);
    for (double d : values) {
        if (!WriteLE(stream, std::bit_cast<uint64_t>(d)))
            return StreamFailure(stream);
    }
    return CError();
}

}  // namespace QRX::JP2

namespace QRX::detail {

// Offsets and error terms must be non-negative, the latitude offset within -90 to 90 and the
// longitude offset within -180 to 180. Every scale must be positive, with the latitude scale at
// most 90 and the longitude scale at most 180. A NaN fails every comparison, so it is rejected.
bool IsValidRPCData(const QRXRPCData& rpc)
{
    return rpc.fErrorBias >= 0 && rpc.fErrorRandom >= 0 && rpc.fLineOffset >= 0 && rpc.fSampleOffset >= 0 &&
           rpc.fLatitudeOffset >= -90 && rpc.fLatitudeOffset <= 90 && rpc.fLongitudeOffset >= -180 &&
           rpc.fLongitudeOffset <= 180 && rpc.fLineScale > 0 && rpc.fSampleScale > 0 && rpc.fLatitudeScale > 0 &&
           rpc.fLatitudeScale <= 90 && rpc.fLongitudeScale > 0 && rpc.fLongitudeScale <= 180 && rpc.fHeightScale > 0;
}

}  // namespace QRX::detail
