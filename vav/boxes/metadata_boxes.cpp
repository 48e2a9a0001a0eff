/*
 * Reads and writes the boxes that describe the image: two statistics forms, the ratio and time
 * stamp, the XML metadata and the RPC record. Each Parse checks the counts the file declares
 * against Remaining, the box's unread data, before allocating anything. Short or bad content ends
 * the parse with success and leaves the box empty or marked not present. Writing goes through
 * PositionBoxForWrite or the base box header, and the larger payloads are built in a CPayload and
 * written in one call. Statistics and RPC records are owned copies freed through the QRXmeta
 * functions, and the parsed metadata record is held until TakeParsed hands it over.
 */
#include "vav/boxes/metadata_boxes.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <tinyxml.h>
#include <vector>

#include "jp2/boxes/free_type.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "runtime/wide_text.h"
#include "runtime/xml_text.h"
#include "vav/boxes/box_writing.h"
#include "view/file_base.h"
#include "view/file_info.h"
#include "view/metadata_records.h"

namespace QRX::VAV {

namespace {

using detail::kFileMetaDataElements;
// Put before every element line of the 'meta' text, the root's lines included.
constexpr const char* kMetaIndent = " \t\t\t\t\t";

// The box's data still unread, from the stream's position.
uint64_t Remaining(const SDK::CBox& box, CIOStream& stream)
{
    // A negative data length counts as no data. For example, offset 100, length 40 and the stream
    // at 110 leave 30 bytes. A failed Tell (negative) or a position at or past the end gives 0.
    const int64_t nEnd = box.m_nDataOffset + (box.m_nDataLength > 0 ? box.m_nDataLength : 0);
    const int64_t nAt = stream.Tell();
    return nAt >= 0 && nEnd > nAt ? uint64_t(nEnd - nAt) : 0;
}

// The loop starts at the last byte, so bytes[0] ends up as the lowest byte. A short read returns
// false before nValue is touched.
bool ReadLE64(CIOStream& stream, uint64_t& nValue)
{
    uint8_t bytes[8];
    if (!stream.Read(bytes, 8))
        return false;
    nValue = 0;
    for (int i = 7; i >= 0; --i)
        nValue = (nValue << 8) | bytes[i];
    return true;
}

// A payload built in memory and written with one write, so that a box costs the file one transfer.
class CPayload {
public:
    // Most significant byte first: 0x01020304 appends 01 02 03 04.
    void BE32(uint32_t n)
    {
        for (int i = 3; i >= 0; --i)
            m_Bytes.push_back(uint8_t(n >> (8 * i)));
    }
    // The float's bit pattern, copied with memcpy, goes out big-endian like an integer.
    void BEFloat(float f)
    {
        uint32_t n = 0;
        std::memcpy(&n, &f, 4);
        BE32(n);
    }
    // Least significant byte first, the order used for histograms and RPC values.
    void LE64(uint64_t n)
    {
        for (int i = 0; i < 8; ++i)
            m_Bytes.push_back(uint8_t(n >> (8 * i)));
    }
    void Reserve(uint64_t nBytes) { m_Bytes.reserve(nBytes); }
    bool WriteTo(CIOStream& stream) const
    {
        // The stream's Write takes a 32-bit length, so a larger buffer is refused before any byte
        // is written.
        return m_Bytes.size() <= UINT32_MAX && stream.Write(m_Bytes.data(), uint32_t(m_Bytes.size()));
    }

private:
    std::vector<uint8_t> m_Bytes;
};

// Reads band.nHistBucketCount little-endian counts into band.pHistogram, which must hold that
// many. It stops with false at the first short read, and later counts keep their old values.
bool ReadHistogram(CIOStream& stream, QRXBandStats& band)
{
    for (uint32_t i = 0; i < band.nHistBucketCount; ++i) {
        if (!ReadLE64(stream, band.pHistogram[i]))
            return false;
    }
    return true;
}

// 8 bytes per bucket over all bands, and 0 for a null record; used only for the 'csta' size.
uint64_t HistogramBytes(const QRXFileStatistics* pStatistics)
{
    uint64_t nBytes = 0;
    for (uint32_t b = 0; pStatistics != nullptr && b < pStatistics->nBandCount; ++b)
        nBytes += 8 * uint64_t(pStatistics->pBandStats[b].nHistBucketCount);
    return nBytes;
}

CError WriteFailure(CIOStream& stream)
{
    return detail::StreamFailure(stream);
}

}  // namespace

// ---- Statistics holder ------------------------------------------------------------------------

CStatisticsHolder::~CStatisticsHolder()
{
    Free();
}

// The pointer is cleared so that a later Free or the destructor does not free the same record
// again.
void CStatisticsHolder::Free()
{
    (void)QRXmetaFreeStatistics(m_pStatistics);
    m_pStatistics = nullptr;
}

// The copy is made before the old record is freed, so a failed copy leaves the held record
// unchanged.
QRXError CStatisticsHolder::SetStatistics(const QRXFileStatistics* pStatistics)
{
    QRXFileStatistics* pCopy = nullptr;
    if (pStatistics != nullptr) {
        const QRXError eError = QRXmetaCopyStatistics(&pCopy, pStatistics);
        if (eError != QRX_ERROR_NONE)
            return eError;
    }
    Free();
    m_pStatistics = pCopy;
    return QRX_ERROR_NONE;
}

// ---- 'csta' -----------------------------------------------------------------------------------

CVersion3Boxes::CClientStatisticsVAVBox::CClientStatisticsVAVBox() : SDK::CBox(kBoxTypeStatistics) {}

CError CVersion3Boxes::CClientStatisticsVAVBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Drops any record from an earlier parse. m_bPresent is set first: a box too short for its two
    // counts, or with zero bands, stays present but empty. Only a declared size beyond the box
    // clears it.
    Free();
    m_bPresent = true;
    uint32_t nBands = 0;
    uint32_t nBuckets = 0;
    if (!stream.ReadMSB(nBands) || !stream.ReadMSB(nBuckets) || nBands == 0)
        return CError();
    // The declared size must lie within the box before anything is made for it.
    if (nBands > kMaxBands || 8 * uint64_t(nBuckets) > UINT32_MAX ||
        24 * uint64_t(nBands) + 8 * uint64_t(nBands) * nBuckets > Remaining(*this, stream)) {
        // Each band needs 24 bytes of floats plus 8 per bucket. For example, 3 bands of 256
        // buckets need 72 + 6144 = 6216 bytes after the two counts.
        m_bPresent = false;
        return CError();
    }
    // A failed allocation still returns success, with the box present.
    if (QRXmetaInitStatisticsUniform(&m_pStatistics, nBands, nBuckets) != QRX_ERROR_NONE)
        return CError();
    for (uint32_t b = 0; b < nBands; ++b) {
        QRXBandStats& band = m_pStatistics->pBandStats[b];
        band.fHistMin = 0.0f;
        band.fHistMax = 0.0f;  // 2^depth, set by SetBitDepth once the file knows its depth
        // A short read ends the loop. Bands already read are kept, later bands keep their initial
        // values, and the parse still succeeds.
        if (!stream.ReadMSB(band.fMode) || !stream.ReadMSB(band.fMin) || !stream.ReadMSB(band.fMax) ||
            !stream.ReadMSB(band.fMean) || !stream.ReadMSB(band.fMedian) || !stream.ReadMSB(band.fStdDev) ||
            !ReadHistogram(stream, band))
            break;
    }
    return CError();
}

