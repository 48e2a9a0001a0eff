/*
 * Runs the three same-type fast paths over whole buffers. A CBuffer2D member first asks its path's
 * prepare for per-call constants; the fixed-point members return false when the prepare declines.
 * Otherwise the rows function picks a vector variant from the processor flags and the
 * destination's first cell, runs that variant over the whole steps of every row, and runs the
 * scalar row function over the rest. The scalar row functions here are the per-cell reference that
 * the lanes must match. Each rows call records its choice in a thread-local slot, which
 * LastFastPathChoice reads back.
 */
#include "scaling/fast_path.h"

#include "buffers/buffer_2d.h"
#include "scaling/fast_path_vector.h"
#include "scaling/scaling_types.h"

namespace QRX::detail {

namespace {

// Two's-complement arithmetic of the lanes, without signed overflow.
inline int16_t Wrap16(int32_t nValue)
{
    // Both conversions are modular, so 40000 becomes 40000 - 65536 = -25536, as a 16-bit lane
    // would hold it.
    return static_cast<int16_t>(static_cast<uint16_t>(nValue));
}

inline int32_t Wrap32(int64_t nValue)
{
    return static_cast<int32_t>(static_cast<uint32_t>(nValue));
}

// Columns nFirstColumn to nFirstColumn + nColumns - 1 of every row of the source rectangle and the
// same cells of the destination, row after row; offsets in ptrdiff_t so that no row index times stride
// can overflow.
template <class TCell, class ScaleRow>
void ForEachRow(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination, ptrdiff_t nFirstColumn,
                ptrdiff_t nColumns, ScaleRow scaleRow)
{
    const int64_t nHeight = source.GetHeight();
    // A rectangle with no rows writes nothing, and so does a pass with no columns, such as the
    // scalar pass when the vector steps cover the whole row.
    if (nColumns <= 0 || nHeight <= 0)
        return;
    // The column offset is added to the base pointers once. Each stride is then added to a TCell
    // pointer, so it counts cells, not bytes.
    const auto* pSource = static_cast<const TCell*>(source.GetData()) + nFirstColumn;
    auto* pDestination = static_cast<TCell*>(destination.GetData()) + nFirstColumn;
    const ptrdiff_t nSourceStride = source.GetStride();
    const ptrdiff_t nDestinationStride = destination.GetStride();
    for (ptrdiff_t nRow = 0; nRow < nHeight; ++nRow)
        scaleRow(pSource + nRow * nSourceStride, pDestination + nRow * nDestinationStride, nColumns);
}

template <class TCell, class Constants>
using ScalarRow = void (*)(const TCell*, TCell*, ptrdiff_t, const Constants&);

// Every two-pass call writes this, including one that picks the scalar variant. Each thread has
// its own copy, so one thread never sees another thread's choice.
thread_local FastPathChoice t_lastChoice;

// The vector columns of every row first, then the columns left over in every row by the scalar row
// function. The order shows only for buffers that partly overlap.
template <class TCell, class Constants, class LaneOf>
void ScaleRowsInTwoPasses(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination, FastPath ePath,
                          const Constants& constants, LaneOf laneOf, ScalarRow<TCell, Constants> scalarRow)
{
    const auto nWidth = static_cast<ptrdiff_t>(source.GetWidth());
    // The width, not the stride, sizes the vector part: a width of 37 with an 8-cell variant gives
    // 32 vector columns and 5 scalar ones.
    const FastPathChoice choice = ChooseFastPathVariant(ePath, ReadVectorFeatures(), destination.GetData(), nWidth);
    t_lastChoice = choice;
    if (choice.nVectorColumns > 0) {
        const auto laneRow = laneOf(choice.eVariant);
        ForEachRow<TCell>(source, destination, 0, choice.nVectorColumns,
                          [&](const TCell* pSource, TCell* pDestination, ptrdiff_t nColumns) {
                              laneRow(pSource, pDestination, nColumns, constants);
                          });
    }
    // This pass starts where the vector columns end. For the scalar variant that is column 0, so
    // the scalar function does the whole row.
    ForEachRow<TCell>(source, destination, choice.nVectorColumns, nWidth - choice.nVectorColumns,
                      [&](const TCell* pSource, TCell* pDestination, ptrdiff_t nColumns) {
                          scalarRow(pSource, pDestination, nColumns, constants);
                      });
}

}  // namespace

void ScaleRowSameTypeInt16(const int16_t* pSource, int16_t* pDestination, ptrdiff_t nWidth,
                           const CInt16PathConstants& c)
{
    for (ptrdiff_t i = 0; i < nWidth; ++i) {
        // Example with nSourceMin 0 and nMultiplier 64 (2.0 with 5 fraction bits): the reach is
        // 32767 / 64 = 511, so cell 100 stays 100, and cell 900 is held at 511.
        const int16_t nCell = std::min(std::max(pSource[i], c.nCellLow), c.nCellHigh);
        const int16_t nDifference = Wrap16(int32_t(nCell) - c.nSourceMin);
        const int16_t nProduct = Wrap16(int32_t(nDifference) * c.nMultiplier);
        // The shift is arithmetic, so a negative product rounds down: -40 >> 5 gives -2, not -1.
        // Continuing the example, 6400 >> 5 gives 200.
        const int16_t nShifted = static_cast<int16_t>(nProduct >> 5);  // floors
        // The prepare sets nOffset to nHigh only for a nonzero dstMin; otherwise it is 0, and 200
        // stays 200.
        const int16_t nValue = Wrap16(int32_t(nShifted) - c.nOffset);
        // The minimum is taken before the maximum, so when nLow exceeds nHigh, every cell ends at
        // nLow.
        pDestination[i] = std::max(std::min(nValue, c.nHigh), c.nLow);
    }
}

void ScaleRowSameTypeInt32(const int32_t* pSource, int32_t* pDestination, ptrdiff_t nWidth,
                           const CInt32PathConstants& c)
{
    for (ptrdiff_t i = 0; i < nWidth; ++i) {
        const int32_t nCell = std::min(std::max(pSource[i], c.nCellLow), c.nCellHigh);
        // The cells are held within max(1, 2^30 / nMultiplier) of nSourceMin. With a multiplier of
        // 256 (scale 1.0), that reach is 4194304.
        const int32_t nDifference = Wrap32(int64_t(nCell) - c.nSourceMin);
        const int32_t nProduct = Wrap32(int64_t(nDifference) * c.nMultiplier);
        const int32_t nShifted = nProduct >> 8;  // floors
        const int32_t nValue = Wrap32(int64_t(nShifted) - c.nOffset);
        pDestination[i] = std::max(std::min(nValue, c.nHigh), c.nLow);
    }
}

void ScaleRowSameTypeIEEE4(const float* pSource, float* pDestination, ptrdiff_t nWidth,
                           const CSinglePathConstants& c)
{
    for (ptrdiff_t i = 0; i < nWidth; ++i) {
        // Example with fSourceMin 0, fScale 0.25, fLow 0 and fHigh 255: cell 100 gives 25, which
        // lies inside both bounds and is stored as it is.
        float fValue = (pSource[i] - c.fSourceMin) * c.fScale;
        fValue = fValue + c.fLow;
        // The upper bound first; a value stays only strictly inside a bound, so a NaN takes fHigh
        // and then, when fLow is the greater, fLow.
        fValue = fValue < c.fHigh ? fValue : c.fHigh;
        fValue = fValue > c.fLow ? fValue : c.fLow;
        pDestination[i] = fValue;
    }
}

// On a thread that has run no rows function yet, this is the default: the scalar variant with 0
// vector columns.
FastPathChoice LastFastPathChoice() noexcept
{
    return t_lastChoice;
}

void ScaleRowsSameTypeInt16(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                            const CInt16PathConstants& constants)
{
    // Int16LaneOf maps the chosen variant to its lane row function; the scalar row function takes
    // the columns after it.
    ScaleRowsInTwoPasses<int16_t>(source, destination, FastPath::kInt16, constants, Int16LaneOf,
                                  &ScaleRowSameTypeInt16);
}

void ScaleRowsSameTypeInt32(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                            const CInt32PathConstants& constants)
{
    ScaleRowsInTwoPasses<int32_t>(source, destination, FastPath::kInt32, constants, Int32LaneOf,
                                  &ScaleRowSameTypeInt32);
}

void ScaleRowsSameTypeIEEE4(const SDK::CBuffer2D& source, SDK::CBuffer2D& destination,
                            const CSinglePathConstants& constants)
{
    ScaleRowsInTwoPasses<float>(source, destination, FastPath::kSingle, constants, SingleLaneOf,
                                &ScaleRowSameTypeIEEE4);
}

}  // namespace QRX::detail

