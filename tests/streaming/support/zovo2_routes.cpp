/*
 * Serves the version 2 image protocol over loopback HTTP as a set of per-client connections kept
 * in m_Connections and guarded by m_Mutex. Handle checks the target and sends a POST to UpLink,
 * which decodes one packet and, through HandlePacket, queues answer packets or block ids on the
 * connection. A GET goes to DownLink, which takes those queues out through NextUnit, FillUnits and
 * FramePacket, either one unit per poll or from a held reply's onMore callback that waits on
 * m_Changed. Each control sets its state under the mutex, and the controls that affect held links
 * also wake them.
 */
#include "tests/streaming/support/zovo2_routes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace QRX::test::zovo {

namespace {

// Packet type codes, read from byte 12 of each packet's header.
constexpr uint32_t kTypeOpen = 0, kTypeRequest = 2, kTypeAccepted = 3, kTypeBlocks = 4, kTypeKeepAlive = 6,
                   kTypeRefused = 7, kTypeWithOpacity = 8;

// Reads a little-endian integer from the last byte down. For example, the bytes {0x10, 0, 0, 0}
// with nBytes 4 give 16.
uint64_t Read(const uint8_t* p, int nBytes)
{
    uint64_t nValue = 0;
    for (int i = nBytes - 1; i >= 0; --i)
        nValue = nValue << 8 | p[i];
    return nValue;
}

// Appends the low nBytes of nValue, lowest byte first. For example, 0x0102 with nBytes 2 appends
// 02 01.
void Put(std::string& out, uint64_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        out.push_back(static_cast<char>(nValue >> (8 * i)));
}

void PutBytes(Bytes2& out, uint64_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        out.push_back(static_cast<uint8_t>(nValue >> (8 * i)));
}

// Packet layout: a u32 total length that counts the 16-byte header itself, a u64 client id, a u32
// type, then the body. A keep-alive with an empty body is therefore exactly 16 bytes and says 16.
Bytes2 Packet(uint64_t nClientId, uint32_t nType, const Bytes2& body)
{
    Bytes2 packet;
    PutBytes(packet, 16 + body.size(), 4);
    PutBytes(packet, nClientId, 8);
    PutBytes(packet, nType, 4);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// A frame header word holds the command in the top 8 bits and the length in the low 24, written
// little-endian. Word(2, 7) is 0x02000007, sent as 07 00 00 02. Lengths above 0xFFFFFF are cut by
// the mask.
std::string Word(uint32_t nCommand, uint32_t nLength)
{
    std::string word;
    Put(word, (nCommand << 24) | (nLength & 0xFFFFFF), 4);
    return word;
}

// A held reply has no Content-Length and says Connection: close, so its body ends only when the
// connection closes.
const char kHeldHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";

}  // namespace

// One entry per connection id in m_Connections; every field is read and written only under
// m_Mutex.
struct CZovo2Routes::SConnection {
    std::string layer;
    uint64_t nClientId = 0;
    Bytes2 lastOpen;
    std::deque<Bytes2> packets;       // whole packets not framed yet
    std::deque<std::string> units;    // frame bytes ready: one poll's worth each
    std::deque<uint32_t> pendingIds;  // requested blocks not yet packed
    uint64_t nHeldGeneration = 0;     // the newest held GET serves, older ones end
};

CZovo2Routes::CZovo2Routes(SVersion2Source source) : m_Source(std::move(source)) {}

CZovo2Routes::~CZovo2Routes()
{
    // Setting m_bClosing ends every held callback at its next call, within one 50 ms wait.
    Close();
}

void CZovo2Routes::Close()
{
    std::lock_guard hold(m_Mutex);
    m_bClosing = true;
    m_Changed.notify_all();
}

bool CZovo2Routes::Serves(const std::string& path) const
{
    // Matches any path ending in "zovo.dll"; Handle then accepts only the configured directories
    // and answers 404 for the others.
    return path.size() >= 8 && path.compare(path.size() - 8, 8, "zovo.dll") == 0;
}

SReply CZovo2Routes::Handle(const SSeenRequest& request)
{
    const size_t nQuery = request.target.find('?');
    const std::string path = request.target.substr(0, nQuery);
    const bool bServed = std::any_of(m_Source.directories.begin(), m_Source.directories.end(),
                                     [&](const std::string& directory) { return path == directory + "zovo.dll"; });
    unsigned long long nId = 0;
    int nFive = 0, nPolling = 0;
    const std::string query = nQuery == std::string::npos ? std::string() : request.target.substr(nQuery + 1);
    // The query must hold three comma-separated numbers; for example "?0,5,1" gives id 0 and
    // polling on.
    if (!bServed || std::sscanf(query.c_str(), "%llu,%d,%d", &nId, &nFive, &nPolling) != 3)
        return SReply::Make(404, "no such module");
    // Checked before the method, so POSTs also go unanswered while the server is gone. Only GETs
    // count down towards its return, and the reply closes with no bytes at all.
    if (IsGone(request.method == "GET")) {
        SReply unanswered;
        unanswered.bClose = true;
        return unanswered;
    }
    if (request.method == "GET")
        return DownLink(nId, nPolling != 0);
    if (request.method == "POST")
        return UpLink(nId, request.body);
    return SReply::Make(404, "no such module");
}

// ---- Controls ----

void CZovo2Routes::SetProtocolVersion(uint8_t nVersion)
{
    std::lock_guard hold(m_Mutex);
    m_nVersion = nVersion;
}

void CZovo2Routes::SetBlocksPerPacket(uint32_t nCount)
{
    std::lock_guard hold(m_Mutex);
    // At least one block per packet, so each packed packet takes at least one id from pendingIds.
    m_nBlocksPerPacket = std::max(1u, nCount);
}

void CZovo2Routes::SetChunked(bool bChunked)
{
    std::lock_guard hold(m_Mutex);
    m_bChunked = bChunked;
}

void CZovo2Routes::RefuseOpens(std::optional<uint8_t> nReason)
{
    std::lock_guard hold(m_Mutex);
    m_nRefusal = nReason;
}

void CZovo2Routes::InjectPostStatus(int nStatus, uint32_t nCount)
{
    std::lock_guard hold(m_Mutex);
    m_nInjectedStatus = nStatus;
    m_nInjectedCount = nCount;
}

void CZovo2Routes::DropDownLinks()
{
    std::lock_guard hold(m_Mutex);
    // Held callbacks compare this generation with the one they captured and end on mismatch;
    // queued units stay on the connection for the next link.
    ++m_nDropGeneration;
    m_Changed.notify_all();
}

void CZovo2Routes::SendKeepAlive()
{
    std::lock_guard hold(m_Mutex);
    for (auto& [nId, connection] : m_Connections)
        connection.packets.push_back(Packet(connection.nClientId, kTypeKeepAlive, {}));
    m_Changed.notify_all();
}

void CZovo2Routes::SetHostile(std::optional<SHostile2> hostile)
{
    std::lock_guard hold(m_Mutex);
    m_Hostile = std::move(hostile);
    if (m_Hostile)
        m_Random.seed(m_Hostile->nSeed);
}

void CZovo2Routes::Pause(bool bPaused)
{
    std::lock_guard hold(m_Mutex);
    m_bPaused = bPaused;
    m_Changed.notify_all();
}

void CZovo2Routes::GoAway(uint32_t nDownLinks)
{
    std::lock_guard hold(m_Mutex);
    m_nGoneDownLinks = nDownLinks;
    // Only a nonzero count also ends the held links; GoAway(0) just clears the count.
    if (nDownLinks > 0)
        ++m_nDropGeneration;
    m_Changed.notify_all();
}

void CZovo2Routes::SilenceHeldDownLinks(bool bSilent)
{
    std::lock_guard hold(m_Mutex);
    m_bSilentHeld = bSilent;
}

void CZovo2Routes::RefuseReopens(bool bRefuse)
{
    std::lock_guard hold(m_Mutex);
    m_bRefuseReopens = bRefuse;
}

void CZovo2Routes::IgnoreCancels(bool bIgnore)
{
    std::lock_guard hold(m_Mutex);
    m_bIgnoreCancels = bIgnore;
}

void CZovo2Routes::SetHeldLimitMs(uint32_t nMs)
{
    std::lock_guard hold(m_Mutex);
    m_nHeldLimitMs = nMs;
}

SCounters2 CZovo2Routes::Counters() const
{
    std::lock_guard hold(m_Mutex);
    return m_Counters;
}

bool CZovo2Routes::IsGone(bool bDownLink)
{
    std::lock_guard hold(m_Mutex);
    // Example: after GoAway(2), a POST, a GET and a GET all go unanswered and nUnanswered rises by
    // 3; the next GET is served.
    if (m_nGoneDownLinks == 0)
        return false;
    if (bDownLink)
        --m_nGoneDownLinks;
    ++m_Counters.nUnanswered;
    return true;
}

// Needs m_Mutex held because it draws from m_Random. An empty fault list makes every fault
// eligible. Only an eligible fault draws a number, and it fires when that number mod 100 is below
// nPercent, so 30 fires about three calls in ten.
bool CZovo2Routes::Hostile(EFault2 eFault)
{
    if (!m_Hostile)
        return false;
    const std::vector<EFault2>& faults = m_Hostile->faults;
    if (!faults.empty() && std::find(faults.begin(), faults.end(), eFault) == faults.end())
        return false;
    return m_Random() % 100 < m_Hostile->nPercent;
}

// ---- The down link ----

void CZovo2Routes::FramePacket(const Bytes2& packet, std::deque<std::string>& units)
{
    const std::string bytes(packet.begin(), packet.end());
    const auto nLength = static_cast<uint32_t>(bytes.size());
    // Each check draws on its own, so the earlier faults take precedence. StrayChunk adds a unit
    // and framing carries on, while the next four faults each emit one malformed unit and return.
    if (Hostile(EFault2::StrayChunk))
        units.push_back(Word(2, 7) + "stray!!");
    if (Hostile(EFault2::UnknownCommand))
        return units.push_back(Word(3, nLength) + bytes);
    if (Hostile(EFault2::ZeroChunkedLength))
        return units.push_back(Word(1, 0) + Word(2, nLength) + bytes);
    if (Hostile(EFault2::ChunkPastTotal))
        return units.push_back(Word(1, 1) + Word(2, nLength) + bytes);
    std::string filler;
    // 50 to 249 zero words, that is 200 to 996 bytes, placed before the real frame.
    if (Hostile(EFault2::FillerStorm))
        filler.assign(4 * (50 + m_Random() % 200), '\0');
    if (!m_bChunked)
        return units.push_back(filler + Word(0, nLength) + bytes);
    // Chunked output is a command 1 word with the total length plus a first chunk, and a second
    // chunk in its own unit. For length 33 the chunks are 16 and 17 bytes.
    const uint32_t nHalf = nLength / 2;
    units.push_back(filler + Word(1, nLength) + Word(2, nHalf) + bytes.substr(0, nHalf));
    units.push_back(Word(2, nLength - nHalf) + bytes.substr(nHalf));
}

void CZovo2Routes::FillUnits(SConnection& connection)
{
    // Blocks are packed only when no whole packet waits, so open answers and keep-alives go first.
    if (connection.packets.empty() && !connection.pendingIds.empty()) {
        Bytes2 body;
        uint32_t nCount = 0;
        Bytes2 entries;
        while (!connection.pendingIds.empty() && nCount < m_nBlocksPerPacket) {
            const uint32_t nId = connection.pendingIds.front();
            connection.pendingIds.pop_front();
            Bytes2 block;
            if (!m_Source.block(connection.layer, nId, block))
                continue;
            PutBytes(entries, nId, 4);
            PutBytes(entries, block.size(), 4);
            entries.insert(entries.end(), block.begin(), block.end());
            ++nCount;
        }
        if (nCount > 0) {
            // Body: a u16 block count, then for each block a u32 id, a u32 size and its bytes.
            // BlockLengthPastEnd announces one block more than follows.
            PutBytes(body, Hostile(EFault2::BlockLengthPastEnd) ? nCount + 1 : nCount, 2);
            body.insert(body.end(), entries.begin(), entries.end());
            connection.packets.push_back(Packet(connection.nClientId, kTypeBlocks, body));
            m_Counters.nBlocksSent += nCount;
        }
    }
    // One packet is framed per call, giving one unit or two.
    if (connection.packets.empty())
        return;
    const Bytes2 packet = std::move(connection.packets.front());
    connection.packets.pop_front();
    FramePacket(packet, connection.units);
}

bool CZovo2Routes::NextUnit(SConnection& connection, std::string& unit)
{
    if (connection.units.empty())
        FillUnits(connection);
    if (connection.units.empty())
        return false;
    unit = std::move(connection.units.front());
    connection.units.pop_front();
    return true;
}

SReply CZovo2Routes::DownLink(uint64_t nId, bool bPolling)
{
    std::unique_lock hold(m_Mutex);
    const bool bNew = m_Connections.find(nId) == m_Connections.end();
    // Applies only to a held GET for an id already in the map; polls are still served.
    if (!bPolling && !bNew && m_bRefuseReopens)
        return SReply::Make(404, "");
    // Creates no connection and sends no preamble: the callback only waits in 50 ms steps until
    // close or the deadline.
    if (!bPolling && m_bSilentHeld) {
        ++m_Counters.nDownLinkOpens;
        SReply reply;
        reply.bytes = kHeldHead;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nHeldLimitMs);
        reply.onMore = [this, deadline](std::string&) {
            std::unique_lock lock(m_Mutex);
            if (m_bClosing || std::chrono::steady_clock::now() > deadline)
                return false;
            m_Changed.wait_for(lock, std::chrono::milliseconds(50));
            return true;
        };
        return reply;
    }
    // A client without a provisional identifier gets one of the server's.
    if (nId == 0)
        nId = m_nNextConnectionId++;
    // An id of 0 is replaced before the lookup, so this always creates a new entry, and the
    // preamble hands the new id to the client.
    SConnection& connection = m_Connections[nId];
    std::string preamble;
    // Preamble, sent only on first contact: one version byte followed by the u64 connection id, 9
    // bytes in all.
    if (bNew) {
        preamble.push_back(static_cast<char>(m_nVersion));
        Put(preamble, nId, 8);
    }
    if (bPolling) {
        ++m_Counters.nPolls;
        std::string unit;
        // The first poll of a new connection skips NextUnit and gets only the preamble with status
        // 200.
        if (!bNew && (Hostile(EFault2::Poll204Storm) || m_bPaused || !NextUnit(connection, unit))) {
            ++m_Counters.nPolls204;
            return SReply::Make(204, "");
        }
        return SReply::Make(200, preamble + unit, "Content-Type: application/octet-stream\r\n");
    }
    ++m_Counters.nDownLinkOpens;
    SReply reply;
    reply.bytes = kHeldHead;
    if (bNew && Hostile(EFault2::DropBeforePreamble)) {
        reply.bClose = true;
        // Erasing the connection makes the next GET for this id count as new again.
        m_Connections.erase(nId);
        return reply;
    }
    reply.bytes += preamble;
    // A newer held GET for the same id raises the generation, and the older callback then ends.
    const uint64_t nGeneration = ++connection.nHeldGeneration;
    const uint64_t nDrops = m_nDropGeneration;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nHeldLimitMs);
    // Called under the lock for each piece of the body: true keeps the link open, with more
    // possibly filled, and false closes it. When nothing is ready it waits at most 50 ms, so
    // pause, drops and close take effect quickly.
    reply.onMore = [this, nId, nGeneration, nDrops, deadline](std::string& more) {
        std::unique_lock lock(m_Mutex);
        const auto found = m_Connections.find(nId);
        if (m_bClosing || found == m_Connections.end() || found->second.nHeldGeneration != nGeneration ||
            m_nDropGeneration != nDrops || std::chrono::steady_clock::now() > deadline)
            return false;
        std::string unit;
        if (m_bPaused || !NextUnit(found->second, unit)) {
            m_Changed.wait_for(lock, std::chrono::milliseconds(50));
            return true;
        }
        if (Hostile(EFault2::DropBetweenFrames)) {
            // Putting the unit back means a reopened link resends it from the start.
            found->second.units.push_front(std::move(unit));
            return false;
        }
        if (Hostile(EFault2::DropInsideFrame)) {
            // The frame is lost with the link, as a real cut loses it; a re-request brings it again.
            more = unit.substr(0, unit.size() / 2);
            return false;
        }
        more = std::move(unit);
        return true;
    };
    return reply;
}

