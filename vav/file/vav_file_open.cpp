// Opening and closing a VAV file: telling the two formats apart, the appended opacity file, the
// file information and the checks that follow.

#include <cstring>
#include <new>
#include <strings.h>

#include "jp2/boxes/metadata_boxes.h"
#include "jp2/geo/geo_detail.h"
#include "runtime/file_stream.h"
#include "runtime/global_info.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/packet_io_stream.h"
#include "runtime/performance_counters.h"
#include "runtime/raw_file.h"
#include "runtime/safe_rewrite.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_error.h"
#include "scaling/min_max_transform.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"
#include "view/c_interface.h"
#include "view/metadata_records.h"
#include "view/view_math.h"

namespace QRX::VAV {

namespace {

using SDK::CStats;

constexpr uint8_t kHeaderSignature = 0x65;  // 'e'
constexpr const char* kOpenLocation = "QRX::VAV::CFile::Open";
constexpr uint32_t kLogError = 40000;

const QmfLevel* TopOf(const QmfLevel* pLevel)
{
    while (pLevel && pLevel->pLarger)
        pLevel = pLevel->pLarger;
    return pLevel;
}

bool IsValidBlockSize(uint32_t nSize)
{
    return nSize >= 64 && (nSize & (nSize - 1)) == 0;
}

// Replaces a text of the record by a copy (null when the copy fails).
void ReplaceText(char*& pszField, const char* pszValue)
{
    QRXMemFree(pszField);
    pszField = QRXStrDup(pszValue ? pszValue : "");
}

// A registration that cannot place the picture where a host can draw it counts as none: the record
// takes the registration of a file without one.
void DropUndrawableRegistration(QRXFileInfo& info)
{
    if (QRX::detail::IsDrawableRegistration(info))
        return;
    QRXFileInfo none;
    QRXFileInfoInit(&none);
    (void)QRX::detail::CopyGeoreferencing(none, info).Failed();
    QRXFileInfoFree(&none);
}

void PutLE64(uint8_t* p, double dValue)
{
    uint64_t nBits = 0;
    std::memcpy(&nBits, &dValue, 8);
    for (int n = 0; n < 8; ++n)
        p[n] = static_cast<uint8_t>(nBits >> (8 * n));
}

void PutText16(uint8_t* p, const char* pszText)
{
    std::memset(p, 0, 16);
    if (pszText)
        std::memcpy(p, pszText, std::min<size_t>(16, std::strlen(pszText)));
}

// A journal beside a local file is an edit that did not finish: it is rolled back (or a live edit in
// another process waited for) before any byte is read, and the stream reopened when the rollback
// changed the file's length under it. Streams that are not local files carry no journal.
CError RecoverLocalEdit(CIOStream& stream)
{
    auto* pFileStream = dynamic_cast<CFileIOStream*>(&stream);
    const std::string path = pFileStream != nullptr ? pFileStream->LocalPath() : std::string();
    if (path.empty())
        return CError();
    if (const QRXError eError = QRX::detail::RecoverInterruptedEdit(path); eError != QRX_ERROR_NONE)
        return CError(eError, kOpenLocation, CWideText(QRXThreadErrorText(eError)));
    if (static_cast<uint64_t>(pFileStream->Size()) != QRXGetFileSize(path.c_str()))
        return pFileStream->Reopen();
    return CError();
}

}  // namespace

// ---- Open ------------------------------------------------------------------------------------

CError CFile::Open(CIOStream* pStream)
{
    CMutexLock hold(static_cast<CMutex*>(this));
    CountOpenFile(true);
    (void)SDK::CFileBase::Open(pStream);
    if (!pStream)
        return CError(QRX_ERROR_INVALID_PARAMETER, kOpenLocation, CWideText());
    if (pStream->IsWrite())
        return CError();
    if (CError error = RecoverLocalEdit(*pStream); error.Failed())
        return error;
    m_nBoxLength = static_cast<uint64_t>(std::max<int64_t>(0, pStream->Size()));
    const bool bPacket = pStream->IsPacketStream();
    m_bReadBlockTable = m_bKeepHeaderImage = !bPacket;

    if (!bPacket && pStream->HasAllOpacityBand()) {
        ReadAsAppendedOpacity(*pStream);
    } else {
        // With strict reading a failed box tree is the answer.
        CError error = ReadMainHeader(*pStream);
        if (error.Failed())
            return error;
        if (!m_bBoxFormat && !bPacket && pStream->HasAllOpacityBand() && !OpenAppendedOpacity(*pStream)) {
            FreeLevelTree();
            delete m_pOpacityFile;
            m_pOpacityFile = nullptr;
        }
    }
    if (!m_pLevelTree)
        return CError(QRX_ERROR_VAV, kOpenLocation,
                      CWideText(u"Unable to parse VAV header.  File is corrupt or not an VAV file"));
    return FinishOpen(*pStream);
}

CError CFile::ReadMainHeader(CIOStream& stream)
{
    uint8_t nFirst = 0;
    bool bParsed = false;
    CError parseError;
    if (stream.ReadAt(0, &nFirst, 1) && nFirst != kHeaderSignature) {
        parseError = ParseHeader();
        bParsed = true;
    } else if (stream.Read(&nFirst, 1) && nFirst != kHeaderSignature) {
        (void)stream.Seek(0, 0);
        parseError = ParseHeader();
        bParsed = true;
    }
    if (bParsed && m_pLevelTree) {
        m_bBoxFormat = true;
    } else if (bParsed) {
        FreeLevelTree();
    }
    if (bParsed && parseError.Failed() && !QRX::detail::GetGlobalInfo()->Config().GetResilientDecoding()) {
        FreeLevelTree();
        m_bBoxFormat = false;
        return parseError;
    }
    if (!m_pLevelTree) {
        m_bBoxFormat = false;
        (void)stream.Seek(0, 0);
        // The kept header bytes are read into the file's own copy once the open has checked them.
        m_pLevelTree = read_vav_header(&stream, m_bReadBlockTable, false);
    }
    return CError();
}

CError CFile::ParseHeader()
{
    CIOStream* pStream = GetStream();
    if (!pStream)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    m_nDataOffset = 0;
    m_nDataLength = pStream->Size();
    CError error = CSuperBox::Parse(this, *pStream);
    if (error.Failed())
        return error;
    if (!GetSignatureBox().m_bValid || !GetSignatureBox().m_bPresent)
        return CError(QRX_ERROR_FILE_INVALID);
    // The GeoTIFF box gives the registration (success without one); a failure still leaves the tree.
    const QRXError eGeo = GetGeotiffBox().GetFileInfo(m_FileInfo);
    QRXFileInfo* pTreeInfo = m_pLevelTree ? m_pLevelTree->pFileInfo : nullptr;
    if (eGeo == QRX_ERROR_NONE && pTreeInfo) {
        pTreeInfo->eCellUnits = m_FileInfo.eCellUnits;
        pTreeInfo->fCellIncrementX = m_FileInfo.fCellIncrementX;
        pTreeInfo->fCellIncrementY = m_FileInfo.fCellIncrementY;
        pTreeInfo->fOriginX = m_FileInfo.fOriginX;
        pTreeInfo->fOriginY = m_FileInfo.fOriginY;
        pTreeInfo->fCWRotationDegrees = m_FileInfo.fCWRotationDegrees;
        ReplaceText(pTreeInfo->szDatum, m_FileInfo.szDatum);
        ReplaceText(pTreeInfo->szProjection, m_FileInfo.szProjection);
        DropUndrawableRegistration(*pTreeInfo);
    }
    auto& bits = GetHeaderBox().GetBitsPerComponent();
    if (pTreeInfo && bits.m_bPresent && pTreeInfo->pBandInfo) {
        for (uint32_t b = 0; b < pTreeInfo->nBands && b < bits.m_Depths.size(); ++b) {
            pTreeInfo->pBandInfo[b].nBits = bits.m_Depths[b].m_nDepth;
            pTreeInfo->pBandInfo[b].bSigned = bits.m_Depths[b].m_bSigned;
        }
    }
    return eGeo == QRX_ERROR_NONE ? CError() : CError(eGeo);
}

// The end of the main file's blocks: its first block's position plus the last table entry (from
// memory, or the 64-bit value just before the first block).
void CFile::ReadAsAppendedOpacity(CIOStream& stream)
{
    (void)stream.Seek(0, 0);
    QmfLevel* pMain = read_vav_header(&stream, m_bReadBlockTable, false);
    if (!pMain)
        return;
    const uint64_t nEntries = get_qmf_tree_nr_blocks(pMain);
    uint64_t nEnd = 0;
    bool bKnown = false;
    if (pMain->pBlockTable && nEntries > 0) {
        nEnd = static_cast<uint64_t>(GetBlockTableOffset(pMain->pBlockTable, pMain->nBlockEntrySize, nEntries - 1));
        bKnown = true;
    } else if (pMain->nDataOffset >= 8) {
        uint8_t last[8];
        if (stream.ReadAt(static_cast<int64_t>(pMain->nDataOffset) - 8, last, 8)) {
            for (int n = 7; n >= 0; --n)
                nEnd = (nEnd << 8) | last[n];
            bKnown = true;
        }
    }
    const uint64_t nStart = nEnd + pMain->nDataOffset;
    delete_qmf_levels(pMain);
    if (!bKnown || nStart < nEnd || nStart > static_cast<uint64_t>(INT64_MAX))
        return;
    m_nOpacityStart = static_cast<int64_t>(nStart);
    m_pLevelTree = read_vav_header_at(&stream, m_bReadBlockTable, false, m_nOpacityStart);
}

bool CFile::OpenAppendedOpacity(CIOStream& stream)
{
    m_pOpacityFile = new (std::nothrow) CFile();
    if (!m_pOpacityFile)
        return false;
    if (m_pOpacityFile->Open(&stream).Failed() || !m_pLevelTree)
        return false;
    const QRXFileInfo* pMain = m_pLevelTree->pFileInfo;
    QRXFileInfo& opacity = m_pOpacityFile->m_FileInfo;
    if (!pMain)
        return false;
    if (opacity.nWidth != pMain->nWidth || opacity.nHeight != pMain->nHeight) {
        QRXLog(QRXLogCategoryCodec, kLogError,
               u"Appended opacity file width/height pixel dimensions in (%ls) does not match main file.  File may be "
               u"corrupt.",
               stream.GetName().c_str());
        return false;
    }
    if (opacity.nFormatVersion != pMain->nFormatVersion || opacity.fCellIncrementX != pMain->fCellIncrementX ||
        opacity.fCellIncrementY != pMain->fCellIncrementY || opacity.fOriginX != pMain->fOriginX ||
        opacity.fOriginY != pMain->fOriginY || opacity.eCellUnits != pMain->eCellUnits ||
        opacity.fCWRotationDegrees != pMain->fCWRotationDegrees) {
        QRXLog(QRXLogCategoryCodec, QRXLogLevelStep,
               u"QRXFileInfo in appended opacity file in (%ls) does not match main QRXFileInfo.", stream.GetName().c_str());
        opacity.nFormatVersion = pMain->nFormatVersion;
        opacity.nBitDepth = pMain->nBitDepth;
        opacity.fCellIncrementX = pMain->fCellIncrementX;
        opacity.fCellIncrementY = pMain->fCellIncrementY;
        opacity.fOriginX = pMain->fOriginX;
        opacity.fOriginY = pMain->fOriginY;
        opacity.eCellUnits = pMain->eCellUnits;
        opacity.fCWRotationDegrees = pMain->fCWRotationDegrees;
        ReplaceText(opacity.szDatum, pMain->szDatum);
        ReplaceText(opacity.szProjection, pMain->szProjection);
        // The kept header bytes carry the registration at the header's own places (version 2 and up).
        std::vector<uint8_t>& header = m_pOpacityFile->m_HeaderImage;
        if (header.size() >= 89 && header[1] > 1) {
            header[24] = static_cast<uint8_t>(pMain->eCellUnits);
            PutLE64(&header[25], pMain->fCellIncrementX);
            PutLE64(&header[33], pMain->fCellIncrementY);
            PutLE64(&header[41], pMain->fOriginX);
            PutLE64(&header[49], pMain->fOriginY);
            PutText16(&header[57], pMain->szDatum);
            PutText16(&header[73], pMain->szProjection);
        }
    }
    return true;
}

void CFile::ApplyProjectionStyle(QRXFileInfo& info)
{
    const int32_t nStyle = QRX::detail::GetGlobalInfo()->Config().GetEPSGResolveMode();
    const bool bEpsg = info.szProjection && strncasecmp(info.szProjection, "epsg:", 5) == 0;
    if (nStyle == 0 && !bEpsg) {
        int32_t nCode = 0;
        if (QRXgdtProjDatumToEpsg(info.szProjection, info.szDatum, &nCode) == QRX_ERROR_NONE && nCode != 0) {
            char szText[32];
            CWideText text;
            (void)text.Format("epsg:%d", nCode);
            text.ToUtf8Buffer(szText, sizeof(szText));
            ReplaceText(info.szProjection, szText);
            ReplaceText(info.szDatum, szText);
        }
    } else if (nStyle == 1 && bEpsg) {
        char szDigits[33] = {};
        std::strncpy(szDigits, info.szProjection + 5, 32);
        const long nCode = std::strtol(szDigits, nullptr, 10);
        char* pszProjection = nullptr;
        char* pszDatum = nullptr;
        if (nCode > 0 && nCode <= INT32_MAX &&
            QRXgdtEpsgToProjDatum(static_cast<int32_t>(nCode), &pszProjection, &pszDatum) == QRX_ERROR_NONE &&
            pszProjection && pszDatum) {
            ReplaceText(info.szProjection, pszProjection);
            ReplaceText(info.szDatum, pszDatum);
        }
        QRXMemFree(pszProjection);
        QRXMemFree(pszDatum);
    }
}

CError CFile::FinishOpen(CIOStream& stream)
{
    QmfLevel* pRoot = m_pLevelTree;
    const QmfLevel* pTop = TopOf(pRoot);
    if (pRoot->pFileInfo)
        ApplyProjectionStyle(*pRoot->pFileInfo);
    const bool b16Bit = pRoot->pFileInfo && pRoot->pFileInfo->nBitDepth > 8;
    m_nBlockBytes = uint32_t{pTop->nBlockWidth} * pTop->nBlockHeight * (b16Bit ? 4u : 2u);
    // The file's record and the tree's are one from here on.
    ShareFileInfo(m_FileInfo);
    AdoptMetadataBoxes();

    // Every band and level costs the open a component resolution, so the bands must be backed by the
    // steps that the header stores for them; the header reader lets the last record's steps run into
    // the end of the stream.
    if (!m_bBoxFormat && pRoot->nHeaderLength < get_vav_header_length(pRoot)) {
        const CWideText message(u"VAV header is cut short: its level records do not hold a step for every band.  "
                                u"File is corrupt");
        QRX::detail::SetThreadErrorText(QRX_ERROR_VAV, message);
        return CError(QRX_ERROR_VAV, kOpenLocation, message);
    }

    const uint64_t nEntries = get_qmf_tree_nr_blocks(pRoot);
    if (nEntries == 0 || nEntries - 1 > UINT32_MAX - 1)
        return CError(QRX_ERROR_VAV, kOpenLocation,
                      CWideText(u"Unable to parse VAV header.  File is corrupt or not an VAV file"));
    m_nBlocks = static_cast<uint32_t>(nEntries - 1);
    SetUpBlockTable();

    // A plain table that stays in the file must be there in full.
    if (!stream.IsPacketStream() && pRoot->bPlainBlockTable && !m_bBoxFormat) {
        const uint64_t nNeeded = uint64_t{pRoot->nHeaderLength} + static_cast<uint64_t>(m_nOpacityStart) +
                                 8 * uint64_t{m_nBlocks} + 5;
        if (static_cast<uint64_t>(std::max<int64_t>(0, stream.Size())) < nNeeded) {
            QRX::detail::SetThreadErrorText(QRX_ERROR_VAV, "File size is less than the VAV Header size.  File is corrupt");
            return CError(QRX_ERROR_VAV);
        }
    }
    for (const bool bWidth : {true, false}) {
        const uint32_t nSize = bWidth ? pTop->nBlockWidth : pTop->nBlockHeight;
        if (IsValidBlockSize(nSize))
            continue;
        CWideText message;
        (void)message.Format(bWidth ? "VAV Block size X is invalid (%d).  It must be greater than or equal to 64 and a "
                                      "power of 2 (e.g. 64,128,256,etc)"
                                    : "VAV Block size Y is invalid (%d).  It must be greater than or equal to 64 and a "
                                      "power of 2 (e.g. 64,128,256,etc)",
                             static_cast<int32_t>(nSize));
        QRX::detail::SetThreadErrorText(QRX_ERROR_VAV, message);
        return CError(QRX_ERROR_VAV, kOpenLocation, message);
    }

    // The checks come before anything is sized from the header. The zero cells are only ever read,
    // so every band's sub-bands share one set over one zero line: a header may claim many bands.
    const uint32_t nBands = pTop->nBands;
    try {
        if (!m_bBoxFormat) {
            m_ZeroLine.assign(size_t{pTop->nBlockWidth} + 2, 0);
            for (SDK::CBuffer2D& line : m_ZeroCells)
                (void)line.Attach(static_cast<uint32_t>(m_ZeroLine.size()), SDK::CELL_INT16, m_ZeroLine.data(), 0, 0);
        }
        DeleteComponents(nBands);
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText(u"Out of memory opening the file"));
    }

