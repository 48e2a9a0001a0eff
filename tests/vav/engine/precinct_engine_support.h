/*
 * Offers the helpers the engine tests share. COpenVav owns a byte stream and the file opened over
 * it. Held, CellAddress and CellOf reach into precincts and buffers by absolute coordinates, while
 * ReadRect and ToImage turn a resolution read into a row-major SImage. CReferenceDecode first
 * scatters the writer's recorded coefficients into zeroed per-level sub-band images. It then
 * synthesizes each finer level from the one below, precinct by precinct, mirroring outer borders
 * and zeroing cells of zero-coded sub-bands as edge assembly does.
 */
#pragma once

// What the decoding-engine tests share: a fixture file opened in memory, reads of a whole level
// through its resolution, and a reference decode of the same file built from the writer's own
// coefficients with the engine's kernels but none of its caching, locking or border assembly.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/memory_stream.h"
#include "tests/support/bytes_stream.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/engine/inverse_wavelet.h"
#include "vav/engine/precinct.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"

namespace QRX::test::vav {

struct COpenVav {
    explicit COpenVav(const std::vector<uint8_t>& bytes) : stream(bytes) { bOpen = !file.Open(&stream).Failed(); }
    ~COpenVav() { (void)file.Close(); }
    // Returns null for a band past the component count instead of indexing out of range;
    // Resolution passes that null on.
    VAV::CFile::CComponent* Component(uint32_t nBand = 0) const
    {
        return nBand < file.GetComponents().size() ? file.GetComponents()[nBand] : nullptr;
    }
    VAV::CFile::CResolution* Resolution(uint32_t nLevel, uint32_t nBand = 0) const
    {
        VAV::CFile::CComponent* pComponent = Component(nBand);
        return pComponent ? pComponent->GetResolution(nLevel) : nullptr;
    }
    CBytesStream stream;
    VAV::CFile file;
    bool bOpen = false;
};

// A level image of 32-bit values, row by row.
struct SImage {
    int32_t nWidth = 0;
    int32_t nHeight = 0;
    std::vector<int32_t> cells;
    // Row-major with a stride of nWidth and no bounds check, so callers keep x and y inside the
    // image.
    int32_t At(int32_t x, int32_t y) const { return cells[size_t(y) * nWidth + x]; }
    int32_t& At(int32_t x, int32_t y) { return cells[size_t(y) * nWidth + x]; }
    bool operator==(const SImage&) const = default;
};

inline VAV::CFile::CPrecinct& Held(const VAV::CFile::CPrecinctListReadAccessor& accessor)
{
    // The read accessor exposes only a const precinct; the cast lets tests call non-const members
    // such as GetLL on a precinct the accessor already holds.
    return const_cast<VAV::CFile::CPrecinct&>(static_cast<const VAV::CFile::CPrecinct&>(accessor.value()));
}
inline VAV::CFile::CPrecinct& Held(const VAV::CFile::CPrecinctListWriteAccessor& accessor)
{
    return accessor.value();
}

inline const void* CellAddress(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    // The buffer's origin is subtracted first, the row offset uses the stride in cells, and the
    // result is scaled by the cell size in bytes; with origin (64, 0), stride 80 and int16 cells,
    // (66, 2) gives (2 * 80 + 2) * 2 = 324 bytes.
    const int64_t n = int64_t(y - buffer.m_nY0) * buffer.GetStride() + (x - buffer.m_nX0);
    return static_cast<const uint8_t*>(buffer.GetData()) + n * QRXCellSize(buffer.GetCellType());
}

inline int32_t CellOf(const SDK::CBuffer2D& buffer, int32_t x, int32_t y)
{
    const int64_t n = int64_t(y - buffer.m_nY0) * buffer.GetStride() + (x - buffer.m_nX0);
    // Only int16 is told apart; any other cell type is read as int32.
    return buffer.GetCellType() == SDK::CELL_INT16 ? static_cast<const int16_t*>(buffer.GetData())[n]
                                                   : static_cast<const int32_t*>(buffer.GetData())[n];
}

// Reads a rectangle through the resolution into cells of the type (a copy, never a hand-over).
inline bool ReadRect(VAV::CFile::CResolution& resolution, uint64_t nKey, const SDK::CRect2D& rect, SDK::CellType eType,
                     SDK::CBuffer2D& out)
{
    if (!out.Alloc(rect, eType, 0))
        return false;
    // The zero fill means cells the read leaves untouched, such as those of a missing tile, come
    // out as 0, which several tests check.
    out.Clear();
    out.SetNodeFlag(true);
    return resolution.Read(nKey, &out, 0);
}

inline SImage ToImage(const SDK::CBuffer2D& buffer)
{
    SImage image;
    image.nWidth = static_cast<int32_t>(buffer.GetWidth());
    image.nHeight = static_cast<int32_t>(buffer.GetHeight());
    image.cells.resize(size_t(image.nWidth) * image.nHeight);
    for (int32_t y = 0; y < image.nHeight; ++y) {
        for (int32_t x = 0; x < image.nWidth; ++x) {
            // Indexes from the start of the data and ignores the buffer's origin, so the SImage is
            // indexed from (0, 0) whatever coordinates the buffer had.
            const int64_t n = int64_t{y} * buffer.GetStride() + x;
            image.At(x, y) = buffer.GetCellType() == SDK::CELL_INT16 ? static_cast<const int16_t*>(buffer.GetData())[n]
                                                                     : static_cast<const int32_t*>(buffer.GetData())[n];
        }
    }
    return image;
}

// The expected decode of every level of band 0 of a built fixture whose sub-band coefficients are
// those the writer recorded, scaled by eight times the step 1.
class CReferenceDecode {
public:
    // m_Sizes has one entry per fixture level and then the full image size, so synthesizing level
    // k fills the size m_Sizes[k + 1]. Only streams of nBand are taken, each copied to its block's
    // place in its level's sub-band image and multiplied by 8. m_Levels starts with level 0's low
    // band as given, followed by one synthesized image per level.
    CReferenceDecode(const FixtureImage& image, const BuiltFixture& built, uint32_t nBand = 0, bool bWide = false)
        : m_Image(image), m_bWide(bWide)
    {
        const size_t nLevels = image.levels.size();
        m_Sizes.resize(nLevels + 1);
        for (size_t k = 0; k < nLevels; ++k)
            m_Sizes[k] = {int32_t(image.levels[k].nWidth), int32_t(image.levels[k].nHeight)};
        m_Sizes[nLevels] = {int32_t(image.nWidth), int32_t(image.nHeight)};
        m_Coefficients.resize(nLevels);
        m_Zero.resize(nLevels);
        for (size_t k = 0; k < nLevels; ++k) {
            for (auto& band : m_Coefficients[k])
                band = Blank(int32_t(k));
        }
        for (const FixtureBlock& block : built.blocks) {
            for (const FixtureStream& stream : block.streams) {
                if (stream.nBand != nBand)
                    continue;
                // The flag is keyed by block column, row and sub-band; IsZero later treats an
                // entry set here as an all-zero sub-band.
                m_Zero[block.nLevel][{block.nColumn, block.nRow, stream.nSubBand}] = stream.nEncoding == 5;
                SImage& target = m_Coefficients[block.nLevel][stream.nSubBand];
                const uint32_t x0 = block.nColumn * image.nBlockWidth;
                const uint32_t y0 = block.nRow * image.nBlockHeight;
                for (uint32_t y = 0; y < block.nHeight; ++y) {
                    for (uint32_t x = 0; x < block.nWidth; ++x)
                        target.At(int32_t(x0 + x), int32_t(y0 + y)) =
                            Wrap(int64_t{stream.coefficients[size_t(y) * block.nWidth + x]} * 8);
                }
            }
        }
        m_Levels.push_back(m_Coefficients[0][0]);
        // Synthesize(k) reads m_Levels[k] through Cell, so levels have to be built in increasing
        // order, each pushed before the next one starts.
        for (size_t k = 0; k < nLevels; ++k)
            m_Levels.push_back(Synthesize(int32_t(k)));
    }

