// The file object's side of its components: making them on demand, forgetting what they decoded, and
// trimming their precincts when the cache runs over its limit.

#include <atomic>
#include <cmath>
#include <new>
#include <string>

#include "runtime/log.h"
#include "runtime/system_utilities.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"

namespace QRX::VAV {

// Deletes every component and leaves nBands null slots. GetComponent later fills these slots on
// demand, so the vector's size fixes how many bands can exist.
void CFile::DeleteComponents(uint32_t nBands)
{
    while (!m_Components.empty()) {
        delete m_Components.back();
        m_Components.pop_back();
    }
    m_Components.assign(nBands, nullptr);
}

// Lock-free lookup. The acquire load pairs with the release store in GetComponent, so a non-null
// pointer always refers to a fully constructed component. Returns null for a band out of range or
// one not made yet.
CFile::CComponent* CFile::FindComponent(uint32_t nBand) const
{
    if (nBand >= m_Components.size())
        return nullptr;
    return std::atomic_ref<CComponent*>(m_Components[nBand]).load(std::memory_order_acquire);
}

// Double-checked creation: the fast path needs no lock, and only a null slot takes the mutex.
// Under the mutex the slot is loaded again, so two racing callers make one component between them.
// If allocation fails the slot stays null, the call returns null, and a later call tries again.
CFile::CComponent* CFile::GetComponent(uint32_t nBand) const
{
    if (CComponent* pComponent = FindComponent(nBand))
        return pComponent;
    if (nBand >= m_Components.size())
        return nullptr;
    CMutexLock hold(m_ComponentsLock);
    std::atomic_ref<CComponent*> slot(m_Components[nBand]);
    // A relaxed load is enough here, because every store to the slot happens under this same
    // mutex.
    CComponent* pComponent = slot.load(std::memory_order_relaxed);
    if (!pComponent) {
        pComponent = new (std::nothrow) CComponent(const_cast<CFile*>(this), nBand);
        slot.store(pComponent, std::memory_order_release);
    }
    return pComponent;
}

// Makes every slot that is not made yet. A slot whose allocation failed is still null in the
// returned vector.
const std::vector<CFile::CComponent*>& CFile::GetComponents() const
{
    for (uint32_t nBand = 0; nBand < m_Components.size(); ++nBand)
        (void)GetComponent(nBand);
    return m_Components;
}

// Only components that already exist are visited, so nothing is created just to be emptied. Each
// level's precinct list is drained from the front until try_erase_front reports failure. The
// caches are cleared after that.
void CFile::ForgetDecodedContent()
{
    for (uint32_t c = 0; c < GetComponentCount(); ++c) {
        CComponent* pComponent = FindComponent(c);
        for (uint32_t r = 0; pComponent != nullptr && r < pComponent->GetResolutionCount(); ++r) {
            if (CResolution* pResolution = pComponent->GetResolution(r)) {
                while (pResolution->GetPrecincts().try_erase_front()) {
                }
            }
        }
    }
    ClearCaches();
}

// On the first failed allocation the error is returned, and the components made before it stay in
// place.
CError CFile::CreateComponents(const QRXFileInfo& info)
{
    DeleteComponents(info.nBands);
    for (uint32_t nBand = 0; nBand < info.nBands; ++nBand) {
        if (!GetComponent(nBand))
            return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    return CError();
}

void CFile::PurgePrecincts(int32_t nStage, double dFactor, bool bPurgeByKeep, double& dKeepOrErase,
                           uint64_t& nErased, std::string& summary)
{
    // Levels from the largest (L) down to level 0; only the components and levels made so far hold
    // precincts.
    uint32_t nLevels = 0;
    for (const QmfLevel* pLevel = GetTopLevel(); pLevel; pLevel = pLevel->pSmaller)
        ++nLevels;
    // With no levels this is -1, and neither loop below runs.
    const int64_t nLargest = static_cast<int64_t>(nLevels) - 1;
    if (bPurgeByKeep) {
        // In this mode the value is the fraction of each level to keep. Stage 1 keeps 0.6, so of
        // 12 precincts floor(7.2) = 7 stay.
        dKeepOrErase = (4.0 - nStage) / 5.0;
        int64_t j = 1;
        for (int64_t nLevel = nLargest; nLevel >= 0; --nLevel, ++j) {
            // Largest level first. The factor passed to the limit check grows with each level:
            // with 4 levels it is dFactor/4, then dFactor/2, 3/4 and finally dFactor. Trimming
            // stops at the first level where the check fails.
            if (!IsOverCacheLimit(dFactor * static_cast<double>(j) / static_cast<double>(nLargest + 1)))
                break;
            for (uint32_t nBand = 0; nBand < GetComponentCount(); ++nBand) {
                CComponent* pComponent = FindComponent(nBand);
                if (!pComponent)
                    continue;
                const auto nLevel32 = static_cast<uint32_t>(nLevel);
                const auto nKeep = static_cast<uint64_t>(
                    std::floor(static_cast<double>(pComponent->GetPrecinctCount(nLevel32)) * dKeepOrErase));
                while (pComponent->GetPrecinctCount(nLevel32) > nKeep &&
                       pComponent->TryEraseOldestPrecinct(nLevel32, false))
                    ++nErased;
                // Erases that failed with false are retried with true for at most 50 ms per
                // component and level.
                const int64_t nStart = QRXGetTimeStampMs();
                while (pComponent->GetPrecinctCount(nLevel32) > nKeep && QRXGetTimeStampMs() - nStart < 50) {
                    if (pComponent->TryEraseOldestPrecinct(nLevel32, true))
                        ++nErased;
                }
            }
        }
        return;
    }
    // In this mode the value is the fraction of the largest level to erase, and w scales it down
    // linearly to 0 at level 0. For stage 3 it is 0.4; with 4 as the largest level, level 2 gets w
    // = 0.2, so 17 precincts lose floor(3.4) = 3.
    dKeepOrErase = (5.0 - nStage) / 5.0;
    for (int64_t nLevel = nLargest; nLevel >= 0 && IsOverCacheLimit(dFactor); --nLevel) {
        const auto nLevel32 = static_cast<uint32_t>(nLevel);
        const double w = nLargest > 0 ? static_cast<double>(nLevel) * dKeepOrErase / static_cast<double>(nLargest)
                                      : dKeepOrErase;
        uint64_t nLevelErased = 0;
        uint64_t nPresent = 0;
        uint64_t nToErase = 0;
        for (uint32_t nComponent = 0; nComponent < GetComponentCount(); ++nComponent) {
            CComponent* pComponent = FindComponent(nComponent);
            if (!pComponent)
                continue;
            const uint64_t nCount = pComponent->GetPrecinctCount(nLevel32);
            const auto nErase = static_cast<uint64_t>(std::floor(static_cast<double>(nCount) * w));
            nPresent += nCount;
            nToErase += nErase;
            for (uint64_t n = 0; n < nErase; ++n) {
                if (!pComponent->TryEraseOldestPrecinct(nLevel32, false)) {
                    QRXLogNarrow(QRXLogCategoryCodec, QRXLogLevelStep,
                                 "try_erase_front() failed for precinct: R=%d C=%d, ", static_cast<int32_t>(nLevel),
                                 static_cast<int32_t>(nComponent));
                    // After a failed erase: log it, wait 5 ms and retry once. If the retry also
                    // fails, this component is skipped at this level.
                    QRXSleep(5);
                    if (!pComponent->TryEraseOldestPrecinct(nLevel32, false))
                        break;
                }
                ++nLevelErased;
            }
        }
        nErased += nLevelErased;
        // Each level adds " level(erased,present,toErase)(ratio,w)" to the summary. Before an
        // entry is added, a summary over 250 characters is logged and cleared, and after it the
        // summary is cut to 259 characters.
        if (summary.size() > 250) {
            QRXLogNarrow(QRXLogCategoryCodec, QRXLogLevelStep, "Rs:%hs ", summary.c_str());
            summary.clear();
        }
        const double dRatio = nToErase ? static_cast<double>(nLevelErased) / static_cast<double>(nToErase) : 0.0;
        summary += " " + std::to_string(nLevel) + "(" + std::to_string(nLevelErased) + "," +
                   std::to_string(nPresent) + "," + std::to_string(nToErase) + ")(" +
                   std::to_string(dRatio).substr(0, 4) + "," + std::to_string(w).substr(0, 4) + ")";
        if (summary.size() > 259)
            summary.resize(259);
    }
}

}  // namespace QRX::VAV
