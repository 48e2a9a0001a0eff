/*
 * Holds one tile of a JPEG 2000 code stream. It parses the tile's tile parts, takes its geometry
 * from SIZ, and keeps per-component coding style and quantisation. The first tile part copies the
 * main header's defaults into new components, and COD, COC, QCD, QCC and RGN segments in that tile
 * part override them. The resolutions are built at SOD, or at the end of the header when they are
 * still pending. Later tile parts may only add PLT, POC, PPT and COM data. m_nParseState is 0
 * while the tile is idle, 1 while one thread parses it and 2 once it is done, and threads wait or
 * retry on it. Packet counts and the tile's first packet number depend on the earlier tiles and
 * are cached in atomics that ResetState clears. A process-wide thread pool lives here as well.
 */
#include "jpc/codestream/tile.h"

#include <algorithm>
#include <memory>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/tile_stream.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/system_utilities.h"
#include "runtime/thread_pool.h"

namespace QRX::JPC {

CTilePartHeader::CTilePartHeader(CJPC* pCodeStream) : CTilePartHeaderBase(pCodeStream)
{
    // Adds the object's size to the shared JP2 memory total, and the destructor takes it off
    // again. WaitForPurge then takes the first reference.
    QRX::detail::ChangeJP2Memory(static_cast<int64_t>(sizeof(CTilePartHeader)));
    WaitForPurge();
}

CTilePartHeader::~CTilePartHeader()
{
    // The components are raw pointers this object owns, so they are deleted here, before the tile
    // part list goes.
    DeleteComponents();
    m_TileParts.clear();
    QRX::detail::ChangeJP2Memory(-static_cast<int64_t>(sizeof(CTilePartHeader)));
}

void CTilePartHeader::DeleteComponents()
{
    for (CComponent*& pComponent : m_vComponents) {
        delete pComponent;
        pComponent = nullptr;
    }
    m_vComponents.clear();
}

// ---- References ------------------------------------------------------------------------------

void CTilePartHeader::WaitForPurge()
{
    // The reference mutex stays held while this polls every 5 ms for the purge flag to clear.
    // Other reference calls on this tile wait until the count has been raised.
    CMutexLock lock(m_Mutex_Ref);
    if (m_bBeingPurged.load(std::memory_order_acquire) != 0) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::Parse: the tile %d is being purged",
                     LogNumber());
        while (m_bBeingPurged.load(std::memory_order_acquire) != 0)
            QRXSleep(5);
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::Parse: the tile %d has been purged",
                     LogNumber());
    }
    ++m_nRefCount;
}

namespace {

int32_t CountDown(CMutex& mutex, int32_t& nCount, const char* pMessage, uint16_t nTile)
{
    CMutexLock lock(mutex);
    // The count never goes below zero. A surplus release sets it to 0, logs the message with the
    // tile number and returns 0. Otherwise the new count is returned, so a count of 1 gives back
    // 0.
    if (nCount <= 0) {
        nCount = 0;
        QRXLogNarrow(QRXLogCategoryCodec, 40000, pMessage, int32_t{nTile});
        return 0;
    }
    return --nCount;
}

}  // namespace

int32_t CTilePartHeader::UnRef()
{
    // Returns the references left, taken from m_nSlot.
    return CountDown(m_Mutex_Ref, m_nRefCount, "Attempting to unref below zero of the tile %d", static_cast<uint16_t>(m_nSlot));
}

int32_t CTilePartHeader::GetRefCount()
{
    CMutexLock lock(m_Mutex_Ref);
    return m_nRefCount;
}

void CTilePartHeader::Ref_OtherTPAccess()
{
    // Locking and unlocking at once makes this wait for a DropLaterTileParts that holds the
    // deleting mutex, before the access is counted.
    m_Mutex_TP_deleting.Lock();
    m_Mutex_TP_deleting.Unlock();
    CMutexLock lock(m_Mutex_OtherTPAccess);
    ++m_nOtherTPAccess;
}

void CTilePartHeader::UnRef_OtherTPAccess()
{
    (void)CountDown(m_Mutex_OtherTPAccess, m_nOtherTPAccess, "Attempting to UnRef_OtherTPAccess below zero of the tile %d",
                    static_cast<uint16_t>(m_nSlot));
}

int32_t CTilePartHeader::GetRef_OtherTPAccess()
{
    CMutexLock lock(m_Mutex_OtherTPAccess);
    return m_nOtherTPAccess;
}

void CTilePartHeader::RefRead()
{
    // Counts readers separately from the plain references, under its own mutex.
    CMutexLock lock(m_Mutex_ReadRef);
    ++m_nReadRefCount;
}

void CTilePartHeader::UnRefRead()
{
    (void)CountDown(m_Mutex_ReadRef, m_nReadRefCount, "Attempting to unref below zero of the tile %d", static_cast<uint16_t>(m_nSlot));
}

int32_t CTilePartHeader::GetReadRefCount()
{
    CMutexLock lock(m_Mutex_ReadRef);
    return m_nReadRefCount;
}

// ---- Geometry --------------------------------------------------------------------------------

CError CTilePartHeader::CalcTileRect()
{
    // SIZ gives the rectangle in 64 bits. Each edge is clamped into int32 so that a very large
    // grid cannot wrap to a negative coordinate.
    int64_t nX0 = 0, nY0 = 0, nX1 = 0, nY1 = 0;
    m_pCodeStream->m_SIZ.GetTileRect(GetTileIndex(), nX0, nY0, nX1, nY1);
    auto clampToInt = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    m_nX0 = clampToInt(nX0);
    m_nY0 = clampToInt(nY0);
    m_nX1 = clampToInt(nX1);
    m_nY1 = clampToInt(nY1);
    return CError();
}

