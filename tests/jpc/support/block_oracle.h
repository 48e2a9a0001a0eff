#pragma once

// What the tier-1 oracle comparisons share: the fixture streams with their code blocks, the other
// decoder's output (read from the PGX files that opj_decompress writes) and the decode of one block
// through the code block itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/cell_kernels.h"
#include "jpc/codestream/code_block.h"
#include "jpc/codestream/siz_marker.h"
#include "jpc/t1/t1_coder.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/fixture_blocks.h"
#include "tests/support/command_output.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace QRX::test {

// The blocks of a fixture stream of tests/data/j2k, from its code stream.
inline SFixtureBlocks LoadFixture(const std::string& name)
{
    SFixtureBlocks stream;
    std::string error;
    const std::string bytes = ReadWholeFile(DataPath("j2k/" + name));
    EXPECT_FALSE(bytes.empty()) << name;
    EXPECT_TRUE(LoadFixtureBlocks(bytes, stream, error)) << name << ": " << error;
    return stream;
}

// The samples of one PGX file: width, height and the values, row by row.
struct SPgxImage {
    uint32_t m_nWidth = 0, m_nHeight = 0;
    std::vector<int64_t> m_vSamples;
    int64_t At(uint32_t x, uint32_t y) const { return m_vSamples[size_t{y} * m_nWidth + x]; }
};

inline bool ReadPgx(const std::string& path, SPgxImage& image)
{
    const std::string bytes = ReadWholeFile(path);
    const size_t newline = bytes.find('\n');
    if (bytes.compare(0, 2, "PG") != 0 || newline == std::string::npos)
        return false;
    const std::string header = bytes.substr(2, newline - 2);
    const bool bBigEndian = header.find("ML") != std::string::npos;
    const bool bSigned = header.find('-') != std::string::npos;
    unsigned depth = 0;
    const size_t digits = header.find_first_of("0123456789");
    if (digits == std::string::npos || sscanf(header.c_str() + digits, "%u %u %u", &depth, &image.m_nWidth, &image.m_nHeight) != 3)
        return false;
    const size_t size = depth <= 8 ? 1 : (depth <= 16 ? 2 : 4);
    const size_t count = size_t{image.m_nWidth} * image.m_nHeight;
    if (bytes.size() - newline - 1 < count * size)
        return false;
    const auto* pData = reinterpret_cast<const uint8_t*>(bytes.data()) + newline + 1;
    image.m_vSamples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint64_t value = 0;
        for (size_t b = 0; b < size; ++b)
            value |= uint64_t{pData[i * size + (bBigEndian ? b : size - 1 - b)]} << (8 * (size - 1 - b));
        const uint64_t signBit = uint64_t{1} << (8 * size - 1);
        image.m_vSamples[i] = bSigned && (value & signBit) ? static_cast<int64_t>(value) - static_cast<int64_t>(signBit << 1)
                                                            : static_cast<int64_t>(value);
    }
    return true;
}

// What opj_decompress is asked for: layers (0: all), reduce, an area on the reference grid ("x0,y0,x1,y1",
// empty: the whole image) and the component whose PGX file is read. Decoding that component alone keeps
// the tool from turning three components sub-sampled as luma and chroma into RGB.
struct SToolDecode {
    uint16_t nLayers = 0;
    uint32_t nReduce = 0;
    std::string area;
    uint16_t nComponent = 0;
    bool bAlone = false;
};

// Whether any component of a stream is sub-sampled.
inline bool SubSampled(const JPC::CSIZMarker& siz)
{
    return std::any_of(siz.m_vComponents.begin(), siz.m_vComponents.end(),
                       [](const auto& entry) { return entry.m_nXRsiz != 1 || entry.m_nYRsiz != 1; });
}

inline bool DecodeWithTool(const std::string& name, const SToolDecode& options, const CScratchDirectory& scratch,
                           SPgxImage& image)
{
    std::string stem = name + "_l" + std::to_string(options.nLayers) + "_r" + std::to_string(options.nReduce) +
                       (options.area.empty() ? "" : "_d" + options.area) +
                       (options.bAlone ? "_c" + std::to_string(options.nComponent) : "");
    std::replace_if(stem.begin(), stem.end(), [](char c) { return c == ',' || c == '/' || c == '.'; }, '_');
    const std::string output =
        scratch / (stem + "_" + std::to_string(options.bAlone ? 0 : options.nComponent) + ".pgx");
    // One run writes every component; later components of the same decode are read from it.
    if (ReadPgx(output, image))
        return true;
    std::string command = "opj_decompress -i '" + DataPath("j2k/" + name) + "' -o '" + (scratch / (stem + ".pgx")) + "'";
    if (options.nLayers != 0)
        command += " -l " + std::to_string(options.nLayers);
    if (options.nReduce != 0)
        command += " -r " + std::to_string(options.nReduce);
    if (!options.area.empty())
        command += " -d " + options.area;
    if (options.bAlone)
        command += " -c " + std::to_string(options.nComponent);
    CommandOutput(command + " >/dev/null 2>&1");
    return ReadPgx(output, image);
}

// opj_decompress's decode of a fixture at a number of layers (0: all), component 0.
inline bool DecodeWithTool(const std::string& name, uint16_t nLayers, const CScratchDirectory& scratch, SPgxImage& image)
{
    SToolDecode options;
    options.nLayers = nLayers;
    return DecodeWithTool(name, options, scratch, image);
}

// One block decoded through its code block (with the given coder) into a new buffer of the cell type.
// The block's cache is emptied first, since it keeps one item per layer count whatever the cell type.
inline bool DecodeBlock(JPC::CT1Coder& coder, const SFixtureBlocks& stream, const SFixtureBlock& block, uint16_t nLayers,
                        SDK::CellType eType, SDK::CBuffer2D& out, float fReconstructionParameter = 0.0f)
{
    stream.m_pFile->SetReconstructionParameter(fReconstructionParameter);
    block.m_pCodeBlock->FreeDecodedBuffers();
    bool bDecoded = false;
    JPC::CCodeBlock::DecodedBuffers::const_accessor decoded;
    if (block.m_pCodeBlock->Decode(&coder, nLayers, eType, bDecoded, &decoded).Failed())
        return false;
    out.Alloc(uint32_t(block.Width()), uint32_t(block.Height()), eType, 0);
    const int32_t nCell = QRXCellSize(eType);
    return QRXCopyCellRect(block.Width(), block.Height(), out.GetData(), out.GetStride() * nCell,
                           decoded->GetData(), decoded->GetStride() * nCell, eType);
}

template <class T>
inline T CellAt(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    return static_cast<const T*>(buffer.GetData())[ptrdiff_t{y} * buffer.GetStride() + x];
}

inline int64_t IntegerCellAt(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    switch (buffer.GetCellType()) {
    case SDK::CELL_INT16:
        return CellAt<int16_t>(buffer, x, y);
    case SDK::CELL_INT32:
        return CellAt<int32_t>(buffer, x, y);
    default:
        return CellAt<int64_t>(buffer, x, y);
    }
}

}  // namespace QRX::test
