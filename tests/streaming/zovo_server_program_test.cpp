#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/http/http_core.h"

namespace {

namespace http = QRX::platform::http;

// Starts the server program with the sample; its port comes back on its first line.
pid_t StartServer(uint16_t& nPort)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    const pid_t nChild = fork();
    if (nChild == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        execl(QRX_ZOVO_SERVER_PROGRAM, QRX_ZOVO_SERVER_PROGRAM, "--idle-ms", "20000",
              "/sample.vav=" QRX_SAMPLES_DIR "/sample.vav", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    FILE* pOutput = fdopen(pipeEnds[0], "r");
    unsigned nRead = 0;
    const bool bPort = pOutput && std::fscanf(pOutput, "%u", &nRead) == 1;
    if (pOutput)
        std::fclose(pOutput);
    nPort = bPort ? static_cast<uint16_t>(nRead) : 0;
    return nChild;
}

uint32_t OpenStatus(uint16_t nPort)
{
    http::SSessionOptions sessionOptions;
    sessionOptions.eProxy = http::EProxyAccess::Direct;
    http::SConnectionOptions connectionOptions;
    connectionOptions.host = "127.0.0.1";
    connectionOptions.nPort = nPort;
    http::SRequestOptions requestOptions;
    requestOptions.path = "/zovo/zovo3.dll?cmd=0&v=1&layer=/sample.vav";
    const http::HttpHandle session = http::OpenSession(sessionOptions);
    const http::HttpHandle connection = http::Connect(session, connectionOptions);
    const http::HttpHandle request = http::OpenRequest(connection, requestOptions);
    uint32_t nStatus = 0;
    if (!http::SendRequest(request, nullptr, 0) || !http::GetStatusCode(request, nStatus))
        nStatus = 0;
    http::CloseHandle(request);
    http::CloseHandle(connection);
    http::CloseHandle(session);
    return nStatus;
}

// True once the process has ended (reaped here), within about ten seconds.
bool Ends(pid_t nProcess)
{
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(nProcess, nullptr, WNOHANG) == nProcess)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ZovoServerProgram, PrintsItsPortAndServes)
{
    uint16_t nPort = 0;
    const pid_t nServer = StartServer(nPort);
    ASSERT_GT(nServer, 0);
    ASSERT_NE(nPort, 0);
    EXPECT_EQ(OpenStatus(nPort), 200u);
    kill(nServer, SIGTERM);
    EXPECT_TRUE(Ends(nServer));
}

TEST(ZovoServerProgram, EndsWithItsParent)
{
    // The orphaned server comes to this process, which can then see it end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t nParent = fork();
    if (nParent == 0) {
        uint16_t nPort = 0;
        const pid_t nServer = StartServer(nPort);
        const int nReport[2] = {static_cast<int>(nServer), nPort};
        (void)!write(pipeEnds[1], nReport, sizeof(nReport));
        _exit(0);  // the server must follow
    }
    close(pipeEnds[1]);
    int nReport[2] = {0, 0};
    ASSERT_EQ(read(pipeEnds[0], nReport, sizeof(nReport)), static_cast<ssize_t>(sizeof(nReport)));
    close(pipeEnds[0]);
    ASSERT_TRUE(Ends(nParent));
    ASSERT_GT(nReport[0], 0);
    EXPECT_NE(nReport[1], 0);
    EXPECT_TRUE(Ends(nReport[0]));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
