#pragma once

// A precinct: one block of one level of one component, the unit of the decoding engine. It holds the
// block's four sub-bands, unpacks the detail sub-bands on first use and builds its low band (sub-band
// 0, the image of its area at its level) either from its block (level 0) or from its parent precinct
// at the next smaller level by the inverse wavelet. As a node its Read copies the low band out.
//
// Every sub-band access returns the sub-band held shared by the calling thread (its CSpinRWLock); the
// caller releases it with Unlock. Filling a sub-band (unpack, low-band decode, edge assembly) happens
// under the sub-band's exclusive hold, taken only while the thread holds its resolution's fill mutex,
// so that two threads never wait for each other's same-level sub-bands. Fill mutexes are taken from
// the finer level towards the coarser one only; the low-band decode also holds the parent level's
// mutex while it fetches the parent's four sub-bands, so that no thread holds one of them shared while
// it waits for that mutex. A caller holding a sub-band shared must not wait for anything before it
// releases it.

#include <cstdint>

#include "buffers/node_2d.h"
#include "runtime/atomic_counter.h"
#include "vav/engine/sub_band.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

namespace detail {
struct SPrecinctKernels;
}

class CFile::CPrecinct : public SDK::CNode2D {
public:
    // The compression input of a precinct (the compressor's; never made by the reader).
    class CInputBuffer;

    // The neighbour set of edge assembly: directions 0 up-left, 1 up, 2 up-right, 3 left, 4 right,
    // 5 down-left, 6 down, 7 down-right; the decode puts the parent itself at 8.
    static constexpr uint32_t kNeighbours = 8;

    // A list item waiting for Init: no resolution, number 0xFFFFFFFF.
    CPrecinct();
    CPrecinct(CResolution* pResolution, uint32_t nNumber);
    ~CPrecinct() override;
    CPrecinct(const CPrecinct&) = delete;
    // The list moves items by assignment.
    CPrecinct& operator=(const CPrecinct& other) { return Assign(other); }
    // Takes over the other's state and sub-band cells.
    virtual CPrecinct& Assign(const CPrecinct& other);

