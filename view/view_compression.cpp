// The view as the producer side of a compression or an in-place update: the output description
// checks, the writer's creation, the push and pull entries and the output header.

#include <cmath>
#include <cstring>

#include "runtime/config.h"
#include "runtime/format_engine.h"
#include "runtime/io_stream.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "view/file_factory.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"
#include "view/time_counters.h"
#include "view/view.h"
#include "view/view_writer.h"

namespace QRX {

namespace {

// Length of each wait on the writer's free queue before Write checks again whether the writer has
// failed, in milliseconds.
constexpr uint32_t kPopWaitMs = 1000;
// Polling interval, in milliseconds, used while waiting for the writer's thread to end.
constexpr uint32_t kEndWaitMs = 50;

// The thread's text of the code gets the formatted message; the error itself carries none.
template <class... Args>
CError Refuse(QRXError eCode, const char* pszFormat, Args... args)
{
    // The buffer is zero-filled, so the text is terminated even if Format leaves it untouched.
    // Longer messages are cut to fit 1024 bytes.
    char szText[1024] = {};
    (void)detail::Format(szText, sizeof(szText), pszFormat, args...);
    QRXSetThreadErrorFromTable(eCode, szText);
    return CError(eCode, "", CWideText());
}

// Overload for fixed text with no arguments, so any percent sign in the text is never read as a
// format directive.
CError Refuse(QRXError eCode, const char* pszText)
{
    QRXSetThreadErrorFromTable(eCode, pszText);
    return CError(eCode, "", CWideText());
}

bool IsAllOpacity(const char* pszDescription)
{
    // The match is exact and case-sensitive. A null description never counts as the opacity band.
    return pszDescription != nullptr && std::strcmp(pszDescription, "AllOpacity") == 0;
}

// Pulled colour-space-2 lines are YCbCr; the writer takes them as RGB.
void YCbCrToRgb(float* pY, float* pCb, float* pCr, uint32_t nWidth)
{
    // Each pixel is converted in place. Afterwards pY holds red, pCb green and pCr blue. For
    // example, y=100, cb=0, cr=10 gives R=114.02, G=92.8586, B=100.
    for (uint32_t x = 0; x < nWidth; ++x) {
        // The inputs are copied first because each assignment overwrites a value that the other
        // two formulas still read.
        const float y = pY[x], cb = pCb[x], cr = pCr[x];
        pY[x] = y + 1.402f * cr;
        pCb[x] = (y - 0.34414f * cb) - 0.71414f * cr;
        pCr[x] = y + 1.772f * cb;
    }
}

}  // namespace

// Only the pointer is stored. Null is accepted: ReadInputLine then returns success without
// reading, and IsCompressionCancelled returns false.
CError CView::SetCompressionClient(CompressionClient* pClient)
{
    m_pCompressionClient = pClient;
    return CError();
}

uint32_t* CView::GetCurrentWriteLine()
{
    // Returns the writer's own counter, so WriteLine's increment through this pointer advances the
    // writer's line position. Null until a writer exists.
    return m_pWriter != nullptr ? m_pWriter->GetCurrentLine() : nullptr;
}

TimeCounters* CView::GetTimeCounters()
{
    // A single shared fallback serves any view that has not opened an output. OpenOutputFile gives
    // each view its own counters.
    static TimeCounters processCounters;
    return m_pTimeCounters != nullptr ? m_pTimeCounters : &processCounters;
}

CError CView::GetCompressionError()
{
    // Guarded by m_CompressionLock because Write reads this error while the writer thread is still
    // running.
    CMutexLock lock(m_CompressionLock);
    return m_CompressionError;
}

void CView::SetCompressionError(const CError& error)
{
    CMutexLock lock(m_CompressionLock);
    m_CompressionError = error;
}

bool CView::IsCompressionCancelled()
{
    // With no client or no cancel callback, compression is never cancelled. Write polls this once
    // per line.
    return m_pCompressionClient != nullptr && m_pCompressionClient->pfnCancel != nullptr &&
           m_pCompressionClient->pfnCancel(m_pCompressionClient);
}

CError CView::ReadInputLine(uint32_t nLine, float** ppLines)
{
    // Without a read callback the buffers keep whatever Alloc left in them, and success is
    // returned, so compression carries on.
    if (m_pCompressionClient == nullptr || m_pCompressionClient->pfnReadLine == nullptr)
        return CError();
    // Only a return of exactly 1 counts as success. Any other value becomes an input-line read
    // error.
    if (m_pCompressionClient->pfnReadLine(m_pCompressionClient, nLine, ppLines) == 1)
        return CError();
    return CError(QRX_ERROR_INPUT_LINE_READ, "QRX::CView::ReadInputLine", CWideText());
}

CError CView::CheckFeatureSupported(const char* pszFeature)
{
    // A null feature name is treated as empty, so strcmp and the message formatting always get a
    // valid string.
    const char* pszName = pszFeature != nullptr ? pszFeature : "";
    const int32_t nKind = GetFileKind();
    // JPEG 2000 accepts every feature except "Geotiff key".
    if (nKind == SDK::FILE_KIND_JP2)
        return std::strcmp(pszName, "Geotiff key") == 0
                   ? Refuse(QRX_ERROR_INVALID_PARAMETER, ": %s can't be applied or obtained on JPEG 2000 files.", pszName)
                   : CError();
    // VAV refuses "Nitf MetaData" at every version. Other features are accepted only from version
    // 3 upward.
    if (nKind == SDK::FILE_KIND_VAV) {
        if (std::strcmp(pszName, "Nitf MetaData") == 0)
            return Refuse(QRX_ERROR_INVALID_PARAMETER, ": %s can't be applied or obtained on VAV files.", pszName);
        if (m_nFormatVersion > 2)
            return CError();
        return Refuse(QRX_ERROR_INVALID_PARAMETER, ": %s can't be applied or obtained on VAV version 2 files.", pszName);
    }
    // Any other kind, including a view with no file open, is refused.
    return Refuse(QRX_ERROR_INVALID_PARAMETER, ": %s can't be applied or obtained on unknown files, call open() first.",
                  pszName);
}

CError CView::OpenOutputFile(const CWideText& name, CIOStream* pStream, bool /*bProgressive*/, int32_t nFileKind)
{
    CPublicLockHold hold(*this);
    // An explicit name wins; otherwise the stream's name is used. A stream with an empty name is
    // still accepted.
    const CWideText output = name.Length() > 0 ? name : (pStream != nullptr ? pStream->GetName() : CWideText());
    // Refused only when there is neither a name nor a stream.
    if (output.Length() == 0 && pStream == nullptr)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "No output name");
    // Fresh counters are created for each output, replacing the process-wide fallback that
    // GetTimeCounters returns.
    delete m_pTimeCounters;
    m_pTimeCounters = new TimeCounters();
    // A rate such as 0.5 is refused; exactly 1.0 passes.
    if (m_dCompressionRate < 1.0)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Compression rate too low, must be >= 1.0");
    if (m_nWidth == 0 || m_nHeight == 0)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Invalid output image size");
    if (m_nBandCount == 0)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Invalid number of bands");
    // Colour space, and cell-size units below, are accepted only in the range 1 to 4.
    if (m_nColourSpace < 1 || m_nColourSpace > 4)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Invalid colourspace");
    // Only an exact zero is refused, so negative cell sizes pass this check.
    if (m_dCellSizeX == 0.0 || m_dCellSizeY == 0.0)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Invalid cell sizes, must not equal zero.  X: %lf, Y: %lf", m_dCellSizeX,
                      m_dCellSizeY);
    if (m_nCellSizeUnits < 1 || m_nCellSizeUnits > 4)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Invalid units");
    if (m_BandInfo.empty())
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Band descriptions not set");
    m_FileName = output;
    m_FileNameCopy = output;
    m_bOpenForWriting = true;

    // Either a .vav suffix or an explicit VAV kind selects VAV. Anything else produces a JPEG 2000
    // writer.
    const bool bVav = output.EndsWith(CWideText(u".vav"), true) || nFileKind == SDK::FILE_KIND_VAV;
    if (bVav && m_pFileMetaData != nullptr)  // the metadata boxes of the output are not written yet
        return Refuse(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "File metadata cannot be written to VAV files yet");
    const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(bVav ? SDK::FILE_KIND_VAV : SDK::FILE_KIND_JP2);
    if (entry.pfnMakeWriter == nullptr)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "QRX::CView::OpenOutputFile", CWideText());
    m_pWriter = entry.pfnMakeWriter(*this);
    if (m_pWriter == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::OpenOutputFile", CWideText());
    CError error = m_pWriter->Open(output, pStream);
    // On open failure the writer is deleted and the client released. The release's own result is
    // discarded, so the open error is what the caller sees.
    if (error.Failed()) {
        delete m_pWriter;
        m_pWriter = nullptr;
        CError released;
        SDK::CFileBase::ReleaseClient(released, this, true);
        return error;
    }
    // The header is not written here. It is deferred to the first WriteLine or to Write.
    SetOpen(true);
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
    // Resetting the flag makes the next WriteOutputHeader recheck the bands and start compression.
    // Clearing the error stops a stale one from failing this run.
    m_bHeaderWritten = false;
    SetCompressionError(CError());
    // The opacity maximum comes from the band's bit count: 8 bits gives (1<<8)-1 = 255. The index
    // is first checked to be non-negative and within the band list.
    if (m_bOpacityRequested && m_nOpacityBandIndex >= 0 && uint32_t(m_nOpacityBandIndex) < m_BandInfo.size())
        m_nOpacityMaximum = (uint64_t{1} << m_BandInfo[m_nOpacityBandIndex].nBits) - 1;
    // VAV takes only 8- or 16-bit unsigned cells. JPEG 2000 takes types up to CELL_INT32, or
    // IEEE4, excluding the 64-bit integer types.
    const bool bCellTypeOk = m_pWriter->GetFileKind() == SDK::FILE_KIND_VAV
                                 ? (m_eCellType == SDK::CELL_UINT8 || m_eCellType == SDK::CELL_UINT16)
                                 : (m_eCellType <= SDK::CELL_INT32 || m_eCellType == SDK::CELL_IEEE4) &&
                                       m_eCellType != SDK::CELL_UINT64 && m_eCellType != SDK::CELL_INT64;
    if (!bCellTypeOk)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "Invalid cell type");
    // When file metadata is set, success depends on CheckFeatureSupported for the view's file
    // kind.
    if (m_pFileMetaData != nullptr)
        return CheckFeatureSupported("file metadata");
    return CError();
}

