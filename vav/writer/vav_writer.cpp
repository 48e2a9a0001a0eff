/*
 * Turns a view's rows of cells into a VAV file. Open checks the output description, reads the
 * block size, makes a temporary directory, builds the level tree, fills the file information and
 * components, and moves the view's extra boxes to the file. For line input, StartCompression
 * writes the preamble. The first WriteLine spawns the thread whose Run feeds the tree compressor.
 * WriteLine converts each row to float and pushes it onto the filled queue; ReadLineCallback pops
 * it for the compressor and returns the buffer to the free queue. Errors travel through the view's
 * compression error, and the destructor undoes Open's work in a fixed order.
 */
#include "vav/writer/vav_writer.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <new>
#include <strings.h>

#include "buffers/convert_cells.h"
#include "runtime/config.h"
#include "runtime/file_stream.h"
#include "runtime/file_system.h"
#include "runtime/format_engine.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/raw_file.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"
#include "runtime/thread_error.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "vav/writer/input_lines.h"
#include "vav/writer/level_output.h"
#include "vav/writer/tile_job.h"
#include "view/format_registry.h"
#include "view/metadata_records.h"
#include "view/time_counters.h"
#include "view/view_parameters.h"

namespace QRX::VAV {

namespace {

constexpr const char* kOpenLocation = "QRX::VAV::CWriter::Open";
// Each pop waits at most this long before the caller checks again for cancellation or a stop, so a
// stalled peer never blocks for ever.
constexpr uint32_t kPopWaitMs = 1000;
// Polling step while the last WriteLine waits for the compression thread to finish.
constexpr uint32_t kEndWaitMs = 50;
constexpr int32_t kMinBlockSize = 64;
constexpr int32_t kMaxBlockSize = 32768;

// The text goes only to the thread's error; the returned CError has an empty location and text and
// carries just the code.
CError Refuse(QRXError eCode, const char* pszText)
{
    QRXSetThreadErrorFromTable(eCode, pszText);
    return CError(eCode, "", CWideText());
}

bool IsValidBlockSize(int32_t n)
{
    // The bit test accepts only powers of two: 128 gives 128 & 127 == 0 and passes, while 96 gives
    // 96 & 95 == 64 and fails.
    return n >= kMinBlockSize && n <= kMaxBlockSize && (n & (n - 1)) == 0;
}

int32_t ParameterInt(const CView::ParameterValuePairBase& parameter)
{
    // If GetValue leaves nValue untouched it stays 0, which IsValidBlockSize then rejects.
    int64_t nValue = 0;
    parameter.GetValue(&nValue);
    // Only the low 32 bits survive, so an out-of-range value wraps before the block-size check
    // sees it.
    return static_cast<int32_t>(static_cast<uint32_t>(nValue));
}

// The last path component of the output's name: the temporary directory is named after it.
CWideText LastComponent(const CWideText& name)
{
    // Both separators count, so "dir\\sub/name.vav" yields "name.vav". A name without a separator
    // is returned whole, and an empty name gives an empty component.
    const std::u16string text(name.c_str());
    const size_t nSlash = text.find_last_of(u"/\\");
    return CWideText(nSlash == std::u16string::npos ? text.c_str() : text.c_str() + nSlash + 1);
}

// The per-band rates of 16-bit input: deeper recorded ranges get coarser steps.
std::vector<float> BandRates(CView& view, float fRate)
{
    std::vector<float> rates(view.GetBandCount());
    for (uint32_t b = 0; b < rates.size(); ++b) {
        // 65535 is the fallback when the view records no usable range for the band, that is, no
        // maximum above its minimum.
        int64_t m = 65535;
        if (b < view.GetBandMaxima().size() && b < view.GetBandMinima().size() &&
            view.GetBandMaxima()[b] > view.GetBandMinima()[b])
            m = view.GetBandMaxima()[b];
        // Worked example: a maximum of 4095 gives k = 4095 / 1024 = 3, a maximum of 500 is raised
        // to k = 1, the fallback of 65535 gives 63, and anything above 65536 is capped at 256.
        const int64_t k = m > 65536 ? 256 : std::max<int64_t>(1, m / 1024);
        rates[b] = static_cast<float>(k) * fRate;
    }
    return rates;
}

char* CopyText(const char* pszText)
{
    // A null text becomes an empty string, so a null result means only that the allocation failed.
    return QRXStrDup(pszText != nullptr ? pszText : "");
}

}  // namespace

namespace detail {

CError CheckOutputDescription(CView& view)
{
    const uint8_t v = view.GetFormatVersion();
    const SDK::CellType c = view.GetCellType();
    // Versions 1 and 2 both take only unsigned 8-bit cells, while the band bit-depth rule below
    // applies to version 2 alone.
    if (v <= 2 && c != SDK::CELL_UINT8)
        return Refuse(QRX_ERROR_VERSION_PARAMETER_MISMATCH, ": Version 2 VAV format only supports unsigned 8-bit cell type");
    // This relies on the cell-type order: any type whose value follows CELL_UINT16 is refused for
    // version 3 and later.
    if (v > 2 && c > SDK::CELL_UINT16)
        return Refuse(QRX_ERROR_VERSION_PARAMETER_MISMATCH,
                      ": Version 3 VAV format only supports unsigned 8-bit or unsigned 16-bit cell type");
    const auto& bands = view.GetBandInfo();
    for (const auto& band : bands) {
        if (band.bSigned)
            return Refuse(QRX_ERROR_INVALID_PARAMETER, "VAV format does not support signed cell types");
    }
    for (const auto& band : bands) {
        if (v == 2 && band.nBits != 8)
            return Refuse(QRX_ERROR_VERSION_PARAMETER_MISMATCH, ": Version 2 VAV format only supports 8-bit band data");
    }
    for (const auto& band : bands) {
        // A band may use fewer bits than its cell, for example 12 bits in a 16-bit cell, but never
        // more.
        if ((c == SDK::CELL_UINT8 && band.nBits > 8) || (c == SDK::CELL_UINT16 && band.nBits > 16))
            return Refuse(QRX_ERROR_VERSION_PARAMETER_MISMATCH, ": band bit depth greated than cell bit depth.");
    }
    if (v > 2 && view.IsOpacityUpdate())
        return Refuse(QRX_ERROR_VERSION_PARAMETER_MISMATCH,
                      ": Version 3 VAV format does not support appended opacity (m_bUpdateOpacity == true).");
    // The colour transform reads three band lines.
    if (view.GetColourSpace() == QRX_COLOURSPACE_RGB && view.GetBandCount() < 3)
        return Refuse(QRX_ERROR_INVALID_PARAMETER, "RGB input needs at least three bands");
    return CError();
}

}  // namespace detail

CWriter::CWriter(CView* pView) : CView::CWriterBase(pView)
{
    (void)SetName(CWideText(u"VORE Writer"));
    // The static callbacks below receive m_pClient and cast it back to CWriter, so it must be this
    // object.
    m_pClient = this;
    m_pfnReadLine = &CWriter::ReadLineCallback;
    m_pfnProgress = &CWriter::ProgressCallback;
    m_pfnCancel = &CWriter::CancelCallback;
    QRXFileInfoInit(&m_FileInfo);
}

CWriter::~CWriter()
{
    // The thread is stopped before anything it reads is torn down.
    StopAndReap();
    // The tile jobs are over once WriteTiled has returned; the pool goes first.
    m_pTilePool.reset();
    CloseTemporaryFiles();
    CFile* pFile = GetVavFile();
    // CreateComponents lent the level tree to the file; detaching it here keeps the file from
    // freeing it.
    if (pFile != nullptr)
        pFile->DetachLevelTree();
    // This covers the case where only the opacity was compressed: the opacity stream is appended
    // to the end of the existing output, which is opened by name when no stream was given.
    if (m_pLevelTree != nullptr && !m_pLevelTree->write_main && m_pLevelTree->write_opacity &&
        m_pLevelTree->opacity_stream != nullptr) {
        if (m_pOutputStream == nullptr && m_pView != nullptr) {
            m_pOutputStream = detail::OpenOpacityAppendStream(m_pView->GetFileName());
            // Only a stream opened here is closed and deleted below; a stream passed to Open, or
            // the file's own stream, belongs to someone else.
            m_bOwnsOutputStream = m_pOutputStream != nullptr;
        }
        // Without an output the tree deletes the opacity file with its other temporary streams.
        if (m_pOutputStream != nullptr) {
            (void)m_pOutputStream->Seek(0, 2);
            (void)append_opacity_file(m_pLevelTree, m_pOutputStream);
        }
    }
    // The tree closes and deletes its temporary streams.
    delete_qmf_levels(m_pLevelTree);
    m_pLevelTree = nullptr;
    if (m_bOwnsOutputStream) {
        (void)m_pOutputStream->Close();
        delete m_pOutputStream;
    }
    m_pOutputStream = nullptr;
    StopAndReleaseQueues();
    // Freed after the tree is gone, since the tree held a copy of this information.
    QRXFileInfoFree(&m_FileInfo);
    // A failed or cancelled compression leaves nothing behind.
    if (m_bTempDirMade)
        (void)QRXRemoveDirTreeW(m_szTempDir);
}

CIOStream* detail::OpenOpacityAppendStream(const CWideText& name)
{
    auto* pStream = new (std::nothrow) CFileIOStream();
    if (pStream == nullptr)
        return nullptr;
    // The file is opened always and for writing, so an opacity update can reach a file that is
    // missing or shared with a reader.
    if (pStream->OpenWithFlags(name, QRX_FILE_OPEN_SHARE_WRITE | QRX_FILE_OPEN_ALWAYS | QRX_FILE_OPEN_WRITE).Failed()) {
        delete pStream;
        return nullptr;
    }
    return pStream;
}

CFile* CWriter::GetVavFile()
{
    return dynamic_cast<CFile*>(GetFile());
}

CError CWriter::Open(const CWideText& name, CIOStream* pStream)
{
    CError error = OpenChecked(name, pStream);
    return error;
}

CError CWriter::OpenChecked(const CWideText& name, CIOStream* pStream)
{
    CView& view = *m_pView;
    QRX_RETURN_IF_FAILED(detail::CheckOutputDescription(view), kOpenLocation, u"Output description");
    const uint8_t nVersion = view.GetFormatVersion();
    const auto& bands = view.GetBandInfo();
    // Matched case-sensitively and only on the last band of a version-2 output; the opacity band
    // search below matches case-insensitively on any band.
    const bool bAllOpacityFile =
        nVersion == 2 && !bands.empty() && bands.back().pszDescription != nullptr &&
        std::strcmp(bands.back().pszDescription, "AllOpacity") == 0;

    CError error;
    if (pStream != nullptr)
        SDK::CFileBase::OpenStreamForClient(error, &view, pStream);
    else
        SDK::CFileBase::OpenForClient(error, &view, name, true, CWideText());
    if (error.Failed())
        return error;
    if (GetVavFile() == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER, kOpenLocation, CWideText());

    for (const CView::ParameterValuePairBase* pParameter : view.GetParameters()) {
        if (pParameter->IsNamed("VAV:BLOCKSIZE:X"))
            m_nBlockWidth = ParameterInt(*pParameter);
        else if (pParameter->IsNamed("VAV:BLOCKSIZE:Y"))
            m_nBlockHeight = ParameterInt(*pParameter);
    }
    // Both sizes must pass the same check; the first one that fails ends Open before any temporary
    // directory exists.
    for (const int32_t nSize : {m_nBlockWidth, m_nBlockHeight}) {
        if (!IsValidBlockSize(nSize)) {
            char szText[200];
            (void)QRX::detail::Format(szText, sizeof(szText),
                                      "Invalid VAV:BLOCKSIZE:X value (%d).  It must be 64 <= VAV:BLOCKSIZE:X <= 32768 and "
                                      "it must be a power of 2",
                                      m_nBlockWidth);
            QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, szText);
            return CError(QRX_ERROR_INVALID_PARAMETER, kOpenLocation, CWideText(szText));
        }
    }
    detail::FitBlockCount(view.GetWidth(), view.GetHeight(), m_nBlockWidth, m_nBlockHeight);
    // RGB input is coded in output colour space 2, and the read-line callback converts it to YUV.
    // Every other space is coded as it stands.
    m_nOutputColourSpace = view.GetColourSpace() == QRX_COLOURSPACE_RGB ? 2u : uint32_t(view.GetColourSpace());

