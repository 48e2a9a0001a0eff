#pragma once

// Test-side writer of VAV files. It lays every byte out itself, with its own big- and little-endian
// byte functions, and never goes through the reader's classes, so that a misreading on one side shows
// up as a mismatch with the other. Each field of a description is written exactly as given: a test
// breaks a field by setting it, and the few faults that no field can express (table length, a
// decreasing pair of table entries, truncation, box lengths, the first byte) are options of their own.
//
// Blocks are built in the packed block layout: (S - 1) big-endian stream offsets, then per band the
// sub-band streams in the order 0, 2, 1, 3 (sub-band 0 at level 0 only). Every stream's coefficients are
// kept in the result, so a test can compare what it unpacks with what was written.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QRX::test::vav {

// Growable byte buffer with explicit byte order.
class CByteWriter {
public:
    void U8(uint8_t nValue) { m_Bytes.push_back(nValue); }
    void U16BE(uint16_t nValue);
    void U32BE(uint32_t nValue);
    void U64BE(uint64_t nValue);
    void U16LE(uint16_t nValue);
    void U32LE(uint32_t nValue);
    void U64LE(uint64_t nValue);
    void F32BE(float fValue);
    void F64LE(double dValue);
    // Exactly nWidth bytes: the text cut or padded with NUL bytes.
    void Text(const std::string& text, size_t nWidth);
    void Bytes(const std::vector<uint8_t>& bytes);
    void Bytes(const uint8_t* pBytes, size_t nCount);

    // Overwrite already written bytes.
    void PatchU32BE(size_t nAt, uint32_t nValue);
    void PatchU64BE(size_t nAt, uint64_t nValue);

    size_t Size() const { return m_Bytes.size(); }
    std::vector<uint8_t>& Data() { return m_Bytes; }
    const std::vector<uint8_t>& Data() const { return m_Bytes; }

private:
    std::vector<uint8_t> m_Bytes;
};

// How one sub-band stream of a block is coded.
enum class SubBandCoding : uint8_t {
    Raw,     // encoding 1, the samples little-endian
    Zero,    // encoding 5 alone; every coefficient is 0
    Packed,  // pack_data16 (Huffman allowed or not) or pack_data32 with the chosen scheme
};

struct SubBandChoice {
    SubBandCoding eCoding = SubBandCoding::Packed;
    bool bHuffman = true;    // pack_data16
    uint32_t nScheme = 0;    // pack_data32
};

// Picks the coding of each stream: (block number, band, sub-band) -> choice. The default cycles
// through packed, raw and zero.
using SubBandChooser = std::function<SubBandChoice(uint32_t nBlock, uint16_t nBand, uint8_t nSubBand)>;

// Supplies the coefficients of one stream: the level, band and sub-band, and the clipped block's
// rectangle in that level's sub-band coordinates; returns width x height values, row by row.
using CoefficientSource = std::function<std::vector<int32_t>(uint8_t nLevel, uint16_t nBand, uint8_t nSubBand,
                                                             uint32_t nX0, uint32_t nY0, uint32_t nWidth,
                                                             uint32_t nHeight)>;

// One level record below the full image.
struct FixtureLevel {
    uint8_t nNumber = 0;
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    std::vector<uint32_t> steps;  // one per band
};

// Registration block of a version 2 header.
struct FixtureRegistration {
    uint16_t nCompressionRatio = 1;
    uint8_t nCellUnits = 1;
    double dCellSizeX = 1.0;
    double dCellSizeY = -1.0;
    double dOriginX = 0.0;
    double dOriginY = 0.0;
    std::string datum = "RAW";       // written into 16 bytes
    std::string projection = "RAW";  // written into 16 bytes
};

// Image description shared by both formats.
struct FixtureImage {
    uint32_t nWidth = 64;
    uint32_t nHeight = 64;
    uint16_t nBands = 1;
    uint16_t nBlockWidth = 16;
    uint16_t nBlockHeight = 16;
    uint8_t nHeaderByte2 = 1;  // the flag byte
    uint8_t nColourSpace = 1;
    uint8_t nSubBands = 4;     // the format byte
    std::vector<FixtureLevel> levels;  // smallest first; see MakeLevels
    uint8_t nLevelCount = 0;           // written level count; 0 takes levels.size()
    uint32_t nSeed = 1;                // coefficient generator
    CoefficientSource coefficients;    // null: generated from nSeed
    bool bKeepCoefficients = true;     // false: FixtureStream::coefficients left empty
    SubBandChooser chooser;            // null: the default cycle
};

// Halves the image (rounding up) nLevels times and returns the records smallest first, numbered from
// 0, with the given step for every band.
std::vector<FixtureLevel> MakeLevels(uint32_t nWidth, uint32_t nHeight, uint16_t nBands, uint8_t nLevels,
                                     uint32_t nStep = 1);

// One written stream of a block.
struct FixtureStream {
    uint16_t nBand = 0;
    uint8_t nSubBand = 0;
    uint8_t nEncoding = 0;             // the encoding byte written
    std::vector<int32_t> coefficients; // block width x block height of the clipped block, row by row
};

// One written block.
struct FixtureBlock {
    uint32_t nNumber = 0;
    uint8_t nLevel = 0;
    uint32_t nColumn = 0, nRow = 0;
    uint32_t nWidth = 0, nHeight = 0;  // the clipped block
    uint64_t nOffset = 0;              // absolute position in the file
    std::vector<uint8_t> bytes;
    std::vector<FixtureStream> streams;  // in stream order
};

