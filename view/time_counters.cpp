#include "view/time_counters.h"

#include <atomic>
#include <unordered_map>

namespace QRX {

namespace {

// Serials are never reused, so a slot left behind by a destroyed object is never found again.
std::atomic<uint64_t> g_nNextSerial{1};

// The calling thread's map of each live object, by the object's serial. Plain pointers: the objects
// own the maps.
std::unordered_map<uint64_t, TimeCounters::CounterMap*>& ThreadSlots()
{
    thread_local std::unordered_map<uint64_t, TimeCounters::CounterMap*> slots;
    return slots;
}

}  // namespace

TimeCounters::TimeCounters() : m_nSerial(g_nNextSerial.fetch_add(1, std::memory_order_relaxed)) {}

TimeCounters::~TimeCounters()
{
    for (CounterMap* pMap : m_ThreadMaps)
        delete pMap;
    ThreadSlots().erase(m_nSerial);
}

void TimeCounters::Add(int32_t nKey, const int64_t* pnDuration)
{
    if (pnDuration == nullptr)
        return;
    CounterMap*& pMap = ThreadSlots()[m_nSerial];
    if (pMap == nullptr) {
        pMap = new CounterMap();
        CMutexLock lock(m_Lock);
        m_ThreadMaps.push_back(pMap);
    }
    auto [it, bInserted] = pMap->try_emplace(nKey, Counter{*pnDuration, 1});
    if (!bInserted)
        it->second.nTotal += *pnDuration;
}

void TimeCounters::Merge()
{
    for (const CounterMap* pMap : m_ThreadMaps) {
        for (const auto& [nKey, counter] : *pMap) {
            auto [it, bInserted] = m_Merged.try_emplace(nKey, counter);
            if (!bInserted) {
                it->second.nTotal += counter.nTotal;
                it->second.nCount = static_cast<uint16_t>(it->second.nCount + counter.nCount);
            }
        }
    }
}

}  // namespace QRX
