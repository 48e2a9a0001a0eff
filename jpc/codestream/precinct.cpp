/*
 * Tracks which packet number belongs to each quality layer of one precinct, reads those packets'
 * headers and bodies into the code blocks of its sub-bands, and decodes the blocks either whole or
 * only under the lines a caller reads. Reading and decoding each follow a small NONE/BUSY/DONE
 * state machine behind spin locks, so concurrent callers wait or return early instead of repeating
 * work. Packet numbers come from per-layer stored entries or from a first/step rule. ReadLayers
 * turns them into packet objects through the tile, and ReadLayerBody hands each included code
 * block its layer bytes. A process-wide counter tracks precincts with no references, and memory
 * charges are booked for the precinct, its packet slots and its stored numbers. The multi-threaded
 * variant gives each sub-band's decode to the component's pool and, for line reads, decodes the
 * next code-block row in the background.
 */
#include "jpc/codestream/precinct.h"

#include <algorithm>
#include <new>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/scoped_holds.h"
#include "jpc/codestream/tile.h"
#include "jpc/codestream/tile_stream.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/config.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory_stream.h"
#include "runtime/packet_io_stream.h"
#include "runtime/system_utilities.h"

namespace QRX::JPC {

namespace {

// Counts precincts whose reference count is zero. Each constructor adds one, AddRef's step from
// zero subtracts one, UnRef's step to zero adds one, and the destructor subtracts one without
// taking the counter below zero.
std::atomic<int32_t> g_nUnreferencedPrecincts{0};
// Threshold in cells (width times height). A precinct at or below it is marked small; small
// precincts are decoded whole after a fresh read, and larger ones only block by block under the
// lines that are read.
std::atomic<uint32_t> g_nSmallPrecinctCells{CPrecinct::kSmallCells};
// The first job handed to the component pool is followed by one short pause, so that the workers
// are up before the submitter starts to wait.
std::atomic<bool> g_bFirstJobPause{true};
// Body-length mismatches are logged only this many times per process.
std::atomic<int32_t> g_nBodyMismatchLogs{10};

// An encoder may end a tile before the packets of its last layers (the tool then decodes the layers
// there are). Under resilient reading of a local file such a packet is absent rather than an error:
// every tile part is read and the packet's number lies past the last packet they hold, or no walk
// names it. A packet stream may still deliver it, so there the read fails and is tried again later.
bool IsPastTileData(CJPC& codeStream, CTilePartHeader& tile, uint32_t nPacket)
{
    // Only resilient decoding of a non-packet stream can conclude that a packet is absent. In
    // every other case this returns false, and the caller treats a packet without a place as an
    // error.
    CIOStream* pStream = codeStream.GetStream();
    if (!API::CConfig::GetResilientDecoding() || pStream == nullptr || pStream->IsPacketStream())
        return false;
    if (nPacket == 0xFFFFFFFF)
        return true;
    // The running packet count and the all-parts-read flag are read under the tile-part mutex, so
    // both come from the same moment of the tile-part reader.
    CMutexLock lock(tile.m_Mutex_TP);
    return tile.m_bAllTilePartsRead.load(std::memory_order_acquire) != 0 && nPacket >= tile.m_nRunningPacketCount;
}

// Compare-and-swap loop: it retries with the freshly loaded value until it either decrements a
// positive count or sees zero, so the counter never goes below zero.
void DecrementUnreferencedUnlessZero()
{
    int32_t nCount = g_nUnreferencedPrecincts.load(std::memory_order_acquire);
    while (nCount > 0 && !g_nUnreferencedPrecincts.compare_exchange_weak(nCount, nCount - 1, std::memory_order_acq_rel))
    {
    }
}

// Scoped hold on one of the precinct's spin read-write locks for the length of a block. The
// precinct uses it around state reads and writes and around packet-number writes; shared number
// reads use CSharedSpinHold instead.
class CStateLock : public SDK::CSpinRWLockImpl::CScopedLock {
public:
    explicit CStateLock(SDK::CSpinRWLockImpl& lock) : CScopedLock(&lock) {}
};

}  // namespace

namespace detail {

// Affects only precincts constructed afterwards; existing precincts keep the m_bSmall they
// computed in their constructor.
void SetSmallPrecinctCells(uint32_t nCells)
{
    g_nSmallPrecinctCells.store(nCells, std::memory_order_relaxed);
}

uint32_t GetSmallPrecinctCells()
{
    return g_nSmallPrecinctCells.load(std::memory_order_relaxed);
}

}  // namespace detail

bool HasUnreferencedPrecincts()
{
    return g_nUnreferencedPrecincts.load(std::memory_order_acquire) != 0;
}

int32_t GetUnreferencedPrecinctCount()
{
    return g_nUnreferencedPrecincts.load(std::memory_order_acquire);
}

// The bounds come from the resolution's precinct grid at this precinct's column and row. With no
// resolution they stay zero, which makes the precinct empty and small (zero cells), and
// CreateSubBands makes no sub-bands.
CPrecinct::CPrecinct(CResolution* pResolution, uint32_t nIndex)
    : m_pResolution(pResolution), m_nIndex(nIndex), m_ReceiveLock(std::make_unique<SDK::CSpinRWLockImpl>()),
      m_ReadStateLock(std::make_unique<SDK::CSpinRWLockImpl>()),
      m_DecodeStateLock(std::make_unique<SDK::CSpinRWLockImpl>()),
      m_PacketNrLock(std::make_unique<SDK::CSpinRWLockImpl>())
{
    // Every precinct starts unreferenced, and its base memory charge is refunded by the
    // destructor.
    g_nUnreferencedPrecincts.fetch_add(1, std::memory_order_acq_rel);
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
    const CComponent* pComponent = pResolution != nullptr ? pResolution->GetComponent() : nullptr;
    if (pComponent != nullptr)
        m_nLayers = pComponent->m_CodingStyle.m_nLayers;
    m_nX0 = m_nY0 = m_nX1 = m_nY1 = 0;
    if (pResolution != nullptr) {
        m_nX0 = pResolution->GetPrecinctX0(GetColumn());
        m_nX1 = pResolution->GetPrecinctX1(GetColumn());
        m_nY0 = pResolution->GetPrecinctY0(GetRow());
        m_nY1 = pResolution->GetPrecinctY1(GetRow());
    }
    m_bEmpty = !(m_nX0 < m_nX1 && m_nY0 < m_nY1);
    // Negative extents clamp to zero before the 64-bit product. For example, a 64 by 32 precinct
    // has 2048 cells and is small whenever the threshold is at least 2048.
    const uint32_t nCells = static_cast<uint32_t>(static_cast<uint64_t>(std::max<int64_t>(GetWidth(), 0)) *
                                                  static_cast<uint64_t>(std::max<int64_t>(GetHeight(), 0)));
    m_bSmall = nCells <= detail::GetSmallPrecinctCells();
    CreateSubBands();
}

// Any background decode is cancelled before the sub-bands are released, because its block list
// points into them. The refunds match what the constructor, SetPacketNr and SizePacketSlots
// charged.
CPrecinct::~CPrecinct()
{
    CancelDecodeAhead();
    QRX::detail::ChangeJP2Memory(-(kMemoryCharge + kPacketNrCharge * static_cast<int64_t>(m_PacketNrs.size())));
    for (auto& pSubBand : m_pSubBands)
        pSubBand.reset();
    DecrementUnreferencedUnlessZero();
    EraseStreamedStatus();
    QRX::detail::ChangeJP2Memory(-kPacketCharge * static_cast<int64_t>(m_Packets.size()));
    m_Packets.clear();
    m_Streams.clear();
}

bool CPrecinct::IsStreamed() const
{
    const CTilePartHeader* pTile = GetTile();
    const CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    CIOStream* pStream = pCodeStream != nullptr ? pCodeStream->GetStream() : nullptr;
    return pStream != nullptr && pStream->IsPacketStream();
}

// Acts only on a packet stream. Each numbered layer's packet number is offset by the tile's first
// packet number (a negative first number counts as 0) to form the stream's packet id, and that
// id's status is reset to unknown. For example, tile first 120 and layer number 3 give id 123.
void CPrecinct::EraseStreamedStatus()
{
    CTilePartHeader* pTile = GetTile();
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    CIOStream* pStream = pCodeStream != nullptr ? pCodeStream->GetStream() : nullptr;
    if (pStream == nullptr || !pStream->IsPacketStream())
        return;
    auto* pPackets = dynamic_cast<SDK::PacketIOStream*>(pStream);
    if (pPackets == nullptr)
        return;
    const uint32_t nFirst = static_cast<uint32_t>(std::max(pTile->GetTileFirstPacketNr(), 0));
    for (uint32_t nPacketNr : GetPacketNrs()) {
        if (nPacketNr != kNoPacketNr)
            pPackets->SetPacketStatus(CPacketId(nFirst + nPacketNr), SDK::PacketIOStream::kStatusUnknown);
    }
}

// Precincts are numbered row by row. With 4 precincts wide, index 9 is column 1, row 2. A zero
// width or a missing resolution puts every precinct at column 0, row 0.
uint32_t CPrecinct::GetColumn() const
{
    const uint32_t nWide = m_pResolution != nullptr ? m_pResolution->m_nPrecinctsWide : 0;
    return nWide == 0 ? 0 : m_nIndex % nWide;
}

uint32_t CPrecinct::GetRow() const
{
    const uint32_t nWide = m_pResolution != nullptr ? m_pResolution->m_nPrecinctsWide : 0;
    return nWide == 0 ? 0 : m_nIndex / nWide;
}

CTilePartHeader* CPrecinct::GetTile() const
{
    const CComponent* pComponent = m_pResolution != nullptr ? m_pResolution->GetComponent() : nullptr;
    return pComponent != nullptr ? pComponent->GetTile() : nullptr;
}

// Level 0 holds only the LL band. Higher levels run from HL to HH, and the band loops throughout
// this file iterate from GetFirstBand to GetLastBand.
uint32_t CPrecinct::GetFirstBand() const
{
    return m_pResolution != nullptr && m_pResolution->GetLevel() > 0 ? SUB_BAND_HL : SUB_BAND_LL;
}

uint32_t CPrecinct::GetLastBand() const
{
    return m_pResolution != nullptr && m_pResolution->GetLevel() > 0 ? SUB_BAND_HH : SUB_BAND_LL;
}

// Only missing sub-bands are made, so existing ones and their blocks survive a repeated call.
// After DeleteSubBands, the next ReadUndecoded recreates them here.
void CPrecinct::CreateSubBands()
{
    if (m_pResolution == nullptr)
        return;
    for (uint32_t nBand = GetFirstBand(); nBand <= GetLastBand(); ++nBand) {
        if (m_pSubBands[nBand] == nullptr)
            m_pSubBands[nBand] = std::make_unique<CSubBand>(this, *m_pResolution, m_nIndex, nBand);
    }
}

// Stores an explicit number for one layer. The list grows with unnumbered fillers, and memory is
// charged per new entry. For example, with two stored entries, setting layer 4 grows the list to
// five, leaving entries 2 and 3 unnumbered. Layers at or past m_nLayers are ignored.
void CPrecinct::SetPacketNr(uint32_t nLayer, uint32_t nPacketNr)
{
    CStateLock lock(*m_PacketNrLock);
    if (nLayer >= m_nLayers)
        return;
    if (nLayer >= m_PacketNrs.size()) {
        // Nothing to store for an unnumbered layer beyond the list: it reads as unnumbered already.
        if (nPacketNr == kNoPacketNr)
            return;
        const size_t nGrowth = nLayer + 1 - m_PacketNrs.size();
        m_PacketNrs.resize(nLayer + 1, kNoPacketNr);
        QRX::detail::ChangeJP2Memory(kPacketNrCharge * static_cast<int64_t>(nGrowth));
    }
    m_PacketNrs[nLayer] = nPacketNr;
}

// Once set, the rule answers for every layer that has no stored number; nothing in this file
// clears it.
void CPrecinct::SetPacketNrRule(int64_t nFirst, int64_t nStep)
{
    CStateLock lock(*m_PacketNrLock);
    m_bNumberRule = true;
    m_nRuleFirst = nFirst;
    m_nRuleStep = nStep;
}

// The caller must hold m_PacketNrLock. A stored entry wins over the rule, and the rule gives first
// + layer × step. For example, first 10 and step 6 make layer 2 packet 22.
uint32_t CPrecinct::PacketNrUnlocked(uint32_t nLayer) const
{
    if (nLayer >= m_nLayers)
        return kNoPacketNr;
    if (nLayer < m_PacketNrs.size() && m_PacketNrs[nLayer] != kNoPacketNr)
        return m_PacketNrs[nLayer];
    // Truncated to 32 bits as the calculator's stored numbers always were.
    return m_bNumberRule ? static_cast<uint32_t>(m_nRuleFirst + int64_t{nLayer} * m_nRuleStep) : kNoPacketNr;
}

uint32_t CPrecinct::GetPacketNr(uint32_t nLayer) const
{
    detail::CSharedSpinHold lock(*m_PacketNrLock);
    return PacketNrUnlocked(nLayer);
}

// Returns one entry per layer, with unnumbered layers as kNoPacketNr. All entries are read under a
// single shared hold, so the list is consistent.
std::vector<uint32_t> CPrecinct::GetPacketNrs() const
{
    detail::CSharedSpinHold lock(*m_PacketNrLock);
    std::vector<uint32_t> vNumbers(m_nLayers);
    for (uint32_t nLayer = 0; nLayer < m_nLayers; ++nLayer)
        vNumbers[nLayer] = PacketNrUnlocked(nLayer);
    return vNumbers;
}

// Linear search over all layers through the same lookup, so numbers derived from the rule match as
// well as stored ones.
bool CPrecinct::HasPacketNr(uint32_t nPacketNr) const
{
    detail::CSharedSpinHold lock(*m_PacketNrLock);
    for (uint32_t nLayer = 0; nLayer < m_nLayers; ++nLayer) {
        if (PacketNrUnlocked(nLayer) == nPacketNr)
            return true;
    }
    return false;
}

// Counts stored entries only, not rule-derived numbers; the memory accounting relies on this.
size_t CPrecinct::GetStoredPacketNrCount() const
{
    detail::CSharedSpinHold lock(*m_PacketNrLock);
    return m_PacketNrs.size();
}

// ---- References and states ----

void CPrecinct::AddRef()
{
    // Only the step from zero to one takes the precinct off the unreferenced count.
    if (m_nRefs.fetch_add(1, std::memory_order_acq_rel) == 0)
        g_nUnreferencedPrecincts.fetch_sub(1, std::memory_order_acq_rel);
}

// Returns the remaining count, and reaching zero puts the precinct back on the unreferenced count.
// Nothing here frees the precinct at zero.
int32_t CPrecinct::UnRef()
{
    const int32_t nNew = m_nRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (nNew == 0) {
        g_nUnreferencedPrecincts.fetch_add(1, std::memory_order_acq_rel);
    } else if (nNew < 0) {
        // A holder gave back more than it took: the count is restored and nothing else happens.
        m_nRefs.fetch_add(1, std::memory_order_acq_rel);
        CTilePartHeader* pTile = GetTile();
        CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
        CIOStream* pStream = pCodeStream != nullptr ? pCodeStream->GetStream() : nullptr;
        const CWideText empty;
        QRXLog(QRXLogCategoryCodec, 40000, u"Attempting to unref below zero: %ls. ",
               (pStream != nullptr ? pStream->GetName() : empty).c_str());
        return 0;
    }
    return nNew;
}

// True only while some but not all layers have been recorded and the tile's header walk is still
// open. For example, 2 of 5 layers recorded during an open walk.
bool CPrecinct::HoldsHeaderWalkState() const
{
    const uint32_t nRecorded = m_nRecordedLayers.load(std::memory_order_acquire);
    if (nRecorded == 0 || nRecorded >= m_nLayers)
        return false;
    const CTilePartHeader* pTile = GetTile();
    return pTile != nullptr && pTile->IsHeaderWalkOpen();
}

uint8_t CPrecinct::GetReadState()
{
    CStateLock lock(*m_ReadStateLock);
    return m_eReadState;
}

void CPrecinct::SetReadState(uint8_t nState)
{
    CStateLock lock(*m_ReadStateLock);
    m_eReadState = nState;
}

uint8_t CPrecinct::GetDecodeState()
{
    CStateLock lock(*m_DecodeStateLock);
    return m_eDecodeState;
}

// Refuses to move a finished decode back to busy, so a late starter cannot disturb a completed
// decode; every other transition is accepted.
bool CPrecinct::SetDecodeState(uint8_t nState)
{
    CStateLock lock(*m_DecodeStateLock);
    if (nState == DECODE_BUSY && m_eDecodeState == DECODE_DONE)
        return false;
    m_eDecodeState = nState;
    return true;
}

// ---- Contexts ----

CPrecinct::Context* CPrecinct::PrepareContext(uint64_t nKey, int32_t nLayers)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (pContext != nullptr)
        pContext->m_nLayers = nLayers;
    return pContext;
}

