// Tier-1 decoding speed on real code blocks: the blocks of -n 1 -t 64,64 streams of the benchmark
// picture (bench/support/t1_picture.h), lossless and reversible at -r 4 (16-bit decoder into
// CELL_INT16) and 9/7 at -r 20 (32-bit decoder into CELL_IEEE4), with kept decoders and with the
// process-wide coder; the reversible streams through the 64-bit decoder (into CELL_INT64); the share of
// each pass type in that time; MQ decisions on a long segment; the 16-bit ScaleMagnitudes and the
// magnitude fill at each forced vector level; and, where libopenjp2 is there, that library decoding the
// same reversible streams interleaved with ours, for the ratio of the two.
//
// --t1_picture_size=N sets the picture's side (256 by default, for the smoke run; 2048 for figures).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/support/t1_picture.h"
#include "buffers/buffer_2d.h"
#include "jpc/t1/coefficient_output.h"
#include "jpc/t1/mq_coder.h"
#include "jpc/t1/t1_coder.h"
#include "jpc/t1/t1_decoder.h"
#include "tests/jpc/support/fixture_blocks.h"
#include "tests/support/cpu_features_override.h"

#ifdef QRX_HAVE_OPENJP2
#include <openjpeg.h>
#include <time.h>
#include <unistd.h>
#endif
#include <x86intrin.h>

namespace {

using namespace QRX;

uint32_t g_nPictureSize = 256;

struct SBlockSet {
    test::SFixtureBlocks stream;
    std::string bytes;
    double bits = 0;          // compressed bits of all blocks
    double coefficients = 0;  // cells of all blocks
};

struct SBenchData {
    bool bReady = false;
    std::string error;
    SBlockSet lossless, reversibleRate4, irreversible;
};

// The streams by benchmark argument, with the cell type each is decoded into.
enum EStream { kLossless, kReversibleRate4, kIrreversible };
constexpr const char* kStreamNames[] = {"lossless", "reversible -r 4", "9/7 -r 20"};

bool Load(const std::vector<uint8_t>& picture, const std::string& options, SBlockSet& set, std::string& error)
{
    if (!bench::EncodeOneBlockStream(picture, g_nPictureSize, options, set.bytes, error) ||
        !test::LoadFixtureBlocks(set.bytes, set.stream, error))
        return false;
    for (const test::SFixtureBlock& block : set.stream.m_vBlocks) {
        set.coefficients += double(block.Width()) * block.Height();
        for (const JPC::CSegment& segment : block.m_vSegments)
            set.bits += 8.0 * segment.m_nLength;
    }
    return true;
}

const SBenchData& Data()
{
    static const SBenchData data = [] {
        SBenchData made;
        std::vector<uint8_t> picture;
        made.bReady = bench::MakeBenchmarkPicture(g_nPictureSize, picture, made.error) &&
                      Load(picture, "", made.lossless, made.error) &&
                      Load(picture, "-r 4", made.reversibleRate4, made.error) &&
                      Load(picture, "-I -r 20", made.irreversible, made.error);
        return made;
    }();
    return data;
}

const SBlockSet& StreamSet(int nStream)
{
    return nStream == kLossless ? Data().lossless : (nStream == kReversibleRate4 ? Data().reversibleRate4 : Data().irreversible);
}

// The set of the run's stream argument, named in its label; null, the run skipped, without data.
const SBlockSet* LabelledSet(benchmark::State& state)
{
    if (!Data().bReady) {
        state.SkipWithError(Data().error.c_str());
        return nullptr;
    }
    state.SetLabel(kStreamNames[state.range(0)]);
    return &StreamSet(int(state.range(0)));
}

SDK::CellType StreamCellType(int nStream)
{
    return nStream == kIrreversible ? SDK::CELL_IEEE4 : SDK::CELL_INT16;
}

// Output blocks for every block of a set.
std::vector<SDK::CBuffer2D> OutputsFor(const SBlockSet& set, SDK::CellType eType)
{
    std::vector<SDK::CBuffer2D> outputs(set.stream.m_vBlocks.size());
    for (size_t i = 0; i < outputs.size(); ++i)
        outputs[i].Alloc(uint32_t(set.stream.m_vBlocks[i].Width()), uint32_t(set.stream.m_vBlocks[i].Height()), eType, 0);
    return outputs;
}

// Decodes every block of the set once.
void DecodeAll(JPC::CT1Coder& coder, const SBlockSet& set, std::vector<SDK::CBuffer2D>& outputs)
{
    const test::SFixtureBlocks& stream = set.stream;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const test::SFixtureBlock& block = stream.m_vBlocks[i];
        const test::SFixtureComponent& component = stream.m_vComponents[block.m_nComponent];
        bool bDone = coder.Decode(block.m_nBand, component.m_nRoiShift, stream.MagnitudeBitplanes(block),
                                  block.m_nZeroBitplanes, block.m_vSegments, stream.m_nLayers, outputs[i], stream.m_nStyle,
                                  stream.m_Quantisation, component.m_nDepth, block.m_nResolution, 0.0f);
        benchmark::DoNotOptimize(bDone);
    }
}