    const SImage& Level(uint32_t nLevel) const { return m_Levels[nLevel]; }
    uint32_t LevelCount() const { return uint32_t(m_Levels.size()); }

private:
    struct SSize {
        int32_t nWidth, nHeight;
    };
    using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

    SImage Blank(int32_t nLevel) const
    {
        SImage image;
        image.nWidth = m_Sizes[nLevel].nWidth;
        image.nHeight = m_Sizes[nLevel].nHeight;
        image.cells.assign(size_t(image.nWidth) * image.nHeight, 0);
        return image;
    }
    // Truncates to 16 bits unless m_bWide; for example, 5000 * 8 = 40000 becomes 40000 - 65536 =
    // -25536.
    int32_t Wrap(int64_t nValue) const { return m_bWide ? int32_t(nValue) : int16_t(nValue); }

    // Low bands above level 0 come from synthesis and are never zero-flagged; a key missing from
    // the map counts as not zero.
    bool IsZero(int32_t nLevel, uint32_t c, uint32_t r, uint32_t nBand) const
    {
        if (nLevel > 0 && nBand == 0)
            return false;  // built by the synthesis
        auto it = m_Zero[nLevel].find({c, r, nBand});
        return it != m_Zero[nLevel].end() && it->second;
    }

    // The cell (x, y) of sub-band nBand of precinct (c, r) at level k as edge assembly leaves it.
    int32_t Cell(int32_t k, uint32_t c, uint32_t r, uint32_t nBand, int32_t x, int32_t y) const
    {
        // A zero-coded sub-band of the precinct itself reads 0 everywhere, its borders included.
        if (IsZero(k, c, r, nBand))
            return 0;
        const SSize size = m_Sizes[k];
        // Mirroring repeats the edge cell: x = -1 maps to 0 and -2 to 1, and with a width of 133,
        // 133 maps to 132 and 134 to 131.
        if (x < 0)
            x = -x - 1;
        if (x >= size.nWidth)
            x = 2 * size.nWidth - 1 - x;
        if (y < 0)
            y = -y - 1;
        if (y >= size.nHeight)
            y = 2 * size.nHeight - 1 - y;
        // The block that owns the mirrored cell is found; a border cell taken from a zero-coded
        // neighbour reads 0, as edge assembly leaves it.
        const uint32_t nOwnerColumn = uint32_t(x) / m_Image.nBlockWidth;
        const uint32_t nOwnerRow = uint32_t(y) / m_Image.nBlockHeight;
        if ((nOwnerColumn != c || nOwnerRow != r) && IsZero(k, nOwnerColumn, nOwnerRow, nBand))
            return 0;
        // Sub-band 0 of level k is the low band already present in m_Levels[k]; details come from
        // the scattered coefficients.
        const SImage& source = nBand == 0 ? m_Levels[k] : m_Coefficients[k][nBand];
        return source.At(x, y);
    }

