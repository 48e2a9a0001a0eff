// The precinct: set-up, sub-band access, the low-band build and the read of the low band.

#include "vav/engine/precinct.h"
#include "vav/engine/precinct_input.h"

#include <algorithm>
#include <utility>

#include "buffers/cell_kernels.h"
#include "buffers/convert_cells.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/performance_counters.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/dithered_copy.h"
#include "vav/engine/inverse_wavelet.h"
#include "vav/engine/noise_table.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"

namespace QRX::VAV {

namespace {

using SDK::CStats;

// The level QRXLog gets for the incomplete-low-band warning in Read.
constexpr uint32_t kLogWarning = 30000;

// Keeps the cache statistics in step with live precincts: the object counter moves by
// sizeof(CPrecinct) bytes and the precinct counter by one. The constructors add and the destructor
// subtracts; Assign does neither, so a count stays balanced per object, not per block.
void CountPrecinct(bool bAdd)
{
    CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    CStats::Change(stats.Cache().Counter(CStats::CCache::kVavCacheObjects), bAdd ? CStats::Add64 : CStats::Sub64,
                   sizeof(CFile::CPrecinct));
    CStats::Change(stats.Cache().Counter(CStats::CCache::kVavPrecincts), bAdd ? CStats::Add64 : CStats::Sub64, 1);
}

// X1 and Y1 are exclusive: a rectangle with X0 = X1 = 5 has no cells, and so has one whose X1 lies
// left of X0.
bool IsEmpty(const SDK::CRect2D& rect)
{
    return rect.m_nX1 <= rect.m_nX0 || rect.m_nY1 <= rect.m_nY0;
}

// A sub-band that has memory but still carries the unset mark, such as one waiting for its unpack,
// does not count as holding cells.
bool HasCells(const SDK::CBuffer2D& buffer)
{
    return buffer.GetData() != nullptr && !buffer.IsUnset();
}


// Holds a sub-band shared until the end of a scope.
class CSharedHold {
public:
    // Takes over a hold the sub-band already has, as every sub-band access returns it held shared;
    // it never locks, only unlocks. A null sub-band is allowed.
    explicit CSharedHold(CFile::CSubBand* pSubBand) : m_pSubBand(pSubBand) {}
    ~CSharedHold() { Release(); }
    CSharedHold(const CSharedHold&) = delete;
    CSharedHold& operator=(const CSharedHold&) = delete;
    // Unlocks at most once: the pointer is cleared, so the destructor after an explicit Release
    // does nothing.
    void Release()
    {
        if (m_pSubBand)
            m_pSubBand->Unlock();
        m_pSubBand = nullptr;
    }

private:
    CFile::CSubBand* m_pSubBand;
};

}  // namespace

// The sub-bands get their band numbers, owner and starting borders even when the item never
// reaches Init.
CFile::CPrecinct::CPrecinct()
{
    SetUpSubBands();
    CountPrecinct(true);
}

// Init always returns true here, so its result carries nothing.
CFile::CPrecinct::CPrecinct(CResolution* pResolution, uint32_t nNumber)
{
    SetUpSubBands();
    CountPrecinct(true);
    (void)Init(pResolution, nNumber, false);
}

CFile::CPrecinct::~CPrecinct()
{
    // Gives back any compression input still owned; Assign nulls the source's pointers, so each
    // input is given back by one item only.
    ReleaseInput();
    CountPrecinct(false);
}

void CFile::CPrecinct::SetUpSubBands()
{
    // Indexed by band number, although the members are declared in the order 0, 2, 1, 3.
    CSubBand* bands[4] = {&m_SubBand0, &m_SubBand1, &m_SubBand2, &m_SubBand3};
    for (uint32_t nBand = 0; nBand < 4; ++nBand) {
        CSubBand& subBand = *bands[nBand];
        subBand.m_nBand = nBand;
        subBand.m_pPrecinct = this;
        // A band reads one cell after its core where it is low-pass and one before where it is high-pass.
        const bool bHighAcross = nBand == 1 || nBand == 3;
        // Bands 1 and 3 are high-pass across, 2 and 3 down: band 0 gets right 1 and bottom 1, band
        // 3 left 1 and top 1.
        const bool bHighDown = nBand == 2 || nBand == 3;
        subBand.m_nBorderLeft = bHighAcross ? 1 : 0;
        subBand.m_nBorderRight = bHighAcross ? 0 : 1;
        subBand.m_nBorderTop = bHighDown ? 1 : 0;
        subBand.m_nBorderBottom = bHighDown ? 0 : 1;
    }
}

CFile::CPrecinct& CFile::CPrecinct::Assign(const CPrecinct& other)
{
    // Self-assignment must return here: ReleaseInput below would otherwise give back the very
    // input the exchange is meant to keep.
    if (this == &other)
        return *this;
    // The node part (rectangle and buffer state) goes through the base assignment.
    SDK::CNode2D::operator=(static_cast<const SDK::CBuffer2D&>(other));
    m_bLLPresent = other.m_bLLPresent.Get();
    m_pResolution = other.m_pResolution;
    m_bLevelZero = other.m_bLevelZero;
    m_nColumn = other.m_nColumn;
    m_nRow = other.m_nRow;
    m_nID = other.m_nID;
    m_SubBand0 = other.m_SubBand0;
    m_SubBand1 = other.m_SubBand1;
    m_SubBand2 = other.m_SubBand2;
    m_SubBand3 = other.m_SubBand3;
    // The copied sub-bands still name the source as owner, so each is pointed back at this
    // precinct.
    for (CSubBand* pSubBand : {&m_SubBand0, &m_SubBand1, &m_SubBand2, &m_SubBand3})
        pSubBand->m_pPrecinct = this;
    m_nReceived = other.m_nReceived;
    m_nExpected = other.m_nExpected;
    m_bUpdate = other.m_bUpdate;
    m_bInputLoaded = other.m_bInputLoaded;
    m_bAnyNonZero = other.m_bAnyNonZero;
    // The list moves items by assignment: the input and the contribution flags change hands, so that
    // the moved-from item neither frees them nor gives the input cells back a second time.
    ReleaseInput();
    // Assignment takes a const source, yet ownership of the input and flags moves, so the source
    // is written through a cast and left holding null.
    auto& source = const_cast<CPrecinct&>(other);
    m_pInput = std::exchange(source.m_pInput, nullptr);
    m_pContributionFlags = std::exchange(source.m_pContributionFlags, nullptr);
    return *this;
}

bool CFile::CPrecinct::Init(CResolution* pResolution, uint32_t nNumber, bool bUpdate)
{
    m_bUpdate = bUpdate ? 1 : 0;
    const QmfLevel* pLevel = pResolution ? pResolution->GetLevel() : nullptr;
    if (!pResolution) {
        // The list's unset number; the rectangle and borders stay as they were.
        m_nID = 0xFFFFFFFFu;
    } else if (pLevel) {
        const uint32_t nAcross = pLevel->nBlocksAcross;
        // Block numbers run across the whole file; the index within the level is laid out row by
        // row. With nFirstBlock 10, 3 blocks across and nNumber 17: index 7, column 1, row 2.
        const uint32_t nIndex = nNumber - static_cast<uint32_t>(pLevel->nFirstBlock);
        m_nID = nNumber;
        m_nColumn = nAcross ? static_cast<int32_t>(nIndex % nAcross) : 0;
        m_nRow = nAcross ? static_cast<int32_t>(nIndex / nAcross) : 0;
        const int64_t nBlockWidth = pLevel->nBlockWidth;
        const int64_t nBlockHeight = pLevel->nBlockHeight;
        const int64_t x0 = nBlockWidth * m_nColumn;
        const int64_t y0 = nBlockHeight * m_nRow;
        int64_t x1 = x0 + nBlockWidth;
        int64_t y1 = y0 + nBlockHeight;
        // Init may run again on a list item, so the borders the odd-edge cases below raise to 2 go
        // back to 1 first. Bands 0 and 2 are low-pass across, 0 and 1 down.
        m_SubBand0.m_nBorderRight = m_SubBand2.m_nBorderRight = 1;
        m_SubBand0.m_nBorderBottom = m_SubBand1.m_nBorderBottom = 1;
        // Level width 200 with block width 64 leaves 8: the last column (3 of 4) spans x0 + 8
        // only. A rest of 5 also raises the borders to 2; a rest of 1 keeps them at 1.
        const int64_t nRestAcross = nBlockWidth ? pLevel->nWidth % nBlockWidth : 0;
        if (nRestAcross > 0 && uint64_t(m_nColumn) + 1 == nAcross) {
            x1 = x0 + nRestAcross;
            // The synthesis of an odd last column reads two cells beyond it.
            if (nRestAcross % 2 == 1 && nRestAcross > 1)
                m_SubBand0.m_nBorderRight = m_SubBand2.m_nBorderRight = 2;
        }
        const int64_t nRestDown = nBlockHeight ? pLevel->nHeight % nBlockHeight : 0;
        // The same for the last row: height 130 with block height 64 leaves 2, so row 2 spans y0 +
        // 2.
        if (nRestDown > 0 && uint64_t(m_nRow) + 1 == pLevel->nBlocksDown) {
            y1 = y0 + nRestDown;
            if (nRestDown % 2 == 1 && nRestDown > 1)
                m_SubBand0.m_nBorderBottom = m_SubBand1.m_nBorderBottom = 2;
        }
        // Column 1 of 64-wide blocks gives X0 64, X1 128; far columns of very wide levels stop at
        // INT32_MAX.
        m_nX0 = ClampToInt32(x0);
        m_nY0 = ClampToInt32(y0);
        m_nX1 = ClampToInt32(x1);
        m_nY1 = ClampToInt32(y1);
        m_bLevelZero = pLevel->nLevel == 0 ? 1 : 0;
    } else {
        // A resolution without a level gives the number only, with no geometry.
        m_nID = nNumber;
    }
    // Takes the resolution as an argument, because m_pResolution is only set below.
    ComputeExpectedContributions(pResolution);
    // Marks the low band absent, so the next DecodeLL builds it for this block.
    m_bLLPresent = 0;
    m_pResolution = pResolution;
    return true;
}

int32_t CFile::CPrecinct::ClampToInt32(int64_t nValue)
{
    // 3,000,000,000 becomes 2,147,483,647, and -3,000,000,000 becomes -2,147,483,647.
    return static_cast<int32_t>(std::clamp<int64_t>(nValue, INT32_MIN + 1, INT32_MAX));
}

CFile::CComponent* CFile::CPrecinct::GetComponent() const
{
    return m_pResolution ? m_pResolution->GetComponent() : nullptr;
}

CFile* CFile::CPrecinct::GetFile() const
{
    return m_pResolution ? m_pResolution->GetFile() : nullptr;
}

bool CFile::CPrecinct::SetLLPresent(int32_t nValue)
{
    // Its writers (the low-band build and the block unpack) hold sub-band 0 exclusively.
    const int32_t nBefore = m_bLLPresent.Get();
    // Only the low byte is kept: 0x101 stores 1, 0x100 stores 0, that is absent.
    m_bLLPresent = nValue & 0xFF;
    return nBefore == 0;
}

CFile::CCachedBlock::SUnpackTarget CFile::CPrecinct::MakeUnpackTarget()
{
    CCachedBlock::SUnpackTarget target;
    CComponent* pComponent = GetComponent();
    target.nBand = pComponent ? pComponent->GetBand() : 0;
    // Up to 8 sample bits give 16-bit cells, more give 32-bit ones; a precinct without component
    // gets 16-bit cells.
    target.eCellType = !pComponent || pComponent->GetBits() <= 8 ? SDK::CELL_INT16 : SDK::CELL_INT32;
    // The scaled step is cut to 16 bits; without a resolution the multiplier is 1.
    target.nMultiplier = m_pResolution ? static_cast<uint16_t>(m_pResolution->GetScaledStep()) : 1;
    target.bAboveLevelZero = m_pResolution && m_pResolution->GetLevelNumber() > 0;
    // The unpack gets the flag's address, so it can mark the low band present itself.
    target.pLLPresent = &m_bLLPresent;
    return target;
}

// ---- Sub-band access ---------------------------------------------------------------------------

CFile::CSubBand* CFile::CPrecinct::GetSubBandBuffer(uint32_t nBand)
{
    switch (nBand) {
    case 1:
        return &m_SubBand1;
    case 2:
        return &m_SubBand2;
    case 3:
        return &m_SubBand3;
    default:
        // Band 0 and every number outside 1 to 3.
        return &m_SubBand0;
    }
}

CFile::CSubBand* CFile::CPrecinct::GetSubBand(uint32_t nBand)
{
    if (nBand >= 1 && nBand <= 3) {
        CSubBand* pSubBand = GetSubBandBuffer(nBand);
        UnpackSubBand(*pSubBand);
        return pSubBand;
    }
    // Any number outside 1 to 3 takes the low band, whose decode reports nothing itself, so an
    // incomplete one is reported to the resolution here on every call.
    CSubBand* pLowBand = GetLL(0, nullptr, 0);
    if (pLowBand->m_bIncomplete && m_pResolution)
        m_pResolution->MarkPrecinctMissing(*this);
    return pLowBand;
}

CFile::CSubBand* CFile::CPrecinct::GetSubBandWithEdges(uint32_t nBand, CPrecinctListReadAccessor* pNeighbours)
{
    CSubBand* pSubBand = GetSubBand(nBand);
    // A low band not yet present, which the decode could not build, is returned without borders.
    if ((nBand >= 1 && nBand <= 3) || IsLLPresent())
        pSubBand->AssembleEdges(*this, pNeighbours);
    return pSubBand;
}

CFile::CSubBand* CFile::CPrecinct::GetLL(uint64_t, SDK::CBuffer2D*, uint16_t)
{
    CComponent* pComponent = GetComponent();
    // Without a component the low band is decoded as 8-bit, that is in 16-bit cells.
    return DecodeLL(pComponent ? pComponent->GetBits() : 8);
}

void CFile::CPrecinct::UnpackSubBand(CSubBand& subBand)
{
    // The fast path: a band already unpacked costs one shared lock and no mutex.
    subBand.LockShared();
    if (subBand.IsUnset() && m_pResolution) {
        // Filling takes the level's fill mutex first (see the header); the flag is tested again after.
        subBand.Unlock();
        CMutexLock fill(m_pResolution->GetFillMutex());
        subBand.LockShared();
        // Between the unlock and the upgrade another thread may have filled the band, hence the
        // second test.
        subBand.Upgrade();
        if (subBand.IsUnset()) {
            CFile* pFile = GetFile();
            // A list item still numbered 0xFFFFFFFF fails this, as does any number past the file's
            // blocks.
            if (pFile && m_nID < pFile->GetBlockCount()) {
                CBlockReadAccessor block;
                if (pFile->AcquireBlock(block, m_nID))
                    block.value().UnPack(subBand, MakeUnpackTarget());
            }
            // No block to unpack from: nothing to show but zeros, and those only provisionally.
            if (subBand.IsUnset())
                subBand.m_bIncomplete = true;
        }
        // Back to shared, since the caller expects the band held shared; the fill mutex goes at
        // the end of this scope.
        subBand.Downgrade();
    }
    // Reported on every access while the band stays incomplete, not just when it is filled.
    if (subBand.m_bIncomplete && m_pResolution)
        m_pResolution->MarkPrecinctMissing(*this);
}

// ---- The low band --------------------------------------------------------------------------------

CFile::CSubBand* CFile::CPrecinct::DecodeLL(uint32_t nBits)
{
    // The fast path returns the band held shared and takes no mutex.
    m_SubBand0.LockShared();
    // Without resolution or file there is nothing to build from; the band is returned as it is.
    if (IsLLPresent() || !m_pResolution || !GetFile())
        return &m_SubBand0;
    // Same order as UnpackSubBand: shared hold dropped, fill mutex taken, hold upgraded, flag
    // tested again.
    m_SubBand0.Unlock();
    CMutexLock fill(m_pResolution->GetFillMutex());
    m_SubBand0.LockShared();
    m_SubBand0.Upgrade();
    if (!IsLLPresent())
        BuildLowBand(nBits);
    m_SubBand0.Downgrade();
    return &m_SubBand0;
}

void CFile::CPrecinct::BuildLowBand(uint32_t nBits)
{
    CFile* pFile = GetFile();
    const bool bEdgeLines = pFile->HasEdgeLines();
    const bool bHasBlock = m_nID < pFile->GetBlockCount();
    // The block holds a low band only at level 0 or in edge-line files; other levels go straight
    // to the synthesis.
    if (bHasBlock && (m_bLevelZero || bEdgeLines)) {
        CBlockReadAccessor block;
        if (pFile->AcquireBlock(block, m_nID)) {
            (void)SetLLPresent(block.value().IsLevelZero() ? 1 : 0);
            block.value().UnPack(m_SubBand0, MakeUnpackTarget());
            if (m_SubBand0.m_bIncomplete)
                m_pResolution->MarkPrecinctMissing(*this);
        }
    }
    if (IsLLPresent())
        return;
    // Level 0 has no parent to synthesise from.
    if (m_pResolution->GetLevelNumber() == 0) {
        // No block to unpack the smallest level from: its low band is missing, not empty.
        if (m_SubBand0.IsUnset())
            m_SubBand0.m_bIncomplete = true;
        return;
    }
    // Without cells there is nothing to synthesise into; the band is marked incomplete and not
    // present, so a later decode tries again.
    if (!AllocateLowBand(nBits, bHasBlock, bEdgeLines)) {
        m_SubBand0.m_bIncomplete = true;
        return;
    }
    // Present is set even when the synthesis left the band incomplete, so later decodes return it
    // as it is; m_bIncomplete tells the reader.
    SynthesizeFromParent(bEdgeLines);
    (void)SetLLPresent(1);
}

bool CFile::CPrecinct::AllocateLowBand(uint32_t nBits, bool bHasBlock, bool bEdgeLines)
{
    CSubBand& lowBand = m_SubBand0;
    // 8 bits give 16-bit cells, any other width 32-bit ones.
    const SDK::CellType eType = nBits == 8 ? SDK::CELL_INT16 : SDK::CELL_INT32;
    if (!bHasBlock) {
        // Rounded up to even for the two-to-one synthesis: width 7 gives 8, 8 stays 8. This
        // rectangle starts at the core, without the widened borders.
        const int64_t nWidth = (GetWidth() + 1) / 2 * 2;
        const int64_t nHeight = (GetHeight() + 1) / 2 * 2;
        return lowBand.Alloc(SDK::CRect2D(m_nX0, m_nY0, ClampToInt32(m_nX0 + nWidth), ClampToInt32(m_nY0 + nHeight)),
                             eType, 0);
    }
    // The edge lines the unpack wrote stay; an unpack that could only give shared zero cells (which
    // are never written) leaves us cells of our own to synthesise into.
    if (bEdgeLines && HasCells(lowBand) && lowBand.OwnsCells() && !lowBand.m_bZero && lowBand.GetCellType() == eType)
        return true;
    // An edge-line file whose unpack gave no usable cells loses those lines; the band is
    // incomplete.
    if (bEdgeLines)
        lowBand.m_bIncomplete = true;
    lowBand.m_bZero = false;
    lowBand.Free();
    // The widened rectangle takes the borders; the cleared cells stand where the synthesis writes
    // nothing.
    if (!lowBand.Alloc(lowBand.WidenedRect(*this), eType, 0))
        return false;
    lowBand.Clear();
    return true;
}

void CFile::CPrecinct::SynthesizeFromParent(bool bEdgeLines)
{
    CSubBand& lowBand = m_SubBand0;
    CComponent* pComponent = GetComponent();
    // At least 1 here, since BuildLowBand returns before this for level 0.
    const uint32_t nLevel = m_pResolution->GetLevelNumber();
    CResolution* pParent = pComponent ? pComponent->GetResolution(nLevel - 1) : nullptr;
    const QmfLevel* pParentLevel = pParent ? pParent->GetLevel() : nullptr;
    const QmfLevel* pLevel = m_pResolution->GetLevel();
    if (!pParentLevel || !pLevel) {
        lowBand.Clear();
        lowBand.m_bIncomplete = true;
        return;
    }
    // Two precincts across share one parent: column 5 takes parent column 2, as its right half.
    const uint32_t nParentColumn = static_cast<uint32_t>(m_nColumn) / 2;
    const uint32_t nParentRow = static_cast<uint32_t>(m_nRow) / 2;
    // Q's neighbours at 0 to 7, Q itself at 8.
    CPrecinctListReadAccessor accessors[kNeighbours + 1];
    auto access = [&](uint32_t nSlot, uint32_t nNumber) {
        if (nNumber != CResolution::kNoPrecinct)
            (void)pParent->FindTile(accessors[nSlot], nNumber - static_cast<uint32_t>(pParentLevel->nFirstBlock),
                                    m_bUpdate != 0, 0);
    };
    // Direction kNeighbours gives the number of Q itself.
    const uint32_t nParentNumber = pParent->GetNeighbour(nParentColumn, nParentRow, kNeighbours);
    // Access goes in raster order: the four neighbours above and to the left, then Q, then the
    // four to the right and below. Edge-line files need no neighbours.
    if (!bEdgeLines) {
        for (uint32_t k = 0; k < 4; ++k)
            access(k, pParent->GetNeighbour(nParentColumn, nParentRow, k));
    }
    access(kNeighbours, nParentNumber);
    if (!bEdgeLines) {
        for (uint32_t k = 4; k < kNeighbours; ++k)
            access(k, pParent->GetNeighbour(nParentColumn, nParentRow, k));
    }
    // Without Q there is nothing to synthesise from: the band stays zero and is reported missing.
    if (accessors[kNeighbours].empty()) {
        lowBand.Clear();
        lowBand.m_bIncomplete = true;
        m_pResolution->MarkPrecinctMissing(*this);
        return;
    }
    // The accessor gives a const item, but fetching its sub-bands fills them.
    auto* pQ = const_cast<CPrecinct*>(static_cast<const CPrecinct*>(&accessors[kNeighbours].value()));
    // Null tells the edge assembly there are no neighbours, as in edge-line files.
    CPrecinctListReadAccessor* pNeighbours = bEdgeLines ? nullptr : accessors;
    CSubBand* parentBands[4] = {};
    {
        // The parent level's fill mutex is held while its four sub-bands are fetched, so that no
        // thread holds one of them shared while it waits for that mutex for the next one.
        CMutexLock parentFill(pParent->GetFillMutex());
        parentBands[0] = pQ->GetEdgedSubBand0(pNeighbours);
        parentBands[2] = pQ->GetEdgedSubBand2(pNeighbours);
        parentBands[1] = pQ->GetEdgedSubBand1(pNeighbours);
        parentBands[3] = pQ->GetEdgedSubBand3(pNeighbours);
    }
    // Each hold takes over the shared hold its fetch returned; they unlock at scope end in reverse
    // order, 3, 1, 2, 0.
    CSharedHold hold0(parentBands[0]), hold2(parentBands[2]), hold1(parentBands[1]), hold3(parentBands[3]);
    bool bIncomplete = false;
    for (const CSubBand* pBand : parentBands)
        bIncomplete = bIncomplete || pBand->m_bIncomplete;
    // The neighbours go now; Q's accessor at slot 8 stays held, since pQ is read below.
    for (uint32_t k = 0; k < kNeighbours; ++k)
        accessors[k].release();

    SParentQuadrant quadrant;
    for (uint32_t n = 0; n < 4; ++n)
        quadrant.pSubBands[n] = parentBands[n];
    // An odd column takes the right half of Q: Q at x 128, column 5, block width 64 gives 128 + 32
    // = 160.
    quadrant.nX0 = ClampToInt32(int64_t{pQ->m_nX0} + (m_nColumn % 2) * int64_t{pLevel->nBlockWidth} / 2);
    quadrant.nY0 = ClampToInt32(int64_t{pQ->m_nY0} + (m_nRow % 2) * int64_t{pLevel->nBlockHeight} / 2);
    ELowBandResult eResult = ELowBandResult::kComplete;
    // With all three detail bands zero the synthesis reduces to band 0 alone: bilinear upsampling,
    // or a clear when band 0 is zero too.
    if (parentBands[1]->m_bZero && parentBands[2]->m_bZero && parentBands[3]->m_bZero) {
        if (parentBands[0]->m_bZero)
            lowBand.Clear();
        else
            eResult = UpsampleBilinear(lowBand, *this, quadrant);
    } else {
        eResult = SynthesizeTwoTap(lowBand, *this, quadrant);
    }
    // A refused synthesis leaves zeros, and any result short of complete marks the band
    // incomplete.
    if (eResult == ELowBandResult::kRefused)
        lowBand.Clear();
    if (eResult != ELowBandResult::kComplete)
        bIncomplete = true;
    if (bIncomplete) {
        lowBand.m_bIncomplete = true;
        m_pResolution->MarkPrecinctMissing(*this);
    }
}

// ---- Read ----------------------------------------------------------------------------------------

bool CFile::CPrecinct::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent)
{
    if (!pDestination)
        return false;
    // The low band comes back held shared, and the hold below takes it over.
    CSubBand* pLowBand = GetLL(nKey, pDestination, nComponent);
    // The low band is held shared through the copy: once present it never changes, and a band still
    // missing (a level-0 block that could not be had) may be filled by another thread meanwhile.
    CSharedHold hold(pLowBand);
    if (pLowBand->m_bIncomplete && IsIncompleteAnError()) {
        // Released before logging and throwing, as nothing may be waited for while a sub-band is
        // held shared.
        hold.Release();
        QRXLog(QRXLogCategoryCodec, kLogWarning,
               u"CFile::CPrecinct::Read Subband LL is incomplete (most likely one or more blocks are missing)");
        throw IncompleteError(*pDestination, nComponent);
    }
    // The destination is left untouched, and the read still counts as done.
    if (!HasCells(*pLowBand))
        return true;  // nothing to copy
    // A destination without cells can only be attached, which needs exactly the core rectangle.
    if (!HasCells(*pDestination) && !pDestination->SameRect(*this))
        return false;
    // Dithering needs 16-bit cells on both sides and cells already in the destination.
    if (IsDithered(nKey) && HasCells(*pDestination) && pDestination->GetCellType() == SDK::CELL_INT16 &&
        pLowBand->GetCellType() == SDK::CELL_INT16)
        return ReadDithered(*pLowBand, *pDestination);
    if (pDestination->SameRect(*this) && !pDestination->HasNodeFlag()) {
        // The destination shares the low band's cells from the core's corner, skipping the widened
        // borders, with the band's stride and heap.
        return pDestination->Attach(*this, pLowBand->GetCellType(), pLowBand->CellAt(m_nX0, m_nY0),
                                    pLowBand->GetHeapId(), pLowBand->GetStride());
    }
    if (!HasCells(*pDestination))
        return false;
    return CopyLowBand(*pLowBand, *pDestination);
}

