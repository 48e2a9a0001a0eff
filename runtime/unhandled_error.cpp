#include "runtime/unhandled_error.h"

#include <setjmp.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/fault_signals.h"
#include "platform/message_box.h"
#include "platform/stack_trace.h"
#include "runtime/format_engine.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "runtime/utf8_rule.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Everything on the report's path runs in a signal handler: no allocation, no lock, buffers on the
// stack (a toolkit thread's alternate signal stack is large enough for them).

namespace {

constexpr char kSupportDesk[] = "QRX support";
constexpr char kVersionText[] = "5,4,0,1417";
constexpr char16_t kMessageBoxCaption[] = u"VAV Exception";
// Service notification, system modal, error icon.
constexpr uint32_t kMessageBoxStyle = 0x201010;
constexpr uint32_t kReportLogLevel = 50000;

constexpr size_t kReportSize = 16384;      // bytes of the narrow report, characters of the wide texts
constexpr size_t kFormatTemporary = 1024;  // one formatted piece
constexpr size_t kMostDumpBytes = 1024;
constexpr uint32_t kDumpBytes = 32;
constexpr uint32_t kMostStackFrames = 8;
constexpr size_t kPathSize = 260;

std::atomic<bool> g_bBriefReport{true};
std::atomic<bool> g_bShowMessageBox{true};
std::atomic<bool> g_bExceptionOccurred{false};
std::mutex g_ModeMutex;  // serialises switching the mode (and so installing the handlers)

bool IsUtf8Continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Appends up to nLength bytes of pText, cut at the end of the buffer between characters.
void AppendText(char* pBuffer, size_t nSize, const char* pText, size_t nLength)
{
    if (pBuffer == nullptr || nSize == 0)
        return;
    size_t nUsed = strnlen(pBuffer, nSize);
    if (nUsed == nSize) {  // not terminated: a caller's buffer we take as full
        pBuffer[nSize - 1] = '\0';
        return;
    }
    size_t nCopy = std::min(nLength, nSize - 1 - nUsed);
    if (nCopy < nLength) {
        while (nCopy > 0 && IsUtf8Continuation(pText[nCopy]))
            --nCopy;
    }
    memcpy(pBuffer + nUsed, pText, nCopy);
    pBuffer[nUsed + nCopy] = '\0';
}

void AppendText(char* pBuffer, size_t nSize, const char* pszText)
{
    AppendText(pBuffer, nSize, pszText, strlen(pszText));
}

void LogBriefMessage()
{
    QRXLog(QRXLogCategoryUtil, kReportLogLevel,
           u"An error has occurred in this application and has not been handled.  If you receive this "
           u"message,\nplease report it to %hs to assist with fixing this error.",
           kSupportDesk);
}

void AppendStackFrame(uintptr_t nPc, bool bFaultingFrame, uint64_t nFramePointer, char* pBuffer, size_t nSize)
{
    // A caller's frame holds a return address, which may already lie past the end of its function.
    const uintptr_t nLookup = bFaultingFrame ? nPc : nPc - 1;
    QRX::platform::CodeAddressInfo info;
    if (nPc == 0 || !QRX::platform::DescribeCodeAddress(nLookup, &info) || info.nModuleBase == 0)
        return;
    char szExecutable[kPathSize];
    const char* pszModule = info.pszModulePath;
    if (pszModule == nullptr || pszModule[0] == '\0') {
        // The loader names the main program by its empty name.
        if (!QRX::platform::ExecutablePath(szExecutable, sizeof szExecutable))
            return;
        pszModule = szExecutable;
    }

    char szSymbol[kFormatTemporary];
    if (info.pszSymbol != nullptr)
        QRX::platform::DemangleSymbolName(info.pszSymbol, szSymbol, sizeof szSymbol);
    QRXAppendFormat(pBuffer, nSize, "Function: %s\n", info.pszSymbol != nullptr ? szSymbol : "<NOSYMBOL>");
    QRXAppendFormat(pBuffer, nSize, "File: %s\nRVA: %8.8X HINSTANCE: %8.8X BP: %8.8X\n", pszModule,
                    static_cast<uint32_t>(nPc - info.nModuleBase), static_cast<uint32_t>(info.nModuleBase),
                    static_cast<uint32_t>(nFramePointer));
    QRXAppendMemoryDump(reinterpret_cast<const void*>(nPc), pBuffer, nSize, kDumpBytes);
    AppendText(pBuffer, nSize, "\n");
}

// The narrow report decoded into a wide buffer: UTF-8 when the whole text is valid UTF-8, else
// byte by byte. Cut between characters, always terminated.
void DecodeReport(const char* pszNarrow, char16_t* pBuffer, size_t nSize)
{
    const size_t nLength = strlen(pszNarrow);
    const auto* pIn = reinterpret_cast<const unsigned char*>(pszNarrow);
    const auto* pEnd = pIn + nLength;
    const bool bUtf8 = QRX::detail::IsDecodableUtf8(pszNarrow, nLength);
    size_t nOut = 0;
    while (pIn < pEnd) {
        uint32_t nCode = *pIn++;
        if (bUtf8 && nCode >= 0x80) {
            const int nTrail = nCode >= 0xF0 ? 3 : nCode >= 0xE0 ? 2 : 1;
            nCode &= 0x3Fu >> nTrail;
            for (int i = 0; i < nTrail; ++i)
                nCode = (nCode << 6) | (*pIn++ & 0x3Fu);
        }
        const size_t nUnits = nCode >= 0x10000 ? 2 : 1;
        if (nOut + nUnits > nSize - 1)
            break;
        if (nUnits == 2) {
            nCode -= 0x10000;
            pBuffer[nOut++] = static_cast<char16_t>(0xD800 + (nCode >> 10));
            pBuffer[nOut++] = static_cast<char16_t>(0xDC00 + (nCode & 0x3FF));
        } else {
            pBuffer[nOut++] = static_cast<char16_t>(nCode);
        }
    }
    pBuffer[nOut] = u'\0';
}

void LowerAscii(char* psz)
{
    for (; *psz != '\0'; ++psz) {
        if (*psz >= 'A' && *psz <= 'Z')
            *psz = static_cast<char>(*psz - 'A' + 'a');
    }
}

// The server hosts of the toolkit's original platform run without a desktop: no box for them.
bool IsServerHost(const char* pszLowerCasePath)
{
    for (const char* pszHost : {"inetinfo.exe", "dllhost.exe", "w3wp.exe"}) {
        if (strstr(pszLowerCasePath, pszHost) != nullptr)
            return true;
    }
    return false;
}

// ---- Hardware faults ------------------------------------------------------------------------------

struct FaultGuard {
    sigjmp_buf jump;
    uintptr_t nStackMark = 0;  // the guarded frame: every frame below it is abandoned by a fault
};

// Initial-exec: the handler reads it, and a first access must not allocate.
__attribute__((tls_model("initial-exec"))) thread_local FaultGuard* t_pFaultGuard = nullptr;

class FaultGuardScope {
public:
    FaultGuardScope() = default;
    ~FaultGuardScope() { t_pFaultGuard = nullptr; }
    FaultGuardScope(const FaultGuardScope&) = delete;
    FaultGuardScope& operator=(const FaultGuardScope&) = delete;
};

// The frames a fault abandons keep their poisoned red zones; the thread reuses that stack.
void ForgetAbandonedFrames([[maybe_unused]] uint64_t nFaultRsp, [[maybe_unused]] uintptr_t nStackMark)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr uint64_t kRedZone = 128;  // below the stack pointer, usable by the faulting leaf
    if (nFaultRsp > kRedZone && nStackMark > nFaultRsp)
        __asan_unpoison_memory_region(reinterpret_cast<void*>(nFaultRsp - kRedZone), nStackMark - (nFaultRsp - kRedZone));
#endif
}

