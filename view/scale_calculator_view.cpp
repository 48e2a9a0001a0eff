/*
 * Proposes per-band min-max transforms for a view's cell type. CView::CalculateMinMaxTransforms
 * copies the band list and dispatches on the cell type to a fresh CScaleCalculatorView, which
 * opens the same stream for input, drops the opacity band and first tries the file's stored
 * statistics, taking their min and max or a bucket stretch. If a band lacks a usable histogram or
 * a bound is NaN, it sets a reduced whole-image view, waits for streamed blocks, and reads every
 * line into exact-value histograms that skip transparent and NaN cells, then walks them inward by
 * the discard count. Each transform is allocated with new and appended to the caller's vector.
 */
#include "view/scale_calculator_view.h"

#include <algorithm>
#include <memory>
#include <new>

#include "runtime/io_stream.h"
#include "runtime/system_utilities.h"
#include "runtime/x86_convert.h"
#include "view/view_reader.h"

namespace QRX {
namespace {

constexpr const char* kCalculatorLocation = "CScaleCalculatorView::CalculateMinMaxTransforms";
constexpr int64_t kBlockWaitMs = 5000;
constexpr uint32_t kBlockPollMs = 50;

// Every calculator failure, whether opening, statistics or image reading, is reported with this
// one invalid-parameter error.
CError UnableToOpen()
{
    return CError(QRX_ERROR_INVALID_PARAMETER, kCalculatorLocation, CWideText("Unable to open image"));
}

// The reduced size of a W x H image whose longer side becomes s.
void ReducedSize(uint32_t nWidth, uint32_t nHeight, int32_t nSize, uint32_t& nOutWidth, uint32_t& nOutHeight)
{
    const float fSize = static_cast<float>(nSize);
    // The longer side becomes nSize and the other keeps the aspect ratio, rounded half up: 1000 x
    // 500 with nSize 256 gives 256 x 128. Equal sides take the else branch, so a square comes out
    // nSize x nSize.
    if (nWidth > nHeight) {
        const float fScaled = static_cast<float>(nHeight) / static_cast<float>(nWidth) * fSize;
        nOutWidth = static_cast<uint32_t>(nSize);
        nOutHeight = static_cast<uint32_t>(detail::TruncateToInt64(static_cast<double>(fScaled) + 0.5));
    } else {
        const float fScaled = static_cast<float>(nWidth) / static_cast<float>(nHeight) * fSize;
        nOutHeight = static_cast<uint32_t>(nSize);
        nOutWidth = static_cast<uint32_t>(detail::TruncateToInt64(static_cast<double>(fScaled) + 0.5));
    }
}

template <class T>
bool IsTransparent(T value)
{
    return value == T(0);  // NaN is not 0, so a NaN opacity cell counts as opaque
}

template <class T>
bool IsCountable(T value)
{
    // A NaN key would break the ordered map; it has no place in a range either.
    if constexpr (std::is_floating_point_v<T>)
        return value == value;
    else
        return true;
}

template <class T>
CError RunCalculator(CIOStream* pStream, const std::vector<uint32_t>& bands, int32_t nSize, double dPercent,
                     std::vector<API::CMinMaxTransform*>& transforms)
{
    CScaleCalculatorView calculator;
    return calculator.CalculateMinMaxTransforms<T>(pStream, bands, nSize, dPercent, transforms);
}

}  // namespace

namespace detail {

int64_t CellsToDiscard(double dPercent, int64_t nCells)
{
    // Half the dropped share goes to each end, rounded half up: keeping 98 % of 10,000 cells
    // discards 0.02 x 0.5 x 10,000 = 100 cells at each end. A percent of 0 discards half the cells
    // at each end.
    return TruncateToInt64((1.0 - dPercent / 100.0) * 0.5 * static_cast<double>(nCells) + 0.5);
}

bool HasUsableHistogram(const QRXBandStats& band)
{
    return band.pHistogram != nullptr && band.nHistBucketCount > 0;
}

void BucketStretch(const QRXBandStats& band, int64_t nDiscard, float& fLow, float& fHigh)
{
    const uint32_t n = band.nHistBucketCount;
    // Buckets span fHistMin to fHistMax + 1 evenly, and a bucket's cell count is its stored value
    // times that width, truncated: min 0, max 255 and 256 buckets give width 1.
    const float fWidth = (band.fHistMax + 1.0f - band.fHistMin) / static_cast<float>(n);
    auto cellsIn = [&](uint32_t nBucket) {
        return TruncateToInt64(static_cast<float>(band.pHistogram[nBucket]) * fWidth);
    };
    uint32_t i = 0;
    int64_t nSum = 0;
    // The low walk stops on the bucket where the running count reaches nDiscard, without skipping
    // it: with nDiscard 100 and buckets of 60 and 50 cells, i ends at 1, so fLow = fHistMin + 1 x
    // width.
    if (nDiscard > 0) {
        while (i < n && nSum < nDiscard) {
            nSum += cellsIn(i);
            if (nSum < nDiscard)
                ++i;
        }
    }
    uint32_t j = n;
    nSum = 0;
    // The high walk mirrors the low one from the top but never passes i, so the ends cannot cross;
    // fHigh is measured down from fHistMax.
    if (nDiscard > 0) {
        while (j > i && nSum < nDiscard) {
            nSum += cellsIn(j - 1);
            if (nSum < nDiscard)
                --j;
        }
    }
    fLow = band.fHistMin + static_cast<float>(i) * fWidth;
    fHigh = band.fHistMax - static_cast<float>(n - j) * fWidth;
}

template <class T>
T StatisticsValueAs(float fValue)
{
    // Narrow integers go through a 32-bit truncation and wider ones through 64 bits, then the cast
    // keeps the low bits: 300.7 as uint8_t truncates to 300 and becomes 44.
    if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int8_t> ||
                  std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t>)
        return static_cast<T>(TruncateToInt32(fValue));
    else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t>)
        return static_cast<T>(TruncateToInt64(fValue));
    else if constexpr (std::is_same_v<T, uint64_t>)
        return TruncateToUInt64(fValue);
    else
        return static_cast<T>(fValue);
}

