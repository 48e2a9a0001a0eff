#pragma once

// One sub-band of one precinct: its rectangle in band coordinates (ISO/IEC 15444-1 B-15 clipped to
// the precinct), its code-block grid and the two tag trees of the packet headers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/node_2d.h"
#include "jpc/codestream/code_block.h"
#include "jpc/codestream/code_block_budget.h"
#include "jpc/codestream/tag_tree.h"
#include "runtime/spin_lock.h"

namespace QRX::JPC {

class CPrecinct;
class CResolution;

enum ESubBand : uint32_t {
    SUB_BAND_LL = 0,
    SUB_BAND_HL = 1,
    SUB_BAND_LH = 2,
    SUB_BAND_HH = 3,
};

namespace detail {

// The part of a band that the precinct at (column, row) of the resolution covers, in band
// coordinates; band 0 gives the precinct on the resolution.
SDK::CRect2D GetSubBandPrecinctRect(const CResolution& resolution, uint32_t nColumn, uint32_t nRow, uint32_t nBand);
// The same for a precinct index into the resolution's grid (column and row 0 without precincts).
SDK::CRect2D GetSubBandPrecinctRectOfIndex(const CResolution& resolution, uint32_t nPrecinct, uint32_t nBand);
// The code blocks across and down that cover a rectangle with nominal code blocks of that size.
void GetCodeBlockGrid(const SDK::CRect2D& rect, int32_t nCodeBlockWidth, int32_t nCodeBlockHeight,
                      uint32_t& nAcross, uint32_t& nDown);

// A list of code blocks tier-1 decoded for a layer count by up to 7 helper jobs on the component pool,
// each with its own kept decoders, and by the thread that finishes the list. Start queues the helpers
// (taking the list; false, the list untouched, without memory to share it); Finish works through the
// blocks no helper has claimed and waits only for those a running helper claimed, so a one-worker pool
// cannot deadlock; Cancel leaves the unclaimed blocks and waits for the claimed ones. Finished or
// cancelled before the blocks may go.
class CSharedCodeBlocks {
public:
    struct SShared;

    CSharedCodeBlocks();
    ~CSharedCodeBlocks();
    CSharedCodeBlocks(const CSharedCodeBlocks&) = delete;
    CSharedCodeBlocks& operator=(const CSharedCodeBlocks&) = delete;

    // In the background, helpers are queued for every block; otherwise the finishing thread takes one.
    bool Start(std::vector<CCodeBlock*>& blocks, int32_t nLayers, SDK::CellType eCellType, bool bInBackground);
    bool IsStarted() const { return m_pShared != nullptr; }
    void Finish();
    void Cancel();

private:
    std::shared_ptr<SShared> m_pShared;
};

// Starts and finishes a list on this thread.
bool DecodeCodeBlocksShared(std::vector<CCodeBlock*>& blocks, int32_t nLayers, SDK::CellType eCellType);

// Helper jobs for shared code blocks are on by default; tests switch them off to compare. The count is
// of helpers queued since the process started; they go straight to the pool, so
// ComponentPoolJobsQueued still counts the sub-band jobs alone.
void SetCodeBlockJobs(bool bOn);
uint64_t CodeBlockJobsQueued();

}  // namespace detail

class CSubBand : public SDK::CNodeTiler2D {
public:
    static constexpr int64_t kMemoryCharge = 368;

    // The precinct passes its resolution and its index there; the code blocks come with them.
    CSubBand(CPrecinct* pPrecinct, const CResolution& resolution, uint32_t nPrecinct, uint32_t nBand);
    ~CSubBand() override;