    char16_t* pszBase = QRXGetTempDirW();
    const CWideText outputName = name.Length() > 0 ? name : (pStream != nullptr ? pStream->GetName() : CWideText());
    // The directory is named after the output's last path component, taken from the stream's name
    // when Open got no name.
    const QRXError eTemp = QRXMakeTempDirW(m_szTempDir, 4096, pszBase, LastComponent(outputName));
    QRXMemFree(pszBase);
    if (eTemp != QRX_ERROR_NONE)
        return CError(eTemp, kOpenLocation, CWideText());
    // From here on the destructor removes the directory tree, so a failed Open leaves nothing
    // behind.
    m_bTempDirMade = true;

    // Without a caller's stream the file's own stream takes the output, and m_bOwnsOutputStream
    // stays false so the destructor never closes it.
    m_pOutputStream = pStream != nullptr ? pStream : GetVavFile()->GetStream();
    (void)QRXSetConfig(QRXCFG_VAV_DITHER_DEFAULT, 0);

    int32_t nOpacityBand = -1;
    // Only the first band described as "AllOpacity" is taken as the opacity band; -1 means none.
    for (size_t b = 0; b < bands.size(); ++b) {
        if (bands[b].pszDescription != nullptr && strcasecmp(bands[b].pszDescription, "AllOpacity") == 0) {
            nOpacityBand = int32_t(b);
            break;
        }
    }
    QRX_RETURN_IF_FAILED(BuildTree(nOpacityBand, bAllOpacityFile), kOpenLocation, u"Level tree");
    QRX_RETURN_IF_FAILED(FillFileInfo(), kOpenLocation, u"File information");

