/*
 * Tests the version 3 client against a loopback HTTP server whose handler scripts each answer:
 * open requests (target with "cmd=0") get an encoded open response, and block requests get one
 * packet per id of their comma-separated "bl" list. A test builds a client with MakeClient, opens
 * it through m_Cache, which carries the dataset address and any cached open response in and the
 * client's cache verdicts out, then queues ids with AddRequests, flushes, and waits on the
 * recording app until every id has been answered as received or failed. Block contents depend on
 * the id, so a block delivered under the wrong id fails the comparison. Some tests also use the
 * download scheduler and connection swarm, which are static and shared by every client.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/global_info.h"
#include "runtime/preferences.h"
#include "runtime/system_utilities.h"
#include "streaming/net/http_request.h"
#include "streaming/streaming_timing.h"
#include "streaming/zovo/zovo3_swarm.h"
#include "tests/streaming/support/loopback_server.h"
#include "tests/streaming/support/zovo3_packet_writer.h"
#include "tests/streaming/zovo3_client_test_support.h"
#include "tests/support/prefs_roots.h"

namespace {

// A worker that wakes on its own may take the queued ids before the flush, which then finds nothing
// left to send and answers false; the answers that follow are what the tests check.
void Flush(QRX::SDK::CZOVO3Client& client)
{
    (void)client.FlushRequests();
}


using QRX::test::CRecordingApp;
using QRX::CError;
using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
using QRX::test::CLoopbackServer;
using QRX::test::SReply;
using QRX::test::SSeenRequest;
namespace zovo3 = QRX::test::zovo3;
using Bytes = zovo3::Bytes;
using namespace std::chrono_literals;

// Turns the client's wide text into UTF-8 so it can be compared with plain string literals and
// streamed into failure messages.
std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// Copies the bytes one for one into a string, the form the loopback reply takes its body in.
std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The block the test server serves for an id: its bytes depend on the id, so a block delivered under
// the wrong id shows.
Bytes TrueBlock(uint32_t nId)
{
    // The length runs from 16 to 52 because nId % 37 is at most 36; byte i is the low 8 bits of
    // nId * 31 + i * 7. For id 10 that is 26 bytes, the first being 310 mod 256 = 54.
    Bytes data(16 + nId % 37);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(nId * 31 + i * 7);
    return data;
}

// The value of a query field of a request target.
std::string Field(const std::string& target, const std::string& name)
{
    // The "&name=" form is tried first, then "?name="; adding 1 to the index turns npos into 0, so
    // nAt is 0 exactly when neither form occurs, and otherwise it points at the first letter of
    // the name.
    const size_t nAt = target.find("&" + name + "=") != std::string::npos ? target.find("&" + name + "=") + 1
                                                                           : target.find("?" + name + "=") + 1;
    if (nAt == 0)
        return {};
    // The value starts past the name and its '=' and runs to the next '&'; when there is none,
    // find gives npos and substr stops at the end. For "...&cid=77&layer=..." and "cid" this gives
    // "77".
    const size_t nStart = nAt + name.size() + 1;
    return target.substr(nStart, target.find('&', nStart) - nStart);
}

std::vector<uint32_t> BlockList(const std::string& target)
{
    std::vector<uint32_t> ids;
    const std::string list = Field(target, "bl");
    // Pieces are cut at each comma, or at the end for the last one; an absent or empty list gives
    // no ids, and repeated ids are kept, so "5,5,6" yields 5, 5, 6.
    for (size_t nAt = 0; nAt < list.size();) {
        const size_t nComma = std::min(list.find(',', nAt), list.size());
        ids.push_back(static_cast<uint32_t>(std::stoul(list.substr(nAt, nComma - nAt))));
        nAt = nComma + 1;
    }
    return ids;
}

bool IsOpenRequest(const SSeenRequest& request)
{
    // Block requests carry "cmd=1", so only opens match.
    return request.target.find("cmd=0") != std::string::npos;
}

const zovo3::SOpenResponse& Dataset()
{
    // Built once on first use and shared by every test; GetHeader and GetClientId results are
    // checked against these values, and tests that need another session id or header copy it and
    // change the copy.
    static const zovo3::SOpenResponse open = [] {
        zovo3::SOpenResponse response;
        response.nClientId = 77;
        response.header = {'V', 'A', 'V', 1, 2, 3};
        response.statistics = u"<stats/>";
        response.metadata = u"<meta/>";
        return response;
    }();
    return open;
}

// Each test starts the shared machinery afresh with private preferences, and ends it.
class ZOVO3Client : public QRX::test::CClientTestBase {
protected:

    // Assigning to m_pClient destroys any client made before, so a returned reference is good only
    // until the next MakeClient or m_pClient.reset().
    CZOVO3Client& MakeClient()
    {
        m_pClient = std::make_unique<CZOVO3Client>(&m_App, new QRX::NET::CHttpRequestFactory());
        return *m_pClient;
    }
    // Only the address is set here, so whatever a test put into m_Cache beforehand (cached
    // response, date) goes into the open, and the client's verdicts (bReplaced, bUnchanged, the
    // kept response and date) are read back from m_Cache afterwards.
    CError Open(CZOVO3Client& client, const std::string& url)
    {
        m_Cache.datasetUrl = CWideText(url.c_str());
        return client.Open(m_Cache);
    }
    void ExpectOneAnswerEach(const std::vector<uint32_t>& ids)
    {
        // Every answer must be the id's TrueBlock, so a wrong or truncated block counts as a
        // failure.
        CClientTestBase::ExpectOneAnswerEach(ids, [](uint32_t nId, Bytes& bytes) {
            bytes = TrueBlock(nId);
            return true;
        });
    }
};

// The honest server's answer to a block request: every listed id once, in order.
SReply HonestBlocks(const SSeenRequest& request)
{
    // Every listed id gets a packet, a repeated id once per occurrence, so a list "5,5,6" gets two
    // packets for 5.
    Bytes body;
    for (uint32_t nId : BlockList(request.target))
        zovo3::PutBytes(body, zovo3::BlockPacket(nId, TrueBlock(nId)));
    return SReply::Make(200, Text(body));
}

SReply HonestServer(const SSeenRequest& request)
{
    // The Last-Modified header gives the client a date to store in the cache, which the first test
    // reads back.
    if (IsOpenRequest(request))
        return SReply::Make(200, Text(zovo3::OpenResponse(Dataset())), "Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\n");
    return HonestBlocks(request);
}

std::vector<uint32_t> Ids(uint32_t nFirst, uint32_t nCount)
{
    // Consecutive ids, e.g. Ids(100, 40) is 100 to 139.
    std::vector<uint32_t> ids(nCount);
    for (uint32_t i = 0; i < nCount; ++i)
        ids[i] = nFirst + i;
    return ids;
}

TEST_F(ZOVO3Client, OpensThroughTheFirstDirectoryThatHasTheModule)
{
    CLoopbackServer server([](const SSeenRequest& request) {
        // The first directory answers 404 for everything, so the open has to try the second.
        if (request.target.rfind("/kesto-tsry/", 0) == 0)
            return SReply::Make(404, "");
        return HonestServer(request);
    });
    CZOVO3Client& client = MakeClient();
    // A lone client gets 18 blocks per request; with more clients the scheduler gives each fewer,
    // as the scheduler test shows.
    EXPECT_EQ(client.GetBlocksPerRequest(), 18u);
    const CError error = Open(client, server.Url("zovo", "/data/a.vav|x"));
    ASSERT_FALSE(error.Failed()) << Utf8(error.GetFullMessage());
    EXPECT_TRUE(client.IsOpen());
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(client.IsSecure());
    EXPECT_FALSE(client.IsPlainLayer());
    EXPECT_EQ(client.GetClientId(), 77u);
    EXPECT_EQ(client.GetHeader(), Dataset().header);
    EXPECT_EQ(client.GetDatasetKind(), 1u);
    EXPECT_EQ(Utf8(client.GetStatisticsText()), "<stats/>");
    EXPECT_EQ(Utf8(client.GetMetaDataText()), "<meta/>");
    EXPECT_EQ(client.GetRpcData(), nullptr);  // the RPC length is 0, not 736
    // The "zovo" scheme of the dataset address becomes "http" in the module address, with the
    // directory that answered.
    EXPECT_EQ(Utf8(client.GetModuleUrl()), server.Url("http", "/zovo/zovo3.dll"));
    // The cache started empty, so the received open response replaces it.
    EXPECT_TRUE(m_Cache.bReplaced);
    EXPECT_EQ(Utf8(m_Cache.lastModified), "Mon, 07 Dec 2026 10:00:00 GMT");

    // 40 ids with 18 blocks per request: 18, 18 and 4, each from the front of the list.
    const std::vector<uint32_t> ids = Ids(100, 40);
    // Forty ids at 18 per request make three block requests, which together with the two opens
    // give the five requests checked below.
    EXPECT_TRUE(client.AddRequests(ids));
    Flush(client);
    ExpectOneAnswerEach(ids);
    EXPECT_TRUE(m_App.Failed().empty());
    // Everything was sent already, so a second flush finds nothing queued.
    EXPECT_FALSE(client.FlushRequests());
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].target, "/kesto-tsry/zovo3.dll?cmd=0&v=1&layer=/data/a.vav|x");
    EXPECT_EQ(seen[1].target, "/zovo/zovo3.dll?cmd=0&v=1&layer=/data/a.vav|x");
    std::vector<uint32_t> requested;
    std::multiset<size_t> batchSizes;
    // Entries 0 and 1 are the two open attempts; the rest are block requests, each under the
    // client id from the open response.
    for (size_t i = 2; i < seen.size(); ++i) {
        EXPECT_EQ(Field(seen[i].target, "cid"), "77");
        EXPECT_EQ(seen[i].target.rfind("/zovo/zovo3.dll?cmd=1&v=1&cid=77&layer=/data/a.vav|x&bl=", 0), 0u) << seen[i].target;
        const auto list = BlockList(seen[i].target);
        batchSizes.insert(list.size());
        requested.insert(requested.end(), list.begin(), list.end());
    }
    // Workers may send the three requests in any order, so sizes are compared as a multiset and
    // ids after sorting.
    EXPECT_EQ(batchSizes, (std::multiset<size_t>{4, 18, 18}));
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested, ids);
}

TEST_F(ZOVO3Client, OpenFailuresAndTheCachedFallback)
{
    const Bytes cachedOpen = zovo3::OpenResponse(Dataset());
    struct SCase {
        const char* pName;
        int nStatus;  // of every open request; 0: no server listening
        Bytes body;
        Bytes cached;
        const char* pLastModified;
        QRXError eExpected;
        const char* pMessagePart;
        bool bOpen, bConnected, bUnchanged;
    };
    const SCase cases[] = {
        {"not modified, cache valid", 304, {}, cachedOpen, "then", QRX_ERROR_NONE, "", true, true, true},
        {"server down, cache used", 0, {}, cachedOpen, "then", QRX_ERROR_NONE, "", true, false, true},
        {"module missing, cache used", 404, {}, cachedOpen, "", QRX_ERROR_NONE, "", true, false, true},
        {"module missing, no cache", 404, {}, {}, "", QRX_ERROR_HTTP_NOT_FOUND, "zovo3 library not found", false, false, false},
        {"module missing, cache garbage", 404, {}, {'j', 'u', 'n', 'k'}, "", QRX_ERROR_HTTP_NOT_FOUND, "zovo3 library", false, false, false},
        {"error packet", 200, zovo3::ErrorPacket(1, 0), {}, "", QRX_ERROR_FILE_OPEN_ERROR, "Received ZOVO error response: Unable to open file", false, false, false},
        {"error packet, unknown code", 200, zovo3::ErrorPacket(9, 0), {}, "", QRX_ERROR_FILE_OPEN_ERROR, "Unknown error code 9", false, false, false},
        {"neither packet", 200, {'x', 'y', 'z'}, {}, "", QRX_ERROR_FILE_OPEN_ERROR, "Unable to parse both error and respnse itself", false, false, false},
        {"empty body", 200, {}, {}, "", QRX_ERROR_FILE_OPEN_ERROR, "Received response is empty", false, false, false},
        {"forbidden", 403, {}, {}, "", QRX_ERROR_FILE_OPEN_ERROR, "403", false, false, false},
        {"not modified, never asked", 304, {}, cachedOpen, "", QRX_ERROR_NONE, "", true, false, true},
        {"not modified without a cache", 304, {}, {}, "then", QRX_ERROR_FILE_OPEN_ERROR, "HTTP status 304", false, false, false},
    };
    // Each case gets its own server, or none, so the status of one case cannot reach another.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.pName);
        std::unique_ptr<CLoopbackServer> pServer;
        std::string url = "zovo://127.0.0.1:9/a.vav";  // nothing listens on the discard port
        if (c.nStatus != 0) {
            pServer = std::make_unique<CLoopbackServer>([&c](const SSeenRequest&) {
                return SReply::Make(c.nStatus, Text(c.body));
            });
            url = pServer->Url("zovo", "/a.vav");
        }
        // A fresh cache record per case, so verdicts and the kept response of the previous case do
        // not leak into this one.
        m_Cache = CZOVO3Client::COpenCache();
        m_Cache.cachedResponse = c.cached;
        m_Cache.lastModified = CWideText(c.pLastModified);
        CZOVO3Client& client = MakeClient();
        const CError error = Open(client, url);
        EXPECT_EQ(error.GetCode(), c.eExpected) << Utf8(error.GetFullMessage());
        // An empty expected part is found at position 0 of any message, so the cases that succeed
        // pass this check whatever the message.
        EXPECT_NE(Utf8(error.GetMessage()).find(c.pMessagePart), std::string::npos) << Utf8(error.GetMessage());
        EXPECT_EQ(client.IsOpen(), c.bOpen);
        EXPECT_EQ(client.IsConnected(), c.bConnected);
        EXPECT_EQ(m_Cache.bUnchanged, c.bUnchanged);
        if (c.bOpen) {
            EXPECT_EQ(client.GetHeader(), Dataset().header);
        }
        // A 304 with a cached response is where the stored date matters: the first request must
        // carry it as If-Modified-Since.
        if (pServer && c.nStatus == 304 && !c.cached.empty()) {
            EXPECT_EQ(pServer->Seen().at(0).Header("If-Modified-Since"), c.pLastModified);
        }
        // The client is destroyed here, before pServer goes out of scope at the end of the
        // iteration, so it never outlives the server it talks to.
        m_pClient.reset();
    }
}

// A server that sends no Last-Modified: only the bytes of the open response tell whether the dataset
// changed, and a changed response replaces the kept one.
TEST_F(ZOVO3Client, AnOpenWithoutADateKeepsTheCurrentResponse)
{
    const Bytes current = zovo3::OpenResponse(Dataset());
    zovo3::SOpenResponse older = Dataset();
    // One extra header byte makes the older open response differ from the current one byte for
    // byte.
    older.header.push_back(9);
    const Bytes old = zovo3::OpenResponse(older);
    const struct {
        const char* pName;
        Bytes cached;
        bool bUnchanged, bReplaced;
    } cases[] = {
        {"no cached response", {}, false, true},
        {"the same response", current, true, false},
        {"another response", old, false, true},
    };
    CLoopbackServer server([&current](const SSeenRequest& request) {
        return IsOpenRequest(request) ? SReply::Make(200, Text(current)) : HonestBlocks(request);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        m_Cache = CZOVO3Client::COpenCache();
        m_Cache.cachedResponse = c.cached;
        // A date is stored although the server sends none; a replaced response must clear it, as
        // checked below.
        m_Cache.lastModified = CWideText(u"Mon, 07 Dec 2026 10:00:00 GMT");
        CZOVO3Client& client = MakeClient();
        ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
        EXPECT_EQ(m_Cache.bUnchanged, c.bUnchanged);
        EXPECT_EQ(m_Cache.bReplaced, c.bReplaced);
        // In every case the kept response ends as the server's current one.
        EXPECT_EQ(m_Cache.cachedResponse, current);
        if (c.bReplaced) {
            EXPECT_EQ(Utf8(m_Cache.lastModified), "");
        }
        EXPECT_EQ(client.GetHeader(), Dataset().header);
        m_pClient.reset();
    }
}

// The stream reads the dataset kind on request threads while the client may be opening again.
TEST_F(ZOVO3Client, TheDatasetKindCanBeReadWhileTheClientOpens)
{
    CLoopbackServer server(HonestServer);
    CZOVO3Client& client = MakeClient();
    std::atomic<bool> bDone{false};
    // Polls the kind for the whole time the main thread reopens, so reads overlap each of the
    // three opens; only 1 or 3 are accepted while an open runs.
    std::thread reader([&] {
        while (!bDone.load()) {
            const uint32_t nKind = client.GetDatasetKind();
            EXPECT_TRUE(nKind == 1u || nKind == 3u) << nKind;
        }
    });
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    // The reader is stopped and joined before the final check, so its expectations finish inside
    // the test.
    bDone.store(true);
    reader.join();
    EXPECT_EQ(client.GetDatasetKind(), 1u);
}

TEST_F(ZOVO3Client, OpenRefusesAddressesItCannotUse)
{
    CZOVO3Client& client = MakeClient();
    // An address with a host and no path is refused before any request is made.
    const CError error = Open(client, "zovo://host");
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_OPEN_ERROR);
    EXPECT_EQ(Utf8(error.GetMessage()), "Unable to parse url");

    EXPECT_FALSE(client.IsOpen());
}

TEST_F(ZOVO3Client, BlockResponsesReportEveryIdOnce)
{
    // Answers by the first id of the list: the server's mistakes and refusals, each in one response.
    CLoopbackServer server([](const SSeenRequest& request) {
        if (IsOpenRequest(request))
            return HonestServer(request);
        const auto ids = BlockList(request.target);
        Bytes body;
        // Every batch below fits one request of at most 18 ids, so the first id of the list names
        // the batch.
        switch (ids.front()) {
        case 10:  // one invalid, one left out, one sent twice, one never asked for
            zovo3::PutBytes(body, zovo3::BlockPacket(10, TrueBlock(10)));
            zovo3::PutBytes(body, zovo3::ErrorPacket(2, 11));
            zovo3::PutBytes(body, zovo3::BlockPacket(13, TrueBlock(13)));
            zovo3::PutBytes(body, zovo3::BlockPacket(13, Bytes{1, 2, 3}));
            zovo3::PutBytes(body, zovo3::BlockPacket(99, TrueBlock(99)));
            break;
        case 20:  // a packet that cannot be one: the rest is abandoned
            zovo3::PutBytes(body, zovo3::BlockPacket(20, TrueBlock(20)));
            body.insert(body.end(), {'G', 'A', 'R', 'B', 'A', 'G', 'E', '!', '!', '!', '!', '!'});
            zovo3::PutBytes(body, zovo3::BlockPacket(21, TrueBlock(21)));
            break;
        case 30:  // a length far beyond the body
        {
            // A packet head, id 30 and a length of 0xFFFFFFFF, followed by only 64 bytes, so the
            // stated data never arrive.
            zovo3::PutHeader(body, 3);
            zovo3::Put<uint32_t>(body, 30);
            zovo3::Put<uint32_t>(body, 0xFFFFFFFFu);
            body.insert(body.end(), 64, 0xAB);
            break;
        }
        case 40:  // a cut-off packet at the end
        {
            Bytes whole = zovo3::BlockPacket(40, TrueBlock(40));
            // The last three bytes are dropped, leaving the only packet incomplete when the body
            // ends.
            body.assign(whole.begin(), whole.end() - 3);
            break;
        }
        default:
            // Ids 50 and 51 meet a 500, which the check on tries at the end counts.
            return SReply::Make(500, "");
        }
        return SReply::Make(200, Text(body));
    });
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    const std::vector<std::vector<uint32_t>> batches = {{10, 11, 12, 13}, {20, 21}, {30}, {40}, {50, 51}};
    std::vector<uint32_t> all;
    // Each batch is flushed and fully answered before the next is queued, so no request mixes two
    // batches.
    for (const auto& batch : batches) {
        EXPECT_TRUE(client.AddRequests(batch));
        Flush(client);
        ASSERT_TRUE(m_App.WaitForAnswers(batch));
        all.insert(all.end(), batch.begin(), batch.end());
    }
    ExpectOneAnswerEach(all);
    const auto received = m_App.Received();
    std::vector<uint32_t> receivedIds;
    for (const auto& entry : received)
        receivedIds.push_back(entry.first);
    // Only the honest, complete, asked-for packets count as received: 10, the first copy of 13,
    // and 20 before the garbage; every other id ended as failed.
    EXPECT_EQ(receivedIds, (std::vector<uint32_t>{10, 13, 20}));
    // A 500 gets one more try on a fresh connection before the ids fail.
    size_t nTries = 0;
    for (const SSeenRequest& request : server.Seen())
        nTries += !IsOpenRequest(request) && BlockList(request.target).front() == 50;
    EXPECT_EQ(nTries, 2u);
}

TEST_F(ZOVO3Client, AnIdQueuedTwiceIsAskedTwiceAndDeliveredOnce)
{
    CLoopbackServer server(HonestServer);
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    // The repeated id goes out twice in the list, as "5,5,6" shows, and the honest server answers
    // it twice, yet the app must see it answered once.
    EXPECT_TRUE(client.AddRequests(std::vector<uint32_t>{5, 5, 6}));
    Flush(client);
    ExpectOneAnswerEach({5, 6});
    const auto seen = server.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(Field(seen[1].target, "bl"), "5,5,6");
}

TEST_F(ZOVO3Client, SplitPacketsAreDeliveredOnce)
{
    // The response arrives in pieces cut inside packets, with pauses between them.
    Bytes body;
    // Six whole packets, cut into pieces by pauses that fall inside packets.
    for (uint32_t nId : Ids(1, 6))
        zovo3::PutBytes(body, zovo3::BlockPacket(nId, TrueBlock(nId)));
    CLoopbackServer server([&](const SSeenRequest& request) {
        if (IsOpenRequest(request))
            return HonestServer(request);
        SReply reply = SReply::Make(200, Text(body));
        // The reply bytes hold the HTTP head before the body, so the head's length is added to
        // turn body offsets 1, 9, 17, 40 and the last byte into reply offsets.
        const size_t nBodyStart = reply.bytes.size() - body.size();
        for (size_t nCut : {size_t(1), size_t(9), size_t(17), size_t(40), body.size() - 1})
            reply.pauses.push_back(nBodyStart + nCut);
        reply.nPauseMs = 30;
        return reply;
    });
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    const std::vector<uint32_t> ids = Ids(1, 6);
    EXPECT_TRUE(client.AddRequests(ids));
    Flush(client);
    ExpectOneAnswerEach(ids);
    EXPECT_TRUE(m_App.Failed().empty());
}

TEST_F(ZOVO3Client, ReconnectsAfterTheServerDropsItsSessions)
{
    QRX::SDK::SStreamingTiming timing;
    // With no spacing the client may reconnect on the very next queueing instead of waiting.
    timing.nReconnectSpacingMs = 0;
    QRX::SDK::CScopedStreamingTiming shortWaits(timing);
    std::atomic<uint64_t> nSession{100};
    std::atomic<bool> bChangedHeader{false};
    CLoopbackServer server([&](const SSeenRequest& request) {
        if (IsOpenRequest(request)) {
            zovo3::SOpenResponse open = Dataset();
            // Each open starts a new session: the first is 101, the next 103 after the forced bump
            // to 102.
            open.nClientId = ++nSession;
            if (bChangedHeader)
                open.header.push_back('!');
            return SReply::Make(200, Text(zovo3::OpenResponse(open)));
        }
        // Any request under a session other than the current one gets its first block and then an
        // error packet, which the test treats as "No session".
        if (Field(request.target, "cid") != std::to_string(nSession.load())) {
            // The session is gone: "No session" in the middle of the response.
            Bytes body = zovo3::BlockPacket(BlockList(request.target).front(), TrueBlock(BlockList(request.target).front()));
            zovo3::PutBytes(body, zovo3::ErrorPacket(0, 0));
            return SReply::Make(200, Text(body));
        }
        return HonestBlocks(request);
    });
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    EXPECT_EQ(client.GetClientId(), 101u);

    // Moves the server's current session to 102, so the client's 101 is stale: id 5 arrives before
    // the error, id 6 fails, and the client counts as disconnected.
    ++nSession;  // the server forgets session 101
    EXPECT_TRUE(client.AddRequests(std::vector<uint32_t>{5, 6}));
    Flush(client);
    ExpectOneAnswerEach({5, 6});
    EXPECT_EQ(m_App.Received().count(5), 1u);
    EXPECT_EQ(m_App.Failed().count(6), 1u);
    EXPECT_FALSE(client.IsConnected());

    // The next queueing reconnects (the spacing is 0 here) and the ids go out under the new session.
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(client.AddRequests(std::vector<uint32_t>{7, 8}));
    EXPECT_TRUE(client.IsConnected());
    // The reconnection's open raised the session from 102 to 103.
    EXPECT_EQ(client.GetClientId(), 103u);
    Flush(client);
    ExpectOneAnswerEach({7, 8});
    EXPECT_TRUE(m_App.Failed().count(7) == 0 && m_App.Failed().count(8) == 0);

    // A server that now offers another dataset under the name: 76, for good.
    bChangedHeader = true;
    ++nSession;
    const CError changed = client.Reconnect();
    EXPECT_EQ(changed.GetCode(), QRX_ERROR_NET_CONNECTION_LOST);
    bChangedHeader = false;
    // Restoring the header does not help: once lost the client stays lost and keeps the header it
    // had.
    EXPECT_EQ(client.Reconnect().GetCode(), QRX_ERROR_NET_CONNECTION_LOST);
    EXPECT_EQ(client.GetHeader(), Dataset().header);
}

// A request sent under a session that a reconnection has since replaced: its late "No session" must
// not cut the new session off.
TEST_F(ZOVO3Client, ALateNoSessionLeavesANewerSessionConnected)
{
    std::atomic<uint64_t> nSession{200};
    std::mutex mutex;
    std::condition_variable changed;
    bool bRequestSeen = false, bAnswer = false;
    CLoopbackServer server([&](const SSeenRequest& request) {
        if (IsOpenRequest(request)) {
            zovo3::SOpenResponse open = Dataset();
            // The first open gives session 201 and the reconnection 202.
            open.nClientId = ++nSession;
            return SReply::Make(200, Text(zovo3::OpenResponse(open)));
        }
        // The block request of the first session waits until the client has reconnected.
        std::unique_lock hold(mutex);
        bRequestSeen = true;
        changed.notify_all();
        changed.wait_for(hold, 30s, [&] { return bAnswer; });
        return SReply::Make(200, Text(zovo3::ErrorPacket(0, 0)));
    });
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    EXPECT_TRUE(client.AddRequests(std::vector<uint32_t>{5}));
    Flush(client);
    {
        std::unique_lock hold(mutex);
        ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return bRequestSeen; }));
    }
    ASSERT_FALSE(client.Reconnect().Failed());
    EXPECT_EQ(client.GetClientId(), 202u);
    {
        std::lock_guard hold(mutex);
        bAnswer = true;
        changed.notify_all();
    }
    ASSERT_TRUE(m_App.WaitForAnswers({5}));
    // The late error fails id 5, but the client stays connected under 202.
    EXPECT_EQ(m_App.Failed().count(5), 1u);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetClientId(), 202u);
}

TEST_F(ZOVO3Client, QueueingWhileNotConnectedDropsIds)
{
    const Bytes cachedOpen = zovo3::OpenResponse(Dataset());
    // With a cached response and nothing listening on port 9 the open succeeds from the cache but
    // stays unconnected.
    m_Cache.cachedResponse = cachedOpen;
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, "zovo://127.0.0.1:9/a.vav").Failed());
    ASSERT_FALSE(client.IsConnected());
    // Within the spacing no reconnection is tried; the ids are dropped.
    EXPECT_FALSE(client.AddRequests(std::vector<uint32_t>{1, 2}));
    // A single id is accepted here, yet nothing is then pending: the flush finds nothing and the
    // cancel finds nothing.
    EXPECT_TRUE(client.AddRequest(3));
    EXPECT_FALSE(client.FlushRequests());
    EXPECT_FALSE(client.CancelBlock(3));
}

TEST_F(ZOVO3Client, CancelledIdsLeaveThePendingListOrAbandonTheResponse)
{
    // Each block response sends its first packet, then holds back the rest for a while.
    CLoopbackServer server([&](const SSeenRequest& request) {
        if (IsOpenRequest(request))
            return HonestServer(request);
        Bytes body;
        for (uint32_t nId : BlockList(request.target))
            zovo3::PutBytes(body, zovo3::BlockPacket(nId, TrueBlock(nId)));
        SReply reply = SReply::Make(200, Text(body));
        // The pause falls after the head and the first packet; BlockPacket with id 0 serves only
        // to measure that packet's length.
        reply.pauses.push_back(reply.bytes.size() - body.size() + zovo3::BlockPacket(0, TrueBlock(BlockList(request.target).front())).size());
        reply.nPauseMs = 5000;  // long enough that the test cancels while it lasts
        return reply;
    });
    CZOVO3Client& client = MakeClient();
    ASSERT_FALSE(Open(client, server.Url("zovo", "/a.vav")).Failed());
    // The setting reduces the batch that would hold 18 to 7 here, so the ids below go in one
    // request.
    client.SetNumBlocksToRequest(3);  // 18 → 3 × 7 = 21: all below go in one request
    EXPECT_TRUE(client.AddRequests(std::vector<uint32_t>{1, 2, 3, 4}));
    // Id 4 has not been sent yet, so the first cancel removes it and the second finds nothing.
    EXPECT_TRUE(client.CancelBlock(4));  // still pending: simply removed
    EXPECT_FALSE(client.CancelBlock(4));
    Flush(client);
    ASSERT_TRUE(m_App.WaitForAnswers({1}));
    // 2 and 3 are outstanding in the request held back: cancelling both abandons it.
    EXPECT_TRUE(client.CancelBlock(2));
    EXPECT_TRUE(client.CancelBlock(3));
    // Id 42 was never queued.
    EXPECT_FALSE(client.CancelBlock(42));
    ExpectOneAnswerEach({1, 2, 3});
    EXPECT_EQ(m_App.Failed().count(2) + m_App.Failed().count(3), 2u);
    // Cancelled before sending, 4 is never answered at all.
    EXPECT_EQ(m_App.Received().count(4) + m_App.Failed().count(4), 0u);
}

TEST_F(ZOVO3Client, ClosingAbortsAStalledTransfer)
{
    constexpr uint32_t kStallMs = 20000;
    struct SCase {
        const char* pName;
        bool bStallBeforeHead;
    };
    // Two stall points: inside the last block's data, or before the HTTP head.
    for (const SCase c : {SCase{"stalled in the body", false}, SCase{"stalled before the head", true}}) {
        SCOPED_TRACE(c.pName);
        std::atomic<bool> bBlockRequestSeen{false};
        CLoopbackServer server([&](const SSeenRequest& request) {
            if (IsOpenRequest(request))
                return HonestServer(request);
            SReply reply = HonestBlocks(request);
            // Before the head, or inside the last block's data.
            reply.pauses.push_back(c.bStallBeforeHead ? 0 : reply.bytes.size() - 5);
            reply.nPauseMs = kStallMs;
            bBlockRequestSeen = true;
            return reply;
        });
        CRecordingApp app;
        // Declared after the server, this client is destroyed before it at the end of each
        // iteration.
        CZOVO3Client client(&app, new QRX::NET::CHttpRequestFactory());
        m_Cache.datasetUrl = CWideText(server.Url("zovo", "/a.vav").c_str());
        ASSERT_FALSE(client.Open(m_Cache).Failed());
        EXPECT_TRUE(client.AddRequests(std::vector<uint32_t>{1, 2}));
        Flush(client);
        // Close must come while the server is stalling, not before the request reached it.
        while (!bBlockRequestSeen)
            std::this_thread::sleep_for(1ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.Close());
        // Had Close waited for the server, it would have taken the whole stall.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStallMs));
        EXPECT_FALSE(client.IsOpen());
        ASSERT_TRUE(app.WaitForAnswers({1, 2}));
        EXPECT_EQ(app.Failed().count(2), 1u);
        // Stalled in the body, id 1's packet may already have arrived, so only the stall before
        // the head requires it to fail.
        if (c.bStallBeforeHead) {
            EXPECT_EQ(app.Failed().count(1), 1u);
        }
    }
}

TEST_F(ZOVO3Client, SchedulerSizesBatchesByClientsAndTakesCode31OnceItExists)
{
    // Before any client there is no scheduler: the worker count waits for it.
    EXPECT_FALSE(CZOVO3Client::SetDownloadThreadCount(2));
    std::vector<std::unique_ptr<CZOVO3Client>> clients;
    std::vector<uint64_t> batches;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<CZOVO3Client>(&m_App, new QRX::NET::CHttpRequestFactory()));
        batches.push_back(clients.back()->GetBlocksPerRequest());
    }
    // Each new client shrinks the batch: 18, 9, 6, 4, 4 for one to five clients.
    EXPECT_EQ(batches, (std::vector<uint64_t>{18, 9, 6, 4, 4}));
    EXPECT_TRUE(CZOVO3Client::SetDownloadThreadCount(2));
    // 1025 workers are refused.
    EXPECT_FALSE(CZOVO3Client::SetDownloadThreadCount(1025));
    EXPECT_EQ(CZOVO3Client::GetPendingJobCount(), 0u);
    // Destroying the clients first leaves none for the shutdowns below.
    clients.clear();
    // Shutdown without clients, twice, does nothing harmful; a later client starts the machinery again.
    CZOVO3Client::StaticShutdown();
    CZOVO3Client::StaticShutdown();
    EXPECT_EQ(MakeClient().GetBlocksPerRequest(), 18u);
}

TEST_F(ZOVO3Client, PurgesCloseIdleConnectionsOfRegisteredServersOnly)
{
    using CSwarm = CZOVO3Client::CConnectionSwarm;
    // The open fails, but the client is registered for its server from then on.
    CZOVO3Client& client = MakeClient();
    (void)Open(client, "zovo://127.0.0.1:9/a.vav");
    // The failed open above still made the shared swarm.
    CSwarm* pSwarm = CZOVO3Client::CDownloadScheduler::SharedSwarm();
    ASSERT_NE(pSwarm, nullptr);
    const CWideText registered(u"127.0.0.1:9");
    const CWideText unregistered(u"127.0.0.1:10");
    const int64_t nNow = QRXGetTimeStampMs();
    // Three idle connections: one of the registered server last used a second ago, one used an
    // hour in the future, and one of an unregistered server.
    const std::pair<CWideText, int64_t> jobs[] = {
        {registered, nNow - 1000}, {registered, nNow + 3600000}, {unregistered, nNow - 1000}};
    for (const auto& [host, nLastUsed] : jobs) {
        auto* pJob = new CSwarm::CConnection(CSwarm::ServerKey(host));
        pJob->SetLastUsed(nLastUsed);
        pSwarm->ReleaseConnection(pJob);
    }
    // Code 34 at 0: the next wake closes every idle job of a registered server used before now.
    QRX::SDK::CConfig& config = QRX::detail::GetGlobalInfo()->Config();
    // With the idle time at 0 the signalled wake closes the registered server's connection used in
    // the past; the loop waits at most 30 s for the count to drop to 1.
    ASSERT_FALSE(config.SetConfig(QRXCFG_ZOVO3_CONNECTION_IDLE_MS, 0).Failed());
    pSwarm->Signal();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (pSwarm->GetIdleCount(registered) > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The idle time is restored before the checks, so a failing expectation cannot leave 0 for
    // later tests.
    ASSERT_FALSE(config.SetConfig(QRXCFG_ZOVO3_CONNECTION_IDLE_MS, 600000).Failed());
    EXPECT_EQ(pSwarm->GetIdleCount(registered), 1u);
    EXPECT_EQ(pSwarm->GetIdleCount(unregistered), 1u);
}

TEST_F(ZOVO3Client, ClientsAreServedInTurn)
{
    // Three datasets with two requests' worth of ids each: with one worker, consecutive hand-outs come
    // from consecutive clients.
    CLoopbackServer server(HonestServer);
    std::vector<std::unique_ptr<CRecordingApp>> apps;
    std::vector<std::unique_ptr<CZOVO3Client>> clients;
    for (int i = 0; i < 3; ++i) {
        apps.push_back(std::make_unique<CRecordingApp>());
        clients.push_back(std::make_unique<CZOVO3Client>(apps.back().get(), new QRX::NET::CHttpRequestFactory()));
        m_Cache = CZOVO3Client::COpenCache();
        ASSERT_FALSE(Open(*clients.back(), server.Url("zovo", "/d" + std::to_string(i) + ".vav")).Failed());
    }
    // No worker while the ids are queued: a worker that woke early would serve the first client's
    // requests before the others had any, and the turn order would depend on timing.
    ASSERT_TRUE(CZOVO3Client::SetDownloadThreadCount(0));
    std::vector<std::vector<uint32_t>> ids;
    for (auto& pClient : clients) {
        // Twice each client's batch size, so each client has exactly two requests' worth, six
        // requests in all.
        ids.push_back(Ids(1, static_cast<uint32_t>(2 * pClient->GetBlocksPerRequest())));
        EXPECT_TRUE(pClient->AddRequests(ids.back()));
    }
    ASSERT_TRUE(CZOVO3Client::SetDownloadThreadCount(1));
    // One flush is enough: the single worker then serves every client's queue, as the waits below
    // confirm.
    Flush(*clients[0]);
    for (size_t i = 0; i < apps.size(); ++i)
        ASSERT_TRUE(apps[i]->WaitForAnswers(ids[i]));
    std::vector<std::string> order;
    for (const SSeenRequest& request : server.Seen()) {
        if (!IsOpenRequest(request))
            order.push_back(Field(request.target, "layer"));
    }
    ASSERT_EQ(order.size(), 6u);
    // Each half of the six requests covers all three layers, and no two requests in a row come
    // from the same one.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 3).size(), 3u);
    EXPECT_EQ(std::set<std::string>(order.begin() + 3, order.end()).size(), 3u);
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_NE(order[i], order[i - 1]) << "request " << i;
    // The clients are destroyed while the server still exists.
    clients.clear();
}

}  // namespace
