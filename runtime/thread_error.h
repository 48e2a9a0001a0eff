#pragma once

#include <cstdint>

#include "runtime/error_codes.h"

// The per-thread error record: the flat functions return a code and leave a readable text here.
// A thread gets one the first time it sets an error; it is overwritten in place by every later
// error, and freed when the thread ends or by Shutdown on that thread, whichever comes first. A thread
// whose end has passed (its other thread-local objects being destroyed, or the exit handlers of the
// main thread running) gets no new record: its errors store nothing, as when memory runs out.
struct QRXThreadErrorRecord {
    static constexpr int32_t kTextSize = 2048;  // at most 2047 characters and the terminating zero

    QRXError m_eCode;
    char m_szText[kTextSize];
};

// Start-up and shutdown hooks. The slot is thread-local storage that always exists, so Init has
// nothing to do; Shutdown frees the calling thread's record, if the end of the thread has not already.
void QRXThreadErrorInit();
void QRXThreadErrorShutdown();

// Free the calling thread's record and leave the thread without one.
void QRXThreadErrorFree();
// Leave the calling thread without a record, without freeing it (its owner took it over).
void QRXThreadErrorDetach();

// Store the code and print the code's format text with the arguments into the record's text (cut at
// 2047 characters). Returns the text; when no record can be allocated, nothing is stored and the
// message text of the code is returned instead. The code is taken as a plain int32_t because the
// last named parameter before "..." must not be of a type that promotes (an enum does).
const char* QRXSetThreadErrorFromTable(int32_t nCode, ...);
// Store the code and print the caller's narrow format (Windows printf rules) into the record's text.
// Returns the number of characters written, or -1 when the text was cut or no record could be
// allocated (then nothing is stored).
int32_t QRXSetThreadError(QRXError eCode, const char* pFormat, ...);

// The calling thread's last code; 0 when it has no record.
QRXError QRXThreadErrorCode();
// The record's text when the calling thread's last code equals eCode, otherwise the message text of
// eCode. Valid until the thread's next error or the end of the record.
const char* QRXThreadErrorText(QRXError eCode);

// Shows the text QRXThreadErrorText gives for the code in an error message box owned by pOwner
// (a host window handle, may be null) and returns the box's answer.
int32_t QRXErrorMessageBox(QRXError eCode, void* pOwner);

namespace QRX {
class CWideText;
}

namespace QRX::detail {

// Store the code and the text itself as the calling thread's error: no formatting, '%' is plain.
// The narrow form cuts at 2047 bytes (a null text gives an empty one); the wide form stores the
// UTF-8 and cuts between characters. Nothing is stored when no record can be allocated.
void SetThreadErrorText(QRXError eCode, const char* pText);
void SetThreadErrorText(QRXError eCode, const CWideText& text);

// Test hook: while set, no thread error record can be allocated, as if memory had run out.
void SimulateThreadErrorAllocationFailure(bool bFail);

}  // namespace QRX::detail
