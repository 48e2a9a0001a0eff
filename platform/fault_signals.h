#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

namespace QRX::platform {

// What a fault handler learns from the signal and the interrupted context.
struct FaultInfo {
    int nSignal = 0;
    uint64_t nRip = 0;
    uint64_t nRsp = 0;
    uint64_t nRbp = 0;
    bool bWrite = false;         // SIGSEGV only: the access was a write (page-fault error code bit 1)
    uint64_t nFaultAddress = 0;  // si_addr
};

// Called in the signal handler, on the faulting thread. It either leaves by siglongjmp (the fault is
// dealt with) or returns; then the default action is restored and the signal raised again, so the
// process ends as it would have without the handler.
using FaultCallback = void (*)(const FaultInfo& info);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL and SIGFPE (on the alternate stack where one is
// set) and remembers the actions it replaces; installing again only changes the callback. False
// when a handler could not be installed (then none is).
bool InstallFaultHandlers(FaultCallback pCallback);
// Puts the remembered actions back.
void RemoveFaultHandlers();

// The calling thread's alternate signal stack for as long as the object lives; the previous one is
// put back afterwards. Without memory for it the thread simply has none.
class AlternateSignalStack {
public:
    // Room for the handler's report buffers as well as the handler itself.
    static constexpr size_t kSize = 256 * 1024;

    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

private:
    void* m_pMapping = nullptr;
    size_t m_nMappingSize = 0;
    stack_t m_Previous{};
};

}  // namespace QRX::platform
