/*
 * Tests the URL and header utility and the two networking provider facades without the request
 * layer. Table-driven cases pin URL breakdown, default ports, malformed-URL messages, header and
 * cookie formatting, verb names, and the conversions from enums to transport numbers. Two tests
 * drive a provider directly through open, connect, open request, send, query and read against a
 * loopback server, closing handles child first. Errors arrive as thrown CError values, which
 * Thrown turns into a return value so each case can check its code and message.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_errors.h"
#include "runtime/preferences.h"
#include "streaming/net/networking_providers.h"
#include "streaming/net/networking_utility.h"
#include "tests/streaming/support/loopback_server.h"
#include "tests/support/prefs_roots.h"

namespace {

using QRX::CError;
using QRX::CWideText;
using namespace QRX::NET;

std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// The error a call throws; code 0 when it throws nothing.
template <class Call>
CError Thrown(Call&& call)
{
    // Only CError is caught; an exception of any other type leaves the test body and gtest reports
    // it as a failure.
    try {
        call();
    } catch (const CError& error) {
        return error;
    }
    return CError();
}

TEST(NetworkingUtility, BreakDownUrl)
{
    // A port absent from the URL takes the scheme's default: 80 for http, and 443 for https in any
    // case and for veriv. User info stays whole, colons and all, and the path keeps its query and
    // any '|'. A bracketed IPv6 host keeps its brackets, and its port is read after the closing
    // bracket. A signed port is taken as it parses, so "+12" gives 12 and "-1" gives -1. Without a
    // path, the path is empty.
    const struct {
        const char16_t* url;
        const char* protocol;
        const char* userInfo;
        const char* host;
        int32_t nPort;
        const char* path;
    } cases[] = {
        {u"veriv://u:p:q@server.example/zovo/a.vav?x=1|y", "veriv", "u:p:q", "server.example", 443, "/zovo/a.vav?x=1|y"},
        {u"http://h:8080", "http", "", "h", 8080, ""},
        {u"http://[::1]:8080/a", "http", "", "[::1]", 8080, "/a"},
        {u"http://[::1]/a", "http", "", "[::1]", 80, "/a"},
        {u"HTTPS://[fe80::1]", "HTTPS", "", "[fe80::1]", 443, ""},
        {u"zovo://h:+12/", "zovo", "", "h", 12, "/"},
        {u"zovo://h:-1/", "zovo", "", "h", -1, "/"},
    };
    CHttpNetworkingUtility utility;
    for (const auto& c : cases) {
        CWideText protocol, userInfo, host, path;
        // Reset for each case so a value left from the previous URL cannot pass the check.
        int32_t nPort = 0;
        utility.BreakDownUrl(CWideText(c.url), protocol, userInfo, host, nPort, path);
        EXPECT_EQ(Utf8(protocol), c.protocol) << Utf8(CWideText(c.url));
        EXPECT_EQ(Utf8(userInfo), c.userInfo) << Utf8(CWideText(c.url));
        EXPECT_EQ(Utf8(host), c.host) << Utf8(CWideText(c.url));
        EXPECT_EQ(nPort, c.nPort) << Utf8(CWideText(c.url));
        EXPECT_EQ(Utf8(path), c.path) << Utf8(CWideText(c.url));
    }
    CWideText userName, password;
    // User info splits at the first colon only, so the password keeps "p:q"; with no colon the
    // whole text is the user name and the password is empty.
    utility.SplitUserInfo(CWideText(u"u:p:q"), userName, password);
    EXPECT_EQ(Utf8(userName), "u");
    EXPECT_EQ(Utf8(password), "p:q");
    utility.SplitUserInfo(CWideText(u"only"), userName, password);
    EXPECT_EQ(Utf8(userName), "only");
    EXPECT_EQ(Utf8(password), "");
}

TEST(NetworkingUtility, MalformedUrlsThrowTheirMessage)
{
    // A port must parse fully as INT32: trailing letters, an empty port and a value past its range
    // fail the same way. An empty host fails even when user info is present. A URL without "://",
    // or with an empty scheme, fails on the protocol. Each message quotes the URL as given.
    const struct {
        const char16_t* url;
        const char* message;
    } cases[] = {
        {u"http://h:80x/", "Url 'http://h:80x/' is invalid, cannot cast specified port to INT32"},
        {u"http://h:/", "Url 'http://h:/' is invalid, cannot cast specified port to INT32"},
        {u"http://h:99999999999/", "Url 'http://h:99999999999/' is invalid, cannot cast specified port to INT32"},
        {u"http:///a", "Url 'http:///a' is invalid, cannot detect server host"},
        {u"http://u@:1/a", "Url 'http://u@:1/a' is invalid, cannot detect server host"},
        {u"no scheme", "Url 'no scheme' is invalid, cannot find end of protocol"},
        {u"://h/", "Url '://h/' is invalid, cannot find end of protocol"},
    };
    CHttpNetworkingUtility utility;
    for (const auto& c : cases) {
        CWideText protocol, userInfo, host, path;
        int32_t nPort = 0;
        const CError error = Thrown([&] { utility.BreakDownUrl(CWideText(c.url), protocol, userInfo, host, nPort, path); });
        EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_ARGUMENTS) << c.message;
        EXPECT_EQ(Utf8(error.GetMessage()), c.message);
    }
}

TEST(NetworkingUtility, SecureUrlsHeadersCookiesAndVerbs)
{
    CHttpNetworkingUtility utility;
    // Secure schemes are matched without regard to case.
    for (const auto& [url, bSecure] : {std::pair{u"https://h/", true}, {u"VeRiV://h/", true}, {u"http://h/", false},
                                       {u"zovo://h/", false}})
        EXPECT_EQ(utility.IsSecureUrl(CWideText(url)), bSecure);
    // Text with no protocol makes IsSecureUrl throw rather than answer false.
    EXPECT_EQ(Thrown([&] { utility.IsSecureUrl(CWideText(u":x")); }).GetCode(), QRX_ERROR_INVALID_ARGUMENTS);

    HeaderMap headers;
    headers[u"B"] = CWideText(u"two\r\n");
    headers[u"A"] = CWideText(u"one");
    CWideText text;
    // A comes out before B although B was inserted first. B's own trailing CRLF is dropped, so
    // each line ends in exactly one CRLF.
    utility.FormatHeaders(headers, text);
    EXPECT_EQ(Utf8(text), "A: one\r\nB: two\r\n");

    CookieList cookies;
    // Pairs split on ';' with spaces and tabs trimmed, empty and blank parts are skipped, and the
    // trailing CRLF is dropped. A value splits at the first '=', so "b=x=y" gives "x=y", and a
    // bare name gets an empty value.
    utility.ParseCookies(CWideText(u" a = 1 ;;flag; \t; b=x=y\r\n"), cookies);
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(Utf8(cookies[0].first) + "|" + Utf8(cookies[0].second), "a|1");
    EXPECT_EQ(Utf8(cookies[1].first) + "|" + Utf8(cookies[1].second), "flag|");
    EXPECT_EQ(Utf8(cookies[2].first) + "|" + Utf8(cookies[2].second), "b|x=y");

    // Verb numbers 0, 1 and 2 map to GET, POST and PUT; 3 is outside the set and throws.
    EXPECT_EQ(Utf8(utility.GetVerb(0)) + Utf8(utility.GetVerb(1)) + Utf8(utility.GetVerb(2)), "GETPOSTPUT");
    const CError verb = Thrown([&] { utility.GetVerb(3); });
    EXPECT_EQ(verb.GetCode(), QRX_ERROR_INVALID_ARGUMENTS);
    EXPECT_EQ(Utf8(verb.GetMessage()), "Unknown http method enum type '3'");
}

TEST(NetworkingProviders, ConversionsKeepTheTransportsNumbers)
{
    using P = CWinNetworkingProviderParent;
    EXPECT_EQ(P::GetFlagsValueFromOpenRequestEnum({kKeepConnection, kSecure}, false), 0xC00000u);
    EXPECT_EQ(P::GetFlagsValueFromOpenRequestEnum({kKeepConnection, kSecure}, true), 0x800000u);
    EXPECT_EQ(P::GetFlagsValueFromOpenRequestEnum({kNoCacheWrite}, false), 0x4000000u);
    EXPECT_EQ(P::GetFlagsValueFromOpenRequestEnum({kNoCacheWrite}, true), 0x100u);
    EXPECT_EQ(P::GetFlagsValueFromOptionsEnum({kCoalesce, kCoalesceComma}, false), 0x40000000u);
    EXPECT_EQ(P::GetFlagsValueFromOptionsEnum({kAdd, kReplace}, true), 0xA0000000u);
    EXPECT_EQ(P::GetFlagsValueFromErrorDialogEnum({kFilterForErrors, kChangeOptions, kGenerateData}), 7u);
    EXPECT_EQ(P::GetOptionDwordFromOptionEnum(kPassword, false), 29u);
    EXPECT_EQ(P::GetOptionDwordFromOptionEnum(kPassword, true), 0x1001u);
    EXPECT_EQ(P::GetQueryOptionValueFromQueryEnum({kStatusCode, kAsNumber}, false), 0x20000013u);

    // A value outside the enum throws QRX_ERROR_INVALID_PARAMETER, with the number in the message
    // and the converting function as the location.
    const CError open = Thrown([] { P::GetFlagsValueFromOpenRequestEnum({static_cast<OpenRequestFlag>(7)}, false); });
    EXPECT_EQ(open.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Utf8(open.GetMessage()), "Invalid option flag value 7");
    EXPECT_STREQ(open.GetLocation(), "QRX::NET::CWinInetNetworkingProvider::GetFlagsValueFromOpenRequestEnum");
    const CError query = Thrown([] { P::GetQueryOptionValueFromQueryEnum({static_cast<QueryFlag>(9)}, true); });
    EXPECT_EQ(Utf8(query.GetMessage()), "Invalid query flag value 9");
    EXPECT_STREQ(query.GetLocation(), "QRX::NET::CWinHttpNetworkingProvider::GetQueryOptionValueFromQueryEnum");
}

// One GET through a facade, as the request layer makes it.
TEST(NetworkingProviders, FacadesReadAResponseFromTheCore)
{
    QRX::test::CLoopbackServer server([](const QRX::test::SSeenRequest&) {
        return QRX::test::SReply::Make(200, "payload", "Content-Type: text/plain\r\n");
    });
    // Both providers run the same calls against one server, so the two facades are held to the
    // same results.
    for (const bool bWinHttp : {false, true}) {
        std::unique_ptr<INetworkingProvider> pProvider(bWinHttp ? static_cast<INetworkingProvider*>(new CWinHttpNetworkingProvider())
                                                                : new CWinInetNetworkingProvider());
        const NetHandle session = pProvider->Open(CWideText(u"agent"), 1, CWideText(), CWideText(), 0);
        ASSERT_NE(session, 0u);
        const NetHandle connection = pProvider->Connect(session, CWideText(u"127.0.0.1"), server.Port(), CWideText(),
                                                        CWideText(), 3, 0, nullptr);
        const NetHandle request = pProvider->OpenRequest(connection, CWideText(u"GET"), CWideText(u"/x"),
                                                         CWideText(u"HTTP/1.1"), CWideText(), {}, {kKeepConnection}, nullptr);
        ASSERT_TRUE(pProvider->SendRequest(request, nullptr, 0, 0));
        uint32_t nStatus = 0;
        // The length is in bytes, sized for the 32-bit status the query writes as a number.
        uint32_t nLength = 4;
        uint32_t nIndex = 0;
        ASSERT_TRUE(pProvider->QueryInfo(request, {kStatusCode, kAsNumber}, &nStatus, nLength, nIndex));
        EXPECT_EQ(nStatus, 200u);
        // For a custom header the buffer carries the header name in and the value back out, with
        // the length given as the buffer's size in bytes.
        char16_t text[1024] = u"Content-Type";
        nLength = sizeof(text);
        ASSERT_TRUE(pProvider->QueryInfo(request, {kCustomHeader}, text, nLength, nIndex));
        EXPECT_EQ(std::u16string(text), u"text/plain");
        char body[32];
        uint32_t nRead = 0;
        // 32 bytes is enough to take the seven-byte body in a single read.
        ASSERT_TRUE(pProvider->ReadData(request, body, sizeof(body), nRead));
        EXPECT_EQ(std::string(body, nRead), "payload");
        const CError missing = Thrown([&] {
            char16_t name[1024] = u"X-Missing";
            uint32_t nNameLength = sizeof(name);
            // An absent header makes QueryInfo throw rather than return false.
            pProvider->QueryInfo(request, {kCustomHeader}, name, nNameLength, nIndex);
        });
        EXPECT_EQ(missing.GetCode(), QRX_ERROR_INVALID_ARGUMENTS);
        // Handles close child first: request, then connection, then session.
        for (const NetHandle handle : {request, connection, session})
            pProvider->CloseHandle(handle);
        // A stale handle is an error of the core, thrown with its number.
        const CError stale = Thrown([&] { pProvider->CloseHandle(request); });
        EXPECT_EQ(stale.GetCode(), QRX_ERROR_INVALID_ARGUMENTS);
        EXPECT_NE(Utf8(stale.GetMessage()).find("Failed to close handle. Error code 12018"), std::string::npos);
    }
}

TEST(NetworkingProviders, CertificateWaiversNeedTheUsersConsent)
{
    // This test has no fixture, so it opens the preferences by hand inside a private root and
    // shuts them at the end.
    QRX::test::CScopedPrefsRoots roots;
    QRXPrefsInit();
    QRX::test::CLoopbackServer server([](const QRX::test::SSeenRequest&) { return QRX::test::SReply::Make(200, ""); });
    CWinInetNetworkingProvider provider;
    const NetHandle session = provider.Open(CWideText(), 1, CWideText(), CWideText(), 0);
    const NetHandle connection =
        provider.Connect(session, CWideText(u"127.0.0.1"), server.Port(), CWideText(), CWideText(), 3, 0, nullptr);
    const NetHandle request = provider.OpenRequest(connection, CWideText(u"GET"), CWideText(u"/"), CWideText(), CWideText(),
                                                   {}, {kIgnoreCertificateDate}, nullptr);
    uint32_t nFlags = 0;
    uint32_t nLength = 4;
    ASSERT_TRUE(provider.QueryOption(request, kSecurityFlags, &nFlags, nLength));
    EXPECT_EQ(nFlags, 0u);  // the waiver asked at opening was dropped
    nFlags = kSecurityIgnoreUnknownAuthority;
    // While the user has not allowed unverified servers, asking to ignore an unknown authority
    // throws QRX_ERROR_HTTP_UNAUTHORISED instead of setting the flag.
    const CError refused = Thrown([&] { provider.SetOption(request, kSecurityFlags, &nFlags, 4); });
    EXPECT_EQ(refused.GetCode(), QRX_ERROR_HTTP_UNAUTHORISED);
    EXPECT_NE(Utf8(refused.GetMessage()).find("unknown certificate authority"), std::string::npos);

    ASSERT_EQ(QRXPrefsUserSetBoolean("ZOVO Allow Unverified Servers", true), QRX_ERROR_NONE);
    // With the preference on, the same request takes the flag and reports it back unchanged.
    EXPECT_TRUE(provider.SetOption(request, kSecurityFlags, &nFlags, 4));
    // nLength was passed by reference to the first query, so it is set to 4 again before the flags
    // are read back.
    nLength = 4;
    ASSERT_TRUE(provider.QueryOption(request, kSecurityFlags, &nFlags, nLength));
    EXPECT_EQ(nFlags, kSecurityIgnoreUnknownAuthority);
    for (const NetHandle handle : {request, connection, session})
        provider.CloseHandle(handle);
    QRXPrefsShutdown();
}

}  // namespace
