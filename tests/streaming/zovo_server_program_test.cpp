/*
 * Runs the server as a separate program: it starts the program, reads its port, and fetches over
 * plain HTTP and over TLS. It also checks that the program exits when its parent dies, and that
 * curl's raw bytes sit at the packet offsets and equal a local read of the sample. Every test ends
 * the program with SIGTERM or by orphaning it, then waits for it with EndsSoon.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "tests/streaming/support/zovo_server_client.h"
#include "tests/streaming/support/zovo_server_process.h"
#include "tests/support/bytes_stream.h"
#include "tests/support/command_output.h"
#include "vav/file/vav_file.h"

namespace {

// Starts the server program with the sample and any further arguments; its port comes back on its
// first line.
pid_t StartServer(uint16_t& nPort, std::vector<std::string> extra = {})
{
    // An idle limit comes first, then the extra arguments, and the dataset mapping always comes
    // last.
    std::vector<std::string> arguments = {"--idle-ms", "20000"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // QRX_SAMPLES_DIR is concatenated with the literals at compile time, so it must expand to a
    // string literal.
    arguments.push_back("/sample.vav=" QRX_SAMPLES_DIR "/sample.vav");
    return QRX::test::zovo::StartServerProgram(QRX_ZOVO_SERVER_PROGRAM, arguments, nPort);
}

using QRX::test::zovo::EndsSoon;

TEST(ZovoServerProgram, PrintsItsPortAndServes)
{
    const QRX::test::zovo::CTrustedTls tls;
    ASSERT_TRUE(tls.IsValid());
    for (const bool bSecure : {false, true}) {
        SCOPED_TRACE(bSecure ? "TLS" : "plain");
        uint16_t nPort = 0;
        const pid_t nServer =
            StartServer(nPort, bSecure ? std::vector<std::string>{"--tls", tls.Setup().certificateFile, tls.Setup().keyFile}
                                       : std::vector<std::string>{"--directory", "/zovo/"});
        ASSERT_GT(nServer, 0);
        ASSERT_NE(nPort, 0);
        EXPECT_EQ(QRX::test::zovo::Fetch(nPort, bSecure, QRX::test::zovo::OpenPath("/sample.vav")).nStatus, 200u);
        // Only the directories named serve the module.
        EXPECT_EQ(QRX::test::zovo::Fetch(nPort, bSecure, QRX::test::zovo::OpenPath("/sample.vav", "/kesto-tsry/")).nStatus,
                  bSecure ? 200u : 404u);
        kill(nServer, SIGTERM);
        EXPECT_TRUE(EndsSoon(nServer));
    }
}

TEST(ZovoServerProgram, EndsWithItsParent)
{
    // The orphaned server comes to this process, which can then see it end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // The child starts the server, reports the server's pid and port through the pipe, and exits
    // at once.
    const pid_t nParent = fork();
    if (nParent == 0) {
        uint16_t nPort = 0;
        const pid_t nServer = StartServer(nPort);
        // The port is widened to int so that both values travel as one two-int record.
        const int nReport[2] = {static_cast<int>(nServer), nPort};
        (void)!write(pipeEnds[1], nReport, sizeof(nReport));
        _exit(0);  // the server must follow
    }
    // Closing the write end means read returns 0 if the child dies before writing, which fails the
    // size check below.
    close(pipeEnds[1]);
    int nReport[2] = {0, 0};
    ASSERT_EQ(read(pipeEnds[0], nReport, sizeof(nReport)), static_cast<ssize_t>(sizeof(nReport)));
    close(pipeEnds[0]);
    // The parent is reaped first, and only then must the server end on its own.
    ASSERT_TRUE(EndsSoon(nParent));
    ASSERT_GT(nReport[0], 0);
    EXPECT_NE(nReport[1], 0);
    EXPECT_TRUE(EndsSoon(nReport[0]));
    // Turns the subreaper role back off for the rest of the test binary.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Reads four bytes in host byte order, or returns 0 past the end.
uint32_t U32At(const std::string& bytes, size_t nAt)
{
    uint32_t nValue = 0;
    if (nAt + 4 <= bytes.size())
        std::memcpy(&nValue, bytes.data() + nAt, 4);
    return nValue;
}

// An independent peer: curl fetches an open response and a block list from the program, and the
// bytes stand where the packet layouts put them, equal to the local file's header and blocks.
TEST(ZovoServerProgram, CurlSeesThePacketLayouts)
{
    // curl is an independent peer, so the test is skipped rather than failed when it is missing.
    if (!QRX::test::ToolAvailable("curl"))
        GTEST_SKIP() << "curl is not installed";
    uint16_t nPort = 0;
    const pid_t nServer = StartServer(nPort);
    ASSERT_GT(nServer, 0);
    ASSERT_NE(nPort, 0);
    std::ifstream sample(QRX_SAMPLES_DIR "/sample.vav", std::ios::binary);
    QRX::test::CBytesStream stream(std::vector<uint8_t>((std::istreambuf_iterator<char>(sample)), std::istreambuf_iterator<char>()));
    QRX::VAV::CFile local;
    ASSERT_FALSE(local.Open(&stream).Failed());
    uint32_t nHeader = 0;
    const uint8_t* pHeader = local.GetMemImage(nHeader);

    // cmd=0 opens a session and cmd=1 lists blocks. --noproxy keeps any proxy settings from
    // rerouting the loopback request.
    const std::string base = "curl -s --noproxy '*' 'http://127.0.0.1:" + std::to_string(nPort) + "/zovo/zovo3.dll?cmd=";
    const std::string open = QRX::test::CommandOutput(base + "0&v=1&layer=/sample.vav'");
    // 33 bytes is the 21 bytes before the header plus three 4-byte lengths, the least an open
    // response can hold.
    ASSERT_GE(open.size(), 33u);
    EXPECT_EQ(open.substr(0, 3), std::string("mo\0", 3));
    EXPECT_EQ(open[16], 1);  // an VAV dataset
    // The header length is at offset 17 and the header itself starts at 21.
    ASSERT_EQ(U32At(open, 17), nHeader);
    EXPECT_EQ(open.substr(21, nHeader), std::string(reinterpret_cast<const char*>(pHeader), nHeader));
    const uint32_t nA = U32At(open, 21 + nHeader);
    const uint32_t nB = U32At(open, 25 + nHeader + nA);
    // For example, nHeader 100, nA 10 and nB 20 give 163 bytes. The final 4-byte length must be
    // the RPC one, and it must be 0.
    EXPECT_EQ(open.size(), size_t{33} + nHeader + nA + nB);  // no RPC record: R = 0
    uint64_t nClientId = 0;
    // The session id sits at offset 8 in host byte order and is sent back as cid.
    std::memcpy(&nClientId, open.data() + 8, 8);

    const std::string blocks =
        QRX::test::CommandOutput(base + "1&v=1&cid=" + std::to_string(nClientId) + "&layer=/sample.vav&bl=0,2,1'");
    size_t nAt = 0;
    // The ids are requested as 0, 2, 1, and the packets must come back in that order.
    for (const uint32_t nId : {0u, 2u, 1u}) {
        SCOPED_TRACE(nId);
        ASSERT_LE(nAt + 16, blocks.size());
        // Each block packet has a 16-byte header: these four leading bytes, the id at offset 8 and
        // the length at offset 12, followed by the data.
        EXPECT_EQ(blocks.substr(nAt, 4), std::string("mo\3\0", 4));
        EXPECT_EQ(U32At(blocks, nAt + 8), nId);
        uint32_t nLength = 0;
        uint8_t* pBlock = local.ReadBlock(nId, nLength);
        ASSERT_NE(pBlock, nullptr);
        ASSERT_EQ(U32At(blocks, nAt + 12), nLength);
        EXPECT_EQ(blocks.substr(nAt + 16, nLength), std::string(reinterpret_cast<const char*>(pBlock), nLength));
        // ReadBlock's buffer belongs to the caller and is freed with QRXMemFree.
        QRXMemFree(pBlock);
        nAt += 16 + nLength;
    }
    // Nothing may trail the last packet.
    EXPECT_EQ(nAt, blocks.size());
    (void)local.Close();
    kill(nServer, SIGTERM);
    EXPECT_TRUE(EndsSoon(nServer));
}

}  // namespace