int32_t CTilePartHeader::GetTileColumn() const
{
    return m_pCodeStream->m_SIZ.GetTileX(GetTileIndex());
}

int32_t CTilePartHeader::GetTileRow() const
{
    return m_pCodeStream->m_SIZ.GetTileY(GetTileIndex());
}

const CCODMarker* CTilePartHeader::FindCodingStyle(uint16_t nComponent) const
{
    // The component's own style is used once the component exists. Before that, the main header's
    // per-component style is used, and null is returned when the index is outside that list too.
    if (nComponent < m_vComponents.size() && m_vComponents[nComponent] != nullptr)
        return &m_vComponents[nComponent]->m_CodingStyle;
    const std::vector<CCODMarker>& styles = m_pCodeStream->m_vComponentCOD;
    return nComponent < styles.size() ? &styles[nComponent] : nullptr;
}

uint32_t CTilePartHeader::PrecinctExponent(uint16_t nComponent, uint8_t nResolution, bool bHeight) const
{
    const CCODMarker* pStyle = FindCodingStyle(nComponent);
    // The default exponent is used when there is no style, the style has no precincts, or the
    // resolution is past the list of precinct sizes.
    if (pStyle == nullptr || !pStyle->HasPrecincts() || nResolution >= pStyle->m_CodingStyle.m_vPrecinctSizes.size())
        return kDefaultPrecinctExponent;
    const uint8_t nSizes = pStyle->m_CodingStyle.m_vPrecinctSizes[nResolution];
    // One byte packs both exponents: the low nibble is the width and the high nibble is the
    // height. 0x75 gives width 5 and height 7.
    return bHeight ? nSizes >> 4 : nSizes & 0x0Fu;
}

uint32_t CTilePartHeader::GetPrecinctWidthExp(uint16_t nComponent, uint8_t nResolution) const
{
    return PrecinctExponent(nComponent, nResolution, false);
}

uint32_t CTilePartHeader::GetPrecinctHeightExp(uint16_t nComponent, uint8_t nResolution) const
{
    return PrecinctExponent(nComponent, nResolution, true);
}

namespace {

// B-17: min(xcb', PPx - 1) above level 0 and min(xcb', PPx) at level 0; the subtraction is unsigned,
// so a PPx of 0 above level 0 leaves xcb'.
uint32_t CodeBlockExponent(uint32_t nCodeBlock, uint32_t nPrecinct, uint8_t nResolution)
{
    // For example, xcb' 6 with PPx 5 gives 4 above level 0 and 5 at level 0.
    return std::min(nCodeBlock, nResolution > 0 ? nPrecinct - 1u : nPrecinct);
}

}  // namespace

uint32_t CTilePartHeader::GetCodeBlockWidthExp(uint16_t nComponent, uint8_t nResolution) const
{
    const CCODMarker* pStyle = FindCodingStyle(nComponent);
    // A component with no style gives exponent 0, so the code block is 1 sample wide.
    const uint32_t nXcb = pStyle ? pStyle->m_CodingStyle.m_nXcb : 0;
    return CodeBlockExponent(nXcb, GetPrecinctWidthExp(nComponent, nResolution), nResolution);
}

uint32_t CTilePartHeader::GetCodeBlockHeightExp(uint16_t nComponent, uint8_t nResolution) const
{
    const CCODMarker* pStyle = FindCodingStyle(nComponent);
    const uint32_t nYcb = pStyle ? pStyle->m_CodingStyle.m_nYcb : 0;
    return CodeBlockExponent(nYcb, GetPrecinctHeightExp(nComponent, nResolution), nResolution);
}

uint32_t CTilePartHeader::GetCodeBlockWidth(uint16_t nComponent, uint8_t nResolution) const
{
    // The exponent is capped at 31 so that the shift stays within 32 bits.
    return 1u << std::min<uint32_t>(GetCodeBlockWidthExp(nComponent, nResolution), 31);
}

uint32_t CTilePartHeader::GetCodeBlockHeight(uint16_t nComponent, uint8_t nResolution) const
{
    return 1u << std::min<uint32_t>(GetCodeBlockHeightExp(nComponent, nResolution), 31);
}

const std::vector<std::pair<int32_t, int32_t>>& CTilePartHeader::GetResolutionPrecinctCounts()
{
    // The list is computed only when every component has the same precinct layout. It is filled
    // once and then served from the cache. When the components differ, nothing is computed and the
    // stored list is returned as it stands.
    CMutexLock lock(m_Mutex_PrecinctCounts);
    if (!m_bComponentsAlike || !m_vPrecinctCounts.empty())
        return m_vPrecinctCounts;
    for (CComponent* pComponent : m_vComponents) {
        if (pComponent == nullptr || pComponent->m_vResolutions.empty())
            continue;
        // The first component with resolutions gives the counts for all of them, which holds only
        // while the components are alike. The loop then stops.
        m_vPrecinctCounts.resize(pComponent->m_vResolutions.size());
        for (size_t r = 0; r < m_vPrecinctCounts.size(); ++r) {
            const CResolution* pResolution = pComponent->m_vResolutions[r];
            uint32_t nWide = 0;
            uint32_t nHigh = 0;
            if (pResolution != nullptr) {
                nWide = pResolution->m_nPrecinctsWide;
                nHigh = pResolution->m_nPrecinctsHigh;
            } else {
                // A slot with no resolution yet gets its counts computed without building it.
                pComponent->CalcPrecinctCount(static_cast<uint32_t>(r), nWide, nHigh);
            }
            m_vPrecinctCounts[r] = {static_cast<int32_t>(nWide), static_cast<int32_t>(nHigh)};
        }
        break;
    }
    return m_vPrecinctCounts;
}

