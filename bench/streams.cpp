// Bytes per second of the decoders' typical stream traffic: 32-bit big-endian reads and single bits,
// through a memory stream and through a buffered file stream, as a baseline for the format readers.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/buffered_stream.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"

namespace {

constexpr uint32_t kBytes = 1 << 20;

// A 1 MiB file of pseudo-random bytes in a private directory, removed at exit.
class BenchFile {
public:
    BenchFile()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable string;
        // on failure m_sDirectory stays empty and the destructor removes nothing.
        std::string pattern = (std::filesystem::temp_directory_path() / "qrx_bench_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        m_sDirectory = pattern;
        std::vector<char> bytes(kBytes);
        // Linear congruential sequence with a fixed seed, so every run writes the same bytes; only
        // the top byte of each state is kept, since the low bits of such a generator repeat on
        // short periods.
        uint32_t state = 12345;
        for (char& c : bytes) {
            state = state * 1103515245 + 12345;
            c = static_cast<char>(state >> 24);
        }
        // The temporary ofstream is closed at the end of this statement, so the file is complete
        // before any stream opens it.
        std::ofstream(Path(), std::ios::binary).write(bytes.data(), kBytes);
    }
    ~BenchFile()
    {
        std::error_code error;
        if (!m_sDirectory.empty())
            std::filesystem::remove_all(m_sDirectory, error);
    }
    std::string Path() const { return m_sDirectory + "/data"; }

private:
    std::string m_sDirectory;
};

// A function-local static, built on the first BufferedFile case and shared by all later ones, then
// removed at program exit.
const BenchFile& File()
{
    static const BenchFile file;
    return file;
}

enum class Medium { Memory, BufferedFile };

// A stream over kBytes bytes, read from 0 or written from 0 without growing.
std::unique_ptr<QRX::CIOStream> OpenStream(Medium medium, bool bWrite)
{
    if (medium == Medium::Memory) {
        auto stream = std::make_unique<QRX::CMemoryIOStream>();
        void* pBlock = QRXMemAlloc(kBytes, true);
        // On failure nullptr is returned, and the caller skips the benchmark.
        if (stream->OpenBuffer(pBlock, kBytes, true, bWrite, u"MEMORY").Failed())
            return nullptr;
        return stream;
    }
    auto stream = std::make_unique<QRX::CBufferedIOStream>(4096);
    if (stream->Open(QRX::CWideText(File().Path().c_str()), bWrite).Failed())
        return nullptr;
    return stream;
}

void ReadUInt32(benchmark::State& state, Medium medium)
{
    std::unique_ptr<QRX::CIOStream> stream = OpenStream(medium, false);
    if (!stream) {
        state.SkipWithError("cannot open the stream");
        return;
    }
    for (auto _ : state) {
        (void)stream->Seek(0, 0);
        uint32_t nSum = 0;
        uint32_t nValue = 0;
        // kBytes / 4 = 262144 reads of four bytes cover the whole 1 MiB.
        for (uint32_t i = 0; i < kBytes / 4; ++i) {
            (void)stream->ReadMSB(nValue);
            nSum += nValue;
        }
        // The sum keeps the reads from being optimised away.
        benchmark::DoNotOptimize(nSum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void ReadBits(benchmark::State& state, Medium medium)
{
    std::unique_ptr<QRX::CIOStream> stream = OpenStream(medium, false);
    if (!stream) {
        state.SkipWithError("cannot open the stream");
        return;
    }
    constexpr uint32_t kBits = 8 * 64 * 1024;  // stops short of the end whatever the 0xFF count
    for (auto _ : state) {
        (void)stream->Seek(0, 0);
        (void)stream->ResetBits();
        uint32_t nOnes = 0;
        bool bBit = false;
        for (uint32_t i = 0; i < kBits; ++i) {
            (void)stream->ReadBit(bBit);
            // The bool adds 0 or 1.
            nOnes += bBit;
        }
        benchmark::DoNotOptimize(nOnes);
    }
    // kBits / 8 = 65536 bytes, a sixteenth of the buffer, per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * kBits / 8);
}

void WriteBits(benchmark::State& state, Medium medium)
{
    std::unique_ptr<QRX::CIOStream> stream = OpenStream(medium, true);
    if (!stream) {
        state.SkipWithError("cannot open the stream");
        return;
    }
    constexpr uint32_t kBits = 8 * 64 * 1024;
    for (auto _ : state) {
        (void)stream->Seek(0, 0);
        (void)stream->ResetBits();
        uint32_t nPattern = 0x9E3779B9;
        // Rotating left by one each bit sends the constant's bits out in a fixed order that
        // repeats every 32 bits.
        for (uint32_t i = 0; i < kBits; ++i) {
            nPattern = (nPattern << 1) | (nPattern >> 31);
            (void)stream->WriteBit((nPattern & 1) != 0);
        }
        (void)stream->FlushBits();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBits / 8);
}

// Each capture registers a name such as ReadUInt32/Memory and passes the Medium as the extra
// argument.
BENCHMARK_CAPTURE(ReadUInt32, Memory, Medium::Memory);
BENCHMARK_CAPTURE(ReadUInt32, BufferedFile, Medium::BufferedFile);
BENCHMARK_CAPTURE(ReadBits, Memory, Medium::Memory);
BENCHMARK_CAPTURE(ReadBits, BufferedFile, Medium::BufferedFile);
BENCHMARK_CAPTURE(WriteBits, Memory, Medium::Memory);
BENCHMARK_CAPTURE(WriteBits, BufferedFile, Medium::BufferedFile);

}  // namespace
