#pragma once

// The loopback image server of the streaming tests: it answers the version 3 requests of the streaming
// client (open, block lists) for datasets that the toolkit's own file objects read from local files,
// so a test can compare every remote read with the local read of the same file. Controls let a test
// drop the sessions, change a dataset, reorder packets, answer from a script, or make the server
// misbehave (hostile mode). It runs over CLoopbackServer: 127.0.0.1 only, a port the kernel picks,
// bounded budgets and deadlines, and it stops by itself.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/streaming/support/loopback_server.h"
#include "tests/streaming/support/zovo2_routes.h"
#include "tests/streaming/support/zovo3_packet_writer.h"

namespace QRX::test::zovo {

using Bytes = zovo3::Bytes;
// Packets of a response body with the id each carries (0 for packets that carry none).
using Packets = std::vector<std::pair<uint32_t, Bytes>>;

// What the server sends of one dataset, read whole when the dataset is added. The VAV datasets come
// from the toolkit's VAV file object (AddVavBytes), the JPEG 2000 datasets (kind 2) from its JP2 file
// object (AddJP2Bytes): the header is the file's memory image and block k its packet k.
class IDataset {
public:
    virtual ~IDataset() = default;
    virtual uint8_t Kind() const = 0;  // 1 VAV, 2 JPEG 2000
    virtual Bytes Header() const = 0;
    virtual uint32_t BlockCount() const = 0;
    // The true bytes of block (or packet) nId; false when the dataset has no such block.
    virtual bool Block(uint32_t nId, Bytes& bytes) const = 0;
};

// The fixed statistics and metadata texts that every dataset carries until the toolkit writes them.
inline constexpr char16_t kFixedStatistics[] = u"<?xml version=\"1.0\"?><Statistics/>";
inline constexpr char16_t kFixedMetaData[] = u"<?xml version=\"1.0\"?><MetaData/>";
// A 736-byte RPC record with known values, for datasets that carry one.
Bytes FixtureRpcRecord();

struct SDatasetTexts {
    std::u16string statistics = kFixedStatistics;
    std::u16string metadata = kFixedMetaData;
    Bytes rpc;  // empty: none
};

// What a request asked for.
enum class ERequestKind : uint8_t { Open, Blocks, NotFound, Malformed };

struct SCounters {
    uint32_t nAccepts = 0;  // TCP connections accepted
    uint32_t nOpens = 0;  // 304 answers among them
    uint32_t nBlockRequests = 0;
    uint32_t nNotFound = 0;   // answered 404 or 500 (a directory or address the server does not serve)
    uint32_t nMalformed = 0;  // answered with a "Malformed request" or "Client version" packet
    uint32_t nNotModified = 0;  // 304 answers
    uint32_t nBlocksServed = 0;  // block packets put into responses (true content, whole or cut by a fault)
    std::vector<uint32_t> idsPerRequest;  // ids in each block request, in arrival order
    uint32_t nProxied = 0;  // requests that came in absolute form, as through a forward proxy
};

// Packet order: shuffled within a response, and some blocks held back to the next block response of
// the same session and layer (where they arrive unrequested). A JPEG 2000 dataset's packets of all
// quality layers take part alike, so its layers arrive out of order.
struct SReorder {
    bool bShuffle = false;
    uint32_t nDeferPercent = 0;
};

// A canned answer for the next request of a kind: sent as it stands.
struct SScripted {
    ERequestKind eFor = ERequestKind::Blocks;
    int nStatus = 200;
    std::string headers;  // extra lines, each ending in CR LF
    std::string body;
    bool bChunked = false;
    bool bClose = false;
};

// The ways the hostile mode misbehaves.
enum class EFault : uint8_t {
    DropBeforeResponse,   // the connection closes before a byte of the response
    DropInsidePacket,     // ... inside a packet of the body
    DropBetweenPackets,   // ... at a packet boundary
    BodyCutShort,         // Content-Length framing, the body ends early and the connection closes
    LengthAboveBody,      // Content-Length above the bytes sent; the connection then closes
    LengthBelowBody,      // Content-Length below the bytes sent; the rest follows on the connection
    BadChunked,           // a chunk size line that is no number
    BadMagic,             // a packet header with a wrong magic at a packet boundary
    BadType,              // a packet header with an unknown type at a packet boundary
    LengthPastBody,       // the last packet's length field (L; N, A, B or 0xFFFFFFFF on open) runs past the body
    ErrorPacket,          // an error packet of any code, above 5 too, among the blocks
    OmittedIds,           // some requested blocks are left out
    DuplicatedIds,        // some blocks are sent twice (true content)
    UnrequestedIds,       // blocks nobody asked for are added (true content)
    StatusMidSession,     // 404, 500 or 503 (to an open too, with SHostile::bOpens)
    OneByteAtATime,       // every byte sent on its own
    Stall,                // the response stops halfway for SHostile::nStallMs (longer than the client's time-out)
    Garbage,              // bytes that are no HTTP at all
};
constexpr uint32_t kFaultCount = static_cast<uint32_t>(EFault::Garbage) + 1;
const char* FaultName(EFault eFault);

struct SHostile {
    uint64_t nSeed = 1;
    std::vector<EFault> faults;  // the kinds to choose from; empty: every kind
    uint32_t nPercent = 100;     // of the responses that misbehave
    bool bOpens = false;         // opens misbehave too (else only block responses)
    uint32_t nStallMs = 2000;
};

struct SServerSettings {
    // The virtual directories the server module answers under; others get nMissingStatus.
    std::vector<std::string> directories = {"/kesto-tsry/", "/zovo/"};
    int nMissingStatus = 404;
    // A test may read local files for seconds between two requests (a sanitizer on a loaded machine),
    // so the server waits longer than the plain loopback server before it stops by itself; every test
    // stops it at its end anyway.
    SServerLimits limits = [] {
        SServerLimits patient;
        patient.nIdleMs = 30000;
        return patient;
    }();
    const STlsSetup* pTls = nullptr;
    // Without the version 2 routes every "zovo.dll" request gets 404 (not counted).
    bool bVersion2 = true;
    // Without the version 3 module every "zovo3.dll" request gets nMissingStatus, as for an unknown
    // directory: the server of a site that offers version 2 only.
    bool bVersion3 = true;
};

class CZovoServer {
public:
    explicit CZovoServer(const SServerSettings& settings = {});
    // Releases any held response, then stops the loopback server and joins its threads (they use this
    // object), so no thread outlives it.
    ~CZovoServer();
    CZovoServer(const CZovoServer&) = delete;
    CZovoServer& operator=(const CZovoServer&) = delete;

