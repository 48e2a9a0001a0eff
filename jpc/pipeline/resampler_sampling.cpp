/*
 * Maps the view's output window onto a reduced resolution level and resamples a block of that
 * level into the output rows. FindLevelBlock turns an SViewMapping and a destination rectangle
 * into an SLevelBlock, which holds the level index, the start offsets (dJ, dYStart), the steps per
 * output cell (dK, dL) and the level cells the sampling needs. In ResampleLevel's order, that
 * block is read, MirrorOutsideLevel reflects the cells lying past the level's edges, and
 * SampleRows fills each destination row by nearest neighbour or bilinear interpolation, picking
 * the cell type to use.
 */
#include "jpc/pipeline/resampler_sampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "buffers/line_resampler.h"
#include "runtime/x86_convert.h"

namespace QRX::JPC::detail {

namespace {

using QRX::detail::TruncateToInt64;

int64_t Trunc(double value)
{
    return TruncateToInt64(value);
}

// The level columns the row walk reads: [first, last].
struct ColumnSpan {
    int64_t nFirst = 0;
    int64_t nLast = -1;
};

ColumnSpan NearestColumns(const SLevelBlock& block, int64_t nCount)
{
    // Positions run in fixed point: dJ and dK are taken to 16 fractional bits and then shifted to
    // 32, and a column is a position's top 32 bits. With dJ 0.25, dK 1.5 and 3 cells, the last
    // position is 3.25, so column nX + 3.
    const uint64_t start = QRX::detail::TruncateToUInt64(block.dJ * 65536.0) << 16;
    const uint64_t advance = QRX::detail::TruncateToUInt64(block.dK * 65536.0) << 16;
    const uint64_t last = start + advance * static_cast<uint64_t>(nCount - 1);
    return {block.nX + static_cast<int64_t>(start >> 32), block.nX + static_cast<int64_t>(last >> 32)};
}

// Walks the positions as the bilinear line does, so the span holds exactly the cells it reads.
ColumnSpan BilinearColumns(const SLevelBlock& block, int64_t nCount)
{
    // The span starts inverted, so the first position sets both ends. Each position reads columns
    // right - 1 and right past nX: with dJ 0 and dK 2, x = 0.5 reads nX - 1 and nX.
    ColumnSpan span{INT64_MAX, INT64_MIN};
    double x = block.dJ + 0.5;
    for (int64_t k = 0; k < nCount; ++k) {
        const int64_t right = TruncateToInt64(std::floor(x));
        span.nFirst = std::min(span.nFirst, block.nX + right - 1);
        span.nLast = std::max(span.nLast, block.nX + right);
        x = x + block.dK;
    }
    return span;
}

template <class T>
bool SampleRowsOf(const SDK::CBuffer2D& levelBlock, SDK::CBuffer2D& destination, const SLevelBlock& block,
                  bool bBilinear, bool bOpacityBand)
{
    const int64_t count = destination.GetWidth();
    if (count <= 0)
        return true;
    const ColumnSpan span = bBilinear ? BilinearColumns(block, count) : NearestColumns(block, count);
    // Every column the walk reads must lie inside the level block; otherwise nothing is written
    // and the result is false.
    if (span.nFirst < levelBlock.m_nX0 || span.nLast >= levelBlock.m_nX1)
        return false;
    const auto levelRow = [&](int64_t nRow) -> const T* {
        if (nRow < levelBlock.m_nY0 || nRow >= levelBlock.m_nY1)
            return nullptr;
        // Rows start at column nX, the column that positions are counted from. A row outside the
        // block gives null, which fails the read.
        return reinterpret_cast<const T*>(levelBlock.CellAt(block.nX, nRow));
    };
    double q = destination.m_nY0 * block.dL + block.dYStart;
    for (int64_t i = destination.m_nY0; i < destination.m_nY1; ++i) {
        T* pOut = reinterpret_cast<T*>(destination.CellAt(destination.m_nX0, i));
        QRX::detail::CRoundingScope rounding(bOpacityBand);
        if (bBilinear) {
            // The half centres the sample: q = 3.2 becomes 3.7, which blends rows 2 and 3 with
            // weight 0.7. Taking the half off below leaves q advanced by exactly dL.
            q = q + 0.5;
            const double fy = q - std::trunc(q);
            const int64_t g = TruncateToInt64(std::floor(q));
            const T* pAbove = levelRow(g - 1);
            const T* pBelow = levelRow(g);
            if (!pAbove || !pBelow)
                return false;
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                          std::is_same_v<T, int64_t>)
                (void)QRX::detail::ResampleLineBilinear(pOut, pAbove, pBelow, 0, block.dJ, block.dK, fy,
                                                        static_cast<int32_t>(count),
                                                        QRX::detail::BilinearWalk::kHalfOnce);
            q = q + block.dL - 0.5;
        } else {
            const T* pRow = levelRow(TruncateToInt64(std::floor(i * block.dL + block.dYStart)));
            if (!pRow)
                return false;
            (void)QRX::detail::ResampleLineNearest(pOut, pRow, block.dJ, block.dK, static_cast<uint32_t>(count), 0);
        }
    }
    return true;
}

void CopyColumn(SDK::CBuffer2D& buffer, int64_t nTarget, int64_t nSource)
{
    // A source outside the block is clamped to the block's edge column. memmove is used because
    // source and target share one buffer.
    nSource = std::clamp<int64_t>(nSource, buffer.m_nX0, buffer.m_nX1 - 1);
    const size_t cell = static_cast<size_t>(QRXCellSize(buffer.GetCellType()));
    for (int64_t y = buffer.m_nY0; y < buffer.m_nY1; ++y)
        std::memmove(buffer.CellAt(nTarget, y), buffer.CellAt(nSource, y), cell);
}

void CopyRow(SDK::CBuffer2D& buffer, int64_t nTarget, int64_t nSource)
{
    nSource = std::clamp<int64_t>(nSource, buffer.m_nY0, buffer.m_nY1 - 1);
    const size_t cell = static_cast<size_t>(QRXCellSize(buffer.GetCellType()));
    std::memmove(buffer.CellAt(buffer.m_nX0, nTarget), buffer.CellAt(buffer.m_nX0, nSource),
                 static_cast<size_t>(buffer.GetWidth()) * cell);
}

}  // namespace

