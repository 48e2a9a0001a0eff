/*
 * A loopback test server that serves VAV and JPEG 2000 datasets over a small HTTP protocol, with a
 * separate version-2 route set handled by CZovo2Routes. Datasets are read whole when they are
 * added and stored as SLayer records under m_Mutex, so every reply is built from recorded bytes.
 * Handle parses each request, opens a session per client id, and answers block requests with
 * chunked replies through Frame and SWire. Tests can queue scripted replies, reorder or defer
 * blocks, split or hold chunked replies at body offsets, and turn on a seeded hostile mode that
 * picks faults for Misbehave.
 */
#include "tests/streaming/support/zovo_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "jp2/file/jp2_file.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "runtime/wide_text.h"
#include "vav/file/vav_file.h"
#include "view/metadata_records.h"

namespace QRX::test::zovo {

// Builds a raw RPC record: value-initialised, then a few scalars and two 20-entry arrays filled
// (entry 3 gets a line numerator of 3.5 and a sample denominator of -3), then copied byte for byte
// in host order.
Bytes FixtureRpcRecord()
{
    QRXRPCData rpc{};
    rpc.fErrorBias = 1.5;
    rpc.fLineOffset = 512.0;
    rpc.fSampleOffset = 256.0;
    rpc.fLatitudeScale = 0.25;
    for (int i = 0; i < 20; ++i) {
        rpc.fLineNumerator[i] = i + 0.5;
        rpc.fSampleDenominator[i] = -i;
    }
    // The size check keeps the fixture bound to the record layout that readers of these bytes
    // expect.
    static_assert(sizeof(rpc) == 736);
    Bytes bytes(sizeof(rpc));
    std::memcpy(bytes.data(), &rpc, sizeof(rpc));
    return bytes;
}

namespace {

// ---- VAV datasets through the toolkit's own file object ----

// One VAV file, open through the toolkit's file object, and its appended opacity file when it has one.
class CVavSource {
public:
    // The stream reads straight from m_Bytes, which is declared before the stream and file, so the
    // buffer outlives both; if the buffer cannot be opened, m_bOpen stays false.
    explicit CVavSource(Bytes bytes) : m_Bytes(std::move(bytes))
    {
        if (m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false, CWideText(u"served"))
                .Failed())
            return;
        m_bOpen = !m_File.Open(&m_Stream).Failed();
    }
    ~CVavSource() { (void)m_File.Close(); }
    // Copying is deleted because the stream and file point into this object's own buffer.
    CVavSource(const CVavSource&) = delete;
    CVavSource& operator=(const CVavSource&) = delete;

    bool IsOpen() const { return m_bOpen; }
    bool HasOpacity() const { return m_bOpen && m_File.GetOpacityFile() != nullptr; }
    // With bOpacity set this dereferences the opacity file, so callers must check HasOpacity
    // first.
    VAV::CFile& File(bool bOpacity) { return bOpacity ? *m_File.GetOpacityFile() : m_File; }

private:
    Bytes m_Bytes;
    CMemoryIOStream m_Stream;
    VAV::CFile m_File;
    bool m_bOpen = false;
};

// A view of the main or the opacity file of a shared CVavSource, so both layers of one VAV file
// read through a single open file object.
class CVavDataset : public IDataset {
public:
    CVavDataset(std::shared_ptr<CVavSource> pSource, bool bOpacity) : m_pSource(std::move(pSource)), m_bOpacity(bOpacity) {}

    uint8_t Kind() const override { return static_cast<uint8_t>(m_pSource->File(m_bOpacity).GetFileKind()); }

    // Copies the file's in-memory header image; a null image gives an empty header.
    Bytes Header() const override
    {
        uint32_t nLength = 0;
        const uint8_t* pImage = m_pSource->File(m_bOpacity).GetMemImage(nLength);
        return pImage ? Bytes(pImage, pImage + nLength) : Bytes();
    }

    uint32_t BlockCount() const override { return m_pSource->File(m_bOpacity).GetBlockCount(); }

    // Each block read returns a toolkit buffer that is copied into bytes and then released with
    // QRXMemFree; a null buffer means the block cannot be read.
    bool Block(uint32_t nId, Bytes& bytes) const override
    {
        uint32_t nLength = 0;
        uint8_t* pData = m_pSource->File(m_bOpacity).ReadBlock(nId, nLength);
        if (!pData)
            return false;
        bytes.assign(pData, pData + nLength);
        QRXMemFree(pData);
        return true;
    }

private:
    std::shared_ptr<CVavSource> m_pSource;
    bool m_bOpacity;
};

// ---- JPEG 2000 datasets through the toolkit's own file object ----

// One JPEG 2000 file (JP2 or a bare code stream): its header image and its packets by global number.
class CJP2Dataset : public IDataset {
public:
    // Opens the same way as CVavSource: the stream reads from m_Bytes, and a failure leaves IsOpen
    // false.
    explicit CJP2Dataset(Bytes bytes) : m_Bytes(std::move(bytes))
    {
        if (m_Stream.OpenBuffer(m_Bytes.data(), static_cast<uint32_t>(m_Bytes.size()), false, false, CWideText(u"served"))
                .Failed())
            return;
        m_bOpen = !m_File.Open(&m_Stream).Failed();
    }
    ~CJP2Dataset() override { (void)m_File.Close(); }
    CJP2Dataset(const CJP2Dataset&) = delete;
    CJP2Dataset& operator=(const CJP2Dataset&) = delete;

    bool IsOpen() const { return m_bOpen; }
    uint8_t Kind() const override { return static_cast<uint8_t>(m_File.GetFileKind()); }

    Bytes Header() const override
    {
        uint32_t nLength = 0;
        const uint8_t* pImage = m_File.GetMemImage(nLength);
        return pImage ? Bytes(pImage, pImage + nLength) : Bytes();
    }

    uint32_t BlockCount() const override { return m_File.GetBlockCount(); }