void OnFault(const QRX::platform::FaultInfo& fault)
{
    FaultGuard* pGuard = t_pFaultGuard;
    if (pGuard == nullptr)
        return;  // not inside a toolkit thread's body: the process's own handling
    t_pFaultGuard = nullptr;  // a fault while reporting goes to the process too

    QRXExceptionRecord record;
    record.nCode = QRX::detail::ExceptionCodeForSignal(fault.nSignal);
    record.nAddress = fault.nRip;
    record.nParameterCount = 2;
    record.aParameters[0] = fault.bWrite ? 1 : 0;
    record.aParameters[1] = fault.nFaultAddress;
    QRXExceptionContext context;
    context.nRip = fault.nRip;
    context.nRsp = fault.nRsp;
    context.nRbp = fault.nRbp;
    if (!QRX::detail::HandleThreadFailure(QRXExceptionPointers{&record, &context}))
        return;
    ForgetAbandonedFrames(fault.nRsp, pGuard->nStackMark);
    siglongjmp(pGuard->jump, 1);
}

}  // namespace

void QRXAppendFormat(char* pBuffer, size_t nSize, const char* pFormat, ...)
{
    if (pBuffer == nullptr || nSize == 0)
        return;
    char szPiece[kFormatTemporary];
    va_list args;
    va_start(args, pFormat);
    const QRX::detail::FormatResult result = QRX::detail::FormatV(szPiece, sizeof szPiece, pFormat, args);
    va_end(args);
    AppendText(pBuffer, nSize, szPiece, result.length);
}