void CVersion3Boxes::CClientStatisticsVAVBox::SetBitDepth(uint8_t nDepth)
{
    // The maximum is 2^(depth mod 32), so depth 16 gives 65536. Nothing happens without a record.
    for (uint32_t b = 0; m_pStatistics != nullptr && b < m_pStatistics->nBandCount; ++b)
        m_pStatistics->pBandStats[b].fHistMax = std::ldexp(1.0f, nDepth % 32);
}

CError CVersion3Boxes::CClientStatisticsVAVBox::UnParse(SDK::CFileBase*, CIOStream&)
{
    QRXSetThreadErrorFromTable(QRX_ERROR_FILE_READ_WRITE,
                               "CClientStatisticsVAVBox::UnParse called. Please use CClientStatisticsV2VAVBox::UnParse instead.");
    return CError(QRX_ERROR_FILE_READ_WRITE);
}

uint64_t CVersion3Boxes::CClientStatisticsVAVBox::GetPayloadSize() const
{
    // 8 bytes for the two counts, 24 per band, plus the histograms. For example, 3 bands of 256
    // buckets give 8 + 72 + 6144 = 6224; without a record the size is 0.
    return m_pStatistics != nullptr ? 8 + 24 * uint64_t(m_pStatistics->nBandCount) + HistogramBytes(m_pStatistics) : 0;
}

