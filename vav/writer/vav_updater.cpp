/*
 * Drives a region update of an existing VAV file. Open checks that the file can be changed in
 * place, then prepares a private temp directory and a copy of the file info. Update runs its steps
 * in order: per-level block ranges, a memory check, work and spill files, the background, the tile
 * pool, tile jobs level by level, and finally Commit. Tile jobs read the current file through
 * per-thread read views, and the serialiser hands finished blocks to WriteBlock and
 * WriteBlockLength. These append each block to its level's work file and a fixed-size record to
 * the block log. A mutex-guarded job count drives an event, so waits end as soon as the last job
 * is destroyed.
 */
#include "vav/writer/vav_updater.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "runtime/config.h"
#include "runtime/file_system.h"
#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "vav/writer/tile_job.h"
#include "vav/writer/updater_context.h"
#include "vav/writer/updater_tile_job.h"
#include "view/file_info.h"
#include "view/time_counters.h"

namespace QRX::VAV {

namespace {

// Slice of WaitForJobs' wait: at most this many milliseconds pass between progress reports.
constexpr uint32_t kProgressMs = 100;
constexpr const char* kUpdate = "QRX::VAV::CUpdater::Update";
constexpr const char* kOpen = "QRX::VAV::CUpdater::Open";

// Process-wide: once a test sets it, every updater's GetReadView fails with that code until it is
// reset to QRX_ERROR_NONE.
std::atomic<QRXError> g_eReadViewFailureForTests{QRX_ERROR_NONE};

// Follows pLarger up to the top level; a null input gives null.
QmfLevel* TopOf(QmfLevel* pLevel)
{
    while (pLevel != nullptr && pLevel->pLarger != nullptr)
        pLevel = pLevel->pLarger;
    return pLevel;
}

// Returns the part after the last forward or back slash, or the whole path when there is none;
// e.g. "d/img.vav" gives "img.vav". Open names the temp directory with it.
CWideText LastComponent(const CWideText& path)
{
    const std::u16string text(path.c_str());
    const size_t nSlash = text.find_last_of(u"/\\");
    return CWideText((nSlash == std::u16string::npos ? text : text.substr(nSlash + 1)).c_str());
}

// The first (last) block of a level that the filter carries a change at coordinate v (scaled to the
// level's input) into: the block under v, widened by one where v lies within the filter's reach of
// the block's edge.
int32_t FirstBlock(double v, uint32_t nSpan)
{
    // Example: with nSpan 64, v = 130 gives n = trunc(130/128) = 1; since 130 < 128 + 5, n drops
    // to 0, so a change two pixels past the edge also reaches block 0. n never goes below 0.
    auto n = int32_t(std::trunc(v / (2.0 * nSpan)));
    if (v < 2.0 * nSpan * n + 5 && n > 0)
        --n;
    return n;
}

int32_t LastBlock(double v, uint32_t nSpan, uint32_t nBlocks)
{
    // Example: with nSpan 64, v = 252 gives n = 1; since 252 >= 256 - 5, n rises to 2 if the level
    // has more than 2 blocks, while v = 250 stays at 1.
    auto n = int32_t(std::trunc(v / (2.0 * nSpan)));
    if (v >= 2.0 * nSpan * (n + 1) - 5 && uint32_t(n) + 1 < nBlocks)
        ++n;
    // The clamp keeps the result at the last block even when v lies past the image.
    return std::min<int32_t>(n, int32_t(nBlocks) - 1);
}

// Little-endian: the least significant byte is written first.
void PutLE(uint8_t* p, uint64_t nValue, uint32_t nBytes)
{
    for (uint32_t i = 0; i < nBytes; ++i)
        p[i] = uint8_t(nValue >> (8 * i));
}

}  // namespace

CUpdater::CUpdater(CView* pView) : CView::CWriterBase(pView)
{
    // Initialised here, so the destructor's QRXFileInfoFree is valid even when Open never ran.
    QRXFileInfoInit(&m_FileInfo);
    (void)SetName(CWideText(u"VORE Updater"));
}

CUpdater::~CUpdater()
{
    (void)WaitForJobs(nullptr);
    // Jobs are waited for first, since they hold input sets and call back into this object.
    CloseTemporaryFiles();
    StopAndReleaseQueues();
    m_pTilePool.reset();
    QRXFileInfoFree(&m_FileInfo);
    // The directory is removed only if Open made it, together with whatever it still holds.
    if (m_bTempDirMade)
        (void)QRXRemoveDirTreeW(m_szTempDir);
}

CFile* CUpdater::GetVavFile()
{
    // Null when the view's file is not a VAV CFile; Open and Update both check for that.
    return dynamic_cast<CFile*>(GetFile());
}

CError CUpdater::RefuseUnchangeable(const char* pszWhy)
{
    // The table's text for 120 takes no detail: the reason is the thread text itself.
    (void)QRXSetThreadError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "%s", pszWhy);
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, kOpen, CWideText(pszWhy));
}