// ---- Components --------------------------------------------------------------------------------

CError CTilePartHeader::SetUpComponents(CJPC& codeStream)
{
    // Rebuilds the components from the main header. Per-component COD and QCD are copied where the
    // main header lists them, and RGN and POC are copied whole. A tile COD or COC parsed later
    // overrides these copies.
    DeleteComponents();
    m_vRGN = codeStream.m_vRGN;
    const uint16_t nComponents = codeStream.m_SIZ.m_nCsiz;
    m_vComponents.assign(nComponents, nullptr);
    // A level of 255 is passed on as -1.
    const int32_t nLevel = m_nLevel == 255 ? -1 : m_nLevel;
    for (uint16_t i = 0; i < nComponents; ++i) {
        auto* pComponent = new CComponent(this, i, nLevel);
        if (i < codeStream.m_vComponentCOD.size())
            pComponent->m_CodingStyle = codeStream.m_vComponentCOD[i];
        if (i < codeStream.m_vComponentQCD.size())
            pComponent->m_Quantisation = codeStream.m_vComponentQCD[i];
        m_vComponents[i] = pComponent;
    }
    m_POC = codeStream.m_POC;
    m_bHasPOC = codeStream.m_POC.m_bValid ? 1 : 0;
    // The resolutions are built later, after the tile header's segments have had their say.
    m_bResolutionsPending = true;
    return CError();
}

void CTilePartHeader::ApplyCodingStyle(const CCOCMarker* pCOC)
{
    // A null COC means a tile COD, which applies to every component. A COC applies only to the
    // component it names. Either way the resolutions must be rebuilt.
    for (size_t i = 0; i < m_vComponents.size(); ++i) {
        if (m_vComponents[i] == nullptr)
            continue;
        if (pCOC == nullptr)
            m_vComponents[i]->m_CodingStyle = m_COD;
        else if (pCOC->m_nComponent == i)
            m_vComponents[i]->m_CodingStyle = *pCOC;
    }
    m_bResolutionsPending = true;
}

void CTilePartHeader::ApplyQuantisation(const CQCCMarker* pQCC)
{
    // Works like ApplyCodingStyle, but the resolutions are not marked for a rebuild.
    for (size_t i = 0; i < m_vComponents.size(); ++i) {
        if (m_vComponents[i] == nullptr)
            continue;
        if (pQCC == nullptr)
            m_vComponents[i]->m_Quantisation = m_QCD;
        else if (pQCC->m_nComponent == i)
            m_vComponents[i]->m_Quantisation = *pQCC;
    }
}

CError CTilePartHeader::CreateResolutions()
{
    // Components count as alike only when neither the tile nor the main header has a progression
    // order change.
    const bool bNoChanges = !m_POC.m_bValid && !m_pCodeStream->m_POC.m_bValid;
    m_bComponentsAlike = bNoChanges ? 1 : 0;
    for (size_t i = 0; i < m_vComponents.size(); ++i) {
        CComponent* pComponent = m_vComponents[i];
        if (pComponent == nullptr)
            continue;
        // The first pass compares each component with the one before: levels, layers, size and
        // origin. It sizes every resolution list to levels + 1 empty slots.
        if (i > 0 && m_bComponentsAlike && m_vComponents[i - 1] != nullptr) {
            const CComponent& previous = *m_vComponents[i - 1];
            if (pComponent->GetLevels() != previous.GetLevels() ||
                pComponent->m_CodingStyle.m_nLayers != previous.m_CodingStyle.m_nLayers ||
                pComponent->GetWidth() != previous.GetWidth() || pComponent->GetHeight() != previous.GetHeight() ||
                pComponent->m_nX0 != previous.m_nX0 || pComponent->m_nY0 != previous.m_nY0)
                m_bComponentsAlike = 0;
        }
        pComponent->m_vResolutions.resize(size_t{pComponent->GetLevels()} + 1, nullptr);
    }
    // The second pass builds resolutions 0 to nLevel, capped at the component's own count. With
    // m_nLevel 2 and 5 levels, it builds resolutions 0, 1 and 2. With m_nLevel 255, nLevel is -1,
    // so the count is 0 and nothing is built here.
    const int32_t nLevel = m_nLevel == 255 ? -1 : static_cast<int8_t>(m_nLevel);
    for (size_t i = 0; i < m_vComponents.size(); ++i) {
        CComponent* pComponent = m_vComponents[i];
        if (pComponent == nullptr)
            continue;
        const int32_t nCount = std::min<int32_t>(nLevel + 1, int32_t{pComponent->GetLevels()} + 1);
        for (int32_t r = 0; r < nCount; ++r) {
            // The return value is dropped. The check below reads the slot m_vResolutions[r] and
            // skips it while the slot is null.
            pComponent->GetResolution(static_cast<uint32_t>(r));
            if (i > 0 && m_bComponentsAlike && m_vComponents[i - 1] != nullptr) {
                const CResolution* pOwn = pComponent->m_vResolutions[r];
                const CResolution* pPrevious = m_vComponents[i - 1]->m_vResolutions[r];
                if (pOwn && pPrevious &&
                    (pOwn->m_nPrecinctWidth != pPrevious->m_nPrecinctWidth ||
                     pOwn->m_nPrecinctHeight != pPrevious->m_nPrecinctHeight))
                    m_bComponentsAlike = 0;
            }
        }
    }
    return CError();
}

