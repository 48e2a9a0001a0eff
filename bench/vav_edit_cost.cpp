// An edit of a version 3 file's georeferencing through the flat interface (an editor view, two tags,
// the commit) on files of 1 MB, 100 MB and 1 GB: the time per edit and the bytes the process writes
// for it ("written_bytes", file and journal together, from /proc/self/io) must not grow with the
// file. The large files are the committed fixture followed by a sparse box of unknown type, so they
// cost no disk space; the edit never reads or writes that box.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/private_directory.h"
#include "bench/support/process_written_bytes.h"
#include "tests/support/test_data.h"
#include "vav/registry/register_vav.h"
#include "view/c_interface.h"
#include "view/format_registry.h"
#include "view/metadata_interface.h"

namespace {

// The fixture and a trailing box that makes the file nMegabytes long, its content a hole.
bool MakeFile(const std::string& path, uint64_t nMegabytes)
{
    std::ifstream in(QRX::test::DataPath("vav/v3_plain.vav"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint64_t nTarget = nMegabytes << 20;
    if (bytes.empty() || nTarget < bytes.size() + 16)
        return false;
    const uint64_t nBox = nTarget - bytes.size();
    const uint8_t header[16] = {0, 0, 0, 1, 'z', 'z', 'z', 'z', uint8_t(nBox >> 56), uint8_t(nBox >> 48),
                                uint8_t(nBox >> 40), uint8_t(nBox >> 32), uint8_t(nBox >> 24), uint8_t(nBox >> 16),
                                uint8_t(nBox >> 8), uint8_t(nBox)};
    const int nFile = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    bool bOk = nFile >= 0 && ::write(nFile, bytes.data(), bytes.size()) == ssize_t(bytes.size()) &&
               ::write(nFile, header, 16) == 16 && ::ftruncate(nFile, off_t(nTarget)) == 0;
    if (nFile >= 0)
        bOk = ::close(nFile) == 0 && bOk;
    return bOk;
}

void BM_CommitGeotiffKeys(benchmark::State& state)
{
    QRX::bench::CPrivateDirectory directory;
    const std::string path = directory.Path() + "/edited.vav";
    if (!MakeFile(path, uint64_t(state.range(0)))) {
        state.SkipWithError("the file could not be made");
        return;
    }
    (void)QRX::SDK::CFormatRegistry::Clear();
    (void)QRX::VAV::RegisterVavFormat();
    QRXsdkInit();
    uint64_t nEdits = 0;
    uint64_t nWritten = 0;
    for (auto _ : state) {
        // Alternate between two cell sizes, so every commit changes the box.
        const double scale[3] = {10.0 + double(nEdits % 2), 10.0, 0.0};
        const double tie[6] = {0.0, 0.0, 0.0, 500000.0, 6200000.0, 0.0};
        const uint64_t nBefore = QRX::bench::ProcessWrittenBytes();
        QRXFileView pEditor = QRXeditOpen(path.c_str());
        const bool bOk = pEditor != nullptr && QRXmetaSetGeotiffKey(pEditor, 1024, 2, 1, 1u) == QRX_ERROR_NONE &&
                         QRXmetaSetGeotiffKey(pEditor, 3072, 2, 1, 32633u) == QRX_ERROR_NONE &&
                         QRXmetaSetGeotiffTag(pEditor, 33550, 3, scale) == QRX_ERROR_NONE &&
                         QRXmetaSetGeotiffTag(pEditor, 33922, 6, tie) == QRX_ERROR_NONE &&
                         QRXmetaCommitGeotiffKeys(pEditor) == QRX_ERROR_NONE;
        (void)QRXeditClose(pEditor);
        nWritten += QRX::bench::ProcessWrittenBytes() - nBefore;
        ++nEdits;
        if (!bOk) {
            state.SkipWithError("the edit failed");
            break;
        }
    }
    QRXsdkShutdown();
    (void)QRX::SDK::CFormatRegistry::Clear();
    state.counters["file_MB"] = double(state.range(0));
    state.counters["written_bytes"] = nEdits > 0 ? double(nWritten) / double(nEdits) : 0.0;
}
BENCHMARK(BM_CommitGeotiffKeys)->Arg(1)->Arg(100)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