    // The tree gets its own zeroed copy of the file information, and so does the file object, so
    // each owns separate memory.
    m_pLevelTree->pFileInfo = static_cast<QRXFileInfo*>(QRXMemAlloc(sizeof(QRXFileInfo), true));
    if (m_pLevelTree->pFileInfo == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    QRXFileInfoInit(m_pLevelTree->pFileInfo);
    QRXFileInfoCopy(m_pLevelTree->pFileInfo, &m_FileInfo);
    QRXFileInfoCopy(GetVavFile()->GetFileInfo(), &m_FileInfo);

    QmfLevel* pTop = m_pLevelTree->pTop;
    // Read before InitLineQueue, which may size the line queue by it.
    m_bLowMemory = pTop->low_memory != 0;
    QRX_RETURN_IF_FAILED(InitLineQueue(), kOpenLocation, u"Line queue");

    QRX_RETURN_IF_FAILED(CreateComponents(), kOpenLocation, u"Components");
    m_Status.nPartsExpected = view.GetHeight();
    SetUpBackground();
    QRX_RETURN_IF_FAILED(CheckCompressionMemory(), kOpenLocation, u"Compression memory");
    return MoveLabelBoxes();
}

CError CWriter::CreateComponents()
{
    CFile* pFile = GetVavFile();
    // The file object reads the tree's geometry through its components while this writer lives; the
    // destructor detaches it again, so the file never frees it.
    pFile->AttachLevelTree(m_pLevelTree);
    QRX_RETURN_IF_FAILED(pFile->CreateComponents(m_FileInfo), kOpenLocation, u"Components");
    CFile::CComponent* pFirst = pFile->GetComponent(0);
    if (pFirst == nullptr)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    // The last resolution is the full-resolution level, which has no blocks of its own.
    const uint32_t nResolutions = pFirst->GetResolutionCount();
    // Example: with 5 resolutions only r = 0..3 are counted, and a level 10 blocks across and 8
    // down adds 80 blocks to nBlocksExpected.
    for (uint32_t r = 0; r + 1 < nResolutions; ++r) {
        const CFile::CResolution* pResolution = pFirst->GetResolution(r);
        if (pResolution == nullptr)
            return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
        QmfLevel* pLevel = m_pLevelTree;
        // Levels are found by walking pLarger from the tree's root until one matches the
        // resolution's level; running off the end means the tree and the components disagree.
        while (pLevel != nullptr && pLevel != pResolution->GetLevel())
            pLevel = pLevel->pLarger;
        if (pLevel == nullptr)
            return CError(QRX_ERROR_COMPRESSION_OPEN, kOpenLocation, CWideText());
        m_Status.nBlocksExpected += uint64_t{pLevel->nBlocksAcross} * pLevel->nBlocksDown;
        // Every coded level points at the same nBlocksWritten total in the writer's status.
        pLevel->block_counter = &m_Status.nBlocksWritten;
    }
    return CError();
}

CError CWriter::MoveLabelBoxes()
{
    std::vector<SDK::CBox*>& boxes = m_pView->GetExtraBoxes();
    size_t nMoved = 0;
    CError error;
    // The loop stops after the first failed AddOtherBox, but nMoved has already been increased
    // past that box.
    for (; nMoved < boxes.size() && !error.Failed(); ++nMoved) {
        // A box queued for the output is written with it.
        boxes[nMoved]->m_bPresent = true;
        error = GetVavFile()->AddOtherBox(boxes[nMoved]);
    }
    // Each box stays in exactly one list, even when the file could not take them all.
    boxes.erase(boxes.begin(), boxes.begin() + static_cast<std::ptrdiff_t>(error.Failed() ? nMoved - 1 : nMoved));
    QRX_RETURN_IF_FAILED(error, kOpenLocation, u"Label boxes");
    return CError();
}

CError CWriter::BuildTree(int32_t nOpacityBand, bool bAllOpacityFile)
{
    CView& view = *m_pView;
    const float fRate = static_cast<float>(view.GetCompressionRate());
    // An opacity update compresses only the opacity and skips the main image.
    const bool bWriteMain = !view.IsOpacityUpdate();
    uint32_t nLevels = 0;
    int32_t nError;
    // 16-bit input gets one rate per band from BandRates, while 8-bit input shares the single rate
    // fRate.
    if (view.GetBitDepth() == 16) {
        const std::vector<float> rates = BandRates(view, fRate);
        nError = new_qmf_level32(&m_pLevelTree, this, uint16_t(m_nBlockWidth), uint16_t(m_nBlockHeight), &nLevels,
                                 view.GetWidth(), view.GetHeight(), uint16_t(view.GetBandCount()), nOpacityBand, 3,
                                 rates.data(), int32_t(m_nOutputColourSpace), true, bWriteMain, bAllOpacityFile,
                                 view.GetFormatVersion(), view.GetHuffmanFlag() ? 1 : 0, true);
    } else {
        nError = new_qmf_level(&m_pLevelTree, this, uint16_t(m_nBlockWidth), uint16_t(m_nBlockHeight), &nLevels,
                               view.GetWidth(), view.GetHeight(), uint16_t(view.GetBandCount()), nOpacityBand, 3, fRate,
                               int32_t(m_nOutputColourSpace), true, bWriteMain, bAllOpacityFile,
                               view.GetFormatVersion(), true);
    }
    if (nError != 0)
        return CError(QRXError(nError), kOpenLocation, CWideText());
    if (m_pLevelTree == nullptr)
        return CError(QRX_ERROR_COMPRESSION_OPEN, kOpenLocation, CWideText());
    return CError();
}

CError CWriter::FillFileInfo()
{
    CView& view = *m_pView;
    QRXFileInfo& info = m_FileInfo;
    // The rate is truncated toward zero before narrowing, so 20.7 is stored as a ratio of 20.
    info.nCompressionRatio = static_cast<uint16_t>(static_cast<int64_t>(view.GetCompressionRate()));
    info.nWidth = view.GetWidth();
    info.nHeight = view.GetHeight();
    info.nBands = static_cast<uint16_t>(view.GetBandCount());
    info.eCellUnits = QRXCellSizeUnits(view.GetCellSizeUnits());
    info.fCWRotationDegrees = view.GetRotation();
    info.nBitDepth = view.GetBitDepth();
    info.fCellIncrementX = view.GetCellSizeX();
    info.fCellIncrementY = view.GetCellSizeY();
    info.fOriginX = view.GetOriginX();
    info.fOriginY = view.GetOriginY();
    info.eColourSpace = QRXColourSpace(view.GetColourSpace());
    info.nFormatVersion = view.GetFormatVersion();
    if (view.GetFileMetaData() != nullptr)
        (void)QRXmetaCopyFileMetaData(&info.pMetaData, view.GetFileMetaData());
    info.eCellType = info.nBitDepth == 16 ? SDK::CELL_UINT16 : SDK::CELL_UINT8;
    QRXMemFree(info.szDatum);
    QRXMemFree(info.szProjection);
    info.szDatum = CopyText(view.GetDatum());
    // Cleared before either copy, so a failed datum copy never leaves the pointer that was just
    // freed in the information.
    info.szProjection = nullptr;
    if (info.szDatum == nullptr)
        return Refuse(QRX_ERROR_OUT_OF_MEMORY, ": m_FileInfo.szDatum alloc failed");
    info.szProjection = CopyText(view.GetProjection());
    if (info.szProjection == nullptr)
        return Refuse(QRX_ERROR_OUT_OF_MEMORY, ": m_FileInfo.szProjection alloc failed");
    // A "GEODETIC" projection overrides the view's cell units with degrees.
    if (std::strcmp(info.szProjection, "GEODETIC") == 0)
        info.eCellUnits = QRX_CELL_UNITS_DEGREES;
    if (QRXFileBandInfoAllocate(&info.pBandInfo, info.nBands) != QRX_ERROR_NONE)
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText());
    const auto& bands = view.GetBandInfo();
    for (uint16_t b = 0; b < info.nBands && b < bands.size(); ++b) {
        // Each band records the view's overall bit depth, not the band's own nBits.
        info.pBandInfo[b].nBits = view.GetBitDepth();
        info.pBandInfo[b].bSigned = bands[b].bSigned;
        info.pBandInfo[b].szDescription = CopyText(bands[b].pszDescription);
    }
    return CError();
}