CError CTilePartHeader::CheckComponentsAlike()
{
    // Runs the same test as CreateResolutions without building anything. It stops at the first
    // difference, and a pair with a missing component is skipped.
    m_bComponentsAlike = (!m_POC.m_bValid && !m_pCodeStream->m_POC.m_bValid) ? 1 : 0;
    for (size_t i = 1; i < m_vComponents.size() && m_bComponentsAlike; ++i) {
        const CComponent* pOwn = m_vComponents[i];
        const CComponent* pPrevious = m_vComponents[i - 1];
        if (pOwn == nullptr || pPrevious == nullptr)
            continue;
        if (pOwn->GetLevels() != pPrevious->GetLevels() ||
            pOwn->m_CodingStyle.m_nLayers != pPrevious->m_CodingStyle.m_nLayers ||
            pOwn->GetWidth() != pPrevious->GetWidth() || pOwn->GetHeight() != pPrevious->GetHeight() ||
            pOwn->m_nX0 != pPrevious->m_nX0 || pOwn->m_nY0 != pPrevious->m_nY0) {
            m_bComponentsAlike = 0;
            break;
        }
        const size_t nLevels = std::min(pOwn->m_vResolutions.size(), pPrevious->m_vResolutions.size());
        for (size_t r = 0; r < nLevels; ++r) {
            const CResolution* a = pOwn->m_vResolutions[r];
            const CResolution* b = pPrevious->m_vResolutions[r];
            if (a && b && (a->m_nPrecinctWidth != b->m_nPrecinctWidth || a->m_nPrecinctHeight != b->m_nPrecinctHeight)) {
                m_bComponentsAlike = 0;
                break;
            }
        }
    }
    return CError();
}

void CTilePartHeader::ResetCursor()
{
    // Returns the packet walk to its start, at the tile's top-left corner, and restarts the
    // running packet count.
    m_Cursor = SPacketCursor{};
    m_Cursor.m_nX0 = m_nX0;
    m_Cursor.m_nY0 = m_nY0;
    m_nRunningPacketCount = 0;
}

bool CTilePartHeader::TryStartParse()
{
    // Only the caller that moves the state from 0 to 1 may parse the tile.
    int32_t nIdle = 0;
    return m_nParseState.compare_exchange_strong(nIdle, 1, std::memory_order_acq_rel);
}

void CTilePartHeader::EndParse()
{
    // A parse that did not finish returns the state to 0, so that another caller can try again.
    if (!IsParsed())
        m_nParseState.store(0, std::memory_order_release);
}

bool CTilePartHeader::IsPacketCovered(uint32_t nPacket)
{
    // Only the first tile part answers, and only once it has been parsed.
    if (!IsParsed() || m_SOT.m_nTPsot != 0)
        return false;
    if (m_bAllTilePartsRead.load(std::memory_order_acquire) != 0)
        return true;
    // The last loaded tile part covers packets up to its own first number. With a PLT count it
    // covers more: first number 10 and count 5 cover packets below 15. A count of 0xFFFFFFFF means
    // the count is unknown.
    if (!m_TileParts.empty() && m_TileParts.back() != nullptr) {
        const CTilePartHeaderBase& last = *m_TileParts.back();
        if (last.m_nFirstPacketNr >= nPacket)
            return true;
        const uint32_t nCount = last.GetPLTPacketCount();
        if (nCount != 0xFFFFFFFFu && uint64_t{last.m_nFirstPacketNr} + nCount > nPacket)
            return true;
    }
    const uint32_t nOwn = GetPLTPacketCount();
    // This tile part's own PLT count n covers packets 0 to n - 1.
    return nOwn != 0xFFFFFFFFu && nOwn > nPacket;
}

CTilePartHeaderBase* CTilePartHeader::FindLoadedTilePart(uint8_t nTPsot)
{
    // Tile part 0 is this object itself, so it returns null. Tile part k is stored at index k - 1.
    if (nTPsot == 0 || size_t{nTPsot} > m_TileParts.size())
        return nullptr;
    return m_TileParts[nTPsot - 1u].get();
}

// ---- Parsing ---------------------------------------------------------------------------------

