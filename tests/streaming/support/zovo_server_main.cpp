// The loopback image server as a program, for tests that run whole processes (kivdraw, curl):
//
//   zovo_server [--tls CERT KEY [CLIENT_CA]] [--directory DIR]... [--hostile SEED] [--idle-ms N] [--no-version3]
//               LAYER=FILE...
//
// It serves each VAV or JPEG 2000 FILE under its LAYER path ("/sample.vav=samples/sample.vav"),
// prints the port on a line of its own, and runs until it has been idle for the idle time or its
// parent dies.

#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tests/streaming/support/zovo_server.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: zovo_server [--tls CERT KEY [CLIENT_CA]] [--directory DIR]... [--hostile SEED] "
                         "[--idle-ms N] [--no-version3] LAYER=FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace QRX::test;
    // A test that dies leaves no server behind.
    const pid_t nParent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != nParent)
        return 1;

    zovo::SServerSettings settings;
    settings.limits.nIdleMs = 10000;
    STlsSetup tls;
    std::optional<zovo::SHostile> hostile;
    std::vector<std::pair<std::string, std::string>> datasets;
    bool bDirectories = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto Next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (argument == "--tls") {
            const char* pszCertificate = Next();
            const char* pszKey = Next();
            if (!pszCertificate || !pszKey)
                return Usage();
            tls.certificateFile = pszCertificate;
            tls.keyFile = pszKey;
            if (i + 1 < argc && std::strchr(argv[i + 1], '=') == nullptr && argv[i + 1][0] != '-')
                tls.clientAuthorityFile = argv[++i];
            settings.pTls = &tls;
        } else if (argument == "--directory") {
            const char* pszDirectory = Next();
            if (!pszDirectory)
                return Usage();
            if (!bDirectories)
                settings.directories.clear();
            bDirectories = true;
            settings.directories.push_back(pszDirectory);
        } else if (argument == "--hostile") {
            const char* pszSeed = Next();
            if (!pszSeed)
                return Usage();
            hostile.emplace();
            hostile->nSeed = std::strtoull(pszSeed, nullptr, 10);
        } else if (argument == "--idle-ms") {
            const char* pszIdle = Next();
            if (!pszIdle)
                return Usage();
            settings.limits.nIdleMs = static_cast<uint32_t>(std::strtoul(pszIdle, nullptr, 10));
        } else if (argument == "--no-version3") {
            settings.bVersion3 = false;
        } else if (const size_t nEquals = argument.find('='); nEquals != std::string::npos && argument[0] == '/') {
            datasets.emplace_back(argument.substr(0, nEquals), argument.substr(nEquals + 1));
        } else {
            return Usage();
        }
    }
    if (datasets.empty())
        return Usage();

    zovo::CZovoServer server(settings);
    if (!server.IsListening()) {
        std::fprintf(stderr, "zovo_server: cannot listen\n");
        return 1;
    }
    for (const auto& [layer, path] : datasets) {
        if (!server.AddVavFile(layer, path) && !server.AddJP2File(layer, path)) {
            std::fprintf(stderr, "zovo_server: cannot serve %s\n", path.c_str());
            return 1;
        }
    }
    server.SetHostile(hostile);
    std::printf("%u\n", server.Port());
    std::fflush(stdout);
    while (server.Http().IsRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