    // The packet length is signed, so a negative length is clamped to zero and yields an empty
    // packet rather than a bad range.
    bool Block(uint32_t nId, Bytes& bytes) const override
    {
        int32_t nLength = 0;
        uint8_t* pData = m_File.ReadPacket(nId, nLength);
        if (!pData)
            return false;
        bytes.assign(pData, pData + std::max(nLength, 0));
        QRXMemFree(pData);
        return true;
    }

private:
    Bytes m_Bytes;
    CMemoryIOStream m_Stream;
    // The file object's queries are not const; the dataset is read whole, once, when it is added.
    mutable JP2::CFile m_File;
    bool m_bOpen = false;
};

// Reads the whole file in binary mode; a file that cannot be opened gives nullopt, and an empty
// file gives an empty Bytes.
std::optional<Bytes> ReadLocalFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Layer names as the requests carry them: the opacity layer of "/a.vav" is "/a.vav%7c2".
const std::string kOpacitySuffix = "%7c2";

std::string HttpDate(uint32_t nGeneration)
{
    // A fixed day, one minute later for every change of the dataset.
    char text[64];
    // Generation 75 gives hour 10 + 75/60 % 14 = 11 and minute 75 % 60 = 15; the hour wraps back
    // to 10 after 840 generations.
    std::snprintf(text, sizeof(text), "Tue, 01 Dec 2026 %02u:%02u:00 GMT", 10 + nGeneration / 60 % 14, nGeneration % 60);
    return text;
}

std::string ToString(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Splits on '&' and then on the first '='; pieces with no '=' are dropped, and for a repeated name
// the first value wins because emplace keeps an existing key. For "cmd=1&x&cmd=0", cmd is "1".
std::map<std::string, std::string> QueryParameters(const std::string& query)
{
    std::map<std::string, std::string> parameters;
    size_t nStart = 0;
    // The loop runs while nStart <= size, so a trailing '&' yields one more, empty piece, which
    // the '=' check then ignores.
    while (nStart <= query.size()) {
        size_t nEnd = query.find('&', nStart);
        if (nEnd == std::string::npos)
            nEnd = query.size();
        const std::string pair = query.substr(nStart, nEnd - nStart);
        const size_t nEquals = pair.find('=');
        if (nEquals != std::string::npos)
            parameters.emplace(pair.substr(0, nEquals), pair.substr(nEquals + 1));
        nStart = nEnd + 1;
    }
    return parameters;
}

// Only 1 to 20 decimal digits pass; strtoull sets errno to ERANGE for 20-digit values above
// UINT64_MAX, and that case returns false.
bool ParseU64(const std::string& text, uint64_t& nValue)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    nValue = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// "12,13,40"; false for an empty list or any entry that is no u32.
bool ParseIdList(const std::string& text, std::vector<uint32_t>& ids)
{
    // An empty entry, such as the one after a trailing comma in "12,", fails ParseU64 and rejects
    // the whole list; ids are appended, so callers pass an empty vector.
    size_t nStart = 0;
    while (nStart <= text.size()) {
        size_t nEnd = text.find(',', nStart);
        if (nEnd == std::string::npos)
            nEnd = text.size();
        uint64_t nId = 0;
        if (!ParseU64(text.substr(nStart, nEnd - nStart), nId) || nId > UINT32_MAX)
            return false;
        ids.push_back(static_cast<uint32_t>(nId));
        nStart = nEnd + 1;
    }
    return !ids.empty();
}

// Takes the status line from a reply built by SReply::Make, up to and including its first CRLF, so
// status texts match the ones that SReply uses.
std::string StatusLine(int nStatus)
{
    const std::string reply = SReply::Make(nStatus, "").bytes;
    return reply.substr(0, reply.find("\r\n") + 2);
}

// Lowercase hex with no prefix, as chunk size lines need: 26 gives "1a".
std::string Hex(size_t nValue)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%zx", nValue);
    return text;
}

// Byte 2 is where BadHeader writes a packet type, and type 3 marks a block; anything shorter than
// three bytes is not a block.
bool IsBlockPacket(const Bytes& packet)
{
    return packet.size() > 2 && packet[2] == 3;
}

// A response on the wire, with where its body bytes landed.
struct SWire {
    std::string bytes;
    size_t nBodyLength = 0;
    // Start of each packet within the body, in packet order, filled by Frame.
    std::vector<size_t> packetStarts;  // body offsets
    // For each chunk (or the one Content-Length body): its body offset, the wire offset of its size
    // line (of its first byte without chunks) and of its first data byte.
    struct SChunk {
        size_t nBody, nSizeLine, nData;
    };
    std::vector<SChunk> chunks;

