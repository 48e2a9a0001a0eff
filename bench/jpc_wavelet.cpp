// Inverse wavelet kernels per dispatch level: a row pair of vertical 5/3 steps on 16- and 32-bit
// cells, the 9/7 vertical steps, and the horizontal synthesis of one interleaved row. The forward 5/3
// of the writer beside them: the vertical analysis of a row pair per level, and the horizontal split
// of one row; "rows" counts input rows of 4096 cells per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/vector_variants.h"
#include "jpc/pipeline/wavelet.h"
#include "jpc/pipeline/wavelet_forward.h"

namespace {

using namespace QRX::JPC::detail;
using QRX::bench::Variant;

// Every row holds this many cells, so one vertical row pair counts 2 x 4096 = 8192 items and one
// horizontal row 4096.
constexpr size_t kWidth = 4096;

// Cells are random() % 2001 - 1000, so they lie in [-1000, 1000] and fit int16; a fixed seed gives
// each benchmark and level the same rows.
template <class T>
std::vector<T> RandomRow(size_t nCells, uint32_t nSeed)
{
    std::mt19937 random(nSeed);
    std::vector<T> row(nCells);
    for (T& cell : row)
        cell = static_cast<T>(static_cast<int32_t>(random() % 2001) - 1000);
    return row;
}

// Runs the two vertical 5/3 steps of a row pair over four random rows at the forced level; false
// when the processor lacks it. Both directions count the same items and rows.
template <class T, class TSteps>
bool RowPair53(benchmark::State& state, const Variant& variant, TSteps steps)
{
    // Registration happens for every level, so a level the processor lacks is skipped here at run
    // time rather than left out of the list.
    if (!QRX::bench::MachineRuns(variant)) {
        state.SkipWithError("the processor lacks this level");
        return false;
    }
    // The override is passed to Force and stays alive through the timing loop, so every iteration
    // runs at the forced level.
    QRX::test::CCpuFeaturesOverride override;
    QRX::bench::Force(override, variant);
    std::vector<T> rows[4] = {RandomRow<T>(kWidth, 1), RandomRow<T>(kWidth, 2), RandomRow<T>(kWidth, 3),
                              RandomRow<T>(kWidth, 4)};
    // The rows are not restored between iterations, so each pass works on the previous pass's
    // output.
    for (auto _ : state) {
        // The lambda gets the four rows in order p0 to p3; only the middle two are passed first to
        // a step.
        steps(rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data());
        benchmark::ClobberMemory();
    }
    // Two rows are produced per iteration: 1000 iterations count 8,192,000 items and 2000 rows.
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kWidth);
    state.counters["rows"] = benchmark::Counter(double(state.iterations()) * 2, benchmark::Counter::kIsRate);
    return true;
}

template <class T>
void VerticalRowPair53(benchmark::State& state, const Variant& variant)
{
    (void)RowPair53<T>(state, variant, [](T* p0, T* p1, T* p2, T* p3) {
        // The step on p2, with p1 and p3, runs before the step on p1, which is given p0 and p2, so
        // the second call reads p2 after the first has run.
        LiftRow53Even(p2, p1, p3, kWidth);
        LiftRow53Odd(p1, p0, p2, kWidth);
    });
}

template <class T>
void ForwardRowPair53(benchmark::State& state, const Variant& variant)
{
    (void)RowPair53<T>(state, variant, [](T* p0, T* p1, T* p2, T* p3) {
        // The forward order is the reverse: the step on p1 runs first, and the step on p2 is then
        // given that p1.
        AnalyseRow53High(p1, p0, p2, kWidth);
        AnalyseRow53Low(p2, p1, p3, kWidth);
    });
}

