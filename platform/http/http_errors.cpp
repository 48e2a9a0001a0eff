#include "platform/http/http_errors.h"

#include <utility>

namespace QRX::platform::http {

namespace {

thread_local SHttpLastError t_LastError;

}  // namespace

const SHttpLastError& LastHttpError()
{
    return t_LastError;
}

void SetLastHttpError(uint32_t nCode, std::string message)
{
    t_LastError.nCode = nCode;
    t_LastError.message = std::move(message);
}

void ClearLastHttpError()
{
    t_LastError.nCode = kHttpOk;
    t_LastError.message.clear();
}

}  // namespace QRX::platform::http
