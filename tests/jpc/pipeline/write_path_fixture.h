#pragma once

// A one-tile, one-component code stream set up for writing: the header bytes of a geometry, the tile
// and its levels opened over them, the temporary packet streams in a scratch directory, and the
// image fed line by line into the component; then the written packets assembled behind the header.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/node_2d.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/file_stream.h"
#include "runtime/io_stream.h"
#include "tests/jpc/pipeline/analysis_reference.h"
#include "tests/jpc/pipeline/component_oracle.h"
#include "tests/jpc/support/resolution_fixture.h"
#include "tests/jpc/support/synthetic_stream.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {

struct SWriteGeometry {
    const char* pName = "";
    uint32_t nX0 = 0, nY0 = 0, nWidth = 0, nHeight = 0;
    uint8_t nLevels = 1;
    uint8_t nCodeBlockByte = 4;          // exponent - 2 of width and height
    std::vector<uint8_t> vPrecincts{};   // PPy << 4 | PPx per level from 0; empty: the maximum
    uint16_t nLayers = 1;
    uint8_t nDepth = 8;                  // unsigned samples
};

// SOC, SIZ, COD (LRCP, 5/3, EPH) and a QCD without quantisation whose exponents hold the depth.
inline CSegmentBytes WriteHeaderBytes(const SWriteGeometry& g)
{
    CSegmentBytes b;
    AddSOC(b);
    const uint32_t nXsiz = g.nX0 + g.nWidth, nYsiz = g.nY0 + g.nHeight;
    b.U16(0xFF51).U16(41).U16(0).U32(nXsiz).U32(nYsiz).U32(g.nX0).U32(g.nY0).U32(nXsiz).U32(nYsiz).U32(0).U32(0).U16(1);
    b.U8(g.nDepth - 1u).U8(1).U8(1);
    b.U16(0xFF52).U16(12 + uint32_t(g.vPrecincts.size())).U8((g.vPrecincts.empty() ? 0 : 1) | 4).U8(0).U16(g.nLayers);
    b.U8(0).U8(g.nLevels).U8(g.nCodeBlockByte).U8(g.nCodeBlockByte).U8(0).U8(1);
    for (uint8_t p : g.vPrecincts)
        b.U8(p);
    b.U16(0xFF5C).U16(3 + 3 * g.nLevels + 1).U8(0x40).U8(uint32_t{g.nDepth} << 3);
    for (uint8_t r = 0; r < g.nLevels; ++r)
        b.U8(uint32_t(g.nDepth + 1) << 3).U8(uint32_t(g.nDepth + 1) << 3).U8(uint32_t(g.nDepth + 2) << 3);
    return b;
}

class CWriteFixture {
public:
    explicit CWriteFixture(const SWriteGeometry& g) : m_Geometry(g)
    {
        CSegmentBytes bytes = WriteHeaderBytes(g);
        AddTilePart(bytes, 0, 0, 1, {}, 0);
        m_pFixture = CResolutionFixture::FromBytes(AddEOC(bytes).Get());
        if (!m_pFixture->Ok())
            return;
        m_pFixture->File().m_TempDirectory = m_Scratch.Wide();
        if (!m_pFixture->File().CreateTempStreams(true))
            return;
        JPC::CComponent& component = m_pFixture->Component();
        (void)component.CreateResolutions(g.nLevels);
        // Each level's packet entries follow those of the levels below it.
        int32_t nFirst = 0;
        for (uint8_t r = 0; r <= g.nLevels; ++r) {
            m_pFixture->Resolution(r).m_nFirstPacketIndex = nFirst;
            nFirst += static_cast<int32_t>(m_pFixture->Resolution(r).m_nPrecincts) * g.nLayers;
        }
        m_bReady = true;
    }

    bool Ready() const { return m_bReady; }
    CResolutionFixture& Fixture() { return *m_pFixture; }
    const CScratchDirectory& Scratch() const { return m_Scratch; }

