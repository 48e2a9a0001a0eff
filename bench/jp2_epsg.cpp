// EPSG lookups in both directions: answered from the caches, and the first time (a new mapping each
// time, so the tables are walked). The module directory points at an empty folder, so no user file is
// found and every first lookup also runs the data-directory search.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "jp2/geo/epsg.h"
#include "platform/module_path.h"

namespace {

using QRX::GDT::CEPSG;

// A private empty folder as the module directory for the whole run.
const QRX::platform::CScopedModuleDirectory& EmptyModuleDirectory()
{
    static std::string s_Path = [] {
        char name[] = "/tmp/qrx_bench_epsg_XXXXXX";
        return std::string(mkdtemp(name) != nullptr ? name : "/nonexistent");
    }();
    static const int s_nCleanUp = std::atexit([] { rmdir(s_Path.c_str()); });
    (void)s_nCleanUp;
    static const QRX::platform::CScopedModuleDirectory s_Module(s_Path);
    return s_Module;
}

void NamesToCodeCached(benchmark::State& state)
{
    (void)EmptyModuleDirectory();
    CEPSG::Release();
    CEPSG* pEPSG = CEPSG::Instance();
    (void)pEPSG->GetEPSG("SUTM55", "WGS84");
    for (auto _ : state)
        benchmark::DoNotOptimize(pEPSG->GetEPSG("SUTM55", "WGS84"));
}
BENCHMARK(NamesToCodeCached);

void CodeToNamesCached(benchmark::State& state)
{
    (void)EmptyModuleDirectory();
    CEPSG::Release();
    CEPSG* pEPSG = CEPSG::Instance();
    std::string projection, datum;
    (void)pEPSG->GetProjectionDatum(32755, projection, datum, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(pEPSG->GetProjectionDatum(32755, projection, datum, false).GetCode());
}
BENCHMARK(CodeToNamesCached);

// The first lookup of a new mapping: the search for the data directory and a walk of the tables
// (4326 stands at the end of the third projected table).
void NamesToCodeFirstTime(benchmark::State& state)
{
    (void)EmptyModuleDirectory();
    for (auto _ : state) {
        state.PauseTiming();
        CEPSG::Release();
        CEPSG* pEPSG = CEPSG::Instance();
        state.ResumeTiming();
        benchmark::DoNotOptimize(pEPSG->GetEPSG("GEODETIC", "WGS84"));
    }
    CEPSG::Release();
}
BENCHMARK(NamesToCodeFirstTime);

void CodeToNamesFirstTime(benchmark::State& state)
{
    (void)EmptyModuleDirectory();
    std::string projection, datum;
    for (auto _ : state) {
        state.PauseTiming();
        CEPSG::Release();
        CEPSG* pEPSG = CEPSG::Instance();
        state.ResumeTiming();
        benchmark::DoNotOptimize(pEPSG->GetProjectionDatum(6326, projection, datum, false).GetCode());
    }
    CEPSG::Release();
}
BENCHMARK(CodeToNamesFirstTime);

}  // namespace
