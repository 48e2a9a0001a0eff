// Sub-band coding on block-sized inputs (64 × 64 and 256 × 256 samples):
//   - unpack_data16 / unpack_data32 per encoding, into the caller's buffer: output MB/s and the
//     allocations per call (none are expected for encodings 1, 3, 4, 5 and 6; the Huffman readers
//     allocate their decode tables and the Huffman-coded split encodings a copy of their records);
//   - pack_data16 (Huffman off and on) and pack_data32 per scheme 0 to 7, on mostly-zero,
//     Laplacian-like and random coefficients: input MB/s and the encoding chosen;
//   - the range coder on random and on compressible bytes, with the packers' early stop (random
//     input stops once the output reaches the input length, so it packs much faster) and without.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/memory_manager.h"
#include "tests/support/counting_allocator.h"
#include "tests/vav/coding/difference_encoder.h"
#include "vav/coding/block_pack.h"
#include "vav/coding/block_unpack.h"
#include "vav/coding/range_encoder.h"

namespace {

// Benchmarks are registered during static initialisation through g_bRegistered, which also pins
// the memory manager to the C allocator before any benchmark runs. Each unpack benchmark first
// builds its input from a recipe. Generate makes samples of one kind, then Pack16 or Pack32 packs
// them with the recipe's setting; for encoding 4, Differences builds the input instead. If the
// first packed byte does not equal the recipe's encoding, the run is skipped. Pack benchmarks time
// the packers directly, and range-coder benchmarks feed the raw bytes of 16-bit samples to
// range_encode_bytes.
enum EKind : int {
    kMostlyZero,
    kLaplacian,
    kRandom,
    kNonZeroSmall,   // 1 to 3 in magnitude, never zero
    kSparseWide,     // one sample in sixteen, full-range
    kRunsWide,       // runs of 4 to 12 equal full-range values between single ones
    kRunsSmall,      // the same with values 0 to 6
    kZero,
    kKinds
};

const char* const kKindNames[kKinds] = {"mostly_zero", "laplacian", "random",    "nonzero_small",
                                        "sparse_wide", "runs_wide", "runs_small", "zero"};

std::vector<int32_t> Generate(EKind eKind, size_t nCount, bool b16)
{
    // The seed mixes kind and count, so each size gets its own repeatable samples; for example,
    // kLaplacian with 4096 samples seeds 1 × 1000 + 4096 = 5096.
    std::mt19937 random(static_cast<uint32_t>(eKind * 1000 + nCount));
    // The mean magnitude is 4 before the cast truncates it toward zero; laplacian then gives the
    // magnitude a random sign.
    std::exponential_distribution<double> magnitude(1.0 / 4.0);
    auto laplacian = [&] {
        const auto v = static_cast<int32_t>(magnitude(random));
        return (random() & 1) ? v : -v;
    };
    auto wide = [&] {
        // For 16-bit inputs, a 32-bit draw is cut to int16, so the values cover the whole int16
        // range; for 32-bit inputs they cover the whole int32 range.
        return b16 ? static_cast<int32_t>(static_cast<int16_t>(random())) : static_cast<int32_t>(random());
    };
    std::vector<int32_t> samples;
    samples.reserve(nCount);
    // A run can overshoot nCount by up to 11 samples, which the resize below trims.
    while (samples.size() < nCount) {
        switch (eKind) {
        case kMostlyZero:
            samples.push_back(random() % 10 == 0 ? laplacian() : 0);
            break;
        case kLaplacian:
            samples.push_back(laplacian());
            break;
        case kRandom:
            samples.push_back(wide());
            break;
        case kNonZeroSmall:
            samples.push_back(static_cast<int32_t>(1 + random() % 3) * ((random() & 1) ? 1 : -1));
            break;
        case kSparseWide:
            // Shifting a 32-bit draw right by 2 keeps the value between 0 and 2^30 - 1, so it is
            // never negative.
            samples.push_back(random() % 16 == 0 ? static_cast<int32_t>(random() >> 2) : 0);
            break;
        case kRunsWide:
        case kRunsSmall: {
            // Half the time this is a run of 4 + (0..8), that is 4 to 12 equal values; otherwise
            // it is a single value.
            const size_t nRun = random() % 2 ? 4 + random() % 9 : 1;
            const int32_t v =
                eKind == kRunsWide ? static_cast<int32_t>(random() >> 2) : static_cast<int32_t>(random() % 7);
            samples.insert(samples.end(), nRun, v);
            break;
        }
        default:
            samples.push_back(0);
        }
    }
    samples.resize(nCount);
    return samples;
}

std::vector<uint8_t> Pack16(const std::vector<int32_t>& values, bool bHuffman)
{
    std::vector<int16_t> samples(values.begin(), values.end());
    uint8_t* pPacked = nullptr;
    uint32_t nPacked = 0;
    // Sizes are given in bytes (two per sample). On a nonzero result the empty vector comes back,
    // which UnpackBenchmark reports as encoding 0.
    if (pack_data16(&pPacked, &nPacked, samples.data(), static_cast<uint32_t>(samples.size() * 2), 2, bHuffman) != 0)
        return {};
    std::vector<uint8_t> packed(pPacked, pPacked + nPacked);
    // The packer's buffer is copied out and then freed with the runtime's own free.
    QRXMemFree(pPacked);
    return packed;
}

std::vector<uint8_t> Pack32(const std::vector<int32_t>& samples, uint32_t nScheme)
{
    uint8_t* pPacked = nullptr;
    uint32_t nPacked = 0;
    if (pack_data32(&pPacked, &nPacked, samples.data(), static_cast<uint32_t>(samples.size() * 4), 4, nScheme) != 0)
        return {};
    std::vector<uint8_t> packed(pPacked, pPacked + nPacked);
    QRXMemFree(pPacked);
    return packed;
}

// A smooth 16-bit signal for encoding 4, whose steps fit a signed byte.
std::vector<uint8_t> Differences(size_t nCount)
{
    std::mt19937 random(4);
    std::vector<uint16_t> values(nCount);
    uint16_t v = 1000;
    for (auto& value : values) {
        v = static_cast<uint16_t>(v + static_cast<int>(random() % 9) - 4);
        value = v;
    }
    // An empty vector (no encoding) makes the unpack benchmark skip.
    return QRX::test::EncodeDifferences(1000, values).value_or(std::vector<uint8_t>{});
}

// How each encoding is made: the input kind and the packer setting (Huffman flag or scheme).
struct SRecipe {
    uint8_t nEncoding;
    EKind eKind;
    // For 16-bit recipes any nonzero value turns Huffman on; for 32-bit recipes it is the scheme
    // passed to pack_data32.
    uint32_t nSetting;
};

// For encoding 4 the kind and setting do not shape the input, since Differences builds it.
const SRecipe kRecipes16[] = {
    {1, kRandom, 0}, {2, kLaplacian, 1}, {3, kNonZeroSmall, 0}, {4, kZero, 0}, {5, kZero, 1}, {6, kMostlyZero, 0},
};

const SRecipe kRecipes32[] = {
    {1, kRandom, 0},         {2, kLaplacian, 1},      {3, kNonZeroSmall, 9},  {4, kZero, 0},
    {5, kZero, 0},           {6, kMostlyZero, 0},     {8, kLaplacian, 2},     {9, kLaplacian, 3},
    {10, kSparseWide, 5},    {11, kMostlyZero, 4},    {12, kMostlyZero, 5},   {13, kRunsWide, 7},
    {14, kRunsSmall, 6},     {15, kRunsSmall, 7},
};

void UnpackBenchmark(benchmark::State& state, bool b32, SRecipe recipe)
{
    const size_t nSide = static_cast<size_t>(state.range(0));
    const size_t nCount = nSide * nSide;
    const std::vector<int32_t> samples = Generate(recipe.eKind, nCount, !b32);
    std::vector<uint8_t> packed;
    // For 32-bit output, twice as many 16-bit values are encoded, so that the decoded bytes fill
    // nOutput = nCount × 4.
    if (recipe.nEncoding == 4)
        packed = Differences(b32 ? 2 * nCount : nCount);
    else
        packed = b32 ? Pack32(samples, recipe.nSetting) : Pack16(samples, recipe.nSetting != 0);
    if (packed.empty() || packed[0] != recipe.nEncoding) {
        state.SkipWithError(("the input packed as encoding " + std::to_string(packed.empty() ? 0 : packed[0])).c_str());
        return;
    }

    // Output size in bytes; for example, 64 × 64 samples at 32 bits give 16384.
    const auto nOutput = static_cast<uint32_t>(nCount * (b32 ? 4 : 2));
    std::vector<int32_t> output(nCount);
    const auto nPacked = static_cast<uint32_t>(packed.size());
    uint64_t nAllocations = 0;
    for (auto _ : state) {
        void* pOut = output.data();
        // Only this thread's allocator calls are counted, and only around the unpack call itself.
        const uint64_t nBefore = QRX::test::ThreadAllocations().nCalls;
        const int32_t nResult = b32 ? unpack_data32(&pOut, packed.data(), nOutput, nPacked, 1)
                                    : unpack_data16(&pOut, packed.data(), nOutput, nPacked, 1);
        nAllocations += QRX::test::ThreadAllocations().nCalls - nBefore;
        if (nResult != 0) {
            state.SkipWithError("unpacking failed");
            break;
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nOutput);
    // kAvgIterations divides the total by the iteration count, giving allocations per call.
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(nAllocations), benchmark::Counter::kAvgIterations);
    state.counters["packed_bytes"] = static_cast<double>(nPacked);
}

void PackBenchmark(benchmark::State& state, bool b32, uint32_t nSetting, EKind eKind)
{
    const size_t nSide = static_cast<size_t>(state.range(0));
    const std::vector<int32_t> samples32 = Generate(eKind, nSide * nSide, !b32);
    // The 16-bit copy is made for both widths but is read only when b32 is false.
    const std::vector<int16_t> samples16(samples32.begin(), samples32.end());
    const auto nInput = static_cast<uint32_t>(nSide * nSide * (b32 ? 4 : 2));
    uint8_t nEncoding = 0;
    uint32_t nPacked = 0;
    for (auto _ : state) {
        uint8_t* pPacked = nullptr;
        const int32_t nResult = b32 ? pack_data32(&pPacked, &nPacked, samples32.data(), nInput, 4, nSetting)
                                    : pack_data16(&pPacked, &nPacked, samples16.data(), nInput, 2, nSetting != 0);
        if (nResult != 0) {
            state.SkipWithError("packing failed");
            break;
        }
        // Every iteration packs the same input, so the last encoding byte stands for all of them.
        nEncoding = pPacked[0];
        QRXMemFree(pPacked);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nInput);
    state.counters["encoding"] = nEncoding;
    state.counters["packed_bytes"] = nPacked;
}

// Bytes of random or Laplacian-like samples through the range coder, stopping where the packers
// stop (at the input length) or coding everything.
void RangeCoderBenchmark(benchmark::State& state, EKind eKind, bool bEarlyStop)
{
    // The range argument is the side, so a side of 64 gives 8192 bytes from 4096 16-bit samples.
    const size_t nLength = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(0)) * 2;
    const std::vector<int32_t> samples = Generate(eKind, nLength / 2, true);
    const std::vector<int16_t> samples16(samples.begin(), samples.end());
    const auto* pBytes = reinterpret_cast<const uint8_t*>(samples16.data());
    // RangeCodedCapacity sizes the buffer so that a complete run, without the early stop, has
    // room.
    std::vector<uint8_t> output(QRX::detail::RangeCodedCapacity(nLength));
    const auto nInput = static_cast<uint32_t>(nLength);
    uint32_t nCoded = 0;
    for (auto _ : state) {
        // UINT32_MAX as the limit means no early stop; the return value is kept as the coded
        // length.
        nCoded = QRX::detail::range_encode_bytes(output.data(), pBytes, nInput, bEarlyStop ? nInput : UINT32_MAX);
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nInput);
    state.counters["coded_bytes"] = nCoded;
}