CError CUpdater::Open(const CWideText& name, CIOStream* pStream)
{
    CFile* pFile = GetVavFile();
    QmfLevel* pRoot = pFile != nullptr ? pFile->GetLevelTreeRoot() : nullptr;
    if (pFile == nullptr || pRoot == nullptr)
        return CError(QRX_ERROR_COMPRESSION, kOpen, CWideText());
    // Files of version 2 or lower, and files not in box form, are refused before anything is
    // prepared.
    if (pRoot->nVersion <= 2 || !pFile->IsBoxFormat()) {
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, ": Version 2 VAV format does not support region update");
        return CError(QRX_ERROR_INVALID_PARAMETER, kOpen, CWideText());
    }
    // Blocks with stored edge lines hold four sub-bands per band that the precincts do not write.
    if (pFile->HasEdgeLines())
        return RefuseUnchangeable("Region update of a VAV file whose blocks carry edge lines is not supported");
    // A packed table has no entries to point at new blocks.
    if (pRoot->bPlainBlockTable == 0 || pRoot->pBlockTable != nullptr)
        return RefuseUnchangeable("Region update needs a VAV file with a plain block table");
    auto* pFileStream = dynamic_cast<CFileIOStream*>(pFile->GetStream());
    if (pFileStream == nullptr || pFileStream->LocalPath().empty())
        return RefuseUnchangeable("Region update needs a local VAV file");
    m_pLevelTree = pRoot;
    m_nBlockWidth = pRoot->nBlockWidth;
    m_nBlockHeight = pRoot->nBlockHeight;
    const CFile::CQMFBox& codestream = pFile->GetQMFBox();
    // New blocks go right after the codestream box; e.g. a box at offset 1000 with length 5000
    // gives 6000.
    m_nAppendPosition = uint64_t(codestream.m_nBoxOffset) + codestream.m_nBoxLength;
    // An RGB view is recorded as 2, which NeedsColourConversion tests; other colour spaces keep
    // their own number.
    m_nOutputColourSpace = m_pView->GetColourSpace() == QRX_COLOURSPACE_RGB ? 2u : uint32_t(m_pView->GetColourSpace());
    // The stream's name wins when it has one; GetReadView reopens the file by this name.
    m_FileName = pStream != nullptr && pStream->GetName().Length() > 0 ? pStream->GetName() : name;

    char16_t* pszBase = QRXGetTempDirW();
    // The directory is named after the file's last path component; the destructor removes it only
    // after this has succeeded.
    const QRXError eTemp = QRXMakeTempDirW(m_szTempDir, 4096, pszBase, LastComponent(m_FileName));
    QRXMemFree(pszBase);
    if (eTemp != QRX_ERROR_NONE)
        return CError(eTemp, kOpen, CWideText());
    m_bTempDirMade = true;
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
    QRX_RETURN_IF_FAILED(InitLineQueue(), kOpen, u"Input sets");
    // Freed and re-initialised before the copy, so the info held from construction or an earlier
    // Open is released first.
    QRXFileInfoFree(&m_FileInfo);
    QRXFileInfoInit(&m_FileInfo);
    QRXFileInfoCopy(&m_FileInfo, pFile->GetFileInfo());
    return CError();
}