CError CTilePartHeader::Parse(CJPC& codeStream, CIOStream& stream, int32_t nKind, uint32_t nFirstTile,
                              uint32_t nLastTile, uint8_t nLevel)
{
    // The tile part mutex is held for the whole parse. On a failed SOT the state goes to 2 if the
    // components were built by an earlier tile part, and to 0 otherwise.
    CMutexLock lock(m_Mutex_TP);
    m_nParseState = 1;
    m_nLevel = nLevel;
    CError error = m_SOT.Parse(codeStream, stream);
    if (!error.Failed() && !m_SOT.m_bValid)
        error = detail::PlainError(QRX_ERROR_FILE_INVALID);
    // A tile index past the tile count is refused.
    if (!error.Failed() && m_SOT.m_nIsot >= codeStream.GetNumTiles())
        error = detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    if (error.Failed()) {
        m_SOT.m_bValid = false;
        m_nParseState = HasComponents() ? 2 : 0;
        return error;
    }

    // The tile part is skipped when the caller asks for a skip, when its kind does not match the
    // one asked for (first: TPsot 0; later: TPsot not 0), or when its tile lies outside
    // [nFirstTile, nLastTile].
    bool bSkip = nKind == TILE_PART_SKIP || (nKind == TILE_PART_FIRST && m_SOT.m_nTPsot != 0) ||
                 (nKind == TILE_PART_LATER && m_SOT.m_nTPsot == 0) || m_SOT.m_nIsot < nFirstTile ||
                 m_SOT.m_nIsot > nLastTile;
    // A first tile part met again after all the tile's parts were read is skipped, so the
    // components are not rebuilt.
    if (!bSkip && m_SOT.m_nTPsot == 0 && m_bAllTilePartsRead.load(std::memory_order_acquire) != 0) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::Parse: The SOT of the tile %ld has already read in",
                     int32_t{m_SOT.m_nIsot});
        bSkip = true;
    }
    if (bSkip) {
        // A skipped tile part is passed by seeking forward to its end, so that the stream stops at
        // the next marker.
        const uint64_t nEnd = GetEnd(stream);
        if (static_cast<uint64_t>(stream.Tell()) < nEnd && !stream.Seek(static_cast<int64_t>(nEnd), 0))
            error = detail::StreamError(stream);
        // A tile that holds no component has not been parsed, whatever the tile part skipped.
        const bool bHasContent = HasComponents();
        m_bParsed.store(bHasContent ? 1 : 0, std::memory_order_release);
        m_nParseState = bHasContent ? 2 : 0;
        return error;
    }

    (void)CalcTileRect();
    // The packet walk starts at the tile's top-left corner on the reference grid.
    m_Cursor.m_nX0 = m_nX0;
    m_Cursor.m_nY0 = m_nY0;
    m_nTile = m_SOT.m_nIsot;
    const bool bFirst = m_SOT.m_nTPsot == 0;
    // Only the first tile part builds the components. Later tile parts add to the ones it built.
    if (bFirst)
        (void)SetUpComponents(codeStream);
    uint32_t nLastCode = 0;
    error = ParseTilePartSegments(codeStream, stream, *this, bFirst, nLastCode);
    // A packet stream that reached EOC counts as complete, even when the segment parse reported an
    // error.
    const bool bStreamedEnd = stream.IsPacketStream() && nLastCode == MARKER_EOC;
    if (!error.Failed() || bStreamedEnd) {
        // The resolutions are built here if the header ended without an SOD having built them.
        if (m_bResolutionsPending) {
            (void)CreateResolutions();
            m_bResolutionsPending = false;
        }
        error = CError();
        m_bParsed.store(1, std::memory_order_release);
    }
    if (error.Failed())
        m_SOT.m_bValid = false;
    m_nParseState = 2;
    return error;
}

CError CTilePartHeader::ParseTilePartSegments(CJPC& codeStream, CIOStream& stream, CTilePartHeaderBase& tilePart,
                                              bool bFirstTilePart, uint32_t& nLastCode)
{
    // tilePart is either this object, for the first tile part, or a later tile part's own header.
    // Its data goes there, while POC, PPT and component state go to the tile.
    const uint64_t nEnd = tilePart.GetEnd(stream);
    CError error;
    while (!error.Failed() && static_cast<uint64_t>(stream.Tell()) < nEnd) {
        CMarker marker;
        error = marker.Parse(codeStream, stream);
        if (error.Failed())
            break;
        nLastCode = marker.m_nCode;
        switch (marker.m_nCode) {
        case MARKER_COD:
        case MARKER_COC:
        case MARKER_QCD:
        case MARKER_QCC:
        case MARKER_RGN:
            // These five segments may only stand in the first tile part's header. A later tile
            // part carrying one is refused.
            error = bFirstTilePart ? ParseFirstTilePartSegment(codeStream, stream, marker)
                                   : detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
            break;
        case MARKER_PLT: {
            CPLTMarker plt;
            error = detail::ParseSegmentBody(plt, marker, codeStream, stream);
            if (!error.Failed())
                tilePart.StorePLT(plt);
            break;
        }
        case MARKER_POC: {
            CPOCMarker poc;
            error = detail::ParseSegmentBody(poc, marker, codeStream, stream);
            if (!error.Failed()) {
                // A walk that finished the changes known so far goes on with the first new one, not
                // from the first change again.
                if (!bFirstTilePart && !IsHeaderWalkOpen())
                    m_nCurrentPOC = static_cast<uint16_t>(m_POC.m_vChanges.size());
                // The new changes are appended after the ones already known, so the progression
                // goes on in file order.
                m_POC.m_vChanges.insert(m_POC.m_vChanges.end(), poc.m_vChanges.begin(), poc.m_vChanges.end());
                m_POC.m_bHave = true;
                m_POC.m_bValid = true;
                m_bHasPOC = 1;
            }
            break;
        }
        case MARKER_PPT: {
            // PPT and a main-header PPM exclude each other, so a PPT is refused when the code
            // stream has a PPM.
            if (codeStream.m_bPPM) {
                error = detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
                break;
            }
            tilePart.m_bHasPPT = 1;
            CPPTMarker ppt;
            error = detail::ParseSegmentBody(ppt, marker, codeStream, stream);
            if (!error.Failed())
                tilePart.StorePPT(ppt);
            break;
        }
        case MARKER_COM: {
            CCOMMarker com;
            // The comment is read to move past it, and then discarded.
            error = detail::ParseSegmentBody(com, marker, codeStream, stream);
            break;
        }
        case MARKER_SOD:
            error = ParseSOD(codeStream, stream, marker, tilePart, bFirstTilePart);
            // SOD ends the header. ParseSOD leaves the stream at the end of the tile part.
            return error;
        default:
            // Any other marker inside a tile part header is an error.
            error = detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
            break;
        }
    }
    return error;
}