template <class T>
void ForwardHorizontalRow(benchmark::State& state)
{
    // The row starts two cells of extension before the level's first column.
    const std::vector<T> row = RandomRow<T>(kWidth + 2 * static_cast<size_t>(kAnalysisMargin), 5);
    // The output is split into two halves of kWidth / 2 = 2048 cells each.
    std::vector<T> low(kWidth / 2), high(kWidth / 2);
    for (auto _ : state) {
        AnalyseRow53Horizontal(row.data(), kWidth, low.data(), high.data());
        benchmark::ClobberMemory();
    }
    // No items are set here; the rate is one input row per iteration.
    state.counters["rows"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void VerticalRowPair97(benchmark::State& state, const Variant& variant)
{
    if (!QRX::bench::MachineRuns(variant)) {
        state.SkipWithError("the processor lacks this level");
        return;
    }
    QRX::test::CCpuFeaturesOverride override;
    QRX::bench::Force(override, variant);
    // Six rows take part: two are scaled, then four lifting steps each write one row from its two
    // neighbours.
    std::vector<float> rows[6];
    for (uint32_t i = 0; i < 6; ++i)
        rows[i] = RandomRow<float>(kWidth, i + 1);
    for (auto _ : state) {
        // The scaling comes first, then delta, gamma, beta and alpha from the bottom row pair
        // upwards, each step reading rows the step before wrote.
        ScaleRow97(rows[5].data(), kTwoOverK97, kWidth);
        ScaleRow97(rows[4].data(), kK97, kWidth);
        LiftRow97(rows[4].data(), rows[3].data(), rows[5].data(), kDelta97, kWidth);
        LiftRow97(rows[3].data(), rows[2].data(), rows[4].data(), kGamma97, kWidth);
        LiftRow97(rows[2].data(), rows[1].data(), rows[3].data(), kBeta97, kWidth);
        LiftRow97(rows[1].data(), rows[0].data(), rows[2].data(), kAlpha97, kWidth);
        benchmark::ClobberMemory();
    }
    // Only two rows are counted per iteration, as in the 5/3 pair, though six rows are touched.
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kWidth);
}

template <class T>
void HorizontalRow(benchmark::State& state)
{
    const std::vector<T> source = RandomRow<T>(kWidth + 16, 5);
    std::vector<T> row = source;
    for (auto _ : state) {
        // The copy from source is inside the timed loop, so its 4112 cells are counted in every
        // iteration; it gives each pass the same input.
        row = source;
        SynthesizeRow(row.data(), -8, row.size(), 0, kWidth);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kWidth);
}

void RegisterAll()
{
    // The inverse vertical kernels are registered at four levels, the forward ones below only at
    // scalar and SSE3.
    for (const Variant& variant : {QRX::bench::kScalar, QRX::bench::kSse2, QRX::bench::kSse3, QRX::bench::kAvx2}) {
        const std::string level = variant.name;
        benchmark::RegisterBenchmark(("vertical 5/3 int16/" + level).c_str(), VerticalRowPair53<int16_t>, variant);
        benchmark::RegisterBenchmark(("vertical 5/3 int32/" + level).c_str(), VerticalRowPair53<int32_t>, variant);
        benchmark::RegisterBenchmark(("vertical 9/7 float/" + level).c_str(), VerticalRowPair97, variant);
    }
    for (const Variant& variant : {QRX::bench::kScalar, QRX::bench::kSse3}) {
        const std::string level = variant.name;
        benchmark::RegisterBenchmark(("forward vertical 5/3 int16/" + level).c_str(), ForwardRowPair53<int16_t>, variant);
        benchmark::RegisterBenchmark(("forward vertical 5/3 int32/" + level).c_str(), ForwardRowPair53<int32_t>, variant);
    }
    // The horizontal cases force no level and run at whatever the machine selects.
    benchmark::RegisterBenchmark("forward horizontal 5/3 int16", ForwardHorizontalRow<int16_t>);
    benchmark::RegisterBenchmark("forward horizontal 5/3 int32", ForwardHorizontalRow<int32_t>);
    benchmark::RegisterBenchmark("horizontal 5/3 int16", HorizontalRow<int16_t>);
    benchmark::RegisterBenchmark("horizontal 5/3 int32", HorizontalRow<int32_t>);
    benchmark::RegisterBenchmark("horizontal 9/7 float", HorizontalRow<float>);
}

// The comma expression calls RegisterAll during static initialization, before the benchmark runner
// reads its list.
const int kRegistered = (RegisterAll(), 0);

}  // namespace
