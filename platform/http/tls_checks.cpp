/*
 * Attaches the HTTP core's checks to each TLS handshake. PrepareTlsContext stores the transfer's
 * STlsState on the OpenSSL context under a process-wide ex-data index, adds the certificate
 * directory's trusted PEM files to its store, and installs two callbacks. During the handshake
 * those callbacks find the state again through the SSL's context and write their outcome into it,
 * so the state must outlive the handshake. HttpErrorOfVerifyError then turns the recorded OpenSSL
 * error into the core's error number.
 */
#include "platform/http/tls_checks.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <mutex>

#include "platform/config_root.h"
#include "platform/http/client_certificates.h"
#include "platform/http/http_core.h"
#include "platform/http/http_errors.h"

namespace QRX::platform::http::detail {

namespace {

int StateIndex()
{
    // Reserved on first use; the initialisation of a function-local static is thread-safe, so
    // every transfer shares one index.
    static const int nIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return nIndex;
}

STlsState* StateOf(SSL* pSsl)
{
    return pSsl ? static_cast<STlsState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(pSsl), StateIndex())) : nullptr;
}

bool IsUnknownAuthority(int nError)
{
    switch (nError) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return true;
    default:
        return false;
    }
}

bool IsDate(int nError)
{
    return nError == X509_V_ERR_CERT_HAS_EXPIRED || nError == X509_V_ERR_CERT_NOT_YET_VALID;
}

// Each bit waives only its own class of error: an expired certificate with kRelaxName alone is
// still refused. Errors outside the three classes are never waived.
bool IsWaived(int nError, uint32_t nRelaxations)
{
    if (IsUnknownAuthority(nError))
        return (nRelaxations & kRelaxUnknownAuthority) != 0;
    if (IsDate(nError))
        return (nRelaxations & kRelaxDate) != 0;
    if (nError == X509_V_ERR_HOSTNAME_MISMATCH || nError == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return (nRelaxations & kRelaxName) != 0;
    return false;
}

int VerifyCallback(int nPreverified, X509_STORE_CTX* pStoreContext)
{
    if (nPreverified == 1)
        return 1;
    const int nError = X509_STORE_CTX_get_error(pStoreContext);
    auto* pSsl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pStoreContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    STlsState* pState = StateOf(pSsl);
    if (pState && IsWaived(nError, pState->nRelaxations)) {
        // Cleared so that the handshake's final verdict does not carry a waived error.
        X509_STORE_CTX_set_error(pStoreContext, X509_V_OK);
        return 1;
    }
    // Only the first unwaived error is kept, so the cause reported is the earliest refusal in the
    // chain.
    if (pState && pState->nFirstRefusal == X509_V_OK)
        pState->nFirstRefusal = nError;
    return 0;
}

int ClientCertificateCallback(SSL* pSsl, X509** ppCertificate, EVP_PKEY** ppKey)
{
    STlsState* pState = StateOf(pSsl);
    if (!pState)
        return 0;
    // Recorded before the opt-in check, so a server's request is known even when no certificate is
    // offered.
    pState->bClientCertificateAsked = true;
    if (!pState->bClientCertificates)
        return 0;
    const std::vector<SClientCertificateFile> files = ListClientCertificates(CertificateDirectory());
    const int32_t nChoice = ChooseClientCertificate(files, pState->clientCertificateName);
    // Returning 0 sends no certificate and lets the handshake go on.
    if (nChoice < 0 || !LoadClientCertificate(files[static_cast<size_t>(nChoice)], *ppCertificate, *ppKey))
        return 0;
    pState->bClientCertificateGiven = true;
    return 1;
}

void AddTrustedAuthorities(SSL_CTX* pContext)
{
    const std::string directory = CertificateDirectory();
    if (directory.empty())
        return;
    X509_STORE* pStore = SSL_CTX_get_cert_store(pContext);
    std::error_code error;
    // The error_code overloads end the loop on a missing or unreadable folder instead of throwing.
    for (auto it = std::filesystem::directory_iterator(directory + "/trusted", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && it->path().extension() == ".pem")
            (void)X509_STORE_load_file(pStore, it->path().c_str());
    }
}

}  // namespace

bool PrepareTlsContext(void* pSslContext, STlsState* pState)
{
    auto* pContext = static_cast<SSL_CTX*>(pSslContext);
    if (!pContext || !pState || SSL_CTX_set_ex_data(pContext, StateIndex(), pState) != 1)
        return false;
    AddTrustedAuthorities(pContext);
    // With SSL_VERIFY_PEER an unwaived error ends the handshake; returning 1 from VerifyCallback
    // is how waivers take effect.
    SSL_CTX_set_verify(pContext, SSL_VERIFY_PEER, VerifyCallback);
    SSL_CTX_set_client_cert_cb(pContext, ClientCertificateCallback);
    return true;
}

uint32_t HttpErrorOfVerifyError(int nVerifyError)
{
    if (IsUnknownAuthority(nVerifyError))
        return kHttpUnknownAuthority;
    if (IsDate(nVerifyError))
        return kHttpCertificateDate;
    if (nVerifyError == X509_V_ERR_HOSTNAME_MISMATCH || nVerifyError == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return kHttpCertificateName;
    return kHttpSecureFailure;
}

}  // namespace QRX::platform::http::detail
