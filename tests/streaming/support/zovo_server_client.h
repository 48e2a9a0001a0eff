#pragma once

// The test side of the loopback image server: one request through the toolkit's HTTP core, and the
// version 3 packets of a body read with the client's own packet parsers.

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/zovo/zovo3_client.h"
#include "tests/streaming/support/zovo_server.h"

namespace QRX::test::zovo {

struct SFetched {
    bool bDone = false;  // sent and read to the end
    uint32_t nStatus = 0;
    uint32_t nError = 0;  // the HTTP core's error of the step that failed
    std::string lastModified;
    std::string transferEncoding;
    std::string body;
};

// A GET of the path (as sent, nothing escaped) with extra header lines.
// nIdleMs: the client's time-out without a byte.
SFetched Fetch(const CZovoServer& server, const std::string& path, const std::string& headers = "", uint32_t nIdleMs = 10000);
// The same to a server known by its port (the command-line form), over TLS when bSecure.
SFetched Fetch(uint16_t nPort, bool bSecure, const std::string& path, const std::string& headers = "", uint32_t nIdleMs = 10000);

// The packets of a body: every block and error packet from the start, until one does not parse.
struct SParsedBody {
    std::vector<std::pair<uint32_t, Bytes>> blocks;          // id, data
    std::vector<std::pair<uint32_t, uint32_t>> errors;       // code, id
    size_t nConsumed = 0;                                    // bytes of the complete packets
};
SParsedBody ParseBlockBody(const std::string& body);

// An open response body parsed with the client's parser.
bool ParseOpenBody(const std::string& body, SDK::CZOVO3Client::COpenResponsePacket& packet);
// Opens the layer and answers the session's client id (0 when the open failed).
uint64_t OpenClientId(const CZovoServer& server, const std::string& layer);
// Every block packet that parsed carries the server's true bytes for its id.
bool AllBlocksTrue(const CZovoServer& server, const std::string& layer, const SParsedBody& parsed);

// The open address of a layer under a virtual directory, and a block address for a session.
std::string OpenPath(const std::string& layer, const std::string& directory = "/zovo/");
std::string BlockPath(const std::string& layer, uint64_t nClientId, const std::vector<uint32_t>& ids,
                      const std::string& directory = "/zovo/");

}  // namespace QRX::test::zovo
