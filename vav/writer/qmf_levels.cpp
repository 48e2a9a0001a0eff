/*
 * Builds the compressor's level tree and sets each level's per-band quantisation steps.
 * new_qmf_level and new_qmf_level32 pack their arguments into SBuildArgs for BuildTree. BuildTree
 * makes the full-size top record, then halves the size (rounding up) for each smaller level until
 * a side falls below 128. It then numbers and links the chain with LinkLevels, optionally runs the
 * allocating set-up, and only then derives the steps with SetFactors. Every failure after the
 * argument check leaves *ppTree null. The file also holds the shared compression memory counter
 * and the block-count rule.
 */
#include "vav/writer/qmf_levels.h"

#include <cmath>
#include <cstring>
#include <vector>
#include <algorithm>

#include "runtime/config.h"
#include "runtime/error_codes.h"
#include "runtime/file_stream.h"
#include "runtime/file_system.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/temp_names.h"
#include "runtime/format_engine.h"
#include "runtime/thread_error.h"
#include "vav/writer/qmf_level_alloc.h"

namespace QRX::VAV {

SDK::CAtomicUnsignedInt64& GetCompressionMemoryCounter()
{
    // Never destroyed: files still open when the library is unloaded release their trees after the
    // process's function-local statics are gone.
    static SDK::CAtomicUnsignedInt64* const pCounter = new SDK::CAtomicUnsignedInt64;
    return *pCounter;
}

namespace detail {

void FitBlockCount(uint32_t nWidth, uint32_t nHeight, int32_t& nBlockWidth, int32_t& nBlockHeight)
{
    // Only the width doubles when that alone brings the count under 2^27. Example: 2^21 x 2^21
    // with 64 x 64 blocks gives (2^21/128)^2 = 2^28; X = 128 gives 2^13 x 2^14 = 2^27, still too
    // high, so Y becomes 128 too and the count 2^26 ends the loop.
    constexpr uint64_t kLimit = uint64_t{1} << 27;
    auto Count = [&]() {
        // The count is worked in 64 bits, so two quotients of up to 2^31 cannot wrap when
        // multiplied.
        return (uint64_t{nWidth} / (2 * uint64_t(nBlockWidth))) * (uint64_t{nHeight} / (2 * uint64_t(nBlockHeight)));
    };
    while (Count() >= kLimit) {
        nBlockWidth *= 2;
        if (Count() >= kLimit)
            nBlockHeight *= 2;
    }
}

}  // namespace detail

namespace {

// The smallest side the input may have, and the height or width below which halving stops.
constexpr uint32_t kMinimumSize = 128;

// low_memory is not copied because the line step reads it through pTop. The root, top and task
// pointers are set later by LinkLevels.
void CopySettings(QmfLevel& level, const QmfLevel& from)
{
    level.nColourSpace = from.nColourSpace;
    level.fTargetRate = from.fTargetRate;
    level.write_main = from.write_main;
    level.write_opacity = from.write_opacity;
    level.nVersion = from.nVersion;
    level.pack_scheme = from.pack_scheme;
}

// Numbers the levels from the root, points every record at the root, the top record and the task,
// and counts the blocks before each level.
void LinkLevels(QmfLevel* pRoot, QmfLevel* pTop, VavCompressionTask* pTask, uint8_t nLevels)
{
    // The running total of blocks on the levels already walked. The top record's blocks are never
    // added, since it holds none. Example: a root of 2 x 2 blocks and a next level of 4 x 3 give
    // nFirstBlock 0, 4 and then 16. The top record gets nLevel equal to the count of block-holding
    // levels.
    uint64_t nFirst = 0;
    uint16_t nNumber = 0;
    for (QmfLevel* p = pRoot; p != nullptr; p = p->pLarger) {
        p->nLevel = nNumber++;
        p->pRoot = pRoot;
        p->pTop = pTop;
        p->task = pTask;
        p->nLevels = nLevels;
        p->nFirstBlock = static_cast<int32_t>(nFirst);
        if (p->pLarger != nullptr)
            nFirst += uint64_t{p->nBlocksAcross} * p->nBlocksDown;
    }
}

// Each block-holding level's per-band quantisation factors, from the level above the top record to
// the root. dRate is twice the band's rate; the opacity band starts at fOpacityStart.
void SetFactors(QmfLevel* pTop, const float* pRates, float fOpacityStart, int32_t nOpacityBand)
{
    const uint16_t nBands = pTop->nBands;
    std::vector<float> g(nBands);
    for (uint16_t b = 0; b < nBands; ++b)
        g[b] = 2.0f * pRates[b];
    float t = fOpacityStart;
    const bool bYuv = pTop->pRoot->nColourSpace == 2;
    // g halves on each step down. Example: rate 1.5 gives g = 3 on the largest block-holding
    // level; for YUV that is band 0 -> 1, band 1 -> 4, other bands -> 3. One level down g = 1.5
    // gives 1, 2 and 1. The root always uses g = 1.
    for (QmfLevel* p = pTop->pSmaller; p != nullptr; p = p->pSmaller) {
        const bool bRoot = p->pSmaller == nullptr;
        for (uint16_t b = 0; b < nBands; ++b) {
            const double dG = bRoot ? 1.0 : double(g[b]);
            double dFactor;
            if (b == nOpacityBand) {
                // The opacity start also halves per level but never drops below 1. For example 20
                // gives 20, 10, 5, 2, 1, 1. A negative nOpacityBand matches no band.
                dFactor = std::trunc(std::max(double(t), 1.0));
            } else if (bYuv && b == 0) {
                dFactor = dG < 2.0 ? 1.0 : std::trunc(dG * 0.5);
            } else if (bYuv && (b == 1 || b == 2)) {
                dFactor = dG < 0.7 ? 1.0 : std::trunc(dG * 1.5);
            } else {
                dFactor = dG < 1.0 ? 1.0 : std::trunc(dG);
            }
            // Every branch gives at least 1, so the reciprocal taken in FilterDown stays finite.
            // Values beyond 32 bits are clamped to the largest step.
            p->pSteps[b] = dFactor >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(dFactor);
            g[b] = static_cast<float>(g[b] * 0.5f);
        }
        t = static_cast<float>(t * 0.5f);
    }
}

// The field order must match the positional brace lists in new_qmf_level and new_qmf_level32.
struct SBuildArgs {
    VavCompressionTask* pTask;
    uint16_t nBlockWidth, nBlockHeight;
    uint32_t nWidth, nHeight;
    uint16_t nBands;
    int32_t nOpacityBand;
    const float* pRates;
    int32_t nColourSpace;
    bool bForCompression, bWriteMain, bWriteOpacity;
    uint8_t nVersion, nPackScheme;
    bool bAllocate;
    bool b32Bit;
};

int32_t BuildTree(QmfLevel** ppTree, uint32_t* pnLevels, const SBuildArgs& a)
{
    if (ppTree == nullptr)
        return QRX_ERROR_INVALID_ARGUMENTS;
    *ppTree = nullptr;
    if (a.nWidth < kMinimumSize || a.nHeight < kMinimumSize)
        return QRX_ERROR_INPUT_TOO_SMALL;
    // The full-size record holds no blocks and only carries input lines. pack_scheme stays 0 on
    // the 16-bit path.
    QmfLevel* pTop = create_qmf_level(a.nBlockWidth, a.nBlockHeight, 0, a.nWidth, a.nHeight, a.nBands, nullptr, nullptr);
    if (pTop == nullptr) {
        if (!a.b32Bit)
            QRXSetThreadErrorFromTable(QRX_ERROR_OUT_OF_MEMORY, "new_qmf_level() failed");
        return QRX_ERROR_OUT_OF_MEMORY;
    }
    pTop->nColourSpace = a.nColourSpace;
    pTop->fTargetRate = a.pRates[0];
    pTop->write_main = a.bWriteMain;
    pTop->write_opacity = a.bWriteOpacity;
    pTop->nVersion = a.nVersion;
    pTop->pack_scheme = a.b32Bit ? a.nPackScheme : 0;
    pTop->pTop = pTop;

    bool bLowMemory = false;
    (void)QRXGetConfig(QRXCFG_VAV_COMPRESS_LOW_MEMORY, &bLowMemory);
    // This is a rough estimate of the line memory. Example: 16-bit, 64-line blocks, 3 bands, width
    // 10000 gives (6*64+140) = 524 per line and (524*3+12)*10000 = 15,840,000.
    const int64_t nPerLine = (a.b32Bit ? 12 : 6) * int64_t{a.nBlockHeight} + 140;
    const int64_t nNeed = (nPerLine * a.nBands + 12) * int64_t{a.nWidth};
    // Either the config flag or an estimate of at least half the physical memory switches the tree
    // to packing each line in chunks.
    if (bLowMemory || nNeed >= int64_t(QRXPhysicalMemorySize64() / 2))
        pTop->low_memory = 1;

    uint32_t nLevels = 0;
    QmfLevel* pRoot = pTop;
    uint32_t nWidth = a.nWidth, nHeight = a.nHeight;
    // Example: 1000 x 300 gives 500 x 150, then 250 x 75, where the height stops the loop, so
    // nLevels = 2. 200 x 1000 stops after 100 x 500 because its width is below 128.
    while (pRoot->nHeight >= kMinimumSize) {
        nWidth = (nWidth + 1) / 2;
        nHeight = (nHeight + 1) / 2;
        ++nLevels;
        QmfLevel* pLevel = create_qmf_level(a.nBlockWidth, a.nBlockHeight, 0, nWidth, nHeight, a.nBands, nullptr, pRoot);
        if (pLevel == nullptr) {
            // The chain built so far is released from its current root.
            delete_qmf_levels(pRoot);
            if (!a.b32Bit)
                QRXSetThreadErrorFromTable(QRX_ERROR_OUT_OF_MEMORY, "new_qmf_level() failed");
            return QRX_ERROR_OUT_OF_MEMORY;
        }
        CopySettings(*pLevel, *pTop);
        pRoot = pLevel;
        if (nWidth < kMinimumSize)
            break;
    }
    if (nLevels > uint32_t(kMaxPyramidLevels)) {
        delete_qmf_levels(pRoot);
        char szText[128];
        (void)QRX::detail::Format(szText, sizeof(szText), "Error: cannot build pyramid to more than %d levels.\n",
                                  kMaxPyramidLevels);
        // The 32-bit path logs this text, while the 16-bit path puts it into the thread's error.
        if (a.b32Bit)
            QRXLogNarrow(QRXLogCategoryCodec, 40000, "%s", szText);
        else
            QRXSetThreadErrorFromTable(QRX_ERROR_INPUT_SIZE_EXCEEDED, szText);
        return QRX_ERROR_INPUT_SIZE_EXCEEDED;
    }
    // The chain is numbered and linked before the allocating set-up runs and before the steps are
    // set.
    LinkLevels(pRoot, pTop, a.pTask, static_cast<uint8_t>(nLevels));
    if (pnLevels != nullptr)
        *pnLevels = nLevels;
    // bForCompression selects the allocating mode 1; otherwise only mode 0 links the blocks.
    if (a.bAllocate) {
        const int32_t nError =
            a.b32Bit ? alloc_qmf_level32(pRoot, a.bForCompression ? 1 : 0) : alloc_qmf_level16(pRoot, a.bForCompression ? 1 : 0);
        if (nError != 0) {
            delete_qmf_levels(pRoot);
            return nError;
        }
    }
    // The opacity band's factor starts at 32 for 32-bit coefficients and at 20 for 16-bit ones.
    SetFactors(pTop, a.pRates, a.b32Bit ? 32.0f : 20.0f, a.nOpacityBand);
    *ppTree = pRoot;
    return 0;
}

}  // namespace
}  // namespace QRX::VAV