CError CUpdater::WriteLine(SDK::CellType, uint16_t, void**, const uint32_t*)
{
    // Line input is always refused, and StartCompression routes here too.
    QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, "");
    return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::VAV::CUpdater::WriteLine", CWideText());
}

bool CUpdater::NeedsColourConversion()
{
    return m_nOutputColourSpace == 2 && m_pView->GetColourSpace() == QRX_COLOURSPACE_RGB;
}

uint64_t CUpdater::EstimateLevelMemory(const QmfLevel* pLevel, uint32_t nBlockHeight)
{
    if (pLevel == nullptr)
        return 0;
    // The top level, which has no larger one, is counted as the level below it.
    if (pLevel->pLarger == nullptr && pLevel->pSmaller != nullptr)
        pLevel = pLevel->pSmaller;
    // In low-memory mode each band's term t covers one line instead of nBlockHeight lines.
    const bool bLowMemory = pLevel->pTop != nullptr && pLevel->pTop->low_memory != 0;
    uint64_t nSum = 0;
    for (const QmfLevel* p = pLevel; p != nullptr; p = p->pSmaller) {
        // w is the updated width in pixels; e.g. blocks 2 to 4 of width 64 give 3 * 64 = 192.
        const uint64_t w = uint64_t(std::max(0, p->update_x1 - p->update_x0 + 1)) * p->nBlockWidth;
        for (uint32_t b = 0; b < m_FileInfo.nBands; ++b) {
            const uint32_t nBits = m_FileInfo.pBandInfo != nullptr ? m_FileInfo.pBandInfo[b].nBits : 8;
            // Bytes per cell from the band's bit depth: up to 12 bits take 2, up to 28 take 4,
            // more take 8. Without band info, 8 bits are assumed.
            const uint64_t c = nBits <= 12 ? 2 : (nBits <= 28 ? 4 : 8);
            const uint64_t t = bLowMemory ? c * w : c * w * nBlockHeight;
            nSum += 4 * (26 * w + 10) + 3 * t;
            // The smallest level also holds a full block height per band.
            if (p->pSmaller == nullptr)
                nSum += c * w * nBlockHeight;
        }
    }
    // Adds a per-column term over the whole image width, then 15% headroom, doubled when the view
    // is not line input; e.g. nSum 1000 gives 1150, or 2300.
    nSum += uint64_t{m_FileInfo.nWidth} * m_FileInfo.nBands * 40;
    const uint64_t nResult = nSum + uint64_t(0.15 * double(nSum));
    return m_pView->IsLineInput() == 0 ? 2 * nResult : nResult;
}

uint64_t CUpdater::EstimateCompressionMemory()
{
    const QmfLevel* pTop = TopOf(m_pLevelTree);
    // Counted from the largest coded level, the one below the top.
    return pTop != nullptr ? EstimateLevelMemory(pTop->pSmaller, m_nBlockHeight) : 0;
}

// ---- work files ----

CError CUpdater::OpenWorkFiles()
{
    // On failure pStream is reset, so callers and CloseTemporaryFiles never see a half-open
    // stream.
    auto openNew = [this](const char16_t* pszPrefix, std::unique_ptr<CFileIOStream>& pStream) {
        char16_t* pszName = QRXGetTempFileNameW(m_szTempDir, pszPrefix, nullptr);
        if (pszName == nullptr)
            return CError(QRX_ERROR_OUT_OF_MEMORY, kUpdate, CWideText());
        const CWideText name(pszName);
        QRXMemFree(pszName);
        pStream = std::make_unique<CFileIOStream>();
        // Exclusive and private to the user: no other process can have made or read it.
        const CError error = pStream->OpenWithFlags(name, QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_CREATE_NEW);
        if (error.Failed())
            pStream.reset();
        return error;
    };
    // Walks up from m_pLevelTree: every level that has a larger one gets a work file, keyed by its
    // level number, and the top level gets none.
    for (QmfLevel* p = m_pLevelTree; p != nullptr && p->pLarger != nullptr; p = p->pLarger) {
        if (const CError error = openNew(u"vav", m_LevelFiles[uint8_t(p->nLevel)]); error.Failed())
            return error;
    }
    if (const CError error = openNew(u"vav_blt", m_pBlockLengthTable); error.Failed())
        return CError(error.GetCode(), kUpdate, CWideText(u"Unable to open m_BlockLengthTable"));
    return CError();
}

