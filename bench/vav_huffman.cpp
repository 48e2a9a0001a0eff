// Huffman readers of VAV blocks on block-sized inputs, with codes of at most 8 bits (one fast-table
// lookup per symbol; 16 bits for the 16-bit-unit stream) against longer codes (the walk continues
// down the tree). Reports output bytes per second and the mean code length.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vav/coding/huffman_coder.h"

namespace {

// The values match the benchmark's second argument, which Codes casts straight to this type, so 0
// and 1 must not change.
enum class ECodes { kShort = 0, kLong = 1 };

// Two-sided geometric values: few distinct ones for short codes (at most 8 symbols give codes of
// at most 7 bits), a wide spread for long codes.
std::vector<uint32_t> Magnitudes(size_t n, ECodes eCodes, uint32_t nMax)
{
    // A fixed seed makes every run pack the same stream, so code_bits and the rates stay
    // comparable between runs.
    std::mt19937 random(42);
    // The mean magnitude is (1-p)/p: 1 for short codes and 249 for long ones. With the 0xFF cap of
    // the 8-bit reader, roughly a third of the long-code values clip to 255.
    std::geometric_distribution<uint32_t> magnitude(eCodes == ECodes::kShort ? 0.5 : 0.004);
    std::vector<uint32_t> values(n);
    for (uint32_t& v : values) {
        // Modulo 8 keeps short-code values within 0..7, so there are at most eight distinct
        // symbols.
        v = eCodes == ECodes::kShort ? magnitude(random) % 8 : std::min(magnitude(random), nMax);
    }
    return values;
}

template <typename TSample, typename TPack, typename TUnpack>
void RunReader(benchmark::State& state, const std::vector<uint32_t>& values, TPack pack, TUnpack unpack)
{
    const size_t nSamples = values.size();
    // Sixteen bytes per sample plus 64 of slack; the packers here take no capacity, so the stream
    // must fit in this.
    std::vector<uint8_t> stream(4 * 4 * nSamples + 64);
    // Packing happens once, outside the loop, so only the reader is timed.
    const uint32_t nStreamBytes = pack(stream.data(), values);
    std::vector<TSample> output(nSamples);
    for (auto _ : state) {
        const int32_t nCode = unpack(stream.data(), nStreamBytes, output.data());
        benchmark::DoNotOptimize(nCode);
        // This forces the decoded output to be written, so its stores are not dropped.
        benchmark::ClobberMemory();
        if (nCode != 0) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    // The rate counts output bytes: samples times the sample type's size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nSamples * sizeof(TSample)));
    // Mean bits per sample; for example, a 64 x 64 block (4096 samples) packed into 2048 bytes
    // gives 4.
    state.counters["code_bits"] = 8.0 * nStreamBytes / static_cast<double>(nSamples);
}

size_t Samples(const benchmark::State& state)
{
    // The sample count is the square of the block side, so 64 gives 4096 and 256 gives 65536.
    return static_cast<size_t>(state.range(0) * state.range(0));
}

ECodes Codes(const benchmark::State& state)
{
    return static_cast<ECodes>(state.range(1));
}

// 16-bit zero-run words (values and negatives), pack_huffman.
void BM_UnpackHuffman(benchmark::State& state)
{
    std::vector<uint32_t> words = Magnitudes(Samples(state), Codes(state), 0x3FFF);
    // Each non-zero word at an even index gets 0x4000 set; the 0x3FFF cap keeps the magnitude
    // clear of that bit.
    for (size_t i = 0; i < words.size(); i += 2) words[i] |= words[i] != 0 ? 0x4000 : 0;
    RunReader<int16_t>(
        state, words,
        [](uint8_t* pOut, const std::vector<uint32_t>& v) {
            const std::vector<uint16_t> w(v.begin(), v.end());
            // Packer and reader are both given the length in bytes, two per 16-bit word.
            return pack_huffman(pOut, w.data(), static_cast<uint32_t>(2 * w.size()));
        },
        [n = words.size()](const uint8_t* pStream, uint32_t nBytes, int16_t* pOut) {
            return unpack_huffman(pStream, nBytes, pOut, static_cast<uint32_t>(2 * n));
        });
}

void BM_UnpackHuffman8to8(benchmark::State& state)
{
    const std::vector<uint32_t> values = Magnitudes(Samples(state), Codes(state), 0xFF);
    RunReader<uint8_t>(
        state, values,
        [](uint8_t* pOut, const std::vector<uint32_t>& v) {
            const std::vector<uint8_t> b(v.begin(), v.end());
            // Narrowing to bytes loses nothing, since the cap of 0xFF and the short codes' 0..7
            // both fit.
            return pack_huffman8to8(pOut, b.data(), static_cast<uint32_t>(b.size()));
        },
        [n = values.size()](const uint8_t* pStream, uint32_t nBytes, uint8_t* pOut) {
            return unpack_huffman8to8(pStream, nBytes, pOut, static_cast<uint32_t>(n));
        });
}

std::vector<uint32_t> Words32(const benchmark::State& state)
{
    std::vector<uint32_t> words = Magnitudes(Samples(state), Codes(state), 0x3FFFFFFF);
    // This is the same flagging as the 16-bit words, with bit 0x40000000 above a magnitude capped
    // at 0x3FFFFFFF.
    for (size_t i = 0; i < words.size(); i += 2) words[i] |= words[i] != 0 ? 0x40000000u : 0;
    return words;
}

void BM_UnpackHuffman8to32(benchmark::State& state)
{
    const std::vector<uint32_t> words = Words32(state);
    RunReader<int32_t>(
        state, words,
        [](uint8_t* pOut, const std::vector<uint32_t>& w) {
            return pack_huffman32to8(pOut, w.data(), static_cast<uint32_t>(2 * w.size()));
        },
        [n = words.size()](const uint8_t* pStream, uint32_t nBytes, int32_t* pOut) {
            return unpack_huffman8to32(pStream, nBytes, pOut, static_cast<uint32_t>(4 * n));
        });
}

void BM_UnpackHuffman16(benchmark::State& state)
{
    const std::vector<uint32_t> words = Words32(state);
    RunReader<int32_t>(
        state, words,
        [](uint8_t* pOut, const std::vector<uint32_t>& w) {
            // The packer writes 16-bit units; it returns a unit count, and two bytes per unit are
            // then copied into the byte stream RunReader holds.
            std::vector<uint16_t> units(4 * w.size() + 16);
            const uint32_t nUnits = pack_huffman16(units.data(), w.data(), static_cast<uint32_t>(2 * w.size()));
            std::copy_n(reinterpret_cast<const uint8_t*>(units.data()), 2 * nUnits, pOut);
            return 2 * nUnits;
        },
        [n = words.size()](const uint8_t* pStream, uint32_t nBytes, int32_t* pOut) {
            // Halving the byte count turns it back into the 16-bit unit count that the packer
            // returned.
            return unpack_huffman16(pStream, nBytes / 2, pOut, static_cast<uint32_t>(2 * n));
        });
}

// Block side (64 or 256 samples) and the code kind (0 short, 1 long).
void BlockArguments(benchmark::internal::Benchmark* pBenchmark)
{
    pBenchmark->ArgNames({"side", "long_codes"});
    // Each benchmark gets four cases: sides 64 and 256, each with short and long codes.
    for (int64_t nSide : {64, 256}) {
        for (int64_t nCodes : {0, 1}) {
            pBenchmark->Args({nSide, nCodes});
        }
    }
}

BENCHMARK(BM_UnpackHuffman)->Apply(BlockArguments);
BENCHMARK(BM_UnpackHuffman8to8)->Apply(BlockArguments);
BENCHMARK(BM_UnpackHuffman8to32)->Apply(BlockArguments);
BENCHMARK(BM_UnpackHuffman16)->Apply(BlockArguments);

}  // namespace
