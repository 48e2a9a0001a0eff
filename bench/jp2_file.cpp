// The JP2 file object on a tiled lossless file of 4096 x 4096 (tiles of 512, precincts of 128 at full
// resolution, 6 resolutions, 3 layers), each in one run:
//   - BM_OpenAndClose: CFile::Open over a file stream, then Close (the boxes, the main header, the
//     georeferencing and the default transforms);
//   - BM_HeaderImage: GetMemImage on an open file (every tile's header image rebuilt per call);
//   - BM_ReadEveryPacket: the length and the bytes of every packet of an open file, in order;
//   - BM_ToolDump: opj_dump -i of the same file as a whole process, a peer reading the same headers.
// Sanitizer builds (the CTest smoke run) use a 1024 x 1024 image. The file is made with opj_compress
// in a private directory; skipped without it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/jp2_picture.h"
#include "jp2/file/jp2_file.h"
#include "runtime/file_stream.h"
#include "runtime/memory.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSide = 1024;
#else
constexpr int kSide = 4096;
#endif

QRX::bench::CJP2Picture& Picture()
{
    static QRX::bench::CJP2Picture* pPicture = [] {
        auto* p = new QRX::bench::CJP2Picture(kSide, "-t 512,512 -c [128,128] -n 6 -r 20,10,1");
        return p;
    }();
    return *pPicture;
}

// A file object open over the picture, closed before its stream goes.
class COpenFile {
public:
    explicit COpenFile(const std::string& path)
    {
        m_bOpen = !m_Stream.Open(QRX::CWideText(path.c_str()), false).Failed() && !m_File.Open(&m_Stream).Failed();
    }
    ~COpenFile() { (void)m_File.Close(); }
    COpenFile(const COpenFile&) = delete;
    COpenFile& operator=(const COpenFile&) = delete;

    bool IsOpen() const { return m_bOpen; }
    QRX::JP2::CFile& File() { return m_File; }

private:
    QRX::CFileIOStream m_Stream;
    QRX::JP2::CFile m_File;
    bool m_bOpen = false;
};

bool Ready(benchmark::State& state)
{
    if (Picture().Ready())
        return true;
    state.SkipWithError("opj_compress is not available");
    return false;
}

void BM_OpenAndClose(benchmark::State& state)
{
    if (!Ready(state))
        return;
    for (auto _ : state) {
        COpenFile file(Picture().Path());
        if (!file.IsOpen()) {
            state.SkipWithError("the file does not open");
            return;
        }
    }
}

void BM_HeaderImage(benchmark::State& state)
{
    if (!Ready(state))
        return;
    COpenFile file(Picture().Path());
    uint32_t nLength = 0;
    if (!file.IsOpen() || file.File().GetMemImage(nLength) == nullptr) {
        state.SkipWithError("no header image");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(file.File().GetMemImage(nLength));
    state.SetBytesProcessed(int64_t(state.iterations()) * nLength);
}

void BM_ReadEveryPacket(benchmark::State& state)
{
    if (!Ready(state))
        return;
    COpenFile file(Picture().Path());
    const uint32_t nPackets = file.IsOpen() ? file.File().GetBlockCount() : 0;
    if (nPackets == 0) {
        state.SkipWithError("no packets");
        return;
    }
    int64_t nBytes = 0;
    for (auto _ : state) {
        for (uint32_t n = 0; n < nPackets; ++n) {
            uint32_t nLength = file.File().GetBlockLength(n);
            uint8_t* pBytes = file.File().ReadBlock(n, nLength);
            nBytes += nLength;
            QRXMemFree(pBytes);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * nPackets);
    state.SetBytesProcessed(nBytes);
    state.counters["packets"] = nPackets;
}

void BM_ToolDump(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string command = "opj_dump -i '" + Picture().Path() + "' >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("opj_dump failed");
            return;
        }
    }
}

BENCHMARK(BM_OpenAndClose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeaderImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryPacket)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolDump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
