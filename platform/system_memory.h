#pragma once

#include <cstdint>
#include <string_view>

namespace QRX::platform {

// Total physical memory in bytes (sysinfo, else /proc/meminfo MemTotal); 0 when neither answers.
uint64_t TotalPhysicalMemory();

// Physical memory available now, in bytes: /proc/meminfo MemAvailable, which counts reclaimable cache,
// falling back to sysinfo's free figure when that reads 0 or is missing.
uint64_t AvailablePhysicalMemory();

// The value of one "Name:   123 kB" line of /proc/meminfo text, in bytes; 0 when the field is missing.
uint64_t MeminfoBytes(std::string_view text, std::string_view field);

}  // namespace QRX::platform