// ---- 'cst2' -----------------------------------------------------------------------------------

CVersion3Boxes::CClientStatisticsV2VAVBox::CClientStatisticsV2VAVBox() : SDK::CBox(kBoxTypeStatistics2) {}

CError CVersion3Boxes::CClientStatisticsV2VAVBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    Free();
    m_bPresent = true;
    uint32_t nBands = 0;
    if (!stream.ReadMSB(nBands) || nBands == 0)
        return CError();
    // Each band takes at least 36 bytes (eight floats and a bucket count), so 4 bands need at
    // least 144 bytes before anything is allocated.
    if (nBands > kMaxBands || 36 * uint64_t(nBands) > Remaining(*this, stream)) {
        m_bPresent = false;
        return CError();
    }
    // The record is made without histograms; each band's histogram is allocated below once its own
    // count has been checked.
    if (QRXmetaInitStatistics(&m_pStatistics, nBands, nullptr) != QRX_ERROR_NONE)
        return CError();
    for (uint32_t b = 0; b < nBands; ++b) {
        QRXBandStats& band = m_pStatistics->pBandStats[b];
        // In order: mode, min, max, mean, median, standard deviation, histogram min and histogram
        // max.
        float values[8];
        uint32_t nBuckets = 0;
        bool bRead = true;
        for (float& fValue : values)
            bRead = bRead && stream.ReadMSB(fValue);
        if (!bRead || !stream.ReadMSB(nBuckets))
            break;
        band.fMode = values[0];
        band.fMin = values[1];
        band.fMax = values[2];
        band.fMean = values[3];
        band.fMedian = values[4];
        band.fStdDev = values[5];
        band.fHistMin = values[6];
        band.fHistMax = values[7];
        // A histogram that runs past the box is not read, and neither is anything after it.
        if (8 * uint64_t(nBuckets) > Remaining(*this, stream) || 8 * uint64_t(nBuckets) > UINT32_MAX)
            break;
        // A zero count leaves the band without a histogram, and ReadHistogram then reads nothing.
        if (nBuckets != 0) {
            band.pHistogram = static_cast<uint64_t*>(QRXMemAlloc(8 * nBuckets, true));
            if (band.pHistogram == nullptr)
                break;
            // The count is set only after the allocation succeeds, so a count never stands without
            // its array.
            band.nHistBucketCount = nBuckets;
        }
        if (!ReadHistogram(stream, band))
            break;
    }
    // Success whatever was read. Bands after a break keep what initialisation gave them.
    return CError();
}

CError CVersion3Boxes::CClientStatisticsV2VAVBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // Without a record nothing is written, and the call succeeds.
    if (m_pStatistics == nullptr)
        return CError();
    // A 'csta' box read from this file (m_bValid) is first overwritten as a free box, before the
    // new form is placed.
    if (m_pVersion1Box != nullptr && m_pVersion1Box->m_bValid) {
        CError error = detail::WriteFreeType(*m_pVersion1Box, stream);
        if (error.Failed())
            return error;
    }
    // The same size is reserved below, so the length given to PositionBoxForWrite matches the
    // bytes that follow.
    CError error = PositionBoxForWrite(*this, pFile, stream, GetPayloadSize());
    if (error.Failed())
        return error;
    CPayload payload;
    // reserve may throw bad_alloc. This happens after the box has been positioned, and it becomes
    // an out-of-memory error.
    try {
        payload.Reserve(GetPayloadSize());
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    payload.BE32(m_pStatistics->nBandCount);
    for (uint32_t b = 0; b < m_pStatistics->nBandCount; ++b) {
        const QRXBandStats& band = m_pStatistics->pBandStats[b];
        for (float fValue : {band.fMode, band.fMin, band.fMax, band.fMean, band.fMedian, band.fStdDev, band.fHistMin,
                             band.fHistMax})
            payload.BEFloat(fValue);
        // A band with a null histogram is written with a count of 0, as GetPayloadSize counts it.
        const uint32_t nBuckets = band.pHistogram != nullptr ? band.nHistBucketCount : 0;
        payload.BE32(nBuckets);
        for (uint32_t i = 0; i < nBuckets; ++i)
            payload.LE64(band.pHistogram[i]);
    }
    return payload.WriteTo(stream) ? CError() : CError(QRX_ERROR_FILE_READ_WRITE);
}

