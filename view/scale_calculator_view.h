#pragma once

// Min-max transforms proposed from histograms: a second view over the caller's input reads the file's
// stored statistics or, without usable ones, the whole image at a reduced size, so that the caller's
// view, its window and its transforms stay untouched. The walks over the histograms are free functions
// so that they can be checked without a file.

#include <cstdint>
#include <limits>
#include <map>
#include <type_traits>
#include <vector>

#include "view/metadata_records.h"
#include "view/view.h"

namespace QRX {

class CScaleCalculatorView : public CView {
public:
    CScaleCalculatorView() = default;
    ~CScaleCalculatorView() override = default;

    // Opens for input only (a writing stream gives 47) and never waits for missing blocks.
    CError OpenStream(CIOStream* pStream, bool bProgressive, int32_t nFileKind) override;

    template <class T>
    CError CalculateMinMaxTransforms(CIOStream* pStream, const std::vector<uint32_t>& bands, int32_t nSize,
                                     double dPercent, std::vector<API::CMinMaxTransform*>& transforms);

private:
    template <class T>
    bool TransformsFromStatistics(const QRXFileStatistics& statistics, const std::vector<uint32_t>& bands, double dPercent,
                                  std::vector<API::CMinMaxTransform*>& transforms);
    template <class T>
    bool TransformsFromImage(const std::vector<uint32_t>& bands, int32_t nSize, double dPercent,
                             std::vector<API::CMinMaxTransform*>& transforms);
    template <class T>
    bool GatherHistograms(const std::vector<uint32_t>& viewBands, uint32_t nWidth, uint32_t nHeight,
                          double dPercent, std::vector<API::CMinMaxTransform*>& transforms);
    // Waits (at most 5 s) for the blocks of a streamed file; local files have them at once.
    void WaitForViewBlocks();
};

namespace detail {

// True unless 0 < dPercent < 100 (NaN keeps all too).
inline bool KeepsAllCells(double dPercent)
{
    return !(dPercent > 0.0 && dPercent < 100.0);
}

// The cells to discard at each end of nCells when dPercent % of them are kept.
int64_t CellsToDiscard(double dPercent, int64_t nCells);

// Whether a band's statistics carry a histogram that the bucket walk can use.
bool HasUsableHistogram(const QRXBandStats& band);

// The stretch of one band from its bucketed histogram, discarding nDiscard cells at each end (single
// precision, as the buckets are stored). The band must have a usable histogram.
void BucketStretch(const QRXBandStats& band, int64_t nDiscard, float& fLow, float& fHigh);

// A statistics value as a cell value: integers by x86 truncation with the low bits kept.
template <class T>
T StatisticsValueAs(float fValue);

// Start values of a band's running minimum and maximum.
template <class T>
constexpr T RunningMinimumStart()
{
    return std::numeric_limits<T>::max();
}
template <class T>
constexpr T RunningMaximumStart()
{
    return std::numeric_limits<T>::lowest();
}

// One band's histogram: exact cell value to count.
template <class T>
using CellHistogram = std::map<T, uint64_t>;

// Moves lo up and hi down past nDiscard cells at each end, as a walk in unit steps would, counting
// only exact values. Integer walks jump from key to key (the values between hold no cells, so the
// result is the unit walk's); floating walks stop where a unit step no longer changes the value.
template <class T>
void WalkHistogram(const CellHistogram<T>& histogram, int64_t nDiscard, T& lo, T& hi)
{
    if (nDiscard <= 0)
        return;
    auto countOf = [&histogram](T value) -> uint64_t {
        const auto it = histogram.find(value);
        return it == histogram.end() ? 0 : it->second;
    };
    const uint64_t nTarget = static_cast<uint64_t>(nDiscard);
    uint64_t nSum = 0;
    while (lo < hi && nSum < nTarget) {
        nSum += countOf(lo);
        if (nSum >= nTarget)
            break;
        if constexpr (std::is_floating_point_v<T>) {
            const T next = lo + T(1);
            if (next == lo)
                break;
            lo = next;
        } else {
            const auto it = histogram.upper_bound(lo);
            lo = (it == histogram.end() || hi < it->first) ? hi : it->first;
        }
    }
    nSum = 0;
    while (lo < hi && nSum < nTarget) {
        nSum += countOf(hi);
        if (nSum >= nTarget)
            break;
        if constexpr (std::is_floating_point_v<T>) {
            const T previous = hi - T(1);
            if (previous == hi)
                break;
            hi = previous;
        } else {
            auto it = histogram.lower_bound(hi);
            hi = (it == histogram.begin() || (--it)->first < lo) ? lo : it->first;
        }
    }
}

}  // namespace detail
}  // namespace QRX