int32_t new_qmf_level(QmfLevel** ppTree, VavCompressionTask* pTask, uint16_t nBlockWidth, uint16_t nBlockHeight,
                      uint32_t* pnLevels, uint32_t nWidth, uint32_t nHeight, uint16_t nBands, int32_t nOpacityBand,
                      int32_t /*nUnused*/, float fTargetRate, int32_t nColourSpace, bool bForCompression,
                      bool bWriteMain, bool bWriteOpacity, uint8_t nVersion, bool bAllocate)
{
    // Every band gets the same rate. The vector has at least one entry because BuildTree reads
    // pRates[0] even when nBands is zero.
    std::vector<float> rates(nBands == 0 ? 1 : nBands, fTargetRate);
    return QRX::VAV::BuildTree(ppTree, pnLevels,
                               {pTask, nBlockWidth, nBlockHeight, nWidth, nHeight, nBands, nOpacityBand, rates.data(),
                                nColourSpace, bForCompression, bWriteMain, bWriteOpacity, nVersion, 0, bAllocate,
                                false});
}

int32_t new_qmf_level32(QmfLevel** ppTree, VavCompressionTask* pTask, uint16_t nBlockWidth, uint16_t nBlockHeight,
                        uint32_t* pnLevels, uint32_t nWidth, uint32_t nHeight, uint16_t nBands,
                        int32_t nOpacityBand, int32_t /*nUnused*/, const float* pRates, int32_t nColourSpace,
                        bool bForCompression, bool bWriteMain, bool bWriteOpacity, uint8_t nVersion,
                        uint8_t nPackScheme, bool bAllocate)
{
    // pRates must hold one rate per band, since SetFactors reads nBands entries and BuildTree
    // reads the first.
    if (pRates == nullptr)
        return QRX_ERROR_INVALID_ARGUMENTS;
    return QRX::VAV::BuildTree(ppTree, pnLevels,
                               {pTask, nBlockWidth, nBlockHeight, nWidth, nHeight, nBands, nOpacityBand, pRates,
                                nColourSpace, bForCompression, bWriteMain, bWriteOpacity, nVersion, nPackScheme,
                                bAllocate, true});
}