CError CView::WriteOutputHeader()
{
    CPublicLockHold hold(*this);
    // Once StartCompression has succeeded, later calls return at once without rechecking.
    if (m_bHeaderWritten)
        return CError();
    for (size_t i = 0; i < m_BandInfo.size(); ++i) {
        // A band with zero bits is refused for every file kind, before the writer is even checked.
        if (m_BandInfo[i].nBits == 0)
            return Refuse(QRX_ERROR_INVALID_PARAMETER,
                          "Band %d has bitness set to incorrect value. Value must be larger than 0. Encoding cannot continue",
                          int(i));
    }
    if (GetFile() == nullptr || m_pWriter == nullptr)
        return CError(QRX_ERROR_UNKNOWN, "", CWideText());
    if (m_pWriter->GetFileKind() == SDK::FILE_KIND_VAV) {
        for (size_t i = 0; i < m_BandInfo.size(); ++i) {
            // For VAV, each band must equal the file bit depth, except a band described exactly
            // "AllOpacity", which must be 8. At depth 16, colour bands need 16 and opacity needs
            // 8.
            const uint8_t nWanted = IsAllOpacity(m_BandInfo[i].pszDescription) ? 8 : m_nBitDepth;
            if (m_BandInfo[i].nBits != nWanted)
                return Refuse(QRX_ERROR_INVALID_PARAMETER,
                              "Band %d has incorrect bitness. For VAV the value must be the same as file cell bitness, the "
                              "opacity band is always 8 bit. Encoding cannot continue",
                              int(i));
        }
    } else {
        for (size_t i = 0; i < m_BandInfo.size(); ++i) {
            // For JPEG 2000, a band may have at most 28 bits and no more than m_nBitDepth. At
            // depth 16, a 12-bit band passes.
            if (m_BandInfo[i].nBits > 28)
                return Refuse(QRX_ERROR_INVALID_PARAMETER,
                              "Band %d has incorrect bitness. Sorrel SDK does not support compressing bit depths higher "
                              "than 28 bits. Encoding cannot continue",
                              int(i));
            if (m_BandInfo[i].nBits > m_nBitDepth)
                return Refuse(QRX_ERROR_INVALID_PARAMETER,
                              "Band %d has incorrect bitness. Band bit depth cannot be higher than the one implied by cell "
                              "type. Encoding cannot continue",
                              int(i));
        }
    }
    CError error = m_pWriter->StartCompression();
    if (error.Failed())
        return error;
    // The flag is set only after a successful start, so a failed start is retried on the next
    // call.
    m_bHeaderWritten = true;
    return CError();
}