    // upper_bound finds the first chunk starting after nBody, and the one before it holds nBody.
    // With chunks at body 0 (data at wire 43) and body 10 (data at wire 58), body offset 12 maps
    // to 58 + 2 = 60; with no chunks the wire end is returned.
    size_t WireOffset(size_t nBody) const
    {
        auto after = std::upper_bound(chunks.begin(), chunks.end(), nBody, [](size_t n, const SChunk& c) { return n < c.nBody; });
        if (after == chunks.begin())
            return bytes.size();
        --after;
        return after->nData + (nBody - after->nBody);
    }
    // Where the chunk holding body offset nBody begins on the wire (its size line).
    size_t ChunkStart(size_t nBody) const
    {
        for (const SChunk& chunk : chunks) {
            if (chunk.nBody == nBody)
                return chunk.nSizeLine;
        }
        return WireOffset(nBody);
    }
    size_t PacketEnd(size_t nPacket) const
    {
        // The last packet ends at the body length.
        return nPacket + 1 < packetStarts.size() ? packetStarts[nPacket + 1] : nBodyLength;
    }
};

// Chunked: a chunk per packet, further cut at the split offsets (body offsets). Otherwise one body
// with Content-Length, or nContentLength when given.
SWire Frame(int nStatus, const std::string& headers, const Packets& packets, bool bChunked,
            const std::vector<size_t>& splits = {}, std::optional<size_t> nContentLength = std::nullopt)
{
    // Packets are joined into one body first, and the packet starts are recorded before each
    // append.
    SWire wire;
    std::string body;
    for (const auto& packet : packets) {
        wire.packetStarts.push_back(body.size());
        body.append(packet.second.begin(), packet.second.end());
    }
    wire.nBodyLength = body.size();
    if (!bChunked) {
        // An explicit nContentLength can differ from the real body length; the body is still
        // written whole.
        wire.bytes = StatusLine(nStatus) + headers + "Content-Length: " + std::to_string(nContentLength.value_or(body.size())) +
                     "\r\n\r\n";
        // The single Content-Length "chunk" has no size line, so both its wire offsets point at
        // the first body byte.
        wire.chunks.push_back({0, wire.bytes.size(), wire.bytes.size()});
        wire.bytes += body;
        return wire;
    }
    wire.bytes = StatusLine(nStatus) + headers + "Transfer-Encoding: chunked\r\n\r\n";
    std::vector<size_t> cuts = wire.packetStarts;
    // Splits at 0 or at or past the body end are dropped, since they would not cut anything.
    for (const size_t nSplit : splits) {
        if (nSplit > 0 && nSplit < body.size())
            cuts.push_back(nSplit);
    }
    cuts.push_back(body.size());
    std::sort(cuts.begin(), cuts.end());
    // Removing duplicate cuts means no chunk of length zero is written, which would end the
    // chunked body early; an empty body therefore gives only the terminator. Packets of 10 and 6
    // bytes with split 4 give cuts 0, 4, 10, 16 and chunks of 4, 6 and 6 bytes.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const size_t nLength = cuts[i + 1] - cuts[i];
        const size_t nSizeLine = wire.bytes.size();
        wire.bytes += Hex(nLength) + "\r\n";
        wire.chunks.push_back({cuts[i], nSizeLine, wire.bytes.size()});
        wire.bytes.append(body, cuts[i], nLength);
        wire.bytes += "\r\n";
    }
    wire.bytes += "0\r\n\r\n";
    return wire;
}

}  // namespace

// A dataset as served: read whole when it is added, so that what the server sends is what it recorded.
struct CZovoServer::SLayer {
    // Defaults to kind 1 until AddDataset copies the dataset's own kind.
    uint8_t nKind = 1;
    Bytes header;
    std::vector<std::optional<Bytes>> blocks;  // none where the dataset cannot read the block
    SDatasetTexts texts;
    // Starts at 0 and goes up on each re-add or header change; HttpDate turns it into the
    // Last-Modified value.
    uint32_t nGeneration = 0;

    // Null both for an id past the block count and for a block the dataset could not read.
    const Bytes* Block(uint32_t nId) const { return nId < blocks.size() && blocks[nId] ? &*blocks[nId] : nullptr; }
};

struct CZovoServer::SSession {
    // HandleBlocks compares block requests with this string exactly, so a session opened as
    // "/a.vav|x" does not match "/a.vav".
    std::string layer;  // as the open named it
    // Block packets held back for the next response and sent first in it.
    Packets deferred;  // block packets held back for the next response
};

// Client ids start from a fixed value and go up by one per open.
CZovoServer::CZovoServer(const SServerSettings& settings)
    : m_Settings(settings), m_nNextClientId(0x5A0000001ull)
{
    SVersion2Source source;
    source.directories = settings.directories;
    // The version-2 callbacks take m_Mutex themselves, so they must be called without it held; the
    // opacity flag is reported when a layer with the opacity suffix exists under the exact
    // requested name.
    source.header = [this](const std::string& layer, Bytes2& header, bool& bOpacity) {
        std::lock_guard hold(m_Mutex);
        const SLayer* pLayer = FindLayer(layer);
        if (pLayer == nullptr)
            return false;
        header = pLayer->header;
        bOpacity = m_Layers.count(layer + kOpacitySuffix) != 0;
        return true;
    };
    source.block = [this](const std::string& layer, uint32_t nId, Bytes2& block) { return TrueBlock(layer, nId, block); };
    m_pVersion2 = std::make_unique<CZovo2Routes>(std::move(source));
    // The loopback server calls Handle once for each request it receives.
    m_pServer = std::make_unique<CLoopbackServer>([this](const SSeenRequest& request) { return Handle(request); },
                                                   settings.limits, settings.pTls);
}

CZovoServer::~CZovoServer()
{
    {
        std::lock_guard hold(m_Mutex);
        m_bClosing = true;
    }
    m_HoldChanged.notify_all();
    m_pVersion2->Close();
    m_pServer.reset();
}

// Every block is read before the lock is taken, so a slow dataset does not block requests; only
// the swap into m_Layers runs under m_Mutex.
void CZovoServer::AddDataset(const std::string& layer, std::shared_ptr<IDataset> pDataset, SDatasetTexts texts)
{
    auto pNew = std::make_unique<SLayer>();
    pNew->nKind = pDataset->Kind();
    pNew->header = pDataset->Header();
    pNew->blocks.resize(pDataset->BlockCount());
    for (uint32_t nId = 0; nId < pNew->blocks.size(); ++nId) {
        Bytes bytes;
        if (pDataset->Block(nId, bytes))
            pNew->blocks[nId] = std::move(bytes);
    }
    pNew->texts = std::move(texts);
    std::lock_guard hold(m_Mutex);
    std::unique_ptr<SLayer>& pLayer = m_Layers[layer];
    // A replaced layer keeps counting from its old generation, so its Last-Modified changes and an
    // earlier If-Modified-Since no longer matches; a new layer starts at 0.
    pNew->nGeneration = pLayer ? pLayer->nGeneration + 1 : 0;
    pLayer = std::move(pNew);
}

bool CZovoServer::AddVavBytes(const std::string& layer, Bytes bytes, SDatasetTexts texts)
{
    auto pSource = std::make_shared<CVavSource>(std::move(bytes));
    if (!pSource->IsOpen())
        return false;
    // The opacity layer is added before the main one, so any request that already sees the main
    // layer also finds its opacity layer; it gets default texts.
    if (pSource->HasOpacity())
        AddDataset(layer + kOpacitySuffix, std::make_shared<CVavDataset>(pSource, true));
    // The datasets are only read during AddDataset, so the shared source and its open file are
    // released when this function returns.
    AddDataset(layer, std::make_shared<CVavDataset>(pSource, false), std::move(texts));
    return true;
}

