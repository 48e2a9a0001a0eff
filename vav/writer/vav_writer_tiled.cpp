// The tiled driver of the VAV compressor: precinct jobs on the "VORE Tile" pool read the view's
// rectangles and hand them to the file's precincts; the block serialiser gives the finished blocks
// to the operations below, which stage them per level (or write them straight into a version 3
// output); then the block table, the level copies and the trailing boxes finish the file.
//
// Staged block lengths go into the output's own table region as the line path writes them, so that
// the line path's conversion and serialisation finish both drivers' files alike.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/config.h"
#include "runtime/file_system.h"
#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "runtime/raw_file.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"
#include "vav/engine/indexed_data_file.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "vav/writer/level_output.h"
#include "vav/writer/tile_job.h"
#include "vav/writer/vav_writer.h"
#include "vav/writer/writer_context_serialiser.h"
#include "view/time_counters.h"

namespace QRX::VAV {

namespace {

// The level passed to QRXLogNarrow for the preamble failures below.
constexpr uint32_t kLogError = 40000;
// WaitForJobs sleeps this long between checks of the tile pool.
constexpr uint32_t kPollMs = 100;
// A direct table entry is a uint64 output offset followed by a uint32 length, 8 + 4 bytes; staged
// version 3 lengths use the same stride.
constexpr uint32_t kDirectEntryBytes = 12;
constexpr const char* kWriteTiled = "QRX::VAV::CWriter::WriteTiled";

// Null selects the configuration's figure; the value pointed to is read on every
// AvailableCompressionMemory call, so it must outlive those calls.
std::atomic<const uint64_t*> g_pAvailableMemoryForTests{nullptr};

// The file's base doubles as its mutex; every seek and write on the shared output stream is taken
// under it, because a seek followed by a write must not interleave with another.
CMutex& FileLock(CFile& file)
{
    return static_cast<SDK::CFileBase&>(file);
}

// Appends the whole of a block stream at the target's position.
bool AppendBlock(CIOStream& target, CIOStream& block)
{
    // A negative size is a failure, and a zero size succeeds without writing anything.
    const int64_t nSize = block.Size();
    if (nSize <= 0)
        return nSize == 0;
    // A memory stream's bytes are written directly from its buffer, whatever its current position.
    if (auto* pMemory = dynamic_cast<CMemoryIOStream*>(&block))
        return target.Write(pMemory->GetData(), uint32_t(nSize));
    // Any other stream is rewound and copied through a buffer of its whole size; the size is
    // passed to Read and Write as a uint32.
    std::vector<uint8_t> bytes(static_cast<size_t>(nSize));
    return block.Seek(0, 0) && block.Read(bytes.data(), uint32_t(nSize)) && target.Write(bytes.data(), uint32_t(nSize));
}

}  // namespace

void CWriter::SetAvailableMemoryForTests(const uint64_t* pBytes)
{
    g_pAvailableMemoryForTests.store(pBytes);
}

// Walks from the smallest level toward larger ones and stops before the top node, the one with no
// pLarger, so the top is never returned; null means no coded level has that number.
QmfLevel* CWriter::FindLevel(uint8_t nLevel) const
{
    for (QmfLevel* p = m_pLevelTree; p != nullptr && p->pLarger != nullptr; p = p->pLarger) {
        if (p->nLevel == nLevel)
            return p;
    }
    return nullptr;
}

// ---- the serialiser's side ----

bool CWriter::WriteBlockLength(uint32_t nBlock, uint32_t nLength)
{
    // Staged mode stores only the length, in the output's own table, so the line path's conversion
    // can turn it into an offset later. Direct mode stores the output position together with the
    // length; this depends on the serialiser giving a block's length before WriteBlock appends its
    // data at that same position.
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || m_pLevelTree == nullptr || m_pOutputStream == nullptr)
        return false;
    // An opacity-only compression keeps no main table, so a length is accepted without being
    // written anywhere.
    if (m_bStagedLengths) {
        // Where the line path keeps its lengths until the conversion to offsets.
        if (!m_pLevelTree->write_main)
            return true;
        // Worked example: for version 2 block 5 the entry is at block_table_pos + 40; for version
        // 3 it is at block_table_pos + 60.
        const uint64_t nEntryBytes = m_pLevelTree->nVersion >= 3 ? kDirectEntryBytes : 8;
        CMutexLock hold(FileLock(*pFile));
        return m_pOutputStream->Seek(int64_t(m_pLevelTree->block_table_pos + nEntryBytes * nBlock), 0) &&
               m_pOutputStream->WriteLSB(uint64_t{nLength});
    }
    // Tell is read under the lock, so the recorded offset is exactly where the next append starts.
    CMutexLock hold(FileLock(*pFile));
    const int64_t nPosition = m_pOutputStream->Tell();
    return m_pBlockLengthTable != nullptr &&
           m_pBlockLengthTable->Seek(int64_t(uint64_t{kDirectEntryBytes} * nBlock), 0) &&
           m_pBlockLengthTable->WriteLSB(uint64_t(nPosition)) && m_pBlockLengthTable->WriteLSB(nLength);
}

