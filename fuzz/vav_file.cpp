// VAV files from untrusted bytes: the file object opens a memory stream over the input (either header
// form, or the version 3 box tree, with an appended opacity file when one follows), then locates,
// reads and caches the first blocks, and unpacks every sub-band of every band of the first few. Nothing
// may crash, leak or read outside the input. Inputs are capped at 1 MiB, at most 16 blocks are read,
// and the unpack is bounded in blocks, sub-bands and cells, so every run stays short.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_checks.h"
#include "fuzz/input_stream.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/sub_band.h"
#include "vav/file/vav_file.h"

namespace {

using QRX::fuzz::Check;

constexpr size_t kMaxInput = 1u << 20;
constexpr uint32_t kMaxBlocks = 16;
constexpr uint32_t kMaxUnpackedBlocks = 4;
constexpr uint32_t kMaxSubBandsPerBlock = 64;
constexpr int64_t kMaxBlockCells = int64_t{1} << 18;

// Choices the file does not fix, drawn from the input's last byte: cell width, encoding-field width
// and the quantisation multiplier.
struct SUnpackChoice {
    bool bWideCells = false;
    bool bTwoByteFields = false;
    uint16_t nMultiplier = 1;
};

// A sub-band with the borders a precinct gives it: low-pass sides read one cell after the core,
// high-pass sides one cell before it.
void SetBorders(QRX::VAV::CFile::CSubBand& subBand, uint32_t nSubBand)
{
    const bool bHighAcross = nSubBand == 1 || nSubBand == 3;
    const bool bHighDown = nSubBand == 2 || nSubBand == 3;
    subBand.m_nBand = nSubBand;
    subBand.m_nBorderLeft = bHighAcross ? 1 : 0;
    subBand.m_nBorderRight = bHighAcross ? 0 : 1;
    subBand.m_nBorderTop = bHighDown ? 1 : 0;
    subBand.m_nBorderBottom = bHighDown ? 0 : 1;
}

// Binds a record to the block, hands it the packed bytes and unpacks each sub-band of each band.
void UnpackBlock(QRX::VAV::CFile& file, uint32_t nBlock, uint8_t* pData, uint32_t nLength,
                 const SUnpackChoice& choice)
{
    using CBlock = QRX::VAV::CFile::CCachedBlock;
    CBlock block;
    block.Init(&file, nBlock);
    block.SetData(pData, nLength, !choice.bTwoByteFields);
    const QmfLevel* pRoot = file.GetLevelTreeRoot();
    if (!pRoot || block.IsUnset() || int64_t{block.GetWidth()} * block.GetHeight() > kMaxBlockCells)
        return;
    CBlock::SUnpackTarget target;
    target.eCellType = choice.bWideCells ? QRX::SDK::CELL_INT32 : QRX::SDK::CELL_INT16;
    target.nMultiplier = choice.nMultiplier;
    target.bAboveLevelZero = !block.IsLevelZero();
    uint32_t nUnpacked = 0;
    for (uint32_t nBand = 0; nBand < pRoot->nBands && nUnpacked < kMaxSubBandsPerBlock; ++nBand) {
        for (uint32_t nSubBand = 0; nSubBand < 4; ++nSubBand, ++nUnpacked) {
            QRX::SDK::CAtomicInt llPresent;
            target.nBand = nBand;
            target.pLLPresent = &llPresent;
            QRX::VAV::CFile::CSubBand subBand;
            SetBorders(subBand, nSubBand);
            block.UnPack(subBand, target);
            // Every unpack leaves cells behind, decoded or zero.
            Check(subBand.GetData() != nullptr);
        }
    }
}

void ReadFirstBlocks(QRX::VAV::CFile& file, const SUnpackChoice& choice)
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
        if (pData && nBlock < kMaxUnpackedBlocks)
            UnpackBlock(file, nBlock, pData, nRead, choice);  // the record frees the bytes
        else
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
    QRX::fuzz::CInputStream input;
    if (!input.Open(data, size))
        return 0;
    SUnpackChoice choice;
    choice.bWideCells = (data[size - 1] & 1) != 0;
    choice.bTwoByteFields = (data[size - 1] & 2) != 0;
    choice.nMultiplier = static_cast<uint16_t>(1 + (data[size - 1] >> 2));
    QRX::VAV::CFile file;
    if (!file.Open(&input.Stream()).Failed()) {
        ReadFirstBlocks(file, choice);
        if (QRX::VAV::CFile* pOpacity = file.GetOpacityFile())
            ReadFirstBlocks(*pOpacity, choice);
        file.PurgeMemory(0, 1.0);
    }
    (void)file.Close();
    return 0;
}
