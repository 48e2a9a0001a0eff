#pragma once

// The last error of the HTTP core, per thread, in the numbers the networking providers report.

#include <cstdint>
#include <string>

namespace QRX::platform::http {

enum EHttpError : uint32_t {
    kHttpOk = 0,
    kHttpTimeout = 12002,
    kHttpInternal = 12004,
    kHttpInvalidUrl = 12005,
    kHttpNameNotResolved = 12007,
    kHttpCancelled = 12017,
    kHttpInvalidHandle = 12018,
    kHttpWrongHandleState = 12019,
    kHttpCannotConnect = 12029,
    kHttpConnectionCut = 12030,
    kHttpCertificateDate = 12037,
    kHttpCertificateName = 12038,
    kHttpClientCertificateNeeded = 12044,
    kHttpUnknownAuthority = 12045,
    kHttpHeaderNotFound = 12150,
    kHttpNotHttp = 12152,
    kHttpSecureFailure = 12175,
};

struct SHttpLastError {
    uint32_t nCode = kHttpOk;
    std::string message;
};

// The calling thread's last error; every failing call of the core sets it. The message is cut at
// kMaxHttpErrorMessage bytes.
constexpr size_t kMaxHttpErrorMessage = 127;
SHttpLastError LastHttpError();
void SetLastHttpError(uint32_t nCode, std::string message);
void ClearLastHttpError();

}  // namespace QRX::platform::http
