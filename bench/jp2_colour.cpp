// What an embedded ICC profile costs a 1:1 draw: the scene picture, RGB and RGBA (with a channel
// definition box naming the opacity), compressed losslessly by opj_compress in tiles of a quarter side
// and in one tile, each drawn with the enumerated sRGB colour space and with a profile in its place:
// Little CMS's sRGB profile (converted), and a CMYK printer profile of some 500 KB that gives no
// transform for RGB (drawn as stored). A draw opens the file, reads every line of every band as 8-bit
// cells and closes the file with its caches; each iteration draws the enumerated file and the profile
// file one after the other, with the process pinned to 1 and to 8 CPUs (all there are when fewer).
// The counters give the processor time of the whole process for both and its ratio, profile over
// enumerated; the goal is at most 1.25.
//
// --colour_picture_size=N sets the picture's side (256 by default, for the smoke run; 1024 for figures).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/median.h"
#include "bench/support/number_option.h"
#include "bench/support/private_directory.h"
#include "bench/support/process_timing.h"
#include "bench/support/run_benchmarks.h"
#include "tests/jp2/colour_jp2_files.h"
#include "tests/jp2/jp2_toolkit.h"
#include "view/c_interface.h"

namespace {

using namespace QRX;
using bench::CPinned;
using bench::CStopwatch;
using bench::Median;
using bench::STiming;

uint32_t g_nPictureSize = 256;

enum EPicture { kRGB, kRGBA };
enum ELayout { kTiles, kOneTile };
enum EProfile { kSRGB, kCMYK };
constexpr const char* kPictureNames[] = {"RGB", "RGBA"};
constexpr const char* kLayoutNames[] = {"tiles", "one tile"};
constexpr const char* kProfileNames[] = {"sRGB profile", "CMYK profile"};

// The files of one picture and layout: the enumerated colour space, then each profile.
struct SFiles {
    test::Picture picture;
    std::string enumerated;
    std::string profiled[2];
};

struct SBenchData {
    bool bReady = false;
    std::string error;
    bench::CPrivateDirectory directory;
    SFiles files[2][2];  // by picture and layout
};

bool WriteFile(const std::string& path, const test::Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool MakeFiles(SBenchData& data)
{
    const test::Bytes profiles[2] = {test::SRGBProfile(), test::CMYKProfile()};
    const std::string tiles = "-t " + std::to_string(g_nPictureSize / 4) + "," + std::to_string(g_nPictureSize / 4);
    for (int p = kRGB; p <= kRGBA; ++p) {
        const test::Picture picture = p == kRGB ? test::MakeTerrainPicture(g_nPictureSize, g_nPictureSize)
                                                : test::MakeOpacityPicture(g_nPictureSize, g_nPictureSize);
        const test::Bytes channels = p == kRGB ? test::Bytes() : test::OpacityChannelBox(3);
        for (int l = kTiles; l <= kOneTile; ++l) {
            const test::Bytes codeStream =
                test::CompressPicture(picture, data.directory.Path(), l == kTiles ? tiles : std::string());
            if (codeStream.empty()) {
                data.error = "opj_compress failed or is not available";
                return false;
            }
            SFiles& files = data.files[p][l];
            files.picture = picture;
            const std::string stem = data.directory.Path() + "/" + std::to_string(p) + std::to_string(l);
            files.enumerated = stem + "_enumerated.jp2";
            bool bWritten = WriteFile(
                files.enumerated,
                test::ColourJP2(codeStream, picture, test::CBytes().Append(test::ColourBox(16)).Append(channels).Data()));
            for (int k = kSRGB; k <= kCMYK; ++k) {
                files.profiled[k] = stem + "_profile" + std::to_string(k) + ".jp2";
                bWritten = bWritten && WriteFile(files.profiled[k],
                                                 test::ColourJP2(codeStream, picture,
                                                                 test::CBytes()
                                                                     .Append(test::ICCColourBox(profiles[k]))
                                                                     .Append(channels)
                                                                     .Data()));
            }
            if (!bWritten) {
                data.error = "the files cannot be written";
                return false;
            }
        }
    }
    return true;
}

SBenchData& Data()
{
    static SBenchData* pData = [] {
        auto* p = new SBenchData();
        if (p->directory.Path().empty()) {
            p->error = "no private directory";
            return p;
        }
        if (!MakeFiles(*p))
            return p;
        (void)test::RegisterJP2Views();
        QRXsdkInit();
        p->bReady = true;
        return p;
    }();
    return *pData;
}

// Opens the file, reads every line of every band as 8-bit cells and closes it with its caches.
bool Draw(const std::string& path, const test::Picture& picture, STiming& timing)
{
    const CStopwatch stopwatch;
    const bool bOk = !test::DrawAllBands(path, picture).empty();
    stopwatch.Stop(timing);
    return bOk;
}

void BM_ColourProfileDraw(benchmark::State& state)
{
    const auto picture = static_cast<EPicture>(state.range(0));
    const auto layout = static_cast<ELayout>(state.range(1));
    const auto profile = static_cast<EProfile>(state.range(2));
    if (!Data().bReady) {
        state.SkipWithError(Data().error.c_str());
        return;
    }
    const SFiles& files = Data().files[picture][layout];
    const CPinned pinned(static_cast<uint32_t>(state.range(3)));
    STiming timing;
    std::vector<double> enumerated, profiled, enumeratedWall, profiledWall;
    for (auto _ : state) {
        bool bOk = Draw(files.enumerated, files.picture, timing);
        enumerated.push_back(timing.dProcessor);
        enumeratedWall.push_back(timing.dWall);
        bOk = bOk && Draw(files.profiled[profile], files.picture, timing);
        profiled.push_back(timing.dProcessor);
        profiledWall.push_back(timing.dWall);
        state.SetIterationTime(timing.dWall);
        if (!bOk) {
            state.SkipWithError("a draw failed");
            return;
        }
    }
    state.counters["cpus"] = pinned.Count();
    state.counters["enumerated_cpu_ms"] = Median(enumerated) * 1e3;
    state.counters["profile_cpu_ms"] = Median(profiled) * 1e3;
    state.counters["cpu_ratio"] = Median(profiled) / std::max(Median(enumerated), 1e-9);
    state.counters["wall_ratio"] = Median(profiledWall) / std::max(Median(enumeratedWall), 1e-9);
    state.counters["ratio_goal"] = 1.25;
    state.SetLabel(std::string(kPictureNames[picture]) + ", " + kLayoutNames[layout] + ", " + kProfileNames[profile]);
}

BENCHMARK(BM_ColourProfileDraw)
    ->ArgsProduct({{kRGB, kRGBA}, {kTiles, kOneTile}, {kSRGB, kCMYK}, {1, 8}})
    ->ArgNames({"rgba", "one_tile", "cmyk", "cpus"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::TakeNumberOption(argc, argv, "--colour_picture_size", 64, 16384, g_nPictureSize))
        return 2;
    return bench::RunBenchmarks(argc, argv);
}
