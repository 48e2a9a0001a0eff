#pragma once

// Rectangles of cells and the two-dimensional cell buffer that carries every decoded, transformed or
// compressed block through the toolkit. This header is the one home of CBuffer2D: the fill, clear,
// arithmetic and range-scaling operations of the class are declared here too, beside the core.

#include <atomic>
#include <climits>
#include <cstdint>

#include "buffers/cell_type.h"
#include "runtime/atomic_counter.h"
#include "runtime/error_codes.h"

namespace QRX::SDK {

// A half-open rectangle of cell coordinates: columns x0 to x1 - 1, rows y0 to y1 - 1. A rectangle
// whose four values are all INT_MIN is unset (a fresh one is); one with only some of them at INT_MIN
// is an ordinary rectangle.
class CRect2D {
public:
    static constexpr int32_t kUnset = INT32_MIN;

    CRect2D() = default;
    CRect2D(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1) : m_nX0(nX0), m_nY0(nY0), m_nX1(nX1), m_nY1(nY1) {}
    virtual ~CRect2D() = default;
    CRect2D(const CRect2D&) = default;
    CRect2D& operator=(const CRect2D&) = default;

    bool IsUnset() const { return m_nX0 == kUnset && m_nY0 == kUnset && m_nX1 == kUnset && m_nY1 == kUnset; }
    // In 64 bits: the coordinates may come from a file and lie anywhere in the 32-bit range.
    int64_t GetWidth() const { return int64_t(m_nX1) - m_nX0; }
    int64_t GetHeight() const { return int64_t(m_nY1) - m_nY0; }
    // All four values equal.
    bool SameRect(const CRect2D& other) const
    {
        return m_nX0 == other.m_nX0 && m_nY0 == other.m_nY0 && m_nX1 == other.m_nX1 && m_nY1 == other.m_nY1;
    }

    // Writes into `out` the larger x0 and y0 and the smaller x1 and y1 of this rectangle and `other`
    // (a buffer's own rectangle, for example). An empty intersection is left as it comes out:
    // x1 < x0 or y1 < y0 may result.
    void Intersect(CRect2D& out, const CRect2D& other) const;

    int32_t m_nX0 = kUnset;
    int32_t m_nY0 = kUnset;
    int32_t m_nX1 = kUnset;
    int32_t m_nY1 = kUnset;
};

// A rectangle of cells of one cell type: allocated by the buffer with rows aligned for vector code
// (owning), or wrapping memory that belongs to someone else (wrapping). Cell (x, y) lies at
// data + ((y - y0) * stride + (x - x0)) * cell size bytes; the stride counts cells.
//
// Copying never copies cells: the copy constructor and assignment hand the block over, so the newest
// copy owns it and the source keeps reading the same cells as a wrapper. Arrays of buffers therefore
// keep their blocks as they grow. A wrapper must not outlive its owner's use of the block.
//
// Every allocated block is charged (block size plus the memory manager's aligned overhead) to the
// buffer's memory counter and to the cell-buffer counter of the statistics; its release takes the
// same amount off both. A buffer is used by one thread at a time.
class CBuffer2D : public CRect2D {
public:
    // Flag bits. Alloc, Free and InitEmpty leave exactly kFlagOwner.
    static constexpr uint32_t kFlagOwner = 1;    // the buffer releases its block
    static constexpr uint32_t kFlagWrapped = 2;  // the cells belong to someone else
    // Set and tested by the decoding nodes on buffers they fill (also read as "copy into"); nothing
    // in the buffer itself looks at it, and it survives the hand-over.
    static constexpr uint32_t kFlagNode = 4;
    // The stride argument of Attach that asks for the aligned stride of the width and cell type.
    static constexpr int32_t kAlignedStride = INT32_MIN;

    // Every constructor starts from the empty state with the unset rectangle and the buffer memory
    // counter. The allocating ones do not report failure: the caller tests GetData().
    CBuffer2D();
    CBuffer2D(const CBuffer2D& other);
    CBuffer2D(CBuffer2D&& other) noexcept;
    CBuffer2D(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1, CellType eType, int32_t nHeapClass);
    // Origin and size: the size is unsigned, which tells this form from the corner form above.
    CBuffer2D(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass);
    CBuffer2D(uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass);
    CBuffer2D(uint32_t nWidth, CellType eType, int32_t nHeapClass);
    ~CBuffer2D() override;

