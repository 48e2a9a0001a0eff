// VAV files from untrusted bytes: the file object opens a memory stream over the input (either header
// form, or the version 3 box tree, with an appended opacity file when one follows), then locates,
// reads and caches the first blocks. Nothing may crash, leak or read outside the input. Inputs are
// capped at 1 MiB and at most 16 blocks are read, so every run stays short.
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "vav/reader/vav_file.h"

namespace {

constexpr size_t kMaxInput = 1u << 20;
constexpr uint32_t kMaxBlocks = 16;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void ReadFirstBlocks(QRX::VAV::CFile& file)
{
    const uint32_t nBlocks = file.GetBlockCount() < kMaxBlocks ? file.GetBlockCount() : kMaxBlocks;
    for (uint32_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        uint64_t nLength = 0;
        uint64_t nOffset = 0;
        const bool bLocated = file.GetBlockLocation(nBlock, nLength, nOffset);
        uint32_t nRead = 0;
        uint8_t* pData = file.ReadBlock(nBlock, nRead);
        // A block read whole lies inside the input.
        Check(!pData || (bLocated && nRead == nLength));
        QRXMemFree(pData);
        bool bPresent = false;
        if (file.RequestBlock(nBlock, bPresent))
            file.ReleaseBlock(nBlock);
    }
    uint64_t nLength = 0;
    uint64_t nOffset = 0;
    Check(!file.GetBlockLocation(file.GetBlockCount(), nLength, nOffset));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    std::vector<uint8_t> bytes(data, data + size);
    QRX::CMemoryIOStream stream;
    if (stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false,
                          QRX::CWideText(u"fuzz")).Failed())
        return 0;
    QRX::VAV::CFile file;
    if (!file.Open(&stream).Failed()) {
        ReadFirstBlocks(file);
        if (QRX::VAV::CFile* pOpacity = file.GetOpacityFile())
            ReadFirstBlocks(*pOpacity);
        file.PurgeMemory(0, 1.0);
    }
    (void)file.Close();
    return 0;
}