CError CTilePartHeader::ParseFirstTilePartSegment(CJPC& codeStream, CIOStream& stream, const CMarker& marker)
{
    CError error;
    switch (marker.m_nCode) {
    case MARKER_COD:
        // A second COD or QCD in the same header is refused by ParseSegmentOnce. A COC or QCC may
        // come once per component.
        error = detail::ParseSegmentOnce(m_COD, marker, codeStream, stream);
        if (!error.Failed())
            ApplyCodingStyle(nullptr);
        return error;
    case MARKER_COC: {
        CCOCMarker coc;
        error = detail::ParseSegmentBody(coc, marker, codeStream, stream);
        if (!error.Failed())
            ApplyCodingStyle(&coc);
        return error;
    }
    case MARKER_QCD:
        error = detail::ParseSegmentOnce(m_QCD, marker, codeStream, stream);
        if (!error.Failed())
            ApplyQuantisation(nullptr);
        return error;
    case MARKER_QCC: {
        CQCCMarker qcc;
        error = detail::ParseSegmentBody(qcc, marker, codeStream, stream);
        if (!error.Failed())
            ApplyQuantisation(&qcc);
        return error;
    }
    default: {
        // Only RGN reaches here. The list is first sized to the component count, so that an RGN
        // can be stored at its component's index.
        m_vRGN.resize(codeStream.m_SIZ.m_nCsiz);
        CRGNMarker rgn;
        error = detail::ParseSegmentBody(rgn, marker, codeStream, stream);
        if (!error.Failed())
            m_vRGN[rgn.m_nComponent] = rgn;
        return error;
    }
    }
}

CError CTilePartHeader::ParseSOD(CJPC& codeStream, CIOStream& stream, const CMarker& marker,
                                 CTilePartHeaderBase& tilePart, bool bFirstTilePart)
{
    // A tile part holds one SOD only.
    if (tilePart.m_SOD.m_bHave)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    // The first tile part builds the resolutions and restarts the packet walk before its data is
    // read.
    if (bFirstTilePart) {
        if (m_bResolutionsPending) {
            (void)CreateResolutions();
            m_bResolutionsPending = false;
        }
        (void)Restart(this);
        (void)ResetPacketCursor(this);
    }
    // With PLT lengths, the tile part's first packet number is fixed before its data is read.
    if (!tilePart.m_vPLT.empty())
        tilePart.SetFirstPacketNr(this);
    // A later tile part's packed headers are moved into the tile's list, in the order the tile
    // parts arrive.
    if (&tilePart != this) {
        for (const CPPTMarker& ppt : tilePart.m_vPPT) {
            if (ppt.m_bHave)
                m_vPPT.push_back(ppt);
        }
        tilePart.m_vPPT.clear();
    }
    // Packed headers give each tile part its lengths anew; only this tile part's own list goes (a
    // later tile part of a PPM stream once wiped the first one's lengths, and its precincts answered 47).
    if (tilePart.m_bHasPPT || codeStream.m_bPPM)
        tilePart.m_vPLT.clear();
    // The SOD keeps the marker's code and position, so that ParseData and GetEnd can find the
    // data.
    static_cast<CMarker&>(tilePart.m_SOD) = marker;
    (void)tilePart.m_SOD.ParseData(codeStream, stream, this, &tilePart);
    const uint64_t nEnd = tilePart.GetEnd(stream);
    // The seek is done even after ParseData, so that the next tile part always starts at the right
    // place.
    if (!stream.Seek(static_cast<int64_t>(nEnd), 0))
        return detail::StreamError(stream);
    // Lengths that ParseData worked out itself call for the first packet number to be set again.
    if (tilePart.m_bLengthsSynthesised && !tilePart.m_vPLT.empty())
        tilePart.SetFirstPacketNr(this);
    return CError();
}

CError CTilePartHeader::Parse(CJPC& codeStream, uint32_t nTile, const std::vector<uint64_t>& vOffsets)
{
    // With state 2 the tile is done. With state 1 another thread is parsing, so this one polls
    // every 10 ms and then checks again. With state 0 it tries to claim the parse under the mutex,
    // and loops if another thread won the claim.
    for (;;) {
        int32_t nState = m_nParseState.load(std::memory_order_acquire);
        if (nState == 2)
            return CError();
        if (nState == 1) {
            while (m_nParseState.load(std::memory_order_acquire) == 1)
                QRXSleep(10);
            continue;  // 2: the other run parsed the tile; 0: it failed and this call tries itself
        }
        if (vOffsets.empty()) {
            QRXLogNarrow(QRXLogCategoryCodec, 30000, "CTilePartHeader::Parse: there is not tile offset for the tile %d",
                         int32_t(nTile));
            return detail::PlainError(QRX_ERROR_UNKNOWN);
        }
        CMutexLock lock(m_Mutex_TP);
        int32_t nIdle = 0;
        if (!m_nParseState.compare_exchange_strong(nIdle, 1, std::memory_order_acq_rel))
            continue;
        CError error = ParseFromOffset(codeStream, nTile, vOffsets);
        // Any result short of 2 returns the state to 0, so that a later call can retry the tile.
        if (m_nParseState.load(std::memory_order_acquire) != 2)
            m_nParseState = 0;
        return error;
    }
}