// ---- The up link ----

SReply CZovo2Routes::UpLink(uint64_t nId, const std::string& body)
{
    std::unique_lock hold(m_Mutex);
    ++m_Counters.nPosts;
    // Injected statuses are used up first, and the POST's packet is discarded.
    if (m_nInjectedCount > 0) {
        --m_nInjectedCount;
        return SReply::Make(m_nInjectedStatus, "injected");
    }
    if (Hostile(EFault2::SlowPost)) {
        const uint32_t nSlowMs = m_Hostile->nSlowMs;
        // The lock is released during the sleep so other requests proceed; the connection is
        // looked up only after relocking, since the map may have changed.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(nSlowMs));
        hold.lock();
    }
    const auto found = m_Connections.find(nId);
    // The POST body is a u32 length followed by the packet. It is taken only when the length
    // matches the rest exactly and covers the 16-byte header, and only for an id a GET already
    // created. Any other body still gets 200.
    if (body.size() >= 4 && found != m_Connections.end()) {
        const uint64_t nLength = Read(reinterpret_cast<const uint8_t*>(body.data()), 4);
        if (nLength == body.size() - 4 && nLength >= 16)
            HandlePacket(found->second, Bytes2(body.begin() + 4, body.end()));
    }
    m_Changed.notify_all();
    return SReply::Make(200, "");
}

