#pragma once

#include <cstddef>
#include <cstdint>

// Pieces of a crash report that are safe to use in a signal handler once PrepareBacktrace has run:
// none of them allocates. (dladdr takes the loader's lock, so a fault inside the loader itself would
// hang the report; the report is opt-in.)
namespace QRX::platform {

// Loads the unwinder behind CaptureBacktrace, which allocates the first time.
void PrepareBacktrace();
// The calling thread's return addresses, innermost first (glibc's backtrace); the count stored.
int CaptureBacktrace(void** ppFrames, int nCapacity);

struct CodeAddressInfo {
    uintptr_t nModuleBase = 0;
    const char* pszModulePath = nullptr;  // static storage of the loader, or of ExecutablePath's caller
    const char* pszSymbol = nullptr;      // mangled, null when the address has no exported symbol
};
// The module and symbol of a code address; false when no module holds it.
bool DescribeCodeAddress(uintptr_t nAddress, CodeAddressInfo* pInfo);

// Copies nBytes of this process's memory at nAddress; false (and nothing reliable in pOut) when
// they cannot all be read. Never faults, whatever the address.
bool ReadOwnMemory(uintptr_t nAddress, void* pOut, size_t nBytes);

// The path of the running executable, cut to the buffer and terminated; false when it is unknown.
bool ExecutablePath(char* pBuffer, size_t nSize);

// The qualified name of a mangled C++ symbol, without its parameters ("QRX::CThread::Run"), written
// into the buffer (cut, terminated). Names this small demangler does not understand, and names that
// are not mangled, are copied as they are.
void DemangleSymbolName(const char* pszSymbol, char* pBuffer, size_t nSize);

}  // namespace QRX::platform