    // The ownership hand-over (see the class comment). Assigning a buffer to itself changes nothing.
    CBuffer2D& operator=(const CBuffer2D& other);
    CBuffer2D& operator=(CBuffer2D&& other) noexcept;

    // Same rectangle and cell type, and the same cells: the same data and stride, or row by row equal.
    bool operator==(const CBuffer2D& other) const;
    bool operator!=(const CBuffer2D& other) const { return !(*this == other); }

    // Cells for the rectangle and cell type, from the heap class (0 the process heap, 1 or 2 the
    // private pools). An owned block of the same width, height and cell type is kept with its
    // contents; anything else is released first. False, with the buffer left without cells (the new
    // rectangle and type, flags kFlagOwner, nothing charged), when the allocation fails, when the
    // width or height is negative, when the block would reach 2^31 bytes, or for an invalid cell type.
    bool Alloc(const CRect2D& rect, CellType eType, int32_t nHeapClass);
    bool Alloc(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1, CellType eType, int32_t nHeapClass);
    bool Alloc(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass);
    bool Alloc(uint32_t nWidth, uint32_t nHeight, CellType eType, int32_t nHeapClass);
    bool Alloc(uint32_t nWidth, CellType eType, int32_t nHeapClass);
    // Cells for the current rectangle and cell type; true at once, changing nothing, when the buffer
    // already holds cells. The flags stay as they are.
    bool Alloc(int32_t nHeapClass);

    // Wraps the caller's cells without taking ownership; whatever the buffer owned is released first.
    // Nothing is charged. A stride of kAlignedStride takes the aligned stride of the width and cell
    // type; that needs a valid cell type and a width whose stride fits, else the buffer is left empty
    // and the result is false. Otherwise true.
    bool Attach(int32_t nX0, int32_t nY0, int32_t nX1, int32_t nY1, CellType eType, void* pData, int32_t nHeapId,
                int32_t nStride);
    bool Attach(int32_t nX, int32_t nY, uint32_t nWidth, uint32_t nHeight, CellType eType, void* pData,
                int32_t nHeapId, int32_t nStride);
    bool Attach(uint32_t nWidth, uint32_t nHeight, CellType eType, void* pData, int32_t nHeapId, int32_t nStride);
    bool Attach(uint32_t nWidth, CellType eType, void* pData, int32_t nHeapId, int32_t nStride);
    bool Attach(const CRect2D& rect, CellType eType, void* pData, int32_t nHeapId, int32_t nStride);
    // Keeps the buffer's rectangle.
    bool Attach(CellType eType, void* pData, int32_t nHeapId, int32_t nStride);

    // Releases an owned block (from the buffer's counter, which stops at 0, and from the statistics)
    // and resets to empty: no data, CELL_INT16, flags kFlagOwner, stride 0. The rectangle, the heap id
    // and the memory counter stay.
    void Free();
    // Forgets the cells without releasing or counting anything: the empty state with rectangle
    // (0, 0, 0, 0). For buffers whose block went elsewhere.
    void InitEmpty();

    // Zeroes every cell; nothing for a buffer without cells.
    void Clear();
    // Zeroes the cells of a sub-rectangle given in the buffer's coordinates. False, touching nothing,
    // unless the buffer holds cells and the sub-rectangle lies inside its rectangle.
    bool Clear(const CRect2D& rect);

    // Whole-buffer kernels (cell_kernels.h, buffer_arithmetic.h). Each is false, touching nothing,
    // for a buffer without cells whose rectangle is not empty.
    bool Fill(int8_t nValue);
    bool Fill(uint8_t nValue);
    bool Fill(int16_t nValue);
    bool Fill(uint16_t nValue);
    bool Fill(int32_t nValue);
    bool Fill(uint32_t nValue);
    bool Fill(float fValue);
    bool Fill(int64_t nValue);
    bool Fill(uint64_t nValue);
    bool AddAndShift(int64_t nOffset, int16_t nCount);
    bool AddAndShift(float fOffset, int16_t nCount);
    bool Rescale(int64_t nOffset, uint8_t nSourceBits, uint8_t nTargetBits);
    bool Multiply(int32_t nFactor);
    bool Multiply(float fFactor);
    bool Clamp(int64_t nLow, int64_t nHigh);
    bool Clamp(float fLow, float fHigh);
    bool Threshold(int64_t nLow, int64_t nThreshold, int64_t nHigh, CellType eType);