void QRXAppendMemoryDump(const void* pAddress, char* pBuffer, size_t nSize, uint32_t nCount)
{
    if (pAddress == nullptr)
        return;
    AppendText(pBuffer, nSize, "Dump: ");
    const size_t nBytes = std::min<size_t>(nCount, kMostDumpBytes);
    unsigned char aBytes[kMostDumpBytes];
    if (QRX::platform::ReadOwnMemory(reinterpret_cast<uintptr_t>(pAddress), aBytes, nBytes)) {
        static constexpr char kDigits[] = "0123456789abcdef";
        char szHex[2 * kMostDumpBytes];
        for (size_t i = 0; i < nBytes; ++i) {
            szHex[2 * i] = kDigits[aBytes[i] >> 4];
            szHex[2 * i + 1] = kDigits[aBytes[i] & 0xF];
        }
        AppendText(pBuffer, nSize, szHex, 2 * nBytes);
    } else {
        AppendText(pBuffer, nSize, "N/A");
    }
    AppendText(pBuffer, nSize, "\n");
}

void QRXAppendStackTrace(const QRXExceptionContext* pContext, char* pBuffer, size_t nSize, uint32_t nMostFrames)
{
    AppendText(pBuffer, nSize, "Stack Trace:\n");
    if (pContext == nullptr || nMostFrames == 0)
        return;

    // The walk starts at the failing instruction. In a fault handler, the unwinder passes through
    // the signal frame and reports that instruction itself; find it among the captured frames.
    constexpr int kCaptureCapacity = 64;
    void* apFrames[kCaptureCapacity];
    const int nCaptured = QRX::platform::CaptureBacktrace(apFrames, kCaptureCapacity);
    int nFirst = 0;
    while (nFirst < nCaptured && reinterpret_cast<uintptr_t>(apFrames[nFirst]) != pContext->nRip)
        ++nFirst;

    if (nFirst == nCaptured) {
        AppendStackFrame(pContext->nRip, true, pContext->nRbp, pBuffer, nSize);
        return;
    }
    const int nFrames = std::min(nCaptured - nFirst, static_cast<int>(std::min<uint32_t>(nMostFrames, kCaptureCapacity)));
    for (int i = 0; i < nFrames; ++i) {
        // Only the failing frame's frame pointer is known; the walk does not report the others.
        const bool bFaulting = i == 0;
        AppendStackFrame(reinterpret_cast<uintptr_t>(apFrames[nFirst + i]), bFaulting,
                         bFaulting ? pContext->nRbp : 0, pBuffer, nSize);
    }
}

int32_t QRXFormatUnhandledException(char* pBuffer, size_t nSize, const QRXExceptionPointers* pPointers)
{
    if (QRXGetBriefExceptionReport()) {
        LogBriefMessage();
        if (pBuffer != nullptr && nSize != 0)
            pBuffer[0] = '\0';
        return 0;
    }
    if (pBuffer == nullptr || nSize == 0)
        return 1;
    pBuffer[0] = '\0';

    QRXExceptionRecord record;
    if (pPointers != nullptr && pPointers->pRecord != nullptr)
        record = *pPointers->pRecord;
    const QRXExceptionContext* pContext = pPointers != nullptr ? pPointers->pContext : nullptr;

    QRXAppendFormat(pBuffer, nSize,
                    "\nAn error has occurred in this application.  If you receive this message,\n"
                    "please report it to %s to assist with fixing this error.\n\n",
                    kSupportDesk);
    if (record.nCode == kQRXExceptionAccessViolation) {
        QRXAppendFormat(pBuffer, nSize,
                        "An Access Violation Exception occurred at code address 0x%I64x attempting to\n"
                        "%s memory address 0x%I64x.\n\n",
                        record.nAddress, record.aParameters[0] != 0 ? "WRITE to" : "READ from",
                        record.aParameters[1]);
    } else {
        QRXAppendFormat(pBuffer, nSize, "An Exception (number 0x%lx) occurred at address 0x%I64x\n\n", record.nCode,
                        record.nAddress);
    }
    const void* pInstruction = pContext != nullptr ? reinterpret_cast<const void*>(pContext->nRip) : nullptr;
    QRXAppendMemoryDump(pInstruction, pBuffer, nSize, kDumpBytes);
    AppendText(pBuffer, nSize, "\n");
    QRXAppendStackTrace(pContext, pBuffer, nSize, kMostStackFrames);
    return 1;
}

