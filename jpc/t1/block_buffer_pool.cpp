// The code-block buffer pool of CT1Coder: eight buffers for each of the sizes 32, 64, 128 and 256 in
// CELL_INT16 and in CELL_INT32, about 4.2 MB while the library is loaded.

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "jpc/t1/t1_coder.h"

namespace QRX::JPC {

namespace {

constexpr std::array<uint16_t, 4> kPoolSizes = {32, 64, 128, 256};
constexpr std::array<SDK::CellType, 2> kPoolCellTypes = {SDK::CELL_INT16, SDK::CELL_INT32};
constexpr size_t kEntriesPerSize = 8;
constexpr int32_t kPoolAllocationTag = 1;

using Entry = CT1Coder::CBlockBufferEntry;
using EntryList = std::vector<std::unique_ptr<Entry>>;

struct SBlockBufferPool {
    std::mutex m_Mutex;
    std::array<std::array<EntryList, kPoolSizes.size()>, kPoolCellTypes.size()> m_Lists;
};

SBlockBufferPool& Pool()
{
    static SBlockBufferPool pool;
    return pool;
}

// The list of a size and cell type; null for any other.
EntryList* FindList(uint16_t nSize, SDK::CellType eType)
{
    for (size_t t = 0; t < kPoolCellTypes.size(); ++t) {
        for (size_t s = 0; s < kPoolSizes.size(); ++s) {
            if (kPoolCellTypes[t] == eType && kPoolSizes[s] == nSize)
                return &Pool().m_Lists[t][s];
        }
    }
    return nullptr;
}

// A failed allocation of the entry or its cells leaves a null in the entry's place.
std::unique_ptr<Entry> MakeEntry(uint16_t nSize, SDK::CellType eType)
{
    std::unique_ptr<Entry> pEntry(new (std::nothrow) Entry);
    if (!pEntry)
        return nullptr;
    pEntry->m_nSize = nSize;
    pEntry->m_pBuffer = new (std::nothrow) SDK::CBuffer2D(uint32_t{nSize}, uint32_t{nSize}, eType, kPoolAllocationTag);
    if (pEntry->m_pBuffer == nullptr || pEntry->m_pBuffer->GetData() == nullptr)
        return nullptr;
    return pEntry;
}

}  // namespace

void CT1Coder::InitBlockBufferPool()
{
    // Start-up runs this once; a second call keeps the entries it finds, which borrowers may hold.
    SBlockBufferPool& pool = Pool();
    for (size_t t = 0; t < kPoolCellTypes.size(); ++t) {
        for (size_t s = 0; s < kPoolSizes.size(); ++s) {
            EntryList& list = pool.m_Lists[t][s];
            if (!list.empty())
                continue;
            try {
                list.resize(kEntriesPerSize);
            } catch (const std::bad_alloc&) {
                continue;  // an unfilled list answers every take with null
            }
            for (auto& pEntry : list)
                pEntry = MakeEntry(kPoolSizes[s], kPoolCellTypes[t]);
        }
    }
}

void CT1Coder::FreeBlockBufferPool()
{
    for (auto& lists : Pool().m_Lists) {
        for (EntryList& list : lists)
            EntryList().swap(list);
    }
}

CT1Coder::CBlockBufferEntry* CT1Coder::TakeBlockBuffer(uint16_t nSize, SDK::CellType eType)
{
    EntryList* pList = FindList(nSize, eType);
    if (pList == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(Pool().m_Mutex);
    for (auto& pEntry : *pList) {
        if (pEntry && !pEntry->m_bInUse) {
            pEntry->m_bInUse = true;
            return pEntry.get();
        }
    }
    return nullptr;
}

void CT1Coder::ReturnBlockBuffer(CBlockBufferEntry* pEntry)
{
    if (pEntry == nullptr)
        return;
    std::lock_guard<std::mutex> lock(Pool().m_Mutex);
    pEntry->m_bInUse = false;
}

}  // namespace QRX::JPC
