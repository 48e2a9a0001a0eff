/*
 * Tests the HTTP request layer end to end against a loopback server. Each test builds a request
 * through the factory and sends it. It then checks the response's error, status and body against
 * what the server recorded. The fixture opens the preferences inside a private preference root for
 * each test. Bodies come back in memory the test releases with QRXMemFree. Tests that need a fresh
 * server per case build it inside the loop, so its destructor stops it before the next case
 * starts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "streaming/net/http_request.h"
#include "tests/streaming/support/loopback_server.h"
#include "tests/streaming/support/test_certificates.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"

namespace {

using QRX::CError;
using QRX::CWideText;
using namespace QRX::NET;
using QRX::test::CLoopbackServer;
using QRX::test::SReply;
using QRX::test::SSeenRequest;

// Converts wide text to UTF-8 so gtest can compare it with string literals and print it in failure
// messages.
std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// A private preference store (and the preferences open) for one test.
class HttpRequest : public ::testing::Test {
protected:
    // m_Roots is constructed before SetUp runs, so the preferences open under the private root;
    // TearDown shuts them before m_Roots is destroyed.
    void SetUp() override { QRXPrefsInit(); }
    void TearDown() override { QRXPrefsShutdown(); }

    // Builds a request for the URL through the factory, with the error dialog turned off for every
    // request the tests make.
    static std::unique_ptr<IHttpRequest> Make(const std::string& url)
    {
        std::unique_ptr<IHttpRequest> pRequest(CHttpRequestFactory().Create());
        pRequest->SetUrl(CWideText(url.c_str()));
        pRequest->SetNoErrorDialog(true);
        return pRequest;
    }
    static std::string Body(IHttpResponse& response, CError& error)
    {
        uint8_t* pData = nullptr;
        uint32_t nLength = 0;
        error = response.GetAllResponseData(pData, nLength);
        // A null pointer is paired with length zero, since building a string from a null pointer
        // with a nonzero length is undefined.
        std::string body(reinterpret_cast<const char*>(pData), pData ? nLength : 0);
        QRXMemFree(pData);
        return body;
    }

    QRX::test::CScopedPrefsRoots m_Roots;
};

TEST_F(HttpRequest, AcceptTypesAndHeaders)
{
    CLoopbackServer server([](const SSeenRequest& request) {
        return SReply::Make(200, request.Header("Accept") + "|" + request.Header("X-One"));
    });
    auto pRequest = Make(server.Url("zovo", "/a"));
    // The name is given in lower case and still lands in the accept types rather than the headers:
    // of the two added, only X-One counts as a header. The value splits at the comma and keeps the
    // space, so the second type is " *".
    pRequest->AddHeader(CWideText(u"accept"), CWideText(u"image/gif, *"));
    pRequest->AddHeader(CWideText(u"X-One"), CWideText(u"1"));
    // A reference dynamic_cast throws std::bad_cast if the factory made some other type, which
    // fails the test instead of reading a wrong object.
    const auto& request = dynamic_cast<CHttpRequest&>(*pRequest);
    ASSERT_EQ(request.GetAcceptTypes().size(), 2u);
    EXPECT_EQ(Utf8(request.GetAcceptTypes()[1]), " *");
    EXPECT_EQ(request.GetHeaders().size(), 1u);
    std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
    ASSERT_FALSE(pResponse->GetError().Failed()) << Utf8(pResponse->GetError().GetMessage());
    CError error;
    // The server sees the types joined with ", ", which with the kept space gives "image/gif,  *",
    // then "|" and the X-One value.
    EXPECT_EQ(Body(*pResponse, error), "image/gif,  *|1");
    EXPECT_FALSE(error.Failed());
}

TEST_F(HttpRequest, ContextLendsItsHandlesToTheNextSend)
{
    CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, "x"); });
    CHttpRequestFactory factory;
    // One context serves three sends, and the server counts a single accept, so the session and
    // connection handles it holds are reused rather than reopened.
    std::unique_ptr<HttpConnectionCacheContext> pContext(factory.CreateConnectionCacheContext());
    auto& context = dynamic_cast<WinHttpConnectionCacheContext&>(*pContext);
    for (int i = 0; i < 3; ++i) {
        auto pRequest = Make(server.Url("zovo", "/b"));
        std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(pContext.get()));
        EXPECT_EQ(pResponse->GetStatusCode(), 200u);
        CError error;
        EXPECT_EQ(Body(*pResponse, error), "x");
        EXPECT_NE(context.m_hSession, 0u);
        EXPECT_NE(context.m_hConnection, 0u);
    }
    EXPECT_EQ(server.Accepts(), 1u);
}

TEST_F(HttpRequest, RefusalsAndBadUse)
{
    CLoopbackServer server([](const SSeenRequest& request) {
        if (request.target == "/basic")
            return SReply::Make(401, "no", "WWW-Authenticate: Basic realm=\"r\"\r\n");
        return SReply::Make(200, "ok");
    });
    // Verb 0 is GET and 3 is outside the known verbs; every case sets a post body, empty except
    // where a GET must refuse one.
    const struct {
        const char* name;
        std::string url;
        uint32_t nMethod;
        std::string body;
        QRXError eCode;
        const char* message;
    } cases[] = {
        {"two refusals", server.Url("zovo", "/basic"), 0, "", QRX_ERROR_HTTP_UNAUTHORISED, "Unauthorized response."},
        {"credentials not sent in clear", "zovo://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/basic", 0, "",
         QRX_ERROR_HTTP_UNAUTHORISED, "Unauthorized response."},
        {"GET with a body", server.Url("zovo", "/"), 0, "body", QRX_ERROR_INVALID_ARGUMENTS,
         "Cannot set a post body with a GET request"},
        {"unknown method", server.Url("zovo", "/"), 3, "", QRX_ERROR_INVALID_ARGUMENTS, "Unknown http method enum type '3'"},
        {"no host", "zovo:///a", 0, "", QRX_ERROR_INVALID_ARGUMENTS, "Url 'zovo:///a' is invalid, cannot detect server host"},
    };
    for (const auto& c : cases) {
        auto pRequest = Make(c.url);
        pRequest->SetVerb(c.nMethod);
        pRequest->SetPostData(c.body.data(), static_cast<uint32_t>(c.body.size()));
        std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
        EXPECT_EQ(pResponse->GetError().GetCode(), c.eCode) << c.name;
        EXPECT_EQ(Utf8(pResponse->GetError().GetMessage()), c.message) << c.name;
    }
    // Across all cases, including the one with user info in a URL of a non-secure scheme, no
    // request reached the server with an Authorization header.
    for (const SSeenRequest& seen : server.Seen())
        EXPECT_FALSE(seen.HasHeader("Authorization"));
}

TEST_F(HttpRequest, HeaderNamesUpToTheLimit)
{
    CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, "", "X-A: a\r\n"); });
    auto pRequest = Make(server.Url("zovo", "/"));
    std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
    CWideText value;
    // Lookup ignores case: "x-a" finds the server's "X-A".
    EXPECT_TRUE(pResponse->GetHeaderValue(CWideText(u"x-a"), value));
    EXPECT_EQ(Utf8(value), "a");
    // A 1023-character name is allowed but absent. A 1024-character name is refused, and the
    // message reports its size as 1025, one more than the characters given, against the limit of
    // 1024.
    EXPECT_FALSE(pResponse->GetHeaderValue(CWideText(std::string(1023, 'h').c_str()), value));
    EXPECT_EQ(pResponse->GetError().GetCode(), QRX_ERROR_INVALID_ARGUMENTS);  // asked, and absent
    EXPECT_FALSE(pResponse->GetHeaderValue(CWideText(std::string(1024, 'h').c_str()), value));
    EXPECT_EQ(Utf8(pResponse->GetError().GetMessage()),
              "Requested header size '1025' is greater than maximum allowed header size '1024'");
    EXPECT_FALSE(pResponse->GetHeaderValue(CWideText(), value));
    EXPECT_EQ(Utf8(pResponse->GetError().GetMessage()), "Requested header cannot be empty");
}

// Returning -1 from a chunk handler abandons the read, which the body test expects to end in
// QRX_ERROR_READ_CANCELLED with no data.
int64_t Abandon(const uint8_t*, uint32_t, const uint8_t*, void*)
{
    return -1;
}

// Takes one byte less than it is given, so that every call sees the rest again.
int64_t AllButOne(const uint8_t*, uint32_t nUnconsumed, const uint8_t*, void* pArgument)
{
    // Counts calls through the argument, which the body test points at a local int. With 5 bytes
    // unconsumed it returns 4; with 1 it returns 1, so the read can still finish.
    ++*static_cast<int*>(pArgument);
    return nUnconsumed > 1 ? nUnconsumed - 1 : nUnconsumed;
}

TEST_F(HttpRequest, BodiesAreReadAsTheyArrive)
{
    const std::string big(300000, 'b');
    SReply closeDelimited;
    // No Content-Length is given, so the body ends only when the server closes, which bClose makes
    // it do after sending.
    closeDelimited.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big;
    closeDelimited.bClose = true;
    SReply cutShort;
    // Promises 100000 bytes but sends a few and closes, so the client meets the end of the stream
    // early.
    cutShort.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nonly a little";
    cutShort.bClose = true;
    const SReply whole = SReply::Make(200, big);
    const struct {
        const char* name;
        SReply reply;
        ChunkHandler pfnHandler;
        QRXError eCode;
        size_t nBody;
    } cases[] = {
        {"unknown length", closeDelimited, PassThroughChunkHandler, QRX_ERROR_NONE, big.size()},
        {"known length", whole, AllButOne, QRX_ERROR_NONE, big.size()},
        {"cut short", cutShort, PassThroughChunkHandler, QRX_ERROR_NET_RECEIVE_PACKET, 0},
        {"abandoned", whole, Abandon, QRX_ERROR_READ_CANCELLED, 0},
    };
    for (const auto& c : cases) {
        // The server is built per case, so each case gets its own port and request log, and the
        // lambda copies c.reply for each request.
        CLoopbackServer server([&](const SSeenRequest&) { return c.reply; });
        auto pRequest = Make(server.Url("zovo", "/"));
        std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
        // Sending succeeds in every case; the failures come only while reading the body. The
        // ASSERT ends the whole test at the first case that fails here.
        ASSERT_FALSE(pResponse->GetError().Failed()) << c.name;
        CError error;
        uint8_t* pData = nullptr;
        uint32_t nLength = 0;
        int nCalls = 0;
        const CError result = pResponse->GetResponseData(error, pData, nLength, c.pfnHandler, 7000, &nCalls);
        EXPECT_EQ(result.GetCode(), c.eCode) << c.name;
        EXPECT_EQ(nLength, c.nBody) << c.name;
        if (c.eCode == QRX_ERROR_NONE)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), nLength), big) << c.name;
        else
            EXPECT_EQ(pData, nullptr) << c.name;
        QRXMemFree(pData);
    }
}

TEST_F(HttpRequest, ReadIntoABufferNeverWritesPastIt)
{
    CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, std::string(5000, 'z')); });
    // The same 5000-byte body read into exactly 5000 bytes succeeds, while 4999 bytes ends in a
    // receive error rather than a write past the buffer's end.
    for (const auto& [nCapacity, eCode] : {std::pair{5000u, QRX_ERROR_NONE}, {4999u, QRX_ERROR_NET_RECEIVE_PACKET}}) {
        auto pRequest = Make(server.Url("zovo", "/"));
        std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
        std::vector<uint8_t> buffer(nCapacity);
        EXPECT_EQ(pResponse->ReadResponseInto(buffer.data(), nCapacity).GetCode(), eCode) << nCapacity;
    }
}

// An unknown certificate authority is accepted only with the user's consent, and then logged.
TEST_F(HttpRequest, UnknownAuthorityNeedsTheUsersConsent)
{
    QRX::test::CScratchDirectory scratch;
    QRX::test::CScopedVariable certificates("QRX_CERT_DIR", (scratch / "certs").c_str());
    QRX::test::CTestAuthority authority;
    QRX::test::SCertificateSpec spec;
    spec.commonName = "localhost";
    spec.subjectAltNames = "DNS:localhost,IP:127.0.0.1";
    ASSERT_TRUE(authority.Issue(spec, scratch / "server.pem", scratch / "server.key"));
    // The empty third field means the server asks for no client certificate; tls is declared
    // outside the loop because each server keeps a pointer to it.
    const QRX::test::STlsSetup tls{scratch / "server.pem", scratch / "server.key", ""};
    for (const bool bAllowed : {false, true}) {
        // The allow-unverified-servers user preference is set before each server is built, false
        // first and then true.
        ASSERT_EQ(QRXPrefsUserSetBoolean("ZOVO Allow Unverified Servers", bAllowed), QRX_ERROR_NONE);
        CLoopbackServer server([](const SSeenRequest&) { return SReply::Make(200, "secret"); }, {}, &tls);
        auto pRequest = Make("veriv://localhost:" + std::to_string(server.Port()) + "/a");
        std::unique_ptr<IHttpResponse> pResponse(pRequest->SendHttpRequest(nullptr));
        if (bAllowed) {
            EXPECT_FALSE(pResponse->GetError().Failed()) << Utf8(pResponse->GetError().GetMessage());
            EXPECT_EQ(server.Requests(), 1u);
        } else {
            EXPECT_EQ(pResponse->GetError().GetCode(), QRX_ERROR_HTTP_UNAUTHORISED);
            EXPECT_NE(Utf8(pResponse->GetError().GetMessage()).find("unknown certificate authority"), std::string::npos);
            // The client gave up during the handshake, so the server never parsed a request.
            EXPECT_EQ(server.Requests(), 0u);
            // Asking the failed response for its status fails too, and must not hide why it failed.
            EXPECT_EQ(pResponse->GetStatusCode(), 0u);
            EXPECT_EQ(pResponse->GetError().GetCode(), QRX_ERROR_HTTP_UNAUTHORISED);
        }
    }
}

}  // namespace