void CWriter::SetUpBackground()
{
    CFile* pFile = GetVavFile();
    const uint32_t nBands = m_pView->GetBandCount();
    std::vector<float>& values = pFile->FillValuesForWriting();
    // The vector starts as one zero per band. Whatever GetBackgroundValues leaves is then cut or
    // padded back to exactly nBands values.
    values.assign(nBands, 0.0f);
    (void)m_pView->GetBackgroundValues(values);
    values.resize(nBands, 0.0f);
    // The fill colour goes through the same RGB-to-YUV conversion as the pixel rows, so background
    // blocks match coded data.
    if (m_nOutputColourSpace == 2 && m_pView->GetColourSpace() == QRX_COLOURSPACE_RGB && nBands >= 3)
        detail::RgbToYuvScalar(&values[0], &values[1], &values[2], 1);
    detail::SetBackgroundLines(*pFile, values, uint32_t(m_nBlockWidth));
}

bool CWriter::NeedsColourConversion()
{
    return m_nOutputColourSpace == 2 && m_pView->GetColourSpace() == QRX_COLOURSPACE_RGB;
}

CError CWriter::ApplyGeotiffTags(SDK::CBox* /*pBox*/)
{
    // The view's GeoTIFF tag store arrives with the metadata work; without a box there is nothing to do.
    return CError();
}