    // Converts the first row (x1 - x0 cells) into `pDestination` through QRXConvertCells, writing every
    // `nDestinationStep`-th cell. False, writing nothing, for a buffer without cells whose rectangle is
    // not empty, and for a negative width.
    virtual bool CopyLineTo(double* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(float* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(int64_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(int32_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(int16_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(int8_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(uint64_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(uint32_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(uint16_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;
    virtual bool CopyLineTo(uint8_t* pDestination, uint8_t nDestinationStep, bool bRescale, uint8_t nWidthDivisor) const;

    // QRXConvertCells, unchanged.
    static bool ConvertCells(void* pDestination, CellType eDestinationType, uint8_t nDestinationStep,
                             const void* pSource, CellType eSourceType, uint8_t nSourceStep, uint32_t nCount,
                             bool bRescale, uint8_t nWidthDivisor);

    // ---- Range scaling (defined and instantiated in scaling/) ----
    // Every member is called on the source buffer and maps each cell of its rectangle linearly from the
    // source range [srcMin, srcMax] (type TS) onto the destination range [dstMin, dstMax] (type TD),
    // clamped to that range, into the cells of pDestination: row r of the source into row r of the
    // destination, through each buffer's own data pointer and stride. The destination rectangle is not
    // consulted. TS: int8_t, uint8_t, int16_t, uint16_t, int32_t, float, double. TD: those and
    // uint32_t, int64_t, uint64_t. Steps count cells between two cells of a row.

    // The typed entry. Equal cell types with both steps 1 take the same-type branch (a fast path or the
    // same-type kernel), anything else the dispatch by source cell type. 42 for a source cell type
    // other than CELL_UINT8, CELL_UINT16, CELL_UINT32, CELL_INT16, CELL_INT32, CELL_INT64, CELL_IEEE4
    // (or, through the dispatch, an invalid destination cell type); 47 for a null destination.
    template <class TS, class TD>
    [[nodiscard]] QRXError _Scale(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax,
                                  int32_t nSourceStep, int32_t nDestinationStep) const;

    // The untyped entry for host code: reads the source range through the two pointers as the type of
    // eSourceRangeType (CELL_UINT8, CELL_UINT16, CELL_INT8, CELL_INT16, CELL_INT32, CELL_IEEE4 or
    // CELL_IEEE8) and calls _Scale on pSource. Any other code gives 42 without reading the pointers;
    // a null pointer that would be used gives 47.
    template <class TD>
    [[nodiscard]] static QRXError Scale(const void* pSourceMin, const void* pSourceMax, CellType eSourceRangeType,
                                        const CBuffer2D* pSource, CBuffer2D* pDestination, TD dstMin, TD dstMax,
                                        int32_t nSourceStep, int32_t nDestinationStep);

    // The dispatch by destination cell type onto ScaleCells, for source cells of type TSrcCell; 42,
    // writing nothing, for an invalid destination cell type. Checks nothing else.
    template <class TS, class TD, class TSrcCell>
    [[nodiscard]] QRXError Scale(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax,
                                 int32_t nSourceStep, int32_t nDestinationStep) const;

    // The general kernel: this buffer holds TSrcCell cells, the destination TDstCell cells; the
    // arithmetic runs in single precision for 8- and 16-bit and float destination cells, in double
    // otherwise. Returns 0 and checks nothing.
    template <class TS, class TD, class TSrcCell, class TDstCell>
    [[nodiscard]] QRXError ScaleCells(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin, TD dstMax,
                                      int32_t nSourceStep, int32_t nDestinationStep) const;

    // The same-type kernel: both buffers hold TCell cells (uint8_t, uint16_t, int16_t, uint32_t,
    // int32_t, int64_t) and both steps are 1. Returns 0 and checks nothing.
    template <class TS, class TD, class TCell>
    [[nodiscard]] QRXError ScaleCellsSameType(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin,
                                              TD dstMax) const;

    // The fast paths of the same-type branch, for CELL_INT16, CELL_INT32 and CELL_IEEE4 in both
    // buffers with unit steps. The two fixed-point paths return true when they scaled every cell and
    // false when they declined, having written nothing (the caller then runs the same-type kernel).
    // The single-precision path never declines and returns 0.
    template <class TS, class TD>
    [[nodiscard]] bool ScaleSameTypeInt16(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin,
                                          TD dstMax) const;
    template <class TS, class TD>
    [[nodiscard]] bool ScaleSameTypeInt32(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin,
                                          TD dstMax) const;
    template <class TS, class TD>
    [[nodiscard]] QRXError ScaleSameTypeIEEE4(TS srcMin, TS srcMax, CBuffer2D* pDestination, TD dstMin,
                                              TD dstMax) const;

    // Start-up: rows align to 32 bytes when the processor record reports AVX or AVX2, else to 16.
    // Called once before any buffer allocates.
    static void InitAlignment();
    static int32_t GetAlignment() { return s_nAlignment.load(std::memory_order_relaxed); }

    // The process-wide counters: that of every buffer unless another is set, and that of the buffers
    // held in caches.
    static CAtomicUnsignedInt64* GetMemoryCounter();
    static CAtomicUnsignedInt64* GetCacheMemoryCounter();

    CellType GetCellType() const { return m_eCellType; }
    uint32_t GetFlags() const { return m_nFlags; }
    bool OwnsCells() const { return (m_nFlags & kFlagOwner) != 0 && m_pData != nullptr; }
    bool HasNodeFlag() const { return (m_nFlags & kFlagNode) != 0; }
    void SetNodeFlag(bool bOn) { m_nFlags = bOn ? (m_nFlags | kFlagNode) : (m_nFlags & ~kFlagNode); }
    // The cell (x0, y0); null while the buffer holds no cells.
    void* GetData() const { return m_pData; }
    // The address of cell (x, y), in this buffer's coordinates, of a buffer that holds that cell.
    uint8_t* CellAt(int64_t nX, int64_t nY) const
    {
        const int64_t nCell = (nY - m_nY0) * m_nStride + (nX - m_nX0);
        return static_cast<uint8_t*>(m_pData) + nCell * QRXCellSize(m_eCellType);
    }
    int32_t GetStride() const { return m_nStride; }
    int32_t GetHeapId() const { return m_nHeapId; }
    // The counter this buffer's blocks are charged to (not owned). Set another before allocating;
    // a block is released from the counter set at that time.
    CAtomicUnsignedInt64* GetChargeCounter() const { return m_pMemoryCounter; }
    void SetChargeCounter(CAtomicUnsignedInt64* pCounter) { m_pMemoryCounter = pCounter; }

protected:
    CellType m_eCellType = CELL_INT16;
    // Mutable because the hand-over also changes its source, which callers see as const (an array
    // copies its elements through a const reference while it grows).
    mutable uint32_t m_nFlags = kFlagOwner;
    void* m_pData = nullptr;
    int32_t m_nStride = 0;
    int32_t m_nHeapId = 0;
    CAtomicUnsignedInt64* m_pMemoryCounter;

private:
    // The hand-over: releases what this buffer owns, then takes `other`'s cells and, when it owned
    // them, their ownership.
    void TakeOver(const CBuffer2D& other);
    // Resets the fields of the empty state, keeping the rectangle, heap id and counter.
    void ResetToEmpty();
    // Allocates the block for the current rectangle and cell type and charges it.
    bool AllocateBlock(int32_t nHeapClass);
    template <class T>
    bool CopyFirstRow(T* pDestination, CellType eDestinationType, uint8_t nDestinationStep, bool bRescale,
                      uint8_t nWidthDivisor) const;

    static std::atomic<int32_t> s_nAlignment;
};

}  // namespace QRX::SDK

// The buffer subsystem's shutdown hook; library shutdown calls it once. There is nothing to undo.
void EmptyFunction();