// Staged blocks go to their level's stream for a later copy into the file, and direct blocks are
// appended to the output in the order they arrive. A missing level or level stream counts as
// success, with nothing kept.
bool CWriter::WriteBlock(uint32_t /*nBlock*/, uint8_t nLevel, CIOStream& stream)
{
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || m_pOutputStream == nullptr)
        return false;
    if (m_bStagedLengths) {
        QmfLevel* pLevel = FindLevel(nLevel);
        return pLevel == nullptr || pLevel->level_stream == nullptr || AppendBlock(*pLevel->level_stream, stream);
    }
    CMutexLock hold(FileLock(*pFile));
    return AppendBlock(*m_pOutputStream, stream);
}

// The opacity table always uses 8-byte entries, and no file lock is taken here. The call fails
// when the tree has no opacity stream.
bool CWriter::WriteOpacityBlockLength(uint32_t nBlock, uint32_t nLength)
{
    if (m_pLevelTree == nullptr || m_pLevelTree->opacity_stream == nullptr)
        return false;
    return m_pLevelTree->opacity_stream->Seek(int64_t(m_pLevelTree->opacity_table_pos + 8 * uint64_t{nBlock}), 0) &&
           m_pLevelTree->opacity_stream->WriteLSB(uint64_t{nLength});
}

bool CWriter::WriteOpacityBlock(uint32_t /*nBlock*/, uint8_t nLevel, CIOStream& stream)
{
    // As with WriteBlock, an unknown level or a level without an opacity stream accepts the block
    // and drops it.
    QmfLevel* pLevel = FindLevel(nLevel);
    return pLevel == nullptr || pLevel->level_opacity_stream == nullptr ||
           AppendBlock(*pLevel->level_opacity_stream, stream);
}

// Only version 3 tables are zeroed. The 12-byte entry is written over in place, and the stream
// position is put back afterwards so that a direct-mode append continues where it stopped.
void CWriter::ClearBlockTableEntry(uint32_t nBlock)
{
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || m_pLevelTree == nullptr || m_pOutputStream == nullptr || m_pLevelTree->nVersion < 3)
        return;
    CMutexLock hold(FileLock(*pFile));
    const int64_t nPosition = m_pOutputStream->Tell();
    (void)(m_pOutputStream->Seek(int64_t(m_pLevelTree->block_table_pos + uint64_t{kDirectEntryBytes} * nBlock), 0) &&
           m_pOutputStream->WriteLSB(uint64_t{0}) && m_pOutputStream->WriteLSB(uint32_t{0}));
    (void)m_pOutputStream->Seek(nPosition, 0);
}

void CWriter::CloseTemporaryFiles()
{
    detail::CloseSpillFiles(m_pLevelTree);
    if (m_pBlockLengthTable != nullptr) {
        // The name is read before Close and reset, so the file can still be deleted afterwards; a
        // nameless stream is only closed.
        const CWideText name = m_pBlockLengthTable->GetName();
        (void)m_pBlockLengthTable->Close();
        m_pBlockLengthTable.reset();
        if (name.Length() > 0)
            (void)QRXDeleteFileW(name.c_str());
    }
}

// ---- the driver ----

std::unique_ptr<SDK::Buffer2DSet> CWriter::GetTileInput(uint32_t nColumn, uint32_t nRow, const QmfLevel& level)
{
    return detail::TakeTileInput(*this, nColumn, nRow, level);
}

