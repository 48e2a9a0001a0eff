#include "platform/fault_signals.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/stack_trace.h"

namespace QRX::platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t kSignalCount = std::size(kFaultSignals);

std::atomic<FaultCallback> g_pCallback{nullptr};

// Installation happens in ordinary code and is serialised here.
std::mutex g_InstallMutex;
bool g_bInstalled = false;                      // guarded by g_InstallMutex
struct sigaction g_aPrevious[kSignalCount];     // guarded by g_InstallMutex

constexpr uint64_t kPageFaultWriteBit = 0x2;

FaultInfo DescribeFault(int nSignal, const siginfo_t* pInfo, const void* pContext)
{
    FaultInfo fault;
    fault.nSignal = nSignal;
    fault.nFaultAddress = reinterpret_cast<uintptr_t>(pInfo->si_addr);
    if (pContext != nullptr) {
        const mcontext_t& machine = static_cast<const ucontext_t*>(pContext)->uc_mcontext;
        fault.nRip = static_cast<uint64_t>(machine.gregs[REG_RIP]);
        fault.nRsp = static_cast<uint64_t>(machine.gregs[REG_RSP]);
        fault.nRbp = static_cast<uint64_t>(machine.gregs[REG_RBP]);
        if (nSignal == SIGSEGV)
            fault.bWrite = (static_cast<uint64_t>(machine.gregs[REG_ERR]) & kPageFaultWriteBit) != 0;
    }
    return fault;
}

void FaultSignalHandler(int nSignal, siginfo_t* pInfo, void* pContext)
{
    const int nSavedErrno = errno;
    if (FaultCallback pCallback = g_pCallback.load(std::memory_order_acquire))
        pCallback(DescribeFault(nSignal, pInfo, pContext));

    // Not dealt with: let the process end as it would have without us.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(nSignal, &defaultAction, nullptr);
    raise(nSignal);
    errno = nSavedErrno;
}

void RestorePreviousLocked(size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i)
        sigaction(kFaultSignals[i], &g_aPrevious[i], nullptr);
}

}  // namespace

bool InstallFaultHandlers(FaultCallback pCallback)
{
    std::lock_guard<std::mutex> lock(g_InstallMutex);
    g_pCallback.store(pCallback, std::memory_order_release);
    if (g_bInstalled)
        return true;
    // The first backtrace loads the unwinder, which allocates: never let that happen in a handler.
    PrepareBacktrace();

    struct sigaction action {};
    action.sa_sigaction = &FaultSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (sigaction(kFaultSignals[i], &action, &g_aPrevious[i]) != 0) {
            RestorePreviousLocked(i);
            return false;
        }
    }
    g_bInstalled = true;
    return true;
}

void RemoveFaultHandlers()
{
    std::lock_guard<std::mutex> lock(g_InstallMutex);
    if (g_bInstalled) {
        RestorePreviousLocked(kSignalCount);
        g_bInstalled = false;
    }
    g_pCallback.store(nullptr, std::memory_order_release);
}

AlternateSignalStack::AlternateSignalStack()
{
    const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t nSize = kSize + nPage;  // one guard page below the stack
    void* pMapping = mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pMapping == MAP_FAILED)
        return;
    mprotect(pMapping, nPage, PROT_NONE);

    stack_t stack{};
    stack.ss_sp = static_cast<char*>(pMapping) + nPage;
    stack.ss_size = kSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, &m_Previous) != 0) {
        munmap(pMapping, nSize);
        return;
    }
    m_pMapping = pMapping;
    m_nMappingSize = nSize;
}

AlternateSignalStack::~AlternateSignalStack()
{
    if (m_pMapping == nullptr)
        return;
    // Whatever stack was there before (a sanitizer's, say) becomes current again, so that its owner
    // finds it as it left it.
    stack_t previous = m_Previous;
    previous.ss_flags &= SS_DISABLE;  // "on stack" describes, it cannot be set
    sigaltstack(&previous, nullptr);
    munmap(m_pMapping, m_nMappingSize);
}

}  // namespace QRX::platform