uint64_t CVersion3Boxes::CClientStatisticsV2VAVBox::GetPayloadSize() const
{
    if (m_pStatistics == nullptr)
        return 0;
    // 4 bytes for the band count, 36 per band, and 8 per bucket of bands that have a histogram.
    // For example, 2 bands with one histogram of 256 buckets give 4 + 72 + 2048 = 2124.
    uint64_t nBytes = 4 + 36 * uint64_t(m_pStatistics->nBandCount);
    for (uint32_t b = 0; b < m_pStatistics->nBandCount; ++b) {
        const QRXBandStats& band = m_pStatistics->pBandStats[b];
        nBytes += band.pHistogram != nullptr ? 8 * uint64_t(band.nHistBucketCount) : 0;
    }
    return nBytes;
}

// ---- 'autf' -----------------------------------------------------------------------------------

CVersion3Boxes::CAutoFilledBox::CAutoFilledBox(CVersion3Boxes& owner) : SDK::CBox(kBoxTypeAutoFilled), m_Owner(owner) {}

CError CVersion3Boxes::CAutoFilledBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    m_bPresent = true;
    m_Time.clear();
    uint8_t nLength = 0;
    // The ratio float, then a one-byte text length. A length past the box leaves the time empty
    // but keeps the ratio as read.
    if (!stream.ReadMSB(m_fActualRatio) || !stream.ReadMSB(nLength) || nLength > Remaining(*this, stream))
        return CError();
    std::string text(nLength, '\0');
    // The time is kept up to its first zero byte (c_str), and stays empty if the read fails.
    if (nLength != 0 && stream.Read(text.data(), nLength))
        m_Time = text.c_str();
    return CError();
}

CError CVersion3Boxes::CAutoFilledBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // The code stream length is the owner's 'vavc' box length. Without a file no ratio is computed
    // and the old one is kept.
    const CError error = Stamp(pFile != nullptr ? pFile->GetFileInfo() : nullptr, m_Owner.GetQMFBox().m_nBoxLength);
    return error.Failed() ? error : WriteStamped(pFile, stream);
}

CError CVersion3Boxes::CAutoFilledBox::Stamp(const QRXFileInfo* pInfo, uint64_t nCodestreamLength)
{
    static const char* const kLocation = "QRX::VAV::CFile::CAutoFilledBox::UnParse";
    // Lengths of 16 or less are skipped, which keeps the divisor positive. The ratio is bytes per
    // cell times cells over (length − 16). For example, 8 bits, 3 bands, 1000×1000 and a length of
    // 300016 give 3 × 1000000 / 300000 = 10.
    if (pInfo != nullptr && nCodestreamLength > 16) {
        const float fSampleBytes = float((pInfo->nBitDepth / 8) * uint32_t(pInfo->nBands));
        m_fActualRatio = fSampleBytes * (float(uint64_t(pInfo->nWidth) * pInfo->nHeight) / float(nCodestreamLength - 16));
    }
    const time_t now = std::time(nullptr);
    struct tm utc {};
    // gmtime_r is the POSIX form that writes into the caller's struct.
    if (gmtime_r(&now, &utc) == nullptr)
        return CError(QRX_ERROR_UNKNOWN, kLocation, CWideText(u"Unable to get time"));
    char text[32] = {};
    // The fixed format yields 20 characters, well within the 32-byte buffer. strftime returns 0
    // when the text does not fit.
    const size_t nLength = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    m_Time.assign(text, nLength);
    // 8-byte box header, 4-byte ratio, 1-byte length and the text: 20 characters give 33.
    m_nBoxLength = 8 + 4 + 1 + nLength;
    m_bPresent = true;
    return CError();
}

