/*
 * Keeps one error record per thread in a thread-exit slot and lets the flat functions store a code
 * and a text there, either printed from a format or copied as given. Setters first acquire the
 * record, creating it if needed, then write the code and then the text. Readers only look up an
 * existing record and fall back to the code's message text. A test flag makes creation fail, so
 * the paths without a record can be tried.
 */
#include "runtime/thread_error.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "platform/message_box.h"
#include "runtime/format_engine.h"
#include "runtime/memory.h"
#include "runtime/thread_exit_slot.h"
#include "runtime/wide_text.h"

namespace {

constexpr size_t kTextSize = QRXThreadErrorRecord::kTextSize;

void FreeRecord(QRXThreadErrorRecord* pRecord) noexcept
{
    QRXMemFree(pRecord);
}

// The calling thread's record, freed once: by the end of the thread or by shutdown, whichever comes
// first.
using RecordSlot = QRX::detail::CThreadExitSlot<QRXThreadErrorRecord, &FreeRecord>;

std::atomic<bool> g_bSimulateAllocationFailure{false};

// The calling thread's record, created zero-filled on first use; null when it cannot be allocated, or
// when the thread's end has already freed its record.
QRXThreadErrorRecord* AcquireRecord()
{
    return RecordSlot::GetOrCreate([]() -> QRXThreadErrorRecord* {
        if (g_bSimulateAllocationFailure.load(std::memory_order_relaxed))
            return nullptr;
        return static_cast<QRXThreadErrorRecord*>(QRXMemAlloc(sizeof(QRXThreadErrorRecord), true));
    });
}

QRX::detail::FormatResult PrintRecordText(QRXThreadErrorRecord* pRecord, const char* pFormat, va_list args)
{
    // A null format prints an empty text, so the record's text is cleared and no null pointer
    // reaches the formatter.
    return QRX::detail::FormatV(pRecord->m_szText, kTextSize, pFormat != nullptr ? pFormat : "", args);
}

}  // namespace

void QRXThreadErrorInit() {}

void QRXThreadErrorShutdown()
{
    QRXThreadErrorFree();
}

void QRXThreadErrorFree()
{
    RecordSlot::Free();
}

void QRXThreadErrorDetach()
{
    RecordSlot::Forget();
}

const char* QRXSetThreadErrorFromTable(int32_t nCode, ...)
{
    const auto eCode = static_cast<QRXError>(nCode);
    QRXThreadErrorRecord* pRecord = AcquireRecord();
    // Without a record nothing is stored, so QRXThreadErrorCode keeps reporting whatever code the
    // thread had before.
    if (pRecord == nullptr) {
        return QRXErrorMessage(eCode);
    }
    pRecord->m_eCode = eCode;
    va_list args;
    va_start(args, nCode);
    // The format result is ignored here: a text cut at 2047 characters is still returned as it
    // stands.
    PrintRecordText(pRecord, QRX::detail::ErrorFormat(eCode), args);
    va_end(args);
    return pRecord->m_szText;
}

int32_t QRXSetThreadError(QRXError eCode, const char* pFormat, ...)
{
    QRXThreadErrorRecord* pRecord = AcquireRecord();
    if (pRecord == nullptr) {
        return -1;
    }
    pRecord->m_eCode = eCode;
    va_list args;
    va_start(args, pFormat);
    const QRX::detail::FormatResult result = PrintRecordText(pRecord, pFormat, args);
    va_end(args);
    // The code and the text are already stored when -1 comes from cutting, so -1 does not mean the
    // record was left untouched.
    return result.truncated ? -1 : static_cast<int32_t>(result.length);
}

QRXError QRXThreadErrorCode()
{
    // Get only looks up the slot, so reading the code never creates a record.
    const QRXThreadErrorRecord* pRecord = RecordSlot::Get();
    return pRecord != nullptr ? pRecord->m_eCode : QRX_ERROR_NONE;
}

const char* QRXThreadErrorText(QRXError eCode)
{
    const QRXThreadErrorRecord* pRecord = RecordSlot::Get();
    // Only a matching code returns the record's text, so a text left by an earlier, different
    // error is never shown for eCode.
    if (pRecord != nullptr && pRecord->m_eCode == eCode) {
        return pRecord->m_szText;
    }
    return QRXErrorMessage(eCode);
}

int32_t QRXErrorMessageBox(QRXError eCode, void* pOwner)
{
    constexpr uint32_t kErrorIconServiceNotification = 0x200010;
    const QRX::CWideText text(QRXThreadErrorText(eCode));
    return QRX::platform::ShowMessageBox(pOwner, text.c_str(), u"QRX Error", kErrorIconServiceNotification);
}

namespace QRX::detail {

void SetThreadErrorText(QRXError eCode, const char* pText)
{
    QRXThreadErrorRecord* pRecord = AcquireRecord();
    if (pRecord == nullptr) {
        return;
    }
    pRecord->m_eCode = eCode;
    // strnlen stops at 2047, so the copy and its terminator fit the 2048 bytes; a 3000-byte text
    // keeps its first 2047 bytes, with the zero written at index 2047.
    const size_t nLength = pText != nullptr ? strnlen(pText, kTextSize - 1) : 0;
    memcpy(pRecord->m_szText, pText != nullptr ? pText : "", nLength);
    pRecord->m_szText[nLength] = '\0';
}

void SetThreadErrorText(QRXError eCode, const CWideText& text)
{
    QRXThreadErrorRecord* pRecord = AcquireRecord();
    if (pRecord == nullptr) {
        return;
    }
    pRecord->m_eCode = eCode;
    text.ToUtf8Buffer(pRecord->m_szText, kTextSize);
}

void SimulateThreadErrorAllocationFailure(bool bFail)
{
    // Relaxed order is enough, because the flag guards no other data.
    g_bSimulateAllocationFailure.store(bFail, std::memory_order_relaxed);
}

}  // namespace QRX::detail