// The template is defined only in this file, so these explicit instantiations supply the ten cell
// types that other files link against.
template uint8_t StatisticsValueAs<uint8_t>(float);
template uint16_t StatisticsValueAs<uint16_t>(float);
template uint32_t StatisticsValueAs<uint32_t>(float);
template uint64_t StatisticsValueAs<uint64_t>(float);
template int8_t StatisticsValueAs<int8_t>(float);
template int16_t StatisticsValueAs<int16_t>(float);
template int32_t StatisticsValueAs<int32_t>(float);
template int64_t StatisticsValueAs<int64_t>(float);
template float StatisticsValueAs<float>(float);
template double StatisticsValueAs<double>(float);

}  // namespace detail

CError CView::CalculateMinMaxTransforms(uint16_t nBands, const uint32_t* pBandList,
                                        std::vector<API::CMinMaxTransform*>& transforms, double dPercent,
                                        int32_t nSize)
{
    constexpr const char* kLocation = "QRX::CView::CalculateMinMaxTransforms";
    SDK::CFileBase* pFile = GetFile();
    if (pFile == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText("Image not open"));
    // Cleared only once a file is open, so the "Image not open" error leaves the caller's
    // transforms as they were.
    transforms.clear();
    if (nBands > 0 && pBandList == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText("Invalid band list"));
    try {
        // Empty when nBands is 0. This copy and the calculator's allocations can throw bad_alloc,
        // which becomes the out-of-memory error below.
        const std::vector<uint32_t> bands(pBandList, pBandList + nBands);
        CIOStream* pStream = pFile->GetStream();
        // Each cell type instantiates the calculator for its C++ type, so histogram keys and
        // transform bounds keep the cell's own precision; a type not listed falls through to the
        // unsupported-type error.
        switch (GetCellType()) {
        case SDK::CELL_UINT8: return RunCalculator<uint8_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_UINT16: return RunCalculator<uint16_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_UINT32: return RunCalculator<uint32_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_UINT64: return RunCalculator<uint64_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_INT8: return RunCalculator<int8_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_INT16: return RunCalculator<int16_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_INT32: return RunCalculator<int32_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_INT64: return RunCalculator<int64_t>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_IEEE4: return RunCalculator<float>(pStream, bands, nSize, dPercent, transforms);
        case SDK::CELL_IEEE8: return RunCalculator<double>(pStream, bands, nSize, dPercent, transforms);
        }
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY, kLocation, CWideText());
    }
    return CError(QRX_ERROR_INVALID_PARAMETER, kLocation, CWideText("Unsupported image cell type"));
}

CError CScaleCalculatorView::OpenStream(CIOStream* pStream, bool bProgressive, int32_t /*nFileKind*/)
{
    // The result starts as an error, so a null or writing stream returns it unopened; Close runs
    // first to drop any earlier file, and the blocking time is set to 0 whether or not the open
    // succeeded.
    CError result(QRX_ERROR_INVALID_PARAMETER, "CScaleCalculatorView::OpenStream", CWideText());
    (void)Close(true);
    if (pStream != nullptr && !pStream->IsWrite())
        result = OpenInputFile(CWideText(), pStream, bProgressive);
    (void)SetParameter("QRX:BLOCKING:TIME:MS", int32_t(0));
    return result;
}