    SImage Synthesize(int32_t k) const
    {
        // Output precinct (c, r) of level k + 1 draws on parent block (c / 2, r / 2) of level k,
        // each parent block covering a two-by-two group of children.
        const int32_t bw = m_Image.nBlockWidth, bh = m_Image.nBlockHeight;
        const SSize parent = m_Sizes[k];
        SImage out = Blank(k + 1);
        const int32_t nAcross = (out.nWidth + bw - 1) / bw;
        const int32_t nDown = (out.nHeight + bh - 1) / bh;
        const int32_t nParentAcross = (parent.nWidth + bw - 1) / bw;
        const int32_t nParentDown = (parent.nHeight + bh - 1) / bh;
        const SDK::CellType eType = m_bWide ? SDK::CELL_INT32 : SDK::CELL_INT16;
        for (int32_t r = 0; r < nDown; ++r) {
            for (int32_t c = 0; c < nAcross; ++c) {
                const uint32_t qc = uint32_t(c / 2), qr = uint32_t(r / 2);
                const int32_t qx0 = int32_t(qc) * bw, qy0 = int32_t(qr) * bh;
                const int32_t qx1 = std::min(qx0 + bw, parent.nWidth), qy1 = std::min(qy0 + bh, parent.nHeight);
                const int32_t nRestX = parent.nWidth % bw, nRestY = parent.nHeight % bh;
                // When the parent's last column leaves an odd remainder larger than 1, the
                // low-across bands get two extra columns instead of one; with block 64, a width of
                // 133 leaves a remainder of 5 and so gives 2, while 138 leaves 10 and gives 1.
                const int32_t nWideRight = (int32_t(qc) + 1 == nParentAcross && nRestX > 1 && nRestX % 2) ? 2 : 1;
                const int32_t nWideBottom = (int32_t(qr) + 1 == nParentDown && nRestY > 1 && nRestY % 2) ? 2 : 1;
                SDK::CBuffer2D bands[4];
                for (uint32_t b = 0; b < 4; ++b) {
                    const bool bHighAcross = b == 1 || b == 3, bHighDown = b == 2 || b == 3;
                    // Bands that are high across start one column left of the parent block and
                    // bands that are high down one row above it, while the low directions reach
                    // past the right or bottom by nWideRight or nWideBottom.
                    const SDK::CRect2D rect(qx0 - (bHighAcross ? 1 : 0), qy0 - (bHighDown ? 1 : 0),
                                            qx1 + (bHighAcross ? 0 : nWideRight), qy1 + (bHighDown ? 0 : nWideBottom));
                    (void)bands[b].Alloc(rect, eType, 0);
                    for (int32_t y = rect.m_nY0; y < rect.m_nY1; ++y) {
                        for (int32_t x = rect.m_nX0; x < rect.m_nX1; ++x) {
                            const int64_t n = int64_t(y - rect.m_nY0) * bands[b].GetStride() + (x - rect.m_nX0);
                            const int32_t v = Cell(k, qc, qr, b, x, y);
                            if (m_bWide)
                                static_cast<int32_t*>(bands[b].GetData())[n] = v;
                            else
                                static_cast<int16_t*>(bands[b].GetData())[n] = int16_t(v);
                        }
                    }
                }
                const SDK::CRect2D core(c * bw, r * bh, std::min(c * bw + bw, out.nWidth),
                                        std::min(r * bh + bh, out.nHeight));
                SDK::CBuffer2D output;
                (void)output.Alloc(SDK::CRect2D(core.m_nX0, core.m_nY0, core.m_nX0 + int32_t(core.GetWidth() + 1) / 2 * 2,
                                                core.m_nY0 + int32_t(core.GetHeight() + 1) / 2 * 2),
                                   eType, 0);
                output.Clear();
                VAV::SParentQuadrant quadrant;
                for (uint32_t b = 0; b < 4; ++b)
                    quadrant.pSubBands[b] = &bands[b];
                // An odd c or r moves the origin by half a block within the parent, picking which
                // quarter of the parent this child covers.
                quadrant.nX0 = qx0 + (c % 2) * bw / 2;
                quadrant.nY0 = qy0 + (r % 2) * bh / 2;
                const bool bDetailsZero = IsZero(k, qc, qr, 1) && IsZero(k, qc, qr, 2) && IsZero(k, qc, qr, 3);
                // All four sub-bands zero gives zero, details alone zero gives bilinear
                // upsampling, and anything else gives two-tap synthesis.
                if (bDetailsZero && IsZero(k, qc, qr, 0))
                    output.Clear();
                else if (bDetailsZero)
                    (void)VAV::UpsampleBilinear(output, core, quadrant);
                else
                    (void)VAV::SynthesizeTwoTap(output, core, quadrant);
                const SImage cells = ToImage(output);
                for (int32_t y = 0; y < int32_t(core.GetHeight()); ++y) {
                    for (int32_t x = 0; x < int32_t(core.GetWidth()); ++x)
                        out.At(core.m_nX0 + x, core.m_nY0 + y) = cells.At(x, y);
                }
            }
        }
        return out;
    }

    FixtureImage m_Image;
    bool m_bWide;
    std::vector<SSize> m_Sizes;
    std::vector<std::array<SImage, 4>> m_Coefficients;  // per level, per sub-band
    std::vector<std::map<Key, bool>> m_Zero;            // per level: (column, row, sub-band) coded all zero
    std::vector<SImage> m_Levels;                       // the low band of every level, then the image
};

}  // namespace QRX::test::vav