CError CView::WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps)
{
    if (m_pWriter == nullptr)
        return Refuse(QRX_ERROR_NO_OPEN_VAV_FILE, "");
    uint32_t* pnLine = m_pWriter->GetCurrentLine();
    // A counter of 0 marks the first line. Only then are the start time stamped and the header
    // written.
    if (*pnLine == 0) {
        m_nCompressionStart = QRXGetTimeStampMs();
        CError error = WriteOutputHeader();
        if (error.Failed())
            return error;
    }
    CError result = m_pWriter->WriteLine(eCellType, nBands, ppLines, pSteps);
    // The counter advances even when the writer's WriteLine failed; that failure is still
    // returned.
    ++*pnLine;
    // The end time is stamped when the counter reaches the image height.
    if (*pnLine == m_nHeight)
        m_nCompressionEnd = QRXGetTimeStampMs();
    return result;
}

CError CView::Write()
{
    if (m_pWriter == nullptr)
        return Refuse(QRX_ERROR_NO_OPEN_VAV_FILE, "");
    m_nCompressionStart = QRXGetTimeStampMs();
    CError error = WriteOutputHeader();
    if (error.Failed())
        return error;
    // Tiled input: the writer asked for its rectangles and finished the file inside the header step.
    if (IsLineInput() == 0) {
        m_nCompressionEnd = QRXGetTimeStampMs();
        return m_pWriter->GetError();
    }
    CWriterBase& writer = *m_pWriter;
    // Both stop flags are cleared so that queues stopped by an earlier run can push and pop again.
    writer.GetFilledQueue().SetStop(false);
    writer.GetFreeQueue().SetStop(false);
    (void)writer.Spawn(nullptr);
    CError lastError;
    CError result;
    // The writer's thread ends early when it fails or is cancelled; nothing then takes sets any more.
    auto WriterFailed = [&]() { return !writer.IsRunning() || writer.GetError().Failed() || GetCompressionError().Failed(); };
    // One set of buffers per image row. The loop ends at the first allocation or read failure, or
    // at cancellation.
    for (uint32_t i = 0; i < m_nHeight && !lastError.Failed() && !result.Failed(); ++i) {
        std::unique_ptr<SDK::Buffer2DSet> pSet;
        // Pops in one-second waits and rechecks writer failure between them, so a dead writer
        // cannot block this loop forever.
        while (!pSet && !WriterFailed())
            pSet = writer.GetFreeQueue().Pop(kPopWaitMs);
        // No set means the writer failed. Leaving here lets the final checks return the
        // compression or writer error.
        if (!pSet)
            break;
        std::vector<float*> lines;
        for (SDK::CBuffer2D& buffer : *pSet) {
            // Each band buffer holds the single full-width row i, the rectangle from y=i to y=i+1,
            // in the input cell type. Pointers are collected in band order for ReadInputLine.
            if (!buffer.Alloc(SDK::CRect2D(0, int32_t(i), int32_t(m_nWidth), int32_t(i + 1)), GetInputCellType(), 2)) {
                lastError = CError(QRX_ERROR_OUT_OF_MEMORY, "QRX::CView::Write", CWideText());
                break;
            }
            lines.push_back(static_cast<float*>(buffer.GetData()));
        }
        if (!lastError.Failed())
            lastError = ReadInputLine(i, lines.data());
        bool bCancelled = false;
        if (!lastError.Failed()) {
            // Colour space 2 is converted only when at least three band lines exist.
            if (GetFile() != nullptr && m_nColourSpace == 2 && lines.size() >= 3)
                YCbCrToRgb(lines[0], lines[1], lines[2], m_nWidth);
            bCancelled = IsCompressionCancelled();
        }
        (void)writer.GetFilledQueue().Push(std::move(pSet));
        if (bCancelled || lastError.Failed()) {
            // The cause is recorded on the writer before stopping it, so its error reflects the
            // read failure or cancellation.
            writer.SetError(lastError.Failed() ? lastError
                                               : CError(QRX_ERROR_COMPRESSION_CANCELLED, "", CWideText()));
            // Stop and a 50 ms wait are repeated until the thread has actually ended.
            while (writer.IsRunning()) {
                writer.GetFilledQueue().SetStop(true);
                (void)writer.Stop(false);
                (void)writer.Wait(kEndWaitMs);
            }
            // A read or allocation failure reaches the caller as an input-line read error. The
            // original error stays on the writer.
            result = lastError.Failed() ? CError(QRX_ERROR_INPUT_LINE_READ, "QRX::CView::Write", CWideText())
                                        : Refuse(QRX_ERROR_COMPRESSION_CANCELLED, "User cancelled compression");
        }
    }
    // Waits for the writer to finish its queued sets. If the writer fails meanwhile, the filled
    // queue is stopped so the wait does not hang.
    while (writer.IsRunning()) {
        if (WriterFailed())
            writer.GetFilledQueue().SetStop(true);
        (void)writer.Wait(kEndWaitMs);
    }
    m_nCompressionEnd = QRXGetTimeStampMs();
    // Errors take precedence in this order: the loop's result, then the compression error, then
    // the writer's error.
    if (result.Failed())
        return result;
    const CError compression = GetCompressionError();
    if (compression.Failed())
        return compression;
    return writer.GetError();
}