CError CVersion3Boxes::CAutoFilledBox::WriteStamped(SDK::CFileBase* pFile, CIOStream& stream)
{
    // The base writes the header from m_nBoxLength, so Stamp must have run for the length to match
    // the bytes written next.
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed())
        return error;
    // The text length goes out as one byte, the form Parse reads.
    if (!stream.WriteMSB(m_fActualRatio) || !stream.WriteMSB(uint8_t(m_Time.size())) ||
        !stream.Write(m_Time.data(), uint32_t(m_Time.size())))
        return WriteFailure(stream);
    return CError();
}

// ---- 'meta' -----------------------------------------------------------------------------------

CVersion3Boxes::CFileMetaDataBox::CFileMetaDataBox()
{
    m_nType = kBoxTypeFileMetaData;
}

std::string CVersion3Boxes::CFileMetaDataBox::FormatText(const QRXFileMetaData& metaData)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    text += std::string(kMetaIndent) + "<FileMetaData>\r\n";
    for (const detail::SFileMetaDataElement& element : kFileMetaDataElements) {
        const char16_t* pValue = metaData.*element.pField;
        const std::string value = pValue != nullptr ? QRXWideToUtf8(std::u16string(pValue)) : std::string();
        text += std::string(kMetaIndent) + "<" + element.pszElement + ">" + detail::EscapeXmlText(value) + "</" +
                element.pszElement + ">\r\n";
    }
    text += std::string(kMetaIndent) + "</FileMetaData>\r\n";
    return text;
}

void CVersion3Boxes::CFileMetaDataBox::ParseText(const std::string& text, QRXFileMetaData& metaData)
{
    TiXmlDocument document;
    // The text goes through WholeUtf8Sequences before TinyXML parses it as UTF-8.
    document.Parse(QRX::detail::WholeUtf8Sequences(text).c_str(), nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* pRoot = document.FirstChildElement();
    for (const detail::SFileMetaDataElement& element : kFileMetaDataElements) {
        // Fields are looked up as direct children of the first element, whatever that element's
        // name.
        const TiXmlNode* pNode = pRoot != nullptr ? pRoot->FirstChild(element.pszElement) : nullptr;
        const TiXmlElement* pElement = pNode != nullptr ? pNode->ToElement() : nullptr;
        const char* pszText = pElement != nullptr ? pElement->GetText() : nullptr;
        // A missing or empty element leaves the field's old value in place.
        if (pszText == nullptr || *pszText == '\0')
            continue;
        // The old text is freed only once a new one has been found.
        QRXMemFree(metaData.*element.pField);
        metaData.*element.pField = nullptr;
        QRXmetaDupWide(&(metaData.*element.pField), QRXUtf8ToWide(std::string(pszText)).c_str());
    }
}

CVersion3Boxes::CFileMetaDataBox::~CFileMetaDataBox()
{
    (void)QRXmetaFreeFileMetaData(m_pParsed);
}

QRXFileMetaData* CVersion3Boxes::CFileMetaDataBox::TakeParsed()
{
    // Ownership moves to the caller, so the box's destructor then frees nothing.
    QRXFileMetaData* pParsed = m_pParsed;
    m_pParsed = nullptr;
    return pParsed;
}

CError CVersion3Boxes::CFileMetaDataBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    m_bPresent = true;
    (void)QRXmetaFreeFileMetaData(TakeParsed());
    uint32_t nLength = 0;
    // A length past the box, or a short read below, leaves the box present with no record.
    if (!stream.ReadMSB(nLength) || nLength > Remaining(*this, stream))
        return CError();
    std::string text(nLength, '\0');
    if (nLength != 0 && !stream.Read(text.data(), nLength))
        return CError();
    if (QRXmetaInitFileMetaData(&m_pParsed) != QRX_ERROR_NONE)
        return CError();
    try {
        // c_str() makes a new string that ends at the first zero byte, so any text after an
        // embedded zero is not parsed.
        ParseText(text.c_str(), *m_pParsed);
    } catch (const std::bad_alloc&) {
    }
    return CError();
}

