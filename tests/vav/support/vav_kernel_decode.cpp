/*
 * Rebuilds every level's picture from a built fixture's kept coefficients through the decoder's
 * own kernels. Each block stream's coefficients are scaled by 8 into bordered 16-bit planes
 * indexed by level, band and sub-band. Then, starting from level 0's low band, each level is
 * turned into a picture and synthesised into the next level's low band. A block or stream that
 * does not fit, or a kernel result other than complete, makes the whole result empty.
 */
#include "tests/vav/support/vav_kernel_decode.h"

#include <algorithm>
#include <array>

#include "buffers/buffer_2d.h"
#include "vav/engine/inverse_wavelet.h"
#include "vav/view/line_kernels.h"

namespace QRX::test::vav {

namespace {

// One sub-band in 16-bit cells over the level's rectangle widened by one mirrored cell on each side.
struct BorderedBand {
    uint32_t nWidth = 0, nHeight = 0;
    // At adds one to both coordinates, so x = -1 lands in column 0 and x = nWidth in the last
    // column.
    std::vector<int16_t> cells;  // (nWidth + 2) x (nHeight + 2)

    BorderedBand() = default;
    BorderedBand(uint32_t w, uint32_t h) : nWidth(w), nHeight(h), cells(size_t{w + 2} * (h + 2), 0) {}
    int16_t& At(int64_t x, int64_t y) { return cells[size_t((y + 1) * (nWidth + 2) + (x + 1))]; }

    // Rows first, then whole columns from -1 to w, so each corner takes the already mirrored side
    // cell; for example At(-1, -1) gets At(-1, 0), which is At(0, 0).
    void Mirror()
    {
        const int64_t w = nWidth, h = nHeight;
        for (int64_t y = 0; y < h; ++y) {
            At(-1, y) = At(0, y);
            At(w, y) = At(w - 1, y);
        }
        for (int64_t x = -1; x <= w; ++x) {
            At(x, -1) = At(x, 0);
            At(x, h) = At(x, h - 1);
        }
    }

    // The buffer's coordinates start at -1 with stride nWidth + 2, so kernels can read the
    // mirrored border; the Attach result is ignored.
    void Attach(SDK::CBuffer2D& buffer)
    {
        (void)buffer.Attach(-1, -1, static_cast<int32_t>(nWidth + 1), static_cast<int32_t>(nHeight + 1),
                            SDK::CELL_INT16, cells.data(), 0, static_cast<int32_t>(nWidth + 2));
    }
};

struct LevelSize {
    uint32_t nWidth = 0, nHeight = 0;
};

// Level sizes from the full picture (index 0) down by halving, rounded up.
std::vector<LevelSize> Sizes(const Picture& source, uint8_t nLevels)
{
    // Index k is the picture halved k times; for example, 64 x 63 with 2 levels gives 64 x 63, 32
    // x 32, 16 x 16.
    std::vector<LevelSize> sizes{{source.nWidth, source.nHeight}};
    for (uint8_t k = 0; k < nLevels; ++k)
        sizes.push_back({(sizes.back().nWidth + 1) / 2, (sizes.back().nHeight + 1) / 2});
    return sizes;
}

// Cells (8 times the samples) of every band into an 8-bit picture through the decoder's conversion.
Picture ToPicture(std::vector<BorderedBand>& bands, bool bColour)
{
    // Colour bands are converted in place and their cells clamped as they are; other bands drop
    // the factor 8 by a right shift of 3 before clamping to 0..255.
    const uint32_t w = bands[0].nWidth, h = bands[0].nHeight;
    Picture picture(w, h, static_cast<uint16_t>(bands.size()));
    if (bColour) {
        std::array<VAV::detail::BandRect, 3> rects;
        for (size_t b = 0; b < 3; ++b)
            rects[b] = {&bands[b].At(0, 0), static_cast<int32_t>(w + 2)};
        VAV::detail::ConvertYUVToRGB(rects.data(), 3, static_cast<int32_t>(w), static_cast<int32_t>(h),
                                     SDK::CELL_INT16);
    }
    for (uint16_t b = 0; b < bands.size(); ++b) {
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const int32_t nCell = bands[b].At(x, y);
                picture.At(b, x, y) = static_cast<uint8_t>(std::clamp(bColour ? nCell : nCell >> 3, 0, 255));
            }
        }
    }
    return picture;
}

}  // namespace