    // Copies the low band into the destination: dithered for the first 8-bit band of the largest
    // levels, handed over without copying when the destination is exactly the core and has not the
    // copy-into flag, else copied or converted over the overlap. Throws a QRX::CError (code 42) for an
    // incomplete low band of a local file when configuration code 28 is false.
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent) override;

    // Sets the precinct up for a resolution and block number: column, row, core rectangle, borders.
    // A null resolution leaves it without number. True.
    virtual bool Init(CResolution* pResolution, uint32_t nNumber, bool bUpdate);
    // Builds the low band once (from the block at level 0 or in edge-line files, else from the parent
    // precinct) and returns sub-band 0 held shared. nBits: 8 gives CELL_INT16 cells, 16 CELL_INT32.
    virtual CSubBand* DecodeLL(uint32_t nBits);
    // DecodeLL with the component's sample bits; the arguments are not used.
    virtual CSubBand* GetLL(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nComponent);
    // Bands 1 to 3 unpacked on first use; any other value is the low band. Held shared.
    virtual CSubBand* GetSubBand(uint32_t nBand);
    // The member of that index (0 for any value other than 1 to 3), neither filled nor locked.
    virtual CSubBand* GetSubBandBuffer(uint32_t nBand);
    // GetSubBand, then the borders assembled from the neighbours (bands 1 to 3 always, band 0 once
    // its low band is present). pNeighbours has kNeighbours entries, empty where there is none.
    virtual CSubBand* GetSubBandWithEdges(uint32_t nBand, CPrecinctListReadAccessor* pNeighbours);
    CSubBand* GetEdgedSubBand0(CPrecinctListReadAccessor* pNeighbours) { return GetSubBandWithEdges(0, pNeighbours); }
    CSubBand* GetEdgedSubBand1(CPrecinctListReadAccessor* pNeighbours) { return GetSubBandWithEdges(1, pNeighbours); }
    CSubBand* GetEdgedSubBand2(CPrecinctListReadAccessor* pNeighbours) { return GetSubBandWithEdges(2, pNeighbours); }
    CSubBand* GetEdgedSubBand3(CPrecinctListReadAccessor* pNeighbours) { return GetSubBandWithEdges(3, pNeighbours); }

    CResolution* GetResolution() const { return m_pResolution; }
    CComponent* GetComponent() const;
    CFile* GetFile() const;
    // True when the flag was 0 before; stores the value's low byte.
    bool SetLLPresent(int32_t nValue);
    bool IsLLPresent() const { return m_bLLPresent.Get() != 0; }
    uint32_t GetNumber() const { return m_nID; }
    int32_t GetColumn() const { return m_nColumn; }
    int32_t GetRow() const { return m_nRow; }
    bool IsLevelZero() const { return m_bLevelZero != 0; }

    // What the block unpack needs of this precinct's resolution and component.
    CCachedBlock::SUnpackTarget MakeUnpackTarget();

    // ---- The compressor's write road ----
    // Lock order: a thread holds at most one precinct per level, finer before coarser. A region
    // update's precincts live in the second lists; the preload of one of them reads finer precincts
    // only from the main lists (the reader's road, which never touches a second list), so holding an
    // update precinct while it reads closes no cycle.
    //
    // The contributions the precinct waits for: every one outside a region update; in an update, those
    // of the finer precincts the update recompresses, plus the ones that cannot exist at the edges.
    void ComputeExpectedContributions(CResolution* pResolution);
    // Prepares the input buffer from the writer context's cells and presets the contributions that
    // cannot exist at the level's edges. False, with error 5 reported to the context, when no cells
    // can be had.
    bool Write(IWriterContext* pContext);
    // Accepts the finer precinct's low band as contribution nIndex (0 to 15) with its non-zero flag:
    // copies what falls inside the input and compresses once every expected contribution is in
    // (bDone set then). False when the contribution cannot be taken or the compression fails.
    bool Write(const SDK::CBuffer2D* pSource, uint32_t nIndex, uint8_t nFlag, uint8_t& bDone, IWriterContext* pContext);
    // The whole input at once (the finest level, from the tile jobs): bit q of nQuadrants marks
    // quadrant q (NW, NE, SW, SE) as holding non-zero cells.
    bool WriteWhole(const SDK::CBuffer2D* pSource, uint32_t nQuadrants, uint8_t& bDone, IWriterContext* pContext);
    CInputBuffer* GetInput() const { return m_pInput; }
    uint32_t GetReceived() const { return m_nReceived; }
    uint32_t GetExpected() const { return m_nExpected; }
    // The horizontal analysis of the input: Lo and Hi over the core columns and the input's
    // (nominal) rows. False when they cannot be allocated.
    bool GenerateLoHiPair(const CInputBuffer& input, SDK::CBuffer2D& lo, SDK::CBuffer2D& hi) const;
    // The forward transform of the input into the four sub-bands, which take the quadrants of the
    // input's own cells: 2 top left, 1 top right, 3 bottom left, 0 bottom right. Band 0 stays single
    // precision above level 0; the others are quantised.
    virtual bool WriteSubBands(CInputBuffer& input);
    // The same cells four (SSE3) or eight (AVX) columns at a time; the fused multiply-add form is not
    // used (it would round differently) and forwards to the AVX one.
    virtual bool WriteSubBandsSSE(CInputBuffer& input);
    virtual bool WriteSubBandsAVXFMA(CInputBuffer& input);
    virtual bool WriteSubBandsAVX(CInputBuffer& input);
    // The form the configuration's vector switch and the processor allow; the scalar one when neither
    // vector flag is set.
    bool WriteSubBandsChosen(CInputBuffer& input);
    // Mirrors the input outwards where it passes the finer level's edges, without repeating the
    // edge cell; past an odd finer height, the first row outside takes the last row inside.
    void MirrorInputEdges();
    // The sub-band's cells over the core rectangle, packed by its cell type (16-bit cells with the
    // Huffman form allowed, 32-bit cells with the tree's packing scheme), in bytes from the toolkit's
    // allocator. Null with nLength 0 on failure; error 47 is logged for another cell type.
    uint8_t* PackSubBand(const CSubBand& subBand, uint32_t& nLength) const;
    // The flag byte of each contribution index received; null before the input is prepared.
    const uint8_t* GetContributionFlags() const { return m_pContributionFlags; }
    bool HasNonZeroInput() const { return m_bAnyNonZero != 0; }