    const uint32_t nRate = m_FileInfo.nCompressionRatio;
    m_bDither = m_nBlockBytes < 0x200000 && pTop->nLevel > 4 &&
                ((pTop->nColourSpace == 1 && nRate > 4) || (pTop->nColourSpace == 2 && nRate > 9));
    // The default transforms are made when a view first asks for them; a band whose bits its cell
    // type cannot hold still fails the open. The default depends only on the cell type and the bits.
    bool bChecked[256] = {};
    for (uint32_t nBand = 0; nBand < m_FileInfo.nBands; ++nBand) {
        const uint8_t nBits = m_FileInfo.pBandInfo ? m_FileInfo.pBandInfo[nBand].nBits : 8;
        if (bChecked[nBits])
            continue;
        API::CMinMaxTransform* pTransform = nullptr;
        CError error = GetDefaultTransform(&pTransform, m_FileInfo.eCellType, nBits);
        delete pTransform;
        if (error.Failed()) {
            return CError(error.GetCode(), kOpenLocation,
                          CWideText(u"Unable to set default transforms when openning file"));
        }
        bChecked[nBits] = true;
    }

    if (SDK::PacketIOStream* pPacketStream = GetPacketStream())
        QueryServer(*pPacketStream);
    if (!stream.IsPacketStream()) {
        if (m_bBoxFormat) {
            // The kept header bytes of a version 3 file are its header boxes written again.
            (void)BuildHeaderImage(this, m_HeaderImage).Failed();
        } else if (m_bKeepHeaderImage && pRoot->nHeaderLength) {
            // Straight from the stream, rather than through a copy in the tree: the header of a file
            // claiming many bands is most of the file.
            try {
                m_HeaderImage.resize(pRoot->nHeaderLength);
            } catch (const std::bad_alloc&) {
                return CError(QRX_ERROR_OUT_OF_MEMORY, kOpenLocation, CWideText(u"Out of memory opening the file"));
            }
            if (!stream.ReadAt(m_nOpacityStart, m_HeaderImage.data(), pRoot->nHeaderLength)) {
                m_HeaderImage.clear();
                return CError(QRX_ERROR_VAV, kOpenLocation,
                              CWideText(u"Unable to parse VAV header.  File is corrupt or not an VAV file"));
            }
        }
    }
    return CError();
}

