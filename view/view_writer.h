#pragma once

// The base of every object that writes a view's output: the VAV compressor, the JPEG 2000 compressor
// and the region updater. It is a thread (the compressors' line paths run on it) with the two queues
// of buffer sets through which lines travel from the caller to that thread, the writer's stored error,
// and the status record that the view's status hook receives.

#include <cstdint>
#include <memory>
#include <vector>

#include "buffers/buffer_queue.h"
#include "runtime/error.h"
#include "runtime/thread.h"
#include "view/view.h"

namespace QRX {

namespace SDK {
class CBox;
}

// Written by the compressor, the block serialiser and the progress callback.
struct CompressionStatus {
    uint32_t nInputMode = 0;       // the view's IsLineInput answer
    uint64_t nPartsReceived = 0;   // line path: the line just handed to the level tree
    uint64_t nPartsExpected = 0;   // line path: the image height
    uint64_t nEmptyParts = 0;
    uint64_t nBlocksWritten = 0;
    uint64_t nBlocksExpected = 0;
};

class CView::CWriterBase : public CThread {
public:
    explicit CWriterBase(CView* pView);
    // Stops the thread; gives the reserved compression memory back to the memory cache limit.
    ~CWriterBase() override;

    virtual CError Open(const CWideText& name, CIOStream* pStream) = 0;
    virtual QRXFileInfo* GetFileInfo() = 0;
    // One line of every band; pSteps may be null (contiguous cells).
    virtual CError WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps) = 0;
    virtual int32_t GetFileKind() = 0;
    // The view's parameter list; the writers read what they need when they open.
    virtual void ApplyParameters(const std::vector<ParameterValuePairBase*>& /*parameters*/) {}
    // The view's file object; null without a view.
    virtual SDK::CFileBase* GetFile();
    virtual CView* GetView() { return m_pView; }
    // Converts a GeoTIFF tag store into the output's registration; 0 without a box.
    virtual CError ApplyGeotiffTags(SDK::CBox* pBox) = 0;
    // Tiled input; 50 in writers without it.
    virtual CError WriteTiled();
    // Runs once before the first line, after the view's band checks: the output's header (or, for
    // tiled input, the whole compression).
    virtual CError StartCompression() { return CError(); }
    // One in-place update of a region; 120 in writers that are not updaters.
    virtual CError Update(const SDK::CRect2D& region);
    virtual void ReleaseInputBuffers(std::unique_ptr<SDK::Buffer2DSet> pSet);
    virtual void SetError(const CError& error);
    virtual CError GetError();
    virtual bool NeedsColourConversion() { return false; }
    // The view's cancel hook (storing 52) or a stored error.
    virtual bool IsCancelled();
    virtual uint64_t EstimateCompressionMemory() = 0;
    // Two free sets in low memory, else ten, of one buffer per band.
    virtual CError InitLineQueue();
    virtual void StopAndReleaseQueues();

    // Shares the memory limits between compression and the caches (configuration codes 38 and 15).
    CError CheckCompressionMemory();

    CompressionStatus& GetStatus() { return m_Status; }
    // The number of the next input line; the view advances it.
    uint32_t* GetCurrentLine() { return &m_nCurrentLine; }
    SDK::CBuffer2DQueue& GetFilledQueue() { return m_FilledBuffers; }
    SDK::CBuffer2DQueue& GetFreeQueue() { return m_FreeBuffers; }
    bool IsLowMemory() const { return m_bLowMemory; }

protected:
    CError m_Error;             // guarded by the thread's own mutex
    bool m_bMemorySplit = false;
    CView* m_pView;
    SDK::CBuffer2DQueue m_FilledBuffers;
    SDK::CBuffer2DQueue m_FreeBuffers;
    CompressionStatus m_Status;
    bool m_bLowMemory = false;
    uint32_t m_nCurrentLine = 0;
};

namespace detail {

// How CheckCompressionMemory shares memory, as a pure function of its inputs (bytes).
struct SCompressionMemoryPlan {
    QRXError eError = QRX_ERROR_NONE;
    std::string message;               // the error's text
    bool bSplit = false;               // new limits for codes 38 and 15 below
    uint64_t nCompressionLimit = 0;
    uint64_t nCacheLimit = 0;
};
SCompressionMemoryPlan PlanCompressionMemory(uint64_t nNeed, uint64_t nConfigured, uint64_t nCacheLimit,
                                             uint64_t nFreePhysical);

}  // namespace detail

}  // namespace QRX