bool CFile::CPrecinct::IsIncompleteAnError() const
{
    CFile* pFile = GetFile();
    CIOStream* pStream = pFile ? pFile->GetStream() : nullptr;
    // Incomplete reads are errors unless resilient decoding is configured or the file comes
    // through a packet stream.
    return !QRX::detail::GetGlobalInfo()->Config().GetResilientDecoding() && !(pStream && pStream->IsPacketStream());
}

CError CFile::CPrecinct::IncompleteError(const SDK::CBuffer2D& destination, uint16_t nComponent)
{
    CWideText message;
    (void)message.Format("Failed to read component %d to rect X0=%d, Y0=%d, X1=%d, Y1=%d at CPrecinct::Read",
                         static_cast<int32_t>(nComponent), destination.m_nX0, destination.m_nY0, destination.m_nX1,
                         destination.m_nY1);
    return CError(QRX_ERROR_VAV, "QRX::VAV::CFile::CPrecinct::Read", message);
}

bool CFile::CPrecinct::IsDithered(uint64_t nKey) const
{
    CComponent* pComponent = GetComponent();
    CFile* pFile = GetFile();
    const QmfLevel* pLevel = m_pResolution ? m_pResolution->GetLevel() : nullptr;
    // The two largest levels only: with nLevels 5, levels 3 and 4 dither.
    return pComponent && pFile && pLevel && pComponent->GetBits() == 8 && pFile->GetDither() &&
           pComponent->GetBand() == 0 && uint32_t{pLevel->nLevel} + 2 >= pLevel->nLevels && !pComponent->IsOpacity() &&
           pComponent->GetDither(nKey);
}