    // ---- Datasets, by layer path as the requests name it ("/a.vav") ----
    // Adds or replaces a dataset; replacing gives it a new Last-Modified.
    void AddDataset(const std::string& layer, std::shared_ptr<IDataset> pDataset, SDatasetTexts texts = {});
    // A VAV file from its bytes or its path; an appended opacity file is served as layer + "%7c2", with
    // the fixed texts and no RPC record. False when the toolkit does not open it.
    bool AddVavBytes(const std::string& layer, Bytes bytes, SDatasetTexts texts = {});
    bool AddVavFile(const std::string& layer, const std::string& path, SDatasetTexts texts = {});
    // A JP2 file or bare code stream; false when the toolkit does not open it or makes no header image.
    bool AddJP2Bytes(const std::string& layer, Bytes bytes, SDatasetTexts texts = {});
    bool AddJP2File(const std::string& layer, const std::string& path, SDatasetTexts texts = {});

    // ---- Addresses ----
    uint16_t Port() const { return m_pServer ? m_pServer->Port() : 0; }
    bool IsListening() const { return m_pServer && m_pServer->IsListening(); }
    bool IsSecure() const { return m_Settings.pTls != nullptr; }
    // "zovo://127.0.0.1:PORT/a.vav", or "veriv://..." over TLS.
    std::string DatasetUrl(const std::string& layer) const;
    CLoopbackServer& Http() { return *m_pServer; }
    // The version 2 routes ("{directory}zovo.dll") and their controls.
    CZovo2Routes& Version2() { return *m_pVersion2; }

