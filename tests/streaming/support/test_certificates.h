#pragma once

// Throw-away certificates minted at test time: an authority, server certificates signed by it (good,
// expired, wrong name) and client certificates, written as PEM or PKCS#12 files. Nothing is committed.

#include <string>

namespace QRX::test {

struct SCertificateSpec {
    std::string commonName;
    std::string subjectAltNames;  // "DNS:localhost,IP:127.0.0.1", or empty
    int nStartDays = -1;          // validity, in days from now
    int nEndDays = 30;
    bool bAuthority = false;
};

class CTestAuthority {
public:
    // Mints the authority's key and self-signed certificate.
    CTestAuthority();
    ~CTestAuthority();
    CTestAuthority(const CTestAuthority&) = delete;
    CTestAuthority& operator=(const CTestAuthority&) = delete;

    bool IsValid() const { return m_pKey && m_pCertificate; }
    bool WriteCertificate(const std::string& path) const;
    // Signs a new certificate; writes it (PEM) and its key (PEM, protected when a passphrase is given).
    bool Issue(const SCertificateSpec& spec, const std::string& certificatePath, const std::string& keyPath,
               const std::string& passphrase = "") const;
    // The same as one file: PEM certificate and key together, or PKCS#12.
    bool IssueCombined(const SCertificateSpec& spec, const std::string& path, bool bPkcs12,
                       const std::string& passphrase = "") const;

private:
    void* m_pKey = nullptr;
    void* m_pCertificate = nullptr;
};

}  // namespace QRX::test
