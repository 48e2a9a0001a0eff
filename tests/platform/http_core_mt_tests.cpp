/*
 * Threaded tests of the HTTP core's handle API against a loopback server. In the first, Abort
 * called from a second thread ends a read blocked on a stalled reply, with a cancellation error
 * after the bytes already received. In the second, three client threads run ten full exchanges
 * each while a fourth thread keeps aborting and closing the last closed request id. The test
 * expects every body to arrive and no call on a stale id to be accepted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/platform/http_test_support.h"

namespace {

namespace http = QRX::platform::http;
using QRX::test::CLoopbackServer;
using QRX::test::SReply;
using QRX::test::SSeenRequest;

TEST(HttpCoreThreads, AbortEndsAStalledReadFromAnotherThread)
{
    SReply stalled = SReply::Make(200, "0123456789");
    // The server pauses 20 s five bytes before the end of the reply, so the read blocks after
    // "01234". The abort at 300 ms must end it long before that pause runs out.
    stalled.pauses = {stalled.bytes.size() - 5};
    stalled.nPauseMs = 20000;
    CLoopbackServer server([&](const SSeenRequest&) { return stalled; });
    const http::HttpHandle session = http::OpenSession({});
    http::SConnectionOptions connectionOptions;
    connectionOptions.host = "127.0.0.1";
    connectionOptions.nPort = server.Port();
    const http::HttpHandle connection = http::Connect(session, connectionOptions);
    const http::HttpHandle request = http::OpenRequest(connection, {});
    ASSERT_TRUE(http::SendRequest(request, nullptr, 0));
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(http::Abort(request));
    });
    char buffer[64];
    uint32_t nRead = 0;
    bool bRead = true;
    std::string body;
    // The loop stops on a failed read or on zero bytes; bRead records which of the two it was.
    while ((bRead = http::ReadData(request, buffer, sizeof(buffer), nRead)) && nRead > 0)
        body.append(buffer, nRead);
    aborter.join();
    EXPECT_FALSE(bRead);
    EXPECT_EQ(http::LastHttpError().nCode, http::kHttpCancelled);
    // Bytes received before the stall are still delivered before the cancellation.
    EXPECT_EQ(body, "01234");
    EXPECT_TRUE(http::CloseHandle(request));
    EXPECT_TRUE(http::CloseHandle(connection));
    EXPECT_TRUE(http::CloseHandle(session));
    server.Stop();
}

// Handles opened, used and closed on several threads at once, while another thread aborts and closes
// the ids they have just closed: stale ids only ever give errors and never reach a live transfer.
TEST(HttpCoreThreads, HandlesRaceWithoutHarm)
{
    CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, "racing"); });
    std::atomic<uint64_t> nLastClosed{0};
    std::atomic<bool> bDone{false};
    std::atomic<int> nStaleAccepted{0};
    std::thread meddler([&] {
        while (!bDone.load()) {
            // Holds the most recently closed request id from any client; 0 means none has been
            // closed yet.
            const uint64_t nStale = nLastClosed.load();
            // CloseHandle is only tried when Abort fails. A true result from either means a closed
            // id was acted on.
            if (nStale != 0 && (http::Abort(nStale) || http::CloseHandle(nStale)))
                ++nStaleAccepted;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> nBodies{0};
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto options = QRX::test::LoopbackOptions(server, "/");
                const http::HttpHandle session = http::OpenSession(options.session);
                const http::HttpHandle connection = http::Connect(session, options.connection);
                const http::HttpHandle request = http::OpenRequest(connection, options.request);
                if (http::SendRequest(request, nullptr, 0)) {
                    char buffer[16];
                    uint32_t nRead = 0;
                    std::string body;
                    while (http::ReadData(request, buffer, sizeof(buffer), nRead) && nRead > 0)
                        body.append(buffer, nRead);
                    if (body == "racing")
                        ++nBodies;
                }
                http::CloseHandle(request);
                http::CloseHandle(connection);
                http::CloseHandle(session);
                // The id is published only after all three handles are closed, so the meddler only
                // ever sees dead ids.
                nLastClosed = request;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    bDone = true;
    meddler.join();
    // Three threads of ten exchanges each give 30 bodies.
    EXPECT_EQ(nBodies.load(), 30);
    EXPECT_EQ(nStaleAccepted.load(), 0);
}

}  // namespace