void CUpdater::CloseTemporaryFiles()
{
    // The name is taken before the reset, since it is gone afterwards; an unnamed stream is only
    // closed.
    auto closeAndDelete = [](std::unique_ptr<CFileIOStream>& pStream) {
        if (pStream == nullptr)
            return;
        const CWideText name = pStream->GetName();
        (void)pStream->Close();
        pStream.reset();
        if (name.Length() > 0)
            (void)QRXDeleteFileW(name.c_str());
    };
    for (auto& [nLevel, pStream] : m_LevelFiles)
        closeAndDelete(pStream);
    // Cleared so that a second call finds nothing left to close.
    m_LevelFiles.clear();
    closeAndDelete(m_pBlockLengthTable);
    // The piece files hang on the open file's own level tree: none may outlive the update.
    detail::CloseSpillFiles(m_pLevelTree);
    CloseReadViews();
}

void CUpdater::CloseReadViews()
{
    // Views are closed under the lock, so no job can fetch one while they close.
    CMutexLock hold(m_ReadViewsLock);
    for (auto& [id, pView] : m_ReadViews)
        (void)pView->Close(false);
    m_ReadViews.clear();
}

QmfLevel* CUpdater::FindLevelOfBlock(uint32_t nBlock) const
{
    for (QmfLevel* p = m_pLevelTree; p != nullptr && p->pLarger != nullptr; p = p->pLarger) {
        const uint64_t nFirst = uint32_t(p->nFirstBlock);
        // Each level owns nBlocksAcross * nBlocksDown numbers from nFirstBlock; e.g. first 100
        // with 4 by 3 blocks owns 100 to 111. The sum is taken in 64 bits.
        if (nBlock >= nFirst && nBlock < nFirst + uint64_t{p->nBlocksAcross} * p->nBlocksDown)
            return p;
    }
    return nullptr;
}

bool CUpdater::WriteBlockLength(uint32_t nBlock, uint32_t nLength)
{
    // A block with data is logged when its bytes are written; an empty or invalid one gets {0, 0}.
    if (nLength != 0)
        return true;
    const QmfLevel* pLevel = FindLevelOfBlock(nBlock);
    if (pLevel == nullptr || m_pBlockLengthTable == nullptr)
        return false;
    // Record for an empty block: level and block number, with offset and length left at zero.
    uint8_t record[kBlockRecordBytes] = {};
    record[0] = uint8_t(pLevel->nLevel);
    PutLE(record + 1, nBlock, 4);
    return m_pBlockLengthTable->Write(record, kBlockRecordBytes);
}

bool CUpdater::WriteBlock(uint32_t nBlock, uint8_t nLevel, CIOStream& stream)
{
    const auto it = m_LevelFiles.find(nLevel);
    if (it == m_LevelFiles.end() || it->second == nullptr || m_pBlockLengthTable == nullptr)
        return false;
    CFileIOStream& data = *it->second;
    const int64_t nSize = stream.Size();
    // Nothing to copy, or too long for a 32-bit length, so the block is logged as empty.
    if (nSize <= 0 || nSize > INT32_MAX)
        return WriteBlockLength(nBlock, 0);
    // The record's offset is where this block starts in the level's work file, taken before
    // writing.
    const int64_t nOffset = data.Tell();
    std::vector<uint8_t> bytes(static_cast<size_t>(nSize));
    // The whole block is copied from the start of the serialiser's stream.
    if (!stream.Seek(0, 0) || !stream.Read(bytes.data(), uint32_t(nSize)) || !data.Write(bytes.data(), uint32_t(nSize)))
        return false;
    // Layout: byte 0 is the level, bytes 1 to 4 the block, 5 to 12 the offset and 13 to 16 the
    // length, all little-endian, 17 bytes in all.
    uint8_t record[kBlockRecordBytes] = {};
    record[0] = nLevel;
    PutLE(record + 1, nBlock, 4);
    PutLE(record + 5, uint64_t(nOffset), 8);
    PutLE(record + 13, uint64_t(nSize), 4);
    return m_pBlockLengthTable->Write(record, kBlockRecordBytes);
}