// Time per compressed bit and per coefficient of the set.
void SetRateCounters(benchmark::State& state, const SBlockSet& set)
{
    const auto iterations = static_cast<double>(state.iterations());
    const auto perUnit = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
    state.counters["per_bit"] = benchmark::Counter(set.bits * iterations, perUnit);
    state.counters["per_coefficient"] = benchmark::Counter(set.coefficients * iterations, perUnit);
}

void DecodeSet(benchmark::State& state, const SBlockSet& set, SDK::CellType eType)
{
    JPC::CT1Coder kept(true);
    JPC::CT1Coder& coder = state.range(0) ? kept : JPC::CT1Coder::GetProcessCoder();
    std::vector<SDK::CBuffer2D> outputs = OutputsFor(set, eType);
    for (auto _ : state)
        DecodeAll(coder, set, outputs);
    SetRateCounters(state, set);
    state.counters["bits_per_sample"] = set.bits / set.coefficients;
}

void BM_T1DecodeLossless(benchmark::State& state)
{
    if (!Data().bReady)
        return state.SkipWithError(Data().error.c_str());
    DecodeSet(state, Data().lossless, SDK::CELL_INT16);
}
BENCHMARK(BM_T1DecodeLossless)->ArgName("keepDecoders")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_T1DecodeReversibleRate4(benchmark::State& state)
{
    if (!Data().bReady)
        return state.SkipWithError(Data().error.c_str());
    DecodeSet(state, Data().reversibleRate4, SDK::CELL_INT16);
}
BENCHMARK(BM_T1DecodeReversibleRate4)->ArgName("keepDecoders")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_T1DecodeIrreversible(benchmark::State& state)
{
    if (!Data().bReady)
        return state.SkipWithError(Data().error.c_str());
    DecodeSet(state, Data().irreversible, SDK::CELL_IEEE4);
}
BENCHMARK(BM_T1DecodeIrreversible)->ArgName("keepDecoders")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The 64-bit decoder, which a CELL_INT64 block takes, on the reversible streams with kept decoders: the
// decoders share the passes, and this case shows that the widest one keeps pace with them.
void BM_T1Decode64Bit(benchmark::State& state)
{
    if (!Data().bReady)
        return state.SkipWithError(Data().error.c_str());
    const SBlockSet& set = state.range(0) == kLossless ? Data().lossless : Data().reversibleRate4;
    JPC::CT1Coder coder(true);
    std::vector<SDK::CBuffer2D> outputs = OutputsFor(set, SDK::CELL_INT64);
    for (auto _ : state)
        DecodeAll(coder, set, outputs);
    SetRateCounters(state, set);
    state.SetLabel(kStreamNames[state.range(0)]);
}
BENCHMARK(BM_T1Decode64Bit)->ArgName("stream")->DenseRange(kLossless, kReversibleRate4)->Unit(benchmark::kMillisecond);