void CZovo2Routes::HandlePacket(SConnection& connection, const Bytes2& packet)
{
    const uint32_t nType = static_cast<uint32_t>(Read(packet.data() + 12, 4));
    if (nType == kTypeKeepAlive) {
        ++m_Counters.nKeepAlives;
        return;
    }
    // The URL is read as a C string starting at byte 17.
    if (nType == kTypeOpen && packet.size() > 17) {
        ++m_Counters.nOpens;
        // The URL after its host: "zovo://host:port/layer".
        const std::string url(reinterpret_cast<const char*>(packet.data() + 17));
        const size_t nHost = url.find("://");
        const size_t nPath = nHost == std::string::npos ? std::string::npos : url.find('/', nHost + 3);
        connection.layer = nPath == std::string::npos ? std::string() : url.substr(nPath);
        // Each open gets a fresh client id and forgets the ids still pending.
        connection.nClientId = m_nNextClientId++;
        connection.pendingIds.clear();
        Bytes2 header;
        bool bOpacity = false;
        Bytes2 body;
        if (Hostile(EFault2::ShortOpenAnswer)) {
            // A raw 12-byte packet whose length word says 12, shorter than the 16-byte header.
            connection.packets.push_back(Bytes2{12, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
            return;
        }
        if (m_nRefusal || !m_Source.header(connection.layer, header, bOpacity) || header.size() > 0xFFFF) {
            // A type 7 body is one reason byte: the chosen reason, or 1 when the layer is unknown
            // or its header does not fit a u16 length.
            body.push_back(m_nRefusal ? *m_nRefusal : 1);
            connection.packets.push_back(Packet(connection.nClientId, kTypeRefused, body));
            return;
        }
        Bytes2 opacityHeader;
        bool bOpacityFound = false;
        if (bOpacity)
            bOpacityFound = m_Source.header(connection.layer + "%7c2", opacityHeader, bOpacity) && opacityHeader.size() <= 0xFFFF;
        // Accepted body: a status byte 0, a u16 header length, an optional u16 opacity length,
        // then the header bytes and the optional opacity bytes.
        body.push_back(0);
        PutBytes(body, header.size(), 2);
        if (bOpacityFound)
            PutBytes(body, opacityHeader.size(), 2);
        body.insert(body.end(), header.begin(), header.end());
        if (bOpacityFound)
            body.insert(body.end(), opacityHeader.begin(), opacityHeader.end());
        connection.packets.push_back(Packet(connection.nClientId, bOpacityFound ? kTypeWithOpacity : kTypeAccepted, body));
        return;
    }
    if (nType != kTypeRequest || packet.size() < 32)
        return;
    m_Counters.clientIdsSeen.push_back(Read(packet.data() + 4, 8));
    // Request layout: a u16 cancel count at byte 28 followed by u32 ids, then a u16 request count
    // followed by u32 ids. Each loop stops at the packet's end.
    size_t nOffset = 28;
    const uint64_t nCancels = Read(packet.data() + nOffset, 2);
    nOffset += 2;
    for (uint64_t i = 0; i < nCancels && nOffset + 4 <= packet.size(); ++i, nOffset += 4) {
        const auto nId = static_cast<uint32_t>(Read(packet.data() + nOffset, 4));
        auto& pending = connection.pendingIds;
        if (!m_bIgnoreCancels)
            pending.erase(std::remove(pending.begin(), pending.end(), nId), pending.end());
    }
    if (nOffset + 2 > packet.size())
        return;
    const uint64_t nRequests = Read(packet.data() + nOffset, 2);
    nOffset += 2;
    // Records the announced count even when fewer ids fit in the packet.
    m_Counters.idsPerRequest.push_back(static_cast<uint32_t>(nRequests));
    for (uint64_t i = 0; i < nRequests && nOffset + 4 <= packet.size(); ++i, nOffset += 4)
        connection.pendingIds.push_back(static_cast<uint32_t>(Read(packet.data() + nOffset, 4)));
}

}  // namespace QRX::test::zovo