// Only direct mode needs the side table. Its file is created new in the temporary directory, and
// on failure the member is reset, so CloseTemporaryFiles has nothing left to delete.
CError CWriter::OpenTiledOutputs()
{
    if (m_bStagedLengths)
        return CError();
    char16_t* pszName = QRXGetTempFileNameW(m_szTempDir, u"vav_blt", nullptr);
    if (pszName == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kWriteTiled, CWideText());
    const CWideText name(pszName);
    // The name returned by QRXGetTempFileNameW is owned here and freed as soon as it has been
    // copied.
    QRXMemFree(pszName);
    m_pBlockLengthTable.reset(new (std::nothrow) CFileIOStream());
    if (m_pBlockLengthTable == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kWriteTiled, CWideText());
    const CError error = m_pBlockLengthTable->OpenWithFlags(name, QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_CREATE_NEW);
    if (error.Failed()) {
        m_pBlockLengthTable.reset();
        return CError(error.GetCode(), kWriteTiled, CWideText(u"Unable to open m_BlockLengthTable"));
    }
    return CError();
}

// Worked example for 3 bands, 4 threads and 64x64 blocks: d = 4 * (2*3*4*139 + 64*64*4) = 78880.
// Each level from this one down adds (2*64+10)^2 = 19044 cells, times 4 for the level just below
// the top or times blocks across * 8 otherwise. That sum is multiplied by the band count, then by
// (1 + 1/rate) when a rate is set (1.1 at rate 10). The total of c and d is then raised by 15%.
uint64_t CWriter::EstimateTiledLevelMemory(const QmfLevel* pLevel) const
{
    if (pLevel == nullptr || m_pView == nullptr)
        return 0;
    const uint64_t nBands = m_pView->GetBandCount(), t = detail::TileThreadCount();
    const uint64_t bw = pLevel->nBlockWidth, bh = pLevel->nBlockHeight;
    // The input sets in flight and the precinct inputs of one block row per level.
    const uint64_t d = 4 * (2 * nBands * t * (2 * bw + 11) + bw * bh * t);
    uint64_t c = 0;
    for (const QmfLevel* p = pLevel; p != nullptr; p = p->pSmaller) {
        const uint64_t nInput = (2 * uint64_t{p->nBlockWidth} + 10) * (2 * uint64_t{p->nBlockHeight} + 10);
        // The level just below the top is the one whose larger level has no larger level of its
        // own.
        const bool bBelowTop = p->pLarger != nullptr && p->pLarger->pLarger == nullptr;
        c += nInput * (bBelowTop ? 4 : uint64_t{p->nBlocksAcross} * 8);
    }
    c *= nBands;
    const double dRate = m_pView->GetCompressionRate();
    if (dRate != 0.0)
        c = static_cast<uint64_t>(static_cast<double>(c) * (1.0 + 1.0 / dRate));
    const uint64_t nTotal = c + d;
    return nTotal + static_cast<uint64_t>(0.15 * static_cast<double>(static_cast<float>(nTotal)));
}

// The test override wins, then a nonzero configured figure; otherwise the result is half of free
// physical memory less the cache limit, clamped at zero. For example, 16 GiB free with a 2 GiB
// cache limit gives 6 GiB.
uint64_t CWriter::AvailableCompressionMemory()
{
    if (const uint64_t* pForTests = g_pAvailableMemoryForTests.load())
        return *pForTests;
    uint64_t nReserved = 0;
    (void)QRXGetConfig(QRXCFG_COMPRESSION_MEMORY, &nReserved);
    if (nReserved != 0)
        return nReserved;
    uint64_t nCacheLimit = 0;
    (void)QRXGetConfig(QRXCFG_MEMORY_CACHE_LIMIT, &nCacheLimit);
    const int64_t nAvailable = int64_t(QRXFreePhysicalMemory64() / 2) - int64_t(nCacheLimit);
    return nAvailable > 0 ? uint64_t(nAvailable) : 0;
}

CError CWriter::OpenSpillFiles()
{
    // Starts at the largest coded level. The caller must already have checked that the tree and
    // its top exist, because both are dereferenced unchecked here.
    return detail::OpenSpillFiles(*m_pLevelTree->pTop->pSmaller, m_szTempDir, m_pView->GetFileName(),
                                  m_pView->GetBandCount(), AvailableCompressionMemory(),
                                  [this](const QmfLevel& level) { return EstimateTiledLevelMemory(&level); }, kWriteTiled);
}

