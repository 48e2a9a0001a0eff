// The tile's memory purges. Each stage only tries the tile's locks and gives up when one is busy or
// the tile is in use, so a purge never waits for a reader; readers instead wait for a running
// ClearMainTilePart in WaitForPurge.

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"

namespace QRX::JPC {

bool CTilePartHeader::HasComponents() const
{
    return std::any_of(m_vComponents.begin(), m_vComponents.end(), [](const CComponent* p) { return p != nullptr; });
}

const char16_t* CTilePartHeader::StreamName() const
{
    CIOStream* pStream = m_pCodeStream != nullptr ? m_pCodeStream->GetStream() : nullptr;
    return pStream != nullptr ? pStream->GetName().c_str() : u"";
}

bool CTilePartHeader::TryLockForPurge(const char* pTrying, const char16_t* pBusy, bool bNamesTilePart)
{
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "%s", pTrying);
    if (m_Mutex_TP.TryLock())
        return true;
    // Another thread holds the lock and may be parsing the SOT: the tile object is always its
    // tile's part 0, and the slot is its number.
    if (bNamesTilePart)
        QRXLog(QRXLogCategoryCodec, 10000, pBusy, LogNumber(), 0, StreamName());
    else
        QRXLog(QRXLogCategoryCodec, 10000, pBusy, LogNumber(), StreamName());
    return false;
}

bool CTilePartHeader::TryBeginPurge()
{
    // The reference mutex is held only for the test and the flag: WaitForPurge sleeps under it while
    // the flag is up, so holding it while clearing would make every waiter's UnRef wait too.
    CMutexLock lock(m_Mutex_Ref);
    if (m_nRefCount != 0)
        return false;
    m_bBeingPurged.store(1, std::memory_order_release);
    return true;
}

void CTilePartHeader::DropPackedHeadersOf(const CTilePartHeaderBase& tilePart)
{
    const uint64_t nBegin = tilePart.m_SOT.m_nOffset;
    const uint64_t nEnd = nBegin + tilePart.m_SOT.m_nPsot;
    std::erase_if(m_vPPT, [&](const CPPTMarker& ppt) { return ppt.m_nOffset >= nBegin && ppt.m_nOffset < nEnd; });
}

bool CTilePartHeader::FreePLTsLength(bool bForce)
{
    if (!IsParsed())
        return false;
    if (!TryLockForPurge("CTilePartHeader::FreePLTsLength :: Trying to lock the tile part header",
                         u"FreePLTsLength :: m_Mutex_TP is locked for the tile %d, tile part %d for the file %ls", true))
        return false;
    if (GetRef_OtherTPAccess() > 0) {
        m_Mutex_TP.Unlock();
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "FreePLTsLength :: GetRef_OtherTPAccess returned value > 0");
        return false;
    }
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::FreePLTsLength :: m_Mutex_TP is just locked for the tile %d",
                 int32_t{GetTileIndex()});
    // The tile's own segments follow the tile part's rule (synthesised lengths only when forced);
    // the lock is recursive, so the tile part's own try succeeds here.
    bool bFreed = CTilePartHeaderBase::FreePLTsLength(bForce);
    for (const std::unique_ptr<CTilePartHeaderBase>& pTilePart : m_TileParts) {
        if (pTilePart != nullptr)
            bFreed = pTilePart->FreePLTsLength(bForce) || bFreed;
    }
    m_Mutex_TP.Unlock();
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::FreePLTsLength :: Done lock the tile part header");
    return bFreed;
}

