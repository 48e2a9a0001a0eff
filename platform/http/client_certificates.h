#pragma once

// The user's client certificates: PKCS#12 (.p12, .pfx) or PEM (.pem, certificate and key) files directly
// inside the certificate directory, each named by its subject's common name.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/http_core.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace QRX::platform::http {

constexpr size_t kMaxClientCertificates = 20;
constexpr size_t kMaxCertificateNameLength = 128;

struct SClientCertificateFile {
    std::string path;
    std::string name;  // the subject's common name, else the file name without its extension
    bool bPkcs12 = false;
};

// At most kMaxClientCertificates files, in name order of the files.
std::vector<SClientCertificateFile> ListClientCertificates(const std::string& directory);

// One file: that one. Several: the one named preferredName, else the chooser hook's answer, else none
// (-1).
int32_t ChooseClientCertificate(const std::vector<SClientCertificateFile>& files, const std::string& preferredName);

// Loads the certificate and its key; a protected key asks the passphrase hook, whose answer is wiped
// after use. The caller owns what it gets.
bool LoadClientCertificate(const SClientCertificateFile& file, X509*& pCertificate, EVP_PKEY*& pKey);

namespace detail {
ClientCertificateChooser GetClientCertificateChooser();
PassphraseHook GetPassphraseHook();
}  // namespace detail

}  // namespace QRX::platform::http
