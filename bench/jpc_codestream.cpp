// The opening cost of a JPEG 2000 code stream before any pixel is decoded:
// - opening a stream of 64 x 64 tiles split by resolution (-TP R) through a stream that counts what is
//   read: the main header alone (ParseCodestream), then the tile-part offsets (CalcTPOffsets), with
//   the bytes read against the file size;
// - GetPacketLength at random over one tile part whose PLT segments list 1,048,576 packets, cold
//   (lengths freed before each lookup) and warm, with the PLT entries the lookup steps through;
// - ReadPacket from 1, 2, 4 and 8 threads over the same tile, with the size of the read-stream pool.
//
// --jpc_picture_size=N sets the side of the opened picture (512 by default, for the smoke run; 4096
// for figures).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/support/number_option.h"
#include "bench/support/run_benchmarks.h"
#include "bench/support/t1_picture.h"
#include "jpc/codestream/tile.h"
#include "runtime/memory.h"
#include "tests/jpc/support/code_stream_file.h"
#include "tests/jpc/support/counting_stream.h"
#include "tests/jpc/support/synthetic_stream.h"

namespace {

using namespace QRX;

uint32_t g_nPictureSize = 512;

// ---- Opening a tiled stream ------------------------------------------------------------------------

struct STiledStream {
    bool bReady = false;
    std::string error;
    std::vector<uint8_t> bytes;
};

const STiledStream& TiledStream()
{
    static const STiledStream made = [] {
        STiledStream stream;
        std::vector<uint8_t> picture;
        std::string encoded;
        stream.bReady = bench::MakeBenchmarkPicture(g_nPictureSize, picture, stream.error) &&
                        bench::EncodeStream(picture, g_nPictureSize, "-t 64,64 -n 3 -TP R", encoded, stream.error);
        stream.bytes.assign(encoded.begin(), encoded.end());
        return stream;
    }();
    return made;
}

void BM_OpenMainHeader(benchmark::State& state)
{
    const STiledStream& source = TiledStream();
    if (!source.bReady) {
        state.SkipWithError(source.error.c_str());
        return;
    }
    test::CCountingStream stream(source.bytes);
    for (auto _ : state) {
        (void)stream.Seek(0, 0);
        stream.Forget();
        test::CCodeStreamFile file;
        if (file.OpenStream(stream).Failed()) {
            state.SkipWithError("the stream did not open");
            return;
        }
        benchmark::DoNotOptimize(file.GetNumTiles());
    }
    state.counters["bytes_read"] = double(stream.BytesRead());
    state.counters["file_bytes"] = double(source.bytes.size());
}
BENCHMARK(BM_OpenMainHeader)->Unit(benchmark::kMillisecond);

void BM_CalcTilePartOffsets(benchmark::State& state)
{
    const STiledStream& source = TiledStream();
    if (!source.bReady) {
        state.SkipWithError(source.error.c_str());
        return;
    }
    test::CCountingStream stream(source.bytes);
    uint64_t nTileParts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        (void)stream.Seek(0, 0);
        auto pFile = std::make_unique<test::CCodeStreamFile>();
        if (pFile->OpenStream(stream).Failed()) {
            state.SkipWithError("the stream did not open");
            return;
        }
        stream.Forget();
        state.ResumeTiming();
        if (pFile->CalcTPOffsets(*pFile, stream).Failed()) {
            state.SkipWithError("CalcTPOffsets failed");
            return;
        }
        state.PauseTiming();
        nTileParts = 0;
        for (const std::vector<uint64_t>& offsets : pFile->m_vTilePartOffsets)
            nTileParts += offsets.size();
        pFile.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_read"] = double(stream.BytesRead());
    state.counters["file_bytes"] = double(source.bytes.size());
    state.counters["tile_parts"] = double(nTileParts);
    state.counters["bytes_per_tile_part"] = nTileParts ? double(stream.BytesRead()) / double(nTileParts) : 0.0;
}
BENCHMARK(BM_CalcTilePartOffsets)->Unit(benchmark::kMillisecond);

// ---- One tile part with 1,048,576 packets in PLT ---------------------------------------------------

constexpr uint32_t kPackets = 1u << 20;
constexpr uint32_t kLengthsPerSegment = 65532;  // one-byte lengths: Lplt 65,535

// One tile of one tile part; packet i is 1 + i % 7 bytes long, its lengths in 17 PLT segments.
std::vector<uint8_t> PltTileStream()
{
    test::CSegmentBytes header;
    uint64_t nData = 0;
    for (uint32_t nFirst = 0, z = 0; nFirst < kPackets; nFirst += kLengthsPerSegment, ++z) {
        const uint32_t nCount = std::min(kLengthsPerSegment, kPackets - nFirst);
        header.U16(0xFF58).U16(3 + nCount).U8(uint8_t(z));
        for (uint32_t i = nFirst; i < nFirst + nCount; ++i) {
            header.U8(uint8_t(1 + i % 7));
            nData += 1 + i % 7;
        }
    }
    test::CSegmentBytes bytes;
    test::AddTilePart(test::AddMainHeader(bytes), 0, 0, 1, header.Get(), uint32_t(nData));
    return test::AddEOC(bytes).Get();
}

// The open stream, shared by the benchmarks (and the threads) of this group.
struct SPltTile {
    std::unique_ptr<test::CBytesStream> pStream;
    std::unique_ptr<test::CCodeStreamFile> pFile;
    bool bReady = false;
};

SPltTile& PltTile()
{
    static SPltTile tile = [] {
        SPltTile made;
        made.pStream = std::make_unique<test::CBytesStream>(PltTileStream());
        made.pFile = std::make_unique<test::CCodeStreamFile>();
        made.bReady = !made.pFile->OpenStream(*made.pStream).Failed() &&
                      made.pFile->CreateTiles(made.pFile.get(), 0, 0xFFFFFFFFu) &&
                      !made.pFile->CalcTPOffsets(*made.pFile, *made.pStream).Failed() &&
                      made.pFile->GetPacketLength(kPackets - 1) == 1 + (kPackets - 1) % 7;
        return made;
    }();
    return tile;
}

// The PLT entries that the lookup of a packet steps through from where the PLT index sends it: the
// segments it passes over (one step each with running totals, every entry with single lengths) and
// the packet's own entry, or all entries before it in its segment with single lengths.
uint64_t EntriesWalked(JPC::CTilePartHeaderBase& tilePart, uint32_t nPacket)
{
    if (tilePart.m_vPLTIndex.empty())
        return 0;
    const size_t nIndex = std::min<size_t>(nPacket / 32768, tilePart.m_vPLTIndex.size() - 1);
    uint64_t nWalked = 0;
    for (size_t i = tilePart.m_vPLTIndex[nIndex]; i < tilePart.m_vPLT.size(); ++i) {
        const JPC::CPLTMarker& plt = tilePart.m_vPLT[i];
        const bool bHere = nPacket < uint64_t{plt.m_nFirstPacket} + plt.m_nNumLengths;
        if (plt.m_bRunningTotals)
            nWalked += 1;
        else
            nWalked += bHere ? nPacket - plt.m_nFirstPacket + 1 : plt.m_nNumLengths;
        if (bHere)
            break;
    }
    return nWalked;
}

void BM_GetPacketLength(benchmark::State& state)
{
    const bool bCold = state.range(0) != 0;
    SPltTile& tile = PltTile();
    if (!tile.bReady) {
        state.SkipWithError("the synthetic PLT tile did not open");
        return;
    }
    JPC::CTilePartHeader* pTile = tile.pFile->GetTile(0, true, true);
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> packets(0, kPackets - 1);
    for (auto _ : state) {
        if (bCold) {
            state.PauseTiming();
            (void)pTile->FreePLTsLength(true);
            state.ResumeTiming();
        }
        const uint32_t nPacket = packets(random);
        if (tile.pFile->GetPacketLength(nPacket) != 1 + nPacket % 7) {
            state.SkipWithError("wrong packet length");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The steps of lookups like the timed ones, outside the timing.
    uint64_t nMostWalked = 0, nWalked = 0;
    constexpr uint32_t kSampled = 100000;
    for (uint32_t i = 0; i < kSampled; ++i) {
        const uint64_t nSteps = EntriesWalked(*pTile, packets(random));
        nMostWalked = std::max(nMostWalked, nSteps);
        nWalked += nSteps;
    }
    pTile->UnRef();
    state.counters["entries_walked_max"] = double(nMostWalked);
    state.counters["entries_walked_mean"] = double(nWalked) / kSampled;
}
BENCHMARK(BM_GetPacketLength)->ArgName("cold")->Arg(0)->Arg(1);

void BM_ReadPacket(benchmark::State& state)
{
    SPltTile& tile = PltTile();
    if (!tile.bReady) {
        state.SkipWithError("the synthetic PLT tile did not open");
        return;
    }
    if (state.thread_index() == 0)
        state.counters["pool_size_before"] = double(tile.pFile->GetPoolSize());
    std::mt19937 random(uint32_t(11 + state.thread_index()));
    std::uniform_int_distribution<uint32_t> packets(0, kPackets - 1);
    for (auto _ : state) {
        const uint32_t nPacket = packets(random);
        int32_t nLength = 0;
        uint8_t* pBytes = tile.pFile->ReadPacket(nPacket, nLength);
        if (pBytes == nullptr || uint32_t(nLength) != 1 + nPacket % 7) {
            state.SkipWithError("ReadPacket failed");
            QRXMemFree(pBytes);
            break;
        }
        QRXMemFree(pBytes);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        state.counters["pool_size"] = double(tile.pFile->GetPoolSize());
}
BENCHMARK(BM_ReadPacket)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::TakeNumberOption(argc, argv, "--jpc_picture_size", 64, 16384, g_nPictureSize))
        return 1;
    return bench::RunBenchmarks(argc, argv);
}
