#pragma once

// Writing JP2 files in tests: the compression parameters and image record of one case, a file object
// opened for writing over a path, the code stream's layout read back from the bytes by the format's
// rules (markers, tile parts, TLM entries), and the PNM images that opj_decompress writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <cctype>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jp2/file/jp2_file.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "runtime/neighbour_services.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "view/file_info.h"
#include "view/process_values.h"

namespace QRX::test {

// The compression parameters (as the file object names them) and the image of one written file.
struct SWriteCase {
    uint32_t nWidth = 64;
    uint32_t nHeight = 48;
    std::vector<uint8_t> vDepths{8};
    std::vector<bool> vSigned;
    std::vector<const char*> vNames;  // band descriptions; empty: none
    QRXColourSpace eColourSpace = QRX_COLOURSPACE_GREYSCALE;
    uint16_t nRate = 1;
    uint32_t nProfile = 0;
    uint8_t nLevels = 0;
    uint16_t nLayers = 0;
    uint32_t nPrecinctWidth = 0;
    uint32_t nPrecinctHeight = 0;
    uint32_t nTileWidth = 0;
    uint32_t nTileHeight = 0;
    uint32_t nProgression = 2;
    bool bSOP = false;
    bool bEPH = true;
    bool bCodestreamOnly = false;
    // North-up in UTM zone 33 north; the georeferencing is set up twice, as the compressor does.
    bool bUtm33North = false;
};

// A write case with the name its files and traces carry.
struct SNamedWriteCase {
    const char* pName;
    SWriteCase write;
};

// North-up in UTM zone 33 north on WGS84 (EPSG 32633): 10 m cells from (500000, 6000000).
inline void Utm33North(QRXFileInfo& info)
{
    QRXMemFree(info.szProjection);
    QRXMemFree(info.szDatum);
    info.szProjection = QRXStrDup("NUTM33");
    info.szDatum = QRXStrDup("WGS84");
    info.fOriginX = 500000.0;
    info.fOriginY = 6000000.0;
    info.fCellIncrementX = 10.0;
    info.fCellIncrementY = -10.0;
}

// The record's bands live as long as the object.
class CWriteRecord {
public:
    explicit CWriteRecord(const SWriteCase& c)
    {
        QRXFileInfoInit(&m_Info);
        m_Info.nWidth = c.nWidth;
        m_Info.nHeight = c.nHeight;
        m_Info.nBands = static_cast<uint16_t>(c.vDepths.size());
        m_Info.eColourSpace = c.eColourSpace;
        m_Info.nCompressionRatio = c.nRate;
        m_Bands.resize(c.vDepths.size());
        for (size_t b = 0; b < c.vDepths.size(); ++b) {
            m_Bands[b].nBits = c.vDepths[b];
            m_Bands[b].bSigned = b < c.vSigned.size() && c.vSigned[b] ? 1 : 0;
            m_Names.emplace_back(b < c.vNames.size() && c.vNames[b] != nullptr ? c.vNames[b] : "");
        }
        for (size_t b = 0; b < c.vDepths.size(); ++b)
            m_Bands[b].szDescription = b < c.vNames.size() && c.vNames[b] != nullptr ? m_Names[b].data() : nullptr;
        m_Info.pBandInfo = m_Bands.data();
    }
    ~CWriteRecord()
    {
        // The strings and bands are the object's own, not the toolkit allocator's.
        m_Info.pBandInfo = nullptr;
        m_Info.nBands = 0;
        QRXFileInfoFree(&m_Info);
    }
    CWriteRecord(const CWriteRecord&) = delete;
    CWriteRecord& operator=(const CWriteRecord&) = delete;
    const QRXFileInfo& Info() const { return m_Info; }
    void SetUtm33North() { Utm33North(m_Info); }

private:
    QRXFileInfo m_Info{};
    std::vector<QRXFileBandInfo> m_Bands;
    std::vector<std::string> m_Names;
};

inline void ApplyParameters(JP2::CFile& file, const SWriteCase& c)
{
    file.m_Profile = c.nProfile;
    file.m_Levels = c.nLevels;
    file.m_Layers = c.nLayers;
    file.m_PrecinctWidth = c.nPrecinctWidth;
    file.m_PrecinctHeight = c.nPrecinctHeight;
    file.m_TileWidth = c.nTileWidth;
    file.m_TileHeight = c.nTileHeight;
    file.m_Progression = c.nProgression;
    file.m_IncludeSOP = c.bSOP ? 1 : 0;
    file.m_IncludeEPH = c.bEPH ? 1 : 0;
    file.m_CodestreamOnly = c.bCodestreamOnly ? 1 : 0;
}

// A file object of a test's class opened for writing over a new file.
template <class TFile>
class CWritingFile {
public:
    explicit CWritingFile(const std::string& path)
    {
        EXPECT_FALSE(m_Stream.Open(CWideText(path.c_str()), true).Failed()) << path;
        EXPECT_FALSE(m_File.Open(&m_Stream).Failed());
    }
    ~CWritingFile() { Close(); }
    CWritingFile(const CWritingFile&) = delete;
    CWritingFile& operator=(const CWritingFile&) = delete;
    TFile& File() { return m_File; }
    void Close()
    {
        if (m_bClosed)
            return;
        m_bClosed = true;
        (void)m_File.Close().Failed();
        (void)m_Stream.Close().Failed();
    }

private:
    CFileIOStream m_Stream;
    TFile m_File;
    bool m_bClosed = false;
};

// Sets the geodata usage word for a scope.
class CGeodataUsage {
public:
    explicit CGeodataUsage(uint32_t nUsage) : m_nSaved(QRXGetGeodataUsage()) { QRXSetGeodataUsage(nUsage); }
    ~CGeodataUsage() { QRXSetGeodataUsage(m_nSaved); }
    CGeodataUsage(const CGeodataUsage&) = delete;
    CGeodataUsage& operator=(const CGeodataUsage&) = delete;

private:
    uint32_t m_nSaved;
};

// RGB with an opacity band behind it, stored as YUV: the lossless row that the oracle matrix and the
// drawing tests share.
inline SWriteCase RgbaAllOpacityCase()
{
    SWriteCase rgba;
    rgba.nWidth = 160;
    rgba.nHeight = 97;
    rgba.vDepths = {8, 8, 8, 8};
    rgba.vNames = {"Red", "Green", "Blue", "AllOpacity"};
    rgba.eColourSpace = QRX_COLOURSPACE_YUV;
    return rgba;
}

// ---- Pictures and whole writes ---------------------------------------------------------------------

// A seeded picture with smooth parts and noise, so that every band gets coefficients.
inline std::vector<std::vector<uint32_t>> MakePicture(uint32_t nWidth, uint32_t nHeight, size_t nBands, uint8_t nDepth)
{
    std::mt19937 random(12345);
    const uint32_t nMax = (1u << nDepth) - 1;
    std::vector<std::vector<uint32_t>> bands(nBands, std::vector<uint32_t>(size_t{nWidth} * nHeight));
    for (size_t b = 0; b < nBands; ++b) {
        for (uint32_t y = 0; y < nHeight; ++y) {
            for (uint32_t x = 0; x < nWidth; ++x) {
                const uint32_t nSmooth = (x * 7 + y * 3 + static_cast<uint32_t>(b) * 50) % (nMax + 1);
                const uint32_t nNoise = random() % 16;
                bands[b][size_t{y} * nWidth + x] = (x / 16 + y / 16) % 3 == 0 ? random() % (nMax + 1) : std::min(nMax, nSmooth + nNoise);
            }
        }
    }
    return bands;
}

// The component lines the compressor would deliver: level-shifted, and through the reversible colour
// transform for the first three bands with the colour space that asks for it. A signed band's source
// is the unsigned value less the same offset, so its lines are the same.
inline std::vector<std::vector<int32_t>> ComponentSamples(const std::vector<std::vector<uint32_t>>& bands,
                                                   const std::vector<uint8_t>& vDepths, bool bMCT)
{
    std::vector<std::vector<int32_t>> components(bands.size());
    for (size_t b = 0; b < bands.size(); ++b) {
        const int32_t nShift = 1 << (vDepths[b] - 1);
        components[b].resize(bands[b].size());
        std::transform(bands[b].begin(), bands[b].end(), components[b].begin(),
                       [nShift](uint32_t v) { return static_cast<int32_t>(v) - nShift; });
    }
    if (bMCT) {
        for (size_t i = 0; i < components[0].size(); ++i) {
            const int32_t r = components[0][i], g = components[1][i], b = components[2][i];
            components[0][i] = (r + 2 * g + b) >> 2;
            components[1][i] = b - g;
            components[2][i] = r - g;
        }
    }
    return components;
}

// Writes a case through the file object line by line, as the compressor does; false when a step
// fails. The compression directory of the write goes to pTempDirectory.
inline bool WriteCase(const std::string& path, const SWriteCase& c, const std::vector<std::vector<int32_t>>& components,
                      std::string* pTempDirectory = nullptr)
{
    CWriteRecord record(c);
    if (c.bUtm33North)
        record.SetUtm33North();
    CWritingFile<JP2::CFile> writing(path);
    JP2::CFile& file = writing.File();
    ApplyParameters(file, c);
    if (file.OpenForWrite(record.Info()).Failed())
        return false;
    if (c.bUtm33North)
        file.SetupGeodataBoxes();
    if (file.UnParseHeaders().Failed())
        return false;
    bool bWritten = true;
    for (uint32_t y = 0; y < c.nHeight; ++y) {
        for (uint16_t b = 0; b < components.size(); ++b) {
            const SDK::CellType eType = c.vDepths[b] > 12 ? SDK::CELL_INT32 : SDK::CELL_INT16;
            SDK::CBuffer2D line(0, static_cast<int32_t>(y), static_cast<int32_t>(c.nWidth), static_cast<int32_t>(y) + 1,
                                eType, 0);
            for (uint32_t x = 0; x < c.nWidth; ++x) {
                const int32_t v = components[b][size_t{y} * c.nWidth + x];
                if (eType == SDK::CELL_INT16)
                    static_cast<int16_t*>(line.GetData())[x] = static_cast<int16_t>(v);
                else
                    static_cast<int32_t*>(line.GetData())[x] = v;
            }
            bWritten = file.WriteLine(1, &line, b) && bWritten;
        }
    }
    if (pTempDirectory != nullptr)
        *pTempDirectory = QRXWideToUtf8(std::u16string(file.m_TempDirectory));
    return bWritten;
}

// ---- The code stream read back by the format's rules ----------------------------------------------

struct STilePart {
    uint64_t nOffset = 0;
    uint16_t nIsot = 0;
    uint32_t nPsot = 0;
    uint8_t nTPsot = 0;
    uint8_t nTNsot = 0;
    uint32_t nLength = 0;  // up to the next tile part or EOC
    bool bPLT = false;
};

struct SCodeStreamLayout {
    size_t nStart = 0;  // SOC
    std::vector<STilePart> parts;
    std::vector<std::pair<uint16_t, uint32_t>> tlm;  // Ttlm, Ptlm over all TLM segments
    uint32_t nTLMSegments = 0;
    uint16_t nLtlm = 0;  // of the first TLM segment
    bool bEOC = false;
};

inline uint32_t BigEndian(const std::string& bytes, size_t nAt, size_t nCount)
{
    uint32_t v = 0;
    for (size_t i = 0; i < nCount && nAt + i < bytes.size(); ++i)
        v = (v << 8) | static_cast<uint8_t>(bytes[nAt + i]);
    return v;
}

// The layout of the code stream in a JP2 file (after 'jp2c') or a bare code stream.
inline SCodeStreamLayout ReadLayout(const std::string& bytes)
{
    SCodeStreamLayout layout;
    const size_t nBox = bytes.find("jp2c");
    layout.nStart = BigEndian(bytes, 0, 2) == 0xFF4F ? 0 : (nBox == std::string::npos ? bytes.size() : nBox + 4);
    size_t nAt = layout.nStart + 2;
    while (nAt + 4 <= bytes.size() && BigEndian(bytes, nAt, 2) != 0xFF90) {
        const uint32_t nLength = BigEndian(bytes, nAt + 2, 2);
        if (BigEndian(bytes, nAt, 2) == 0xFF55) {
            if (layout.nTLMSegments++ == 0)
                layout.nLtlm = static_cast<uint16_t>(nLength);
            for (size_t e = nAt + 6; e + 6 <= nAt + 2 + nLength; e += 6)
                layout.tlm.emplace_back(static_cast<uint16_t>(BigEndian(bytes, e, 2)), BigEndian(bytes, e + 2, 4));
        }
        nAt += 2 + nLength;
    }
    while (nAt + 12 <= bytes.size() && BigEndian(bytes, nAt, 2) == 0xFF90) {
        STilePart part;
        part.nOffset = nAt;
        part.nIsot = static_cast<uint16_t>(BigEndian(bytes, nAt + 4, 2));
        part.nPsot = BigEndian(bytes, nAt + 6, 4);
        part.nTPsot = static_cast<uint8_t>(BigEndian(bytes, nAt + 10, 1));
        part.nTNsot = static_cast<uint8_t>(BigEndian(bytes, nAt + 11, 1));
        part.bPLT = BigEndian(bytes, nAt + 12, 2) == 0xFF58;
        const size_t nNext = part.nPsot != 0 ? nAt + part.nPsot : bytes.size() - 2;
        part.nLength = static_cast<uint32_t>(nNext - nAt);
        layout.parts.push_back(part);
        nAt = nNext;
    }
    layout.bEOC = nAt + 2 == bytes.size() && BigEndian(bytes, nAt, 2) == 0xFFD9;
    return layout;
}

// ---- Images that opj_decompress writes ------------------------------------------------------------

struct SPnmImage {
    uint32_t nWidth = 0, nHeight = 0, nChannels = 0, nMax = 0;
    std::vector<uint32_t> vSamples;  // interleaved
};

inline bool ReadPnm(const std::string& path, SPnmImage& image)
{
    const std::string bytes = ReadWholeFile(path);
    // Four header fields separated by white space, with '#' comments to the end of their line.
    std::vector<std::string> fields;
    size_t nAt = 0;
    while (fields.size() < 4 && nAt < bytes.size()) {
        if (bytes[nAt] == '#') {
            nAt = bytes.find('\n', nAt);
            if (nAt == std::string::npos)
                return false;
        } else if (isspace(static_cast<unsigned char>(bytes[nAt])) == 0) {
            const size_t nEnd = bytes.find_first_of(" \t\r\n", nAt);
            if (nEnd == std::string::npos)
                return false;
            fields.push_back(bytes.substr(nAt, nEnd - nAt));
            nAt = nEnd;
            continue;
        }
        ++nAt;
    }
    if (fields.size() < 4 || (fields[0] != "P5" && fields[0] != "P6"))
        return false;
    image.nChannels = fields[0] == "P6" ? 3 : 1;
    image.nWidth = static_cast<uint32_t>(std::stoul(fields[1]));
    image.nHeight = static_cast<uint32_t>(std::stoul(fields[2]));
    image.nMax = static_cast<uint32_t>(std::stoul(fields[3]));
    const size_t nCell = image.nMax > 255 ? 2 : 1;
    const size_t nCount = size_t{image.nWidth} * image.nHeight * image.nChannels;
    const size_t nData = nAt + 1;
    if (bytes.size() < nData + nCount * nCell)
        return false;
    image.vSamples.resize(nCount);
    for (size_t i = 0; i < nCount; ++i)
        image.vSamples[i] = BigEndian(bytes, nData + i * nCell, nCell);
    return true;
}

// One component as a decoder writes it in PGX: "PG ML <sign> <depth> <width> <height>", then the
// samples big-endian in 1, 2 or 4 bytes.
struct SComponent {
    uint32_t nWidth = 0, nHeight = 0;
    std::vector<int64_t> vSamples;
};

inline bool ReadPgx(const std::string& path, SComponent& component)
{
    const std::string bytes = ReadWholeFile(path);
    const size_t nData = bytes.find('\n') + 1;
    char sign = '+';
    uint32_t nDepth = 0;
    if (nData == 0 || sscanf(bytes.c_str(), "PG ML %c %u %u %u", &sign, &nDepth, &component.nWidth, &component.nHeight) != 4)
        return false;
    const size_t nCell = nDepth <= 8 ? 1 : nDepth <= 16 ? 2 : 4;
    const size_t nCount = size_t{component.nWidth} * component.nHeight;
    if (bytes.size() != nData + nCount * nCell)
        return false;
    component.vSamples.resize(nCount);
    for (size_t i = 0; i < nCount; ++i) {
        int64_t v = BigEndian(bytes, nData + i * nCell, nCell);
        if (sign == '-' && v >= (int64_t{1} << (8 * nCell - 1)))
            v -= int64_t{1} << (8 * nCell);
        component.vSamples[i] = v;
    }
    return true;
}

}  // namespace QRX::test