// Returns -1 when no context is available for the key.
int32_t CPrecinct::GetContextLayers(uint64_t nKey)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    return pContext != nullptr ? pContext->m_nLayers : -1;
}

std::unique_ptr<SDK::CNode2D::Context> CPrecinct::NewContext()
{
    return std::make_unique<Context>();
}

// Removes the key's context here and in each sub-band. Every sub-band is visited even after one
// fails, because the call comes before the &&; the result is true only if all succeeded.
bool CPrecinct::UnLink(uint64_t nKey, uint16_t nCount)
{
    m_Contexts.Remove(nKey);
    bool bResult = true;
    for (auto& pSubBand : m_pSubBands) {
        if (pSubBand != nullptr)
            bResult = pSubBand->UnLink(nKey, nCount) && bResult;
    }
    return bResult;
}

// Background decoding is cancelled first because its block list points into these sub-bands.
bool CPrecinct::DeleteSubBands()
{
    CancelDecodeAhead();
    for (auto& pSubBand : m_pSubBands)
        pSubBand.reset();
    return true;
}

// ---- Decoding ahead ----

struct CPrecinct::SDecodeAhead {
    detail::CSharedCodeBlocks blocks;
    std::array<uint64_t, 4> marks{};
};

// Detaches the pending background decode under the mutex; the caller finishes or cancels it
// outside the lock.
std::unique_ptr<CPrecinct::SDecodeAhead> CPrecinct::TakeDecodeAhead()
{
    std::lock_guard<std::mutex> lock(m_DecodeAheadMutex);
    return std::move(m_pDecodeAhead);
}

