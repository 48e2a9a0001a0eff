/*
 * Gathers processor placement and the NUMA node count from the kernel's sysfs tree. A helper walks
 * the numbered entries of a directory and hands each full path to a visitor. Each cpu entry adds
 * one place, built from small integer files, and each node entry adds one to the node count.
 */
#include "platform/cpu_topology.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace QRX::platform {

namespace {

// "cpu12" or "node3": the prefix followed by a decimal number and nothing else.
bool IsNumberedEntry(const char* name, const char* prefix)
{
    // At least one digit must follow the prefix, so a bare "cpu" and entries such as "cpufreq" or
    // "cpuidle" are rejected.
    const size_t prefixLength = std::strlen(prefix);
    if (std::strncmp(name, prefix, prefixLength) != 0 || name[prefixLength] == '\0')
        return false;
    for (const char* p = name + prefixLength; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

bool ReadIntegerFile(const std::string& path, int32_t& value)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte is held back so the text stays terminated for strtol, which stops at the trailing
    // newline.
    char text[32] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return false;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // A file with no leading number fails and leaves value unchanged.
    if (end == text)
        return false;
    value = static_cast<int32_t>(number);
    return true;
}

template <typename Visit>
void ForEachNumberedEntry(const std::string& directory, const char* prefix, Visit visit)
{
    // closedir as the deleter closes the stream on every exit, including when the visitor throws.
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(directory.c_str()), closedir);
    if (!stream)
        return;
    while (const dirent* entry = readdir(stream.get())) {
        if (IsNumberedEntry(entry->d_name, prefix))
            visit(directory + "/" + entry->d_name);
    }
}

}  // namespace

CpuTopologyFacts ReadCpuTopology(const char* systemRoot)
{
    CpuTopologyFacts facts;
    if (!systemRoot)
        return facts;
    try {
        const std::string root(systemRoot);
        ForEachNumberedEntry(root + "/cpu", "cpu", [&](const std::string& cpu) {
            // An offline processor has no topology directory and is not counted.
            LogicalProcessorPlace place;
            if (!ReadIntegerFile(cpu + "/topology/physical_package_id", place.nPackage) ||
                !ReadIntegerFile(cpu + "/topology/core_id", place.nCore))
                return;
            // The result is ignored: without the file, nDie keeps its default of 0.
            ReadIntegerFile(cpu + "/topology/die_id", place.nDie);  // older kernels have no dies
            facts.processors.push_back(place);
        });
        // Each node entry is counted once and its contents are not read.
        ForEachNumberedEntry(root + "/node", "node", [&](const std::string&) { ++facts.nNumaNodes; });
    } catch (...) {
        // An exception, such as bad_alloc from the strings or the vector, discards any partial
        // result and returns empty facts.
        return {};
    }
    return facts;
}

}  // namespace QRX::platform
