#include "vav/writer/qmf_level_alloc.h"

#include "runtime/error_codes.h"
#include "vav/reader/vav_header.h"

namespace {

// Reading mode: first block numbers, and each level's pointer into a table held in memory.
int32_t SetUpForReading(QmfLevel* pRoot)
{
    const uint64_t nEntrySize = pRoot->nBlockEntrySize == 0 ? 8 : pRoot->nBlockEntrySize;
    uint64_t nFirst = 0;
    for (QmfLevel* p = pRoot; p != nullptr; p = p->pLarger) {
        // Callers refuse trees whose block count does not fit; keep the field from wrapping anyway.
        if (nFirst > INT32_MAX)
            return QRX_ERROR_FILE_INVALID;
        p->nFirstBlock = static_cast<int32_t>(nFirst);
        if (p != pRoot && p->pLarger != nullptr && pRoot->pBlockTable != nullptr) {
            const QmfLevel* pSmaller = p->pSmaller;
            p->pBlockTable = pSmaller->pBlockTable +
                             nEntrySize * static_cast<uint64_t>(pSmaller->nBlocksAcross) * pSmaller->nBlocksDown;
        }
        if (p->pLarger != nullptr)
            nFirst += static_cast<uint64_t>(p->nBlocksAcross) * p->nBlocksDown;
    }
    return 0;
}

int32_t SetUp(QmfLevel* pRoot, int32_t nMode)
{
    if (pRoot == nullptr)
        return QRX_ERROR_INVALID_ARGUMENTS;
    if (nMode == 0)
        return SetUpForReading(pRoot);
    if (nMode == 1)
        return QRX_ERROR_UNSUPPORTED_FILE_TYPE;
    return QRX_ERROR_INVALID_ARGUMENTS;
}

}  // namespace

int32_t alloc_qmf_level16(QmfLevel* pRoot, int32_t nMode)
{
    return SetUp(pRoot, nMode);
}

int32_t alloc_qmf_level32(QmfLevel* pRoot, int32_t nMode)
{
    return SetUp(pRoot, nMode);
}