uint64_t CWriter::EstimateLevelMemory(const QmfLevel* pLevel, uint32_t nBlockHeight)
{
    if (pLevel == nullptr)
        return 0;
    // A level with no larger neighbour is skipped in favour of its smaller one, and the sum then
    // runs down through every smaller level.
    if (pLevel->pLarger == nullptr && pLevel->pSmaller != nullptr)
        pLevel = pLevel->pSmaller;
    const auto& bands = m_pView->GetBandInfo();
    const bool bLowMemory = pLevel->pTop != nullptr && pLevel->pTop->low_memory != 0;
    uint64_t nTotal = 0;
    for (const QmfLevel* p = pLevel; p != nullptr; p = p->pSmaller) {
        const uint64_t w = p->nWidth;
        for (uint16_t b = 0; b < p->nBands; ++b) {
            const uint8_t nBits = b < bands.size() ? bands[b].nBits : 8;
            // Bytes per sample: 2 for at most 12 bits, 4 for at most 28 bits, and 8 above that.
            const uint64_t s = nBits <= 12 ? 2 : (nBits <= 28 ? 4 : 8);
            const uint64_t r = bLowMemory ? w * s : w * s * nBlockHeight;
            // Worked example: w = 1000, an 8-bit band and a block height of 64 without low memory
            // give r = 128000, so this adds 4 * 26010 + 384000 = 488040 bytes.
            nTotal += 4 * (26 * w + 10) + 3 * r;
            if (p->pSmaller == nullptr)
                nTotal += w * s * nBlockHeight;
        }
    }
    nTotal += 40 * uint64_t{m_pView->GetWidth()} * m_pView->GetBandCount();
    // A 15 percent margin is added, computed through float and truncated, so a total of 1000000
    // becomes 1150000.
    return nTotal + static_cast<uint64_t>(0.15 * static_cast<double>(static_cast<float>(nTotal)));
}

