#pragma once

#include <cstdint>

namespace QRX::platform {
struct CpuTopologyFacts;
}

// The number of processors this process may run on; at least 1.
int32_t QRXGetProcessorCount();

// Processor cores, logical processors and packages of the machine. With two or more NUMA nodes the
// packages output holds the node count and the NUMA flag is 1. All outputs are 0 when the topology
// cannot be read; null outputs are skipped.
void QRXGetProcessorTopology(uint32_t* pCores, uint32_t* pLogicalProcessors, uint32_t* pPackages,
                             uint32_t* pNuma);

uint32_t QRXCountBits64(uint64_t nValue);

// Wall-clock milliseconds since 1970-01-01 00:00 UTC: the scale of every time-out, age and due time.
int64_t QRXGetTimeStampMs();

// Microseconds of a monotonic clock with an arbitrary origin, for measuring intervals.
int64_t QRXGetTimeStampUs();

// Thread-local storage slots. QRXTlsAlloc answers kQRXTlsOutOfIndexes when no slot is left.
inline constexpr uint32_t kQRXTlsOutOfIndexes = 0xFFFFFFFFu;
uint32_t QRXTlsAlloc();
bool QRXTlsFree(uint32_t nIndex);
void* QRXTlsGetValue(uint32_t nIndex);
bool QRXTlsSetValue(uint32_t nIndex, void* pValue);

void QRXSleep(uint32_t nMilliseconds);
// A tenth of a millisecond, for loops that wait for a thread to end: a woken thread ends in far less
// than a millisecond, and a process's exit waits for every pool thread in turn.
void QRXSleepWhileThreadEnds();

// Gives up the rest of the time slice; always answers false.
bool QRXYield();

// There is no Windows version here: every "at least" test holds and the level is the highest, 5.
bool QRXIsWindowsVersionAtLeast(uint16_t nMajor, uint16_t nMinor, uint16_t nServicePackMajor);
uint32_t QRXGetWindowsVersionLevel();

// True when the per-user configuration store cannot be opened for reading.
bool QRXIsUserRegistryUnavailable();

namespace QRX::detail {

// The processor count from what the system reports: the affinity count, else the online count, else
// the NUMBER_OF_PROCESSORS text (null when unset); never below 1.
int32_t ChooseProcessorCount(int64_t nAffinityCount, int64_t nOnlineCount, const char* pszNumberOfProcessors);

struct ProcessorTopology {
    uint32_t nCores = 0;
    uint32_t nLogicalProcessors = 0;
    uint32_t nPackages = 0;
    uint32_t nNuma = 0;
};

ProcessorTopology SummariseTopology(const platform::CpuTopologyFacts& facts);

}  // namespace QRX::detail