    // ---- What the server knows ----
    // The bytes a client must receive for a block: what the server sends behind a well-formed header.
    bool TrueBlock(const std::string& layer, uint32_t nId, Bytes& bytes) const;
    std::string LastModified(const std::string& layer) const;
    SCounters Counters() const;
    size_t SessionCount() const;

    // ---- Controls ----
    void DropAllSessions();
    // The dataset's open response carries these header bytes from now on, with a new Last-Modified.
    void ChangeHeader(const std::string& layer, Bytes header);
    void SetReorder(const SReorder& reorder, uint64_t nSeed = 1);
    // Canned answers, each for the next request of its kind, in order.
    void Script(SScripted scripted);
    // The next block responses (count) are sent in pieces that end at these body offsets, with a
    // pause of nPauseMs after each.
    void SplitNextBlockResponses(std::vector<size_t> offsets, uint32_t nPauseMs, uint32_t nCount = 1);
    // The next block response stops after nBodyOffset bytes of its body (a chunk ends there) until
    // ReleaseHeld, or nMaxHoldMs at most; IsHolding tells that it waits now.
    void HoldNextBlockResponse(size_t nBodyOffset, uint32_t nMaxHoldMs = 10000);
    void ReleaseHeld();
    bool IsHolding() const;
    // Hostile mode; a null setting makes the server honest again.
    void SetHostile(std::optional<SHostile> hostile);

private:
    struct SLayer;
    struct SSession;

    SReply Handle(const SSeenRequest& request);
    SReply HandleOpen(const std::string& layer, const SSeenRequest& request);
    SReply HandleBlocks(const std::string& layer, uint64_t nClientId, const std::vector<uint32_t>& ids);
    SLayer* FindLayer(const std::string& layer);
    const SLayer* FindLayer(const std::string& layer) const;
    std::optional<SScripted> TakeScript(ERequestKind eKind);
    // Block packets of the request (in the order sent), with the ids each carries; error packets for
    // ids that are not the dataset's.
    Packets BlockPackets(SLayer& layer, SSession& session, const std::vector<uint32_t>& ids);
    SReply Scripted(const SScripted& scripted);
    void WaitForRelease(uint64_t nArmedAt, uint32_t nMaxHoldMs);
    void CountBlocksServed(const Packets& packets);
    SReply ChunkedReply(const Packets& packets);
    std::optional<EFault> PickFault(bool bOpen);
    SReply Misbehave(EFault eFault, const std::string& headers, Packets packets,
                     const SLayer* pLayer, bool bOpen);

    SServerSettings m_Settings;
    mutable std::mutex m_Mutex;
    std::map<std::string, std::unique_ptr<SLayer>> m_Layers;
    std::map<uint64_t, SSession> m_Sessions;
    uint64_t m_nNextClientId;
    SCounters m_Counters;
    SReorder m_Reorder;
    std::mt19937_64 m_ReorderRandom{1};
    std::vector<SScripted> m_Script;
    std::vector<size_t> m_SplitOffsets;
    uint32_t m_nSplitPauseMs = 0;
    uint32_t m_nSplitCount = 0;
    std::condition_variable m_HoldChanged;
    std::optional<size_t> m_nHoldOffset;  // armed for the next block response
    uint32_t m_nMaxHoldMs = 0;
    uint64_t m_nReleases = 0;
    uint32_t m_nHolding = 0;
    bool m_bClosing = false;
    std::optional<SHostile> m_Hostile;
    std::mt19937_64 m_HostileRandom{1};
    std::unique_ptr<CZovo2Routes> m_pVersion2;
    std::unique_ptr<CLoopbackServer> m_pServer;  // last: its threads stop before the rest goes
};

}  // namespace QRX::test::zovo
