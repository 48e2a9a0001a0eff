// Writes the seeds of the packed sub-band fuzz target (fuzz/corpus/vav_unpack_fuzzer/) when
// QRX_WRITE_VAV_UNPACK_SEEDS names a directory; otherwise the test is skipped. Each seed is the
// target's mode byte, the output length (32 bits, least significant first) and a packed sub-band:
// packer outputs of every encoding and scheme, and the worked examples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/vav/coding/difference_encoder.h"
#include "vav/coding/block_pack.h"

namespace {

constexpr uint8_t kUnpack32 = 1;
constexpr uint8_t kWideField = 2;
constexpr uint8_t kRepackWithHuffman = 8;

// The seed is the mode byte, then the output length least significant byte first, then the packed
// bytes. Example: a length of 400 is written as 90 01 00 00. The ASSERT leaves only this helper on
// failure, but the failure is still recorded on the test.
void WriteSeed(const std::string& directory, const std::string& name, uint8_t nMode, uint32_t nOutputLength,
               const std::vector<uint8_t>& packed)
{
    std::ofstream out(directory + "/" + name, std::ios::binary);
    std::vector<uint8_t> bytes{nMode};
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<uint8_t>(nOutputLength >> shift));
    bytes.insert(bytes.end(), packed.begin(), packed.end());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << name;
}

// Copies the packer's buffer and frees it with QRXMemFree, so each packer output is released once
// after it is copied.
std::vector<uint8_t> Take(uint8_t* pPacked, uint32_t nLength)
{
    std::vector<uint8_t> packed(pPacked, pPacked + nLength);
    QRXMemFree(pPacked);
    return packed;
}

// Small blocks with zero runs, runs of equal values, small and large values.
std::vector<int32_t> MixedSamples(uint32_t nSeed)
{
    std::vector<int32_t> samples;
    uint32_t x = nSeed;
    // A fixed linear congruential step, so each nSeed gives the same samples on every run. Only
    // the upper bits are used, through the shift by 16.
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    // Stops once there are at least 96 samples; the last run may go past that. Zero runs are 3 to
    // 22 long, and equal-value runs are 4 to 9 copies of a value from -4 to 4. Other samples are 0
    // to 255, or up to 2^28 - 1, less 2^20 when r % 3 is 0.
    while (samples.size() < 96) {
        const uint32_t r = next() >> 16;
        if (r % 4 == 0)
            samples.insert(samples.end(), 3 + r % 20, 0);
        else if (r % 4 == 1)
            samples.insert(samples.end(), 4 + r % 6, static_cast<int32_t>(r % 9) - 4);
        else
            samples.push_back(static_cast<int32_t>(next() >> (r % 2 ? 24 : 4)) - (r % 3 == 0 ? 1 << 20 : 0));
    }
    return samples;
}

