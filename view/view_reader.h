#pragma once

// The base of the readers that connect a view to a file of one kind (VAV, JPEG 2000), and the queue
// of block numbers that arrive for a view on streaming threads.

#include <cstdint>
#include <vector>

#include "buffers/buffer_2d.h"
#include "runtime/error.h"
#include "runtime/stl_concurrent_queue.h"
#include "view/view.h"

namespace QRX {

// Numbers of blocks that arrived and are not yet handled. Producers are never turned away.
class CBlockIdQueue : public SDK::stl_concurrent_queue<uint32_t> {
public:
    CBlockIdQueue() = default;
    ~CBlockIdQueue() override = default;
    using SDK::stl_concurrent_queue<uint32_t>::push;
    using SDK::stl_concurrent_queue<uint32_t>::try_pop;
};

// What a reader must provide, slot by slot. Every operation runs under the view's public lock.
class CView::CReaderBase {
public:
    // The codes of slot 13: the VAV reader's dither flag (value 0 or 1), the JPEG 2000 reader's layer
    // count.
    static constexpr int32_t kReaderDither = 0;
    static constexpr int32_t kReaderLayers = 100;

    explicit CReaderBase(CView* pOwner);
    // Clears the owner, deletes the block queue, destroys the line buffer.
    virtual ~CReaderBase();
    CReaderBase(const CReaderBase&) = delete;
    CReaderBase& operator=(const CReaderBase&) = delete;

    // Slot 1. Called after validation. Must fill the view's window record (StoreWindowRecord does
    // the common part), set the current line to 0, the set-view time once the decoders are ready, the
    // view-set flag when the result is 0 or 76 (clear otherwise), zero the blocks-at-last-refresh,
    // refresh the view's public copy (RefreshViewCopy), and return 0, 76 when the remote connection
    // is lost, or another code.
    virtual CError SetView(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                           uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                           double dWorldBRX, double dWorldBRY) = 0;
    // Slot 2: one output line into one buffer per band; a read status (0, 1, 2).
    virtual int32_t ReadRegion(std::vector<SDK::CBuffer2D>& buffers, SDK::CellType eRequestType) = 0;
    // Slot 3: the next output line of every band into the caller's lines; a read status. pSteps may
    // be null (contiguous cells). The view advances the current line, not the reader.
    virtual int32_t ReadLine(SDK::CellType eCellType, uint32_t nBands, void** ppLines, SDK::CellType eRequestType,
                             const uint32_t* pSteps) = 0;
    // Slot 4: bring the window record's block counters up to date.
    virtual void ProcessReceivedPackets() = 0;
    // Slot 5: 1 VAV, 2 JPEG 2000.
    virtual int32_t GetFileKind() = 0;
    // Slot 6: the view's parameter list; nothing in the base.
    virtual void ApplyParameters(const std::vector<CView::ParameterValuePairBase*>& parameters);
    // Slot 7: the owner's open file.
    virtual SDK::CFileBase* GetFile();
    // Slot 8.
    virtual CView* GetView();
    // Slot 9: a queued block is handled; true in the base.
    virtual bool BlockReceived(uint32_t nBlock);
    // Slot 10: appends the number and wakes the owner's worker; true.
    virtual bool QueueBlockId(uint32_t nBlock);
    // Slot 11: the worker's step (drain the queue, refresh a progressive view, apply the newest
    // pending set view).
    virtual void RefreshStep();
    // Slot 12; also called by Cancel while the worker is busy.
    virtual bool RequestVisibleData() = 0;
    // Slot 13: a reader parameter (the VAV reader's dither flag, the JPEG 2000 reader's code 100 with
    // the layer count); nothing in the base.
    virtual void SetReaderParameter(int32_t nCode, uint32_t nValue);
    // Slot 14: the VAV reader's dither flag; false in the base.
    virtual bool GetDither();

    uint32_t& CurrentLine() { return m_nCurrentLine; }
    CBlockIdQueue* GetBlockQueue() { return m_pBlockQueue; }
    // The window copy of the last refresh callback.
    const QRXViewWindowInfo& GetWindowCopy() const { return m_WindowCopy; }

protected:
    // The common first step of SetView: stores the band count, a new copy of the band list (the old
    // one freed), the window, the size, the block counters at 0 and the world window in the view's
    // record, and makes a refresh due at once. False when the band list cannot be copied.
    bool StoreWindowRecord(uint32_t nBands, const uint32_t* pBandList, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX,
                           uint32_t nBRY, uint32_t nWidth, uint32_t nHeight, double dWorldTLX, double dWorldTLY,
                           double dWorldBRX, double dWorldBRY);

    // A display read (CView::kDisplayRequest) into 8-bit cells gives true, and its request becomes
    // CELL_UINT8, as which the reader's usual conversions take it.
    static bool TakeDisplayRequest(SDK::CellType eCellType, SDK::CellType& eRequestType);
    // Whether a display read stretches the band from its own precision: an unsigned band of 1 to 16
    // bits other than 8, or a signed one of 1 to 7 bits, unless the caller's transforms decide a band
    // that is not the opacity.
    bool StretchesForDisplay(uint32_t nBand, bool bOpacity) const;
    // The band's line (in the reader's work type) into the caller's 8-bit cells at the given step,
    // 0 .. 2^p - 1 (signed: -2^(p-1) .. 2^(p-1) - 1) mapped onto 0 .. 255 and rounded; false when the
    // line cannot be converted.
    bool StretchForDisplay(uint32_t nBand, const SDK::CBuffer2D& line, void* pCells, uint32_t nStep) const;

    CView* m_pOwner;
    SDK::CBuffer2D m_LineBuffer;
    uint32_t m_nCurrentLine = 0;
    CBlockIdQueue* m_pBlockQueue;
    QRXViewWindowInfo m_WindowCopy{};
};

}  // namespace QRX
