#pragma once

// The version 2 routes of the loopback image server: "{directory}zovo.dll?<id>,5,<polling>". A GET is
// the down link (held open and fed frames, or polled: 204 or one frame or chunk per GET); a POST is the
// up link and carries one packet (u32 length, packet). Opens are answered from the server's datasets
// (type 3, type 8 with an opacity layer, type 7 with a chosen reason), requests with blocks packets of
// a chosen count, and cancels drop ids not yet sent. Seeded faults break the framing and the packets.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/streaming/support/loopback_server.h"

namespace QRX::test::zovo {

using Bytes2 = std::vector<uint8_t>;

// What the routes read of the server's datasets.
struct SVersion2Source {
    // The header of a layer and whether it has an opacity layer; false when there is no such layer.
    std::function<bool(const std::string& layer, Bytes2& header, bool& bOpacity)> header;
    std::function<bool(const std::string& layer, uint32_t nId, Bytes2& block)> block;
    std::vector<std::string> directories;
};

enum class EFault2 : uint8_t {
    DropBeforePreamble,  // the down link ends before the initial transfer
    DropInsideFrame,     // ... inside a frame
    DropBetweenFrames,   // ... at a frame boundary
    UnknownCommand,      // a header word with command 3
    ChunkPastTotal,      // a chunked packet whose chunks pass its announced length
    ZeroChunkedLength,   // a chunked packet of length 0
    StrayChunk,          // a chunk without an announced packet (true content behind it)
    FillerStorm,         // many zero words before a frame
    BlockLengthPastEnd,  // a blocks packet whose k or L runs past its end
    ShortOpenAnswer,     // an answer to an open shorter than 16 bytes
    Poll204Storm,        // polls answered 204 several times though something is queued
    SlowPost,            // a POST answered only after a while
};
constexpr uint32_t kFault2Count = static_cast<uint32_t>(EFault2::SlowPost) + 1;

struct SHostile2 {
    uint64_t nSeed = 1;
    std::vector<EFault2> faults;  // empty: every kind
    uint32_t nPercent = 30;       // of the frames (or opens, polls and POSTs) that misbehave
    uint32_t nSlowMs = 300;
};

struct SCounters2 {
    uint32_t nDownLinkOpens = 0;  // GETs that started a held down link
    uint32_t nPolls = 0;
    uint32_t nPolls204 = 0;
    uint32_t nPosts = 0;
    uint32_t nOpens = 0;
    uint32_t nKeepAlives = 0;
    uint32_t nBlocksSent = 0;
    uint32_t nUnanswered = 0;  // requests that met a gone server
    std::vector<uint32_t> idsPerRequest;
    std::vector<uint64_t> clientIdsSeen;  // the client identifier of each request packet
};

class CZovo2Routes {
public:
    explicit CZovo2Routes(SVersion2Source source);
    ~CZovo2Routes();

    // True when the target names this module ("{directory}zovo.dll", any query).
    bool Serves(const std::string& path) const;
    // False for a path the server does not serve (the caller answers 404).
    SReply Handle(const SSeenRequest& request);

    // ---- Controls ----
    void SetProtocolVersion(uint8_t nVersion);  // 2, 3 or 4
    void SetBlocksPerPacket(uint32_t nCount);
    // Packets go out as a chunked packet in two halves instead of one frame.
    void SetChunked(bool bChunked);
    // The next opens are refused with this reason.
    void RefuseOpens(std::optional<uint8_t> nReason);
    // The next nCount POSTs are answered with this status.
    void InjectPostStatus(int nStatus, uint32_t nCount);
    // Held down links end now; their queued frames wait for the link to be reopened.
    void DropDownLinks();
    // Queues a keep-alive packet (type 6) on every connection.
    void SendKeepAlive();
    void SetHostile(std::optional<SHostile2> hostile);
    // Every held down link gets nothing more until Resume (the server looks gone).
    void Pause(bool bPaused);
    // The server is gone for its next nDownLinks down-link requests: held down links end now, and every
    // version 2 request until then, up links included, ends unanswered (its connection closes before a
    // byte). 0 brings it back at once.
    void GoAway(uint32_t nDownLinks);
    SCounters2 Counters() const;
    // New held down links get their head and then nothing, not even the preamble, until their limit:
    // a server that stays silent at creation. Polls are answered as ever.
    void SilenceHeldDownLinks(bool bSilent);
    // A held down link reopened for a connection the server knows is answered 404, as by a server
    // that has lost the connection; new connections are served.
    void RefuseReopens(bool bRefuse);
    // Cancels come too late: their ids stay queued, as if the blocks were already on their way.
    void IgnoreCancels(bool bIgnore);
    // How long a held down link stays open at most.
    void SetHeldLimitMs(uint32_t nMs);
    void Close();

private:
    struct SConnection;

    SReply DownLink(uint64_t nId, bool bPolling);
    SReply UpLink(uint64_t nId, const std::string& body);
    void HandlePacket(SConnection& connection, const Bytes2& packet);
    // The next frame bytes of a connection (held: all the units of one packet; polled: one unit).
    bool NextUnit(SConnection& connection, std::string& unit);
    void FillUnits(SConnection& connection);
    // The frames of one packet as units (a chunked packet gives two), faults included.
    void FramePacket(const Bytes2& packet, std::deque<std::string>& units);
    bool Hostile(EFault2 eFault);
    // True when the server is gone for this request; a down link counts towards its return.
    bool IsGone(bool bDownLink);

    SVersion2Source m_Source;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::map<uint64_t, SConnection> m_Connections;
    uint64_t m_nNextClientId = 0x2200000001ull;
    uint64_t m_nNextConnectionId = 0x3300000001ull;
    uint8_t m_nVersion = 2;
    uint32_t m_nBlocksPerPacket = 4;
    bool m_bChunked = false;
    std::optional<uint8_t> m_nRefusal;
    int m_nInjectedStatus = 0;
    uint32_t m_nInjectedCount = 0;
    uint64_t m_nDropGeneration = 0;
    bool m_bPaused = false;
    uint32_t m_nGoneDownLinks = 0;
    bool m_bSilentHeld = false;
    bool m_bRefuseReopens = false;
    bool m_bIgnoreCancels = false;
    bool m_bClosing = false;
    uint32_t m_nHeldLimitMs = 20000;
    std::optional<SHostile2> m_Hostile;
    std::mt19937_64 m_Random{1};
    SCounters2 m_Counters;
};

}  // namespace QRX::test::zovo