bool QRXFormatUnhandledExceptionW(char16_t* pBuffer, size_t nSize, const QRXExceptionPointers* pPointers)
{
    char szReport[kReportSize];
    memset(szReport, 0, sizeof szReport);
    const bool bHandled = QRXFormatUnhandledException(szReport, sizeof szReport, pPointers) != 0;
    if (pBuffer != nullptr && nSize != 0)
        DecodeReport(szReport, pBuffer, nSize);
    return bHandled;
}

bool QRXGetBriefExceptionReport()
{
    return g_bBriefReport.load(std::memory_order_relaxed);
}

void QRXSetBriefExceptionReport(bool bBrief)
{
    std::lock_guard<std::mutex> lock(g_ModeMutex);
    if (bBrief) {
        QRX::platform::RemoveFaultHandlers();
        g_bBriefReport.store(true, std::memory_order_relaxed);
    } else {
        g_bBriefReport.store(false, std::memory_order_relaxed);
        // Without handlers, escaped C++ exceptions are still reported in full.
        (void)QRX::platform::InstallFaultHandlers(&OnFault);
    }
}

void QRXSetExceptionMessageBox(bool bShow)
{
    g_bShowMessageBox.store(bShow, std::memory_order_relaxed);
}

bool QRXGetThreadExceptionOccurred()
{
    return g_bExceptionOccurred.load(std::memory_order_relaxed);
}

void QRXClearThreadExceptionOccurred()
{
    g_bExceptionOccurred.store(false, std::memory_order_relaxed);
}

namespace QRX::detail {

bool HandleThreadFailure(const QRXExceptionPointers& pointers)
{
    // One report per failing thread, on its own stack: failures of two threads never mix.
    char16_t szReport[kReportSize];
    if (!QRXFormatUnhandledExceptionW(szReport, kReportSize, &pointers))
        return false;
    g_bExceptionOccurred.store(true, std::memory_order_relaxed);

    char szExecutable[kPathSize];
    const bool bHavePath = platform::ExecutablePath(szExecutable, sizeof szExecutable);
    if (bHavePath)
        LowerAscii(szExecutable);

    char16_t szText[kReportSize];
    (void)QRXsnwprintf(szText, kReportSize, kReportSize - 1, u"(thread) VAV Version : %hs\n Unknown Error: %ls",
                       kVersionText, szReport);
    QRXLog(QRXLogCategoryUtil, kReportLogLevel, u"%ls", szText);
    if (bHavePath && IsServerHost(szExecutable))
        return true;
    if (g_bShowMessageBox.load(std::memory_order_relaxed)) {
        try {
            platform::ShowMessageBox(nullptr, szText, kMessageBoxCaption, kMessageBoxStyle);
        } catch (...) {
            // A host's hook that throws must not turn a handled failure into a fatal one.
        }
    }
    return true;
}

bool HandleEscapedCppException()
{
    QRXExceptionRecord record;
    record.nCode = kQRXExceptionCodeCpp;
    const QRXExceptionContext context;
    return HandleThreadFailure(QRXExceptionPointers{&record, &context});
}

void RunWithFaultRecovery(void (*pBody)(void*), void* pContext)
{
    FaultGuard guard;
    FaultGuardScope scope;
    if (sigsetjmp(guard.jump, 1) == 0) {
        guard.nStackMark = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        t_pFaultGuard = &guard;
        pBody(pContext);
    }
}

uint32_t ExceptionCodeForSignal(int nSignal)
{
    switch (nSignal) {
    case SIGSEGV: return kQRXExceptionAccessViolation;
    case SIGBUS: return kQRXExceptionInPageError;
    case SIGILL: return kQRXExceptionIllegalInstruction;
    case SIGFPE: return kQRXExceptionIntegerDivideByZero;
    default: return 0;
    }
}

}  // namespace QRX::detail
