/*
 * Helpers for tests that talk to the loopback image server as a client would. Fetch sends one GET
 * through the HTTP core and collects the status, two headers and the whole body. The parse
 * functions run the client's own packet parsers over a copy of a body held in a memory stream.
 * OpenPath and BlockPath build the request targets, and OpenClientId and AllBlocksTrue combine
 * these with Fetch and the server's true blocks.
 */
#include "tests/streaming/support/zovo_server_client.h"

#include "platform/http/http_core.h"
#include "platform/http/http_errors.h"
#include "runtime/memory_stream.h"
#include "streaming/zovo/zovo3_client.h"

namespace QRX::test::zovo {

namespace http = platform::http;

SFetched Fetch(const CZovoServer& server, const std::string& path, const std::string& headers, uint32_t nIdleMs)
{
    return Fetch(server.Port(), server.IsSecure(), path, headers, nIdleMs);
}

SFetched Fetch(uint16_t nPort, bool bSecure, const std::string& path, const std::string& headers, uint32_t nIdleMs)
{
    SFetched fetched;
    http::SSessionOptions sessionOptions;
    sessionOptions.eProxy = http::EProxyAccess::Direct;
    sessionOptions.limits.nIdleMs = nIdleMs;
    http::SConnectionOptions connectionOptions;
    // Over TLS the test certificates name localhost.
    connectionOptions.host = bSecure ? "localhost" : "127.0.0.1";
    connectionOptions.nPort = nPort;
    http::SRequestOptions requestOptions;
    requestOptions.path = path;
    requestOptions.bSecure = bSecure;
    const http::HttpHandle session = http::OpenSession(sessionOptions);
    const http::HttpHandle connection = http::Connect(session, connectionOptions);
    const http::HttpHandle request = http::OpenRequest(connection, requestOptions);
    // The chain stops at the first failing step, so nStatus stays 0 when the request does not
    // open, send or yield a status; extra headers are added only when given.
    bool bOk = request != 0 && (headers.empty() || http::AddRequestHeaders(request, headers)) &&
               http::SendRequest(request, nullptr, 0) && http::GetStatusCode(request, fetched.nStatus);
    if (bOk) {
        http::GetHeader(request, "Last-Modified", fetched.lastModified);
        http::GetHeader(request, "Transfer-Encoding", fetched.transferEncoding);
        char buffer[8192];
        uint32_t nRead = 0;
        // Reading ends when ReadData fails or reads zero bytes; a failure mid-body leaves bOk
        // false, so bDone is false while the bytes already read stay in body.
        while ((bOk = http::ReadData(request, buffer, sizeof(buffer), nRead)) && nRead > 0)
            fetched.body.append(buffer, nRead);
    }
    fetched.bDone = bOk;
    if (!bOk)
        fetched.nError = http::LastHttpError().nCode;
    // The handles are closed in the reverse order of their opening: request, connection, then
    // session.
    http::CloseHandle(request);
    http::CloseHandle(connection);
    http::CloseHandle(session);
    return fetched;
}

SParsedBody ParseBlockBody(const std::string& body)
{
    using Client = SDK::CZOVO3Client;
    SParsedBody parsed;
    // The copy gives the stream a writable buffer that lives as long as the stream does.
    std::string copy = body;
    CMemoryIOStream stream;
    // An empty body returns with no packets and nConsumed 0.
    if (copy.empty() || stream.OpenBuffer(copy.data(), static_cast<uint32_t>(copy.size()), false, false, CWideText(u"body")).Failed())
        return parsed;
    for (;;) {
        const int64_t nAt = stream.Tell();
        Client::CGetResponsePacket block;
        if (block.Parse(stream)) {
            parsed.blocks.emplace_back(block.m_nBlockId, block.m_Data);
            continue;
        }
        // A failed block parse may have moved the stream, so it returns to the packet's start
        // before trying the error parser.
        stream.Seek(nAt, 0);
        Client::CErrorResponsePacket error;
        if (error.Parse(stream)) {
            parsed.errors.emplace_back(error.m_nErrorCode, error.m_nBlockId);
            continue;
        }
        // nConsumed is where the first unparsable packet begins: packets of 20 and 30 bytes
        // followed by a cut one give 50.
        parsed.nConsumed = static_cast<size_t>(nAt);
        return parsed;
    }
}

bool ParseOpenBody(const std::string& body, SDK::CZOVO3Client::COpenResponsePacket& packet)
{
    std::string copy = body;
    CMemoryIOStream stream;
    return !copy.empty() &&
           !stream.OpenBuffer(copy.data(), static_cast<uint32_t>(copy.size()), false, false, CWideText(u"open")).Failed() &&
           packet.Parse(stream);
}

uint64_t OpenClientId(const CZovoServer& server, const std::string& layer)
{
    const SFetched fetched = Fetch(server, OpenPath(layer));
    SDK::CZOVO3Client::COpenResponsePacket packet;
    // Any status but 200, or a body that does not parse, gives 0.
    return fetched.nStatus == 200 && ParseOpenBody(fetched.body, packet) ? packet.m_nClientId : 0;
}

bool AllBlocksTrue(const CZovoServer& server, const std::string& layer, const SParsedBody& parsed)
{
    // An empty block list gives true, and error packets are not checked.
    for (const auto& [nId, data] : parsed.blocks) {
        Bytes truth;
        if (!server.TrueBlock(layer, nId, truth) || truth != data)
            return false;
    }
    return true;
}

std::string OpenPath(const std::string& layer, const std::string& directory)
{
    return directory + "zovo3.dll?cmd=0&v=1&layer=" + layer;
}

std::string BlockPath(const std::string& layer, uint64_t nClientId, const std::vector<uint32_t>& ids,
                      const std::string& directory)
{
    std::string list;
    // Ids {3, 7, 9} give "3,7,9"; an empty list leaves "bl=" with nothing after it.
    for (const uint32_t nId : ids)
        list += (list.empty() ? "" : ",") + std::to_string(nId);
    return directory + "zovo3.dll?cmd=1&v=1&cid=" + std::to_string(nClientId) + "&layer=" + layer + "&bl=" + list;
}

}  // namespace QRX::test::zovo