bool CFile::CPrecinct::ReadDithered(const CSubBand& lowBand, SDK::CBuffer2D& destination) const
{
    SDK::CRect2D overlap;
    Intersect(overlap, destination);
    // A destination outside the core gets nothing, and the read still counts as done.
    if (IsEmpty(overlap))
        return true;
    const QmfLevel* pRoot = GetFile()->GetLevelTreeRoot();
    // The noise advances by the root level's block width per row; 0 without a root.
    const uint32_t nNoiseRowStep = pRoot ? pRoot->nBlockWidth : 0;
    detail::DitheredCopy(reinterpret_cast<int16_t*>(destination.CellAt(overlap.m_nX0, overlap.m_nY0)),
                         destination.GetStride(),
                         reinterpret_cast<const int16_t*>(lowBand.CellAt(overlap.m_nX0, overlap.m_nY0)),
                         lowBand.GetStride(), static_cast<int32_t>(overlap.GetWidth()),
                         static_cast<int32_t>(overlap.GetHeight()), nNoiseRowStep, detail::GetBuiltNoiseTable());
    return true;
}

bool CFile::CPrecinct::CopyLowBand(const CSubBand& lowBand, SDK::CBuffer2D& destination) const
{
    SDK::CRect2D overlap;
    Intersect(overlap, destination);
    SDK::CRect2D cells;
    // Clipped once more to the low band's own rectangle, since the band may not cover the whole
    // core.
    overlap.Intersect(cells, lowBand);
    if (IsEmpty(cells))
        return true;
    const SDK::CellType eSource = lowBand.GetCellType();
    const SDK::CellType eDestination = destination.GetCellType();
    const auto nWidth = static_cast<int32_t>(cells.GetWidth());
    if (eSource == eDestination) {
        // QRXCopyCellRect takes byte strides, hence the stride times the cell size.
        return QRXCopyCellRect(nWidth, static_cast<int32_t>(cells.GetHeight()),
                               destination.CellAt(cells.m_nX0, cells.m_nY0),
                               destination.GetStride() * QRXCellSize(eDestination),
                               lowBand.CellAt(cells.m_nX0, cells.m_nY0), lowBand.GetStride() * QRXCellSize(eSource),
                               eSource);
    }
    // Destination types numbered above 9 are left untouched, and the read still returns true.
    if (static_cast<uint32_t>(eDestination) > 9)
        return true;
    // Each row is converted separately, since the two buffers have their own strides.
    for (int32_t y = cells.m_nY0; y < cells.m_nY1; ++y) {
        (void)QRXConvertCells(destination.CellAt(cells.m_nX0, y), eDestination, 1, lowBand.CellAt(cells.m_nX0, y),
                              eSource, 1, static_cast<uint32_t>(nWidth), false, 2);
    }
    return true;
}

}  // namespace QRX::VAV
