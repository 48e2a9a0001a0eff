/*
 * Answers the toolkit's processor, clock, thread-local storage and sleep queries from POSIX and
 * Linux calls. The helpers in QRX::detail take the raw system readings as arguments and decide
 * from them alone. The public functions gather those readings and pass them in. Thread-local slots
 * are pthread keys carried in 32-bit indexes, and the Windows version queries answer fixed values.
 */
#include "runtime/system_utilities.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <tuple>

#include "platform/config_root.h"
#include "platform/cpu_topology.h"

namespace QRX::detail {

namespace {

// The environment variable is read as into a 1024-byte buffer: a longer value is a failed read.
constexpr size_t kEnvironmentBufferSize = 1024;

int32_t ProcessorCountFromText(const char* text)
{
    // Null, or text too long for the buffer, counts as unusable and gives 1.
    if (!text || std::strlen(text) >= kEnvironmentBufferSize)
        return 1;
    // strtoll stops at the first character that is not part of a number, so "8 cpus" gives 8 and
    // "abc" gives 0. A result of 0, a negative count or anything past INT32_MAX falls back to 1.
    const long long count = std::strtoll(text, nullptr, 10);
    return count >= 1 && count <= INT32_MAX ? static_cast<int32_t>(count) : 1;
}

}  // namespace

int32_t ChooseProcessorCount(int64_t nAffinityCount, int64_t nOnlineCount, const char* pszNumberOfProcessors)
{
    // The first reading of at least 1 wins, clamped to INT32_MAX. For example, an affinity count
    // of 0 (failed read) and an online count of 8 give 8, and an online count of -1 from a failing
    // sysconf passes on to the text.
    for (const int64_t count : {nAffinityCount, nOnlineCount}) {
        if (count >= 1)
            return count <= INT32_MAX ? static_cast<int32_t>(count) : INT32_MAX;
    }
    return ProcessorCountFromText(pszNumberOfProcessors);
}

ProcessorTopology SummariseTopology(const platform::CpuTopologyFacts& facts)
{
    ProcessorTopology topology;
    if (facts.processors.empty())
        return topology;
    // A core is keyed by package, die and core number together, so equal core numbers in different
    // packages or dies stay distinct, while two logical processors sharing all three count once: 2
    // packages of 4 cores with 2 threads each give 8 cores, 16 logical processors and 2 packages.
    std::set<std::tuple<int32_t, int32_t, int32_t>> cores;
    std::set<int32_t> packages;
    for (const platform::LogicalProcessorPlace& place : facts.processors) {
        cores.emplace(place.nPackage, place.nDie, place.nCore);
        packages.insert(place.nPackage);
    }
    topology.nCores = static_cast<uint32_t>(cores.size());
    topology.nLogicalProcessors = static_cast<uint32_t>(facts.processors.size());
    topology.nPackages = static_cast<uint32_t>(packages.size());
    // One package split into 2 nodes therefore reports 2 packages.
    if (facts.nNumaNodes >= 2) {
        topology.nPackages = facts.nNumaNodes;
        topology.nNuma = 1;
    }
    return topology;
}

}  // namespace QRX::detail

int32_t QRXGetProcessorCount()
{
    // The affinity mask is what this process may use, which is right inside containers too.
    int64_t affinityCount = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed read leaves 0, which ChooseProcessorCount passes over in favour of the online
    // count.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        affinityCount = CPU_COUNT(&set);
    return QRX::detail::ChooseProcessorCount(affinityCount, sysconf(_SC_NPROCESSORS_ONLN),
                                             std::getenv("NUMBER_OF_PROCESSORS"));
}

void QRXGetProcessorTopology(uint32_t* pCores, uint32_t* pLogicalProcessors, uint32_t* pPackages, uint32_t* pNuma)
{
    QRX::detail::ProcessorTopology topology;
    // Any exception while reading or summarising leaves every output 0, and none leaves this
    // function.
    try {
        topology = QRX::detail::SummariseTopology(QRX::platform::ReadCpuTopology());
    } catch (...) {
        topology = {};
    }
    if (pCores)
        *pCores = topology.nCores;
    if (pLogicalProcessors)
        *pLogicalProcessors = topology.nLogicalProcessors;
    if (pPackages)
        *pPackages = topology.nPackages;
    if (pNuma)
        *pNuma = topology.nNuma;
}

uint32_t QRXCountBits64(uint64_t nValue)
{
    return static_cast<uint32_t>(__builtin_popcountll(nValue));
}

int64_t QRXGetTimeStampMs()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds scaled to milliseconds, plus the nanoseconds truncated to milliseconds: 12 s
    // and 345678901 ns give 12345 ms.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t QRXGetTimeStampUs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock does not follow changes to the wall clock, so differences between two
    // readings stay true intervals.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

uint32_t QRXTlsAlloc()
{
    pthread_key_t key;
    // The key has no destructor, so a value still in a slot when its thread ends is not freed
    // here.
    if (pthread_key_create(&key, nullptr) != 0)
        return kQRXTlsOutOfIndexes;
    static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "a slot index holds a pthread key");
    return static_cast<uint32_t>(key);
}

bool QRXTlsFree(uint32_t nIndex)
{
    return pthread_key_delete(static_cast<pthread_key_t>(nIndex)) == 0;
}

void* QRXTlsGetValue(uint32_t nIndex)
{
    // glibc answers null for a key out of range instead of reading beyond its tables.
    return pthread_getspecific(static_cast<pthread_key_t>(nIndex));
}

bool QRXTlsSetValue(uint32_t nIndex, void* pValue)
{
    return pthread_setspecific(static_cast<pthread_key_t>(nIndex), pValue) == 0;
}

namespace {

void SleepFor(timespec remaining)
{
    // nanosleep writes the unslept time back into remaining, so a sleep cut short by a signal
    // resumes for only what is left. Any other error ends the wait early.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

void QRXSleep(uint32_t nMilliseconds)
{
    // The nanosecond part must stay below one billion, so 2500 ms becomes 2 s and 500000000 ns.
    SleepFor({static_cast<time_t>(nMilliseconds / 1000), static_cast<long>(nMilliseconds % 1000) * 1000000L});
}

void QRXSleepWhileThreadEnds()
{
    SleepFor({0, 100000L});
}

bool QRXYield()
{
    sched_yield();
    return false;
}

bool QRXIsWindowsVersionAtLeast(uint16_t, uint16_t, uint16_t)
{
    return true;
}

uint32_t QRXGetWindowsVersionLevel()
{
    return 5;
}

bool QRXIsUserRegistryUnavailable()
{
    return QRX::platform::IsUserConfigRootUnavailable();
}