// Polls the pool every kPollMs and reports the status on each pass when both a context and a text
// are given. It returns the stored error, not anything from the pool, so a job's failure surfaces
// here.
CError CWriter::WaitForJobs(const char16_t* pszStatus, CFile::CWriterContext* pContext)
{
    while (m_pTilePool != nullptr && m_pTilePool->IsBusy()) {
        if (pContext != nullptr && pszStatus != nullptr)
            pContext->ReportProgress(CWideText(pszStatus));
        QRXSleep(kPollMs);
    }
    return GetError();
}

// Queues one job per block, in the order TileJobOrder gives for the current mode. The job id is y
// * nBlocksAcross + x; for example, 10 blocks across with x 3 and y 2 gives 23. On a cancel or a
// failure, jobs already queued are waited for before returning, because they hold precincts and
// input sets.
CError CWriter::QueueLevel(QmfLevel& level, CFile::CWriterContext& context, bool& bCancelled)
{
    CFile* pFile = GetVavFile();
    const bool bVectorPath = detail::ConfigFlag(QRXCFG_VAV_VECTOR_KERNELS);
    for (const auto& [x, y] : detail::TileJobOrder(level.nBlocksAcross, level.nBlocksDown, m_bStagedLengths)) {
        std::unique_ptr<SDK::Buffer2DSet> pInput = IsCancelled() ? nullptr : GetTileInput(x, y, level);
        if (pInput == nullptr) {
            QRXLogNarrow(QRXLogCategoryCodec, QRXLogLevelStep, "CWriter::WriteTiled Writing cancelled");
            bCancelled = true;
            return WaitForJobs(u"Waiting for reader threads to finish.", &context);
        }
        // The input set moves into the job. A job the pool accepts belongs to the pool, and one it
        // refuses is deleted here.
        auto* pJob = new (std::nothrow) CTileJob(y * level.nBlocksAcross + x, x, y, &level, std::move(pInput), this,
                                                 pFile, &context, bVectorPath);
        if (pJob == nullptr || !m_pTilePool->AddJob(pJob)) {
            delete pJob;
            SetError(CError(QRX_ERROR_OUT_OF_MEMORY, kWriteTiled, CWideText()));
            bCancelled = true;
            return WaitForJobs(u"Waiting for reader threads to finish.", &context);
        }
    }
    return CError();
}

CError CWriter::WaitForSerialiser(CFile::CWriterContext& context)
{
    return detail::WaitForSerialiser(*this, context);
}

// The hook's answer is ignored: the error is stored either way, so the serialiser and the driver
// both stop.
void CWriter::ReportTableFailure()
{
    static const char16_t kText[] = u"Unable to convert block lengths to offsets";
    const CError error(QRX_ERROR_COMPRESSION, kWriteTiled, CWideText(kText));
    (void)m_pView->CompressionErrorHook(error, CWideText(kText));
    SetError(error);
}

// The byte count is (blocks - 1) * 12, the same region WriteTiled reserved before the first block;
// for example, 100 blocks give 1188 bytes. More than UINT32_MAX bytes fails, because Read and
// Write take a uint32.
CError CWriter::WriteDirectBlockTable()
{
    // The entries are copied in one sequential write; the trailing boxes then follow the block data.
    const uint64_t nBytes = (get_qmf_tree_nr_blocks(m_pLevelTree) - 1) * kDirectEntryBytes;
    // The end of the block data is remembered so the output can return there, where the trailing
    // boxes follow.
    const int64_t nDataEnd = m_pOutputStream->Tell();
    std::vector<uint8_t> table;
    bool bOk = m_pBlockLengthTable != nullptr && nBytes <= UINT32_MAX;
    if (bOk) {
        table.resize(static_cast<size_t>(nBytes));
        bOk = m_pBlockLengthTable->Seek(0, 0) && m_pBlockLengthTable->Read(table.data(), uint32_t(nBytes)) &&
              m_pOutputStream->Seek(int64_t(m_pLevelTree->block_table_pos), 0) &&
              m_pOutputStream->Write(table.data(), uint32_t(nBytes)) && m_pOutputStream->Seek(nDataEnd, 0);
    }
    if (!bOk)
        ReportTableFailure();
    return GetError();
}