// Faults that no description field can express.
struct FixtureBreaks {
    std::optional<uint8_t> nFirstByte;         // replaces 0x65 (version 2 header)
    std::optional<uint32_t> nTableLength;      // replaces L (or T)
    std::optional<uint8_t> nTableEncoding;     // replaces the encoding (format) byte of the table
    std::optional<uint32_t> nDecreasingAfter;  // entry k + 1 written as entry k - 1 (k = this value)
    std::optional<size_t> nTruncateTo;         // the whole file cut to this many bytes
    std::map<uint32_t, uint64_t> boxLengths;   // box type -> written LBox (or XLBox for 'vavc')
    size_t nTablePadding = 0;                  // zero bytes after the table, counted in its length
    // Header and level records only; then the table length and encoding byte when given above.
    bool bHeaderOnly = false;
};

struct BuiltFixture;

// A version 0, 1 or 2 file (the header form).
struct V2Fixture {
    FixtureImage image;
    uint8_t nVersion = 2;
    uint16_t nStepDivisor = 1;
    FixtureRegistration registration;  // written for versions above 1
    bool bPackedTable = false;         // range-coded table (encoding 3)
    std::shared_ptr<V2Fixture> opacity;  // appended opacity file, or none
    FixtureBreaks breaks;
};

// Builds the description of an appended opacity file for a main file: one band, colour space 1, the
// same size, block size, levels and registration.
V2Fixture MakeOpacityFor(const V2Fixture& main);

// A box placed among the boxes of a version 3 file, with content or children.
struct FixtureBox {
    uint32_t nType = 0;
    std::vector<uint8_t> content;
    std::vector<FixtureBox> children;  // written after the content
};

// Where an extra box stands among the top-level boxes of a version 3 file.
enum class BoxPlace : uint8_t {
    AfterFileType,  // between 'ftyp' and 'vavh'
    AfterHeader,    // between 'vavh' (or 'gtif') and 'vavc'
    AfterCodestream // after 'vavc'
};

struct PlacedBox {
    BoxPlace ePlace = BoxPlace::AfterHeader;
    FixtureBox box;
};

struct ChannelDefinition {
    uint16_t nChannel = 0, nType = 0, nAssociation = 0;
};

// Content of a 'gtif' box: payload length P, version, then the tags 34735, 34736, 34737, 33922, 33550
// and 34264 (each only with data), tag numbers and byte counts big-endian, tag data little-endian.
struct FixtureGeoKey {
    uint16_t nKey = 0, nLocation = 0, nCount = 1, nValue = 0;
};

struct FixtureGeoTiff {
    uint8_t nVersion = 1;
    std::vector<FixtureGeoKey> keys;  // the directory: header {1, 1, 0, key count}, then these in order
    std::vector<double> doubles;
    std::string ascii;                // written as given (texts each followed by '|')
    std::vector<double> tiePoints;
    std::vector<double> pixelScale;
    std::vector<double> matrix;
    // Further tags written after the others exactly as given (tag number, data).
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extraTags;
    std::optional<uint32_t> nPayloadLength;  // replaces P
};

std::vector<uint8_t> GeoTiffPayload(const FixtureGeoTiff& geo);

// A version 3 file (the box form).
struct V3Fixture {
    FixtureImage image;
    uint32_t nSignature = 0x0A0D870A;
    uint32_t nSignatureVersion = 3;
    uint32_t nBrand = 0x76617620;
    uint32_t nMinorVersion = 3;
    std::vector<uint32_t> compatibility = {0x76617620, 0x56415633};
    uint8_t nHeaderVersion = 1;          // 'ihdr' version byte
    uint8_t nSampleDepth = 8;            // 8: 16-bit coefficients, 16: 32-bit ones
    uint8_t nDepthByte = 7;              // component depth byte (bits - 1, bit 7 = signed)
    uint16_t nCompressionRate = 1;
    uint8_t nReserved23 = 0;
    uint16_t nEdgeValue = 0;
    std::vector<float> fillValues;       // per band; empty gives 0
    std::vector<uint8_t> bitsPerComponent;  // 'bpcc' depth bytes; empty gives nDepthByte per band
    std::optional<std::vector<ChannelDefinition>> channels;  // 'cdef', none when empty optional
    std::optional<std::vector<uint8_t>> gtifPayload;         // 'gtif' content
    bool bPackedTable = false;
    std::vector<PlacedBox> extraBoxes;
    FixtureBreaks breaks;
};

// What a build produced: the bytes and where everything stands.
struct BuiltFixture {
    std::vector<uint8_t> bytes;
    std::vector<FixtureBlock> blocks;
    uint64_t nHeaderLength = 0;  // fixed part to the end of the level records (v2) or 'vavc' start to there (v3)
    uint64_t nTablePos = 0;      // position of the table length field
    uint64_t nDataOffset = 0;    // first byte after the table
    uint64_t nDataEnd = 0;       // first byte after the last block
    uint64_t nCodestreamPos = 0; // v3: offset of the 'vavc' box
    // The appended opacity file, whose block offsets are absolute in this file's bytes.
    std::shared_ptr<BuiltFixture> opacity;
    uint64_t nOpacityOffset = 0;
};

// Number of blocks of all levels (the table holds one more entry), from the written level sizes and
// block size; a zero block dimension gives 0 blocks.
uint64_t CountBlocks(const FixtureImage& image);

BuiltFixture Build(const V2Fixture& fixture);
BuiltFixture Build(const V3Fixture& fixture);

// Writes bytes to a file; false on failure.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Box type word from four characters.
constexpr uint32_t BoxType(const char (&name)[5])
{
    uint32_t nType = 0;
    for (int i = 0; i < 4; ++i)
        nType = nType << 8 | static_cast<uint8_t>(name[i]);
    return nType;
}

// The committed fixtures under tests/data/vav/: file name and bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> CommittedFixtures();

}  // namespace QRX::test::vav