int64_t FloorDivideByFactor(int64_t nValue, int32_t nFactor)
{
    // The other factors floor toward minus infinity: -5 by 3 gives a quotient of -1 with a
    // remainder, so the result is -2. A factor below 1 leaves the value unchanged.
    switch (nFactor) {
    case 1: return nValue;
    case 2: return nValue >> 1;
    case 4: return nValue >> 2;
    default: break;
    }
    if (nFactor < 1)
        return nValue;
    const int64_t quotient = nValue / nFactor;
    return (nValue % nFactor != 0 && nValue < 0) ? quotient - 1 : quotient;
}

bool FindLevelBlock(const SViewMapping& mapping, const SDK::CRect2D& destination, SLevelBlock& block)
{
    const int32_t m = mapping.nFactor;
    if (m < 1 || mapping.nOutputWidth < 1 || mapping.nOutputHeight < 1)
        return false;
    const int64_t b = FloorDivideByFactor(mapping.nTLX, m);
    const int64_t c = FloorDivideByFactor(mapping.nTLY, m);
    // dJ is the precise left edge's offset from the whole-cell window, in level cells. The whole
    // part b is added to the columns below, while c is folded into dYStart.
    block.dJ = (mapping.dTLX - mapping.nTLX) / m;
    block.dYStart = static_cast<double>(c) + (mapping.dTLY - mapping.nTLY) / m;
    // The level is log2 of the factor rounded to the nearest whole number: 4 gives 2, and 3 also
    // gives 2 because 1.58 rounds up.
    block.nLevelsAbove = static_cast<int32_t>(Trunc(std::log(double(m)) / std::log(2.0) + 0.5));

    // A pixel window is inclusive, so TLX 0 to BRX 99 is 100 wide; a world window's extent is the
    // plain difference.
    const double W = mapping.bWorldWindow ? mapping.dBRX - mapping.dTLX : mapping.dBRX + 1 - mapping.dTLX;
    const double H = mapping.bWorldWindow ? mapping.dBRY - mapping.dTLY : mapping.dBRY + 1 - mapping.dTLY;
    int32_t w = QRX::detail::TruncateToInt32(W), h = QRX::detail::TruncateToInt32(H);
    int32_t halvings = 0;
    // The window is halved as the levels are, rounding up, and stops once a side falls below 2.
    // For example, W 101 and H 50 over two levels become 26 and 13.
    while (halvings < block.nLevelsAbove && w >= 2 && h >= 2) {
        w = (w + 1) >> 1;
        h = (h + 1) >> 1;
        ++halvings;
    }
    // The steps come from the halved size when every halving was done, and from the full size
    // rounded to single precision at factor 1. When the halving stopped early, they come from W
    // and H divided by the factor.
    if (halvings == block.nLevelsAbove && halvings > 0) {
        block.dK = double(w) / mapping.nOutputWidth;
        block.dL = double(h) / mapping.nOutputHeight;
    } else if (halvings == block.nLevelsAbove) {
        block.dK = double(QRX::detail::RoundToSingle(W)) / mapping.nOutputWidth;
        block.dL = double(QRX::detail::RoundToSingle(H)) / mapping.nOutputHeight;
    } else {
        block.dK = W / (double(mapping.nOutputWidth) * m);
        block.dL = H / (double(mapping.nOutputHeight) * m);
    }
    // One extra column or row is added at the far end when interpolating or when enlarging (a step
    // below 1).
    const int mx = (mapping.bBilinear || block.dK < 1) ? 1 : 0;
    const int my = (mapping.bBilinear || block.dL < 1) ? 1 : 0;

    // These are the level columns under the first cell and one past the last: with dK 2, b 10, dJ
    // 0 and columns 0 to 50 by nearest, they are 10 and 110.
    const double xs = destination.m_nX0 * block.dK + b + block.dJ;
    const double xe = destination.m_nX1 * block.dK + b + block.dJ + mx;
    block.nX = Trunc(xs);
    block.nLeft = Trunc(xs);
    block.nRight = Trunc(xe);
    // Bilinear reads reach half a cell further. The left end moves out a column when the start
    // lies in the left half of its cell, and the right end moves out when the end lies in the
    // right half.
    if (mapping.bBilinear) {
        if (xs - block.nLeft < 0.5)
            --block.nLeft;
        if (xe - block.nRight >= 0.5)
            ++block.nRight;
    }
    const double ys = destination.m_nY0 * block.dL + block.dYStart;
    block.nTop = Trunc(ys);
    const bool bBilinearTop = mapping.bBilinear && ys - block.nTop < 0.5;
    // A single output row needs one level row by nearest neighbour, or two by bilinear.
    if (destination.GetHeight() <= 1) {
        if (bBilinearTop)
            --block.nTop;
        block.nBottom = mapping.bBilinear ? block.nTop + 2 : Trunc(ys + 1);
    } else {
        const double ye = destination.m_nY1 * block.dL + block.dYStart + my;
        block.nBottom = Trunc(ye);
        if (bBilinearTop)
            --block.nTop;
        if (mapping.bBilinear && ye - block.nBottom >= 0.5)
            ++block.nBottom;
    }
    return true;
}

