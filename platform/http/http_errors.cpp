#include "platform/http/http_errors.h"

#include <algorithm>
#include <cstring>

namespace QRX::platform::http {

namespace {

// Trivially destructible, so it outlives the thread's destructors: a host library's detach at process
// exit still closes connections (and so clears the error) on the main thread after they have run.
// Small: the host library is loaded with dlopen, where thread-local room is scarce.
struct SStoredError {
    uint32_t nCode = kHttpOk;
    size_t nLength = 0;
    char szMessage[kMaxHttpErrorMessage + 1] = {};
};

thread_local SStoredError t_LastError;

}  // namespace

SHttpLastError LastHttpError()
{
    return {t_LastError.nCode, std::string(t_LastError.szMessage, t_LastError.nLength)};
}

void SetLastHttpError(uint32_t nCode, std::string message)
{
    t_LastError.nCode = nCode;
    t_LastError.nLength = std::min(message.size(), kMaxHttpErrorMessage);
    std::memcpy(t_LastError.szMessage, message.data(), t_LastError.nLength);
}

void ClearLastHttpError()
{
    t_LastError.nCode = kHttpOk;
    t_LastError.nLength = 0;
}

}  // namespace QRX::platform::http