uint64_t CWriter::EstimateCompressionMemory()
{
    if (m_pLevelTree == nullptr)
        return 0;
    // Tiled input keeps precinct inputs instead of line rings: its own estimate from the largest
    // coded level.
    if (m_pView->IsLineInput() == 0)
        return EstimateTiledLevelMemory(m_pLevelTree->pTop->pSmaller);
    return EstimateLevelMemory(m_pLevelTree->pTop, uint32_t(m_nBlockHeight));
}

CError CWriter::StartCompression()
{
    // Tiled input does all its work in WriteTiled. Line input only writes its preamble here, and
    // the thread spawned by the first WriteLine does the rest.
    if (m_pView->IsLineInput() == 0)
        return WriteTiled();
    const int32_t nError = WriteCompressedPreamble();
    return nError == 0 ? CError() : CError(QRXError(nError), "QRX::VAV::CWriter::WriteCompressedPreamble", CWideText());
}

int32_t CWriter::WriteCompressedPreamble()
{
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || m_pLevelTree == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    if (m_pLevelTree->write_main) {
        const int32_t nError = write_compressed_preamble(m_pLevelTree, m_pOutputStream, pFile);
        if (nError != 0) {
            QRXLogNarrow(QRXLogCategoryCodec, 40000, "write_compressed_preamble returns ERROR %s",
                         QRXThreadErrorText(QRXError(nError)));
            return nError;
        }
    }
    // Only version 2 writes a separate opacity preamble to the tree's opacity stream.
    if (m_pLevelTree->write_opacity && m_pLevelTree->nVersion == 2) {
        const int32_t nError = write_compressed_preamble_opacity(m_pLevelTree, m_pLevelTree->opacity_stream);
        if (nError != 0) {
            QRXLogNarrow(QRXLogCategoryCodec, 40000, "write_compressed_preamble_opacity returns ERROR %s",
                         QRXThreadErrorText(QRXError(nError)));
            return nError;
        }
    }
    return 0;
}

