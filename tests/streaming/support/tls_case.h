#pragma once

// One TLS case of a streaming test: a private certificate directory (QRX_CERT_DIR) in which the test
// authority is trusted or not, a server certificate issued to the case's spec, and the user's
// "ZOVO Allow Unverified Servers" choice, which goes back to off when the case ends.

#include <string>

#include "runtime/preferences.h"
#include "tests/streaming/support/loopback_server.h"
#include "tests/streaming/support/test_certificates.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"

namespace QRX::test {

class CTlsCase {
public:
    CTlsCase(const CScratchDirectory& scratch, const std::string& name, const CTestAuthority& authority,
             const SCertificateSpec& certificate, bool bTrusted, bool bAllowUnverified)
        : m_Directory(scratch / name), m_CertificateDirectory(m_Directory + "/certs"),
          m_CertificateVariable("QRX_CERT_DIR", m_CertificateDirectory.c_str()),
          m_Tls{m_Directory + "/server.pem", m_Directory + "/server.key", ""}
    {
        scratch.MakeDir(name + "/certs/trusted");
        m_bReady = (!bTrusted || authority.WriteCertificate(m_CertificateDirectory + "/trusted/ca.pem")) &&
                   authority.Issue(certificate, m_Tls.certificateFile, m_Tls.keyFile) &&
                   QRXPrefsUserSetBoolean("ZOVO Allow Unverified Servers", bAllowUnverified) == QRX_ERROR_NONE;
    }
    ~CTlsCase() { (void)QRXPrefsUserSetBoolean("ZOVO Allow Unverified Servers", false); }
    CTlsCase(const CTlsCase&) = delete;
    CTlsCase& operator=(const CTlsCase&) = delete;

    bool IsReady() const { return m_bReady; }
    // The user's certificate directory: client certificates go directly inside.
    const std::string& CertificateDirectory() const { return m_CertificateDirectory; }

    // From now on the server asks for a client certificate signed by the authority.
    bool RequireClientCertificates(const CTestAuthority& authority)
    {
        m_Tls.clientAuthorityFile = m_Directory + "/client-ca.pem";
        return authority.WriteCertificate(m_Tls.clientAuthorityFile);
    }

    // Settings of a server that presents the case's certificate (they point into this case).
    zovo::SServerSettings ServerSettings() const
    {
        zovo::SServerSettings settings;
        settings.pTls = &m_Tls;
        return settings;
    }

private:
    std::string m_Directory;
    std::string m_CertificateDirectory;
    CScopedVariable m_CertificateVariable;
    STlsSetup m_Tls;
    bool m_bReady = false;
};

}  // namespace QRX::test
