/*
 * Assembles each block's packed precinct parts and hands finished blocks to an IBlockWriter on the
 * "VORE Block Serialiser" thread. Precinct jobs call AddBlockPart or AddEmptyPrecinct, which fill
 * an assembler keyed by precinct id; when a block has all its parts, its stream is generated and
 * m_Wake is set. Run wakes on that event or every 100 ms and walks the levels from largest to
 * smallest. In each level it writes blocks in id order, or the blocks of each level's update
 * rectangle in any order, always giving the length before the data, then erases the entry.
 * Counters are atomics, the status text and status record are guarded by m_StatusLock, and the
 * first stored error or a cancel ends the loop.
 */
#include "vav/writer/writer_context_serialiser.h"

#include <string>

#include "buffers/buffer_2d.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "view/file_info.h"

namespace QRX::VAV {

namespace {

// The longest a pass waits for a block to complete.
constexpr uint32_t kPassWaitMs = 100;
// Progress goes to the view every so many written blocks, and after every pass.
constexpr uint64_t kProgressEvery = 10;
// The serialiser's share of the progress; the driver's final serialisation takes the rest.
constexpr float kSerialiserShare = 95.0f;

// Used for a part whose streams are not kept; a part the block accepts hands its streams over to
// the block instead.
void FreeStreams(const CFile::IWriterContext::PackedPrecinct& part)
{
    for (uint8_t* pStream : part.pStreams)
        QRXMemFree(pStream);
}

// One row of precincts per level and band: the pool's count.
uint64_t PoolCount(const QmfLevel* pTree, uint16_t nBands)
{
    uint64_t nCount = 0;
    for (const QmfLevel* pLevel = pTree; pLevel != nullptr && pLevel->pLarger != nullptr; pLevel = pLevel->pLarger)
        nCount += uint64_t{nBands} * pLevel->nBlocksAcross;
    return nCount;
}

}  // namespace

// The thread is started only after the delegated constructor has set every member, and this form
// always writes blocks in id order.
CFile::CWriterContext::CWriterContext(CView::CWriterBase& compressor, IBlockWriter& blocks, const QmfLevel* pTree)
    : CWriterContext(compressor, blocks, pTree, false, "CFile::CWriterContext")
{
    StartThread();
}

void CFile::CWriterContext::StartThread()
{
    (void)SetName(CWideText("VORE Block Serialiser"));
    (void)Spawn(nullptr);
}

// Only version 2 with opacity writes a separate opacity stream, because version 3 keeps opacity
// inside the main block. Pool buffers are (2 * block size + 10) cells per side, the same input
// size EstimateTiledLevelMemory counts.
CFile::CWriterContext::CWriterContext(CView::CWriterBase& compressor, IBlockWriter& blocks, const QmfLevel* pTree,
                                      bool bAnyOrder, const char* pszName)
    : m_Compressor(compressor), m_Blocks(blocks), m_pTree(pTree),
      m_nBands(compressor.GetFileInfo() != nullptr ? compressor.GetFileInfo()->nBands : 0),
      m_bSeparateOpacity(pTree != nullptr && pTree->nVersion < 3 && pTree->write_opacity != 0),
      m_bAnyOrder(bAnyOrder), m_pszName(pszName), m_Wake(false, false), m_Finished(true, false)
{
    if (pTree != nullptr) {
        (void)CreateMemoryPool(2 * pTree->nBlockWidth + 10, 2 * pTree->nBlockHeight + 10, SDK::CELL_IEEE4,
                               PoolCount(pTree, m_nBands), SDK::CBuffer2D::GetCacheMemoryCounter());
    }
    (void)LoadScalableAllocator();
}

CFile::CWriterContext::~CWriterContext()
{
    StopAndReap();
}

// Only the first error is kept; later ones are dropped.
void CFile::CWriterContext::StoreError(QRXError eCode, const std::string& message)
{
    if (!m_Compressor.GetError().Failed())
        m_Compressor.SetError(CError(eCode, "CFile::CWriterContext", CWideText(message.c_str())));
}

void CFile::CWriterContext::Refuse(const PackedPrecinct& part, const char* pszWhy)
{
    FreeStreams(part);
    StoreError(QRX_ERROR_VAV, std::string(pszWhy) + " for block ID " + std::to_string(part.nPrecinctId));
}

// The accessor holds the entry for the whole block, so parts of one block are added one at a time.
// A repeated part is freed, and a refused part is freed and reported. A failed stream generation
// still marks the block ready, with a zero length and invalid, so the serialiser writes it as
// empty and erases it rather than waiting. The counter and the wake come after the entry is
// released.
void CFile::CWriterContext::AddBlockPart(const PackedPrecinct& part)
{
    bool bReady = false;
    {
        Assembler::accessor entry;
        // An insert that fails and leaves no entry means the assembler has no room.
        if (!m_Assembler.Access(entry, part.nPrecinctId, Assembler::INSERT) && entry.empty()) {
            Refuse(part, "No room to assemble the block");
        } else {
            if (entry.value() == nullptr)
                entry.value() = std::make_unique<CBlockPart>(m_nBands, part.nLevel);
            CBlockPart& block = *entry.value();
            switch (block.Add(part)) {
            case CBlockPart::EAdd::Repeat:
                FreeStreams(part);
                break;
            case CBlockPart::EAdd::Refused:
                Refuse(part, "A part of a band the file does not have, or of an empty block,");
                break;
            case CBlockPart::EAdd::Taken:
                if (block.IsAssembled()) {
                    if (!block.GenerateBlockStream(m_bSeparateOpacity, part.nPrecinctId) ||
                        block.GetMainStream() == nullptr) {
                        const std::string message = "Unable to generate block stream for block ID " +
                                                    std::to_string(part.nPrecinctId) + " this block is invalid.";
                        if (m_Compressor.GetView() != nullptr)
                            (void)m_Compressor.GetView()->CompressionErrorHook(
                                CError(QRX_ERROR_VAV, "CFile::CWriterContext", CWideText(message.c_str())),
                                CWideText(message.c_str()));
                        (void)m_Blocks.WriteBlockLength(part.nPrecinctId, 0);
                        block.SetInvalid();
                    }
                    bReady = true;
                }
                break;
            }
        }
    }
    ++m_nPartsReceived;
    if (bReady)
        (void)m_Wake.Set();
}

// Every band's empty report counts as a received part, but only band 0 records the block, so each
// empty block is recorded once.
void CFile::CWriterContext::AddEmptyPrecinct(const uint32_t* pPrecinctId, uint16_t nBand)
{
    ++m_nPartsReceived;
    if (pPrecinctId == nullptr || nBand != 0)
        return;
    m_Blocks.ClearBlockTableEntry(*pPrecinctId);
    {
        Assembler::accessor entry;
        if (!m_Assembler.Access(entry, *pPrecinctId, Assembler::INSERT) && entry.empty()) {
            StoreError(QRX_ERROR_VAV, "No room to record empty block ID " + std::to_string(*pPrecinctId));
            return;
        }
        if (entry.value() == nullptr)
            entry.value() = CBlockPart::MakeEmpty();
    }
    ++m_nEmptyParts;
    (void)m_Wake.Set();
}

void CFile::CWriterContext::ReportProgress(const CWideText& status)
{
    {
        CMutexLock hold(m_StatusLock);
        m_Status = status;
    }
    UpdateProgress();
}

// Returns 1 when there is no view or its hook agrees to continue, and 0 otherwise.
uint8_t CFile::CWriterContext::ReportError(CError error, const CWideText& message)
{
    // The error is kept too, so that the serialiser and the driver end instead of waiting for parts
    // that will never come.
    if (!m_Compressor.GetError().Failed())
        m_Compressor.SetError(error);
    CView* pView = m_Compressor.GetView();
    return pView == nullptr || pView->CompressionErrorHook(error, message) ? 1 : 0;
}

// Complete only when every expected part has arrived and the thread has ended.
bool CFile::CWriterContext::IsComplete()
{
    return m_nPartsReceived.load() == m_Compressor.GetStatus().nPartsExpected && !IsRunning();
}

// Example: 180 parts and 60 blocks expected, with 120 received and 30 written, gives 150 / 240 *
// 95 = 59.375.
float CFile::CWriterContext::GetPercent()
{
    const CompressionStatus& status = m_Compressor.GetStatus();
    const uint64_t nExpected = status.nBlocksExpected + status.nPartsExpected;
    if (nExpected == 0)
        return 0.0f;
    return float(m_nPartsReceived.load() + m_nBlocksWritten.load()) / float(nExpected) * kSerialiserShare;
}

void CFile::CWriterContext::UpdateProgress()
{
    // The status record is read by the hook and written by CopyCounters: both under the status lock.
    CMutexLock hold(m_StatusLock);
    // The hook is called with the status lock held.
    if (CView* pView = m_Compressor.GetView())
        pView->CompressionStatusHook(GetPercent(), m_Status, &m_Compressor.GetStatus());
}

void CFile::CWriterContext::CopyCounters()
{
    CMutexLock hold(m_StatusLock);
    CompressionStatus& status = m_Compressor.GetStatus();
    status.nPartsReceived = m_nPartsReceived.load();
    status.nBlocksWritten = m_nBlocksWritten.load();
    status.nEmptyParts = m_nEmptyParts.load();
}

// The main stream is handled before the opacity stream. Each present stream's length is its write
// position. A failed length is reported and replaced by zero. A failed data write ends the write
// with false when the hook declines to continue; otherwise the length is zeroed and the block is
// left invalid.
bool CFile::CWriterContext::WriteAssembledBlock(uint32_t nBlock, uint8_t nLevel, CBlockPart& block)
{
    auto Report = [this](const std::string& message) {
        CView* pView = m_Compressor.GetView();
        return pView == nullptr ||
               pView->CompressionErrorHook(CError(QRX_ERROR_VAV, "CFile::CWriterContext", CWideText(message.c_str())),
                                           CWideText(message.c_str()));
    };
    const std::string id = std::to_string(nBlock);
    struct SStream {
        CMemoryIOStream* pStream;
        bool (IBlockWriter::*pfnLength)(uint32_t, uint32_t);
        bool (IBlockWriter::*pfnData)(uint32_t, uint8_t, CIOStream&);
    };
    const SStream streams[] = {
        {block.GetMainStream(), &IBlockWriter::WriteBlockLength, &IBlockWriter::WriteBlock},
        {block.GetOpacityStream(), &IBlockWriter::WriteOpacityBlockLength, &IBlockWriter::WriteOpacityBlock},
    };
    for (const SStream& s : streams) {
        if (s.pStream == nullptr)
            continue;
        const auto nLength = static_cast<uint32_t>(s.pStream->Tell());
        if (!(m_Blocks.*s.pfnLength)(nBlock, nLength)) {
            (void)Report("Unable to write block length for block ID " + id + " this block is invalid.");
            (void)(m_Blocks.*s.pfnLength)(nBlock, 0);
        }
        // An empty stream has nothing to append.
        if (nLength == 0)
            continue;
        // The stream is read from its start; its length is what was written.
        CMemoryIOStream data;
        if (data.OpenBuffer(s.pStream->GetData(), nLength, false, false, s.pStream->GetName())
                .Failed() ||
            !(m_Blocks.*s.pfnData)(nBlock, nLevel, data)) {
            if (!Report("Unable to write block data for block ID " + id + " if you continue the block will be invalid."))
                return false;
            (void)(m_Blocks.*s.pfnLength)(nBlock, 0);
        }
    }
    return true;
}

// Returns 0 when the block is absent or still missing parts, -1 when writing must stop, and 1
// after the block is written and its entry erased. An empty or invalid block is written as a zero
// length.
int32_t CFile::CWriterContext::WriteBlockIfReady(uint32_t nBlock, uint8_t nLevel)
{
    Assembler::accessor entry;
    if (!m_Assembler.Access(entry, nBlock, Assembler::FIND) || entry.value() == nullptr)
        return 0;
    CBlockPart& block = *entry.value();
    if (block.IsEmpty() || block.IsInvalid()) {
        (void)m_Blocks.WriteBlockLength(nBlock, 0);
    } else if (block.GetMainStream() != nullptr) {
        if (!WriteAssembledBlock(nBlock, nLevel, block))
            return -1;
    } else {
        return 0;  // parts still missing
    }
    // The block is freed before the erase, while the accessor still holds the entry.
    entry.value().reset();
    (void)m_Assembler.Access(entry, nBlock, Assembler::ERASE);
    if (++m_nBlocksWritten % kProgressEvery == 0) {
        CopyCounters();
        UpdateProgress();
    }
    return 1;
}

// Blocks are written strictly in id order: the first one not ready ends the pass, and nNext keeps
// the place for the next pass. False means a cancel or an abandoned block.
bool CFile::CWriterContext::WriteReadyBlocks(SLevelRange& range)
{
    while (range.nNext < range.nEnd) {
        if (m_Compressor.IsCancelled())
            return false;
        const int32_t nWritten = WriteBlockIfReady(range.nNext, range.nLevel);
        if (nWritten <= 0)
            return nWritten == 0;
        ++range.nNext;
    }
    return true;
}

// The level's update rectangle is walked inclusively, and blocks not ready are skipped. Example:
// nNext 100, 8 blocks across, x 2, y 1 gives block 110. nNext is not advanced here.
bool CFile::CWriterContext::WriteFinishedBlocks(const SLevelRange& range)
{
    const QmfLevel& level = *range.pLevel;
    for (int64_t y = level.update_y0; y <= level.update_y1; ++y) {
        for (int64_t x = level.update_x0; x <= level.update_x1; ++x) {
            if (m_Compressor.IsCancelled())
                return false;
            if (WriteBlockIfReady(range.nNext + uint32_t(y * level.nBlocksAcross + x), range.nLevel) < 0)
                return false;
        }
    }
    return true;
}

void CFile::CWriterContext::LogCancelled(const char* pszFormat, unsigned long long nFirst, unsigned long long nSecond)
{
    const std::string format = std::string(m_pszName) + "::Work " + pszFormat;
    QRXLogNarrow(QRXLogCategoryCodec, QRXLogLevelStep, format.c_str(), nFirst, nSecond);
}

// The levels are collected from smallest to largest, excluding the top. Each holds the range
// [nFirstBlock, nFirstBlock + blocks across * blocks down). The loop ends when all expected blocks
// are written, an error is stored, a stop is requested or a cancel is seen.
uint64_t CFile::CWriterContext::Run(void*)
{
    // Whoever waits for the serialiser wakes at once, whichever way the body ends.
    struct SSignalFinished {
        CEvent& finished;
        // The destructor sets m_Finished on every return path.
        ~SSignalFinished() { (void)finished.Set(); }
    } signalFinished{m_Finished};
    if (m_Compressor.IsCancelled()) {
        LogCancelled("Writing cancelled", 0);
        return 0;
    }
    std::vector<SLevelRange> levels;
    for (const QmfLevel* pLevel = m_pTree; pLevel != nullptr && pLevel->pLarger != nullptr; pLevel = pLevel->pLarger) {
        const auto nFirst = static_cast<uint32_t>(pLevel->nFirstBlock);
        levels.push_back({nFirst, nFirst + pLevel->nBlocksAcross * pLevel->nBlocksDown, uint8_t(pLevel->nLevel), pLevel});
    }
    const CompressionStatus& status = m_Compressor.GetStatus();
    while (KeepRunning() && m_nBlocksWritten.load() < status.nBlocksExpected && !m_Compressor.GetError().Failed()) {
        if (m_Compressor.IsCancelled()) {
            LogCancelled("Writing cancelled. nProcessedBlocks %llu", m_nBlocksWritten.load());
            return 0;
        }
        (void)m_Wake.Wait(kPassWaitMs);
        // The larger levels first: their blocks are the most numerous.
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            if (!(m_bAnyOrder ? WriteFinishedBlocks(*it) : WriteReadyBlocks(*it))) {
                if (m_Compressor.IsCancelled())
                    LogCancelled("Writing cancelled. nNextID %llu nProcessedBlocks %llu", it->nNext,
                                 m_nBlocksWritten.load());
                return 0;
            }
        }
        CopyCounters();
        UpdateProgress();
    }
    // The final counters and progress are published, and the pool is purged once no block is left
    // to write.
    CopyCounters();
    UpdateProgress();
    if (GetMemoryPool() != nullptr)
        GetMemoryPool()->Purge();
    return 0;
}

}  // namespace QRX::VAV
