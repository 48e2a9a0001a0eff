/*
 * Builds the bytes of a small version 3 box file from an SImage description, and provides memory
 * streams to parse from or write into. BuildFile writes the signature and file-type boxes, then a
 * header super box with the image header, bits-per-component and optional channel-definition
 * boxes, then the caller's boxes, then a 'vavc' box whose level records and zero-filled table are
 * sized through TableEntries. ImageHeaderContent can drop bytes from its end so that truncated
 * headers can be built. CFailingStream fails writes only while m_bFail is set.
 */
#include "tests/vav/boxes/version3_test_file.h"

namespace QRX::test::v3 {

namespace {

uint32_t CeilDiv(uint32_t n, uint32_t d)
{
    // Rounds up, and a zero divisor gives 0 instead of dividing: 128 / 64 gives 2, and 65 / 64
    // also gives 2.
    return d == 0 ? 0 : (n + d - 1) / d;
}

}  // namespace

uint64_t TableEntries(const SImage& image)
{
    // Starts at 1 for the extra entry beyond all blocks; the default 64 x 64 level with 64 x 64
    // blocks adds one block, giving 2.
    uint64_t n = 1;
    for (const SImage::SLevel& level : image.levels) {
        // The first factor is widened before the multiply, so the product of two 32-bit block
        // counts does not wrap.
        n += uint64_t(CeilDiv(level.nWidth, image.nBlockWidth)) * CeilDiv(level.nHeight, image.nBlockHeight);
    }
    return n;
}

std::vector<uint8_t> ImageHeaderContent(const SImage& image)
{
    CBytes ihdr;
    ihdr.U8(image.nHeaderVersion).U8(1).U8(image.nColourSpace).U32(image.nHeight).U32(image.nWidth);
    // A negative nLevelCount writes levels.size(); either value is narrowed to one byte.
    ihdr.U16(image.nBands).U8(uint8_t(image.nLevelCount < 0 ? image.levels.size() : size_t(image.nLevelCount)));
    ihdr.U8(4).U16(image.nBlockWidth).U16(image.nBlockHeight).U8(7).U16(10).U8(0).U8(0).U8(image.nSampleDepth);
    ihdr.U16(image.nEdgeValue);
    for (uint16_t b = 0; b < image.nBands; ++b) {
        ihdr.F32(b < image.fillValues.size() ? image.fillValues[b] : 0.0f);
    }
    std::vector<uint8_t> content = ihdr.Data();
    // Box measures the content it is given, so the box length still matches the shortened content.
    content.resize(content.size() - size_t(image.nIhdrContentCut));
    return content;
}

std::vector<uint8_t> BuildFile(const SImage& image)
{
    CBytes file;
    file.Box(VAV::kBoxTypeSignature, CBytes().U32(image.nSignature).U32(image.nSignatureVersion).Data());
    CBytes ftyp;
    ftyp.U32(image.nBrand).U32(3);
    for (uint32_t n : image.compatibility) {
        ftyp.U32(n);
    }
    file.Box(VAV::kBoxTypeFileType, ftyp.Data());

    CBytes header;
    header.Box(VAV::kBoxTypeImageHeader, ImageHeaderContent(image));
    CBytes bpcc;
    for (uint16_t b = 0; b < image.nBands; ++b) {
        bpcc.U8(7);
    }
    header.Box(VAV::kBoxTypeBitsPerComponent, bpcc.Data());
    if (image.bWithChannels) {
        CBytes cdef;
        // The count is channels.size() / 3, rounded down, but every value in channels is written.
        cdef.U16(uint16_t(image.channels.size() / 3));
        for (uint16_t n : image.channels) {
            cdef.U16(n);
        }
        header.Box(VAV::kBoxTypeChannelDefinition, cdef.Data());
    }
    file.Box(VAV::kBoxTypeHeader, header.Data());
    for (const auto& box : image.boxesBeforeCodestream) {
        // Appended as given, so each entry must carry its own box header.
        file.Append(box);
    }

    CBytes vavc;
    for (const SImage::SLevel& level : image.levels) {
        // Each level record is its number, width and height, then one 32-bit 1 per band.
        vavc.U8(level.nNumber).U32(level.nWidth).U32(level.nHeight);
        for (uint16_t b = 0; b < image.nBands; ++b) {
            vavc.U32(1);
        }
    }
    const uint64_t nEntries = TableEntries(image);
    // The default length is 12 bytes per entry: 24 for the default description.
    const uint32_t nTable = image.nTableLength < 0 ? uint32_t(12 * nEntries) : uint32_t(image.nTableLength);
    vavc.U32(nTable).U8(image.nTableFormat);
    // The format byte counts as the first of the nTable bytes, so only nTable - 1 zeros follow.
    for (uint32_t i = 1; i < nTable; ++i) {
        vavc.U8(0);
    }
    vavc.U32(0xDEADBEEF);  // block data
    // A large-size box header: size field 1, the type, then a 64-bit size covering the 16 header
    // bytes and the content.
    file.U32(1).U32(VAV::kBoxTypeVavc).U64(16 + vavc.Size()).Append(vavc.Data());
    for (const auto& box : image.boxesAfterCodestream) {
        file.Append(box);
    }
    return file.Data();
}

// An empty vector becomes one zero byte, so OpenBuffer never gets an empty buffer; its result is
// ignored.
CInputStream::CInputStream(const std::vector<uint8_t>& bytes) : m_Bytes(bytes.empty() ? std::vector<uint8_t>(1) : bytes)
{
    (void)OpenBuffer(m_Bytes.data(), uint32_t(m_Bytes.size()), false, false, CWideText(u"test"));
}

COutputStream::COutputStream()
{
    (void)Open(CWideText(u"out"), true);
}

std::vector<uint8_t> COutputStream::Bytes() const
{
    // Nothing has been written yet, so there is no buffer to copy.
    if (GetData() == nullptr) {
        return {};
    }
    return std::vector<uint8_t>(GetData(), GetData() + GetLength());
}

bool CFailingStream::Write(const void* pBuffer, uint32_t nCount)
{
    // When armed, records the read/write error and returns false without writing anything.
    if (m_bFail) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    return COutputStream::Write(pBuffer, nCount);
}

}  // namespace QRX::test::v3
