#pragma once

// What the HTTP core adds to each TLS handshake: the certificate directory's trusted authorities, the
// waivers a request asked for, and a client certificate when the server asks for one.

#include <atomic>
#include <cstdint>
#include <string>

namespace QRX::platform::http::detail {

// One per transfer; the handshake's callbacks fill the outcome fields on the transferring thread.
struct STlsState {
    uint32_t nRelaxations = 0;
    bool bClientCertificates = false;
    std::string clientCertificateName;
    int nFirstRefusal = 0;  // the first verification error not waived (X509_V_OK when none)
    bool bClientCertificateAsked = false;
    bool bClientCertificateGiven = false;
};

// For the transfer's CURLOPT_SSL_CTX_FUNCTION: sslctx is the OpenSSL context of the handshake.
bool PrepareTlsContext(void* pSslContext, STlsState* pState);

// The HTTP error number of an OpenSSL verification error.
uint32_t HttpErrorOfVerifyError(int nVerifyError);

}  // namespace QRX::platform::http::detail