// A replaced decode is finished rather than cancelled, outside the mutex. Its marks are not passed
// to NoteDecoded.
void CPrecinct::SetDecodeAhead(std::unique_ptr<SDecodeAhead> pAhead)
{
    std::unique_ptr<SDecodeAhead> pOld;
    {
        std::lock_guard<std::mutex> lock(m_DecodeAheadMutex);
        pOld = std::move(m_pDecodeAhead);
        m_pDecodeAhead = std::move(pAhead);
    }
    if (pOld != nullptr)
        pOld->blocks.Finish();
}

void CPrecinct::CancelDecodeAhead()
{
    std::unique_ptr<SDecodeAhead> pAhead = TakeDecodeAhead();
    if (pAhead != nullptr)
        pAhead->blocks.Cancel();
}

// ---- Reading ----

bool CPrecinct::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nBand)
{
    auto* pContext = static_cast<Context*>(GetContext(nKey, true));
    if (pContext == nullptr || pDestination == nullptr || nBand > SUB_BAND_HH)
        return false;
    CTilePartHeader* pTile = GetTile();
    CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    CIOStream* pStream = pCodeStream != nullptr ? pCodeStream->GetStream() : nullptr;
    const bool bStreamed = pStream != nullptr && pStream->IsPacketStream();
    if (bStreamed)
        m_ReceiveLock->LockShared();
    // A line read decodes only the code blocks under its line, whatever the precinct's size, so that a
    // window costs the blocks it shows (and the synthesis margin its lines carry), not whole precincts.
    bool bNewlyRead = false;
    bool bResult = ReadUndecoded(pContext, true, bNewlyRead);
    if (bResult) {
        (void)PreRead(pContext, pDestination->GetCellType(), pDestination);
        CSubBand* pSubBand = m_pSubBands[nBand].get();
        // The destination is cut to the sub-band's rectangle, and a buffer is attached over the
        // destination's own cells at that corner with its stride. An inverted overlap (x0 > x1 or
        // y0 > y1) or a missing sub-band fails the read.
        SDK::CRect2D window;
        if (pSubBand != nullptr)
            pDestination->Intersect(window, *pSubBand);
        SDK::CBuffer2D part;
        bResult = pSubBand != nullptr && window.m_nX0 <= window.m_nX1 && window.m_nY0 <= window.m_nY1 &&
                  part.Attach(window.m_nX0, window.m_nY0, window.m_nX1, window.m_nY1, pDestination->GetCellType(),
                              pDestination->GetData() != nullptr ? pDestination->CellAt(window.m_nX0, window.m_nY0)
                                                                 : nullptr,
                              pDestination->GetHeapId(), pDestination->GetStride());
        if (bResult)
            bResult = pSubBand->Read(nKey, &part, 0);
        // On failure the precinct takes over the sub-band's error state, so the caller can inspect
        // it on the precinct.
        if (!bResult && pSubBand != nullptr)
            static_cast<CError&>(*this) = static_cast<const CError&>(*pSubBand);
    }
    if (bStreamed)
        m_ReceiveLock->Unlock();
    return bResult;
}