CError CTilePartHeader::ParseFromOffset(CJPC& codeStream, uint32_t nTile, const std::vector<uint64_t>& vOffsets)
{
    // The tile is read through its own stream, positioned at the first offset recorded for the
    // tile.
    detail::CTileStream tileStream(codeStream);
    CIOStream* pStream = tileStream.Get();
    if (pStream == nullptr) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000, "CTilePartHeader::Parse: could not get a stream at the tile %d",
                     int32_t(nTile));
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    }
    if (!pStream->Seek(static_cast<int64_t>(vOffsets.front()), 0))
        return detail::StreamError(*pStream);
    CMarker marker;
    CError error = marker.Parse(codeStream, *pStream);
    if (error.Failed())
        return error;
    // A reserved marker at the offset marks the tile as done without building it.
    if (IsReservedMarker(marker.m_nCode)) {
        m_nParseState = 2;
        return CError();
    }
    // EOC returns success, but the state stays short of 2, so the caller resets it to 0.
    if (marker.m_nCode == MARKER_EOC)
        return CError();
    if (marker.m_nCode != MARKER_SOT) {
        QRXLogNarrow(QRXLogCategoryCodec, 30000,
                     "CTilePartHeader::Parse: Unable to parse tilepart header for tile %d.  Invalid Marker value %d",
                     int32_t(nTile), int32_t(marker.m_nCode));
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    }
    // The marker is handed to m_SOT, and the tile part parse reads the SOT body from there.
    static_cast<CMarker&>(m_SOT) = marker;
    // The range is this tile alone, and 255 asks for every level.
    error = Parse(codeStream, *pStream, TILE_PART_FIRST, nTile, nTile, 255);
    if (error.Failed())
        return error;
    // The first offset must lead to tile part 0.
    if (m_SOT.m_nTPsot != 0)
        return detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
    // The offset led to another tile's tile part, or to nothing that built the tile.
    if (m_SOT.m_nIsot != nTile || m_vComponents.empty()) {
        m_bParsed.store(0, std::memory_order_release);
        m_nParseState = 0;
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    m_nLastTilePartRead = 0;
    // With one offset the tile has one tile part, so every part is now read.
    if (vOffsets.size() == 1) {
        m_bAllTilePartsRead = 1;
        // A tile of one tile part is read whole here; nothing else walks its packed headers.
        ReadPackedHeaders(*pStream);
    }
    return CError();
}

// ---- Packet numbering ----------------------------------------------------------------------------

int32_t CTilePartHeader::CountPackets()
{
    // Sums, over components and resolutions, layers x precincts wide x precincts high. For 3
    // components with 4 layers and resolutions of 1x1 and 2x2 precincts, this is 3 x 4 x (1 + 4) =
    // 60. A sum past int32 gives -1.
    int64_t nSum = 0;
    for (CComponent* pComponent : m_vComponents) {
        if (pComponent == nullptr)
            continue;
        // Resolutions past the component's level count are not counted.
        const size_t nLevels = std::min(pComponent->m_vResolutions.size(), size_t{pComponent->GetLevels()} + 1);
        const int64_t nLayers = pComponent->m_CodingStyle.m_nLayers;
        for (size_t r = 0; r < nLevels; ++r) {
            uint32_t nWide = 0;
            uint32_t nHigh = 0;
            const CResolution* pResolution = pComponent->m_vResolutions[r];
            if (pResolution != nullptr) {
                nWide = pResolution->m_nPrecinctsWide;
                nHigh = pResolution->m_nPrecinctsHigh;
            } else {
                // A slot with no resolution yet gets its precinct count computed without building
                // it.
                pComponent->GetPrecinctCount(static_cast<uint32_t>(r), nWide, nHigh);
            }
            nSum += nLayers * nWide * nHigh;
        }
    }
    return nSum > INT32_MAX ? -1 : static_cast<int32_t>(nSum);
}

int32_t CTilePartHeader::GetNumPackets()
{
    // Before the tile is parsed, a cached count is used if there is one. Otherwise GetTile is
    // called on this tile's slot in order to have the tile parsed, and -1 is returned if it still
    // is not.
    if (!IsParsed()) {
        const int32_t nCached = m_nTilePacketCount.load(std::memory_order_relaxed);
        if (nCached != -1)
            return nCached;
        CTilePartHeader* pSelf = m_pCodeStream->GetTile(static_cast<int32_t>(m_nSlot), true, true);
        if (pSelf == nullptr)
            return nCached;
        // Only the parse is wanted, so the tile from GetTile is released straight away.
        pSelf->UnRef();
        if (!IsParsed())
            return -1;
    }
    int32_t nCount = m_nTilePacketCount.load(std::memory_order_relaxed);
    if (nCount == -1) {
        nCount = CountPackets();
        // A count of -1 is not cached, so the next call tries again.
        if (nCount != -1)
            m_nTilePacketCount.store(nCount, std::memory_order_relaxed);
    }
    return nCount;
}

int32_t CTilePartHeader::GetTileFirstPacketNr()
{
    const int32_t nCached = m_nTileFirstPacketNr.load(std::memory_order_relaxed);
    if (nCached != -1)
        return nCached;
    return ComputeTileFirstPacketNr();
}

int32_t CTilePartHeader::ComputeTileFirstPacketNr()
{
    // Walk back to the nearest tile whose number is known (or tile 0), then forward, so that the
    // depth of the chain never depends on the call stack.
    uint32_t nStart = m_nSlot;
    int32_t nFirst = 0;
    while (nStart > 0) {
        // The walk back stops at the nearest earlier tile whose first number is known, or reaches
        // tile 0 with a first number of 0.
        CTilePartHeader* pTile = m_pCodeStream->GetTile(static_cast<int32_t>(nStart - 1), false, true);
        const int32_t nKnown = pTile ? pTile->m_nTileFirstPacketNr.load(std::memory_order_relaxed) : -1;
        if (pTile != nullptr)
            pTile->UnRef();
        --nStart;
        if (nKnown != -1) {
            nFirst = nKnown;
            break;
        }
    }
    // The walk forward adds each tile's packet count. If tile 1 starts at 10 and holds 6 packets,
    // and tile 2 holds 8, tile 3 starts at 24. It gives up with -1 if a tile cannot be had or
    // counted.
    for (uint32_t t = nStart; t < m_nSlot; ++t) {
        CTilePartHeader* pTile = m_pCodeStream->GetTile(static_cast<int32_t>(t), true, true);
        if (pTile == nullptr)
            return -1;
        // Each tile passed gets its first number stored, so that later walks stop there.
        pTile->m_nTileFirstPacketNr.store(nFirst, std::memory_order_relaxed);
        const int32_t nPackets = pTile->GetNumPackets();
        pTile->UnRef();
        if (nPackets == -1)
            return -1;
        nFirst += nPackets;
    }
    m_nTileFirstPacketNr.store(nFirst, std::memory_order_relaxed);
    return nFirst;
}