protected:
    // Fills a detail sub-band from the block cache once; returns it held shared.
    void UnpackSubBand(CSubBand& subBand);
    // The steps of DecodeLL under the exclusive hold of sub-band 0.
    void BuildLowBand(uint32_t nBits);

private:
    // Band numbers, owner and the borders every precinct starts with.
    void SetUpSubBands();
    // A 64-bit coordinate kept within the 32-bit cells (INT32_MIN stays the unset mark).
    static int32_t ClampToInt32(int64_t nValue);
    bool GenerateLoHiPair(const CInputBuffer& input, SDK::CBuffer2D& lo, SDK::CBuffer2D& hi,
                          const detail::SPrecinctKernels& kernels) const;
    // The transform with one pair of passes.
    bool TransformInput(CInputBuffer& input, const detail::SPrecinctKernels& kernels);
    // Frees the contribution flags and gives the input cells back.
    void ReleaseInput();
    // The contributions that cannot exist at the level's edges.
    uint32_t EdgePresets(const QmfLevel& level) const;
    // A region update: fills the input with the finer level's low bands as the file has them.
    bool PreloadExistingInput();
    // Copies the source into the input, then compresses when the precinct is complete.
    bool CompressIfComplete(const SDK::CBuffer2D* pSource, uint8_t& bDone, IWriterContext* pContext);
    // Transforms, packs and pushes a complete input; the input goes back to the context.
    bool CompressInput(IWriterContext* pContext);
    // An input without non-zero contributions: the block is reported empty and the background goes up.
    bool CompressEmptyInput(IWriterContext* pContext);
    // Packs the sub-bands (the low band only at level 0) and hands them to the context.
    void HandOverSubBands(IWriterContext& context);
    // Sends the low band over the core rectangle to the next smaller level; true at level 0.
    bool PushLLUp(const SDK::CBuffer2D& lowBand, IWriterContext* pContext);
    // Detaches the sub-bands from the input, gives the input back and notes the bottom level's start.
    void FinishInput();
    // Cells for the low band above level 0; false when there are none.
    bool AllocateLowBand(uint32_t nBits, bool bHasBlock, bool bEdgeLines);
    // The low band from the parent precinct's four sub-bands (bilinear, cleared or synthesised).
    void SynthesizeFromParent(bool bEdgeLines);
    // The steps of Read.
    bool IsIncompleteAnError() const;
    static CError IncompleteError(const SDK::CBuffer2D& destination, uint16_t nComponent);
    bool IsDithered(uint64_t nKey) const;
    bool ReadDithered(const CSubBand& lowBand, SDK::CBuffer2D& destination) const;
    bool CopyLowBand(const CSubBand& lowBand, SDK::CBuffer2D& destination) const;

protected:

    SDK::CAtomicInt m_bLLPresent;
    CResolution* m_pResolution = nullptr;
    // In the order 0, 2, 1, 3.
    CSubBand m_SubBand0;
    CSubBand m_SubBand2;
    CSubBand m_SubBand1;
    CSubBand m_SubBand3;
    uint8_t m_bLevelZero = 0;
    int32_t m_nColumn = 0;
    int32_t m_nRow = 0;
    uint32_t m_nID = 0xFFFFFFFFu;
    // Compression state, used only by the compressor; zero in the reader.
    CInputBuffer* m_pInput = nullptr;
    uint32_t m_nReceived = 0;
    uint32_t m_nExpected = 0;
    uint8_t m_bUpdate = 0;
    uint8_t m_bInputLoaded = 0;
    uint8_t* m_pContributionFlags = nullptr;
    uint8_t m_bAnyNonZero = 0;
};

// A region update: the finer level's low band of the component as the file holds it now, over the
// target's rectangle (in the finer level's cells, clipped to the level), without the reader's three
// fraction bits; the rest of the target is 0. The finer precincts come from the main lists only (the
// reader's road). False when one of them cannot be read.
bool ReadExistingLowBand(CFile::CComponent& component, const QmfLevel& finer, SDK::CBuffer2D& target);

}  // namespace QRX::VAV
