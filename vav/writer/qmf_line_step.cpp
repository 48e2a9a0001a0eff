// The recursive line step with the forward wavelet, the row store and the block-row packer, for both
// pipelines: 16-bit coefficients (8-bit input) and 32-bit coefficients (deeper input).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "runtime/error_codes.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/x86_convert.h"
#include "vav/coding/block_pack.h"
#include "vav/coding/block_unpack.h"
#include "vav/writer/level_output.h"
#include "vav/writer/qmf_levels.h"

namespace QRX::VAV::detail {

// Slots 5-k and 5+k are summed in pairs for k = 1..5, and LowSum combines the pairs with slot 5.
// The low value therefore belongs to the line in slot 5, and the mirrored copies at the edges keep
// the sums symmetric.
float LowPassRing(float* const* ppRing, uint32_t x)
{
    float p[6];
    for (int k = 1; k <= 5; ++k)
        p[k] = ppRing[5 - k][x] + ppRing[5 + k][x];
    return LowSum(p, ppRing[5][x]);
}

// This has the same shape centred on slot 6, one line after the low filter's centre, so high
// values come from the odd line following each even one.
float HighPassRing(float* const* ppRing, uint32_t x)
{
    float p[6];
    for (int k = 1; k <= 5; ++k)
        p[k] = ppRing[6 - k][x] + ppRing[6 + k][x];
    return HighSum(p, ppRing[6][x]);
}

uint32_t MirroredLine(uint32_t k, uint32_t nLargerHeight)
{
    const uint32_t c = nLargerHeight;
    if (c % 2 == 0)
        return 2 * c - 2 - k;
    // Lines past an odd end mirror about line C, so line C itself is the one without a mirror image;
    // its neighbour C - 1 is the closest real line.
    return k == c ? c - 1 : 2 * c - k;
}

}  // namespace QRX::VAV::detail