// Where the time of a kept-decoder decode goes: each pass type's share of the whole, by the pass
// timing of the decoder (time stamp counter ticks, scaled to the loop's measured time); what is left
// is preparation, reconstruction and output. Timing adds two counter reads per pass.
void BM_T1PassShares(benchmark::State& state)
{
    const SBlockSet* pSet = LabelledSet(state);
    if (!pSet)
        return;
    const SBlockSet& set = *pSet;
    JPC::CT1Coder coder(true);
    std::vector<SDK::CBuffer2D> outputs = OutputsFor(set, StreamCellType(int(state.range(0))));
    DecodeAll(coder, set, outputs);  // buffers grown before the counting starts
    detail::SetT1PassTimingEnabled(true);
    const detail::ST1PassTicks before = detail::T1PassTicks();
    const uint64_t nStart = __rdtsc();
    for (auto _ : state)
        DecodeAll(coder, set, outputs);
    const double fTotal = double(__rdtsc() - nStart);
    detail::SetT1PassTimingEnabled(false);
    const detail::ST1PassTicks& after = detail::T1PassTicks();
    constexpr const char* kPassNames[] = {"cleanup_share", "significance_share", "refinement_share"};
    double fPasses = 0;
    for (int nType = 0; nType < 3; ++nType) {
        const double fShare = double(after.m_nTicks[nType] - before.m_nTicks[nType]) / fTotal;
        state.counters[kPassNames[nType]] = fShare;
        fPasses += fShare;
    }
    state.counters["rest_share"] = 1.0 - fPasses;  // preparation, reconstruction and output
}
BENCHMARK(BM_T1PassShares)->ArgName("stream")->DenseRange(kLossless, kIrreversible)->Unit(benchmark::kMillisecond);

// Decisions over the contexts in turn on a 1 MiB segment of random bytes (with no marker in it).
void BM_MQDecisions(benchmark::State& state)
{
    std::vector<uint8_t> segment(1 << 20);
    std::mt19937 random(7);
    for (size_t i = 0; i < segment.size(); ++i)
        segment[i] = static_cast<uint8_t>(i > 0 && segment[i - 1] == 0xFF ? random() & 0x7F : random());
    segment.push_back(0xFF);
    segment.push_back(0xFF);
    constexpr uint32_t kDecisions = 1 << 22;
    JPC::CMQDecoder decoder;
    for (auto _ : state) {
        decoder.ResetContexts();
        if (!decoder.InitDec(segment.data(), uint32_t(segment.size() - 2)))
            return state.SkipWithError("no memory for the input copy");
        uint32_t sum = 0;
        for (uint32_t i = 0; i < kDecisions; ++i)
            sum += decoder.Decode(1 + int(i % 17));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDecisions);
}
BENCHMARK(BM_MQDecisions)->Unit(benchmark::kMillisecond);

// Forced vector levels: 0 none, 1 SSE2 alone, then 2 SSE3, 3 SSE4.1, 4 AVX and 5 AVX2 each with the
// levels from SSE3 up.
constexpr detail::CCpuFlag QRXCpuFeatureRecord::*kLevelFlags[] = {
    nullptr, &QRXCpuFeatureRecord::m_bSSE2, &QRXCpuFeatureRecord::m_bSSE3,
    &QRXCpuFeatureRecord::m_bSSE41, &QRXCpuFeatureRecord::m_bAVX, &QRXCpuFeatureRecord::m_bAVX2};
constexpr const char* kLevelNames[] = {"scalar", "SSE2", "SSE3", "SSE4.1", "AVX", "AVX2"};

bool ForceLevel(benchmark::State& state, test::CCpuFeaturesOverride& override, int level)
{
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    override.ClearAll();
    state.SetLabel(kLevelNames[level]);
    if (level == 0)
        return true;
    if (level > 1 && !(machine.*kLevelFlags[level])) {
        state.SkipWithError("the processor lacks this level");
        return false;
    }
    // A real processor has every level below the one it tops at; detection never reports SSE2 alone.
    if (level == 1)
        override.Set(kLevelFlags[1], true);
    for (int below = 2; below <= level; ++below)
        override.Set(kLevelFlags[below], true);
    return true;
}