bool CZovoServer::AddVavFile(const std::string& layer, const std::string& path, SDatasetTexts texts)
{
    std::optional<Bytes> bytes = ReadLocalFile(path);
    return bytes && AddVavBytes(layer, std::move(*bytes), std::move(texts));
}

bool CZovoServer::AddJP2Bytes(const std::string& layer, Bytes bytes, SDatasetTexts texts)
{
    auto pDataset = std::make_shared<CJP2Dataset>(std::move(bytes));
    // A JPEG 2000 file with no header image is refused as well as one that fails to open.
    if (!pDataset->IsOpen() || pDataset->Header().empty())
        return false;
    AddDataset(layer, std::move(pDataset), std::move(texts));
    return true;
}

bool CZovoServer::AddJP2File(const std::string& layer, const std::string& path, SDatasetTexts texts)
{
    std::optional<Bytes> bytes = ReadLocalFile(path);
    return bytes && AddJP2Bytes(layer, std::move(*bytes), std::move(texts));
}

std::string CZovoServer::DatasetUrl(const std::string& layer) const
{
    // The scheme depends on whether TLS settings are given; the layer is appended as is, so it
    // needs its leading '/'.
    return std::string(m_Settings.pTls ? "veriv" : "zovo") + "://127.0.0.1:" + std::to_string(Port()) + layer;
}

CZovoServer::SLayer* CZovoServer::FindLayer(const std::string& layer)
{
    // "/a.vav|x|y" names a part of "/a.vav" unless that text is a dataset of its own.
    auto found = m_Layers.find(layer);
    // Falls back to the text before the first '|': "/a.vav|x|y" finds "/a.vav"; an exact match
    // wins, so "/a.vav%7c2" finds the opacity layer.
    if (found == m_Layers.end())
        found = m_Layers.find(layer.substr(0, layer.find('|')));
    return found == m_Layers.end() ? nullptr : found->second.get();
}

// Delegates to the non-const lookup, which changes nothing.
const CZovoServer::SLayer* CZovoServer::FindLayer(const std::string& layer) const
{
    return const_cast<CZovoServer*>(this)->FindLayer(layer);
}

// Copies the block under m_Mutex, since a re-add can replace the layer at any time; false for an
// unknown layer or unreadable block.
bool CZovoServer::TrueBlock(const std::string& layer, uint32_t nId, Bytes& bytes) const
{
    std::lock_guard hold(m_Mutex);
    const SLayer* pLayer = FindLayer(layer);
    const Bytes* pBlock = pLayer ? pLayer->Block(nId) : nullptr;
    if (pBlock)
        bytes = *pBlock;
    return pBlock != nullptr;
}

std::string CZovoServer::LastModified(const std::string& layer) const
{
    std::lock_guard hold(m_Mutex);
    const SLayer* pLayer = FindLayer(layer);
    // Empty for an unknown layer.
    return pLayer ? HttpDate(pLayer->nGeneration) : std::string();
}

SCounters CZovoServer::Counters() const
{
    std::lock_guard hold(m_Mutex);
    SCounters counters = m_Counters;
    // Accepts are counted by the loopback server, not here, so they are read at snapshot time.
    counters.nAccepts = m_pServer ? m_pServer->Accepts() : 0;
    return counters;
}

size_t CZovoServer::SessionCount() const
{
    std::lock_guard hold(m_Mutex);
    return m_Sessions.size();
}

// Later block requests with a dropped client id get an error packet with code 0 from HandleBlocks.
void CZovoServer::DropAllSessions()
{
    std::lock_guard hold(m_Mutex);
    m_Sessions.clear();
}

// Only the header changes; the blocks stay, and the generation bump gives a new Last-Modified.
void CZovoServer::ChangeHeader(const std::string& layer, Bytes header)
{
    std::lock_guard hold(m_Mutex);
    if (SLayer* pLayer = FindLayer(layer)) {
        pLayer->header = std::move(header);
        ++pLayer->nGeneration;
    }
}

void CZovoServer::SetReorder(const SReorder& reorder, uint64_t nSeed)
{
    std::lock_guard hold(m_Mutex);
    m_Reorder = reorder;
    // Seeding here makes shuffles and deferrals repeat for the same seed and request sequence.
    m_ReorderRandom.seed(nSeed);
}

void CZovoServer::Script(SScripted scripted)
{
    std::lock_guard hold(m_Mutex);
    m_Script.push_back(std::move(scripted));
}

// The offsets apply to the next nCount chunked replies, counting error replies that go through
// ChunkedReply, and each of those pauses nPauseMs at every split.
void CZovoServer::SplitNextBlockResponses(std::vector<size_t> offsets, uint32_t nPauseMs, uint32_t nCount)
{
    std::lock_guard hold(m_Mutex);
    std::sort(offsets.begin(), offsets.end());
    m_SplitOffsets = std::move(offsets);
    m_nSplitPauseMs = nPauseMs;
    m_nSplitCount = nCount;
}

void CZovoServer::SetHostile(std::optional<SHostile> hostile)
{
    std::lock_guard hold(m_Mutex);
    m_Hostile = std::move(hostile);
    // Reseeding on each set makes the sequence of faults repeat for a given seed.
    if (m_Hostile)
        m_HostileRandom.seed(m_Hostile->nSeed);
}

// Caller holds m_Mutex. The first queued reply for this kind is taken and removed, so replies for
// one kind come out in the order they were queued.
std::optional<SScripted> CZovoServer::TakeScript(ERequestKind eKind)
{
    auto found = std::find_if(m_Script.begin(), m_Script.end(), [&](const SScripted& s) { return s.eFor == eKind; });
    if (found == m_Script.end())
        return std::nullopt;
    SScripted scripted = std::move(*found);
    m_Script.erase(found);
    return scripted;
}

