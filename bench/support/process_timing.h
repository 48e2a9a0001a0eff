#pragma once

// Timing a benchmark's work as the whole process sees it: the process pinned to a number of CPUs, and a
// stopwatch of wall time, the processor time of every thread and the page faults.

#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace QRX::bench {

// Pins the process to the first nCPUs of the CPUs it may use, for the scope; reports how many it got.
// Every thread of the process, not only the calling one: the pools' workers live from case to case,
// and a worker made while a one-CPU case ran would otherwise stay on that CPU in the next case.
class CPinned {
public:
    explicit CPinned(uint32_t nCPUs)
    {
        CPU_ZERO(&m_Original);
        (void)sched_getaffinity(0, sizeof(m_Original), &m_Original);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (int cpu = 0; cpu < CPU_SETSIZE && m_nCount < nCPUs; ++cpu) {
            if (CPU_ISSET(cpu, &m_Original)) {
                CPU_SET(cpu, &pinned);
                ++m_nCount;
            }
        }
        SetForEveryThread(pinned);
    }
    ~CPinned() { SetForEveryThread(m_Original); }
    CPinned(const CPinned&) = delete;
    CPinned& operator=(const CPinned&) = delete;
    uint32_t Count() const { return m_nCount; }

private:
    static void SetForEveryThread(const cpu_set_t& cpus)
    {
        (void)sched_setaffinity(0, sizeof(cpus), &cpus);
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            const pid_t nThread = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
            if (nThread > 0)
                (void)sched_setaffinity(nThread, sizeof(cpus), &cpus);
        }
    }

    cpu_set_t m_Original;
    uint32_t m_nCount = 0;
};

// A decode's wall time and the processor time of every thread of the process meanwhile: on a
// machine that others load, the processor time moves far less than the wall time.
struct STiming {
    double dWall = 0;
    double dProcessor = 0;
    double dPageFaults = 0;  // minor faults of the whole process: first touches of fresh memory
};

class CStopwatch {
public:
    CStopwatch()
        : m_Start(std::chrono::steady_clock::now()), m_dProcessorStart(ProcessorSeconds()),
          m_dPageFaultsStart(PageFaults())
    {
    }
    void Stop(STiming& timing) const
    {
        timing.dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
        timing.dProcessor = ProcessorSeconds() - m_dProcessorStart;
        timing.dPageFaults = PageFaults() - m_dPageFaultsStart;
    }

private:
    static double ProcessorSeconds()
    {
        timespec now{};
        (void)clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }
    static double PageFaults()
    {
        rusage usage{};
        (void)getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_minflt);
    }
    std::chrono::steady_clock::time_point m_Start;
    double m_dProcessorStart;
    double m_dPageFaultsStart;
};

}  // namespace QRX::bench