// Staged mode first turns the main and then the version 2 opacity length tables into offsets, and
// then copies the staged level streams into the output. Direct mode only copies its side table.
// Version 3 then appends the trailing boxes. Each failure stores its error and returns it.
CError CWriter::FinishTiled(CFile& file)
{
    const int64_t nStart = QRXGetTimeStampMs();
    if (m_bStagedLengths) {
        if (m_pLevelTree->write_main &&
            convert_block_table(m_pLevelTree, m_pLevelTree->block_table_pos, m_pOutputStream) != 0) {
            ReportTableFailure();
            return GetError();
        }
        // The opacity file's table fails as the main one does.
        if (m_pLevelTree->write_opacity && m_pLevelTree->nVersion == 2 &&
            convert_block_table(m_pLevelTree, m_pLevelTree->opacity_table_pos, m_pLevelTree->opacity_stream) != 0) {
            ReportTableFailure();
            return GetError();
        }
        if (serialise_compressed_levels(m_pLevelTree, m_pOutputStream, this, false) != 0) {
            static const char16_t kText[] = u"Unable to write blocks to output file";
            const CError error(QRX_ERROR_COMPRESSION, kWriteTiled, CWideText(kText));
            (void)m_pView->CompressionErrorHook(error, CWideText(kText));
            SetError(error);
            return error;
        }
    } else {
        QRX_RETURN_IF_FAILED(WriteDirectBlockTable(), kWriteTiled, u"Block table");
    }
    if (m_pLevelTree->nVersion >= 3) {
        if (const int32_t nError = write_trailing_boxes(m_pOutputStream, m_pLevelTree->block_table_pos, &file)) {
            SetError(CError(QRXError(nError), kWriteTiled, CWideText()));
            return GetError();
        }
    }
    m_pOutputStream->Flush();
    // Only direct mode adds its elapsed time to counter 2 and reports the final 100%, but the
    // counters are merged in both modes.
    if (TimeCounters* pCounters = m_pView->GetTimeCounters()) {
        int64_t nElapsed = QRXGetTimeStampMs() - nStart;
        if (!m_bStagedLengths)
            pCounters->Add(2, &nElapsed);
        pCounters->Merge();
    }
    if (!m_bStagedLengths)
        m_pView->CompressionStatusHook(100.0f, CWideText(u"Complete"), &m_Status);
    return GetError();
}

// Drains each resolution's precinct list until try_erase_front finds it empty; a null file or
// component simply ends that loop.
void CWriter::ClearPrecinctLists()
{
    CFile* pFile = GetVavFile();
    for (uint32_t c = 0; pFile != nullptr && c < pFile->GetComponentCount(); ++c) {
        CFile::CComponent* pComponent = pFile->GetComponent(c);
        for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount(); ++r) {
            if (CFile::CResolution* pResolution = pComponent->GetResolution(r)) {
                while (pResolution->GetPrecincts().try_erase_front()) {
                }
            }
        }
    }
}