// ---- The members: the prepare, then the rows or, for a fixed-point path, "declined" ----

namespace QRX::SDK {

template <class TS, class TD>
bool CBuffer2D::ScaleSameTypeInt16(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax) const
{
    // When the prepare declines, the destination is left untouched and the member returns false.
    const std::optional<detail::CInt16PathConstants> constants =
        detail::PrepareSameTypeInt16(srcMin, srcMax, dstMin, dstMax);
    if (!constants)
        return false;
    // pDestination is used without a null check. It must hold every row and column of this
    // buffer's rectangle, because the source's width and height drive the writes.
    detail::ScaleRowsSameTypeInt16(*this, *pDestination, *constants);
    return true;
}

template <class TS, class TD>
bool CBuffer2D::ScaleSameTypeInt32(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax) const
{
    const std::optional<detail::CInt32PathConstants> constants =
        detail::PrepareSameTypeInt32(srcMin, srcMax, dstMin, dstMax);
    if (!constants)
        return false;
    detail::ScaleRowsSameTypeInt32(*this, *pDestination, *constants);
    return true;
}

template <class TS, class TD>
QRXError CBuffer2D::ScaleSameTypeIEEE4(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax) const
{
    // This prepare returns constants for every range, so this member reports QRX_ERROR_NONE for
    // any inputs.
    detail::ScaleRowsSameTypeIEEE4(*this, *pDestination, detail::PrepareSameTypeIEEE4(srcMin, srcMax, dstMin, dstMax));
    return QRX_ERROR_NONE;
}

}  // namespace QRX::SDK

// All 70 pairs of range types. The members are small (the rows are shared), so one unit holds them.
#define QRX_SCALING_INSTANTIATE_FAST_PATHS(TS, TD)                                                             \
    template bool QRX::SDK::CBuffer2D::ScaleSameTypeInt16<TS, TD>(TS, TS, QRX::SDK::CBuffer2D*, TD, TD) const; \
    template bool QRX::SDK::CBuffer2D::ScaleSameTypeInt32<TS, TD>(TS, TS, QRX::SDK::CBuffer2D*, TD, TD) const; \
    template QRXError QRX::SDK::CBuffer2D::ScaleSameTypeIEEE4<TS, TD>(TS, TS, QRX::SDK::CBuffer2D*, TD, TD) const;
// Expands the instantiation macro once for each pair of a source and a destination range type.
QRX_SCALING_FOR_EACH_SOURCE_RANGE_TYPE(QRX_SCALING_FOR_EACH_DESTINATION_RANGE_TYPE, QRX_SCALING_INSTANTIATE_FAST_PATHS)
