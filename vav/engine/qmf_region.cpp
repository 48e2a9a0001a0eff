/*
 * Builds the state for reading a rectangle of the largest level at a reduced output size. It
 * checks the rectangle, then picks a starting level below the largest by halving the window while
 * it is at least twice the output. It then sets up one level state for each level from the chosen
 * one down to level 0. Each state derives the rows and columns it needs from its larger
 * neighbour's window and hands its own range on to the next smaller level. Storage is zeroed, one
 * band line per band for the region and pairs of lines per band for each state, all 16- or 32-bit
 * as chosen from nBits. Any failure frees everything through delete_qmf_region.
 */
#include "vav/engine/qmf_region.h"

#include <algorithm>
#include <cstdlib>

#include "vav/boxes/vav_header.h"
#include "vav/engine/region_level_state.h"

namespace {

// Above this a level's line storage is refused rather than attempted (2^31 cells).
constexpr uint64_t kMaxCells = uint64_t{1} << 31;

// Inclusive bounds in the coordinates of the larger neighbour of the level being set up, so x0 =
// 4, x1 = 9 gives a Width of 6.
struct SWindow {
    uint32_t x0, x1, y0, y1;
    uint32_t Width() const { return x1 - x0 + 1; }
    uint32_t Height() const { return y1 - y0 + 1; }
};

template <class T>
T* AllocZeroed(uint64_t nCount)
{
    // Counts are elements, not bytes: calloc multiplies by sizeof(T) and zero-fills, and a zero or
    // over-limit count yields nullptr, which callers treat as failure.
    if (nCount == 0 || nCount > kMaxCells)
        return nullptr;
    return static_cast<T*>(std::calloc(static_cast<size_t>(nCount), sizeof(T)));
}

// The lines of one level state: storage of 8 x bands x (columns + 2) cells and the three pointer
// arrays into it.
template <class T>
bool LayOutLines(QmfRegionLevel& state, T*& pStorage, T**& ppA, T**& ppB, T**& ppOutput)
{
    // Each line has two cells beyond the level's columns; with 3 bands and 100 columns a line is
    // 102 cells, there are 12 pairs and the storage holds 2448 cells.
    const uint64_t nLine = uint64_t{state.nColumns} + 2;
    const uint64_t nPairs = uint64_t{4} * state.nBands;
    pStorage = AllocZeroed<T>(2 * nPairs * nLine);
    ppA = AllocZeroed<T*>(nPairs);
    ppB = AllocZeroed<T*>(nPairs);
    ppOutput = AllocZeroed<T*>(state.nBands);
    // On failure the pointers already allocated stay in the state, where FreeLevelState releases
    // them.
    if (!pStorage || !ppA || !ppB || !ppOutput)
        return false;
    // The pairs interleave in one block: A takes the even lines and B the odd ones.
    for (uint64_t n = 0; n < nPairs; ++n) {
        ppA[n] = pStorage + 2 * n * nLine;
        ppB[n] = pStorage + (2 * n + 1) * nLine;
    }
    // A band's output is the B line of its first pair, one cell in when the window touches the
    // left edge.
    for (uint32_t b = 0; b < state.nBands; ++b)
        ppOutput[b] = ppB[4 * b] + (state.bLeft ? 1 : 0);
    return true;
}

// Rows (or columns) of the level needed for the working window v0..v1 of its larger neighbour.
void NeededRange(uint32_t v0, uint32_t v1, bool bFarEdge, uint32_t nSize, uint32_t& nFirst, uint32_t& nLast)
{
    // Example: v0 = 10 and v1 = 20 give 4 through 10; at the far edge the range runs to the
    // level's last row or column instead.
    nFirst = v0 > 0 ? (v0 - 1) / 2 : 0;
    if (bFarEdge)
        nLast = nSize - 1;
    else
        nLast = v1 > 0 ? (v1 - 1) / 2 + 1 : 0;
}

// Fills one level state from the working window and moves the window to the next smaller level.
bool SetUpLevel(QmfRegion& region, QmfLevel& level, QmfRegionLevel& state, SWindow& window, bool b32)
{
    const QmfLevel* pLarger = level.pLarger;
    if (!pLarger || level.nWidth == 0 || level.nHeight == 0 || level.nBlockWidth == 0)
        return false;
    state.pLevel = &level;
    state.pRegion = &region;
    // The edge flags are judged in the larger neighbour's coordinates, the ones the window is
    // given in.
    state.bLeft = window.x0 == 0;
    state.bTop = window.y0 == 0;
    state.bRight = uint64_t{window.x1} + 1 >= pLarger->nWidth;
    state.bBottom = uint64_t{window.y1} + 1 >= pLarger->nHeight;
    state.x0 = window.x0;
    state.x1 = window.x1;
    state.w = window.Width();
    state.y0 = window.y0;
    state.y1 = window.y1;
    state.h = window.Height();

    NeededRange(window.x0, window.x1, state.bRight, level.nWidth, state.nFirstColumn, state.nLastColumn);
    NeededRange(window.y0, window.y1, state.bBottom, level.nHeight, state.nFirstRow, state.nLastRow);
    // A range reaching past this level's size fails the whole set-up.
    if (state.nLastColumn >= level.nWidth || state.nLastRow >= level.nHeight)
        return false;
    state.nColumns = state.nLastColumn - state.nFirstColumn + 1;
    state.nRows = state.nLastRow - state.nFirstRow + 1;

    const uint32_t nBlockWidth = level.nBlockWidth;
    // Example with 64-cell blocks and columns 70 to 130 of a wide level: blocks 1 and 2, a start
    // offset of 6, and an end trim of 191 - 130 = 61 cells, fewer when the level ends sooner.
    state.nFirstBlockColumn = state.nFirstColumn / nBlockWidth;
    state.nBlockColumns = state.nLastColumn / nBlockWidth - state.nFirstBlockColumn + 1;
    state.nStartOffset = state.nFirstColumn - state.nFirstBlockColumn * nBlockWidth;
    const uint64_t nBlockEnd = (uint64_t{state.nLastColumn / nBlockWidth} + 1) * nBlockWidth - 1;
    state.nEndTrim = static_cast<uint32_t>(std::min<uint64_t>(nBlockEnd, level.nWidth - 1) - state.nLastColumn);
    state.nRowPhase[0] = state.nRowPhase[1] = window.y0 == 0 ? 1 : 2;
    state.nRowWord[0] = state.nRowWord[1] = state.nFirstRow;

    const int32_t nStateResult = b32 ? alloc_region_level_state32(&state, level.nSubBands, state.nBands)
                                     : alloc_region_level_state16(&state, level.nSubBands, state.nBands);
    if (nStateResult != 0)
        return false;
    const bool bLines = b32 ? LayOutLines(state, state.pStorage32, state.ppLinesA32, state.ppLinesB32, state.ppOutput32)
                            : LayOutLines(state, state.pStorage16, state.ppLinesA16, state.ppLinesB16, state.ppOutput16);
    if (!bLines)
        return false;
    // This level's needed range becomes the next smaller level's working window, so the levels
    // must be set up from larger to smaller.
    window = SWindow{state.nFirstColumn, state.nLastColumn, state.nFirstRow, state.nLastRow};
    return true;
}

// The column states follow the region's sample width, which its band lines show: the line storage of
// a level whose set-up failed half-way may be missing.
void FreeLevelState(QmfRegionLevel& state, bool b32)
{
    if (b32)
        free_region_level_state32(&state);
    else
        free_region_level_state16(&state);
    // free does nothing on null, so fields that were never allocated, or that belong to the other
    // width, may be passed.
    std::free(state.pStorage16);
    std::free(state.pStorage32);
    std::free(state.ppLinesA16);
    std::free(state.ppLinesB16);
    std::free(state.ppOutput16);
    std::free(state.ppLinesA32);
    std::free(state.ppLinesB32);
    std::free(state.ppOutput32);
}

// Needs a non-null level; it follows pLarger up to the largest level.
const QmfLevel* TopOf(const QmfLevel* pLevel)
{
    while (pLevel->pLarger)
        pLevel = pLevel->pLarger;
    return pLevel;
}

// Moves down while the window is at least twice the output in either direction.
QmfLevel* ChooseLevel(QmfLevel* pLevel, SWindow& window, uint32_t nOutputWidth, uint32_t nOutputHeight)
{
    // Example, with the height already under twice the output: columns 0 to 999 for an output 100
    // wide halve to 500, 250, then 125 columns and stop below 200. Each halving keeps the window
    // one level above pLevel. The loop also stops at the smallest level.
    while (uint64_t{window.Height()} >= 2 * uint64_t{nOutputHeight} ||
           uint64_t{window.Width()} >= 2 * uint64_t{nOutputWidth}) {
        if (!pLevel->pSmaller)
            break;
        pLevel = pLevel->pSmaller;
        window.x0 >>= 1;
        window.x1 >>= 1;
        window.y0 >>= 1;
        window.y1 >>= 1;
    }
    // A single output column or row samples only the middle of the window; columns 4 to 9 collapse
    // to column 6.
    if (nOutputWidth == 1)
        window.x0 = window.x1 = window.x0 + (window.x1 - window.x0) / 2;
    if (nOutputHeight == 1)
        window.y0 = window.y1 = window.y0 + (window.y1 - window.y0) / 2;
    return pLevel;
}

}  // namespace

