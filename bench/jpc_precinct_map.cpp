// The precinct map under contention: 1, 2, 4 and 8 reader threads take precincts of one resolution
// level (GetPrecinct, then UnRef) while one purger thread loops over the map's purges. Reported:
// reader operations per second over all readers, and the 99th percentile and the longest of the
// single purge calls in microseconds. Purges only try the locks they need, so their calls should stay
// in microseconds however many readers there are; on a loaded machine the longest call also holds
// the time the purger was not scheduled, which the percentile leaves out.
//
// The level is the full resolution of a 64 x 48 fixture with 16 x 16 precincts (12 precincts).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "jpc/codestream/precinct.h"
#include "jpc/codestream/precinct_map.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/support/test_data.h"

namespace {

using namespace QRX::JPC;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kOperationsPerReader = 20000;

void ReadPrecincts(CPrecinctMap& map, uint32_t nSeed, std::atomic<uint64_t>& nOperations)
{
    const uint32_t nCells = map.GetPrecinctsWide() * map.GetPrecinctsHigh();
    uint64_t nDone = 0;
    for (uint32_t i = 0; i < kOperationsPerReader; ++i) {
        const uint32_t nCell = (nSeed * 7 + i * 5) % nCells;
        CPrecinct* pPrecinct = map.GetPrecinct(nCell % map.GetPrecinctsWide(), nCell / map.GetPrecinctsWide());
        if (pPrecinct != nullptr) {
            (void)pPrecinct->UnRef();
            ++nDone;
        }
    }
    nOperations.fetch_add(nDone, std::memory_order_relaxed);
}

// Loops over the purges until the readers are done; adds the duration of every call.
void Purge(CPrecinctMap& map, const std::atomic<bool>& bReadersDone, std::vector<Clock::duration>& calls)
{
    auto timed = [&](auto call) {
        const Clock::time_point start = Clock::now();
        call();
        calls.push_back(Clock::now() - start);
    };
    while (!bReadersDone.load(std::memory_order_acquire)) {
        timed([&] { (void)map.PurgeLRUPrecincts(); });
        timed([&] { (void)map.PurgeUnusedPrecincts(); });
        timed([&] { (void)map.ClearPrecincts(); });
    }
}

double Microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void BM_PrecinctMapUnderContention(benchmark::State& state)
{
    QRX::test::CCodeStreamFile file;
    if (file.OpenFile(QRX::test::DataPath("j2k/cs_lrcp_prec_r3.j2k")).Failed() ||
        !file.CreateTiles(&file, 0, 0xFFFFFFFFu) || file.CalcTPOffsets(file, *file.GetStream()).Failed()) {
        state.SkipWithError("the fixture does not open");
        return;
    }
    CTilePartHeader* pTile = file.GetTile(0, true, false);
    CComponent& component = *pTile->m_vComponents[0];
    const uint32_t nLevel = component.GetLevels();
    component.GetResolution(nLevel);
    CPrecinctMap& map = component.m_vResolutions[nLevel]->m_PrecinctMap;
    const auto nReaders = static_cast<uint32_t>(state.range(0));

    uint64_t nTotalOperations = 0;
    double dSeconds = 0;
    std::vector<Clock::duration> calls;
    for (auto _ : state) {
        std::atomic<uint64_t> nOperations{0};
        std::atomic<bool> bReadersDone{false};
        const Clock::time_point start = Clock::now();
        std::thread purger([&] { Purge(map, bReadersDone, calls); });
        std::vector<std::thread> readers;
        for (uint32_t r = 0; r < nReaders; ++r)
            readers.emplace_back([&, r] { ReadPrecincts(map, r, nOperations); });
        for (std::thread& reader : readers)
            reader.join();
        const double dElapsed = std::chrono::duration<double>(Clock::now() - start).count();
        bReadersDone.store(true, std::memory_order_release);
        purger.join();
        state.SetIterationTime(dElapsed);
        nTotalOperations += nOperations.load();
        dSeconds += dElapsed;
    }
    std::sort(calls.begin(), calls.end());
    state.counters["reader_ops_per_s"] = dSeconds > 0 ? double(nTotalOperations) / dSeconds : 0.0;
    state.counters["p99_purge_us"] = calls.empty() ? 0.0 : Microseconds(calls[calls.size() * 99 / 100]);
    state.counters["longest_purge_us"] = calls.empty() ? 0.0 : Microseconds(calls.back());
}

BENCHMARK(BM_PrecinctMapUnderContention)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