CError CVersion3Boxes::CFileMetaDataBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    static const char* const kLocation = "QRX::VAV::CFile::CFileMetaDataBox::UnParse";
    const QRXFileInfo* pInfo = pFile != nullptr ? pFile->GetFileInfo() : nullptr;
    // Without file information or metadata nothing is written, and m_bPresent is not changed.
    if (pInfo == nullptr || pInfo->pMetaData == nullptr)
        return CError();
    std::string text;
    try {
        text = FormatText(*pInfo->pMetaData);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_FILE_READ_WRITE, kLocation, CWideText(u"Format did not succeed"));
    }
    m_bPresent = true;
    // A 4-byte length plus the text.
    CError error = PositionBoxForWrite(*this, pFile, stream, 4 + uint64_t(text.size()));
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(uint32_t(text.size())) || !stream.Write(text.data(), uint32_t(text.size())))
        return WriteFailure(stream);
    return CError();
}

// ---- 'rpcd' -----------------------------------------------------------------------------------

CVersion3Boxes::CRPCDataBox::CRPCDataBox() : SDK::CBox(kBoxTypeRpcData) {}

CVersion3Boxes::CRPCDataBox::~CRPCDataBox()
{
    (void)QRXmetaFreeRpcData(m_pRpc);
}

QRXError CVersion3Boxes::CRPCDataBox::SetRPCData(const QRXRPCData* pRpc)
{
    QRXRPCData* pCopy = nullptr;
    if (pRpc != nullptr) {
        const QRXError eError = QRXmetaCopyRpcData(&pCopy, pRpc);
        // A copy call that reports success but yields null is treated as out of memory. Either way
        // the held record is unchanged.
        if (eError != QRX_ERROR_NONE || pCopy == nullptr)
            return eError != QRX_ERROR_NONE ? eError : QRX_ERROR_OUT_OF_MEMORY;
    }
    (void)QRXmetaFreeRpcData(m_pRpc);
    m_pRpc = pCopy;
    return QRX_ERROR_NONE;
}

CError CVersion3Boxes::CRPCDataBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // The record is filled as kPayload / 8 = 92 consecutive doubles, so its size must be exactly
    // that.
    static_assert(sizeof(QRXRPCData) == kPayload, "the record is the box's content");
    (void)QRXmetaFreeRpcData(m_pRpc);
    m_pRpc = static_cast<QRXRPCData*>(QRXMemAlloc(sizeof(QRXRPCData), true));
    // Stays false until all 92 values are read. A short box leaves the record holding what was
    // read.
    m_bPresent = false;
    if (m_pRpc == nullptr)
        return CError();
    auto* pValues = reinterpret_cast<double*>(m_pRpc);
    for (uint64_t i = 0; i < kPayload / 8; ++i) {
        uint64_t nBits = 0;
        if (!ReadLE64(stream, nBits))
            return CError();
        // memcpy moves the bits into the double without reinterpreting an integer as a floating
        // value.
        std::memcpy(&pValues[i], &nBits, 8);
    }
    m_bPresent = true;
    return CError();
}

CError CVersion3Boxes::CRPCDataBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (m_pRpc == nullptr)
        return CError();
    // m_bValid with m_bPresent false marks a box that was found in the file but was too short.
    if (m_bValid && !m_bPresent) {
        // The short box read from the file would be found first by the next reader: free it, and
        // write the record as a new box.
        CError error = detail::WriteFreeType(*this, stream);
        if (error.Failed())
            return error;
        m_bValid = false;
    }
    m_bPresent = true;
    CError error = PositionBoxForWrite(*this, pFile, stream, kPayload);
    if (error.Failed())
        return error;
    const auto* pValues = reinterpret_cast<const double*>(m_pRpc);
    CPayload payload;
    // Each double's bit pattern is written little-endian, the inverse of Parse.
    for (uint64_t i = 0; i < kPayload / 8; ++i) {
        uint64_t nBits = 0;
        std::memcpy(&nBits, &pValues[i], 8);
        payload.LE64(nBits);
    }
    return payload.WriteTo(stream) ? CError() : WriteFailure(stream);
}

}  // namespace QRX::VAV