template <class T>
CError CScaleCalculatorView::CalculateMinMaxTransforms(CIOStream* pStream, const std::vector<uint32_t>& bands,
                                                       int32_t nSize, double dPercent,
                                                       std::vector<API::CMinMaxTransform*>& transforms)
{
    if (OpenStream(pStream, false, 0).Failed())
        return UnableToOpen();
    std::vector<uint32_t> list;
    for (uint32_t nBand : bands) {
        // The opacity band gets no transform; the comparison is in signed 64 bits, so a negative
        // opacity index never matches a band.
        if (static_cast<int64_t>(nBand) != GetOpacityBandIndex())
            list.push_back(nBand);
    }
    QRXFileStatistics* pStatistics = nullptr;
    bool bDone = false;
    // Stored statistics serve only when every requested band is in range and has a usable
    // histogram, and the record is freed whether or not they serve. An empty band list passes the
    // check and yields no transforms.
    if (!GetStatistics(&pStatistics).Failed() && pStatistics != nullptr) {
        const bool bUsable = std::all_of(list.begin(), list.end(), [pStatistics](uint32_t nBand) {
            return nBand < pStatistics->nBandCount && detail::HasUsableHistogram(pStatistics->pBandStats[nBand]);
        });
        bDone = bUsable && TransformsFromStatistics<T>(*pStatistics, list, dPercent, transforms);
        QRXmetaFreeStatistics(pStatistics);
    }
    if (!bDone)
        bDone = TransformsFromImage<T>(list, nSize, dPercent, transforms);
    return bDone ? CError() : UnableToOpen();
}

template <class T>
bool CScaleCalculatorView::TransformsFromStatistics(const QRXFileStatistics& statistics,
                                                    const std::vector<uint32_t>& bands, double dPercent,
                                                    std::vector<API::CMinMaxTransform*>& transforms)
{
    // Every range is collected before any transform is pushed, so a false return leaves the vector
    // unchanged for the image fallback.
    auto band = [&statistics](uint32_t nBand) -> const QRXBandStats& { return statistics.pBandStats[nBand]; };
    auto isNaN = [](float f) { return f != f; };
    std::vector<std::pair<float, float>> ranges;
    // Keeping all cells takes the stored minimum and maximum as they are; any NaN bound abandons
    // the statistics path.
    if (detail::KeepsAllCells(dPercent)) {
        for (uint32_t nBand : bands) {
            if (isNaN(band(nBand).fMin) || isNaN(band(nBand).fMax))
                return false;
            ranges.emplace_back(band(nBand).fMin, band(nBand).fMax);
        }
    } else {
        // The discard count uses the full image size, not a reduced one: 1000 x 1000 cells at 98 %
        // discard 10,000 at each end.
        const int64_t nCells = static_cast<int64_t>(GetWidth()) * static_cast<int64_t>(GetHeight());
        const int64_t nDiscard = detail::CellsToDiscard(dPercent, nCells);
        for (uint32_t nBand : bands) {
            if (isNaN(band(nBand).fHistMin) || isNaN(band(nBand).fHistMax))
                return false;
        }
        for (uint32_t nBand : bands) {
            float fLow = 0.0f, fHigh = 0.0f;
            detail::BucketStretch(band(nBand), nDiscard, fLow, fHigh);
            ranges.emplace_back(fLow, fHigh);
        }
    }
    for (const auto& [fLow, fHigh] : ranges) {
        transforms.push_back(
            new API::CMinMaxTransform(detail::StatisticsValueAs<T>(fLow), detail::StatisticsValueAs<T>(fHigh)));
    }
    return true;
}

void CScaleCalculatorView::WaitForViewBlocks()
{
    const SDK::CFileBase* pFile = GetFile();
    if (pFile == nullptr || pFile->GetPacketStream() == nullptr || GetReader() == nullptr)
        return;
    // Both waits share one deadline, so together they take at most five seconds, each poll
    // processing received packets and sleeping 50 ms. The first waits for the view to list any
    // blocks, the second for all listed blocks to arrive; on timeout the read goes ahead with what
    // is there.
    const int64_t nDeadline = QRXGetTimeStampMs() + kBlockWaitMs;
    auto waitWhile = [&](auto condition) {
        while (condition() && QRXGetTimeStampMs() < nDeadline) {
            GetReader()->ProcessReceivedPackets();
            QRXSleep(kBlockPollMs);
        }
    };
    waitWhile([this] { return WindowRecord().nBlocksInView == 0; });
    waitWhile([this] { return WindowRecord().nBlocksAvailable < WindowRecord().nBlocksInView; });
}