// Version 2 always stages its lengths, and version 3 stages them only when the configuration flag
// asks for it. The preambles come first. For version 3 the output is then moved past the reserved
// table, so direct blocks land after it. Next the expected part count is taken, spill files are
// opened, and the input sets, tile pool and serialiser context are created before the levels run.
CError CWriter::WriteTiled()
{
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || m_pLevelTree == nullptr || m_pOutputStream == nullptr)
        return CError(QRX_ERROR_COMPRESSION, kWriteTiled, CWideText());
    QmfLevel* pTop = m_pLevelTree->pTop;
    QmfLevel* pLargest = pTop != nullptr ? pTop->pSmaller : nullptr;
    if (pLargest == nullptr)
        return CError(QRX_ERROR_COMPRESSION, kWriteTiled, CWideText());
    pFile->SetEdgeValue(0);
    m_bStagedLengths = m_pLevelTree->nVersion < 3 || detail::ConfigFlag(QRXCFG_VAV_V3_WRITE_MODE);
    QRX_RETURN_IF_FAILED(OpenTiledOutputs(), kWriteTiled, u"Temporary files");
    if (m_pLevelTree->write_main) {
        if (const int32_t nError = write_compressed_preamble(m_pLevelTree, m_pOutputStream, pFile)) {
            QRXLogNarrow(QRXLogCategoryCodec, kLogError, "write_compressed_preamble returns ERROR %d", int(nError));
            return CError(QRX_ERROR_COMPRESSION, kWriteTiled, CWideText());
        }
    }
    if (m_pLevelTree->write_opacity && m_pLevelTree->nVersion == 2) {
        if (const int32_t nError = write_compressed_preamble_opacity(m_pLevelTree, m_pLevelTree->opacity_stream)) {
            QRXLogNarrow(QRXLogCategoryCodec, kLogError, "write_compressed_preamble_opacity returns ERROR %d", int(nError));
            return CError(QRXError(nError), kWriteTiled, CWideText());
        }
    }
    if (m_pLevelTree->nVersion >= 3) {
        // Example: with 100 blocks in the tree, the first block starts 1188 bytes after
        // block_table_pos.
        m_nFirstDataPosition =
            m_pLevelTree->block_table_pos + kDirectEntryBytes * (get_qmf_tree_nr_blocks(m_pLevelTree) - 1);
        if (!m_pOutputStream->Seek(int64_t(m_nFirstDataPosition), 0))
            return CError(QRX_ERROR_COMPRESSION, kWriteTiled, CWideText());
    }
    // Every precinct of every band and coded level hands over one part (or reports itself empty).
    m_Status.nPartsExpected = 0;
    // The last resolution of each component has no coded level and adds nothing. For example, 3
    // components with levels of 8x6 and 4x3 blocks expect 3 * (48 + 12) = 180 parts.
    for (uint32_t c = 0; c < pFile->GetComponentCount(); ++c) {
        CFile::CComponent* pComponent = pFile->GetComponent(c);
        for (uint32_t r = 0; pComponent != nullptr && r + 1 < pComponent->GetResolutionCount(); ++r) {
            if (const QmfLevel* pLevel = pComponent->GetResolution(r)->GetLevel())
                m_Status.nPartsExpected += uint64_t{pLevel->nBlocksAcross} * pLevel->nBlocksDown;
        }
    }

    QRX_RETURN_IF_FAILED(OpenSpillFiles(), kWriteTiled, u"Piece files");
    const uint32_t nThreads = detail::TileThreadCount();
    // Two input sets per reader thread, one being filled while another is processed;
    // SetStop(false) lets GetTileInput take them again.
    QRX_RETURN_IF_FAILED(m_FreeBuffers.Resize(2 * nThreads, m_pView->GetBandCount()), kWriteTiled, u"Input sets");
    m_FreeBuffers.SetStop(false);
    m_pTilePool = std::make_unique<CThreadPool>(nThreads, true, true, false, false);
    m_pTilePool->SetName(CWideText(u"VORE Tile"));
    // Constructing the context also starts its serialiser thread, which is why the pool and the
    // expected counts must be ready before this line.
    auto pContext = std::make_unique<CFile::CWriterContext>(*this, *this, m_pLevelTree);

    // Cleanup runs whatever the result. Resetting the context stops and reaps the serialiser
    // thread, and FinishTiled runs only when the levels succeeded.
    CError result = RunTiledLevels(*pLargest, *pContext);
    // Jobs still running hold precincts and input sets; the precincts' inputs go back before the
    // context that lent them.
    (void)WaitForJobs(nullptr, nullptr);
    ClearPrecinctLists();
    pContext.reset();
    if (!result.Failed())
        result = FinishTiled(*pFile);
    return result;
}

// The status text picks the singular or plural form from the thread count. Levels run from the
// largest toward smaller ones until a level without ll_out, whose low bands feed no further level.
CError CWriter::RunTiledLevels(QmfLevel& largest, CFile::CWriterContext& context)
{
    const uint32_t nThreads = detail::TileThreadCount();
    char szStatus[80];
    (void)QRX::detail::Format(szStatus, sizeof(szStatus),
                              nThreads == 1 ? "Reading tiles with %d reader thread." : "Reading tiles with %d reader threads.",
                              int(nThreads));
    // Levels kept in memory get their input through the precincts' low-band pushes: only the
    // largest coded level is read from the view.
    for (QmfLevel* pLevel = &largest; pLevel != nullptr; pLevel = pLevel->pSmaller) {
        context.ReportProgress(CWideText(szStatus));
        bool bCancelled = false;
        const CError queued = QueueLevel(*pLevel, context, bCancelled);
        // After a cancel, a stored error takes precedence over the queueing result.
        if (bCancelled)
            return GetError().Failed() ? GetError() : queued;
        if (pLevel->ll_out == nullptr)
            break;
        // The next level's jobs read what this level parks: all of it must be written first.
        if (const CError error = WaitForJobs(u"Waiting for reader threads to finish current resolution.", &context);
            error.Failed())
            return error;
    }
    if (const CError error = WaitForJobs(u"Waiting for reader threads to finish.", &context); error.Failed())
        return error;
    // The serialiser must have written every block before FinishTiled touches the tables.
    return WaitForSerialiser(context);
}

}  // namespace QRX::VAV
