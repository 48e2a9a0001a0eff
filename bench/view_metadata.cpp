// Two costs of the metadata services:
// - the min-max transforms' image path: a histogram of the whole image read at s = 512 and 1024 cells
//   on its longer side, on an 8-bit and a float image of 8192 x 8192 without statistics, at p = 98;
// - parsing a statistics document of about 100 kB and 1 MB, which must grow linearly with its length
//   (the "bytes_per_second" figure stays level, and the fitted complexity is N).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/view_bench_support.h"
#include "runtime/memory.h"
#include "scaling/min_max_transform.h"
#include "view/metadata_records.h"
#include "view/view.h"

namespace {

void BM_MinMaxImagePath(benchmark::State& state)
{
    const auto eCellType = state.range(1) == 0 ? QRX::SDK::CELL_UINT8 : QRX::SDK::CELL_IEEE4;
    QRX::bench::CFakeToolkit toolkit(8192, 8192, 3, eCellType);
    QRX::CView view;
    if (view.Open(toolkit.Image().c_str(), false, false).Failed()) {
        state.SkipWithError("the image does not open");
        return;
    }
    const uint32_t bands[] = {0, 1, 2};
    for (auto _ : state) {
        std::vector<QRX::API::CMinMaxTransform*> transforms;
        if (view.CalculateMinMaxTransforms(3, bands, transforms, 98.0, int32_t(state.range(0))).Failed()) {
            state.SkipWithError("no transforms");
            break;
        }
        for (auto* pTransform : transforms)
            delete pTransform;
    }
    (void)view.Close(true);
    state.SetLabel(state.range(1) == 0 ? "8-bit" : "float");
}
BENCHMARK(BM_MinMaxImagePath)->ArgsProduct({{512, 1024}, {0, 1}})->Unit(benchmark::kMillisecond);

// A statistics record of that many bands, as its document.
std::u16string StatisticsText(uint32_t nBands)
{
    QRXFileStatistics* pStatistics = nullptr;
    if (QRXmetaInitStatisticsUniform(&pStatistics, nBands, 256) != QRX_ERROR_NONE)
        return {};
    for (uint32_t b = 0; b < nBands; ++b) {
        pStatistics->pBandStats[b].fMin = -1.5f - float(b);
        pStatistics->pBandStats[b].fMax = 250.25f + float(b);
        pStatistics->pBandStats[b].fMean = 100.125f;
        pStatistics->pBandStats[b].fMedian = 99.5f;
        pStatistics->pBandStats[b].fMode = 98.0f;
        pStatistics->pBandStats[b].fStdDev = 12.75f;
    }
    char16_t* pszXml = nullptr;
    std::u16string text;
    if (QRXmetaStatisticsToXml(pStatistics, &pszXml) == QRX_ERROR_NONE && pszXml != nullptr)
        text = pszXml;
    QRXMemFree(pszXml);
    (void)QRXmetaFreeStatistics(pStatistics);
    return text;
}

void BM_ParseStatistics(benchmark::State& state)
{
    // About 300 characters per band.
    const auto nBands = uint32_t(state.range(0) * 1000 / 300);
    const std::u16string text = StatisticsText(nBands);
    QRXFileStatistics* pStatistics = nullptr;
    if (text.empty() || QRXmetaInitStatisticsUniform(&pStatistics, nBands, 256) != QRX_ERROR_NONE) {
        state.SkipWithError("no document");
        return;
    }
    for (auto _ : state) {
        if (QRXmetaParseStatisticsXml(pStatistics, text.c_str()) != QRX_ERROR_NONE) {
            state.SkipWithError("the parse failed");
            break;
        }
        benchmark::DoNotOptimize(pStatistics->pBandStats[nBands - 1].fMax);
    }
    const bool bRead = pStatistics->pBandStats[nBands - 1].fMax == 250.25f + float(nBands - 1);
    (void)QRXmetaFreeStatistics(pStatistics);
    if (!bRead)
        state.SkipWithError("the last band was not read");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * sizeof(char16_t)));
    state.SetComplexityN(int64_t(text.size()));
}
BENCHMARK(BM_ParseStatistics)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
