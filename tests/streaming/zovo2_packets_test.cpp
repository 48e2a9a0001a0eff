// The version 2 pieces that need no server: packets, header texts, addresses, the proxy choice.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "streaming/net/client_connection.h"
#include "streaming/net/http_transport.h"
#include "streaming/net/transport_module.h"
#include "streaming/zovo/zovo2_packets.h"
#include "platform/http/http_core.h"
#include "runtime/error_codes.h"
#include "runtime/preferences.h"
#include "tests/streaming/support/test_certificates.h"
#include "tests/support/prefs_roots.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/scratch_directory.h"

namespace {

namespace zovo2 = QRX::SDK::zovo2;
using Bytes = std::vector<uint8_t>;

// Appends the lowest nBytes bytes of nValue, least significant first, so Put(out, 0x0102, 2)
// appends 0x02 then 0x01; any higher bytes are dropped.
void Put(Bytes& out, uint64_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        out.push_back(static_cast<uint8_t>(nValue >> (8 * i)));
}

// Builds a 16-byte header (4-byte length, 8-byte client id, 4-byte type) followed by the body.
// nLengthDelta makes the recorded length differ from the real size, so a 6-byte body gives 22 and
// a delta of -1 records 21.
Bytes Packet(uint32_t nType, const Bytes& body, int64_t nLengthDelta = 0)
{
    Bytes packet;
    // The length counts the header as well as the body. Going through int64_t lets a negative
    // delta lower it.
    Put(packet, static_cast<uint64_t>(static_cast<int64_t>(16 + body.size()) + nLengthDelta), 4);
    // A fixed client id, which ParseOpenReply must report back unchanged in the success check
    // below.
    Put(packet, 0x1122334455667788ull, 8);
    Put(packet, nType, 4);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

TEST(Zovo2Packets, OpenPacketsKeepTheLengthOfTheUrlPassedIn)
{
    const struct {
        std::string url;
        size_t nLength;
        std::string written;
    } cases[] = {
        {"zovo://server.example:80/dataset.vav", 0, "zovo://server.example:80/dataset.vav"},
        {"zovo://h.example/a123456789012", 48, "zovo://h.example/a123456789012"},
        {"veriv://h.ex/a.vav", 36, "zovo://h.ex/a.vav"},
        {"VERIV://h.ex/a.vav", 36, "zovo://h.ex/a.vav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Bytes packet;
        ASSERT_EQ(zovo2::BuildOpenPacket(c.url, packet), 0);
        // Every case has the same packet size, URL size plus 18, whatever the scheme. The second
        // case is 30 + 18 = 48.
        ASSERT_EQ(packet.size(), c.url.size() + 18);
        if (c.nLength != 0) {
            EXPECT_EQ(packet.size(), c.nLength);
        }
        // Only the low two bytes of the little-endian length field are compared, which is enough
        // for these sizes.
        EXPECT_EQ(packet[0] | packet[1] << 8, static_cast<int>(packet.size()));
        // Offset 12 is the low byte of the type field, after 4 length bytes and 8 id bytes.
        EXPECT_EQ(packet[12], 0);
        // Offset 16 is the first body byte, which precedes the URL text.
        EXPECT_EQ(packet[16], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.data() + 17)), c.written);
        // Everything after the written text must be zero: the terminator plus the byte freed by
        // the shorter scheme.
        for (size_t i = 17 + c.written.size(); i < packet.size(); ++i)
            EXPECT_EQ(packet[i], 0) << i;
    }
    Bytes packet;
    // The "zovo:" form holds at most 259 characters.
    EXPECT_EQ(zovo2::BuildOpenPacket("veriv://h/" + std::string(251, 'a'), packet), 41);
    EXPECT_EQ(zovo2::BuildOpenPacket("veriv://h/" + std::string(250, 'a'), packet), 0);
}

// Open reply bodies start with a status byte and a 2-byte header length n. Type 8 adds a 2-byte
// count m of trailing bytes. Each count is checked against what is actually present.
TEST(Zovo2Packets, OpenRepliesAreCheckedAgainstTheBytesReceived)
{
    const Bytes header = {1, 2, 3, 4, 5};
    Bytes accepted = {0};
    // n = 5, matching the five header bytes that follow.
    Put(accepted, header.size(), 2);
    accepted.insert(accepted.end(), header.begin(), header.end());
    Bytes withOpacity = {0};
    Put(withOpacity, header.size(), 2);
    // m = 2, matching the two trailing 9s appended below.
    Put(withOpacity, 2, 2);
    withOpacity.insert(withOpacity.end(), header.begin(), header.end());
    withOpacity.insert(withOpacity.end(), {9, 9});
    // n = 6, while only five header bytes follow.
    Bytes nPastEnd = {0};
    Put(nPastEnd, 6, 2);
    nPastEnd.insert(nPastEnd.end(), header.begin(), header.end());
    Bytes mPastEnd = withOpacity;
    // Byte 3 is the low byte of m. Raising it to 3 leaves one trailing byte short.
    mPastEnd[3] = 3;
    const struct {
        const char* pszName;
        Bytes packet;
        bool bOpacity;
        int32_t nResult;
        size_t nHeader;
    } cases[] = {
        {"type 3", Packet(3, accepted), false, 0, 5},
        {"type 3 with n past the end", Packet(3, nPastEnd), false, 9, 0},
        {"total length above the bytes", Packet(3, accepted, 1), false, 9, 0},
        {"total length below the bytes", Packet(3, accepted, -1), false, 9, 0},
        {"shorter than a header", Bytes(15, 0), false, 9, 0},
        {"type 8 for the VAV flavour", Packet(8, withOpacity), true, 0, 5},
        {"type 8 elsewhere", Packet(8, withOpacity), false, 9, 0},
        {"type 8 with m past the end", Packet(8, mPastEnd), true, 9, 0},
        {"type 7", Packet(7, {5}), false, 0, 0},
        {"type 7 without its reason", Packet(7, {}), false, 9, 0},
        {"type 4", Packet(4, {0, 0}), false, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        zovo2::SOpenReply reply;
        // Any framing, length or flavour mismatch yields 9. A type-7 packet parses with 0 as long
        // as its one reason byte is present.
        ASSERT_EQ(zovo2::ParseOpenReply(c.packet.data(), c.packet.size(), c.bOpacity, reply), c.nResult);
        // Only on success are the header size and the client id from bytes 4 to 11 checked. Type 7
        // succeeds with an empty header.
        if (c.nResult == 0) {
            EXPECT_EQ(reply.header.size(), c.nHeader);
            EXPECT_EQ(reply.nClientId, 0x1122334455667788ull);
        }
    }
}

// Reasons 0, 1 and 5 have specific errors. Every other reason tested, up to 255, maps to
// QRX_ERROR_UNKNOWN.
TEST(Zovo2Packets, RefusalReasonsGiveTheirErrors)
{
    const struct {
        uint8_t nReason;
        QRXError eError;
    } cases[] = {{0, QRX_ERROR_SERVER},  {1, QRX_ERROR_FILE_OPEN_FAILED}, {2, QRX_ERROR_UNKNOWN},
                 {3, QRX_ERROR_UNKNOWN}, {4, QRX_ERROR_UNKNOWN},          {5, QRX_ERROR_ZOVO_VERSION_INCOMPATIBLE},
                 {6, QRX_ERROR_UNKNOWN}, {9, QRX_ERROR_UNKNOWN},          {255, QRX_ERROR_UNKNOWN}};
    for (const auto& c : cases)
        EXPECT_EQ(zovo2::RefusalError(c.nReason), c.eError) << int(c.nReason);
}

TEST(Zovo2Packets, BlockPacketsWhoseCountsOrLengthsRunPastTheEndAreDroppedWhole)
{
    // Body layout: a 2-byte count, then per entry a 4-byte id, a 4-byte length and the data. The
    // count is given apart from the entries so that it can overstate them. nLengthBias shifts
    // every recorded length.
    auto Blocks = [](uint16_t nCount, std::vector<std::pair<uint32_t, Bytes>> entries, int64_t nLengthBias = 0) {
        Bytes body;
        Put(body, nCount, 2);
        for (auto& [nId, data] : entries) {
            Put(body, nId, 4);
            // With a bias of 0xFFFFFFFF - 3, a 3-byte block records a length of 0xFFFFFFFF, the
            // largest 32-bit value.
            Put(body, static_cast<uint64_t>(static_cast<int64_t>(data.size()) + nLengthBias), 4);
            body.insert(body.end(), data.begin(), data.end());
        }
        return Packet(4, body);
    };
    const struct {
        const char* pszName;
        Bytes packet;
        size_t nBlocks;
        bool bOk;
    } cases[] = {
        {"two blocks", Blocks(2, {{7, {1, 2, 3}}, {9, {}}}), 2, true},
        {"k past the end", Blocks(3, {{7, {1, 2, 3}}, {9, {}}}), 0, false},
        {"L past the end", Blocks(1, {{7, {1, 2, 3}}}, 1), 0, false},
        {"L of 0xFFFFFFFF", Blocks(1, {{7, {1, 2, 3}}}, 0xFFFFFFFFll - 3), 0, false},
        {"no count", Packet(4, {}), 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<zovo2::SBlock> blocks;
        // A failing packet leaves blocks empty, even when earlier entries were well formed. The "k
        // past the end" case has two complete blocks yet yields 0.
        EXPECT_EQ(zovo2::ParseBlocks(c.packet.data(), c.packet.size(), blocks), c.bOk);
        EXPECT_EQ(blocks.size(), c.nBlocks);
    }
}

TEST(Zovo2Packets, RequestPacketsCarryCancelsThenRequests)
{
    Bytes buffer(zovo2::kSendBufferSize);
    const std::vector<uint32_t> requests(2040, 5);
    // With no cancels, 2040 ids fill exactly 8192 bytes: 32 fixed bytes plus 2040 × 4 = 8160.
    EXPECT_EQ(zovo2::WriteRequestPacket(buffer.data(), 1, 2, {}, requests), 8192u);
    // The fourth argument holds the cancelled ids and the fifth the requested ids. Each list is
    // preceded by its own 2-byte count.
    const uint32_t nLength = zovo2::WriteRequestPacket(buffer.data(), 0xAB, 3, {1}, {2, 3});
    EXPECT_EQ(nLength, 32u + 12u);
    // The expected layout is 28 bytes of header (length, id, type 2, the third argument as 8
    // bytes, 4 zero bytes), then 2 + 4 for one cancel, then 2 + 8 for two requests, totalling 44.
    const Bytes expected = [] {
        Bytes b;
        Put(b, 44, 4);
        Put(b, 0xAB, 8);
        Put(b, 2, 4);
        Put(b, 3, 8);
        Put(b, 0, 4);
        // One cancel: a count of 1, then the id 1.
        Put(b, 1, 2);
        Put(b, 1, 4);
        // Two requests: a count of 2, then the ids 2 and 3.
        Put(b, 2, 2);
        Put(b, 2, 4);
        Put(b, 3, 4);
        return b;
    }();
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + nLength), expected);
}

TEST(Zovo2Transport, TheEightHeaderTextsAreComposedByteForByte)
{
    SQRXcnetHeaderParts base;
    base.host = "h.example";
    base.userAgent = "agent";
    base.contentType = "image/gif";
    // The eight cases cover max-age on or off, Expires on or off, and a Host line versus
    // Content-length. The line order stays fixed, and there is no trailing CRLF.
    const struct {
        const char* pszName;
        std::string maxAge, expire;
        bool bHost;
        std::string expected;
    } cases[] = {
        {"plain host", "", "", true,
         "Cache-Control: no-cache, no-store\r\nPragma: no-cache\r\nHost: h.example\r\nUser-Agent: agent\r\nContent-Type: image/gif"},
        {"max-age", "max-age=5", "", true,
         "Cache-Control: no-cache, no-store, max-age=5\r\nPragma: no-cache\r\nHost: h.example\r\nUser-Agent: agent\r\nContent-Type: "
         "image/gif"},
        {"expire", "", "Expires: 0", true,
         "Cache-Control: no-cache, no-store\r\nPragma: no-cache\r\nExpires: 0\r\nHost: h.example\r\nUser-Agent: agent\r\nContent-Type: "
         "image/gif"},
        {"both", "max-age=5", "Expires: 0", true,
         "Cache-Control: no-cache, no-store, max-age=5\r\nPragma: no-cache\r\nExpires: 0\r\nHost: h.example\r\nUser-Agent: "
         "agent\r\nContent-Type: image/gif"},
        {"length", "", "", false,
         "Cache-Control: no-cache, no-store\r\nPragma: no-cache\r\nContent-length: 12\r\nUser-Agent: agent\r\nContent-Type: image/gif"},
        {"length, max-age", "max-age=5", "", false,
         "Cache-Control: no-cache, no-store, max-age=5\r\nPragma: no-cache\r\nContent-length: 12\r\nUser-Agent: agent\r\nContent-Type: "
         "image/gif"},
        {"length, expire", "", "Expires: 0", false,
         "Cache-Control: no-cache, no-store\r\nPragma: no-cache\r\nExpires: 0\r\nContent-length: 12\r\nUser-Agent: "
         "agent\r\nContent-Type: image/gif"},
        {"length, both", "max-age=5", "Expires: 0", false,
         "Cache-Control: no-cache, no-store, max-age=5\r\nPragma: no-cache\r\nExpires: 0\r\nContent-length: 12\r\nUser-Agent: "
         "agent\r\nContent-Type: image/gif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        SQRXcnetHeaderParts parts = base;
        parts.maxAge = c.maxAge;
        parts.expire = c.expire;
        parts.bHostLine = c.bHost;
        // A body length of 12 appears only as "Content-length: 12" when the Host line is turned
        // off.
        parts.nBodyLength = 12;
        EXPECT_EQ(QRXcnetComposeHeaders(parts), c.expected);
    }
    SQRXcnetHeaderParts withCredentials = base;
    // With credentials, extraPart is inserted verbatim after User-Agent, including its leading
    // CRLF. "Authorization: Basic" then follows Content-Type and ends the text with a CRLF.
    withCredentials.basic = "dTpw";
    withCredentials.extraPart = "\r\nCookie: a=b";
    EXPECT_EQ(QRXcnetComposeHeaders(withCredentials),
              "Cache-Control: no-cache, no-store\r\nPragma: no-cache\r\nHost: h.example\r\nUser-Agent: agent\r\nCookie: "
              "a=b\r\nContent-Type: image/gif\r\nAuthorization: Basic dTpw\r\n");
    SQRXcnetHeaderParts tooLong = base;
    // A 2048-character agent makes the composition return an empty string rather than a shortened
    // header.
    tooLong.userAgent.assign(2048, 'a');
    EXPECT_EQ(QRXcnetComposeHeaders(tooLong), "");
    // The largest 64-bit id is printed in full, all 20 digits, between '?' and the ",5,1" suffix
    // given for true.
    EXPECT_EQ(QRXcnetRequestAddress("/zovo/zovo.dll", 18446744073709551615ull, true), "/zovo/zovo.dll?18446744073709551615,5,1");
}

TEST(Zovo2Connection, HostAndPortOfTheUrl)
{
    // A 300-character host shows that hosts are cut to their first 258 characters.
    const std::u16string longHost(300, u'h');
    const struct {
        std::u16string url;
        bool bSecure;
        std::u16string host;
        uint32_t nPort;
    } cases[] = {
        {u"zovo://h.example/a.vav", false, u"h.example", 80},
        {u"veriv://h.example/a.vav", true, u"h.example", 443},
        {u"zovo://h.example:8080/a.vav", false, u"h.example", 8080},
        {u"zovo://h.example:0/a.vav", false, u"h.example", 80},
        {u"veriv://[::1]:9443/a.vav", true, u"[::1]", 9443},
        {u"zovo://[fe80::1]/a.vav", false, u"[fe80::1]", 80},
        {u"zovo://" + longHost + u"/a.vav", false, longHost.substr(0, 258), 80},
        {u"zovo://h:99999999999/a", false, u"h", 80},
    };
    // Defaults are 80, or 443 when bSecure is set. A port of 0, or one too large for 32 bits,
    // falls back to the default. Bracketed IPv6 hosts keep their brackets.
    for (const auto& c : cases) {
        std::u16string host;
        uint32_t nPort = 0;
        QRXcnetParseHostPort(c.url, c.bSecure, host, nPort);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(nPort, c.nPort);
    }
    // The scheme test ignores case, accepts both "zovo" and "veriv", and returns false for a null
    // pointer.
    EXPECT_TRUE(QRXcnetIsZovoUrl("ZOVO://h/a"));
    EXPECT_TRUE(QRXcnetIsZovoUrlW(u"veriv://h/a"));
    EXPECT_FALSE(QRXcnetIsZovoUrl("http://h/a"));
    EXPECT_FALSE(QRXcnetIsZovoUrl(nullptr));
}

TEST(Zovo2Module, ProxyChoice)
{
    // The proxy setting is global, so it is cleared first to keep earlier tests from affecting
    // these cases.
    QRXcnetClearProxy();
    const struct {
        const char* pszName;
        std::u16string host;
        int32_t nPort;
        std::u16string bypass;
        uint32_t nAccess;
        std::string log, core, bypassOut;
    } cases[] = {
        {"port 0 gives 80", u"proxy.example", 0, u"", 3, "http=http://proxy.example:80", "http://proxy.example:80", ""},
        {"a port", u"proxy.example", 3128, u"a,b,c", 3, "http=http://proxy.example:3128", "http://proxy.example:3128", "a b c"},
        {"an empty host goes direct", u"", 3128, u"a", 1, "", "", "a"},
    };
    // Each case overwrites the stored proxy. Port 0 becomes 80, commas in the bypass list become
    // spaces, and an empty host gives access type 1 with no proxy text but still keeps the bypass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        QRXcnetSetProxy(c.host.c_str(), c.nPort, c.bypass.c_str());
        // Null proxy and bypass arguments make the choice fall back to the stored setting.
        const SQRXcnetProxyChoice choice = QRXcnetChooseProxy(3, nullptr, nullptr);
        EXPECT_EQ(choice.nAccessType, c.nAccess);
        EXPECT_EQ(choice.logText, c.log);
        EXPECT_EQ(choice.coreProxy, c.core);
        EXPECT_EQ(choice.bypass, c.bypassOut);
    }
    // A caller-given proxy and bypass are passed through unchanged.
    const SQRXcnetProxyChoice callers = QRXcnetChooseProxy(3, "http://given:1", "x y");
    EXPECT_EQ(callers.coreProxy, "http://given:1");
    EXPECT_EQ(callers.bypass, "x y");
    // Clears the setting so that later tests start without a proxy.
    QRXcnetClearProxy();
    int32_t nMajor = 0, nMinor = 0, nBuild = 0;
    // With every pointer given, the call reports a failure code. A null first pointer gives a
    // different code, so the argument check comes first.
    EXPECT_EQ(QRXcnetGetBrowserVersion(&nMajor, &nMinor, &nBuild), static_cast<int32_t>(0x80004005u));
    EXPECT_EQ(QRXcnetGetBrowserVersion(nullptr, &nMinor, &nBuild), static_cast<int32_t>(0x80070057u));
}

TEST(Zovo2Module, TheLastReferenceReleasedTwiceCleansUpOnce)
{
    (void)QRXcnetInit();
    // The cleanup count is recorded before any release so that exactly one new cleanup can be
    // measured.
    const uint32_t nBefore = QRXcnetCleanupCountForTest();
    // AddModuleRef returns the new count, which must agree with the internal counter.
    const int32_t nRefs = QRXcnetAddModuleRef();
    ASSERT_EQ(nRefs, QRXcnetModuleRefCountForTest());
    // Releases down to a single remaining reference.
    for (int32_t i = 1; i < nRefs; ++i)
        (void)QRXcnetReleaseModuleRef();
    // The last release returns 0. The extra release after it also returns 0 but must not run
    // cleanup a second time.
    EXPECT_EQ(QRXcnetReleaseModuleRef(), 0);
    EXPECT_EQ(QRXcnetReleaseModuleRef(), 0);
    EXPECT_EQ(QRXcnetCleanupCountForTest(), nBefore + 1);
    // After cleanup, the root session handle reads 0.
    EXPECT_EQ(QRXcnetRootSession(), 0u);
}

TEST(Zovo2Module, TheTransportFlagIsReadAtStart)
{
    QRX::test::CScopedPrefsRoots prefs;
    QRXPrefsInit();
    const struct {
        std::optional<bool> stored;  // "QRXcnet Use Winhttp"
        bool bWinHttp;
    } cases[] = {{std::nullopt, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        if (c.stored) {
            // The flag is stored before QRXcnetInit, because Init is where it is read.
            ASSERT_EQ(QRXPrefsUserSetBooleanW(u"QRXcnet Use Winhttp", *c.stored), QRX_ERROR_NONE);
        }
        ASSERT_EQ(QRXcnetInit(), 0);
        EXPECT_EQ(QRXcnetUseWinHttp(), c.bWinHttp) << (c.stored ? int(*c.stored) : -1);
    }
    // Resets the transport choice so the true value does not carry into other tests.
    QRXcnetSetUseWinHttp(false);
    QRXPrefsShutdown();
}

// A host that needed polling is polled from the start by later connections, except in a server
// process (no user store), which never consults the list.
TEST(Zovo2Module, ThePollingListOutsideAServerProcessOnly)
{
    QRX::test::CScopedPrefsRoots prefs;
    QRX::test::CScratchDirectory scratch;
    // A plain file named "not-a-directory" is later given as the user preferences directory. Its
    // store cannot be read, which is what makes the process count as a server process here.
    scratch.Write("not-a-directory", "");
    QRXcnetConnection polled;
    polled.host = u"polled.example";
    polled.bPolling = true;
    // Records polled.example as a host that needed polling, for later connections to consult.
    QRXcnetRememberPollingServer(&polled);
    const struct {
        const char16_t* pszHost;
        bool bServerProcess;
        bool bPolls;
    } cases[] = {
        {u"polled.example", false, true},
        {u"other.example", false, false},
        {u"polled.example", true, false},
    };
    for (const auto& c : cases) {
        // The variable is set only in the server case and is restored when the optional is
        // destroyed at the end of each iteration.
        std::optional<QRX::test::CScopedVariable> unreadableStore;
        if (c.bServerProcess)
            unreadableStore.emplace("QRX_PREFS_USER_DIR", (scratch / "not-a-directory").c_str());
        ASSERT_EQ(QRXcnetIsServerProcess(), c.bServerProcess);
        QRXcnetConnection later;
        later.host = c.pszHost;
        // Sets bPolling only for a remembered host, and never does so in a server process.
        QRXcnetCheckPollingServer(&later);
        EXPECT_EQ(later.bPolling.load(), c.bPolls) << int(c.bServerProcess);
    }
}

// One client certificate is taken without asking; of more, the chooser is offered 20 at most.
TEST(Zovo2Module, ClientCertificatesOfTheUsersDirectory)
{
    QRX::test::CScratchDirectory scratch;
    // Points the certificate lookup at the scratch directory, so only the files issued below are
    // found.
    QRX::test::CScopedVariable certificates("QRX_CERT_DIR", scratch.Path().c_str());
    QRX::test::CTestAuthority authority;
    ASSERT_TRUE(authority.IsValid());
    size_t nOffered = 0;
    // The chooser hook records how many names were offered and answers 0. The expected pick in
    // both cases is user100.
    QRX::platform::http::SetClientCertificateHooks(
        [&](const std::vector<std::string>& names) {
            nOffered = names.size();
            return 0;
        },
        nullptr);
    const struct {
        int nFiles;
        size_t nOffered;  // 0: the chooser is not asked
    } cases[] = {{1, 0}, {25, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nFiles);
        for (int i = 0; i < c.nFiles; ++i) {
            QRX::test::SCertificateSpec client;
            client.commonName = "user" + std::to_string(100 + i);
            const std::string path = scratch / (client.commonName + ".pem");
            // Exists skips files that are already issued, so user100 is not written twice.
            ASSERT_TRUE(QRX::test::Exists(path) || authority.IssueCombined(client, path, false));
        }
        nOffered = 0;
        EXPECT_EQ(QRXcnetChooseClientCertificate(), "user100");
        EXPECT_EQ(nOffered, c.nOffered);
    }
    // Removes the hook so that later tests do not call this lambda.
    QRX::platform::http::SetClientCertificateHooks(nullptr, nullptr);
}

// The provisional identifier: the host's address above a counter that tells calls apart, or, on a host
// without an address of its own, nothing at all.
TEST(Zovo2Transport, ProvisionalClientIdentifiers)
{
    QRXcnetConnection first, second;
    // Both connections start from 7, so an unchanged value shows that no identifier was made.
    first.nConnectionId = second.nConnectionId = 7;
    const bool bMade = QRXcnetMakeClientId(&first);
    // Both calls on the same host must agree on whether an identifier can be made.
    EXPECT_EQ(QRXcnetMakeClientId(&second), bMade);
    if (!bMade) {
        EXPECT_EQ(first.nConnectionId.load(), 7u);
        return;
    }
    // The upper 32 bits hold the host's address, the same for both calls and never zero. The lower
    // bits differ because of the counter.
    EXPECT_EQ(first.nConnectionId.load() >> 32, second.nConnectionId.load() >> 32);
    EXPECT_NE(first.nConnectionId.load() >> 32, 0u);
    EXPECT_NE(first.nConnectionId.load(), second.nConnectionId.load());
}

}  // namespace
