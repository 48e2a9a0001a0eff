/*
 * Makes test certificates with OpenSSL: each certificate gets its own P-256 elliptic-curve key and
 * is an X.509 v3 certificate signed with SHA-256. CTestAuthority builds a self-signed authority
 * key and certificate when it is constructed. Issue and IssueCombined each make a fresh key, build
 * a certificate signed by that authority, write both as PEM or PKCS#12, and free them. The helpers
 * in the anonymous namespace are shared by these paths.
 */
#include "tests/streaming/support/test_certificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace QRX::test {

namespace {

// Deleter for FilePtr, so each opened file is closed on every return path; unique_ptr does not
// call it for a null pointer, so a failed fopen is never passed to fclose.
struct SFileCloser {
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<FILE, SFileCloser>;

EVP_PKEY* MakeKey()
{
    return EVP_EC_gen("P-256");
}

void AddExtension(X509* pCertificate, X509* pIssuer, int nNid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, pIssuer, pCertificate, nullptr, nullptr, 0);
    if (X509_EXTENSION* pExtension = X509V3_EXT_conf_nid(nullptr, &context, nNid, value.c_str())) {
        X509_add_ext(pCertificate, pExtension, -1);
        X509_EXTENSION_free(pExtension);
    }
}

// With no issuer, the certificate names itself as issuer and is signed with its own key, which
// makes it self-signed. Validity is counted in days from now: for example, nStartDays -1 and
// nEndDays 30 give a window from 86400 seconds ago to 2592000 seconds ahead.
X509* MakeCertificate(const SCertificateSpec& spec, EVP_PKEY* pKey, X509* pIssuer, EVP_PKEY* pIssuerKey)
{
    // The counter is pre-incremented, so the first certificate gets serial 2 and each later one
    // within the process gets a new serial.
    static long s_nSerial = 1;
    X509* pCertificate = X509_new();
    // The version field is zero-based, so 2 means X.509 v3, which extensions require.
    X509_set_version(pCertificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(pCertificate), ++s_nSerial);
    X509_gmtime_adj(X509_getm_notBefore(pCertificate), static_cast<long>(spec.nStartDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(pCertificate), static_cast<long>(spec.nEndDays) * 86400);
    X509_set_pubkey(pCertificate, pKey);
    X509_NAME* pName = X509_get_subject_name(pCertificate);
    X509_NAME_add_entry_by_txt(pName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(pCertificate, pIssuer ? X509_get_subject_name(pIssuer) : pName);
    X509* pSigner = pIssuer ? pIssuer : pCertificate;
    AddExtension(pCertificate, pSigner, NID_basic_constraints, spec.bAuthority ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(pCertificate, pSigner, NID_subject_key_identifier, "hash");
    if (spec.bAuthority)
        AddExtension(pCertificate, pSigner, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!spec.subjectAltNames.empty())
        AddExtension(pCertificate, pSigner, NID_subject_alt_name, spec.subjectAltNames);
    // Signing comes after every field and extension is set, because a later change would not be
    // covered by the signature.
    X509_sign(pCertificate, pIssuerKey ? pIssuerKey : pKey, EVP_sha256());
    return pCertificate;
}

bool WriteCertificatePem(FILE* pFile, X509* pCertificate)
{
    return PEM_write_X509(pFile, pCertificate) == 1;
}

bool WriteKeyPem(FILE* pFile, EVP_PKEY* pKey, const std::string& passphrase)
{
    // With an empty passphrase the key is written unencrypted; otherwise it is encrypted with
    // AES-256-CBC under that passphrase.
    const EVP_CIPHER* pCipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    return PEM_write_PrivateKey(pFile, pKey, pCipher,
                                reinterpret_cast<const unsigned char*>(passphrase.empty() ? nullptr : passphrase.c_str()),
                                static_cast<int>(passphrase.size()), nullptr, nullptr) == 1;
}

}  // namespace

CTestAuthority::CTestAuthority()
{
    EVP_PKEY* pKey = MakeKey();
    // If key generation fails, the constructor returns before setting either member.
    if (!pKey)
        return;
    SCertificateSpec spec{"QRX Test Authority", "", -1, 30, true};
    m_pKey = pKey;
    m_pCertificate = MakeCertificate(spec, pKey, nullptr, nullptr);
}

CTestAuthority::~CTestAuthority()
{
    X509_free(static_cast<X509*>(m_pCertificate));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(m_pKey));
}

bool CTestAuthority::WriteCertificate(const std::string& path) const
{
    FilePtr file(std::fopen(path.c_str(), "wb"));
    return file && WriteCertificatePem(file.get(), static_cast<X509*>(m_pCertificate));
}

bool CTestAuthority::Issue(const SCertificateSpec& spec, const std::string& certificatePath, const std::string& keyPath,
                           const std::string& passphrase) const
{
    EVP_PKEY* pKey = MakeKey();
    X509* pCertificate = MakeCertificate(spec, pKey, static_cast<X509*>(m_pCertificate), static_cast<EVP_PKEY*>(m_pKey));
    bool bWritten = false;
    {
        FilePtr certificateFile(std::fopen(certificatePath.c_str(), "wb"));
        FilePtr keyFile(std::fopen(keyPath.c_str(), "wb"));
        bWritten = certificateFile && keyFile && WriteCertificatePem(certificateFile.get(), pCertificate) &&
                   WriteKeyPem(keyFile.get(), pKey, passphrase);
    }
    X509_free(pCertificate);
    EVP_PKEY_free(pKey);
    return bWritten;
}

bool CTestAuthority::IssueCombined(const SCertificateSpec& spec, const std::string& path, bool bPkcs12,
                                   const std::string& passphrase) const
{
    EVP_PKEY* pKey = MakeKey();
    X509* pCertificate = MakeCertificate(spec, pKey, static_cast<X509*>(m_pCertificate), static_cast<EVP_PKEY*>(m_pKey));
    bool bWritten = false;
    if (FilePtr file{std::fopen(path.c_str(), "wb")}) {
        if (bPkcs12) {
            // Zeros for the algorithm, iteration and key-type arguments select OpenSSL's defaults.
            PKCS12* pPkcs12 = PKCS12_create(passphrase.c_str(), spec.commonName.c_str(), pKey, pCertificate, nullptr,
                                            0, 0, 0, 0, 0);
            bWritten = pPkcs12 && i2d_PKCS12_fp(file.get(), pPkcs12) == 1;
            PKCS12_free(pPkcs12);
        } else {
            // The certificate and its key go into the same file, with the certificate first.
            bWritten = WriteCertificatePem(file.get(), pCertificate) && WriteKeyPem(file.get(), pKey, passphrase);
        }
    }
    X509_free(pCertificate);
    EVP_PKEY_free(pKey);
    return bWritten;
}

}  // namespace QRX::test