// A 64 x 64 block, every coefficient significant.
void BM_ScaleMagnitudes16(benchmark::State& state)
{
    test::CCpuFeaturesOverride override;
    if (!ForceLevel(state, override, int(state.range(0))))
        return;
    constexpr int32_t kSide = 64;
    std::vector<uint32_t> words(size_t(kSide + 2) * (kSide / 4 + 2), 0x2490);
    SDK::CBuffer2D magnitudes(uint32_t(4 * kSide), uint32_t(kSide / 4 + 1), SDK::CELL_INT16, 0);
    (void)magnitudes.Fill(int16_t(3));
    JPC::detail::SCoefficientPlanes<int16_t> planes;
    planes.m_pState = words.data() + kSide + 3;
    planes.m_nStateStride = kSide + 2;
    planes.m_pMagnitudes = static_cast<int16_t*>(magnitudes.GetData());
    planes.m_nMagnitudeStride = magnitudes.GetStride();
    planes.m_nWidth = planes.m_nHeight = kSide;
    for (auto _ : state) {
        JPC::detail::ScaleMagnitudes(planes, 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
}
BENCHMARK(BM_ScaleMagnitudes16)->ArgName("level")->DenseRange(0, 2);

// The magnitude buffer of a 64 x 64 block set to 3, as before every block.
void BM_MagnitudeFill(benchmark::State& state)
{
    test::CCpuFeaturesOverride override;
    if (!ForceLevel(state, override, int(state.range(0))))
        return;
    const auto eType = static_cast<SDK::CellType>(state.range(1));
    SDK::CBuffer2D magnitudes(uint32_t(4 * 64), uint32_t(64 / 4 + 1), eType, 0);
    for (auto _ : state) {
        bool bDone = eType == SDK::CELL_INT16 ? magnitudes.Fill(int16_t(3))
                                              : (eType == SDK::CELL_INT32 ? magnitudes.Fill(int32_t(3)) : magnitudes.Fill(int64_t(3)));
        benchmark::DoNotOptimize(bDone);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * magnitudes.GetStride() * 17 * QRXCellSize(eType));
}
BENCHMARK(BM_MagnitudeFill)
    ->ArgNames({"level", "cellType"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {SDK::CELL_INT16, SDK::CELL_INT32, SDK::CELL_INT64}});

#ifdef QRX_HAVE_OPENJP2
// A code stream in a private temporary file, decoded whole by libopenjp2 at one thread: with no wavelet
// level its time is almost all tier-1.
class COpenJpegStream {
public:
    explicit COpenJpegStream(const std::string& bytes)
    {
        const int fd = mkstemp(m_Path);
        if (fd < 0)
            return;
        m_bReady = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        close(fd);
    }
    ~COpenJpegStream() { unlink(m_Path); }
    COpenJpegStream(const COpenJpegStream&) = delete;
    COpenJpegStream& operator=(const COpenJpegStream&) = delete;

    bool IsReady() const { return m_bReady; }
    bool Decode() const
    {
        opj_stream_t* pStream = opj_stream_create_default_file_stream(m_Path, OPJ_TRUE);
        opj_codec_t* pCodec = opj_create_decompress(OPJ_CODEC_J2K);
        opj_dparameters_t parameters;
        opj_set_default_decoder_parameters(&parameters);
        opj_image_t* pImage = nullptr;
        const bool bDecoded = opj_setup_decoder(pCodec, &parameters) && opj_read_header(pStream, pCodec, &pImage) &&
                              opj_decode(pCodec, pStream, pImage) && opj_end_decompress(pCodec, pStream);
        opj_image_destroy(pImage);
        opj_destroy_codec(pCodec);
        opj_stream_destroy(pStream);
        return bDecoded;
    }

private:
    char m_Path[32] = "/tmp/qrx_bench_opj_XXXXXX";
    bool m_bReady = false;
};

// CPU time of the calling thread: on a shared, loaded machine the time that other processes take from
// a side counts for neither.
std::chrono::nanoseconds ThreadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Ours (kept decoders) and libopenjp2 (one thread, the calling one) on the same reversible stream in
// turn within each iteration, so that both see the same machine load: the ratio ours / libopenjp2 of
// the CPU time per bit, and the load average of the machine at the end, to judge the figures by.
void BM_T1AgainstOpenJpeg(benchmark::State& state)
{
    const SBlockSet* pSet = LabelledSet(state);
    if (!pSet)
        return;
    const SBlockSet& set = *pSet;
    const COpenJpegStream stream(set.bytes);
    if (!stream.IsReady())
        return state.SkipWithError("no temporary file");
    JPC::CT1Coder coder(true);
    std::vector<SDK::CBuffer2D> outputs = OutputsFor(set, StreamCellType(int(state.range(0))));
    std::chrono::nanoseconds ours{}, theirs{};
    for (auto _ : state) {
        const std::chrono::nanoseconds start = ThreadCpuTime();
        DecodeAll(coder, set, outputs);
        const std::chrono::nanoseconds middle = ThreadCpuTime();
        benchmark::DoNotOptimize(stream.Decode());
        ours += middle - start;
        theirs += ThreadCpuTime() - middle;
    }
    const double fBits = set.bits * static_cast<double>(state.iterations());
    const double fCoefficients = set.coefficients * static_cast<double>(state.iterations());
    state.counters["ours_per_bit_ns"] = std::chrono::duration<double, std::nano>(ours).count() / fBits;
    state.counters["libopenjp2_per_bit_ns"] = std::chrono::duration<double, std::nano>(theirs).count() / fBits;
    state.counters["libopenjp2_per_coefficient_ns"] =
        std::chrono::duration<double, std::nano>(theirs).count() / fCoefficients;
    state.counters["ours/libopenjp2"] = std::chrono::duration<double>(ours) / std::chrono::duration<double>(theirs);
    double fLoad = 0;
    if (getloadavg(&fLoad, 1) == 1)
        state.counters["load_average"] = fLoad;
}
BENCHMARK(BM_T1AgainstOpenJpeg)->ArgName("stream")->Arg(kLossless)->Arg(kReversibleRate4)->Unit(benchmark::kMillisecond);
#endif

// The library's CSV output takes its columns from the first run and stops at a run with a counter
// of its own (the pass shares, the libopenjp2 ratio). This one holds every run back until the end,
// so the columns are the counters of all runs; a run leaves the others' columns empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class CAllRunsCsvReporter : public benchmark::CSVReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override { m_vRuns.insert(m_vRuns.end(), runs.begin(), runs.end()); }
    void Finalize() override
    {
        if (!m_vRuns.empty())
            CSVReporter::ReportRuns(m_vRuns);
    }

private:
    std::vector<Run> m_vRuns;
};
#pragma GCC diagnostic pop

bool HasArgumentStarting(const std::vector<char*>& arguments, const char* pStart)
{
    return std::any_of(arguments.begin(), arguments.end(),
                       [pStart](const char* p) { return std::strncmp(p, pStart, std::strlen(pStart)) == 0; });
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        constexpr const char* kOption = "--t1_picture_size=";
        if (std::strncmp(argv[i], kOption, std::strlen(kOption)) == 0)
            g_nPictureSize = static_cast<uint32_t>(std::max(64L, std::strtol(argv[i] + std::strlen(kOption), nullptr, 10)));
        else
            arguments.push_back(argv[i]);
    }
    // Read before the library takes its flags out of the arguments. The file reporter is only given
    // with an output file: the library refuses one without.
    CAllRunsCsvReporter csvDisplay, csvFile;
    const bool bCsvDisplay = HasArgumentStarting(arguments, "--benchmark_format=csv");
    const bool bCsvFile =
        HasArgumentStarting(arguments, "--benchmark_out_format=csv") && HasArgumentStarting(arguments, "--benchmark_out=");
    // As at library start-up: rows aligned for the widest vectors the processor has.
    SDK::CBuffer2D::InitAlignment();
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks(bCsvDisplay ? &csvDisplay : nullptr, bCsvFile ? &csvFile : nullptr);
    benchmark::Shutdown();
    return 0;
}