void CFile::QueryServer(SDK::PacketIOStream& stream)
{
    constexpr int32_t kFirstProtocolWithRecords = 3;
    if (stream.GetProtocolVersion() < kFirstProtocolWithRecords)
        return;
    FreeServerRecords();
    QRXFileStatistics* pStatistics = nullptr;
    if (QRXmetaInitStatistics(&pStatistics, m_FileInfo.nBands, nullptr) == QRX_ERROR_NONE) {
        if (stream.GetStatistics(*pStatistics).Failed())
            (void)QRXmetaFreeStatistics(pStatistics);
        else
            m_pServerStatistics = pStatistics;
    }
    QRXFileMetaData* pMetaData = nullptr;
    if (QRXmetaInitFileMetaData(&pMetaData) == QRX_ERROR_NONE) {
        if (stream.GetMetaData(*pMetaData).Failed()) {
            (void)QRXmetaFreeFileMetaData(pMetaData);
        } else {
            (void)QRXmetaFreeFileMetaData(m_FileInfo.pMetaData);
            m_FileInfo.pMetaData = pMetaData;
        }
    }
    QRXRPCData* pRpc = nullptr;
    if (!stream.GetRPCData(pRpc).Failed() && pRpc) {
        if (QRX::detail::IsValidRPCData(*pRpc)) {
            m_pServerRpc = pRpc;
            return;
        }
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, ": RPC parameters are invalid.");
    }
    (void)QRXmetaFreeRpcData(pRpc);
}

