/*
 * Sets up and tears down the per-level working state of the line-path compressor. Mode 0 only
 * links the blocks. Mode 1 also installs a release hook on the root, allocates one block buffer
 * that every level shares, opens the root's opacity stream, and for each level below the top gives
 * every band its filter ring, input line, coefficient strips, low-memory chunk tables and
 * temporary streams. Memory for the bands is counted both per level and in the global compression
 * counter, and ReleaseCompression subtracts each level's count again. Temporary files are named
 * through the task's directory and are deleted when their streams are closed.
 */
#include "vav/writer/qmf_level_alloc.h"

#include <cstdlib>
#include <new>

#include "runtime/error_codes.h"
#include "runtime/file_stream.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "runtime/raw_file.h"
#include "runtime/temp_names.h"
#include "vav/boxes/vav_header.h"
#include "vav/writer/qmf_levels.h"

namespace {

// A zeroed block counted against the level's share of the compression memory.
void* CountedAlloc(QmfLevel& level, uint64_t nBytes)
{
    // At least one byte is allocated so that a size of zero still gives a usable pointer, but the
    // counters record the requested size, which can be 0.
    void* p = std::calloc(1, nBytes == 0 ? 1 : nBytes);
    if (p != nullptr) {
        // The level keeps its own total so that ReleaseCompression can take exactly that amount
        // back off the global counter.
        level.counted_memory += nBytes;
        QRX::VAV::GetCompressionMemoryCounter().Add(nBytes);
    }
    return p;
}

// A new temporary file in the task's directory, created exclusively (mode 0600).
int32_t OpenTemporary(const QmfLevel& level, const char16_t* pszPrefix, QRX::CIOStream*& pStream, char16_t*& pszName)
{
    const char16_t* pszDirectory = level.task != nullptr ? level.task->m_szTempDir : nullptr;
    // The returned name belongs to the caller, who frees it, normally through
    // CloseTemporaryStream.
    pszName = QRXGetTempFileNameW(pszDirectory, pszPrefix, nullptr);
    if (pszName == nullptr)
        return QRX_ERROR_FILE_OPEN_FAILED;
    auto* pFile = new (std::nothrow) QRX::CFileIOStream();
    if (pFile == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    // The stream is handed to the caller before it is opened, so a stream that failed to open can
    // still be closed and deleted by the release code.
    pStream = pFile;
    const QRX::CError error =
        pFile->OpenWithFlags(QRX::CWideText(pszName), QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_CREATE_NEW);
    return error.GetCode();
}

int32_t AllocateBand(QmfLevel& level, qmf_band_state& band, uint32_t nSampleBytes)
{
    const uint64_t w = level.nWidth;
    const bool bRoot = level.pSmaller == nullptr;
    const bool bLowMemory = level.pTop->low_memory != 0;
    // 96 * w bytes hold 24 lines of w floats: 12 low and 12 high lines, set up by the loop below.
    band.ring_memory = static_cast<float*>(CountedAlloc(level, 96 * w));
    // The input line has 2w + 10 floats, and band_inputs later points five cells into it.
    band.line_buffer = static_cast<float*>(CountedAlloc(level, (2 * w + 10) * 4));
    if (band.ring_memory == nullptr || band.line_buffer == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    for (int k = 0; k < 12; ++k) {
        band.low_lines[k] = band.ring_memory + k * w;
        band.high_lines[k] = band.ring_memory + (12 + k) * w;
    }
    // In low-memory mode a strip is one line, and otherwise it is one row of blocks: w = 1000, a
    // block height of 64 and 16-bit samples give 128000 bytes.
    const uint64_t nStripBytes = (bLowMemory ? 1 : uint64_t{level.nBlockHeight}) * w * nSampleBytes;
    // The LL strip exists only at the root and only outside low-memory mode.
    if (bRoot && !bLowMemory && (band.strip_ll = CountedAlloc(level, nStripBytes)) == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    band.strip_lh = CountedAlloc(level, nStripBytes);
    band.strip_hl = CountedAlloc(level, nStripBytes);
    band.strip_hh = CountedAlloc(level, nStripBytes);
    // On failure, whatever was already allocated stays in the band, and FreeBand releases it.
    if (band.strip_lh == nullptr || band.strip_hl == nullptr || band.strip_hh == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    if (bLowMemory) {
        // There is one chunk per 1024 columns plus one: w = 1000 gives 1 chunk and w = 2048 gives
        // 3.
        const uint64_t nChunks = w / 1024 + 1;
        for (int k = 0; k < 4; ++k) {
            band.chunk_lengths[k] = static_cast<uint32_t**>(std::calloc(level.nBlockHeight, sizeof(uint32_t*)));
            band.chunk_data[k] = static_cast<uint8_t***>(std::calloc(level.nBlockHeight, sizeof(uint8_t**)));
            if (band.chunk_lengths[k] == nullptr || band.chunk_data[k] == nullptr)
                return QRX_ERROR_OUT_OF_MEMORY;
            for (uint32_t r = 0; r < level.nBlockHeight; ++r) {
                band.chunk_lengths[k][r] = static_cast<uint32_t*>(std::calloc(nChunks, sizeof(uint32_t)));
                band.chunk_data[k][r] = static_cast<uint8_t**>(std::calloc(nChunks, sizeof(uint8_t*)));
                if (band.chunk_lengths[k][r] == nullptr || band.chunk_data[k][r] == nullptr)
                    return QRX_ERROR_OUT_OF_MEMORY;
            }
        }
    }
    return 0;
}

void FreeBand(const QmfLevel& level, qmf_band_state& band)
{
    std::free(band.ring_memory);
    std::free(band.line_buffer);
    std::free(band.strip_ll);
    std::free(band.strip_lh);
    std::free(band.strip_hl);
    std::free(band.strip_hh);
    // FreeBand must use the same chunk count as AllocateBand, since it walks the arrays by this
    // count.
    const uint64_t nChunks = uint64_t{level.nWidth} / 1024 + 1;
    for (int k = 0; k < 4; ++k) {
        for (uint32_t r = 0; r < level.nBlockHeight; ++r) {
            // Each table is checked before it is walked, so a band left partly built by a failed
            // allocation can be released.
            if (band.chunk_data[k] != nullptr && band.chunk_data[k][r] != nullptr) {
                for (uint64_t j = 0; j < nChunks; ++j)
                    QRXMemFree(band.chunk_data[k][r][j]);  // packed chunks come from the packers
                std::free(band.chunk_data[k][r]);
            }
            if (band.chunk_lengths[k] != nullptr)
                std::free(band.chunk_lengths[k][r]);
        }
        std::free(band.chunk_data[k]);
        std::free(band.chunk_lengths[k]);
    }
    // Zeroing the band leaves no stale pointers behind, so freeing the same band twice does
    // nothing harmful.
    band = qmf_band_state{};
}

int32_t AllocateLevel(QmfLevel& level, bool b32Bit)
{
    qmf_band_state*& pBands = b32Bit ? level.bands32 : level.bands16;
    // A level with no bands still gets a one-element array, so the pointer is not null.
    pBands = static_cast<qmf_band_state*>(std::calloc(level.nBands == 0 ? 1 : level.nBands, sizeof(qmf_band_state)));
    level.band_inputs = static_cast<float**>(std::calloc(level.nBands == 0 ? 1 : level.nBands, sizeof(float*)));
    if (pBands == nullptr || level.band_inputs == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    for (uint16_t b = 0; b < level.nBands; ++b) {
        if (const int32_t nError = AllocateBand(level, pBands[b], b32Bit ? 4 : 2))
            return nError;
        // Five cells of margin remain in front of each band's input.
        level.band_inputs[b] = pBands[b].line_buffer + 5;
    }
    if (level.write_main) {
        if (const int32_t nError = OpenTemporary(level, u"vav_q_cs", level.level_stream, level.level_stream_name))
            return nError;
    }
    if (level.write_opacity) {
        if (const int32_t nError =
                OpenTemporary(level, u"vav_q_cs_op", level.level_opacity_stream, level.level_opacity_stream_name))
            return nError;
    }
    return 0;
}

// What the allocating mode made, released, and its bytes taken off the compression memory counter.
void ReleaseCompression(QmfLevel* pRoot)
{
    if (pRoot == nullptr)
        return;
    if (pRoot->opacity_stream != nullptr) {
        const QRX::CWideText name = pRoot->opacity_stream->GetName();
        (void)pRoot->opacity_stream->Close();
        delete pRoot->opacity_stream;
        pRoot->opacity_stream = nullptr;
        if (name.Length() > 0)
            (void)QRXDeleteFileW(name.c_str());
    }
    std::free(pRoot->block_buffer);
    // The block buffer is shared by every level: it is freed once above, and here only each
    // level's copy of the pointer is cleared.
    for (QmfLevel* p = pRoot; p != nullptr; p = p->pLarger) {
        p->block_buffer = nullptr;
        // Both band arrays are released, whichever width was used to allocate them.
        for (qmf_band_state* pBands : {p->bands16, p->bands32}) {
            if (pBands == nullptr)
                continue;
            for (uint16_t b = 0; b < p->nBands; ++b)
                FreeBand(*p, pBands[b]);
            std::free(pBands);
        }
        p->bands16 = p->bands32 = nullptr;
        std::free(p->band_inputs);
        p->band_inputs = nullptr;
        // Closing the temporary streams also deletes their files and frees their names.
        QRX::VAV::detail::CloseTemporaryStream(p->level_stream, p->level_stream_name);
        QRX::VAV::detail::CloseTemporaryStream(p->level_opacity_stream, p->level_opacity_stream_name);
        if (p->counted_memory != 0)
            QRX::VAV::GetCompressionMemoryCounter().Subtract(p->counted_memory);
        p->counted_memory = 0;
    }
}

int32_t SetUpForCompression(QmfLevel* pRoot, bool b32Bit)
{
    // Only trees the compressor's builders linked know their top record.
    for (const QmfLevel* p = pRoot; p != nullptr; p = p->pLarger) {
        if (p->pTop == nullptr)
            return QRX_ERROR_INVALID_ARGUMENTS;
    }
    if (const int32_t nError = link_qmf_level_blocks(pRoot))
        return nError;
    // The hook is installed before anything is allocated, so everything made up to a failure can
    // be reached through it.
    pRoot->release_compression = ReleaseCompression;
    // The buffer holds one block: 64 by 64 cells of 16-bit samples give 8192 bytes.
    const uint64_t nBlockBytes = uint64_t{pRoot->nBlockWidth} * pRoot->nBlockHeight * (b32Bit ? 4 : 2);
    pRoot->block_buffer = static_cast<uint8_t*>(std::malloc(nBlockBytes == 0 ? 1 : nBlockBytes));
    if (pRoot->block_buffer == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    for (QmfLevel* p = pRoot->pLarger; p != nullptr; p = p->pLarger)
        p->block_buffer = pRoot->block_buffer;
    if (pRoot->write_opacity) {
        char16_t* pszName = nullptr;
        const int32_t nError = OpenTemporary(*pRoot, u"vav_q_op", pRoot->opacity_stream, pszName);
        // The stream keeps its own name; the file is deleted through it.
        QRXMemFree(pszName);
        if (nError != 0)
            return nError;
    }
    // Every level except the top record gets working state.
    for (QmfLevel* p = pRoot; p != nullptr && p->pLarger != nullptr; p = p->pLarger) {
        if (const int32_t nError = AllocateLevel(*p, b32Bit))
            return nError;
    }
    return 0;
}

int32_t SetUp(QmfLevel* pRoot, int32_t nMode, bool b32Bit)
{
    if (pRoot == nullptr)
        return QRX_ERROR_INVALID_ARGUMENTS;
    // Mode 0 only links the blocks and allocates no memory.
    if (nMode == 0)
        return link_qmf_level_blocks(pRoot);
    if (nMode == 1)
        return SetUpForCompression(pRoot, b32Bit);
    return QRX_ERROR_INVALID_ARGUMENTS;
}

}  // namespace

int32_t alloc_qmf_level16(QmfLevel* pRoot, int32_t nMode)
{
    return SetUp(pRoot, nMode, false);
}

int32_t alloc_qmf_level32(QmfLevel* pRoot, int32_t nMode)
{
    return SetUp(pRoot, nMode, true);
}

namespace QRX::VAV::detail {

void CloseTemporaryStream(QRX::CIOStream*& pStream, char16_t*& pszName)
{
    // The stream and the name are handled independently, so either one may be null.
    if (pStream != nullptr) {
        (void)pStream->Close();
        delete pStream;
        pStream = nullptr;
    }
    if (pszName != nullptr) {
        (void)QRXDeleteFileW(pszName);
        QRXMemFree(pszName);
        pszName = nullptr;
    }
}

}  // namespace QRX::VAV::detail
