/*
 * Single-thread tests of the HTTP core against a loopback server that records each request it
 * sees. They cover the request line and headers as sent, response header lookup, POST bodies,
 * socket reuse on one connection, and handle checks. They also cover the error codes for
 * malformed, cut or stalled replies, refused connections, Basic authentication over plain HTTP,
 * redirects, cookies and the server's own idle shutdown. Most tests use RunExchange; the others
 * drive the handles by hand to look at intermediate state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/platform/http_test_support.h"

namespace {

namespace http = QRX::platform::http;
using QRX::test::CLoopbackServer;
using QRX::test::LoopbackOptions;
using QRX::test::RunExchange;
using QRX::test::SReply;
using QRX::test::SSeenRequest;
using QRX::test::SServerLimits;

// A fixed reply with one extra header that some tests read back.
SReply Hello(const SSeenRequest&)
{
    return SReply::Make(200, "hello", "X-Test: one\r\n");
}

TEST(HttpCore, GetSendsOneHttp11RequestAsBuilt)
{
    CLoopbackServer server(Hello);
    // The path holds a raw '|' and an escaped %7c. It must reach the server byte for byte, neither
    // encoded nor decoded.
    auto options = LoopbackOptions(server, "/zovo/zovo3.dll?a|b%7c2");
    options.session.userAgent = "QRX test agent";
    // Accept types are joined with a comma and kept as given, so " *" keeps its space and gives
    // "image/gif,  *".
    options.request.acceptTypes = {"image/gif", " *"};
    // The last header has no trailing CRLF, and X-One appears twice. The server is expected to see
    // X-One as 3.
    options.headers = "X-One: 1\r\nX-Two: 2\r\nX-One: 3";
    const auto result = RunExchange(options);
    ASSERT_TRUE(result.bSent);
    EXPECT_TRUE(result.bRead);
    EXPECT_EQ(result.nStatus, 200u);
    EXPECT_EQ(result.body, "hello");
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/zovo/zovo3.dll?a|b%7c2");
    EXPECT_EQ(seen[0].version, "HTTP/1.1");
    EXPECT_EQ(seen[0].Header("Accept"), "image/gif,  *");
    EXPECT_EQ(seen[0].Header("User-Agent"), "QRX test agent");
    EXPECT_EQ(seen[0].Header("X-One"), "3");
    EXPECT_EQ(seen[0].Header("X-Two"), "2");
    // No Accept-Encoding header is added unasked.
    EXPECT_FALSE(seen[0].HasHeader("Accept-Encoding"));
}

TEST(HttpCore, ResponseHeadersAndPostBody)
{
    CLoopbackServer server([](const SSeenRequest& request) { return SReply::Make(200, "got " + request.body, "X-Test: one\r\n"); });
    const http::HttpHandle session = http::OpenSession({});
    http::SConnectionOptions connectionOptions;
    connectionOptions.host = "127.0.0.1";
    connectionOptions.nPort = server.Port();
    const http::HttpHandle connection = http::Connect(session, connectionOptions);
    http::SRequestOptions requestOptions;
    requestOptions.verb = "POST";
    const http::HttpHandle request = http::OpenRequest(connection, requestOptions);
    ASSERT_TRUE(http::SendRequest(request, "abc", 3));
    std::string value;
    // The header name is matched regardless of case.
    EXPECT_TRUE(http::GetHeader(request, "x-TEST", value));
    EXPECT_EQ(value, "one");
    // A missing header sets kHttpHeaderNotFound as the last error.
    EXPECT_FALSE(http::GetHeader(request, "X-Absent", value));
    EXPECT_EQ(http::LastHttpError().nCode, http::kHttpHeaderNotFound);
    char buffer[16];
    uint32_t nRead = 0;
    ASSERT_TRUE(http::ReadData(request, buffer, sizeof(buffer), nRead));
    EXPECT_EQ(std::string(buffer, nRead), "got abc");
    EXPECT_EQ(server.Seen().at(0).method, "POST");
    // The POST body goes out without an Expect header.
    EXPECT_FALSE(server.Seen().at(0).HasHeader("Expect"));
    EXPECT_TRUE(http::CloseHandle(request));
    EXPECT_TRUE(http::CloseHandle(connection));
    EXPECT_TRUE(http::CloseHandle(session));
}

TEST(HttpCore, ConnectionKeepsItsSocketBetweenRequests)
{
    CLoopbackServer server(Hello);
    const http::HttpHandle session = http::OpenSession({});
    http::SConnectionOptions connectionOptions;
    connectionOptions.host = "127.0.0.1";
    connectionOptions.nPort = server.Port();
    const http::HttpHandle connection = http::Connect(session, connectionOptions);
    for (int i = 0; i < 3; ++i) {
        const http::HttpHandle request = http::OpenRequest(connection, {});
        // One request at a time per connection.
        EXPECT_EQ(http::OpenRequest(connection, {}), 0u);
        EXPECT_EQ(http::LastHttpError().nCode, http::kHttpWrongHandleState);
        ASSERT_TRUE(http::SendRequest(request, nullptr, 0));
        char buffer[16];
        uint32_t nRead = 0;
        // Draining the body to its end is what leaves the socket ready for the next request.
        while (http::ReadData(request, buffer, sizeof(buffer), nRead) && nRead > 0) {
        }
        EXPECT_TRUE(http::CloseHandle(request));
    }
    EXPECT_EQ(server.Requests(), 3u);
    // All three requests went over one accepted socket.
    EXPECT_EQ(server.Accepts(), 1u);
    EXPECT_TRUE(http::CloseHandle(connection));
    EXPECT_TRUE(http::CloseHandle(session));
}

TEST(HttpCore, StaleAndWrongKindHandlesFail)
{
    const size_t nBefore = http::LiveHandleCount();
    const http::HttpHandle session = http::OpenSession({});
    ASSERT_NE(session, 0u);
    uint32_t nStatus = 0;
    char buffer[4];
    uint32_t nRead = 0;
    // Handles are checked for their kind as well as for being live, so a session id is refused
    // where a request is needed.
    EXPECT_FALSE(http::GetStatusCode(session, nStatus));  // a session is not a request
    EXPECT_EQ(http::LastHttpError().nCode, http::kHttpInvalidHandle);
    EXPECT_EQ(http::OpenRequest(session, {}), 0u);
    // An id never issued gives 0.
    EXPECT_EQ(http::Connect(12345678, {}), 0u);
    EXPECT_TRUE(http::CloseHandle(session));
    // A closed id stays invalid, so closing it again fails.
    EXPECT_FALSE(http::CloseHandle(session));
    EXPECT_EQ(http::LastHttpError().nCode, http::kHttpInvalidHandle);
    EXPECT_FALSE(http::ReadData(session, buffer, sizeof(buffer), nRead));
    EXPECT_FALSE(http::Abort(session));
    // Closing the zero handle succeeds without doing anything.
    EXPECT_TRUE(http::CloseHandle(0));
    // Every handle opened here is gone again.
    EXPECT_EQ(http::LiveHandleCount(), nBefore);
}

// Each faulty reply ends in its error number; none hangs.
TEST(HttpCore, FaultyRepliesGiveTheirErrors)
{
    struct SCase {
        const char* name;
        SReply reply;
        bool bSent;
        uint32_t nError;
        std::string body;
    };
    SReply cutShort;
    // The reply promises 100 bytes, sends nine and closes, so the read ends with
    // kHttpConnectionCut after "only this".
    cutShort.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this";
    cutShort.bClose = true;
    SReply unknownLength;
    // With no length and Connection: close, the body runs to the end of the stream, and that
    // counts as success.
    unknownLength.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
    unknownLength.bClose = true;
    SReply garbage;
    // The status line is not HTTP, so SendRequest itself fails with kHttpNotHttp.
    garbage.bytes = "SSH-2.0-nothing like it\r\n\r\n";
    garbage.bClose = true;
    SReply badChunks;
    // "ZZ" is not a hexadecimal chunk size, which counts as a cut connection.
    badChunks.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n";
    badChunks.bClose = true;
    SReply chunked;
    chunked.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    SReply byteByByte = SReply::Make(200, "slowly");
    // A 1 ms pause after every byte makes the parser resume in the middle of the status line and
    // headers.
    for (size_t i = 1; i < byteByByte.bytes.size(); ++i)
        byteByByte.pauses.push_back(i);
    byteByByte.nPauseMs = 1;
    const SCase cases[] = {
        {"body cut short", cutShort, true, http::kHttpConnectionCut, "only this"},
        {"unknown length", unknownLength, true, 0, "until the end"},
        {"not HTTP", garbage, false, http::kHttpNotHttp, ""},
        {"bad chunked encoding", badChunks, true, http::kHttpConnectionCut, ""},
        {"chunked", chunked, true, 0, "abcde"},
        {"one byte at a time", byteByByte, true, 0, "slowly"},
    };
    for (const SCase& c : cases) {
        CLoopbackServer server([&](const SSeenRequest&) { return c.reply; });
        const auto result = RunExchange(LoopbackOptions(server, "/"));
        EXPECT_EQ(result.bSent, c.bSent) << c.name;
        EXPECT_EQ(result.nError, c.nError) << c.name;
        // After an error, only the prefix named by the case is compared, since bytes beyond it are
        // not pinned.
        const std::string body = c.nError == 0 ? result.body : result.body.substr(0, c.body.size());
        // When sending fails, no body is expected at all.
        EXPECT_EQ(body, c.bSent ? c.body : "") << c.name;
    }
}

TEST(HttpCore, NobodyListeningGivesNoConnection)
{
    uint16_t nPort = 0;
    {
        CLoopbackServer server(Hello);
        nPort = server.Port();
    }
    QRX::test::SExchangeOptions options;
    options.session.eProxy = http::EProxyAccess::Direct;
    options.connection.host = "127.0.0.1";
    options.connection.nPort = nPort;
    const auto result = RunExchange(options);
    EXPECT_FALSE(result.bSent);
    EXPECT_EQ(result.nError, http::kHttpCannotConnect);
    EXPECT_FALSE(result.message.empty());
}

TEST(HttpCore, StallBeyondTheIdleLimitTimesOut)
{
    SReply stalled = SReply::Make(200, "0123456789");
    // A 4 s pause against a 1 s idle limit: the request is sent, then the read times out.
    stalled.pauses = {stalled.bytes.size() - 5};
    stalled.nPauseMs = 4000;
    CLoopbackServer server([&](const SSeenRequest&) { return stalled; });
    auto options = LoopbackOptions(server, "/");
    options.session.limits.nIdleMs = 1000;
    const auto result = RunExchange(options);
    ASSERT_TRUE(result.bSent);
    EXPECT_FALSE(result.bRead);
    EXPECT_EQ(result.nError, http::kHttpTimeout);
}

SReply BasicOnly(const SSeenRequest& request)
{
    if (request.HasHeader("Authorization"))
        return SReply::Make(200, "welcome");
    // Answers 401 with a Basic challenge until a request carries Authorization.
    return SReply::Make(401, "no", "WWW-Authenticate: Basic realm=\"test\"\r\n");
}

TEST(HttpCore, BasicGoesInClearTextOnlyWhenAllowed)
{
    for (const bool bAllow : {false, true}) {
        CLoopbackServer server(BasicOnly);
        auto options = LoopbackOptions(server, "/");
        options.connection.userName = "user";
        options.connection.password = "secret";
        // When this is false, credentials are never sent over plain HTTP, so the 401 stands and no
        // Authorization header reaches the server.
        options.connection.bAllowBasicInClear = bAllow;
        const auto result = RunExchange(options);
        ASSERT_TRUE(result.bSent);
        EXPECT_EQ(result.nStatus, bAllow ? 200u : 401u);
        bool bSawAuthorization = false;
        for (const SSeenRequest& seen : server.Seen())
            bSawAuthorization |= seen.HasHeader("Authorization");
        EXPECT_EQ(bSawAuthorization, bAllow);
    }
}

TEST(HttpCore, RedirectsOnlyForGet)
{
    CLoopbackServer server([](const SSeenRequest& request) {
        if (request.target == "/old")
            return SReply::Make(302, "", "Location: /new\r\n");
        return SReply::Make(200, "at " + request.target);
    });
    auto options = LoopbackOptions(server, "/old");
    // GET follows the 302 to /new.
    auto result = RunExchange(options);
    EXPECT_EQ(result.nStatus, 200u);
    EXPECT_EQ(result.body, "at /new");
    options.request.verb = "POST";
    options.postBody = "x";
    // POST gets the 302 back without following it.
    result = RunExchange(options);
    EXPECT_EQ(result.nStatus, 302u);
}

TEST(HttpCore, CookiesGoToTheirHost)
{
    CLoopbackServer server([](const SSeenRequest& request) { return SReply::Make(200, request.Header("Cookie")); });
    // A cookie set for the server's URL is sent to that host as "flavour=oat". A string with no
    // scheme is refused.
    ASSERT_TRUE(http::SetCookie(server.Url("http", "/x"), "flavour", "oat"));
    EXPECT_FALSE(http::SetCookie("no scheme", "a", "b"));
    const auto result = RunExchange(LoopbackOptions(server, "/"));
    EXPECT_EQ(result.body, "flavour=oat");
}

TEST(HttpCore, LoopbackServerStopsByItselfWhenIdle)
{
    SServerLimits limits;
    // With a 200 ms idle limit, the server has stopped itself by the end of the 600 ms sleep, so
    // nothing is accepted.
    limits.nIdleMs = 200;
    CLoopbackServer server(Hello, limits);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto result = RunExchange(LoopbackOptions(server, "/"));
    EXPECT_FALSE(result.bSent);
    EXPECT_EQ(server.Accepts(), 0u);
}

}  // namespace
