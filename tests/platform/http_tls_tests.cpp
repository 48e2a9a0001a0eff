/*
 * TLS tests of the HTTP core against loopback servers using certificates from a throw-away
 * authority. They check which server checks (authority, date, name) refuse a request and which
 * relaxation flag waives each. They check that a client certificate is sent only when the server
 * requires one, and how it is picked by preferred name, a chooser hook and a passphrase hook. The
 * fixture points QRX_CERT_DIR at scratch "certs" for trusted authorities and client certificates,
 * and keeps server files in "server".
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/http_test_support.h"
#include "tests/streaming/support/test_certificates.h"
#include "tests/support/scratch_directory.h"

namespace {

namespace http = QRX::platform::http;
using QRX::test::CLoopbackServer;
using QRX::test::LoopbackOptions;
using QRX::test::RunExchange;
using QRX::test::SCertificateSpec;
using QRX::test::SReply;
using QRX::test::SSeenRequest;
using QRX::test::STlsSetup;

// Only the common name is set; everything else keeps its default.
SCertificateSpec ClientSpec(const std::string& commonName)
{
    SCertificateSpec spec;
    spec.commonName = commonName;
    return spec;
}

SReply Hello(const SSeenRequest&)
{
    return SReply::Make(200, "secret data");
}

// A private certificate directory with a throw-away authority and server certificates signed by it.
class HttpTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Authority.IsValid());
        // The core takes its trusted authorities and client certificates from this directory.
        setenv("QRX_CERT_DIR", (m_Scratch / "certs").c_str(), 1);
        m_Scratch.MakeDir("certs");
        m_Scratch.MakeDir("server");
        // The server folder's copy of the authority is used to verify client certificates when a
        // setup requires them.
        ASSERT_TRUE(m_Authority.WriteCertificate(m_Scratch / "server/ca.pem"));
        Mint("good", {"localhost", "DNS:localhost,IP:127.0.0.1"});
        // Same names as "good", but with validity fields chosen so that the certificate has
        // lapsed.
        Mint("expired", {"localhost", "DNS:localhost,IP:127.0.0.1", -30, -1});
        // Names only other.example, so a connection to localhost fails the name check.
        Mint("wrongname", {"other.example", "DNS:other.example"});
    }
    void TearDown() override
    {
        unsetenv("QRX_CERT_DIR");
        // The hooks are cleared so that one test's chooser or passphrase answer cannot reach the
        // next.
        http::SetClientCertificateHooks(nullptr, nullptr);
    }

    void Mint(const std::string& name, const SCertificateSpec& spec)
    {
        ASSERT_TRUE(m_Authority.Issue(spec, m_Scratch / ("server/" + name + ".pem"), m_Scratch / ("server/" + name + ".key")));
    }
    void TrustAuthority()
    {
        // A copy of the authority in certs/trusted makes the client trust it; removing the file
        // makes it unknown again.
        m_Scratch.MakeDir("certs/trusted");
        ASSERT_TRUE(m_Authority.WriteCertificate(m_Scratch / "certs/trusted/test-ca.pem"));
    }
    STlsSetup Setup(const std::string& name, bool bRequireClient = false) const
    {
        // The third field names the authority for client certificates, and an empty one means the
        // server asks for none.
        return {m_Scratch / ("server/" + name + ".pem"), m_Scratch / ("server/" + name + ".key"),
                bRequireClient ? m_Scratch / "server/ca.pem" : std::string()};
    }

    QRX::test::CScratchDirectory m_Scratch;
    QRX::test::CTestAuthority m_Authority;
};

TEST_F(HttpTls, ServerChecksAndTheirWaivers)
{
    struct SCase {
        const char* server;
        bool bTrusted;
        uint32_t nRelaxations;
        uint32_t nError;  // 0: the request goes through
    };
    // Each flag waives only its own check. An expired server still fails on date with authority
    // and name relaxed, and still fails when untrusted with only the authority relaxed. A wrong
    // name fails unless kRelaxName is set.
    const SCase cases[] = {
        {"good", true, http::kRelaxNone, 0},
        {"good", false, http::kRelaxNone, http::kHttpUnknownAuthority},
        {"good", false, http::kRelaxUnknownAuthority, 0},
        {"expired", true, http::kRelaxNone, http::kHttpCertificateDate},
        {"expired", true, http::kRelaxUnknownAuthority | http::kRelaxName, http::kHttpCertificateDate},
        {"expired", true, http::kRelaxDate, 0},
        {"expired", false, http::kRelaxUnknownAuthority, http::kHttpCertificateDate},
        {"wrongname", true, http::kRelaxNone, http::kHttpCertificateName},
        {"wrongname", true, http::kRelaxDate | http::kRelaxUnknownAuthority, http::kHttpCertificateName},
        {"wrongname", true, http::kRelaxName, 0},
    };
    TrustAuthority();
    for (const SCase& c : cases) {
        // Trust is set again for every case, so a trusted row after an untrusted one copies the
        // authority back.
        if (!c.bTrusted)
            std::filesystem::remove(m_Scratch / "certs/trusted/test-ca.pem");
        else
            TrustAuthority();
        const STlsSetup tls = Setup(c.server);
        CLoopbackServer server(Hello, {}, &tls);
        auto options = LoopbackOptions(server, "/", true);
        options.request.nRelaxations = c.nRelaxations;
        const auto result = RunExchange(options);
        const std::string label = std::string(c.server) + (c.bTrusted ? " trusted" : " untrusted") + " relax " +
                                  std::to_string(c.nRelaxations);
        EXPECT_EQ(result.bSent, c.nError == 0) << label;
        EXPECT_EQ(result.nError, c.nError) << label;
        // A refused server never sees the request.
        EXPECT_EQ(result.body, c.nError == 0 ? "secret data" : "") << label;
        // A refused handshake means no HTTP request ever reaches the server.
        EXPECT_EQ(server.Requests(), c.nError == 0 ? 1u : 0u) << label;
    }
}

TEST_F(HttpTls, ClientCertificateOnlyWhenTheServerAsks)
{
    TrustAuthority();
    // Alice's certificate goes into the certificate directory as a combined PEM file.
    ASSERT_TRUE(m_Authority.IssueCombined(ClientSpec("Alice"), m_Scratch / "certs/alice.pem", false));
    {
        const STlsSetup tls = Setup("good");
        CLoopbackServer server(Hello, {}, &tls);
        auto options = LoopbackOptions(server, "/", true);
        options.connection.bClientCertificates = true;
        // A server that does not ask is unaffected when the client offers certificates.
        EXPECT_EQ(RunExchange(options).body, "secret data");
    }
    const STlsSetup tls = Setup("good", true);
    for (const bool bOffer : {false, true}) {
        CLoopbackServer server(Hello, {}, &tls);
        auto options = LoopbackOptions(server, "/", true);
        options.connection.bClientCertificates = bOffer;
        const auto result = RunExchange(options);
        // Required but not offered ends in kHttpClientCertificateNeeded before the request is
        // sent.
        EXPECT_EQ(result.nError, bOffer ? 0u : uint32_t(http::kHttpClientCertificateNeeded)) << bOffer;
        EXPECT_EQ(server.Requests(), bOffer ? 1u : 0u) << bOffer;
    }
}

TEST_F(HttpTls, ChoiceAmongSeveralClientCertificates)
{
    TrustAuthority();
    ASSERT_TRUE(m_Authority.IssueCombined(ClientSpec("Alice"), m_Scratch / "certs/alice.pem", false));
    // Bob's certificate is written as a .p12 protected by the passphrase "bob's words".
    ASSERT_TRUE(m_Authority.IssueCombined(ClientSpec("Bob"), m_Scratch / "certs/Bob.p12", true, "bob's words"));
    const auto files = http::ListClientCertificates(m_Scratch / "certs");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "Bob");  // a protected file is named after the file
    EXPECT_EQ(files[1].name, "Alice");

    struct SCase {
        const char* name;
        std::string preferred;
        int32_t nChooserAnswer;  // -2: no chooser
        bool bPassphrase;
        bool bExpectSuccess;
    };
    // Without a chooser or a preferred name, nothing is chosen. Preferring Bob also needs the
    // passphrase hook to return true. A chooser answer of -1 declines, and 1 picks an entry.
    const SCase cases[] = {
        {"none chosen without chooser", "", -2, true, false},
        {"preferred by name", "Alice", -2, false, true},
        {"protected key with its passphrase", "Bob", -2, true, true},
        {"protected key without a passphrase", "Bob", -2, false, false},
        {"chooser picks one", "", 1, true, true},
        {"chooser declines", "", -1, true, false},
    };
    const STlsSetup tls = Setup("good", true);
    for (const SCase& c : cases) {
        int nPassphraseAsked = 0;
        http::ClientCertificateChooser chooser;
        if (c.nChooserAnswer != -2)
            chooser = [&](const std::vector<std::string>&) { return c.nChooserAnswer; };
        // The passphrase hook may only be asked about Bob's protected file, and returning false
        // withholds the passphrase.
        http::SetClientCertificateHooks(chooser, [&](const std::string& name, std::string& passphrase) {
            ++nPassphraseAsked;
            EXPECT_EQ(name, "Bob");
            passphrase = "bob's words";
            return c.bPassphrase;
        });
        CLoopbackServer server(Hello, {}, &tls);
        auto options = LoopbackOptions(server, "/", true);
        options.connection.bClientCertificates = true;
        options.connection.clientCertificateName = c.preferred;
        const auto result = RunExchange(options);
        EXPECT_EQ(result.nError == 0, c.bExpectSuccess) << c.name;
        // The passphrase is asked for at most once per exchange.
        EXPECT_LE(nPassphraseAsked, 1) << c.name;
    }
}

}  // namespace
