/*
 * Builds VAV test files in memory, either in the flat header form (V2Fixture) or in the box form
 * (V3Fixture). CByteWriter appends big- and little-endian fields and can patch ones already
 * written. MakeBlocks generates deterministic blocks whose per-band sub-band streams are coded
 * zero, raw or packed behind a table of stream starts. Each Build writes the header and level
 * records, a block offset table (plain or range-coded) and the block data. It records in
 * BuiltFixture where each part landed, so tests can find the table, the data and every block.
 * FixtureBreaks fields replace lengths, encoding bytes or the first byte, or truncate the output,
 * so readers can be fed broken files.
 */
#include "tests/vav/support/vav_fixture_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "runtime/memory.h"
#include "vav/coding/block_pack.h"
#include "vav/coding/range_encoder.h"

namespace QRX::test::vav {

// ---------------------------------------------------------------------------------------------
// Bytes

void CByteWriter::U16BE(uint16_t nValue)
{
    // High byte first; the 32- and 64-bit forms split into halves and write the high half first.
    U8(static_cast<uint8_t>(nValue >> 8));
    U8(static_cast<uint8_t>(nValue));
}

void CByteWriter::U32BE(uint32_t nValue)
{
    U16BE(static_cast<uint16_t>(nValue >> 16));
    U16BE(static_cast<uint16_t>(nValue));
}

void CByteWriter::U64BE(uint64_t nValue)
{
    U32BE(static_cast<uint32_t>(nValue >> 32));
    U32BE(static_cast<uint32_t>(nValue));
}

// Low byte first; the wider little-endian forms write the low half first.
void CByteWriter::U16LE(uint16_t nValue)
{
    U8(static_cast<uint8_t>(nValue));
    U8(static_cast<uint8_t>(nValue >> 8));
}

void CByteWriter::U32LE(uint32_t nValue)
{
    U16LE(static_cast<uint16_t>(nValue));
    U16LE(static_cast<uint16_t>(nValue >> 16));
}

void CByteWriter::U64LE(uint64_t nValue)
{
    U32LE(static_cast<uint32_t>(nValue));
    U32LE(static_cast<uint32_t>(nValue >> 32));
}

void CByteWriter::F32BE(float fValue)
{
    // memcpy copies the float's IEEE bit pattern without type punning; the bits are then written
    // big-endian.
    uint32_t nBits = 0;
    std::memcpy(&nBits, &fValue, 4);
    U32BE(nBits);
}

void CByteWriter::F64LE(double dValue)
{
    uint64_t nBits = 0;
    std::memcpy(&nBits, &dValue, 8);
    U64LE(nBits);
}

void CByteWriter::Text(const std::string& text, size_t nWidth)
{
    // Pads with zero bytes up to nWidth and cuts longer text, so a text that fills the width has
    // no terminator. For example, "WGS84" in 16 bytes gives 5 characters and 11 zeros.
    for (size_t i = 0; i < nWidth; ++i)
        U8(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

void CByteWriter::Bytes(const std::vector<uint8_t>& bytes)
{
    m_Bytes.insert(m_Bytes.end(), bytes.begin(), bytes.end());
}

void CByteWriter::Bytes(const uint8_t* pBytes, size_t nCount)
{
    m_Bytes.insert(m_Bytes.end(), pBytes, pBytes + nCount);
}

void CByteWriter::PatchU32BE(size_t nAt, uint32_t nValue)
{
    // Overwrites bytes in place without bounds checks, so the 4 bytes at nAt must already have
    // been written.
    for (int i = 0; i < 4; ++i)
        m_Bytes[nAt + i] = static_cast<uint8_t>(nValue >> (24 - 8 * i));
}

void CByteWriter::PatchU64BE(size_t nAt, uint64_t nValue)
{
    PatchU32BE(nAt, static_cast<uint32_t>(nValue >> 32));
    PatchU32BE(nAt + 4, static_cast<uint32_t>(nValue));
}

namespace {

constexpr uint32_t kTypeSignature = BoxType("vav ");
constexpr uint32_t kTypeFileType = BoxType("ftyp");
constexpr uint32_t kTypeHeader = BoxType("vavh");
constexpr uint32_t kTypeImageHeader = BoxType("ihdr");
constexpr uint32_t kTypeBitsPerComponent = BoxType("bpcc");
constexpr uint32_t kTypeChannels = BoxType("cdef");
constexpr uint32_t kTypeGeoTiff = BoxType("gtif");
constexpr uint32_t kTypeCodestream = BoxType("vavc");

uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    // Returns 0 when b is 0 instead of dividing by zero. CeilDiv(128, 64) is 2 and CeilDiv(129,
    // 64) is 3.
    return b == 0 ? 0 : (a + b - 1) / b;
}

uint64_t LevelBlocks(const FixtureImage& image, const FixtureLevel& level)
{
    return CeilDiv(level.nWidth, image.nBlockWidth) * CeilDiv(level.nHeight, image.nBlockHeight);
}

// Deterministic coefficients: small values with runs of zeros, wider for 32-bit coefficients.
std::vector<int32_t> MakeCoefficients(uint32_t nSeed, uint32_t nBlock, uint16_t nBand, uint8_t nSubBand,
                                      size_t nCount, bool bWide)
{
    // Mixes the seed with every index, so each stream of each block gets its own sequence, and the
    // same fixture always yields the same values.
    uint32_t state = nSeed * 2654435761u ^ (nBlock + 1) * 40503u ^ (nBand + 1) * 9176u ^ (nSubBand + 1) * 131u;
    std::vector<int32_t> values(nCount);
    for (auto& value : values) {
        // A linear congruential step. Only the upper 24 bits (r) are used below.
        state = state * 1664525u + 1013904223u;
        const uint32_t r = state >> 8;
        // About a third of the values are zero. The rest lie in -40..40 for 16-bit coefficients,
        // or in -70000..70000 for wide ones, beyond the int16 range.
        if (r % 3 == 0) {
            value = 0;
        } else if (bWide) {
            value = static_cast<int32_t>(r % 140001) - 70000;
        } else {
            value = static_cast<int32_t>(r % 81) - 40;
        }
    }
    return values;
}

SubBandChoice DefaultChoice(uint32_t nBlock, uint16_t nBand, uint8_t nSubBand)
{
    // Rotates through the three codings as the index sum grows. Block 0, band 0 gives Packed for
    // sub-band 0, Raw for sub-band 1 and Zero for sub-band 2.
    switch ((nBlock + nBand + nSubBand) % 3) {
    case 0:
        return {SubBandCoding::Packed, true, 0};
    case 1:
        return {SubBandCoding::Raw, true, 0};
    default:
        return {SubBandCoding::Zero, true, 0};
    }
}

std::vector<uint8_t> CodeStream(const SubBandChoice& choice, FixtureStream& stream, bool bWide)
{
    std::vector<uint8_t> bytes;
    // The zero coding is the single byte 5. The coefficients are cleared so that the recorded
    // stream equals what a reader decodes.
    if (choice.eCoding == SubBandCoding::Zero) {
        std::fill(stream.coefficients.begin(), stream.coefficients.end(), 0);
        bytes.push_back(5);
    } else if (choice.eCoding == SubBandCoding::Raw) {
        CByteWriter out;
        out.U8(1);
        for (int32_t value : stream.coefficients) {
            if (bWide)
                out.U32LE(static_cast<uint32_t>(value));
            else
                out.U16LE(static_cast<uint16_t>(value));
        }
        bytes = out.Data();
    } else {
        uint8_t* pPacked = nullptr;
        uint32_t nPacked = 0;
        int32_t nResult = 0;
        if (bWide) {
            nResult = pack_data32(&pPacked, &nPacked, stream.coefficients.data(),
                                  static_cast<uint32_t>(stream.coefficients.size() * 4), 4, choice.nScheme);
        } else {
            // pack_data16 takes int16 samples, so the coefficients are narrowed before packing.
            std::vector<int16_t> samples(stream.coefficients.begin(), stream.coefficients.end());
            nResult = pack_data16(&pPacked, &nPacked, samples.data(), static_cast<uint32_t>(samples.size() * 2),
                                  2, choice.bHuffman);
        }
        // A failed pack falls back to the zero coding and clears the coefficients, keeping bytes
        // and recorded values consistent; the failure is reported only on stderr.
        if (nResult != 0 || pPacked == nullptr) {
            std::fprintf(stderr, "fixture writer: packing failed (%d)\n", nResult);
            bytes.push_back(5);
            std::fill(stream.coefficients.begin(), stream.coefficients.end(), 0);
        } else {
            bytes.assign(pPacked, pPacked + nPacked);
            QRXMemFree(pPacked);
        }
    }
    // The stream's encoding is its first byte: 5 for zero, 1 for raw, or whatever the packer wrote
    // first.
    stream.nEncoding = bytes.empty() ? 0 : bytes[0];
    return bytes;
}

// Sub-band numbers of a block's streams for one band, in stream order.
std::vector<uint8_t> SubBandOrder(const FixtureImage& image, bool bLevel0, bool bAllSubBands)
{
    // Sub-bands are taken in the order 0, 2, 1, 3, up to nSubBands but at most four. Above level
    // 0, sub-band 0 is dropped unless bAllSubBands is set, so 4 sub-bands at level 1 give {2, 1,
    // 3}.
    static constexpr std::array<uint8_t, 4> kOrder = {0, 2, 1, 3};
    std::vector<uint8_t> order;
    const size_t nCount = std::min<size_t>(image.nSubBands, 4);
    for (size_t i = 0; i < nCount; ++i)
        order.push_back(kOrder[i]);
    if (!bLevel0 && !bAllSubBands && !order.empty())
        order.erase(order.begin());
    return order;
}

FixtureBlock MakeBlock(const FixtureImage& image, uint32_t nNumber, uint8_t nLevel, const FixtureLevel& level,
                       uint32_t nColumn, uint32_t nRow, bool bWide, bool bAllSubBands)
{
    FixtureBlock block;
    block.nNumber = nNumber;
    block.nLevel = nLevel;
    block.nColumn = nColumn;
    block.nRow = nRow;
    const uint32_t x0 = nColumn * image.nBlockWidth;
    const uint32_t y0 = nRow * image.nBlockHeight;
    // Edge blocks are clipped to the level. With a level width of 100 and blocks 64 wide, column 1
    // starts at x0 = 64 and is 36 wide.
    block.nWidth = std::min<uint32_t>(image.nBlockWidth, level.nWidth - x0);
    block.nHeight = std::min<uint32_t>(image.nBlockHeight, level.nHeight - y0);

    const auto order = SubBandOrder(image, nLevel == 0, bAllSubBands);
    std::vector<std::vector<uint8_t>> streamBytes;
    for (uint16_t nBand = 0; nBand < image.nBands; ++nBand) {
        for (uint8_t nSubBand : order) {
            FixtureStream stream;
            stream.nBand = nBand;
            stream.nSubBand = nSubBand;
            const size_t nCells = static_cast<size_t>(block.nWidth) * block.nHeight;
            // Coefficients from the callback are resized to the block's cell count: short results
            // are padded with zeros and long ones cut.
            if (image.coefficients) {
                stream.coefficients =
                    image.coefficients(nLevel, nBand, nSubBand, x0, y0, block.nWidth, block.nHeight);
                stream.coefficients.resize(nCells, 0);
            } else {
                stream.coefficients = MakeCoefficients(image.nSeed, nNumber, nBand, nSubBand, nCells, bWide);
            }
            const SubBandChoice choice =
                image.chooser ? image.chooser(nNumber, nBand, nSubBand) : DefaultChoice(nNumber, nBand, nSubBand);
            streamBytes.push_back(CodeStream(choice, stream, bWide));
            // Swapping with an empty vector releases the memory, not just the size. This keeps
            // files with many bands or blocks cheap to build.
            if (!image.bKeepCoefficients)
                std::vector<int32_t>().swap(stream.coefficients);
            block.streams.push_back(std::move(stream));
        }
    }

    CByteWriter out;
    uint32_t nStart = 0;
    // Writes one U32BE per stream except the first, holding the summed length of the streams
    // before it. Streams of 10, 4 and 7 bytes give the table 10, 14, followed by the three
    // streams.
    for (size_t s = 0; s + 1 < streamBytes.size(); ++s) {
        nStart += static_cast<uint32_t>(streamBytes[s].size());
        out.U32BE(nStart);
    }
    for (const auto& bytes : streamBytes)
        out.Bytes(bytes);
    block.bytes = std::move(out.Data());
    return block;
}

// Every block of the image, numbered level by level from level 0, row by row.
std::vector<FixtureBlock> MakeBlocks(const FixtureImage& image, bool bWide, bool bAllSubBands)
{
    std::vector<FixtureBlock> blocks;
    if (image.nBlockWidth == 0 || image.nBlockHeight == 0)
        return blocks;
    // Numbers run on across levels, so block k is entry k of the file's offset table.
    uint32_t nNumber = 0;
    for (size_t l = 0; l < image.levels.size(); ++l) {
        const FixtureLevel& level = image.levels[l];
        const uint64_t nAcross = CeilDiv(level.nWidth, image.nBlockWidth);
        const uint64_t nDown = CeilDiv(level.nHeight, image.nBlockHeight);
        for (uint64_t r = 0; r < nDown; ++r)
            for (uint64_t c = 0; c < nAcross; ++c)
                blocks.push_back(MakeBlock(image, nNumber++, static_cast<uint8_t>(l), level,
                                           static_cast<uint32_t>(c), static_cast<uint32_t>(r), bWide,
                                           bAllSubBands));
    }
    return blocks;
}

uint8_t LevelCount(const FixtureImage& image)
{
    // A nonzero nLevelCount lets the header claim a level count different from the number of level
    // records written.
    return image.nLevelCount != 0 ? image.nLevelCount : static_cast<uint8_t>(image.levels.size());
}

void WriteLevelRecords(CByteWriter& out, const FixtureImage& image)
{
    // Each record takes 9 + 4 × nBands bytes; bands without a given step get step 1.
    for (const FixtureLevel& level : image.levels) {
        out.U8(level.nNumber);
        out.U32BE(level.nWidth);
        out.U32BE(level.nHeight);
        for (uint16_t b = 0; b < image.nBands; ++b)
            out.U32BE(b < level.steps.size() ? level.steps[b] : 1);
    }
}

// Range codes a table as encoding 3: the encoding byte and the payload.
std::vector<uint8_t> PackTable(const std::vector<uint8_t>& table)
{
    // Allocates the worst-case capacity, then shrinks the buffer to the length range_encode_bytes
    // reports.
    std::vector<uint8_t> packed(1 + QRX::detail::RangeCodedCapacity(table.size()));
    packed[0] = 3;
    const uint32_t nPayload = QRX::detail::range_encode_bytes(packed.data() + 1, table.data(),
                                                                static_cast<uint32_t>(table.size()));
    packed.resize(1 + nPayload);
    return packed;
}

// Writes the table length, the encoding byte and the table bytes (encoding byte first in tableBody).
void WriteTable(CByteWriter& out, const std::vector<uint8_t>& tableBody, const FixtureBreaks& breaks)
{
    const size_t nPadding = breaks.nTablePadding;
    // By default the length counts the encoding byte, the table and the padding. A nTableLength
    // break writes a different value, and nTableEncoding replaces the first body byte. tableBody
    // must hold at least that byte.
    const uint32_t nLength = breaks.nTableLength.value_or(static_cast<uint32_t>(tableBody.size() + nPadding));
    out.U32BE(nLength);
    std::vector<uint8_t> body = tableBody;
    if (breaks.nTableEncoding)
        body[0] = *breaks.nTableEncoding;
    out.Bytes(body);
    for (size_t i = 0; i < nPadding; ++i)
        out.U8(0);
}

void Truncate(BuiltFixture& built, const FixtureBreaks& breaks)
{
    // Truncation only shortens the file; a limit at or past its size leaves it unchanged.
    if (breaks.nTruncateTo && *breaks.nTruncateTo < built.bytes.size())
        built.bytes.resize(*breaks.nTruncateTo);
}

void ShiftBlocks(BuiltFixture& built, uint64_t nBy)
{
    // Moves every recorded file position by nBy, so that an appended file's positions count from
    // the start of the combined file. nHeaderLength and nCodestreamPos are left unchanged.
    for (auto& block : built.blocks)
        block.nOffset += nBy;
    built.nTablePos += nBy;
    built.nDataOffset += nBy;
    built.nDataEnd += nBy;
}

// The v2 file without truncation, so that an appended file can follow it.
BuiltFixture BuildV2Body(const V2Fixture& fixture)
{
    const FixtureImage& image = fixture.image;
    BuiltFixture built;
    CByteWriter out;
    out.U8(fixture.breaks.nFirstByte.value_or(0x65));
    out.U8(fixture.nVersion);
    out.U8(image.nHeaderByte2);
    out.U8(image.nColourSpace);
    out.U8(LevelCount(image));
    out.U8(image.nSubBands);
    out.U32BE(image.nWidth);
    out.U32BE(image.nHeight);
    out.U16BE(image.nBands);
    out.U16BE(fixture.nStepDivisor);
    out.U16BE(image.nBlockWidth);
    out.U16BE(image.nBlockHeight);
    // Above version 1 a registration part follows: the ratio and units, four little-endian doubles
    // between otherwise big-endian fields, then datum and projection texts of 16 bytes each.
    if (fixture.nVersion > 1) {
        const FixtureRegistration& reg = fixture.registration;
        out.U16BE(reg.nCompressionRatio);
        out.U8(reg.nCellUnits);
        out.F64LE(reg.dCellSizeX);
        out.F64LE(reg.dCellSizeY);
        out.F64LE(reg.dOriginX);
        out.F64LE(reg.dOriginY);
        out.Text(reg.datum, 16);
        out.Text(reg.projection, 16);
    }
    WriteLevelRecords(out, image);
    built.nHeaderLength = out.Size();
    // The offset table follows the level records directly, so the header length is also the table
    // position.
    built.nTablePos = out.Size();

    // Header-only files stop after the optional claimed length and encoding byte and hold no
    // blocks, so the data offset and the data end coincide.
    if (fixture.breaks.bHeaderOnly) {
        if (fixture.breaks.nTableLength)
            out.U32BE(*fixture.breaks.nTableLength);
        if (fixture.breaks.nTableEncoding)
            out.U8(*fixture.breaks.nTableEncoding);
        built.nDataOffset = built.nDataEnd = out.Size();
        built.bytes = std::move(out.Data());
        return built;
    }

    built.blocks = MakeBlocks(image, false, false);
    const size_t nEntries = built.blocks.size() + 1;
    // Holds nBlocks + 1 running offsets relative to the data start; entry k+1 minus entry k is
    // block k's length. Block lengths 30 and 20 give 0, 30, 50.
    std::vector<int64_t> entries(nEntries, 0);
    for (size_t k = 0; k < built.blocks.size(); ++k)
        entries[k + 1] = entries[k] + static_cast<int64_t>(built.blocks[k].bytes.size());
    // Makes entry n+1 one less than entry n, so block n seems to have length -1. This applies only
    // when that entry exists.
    if (fixture.breaks.nDecreasingAfter && *fixture.breaks.nDecreasingAfter + 1 < nEntries)
        entries[*fixture.breaks.nDecreasingAfter + 1] = entries[*fixture.breaks.nDecreasingAfter] - 1;

    CByteWriter table;
    for (int64_t entry : entries)
        table.U64LE(static_cast<uint64_t>(entry));
    std::vector<uint8_t> body;
    // The packed form is encoding 3 with the range-coded table. The plain form is byte 1 followed
    // by the table as 8-byte little-endian entries.
    if (fixture.bPackedTable) {
        body = PackTable(table.Data());
    } else {
        body.push_back(1);
        body.insert(body.end(), table.Data().begin(), table.Data().end());
    }
    WriteTable(out, body, fixture.breaks);
    built.nDataOffset = out.Size();
    for (auto& block : built.blocks) {
        block.nOffset = out.Size();
        out.Bytes(block.bytes);
    }
    built.nDataEnd = out.Size();
    built.bytes = std::move(out.Data());

    if (fixture.opacity) {
        // The opacity file is built untruncated by BuildV2Body and then appended, with its
        // positions shifted past the main file. Build's truncation applies afterwards to the
        // combined bytes.
        auto opacity = std::make_shared<BuiltFixture>(BuildV2Body(*fixture.opacity));
        built.nOpacityOffset = built.bytes.size();
        ShiftBlocks(*opacity, built.nOpacityOffset);
        built.bytes.insert(built.bytes.end(), opacity->bytes.begin(), opacity->bytes.end());
        built.opacity = std::move(opacity);
    }
    return built;
}

// Box writing: the header with the written length (or the broken one), then the body.
void WriteBox(CByteWriter& out, uint32_t nType, const std::vector<uint8_t>& body, const FixtureBreaks& breaks)
{
    // A boxLengths entry overrides the length of every box of that type written through here,
    // nested ones included. The normal length is the 8 header bytes plus the body, written as 32
    // bits.
    auto it = breaks.boxLengths.find(nType);
    const uint64_t nLength = it != breaks.boxLengths.end() ? it->second : 8 + body.size();
    out.U32BE(static_cast<uint32_t>(nLength));
    out.U32BE(nType);
    out.Bytes(body);
}

void WriteFixtureBox(CByteWriter& out, const FixtureBox& box, const FixtureBreaks& breaks)
{
    CByteWriter body;
    body.Bytes(box.content);
    // Children are written into the parent's body after its content, so the parent's length
    // includes them.
    for (const auto& child : box.children)
        WriteFixtureBox(body, child, breaks);
    WriteBox(out, box.nType, body.Data(), breaks);
}

void WriteExtraBoxes(CByteWriter& out, const V3Fixture& fixture, BoxPlace ePlace)
{
    for (const auto& placed : fixture.extraBoxes)
        if (placed.ePlace == ePlace)
            WriteFixtureBox(out, placed.box, fixture.breaks);
}

// The ihdr box gives height before width, whereas the flat header gives width first. One
// big-endian float fill per band follows, 0 where none is given. bpcc holds one byte per band and
// defaults to nDepthByte; cdef is written only when channels are set.
std::vector<uint8_t> HeaderBoxBody(const V3Fixture& fixture)
{
    const FixtureImage& image = fixture.image;
    CByteWriter ihdr;
    ihdr.U8(fixture.nHeaderVersion);
    ihdr.U8(image.nHeaderByte2);
    ihdr.U8(image.nColourSpace);
    ihdr.U32BE(image.nHeight);
    ihdr.U32BE(image.nWidth);
    ihdr.U16BE(image.nBands);
    ihdr.U8(LevelCount(image));
    ihdr.U8(image.nSubBands);
    ihdr.U16BE(image.nBlockWidth);
    ihdr.U16BE(image.nBlockHeight);
    ihdr.U8(fixture.nDepthByte);
    ihdr.U16BE(fixture.nCompressionRate);
    ihdr.U8(0);
    ihdr.U8(fixture.nReserved23);
    ihdr.U8(fixture.nSampleDepth);
    ihdr.U16BE(fixture.nEdgeValue);
    for (uint16_t b = 0; b < image.nBands; ++b)
        ihdr.F32BE(b < fixture.fillValues.size() ? fixture.fillValues[b] : 0.0f);

    CByteWriter bpcc;
    for (uint16_t b = 0; b < image.nBands; ++b)
        bpcc.U8(b < fixture.bitsPerComponent.size() ? fixture.bitsPerComponent[b] : fixture.nDepthByte);

    CByteWriter body;
    WriteBox(body, kTypeImageHeader, ihdr.Data(), fixture.breaks);
    WriteBox(body, kTypeBitsPerComponent, bpcc.Data(), fixture.breaks);
    if (fixture.channels) {
        CByteWriter cdef;
        cdef.U16BE(static_cast<uint16_t>(fixture.channels->size()));
        for (const auto& channel : *fixture.channels) {
            cdef.U16BE(channel.nChannel);
            cdef.U16BE(channel.nType);
            cdef.U16BE(channel.nAssociation);
        }
        WriteBox(body, kTypeChannels, cdef.Data(), fixture.breaks);
    }
    return body.Data();
}

void WriteCodestreamBox(CByteWriter& out, const V3Fixture& fixture, BuiltFixture& built)
{
    const FixtureImage& image = fixture.image;
    const size_t nBox = out.Size();
    built.nCodestreamPos = nBox;
    // Length 1 selects the form with a 64-bit length after the type. That field is written as 0
    // and patched at nBox + 8 once the size is known.
    out.U32BE(1);
    out.U32BE(kTypeCodestream);
    out.U64BE(0);  // patched below
    WriteLevelRecords(out, image);
    // Counts from the box start, so the 16 header bytes are included along with the level records.
    built.nHeaderLength = out.Size() - nBox;
    built.nTablePos = out.Size();

    if (fixture.breaks.bHeaderOnly) {
        if (fixture.breaks.nTableLength)
            out.U32BE(*fixture.breaks.nTableLength);
        if (fixture.breaks.nTableEncoding)
            out.U8(*fixture.breaks.nTableEncoding);
        built.nDataOffset = built.nDataEnd = out.Size();
        // Even a header-only codestream gets a length that covers what was written.
        out.PatchU64BE(nBox + 8, out.Size() - nBox);
        return;
    }

    // Sample depths above 8 give 32-bit coefficients, and a nonzero nEdgeValue keeps sub-band 0 at
    // every level.
    const bool bWide = fixture.nSampleDepth > 8;
    built.blocks = MakeBlocks(image, bWide, fixture.nEdgeValue != 0);
    const size_t nEntries = built.blocks.size() + 1;

    // Block offsets are absolute, so the data start must be known first: size the table without them.
    auto MakeTable = [&](uint64_t nDataOffset) {
        CByteWriter table;
        uint64_t nAt = nDataOffset;
        for (const auto& block : built.blocks) {
            // Each entry is 12 bytes: an absolute 8-byte little-endian offset and a 4-byte
            // little-endian length.
            table.U64LE(nAt);
            table.U32LE(static_cast<uint32_t>(block.bytes.size()));
            nAt += block.bytes.size();
        }
        return table;
    };
    std::vector<uint8_t> body;
    if (fixture.bPackedTable) {
        // The packed length depends on the offsets, which depend on the packed length: iterate until
        // the length settles.
        size_t nGuess = 0;
        for (int i = 0; i < 16; ++i) {
            // The data start is the table position plus the 4-byte length field, the packed body
            // (encoding byte included) and the padding. The loop stops as soon as a packed size
            // repeats, and after at most 16 rounds.
            const uint64_t nDataOffset = built.nTablePos + 4 + nGuess + fixture.breaks.nTablePadding;
            CByteWriter table = MakeTable(nDataOffset);
            // Twelve zero bytes form the extra last entry, giving nBlocks + 1 entries as in the
            // flat form.
            for (int j = 0; j < 12; ++j)
                table.U8(0);  // the unused last entry
            body = PackTable(table.Data());
            if (body.size() == nGuess)
                break;
            nGuess = body.size();
        }
    } else {
        // Without packing the size is known at once: the plain body of 12 × nEntries bytes follows
        // the length field. With 2 blocks it is 1 + 24 + 11 = 36 = 12 × 3.
        const uint64_t nDataOffset = built.nTablePos + 4 + 12 * nEntries + fixture.breaks.nTablePadding;
        CByteWriter table = MakeTable(nDataOffset);
        for (int j = 0; j < 11; ++j)
            table.U8(0);  // T counts 12 bytes per entry with the format byte, the last entry unused
        body.push_back(1);
        body.insert(body.end(), table.Data().begin(), table.Data().end());
    }
    WriteTable(out, body, fixture.breaks);
    built.nDataOffset = out.Size();
    for (auto& block : built.blocks) {
        block.nOffset = out.Size();
        out.Bytes(block.bytes);
    }
    built.nDataEnd = out.Size();
    auto it = fixture.breaks.boxLengths.find(kTypeCodestream);
    // This box is not written through WriteBox, so a boxLengths break for its type is applied
    // here, to the 64-bit length.
    out.PatchU64BE(nBox + 8, it != fixture.breaks.boxLengths.end() ? it->second : out.Size() - nBox);
}

}  // namespace

std::vector<FixtureLevel> MakeLevels(uint32_t nWidth, uint32_t nHeight, uint16_t nBands, uint8_t nLevels,
                                     uint32_t nStep)
{
    std::vector<FixtureLevel> levels(nLevels);
    uint64_t w = nWidth, h = nHeight;
    // Index nLevels - 1 takes the first halving and each lower index halves again, rounding up, so
    // level 0 is the smallest. For 256 × 192 with 2 levels, level 1 is 128 × 96 and level 0 is 64
    // × 48. nLevels 0 gives no levels.
    for (int i = nLevels - 1; i >= 0; --i) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        levels[i].nNumber = static_cast<uint8_t>(i);
        levels[i].nWidth = static_cast<uint32_t>(w);
        levels[i].nHeight = static_cast<uint32_t>(h);
        levels[i].steps.assign(nBands, nStep);
    }
    return levels;
}

uint64_t CountBlocks(const FixtureImage& image)
{
    uint64_t nBlocks = 0;
    // Gives the count MakeBlocks produces when both block sides are nonzero.
    for (const auto& level : image.levels)
        nBlocks += LevelBlocks(image, level);
    return nBlocks;
}

V2Fixture MakeOpacityFor(const V2Fixture& main)
{
    // The opacity file gets one band, colour space 1, a seed moved by 1000 so its coefficients
    // differ, and one step per level. Its breaks, table form and opacity are left at V2Fixture's
    // defaults.
    V2Fixture opacity;
    opacity.image = main.image;
    opacity.image.nBands = 1;
    opacity.image.nColourSpace = 1;
    opacity.image.nSeed = main.image.nSeed + 1000;
    for (auto& level : opacity.image.levels)
        level.steps.resize(1);
    opacity.nVersion = main.nVersion;
    opacity.nStepDivisor = main.nStepDivisor;
    opacity.registration = main.registration;
    return opacity;
}

BuiltFixture Build(const V2Fixture& fixture)
{
    // Truncation comes after the opacity file is appended, so it can cut into it.
    BuiltFixture built = BuildV2Body(fixture);
    Truncate(built, fixture.breaks);
    return built;
}

BuiltFixture Build(const V3Fixture& fixture)
{
    BuiltFixture built;
    // Boxes go in this order: signature, file type, extras after the file type, header, optional
    // gtif, extras after the header, codestream, extras after the codestream. Truncation comes
    // last.
    CByteWriter out;
    {
        CByteWriter body;
        body.U32BE(fixture.nSignature);
        body.U32BE(fixture.nSignatureVersion);
        WriteBox(out, kTypeSignature, body.Data(), fixture.breaks);
    }
    {
        CByteWriter body;
        body.U32BE(fixture.nBrand);
        body.U32BE(fixture.nMinorVersion);
        for (uint32_t entry : fixture.compatibility)
            body.U32BE(entry);
        WriteBox(out, kTypeFileType, body.Data(), fixture.breaks);
    }
    WriteExtraBoxes(out, fixture, BoxPlace::AfterFileType);
    WriteBox(out, kTypeHeader, HeaderBoxBody(fixture), fixture.breaks);
    if (fixture.gtifPayload)
        WriteBox(out, kTypeGeoTiff, *fixture.gtifPayload, fixture.breaks);
    WriteExtraBoxes(out, fixture, BoxPlace::AfterHeader);
    WriteCodestreamBox(out, fixture, built);
    WriteExtraBoxes(out, fixture, BoxPlace::AfterCodestream);
    built.bytes = std::move(out.Data());
    Truncate(built, fixture.breaks);
    return built;
}

std::vector<uint8_t> GeoTiffPayload(const FixtureGeoTiff& geo)
{
    // Each tag is a U16BE number and a U32BE data length followed by the data. Only the nonempty
    // fields are written, in fixed order, with extraTags after them. The key directory starts with
    // the little-endian values 1, 1, 0 and the key count, then four values per key. The default
    // length prefix counts itself, the version byte and all tags.
    CByteWriter tags;
    auto Tag = [&tags](uint16_t nTag, const std::vector<uint8_t>& data) {
        tags.U16BE(nTag);
        tags.U32BE(static_cast<uint32_t>(data.size()));
        tags.Bytes(data);
    };
    auto Doubles = [](const std::vector<double>& values) {
        CByteWriter data;
        for (double value : values)
            data.F64LE(value);
        return data.Data();
    };
    if (!geo.keys.empty()) {
        CByteWriter directory;
        for (uint16_t nValue : {uint16_t(1), uint16_t(1), uint16_t(0), static_cast<uint16_t>(geo.keys.size())})
            directory.U16LE(nValue);
        for (const auto& key : geo.keys) {
            directory.U16LE(key.nKey);
            directory.U16LE(key.nLocation);
            directory.U16LE(key.nCount);
            directory.U16LE(key.nValue);
        }
        Tag(34735, directory.Data());
    }
    if (!geo.doubles.empty())
        Tag(34736, Doubles(geo.doubles));
    if (!geo.ascii.empty())
        Tag(34737, std::vector<uint8_t>(geo.ascii.begin(), geo.ascii.end()));
    if (!geo.tiePoints.empty())
        Tag(33922, Doubles(geo.tiePoints));
    if (!geo.pixelScale.empty())
        Tag(33550, Doubles(geo.pixelScale));
    if (!geo.matrix.empty())
        Tag(34264, Doubles(geo.matrix));
    for (const auto& [nTag, data] : geo.extraTags)
        Tag(nTag, data);
    CByteWriter payload;
    payload.U32BE(geo.nPayloadLength.value_or(static_cast<uint32_t>(5 + tags.Size())));
    payload.U8(geo.nVersion);
    payload.Bytes(tags.Data());
    return payload.Data();
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* pFile = std::fopen(path.c_str(), "wb");
    if (pFile == nullptr)
        return false;
    // An empty vector skips fwrite. Success needs every byte written and fclose succeeding, and
    // fclose runs whenever the open worked.
    const bool bWritten = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    return std::fclose(pFile) == 0 && bWritten;
}

namespace {

FixtureImage CommittedImage()
{
    FixtureImage image;
    // The smallest blocks a reader accepts, and enough of them that a range-coded table is shorter
    // than a plain one.
    image.nWidth = 256;
    image.nHeight = 192;
    image.nBands = 3;
    image.nColourSpace = 2;
    image.nBlockWidth = 64;
    image.nBlockHeight = 64;
    // Two levels at step 3 give 64 × 48 (one block) and 128 × 96 (four blocks), five blocks in
    // all.
    image.levels = MakeLevels(image.nWidth, image.nHeight, image.nBands, 2, 3);
    return image;
}

V2Fixture CommittedV2(bool bPacked, bool bOpacity)
{
    V2Fixture fixture;
    fixture.image = CommittedImage();
    fixture.bPackedTable = bPacked;
    fixture.registration.dCellSizeX = 2.5;
    fixture.registration.dCellSizeY = -2.5;
    fixture.registration.dOriginX = 1000.0;
    fixture.registration.dOriginY = 2000.0;
    // The opacity file is made after the registration is set, so it copies the same registration.
    if (bOpacity)
        fixture.opacity = std::make_shared<V2Fixture>(MakeOpacityFor(fixture));
    return fixture;
}

V3Fixture CommittedV3(bool bPacked, bool bBoxes)
{
    V3Fixture fixture;
    fixture.image = CommittedImage();
    fixture.bPackedTable = bPacked;
    fixture.fillValues = {255.0f, 0.0f, 17.0f};
    // Puts nested, repeated and unknown-type boxes at each of the three places where extra boxes
    // can go.
    if (bBoxes) {
        const std::string xml = "<a>b</a>";
        const std::string label = "label";
        FixtureBox xmlBox{BoxType("xml "), std::vector<uint8_t>(xml.begin(), xml.end()), {}};
        FixtureBox labelBox{BoxType("lbl "), std::vector<uint8_t>(label.begin(), label.end()), {}};
        FixtureBox asoc{BoxType("asoc"), {}, {labelBox, xmlBox}};
        FixtureBox unknown{BoxType("zzzz"), {1, 2, 3, 4}, {}};
        fixture.extraBoxes = {{BoxPlace::AfterFileType, xmlBox},
                              {BoxPlace::AfterHeader, asoc},
                              {BoxPlace::AfterHeader, unknown},
                              {BoxPlace::AfterCodestream, xmlBox}};
    }
    return fixture;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<uint8_t>>> CommittedFixtures()
{
    // Six files: the flat form plain, packed and with opacity, then the box form plain, packed and
    // with extra boxes.
    return {
        {"v2_plain.vav", Build(CommittedV2(false, false)).bytes},
        {"v2_packed.vav", Build(CommittedV2(true, false)).bytes},
        {"v2_opacity.vav", Build(CommittedV2(false, true)).bytes},
        {"v3_plain.vav", Build(CommittedV3(false, false)).bytes},
        {"v3_packed.vav", Build(CommittedV3(true, false)).bytes},
        {"v3_boxes.vav", Build(CommittedV3(false, true)).bytes},
    };
}

}  // namespace QRX::test::vav