namespace {

using QRX::VAV::detail::HighPass;
using QRX::VAV::detail::Quantise;
using QRX::VAV::detail::HighPassRing;
using QRX::VAV::detail::LowPass;
using QRX::VAV::detail::LowPassRing;

// In low-memory mode each line is packed in pieces 64 blocks wide.
constexpr uint32_t kChunkBlocks = 64;

template <class T>
qmf_band_state* Bands(QmfLevel* pLevel)
{
    return std::is_same_v<T, int16_t> ? pLevel->bands16 : pLevel->bands32;
}

void* Strip(qmf_band_state& band, int nSubBand)
{
    switch (nSubBand) {
    case 0: return band.strip_ll;
    case 1: return band.strip_lh;
    case 2: return band.strip_hl;
    default: return band.strip_hh;
    }
}

// The byte count is nCount * 2, and the 32-bit packing scheme does not apply here.
int32_t PackSamples(uint8_t** ppPacked, uint32_t* pnLength, const int16_t* pSamples, uint64_t nCount, bool bHuffman,
                    uint32_t /*nScheme*/)
{
    return pack_data16(ppPacked, pnLength, pSamples, static_cast<uint32_t>(nCount * 2), 2, bHuffman);
}

// The byte count is nCount * 4, and the Huffman flag is not used on this path.
int32_t PackSamples(uint8_t** ppPacked, uint32_t* pnLength, const int32_t* pSamples, uint64_t nCount, bool /*bHuffman*/,
                    uint32_t nScheme)
{
    return pack_data32(ppPacked, pnLength, pSamples, static_cast<uint32_t>(nCount * 4), 4, nScheme);
}

template <class T>
int32_t Unpack(T* pOutput, const uint8_t* pPacked, uint32_t nPackedLength, uint64_t nCount)
{
    void* p = pOutput;
    const uint32_t nBytes = static_cast<uint32_t>(nCount * sizeof(T));
    const int32_t n = std::is_same_v<T, int16_t> ? unpack_data16(&p, pPacked, nBytes, nPackedLength, 1)
                                                 : unpack_data32(&p, pPacked, nBytes, nPackedLength, 1);
    // Any nonzero unpack result is reported as a malformed file.
    return n == 0 ? 0 : QRX_ERROR_FILE_INVALID;
}

// Only pointers move. The oldest line's buffer goes to slot 11 to be overwritten, and slot s then
// holds what slot s+1 held.
void Rotate(QmfLevel* pLevel, qmf_band_state* pBands)
{
    for (uint16_t b = 0; b < pLevel->nBands; ++b) {
        for (float** ppRing : {pBands[b].low_lines, pBands[b].high_lines}) {
            float* pOldest = ppRing[0];
            std::memmove(ppRing, ppRing + 1, 11 * sizeof(float*));
            ppRing[11] = pOldest;
        }
    }
}

// The larger level's line just written into each band's line buffer, mirrored at both ends and split
// into ring slot 11 of both rings.
void FilterAcross(QmfLevel* pLevel, qmf_band_state* pBands)
{
    const uint32_t w = pLevel->nWidth;
    const uint32_t wc = pLevel->pLarger->nWidth;
    for (uint16_t b = 0; b < pLevel->nBands; ++b) {
        // The line buffer's 2W + 10 floats cover s[-5] to s[2W+4], which is exactly what the two
        // mirror fills write.
        float* s = pBands[b].line_buffer + 5;  // sample j at s[j]
        for (int k = 1; k <= 5; ++k)
            s[-k] = s[k];
        // This mirrors the right edge about sample wc - 1, up to s[2w+4]. Example: wc = 9, w = 5
        // fills s[9..14] from s[7] down to s[2].
        for (uint32_t j = 0; j <= 2 * w - wc + 4; ++j)
            s[wc + j] = s[wc - 2 - j];
        float* pLow = pBands[b].low_lines[11];
        float* pHigh = pBands[b].high_lines[11];
        for (uint32_t x = 0; x < w; ++x) {
            // Output column x takes the low pass at larger sample 2x and the high pass at 2x + 1,
            // which halves the width.
            pLow[x] = LowPass(s + 2 * x);
            pHigh[x] = HighPass(s + 2 * x + 1);
        }
    }
}

template <class T>
int32_t BuildLine(QmfLevel* pLevel, float** ppLines);

template <class T>
int32_t FetchLargerLine(QmfLevel* pLevel, qmf_band_state* pBands)
{
    // Rotating first frees slot 11 for the line about to be filtered. The larger level then
    // produces its next line recursively.
    Rotate(pLevel, pBands);
    if (const int32_t nError = BuildLine<T>(pLevel->pLarger, pLevel->band_inputs))
        return nError;
    FilterAcross(pLevel, pBands);
    // This counts the larger level's lines taken so far; BuildLine compares it with the larger
    // height to know when to mirror instead.
    ++pLevel->child_lines_done;
    return 0;
}

// Past the larger level's end: slot 11 takes the mirror image of line k from the ring.
void MirrorIntoRing(QmfLevel* pLevel, qmf_band_state* pBands, uint32_t k)
{
    Rotate(pLevel, pBands);
    const uint32_t nSource = QRX::VAV::detail::MirroredLine(k, pLevel->pLarger->nHeight);
    // After the rotation slot s holds line k - 11 + s.
    const int64_t nSlot = int64_t{nSource} - int64_t{k} + 11;
    // A source outside slots 0 to 10 copies nothing into slot 11.
    if (nSlot < 0 || nSlot >= 11)
        return;
    const size_t nBytes = size_t{pLevel->nWidth} * sizeof(float);
    for (uint16_t b = 0; b < pLevel->nBands; ++b) {
        std::memcpy(pBands[b].low_lines[11], pBands[b].low_lines[nSlot], nBytes);
        std::memcpy(pBands[b].high_lines[11], pBands[b].high_lines[nSlot], nBytes);
    }
}

template <class T>
void FilterDown(QmfLevel* pLevel, qmf_band_state* pBands, float** ppLines)
{
    const uint32_t w = pLevel->nWidth;
    const bool bRoot = pLevel->pSmaller == nullptr;
    const bool bLowMemory = pLevel->pTop->low_memory != 0;
    // Full strips hold a whole block row, so line strip_row starts at strip_row * w. Low-memory
    // strips hold only the current line.
    const size_t nRow = bLowMemory ? 0 : size_t(pLevel->strip_row) * w;
    for (uint16_t b = 0; b < pLevel->nBands; ++b) {
        qmf_band_state& band = pBands[b];
        // Samples are multiplied by the reciprocal of the band's step rather than divided per
        // sample.
        const float fStep = 1.0f / static_cast<float>(pLevel->pSteps[b]);
        T* pLH = static_cast<T*>(band.strip_lh) + nRow;
        T* pHL = static_cast<T*>(band.strip_hl) + nRow;
        T* pHH = static_cast<T*>(band.strip_hh) + nRow;
        for (uint32_t x = 0; x < w; ++x) {
            const float fLL = LowPassRing(band.low_lines, x);
            // On non-root levels LL is not stored but handed on as a float line for the smaller
            // level. On the root in low-memory mode it is quantised into the caller's line
            // storage, which PackLineChunks then reads as sub-band 0.
            if (!bRoot)
                ppLines[b][x] = fLL;
            else if (bLowMemory)
                reinterpret_cast<T*>(ppLines[b])[x] = Quantise<T>(fLL, fStep);
            else
                static_cast<T*>(band.strip_ll)[nRow + x] = Quantise<T>(fLL, fStep);
            // LH is the vertical high pass over horizontally low-passed lines, HL the vertical low
            // pass over high-passed lines, and HH both high.
            pLH[x] = Quantise<T>(HighPassRing(band.low_lines, x), fStep);
            pHL[x] = Quantise<T>(LowPassRing(band.high_lines, x), fStep);
            pHH[x] = Quantise<T>(HighPassRing(band.high_lines, x), fStep);
        }
    }
}

int32_t ReadInputLine(QmfLevel* pLevel, float** ppLines)
{
    VavCompressionTask* pTask = pLevel->task;
    // With no task the call succeeds, but leaves the lines untouched and lines_done unchanged.
    if (pTask == nullptr)
        return 0;
    // Cancel is tested before progress is reported. The progress value is the number of lines
    // already read, which is also the line about to be read.
    if (pTask->m_pfnCancel != nullptr && pTask->m_pfnCancel(pTask->m_pClient))
        return QRX_ERROR_COMPRESSION_CANCELLED;
    if (pTask->m_pfnProgress != nullptr)
        pTask->m_pfnProgress(pTask->m_pClient, pLevel->lines_done);
    if (pTask->m_pfnReadLine == nullptr)
        return 0;
    // A failed read is not counted, so lines_done stays on that line.
    if (const int32_t nError = pTask->m_pfnReadLine(pTask->m_pClient, pLevel->lines_done, ppLines))
        return nError;
    ++pLevel->lines_done;
    return 0;
}

template <class T>
int32_t StoreLine(QmfLevel* pLevel, uint32_t nLine, float** ppLines);

template <class T>
int32_t BuildLine(QmfLevel* pLevel, float** ppLines)
{
    const uint32_t y = pLevel->lines_done;
    if (y >= pLevel->nHeight)
        return QRX_ERROR_TOO_MANY_OUTPUT_LINES;
    if (pLevel->pLarger == nullptr)
        return ReadInputLine(pLevel, ppLines);
    qmf_band_state* pBands = Bands<T>(pLevel);
    const uint32_t c = pLevel->pLarger->nHeight;
    if (y == 0) {
        for (int i = 0; i < 7; ++i) {
            if (const int32_t nError = FetchLargerLine<T>(pLevel, pBands))
                return nError;
        }
        // Lines 0 to 6 sit in slots 5 to 11; line -k takes line k.
        const size_t nBytes = size_t{pLevel->nWidth} * sizeof(float);
        for (uint16_t b = 0; b < pLevel->nBands; ++b) {
            for (float** ppRing : {pBands[b].low_lines, pBands[b].high_lines}) {
                for (int k = 1; k <= 5; ++k)
                    std::memcpy(ppRing[5 - k], ppRing[5 + k], nBytes);
            }
        }
    } else {
        // Each output line y consumes two larger lines, 2y+5 and 2y+6, which keeps the line in
        // ring slot 5 at 2y. Once the larger level is exhausted, the mirror is used instead.
        for (uint32_t i = 0; i < 2; ++i) {
            if (pLevel->child_lines_done < c) {
                if (const int32_t nError = FetchLargerLine<T>(pLevel, pBands))
                    return nError;
            } else {
                MirrorIntoRing(pLevel, pBands, 2 * y + 5 + i);
            }
        }
    }
    FilterDown<T>(pLevel, pBands, ppLines);
    const int32_t nError = StoreLine<T>(pLevel, y, ppLines);
    // A failed store is not counted, so lines_done still names this line.
    if (nError == 0)
        ++pLevel->lines_done;
    return nError;
}

// ---- the row store and the block-row packer --------------------------------------------------------

int FirstSubBand(const QmfLevel* pLevel)
{
    // Only the root keeps its LL sub-band; every other level passes LL down.
    return pLevel->pSmaller == nullptr ? 0 : 1;
}

template <class T>
int32_t PackLineChunks(QmfLevel* pLevel, float** ppLines)
{
    qmf_band_state* pBands = Bands<T>(pLevel);
    const uint64_t w = pLevel->nWidth;
    const uint64_t nChunk = uint64_t{pLevel->nBlockWidth} * kChunkBlocks;
    const int16_t r = pLevel->strip_row;
    for (uint16_t b = 0; b < pLevel->nBands; ++b) {
        for (int k = FirstSubBand(pLevel); k < 4; ++k) {
            const T* pLine = k == 0 ? reinterpret_cast<const T*>(ppLines[b]) : static_cast<const T*>(Strip(pBands[b], k));
            for (uint64_t j = 0; j * nChunk < w; ++j) {
                uint8_t* pPacked = nullptr;
                uint32_t nLength = 0;
                if (const int32_t nError = PackSamples(&pPacked, &nLength, pLine + j * nChunk,
                                                       std::min(nChunk, w - j * nChunk), false, 0))
                    return nError;
                QRXMemFree(pBands[b].chunk_data[k][r][j]);
                pBands[b].chunk_data[k][r][j] = pPacked;
                pBands[b].chunk_lengths[k][r][j] = nLength;
            }
        }
    }
    return 0;
}

template <class T>
int32_t PackBlockRow(QmfLevel* pLevel);

template <class T>
int32_t StoreLine(QmfLevel* pLevel, uint32_t nLine, float** ppLines)
{
    // In low-memory mode the line is packed at once because the strips hold only this one line.
    if (pLevel->pTop->low_memory) {
        if (const int32_t nError = PackLineChunks<T>(pLevel, ppLines))
            return nError;
    }
    ++pLevel->strip_row;
    // A block row closes after nBlockHeight lines or at the level's last line. Example: height 150
    // with 64-line blocks gives rows of 64, 64 and 22.
    if (pLevel->strip_row < pLevel->nBlockHeight && nLine + 1 < pLevel->nHeight)
        return 0;
    return PackBlockRow<T>(pLevel);
}

int32_t StreamError(QRX::CIOStream* pStream)
{
    // If the stream has no error code, a generic read/write error is returned instead.
    const int32_t nCode = pStream->GetError().GetCode();
    return nCode != 0 ? nCode : QRX_ERROR_FILE_READ_WRITE;
}

// One block stream being written: its start, and the sub-band lengths so far.
struct SBlockStream {
    QRX::CIOStream* pStream = nullptr;
    int64_t nStart = 0;
    std::vector<uint32_t> lengths{};