// Whole read: after a fresh parse, a small precinct is decoded at once. Large precincts, and
// precincts read earlier, are left for line reads or a later Decode.
bool CPrecinct::Read(Context* pContext, bool bParse, SDK::CellType eCellType)
{
    bool bNewlyRead = false;
    if (!ReadUndecoded(pContext, bParse, bNewlyRead))
        return false;
    return bNewlyRead && m_bSmall ? Decode(pContext, eCellType) : true;
}

bool CPrecinct::ReadUndecoded(Context* pContext, bool bParse, bool& bNewlyRead)
{
    bNewlyRead = false;
    if (pContext == nullptr)
        return false;
    m_ReadStateLock->LockExclusive();
    // BUSY means another thread is reading, so this one polls every 10 ms. It gives up if that
    // read fell back to NONE and continues once it reads DONE.
    while (m_eReadState == READ_BUSY) {
        const CTilePartHeader* pTile = GetTile();
        QRXLog(QRXLogCategoryCodec, 10000,
               u"CPrecinct::Read:: Still creating subbands for the tile %d, component %d, resolution %d, precinct %d",
               pTile != nullptr ? int32_t{pTile->GetTileIndex()} : -1,
               m_pResolution != nullptr ? int32_t{m_pResolution->GetComponent()->GetComponentIndex()} : -1,
               m_pResolution != nullptr ? int32_t{m_pResolution->GetLevel()} : -1, static_cast<int32_t>(m_nIndex));
        m_ReadStateLock->Unlock();
        QRXSleep(10);
        m_ReadStateLock->LockExclusive();
        if (m_eReadState == READ_NONE) {
            m_ReadStateLock->Unlock();
            return false;
        }
    }
    // For example, a context wanting 3 layers after a read of 5 returns here at once, while one
    // wanting 6 goes on to read again.
    if (m_eReadState == READ_DONE && m_nLayersRead >= static_cast<uint32_t>(pContext->m_nLayers)) {
        m_ReadStateLock->Unlock();
        return true;
    }
    // This thread claims the read. It ends as DONE, or as NONE if parsing fails; bNewlyRead is set
    // only when packets were actually parsed.
    m_eReadState = READ_BUSY;
    m_ReadStateLock->Unlock();
    // More layers come into the blocks: nothing may decode them meanwhile.
    CancelDecodeAhead();
    {
        CStateLock lock(*m_DecodeStateLock);
        m_eDecodeState = DECODE_NONE;
    }
    CreateSubBands();
    // Without parsing, the sub-bands exist and the state reads DONE, but no packets have been
    // read.
    if (!bParse) {
        SetReadState(READ_DONE);
        return true;
    }
    if (!ReadPackets(pContext)) {
        SetReadState(READ_NONE);
        return false;
    }
    SetReadState(READ_DONE);
    bNewlyRead = true;
    return true;
}

// A whole decode covers every rectangle. Otherwise, only once all headers and bodies are parsed
// can the sub-bands' decode-ahead marks show whether the blocks under rect are decoded.
bool CPrecinct::IsDecodedUnder(int32_t nLayers, const SDK::CRect2D& rect)
{
    if (GetDecodeState() == DECODE_DONE)
        return true;
    if (m_bHeaderReadDone.load(std::memory_order_acquire) != HeaderReadDoneStatusHeadersAndBodiesParsed)
        return false;
    // The bands of a level share their coordinates closely enough: the rows and columns of one band's
    // line are those the level's other bands are read at for the same rows of the level.
    for (uint32_t nBand = GetFirstBand(); nBand <= GetLastBand(); ++nBand) {
        if (m_pSubBands[nBand] != nullptr && !m_pSubBands[nBand]->IsDecodedAhead(nLayers, rect))
            return false;
    }
    return true;
}