template <class T>
bool CScaleCalculatorView::TransformsFromImage(const std::vector<uint32_t>& bands, int32_t nSize, double dPercent,
                                               std::vector<API::CMinMaxTransform*>& transforms)
{
    std::vector<uint32_t> viewBands = bands;
    // The opacity band is appended last so that its cells, read with the others, can mask them.
    if (GetOpacityBandIndex() >= 0)
        viewBands.push_back(static_cast<uint32_t>(GetOpacityBandIndex()));
    if (nSize <= 0 || GetWidth() == 0 || GetHeight() == 0 || viewBands.empty())
        return false;
    uint32_t nOutWidth = 0, nOutHeight = 0;
    ReducedSize(GetWidth(), GetHeight(), nSize, nOutWidth, nOutHeight);
    // The view covers the whole image, 0 to width - 1 and 0 to height - 1, scaled to the reduced
    // size.
    if (SetView(static_cast<uint32_t>(viewBands.size()), viewBands.data(), 0u, 0u, GetWidth() - 1, GetHeight() - 1,
                nOutWidth, nOutHeight)
            .Failed())
        return false;
    WaitForViewBlocks();
    return GatherHistograms<T>(viewBands, nOutWidth, nOutHeight, dPercent, transforms);
}

template <class T>
bool CScaleCalculatorView::GatherHistograms(const std::vector<uint32_t>& viewBands, uint32_t nWidth,
                                            uint32_t nHeight, double dPercent,
                                            std::vector<API::CMinMaxTransform*>& transforms)
{
    const int64_t nOpacity = GetOpacityBandIndex();
    // When the band is absent, nOpacitySlot equals viewBands.size(), but it is used only when
    // bHasOpacity holds.
    const auto opacityAt = std::find(viewBands.begin(), viewBands.end(), static_cast<uint32_t>(nOpacity));
    const bool bHasOpacity = nOpacity >= 0 && opacityAt != viewBands.end();
    const size_t nOpacitySlot = static_cast<size_t>(opacityAt - viewBands.begin());
    struct BandHistogram {
        size_t nSlot;
        detail::CellHistogram<T> counts;
        T lo = detail::RunningMinimumStart<T>();
        T hi = detail::RunningMaximumStart<T>();
    };
    std::vector<BandHistogram> histograms;
    for (size_t k = 0; k < viewBands.size(); ++k) {
        // One histogram per non-opacity slot, each remembering the slot whose line it reads.
        if (!(bHasOpacity && k == nOpacitySlot))
            histograms.push_back(BandHistogram{k, {}});
    }
    // One line buffer per view band; ReadLineBil fills all of them for each row through the
    // pointer array, in viewBands order.
    std::vector<std::vector<T>> lines(viewBands.size(), std::vector<T>(nWidth));
    std::vector<T*> pointers;
    for (auto& line : lines)
        pointers.push_back(line.data());
    const auto eType = GetCellType();
    bool bComplete = true;
    for (uint32_t y = 0; y < nHeight; ++y) {
        // A failed read stops the loop; transforms are still built from the rows read so far, and
        // false is returned.
        if (ReadLineBil(pointers.data(), eType) != 0) {
            bComplete = false;
            break;
        }
        for (BandHistogram& band : histograms) {
            const std::vector<T>& line = lines[band.nSlot];
            for (uint32_t x = 0; x < nWidth; ++x) {
                // A cell is skipped when its opacity cell is exactly zero or its own value is NaN.
                if (bHasOpacity && IsTransparent(lines[nOpacitySlot][x]))
                    continue;
                const T value = line[x];
                if (!IsCountable(value))
                    continue;
                // lo and hi start at the type's maximum and lowest, so the first counted cell sets
                // both; a band with no counted cell keeps those start values.
                ++band.counts[value];
                band.lo = std::min(band.lo, value);
                band.hi = std::max(band.hi, value);
            }
        }
    }
    // All reduced cells count, transparent ones included: 256 x 128 at 98 % gives 0.02 x 0.5 x
    // 32,768 + 0.5 = 328.18, so 328 at each end.
    const int64_t nDiscard = detail::KeepsAllCells(dPercent)
                                 ? 0
                                 : detail::CellsToDiscard(dPercent, static_cast<int64_t>(nWidth) * nHeight);
    for (BandHistogram& band : histograms) {
        detail::WalkHistogram(band.counts, nDiscard, band.lo, band.hi);
        transforms.push_back(new API::CMinMaxTransform(band.lo, band.hi));
    }
    return bComplete;
}

}  // namespace QRX