// Benchmark names carry the encoding, Huffman flag, scheme or kind, so each registration reads
// apart in the results.
bool RegisterAll()
{
    // Every count comes from the C allocator, whatever the environment would choose.
    QRXUseMallocMemoryManager();

    for (const SRecipe& recipe : kRecipes16)
        benchmark::RegisterBenchmark(("unpack_data16/encoding" + std::to_string(recipe.nEncoding)).c_str(),
                                     UnpackBenchmark, false, recipe)
            ->Arg(64)
            ->Arg(256);
    for (const SRecipe& recipe : kRecipes32)
        benchmark::RegisterBenchmark(("unpack_data32/encoding" + std::to_string(recipe.nEncoding)).c_str(),
                                     UnpackBenchmark, true, recipe)
            ->Arg(64)
            ->Arg(256);
    // Packing is measured only on these three kinds, each with both Huffman settings and with
    // every scheme from 0 to 7.
    for (EKind eKind : {kMostlyZero, kLaplacian, kRandom}) {
        for (uint32_t bHuffman : {0u, 1u})
            benchmark::RegisterBenchmark(
                ("pack_data16/huffman" + std::to_string(bHuffman) + "/" + kKindNames[eKind]).c_str(),
                PackBenchmark, false, bHuffman, eKind)
                ->Arg(64)
                ->Arg(256);
        for (uint32_t nScheme = 0; nScheme <= 7; ++nScheme)
            benchmark::RegisterBenchmark(
                ("pack_data32/scheme" + std::to_string(nScheme) + "/" + kKindNames[eKind]).c_str(), PackBenchmark,
                true, nScheme, eKind)
                ->Arg(64)
                ->Arg(256);
    }
    // Each kind is run both with the stop at the input length and coded in full, to show what the
    // early stop saves.
    for (EKind eKind : {kRandom, kLaplacian, kMostlyZero})
        for (bool bEarlyStop : {true, false})
            benchmark::RegisterBenchmark((std::string("range_coder/") + kKindNames[eKind] +
                                          (bEarlyStop ? "/early_stop" : "/complete"))
                                             .c_str(),
                                         RangeCoderBenchmark, eKind, bEarlyStop)
                ->Arg(64)
                ->Arg(256);
    return true;
}

// Initialising this global runs RegisterAll before main, so the benchmarks exist when the runner
// starts.
const bool g_bRegistered = RegisterAll();

}  // namespace