// Collects, across the bands, the code blocks under rect that still need decoding for nLayers, and
// for each band the mark to record once they are decoded.
void CPrecinct::FindBlocksMeeting(int32_t nLayers, const SDK::CRect2D& rect, std::vector<CCodeBlock*>& blocks,
                                  std::array<uint64_t, 4>& marks)
{
    for (uint32_t nBand = GetFirstBand(); nBand <= GetLastBand(); ++nBand) {
        if (m_pSubBands[nBand] != nullptr)
            marks[nBand] = m_pSubBands[nBand]->FindBlocksToDecodeAhead(nLayers, rect, blocks);
    }
}

void CPrecinct::NoteDecoded(const std::array<uint64_t, 4>& marks)
{
    for (uint32_t nBand = GetFirstBand(); nBand <= GetLastBand(); ++nBand) {
        if (m_pSubBands[nBand] != nullptr)
            m_pSubBands[nBand]->NoteDecodedAhead(marks[nBand]);
    }
}

bool CPrecinct::LacksBlocksUnder(const Context* pContext, const SDK::CBuffer2D* pDestination)
{
    return pContext != nullptr && pDestination != nullptr &&
           m_bHeaderReadDone.load(std::memory_order_acquire) == HeaderReadDoneStatusHeadersAndBodiesParsed &&
           !IsDecodedUnder(pContext->m_nLayers, *pDestination);
}

