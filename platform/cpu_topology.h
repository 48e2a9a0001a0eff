#pragma once

#include <cstdint>
#include <vector>

namespace QRX::platform {

// Where one online logical processor sits. Core numbers are unique only within a die of a package.
struct LogicalProcessorPlace {
    int32_t nPackage = 0;
    int32_t nDie = 0;
    int32_t nCore = 0;
};

struct CpuTopologyFacts {
    std::vector<LogicalProcessorPlace> processors;
    uint32_t nNumaNodes = 0;
};

// Reads the topology that the kernel publishes under <systemRoot>/cpu/cpu*/topology/ and the NUMA
// nodes under <systemRoot>/node/. Whatever cannot be read is left out; never throws.
CpuTopologyFacts ReadCpuTopology(const char* systemRoot = "/sys/devices/system");

}  // namespace QRX::platform