    int32_t GetTileWidth(uint16_t /*nComponent*/) override { return m_nCodeBlockWidth; }
    int32_t GetTileHeight(uint16_t /*nComponent*/) override { return m_nCodeBlockHeight; }
    uint32_t GetNumXTiles(int32_t /*nUnused*/) override { return m_nCodeBlocksAcross; }
    uint32_t GetNumYTiles(int32_t /*nUnused*/) override { return m_nCodeBlocksDown; }
    // The code block at an index of the grid, made with its siblings on first use; null outside the
    // grid or when the code stream's block budget refuses them.
    SDK::CNode2D* GetTile(uint32_t nIndex, uint16_t /*nComponent*/) override { return GetCodeBlock(nIndex); }
    CCodeBlock* GetCodeBlock(uint32_t nIndex) { return MakeCodeBlocks() ? FindCodeBlock(nIndex) : nullptr; }
    // The code block at an index when the blocks exist; never makes them.
    CCodeBlock* FindCodeBlock(uint32_t nIndex) const
    {
        return HasCodeBlocks() && nIndex < GetCodeBlockCount() ? &m_pCodeBlocks[nIndex] : nullptr;
    }
    uint32_t GetCodeBlockCount() const { return m_nCodeBlocksAcross * m_nCodeBlocksDown; }
    // The code blocks and the tag trees exist only once a packet carries data for the precinct or
    // someone reads it: precincts of empty packets cost no blocks. False when the code stream's
    // block budget refuses them (a hostile header declaring more blocks than its data can feed).
    bool MakeCodeBlocks();
    bool HasCodeBlocks() const { return m_bHasCodeBlocks.load(std::memory_order_acquire); }

    // Decodes every code block, or those meeting a rectangle of the sub-band, ahead of reading. Only
    // once the precinct has read its packets' headers and bodies.
    void DecodeCodeBlocks(int32_t nLayers, SDK::CellType eCellType);
    void DecodeCodeBlocks(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect);
    // Decoding ahead of line reads (large precincts). Whether the last block range noted as decoded
    // covers the blocks meeting a rectangle for that layer count (also when none meets it), so that
    // the lines after the first of a block row cost no look at a block.
    bool IsDecodedAhead(int32_t nLayers, const SDK::CRect2D& rect) const;
    // Adds the blocks meeting a rectangle that are not decoded for that layer count to the list; the
    // answer is the mark to note once they are decoded.
    uint64_t FindBlocksToDecodeAhead(int32_t nLayers, const SDK::CRect2D& rect, std::vector<CCodeBlock*>& blocks);
    void NoteDecodedAhead(uint64_t nMark);
    void IncrementDecodedBlocks();
    int32_t GetDecodedBlockCount();
    // Every block back to not decoded; their segments stay.
    void FreeCodeBlockBuffers();

    uint64_t GetMemorySize() const { return kMemoryCharge; }
    int32_t GetCodeBlockWidth() const { return m_nCodeBlockWidth; }
    int32_t GetCodeBlockHeight() const { return m_nCodeBlockHeight; }

    CPrecinct* m_pPrecinct;
    uint32_t m_nBand;
    CTagTree m_InclusionTree;
    CTagTree m_ZeroBitPlaneTree;
    uint32_t m_nCodeBlocksAcross = 0;
    uint32_t m_nCodeBlocksDown = 0;
    int32_t m_nDecodedBlocks = 0;
    std::unique_ptr<CCodeBlock[]> m_pCodeBlocks;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_pLock;

private:
    // The budget that the blocks were taken from, given back when they go.
    detail::CCodeBlockBudget* FindBudget(int64_t& nStreamSize) const;
    // Whether the precinct's packets are read, so that the blocks hold their segments.
    bool IsReadyToDecode(const char16_t* pMessage) const;
    struct SBlockRange {
        uint32_t nColumn0, nColumn1, nRow0, nRow1;
    };
    // The code blocks meeting a rectangle; false when none does.
    bool FindBlockRange(const SDK::CRect2D& rect, SBlockRange& range) const;
    // The blocks meeting a rectangle clipped to the sub-band, with their mark (0 for more than one row
    // or a grid too wide to pack); false when none meets it.
    bool FindAheadRange(int32_t nLayers, const SDK::CRect2D& rect, SBlockRange& range, uint64_t& nMark) const;
    void DecodeRange(int32_t nLayers, SDK::CellType eCellType, uint32_t nColumn0, uint32_t nColumn1, uint32_t nRow0,
                     uint32_t nRow1);
    void LogDecode() const;

    int32_t m_nCodeBlockWidth = 0;
    int32_t m_nCodeBlockHeight = 0;
    std::atomic<bool> m_bHasCodeBlocks{false};
    detail::CCodeBlockBudget* m_pBudget = nullptr;
    // The last one-row block range decoded ahead of line reads, packed with its layer key; 0 none.
    std::atomic<uint64_t> m_nDecodedAhead{0};
};

}  // namespace QRX::JPC
