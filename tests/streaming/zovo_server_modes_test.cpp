/*
 * Tests the fault modes and controls of the test server by sending raw HTTP over loopback sockets
 * and taking the replies apart by hand, so that broken framing can still be inspected. RawExchange
 * sends one GET and collects every byte until the server closes. Take splits out the status,
 * headers and body, de-chunking and recording where the framing breaks. ParseBlockBody then reads
 * packets from that body. Each test sets a mode on a CHostileServer through SetHostile, Script,
 * SplitNextBlockResponses or SetReorder, makes its exchanges, and checks that the bytes show what
 * the mode claims while every block that was carried still equals the server's true block.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/http/http_errors.h"
#include "runtime/memory_stream.h"
#include "streaming/zovo/zovo3_client.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/streaming/support/zovo_server_client.h"
#include "tests/vav/support/vav_fixture_writer.h"

namespace {

using namespace QRX::test::zovo;
namespace fixture = QRX::test::vav;

// The fixture is 300 by 300 with 64-pixel blocks. It is built only on the first call, inside a
// function-local static whose initialisation C++11 makes thread-safe, so every test here registers
// identical bytes.
const Bytes& DatasetBytes()
{
    static const Bytes bytes = [] {
        fixture::V2Fixture file;
        file.image.nWidth = file.image.nHeight = 300;
        file.image.nBlockWidth = file.image.nBlockHeight = 64;
        file.image.levels = fixture::MakeLevels(300, 300, 1, 2);
        return fixture::Build(file).bytes;
    }();
    return bytes;
}

// Every byte the server sends for one request, until it closes (the request asks it to).
std::string RawExchange(uint16_t nPort, const std::string& path)
{
    // SOCK_CLOEXEC keeps the descriptor out of any program this process executes.
    const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(nPort);
    // A 10-second receive timeout bounds each recv, so a server that stalls ends the loop below
    // with -1 instead of hanging the test.
    timeval deadline{10, 0};
    setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
    std::string received;
    // If the connect fails or the send is short, received stays empty, which looks the same as a
    // server that closed without answering.
    if (connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        // Connection: close makes the server close after one response, so the loop ends on recv
        // returning 0 rather than on the timeout.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(nSocket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[8192];
            ssize_t nRead;
            // The loop stops on 0 (orderly close) or on -1 (error or timeout), and keeps whatever
            // bytes arrived before that.
            while ((nRead = recv(nSocket, buffer, sizeof(buffer), 0)) > 0)
                received.append(buffer, static_cast<size_t>(nRead));
        }
    }
    close(nSocket);
    return received;
}

// A response taken apart as a client would, noting where its framing is broken.
struct SResponse {
    // True only when the status line starts with "HTTP/1.1 " and a blank line ends the head.
    // Otherwise every other field keeps its default.
    bool bHttp = false;
    int nStatus = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string afterHead;                        // every byte after the head
    std::string body;                             // de-chunked, or the bytes after the head
    bool bChunked = false;
    // A body that is longer than Content-Length still counts as complete, because only a shortfall
    // clears this flag.
    bool bComplete = false;  // the last chunk arrived (chunked) or Content-Length bytes did
    // Set when a chunk-size line is empty or holds any character outside lowercase hex. Uppercase
    // digits and chunk extensions therefore count as bad.
    bool bBadChunkLine = false;
    // Read only for responses that are not chunked, and left at 0 for chunked ones.
    size_t nContentLength = 0;
};

// Parses as a lenient client would: it keeps going past broken framing where it can and records
// what it found in the flags, rather than throwing. The one exception is the Content-Length step.
SResponse Take(const std::string& raw)
{
    SResponse response;
    const size_t nHeadEnd = raw.find("\r\n\r\n");
    // Garbage, an empty exchange or a head that never ends all return here, with bHttp false and
    // an empty body.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || nHeadEnd == std::string::npos)
        return response;
    response.bHttp = true;
    // atoi stops at the space after the code, so "HTTP/1.1 503 Service Unavailable" gives 503.
    response.nStatus = std::atoi(raw.c_str() + 9);
    // Header lines start after the first CRLF, and the loop stops at the blank line.
    size_t nLine = raw.find("\r\n") + 2;
    while (nLine < nHeadEnd) {
        const size_t nEnd = raw.find("\r\n", nLine);
        const std::string line = raw.substr(nLine, nEnd - nLine);
        std::string name = line.substr(0, line.find(':'));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The value starts two characters after the colon, which assumes ": " as the separator. A
        // repeated header keeps only its last value.
        response.headers[name] = line.substr(line.find(':') + 2);
        nLine = nEnd + 2;
    }
    response.afterHead = raw.substr(nHeadEnd + 4);
    // operator[] inserts an empty value for a missing header, so a response without
    // Transfer-Encoding is treated as not chunked.
    response.bChunked = response.headers["transfer-encoding"] == "chunked";
    if (!response.bChunked) {
        // A response that is not chunked must carry a numeric Content-Length, otherwise stoul
        // throws.
        response.nContentLength = std::stoul(response.headers["content-length"]);
        // substr caps the body at Content-Length. For example, 120 bytes after the head with a
        // Content-Length of 100 gives a 100-byte body and bComplete true.
        response.body = response.afterHead.substr(0, response.nContentLength);
        response.bComplete = response.afterHead.size() >= response.nContentLength;
        return response;
    }
    // Each chunk is a hex size line, CRLF, the data and CRLF. For "5\r\nhello\r\n0\r\n\r\n", the
    // first size line ends at 1, the body becomes "hello", nAt moves to 1+2+5+2 = 10, and the zero
    // line ends at 11 with CRLF at 13, so the response is complete.
    size_t nAt = 0;
    for (;;) {
        const size_t nEnd = response.afterHead.find("\r\n", nAt);
        // With no CRLF left, the stream stopped mid-line. The response stays incomplete and keeps
        // the data read so far.
        if (nEnd == std::string::npos)
            return response;
        const std::string sizeLine = response.afterHead.substr(nAt, nEnd - nAt);
        if (sizeLine.empty() || sizeLine.find_first_not_of("0123456789abcdef") != std::string::npos) {
            response.bBadChunkLine = true;
            return response;
        }
        const size_t nSize = std::stoul(sizeLine, nullptr, 16);
        if (nSize == 0) {
            // Complete only if the CRLF that closes the zero-size chunk arrived, so trailers would
            // also count as incomplete.
            response.bComplete = response.afterHead.compare(nEnd + 2, 2, "\r\n") == 0;
            return response;
        }
        // substr clamps to the bytes present, so a chunk cut short still adds its partial data to
        // the body.
        response.body += response.afterHead.substr(nEnd + 2, nSize);
        // The two bytes after the data are counted but not checked to be CRLF.
        if (response.afterHead.size() < nEnd + 2 + nSize + 2)
            return response;
        nAt = nEnd + 2 + nSize + 2;
    }
}

// Raises the server's connection limit to 512, because every exchange in these tests opens a
// connection of its own.
SServerSettings ManyConnections()
{
    SServerSettings settings;
    settings.limits.nConnections = 512;
    return settings;
}

// A server that holds the fixture at /h.vav, plus one session opened at construction. Requests
// keep reusing that session while the fault settings change between them.
class CHostileServer {
public:
    CHostileServer() : server(ManyConnections())
    {
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_TRUE(server.AddVavBytes("/h.vav", DatasetBytes()));
        // A zero id means the open failed. Tests that need the session assert on it.
        nClientId = OpenClient();
    }
    uint64_t OpenClient() { return OpenClientId(server, "/h.vav"); }
    bool AllTrue(const SParsedBody& parsed) { return AllBlocksTrue(server, "/h.vav", parsed); }

    CZovoServer server;
    uint64_t nClientId = 0;
};

// The claims below compare block counts against the size of this list.
const std::vector<uint32_t> kRequested = {1, 2, 3, 4, 5, 6};

// A multiset keeps repeats, so DuplicatedIds can show more entries than there are distinct ids.
std::multiset<uint32_t> Ids(const SParsedBody& parsed)
{
    std::multiset<uint32_t> ids;
    for (const auto& block : parsed.blocks)
        ids.insert(block.first);
    return ids;
}

// Copies four bytes in host byte order. It returns 0 when fewer than four bytes remain at nAt, so
// a read past the end yields 0 instead of overrunning.
uint32_t U32At(const std::string& bytes, size_t nAt)
{
    uint32_t nValue = 0;
    if (nAt + 4 <= bytes.size())
        std::memcpy(&nValue, bytes.data() + nAt, 4);
    return nValue;
}

// What a fault claims, checked on the bytes of one block response.
using Claim = std::function<void(const SResponse& response, const SParsedBody& parsed, const std::string& raw)>;

// Each fault in claims is run with seeds 1 to 4, each time as a fresh raw exchange on the shared
// session. The claim checks the fault's own signature, and the final check requires that any block
// still parsed is a true one.
TEST(ZovoServerHostile, EveryFaultSendsWhatItClaims)
{
    const std::set<uint32_t> requested(kRequested.begin(), kRequested.end());
    // True when every received id was requested, including when no blocks arrived.
    auto Subset = [&](const SParsedBody& parsed) {
        return std::all_of(parsed.blocks.begin(), parsed.blocks.end(), [&](const auto& b) { return requested.count(b.first) == 1; });
    };
    // The HTTP body arrived whole, but the packet parser stopped before its end, at the damaged
    // packet's header. The checks that follow read that header at nConsumed, and the ASSERT
    // returns only from this lambda.
    auto StopsAtPacketHeader = [](const SResponse& r, const SParsedBody& p) {
        EXPECT_TRUE(r.bComplete);
        ASSERT_LT(p.nConsumed, r.body.size());
    };
    const std::map<EFault, Claim> claims = {
        {EFault::DropBeforeResponse, [](const SResponse&, const SParsedBody&, const std::string& raw) { EXPECT_TRUE(raw.empty()); }},
        {EFault::Garbage, [](const SResponse& r, const SParsedBody&, const std::string& raw) {
             EXPECT_FALSE(r.bHttp);
             EXPECT_FALSE(raw.empty());
         }},
        {EFault::StatusMidSession, [](const SResponse& r, const SParsedBody&, const std::string&) {
             // Any one of the three error statuses satisfies the claim.
             EXPECT_TRUE(r.nStatus == 404 || r.nStatus == 500 || r.nStatus == 503) << r.nStatus;
         }},
        {EFault::OmittedIds, [&](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_TRUE(r.bComplete);
             EXPECT_TRUE(Subset(p));
             // Some requested ids must be missing, not merely reordered.
             EXPECT_LT(p.blocks.size(), kRequested.size());
         }},
        {EFault::DuplicatedIds, [&](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_TRUE(r.bComplete);
             const std::multiset<uint32_t> ids = Ids(p);
             // Every requested id appears, and at least one of them appears more than once.
             EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), requested);
             EXPECT_GT(ids.size(), requested.size());
         }},
        {EFault::UnrequestedIds, [&](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_TRUE(r.bComplete);
             EXPECT_FALSE(Subset(p));
         }},
        {EFault::ErrorPacket, [](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_TRUE(r.bComplete);
             EXPECT_EQ(p.errors.size(), 1u);
             // The error packet is a whole packet, so the parser consumes the entire body.
             EXPECT_EQ(p.nConsumed, r.body.size());
         }},
        {EFault::BadMagic, [&](const SResponse& r, const SParsedBody& p, const std::string&) {
             StopsAtPacketHeader(r, p);
             // The stop point's first two bytes differ from the value that BadType's check below
             // requires to be intact.
             EXPECT_NE(U32At(r.body, p.nConsumed) & 0xFFFF, 0x6F6Du);
         }},
        {EFault::BadType, [&](const SResponse& r, const SParsedBody& p, const std::string&) {
             StopsAtPacketHeader(r, p);
             // The two leading bytes are intact, so the stop comes from the type byte at offset 2
             // alone.
             EXPECT_EQ(U32At(r.body, p.nConsumed) & 0xFFFF, 0x6F6Du);
             const uint8_t nType = static_cast<uint8_t>(r.body[p.nConsumed + 2]);
             EXPECT_TRUE(nType != 0 && nType != 3 && nType != 4) << int(nType);
         }},
        {EFault::LengthPastBody, [&](const SResponse& r, const SParsedBody& p, const std::string&) {
             StopsAtPacketHeader(r, p);
             EXPECT_EQ(static_cast<uint8_t>(r.body[p.nConsumed + 2]), 3);
             // The length field at offset 12 claims more than the bytes left after the 16-byte
             // header. For example, with 100 bytes left at nConsumed, any length above 84
             // qualifies.
             EXPECT_GT(uint64_t{U32At(r.body, p.nConsumed + 12)}, r.body.size() - p.nConsumed - 16);
         }},
        {EFault::DropInsidePacket, [](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_FALSE(r.bComplete);
             // The connection ended inside a packet, so unparsed bytes remain.
             EXPECT_LT(p.nConsumed, r.body.size());
         }},
        {EFault::DropBetweenPackets, [](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_FALSE(r.bComplete);
             // The connection ended on a packet boundary: the body is incomplete, yet every byte
             // received parses.
             EXPECT_EQ(p.nConsumed, r.body.size());
         }},
        {EFault::BodyCutShort, [](const SResponse& r, const SParsedBody&, const std::string&) {
             EXPECT_FALSE(r.bChunked);
             // A plain response whose body is shorter than its Content-Length.
             EXPECT_LT(r.afterHead.size(), r.nContentLength);
         }},
        {EFault::LengthAboveBody, [](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_LT(r.afterHead.size(), r.nContentLength);
             // The cut falls between packets, so Take's body holds only whole packets.
             EXPECT_EQ(p.nConsumed, r.afterHead.size());  // every packet whole
         }},
        {EFault::LengthBelowBody, [](const SResponse& r, const SParsedBody&, const std::string&) {
             // More bytes follow the head than Content-Length declares. Take keeps only the
             // declared bytes in body.
             EXPECT_GT(r.afterHead.size(), r.nContentLength);
         }},
        {EFault::BadChunked, [](const SResponse& r, const SParsedBody&, const std::string&) { EXPECT_TRUE(r.bBadChunkLine); }},
        {EFault::OneByteAtATime, [](const SResponse& r, const SParsedBody& p, const std::string&) {
             EXPECT_TRUE(r.bComplete);
             // Delivery one byte at a time must still yield all six blocks.
             EXPECT_EQ(p.blocks.size(), kRequested.size());
         }},
    };
    CHostileServer hostile;
    // Every exchange below depends on this session.
    ASSERT_NE(hostile.nClientId, 0u);
    for (const auto& [eFault, claim] : claims) {
        for (uint64_t nSeed = 1; nSeed <= 4; ++nSeed) {
            SCOPED_TRACE(std::string(FaultName(eFault)) + " seed " + std::to_string(nSeed));
            // Each call replaces the previous mode with this single fault and seed.
            hostile.server.SetHostile(SHostile{nSeed, {eFault}});
            const std::string raw = RawExchange(hostile.server.Port(), BlockPath("/h.vav", hostile.nClientId, kRequested));
            const SResponse response = Take(raw);
            const SParsedBody parsed = ParseBlockBody(response.body);
            claim(response, parsed, raw);
            // Whatever the fault, any block that was parsed must equal the server's true block.
            EXPECT_TRUE(hostile.AllTrue(parsed));
        }
    }
}

TEST(ZovoServerHostile, StallOutlastsTheClientsTimeOut)
{
    CHostileServer hostile;
    // The stall of 3000 is set far above the 300 passed to Fetch, so Fetch should give up with
    // kHttpTimeout before the stall ends.
    SHostile stall{1, {EFault::Stall}};
    stall.nStallMs = 3000;
    hostile.server.SetHostile(stall);
    const SFetched fetched = Fetch(hostile.server, BlockPath("/h.vav", hostile.nClientId, kRequested), "", 300);
    EXPECT_FALSE(fetched.bDone);
    EXPECT_EQ(fetched.nError, static_cast<uint32_t>(QRX::platform::http::kHttpTimeout));
}

TEST(ZovoServerHostile, OpensMisbehaveOnlyWhenAsked)
{
    // With bOpens false, LengthPastBody must leave open responses alone. With it true, any open
    // that still parses has lost its RPC record.
    for (const bool bOpens : {false, true}) {
        for (uint64_t nSeed = 1; nSeed <= 8; ++nSeed) {
            SCOPED_TRACE(std::to_string(bOpens) + " seed " + std::to_string(nSeed));
            // A fresh server for each run, so each seed starts from the same state.
            CHostileServer hostile;
            SHostile settings{nSeed, {EFault::LengthPastBody}};
            settings.bOpens = bOpens;
            hostile.server.SetHostile(settings);
            QRX::SDK::CZOVO3Client::COpenResponsePacket packet;
            const bool bParsed = ParseOpenBody(Fetch(hostile.server, OpenPath("/h.vav")).body, packet);
            // Honest opens parse; a length past the body leaves none that parses, except the RPC
            // length, which only ends the packet without its record.
            if (!bOpens) {
                EXPECT_TRUE(bParsed);
            }
            if (bParsed) {
                EXPECT_EQ(packet.m_pRpc, nullptr);
            }
        }
    }
}

TEST(ZovoServerHostile, NoOpenFaultChangesTheHeader)
{
    // Whatever a fault does to an open, a response that still parses carries the true header.
    CHostileServer hostile;
    const SFetched honest = Fetch(hostile.server, OpenPath("/h.vav"));
    QRX::SDK::CZOVO3Client::COpenResponsePacket truth;
    ASSERT_TRUE(ParseOpenBody(honest.body, truth));
    // Walks every fault by casting 0 to kFaultCount - 1, which requires EFault values to run
    // contiguously from 0.
    for (uint32_t nFault = 0; nFault < kFaultCount; ++nFault) {
        const auto eFault = static_cast<EFault>(nFault);
        if (eFault == EFault::Stall)
            continue;  // honest bytes, late: its own test
        for (uint64_t nSeed = 1; nSeed <= 3; ++nSeed) {
            SCOPED_TRACE(std::string(FaultName(eFault)) + " seed " + std::to_string(nSeed));
            SHostile settings{nSeed, {eFault}};
            settings.bOpens = true;
            hostile.server.SetHostile(settings);
            // A raw exchange is used because several faults break the HTTP framing that Fetch
            // would reject.
            const SResponse response = Take(RawExchange(hostile.server.Port(), OpenPath("/h.vav")));
            QRX::SDK::CZOVO3Client::COpenResponsePacket packet;
            if (ParseOpenBody(response.body, packet)) {
                EXPECT_EQ(packet.m_Header, truth.m_Header);
            }
        }
    }
}

TEST(ZovoServerHostile, SeededMixRepeatsItself)
{
    // The same seed gives the same bytes for the same requests.
    std::vector<std::string> runs[2];
    // Two fresh servers with seed 42 at 70 percent each answer the same six requests. Equal bodies
    // show that the faults chosen depend only on the seed and the order of requests.
    for (std::vector<std::string>& run : runs) {
        CHostileServer hostile;
        SHostile mix{42, {EFault::OmittedIds, EFault::DuplicatedIds, EFault::ErrorPacket, EFault::BadMagic,
                          EFault::LengthPastBody, EFault::UnrequestedIds}};
        mix.nPercent = 70;
        hostile.server.SetHostile(mix);
        for (int i = 0; i < 6; ++i)
            run.push_back(Take(RawExchange(hostile.server.Port(), BlockPath("/h.vav", hostile.nClientId, kRequested))).body);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

}  // namespace

namespace {

// Keeps arrival order and repeats, unlike Ids, so tests can see reordering.
std::vector<uint32_t> IdsInOrder(const SParsedBody& parsed)
{
    std::vector<uint32_t> ids;
    for (const auto& block : parsed.blocks)
        ids.push_back(block.first);
    return ids;
}

// Chunk data sizes of a chunked response, in order.
std::vector<size_t> ChunkSizes(const SResponse& response)
{
    // Follows the same layout as Take but assumes the chunking is well formed, stopping at the
    // zero-size chunk. Splits at 5 and 20 give sizes 5, 15 and the rest.
    std::vector<size_t> sizes;
    size_t nAt = 0;
    for (;;) {
        const size_t nEnd = response.afterHead.find("\r\n", nAt);
        const size_t nSize = std::stoul(response.afterHead.substr(nAt, nEnd - nAt), nullptr, 16);
        if (nSize == 0)
            return sizes;
        sizes.push_back(nSize);
        nAt = nEnd + 2 + nSize + 2;
    }
}

// Scripted answers take precedence over honest ones and are used up one per matching request. Each
// holds a kind, a status, extra header lines that carry their own CRLF, a body, and whether to
// send it chunked.
TEST(ZovoServerControls, ScriptedAnswersComeFirstInOrder)
{
    CHostileServer server;
    server.server.Script({ERequestKind::Blocks, 503, "Retry-After: 1\r\n", "busy"});
    server.server.Script({ERequestKind::Blocks, 200, "", "chunked body", true});
    server.server.Script({ERequestKind::Open, 500, "", ""});
    const std::string path = BlockPath("/h.vav", server.nClientId, kRequested);
    const SResponse first = Take(RawExchange(server.server.Port(), path));
    EXPECT_EQ(first.nStatus, 503);
    EXPECT_EQ(first.headers.at("retry-after"), "1");
    EXPECT_EQ(first.body, "busy");
    const SResponse second = Take(RawExchange(server.server.Port(), path));
    EXPECT_TRUE(second.bChunked && second.bComplete);
    EXPECT_EQ(second.body, "chunked body");
    EXPECT_EQ(Fetch(server.server, OpenPath("/h.vav")).nStatus, 500u);
    // The script is used up: honest answers again.
    EXPECT_EQ(IdsInOrder(ParseBlockBody(Take(RawExchange(server.server.Port(), path)).body)), kRequested);
    EXPECT_EQ(Fetch(server.server, OpenPath("/h.vav")).nStatus, 200u);
}

TEST(ZovoServerControls, SplitPointsCutChunksInsidePackets)
{
    CHostileServer server;
    // The split points are body offsets, and only the next block response is split. With a 16-byte
    // packet header, offset 5 falls inside the header and offset 20 inside the block data.
    server.server.SplitNextBlockResponses({5, 20}, 0);
    const std::string path = BlockPath("/h.vav", server.nClientId, {1});
    const SResponse split = Take(RawExchange(server.server.Port(), path));
    const SParsedBody parsed = ParseBlockBody(split.body);
    ASSERT_EQ(parsed.blocks.size(), 1u);
    EXPECT_TRUE(server.AllTrue(parsed));
    // For a 100-byte body this gives {5, 15, 80}.
    EXPECT_EQ(ChunkSizes(split), (std::vector<size_t>{5, 15, split.body.size() - 20}));
    // Only the next response is split.
    const SResponse whole = Take(RawExchange(server.server.Port(), path));
    // An unsplit response arrives as a single chunk.
    EXPECT_EQ(ChunkSizes(whole), (std::vector<size_t>{whole.body.size()}));
}

TEST(ZovoServerControls, ReorderShufflesAndDefersTrueBlocks)
{
    CHostileServer server;
    const std::vector<uint32_t> many = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Reordering with seed 7: the twelve ids arrive in another order, but as the same set, and
    // every block is still true.
    server.server.SetReorder({true, 0}, 7);
    const SParsedBody shuffled = ParseBlockBody(Take(RawExchange(server.server.Port(), BlockPath("/h.vav", server.nClientId, many))).body);
    std::vector<uint32_t> ids = IdsInOrder(shuffled);
    EXPECT_NE(ids, many);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, many);
    EXPECT_TRUE(server.AllTrue(shuffled));

    // Every block held back: a response carries the blocks of the one before it.
    server.server.SetReorder({false, 100});
    const std::string first = BlockPath("/h.vav", server.nClientId, {1, 2});
    const std::string second = BlockPath("/h.vav", server.nClientId, {3});
    // Every block is held back, so the first response carries none.
    EXPECT_TRUE(ParseBlockBody(Take(RawExchange(server.server.Port(), first)).body).blocks.empty());
    const SParsedBody late = ParseBlockBody(Take(RawExchange(server.server.Port(), second)).body);
    // The held blocks 1 and 2 arrive with the next response, while block 3 is held back in turn.
    EXPECT_EQ(IdsInOrder(late), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(server.AllTrue(late));
}

}  // namespace