bool CWriter::HasStopped()
{
    // True once the thread is no longer running, or once either the writer or the view holds an
    // error.
    return !IsRunning() || GetError().Failed() || m_pView->GetCompressionError().Failed();
}

CError CWriter::WriteLine(SDK::CellType eCellType, uint16_t nBands, void** ppLines, const uint32_t* pSteps)
{
    // The first line reopens both queues and starts the thread that runs Run.
    if (m_nCurrentLine == 0) {
        m_FilledBuffers.SetStop(false);
        m_FreeBuffers.SetStop(false);
        (void)Spawn(nullptr);
    }
    // After a failure nothing takes lines any more: every later line gets the stored error.
    if (const CError compression = m_pView->GetCompressionError(); compression.Failed())
        return compression;
    if (const CError stored = GetError(); stored.Failed())
        return stored;
    std::unique_ptr<SDK::Buffer2DSet> pSet;
    while (!pSet) {
        pSet = m_FreeBuffers.Pop(kPopWaitMs);
        // Without a free buffer the wait repeats; it ends only when the writer is cancelled or the
        // compression has stopped, and then the view's error is returned in preference to the
        // writer's.
        if (!pSet && (IsCancelled() || HasStopped())) {
            const CError compression = m_pView->GetCompressionError();
            return compression.Failed() ? compression : GetError();
        }
    }
    // Fewer bands supplied than the buffer set holds counts as a failed conversion.
    bool bConverted = nBands >= pSet->size();
    const uint32_t nWidth = m_pView->GetWidth();
    for (size_t b = 0; bConverted && b < pSet->size(); ++b) {
        SDK::CBuffer2D& buffer = (*pSet)[b];
        // Each band's buffer becomes one row at m_nCurrentLine in 4-byte floats. The source is
        // read with the caller's step, which defaults to 1 when pSteps is null.
        bConverted = buffer.Alloc(SDK::CRect2D(0, int32_t(m_nCurrentLine), int32_t(nWidth), int32_t(m_nCurrentLine + 1)),
                                  SDK::CELL_IEEE4, 2) &&
                     QRXConvertCells(buffer.GetData(), SDK::CELL_IEEE4, 1, ppLines[b], eCellType,
                                     uint8_t(pSteps != nullptr ? pSteps[b] : 1), nWidth, false, 1);
    }
    if (!bConverted) {
        (void)m_FreeBuffers.Push(std::move(pSet));
        // The thread would wait for this line for ever: the compression ends here.
        SetError(CError(QRX_ERROR_COMPRESSION, "QRX::VAV::CWriter::WriteLine", CWideText()));
        return GetError();
    }
    (void)m_FilledBuffers.Push(std::move(pSet));
    // After the last row, the call waits in 50 ms steps until Run has finished, so its result
    // reaches this caller.
    if (m_nCurrentLine + 1 >= m_pView->GetHeight()) {
        while (IsRunning())
            (void)CThread::Wait(kEndWaitMs);
        const CError compression = m_pView->GetCompressionError();
        return compression.Failed() ? compression : GetError();
    }
    return CError();
}

uint64_t CWriter::Run(void* /*pData*/)
{
    // Tiled input never uses this thread.
    if (m_pView->IsLineInput() == 0)
        return 0;
    CFile* pFile = GetVavFile();
    if (pFile == nullptr || m_pLevelTree == nullptr)
        return 0;
    // Rounding is set on this thread, since the floating-point environment belongs to each thread.
    std::fesetround(FE_TONEAREST);
    m_pLevelTree->pack_scheme = m_pView->GetHuffmanFlag() ? 1 : 0;
    const int32_t nError = m_pView->GetBitDepth() == 16 ? compress_qmf_levels32(m_pLevelTree, m_pOutputStream, this)
                                                        : compress_qmf_levels16(m_pLevelTree, m_pOutputStream, this);
    int32_t nResult = nError;
    // Version 3 and later write their trailing boxes after the compressed levels, using the block
    // table position the tree recorded.
    if (nResult == 0 && m_pLevelTree->nVersion >= 3)
        nResult = write_trailing_boxes(m_pOutputStream, m_pLevelTree->block_table_pos, pFile);
    if (nResult == 0)
        m_pOutputStream->Flush();
    // The outcome is published through the view, where WriteLine and ReadLineCallback read it.
    m_pView->SetCompressionError(nResult == 0 ? CError() : CError(QRXError(nResult), "", CWideText()));
    if (m_pView->GetTimeCounters() != nullptr)
        m_pView->GetTimeCounters()->Merge();
    return 0;
}