// ---- The tile-row read pool --------------------------------------------------------------------

namespace {

// The one pool for the whole process, created and freed through the functions below.
std::atomic<CThreadPool*> g_pTileThreadPool{nullptr};

}  // namespace

void InitTileThreadPool()
{
    // Calling this again does nothing. When two threads race, the compare-exchange keeps one pool,
    // and the unique_ptr deletes the other.
    if (g_pTileThreadPool.load(std::memory_order_acquire) != nullptr)
        return;
    auto pPool = std::make_unique<CThreadPool>(4, false, false, false, false);
    CThreadPool* pExpected = nullptr;
    if (g_pTileThreadPool.compare_exchange_strong(pExpected, pPool.get(), std::memory_order_acq_rel))
        (void)pPool.release();
}

void FreeTileThreadPool()
{
    // The pointer is cleared before the delete, so a second call deletes null.
    delete g_pTileThreadPool.exchange(nullptr, std::memory_order_acq_rel);
}

CThreadPool* GetTileThreadPool()
{
    return g_pTileThreadPool.load(std::memory_order_acquire);
}

}  // namespace QRX::JPC

namespace QRX::JPC {

// ---- Packets and the tile's own state ------------------------------------------------------------

void CTilePartHeader::DropLaterTileParts()
{
    // The deleting mutex makes Ref_OtherTPAccess wait until the later tile parts are gone.
    CMutexLock lock(m_Mutex_TP);
    CMutexLock deleting(m_Mutex_TP_deleting);
    m_TileParts.clear();
    // Later tile parts appended their packed headers to the tile's list; only the first tile part's
    // own ones, which lie in its header, stay, so that a second reading does not add them twice.
    std::erase_if(m_vPPT, [this](const CPPTMarker& ppt) {
        // A packed header is kept only when its offset lies in [SOT offset, SOD data offset), the
        // first tile part's own header.
        return ppt.m_bHave && (ppt.m_nOffset < m_SOT.m_nOffset || ppt.m_nOffset >= m_SOD.m_nDataOffset);
    });
    // -1 means that no later tile part has been read.
    m_nLastTilePartRead = -1;
    m_bAllTilePartsRead = 0;
    // The packets of the dropped tile parts are numbered again when those are read again.
    m_nRunningPacketCount = 0;
    (void)SetFirstPacketNr(this);
}

bool CTilePartHeader::CreatePackets(bool bReset)
{
    // Does nothing until the tile is parsed, and then reports false.
    if (!IsParsed())
        return false;
    CMutexLock lock(m_Mutex_TP);
    for (CComponent* pComponent : m_vComponents) {
        if (pComponent != nullptr)
            (void)pComponent->CreatePackets();
    }
    // A reset restarts the packet walk and drops everything the later tile parts added, so they
    // are read anew. Only the first tile part does this.
    if (bReset && m_SOT.m_nTPsot == 0) {
        (void)ResetPacketCursor(this);
        DropLaterTileParts();
        DropPLTIndex();
    }
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::CreatePackets :: Done lock the file");
    return true;
}

uint64_t CTilePartHeader::GetMemorySize()
{
    // Gives 0 until the tile is parsed. It adds the object, its marker lists and the components,
    // while m_TileParts is not counted.
    if (!IsParsed())
        return 0;
    CMutexLock lock(m_Mutex_TP);
    uint64_t nSize = sizeof(CTilePartHeader) + m_vPLT.size() * sizeof(CPLTMarker) + m_vRGN.size() * sizeof(CRGNMarker) +
                     m_vPPT.size() * sizeof(CPPTMarker) + m_vPLTIndex.size() * sizeof(uint32_t);
    for (CComponent* pComponent : m_vComponents) {
        if (pComponent != nullptr)
            nSize += pComponent->GetMemorySize();
    }
    return nSize;
}

void CTilePartHeader::ResetState()
{
    CMutexLock lock(m_Mutex_TP);
    // Clears the cached packet numbers and the walk state. A parsed tile keeps state 2, so it is
    // not parsed again.
    m_nTileFirstPacketNr = -1;
    m_nTilePacketCount = -1;
    m_nLastTilePartRead = -1;
    m_bAllTilePartsRead = 0;
    m_nParseState = IsParsed() ? 2 : 0;
    m_nRunningPacketCount = 0;
    m_nInUsePacketNr = 0;
    m_nPacketNr = 0;
    m_bHeaderWalkOpen.store(0, std::memory_order_release);
    m_Cursor = SPacketCursor{};
    m_bComponentsAlike = 0;
    m_bResolutionsPending = false;
    m_bVisitPrecisely = 0;
    m_bStreamSeekable = 0;
    m_bReadHeadersNow = 0;
}

void CTilePartHeader::DeleteComponentsAndTileParts()
{
    CMutexLock lock(m_Mutex_TP);
    DeleteComponents();
    DropLaterTileParts();
    // This object is the first tile part and stays read: a scan that read it again would find no
    // components and take the tile for one never parsed.
    m_nLastTilePartRead = 0;
}

}  // namespace QRX::JPC