// ---- Requests ----

SReply CZovoServer::Handle(const SSeenRequest& seen)
{
    // Forward-proxy mode: an absolute-form request line is served as if it had come here directly,
    // whatever host it names; the server forwards to nobody else.
    SSeenRequest request = seen;
    if (request.target.rfind("http://", 0) == 0) {
        const size_t nPath = request.target.find('/', 7);
        request.target = nPath == std::string::npos ? "/" : request.target.substr(nPath);
        std::lock_guard hold(m_Mutex);
        ++m_Counters.nProxied;
    }
    // The version-2 routes are checked before m_Mutex is taken, because their callbacks lock it
    // themselves; when version 2 is off those paths get a 404.
    if (m_pVersion2->Serves(request.target.substr(0, request.target.find('?'))))
        return m_Settings.bVersion2 ? m_pVersion2->Handle(request) : SReply::Make(404, "no such module");
    std::lock_guard hold(m_Mutex);
    const size_t nQuery = request.target.find('?');
    const std::string path = request.target.substr(0, nQuery);
    const std::string query = nQuery == std::string::npos ? std::string() : request.target.substr(nQuery + 1);
    // Only a GET of "zovo3.dll" under a configured directory, with version 3 enabled, reaches the
    // protocol below.
    const bool bModule = std::any_of(m_Settings.directories.begin(), m_Settings.directories.end(),
                                     [&](const std::string& directory) { return path == directory + "zovo3.dll"; }) &&
                       m_Settings.bVersion3;
    if (request.method != "GET" || !bModule) {
        // Counters go up before a scripted reply is consulted, so scripted requests are counted
        // too.
        ++m_Counters.nNotFound;
        if (std::optional<SScripted> scripted = TakeScript(ERequestKind::NotFound))
            return Scripted(*scripted);
        return SReply::Make(m_Settings.nMissingStatus, "no such module");
    }
    const std::map<std::string, std::string> parameters = QueryParameters(query);
    auto Parameter = [&](const char* pszName) {
        auto found = parameters.find(pszName);
        return found == parameters.end() ? std::string() : found->second;
    };
    const std::string command = Parameter("cmd");
    const std::string layer = Parameter("layer");
    const bool bOpen = command == "0";
    // The command must be "0" (open) or "1" (blocks), the layer must be non-empty and v must be
    // "1".
    if ((!bOpen && command != "1") || layer.empty() || Parameter("v") != "1") {
        ++m_Counters.nMalformed;
        if (std::optional<SScripted> scripted = TakeScript(ERequestKind::Malformed))
            return Scripted(*scripted);
        // Code 4 when v is present but not "1" (for example "v=2"), otherwise code 3, as for a
        // missing v or "cmd=7"; these replies carry a Content-Length body, not chunks.
        const uint8_t nCode = Parameter("v") != "1" && !Parameter("v").empty() ? 4 : 3;
        return SReply::Make(200, ToString(zovo3::ErrorPacket(nCode, 0)));
    }
    if (bOpen) {
        ++m_Counters.nOpens;
        if (std::optional<SScripted> scripted = TakeScript(ERequestKind::Open))
            return Scripted(*scripted);
        return HandleOpen(layer, request);
    }
    ++m_Counters.nBlockRequests;
    // A Blocks script is taken before cid and bl are parsed, so a scripted reply answers even a
    // request whose ids would not parse.
    if (std::optional<SScripted> scripted = TakeScript(ERequestKind::Blocks))
        return Scripted(*scripted);
    uint64_t nClientId = 0;
    std::vector<uint32_t> ids;
    // Unparseable ids get a chunked error packet with code 3, and the request is not added to
    // idsPerRequest.
    if (!ParseU64(Parameter("cid"), nClientId) || !ParseIdList(Parameter("bl"), ids)) {
        ++m_Counters.nMalformed;
        return ChunkedReply({{0, zovo3::ErrorPacket(3, 0)}});
    }
    m_Counters.idsPerRequest.push_back(static_cast<uint32_t>(ids.size()));
    return HandleBlocks(layer, nClientId, ids);
}

// A scripted body goes out as a single packet, with chunked or Content-Length framing as scripted,
// and with no splits or pauses.
SReply CZovoServer::Scripted(const SScripted& scripted)
{
    Packets body;
    if (!scripted.body.empty())
        body.emplace_back(0, Bytes(scripted.body.begin(), scripted.body.end()));
    SReply reply;
    reply.bytes = Frame(scripted.nStatus, scripted.headers, body, scripted.bChunked).bytes;
    reply.bClose = scripted.bClose;
    return reply;
}

// Caller holds m_Mutex. Each call uses up one pending split, and a hold armed by
// HoldNextBlockResponse applies to this reply only.
SReply CZovoServer::ChunkedReply(const Packets& packets)
{
    std::vector<size_t> splits;
    SReply reply;
    if (m_nSplitCount > 0) {
        --m_nSplitCount;
        splits = m_SplitOffsets;
        reply.nPauseMs = m_nSplitPauseMs;
    }
    const std::optional<size_t> nHold = m_nHoldOffset;
    m_nHoldOffset.reset();
    if (nHold)
        splits.push_back(*nHold);
    const SWire wire = Frame(200, "Content-Type: application/octet-stream\r\n", packets, true, splits);
    reply.bytes = wire.bytes;
    for (const size_t nSplit : splits)
        reply.pauses.push_back(wire.ChunkStart(nSplit));
    std::sort(reply.pauses.begin(), reply.pauses.end());
    if (nHold) {
        const size_t nHoldAt = wire.ChunkStart(*nHold);
        // m_nReleases is captured when the hold is armed, so a ReleaseHeld issued before the
        // sender reaches the pause still lets it pass.
        reply.onPause = [this, nHoldAt, nArmedAt = m_nReleases, nMaxHoldMs = m_nMaxHoldMs](size_t nOffset) {
            if (nOffset == nHoldAt)
                WaitForRelease(nArmedAt, nMaxHoldMs);
        };
    }
    return reply;
}