void CFile::FreeServerRecords()
{
    (void)QRXmetaFreeStatistics(m_pServerStatistics);
    m_pServerStatistics = nullptr;
    (void)QRXmetaFreeRpcData(m_pServerRpc);
    m_pServerRpc = nullptr;
}

void CFile::MakeDefaultTransforms()
{
    // Bands of equal bits share one default, so a header claiming many bands costs a pointer a band.
    try {
        m_DefaultTransforms.reserve(m_FileInfo.nBands);
    } catch (const std::bad_alloc&) {
        return;  // no band has a default, so each fails its line
    }
    API::CMinMaxTransform* byBits[256] = {};
    for (uint32_t nBand = 0; nBand < m_FileInfo.nBands; ++nBand) {
        const uint8_t nBits = m_FileInfo.pBandInfo ? m_FileInfo.pBandInfo[nBand].nBits : 8;
        if (!byBits[nBits])
            (void)GetDefaultTransform(&byBits[nBits], m_FileInfo.eCellType, nBits).Failed();
        m_DefaultTransforms.push_back(byBits[nBits]);
    }
}

void CFile::SetUpBlockTable()
{
    const QmfLevel* pRoot = m_pLevelTree;
    const uint64_t nEntries = uint64_t{m_nBlocks} + 1;
    const bool b12 = m_bBoxFormat || pRoot->nBlockEntrySize == 12;
    detail::SBlockTable table;
    table.nDataOffset = static_cast<int64_t>(pRoot->nDataOffset);
    if (pRoot->pBlockTable) {
        table.eForm = b12 ? detail::EBlockTableForm::Memory12 : detail::EBlockTableForm::Memory8;
        table.pEntries = pRoot->pBlockTable;
        table.nEntryBytes = nEntries * (b12 ? 12 : 8);
    } else if (pRoot->bPlainBlockTable) {
        if (m_bBoxFormat) {
            table.eForm = detail::EBlockTableForm::File12;
            table.nEntriesPos = m_nBlockTablePos + 5;
        } else {
            table.eForm = detail::EBlockTableForm::File8;
            table.nEntriesPos = m_nOpacityStart + int64_t{pRoot->nHeaderLength} + 5;
        }
    }
    m_BlockTable = table;
}