QmfRegion* new_qmf_region(QmfLevel* pTree, int32_t TLX, int32_t TLY, int32_t BRX, int32_t BRY, uint32_t nOutputWidth,
                          uint32_t nOutputHeight, int32_t nBits)
{
    if (!pTree || nOutputWidth == 0 || nOutputHeight == 0)
        return nullptr;
    const QmfLevel* pTop = TopOf(pTree);
    // The search starts one level below the largest while the window is still in the largest
    // level's coordinates, so the window belongs to the larger neighbour from the start.
    QmfLevel* pStart = pTop->pSmaller;
    // The rectangle's bounds are inclusive; it must be ordered, non-negative and inside the
    // largest level.
    if (!pStart || TLX < 0 || TLY < 0 || TLX > BRX || TLY > BRY || static_cast<uint32_t>(BRX) >= pTop->nWidth ||
        static_cast<uint32_t>(BRY) >= pTop->nHeight)
        return nullptr;

    SWindow window{static_cast<uint32_t>(TLX), static_cast<uint32_t>(BRX), static_cast<uint32_t>(TLY),
                   static_cast<uint32_t>(BRY)};
    QmfLevel* pLevel = ChooseLevel(pStart, window, nOutputWidth, nOutputHeight);
    const bool b32 = nBits == 16;

    auto* pRegion = static_cast<QmfRegion*>(std::calloc(1, sizeof(QmfRegion)));
    if (!pRegion)
        return nullptr;
    pRegion->pTree = pTree;
    pRegion->pLevel = pLevel;
    pRegion->TLX = TLX;
    pRegion->TLY = TLY;
    pRegion->BRX = BRX;
    pRegion->BRY = BRY;
    pRegion->nOutputWidth = nOutputWidth;
    pRegion->nOutputHeight = nOutputHeight;
    pRegion->nSeed = (window.y0 * pLevel->nWidth + window.x0) ^ 0xd4c5c239u;
    pRegion->nLineState = 1;
    // The row position and both steps are computed in float before widening; a 125-row window over
    // 100 output rows gives a step of 1.25.
    pRegion->dRowPosition[0] = pRegion->dRowPosition[1] = static_cast<double>(static_cast<float>(window.y0));
    pRegion->dYStep = static_cast<double>(static_cast<float>(window.Height()) / static_cast<float>(nOutputHeight));
    pRegion->dXStep = static_cast<double>(static_cast<float>(window.Width()) / static_cast<float>(nOutputWidth));
    pRegion->nBands = pTop->nBands;

    // States are indexed by level number, so the chosen level's number plus one covers it and
    // every smaller level.
    const uint32_t nLevelStates = uint32_t{pLevel->nLevel} + 1;
    pRegion->pLevels = AllocZeroed<QmfRegionLevel>(nLevelStates);
    bool bOk = pRegion->pLevels != nullptr && pTop->nBands > 0;
    if (bOk) {
        for (uint32_t n = 0; n < nLevelStates; ++n)
            pRegion->pLevels[n].nBands = pTop->nBands;
        // One line per band, each as wide as the window at the chosen level, all in a single
        // zeroed block.
        const uint64_t nCells = uint64_t{window.Width()} * pTop->nBands;
        if (b32) {
            pRegion->pBandStorage32 = AllocZeroed<int32_t>(nCells);
            pRegion->ppBandLines32 = AllocZeroed<int32_t*>(pTop->nBands);
            bOk = pRegion->pBandStorage32 && pRegion->ppBandLines32;
            for (uint32_t b = 0; bOk && b < pTop->nBands; ++b)
                pRegion->ppBandLines32[b] = pRegion->pBandStorage32 + uint64_t{b} * window.Width();
        } else {
            pRegion->pBandStorage16 = AllocZeroed<int16_t>(nCells);
            pRegion->ppBandLines16 = AllocZeroed<int16_t*>(pTop->nBands);
            bOk = pRegion->pBandStorage16 && pRegion->ppBandLines16;
            for (uint32_t b = 0; bOk && b < pTop->nBands; ++b)
                pRegion->ppBandLines16[b] = pRegion->pBandStorage16 + uint64_t{b} * window.Width();
        }
    }
    // Carry the window down from the chosen level to level 0.
    // Level numbers must count down to 0 one by one, each state being set up once.
    uint32_t nExpected = nLevelStates;
    for (QmfLevel* pCurrent = pLevel; bOk && pCurrent; pCurrent = pCurrent->pSmaller) {
        // Each step down must lower the level number by exactly one; a gap or a repeat fails the
        // set-up rather than leave a state unset or set it twice.
        if (pCurrent->nLevel + uint32_t{1} != nExpected) {
            bOk = false;
            break;
        }
        --nExpected;
        bOk = SetUpLevel(*pRegion, *pCurrent, pRegion->pLevels[pCurrent->nLevel], window, b32);
    }
    // Reaching zero shows the chain ended at level 0 with every state set up.
    bOk = bOk && nExpected == 0;
    if (!bOk) {
        // delete_qmf_region also releases whatever the partial set-up allocated.
        delete_qmf_region(pRegion);
        return nullptr;
    }
    return pRegion;
}

void delete_qmf_region(QmfRegion* pRegion)
{
    if (!pRegion)
        return;
    if (pRegion->pLevels) {
        // The sample width is read back from whichever band storage exists, since new_qmf_region
        // allocates only one of the two.
        const bool b32 = pRegion->ppBandLines32 || pRegion->pBandStorage32;
        // This walks every state from the chosen level down to 0, including any that a failed
        // set-up never reached and that calloc left zeroed.
        for (int64_t n = pRegion->pLevel ? pRegion->pLevel->nLevel : -1; n >= 0; --n)
            FreeLevelState(pRegion->pLevels[n], b32);
    }
    std::free(pRegion->pLevels);
    std::free(pRegion->ppBandLines16);
    std::free(pRegion->pBandStorage16);
    std::free(pRegion->ppBandLines32);
    std::free(pRegion->pBandStorage32);
    std::free(pRegion);
}