// Arms a hold for the next chunked reply: sending stops at the chunk starting at nBodyOffset until
// ReleaseHeld, closing, or nMaxHoldMs.
void CZovoServer::HoldNextBlockResponse(size_t nBodyOffset, uint32_t nMaxHoldMs)
{
    std::lock_guard hold(m_Mutex);
    m_nHoldOffset = nBodyOffset;
    m_nMaxHoldMs = nMaxHoldMs;
}

void CZovoServer::ReleaseHeld()
{
    {
        std::lock_guard hold(m_Mutex);
        // Releasing is a counter, not a flag: it ends every hold armed before this call, and holds
        // armed later wait for the next release.
        ++m_nReleases;
    }
    m_HoldChanged.notify_all();
}

bool CZovoServer::IsHolding() const
{
    std::lock_guard hold(m_Mutex);
    // True while any response is waiting in WaitForRelease, so a test can wait for a hold to be
    // reached before acting.
    return m_nHolding > 0;
}

// Runs from the send path's pause callback, not under m_Mutex; wait_for releases the lock while it
// waits, and m_nHolding counts waiters for IsHolding.
void CZovoServer::WaitForRelease(uint64_t nArmedAt, uint32_t nMaxHoldMs)
{
    std::unique_lock hold(m_Mutex);
    ++m_nHolding;
    m_HoldChanged.wait_for(hold, std::chrono::milliseconds(nMaxHoldMs), [&] { return m_nReleases > nArmedAt || m_bClosing; });
    --m_nHolding;
}

SReply CZovoServer::HandleOpen(const std::string& layer, const SSeenRequest& request)
{
    SLayer* pLayer = FindLayer(layer);
    // An unknown layer gets error code 1 with status 200 and a Content-Length body.
    if (!pLayer)
        return SReply::Make(200, ToString(zovo3::ErrorPacket(1, 0)));
    const std::string lastModified = HttpDate(pLayer->nGeneration);
    const std::string headers = "Last-Modified: " + lastModified + "\r\n";
    // The match is on the exact text; a 304 has no body, opens no session and uses no client id.
    if (request.Header("If-Modified-Since") == lastModified) {
        ++m_Counters.nNotModified;
        SReply reply;
        reply.bytes = StatusLine(304) + headers + "\r\n";
        return reply;
    }
    zovo3::SOpenResponse open;
    open.nClientId = m_nNextClientId++;
    open.nKind = pLayer->nKind;
    open.header = pLayer->header;
    open.statistics = pLayer->texts.statistics;
    open.metadata = pLayer->texts.metadata;
    open.rpc = pLayer->texts.rpc;
    // The session is recorded before a fault is picked, so a client whose open reply is broken
    // still has a usable id.
    m_Sessions[open.nClientId].layer = layer;
    const Packets packets = {{0, zovo3::OpenResponse(open)}};
    if (std::optional<EFault> eFault = PickFault(true))
        return Misbehave(*eFault, headers, packets, pLayer, true);
    // A normal open reply carries Content-Length; block replies are chunked.
    return SReply::Make(200, ToString(packets.front().second), headers);
}

SReply CZovoServer::HandleBlocks(const std::string& layer, uint64_t nClientId, const std::vector<uint32_t>& ids)
{
    auto session = m_Sessions.find(nClientId);
    SLayer* pLayer = FindLayer(layer);
    // An unknown client id, a different layer string than the open named, or a removed layer all
    // give error code 0.
    if (session == m_Sessions.end() || session->second.layer != layer || !pLayer)
        return ChunkedReply({{0, zovo3::ErrorPacket(0, 0)}});
    Packets packets = BlockPackets(*pLayer, session->second, ids);
    // Deferral has already run in BlockPackets, so faults act on the reordered list, and deferred
    // blocks stay held for the next request.
    if (std::optional<EFault> eFault = PickFault(false))
        return Misbehave(*eFault, "", std::move(packets), pLayer, false);
    CountBlocksServed(packets);
    return ChunkedReply(packets);
}

// Missing blocks become error packets with code 2 and their id, so each requested id gets a packet
// unless it is deferred.
Packets CZovoServer::BlockPackets(SLayer& layer, SSession& session,
                                                                  const std::vector<uint32_t>& ids)
{
    Packets packets;
    for (const uint32_t nId : ids) {
        const Bytes* pBlock = layer.Block(nId);
        packets.emplace_back(nId, pBlock ? zovo3::BlockPacket(nId, *pBlock) : zovo3::ErrorPacket(2, nId));
    }
    if (m_Reorder.bShuffle)
        std::shuffle(packets.begin(), packets.end(), m_ReorderRandom);
    // Blocks held back from the previous response come first; some of this one's wait for the next.
    Packets ordered = std::move(session.deferred);
    session.deferred.clear();
    for (auto& packet : packets) {
        const bool bBlock = IsBlockPacket(packet.second);
        // With nDeferPercent 30, each block packet is held back on roughly 30 of 100 draws; error
        // packets are never held back.
        if (bBlock && m_Reorder.nDeferPercent > 0 && m_ReorderRandom() % 100 < m_Reorder.nDeferPercent)
            session.deferred.push_back(std::move(packet));
        else
            ordered.push_back(std::move(packet));
    }
    return ordered;
}

// Only block packets are counted; deferred blocks are counted in the reply that finally carries
// them.
void CZovoServer::CountBlocksServed(const Packets& packets)
{
    m_Counters.nBlocksServed += static_cast<uint32_t>(
        std::count_if(packets.begin(), packets.end(), [](const auto& packet) { return IsBlockPacket(packet.second); }));
}

// ---- Hostile mode ----

std::optional<EFault> CZovoServer::PickFault(bool bOpen)
{
    // A roll is drawn only when hostile mode is on and applies to this request; with nPercent 25,
    // rolls 0 to 24 give a fault, and the draws advance the seeded sequence either way.
    if (!m_Hostile || (bOpen && !m_Hostile->bOpens) || m_HostileRandom() % 100 >= m_Hostile->nPercent)
        return std::nullopt;
    if (!m_Hostile->faults.empty())
        return m_Hostile->faults[m_HostileRandom() % m_Hostile->faults.size()];
    // With no fault list given, any of the kFaultCount faults is equally likely.
    return static_cast<EFault>(m_HostileRandom() % kFaultCount);
}