    // The plane's rows as lines of the cell type.
    template <class T>
    static std::vector<SDK::CBuffer2D> MakeLines(const analysis_reference::SPlane<T>& image, SDK::CellType eCellType)
    {
        std::vector<SDK::CBuffer2D> lines;
        lines.reserve(static_cast<size_t>(image.height));
        for (int64_t y = image.y0; y < image.y0 + image.height; ++y) {
            SDK::CBuffer2D& line = lines.emplace_back(static_cast<int32_t>(image.x0), static_cast<int32_t>(y),
                                                      static_cast<int32_t>(image.x0 + image.width),
                                                      static_cast<int32_t>(y + 1), eCellType, 0);
            EXPECT_NE(line.GetData(), nullptr);
            for (int64_t x = image.x0; x < image.x0 + image.width && line.GetData() != nullptr; ++x) {
                uint8_t* pCell = line.CellAt(x, y);
                if (eCellType == SDK::CELL_INT16)
                    *reinterpret_cast<int16_t*>(pCell) = static_cast<int16_t>(image.At(x, y));
                else
                    *reinterpret_cast<int32_t*>(pCell) = static_cast<int32_t>(image.At(x, y));
            }
        }
        return lines;
    }

    // Feeds the lines into the component under one key; the AND of the line results.
    bool WriteLines(std::vector<SDK::CBuffer2D>& lines)
    {
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        bool bResult = true;
        for (SDK::CBuffer2D& line : lines)
            bResult = m_pFixture->Component().WriteLine(nKey, &line, 0) && bResult;
        return bResult;
    }

    template <class T>
    bool Write(const analysis_reference::SPlane<T>& image, SDK::CellType eCellType)
    {
        std::vector<SDK::CBuffer2D> lines = MakeLines(image, eCellType);
        return WriteLines(lines);
    }

    // The code stream: the header, one tile part with the packets in layer-resolution order, EOC.
    bool Assemble(const std::string& name)
    {
        CSegmentBytes header = WriteHeaderBytes(m_Geometry);
        CFileIOStream output;
        if (output.OpenWithFlags(CWideText(m_Scratch.Wide(name)),
                                 QRX_FILE_OPEN_READ | QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_CREATE_NEW)
                .Failed())
            return false;
        bool bOk = output.Write(header.Get().data(), static_cast<uint32_t>(header.Get().size()));
        const int64_t nTilePart = output.Tell();
        const uint8_t sot[] = {0xFF, 0x90, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x93};
        bOk = bOk && output.Write(sot, sizeof(sot));
        for (uint16_t l = 0; l < m_Geometry.nLayers; ++l)
            for (uint8_t r = 0; r <= m_Geometry.nLevels; ++r)
                bOk = m_pFixture->Resolution(r).CopyLayerPackets(output, l) && bOk;
        const int64_t nEnd = output.Tell();
        bOk = bOk && output.Seek(nTilePart + 6, 0) && output.WriteMSB(static_cast<uint32_t>(nEnd - nTilePart)) &&
              output.Seek(nEnd, 0) && output.WriteMSB(static_cast<uint16_t>(0xFFD9));
        (void)output.Close();
        return bOk;
    }

    // Assembles the stream under that name and reads it back through our own reader: the samples
    // before the level shift must be the image's.
    void ExpectReadBack(const std::string& name, const analysis_reference::SPlane<int32_t>& image)
    {
        ASSERT_TRUE(Assemble(name));
        const std::string bytes = ReadWholeFile(m_Scratch / name);
        auto pRead = CResolutionFixture::FromBytes({bytes.begin(), bytes.end()});
        ASSERT_TRUE(pRead->Ok());
        const SWriteGeometry& g = m_Geometry;
        SDecodedComponent ours;
        ours.nX0 = g.nX0;
        ours.nY0 = g.nY0;
        ours.nWidth = g.nWidth;
        ours.nHeight = g.nHeight;
        ours.vSamples.assign(size_t{g.nWidth} * g.nHeight, 0.0);
        ASSERT_TRUE(ReadTileComponent(pRead->Component(), SDecodeRequest{}, ours));
        for (uint32_t y = 0; y < g.nHeight; ++y)
            for (uint32_t x = 0; x < g.nWidth; ++x)
                ASSERT_EQ(ours.At(x, y), image.At(g.nX0 + x, g.nY0 + y)) << "our reader at " << x << "," << y;
    }

private:
    SWriteGeometry m_Geometry;
    CScratchDirectory m_Scratch;
    std::unique_ptr<CResolutionFixture> m_pFixture;
    bool m_bReady = false;
};

}  // namespace QRX::test