void MirrorOutsideLevel(SDK::CBuffer2D& levelBlock, int64_t nLevelWidth, int64_t nLevelHeight)
{
    if (!levelBlock.GetData() || levelBlock.GetWidth() <= 0 || levelBlock.GetHeight() <= 0)
        return;
    // Reflects about each level edge: column -1 copies column 0, and past the width, column width
    // + k copies width - 1 - k. Columns go first, so the row copies carry the mirrored columns
    // into the corners.
    for (int64_t k = 1; k <= -int64_t{levelBlock.m_nX0}; ++k)
        CopyColumn(levelBlock, -k, k - 1);
    for (int64_t k = 1; k <= -int64_t{levelBlock.m_nY0}; ++k)
        CopyRow(levelBlock, -k, k - 1);
    for (int64_t k = 0; k < levelBlock.m_nX1 - nLevelWidth; ++k) {
        if (nLevelWidth + k >= levelBlock.m_nX0)
            CopyColumn(levelBlock, nLevelWidth + k, nLevelWidth - 1 - k);
    }
    for (int64_t k = 0; k < levelBlock.m_nY1 - nLevelHeight; ++k) {
        if (nLevelHeight + k >= levelBlock.m_nY0)
            CopyRow(levelBlock, nLevelHeight + k, nLevelHeight - 1 - k);
    }
}

bool SampleRows(const SDK::CBuffer2D& levelBlock, SDK::CBuffer2D& destination, const SLevelBlock& block,
                bool bBilinear, bool bOpacityBand)
{
    if (levelBlock.GetCellType() != destination.GetCellType() || !levelBlock.GetData() || !destination.GetData())
        return false;
    switch (destination.GetCellType()) {
    case SDK::CELL_INT32: return SampleRowsOf<int32_t>(levelBlock, destination, block, bBilinear, bOpacityBand);
    case SDK::CELL_INT64: return SampleRowsOf<int64_t>(levelBlock, destination, block, bBilinear, bOpacityBand);
    case SDK::CELL_IEEE4: return SampleRowsOf<float>(levelBlock, destination, block, bBilinear, bOpacityBand);
    default:
        // Every other type walks as 16-bit cells; only 2-byte cells can.
        if (QRXCellSize(destination.GetCellType()) != 2)
            return false;
        return SampleRowsOf<int16_t>(levelBlock, destination, block, bBilinear, bOpacityBand);
    }
}

void BlankFirstRow(SDK::CBuffer2D& destination)
{
    // Zeroes only the first row, width times cell size bytes from the data start; the other rows
    // keep their contents.
    if (!destination.GetData() || destination.GetWidth() <= 0 || destination.GetHeight() <= 0)
        return;
    std::memset(destination.GetData(), 0,
                static_cast<size_t>(destination.GetWidth()) * QRXCellSize(destination.GetCellType()));
}

}  // namespace QRX::JPC::detail