bool CTilePartHeader::ClearTilePartsAndPLTs()
{
    if (!IsParsed())
        return false;
    if (!TryLockForPurge("CTilePartHeader::ClearTilePartsAndPLTs :: Try to lock the file",
                         u"ClearTilePartsAndPLTs :: m_Mutex_TP is locked for the tile %d, tile part %d, for the file %ls", true))
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Deleting PLTs of the tile = %ld", int32_t{GetTileIndex()});
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Deleting TileParts");
    bool bDeleted = false;
    if (!m_TileParts.empty()) {
        if (!m_Mutex_TP_deleting.TryLock()) {
            QRXLog(QRXLogCategoryCodec, 10000,
                   u"ClearTilePartsAndPLTs :: m_Mutex_TP_deleting is locked for the tile %d, tile part %d, the file %ls",
                   int32_t{GetTileIndex()}, int32_t{m_SOT.m_nTPsot}, StreamName());
        } else {
            const int32_t nReaders = GetRef_OtherTPAccess();
            if (nReaders != 0) {
                QRXLog(QRXLogCategoryCodec, 10000,
                       u"ClearTilePartsAndPLTs :: still has references %ld for the tile %d, tile part %d, the file %ls",
                       nReaders, int32_t{GetTileIndex()}, int32_t{m_SOT.m_nTPsot}, StreamName());
            } else {
                bDeleted = DeleteLaterTilePartsFromTheEnd();
            }
            m_Mutex_TP_deleting.Unlock();
            if (m_TileParts.empty())
                m_nLastTilePartRead = -1;
        }
    }
    if (m_bLengthsSynthesised == 0)
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CTilePartHeader::ClearTilePartsAndPLTs :: Done unlock the file");
    m_Mutex_TP.Unlock();
    return bDeleted;
}

bool CTilePartHeader::DeleteLaterTilePartsFromTheEnd()
{
    bool bDeleted = false;
    while (!m_TileParts.empty()) {
        CTilePartHeaderBase* pTilePart = m_TileParts.back().get();
        if (pTilePart != nullptr) {
            // A tile part whose packets are in use, and every one before it, stays. So does one whose
            // lengths the tile's header walk found: that walk has passed it and would not find them again.
            if (pTilePart->m_bLengthsSynthesised != 0)
                break;
            if (!pTilePart->m_vPLT.empty() && !pTilePart->ReleaseFirstPacketNr(this))
                break;
            DropPackedHeadersOf(*pTilePart);
            bDeleted = true;
        }
        m_TileParts.pop_back();
        if (pTilePart != nullptr) {
            m_nLastTilePartRead.fetch_sub(1, std::memory_order_acq_rel);
            m_bAllTilePartsRead = 0;
        }
    }
    // With every later tile part gone, their packets are numbered again when those are read again.
    if (m_TileParts.empty()) {
        m_nRunningPacketCount = 0;
        (void)SetFirstPacketNr(this);
    }
    return bDeleted;
}

bool CTilePartHeader::ClearMainTilePart()
{
    if (!IsParsed())
        return false;
    if (!TryLockForPurge("ClearMainTilePart :: Trying to lock the file",
                         u"ClearMainTilePart :: m_Mutex_TP is locked for the tile %d, for the file %ls", false))
        return false;
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "ClearMainTilePart :: Obtained the lock");
    if (!TryBeginPurge()) {
        m_Mutex_TP.Unlock();
        return false;
    }
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "Clearing main tile part of the tile = %d", int32_t{GetTileIndex()});
    for (CComponent*& pComponent : m_vComponents) {
        if (pComponent == nullptr)
            continue;
        (void)pComponent->DeleteResolutions();
        delete pComponent;
        pComponent = nullptr;
    }
    m_TileParts.clear();
    ResetToNotParsed();
    // Last, so that a waiter in WaitForPurge finds the tile fully reset.
    m_bBeingPurged.store(0, std::memory_order_release);
    m_Mutex_TP.Unlock();
    return true;
}

void CTilePartHeader::ResetToNotParsed()
{
    m_nLastTilePartRead = -1;
    m_nPacketNr = 0;
    m_bComponentsAlike = 0;
    m_bAllTilePartsRead = 0;
    m_nRunningPacketCount = 0;
    m_nInUsePacketNr = 0;
    m_bHeaderWalkOpen.store(0, std::memory_order_release);
    {
        CMutexLock lock(m_Mutex_OtherTPAccess);
        m_nOtherTPAccess = 0;
    }
    {
        CMutexLock lock(m_Mutex_ReadRef);
        m_nReadRefCount = 0;
    }
    CTilePartHeaderBase::Clear();
    m_vRGN.clear();
    m_vPacketsToLevel.clear();
    m_vPacketSteps.clear();
    m_COD.m_bHave = false;
    m_QCD.m_bHave = false;
    m_nParseState.store(0, std::memory_order_release);
}

}  // namespace QRX::JPC