// ---- read views ----

void CUpdater::SetReadViewFailureForTests(QRXError eCode)
{
    g_eReadViewFailureForTests.store(eCode);
}

CView* CUpdater::GetReadView(CError& error)
{
    // The test hook is checked before the lock, and it leaves the map untouched.
    if (const QRXError eFailure = g_eReadViewFailureForTests.load(); eFailure != QRX_ERROR_NONE) {
        error = CError(eFailure, "QRX::VAV::CUpdater::GetReadView", CWideText());
        return nullptr;
    }
    CMutexLock hold(m_ReadViewsLock);
    // operator[] makes an empty slot for a new thread; if the open fails the slot stays empty, and
    // that thread's next call tries again.
    std::unique_ptr<CView>& pView = m_ReadViews[std::this_thread::get_id()];
    if (pView != nullptr)
        return pView.get();
    auto pNew = std::make_unique<CView>();
    error = pNew->Open(m_FileName, false, false);
    if (error.Failed())
        return nullptr;
    pView = std::move(pNew);
    return pView.get();
}

// ---- the update ----

void CUpdater::SetTileRanges(const SDK::CRect2D& region)
{
    m_Status.nBlocksExpected = 0;
    double s = 1.0;
    QmfLevel* pTop = TopOf(m_pLevelTree);
    // s doubles per level, so the region is scaled to each level's input; e.g. x0 = 300 at the
    // third coded level gives 300 / 4 = 75.
    for (QmfLevel* p = pTop->pSmaller; p != nullptr; p = p->pSmaller, s *= 2.0) {
        const auto x0 = double(float(region.m_nX0) / float(s)), y0 = double(float(region.m_nY0) / float(s));
        const auto x1 = double(float(region.m_nX1) / float(s)), y1 = double(float(region.m_nY1) / float(s));
        p->update_x0 = FirstBlock(x0, p->nBlockWidth);
        p->update_y0 = FirstBlock(y0, p->nBlockHeight);
        p->update_x1 = LastBlock(x1, p->nBlockWidth, p->nBlocksAcross);
        p->update_y1 = LastBlock(y1, p->nBlockHeight, p->nBlocksDown);
        // Every level counts its written blocks into the same status field.
        p->block_counter = &m_Status.nBlocksWritten;
        p->pack_scheme = 1;
        // Inclusive ranges per level; e.g. x from 1 to 3 and y from 0 to 1 give 6 blocks.
        m_Status.nBlocksExpected += uint64_t(p->update_y1 - p->update_y0 + 1) * uint64_t(p->update_x1 - p->update_x0 + 1);
    }
    // One part is expected per band of each block.
    m_Status.nPartsExpected = uint64_t{m_FileInfo.nBands} * m_Status.nBlocksExpected;
}

void CUpdater::SetUpBackground(CFile& file)
{
    std::vector<float>& values = file.FillValuesForWriting();
    // One fill value per band: added bands get 0, and extra values are dropped.
    values.resize(m_FileInfo.nBands, 0.0f);
    const auto& buffers = file.BackgroundBuffers();
    // Background lines are rebuilt unless there is one buffer per value and the first is at least
    // a block wide.
    if (buffers.size() != values.size() || buffers.empty() || buffers[0][0].GetWidth() < m_nBlockWidth)
        detail::SetBackgroundLines(file, values, uint32_t(m_nBlockWidth));
}

void CUpdater::JobMade()
{
    CMutexLock hold(m_JobsLock);
    // The first job resets the idle event and the last JobEnded sets it, so the event is set
    // exactly while the count is zero.
    if (m_nJobs++ == 0)
        (void)m_JobsIdle.Reset();
}