    // This leaves room for nSubBands - 1 four-byte offsets; the first sub-band needs none. The
    // stream is left after that room.
    int32_t Reserve(uint32_t nSubBands)
    {
        nStart = pStream->Tell();
        lengths.clear();
        if (nStart < 0 || !pStream->Seek(nStart + 4 * int64_t{nSubBands} - 4, 0))
            return QRX_ERROR_FILE_OUT_OF_BOUNDS;
        return 0;
    }

    // The offset table in the reserved room; the block's length.
    int32_t Finish(uint64_t& nBlockLength)
    {
        // The table holds running totals of all but the last sub-band, most significant byte
        // first. Example: lengths 10, 20, 30 write 10 and 30 and give a block length of 60 + 8 =
        // 68. The stream is returned to the block's end.
        const int64_t nEnd = pStream->Tell();
        if (nEnd < 0 || !pStream->Seek(nStart, 0))
            return StreamError(pStream);
        uint64_t nSum = 0;
        for (size_t k = 0; k + 1 < lengths.size(); ++k) {
            nSum += lengths[k];
            if (!pStream->WriteMSB(static_cast<uint32_t>(nSum)))
                return StreamError(pStream);
        }
        nSum += lengths.empty() ? 0 : lengths.back();
        if (!pStream->Seek(nEnd, 0))
            return StreamError(pStream);
        nBlockLength = nSum + 4 * uint64_t(lengths.size()) - 4;
        return 0;
    }
};

// nPosition is an absolute byte offset, and the length is written least significant byte first.
int32_t WriteTableEntry(QRX::CIOStream* pStream, uint64_t nPosition, uint64_t nLength)
{
    if (pStream == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    if (!pStream->Seek(static_cast<int64_t>(nPosition), 0) || !pStream->WriteLSB(nLength))
        return StreamError(pStream);
    return 0;
}

// Low-memory mode: the chunk buffers that hold one chunk of every row of each band's sub-bands.
template <class T>
struct SChunkRows {
    // There is room for all four sub-bands of every band, even on levels without LL.
    std::vector<T> cells;  // band, sub-band, row, sample
    uint64_t nRowLength = 0;
    uint32_t nRows = 0;
    T* Row(uint16_t b, int k, uint32_t r) { return cells.data() + ((uint64_t{b} * 4 + k) * nRows + r) * nRowLength; }
};

template <class T>
int32_t UnpackChunk(QmfLevel* pLevel, qmf_band_state& band, uint16_t b, int k, uint64_t j, SChunkRows<T>& rows)
{
    const uint64_t nChunk = uint64_t{pLevel->nBlockWidth} * kChunkBlocks;
    const uint64_t nCount = std::min(nChunk, uint64_t{pLevel->nWidth} - j * nChunk);
    for (uint32_t r = 0; r < rows.nRows; ++r) {
        uint8_t*& pPacked = band.chunk_data[k][r][j];
        if (pPacked == nullptr)
            return QRX_ERROR_FILE_INVALID;
        const int32_t nError = Unpack(rows.Row(b, k, r), pPacked, band.chunk_lengths[k][r][j], nCount);
        QRXMemFree(pPacked);
        pPacked = nullptr;
        if (nError != 0)
            return nError;
    }
    return 0;
}

template <class T>
int32_t PackBlockRow(QmfLevel* pLevel)
{
    qmf_band_state* pBands = Bands<T>(pLevel);
    QmfLevel* pRoot = pLevel->pRoot;
    const bool bLowMemory = pLevel->pTop->low_memory != 0;
    // n is the number of lines in this block row, as counted by StoreLine.
    const uint32_t n = static_cast<uint32_t>(pLevel->strip_row);
    const uint32_t nBlocksInChunk = std::min<uint32_t>(pLevel->nBlocksAcross, kChunkBlocks);
    const int nFirstSubBand = FirstSubBand(pLevel);
    const uint32_t nPerBand = 4 - nFirstSubBand;
    // With opacity written, the last band is the opacity band. Otherwise nBands matches no band.
    const uint16_t nOpacityBand = pLevel->write_opacity ? uint16_t(pLevel->nBands - 1) : pLevel->nBands;
    // Example: 4 bands with opacity on a non-root level give 3 x 3 = 9 main sub-bands, so 32
    // offset bytes are reserved.
    const uint32_t nMainSubBands = nOpacityBand * nPerBand;
    // Main block-table entries are 12 bytes from version 3 on and 8 before. Opacity entries are
    // always 8.
    const uint64_t nEntryBytes = pRoot->nVersion > 2 ? 12 : 8;
    T* pBlock = reinterpret_cast<T*>(pRoot->block_buffer);

    SChunkRows<T> chunks;
    if (bLowMemory) {
        // A chunk row is as wide as the blocks in one chunk, and there is one row per line of the
        // block row.
        chunks.nRowLength = uint64_t{nBlocksInChunk} * pLevel->nBlockWidth;
        chunks.nRows = n;
        chunks.cells.resize(uint64_t{pLevel->nBands} * 4 * n * chunks.nRowLength);
    }
    SBlockStream main{pLevel->level_stream}, opacity{pLevel->level_opacity_stream};
    for (uint32_t i = 0; i < pLevel->nBlocksAcross; ++i) {
        if (pLevel->write_main) {
            if (const int32_t nError = main.Reserve(nMainSubBands))
                return nError;
        }
        if (pLevel->write_opacity) {
            if (const int32_t nError = opacity.Reserve(nPerBand))
                return nError;
        }
        const uint64_t x0 = uint64_t{i} * pLevel->nBlockWidth;
        // The last block may be narrower. Example: width 150 with 64-wide blocks gives 64, 64 and
        // 22.
        const uint32_t e = static_cast<uint32_t>(std::min<uint64_t>(pLevel->nBlockWidth, pLevel->nWidth - x0));
        for (uint16_t b = 0; b < pLevel->nBands; ++b) {
            const bool bOpacity = b == nOpacityBand;
            // The opacity band always goes to the opacity stream. Other bands go to the main
            // stream only when it is written, and are skipped otherwise.
            SBlockStream* pTarget = bOpacity ? &opacity : (pLevel->write_main ? &main : nullptr);
            if (pTarget == nullptr)
                continue;
            for (int k = nFirstSubBand; k < 4; ++k) {
                const T* pSource;
                uint64_t nStride;
                if (bLowMemory) {
                    // Each band's sub-band chunk is unpacked at the first block it covers and
                    // serves the next nBlocksInChunk blocks.
                    if (i % nBlocksInChunk == 0) {
                        if (const int32_t nError = UnpackChunk(pLevel, pBands[b], b, k, i / nBlocksInChunk, chunks))
                            return nError;
                    }
                    pSource = chunks.Row(b, k, 0) + uint64_t{i % nBlocksInChunk} * pLevel->nBlockWidth;
                    nStride = chunks.nRowLength;
                } else {
                    pSource = static_cast<const T*>(Strip(pBands[b], k)) + x0;
                    nStride = pLevel->nWidth;
                }
                // The rows are gathered into the root's shared block buffer at stride e, so the
                // block packs as e * n contiguous samples.
                for (uint32_t r = 0; r < n; ++r)
                    std::memcpy(pBlock + uint64_t{r} * e, pSource + r * nStride, e * sizeof(T));
                uint8_t* pPacked = nullptr;
                uint32_t nLength = 0;
                if (const int32_t nError =
                        PackSamples(&pPacked, &nLength, pBlock, uint64_t{e} * n, true, pRoot->pack_scheme))
                    return nError;
                pBands[b].packed_lengths[k] = nLength;
                const bool bWritten = pTarget->pStream->Write(pPacked, nLength);
                QRXMemFree(pPacked);
                if (!bWritten)
                    return StreamError(pTarget->pStream);
                pTarget->lengths.push_back(nLength);
            }
        }
        // This is the block's index across all levels, with the root's blocks first. Example:
        // nFirstBlock 4 with two blocks already done gives entry 6.
        const uint64_t nEntry = uint64_t(int64_t{pLevel->nFirstBlock}) + pLevel->blocks_done;
        if (pLevel->write_main) {
            uint64_t nLength = 0;
            if (const int32_t nError = main.Finish(nLength))
                return nError;
            if (const int32_t nError =
                    WriteTableEntry(pRoot->pOutputStream, pRoot->block_table_pos + nEntry * nEntryBytes, nLength))
                return nError;
            if (pLevel->block_counter != nullptr)
                ++*pLevel->block_counter;
        }
        if (pLevel->write_opacity) {
            uint64_t nLength = 0;
            if (const int32_t nError = opacity.Finish(nLength))
                return nError;
            if (const int32_t nError =
                    WriteTableEntry(pRoot->opacity_stream, pRoot->opacity_table_pos + nEntry * 8, nLength))
                return nError;
        }
        ++pLevel->blocks_done;
    }
    // This starts the next block row, which makes the strips reusable from row 0.
    pLevel->strip_row = 0;
    return 0;
}

}  // namespace

int32_t build_qmf_level_dwt_line16(QmfLevel* pLevel, float** ppLines)
{
    return BuildLine<int16_t>(pLevel, ppLines);
}

int32_t build_qmf_level_dwt_line32(QmfLevel* pLevel, float** ppLines)
{
    return BuildLine<int32_t>(pLevel, ppLines);
}

int32_t store_qmf_level_line16(QmfLevel* pLevel, uint32_t nLine, float** ppLines)
{
    // Deeper files go through the 32-bit store; only the root carries the file information.
    const QRXFileInfo* pInfo = pLevel->pRoot != nullptr ? pLevel->pRoot->pFileInfo : nullptr;
    if (pInfo != nullptr && pInfo->nBitDepth == 16 && pLevel->bands32 != nullptr)
        return StoreLine<int32_t>(pLevel, nLine, ppLines);
    return StoreLine<int16_t>(pLevel, nLine, ppLines);
}

int32_t store_qmf_level_line32(QmfLevel* pLevel, uint32_t nLine, float** ppLines)
{
    return StoreLine<int32_t>(pLevel, nLine, ppLines);
}

int32_t pack_qmf_level_block_row16(QmfLevel* pLevel)
{
    return PackBlockRow<int16_t>(pLevel);
}

int32_t pack_qmf_level_block_row32(QmfLevel* pLevel)
{
    return PackBlockRow<int32_t>(pLevel);
}
