#include "vav/engine/noise_table.h"

#include <atomic>
#include <new>

#include "buffers/buffer_2d.h"
#include "runtime/mutex.h"

namespace QRX::VAV {

namespace {

// The table is a cell buffer of one row. Its build and its deletion serialise on the mutex; readers see
// the pointer through an atomic, so a reader never races the build.
std::atomic<SDK::CBuffer2D*> g_pNoiseTable{nullptr};

CMutex& NoiseTableMutex()
{
    static CMutex mutex;
    return mutex;
}

void FillNoise(int16_t* pCells)
{
    uint32_t a = 28937;
    for (uint32_t i = 0; i < detail::kNoiseTableSize; ++i) {
        a = (a * 214013u + 2531011u) & 0x7FFFFFFFu;
        pCells[i] = static_cast<int16_t>(40 - static_cast<int32_t>((a >> 16) % 81));
    }
}

}  // namespace

void InitNoiseTable()
{
    CMutexLock lock(NoiseTableMutex());
    if (g_pNoiseTable.load(std::memory_order_acquire) != nullptr)
        return;
    auto* pTable = new (std::nothrow) SDK::CBuffer2D(detail::kNoiseTableSize, 1u, SDK::CELL_INT16, 0);
    if (pTable == nullptr)
        return;
    if (pTable->GetData() == nullptr) {
        delete pTable;
        return;
    }
    FillNoise(static_cast<int16_t*>(pTable->GetData()));
    g_pNoiseTable.store(pTable, std::memory_order_release);
}

void FreeNoiseTable()
{
    CMutexLock lock(NoiseTableMutex());
    delete g_pNoiseTable.exchange(nullptr, std::memory_order_acq_rel);
}

namespace detail {

const int16_t* GetNoiseTable() noexcept
{
    const SDK::CBuffer2D* pTable = g_pNoiseTable.load(std::memory_order_acquire);
    return pTable != nullptr ? static_cast<const int16_t*>(pTable->GetData()) : nullptr;
}

const int16_t* GetBuiltNoiseTable()
{
    if (const int16_t* pTable = GetNoiseTable())
        return pTable;
    InitNoiseTable();
    return GetNoiseTable();
}

}  // namespace detail

}  // namespace QRX::VAV
