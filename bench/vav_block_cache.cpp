// The VAV block cache of one open file: RequestBlock/ReleaseBlock and AcquireBlock of resident blocks
// on 1, 2 and 4 threads (lookups of present blocks take only shared bucket locks, so the rate per
// thread should hold as threads are added on a machine with that many cores), and GetBlockLocation
// with offset-cache hits against misses (the table entries read from the file each time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/memory_stream.h"
#include "vav/file/vav_file.h"

namespace {

constexpr uint32_t kBlocks = 1024;

// A file of kBlocks small blocks whose 8-byte table stays in the stream.
class CBenchFile : public QRX::VAV::CFile {
public:
    CBenchFile()
    {
        std::vector<uint64_t> offsets{0};
        for (uint32_t k = 0; k < kBlocks; ++k)
            offsets.push_back(offsets.back() + 64);
        for (uint64_t nOffset : offsets)
            for (int n = 0; n < 8; ++n)
                m_Bytes.push_back(static_cast<uint8_t>(nOffset >> (8 * n)));
        const size_t nDataOffset = m_Bytes.size();
        m_Bytes.resize(nDataOffset + 64 * kBlocks, 0x5A);
        (void)m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false,
                                  QRX::CWideText(u"bench"));
        (void)QRX::SDK::CFileBase::Open(&m_Stream);
        m_BlockTable.eForm = QRX::VAV::detail::EBlockTableForm::File8;
        m_BlockTable.nEntriesPos = 0;
        m_BlockTable.nDataOffset = static_cast<int64_t>(nDataOffset);
        m_nBlocks = kBlocks;
        bool bPresent = false;
        for (uint32_t k = 0; k < kBlocks; ++k)
            (void)RequestBlock(k, bPresent);
    }
    ~CBenchFile() override { (void)Close(); }

private:
    std::vector<uint8_t> m_Bytes;
    QRX::CMemoryIOStream m_Stream;
};

CBenchFile& SharedFile()
{
    static CBenchFile file;
    return file;
}

// Each thread walks the blocks from its own start with an odd stride.
uint32_t NextBlock(uint32_t& nState)
{
    nState = (nState + 97) % kBlocks;
    return nState;
}

void BM_RequestRelease(benchmark::State& state)
{
    CBenchFile& file = SharedFile();
    uint32_t nState = static_cast<uint32_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        const uint32_t nBlock = NextBlock(nState);
        bool bPresent = false;
        benchmark::DoNotOptimize(file.RequestBlock(nBlock, bPresent));
        file.ReleaseBlock(nBlock);
    }
    state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestRelease)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_AcquireBlock(benchmark::State& state)
{
    CBenchFile& file = SharedFile();
    uint32_t nState = static_cast<uint32_t>(state.thread_index()) * 131;
    for (auto _ : state) {
        QRX::VAV::CFile::CBlockReadAccessor acc;
        benchmark::DoNotOptimize(file.AcquireBlock(acc, NextBlock(nState)));
    }
    state.counters["lookups/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcquireBlock)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_LocationHit(benchmark::State& state)
{
    CBenchFile& file = SharedFile();
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    for (uint32_t k = 0; k < kBlocks; ++k)
        (void)file.GetBlockLocation(k, nLength, nOffset);
    uint32_t nState = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(file.GetBlockLocation(NextBlock(nState), nLength, nOffset));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocationHit);

void BM_LocationMiss(benchmark::State& state)
{
    CBenchFile file;
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    for (auto _ : state) {
        for (uint32_t k = 0; k < kBlocks; ++k)
            benchmark::DoNotOptimize(file.GetBlockLocation(k, nLength, nOffset));
        state.PauseTiming();
        file.GetOffsetCache()->clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_LocationMiss);

}  // namespace
