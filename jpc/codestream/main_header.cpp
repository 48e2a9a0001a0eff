/*
 * Parses the JPEG 2000 main header and keeps its segments, the per-component coding and
 * quantization styles, and the tables that later tile-part work relies on. Parse needs SOC and
 * then SIZ as the first two segments. It then dispatches each further marker through ParseMarker
 * until EOC, the end of the stream, an error, or the first SOT, except in packet streams, where
 * SOTs are parsed as they arrive. Comments are kept only as offsets and are read again by
 * ParseComments. The class also builds the tile-part offset table and lookups, resolution sizes
 * and PPM ranges, and manages the temporary streams used while coding: one input, one output and
 * one per resolution.
 */
#include "jpc/codestream/main_header.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "runtime/file_system.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/temp_names.h"

namespace QRX::JPC {

namespace {

constexpr char kWriterComment[] = "Sorrel SDK v5.4.0.1417";

}  // namespace

CMainHeader::CMainHeader()
{
    // A fresh header carries the writer comment, so UnParse always has a COM to write.
    m_COM.SetText(kWriterComment);
}

CMainHeader::~CMainHeader()
{
    DeleteTempStreams();
}

uint32_t CMainHeader::GetNumTiles() const
{
    // The tile counts are multiplied in 64 bits, and the product is then cut to 32.
    return static_cast<uint32_t>(uint64_t(uint32_t(GetNumXTiles())) * uint32_t(GetNumYTiles()));
}

CError CMainHeader::Parse(CJPC& codeStream, CIOStream& stream)
{
    if (stream.IsPacketStream())
        m_bPacketStream = true;
    CMarker marker;
    CError error = marker.Parse(codeStream, stream);
    if (error.Failed() || marker.m_nCode != MARKER_SOC)
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    // Only the base part of SOC is copied from the probe marker, which keeps the SOC's own code
    // and fields.
    static_cast<CMarker&>(m_SOC) = marker;
    (void)m_SOC.Parse(codeStream, stream);

    error = marker.Parse(codeStream, stream);
    if (error.Failed() || marker.m_nCode != MARKER_SIZ)
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    error = detail::ParseSegmentBody(m_SIZ, marker, codeStream, stream);
    if (error.Failed())
        return error;

    // The sizes are halved, rounding up, while both sides exceed 1. For example, 1000x600 gives
    // 1000x600, 500x300, 250x150, 125x75, 63x38, 32x19, 16x10, 8x5, 4x3 and 2x2 (ten levels), and
    // 1x1 ends the loop. The empty check means a second parse keeps the first table.
    if (m_vLevelSizes.empty() && m_SIZ.m_bValid) {
        uint64_t w = m_SIZ.m_nXsiz;
        uint64_t h = m_SIZ.m_nYsiz;
        while (w > 1 && h > 1) {
            m_vLevelSizes.emplace_back(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
    StartOffsetTable(codeStream);

    bool bSOTMet = false;
    CError loopError;
    // In a file stream the first SOT sets bSOTMet and ends the loop, because tile parts are read
    // elsewhere; a packet stream keeps going through them.
    while (!loopError.Failed() && !m_EOC.m_bHave && stream.Tell() < stream.Size() &&
           (!bSOTMet || m_bPacketStream)) {
        loopError = marker.Parse(codeStream, stream);
        if (!loopError.Failed())
            loopError = ParseMarker(codeStream, stream, marker, bSOTMet);
    }

    CError result = loopError;
    CIOStream* pOwnStream = codeStream.GetStream();
    const bool bOwnPacketStream = pOwnStream != nullptr && pOwnStream->IsPacketStream();
    // Once SOC, SIZ and COD are valid, a failure later in the header is set aside. A packet-stream
    // header counts only when the code stream's own stream is a packet stream too.
    if (m_SOC.m_bValid && m_SIZ.m_bValid && m_COD.m_bValid && (bOwnPacketStream || !m_bPacketStream)) {
        m_bValid = true;
        result = CError();
    }
    if (!result.Failed()) {
        // PPM records can only be split into tile-part ranges after all PPM segments are in, since
        // they may run across segments.
        if (m_bPPM && !CPPMMarker::DeriveRecords(m_vPPM, stream, m_vPPMRanges))
            result = detail::StreamError(stream);
    }
    if (!result.Failed()) {
        m_bSOTsOrderNodeWide = true;
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "m_bSOTsOrderNodeWide = %d", 1);
        if (m_bPacketStream) {
            m_nSOTState = ONCE_DONE;
            m_nOffsetState = ONCE_DONE;
        }
    }
    // Any state that did not finish goes back to idle, so a half-started pass is restarted later.
    if (m_nSOTState != ONCE_DONE)
        m_nSOTState = ONCE_IDLE;
    if (m_nOffsetState != ONCE_DONE)
        m_nOffsetState = ONCE_IDLE;
    return result;
}

void CMainHeader::StartOffsetTable(CJPC& codeStream)
{
    std::vector<CTilePartHeader*> vTiles;
    codeStream.GetTiles(vTiles);
    const size_t nTiles = vTiles.size();
    if (m_bValid)
        return;
    // For example, 40 tiles give 20, clamped to 16, and 6 tiles give 3, raised to 8.
    codeStream.m_nNrUnusedStreamsTH = static_cast<uint32_t>(std::clamp<size_t>(nTiles / 2, 8, 16));
    // One atomic counter per tile row; a negative row count gives an empty list.
    m_vTileRowList = std::vector<std::atomic<int32_t>>(static_cast<size_t>(std::max(GetNumYTiles(), 0)));
    m_vTilePartOffsets.assign(nTiles, {});
    m_nOffsetState = ONCE_IDLE;
}

CError CMainHeader::ParseMarker(CJPC& codeStream, CIOStream& stream, const CMarker& marker, bool& bSOTMet)
{
    switch (marker.m_nCode) {
    case MARKER_COD:
        return ParseCOD(codeStream, stream, marker);
    case MARKER_COC:
        return ParseCOC(codeStream, stream, marker);
    case MARKER_QCD:
        return ParseQCD(codeStream, stream, marker);
    case MARKER_QCC:
        return ParseQCC(codeStream, stream, marker);
    case MARKER_RGN:
        return ParseRGN(codeStream, stream, marker);
    case MARKER_POC:
        return detail::ParseSegmentOnce(m_POC, marker, codeStream, stream);
    case MARKER_PPM:
        // The flag is set before the segment is parsed, so a PPM that fails still blocks the use
        // of TLM in AtFirstSOT.
        m_bPPM = true;
        return ParseIndexed(codeStream, stream, marker, m_vPPM, &CPPMMarker::m_nZppm);
    case MARKER_TLM:
        return ParseIndexed(codeStream, stream, marker, m_vTLM, &CTLMMarker::m_nZtlm);
    case MARKER_PLM:
        return ParseIndexed(codeStream, stream, marker, m_vPLM, &CPLMMarker::m_nZplm);
    case MARKER_CRG:
        return detail::ParseSegmentOnce(m_CRG, marker, codeStream, stream);
    case MARKER_COM:
        return ParseCOM(codeStream, stream, marker);
    case MARKER_EOC:
        return detail::ParseSegmentOnce(m_EOC, marker, codeStream, stream);
    case MARKER_SOT:
        if (!bSOTMet) {
            bSOTMet = true;
            AtFirstSOT(codeStream, stream);
        }
        // File streams only note the SOT here; the loop in Parse then stops.
        if (!m_bPacketStream)
            return CError();
        return codeStream.ParseStreamedSOT(stream);
    default:
        if (IsReservedMarker(marker.m_nCode))
            return CError();
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    }
}

void CMainHeader::AtFirstSOT(CJPC& codeStream, CIOStream& stream)
{
    // The two-byte marker code has already been read, so the SOT starts two bytes back.
    m_nFirstSOTOffset = static_cast<uint64_t>(stream.Tell() - 2);
    if (m_vTLM.empty())
        return;
    // Offsets from TLM would bypass the PPM records' order, so TLM beside PPM is not used.
    if (!m_bPPM && CTLMMarker::AssignTPOffset(m_vTLM, m_nFirstSOTOffset, m_vTilePartOffsets, codeStream, stream))
        m_nOffsetState = ONCE_DONE;
    // The TLM segments are dropped whether or not they supplied offsets.
    m_vTLM.clear();
}

CError CMainHeader::ParseCOD(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    CError error = detail::ParseSegmentOnce(m_COD, marker, codeStream, stream);
    // Every component starts with a copy of the COD, and COC segments then override single
    // entries.
    if (!error.Failed())
        m_vComponentCOD.assign(m_SIZ.m_nCsiz, m_COD);
    return error;
}

CError CMainHeader::ParseCOC(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    // A COC before the COD is refused, because the per-component list it writes into is only built
    // by ParseCOD.
    if (!m_COD.m_bValid)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    CCOCMarker coc;
    CError error = detail::ParseSegmentBody(coc, marker, codeStream, stream);
    // The COC's Parse has checked the index against Csiz, and the list holds Csiz entries.
    if (!error.Failed())
        m_vComponentCOD[coc.m_nComponent] = coc;
    return error;
}

CError CMainHeader::ParseQCD(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    CError error = detail::ParseSegmentOnce(m_QCD, marker, codeStream, stream);
    if (!error.Failed())
        m_vComponentQCD.assign(m_SIZ.m_nCsiz, m_QCD);
    return error;
}

CError CMainHeader::ParseQCC(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    if (!m_QCD.m_bValid)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    CQCCMarker qcc;
    CError error = detail::ParseSegmentBody(qcc, marker, codeStream, stream);
    if (!error.Failed()) {
        CQCDMarker& own = m_vComponentQCD[qcc.m_nComponent];
        own = qcc;
        // The assignment keeps the QCD's place; the component's own segment is known by its own place
        // (as a COC's is), so that the header image of a streamed file carries it.
        own.m_nOffset = qcc.m_nOffset;
        own.m_nLength = qcc.m_nLength;
    }
    return error;
}

CError CMainHeader::ParseRGN(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    CRGNMarker rgn;
    CError error = detail::ParseSegmentBody(rgn, marker, codeStream, stream);
    if (!error.Failed()) {
        // The resize keeps earlier entries, so each component keeps the last RGN seen for it.
        m_vRGN.resize(m_SIZ.m_nCsiz);
        m_vRGN[rgn.m_nComponent] = rgn;
    }
    return error;
}

CError CMainHeader::ParseCOM(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    // The marker code is already consumed, so the offset points at the COM marker itself, where
    // ParseComments seeks to.
    const uint64_t nOffset = static_cast<uint64_t>(stream.Tell() - 2);
    CCOMMarker com;
    CError error = detail::ParseSegmentBody(com, marker, codeStream, stream);
    if (!error.Failed() && com.m_bValid)
        m_vCommentOffsets.push_back(nOffset);
    return error;
}

template <class TMarker>
CError CMainHeader::ParseIndexed(CJPC& codeStream, CIOStream& stream, const CMarker& marker,
                                 std::vector<TMarker>& vList, uint8_t TMarker::*pIndex)
{
    TMarker segment;
    CError error = detail::ParseSegmentBody(segment, marker, codeStream, stream);
    if (error.Failed())
        return error;
    // The Z index places the segment, so an index of 3 in an empty list grows it to four, with
    // default entries in the gaps. A repeated index replaces the earlier segment.
    const size_t nIndex = segment.*pIndex;
    if (vList.size() < nIndex + 1)
        vList.resize(nIndex + 1);
    vList[nIndex] = std::move(segment);
    return error;
}

CError CMainHeader::UnParse(CJPC& codeStream, CIOStream& stream)
{
    // Only these five segments are written, in this order; per-component and other segments are
    // not written from here.
    CMarker* const members[] = {&m_SOC, &m_SIZ, &m_COD, &m_QCD, &m_COM};
    for (CMarker* pMember : members) {
        CError error = pMember->UnParse(codeStream, stream);
        if (error.Failed())
            return error;
    }
    return CError();
}

CError CMainHeader::ParseComments(CJPC& codeStream, CIOStream& stream, std::vector<CCOMMarker>& vComments)
{
    vComments.clear();
    if (!m_bValid) {
        CError error;
        error.Set(QRX_ERROR_FILE_READ_WRITE, "",
                  CWideText().Printf(u"ERROR: CMainHeader::ParseComments: the file %ls is invalid",
                                     stream.GetName().c_str()));
        return error;
    }
    for (uint64_t nOffset : m_vCommentOffsets) {
        if (!stream.Seek(static_cast<int64_t>(nOffset), 0))
            return detail::StreamError(stream);
        CMarker marker;
        CError error = marker.Parse(codeStream, stream);
        if (error.Failed())
            return error;
        // A recorded offset that no longer holds a COM is skipped rather than treated as an error.
        if (marker.m_nCode != MARKER_COM)
            continue;
        CCOMMarker com;
        error = detail::ParseSegmentBody(com, marker, codeStream, stream);
        if (error.Failed())
            return error;
        if (com.m_bValid)
            vComments.push_back(com);
    }
    return CError();
}

bool CMainHeader::GetResolutionSize(uint32_t nLevel, uint32_t& nWidth, uint32_t& nHeight) const
{
    if (nLevel >= m_vLevelSizes.size())
        return false;
    nWidth = m_vLevelSizes[nLevel].first;
    nHeight = m_vLevelSizes[nLevel].second;
    return true;
}

const std::vector<SFileRange>* CMainHeader::GetPPMRanges(size_t nTilePartRank) const
{
    return nTilePartRank < m_vPPMRanges.size() ? &m_vPPMRanges[nTilePartRank] : nullptr;
}

size_t CMainHeader::GetTilePartRank(uint64_t nSOTOffset) const
{
    size_t nBefore = 0;
    bool bFound = false;
    // The rank counts the recorded offsets below the given one across all tiles, which is its
    // position in file order. For example, with tile 0 at 100 and 500 and tile 1 at 300, an SOT at
    // 300 has rank 1. An offset that was never recorded gives SIZE_MAX.
    for (const std::vector<uint64_t>& offsets : m_vTilePartOffsets) {
        for (uint64_t nOffset : offsets) {
            nBefore += nOffset < nSOTOffset ? 1 : 0;
            bFound = bFound || nOffset == nSOTOffset;
        }
    }
    return bFound ? nBefore : SIZE_MAX;
}

bool CMainHeader::RecordTilePartOffset(const CSOTMarker& sot, uint64_t nOffset)
{
    if (sot.m_nIsot >= m_vTilePartOffsets.size())
        return false;
    std::vector<uint64_t>& offsets = m_vTilePartOffsets[sot.m_nIsot];
    // Tile part 0 starts the tile's list afresh. TNsot 0 means the count is unknown, so at least
    // one slot is reserved.
    if (sot.m_nTPsot == 0) {
        offsets.clear();
        offsets.reserve(std::max<size_t>(sot.m_nTNsot, 1));
    }
    offsets.push_back(nOffset);
    return true;
}

uint64_t CMainHeader::GetTilePartEnd(const CSOTMarker& sot, uint64_t nOffset, CIOStream& stream)
{
    // Psot 0 marks a tile part that runs to the end of the code stream, which ends two bytes
    // before the end of the stream, where the EOC marker sits.
    if (sot.m_nPsot != 0)
        return nOffset + sot.m_nPsot;
    const int64_t nSize = stream.Size();
    return nSize >= 2 ? static_cast<uint64_t>(nSize - 2) : 0;
}

namespace {

// A new temporary file, created exclusively.
std::unique_ptr<CFileIOStream> CreateTempStream(const std::u16string& directory, const char16_t* pPrefix)
{
    char16_t* pName = QRXGetTempFileNameW(directory.empty() ? nullptr : directory.c_str(), pPrefix, nullptr);
    if (pName == nullptr)
        return nullptr;
    auto pStream = std::make_unique<CFileIOStream>();
    CError error = pStream->OpenWithFlags(CWideText(pName), QRX_FILE_OPEN_READ | QRX_FILE_OPEN_WRITE |
                                                                QRX_FILE_OPEN_CREATE_NEW);
    // The generated name is freed after the open, whether or not the open succeeded.
    QRXMemFree(pName);
    if (error.Failed())
        return nullptr;
    return pStream;
}

void DeleteTempStream(std::unique_ptr<CFileIOStream>& pStream)
{
    if (!pStream)
        return;
    // The name is taken before closing so that the file can still be deleted afterwards.
    const CWideText name = pStream->GetName();
    (void)pStream->Close();
    (void)QRXDeleteFileW(name.c_str());
    pStream.reset();
}

}  // namespace

bool CMainHeader::CreateTempStreams(bool /*bWrite*/)
{
    bool bOpened = true;
    if (!m_pTempStreamI) {
        m_pTempStreamI = CreateTempStream(m_TempDirectory, u"jp2_i");
        bOpened = bOpened && m_pTempStreamI != nullptr;
    }
    if (!m_pTempStreamO) {
        m_pTempStreamO = CreateTempStream(m_TempDirectory, u"jp2_o");
        bOpened = bOpened && m_pTempStreamO != nullptr;
    }
    // The input and output streams are reused if present, but the per-resolution streams are
    // always recreated, one for each of the NL+1 resolutions.
    for (std::unique_ptr<CFileIOStream>& pStream : m_vTempStreamsR)
        DeleteTempStream(pStream);
    m_vTempStreamsR.resize(size_t{m_COD.m_CodingStyle.m_nLevels} + 1);
    for (std::unique_ptr<CFileIOStream>& pStream : m_vTempStreamsR) {
        pStream = CreateTempStream(m_TempDirectory, u"jp2_r");
        bOpened = bOpened && pStream != nullptr;
    }
    // A failed creation does not stop the others; the result is false if any stream is missing.
    return bOpened;
}

bool CMainHeader::RewindTempStreams()
{
    bool bRewound = true;
    // The seek comes first in each expression, so every stream is rewound even after an earlier
    // one failed.
    if (m_pTempStreamI)
        bRewound = m_pTempStreamI->Seek(0, 0) && bRewound;
    if (m_pTempStreamO)
        bRewound = m_pTempStreamO->Seek(0, 0) && bRewound;
    for (std::unique_ptr<CFileIOStream>& pStream : m_vTempStreamsR) {
        if (pStream)
            bRewound = pStream->Seek(0, 0) && bRewound;
    }
    return bRewound;
}

void CMainHeader::DeleteTempStreams()
{
    DeleteTempStream(m_pTempStreamI);
    DeleteTempStream(m_pTempStreamO);
    for (std::unique_ptr<CFileIOStream>& pStream : m_vTempStreamsR)
        DeleteTempStream(pStream);
    m_vTempStreamsR.clear();
    // The temporary directory is removed only after all its files have been deleted, and only when
    // one was set.
    if (!m_TempDirectory.empty()) {
        (void)QRXRemoveDirW(m_TempDirectory.c_str());
        m_TempDirectory.clear();
    }
}

}  // namespace QRX::JPC
