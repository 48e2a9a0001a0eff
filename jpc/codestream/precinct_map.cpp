/*
 * Keeps the precincts of one resolution in a sparse table of rows, each row a map from column to
 * precinct with its own LRU list, and creates, finds, deletes and purges them. The map lock is
 * held shared by lookups and creation, and exclusively by purges and clearing. m_RowsLock guards
 * only the row table. Each row has a lock for its precincts and another for its LRU links.
 * GetPrecinct prepares the packet-number calculator once, makes the row and the precinct on demand
 * and returns the precinct with a reference. Deletion skips precincts that are referenced or still
 * needed by the header walk.
 */
#include "jpc/codestream/precinct_map.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/packet_calculators.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/scoped_holds.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"

namespace QRX::JPC {

namespace {

using CSharedLock = detail::CSharedSpinHold;

// The lock's own exclusive hold, taken by reference.
class CExclusiveLock : public SDK::CSpinRWLockImpl::CScopedLock {
public:
    explicit CExclusiveLock(SDK::CSpinRWLockImpl& lock) : CScopedLock(&lock) {}
};

// The progression order that numbers a resolution's packets: the tile's current progression change,
// else the component's coding style.
int32_t FindProgressionOrder(const CResolution& resolution)
{
    const CComponent* pComponent = resolution.GetComponent();
    if (pComponent == nullptr)
        return -1;
    CTilePartHeader* pTile = pComponent->GetTile();
    if (pTile != nullptr) {
        // A progression change current for the tile takes precedence over the component's coding
        // style.
        if (const CPOCMarker::SProgressionChange* pChange = CProgression::GetCurrentProgressionChange(pTile))
            return static_cast<int32_t>(pChange->m_Ppoc.m_eOrder);
    }
    return static_cast<int32_t>(pComponent->m_CodingStyle.m_ProgressionOrder.m_eOrder);
}

bool UsesPlainPrecincts(const CResolution& resolution)
{
    const CComponent* pComponent = resolution.GetComponent();
    const CTilePartHeader* pTile = pComponent != nullptr ? pComponent->GetTile() : nullptr;
    const CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    return pCodeStream != nullptr && (pCodeStream->m_bPacketIndexPresent || pCodeStream->m_bPacketIndexDisabled);
}

}  // namespace

// ---- Rows ----

CPrecinctMap::CPrecinctMapRow::CPrecinctMapRow()
    : m_Lock(std::make_unique<SDK::CSpinRWLockImpl>()), m_LRULock(std::make_unique<SDK::CSpinRWLockImpl>())
{
}

CPrecinctMap::CPrecinctMapRow::~CPrecinctMapRow()
{
    // Destroying a row deletes every precinct in it, referenced or not.
    Clear(true);
}

CPrecinct* CPrecinctMap::CPrecinctMapRow::Create(uint32_t nColumn, uint32_t nRow, const SCreateInfo& info)
{
    // Indices run row by row: column 3 of row 2 in a grid 10 wide is 23.
    const uint32_t nIndex = nColumn + nRow * info.m_nPrecinctsWide;
    CPrecinct* pPrecinct = info.m_bPlainPrecincts ? new CPrecinct(info.m_pResolution, nIndex)
                                                  : new CMTPrecinct(info.m_pResolution, nIndex);
    // The calculator numbers the new precinct before it is entered in the row's map.
    if (info.m_pCalculator != nullptr)
        (void)info.m_pCalculator->SetPacketNumbers(nColumn, nRow, pPrecinct);
    return pPrecinct;
}

CPrecinct* CPrecinctMap::CPrecinctMapRow::GetOrCreate(uint32_t nColumn, uint32_t nRow, const SCreateInfo& info,
                                                      bool& bCreated)
{
    bCreated = false;
    m_Lock->LockShared();
    auto found = m_Precincts.find(nColumn);
    if (found == m_Precincts.end()) {
        // Only the sole reader may turn its hold into the writer's; anybody else looks again as writer,
        // since another thread may have created the cell meanwhile.
        if (!m_Lock->Upgrade())
            found = m_Precincts.find(nColumn);
        else
            found = m_Precincts.find(nColumn);
        if (found == m_Precincts.end()) {
            CPrecinct* pPrecinct = Create(nColumn, nRow, info);
            found = m_Precincts.emplace(nColumn, pPrecinct).first;
            bCreated = true;
        }
    }
    CPrecinct* pPrecinct = found->second;
    // The reference is added before the row lock is released. Delete runs under that lock held
    // exclusively and skips referenced precincts, so the precinct cannot be deleted between the
    // lookup and the return.
    pPrecinct->AddRef();
    Touch(pPrecinct);
    m_Lock->Unlock();
    return pPrecinct;
}

CPrecinct* CPrecinctMap::CPrecinctMapRow::Find(uint32_t nColumn, bool bAddRef)
{
    CSharedLock lock(*m_Lock);
    auto found = m_Precincts.find(nColumn);
    if (found == m_Precincts.end())
        return nullptr;
    if (bAddRef)
        found->second->AddRef();
    // Touch takes the LRU lock itself, because several readers holding the row lock shared may
    // reorder the list at once.
    Touch(found->second);
    return found->second;
}

CPrecinct* CPrecinctMap::CPrecinctMapRow::FindByPacketNr(uint32_t nPacketNr, bool bAddRef)
{
    CSharedLock lock(*m_Lock);
    // A linear scan; the first precinct of the row whose numbers include the packet is returned.
    for (auto& [nColumn, pPrecinct] : m_Precincts) {
        if (!pPrecinct->HasPacketNr(nPacketNr))
            continue;
        if (bAddRef)
            pPrecinct->AddRef();
        Touch(pPrecinct);
        return pPrecinct;
    }
    return nullptr;
}

void CPrecinctMap::CPrecinctMapRow::Unlink(CPrecinct* pPrecinct)
{
    // A precinct that is not in the list has null links and is at neither end, so nothing here
    // changes it.
    if (pPrecinct->m_pLRUOlder != nullptr)
        pPrecinct->m_pLRUOlder->m_pLRUNewer = pPrecinct->m_pLRUNewer;
    if (pPrecinct->m_pLRUNewer != nullptr)
        pPrecinct->m_pLRUNewer->m_pLRUOlder = pPrecinct->m_pLRUOlder;
    if (m_pLRUOldest == pPrecinct)
        m_pLRUOldest = pPrecinct->m_pLRUNewer;
    if (m_pLRUNewest == pPrecinct)
        m_pLRUNewest = pPrecinct->m_pLRUOlder;
    pPrecinct->m_pLRUNewer = nullptr;
    pPrecinct->m_pLRUOlder = nullptr;
}

void CPrecinctMap::CPrecinctMapRow::Touch(CPrecinct* pPrecinct)
{
    CExclusiveLock lock(*m_LRULock);
    if (m_pLRUNewest == pPrecinct)
        return;
    // Unlinking first moves a precinct that is already listed instead of linking it twice.
    Unlink(pPrecinct);
    if (m_pLRUNewest == nullptr) {
        m_pLRUOldest = pPrecinct;
    } else {
        m_pLRUNewest->m_pLRUNewer = pPrecinct;
        pPrecinct->m_pLRUOlder = m_pLRUNewest;
    }
    m_pLRUNewest = pPrecinct;
}

bool CPrecinctMap::CPrecinctMapRow::Delete(uint32_t nColumn)
{
    auto found = m_Precincts.find(nColumn);
    // A kept precinct (referenced or holding header-walk state) is not deleted; the false result
    // lets the LRU purge stop on this row.
    if (found == m_Precincts.end() || found->second->IsKept())
        return false;
    CPrecinct* pPrecinct = found->second;
    {
        CExclusiveLock lock(*m_LRULock);
        Unlink(pPrecinct);
    }
    m_Precincts.erase(found);
    delete pPrecinct;
    return true;
}

bool CPrecinctMap::CPrecinctMapRow::DeleteLocked(uint32_t nColumn)
{
    CExclusiveLock lock(*m_Lock);
    return Delete(nColumn);
}

void CPrecinctMap::CPrecinctMapRow::Clear(bool bLock)
{
    if (bLock)
        m_Lock->LockExclusive();
    // Every precinct is deleted, kept or not. The LRU ends are reset in one step because the whole
    // list goes.
    for (auto& entry : m_Precincts)
        delete entry.second;
    m_Precincts.clear();
    m_pLRUOldest = nullptr;
    m_pLRUNewest = nullptr;
    if (bLock)
        m_Lock->Unlock();
}

uint32_t CPrecinctMap::CPrecinctMapRow::PurgeUnused()
{
    CExclusiveLock lock(*m_Lock);
    uint32_t nDeleted = 0;
    for (auto it = m_Precincts.begin(); it != m_Precincts.end();) {
        const uint32_t nColumn = it->first;
        // The iterator is advanced before Delete erases the entry it points to.
        ++it;
        if (Delete(nColumn))
            ++nDeleted;
    }
    return nDeleted;
}

bool CPrecinctMap::CPrecinctMapRow::AnyReferenced()
{
    CSharedLock lock(*m_Lock);
    return std::any_of(m_Precincts.begin(), m_Precincts.end(),
                       [](const auto& entry) { return entry.second->GetRefCount() != 0; });
}

bool CPrecinctMap::CPrecinctMapRow::AnyKept()
{
    CSharedLock lock(*m_Lock);
    return std::any_of(m_Precincts.begin(), m_Precincts.end(), [](const auto& entry) { return entry.second->IsKept(); });
}

void CPrecinctMap::CPrecinctMapRow::AddRefAll()
{
    CSharedLock lock(*m_Lock);
    for (auto& entry : m_Precincts)
        entry.second->AddRef();
}

bool CPrecinctMap::CPrecinctMapRow::IsEmpty()
{
    CSharedLock lock(*m_Lock);
    return m_Precincts.empty();
}

uint64_t CPrecinctMap::CPrecinctMapRow::GetMemorySize()
{
    CSharedLock lock(*m_Lock);
    uint64_t nSize = 0;
    for (auto& entry : m_Precincts)
        nSize += entry.second->GetMemorySize();
    return nSize;
}

// ---- The map ----

CPrecinctMap::CPrecinctMap()
    : m_Lock(std::make_unique<SDK::CSpinRWLockImpl>()), m_RowsLock(std::make_unique<SDK::CSpinRWLockImpl>())
{
    // Each map charges kMemoryCharge to the JP2 memory count for its lifetime; the destructor
    // returns it, and GetMemorySize starts from the same amount.
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CPrecinctMap::~CPrecinctMap()
{
    {
        // The rows are cleared under the map lock held exclusively, then the table is emptied
        // under the rows lock, taken in the same order as in Init.
        CExclusiveLock lock(*m_Lock);
        for (auto& entry : m_Rows)
            entry.second->Clear(true);
        CExclusiveLock rowsLock(*m_RowsLock);
        m_Rows.clear();
    }
    // The create info holds a raw pointer to the calculator, so it is released first.
    m_CreateInfo.reset();
    m_pCalculator.reset();
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
}

bool CPrecinctMap::Init(CResolution* pResolution, uint32_t nPrecinctsWide, uint32_t nPrecinctsHigh)
{
    m_pResolution = pResolution;
    m_nPrecinctsWide = nPrecinctsWide;
    m_nPrecinctsHigh = nPrecinctsHigh;
    {
        CExclusiveLock lock(*m_Lock);
        CExclusiveLock rowsLock(*m_RowsLock);
        m_Rows.clear();
    }
    // Without a resolution there is no calculator, and GetPrecinct then returns null for every
    // cell.
    m_pCalculator = pResolution != nullptr ? ICProgressionOrderPacketCalculator::Create(FindProgressionOrder(*pResolution)) : nullptr;
    // State 0 makes the next GetPrecinct run Init on the new calculator.
    m_nCalculatorState.store(0, std::memory_order_release);
    m_CreateInfo = std::make_unique<SCreateInfo>();
    m_CreateInfo->m_pResolution = pResolution;
    m_CreateInfo->m_nPrecinctsWide = nPrecinctsWide;
    m_CreateInfo->m_pCalculator = m_pCalculator.get();
    m_CreateInfo->m_bPlainPrecincts = pResolution != nullptr && UsesPlainPrecincts(*pResolution);
    return true;
}

bool CPrecinctMap::UnLink(uint64_t nKey, uint16_t /*nCount*/)
{
    (void)m_Contexts.Remove(nKey);
    return true;
}

void CPrecinctMap::PrepareCalculator()
{
    // State 2 means the calculator is ready, so the mutex is skipped.
    if (m_nCalculatorState.load(std::memory_order_acquire) == 2)
        return;
    CMutexLock lock(m_CalculatorMutex);
    // A calculator that numbers by the tile's list of packet positions may, while it builds that list,
    // create resolutions and ask for their precincts: that re-entry goes on without waiting.
    if (m_nCalculatorState.load(std::memory_order_acquire) != 0)
        return;
    m_nCalculatorState.store(1, std::memory_order_release);
    (void)m_pCalculator->Init(this);
    // Init's result is ignored: the state becomes 2 either way, so Init runs once per Init of the
    // map.
    m_nCalculatorState.store(2, std::memory_order_release);
}

bool CPrecinctMap::IsInGrid(uint32_t nColumn, uint32_t nRow) const
{
    return nColumn < m_nPrecinctsWide && nRow < m_nPrecinctsHigh;
}

CPrecinctMap::CPrecinctMapRow* CPrecinctMap::FindRow(uint32_t nColumn, uint32_t nRow) const
{
    // Cells outside the grid never find or make a row; the column is used only for this check.
    if (!IsInGrid(nColumn, nRow))
        return nullptr;
    CSharedLock lock(*m_RowsLock);
    const auto found = m_Rows.find(nRow);
    return found != m_Rows.end() ? found->second.get() : nullptr;
}

CPrecinctMap::CPrecinctMapRow* CPrecinctMap::FindOrMakeRow(uint32_t nColumn, uint32_t nRow)
{
    // The table is searched shared first. On a miss, operator[] under the exclusive hold either
    // finds a row that another thread made in the meantime or adds an empty slot, which is then
    // filled.
    if (CPrecinctMapRow* pRow = FindRow(nColumn, nRow))
        return pRow;
    if (!IsInGrid(nColumn, nRow))
        return nullptr;
    CExclusiveLock lock(*m_RowsLock);
    std::unique_ptr<CPrecinctMapRow>& pRow = m_Rows[nRow];
    if (pRow == nullptr)
        pRow = std::make_unique<CPrecinctMapRow>();
    return pRow.get();
}

std::vector<CPrecinctMap::CPrecinctMapRow*> CPrecinctMap::RowsMade() const
{
    // Only the row pointers are copied, so callers can walk the rows without the rows lock. Rows
    // leave the table only under the map lock held exclusively, which the shown callers hold
    // shared or exclusively.
    CSharedLock lock(*m_RowsLock);
    std::vector<CPrecinctMapRow*> vRows;
    vRows.reserve(m_Rows.size());
    for (const auto& entry : m_Rows)
        vRows.push_back(entry.second.get());
    return vRows;
}

CPrecinct* CPrecinctMap::GetPrecinct(uint32_t nColumn, uint32_t nRow, bool* pCreated)
{
    if (pCreated != nullptr)
        *pCreated = false;
    // Before Init, or after an Init without a resolution, no precinct is given.
    if (m_pCalculator == nullptr || m_CreateInfo == nullptr)
        return nullptr;
    // The calculator is prepared before the map lock is taken.
    PrepareCalculator();
    CSharedLock lock(*m_Lock);
    CPrecinctMapRow* pRow = FindOrMakeRow(nColumn, nRow);
    if (pRow == nullptr)
        return nullptr;
    bool bCreated = false;
    CPrecinct* pPrecinct = pRow->GetOrCreate(nColumn, nRow, *m_CreateInfo, bCreated);
    if (bCreated)
        m_nPrecinctCount.fetch_add(1, std::memory_order_acq_rel);
    if (pCreated != nullptr)
        *pCreated = bCreated;
    return pPrecinct;
}

CPrecinct* CPrecinctMap::FindPrecinct(uint32_t nColumn, uint32_t nRow, bool bAddRef)
{
    CSharedLock lock(*m_Lock);
    CPrecinctMapRow* pRow = FindRow(nColumn, nRow);
    return pRow != nullptr ? pRow->Find(nColumn, bAddRef) : nullptr;
}

CPrecinct* CPrecinctMap::FindPrecinct(uint32_t nIndex, bool bAddRef)
{
    // A map of width 0 sends every index to cell (0, 0), which IsInGrid rejects.
    const uint32_t nColumn = m_nPrecinctsWide == 0 ? 0 : nIndex % m_nPrecinctsWide;
    const uint32_t nRow = m_nPrecinctsWide == 0 ? 0 : nIndex / m_nPrecinctsWide;
    return FindPrecinct(nColumn, nRow, bAddRef);
}

CPrecinct* CPrecinctMap::FindPrecinctByPacketNr(uint32_t nPacketNr, bool bAddRef)
{
    CSharedLock lock(*m_Lock);
    for (CPrecinctMapRow* pRow : RowsMade()) {
        if (CPrecinct* pPrecinct = pRow->FindByPacketNr(nPacketNr, bAddRef))
            return pPrecinct;
    }
    return nullptr;
}

bool CPrecinctMap::DeletePrecinct(uint32_t nColumn, uint32_t nRow, bool bWait)
{
    if (!IsInGrid(nColumn, nRow))
        return false;
    // With bWait the call waits for a shared hold and DeleteLocked then takes the row lock
    // exclusively; without bWait a busy map returns false at once. A kept precinct also gives
    // false.
    if (bWait)
        m_Lock->LockShared();
    else if (!m_Lock->TryLockExclusive())
        return false;
    CPrecinctMapRow* pRow = FindRow(nColumn, nRow);
    const bool bDeleted = pRow != nullptr && pRow->DeleteLocked(nColumn);
    if (bDeleted)
        m_nPrecinctCount.fetch_sub(1, std::memory_order_acq_rel);
    m_Lock->Unlock();
    return bDeleted;
}

bool CPrecinctMap::DeletePrecinct(uint32_t nIndex, bool bWait)
{
    const uint32_t nColumn = m_nPrecinctsWide == 0 ? 0 : nIndex % m_nPrecinctsWide;
    const uint32_t nRow = m_nPrecinctsWide == 0 ? 0 : nIndex / m_nPrecinctsWide;
    return DeletePrecinct(nColumn, nRow, bWait);
}

bool CPrecinctMap::DeletePrecinct(CPrecinct* pPrecinct, bool bWait)
{
    return pPrecinct != nullptr && DeletePrecinct(pPrecinct->GetIndex(), bWait);
}

bool CPrecinctMap::PurgeUnusedPrecincts()
{
    // A busy map is skipped rather than waited for.
    if (!m_Lock->TryLockExclusive())
        return false;
    uint32_t nDeleted = 0;
    for (CPrecinctMapRow* pRow : RowsMade())
        nDeleted += pRow->PurgeUnused();
    m_Lock->Unlock();
    m_nPrecinctCount.fetch_sub(nDeleted, std::memory_order_acq_rel);
    return nDeleted > 0;
}

uint32_t CPrecinctMap::PurgeLRUPrecincts()
{
    // A map without precincts returns at once, without locking.
    if (GetPrecinctCount() == 0)
        return 0;
    uint32_t nDeleted = 0;
    // The rows made when the purge starts; later ones have just been used. Rows are dropped only under
    // the map lock held exclusively, which this purge itself holds while it touches a row.
    std::vector<uint32_t> vRows;
    {
        CSharedLock rowsLock(*m_RowsLock);
        for (const auto& entry : m_Rows)
            vRows.push_back(entry.first);
    }
    for (uint32_t nRow : vRows) {
        // One deletion per hold of the map lock, so that readers get in between.
        for (;;) {
            // When the map is busy, this row is left and the next one is tried.
            if (!m_Lock->TryLockExclusive())
                break;
            // Column 0 is given only to pass the grid check.
            CPrecinctMapRow* pRow = FindRow(0, nRow);
            if (pRow == nullptr) {
                m_Lock->Unlock();
                break;
            }
            CPrecinctMapRow& row = *pRow;
            row.m_Lock->LockExclusive();
            CPrecinct* pOldest = row.m_pLRUOldest;
            // Only the oldest precinct is a candidate. If it is kept, the purge of this row stops,
            // even when newer precincts are unreferenced.
            const bool bDeleted = pOldest != nullptr && row.Delete(pOldest->GetColumn());
            row.m_Lock->Unlock();
            if (bDeleted)
                m_nPrecinctCount.fetch_sub(1, std::memory_order_acq_rel);
            m_Lock->Unlock();
            if (!bDeleted)
                break;
            ++nDeleted;
        }
    }
    return nDeleted;
}

void CPrecinctMap::ClearRows(bool bLockRows)
{
    for (CPrecinctMapRow* pRow : RowsMade())
        pRow->Clear(bLockRows);
    // The count is reset after every row is cleared, including kept precincts.
    m_nPrecinctCount.store(0, std::memory_order_release);
}

int32_t CPrecinctMap::ClearPrecincts()
{
    // The test and the clearing are one step under the map's own hold: a reader that took a precinct
    // in between would otherwise have it deleted under it. A busy map counts as in use.
    if (!m_Lock->TryLockExclusive())
        return 0;
    // The answer is 2 when the map holds nothing, 0 when it is busy or some precinct is kept, and
    // 1 once everything has been cleared.
    int32_t nAnswer = 1;
    if (GetPrecinctCount() == 0)
        nAnswer = 2;
    else if (std::ranges::any_of(RowsMade(), [](CPrecinctMapRow* pRow) { return pRow->AnyKept(); }))
        nAnswer = 0;
    else
        ClearRows(true);
    m_Lock->Unlock();
    return nAnswer;
}

void CPrecinctMap::DeleteAllPrecincts(bool bLockRows)
{
    // Unlike ClearPrecincts, this deletes referenced precincts too, and holds the map lock only
    // shared.
    CSharedLock lock(*m_Lock);
    ClearRows(bLockRows);
}

bool CPrecinctMap::AnyReferenced()
{
    // An empty map answers without taking the lock.
    if (GetPrecinctCount() == 0)
        return false;
    CSharedLock lock(*m_Lock);
    return std::ranges::any_of(RowsMade(), [](CPrecinctMapRow* pRow) { return pRow->AnyReferenced(); });
}

bool CPrecinctMap::CreatePackets()
{
    for (uint32_t nRow = 0; nRow < m_nPrecinctsHigh; ++nRow) {
        for (uint32_t nColumn = 0; nColumn < m_nPrecinctsWide; ++nColumn) {
            // Every cell is visited, so missing precincts are created here. The reference that
            // GetPrecinct adds is dropped after CreatePackets.
            CPrecinct* pPrecinct = GetPrecinct(nColumn, nRow);
            if (pPrecinct == nullptr)
                continue;
            (void)pPrecinct->CreatePackets();
            pPrecinct->UnRef();
        }
    }
    return true;
}

uint64_t CPrecinctMap::GetMemorySize() const
{
    CSharedLock lock(*m_Lock);
    uint64_t nSize = kMemoryCharge;
    for (CPrecinctMapRow* pRow : RowsMade())
        nSize += pRow->GetMemorySize();
    return nSize;
}

bool CPrecinctMap::IsRowEmpty(uint32_t nRow)
{
    // Rows at or past the grid height report not empty. In a map of height 0, row 0 passes this
    // test, fails the grid check in FindRow and so reports empty.
    if (nRow >= std::max<uint32_t>(1, m_nPrecinctsHigh))
        return false;
    CSharedLock lock(*m_Lock);
    CPrecinctMapRow* pRow = FindRow(0, nRow);
    return pRow == nullptr || pRow->IsEmpty();
}

void CPrecinctMap::AddRefAll()
{
    CSharedLock lock(*m_Lock);
    for (CPrecinctMapRow* pRow : RowsMade())
        pRow->AddRefAll();
}

void CPrecinctMap::ForEachPrecinct(const std::function<void(CPrecinct&)>& function)
{
    CSharedLock lock(*m_Lock);
    for (CPrecinctMapRow* pRow : RowsMade()) {
        // Each row is walked under its own lock held shared, whereas Delete runs under it held
        // exclusively.
        CSharedLock rowLock(*pRow->m_Lock);
        for (auto& entry : pRow->m_Precincts)
            function(*entry.second);
    }
}

}  // namespace QRX::JPC
