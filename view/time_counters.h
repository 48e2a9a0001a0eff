#pragma once

// How long the phases of a compression take, gathered from many threads without a lock on the hot
// path: each thread adds to a map of its own and Merge sums the threads' maps on demand. A view
// creates one per output and keeps it until the output is closed.
//
// Keys: 0 reading a precinct's input (tiled path); 1 compressing (less the time spent waiting for
// input lines); 2 the final block table and serialisation.

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/mutex.h"

namespace QRX {

class TimeCounters {
public:
    struct Counter {
        int64_t nTotal = 0;  // milliseconds
        uint16_t nCount = 0;
    };
    using CounterMap = std::map<int32_t, Counter>;

    TimeCounters();
    virtual ~TimeCounters();
    TimeCounters(const TimeCounters&) = delete;
    TimeCounters& operator=(const TimeCounters&) = delete;

    // Adds a duration for the calling thread: a new key counts 1, a known key only adds its total.
    void Add(int32_t nKey, const int64_t* pnDuration);
    // Adds every thread's map into the merged map, which is not cleared first: a second call adds
    // everything again. Call it when no thread adds any more.
    void Merge();
    const CounterMap& GetMerged() const { return m_Merged; }

private:
    CMutex m_Lock;                        // guards the list of per-thread maps
    const uint64_t m_nSerial;             // this object's key in every thread's slot table
    std::vector<CounterMap*> m_ThreadMaps;  // owned, in creation order
    CounterMap m_Merged;
};

}  // namespace QRX
