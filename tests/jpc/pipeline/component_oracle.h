#pragma once

// Whole images decoded through the component nodes (every tile, every component, at a reduce level
// and layer count) and put side by side with opj_decompress's PGX output: the test applies the
// inverse colour transform and the level shift itself, as the decoder's later stages would.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/block_oracle.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace QRX::test {

// One component of the reduced image, as decoded samples before the colour transform and level shift.
struct SDecodedComponent {
    int64_t nX0 = 0, nY0 = 0;  // the reduced image's origin on this component's grid
    uint32_t nWidth = 0, nHeight = 0;
    std::vector<double> vSamples;
    double& At(int64_t x, int64_t y) { return vSamples[static_cast<size_t>(y * nWidth + x)]; }
};

struct SDecodeRequest {
    uint32_t nReduce = 0;
    int32_t nLayers = -1;      // -1: all
    SDK::CellType eCellType = SDK::CELL_INT32;
    int16_t nPrecinctThreads = 8;
    // A window of each tile-component's level (fractions of its width and height) read on its own
    // after the whole level; empty when 0.
    double dWindow = 0.0;
};

// ceil(a / 2^n) for a >= 0.
inline int64_t ReducedEdge(int64_t a, uint32_t n)
{
    return (a + (int64_t{1} << n) - 1) >> n;
}

// Reads every row of the level through one view of the component; the window rows are read again
// through a second view and must equal the first read.
inline bool ReadTileComponent(JPC::CComponent& component, const SDecodeRequest& request, SDecodedComponent& out)
{
    const int32_t nLevel = int32_t{component.GetLevels()} - static_cast<int32_t>(request.nReduce);
    if (nLevel < 0)
        return false;
    (void)component.CreateResolutions(nLevel);
    if (component.GetResolutionObject(static_cast<uint32_t>(nLevel)) == nullptr)
        return false;
    const JPC::CResolution& level = *component.GetResolutionObject(static_cast<uint32_t>(nLevel));
    const int32_t nWidth = level.m_nX1 - level.m_nX0, nHeight = level.m_nY1 - level.m_nY0;
    auto readRows = [&](int32_t x0, int32_t x1, int32_t y0, int32_t y1, bool bStore) {
        const uint64_t nKey = SDK::CNode2D::NextContextKey();
        uint32_t nPackets = 0, nPresent = 0;
        EXPECT_TRUE(component.LinkPyramid(nKey, nLevel, 1, 1));
        component.TraversePyramid(nKey, nLevel, JPC::TRAVERSE_CREATE | JPC::TRAVERSE_PREPARE, 0, 0, INT32_MAX - 1,
                                  INT32_MAX - 1, 0, 0, nPackets, nPresent, request.nLayers);
        bool bOk = true;
        for (int32_t y = y0; y < y1 && bOk; ++y) {
            SDK::CBuffer2D row(x0, y, x1, y + 1, request.eCellType, 0);
            bOk = component.Read(nKey, &row, 0);
            EXPECT_TRUE(bOk) << "row " << y;
            for (int32_t x = x0; x < x1 && bOk; ++x) {
                const double value = request.eCellType == SDK::CELL_IEEE4 ? CellAt<float>(row, x - x0, 0)
                                                                          : static_cast<double>(IntegerCellAt(row, x - x0, 0));
                double& target = out.At(level.m_nX0 + x - out.nX0, level.m_nY0 + y - out.nY0);
                if (bStore)
                    target = value;
                else
                    EXPECT_EQ(target, value) << "window read at " << x << "," << y;
            }
        }
        component.TraversePyramid(nKey, nLevel, JPC::TRAVERSE_UNLINK, 0, 0, INT32_MAX - 1, INT32_MAX - 1, 0, 0, nPackets,
                                  nPresent, request.nLayers);
        (void)component.UnLink(nKey, 1);
        return bOk;
    };
    if (nWidth <= 0 || nHeight <= 0)
        return true;
    if (!readRows(0, nWidth, 0, nHeight, true))
        return false;
    if (request.dWindow > 0.0) {
        const auto edge = [&](int32_t n, double f) { return static_cast<int32_t>(n * f); };
        const int32_t x0 = edge(nWidth, request.dWindow), y0 = edge(nHeight, request.dWindow);
        const int32_t x1 = std::max(x0 + 1, edge(nWidth, 1.0 - request.dWindow));
        const int32_t y1 = std::max(y0 + 1, edge(nHeight, 1.0 - request.dWindow));
        return readRows(std::min(x0, nWidth - 1), std::min(x1, nWidth), std::min(y0, nHeight - 1), std::min(y1, nHeight),
                        false);
    }
    return true;
}