void CUpdater::JobEnded()
{
    CMutexLock hold(m_JobsLock);
    if (--m_nJobs == 0)
        (void)m_JobsIdle.Set();
}

CError CUpdater::WaitForJobs(CFile::CWriterContext* pContext)
{
    // The last job's end sets the event at once; the timeout only paces the progress reports.
    while (!m_JobsIdle.Wait(kProgressMs)) {
        if (pContext != nullptr)
            pContext->ReportProgress(CWideText(u"Waiting for reader threads to finish."));
    }
    // Returns the stored error, so a job's failure surfaces here.
    return GetError();
}

CError CUpdater::RunTileJobs(QmfLevel& largest, CFile::CWriterContext& context)
{
    CFile* pFile = GetVavFile();
    const uint32_t nThreads = detail::TileThreadCount();
    char szStatus[80];
    (void)QRX::detail::Format(szStatus, sizeof(szStatus),
                              nThreads == 1 ? "Reading tiles with %d reader thread." : "Reading tiles with %d reader threads.",
                              int(nThreads));
    context.ReportProgress(CWideText(szStatus));
    const bool bVectorPath = detail::ConfigFlag(QRXCFG_VAV_VECTOR_KERNELS);
    // Levels kept in memory get their input through the precincts' low-band pushes; a level below one
    // that parks its low bands is read from the piece files once all of them are written.
    for (QmfLevel* pLevel = &largest; pLevel != nullptr; pLevel = pLevel->pSmaller) {
        // Tiles are visited row by row across the level's update range; the precinct number is y *
        // nBlocksAcross + x, e.g. x 2, y 1 with 10 across gives 12.
        for (int32_t y = pLevel->update_y0; y <= pLevel->update_y1; ++y) {
            for (int32_t x = pLevel->update_x0; x <= pLevel->update_x1; ++x) {
                // After a cancel no input is taken, and the null job ends the loop at the first
                // tile.
                std::unique_ptr<SDK::Buffer2DSet> pInput =
                    IsCancelled() ? nullptr : detail::TakeTileInput(*this, uint32_t(x), uint32_t(y), *pLevel);
                auto* pJob = pInput == nullptr
                                 ? nullptr
                                 : new (std::nothrow) CTileJob(uint32_t(y) * pLevel->nBlocksAcross + uint32_t(x), uint32_t(x),
                                                               uint32_t(y), pLevel, std::move(pInput), this, pFile, &context,
                                                               bVectorPath);
                if (pJob == nullptr || !m_pTilePool->AddJob(pJob)) {
                    // Deleting a refused job runs its destructor, which returns its input and
                    // balances its JobMade.
                    delete pJob;
                    QRXLogNarrow(QRXLogCategoryCodec, QRXLogLevelStep, "CUpdater::WriteTiled Writing cancelled");
                    // An error stored earlier, such as a job's, takes precedence over out of
                    // memory.
                    if (!GetError().Failed())
                        SetError(CError(QRX_ERROR_OUT_OF_MEMORY, kUpdate, CWideText()));
                    (void)WaitForJobs(&context);
                    return GetError();
                }
            }
        }
        // Each level's jobs all end before the next level starts.
        if (const CError error = WaitForJobs(&context); error.Failed())
            return error;
        if (pLevel->ll_out == nullptr)
            break;
    }
    // Every part that will ever come has come: the jobs push their low bands synchronously.
    if (!GetError().Failed() && context.GetPartsReceived() != m_Status.nPartsExpected)
        SetError(CError(QRX_ERROR_COMPRESSION, kUpdate, CWideText(u"Not every block of the update was made")));
    return detail::WaitForSerialiser(*this, context);
}

