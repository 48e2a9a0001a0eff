// kivdraw drawing a dataset from an image server, as a user runs it: the loopback image server's
// program serves the bundled sample (or a JPEG 2000 file), and the streamed drawing must equal
// kivdraw's drawing of the local file pixel for pixel. Over HTTPS the server's certificate comes from
// a throw-away authority that the user's certificate directory trusts, or not.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/streaming/support/test_certificates.h"
#include "tests/streaming/support/zovo_server_process.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"
#include "tests/tools/png_picture.h"
#include "tests/tools/program_run.h"
#include "tests/tools/tool_paths.h"

namespace {

using QRX::test::CScopedVariable;
using QRX::test::CScratchDirectory;
using QRX::test::PngPicture;
using QRX::test::RunProgram;
using QRX::test::RunResult;

TEST(KivdrawStreaming, DrawsAStreamedDatasetLikeTheLocalFile)
{
    CScratchDirectory scratch;
    // kivdraw inherits these: no proxy between it and the loopback server, a private cache and a
    // private certificate directory.
    CScopedVariable noProxy("no_proxy", "127.0.0.1,localhost");
    CScopedVariable noProxyUpper("NO_PROXY", "127.0.0.1,localhost");
    CScopedVariable cacheHome("XDG_CACHE_HOME", (scratch / "cache").c_str());
    CScopedVariable certificates("QRX_CERT_DIR", (scratch / "certs").c_str());
    scratch.MakeDir("certs/trusted");
    QRX::test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid());
    const std::string certificate = scratch / "server.pem", key = scratch / "server.key";
    ASSERT_TRUE(authority.Issue({"localhost", "DNS:localhost,IP:127.0.0.1"}, certificate, key));

    const struct {
        const char* pszName;
        bool bSecure;
        bool bTrusted;  // the authority's certificate is in the certificate directory's trusted folder
        bool bVersion3 = true;  // else the server offers version 2 only, and kivdraw falls back to it
        const char* pszDataset = "../../samples/sample.vav";  // below the test data
    } cases[] = {
        {"zovo:", false, false},
        {"veriv:, authority trusted", true, true},
        {"veriv:, authority unknown", true, false},
        {"zovo:, a server without version 3", false, false, false},
        {"zovo:, a JPEG 2000 file from a server without version 3", false, false, false, "j2k/conformance/p0_14.j2k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string dataset = QRX::test::DataPath(c.pszDataset);
        const std::string layer = "/" + dataset.substr(dataset.rfind('/') + 1);
        const RunResult localRun = RunProgram(QRX::test::KivdrawProgram(), {dataset, scratch / "local.png"}, scratch);
        ASSERT_EQ(localRun.nExitCode, 0) << localRun.sErr;
        PngPicture local;
        ASSERT_TRUE(QRX::test::ReadPng(scratch / "local.png", local));

        std::vector<std::string> arguments = {"--idle-ms", "20000"};
        if (!c.bVersion3)
            arguments.push_back("--no-version3");
        if (c.bSecure)
            arguments.insert(arguments.end(), {"--tls", certificate, key});
        arguments.push_back(layer + "=" + dataset);
        const QRX::test::zovo::CServerProcess server(QRX::test::ZovoServerProgram(), arguments);
        ASSERT_TRUE(server.IsRunning());
        const std::string trusted = scratch / "certs/trusted/ca.pem";
        std::remove(trusted.c_str());
        if (c.bTrusted) {
            ASSERT_TRUE(authority.WriteCertificate(trusted));
        }

        const std::string url =
            std::string(c.bSecure ? "veriv" : "zovo") + "://127.0.0.1:" + std::to_string(server.Port()) + layer;
        const std::string output = scratch / "remote.png";
        std::remove(output.c_str());
        const RunResult run = RunProgram(QRX::test::KivdrawProgram(), {url, output}, scratch);
        if (c.bSecure && !c.bTrusted) {
            EXPECT_EQ(run.nExitCode, 1);
            EXPECT_NE(run.sErr.find(url), std::string::npos) << run.sErr;
            EXPECT_FALSE(QRX::test::Exists(output));
            continue;
        }
        ASSERT_EQ(run.nExitCode, 0) << run.sErr;
        PngPicture remote;
        ASSERT_TRUE(QRX::test::ReadPng(output, remote));
        EXPECT_EQ(remote.nWidth, local.nWidth);
        EXPECT_EQ(remote.nHeight, local.nHeight);
        EXPECT_TRUE(remote.rgba == local.rgba) << "the streamed drawing differs from the local one";
    }
}

}  // namespace