// Every component of the image at the request's reduce level, tile by tile through the nodes.
inline bool DecodeThroughComponents(const std::string& name, const SDecodeRequest& request,
                                    std::vector<SDecodedComponent>& components, bool& bMCT)
{
    CCodeStreamFile file;
    if (file.OpenFile(DataPath("j2k/" + name)).Failed() || !file.CreateTiles(&file, 0, 0xFFFFFFFFu) ||
        file.CalcTPOffsets(file, *file.GetStream()).Failed())
        return false;
    file.m_nPrecinctThreadCount = request.nPrecinctThreads;
    const JPC::CSIZMarker& siz = file.m_SIZ;
    components.assign(siz.m_vComponents.size(), {});
    for (size_t c = 0; c < components.size(); ++c) {
        const auto& entry = siz.m_vComponents[c];
        SDecodedComponent& out = components[c];
        const int64_t cx0 = (int64_t{siz.m_nXOsiz} + entry.m_nXRsiz - 1) / entry.m_nXRsiz;
        const int64_t cy0 = (int64_t{siz.m_nYOsiz} + entry.m_nYRsiz - 1) / entry.m_nYRsiz;
        const int64_t cx1 = (int64_t{siz.m_nXsiz} + entry.m_nXRsiz - 1) / entry.m_nXRsiz;
        const int64_t cy1 = (int64_t{siz.m_nYsiz} + entry.m_nYRsiz - 1) / entry.m_nYRsiz;
        out.nX0 = ReducedEdge(cx0, request.nReduce);
        out.nY0 = ReducedEdge(cy0, request.nReduce);
        out.nWidth = static_cast<uint32_t>(ReducedEdge(cx1, request.nReduce) - out.nX0);
        out.nHeight = static_cast<uint32_t>(ReducedEdge(cy1, request.nReduce) - out.nY0);
        out.vSamples.assign(size_t{out.nWidth} * out.nHeight, 0.0);
    }
    bMCT = false;
    const uint32_t nTiles = static_cast<uint32_t>(file.GetNumXTiles() * file.GetNumYTiles());
    for (uint32_t t = 0; t < nTiles; ++t) {
        JPC::CTilePartHeader* pTile = file.GetTile(static_cast<int32_t>(t), true, true);
        if (pTile == nullptr)
            return false;
        bool bOk = pTile->m_vComponents.size() == components.size();
        for (size_t c = 0; c < components.size() && bOk; ++c) {
            bMCT = bMCT || pTile->m_vComponents[c]->m_CodingStyle.m_bMCT;
            bOk = ReadTileComponent(*pTile->m_vComponents[c], request, components[c]);
        }
        pTile->UnRef();
        if (!bOk)
            return false;
    }
    return true;
}

// The inverse colour transform of the first three components, reversible or irreversible.
inline void InverseColourTransform(std::vector<SDecodedComponent>& components, bool bIrreversible)
{
    if (components.size() < 3)
        return;
    for (size_t i = 0; i < components[0].vSamples.size(); ++i) {
        const double y = components[0].vSamples[i], cb = components[1].vSamples[i], cr = components[2].vSamples[i];
        if (bIrreversible) {
            components[0].vSamples[i] = y + 1.402f * static_cast<float>(cr);
            components[1].vSamples[i] = y - 0.34413f * static_cast<float>(cb) - 0.71414f * static_cast<float>(cr);
            components[2].vSamples[i] = y + 1.772f * static_cast<float>(cb);
        } else {
            const double g = y - std::floor((cb + cr) / 4.0);
            components[0].vSamples[i] = cr + g;
            components[1].vSamples[i] = g;
            components[2].vSamples[i] = cb + g;
        }
    }
}

// The stored sample: level shift, rounding to nearest and the component's range.
inline int64_t StoredSample(double value, uint8_t nDepth, bool bSigned)
{
    const int64_t nShift = bSigned ? 0 : int64_t{1} << (nDepth - 1);
    const int64_t nMin = bSigned ? -(int64_t{1} << (nDepth - 1)) : 0;
    const int64_t nMax = bSigned ? (int64_t{1} << (nDepth - 1)) - 1 : (int64_t{1} << nDepth) - 1;
    return std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(value)) + nShift, nMin, nMax);
}

}  // namespace QRX::test
