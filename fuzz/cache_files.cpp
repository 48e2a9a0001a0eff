// A cache directory may hold files that another program, a crash or another user left: a dataset file
// and its data file must be read without harm, whatever they hold. The input is split into the two
// files at its first 0xFF 0xFE pair.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "streaming/cache/cache_files.h"

using QRX::CWideText;
using QRX::SDK::CACHE::CCacheFile;

namespace {

const std::string& Directory()
{
    static const std::string directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qrx_fuzz_cache_XXXXXX").string();
        return mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    return directory;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size)
{
    if (FILE* pFile = std::fopen(path.c_str(), "wb")) {
        if (size > 0)
            std::fwrite(data, 1, size, pFile);
        std::fclose(pFile);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16 || Directory().empty())
        return 0;
    size_t nSplit = size;
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0xFE) {
            nSplit = i;
            break;
        }
    }
    const std::string base = Directory() + "/fuzz";
    WriteFile(base + ".cache", data, nSplit);
    const size_t nRest = nSplit + 2 <= size ? size - nSplit - 2 : 0;
    WriteFile(base + "-00000.data", data + size - nRest, nRest);
    {
        CCacheFile file;
        CWideText key;
        if (file.Open(CWideText((base + ".cache").c_str()), key)) {
            for (uint32_t nId = 0; nId < 4; ++nId) {
                QRX::SDK::CACHE::SBlock block;
                if (file.ReadBlock(nId, block) && block.data.empty())
                    std::abort();
            }
        }
    }
    std::error_code error;
    std::filesystem::remove(base + ".cache", error);
    std::filesystem::remove(base + "-00000.data", error);
    return 0;
}
