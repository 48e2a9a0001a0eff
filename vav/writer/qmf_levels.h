#pragma once

// The line-path compressor's level tree: the task record through which the tree reaches its input
// lines, progress and cancel test; the per-band working state of a level; the tree builders; the
// recursive line step with the forward 11-tap wavelet; the drivers that run a whole compression.
//
// The tree is a chain of QmfLevel records (vav/boxes/vav_header.h) from the root (level 0, the
// smallest) to the top record (the full image, which only carries the input lines). Every record but
// the top holds blocks. Error results are bare QRXError codes.

#include <cstdint>

#include "runtime/atomic_counter.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/forward_taps.h"
#include "view/file_info.h"
#include "view/view.h"

// The caller side of a compression. A compressor carries it as a base; tests fill one directly.
struct VavCompressionTask {
    // (client, line number, one float line per band) -> 0 or an error code.
    using ReadLineCallback = int32_t (*)(void* pClient, uint32_t nLine, float** ppLines);
    using ProgressCallback = void (*)(void* pClient, uint32_t nLine);
    // True stops the compression.
    using CancelCallback = bool (*)(void* pClient);

    char16_t m_szTempDir[4096] = {};        // every temporary file of the tree is made in it
    QmfLevel* m_pLevelTree = nullptr;       // the root; owned
    QRX::CIOStream* m_pOutputStream = nullptr;
    void* m_pClient = nullptr;              // first argument of the callbacks
    uint32_t m_nOutputColourSpace = 0;
    ReadLineCallback m_pfnReadLine = nullptr;
    ProgressCallback m_pfnProgress = nullptr;
    CancelCallback m_pfnCancel = nullptr;
    QRXFileInfo m_FileInfo{};
    bool m_bOwnsOutputStream = false;
    int32_t m_nBlockWidth = 64;
    int32_t m_nBlockHeight = 64;
    // Milliseconds the read-line callback spent waiting for input; not counted as compression time.
    uint64_t m_nInputWaitMs = 0;
};

// One band's working lines of one level (W = the level's width).
struct qmf_band_state {
    float* low_lines[12];   // horizontally low-passed lines of the larger level, a ring
    float* high_lines[12];  // horizontally high-passed lines
    float* ring_memory;     // the one allocation of the 24 ring lines
    float* line_buffer;     // 2W + 10 floats: a larger-level line at offset 5 with its mirrored edges
    // Quantised samples of the current row of blocks (int16_t or int32_t by pipeline), by sub-band
    // number 0 LL (root only), 1 LH, 2 HL, 3 HH; one line each in low-memory mode.
    void* strip_ll;
    void* strip_lh;
    void* strip_hl;
    void* strip_hh;
    // Low-memory mode: per sub-band and row of the block row, each line chunk's packed length and
    // bytes.
    uint32_t** chunk_lengths[4];
    uint8_t*** chunk_data[4];
    uint32_t packed_lengths[4];
};

namespace QRX::VAV {

// Bytes the level trees of all compressions hold in rings, line buffers and strips.
SDK::CAtomicUnsignedInt64& GetCompressionMemoryCounter();

// Levels below a block count of 2^27 rows of doubled blocks: see Open's block-count rule.
constexpr int32_t kMaxPyramidLevels = 20;

namespace detail {

// The low- and high-pass values over the twelve lines of a ring at one column: low over slots 0..10,
// high over 1..11.
float LowPassRing(float* const* ppRing, uint32_t x);
float HighPassRing(float* const* ppRing, uint32_t x);

// Which larger-level line stands in slot 11 when line k (k >= C) is wanted by a level whose larger
// level has C lines: the mirror 2C - 2 - k for even C; for odd C line C takes line C - 1 and the
// lines after it the mirror 2C - k.
uint32_t MirroredLine(uint32_t k, uint32_t nLargerHeight);

// Closes and deletes a temporary stream and its file, and frees its name; either may be null.
void CloseTemporaryStream(QRX::CIOStream*& pStream, char16_t*& pszName);

// Block width and height after Open's block-count rule: while (W div 2X) x (H div 2Y) >= 2^27, X is
// doubled, then Y too when the count is still too high.
void FitBlockCount(uint32_t nWidth, uint32_t nHeight, int32_t& nBlockWidth, int32_t& nBlockHeight);

}  // namespace detail
}  // namespace QRX::VAV

// Builds the tree for 8-bit input (16-bit coefficients). nUnused is not read. With bAllocate the
// compressor's buffers and temporary streams are made (alloc_qmf_level16 mode 1). Errors: 61 too
// small (below 128 in either direction), 54 more than 20 levels, 46 memory, a stream's open error.
int32_t new_qmf_level(QmfLevel** ppTree, VavCompressionTask* pTask, uint16_t nBlockWidth, uint16_t nBlockHeight,
                      uint32_t* pnLevels, uint32_t nWidth, uint32_t nHeight, uint16_t nBands, int32_t nOpacityBand,
                      int32_t nUnused, float fTargetRate, int32_t nColourSpace, bool bForCompression,
                      bool bWriteMain, bool bWriteOpacity, uint8_t nVersion, bool bAllocate);
// The same for deeper input (32-bit coefficients), with one rate per band and the 32-bit packing
// scheme.
int32_t new_qmf_level32(QmfLevel** ppTree, VavCompressionTask* pTask, uint16_t nBlockWidth, uint16_t nBlockHeight,
                        uint32_t* pnLevels, uint32_t nWidth, uint32_t nHeight, uint16_t nBands,
                        int32_t nOpacityBand, int32_t nUnused, const float* pRates, int32_t nColourSpace,
                        bool bForCompression, bool bWriteMain, bool bWriteOpacity, uint8_t nVersion,
                        uint8_t nPackScheme, bool bAllocate);

// Produces the level's next output line into ppLines (one float line per band; the top record reads
// the next input line into them). 51 past the level's height, 52 on cancel, else what the line
// reader or the row store answers.
int32_t build_qmf_level_dwt_line16(QmfLevel* pLevel, float** ppLines);
int32_t build_qmf_level_dwt_line32(QmfLevel* pLevel, float** ppLines);

// Whole compressions: the pyramid, the block table, the level copies and the opacity file. The
// compressor (may be null) reports progress and timings to its view.
int32_t compress_qmf_levels16(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::CView::CWriterBase* pWriter);
int32_t compress_qmf_levels32(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::CView::CWriterBase* pWriter);
// The end of a compression whose block table is complete: the level streams copied into the output
// (and the opacity file's, appended) with the progress from 95 to 100 percent, the main data ending at
// 95 plus their whole share. The opacity file's table is converted first unless the caller has done it.
int32_t serialise_compressed_levels(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::CView::CWriterBase* pWriter,
                                    bool bConvertOpacityTable);