void CWriter::ProgressCallback(void* pClient, uint32_t nLine)
{
    auto* pWriter = static_cast<CWriter*>(pClient);
    CView* pView = pWriter->m_pView;
    pWriter->m_Status.nPartsReceived = nLine;
    // Progress reaches at most 95 percent at the last row; for example, row 500 of 1000 reports
    // 47.5.
    const float fPercent = static_cast<float>(nLine) / static_cast<float>(pView->GetHeight()) * 95.0f;
    pView->CompressionStatusHook(fPercent, CWideText(), &pWriter->m_Status);
    CView::CompressionClient* pCallbacks = pView->GetCompressionClient();
    if (pCallbacks != nullptr && pCallbacks->pfnProgress != nullptr)
        pCallbacks->pfnProgress(pCallbacks, nLine);
}

bool CWriter::CancelCallback(void* pClient)
{
    return static_cast<CWriter*>(pClient)->IsCancelled();
}

int32_t CWriter::ReadLineCallback(void* pClient, uint32_t /*nLine*/, float** ppLines)
{
    auto* pWriter = static_cast<CWriter*>(pClient);
    CView& view = *pWriter->m_pView;
    const int64_t nStart = QRXGetTimeStampMs();
    std::unique_ptr<SDK::Buffer2DSet> pSet;
    while (!pSet) {
        pSet = pWriter->m_FilledBuffers.Pop(kPopWaitMs);
        // The wait ends without a buffer only on cancellation, on a compression error, or when the
        // filled queue has been stopped.
        if (!pSet && (pWriter->IsCancelled() || view.GetCompressionError().Failed() || pWriter->m_FilledBuffers.IsStopped()))
            break;
    }
    pWriter->m_nInputWaitMs += static_cast<uint64_t>(std::max<int64_t>(0, QRXGetTimeStampMs() - nStart));
    if (!pSet) {
        const QRXError eError = view.GetCompressionError().GetCode();
        // With no error recorded, a missing row is reported as an invalid parameter so the
        // compressor still stops.
        return eError != QRX_ERROR_NONE ? eError : QRX_ERROR_INVALID_PARAMETER;
    }
    const uint32_t nWidth = view.GetWidth();
    const int32_t nOpacity = view.GetOpacityBandIndex();
    // The opacity band is binarised in place against the view's opacity maximum before it is
    // copied out.
    if (nOpacity >= 0 && size_t(nOpacity) < pSet->size())
        BinariseOpacityLine(static_cast<float*>((*pSet)[nOpacity].GetData()), nWidth,
                            static_cast<float>(view.GetOpacityMaximum()));
    std::vector<float*>& lines = pWriter->m_BandPointers;
    lines.resize(pSet->size());
    for (size_t b = 0; b < pSet->size(); ++b)
        lines[b] = static_cast<float*>((*pSet)[b].GetData());
    int32_t nResult = 0;
    const int32_t nViewSpace = view.GetColourSpace();
    // When the spaces already match, rows are copied unchanged. RGB to output space 2 is copied
    // and then converted in place; any other pairing is refused.
    if (pWriter->m_nOutputColourSpace == uint32_t(nViewSpace)) {
        for (size_t b = 0; b < lines.size(); ++b)
            std::memcpy(ppLines[b], lines[b], size_t{nWidth} * sizeof(float));
    } else if (pWriter->m_nOutputColourSpace == 2 && nViewSpace == QRX_COLOURSPACE_RGB && lines.size() >= 3 &&
               (view.GetBitDepth() == 8 || view.GetBitDepth() == 16)) {
        for (size_t b = 0; b < lines.size(); ++b)
            std::memcpy(ppLines[b], lines[b], size_t{nWidth} * sizeof(float));
        RgbToYuvLine(ppLines[0], ppLines[1], ppLines[2], nWidth);
    } else {
        nResult = QRX_ERROR_INVALID_PARAMETER;
    }
    (void)pWriter->m_FreeBuffers.Push(std::move(pSet));
    return nResult;
}

// ---- the maker of the format registry ----

CView::CWriterBase* MakeVavWriter(CView& view)
{
    // Returns null when the allocation fails, which the registry sees as no writer.
    return new (std::nothrow) CWriter(&view);
}

}  // namespace QRX::VAV