CError CView::OpenForUpdate(const CWideText& name)
{
    CPublicLockHold hold(*this);
    // Whatever the view had open is closed before the file is opened for reading.
    CloseInternal(true, false);
    CError error = OpenInputFile(name, nullptr, false);
    if (error.Failed())
        return error;
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);
    // Only VAV files of version 3 or above can be updated; any other file is closed again.
    if (GetFileKind() != SDK::FILE_KIND_VAV || m_nFormatVersion <= 2) {
        CError refused = Refuse(QRX_ERROR_INVALID_PARAMETER,
                                "Region update can only be applied to an VAV file with version 3 or higher version");
        CloseInternal(true, true);
        return refused;
    }
    const SDK::SFormatEntry& entry = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_VAV);
    // A missing updater factory, a null updater or a failed Open all close the file and return the
    // error.
    m_pWriter = entry.pfnMakeUpdater != nullptr ? entry.pfnMakeUpdater(*this) : nullptr;
    error = m_pWriter != nullptr ? m_pWriter->Open(name, GetStream())
                                 : CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "QRX::CView::OpenForUpdate", CWideText());
    if (error.Failed())
        CloseInternal(true, true);
    return error;
}

CError CView::SetUpdateRegion(const SDK::CRect2D& region)
{
    CPublicLockHold hold(*this);
    m_nCompressionStart = QRXGetTimeStampMs();
    // A compressor has no region to update; it stays as it is.
    if (m_bOpenForWriting && m_pWriter != nullptr)
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE, "QRX::CView::SetUpdateRegion", CWideText());
    // The file info comes from the updater; with no updater, OpenForUpdate never succeeded.
    const QRXFileInfo* pInfo = m_pWriter != nullptr ? m_pWriter->GetFileInfo() : nullptr;
    if (pInfo == nullptr) {
        m_nCompressionEnd = QRXGetTimeStampMs();
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "File not is opened yet.");
    }
    const int64_t w = pInfo->nWidth, h = pInfo->nHeight;
    // The region must be non-empty and lie within 0..width and 0..height. With width 100, X0=90
    // and X1=100 pass, but X1=101 is refused.
    const bool bInside = region.m_nX0 < region.m_nX1 && region.m_nY0 < region.m_nY1 && region.m_nX0 >= 0 && region.m_nX0 <= w &&
                         region.m_nX1 >= 0 && region.m_nX1 <= w && region.m_nY0 >= 0 && region.m_nY0 <= h && region.m_nY1 >= 0 &&
                         region.m_nY1 <= h;
    if (!bInside)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "The update region doesn't intersect with the image bounds.");
    // Any previous region is replaced; the view owns the new copy.
    delete m_pUpdateRegion;
    m_pUpdateRegion = new SDK::CRect2D(region);
    CError error = m_pWriter->Update(region);
    // The end time is stamped whether Update succeeded or not.
    m_nCompressionEnd = QRXGetTimeStampMs();
    return error;
}

}  // namespace QRX