namespace {

// A 16-byte packet header with the given magic and type, zeros elsewhere, and no payload.
Bytes BadHeader(uint16_t nMagic, uint8_t nType)
{
    Bytes header;
    zovo3::Put<uint16_t>(header, nMagic);
    zovo3::Put<uint8_t>(header, nType);
    zovo3::Put<uint8_t>(header, 0);
    zovo3::Put<uint32_t>(header, 0);
    zovo3::Put<uint32_t>(header, 0);  // what would be an id and a length: no packet follows
    zovo3::Put<uint32_t>(header, 0);
    return header;
}

// Host-order write with no range check; the caller keeps nAt + 4 within bytes.
void PutU32At(Bytes& bytes, size_t nAt, uint32_t nValue)
{
    std::memcpy(bytes.data() + nAt, &nValue, sizeof(nValue));
}

uint32_t U32At(const Bytes& bytes, size_t nAt)
{
    uint32_t nValue = 0;
    std::memcpy(&nValue, bytes.data() + nAt, sizeof(nValue));
    return nValue;
}

// An open response whose N, A, B or R field runs past the end of the body (or is 0xFFFFFFFF). The
// bytes after the field stay as they were: fewer than it announces.
Bytes OpenWithLengthPastBody(Bytes open, uint64_t nRandom)
{
    // Each of the four u32 fields is a length followed by that many bytes, so each offset adds the
    // previous lengths: with N = 5, A = 3 and B = 0 the fields sit at 17, 26, 33 and 37.
    const uint32_t nN = U32At(open, 17);
    const uint32_t nA = U32At(open, 21 + nN);
    const uint32_t nB = U32At(open, 25 + nN + nA);
    const size_t fields[] = {17, size_t{21} + nN, size_t{25} + nN + nA, size_t{29} + nN + nA + nB};
    const size_t nField = fields[nRandom % 4];
    // The bytes that remain after the chosen 4-byte field.
    const size_t nAfter = open.size() - nField - 4;
    // Bit 2 of nRandom picks all ones, otherwise a length 1 to 1000 past what remains: a 60-byte
    // open with its field at 37 leaves 19 bytes and gets a length of 20 to 1019.
    PutU32At(open, nField, nRandom / 4 % 2 ? 0xFFFFFFFFu : static_cast<uint32_t>(nAfter + 1 + nRandom / 8 % 1000));
    return open;
}

}  // namespace