void CUpdater::ClearUpdatePrecincts(bool bMainListsToo)
{
    CFile* pFile = GetVavFile();
    // A null file ends both loops at once.
    for (uint32_t c = 0; pFile != nullptr && c < pFile->GetComponentCount(); ++c) {
        CFile::CComponent* pComponent = pFile->FindComponent(c);
        for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount(); ++r) {
            if (CFile::CResolution* pResolution = pComponent->GetResolution(r)) {
                // try_erase_front returns false once a list is empty; the second lists are always
                // drained, and the main lists only with bMainListsToo.
                while (pResolution->GetPrecincts(true).try_erase_front()) {
                }
                while (bMainListsToo && pResolution->GetPrecincts(false).try_erase_front()) {
                }
            }
        }
    }
}

CError CUpdater::Update(const SDK::CRect2D& region)
{
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || pFile->GetFileKind() != 1 || m_pLevelTree == nullptr)
        return CError(QRX_ERROR_COMPRESSION, kUpdate, CWideText());
    // The largest coded level is the one under the top; a tree with fewer levels is refused.
    QmfLevel* pLargest = TopOf(m_pLevelTree)->pSmaller;
    if (pLargest == nullptr || pLargest->pLarger == nullptr)
        return CError(QRX_ERROR_COMPRESSION, kUpdate, CWideText());
    // Each update starts from zero.
    SetError(CError());
    // Status and error from any earlier update are discarded.
    m_Status = CompressionStatus();
    m_Status.nInputMode = uint32_t(m_pView->IsLineInput());
    m_Region = region;
    SetTileRanges(region);
    // The memory check comes before any file is made, so a refusal leaves nothing to clean up.
    QRX_RETURN_IF_FAILED(CheckCompressionMemory(), kUpdate, u"Memory");
    CError result = OpenWorkFiles();
    if (!result.Failed()) {
        result = detail::OpenSpillFiles(
            *pLargest, m_szTempDir, m_FileName, m_FileInfo.nBands, CWriter::AvailableCompressionMemory(),
            [this](const QmfLevel& level) { return EstimateLevelMemory(&level, level.nBlockHeight); }, kUpdate);
    }
    if (!result.Failed()) {
        SetUpBackground(*pFile);
        const uint32_t nThreads = detail::TileThreadCount();
        // Two input sets per thread, each with one buffer per band.
        result = m_FreeBuffers.Resize(2 * nThreads, m_FileInfo.nBands);
        // The stop flag is cleared so input sets can be handed out again.
        m_FreeBuffers.SetStop(false);
        m_pTilePool = std::make_unique<CThreadPool>(nThreads, true, true, false, false);
        m_pTilePool->SetName(CWideText(u"VORE Tile"));
    }
    if (!result.Failed()) {
        auto pContext = std::make_unique<CUpdaterContext>(*this, *this, m_pLevelTree);
        result = RunTileJobs(*pLargest, *pContext);
        // Jobs still running hold precincts and input sets; the precincts' inputs go back before the
        // context that lent them.
        (void)WaitForJobs(nullptr);
        // Only the second lists are cleared here; the main lists are kept.
        ClearUpdatePrecincts(false);
        pContext.reset();
        // A job's stored error counts even when RunTileJobs itself succeeded.
        if (!result.Failed())
            result = GetError();
    }
    // The pool and read views go before Commit, so no thread still reads the file while it is
    // edited.
    m_pTilePool.reset();
    CloseReadViews();
    if (!result.Failed()) {
        m_pView->CompressionStatusHook(95.0f, CWideText(u"Serialising assembled blocks to final file."), &m_Status);
        const int64_t nStart = QRXGetTimeStampMs();
        result = Commit(*pFile);
        if (TimeCounters* pCounters = m_pView->GetTimeCounters()) {
            int64_t nElapsed = QRXGetTimeStampMs() - nStart;
            pCounters->Add(2, &nElapsed);
            pCounters->Merge();
        }
    }
    // Reached on every path after the memory check, so work files are deleted whether or not the
    // commit succeeded.
    CloseTemporaryFiles();
    if (result.Failed())
        return result;
    m_pView->CompressionStatusHook(100.0f, CWideText(u"Complete"), &m_Status);
    return CError();
}

CView::CWriterBase* MakeVavUpdater(CView& view)
{
    // Returns null when allocation fails.
    return new (std::nothrow) CUpdater(&view);
}

}  // namespace QRX::VAV