// Decodes the blocks found in all bands together. The marks are noted only after success, so after
// a failed decode the same blocks are found again next time.
bool CPrecinct::DecodeBlocksUnder(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect)
{
    std::array<uint64_t, 4> marks{};
    std::vector<CCodeBlock*> blocks;
    try {
        FindBlocksMeeting(nLayers, rect, blocks, marks);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Anything left here (no memory for the list) the line read decodes block by block.
    if (!blocks.empty() && !detail::DecodeCodeBlocksShared(blocks, nLayers, eCellType))
        return false;
    NoteDecoded(marks);
    return true;
}

// Decodes under the destination only when blocks there are undecoded. Its result is ignored, and
// the line read goes on regardless.
bool CPrecinct::PreRead(Context* pContext, SDK::CellType eCellType, SDK::CBuffer2D* pDestination)
{
    if (LacksBlocksUnder(pContext, pDestination))
        (void)DecodeBlocksUnder(pContext->m_nLayers, eCellType, *pDestination);
    return true;
}

// Decodes every sub-band's blocks for the context's layers (-1 without a context). If the state is
// already DONE it returns at once; unlike the multi-threaded variant, it does not wait while
// another thread is BUSY.
bool CPrecinct::Decode(Context* pContext, SDK::CellType eCellType)
{
    {
        CStateLock lock(*m_DecodeStateLock);
        if (m_eDecodeState == DECODE_DONE)
            return true;
        m_eDecodeState = DECODE_BUSY;
    }
    const int32_t nLayers = pContext != nullptr ? pContext->m_nLayers : -1;
    for (auto& pSubBand : m_pSubBands) {
        if (pSubBand != nullptr)
            pSubBand->DecodeCodeBlocks(nLayers, eCellType);
    }
    CStateLock lock(*m_DecodeStateLock);
    m_eDecodeState = DECODE_DONE;
    return true;
}

// Sizes the slot list to one slot per layer and charges or refunds memory for the difference. For
// example, 3 slots and 5 layers charge 2 slots.
void CPrecinct::SizePacketSlots()
{
    QRX::detail::ChangeJP2Memory(kPacketCharge *
                                 (static_cast<int64_t>(m_nLayers) - static_cast<int64_t>(m_Packets.size())));
    m_Packets.resize(m_nLayers);
}

// Expects the precinct to belong to a tile and a resolution. The layer is narrowed to 16 bits.
CProgression CPrecinct::PositionOfLayer(uint32_t nLayer) const
{
    CProgression position;
    position.m_nTile = GetTile()->GetTileIndex();
    position.m_nLayer = static_cast<uint16_t>(nLayer);
    position.m_nComponent = m_pResolution->GetComponent()->GetComponentIndex();
    position.m_nResolution = m_pResolution->GetLevel();
    position.m_nPrecinctX = GetColumn();
    position.m_nPrecinctY = GetRow();
    position.m_nPacketNr = GetPacketNr(nLayer);
    return position;
}

// Parses the layer's packet header, first seeking to the packet's offset when bSeek is set. A
// failed seek drops the packet object so a later ReadLayers looks it up again. The refund and
// recharge keep the total charge at one slot.
CError CPrecinct::ReadLayerPacket(CIOStream& stream, uint32_t nLayer, bool bSeek)
{
    CTilePartHeader* pTile = GetTile();
    CPacket* pPacket = m_Packets[nLayer].get();
    if (bSeek && !stream.Seek(static_cast<int64_t>(pPacket->m_nOffset), 0)) {
        QRX::detail::ChangeJP2Memory(-kPacketCharge);
        m_Packets[nLayer].reset();
        QRX::detail::ChangeJP2Memory(kPacketCharge);
        return detail::PlainError(QRX_ERROR_FILE_OUT_OF_BOUNDS);
    }
    return pPacket->ParseHeader(*pTile->GetCodeStream(), stream, PositionOfLayer(nLayer), true, nullptr);
}

// With packed headers, the header is read through a stream over the packed header ranges,
// positioned by file offset. The body is then read from the main stream at its own offset.
CError CPrecinct::ReadPackedLayerPacket(CIOStream& stream, uint32_t nLayer)
{
    CTilePartHeader* pTile = GetTile();
    CJPC& codeStream = *pTile->GetCodeStream();
    CPacket* pPacket = m_Packets[nLayer].get();
    detail::CPackedHeaderStream headers(stream, detail::PackedHeaderRangesAt(codeStream, *pTile, pPacket->m_nOffset));
    if (!headers.SeekToFileOffset(pPacket->m_nOffset))
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    // The header read finds the body's length; the body stays where the packet was placed.
    const uint64_t nBodyOffset = pPacket->m_nDataOffset;
    CError error = pPacket->ParseHeader(codeStream, headers, PositionOfLayer(nLayer), false, nullptr);
    pPacket->m_nDataOffset = nBodyOffset;
    return error.Failed() ? error : ReadLayerBody(stream, nLayer, true);
}

// State 1 means another thread is parsing, so this waits 1 ms at a time until it changes. The read
// then covers layers from the previous read count up to min(wanted, m_nLayers). For example, 2
// layers read before and 4 wanted reads layers 2 and 3.
bool CPrecinct::ReadPackets(Context* pContext)
{
    int32_t nState = m_bHeaderReadDone.load(std::memory_order_acquire);
    while (nState == 1) {
        QRXSleep(1);
        nState = m_bHeaderReadDone.load(std::memory_order_acquire);
    }
    const uint32_t nPrevious = m_nLayersRead;
    const int32_t nWanted = pContext != nullptr ? pContext->m_nLayers : -1;
    m_nLayersRead = static_cast<uint32_t>(nWanted);
    // A negative wanted count (no context) becomes a very large unsigned number here and is capped
    // at m_nLayers.
    const uint32_t nCount = std::min<uint32_t>(static_cast<uint32_t>(nWanted), m_nLayers);
    if (nCount == 0)
        return true;
    if (IsStreamed()) {
        // Received packets were parsed as they arrived (ReceivedBlock); the stream holds no packet at a
        // file position to read again, and a layer still missing simply has not arrived yet. The decode
        // takes the context's layers of what is there.
        m_bHeaderReadDone.store(HeaderReadDoneStatusHeadersAndBodiesParsed, std::memory_order_release);
        return true;
    }
    CTilePartHeader* pTile = GetTile();
    if (pTile == nullptr || pTile->GetCodeStream() == nullptr) {
        m_ParseError = detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
        return false;
    }
    // Marks parsing in progress (1) for concurrent ReadPackets callers. Headers-and-bodies-parsed
    // is stored afterwards whether or not the read failed, and the outcome is kept in
    // m_ParseError.
    m_bHeaderReadDone.store(1, std::memory_order_release);
    m_ParseError = ReadLayers(nPrevious, nCount);
    m_bHeaderReadDone.store(HeaderReadDoneStatusHeadersAndBodiesParsed, std::memory_order_release);
    return !m_ParseError.Failed();
}

// The tile is locked for the whole read only when the code stream has more than one tile. If any
// requested layer lacks a number, the tile's remaining tile parts are read first. The tile's
// in-use packet number is raised for the duration of the read.
CError CPrecinct::ReadLayers(uint32_t nFirst, uint32_t nCount)
{
    CTilePartHeader* pTile = GetTile();
    CJPC& codeStream = *pTile->GetCodeStream();
    QRXLog(QRXLogCategoryCodec, 10000, u"CPrecinct::ReadPackets:: the tile %d, component %d, resolution %d, precinct %d",
           int32_t{pTile->GetTileIndex()}, int32_t{m_pResolution->GetComponent()->GetComponentIndex()},
           int32_t{m_pResolution->GetLevel()}, static_cast<int32_t>(m_nIndex));
    // Publishes layer 0's number, which CalcFirstPacketNr checks.
    m_nFirstPacketNr.store(GetPacketNr(0), std::memory_order_release);
    const bool bLockTile = int64_t{codeStream.GetNumXTiles()} * codeStream.GetNumYTiles() > 1;
    if (bLockTile)
        pTile->Lock();
    bool bUnnumbered = false;
    // The scan stops at the first unnumbered layer.
    for (uint32_t nLayer = nFirst; nLayer < nCount && !bUnnumbered; ++nLayer)
        bUnnumbered = GetPacketNr(nLayer) == kNoPacketNr;
    if (bUnnumbered)
        (void)pTile->ReadRemainingTileParts();
    const uint32_t nLastNr = GetPacketNr(nCount - 1);
    uint32_t nInUse = pTile->m_nInUsePacketNr.load(std::memory_order_acquire);
    // CAS loop that only ever raises the tile's in-use number. For example, in-use 40 and last 55
    // sets 55, while in-use 60 leaves it unchanged.
    while (nLastNr != kNoPacketNr && nLastNr > nInUse &&
           !pTile->m_nInUsePacketNr.compare_exchange_weak(nInUse, nLastNr, std::memory_order_acq_rel))
    {
    }
    SizePacketSlots();
    // Packed headers means PPM in the main header or any PPT in this tile.
    const bool bPacked = codeStream.m_bPPM || !pTile->m_vPPT.empty();
    // The hints are passed by reference from one lookup to the next. The PLT hint is reset to 0
    // whenever a layer skips the lookup.
    int16_t nTilePartHint = -1;
    uint32_t nPLTHint = 0;
    CError error;
    for (uint32_t nLayer = nFirst; nLayer < nCount && !error.Failed(); ++nLayer) {
        const uint32_t nPacketNr = GetPacketNr(nLayer);
        QRXLog(QRXLogCategoryCodec, 10000, u"CPrecinct::ReadPackets:: precinct # %d, packet # %d at l = %d",
               static_cast<int32_t>(m_nIndex), static_cast<int32_t>(nPacketNr), static_cast<int32_t>(nLayer));
        // A slot that already holds a packet keeps it, and an unnumbered layer gets no lookup.
        if (m_Packets[nLayer] == nullptr && nPacketNr != kNoPacketNr)
            m_Packets[nLayer].reset(
                pTile->GetSequentialPacketHeader(nPacketNr, nTilePartHint, nPLTHint, false, nLastNr));
        else
            nPLTHint = 0;
        // For a packet that no tile part holds the lookup gives none, or one without a place (the
        // number alone); past the tile's data, either means that the layer is not in the file.
        const bool bPlaced = m_Packets[nLayer] != nullptr && m_Packets[nLayer]->m_bPlaced;
        // Break rather than error: the remaining layers count as absent, and the read succeeds
        // with what it has.
        if (!bPlaced && IsPastTileData(codeStream, *pTile, nPacketNr))
            break;
        detail::CTileStream tileStream(codeStream);
        CIOStream* pStream = tileStream.Get();
        // A missing tile stream is a read/write error. A packet with no place inside the tile's
        // data is an invalid parameter.
        if (pStream == nullptr)
            error = detail::PlainError(QRX_ERROR_FILE_READ_WRITE);
        else if (!bPlaced)
            error = detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
        else if (nLayer < m_nHeaderLayers.load(std::memory_order_acquire))
            error = ReadLayerBody(*pStream, nLayer, bPacked);
        else if (bPacked)
            // A precinct made again after a purge reads the headers that the tile's walk read before.
            error = ReadPackedLayerPacket(*pStream, nLayer);
        else
            error = ReadLayerPacket(*pStream, nLayer, true);
    }
    // Puts the tile's in-use number back only if it still equals this read's last number, so a
    // higher value set meanwhile survives.
    uint32_t nExpected = nLastNr;
    (void)pTile->m_nInUsePacketNr.compare_exchange_strong(nExpected, nInUse, std::memory_order_acq_rel);
    if (bLockTile)
        pTile->Unlock();
    return error;
}

// Reads the body of each layer that has a packet object and stops at the first failure. Slots past
// 65535 are not visited, because the layer is used as 16 bits.
CError CPrecinct::ParseBodies(CIOStream& stream)
{
    const CTilePartHeader* pTile = GetTile();
    const CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    const bool bPacked = pCodeStream != nullptr && (pCodeStream->m_bPPM || !pTile->m_vPPT.empty());
    for (size_t nSlot = 0; nSlot < m_Packets.size() && nSlot <= 0xFFFF; ++nSlot) {
        if (m_Packets[nSlot] == nullptr)
            continue;
        CError error = ReadLayerBody(stream, static_cast<uint32_t>(nSlot), bPacked);
        if (error.Failed())
            return error;
    }
    return CError();
}

// Raises m_nHeaderLayers to nLayer + 1 when it is lower and never lowers it. For example, notes
// for layers 3 and then 1 leave it at 4.
void CPrecinct::NoteHeaderParsed(uint16_t nLayer)
{
    uint32_t nLayers = m_nHeaderLayers.load(std::memory_order_acquire);
    while (nLayers < uint32_t{nLayer} + 1 &&
           !m_nHeaderLayers.compare_exchange_weak(nLayers, uint32_t{nLayer} + 1, std::memory_order_acq_rel))
    {
    }
}

// Seeks to the body and clears the bit reader. In packed mode, the byte count that ReadBodySOP
// reports is counted as consumed. Each code block included by this layer (first layer at or before
// it) then reads its bytes, in band order and then block order.
CError CPrecinct::ReadLayerBody(CIOStream& stream, uint32_t nLayer, bool bPacked)
{
    CTilePartHeader* pTile = GetTile();
    CPacket* pPacket = m_Packets[nLayer].get();
    if (!stream.Seek(static_cast<int64_t>(pPacket->m_nDataOffset), 0))
        return detail::StreamError(stream);
    (void)stream.ResetBits();
    int64_t nConsumed = 0;
    if (bPacked) {
        uint32_t nSOP = 0;
        (void)CPacket::ReadBodySOP(*pTile->GetCodeStream(), stream, nSOP);
        nConsumed = nSOP;
    }
    const auto nLayer16 = static_cast<uint16_t>(nLayer);
    for (uint32_t nBand = GetFirstBand(); nBand <= GetLastBand(); ++nBand) {
        CSubBand* pSubBand = m_pSubBands[nBand].get();
        for (uint32_t n = 0; pSubBand != nullptr && n < pSubBand->GetCodeBlockCount(); ++n) {
            // Blocks that were never made were never included.
            CCodeBlock* pBlock = pSubBand->FindCodeBlock(n);
            if (pBlock == nullptr || pBlock->m_nFirstLayer > nLayer)
                continue;
            CError error;
            const int64_t nRead = pBlock->ReadLayerData(stream, nLayer16, &error);
            if (nRead < 0)
                return error.Failed() ? error : detail::StreamError(stream);
            nConsumed += nRead;
        }
    }
    // Only the body bytes are compared: a packet placed from PLT lengths knows them; otherwise 0.
    const uint64_t nExpected = pPacket->m_nDataLength;
    // A mismatch is only logged and the read still succeeds. The counter drops on every mismatch,
    // so only the first ten are logged.
    if (nExpected != 0 && static_cast<int64_t>(nExpected) != nConsumed &&
        g_nBodyMismatchLogs.fetch_sub(1, std::memory_order_relaxed) > 0)
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CPrecinct::ParseBodies::Reading data length %d != required data length %d at "
               u"CPrecinct::ParseBodies, Prectinct # = %d, Resolution #  = %d, Component # = %d, Packet # %d,   "
               u"tile # = %d",
               static_cast<int32_t>(nExpected), static_cast<int32_t>(nConsumed), static_cast<int32_t>(m_nIndex),
               int32_t{m_pResolution->GetLevel()}, int32_t{m_pResolution->GetComponent()->GetComponentIndex()},
               static_cast<int32_t>(pPacket->m_nPacketNr), int32_t{pTile->GetTileIndex()});
    return CError();
}