TEST(VavUnpackFuzzSeeds, WriteWhenAsked)
{
    const char* pDirectory = std::getenv("QRX_WRITE_VAV_UNPACK_SEEDS");
    if (!pDirectory)
        GTEST_SKIP() << "set QRX_WRITE_VAV_UNPACK_SEEDS to a directory to write the seeds";
    const std::string directory(pDirectory);

    for (uint32_t nSeed = 1; nSeed <= 3; ++nSeed) {
        const std::vector<int32_t> samples32 = MixedSamples(nSeed);
        // Each sample is converted to int16_t, so the large values do not survive unchanged in the
        // 16-bit set.
        std::vector<int16_t> samples16(samples32.begin(), samples32.end());
        const auto nBytes16 = static_cast<uint32_t>(samples16.size() * 2);
        const auto nBytes32 = static_cast<uint32_t>(samples32.size() * 4);
        for (bool bHuffman : {false, true}) {
            uint8_t* pPacked = nullptr;
            uint32_t nPacked = 0;
            ASSERT_EQ(pack_data16(&pPacked, &nPacked, samples16.data(), nBytes16, 2, bHuffman), 0);
            // The first packed byte is recorded in the name, so seeds of each code the packer
            // chose can be told apart.
            const uint8_t nCode = pPacked[0];
            const std::string name = "pack16_" + std::to_string(nSeed) + "_huffman" + std::to_string(bHuffman) +
                                     "_code" + std::to_string(nCode);
            WriteSeed(directory, name, bHuffman ? kRepackWithHuffman : 0, nBytes16, Take(pPacked, nPacked));
        }
        for (uint32_t nScheme = 0; nScheme <= 8; ++nScheme) {
            uint8_t* pPacked = nullptr;
            uint32_t nPacked = 0;
            ASSERT_EQ(pack_data32(&pPacked, &nPacked, samples32.data(), nBytes32, 4, nScheme), 0);
            const uint8_t nCode = pPacked[0];
            const std::string name = "pack32_" + std::to_string(nSeed) + "_scheme" + std::to_string(nScheme) +
                                     "_code" + std::to_string(nCode);
            // The scheme sits in bits 3 and up next to kUnpack32. Example: scheme 6 gives 1 | 48 =
            // 49.
            WriteSeed(directory, name, static_cast<uint8_t>(kUnpack32 | (nScheme << 3)), nBytes32,
                      Take(pPacked, nPacked));
        }
    }

    // Runs of small values, where the Huffman form of the value-run split wins.
    std::vector<int32_t> smallRuns;
    // Runs of 2 to 4 copies of 0 to 3, until at least 300 samples exist.
    for (int32_t i = 0; smallRuns.size() < 300; ++i)
        smallRuns.insert(smallRuns.end(), 2 + i % 3, i % 4);
    uint8_t* pRuns = nullptr;
    uint32_t nRuns = 0;
    ASSERT_EQ(pack_data32(&pRuns, &nRuns, smallRuns.data(), static_cast<uint32_t>(smallRuns.size() * 4), 4, 6), 0);
    const uint8_t nRunsCode = pRuns[0];
    WriteSeed(directory, "pack32_small_runs_scheme6_code" + std::to_string(nRunsCode), kUnpack32 | (6 << 3),
              static_cast<uint32_t>(smallRuns.size() * 4), Take(pRuns, nRuns));

    // Range-coded bytes and differences, and the worked examples.
    std::vector<int16_t> ramp(200);
    // Repeats 1, 2, 3. The 200 samples make the 400 bytes passed as both the input and the output
    // length.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<int16_t>(1 + i % 3);
    uint8_t* pPacked = nullptr;
    uint32_t nPacked = 0;
    ASSERT_EQ(pack_data16(&pPacked, &nPacked, ramp.data(), 400, 2, false), 0);
    // The seed is only named range_bytes if the packer really chose code 3.
    ASSERT_EQ(pPacked[0], 3);
    WriteSeed(directory, "range_bytes", 0, 400, Take(pPacked, nPacked));
    WriteSeed(directory, "differences", 0, 4, *QRX::test::EncodeDifferences(0x1234, {0x1235, 0x1234}));
    WriteSeed(directory, "differences32", kUnpack32, 6,
              *QRX::test::EncodeDifferences(0xFFFE, {0xFFFF, 0x0000, 0x0001}));
    // These seeds are written byte by byte, and their first byte stands where the packer's code
    // byte does. Their output lengths are given directly.
    WriteSeed(directory, "zero_run_words", 0, 20,
              {6, 0x05, 0x00, 0x03, 0x80, 0x05, 0x40, 0xFF, 0x3F, 0xFF, 0xFF});
    WriteSeed(directory, "zero_run_to_end", 0, 12, {6, 0x01, 0x00, 0x00, 0x80});
    WriteSeed(directory, "value_runs", kUnpack32, 20,
              {13, 12, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0x40, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
    WriteSeed(directory, "wide_field_raw", kWideField, 4, {1, 0, 0xDE, 0xAD, 0xBE, 0xEF});
    WriteSeed(directory, "raw32", kUnpack32, 8, {1, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80});
    // Combines both flags in one mode byte, 1 | 2 = 3.
    WriteSeed(directory, "all_zero", kUnpack32 | kWideField, 64, {5, 0});
}

}  // namespace