const QmfLevel* CFile::GetTopLevel() const
{
    return TopOf(m_pLevelTree);
}

const QmfLevel* CFile::FindLevel(uint32_t nLevel) const
{
    for (const QmfLevel* pLevel = GetTopLevel(); pLevel; pLevel = pLevel->pSmaller) {
        if (pLevel->nLevel == nLevel)
            return pLevel;
    }
    return nullptr;
}

uint8_t* CFile::MakeZeroBlock(const QmfLevel* pLevel, uint32_t& nLength, bool b16BitCodes)
{
    nLength = 0;
    if (!pLevel)
        return nullptr;
    return MakeZeroBlock(pLevel->nLevel, pLevel->nSubBands, pLevel->nBands, nLength, b16BitCodes);
}

SDK::CBuffer2D* CFile::GetZeroCells(uint32_t nBand, uint32_t nSubBand)
{
    if (m_bBoxFormat)
        return GetFillLine(nBand, nSubBand);
    if (m_ZeroLine.empty() || nBand >= GetComponentCount() || nSubBand >= 4)
        return nullptr;
    return &m_ZeroCells[nSubBand];
}

void CFile::CountOpenFile(bool bOpen)
{
    if (bOpen == m_bCounted)
        return;
    m_bCounted = bOpen;
    CStats& stats = QRX::detail::GetGlobalInfo()->Stats();
    CStats::Change(stats.Files().Counter(CStats::CFiles::kOpenVavFiles), bOpen ? CStats::Add32 : CStats::Sub32, 1);
}

// ---- Close ------------------------------------------------------------------------------------

void CFile::CloseAsOpacityFile()
{
    CMutexLock hold(static_cast<CMutex*>(this));
    DeleteComponents();
    ClearCaches();
    FreeLevelTree();
    m_nBlocks = 0;
    FreeServerRecords();
    CountOpenFile(false);
    // A local opacity file reads the main file's stream; a remote one owns the stream of its layer.
    if (OwnsStream())
        (void)SDK::CFileBase::Close();
    else
        QRXFileInfoFree(&m_FileInfo);
    m_BlockTable = detail::SBlockTable();
    m_HeaderImage.clear();
}

}  // namespace QRX::VAV
