#pragma once

// How the precincts of a tiled compression (or of a region update) hand their packed sub-bands to
// the block serialiser's thread, and where they take their input cells from.
//
// Input cells come only through the context: from its pool of fixed-size blocks, or, when the
// context has loaded the optional scalable allocator, from that allocator's aligned pair, which the
// context keeps with the library handle. A block always goes back to the source that gave it, and no
// pointer into the library outlives the context.

#include <cstdint>
#include <memory>

#include "buffers/cell_type.h"
#include "runtime/atomic_counter.h"
#include "runtime/error.h"
#include "runtime/io_stream.h"
#include "runtime/thread.h"
#include "runtime/wide_text.h"
#include "vav/engine/fixed_size_memory_pool.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

// The optional scalable allocator's aligned pair, resolved from its shared library through the
// normal library search; the library is freed with the object.
class CScalableAllocatorPair {
public:
    CScalableAllocatorPair();
    ~CScalableAllocatorPair();
    CScalableAllocatorPair(const CScalableAllocatorPair&) = delete;
    CScalableAllocatorPair& operator=(const CScalableAllocatorPair&) = delete;

    // Both operations were found.
    bool IsLoaded() const { return m_pfnMalloc != nullptr && m_pfnFree != nullptr; }
    void* Allocate(uint64_t nBytes, uint64_t nAlignment) const;
    void Free(void* pBlock) const;

private:
    void* m_pLibrary = nullptr;
    void* (*m_pfnMalloc)(size_t, size_t) = nullptr;
    void (*m_pfnFree)(void*) = nullptr;
};

// Where the compressor's serialiser hands finished blocks, level by level in block order; the length
// of a block always comes before its data. The tiled compressor stages blocks per level or writes
// them straight into the output; tests record them.
class IBlockWriter {
public:
    virtual ~IBlockWriter() = default;
    virtual bool WriteBlockLength(uint32_t nBlock, uint32_t nLength) = 0;
    virtual bool WriteBlock(uint32_t nBlock, uint8_t nLevel, CIOStream& stream) = 0;
    virtual bool WriteOpacityBlockLength(uint32_t nBlock, uint32_t nLength) = 0;
    virtual bool WriteOpacityBlock(uint32_t nBlock, uint8_t nLevel, CIOStream& stream) = 0;
    // A version 3 output's table entry of an empty block, written at once as zeros.
    virtual void ClearBlockTableEntry(uint32_t nBlock) = 0;
};

class CFile::IWriterContext : public CThread {
public:
    // One band of one precinct, packed. The streams come from QRXMemAlloc; AddBlockPart takes them
    // over. Above level 0 the low band goes up to the next smaller level instead: its length and
    // stream are 0 and null.
    struct PackedPrecinct {
        uint16_t nBand = 0;
        uint8_t nLevel = 0;        // 0 for the smallest level
        uint32_t nPrecinctId = 0;  // the block the serialiser keys the part by
        uint8_t bOpacity = 0;      // the file's opacity band
        uint32_t nLengths[4] = {};  // LL, LH, HL, HH
        uint8_t* pStreams[4] = {};
    };

    // Input cells handed out by the context, with the source they must go back to.
    struct InputCells {
        void* pCells = nullptr;
        bool bFromAllocator = false;
    };

    IWriterContext() = default;
    // Deletes the pool (freeing its free list) and frees the allocator's library. A derived context
    // stops its thread first and returns every input block before it gets here.
    ~IWriterContext() override;

    // Makes the pool of input blocks once (the VAV contexts: 2 x block width + 10 by 2 x block height
    // + 10 single-precision cells, rows at the buffer alignment). False when a pool exists already.
    bool CreateMemoryPool(int32_t nWidth, int32_t nHeight, SDK::CellType eCellType, uint64_t nCount,
                          SDK::CAtomicUnsignedInt64* pCounter);
    CFixedSizeMemoryPool* GetMemoryPool() const { return m_pPool.get(); }

    // Loads the scalable allocator unless the test switch forces the pool; true when its pair is in use.
    bool LoadScalableAllocator();
    bool UsesScalableAllocator() const { return m_pAllocator != nullptr; }
    // Tests force the pool path with this switch (process-wide; read when the allocator is loaded).
    static void ForcePoolForTests(bool bForce);
    // Tests: from the nFrom-th request on (counted over every context), no input cells can be had
    // (0: never).
    static void FailInputCellsForTests(uint64_t nFrom);

    // One pool-sized block of input cells, from the allocator when it is in use (counted in the
    // buffers' cache memory counter while it is out), else from the pool; null cells when none can
    // be had or no pool exists.
    InputCells AcquireInputCells();
    void ReleaseInputCells(const InputCells& cells);

    // Takes one band of one precinct into the block being assembled.
    virtual void AddBlockPart(const PackedPrecinct& part) = 0;
    // A precinct and band without data; band 0 also makes the precinct's empty block.
    virtual void AddEmptyPrecinct(const uint32_t* pPrecinctId, uint16_t nBand) = 0;
    virtual void ReportProgress(const CWideText& status) = 0;
    // Hands the error to the compression's error handling; true to go on.
    virtual uint8_t ReportError(CError error, const CWideText& message) = 0;
    // Every precinct is accounted for and the serialiser's thread has stopped.
    virtual bool IsComplete() = 0;

private:
    std::unique_ptr<CFixedSizeMemoryPool> m_pPool;
    std::unique_ptr<CScalableAllocatorPair> m_pAllocator;
};

}  // namespace QRX::VAV