// Makes each numbered layer's packet object from the tile, keeping a slot whose packet already
// carries that layer's number; an unnumbered layer's slot is emptied. The result reflects the
// earlier parse error, not these lookups.
bool CPrecinct::CreatePackets()
{
    if (m_nLayers == 0)
        return true;
    SizePacketSlots();
    CTilePartHeader* pTile = GetTile();
    if (pTile == nullptr)
        return !m_ParseError.Failed();
    pTile->Lock();
    int16_t nTilePartHint = 0;
    uint32_t nPLTHint = 0;
    const std::vector<uint32_t> vNumbers = GetPacketNrs();
    // m_nLayers is nonzero here, so the list has a last element.
    const uint32_t nLastNr = vNumbers.back();
    for (size_t nLayer = 0; nLayer < vNumbers.size(); ++nLayer) {
        const uint32_t nPacketNr = vNumbers[nLayer];
        if (m_Packets[nLayer] != nullptr && m_Packets[nLayer]->m_nPacketNr == nPacketNr) {
            nPLTHint = 0;
            continue;
        }
        m_Packets[nLayer].reset(nPacketNr == kNoPacketNr ? nullptr
                                                        : pTile->GetSequentialPacketHeader(nPacketNr, nTilePartHint,
                                                                                           nPLTHint, false, nLastNr));
    }
    pTile->Unlock();
    return !m_ParseError.Failed();
}

// Releases the blocks' data and sets the read state to NONE, so the next ReadUndecoded does not
// return early as already read.
void CPrecinct::FreeCodeBlockBuffers()
{
    CancelDecodeAhead();
    for (auto& pSubBand : m_pSubBands) {
        if (pSubBand != nullptr)
            pSubBand->FreeCodeBlockBuffers();
    }
    SetReadState(READ_NONE);
}