std::vector<Picture> DecodeWithKernels(const BuiltFixture& built, const Picture& source,
                                       const WaveletFileOptions& options)
{
    const uint8_t nLevels = options.nLevels;
    const std::vector<LevelSize> sizes = Sizes(source, nLevels);
    const bool bColour = IsColour(source);

    // stored[k][band][sub-band], k = level number (0 smallest), each level's size.
    std::vector<std::vector<std::array<BorderedBand, 4>>> stored(nLevels);
    for (uint8_t k = 0; k < nLevels; ++k) {
        // Level k takes sizes[nLevels - k]; with 2 levels, level 0 uses sizes[2], the smallest.
        const LevelSize& size = sizes[nLevels - k];
        stored[k].resize(source.nBands);
        for (auto& band : stored[k])
            for (auto& subBand : band)
                subBand = BorderedBand(size.nWidth, size.nHeight);
    }
    for (const FixtureBlock& block : built.blocks) {
        if (block.nLevel >= nLevels)
            return {};
        // The block's corner in the level's sub-band coordinates: column and row times the block
        // size.
        const uint32_t x0 = block.nColumn * options.nBlockWidth, y0 = block.nRow * options.nBlockHeight;
        for (const FixtureStream& stream : block.streams) {
            if (stream.nBand >= source.nBands || stream.nSubBand > 3)
                return {};
            BorderedBand& target = stored[block.nLevel][stream.nBand][stream.nSubBand];
            // The clipped block must lie inside the plane and carry exactly width x height
            // coefficients.
            if (x0 + block.nWidth > target.nWidth || y0 + block.nHeight > target.nHeight ||
                stream.coefficients.size() != size_t{block.nWidth} * block.nHeight)
                return {};
            for (uint32_t y = 0; y < block.nHeight; ++y)
                for (uint32_t x = 0; x < block.nWidth; ++x)
                    target.At(x0 + x, y0 + y) =
                        static_cast<int16_t>(stream.coefficients[size_t{y} * block.nWidth + x] * 8);
        }
    }

    // pictures[nLevels] is the smallest level and pictures[0] the full picture.
    std::vector<Picture> pictures(nLevels + 1);
    std::vector<BorderedBand> low(source.nBands);
    for (uint16_t b = 0; b < source.nBands; ++b)
        low[b] = stored[0][b][0];
    for (uint8_t k = 0;; ++k) {
        // A copy, because the colour conversion overwrites its bands and low must stay in
        // coefficient cells for the next synthesis.
        std::vector<BorderedBand> shown = low;
        pictures[nLevels - k] = ToPicture(shown, bColour);
        if (k == nLevels)
            break;
        const LevelSize& above = sizes[nLevels - k - 1];
        for (uint16_t b = 0; b < source.nBands; ++b) {
            auto& subBands = stored[k][b];
            // The stored low sub-band of every level above 0 is replaced by the one rebuilt from
            // the level below.
            subBands[0] = low[b];
            std::array<SDK::CBuffer2D, 4> buffers;
            VAV::SParentQuadrant parent;
            bool bDetails = false;
            for (size_t s = 0; s < 4; ++s) {
                subBands[s].Mirror();
                subBands[s].Attach(buffers[s]);
                parent.pSubBands[s] = &buffers[s];
                if (s != 0)
                    bDetails = bDetails || std::any_of(subBands[s].cells.begin(), subBands[s].cells.end(),
                                                       [](int16_t v) { return v != 0; });
            }
            // The output plane is one cell larger in each direction than the core; only the core
            // is copied into the next low band.
            BorderedBand output(above.nWidth + 1, above.nHeight + 1);
            SDK::CBuffer2D outputBuffer;
            output.Attach(outputBuffer);
            const SDK::CRect2D core(0, 0, static_cast<int32_t>(above.nWidth), static_cast<int32_t>(above.nHeight));
            // When every detail sub-band is zero, bilinear upsampling of the low band stands in
            // for the two-tap synthesis.
            const VAV::ELowBandResult eResult = bDetails ? VAV::SynthesizeTwoTap(outputBuffer, core, parent)
                                                         : VAV::UpsampleBilinear(outputBuffer, core, parent);
            if (eResult != VAV::ELowBandResult::kComplete)
                return {};
            low[b] = BorderedBand(above.nWidth, above.nHeight);
            for (uint32_t y = 0; y < above.nHeight; ++y)
                for (uint32_t x = 0; x < above.nWidth; ++x)
                    low[b].At(x, y) = output.At(x, y);
        }
    }
    return pictures;
}

}  // namespace QRX::test::vav
