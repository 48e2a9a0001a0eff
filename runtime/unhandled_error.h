#pragma once

#include <cstddef>
#include <cstdint>

// The unhandled-error report: the text written when an exception or a hardware fault escapes a
// thread body, and the three process-wide switches around it.

// What the report knows about a failure. A hardware fault fills it from the signal; an escaped C++
// exception has code kQRXExceptionCodeCpp, address 0 and an empty context.
struct QRXExceptionRecord {
    uint32_t nCode = 0;
    uint64_t nAddress = 0;           // the instruction that failed
    uint32_t nParameterCount = 0;
    uint64_t aParameters[2] = {};    // access violations: write flag, address accessed
};

struct QRXExceptionContext {
    uint64_t nRip = 0;
    uint64_t nRsp = 0;
    uint64_t nRbp = 0;
};

// Either pointer may be null: a missing record reads as code 0 at address 0, a missing context
// gives no dump and no stack.
struct QRXExceptionPointers {
    const QRXExceptionRecord* pRecord = nullptr;
    const QRXExceptionContext* pContext = nullptr;
};

inline constexpr uint32_t kQRXExceptionAccessViolation = 0xC0000005;  // SIGSEGV
inline constexpr uint32_t kQRXExceptionInPageError = 0xC0000006;      // SIGBUS
inline constexpr uint32_t kQRXExceptionIllegalInstruction = 0xC000001D;  // SIGILL
inline constexpr uint32_t kQRXExceptionIntegerDivideByZero = 0xC0000094;  // SIGFPE
inline constexpr uint32_t kQRXExceptionCodeCpp = 0xE06D7363;          // a C++ exception

// The report. In brief mode (the initial one) it only logs a fixed message at level 50000, leaves
// an empty text in the buffer and returns 0 / false: the failure then goes on to the process.
// Otherwise it writes the full report (cut at the end of the buffer, always terminated) and returns
// 1 / true: the caller handles the failure. Safe in a signal handler: no allocation, no lock.
int32_t QRXFormatUnhandledException(char* pBuffer, size_t nSize, const QRXExceptionPointers* pPointers);
// The same report, decoded by the narrow-text rule into a wide buffer of nSize characters.
bool QRXFormatUnhandledExceptionW(char16_t* pBuffer, size_t nSize, const QRXExceptionPointers* pPointers);

// Building blocks; each appends to the text in a narrow buffer of nSize bytes, cutting at its end
// (between characters) and keeping it terminated. A null buffer or a size of 0 gets nothing.
// Formats a text of at most 1023 characters (the toolkit's printf rules) and appends it.
void QRXAppendFormat(char* pBuffer, size_t nSize, const char* pFormat, ...);
// "Dump: ", min(nCount, 1024) bytes read at the address as two lower-case hexadecimal digits each
// (or "N/A" when they cannot be read), then "\n". Nothing for a null address.
void QRXAppendMemoryDump(const void* pAddress, char* pBuffer, size_t nSize, uint32_t nCount);
// "Stack Trace:\n" and at most nMostFrames frames, starting at the frame of the context's
// instruction pointer. Frames of the calling thread's stack are found only when that instruction
// lies on it (as in a fault handler); otherwise the context's instruction is the only frame.
void QRXAppendStackTrace(const QRXExceptionContext* pContext, char* pBuffer, size_t nSize, uint32_t nMostFrames);

// Brief mode, initially true. Setting it false also installs the fault handlers (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE) that report faults of toolkit threads; setting it true again removes them, so
// that by default a host's fatal signals stay the host's.
bool QRXGetBriefExceptionReport();
void QRXSetBriefExceptionReport(bool bBrief);
// Whether a handled report is also shown through the message-box hook; initially true.
void QRXSetExceptionMessageBox(bool bShow);
// Set when a thread handled an escaped failure; initially false.
bool QRXGetThreadExceptionOccurred();
void QRXClearThreadExceptionOccurred();

namespace QRX::detail {

// The start routine's handling of a failure that escaped a thread body: the report, and unless in
// brief mode, the combined text logged at level 50000 and shown through the message-box hook.
// False in brief mode: the caller lets the failure go on.
bool HandleThreadFailure(const QRXExceptionPointers& pointers);
// For the start routine's catch (...): the above with the record of a C++ exception.
bool HandleEscapedCppException();

// Runs pBody(pContext) so that a hardware fault inside it, when the fault handlers are installed,
// is reported and then returns here (siglongjmp: the destructors of the abandoned frames do not
// run). Exceptions pass through.
void RunWithFaultRecovery(void (*pBody)(void*), void* pContext);

// The code of the report for a fault signal; 0 for other signals.
uint32_t ExceptionCodeForSignal(int nSignal);

}  // namespace QRX::detail