// True once ReadLayers has published a number other than all-ones for layer 0, and only for a
// precinct inside a tile.
bool CPrecinct::CalcFirstPacketNr()
{
    return GetTile() != nullptr && m_nFirstPacketNr.load(std::memory_order_acquire) != 0xFFFFFFFF;
}

// Recomputes the booked charges: the base charge, the stored numbers, the occupied packet slots
// and the existing sub-bands.
uint64_t CPrecinct::GetMemorySize() const
{
    uint64_t nSize = kMemoryCharge + kPacketNrCharge * GetStoredPacketNrCount();
    for (const auto& pPacket : m_Packets)
        nSize += pPacket != nullptr ? kPacketCharge : 0;
    for (const auto& pSubBand : m_pSubBands)
        nSize += pSubBand != nullptr ? CSubBand::kMemoryCharge : 0;
    return nSize;
}

// ---- The multi-threaded decode ----

CMTPrecinct::CReadJob::CReadJob(CSubBand* pSubBand, SDK::CellType eCellType, const SDK::CRect2D* pRect,
                                int32_t nLayers)
    : m_pSubBand(pSubBand), m_eCellType(eCellType),
      m_Rect(pRect != nullptr ? *pRect : SDK::CRect2D(INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN)),
      m_bUseRect(pRect != nullptr), m_nLayers(nLayers)
{
}

// Without a rectangle the job decodes all of the sub-band's blocks; with one, only the blocks
// under it.
bool CMTPrecinct::CReadJob::Execute()
{
    if (m_bUseRect)
        m_pSubBand->DecodeCodeBlocks(m_nLayers, m_eCellType, m_Rect);
    else
        m_pSubBand->DecodeCodeBlocks(m_nLayers, m_eCellType);
    return true;
}

// Only small precincts are decoded whole here; for the others it returns false, leaving the line
// reads to decode block by block. A decode busy on another thread is waited for by polling every 2
// ms.
bool CMTPrecinct::Decode(Context* pContext, SDK::CellType eCellType)
{
    if (!m_bSmall)
        return false;
    m_DecodeStateLock->LockExclusive();
    while (m_eDecodeState == DECODE_BUSY) {
        m_DecodeStateLock->Unlock();
        QRXSleep(2);
        m_DecodeStateLock->LockExclusive();
    }
    if (m_eDecodeState == DECODE_DONE) {
        m_DecodeStateLock->Unlock();
        return true;
    }
    m_eDecodeState = DECODE_BUSY;
    m_DecodeStateLock->Unlock();
    const int32_t nLayers = pContext != nullptr ? pContext->m_nLayers : -1;
    CComponent* pComponent = m_pResolution != nullptr ? m_pResolution->GetComponent() : nullptr;
    {
        CThreadPool::CWaitableJobs jobs;
        for (uint32_t nBand = GetFirstBand(); nBand <= GetLastBand(); ++nBand) {
            CSubBand* pSubBand = m_pSubBands[nBand].get();
            if (pSubBand == nullptr)
                continue;
            // Each sub-band gets its own job, and the state becomes DONE only after the waitable
            // set has waited for all of them.
            auto* pJob = new CReadJob(pSubBand, eCellType, nullptr, nLayers);
            // Without the component pool the job runs here.
            if (pComponent == nullptr || !pComponent->AddJob(pJob))
                pJob->Run();
            else if (g_bFirstJobPause.exchange(false, std::memory_order_acq_rel))
                QRXSleep(5);
            jobs.Add(pJob);
        }
        (void)jobs.WaitAll();
    }
    CStateLock lock(*m_DecodeStateLock);
    m_eDecodeState = DECODE_DONE;
    return true;
}

// Waits for the background decode, if there is one, and records its marks so its blocks count as
// decoded.
void CMTPrecinct::FinishDecodeAhead()
{
    std::unique_ptr<SDecodeAhead> pAhead = TakeDecodeAhead();
    if (pAhead == nullptr)
        return;
    pAhead->blocks.Finish();
    NoteDecoded(pAhead->marks);
}

// Starts a background decode of the blocks in the next code-block row below the rectangle's top,
// using a one-line rectangle at that row's first line. It is skipped on packet streams and when
// the first band has no block height.
void CMTPrecinct::StartDecodeAhead(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect)
{
    const CSubBand* pFirst = m_pSubBands[GetFirstBand()].get();
    const int64_t nHeight = pFirst != nullptr ? pFirst->GetCodeBlockHeight() : 0;
    if (nHeight <= 0 || IsStreamed())
        return;
    // For example, block height 64 and top 70 give floor(70/64) = 1, so the next row starts at 128
    // and the rectangle covers rows 128 to 129. A top of -10 gives row 0.
    const int64_t nNextRow = (detail::FloorDivide(rect.m_nY0, nHeight) + 1) * nHeight;
    // A row start at or past the 32-bit limit cannot be expressed as a rectangle, so it is
    // skipped.
    if (nNextRow >= INT32_MAX)
        return;
    const SDK::CRect2D next(rect.m_nX0, static_cast<int32_t>(nNextRow), rect.m_nX1, static_cast<int32_t>(nNextRow + 1));
    try {
        auto pAhead = std::make_unique<SDecodeAhead>();
        std::vector<CCodeBlock*> blocks;
        FindBlocksMeeting(nLayers, next, blocks, pAhead->marks);
        // Nothing is stored when no blocks need decoding or the start fails; an allocation failure
        // likewise leaves no background decode.
        if (blocks.empty() || !pAhead->blocks.Start(blocks, nLayers, eCellType, true))
            return;
        SetDecodeAhead(std::move(pAhead));
    } catch (const std::bad_alloc&) {
    }
}

// Acts only when blocks under the destination are undecoded. The pending background row is
// finished first, whatever is still missing is decoded here, and on success the following row is
// started in the background.
bool CMTPrecinct::PreRead(Context* pContext, SDK::CellType eCellType, SDK::CBuffer2D* pDestination)
{
    if (!LacksBlocksUnder(pContext, pDestination))
        return true;
    // The first line of a block row: the row decoded in the background is most likely this one.
    FinishDecodeAhead();
    if (DecodeBlocksUnder(pContext->m_nLayers, eCellType, *pDestination))
        StartDecodeAhead(pContext->m_nLayers, eCellType, *pDestination);
    return true;
}

}  // namespace QRX::JPC