SReply CZovoServer::Misbehave(EFault eFault, const std::string& headers, Packets packets, const SLayer* pLayer, bool bOpen)
{
    // No checksum exists in these packets: a changed payload behind a well-formed header, or a length
    // field that reaches into the next packet, would look real to any client. The server therefore
    // never sends either: every fault below breaks framing, stops early, or sends true content.
    std::mt19937_64& random = m_HostileRandom;
    // Draws from 0 to nLimit - 1, and gives 0 for a limit of 0 so that empty lists do not divide
    // by zero.
    auto Below = [&](size_t nLimit) { return nLimit == 0 ? size_t{0} : static_cast<size_t>(random() % nLimit); };
    SReply reply;
    // This first switch changes the packets themselves; the second one changes how the framed
    // bytes are cut or paced.
    switch (eFault) {
    case EFault::DropBeforeResponse:
        // Nothing is sent; the connection is just closed.
        reply.bClose = true;
        return reply;
    case EFault::Garbage:
        reply.bytes = "\x16\x03\x01 this is no HTTP response";
        // The fixed prefix is followed by 64 to 255 random bytes.
        for (size_t i = 64 + Below(192); i > 0; --i)
            reply.bytes += static_cast<char>(random());
        reply.bClose = true;
        return reply;
    case EFault::StatusMidSession: {
        const int statuses[] = {404, 500, 503};
        return SReply::Make(statuses[Below(3)], "unavailable");
    }
    case EFault::OmittedIds: {
        const size_t nBefore = packets.size();
        // Each block packet is dropped on a coin flip; if none were dropped, one packet chosen at
        // random is removed, which may be an error packet.
        std::erase_if(packets, [&](const auto& packet) { return IsBlockPacket(packet.second) && random() % 2; });
        if (packets.size() == nBefore && !packets.empty())
            packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(Below(packets.size())));
        break;
    }
    case EFault::DuplicatedIds:
        // Inserts 1 to n copies of packets already present, at random places; an empty list stays
        // empty.
        for (size_t i = 1 + Below(packets.size()); i > 0 && !packets.empty(); --i) {
            auto copy = packets[Below(packets.size())];
            packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(Below(packets.size() + 1)), std::move(copy));
        }
        break;
    case EFault::UnrequestedIds: {
        std::vector<uint32_t> others;
        // Candidates are the layer's ids that are absent from the reply; with no layer there are
        // none.
        for (uint32_t nId = 0, nBlocks = pLayer ? static_cast<uint32_t>(pLayer->blocks.size()) : 0; nId < nBlocks; ++nId) {
            if (std::none_of(packets.begin(), packets.end(), [&](const auto& packet) { return packet.first == nId; }))
                others.push_back(nId);
        }
        std::shuffle(others.begin(), others.end(), random);
        // Keeps 1 to 4 of them, and ids whose blocks could not be read are skipped, so only true
        // block content is added.
        others.resize(std::min<size_t>(others.size(), 1 + Below(4)));
        for (const uint32_t nId : others) {
            if (const Bytes* pBlock = pLayer->Block(nId))
                packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(Below(packets.size() + 1)),
                               {nId, zovo3::BlockPacket(nId, *pBlock)});
        }
        break;
    }
    case EFault::ErrorPacket: {
        const uint8_t codes[] = {0, 1, 2, 3, 4, 5, 6, 99, 255};
        const uint8_t nCode = codes[Below(std::size(codes))];
        const uint32_t nId = packets.empty() ? 0 : packets[Below(packets.size())].first;
        // For an open, the error packet replaces the open response instead of joining it.
        if (bOpen)
            packets.clear();
        packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(Below(packets.size() + 1)),
                       {nId, zovo3::ErrorPacket(nCode, nId)});
        break;
    }
    case EFault::BadMagic:
    case EFault::BadType: {
        const uint8_t badTypes[] = {1, 2, 5, 6, 7, 128, 255};
        // The XOR value is drawn from 1 to 0xFFFE, never zero, so the magic always differs; the
        // bad types leave out 3, the block type.
        const Bytes header = eFault == EFault::BadMagic ? BadHeader(static_cast<uint16_t>(0x6F6D ^ (1 + Below(0xFFFE))), 3)
                                                        : BadHeader(0x6F6D, badTypes[Below(std::size(badTypes))]);
        packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(Below(packets.size() + 1)), {0, header});
        break;
    }
    case EFault::LengthPastBody:
        if (bOpen && !packets.empty()) {
            packets.front().second = OpenWithLengthPastBody(std::move(packets.front().second), random());
        } else {
            // The last packet: a block's header announcing more than the rest of the body holds, over
            // the true block's first bytes.
            auto block = std::find_if(packets.begin(), packets.end(), [](const auto& packet) { return IsBlockPacket(packet.second); });
            if (block != packets.end()) {
                auto last = *block;
                packets.erase(block);
                const uint32_t nTrue = U32At(last.second, 12);
                last.second.resize(16 + Below(nTrue + 1));
                const uint32_t nAfter = static_cast<uint32_t>(last.second.size() - 16);
                // A block of 100 bytes cut to 40 gets a length of 41 to 1040 or all ones.
                PutU32At(last.second, 12, random() % 2 ? 0xFFFFFFFFu : nAfter + 1 + static_cast<uint32_t>(Below(1000)));
                packets.push_back(std::move(last));
            }
        }
        break;
    default:
        break;
    }
    // Open replies keep Content-Length framing and their Last-Modified header; block replies stay
    // chunked as usual.
    const bool bChunked = !bOpen;
    const std::string contentType = bOpen ? headers : "Content-Type: application/octet-stream\r\n";
    SWire wire = Frame(200, contentType, packets, bChunked);
    switch (eFault) {
    case EFault::DropInsidePacket: {
        std::vector<size_t> candidates;
        for (size_t i = 0; i < packets.size(); ++i) {
            if (packets[i].second.size() > 1)
                candidates.push_back(i);
        }
        if (candidates.empty())
            break;
        const size_t nPacket = candidates[Below(candidates.size())];
        // The cut lands after the packet's first byte and before its end: a 10-byte packet at body
        // offset 20 is cut at 21 to 29.
        const size_t nCut = wire.packetStarts[nPacket] + 1 + Below(packets[nPacket].second.size() - 1);
        wire.bytes.resize(wire.WireOffset(nCut));
        reply.bClose = true;
        break;
    }
    case EFault::DropBetweenPackets: {
        const size_t nPacket = Below(packets.size() + 1);
        // A choice of packets.size() cuts after the last body byte; otherwise the cut comes where
        // that packet's chunk begins.
        wire.bytes.resize(nPacket < packets.size() ? wire.ChunkStart(wire.packetStarts[nPacket])
                                                    : wire.WireOffset(wire.nBodyLength));
        reply.bClose = true;
        break;
    }
    case EFault::BodyCutShort:
        wire = Frame(200, contentType, packets, false);
        // Reframed with Content-Length and cut short after fewer body bytes than it announces.
        wire.bytes.resize(wire.WireOffset(Below(wire.nBodyLength)));
        reply.bClose = true;
        break;
    case EFault::LengthAboveBody:
        // Announces 1 to 100 more bytes than are sent, then closes.
        wire = Frame(200, contentType, packets, false, {}, wire.nBodyLength + 1 + Below(100));
        reply.bClose = true;
        break;
    case EFault::LengthBelowBody:
        if (wire.nBodyLength > 0)
            wire = Frame(200, contentType, packets, false, {}, Below(wire.nBodyLength));
        break;
    case EFault::BadChunked: {
        wire = Frame(200, contentType, packets, true);
        // A malformed size line goes before a packet's chunk, or before the 5-byte terminator when
        // there are no packets.
        const size_t nAt = packets.empty() ? wire.bytes.size() - 5 : wire.ChunkStart(wire.packetStarts[Below(packets.size())]);
        wire.bytes.insert(nAt, "zz\r\n");
        reply.bClose = true;
        break;
    }
    case EFault::OneByteAtATime:
        // One pause before each byte after the first, so the reply leaves a byte at a time.
        for (size_t i = 1; i < wire.bytes.size(); ++i)
            reply.pauses.push_back(i);
        break;
    case EFault::Stall:
        // A single pause at the middle of the body, lasting nStallMs.
        reply.pauses.push_back(wire.WireOffset(wire.nBodyLength / 2));
        reply.nPauseMs = m_Hostile->nStallMs;
        break;
    default:
        break;
    }
    // Counts the block packets that were framed, whatever the cut.
    CountBlocksServed(packets);
    reply.bytes = std::move(wire.bytes);
    return reply;
}

// Indexed by the fault's numeric value; values at or past kFaultCount give "Unknown".
const char* FaultName(EFault eFault)
{
    static const char* const names[kFaultCount] = {
        "DropBeforeResponse", "DropInsidePacket", "DropBetweenPackets", "BodyCutShort", "LengthAboveBody",
        "LengthBelowBody", "BadChunked", "BadMagic", "BadType", "LengthPastBody", "ErrorPacket", "OmittedIds",
        "DuplicatedIds", "UnrequestedIds", "StatusMidSession", "OneByteAtATime", "Stall", "Garbage"};
    const auto nIndex = static_cast<uint32_t>(eFault);
    return nIndex < kFaultCount ? names[nIndex] : "Unknown";
}

}  // namespace QRX::test::zovo
