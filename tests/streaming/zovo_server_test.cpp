/*
 * Checks that every answer CZovoServer gives equals a local read of the same fixture bytes: the
 * open response's header, texts and RPC record, every block, and the error packets. It also covers
 * Last-Modified with If-Modified-Since, session and directory routing, the counters, and TLS.
 * CLocalFile opens the bytes through CBytesStream and exposes the main or opacity file. MemImage
 * and LocalBlock turn local reads into Bytes for comparison with what the server returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "streaming/zovo/zovo3_client.h"
#include "tests/streaming/support/zovo_server.h"
#include "tests/streaming/support/zovo_server_client.h"
#include "tests/support/bytes_stream.h"
#include "tests/vav/support/vav_fixture_writer.h"
#include "vav/file/vav_file.h"
#include "view/metadata_records.h"

namespace {

using namespace QRX::test::zovo;
using QRX::CMemoryIOStream;
using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
using QRX::test::CBytesStream;
namespace fixture = QRX::test::vav;

// A square image with the given bands and levels, in 64-pixel blocks.
fixture::FixtureImage Image(uint16_t nBands, uint32_t nSize, uint8_t nLevels)
{
    fixture::FixtureImage image;
    image.nWidth = image.nHeight = nSize;
    image.nBands = nBands;
    image.nBlockWidth = image.nBlockHeight = 64;
    image.levels = fixture::MakeLevels(nSize, nSize, nBands, nLevels);
    return image;
}

// A version 2 file with an appended opacity file and a version 3 file: the kinds the server reads.
Bytes V2WithOpacity()
{
    // Three bands, 200 pixels and two levels, with an opacity file made to match.
    fixture::V2Fixture main;
    main.image = Image(3, 200, 2);
    main.opacity = std::make_shared<fixture::V2Fixture>(fixture::MakeOpacityFor(main));
    return fixture::Build(main).bytes;
}

Bytes V3File()
{
    fixture::V3Fixture file;
    file.image = Image(1, 200, 2);
    return fixture::Build(file).bytes;
}

// The local read of the same bytes: what every remote answer must equal.
class CLocalFile {
public:
    // m_Stream is declared before m_File, so it is built first and outlives the file that reads
    // from it.
    explicit CLocalFile(const Bytes& bytes) : m_Stream(bytes) { m_bOpen = !m_File.Open(&m_Stream).Failed(); }
    ~CLocalFile() { (void)m_File.Close(); }
    // GetOpacityFile is dereferenced without a check, so pass true only for files that have an
    // opacity file.
    QRX::VAV::CFile& File(bool bOpacity) { return bOpacity ? *m_File.GetOpacityFile() : m_File; }
    bool IsOpen() const { return m_bOpen; }

private:
    CBytesStream m_Stream;
    QRX::VAV::CFile m_File;
    bool m_bOpen = false;
};

// Copies the header image, because the pointer stays owned by the file.
Bytes MemImage(QRX::VAV::CFile& file)
{
    uint32_t nLength = 0;
    const uint8_t* pImage = file.GetMemImage(nLength);
    return Bytes(pImage, pImage + nLength);
}

// A null read yields empty bytes, so an id past the end compares as empty.
Bytes LocalBlock(QRX::VAV::CFile& file, uint32_t nId)
{
    uint32_t nLength = 0;
    uint8_t* pData = file.ReadBlock(nId, nLength);
    Bytes bytes = pData ? Bytes(pData, pData + nLength) : Bytes();
    QRXMemFree(pData);
    return bytes;
}

// Copies exactly Length() UTF-16 units.
std::u16string Units(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

TEST(ZovoServer, OpenResponseCarriesTheLocalFilesFields)
{
    const Bytes bytes = V2WithOpacity();
    CLocalFile local(bytes);
    ASSERT_TRUE(local.IsOpen());
    CZovoServer server;
    ASSERT_TRUE(server.IsListening());
    SDatasetTexts texts;
    texts.rpc = FixtureRpcRecord();
    ASSERT_TRUE(server.AddVavBytes("/data/a.vav", bytes, texts));
    ASSERT_TRUE(server.AddVavBytes("/b.vav", V3File()));
    CLocalFile localV3(V3File());

    // Each case gives a layer, the local file it must match, and whether an RPC record is
    // expected.
    struct SCase {
        std::string layer;
        QRX::VAV::CFile* pLocal;
        bool bRpc;
    } cases[] = {
        {"/data/a.vav", &local.File(false), true},
        {"/data/a.vav%7c2", &local.File(true), false},  // the appended opacity file
        {"/data/a.vav|x|y", &local.File(false), true},   // a layer part names the same dataset
        {"/b.vav", &localV3.File(false), false},
    };
    std::vector<uint64_t> clientIds;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.layer);
        const SFetched fetched = Fetch(server, OpenPath(c.layer));
        ASSERT_TRUE(fetched.bDone);
        EXPECT_EQ(fetched.nStatus, 200u);
        // The Last-Modified header must equal the date the server reports for that layer.
        EXPECT_EQ(fetched.lastModified, server.LastModified(c.layer));
        CZOVO3Client::COpenResponsePacket packet;
        ASSERT_TRUE(ParseOpenBody(fetched.body, packet));
        EXPECT_EQ(packet.m_nDatasetKind, 1u);
        EXPECT_EQ(packet.m_Header, MemImage(*c.pLocal));
        EXPECT_EQ(Units(packet.m_Statistics), kFixedStatistics);
        EXPECT_EQ(Units(packet.m_MetaData), kFixedMetaData);
        // ASSERT so that m_pRpc is never dereferenced when it is null.
        ASSERT_EQ(packet.m_pRpc != nullptr, c.bRpc);
        if (c.bRpc) {
            // Compares sizeof(QRXRPCData) bytes at the record with the fixture's record.
            EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(packet.m_pRpc),
                            reinterpret_cast<const uint8_t*>(packet.m_pRpc) + sizeof(QRXRPCData)),
                      FixtureRpcRecord());
        }
        clientIds.push_back(packet.m_nClientId);
    }
    // Every open is a session of its own.
    std::sort(clientIds.begin(), clientIds.end());
    // After sorting, unique returns end only if no id repeats.
    EXPECT_EQ(std::unique(clientIds.begin(), clientIds.end()), clientIds.end());
    // Four opens give four sessions, including the two opens of the same dataset.
    EXPECT_EQ(server.SessionCount(), std::size(cases));
}

TEST(ZovoServer, EveryBlockEqualsTheLocalRead)
{
    const Bytes bytes = V2WithOpacity();
    CLocalFile local(bytes);
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", bytes));
    for (const bool bOpacity : {false, true}) {
        const std::string layer = bOpacity ? "/a.vav%7c2" : "/a.vav";
        SCOPED_TRACE(layer);
        QRX::VAV::CFile& file = local.File(bOpacity);
        const uint64_t nClientId = OpenClientId(server, layer);
        ASSERT_NE(nClientId, 0u);
        // Batches of up to 50 ids, as the client sends them, with one id past the end.
        const uint32_t nBlocks = file.GetBlockCount();
        ASSERT_GT(nBlocks, 1u);
        std::vector<uint32_t> all;
        // The ids run to nBlocks inclusive, so the last id is one past the end. With 120 blocks
        // the batches are 0 to 49, 50 to 99 and 100 to 120, and the last batch yields 20 blocks
        // and one error.
        for (uint32_t nId = 0; nId <= nBlocks; ++nId)
            all.push_back(nId);
        for (size_t nFirst = 0; nFirst < all.size(); nFirst += 50) {
            const std::vector<uint32_t> ids(all.begin() + nFirst, all.begin() + std::min(all.size(), nFirst + 50));
            const SFetched fetched = Fetch(server, BlockPath(layer, nClientId, ids));
            ASSERT_TRUE(fetched.bDone);
            EXPECT_EQ(fetched.transferEncoding, "chunked");
            const SParsedBody parsed = ParseBlockBody(fetched.body);
            EXPECT_EQ(parsed.nConsumed, fetched.body.size());
            for (const auto& [nId, data] : parsed.blocks) {
                EXPECT_EQ(data, LocalBlock(file, nId)) << nId;
                Bytes truth;
                ASSERT_TRUE(server.TrueBlock(layer, nId, truth));
                EXPECT_EQ(truth, data);
            }
            // Only the final batch holds the out-of-range id.
            const bool bLast = ids.back() == nBlocks;
            EXPECT_EQ(parsed.blocks.size(), ids.size() - (bLast ? 1 : 0));
            if (bLast) {
                ASSERT_EQ(parsed.errors.size(), 1u);
                EXPECT_EQ(parsed.errors[0], std::make_pair(2u, nBlocks));  // "Invalid block"
            }
        }
    }
}

// An exact date gives 304 with an empty body. An older date or no header gives 200 with a body,
// and every case carries the same Last-Modified.
TEST(ZovoServer, LastModifiedAndNotModified)
{
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", V3File()));
    const std::string lastModified = server.LastModified("/a.vav");
    ASSERT_FALSE(lastModified.empty());
    struct SCase {
        std::string headers;
        uint32_t nStatus;
    } cases[] = {
        {"If-Modified-Since: " + lastModified, 304},
        {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT", 200},
        {"", 200},
    };
    for (const SCase& c : cases) {
        const SFetched fetched = Fetch(server, OpenPath("/a.vav"), c.headers);
        EXPECT_EQ(fetched.nStatus, c.nStatus) << c.headers;
        EXPECT_EQ(fetched.lastModified, lastModified);
        EXPECT_EQ(fetched.body.empty(), c.nStatus == 304);
    }
    // Only the first case's 304 is counted.
    EXPECT_EQ(server.Counters().nNotModified, 1u);

    // A changed header: the old date no longer matches, and the new header is served.
    const Bytes changed = {1, 2, 3, 4};
    // Changing the header moves Last-Modified, so the old date no longer earns a 304.
    server.ChangeHeader("/a.vav", changed);
    EXPECT_NE(server.LastModified("/a.vav"), lastModified);
    const SFetched fetched = Fetch(server, OpenPath("/a.vav"), "If-Modified-Since: " + lastModified);
    EXPECT_EQ(fetched.nStatus, 200u);
    CZOVO3Client::COpenResponsePacket packet;
    ASSERT_TRUE(ParseOpenBody(fetched.body, packet));
    EXPECT_EQ(packet.m_Header, changed);
}

TEST(ZovoServer, SessionsAndRoutes)
{
    CZovoServer server;
    ASSERT_TRUE(server.AddVavBytes("/a.vav", V3File()));
    ASSERT_TRUE(server.AddVavBytes("/b.vav", V3File()));
    const uint64_t nClientId = OpenClientId(server, "/a.vav");
    ASSERT_NE(nClientId, 0u);
    using Errors = std::vector<std::pair<uint32_t, uint32_t>>;
    struct SCase {
        std::string path;
        Errors errors;
    } cases[] = {
        {BlockPath("/a.vav", nClientId + 1000, {0}), {{0, 0}}},  // "No session"
        {BlockPath("/b.vav", nClientId, {0}), {{0, 0}}},         // a session of another dataset
        {BlockPath("/a.vav", nClientId, {0, 99999}), {{2, 99999}}},
        {"/zovo/zovo3.dll?cmd=7&v=1&layer=/a.vav", {{3, 0}}},  // "Malformed request"
        {"/zovo/zovo3.dll?cmd=1&v=1&cid=x&layer=/a.vav&bl=1", {{3, 0}}},
        {"/zovo/zovo3.dll?cmd=1&v=1&cid=1&layer=/a.vav&bl=1,,2", {{3, 0}}},
        {"/zovo/zovo3.dll?cmd=0&v=2&layer=/a.vav", {{4, 0}}},  // "Client version"
        {OpenPath("/missing.vav"), {{1, 0}}},                  // "Unable to open file"
    };
    for (const SCase& c : cases) {
        const SFetched fetched = Fetch(server, c.path);
        // Errors arrive as a 200 response whose body carries error packets, not as HTTP error
        // statuses.
        EXPECT_EQ(fetched.nStatus, 200u) << c.path;
        EXPECT_EQ(ParseBlockBody(fetched.body).errors, c.errors) << c.path;
    }
    // Both directories of the default list serve the module; others are missing.
    EXPECT_EQ(Fetch(server, OpenPath("/a.vav", "/kesto-tsry/")).nStatus, 200u);
    EXPECT_EQ(Fetch(server, OpenPath("/a.vav", "/other/")).nStatus, 404u);
    EXPECT_EQ(Fetch(server, "/zovo/other.dll?cmd=0&v=1&layer=/a.vav").nStatus, 404u);

    server.DropAllSessions();
    EXPECT_EQ(server.SessionCount(), 0u);
    // After the drop, the old client id gets the no-session error.
    EXPECT_EQ(ParseBlockBody(Fetch(server, BlockPath("/a.vav", nClientId, {0})).body).errors, (Errors{{0, 0}}));

    SServerSettings only;
    only.directories = {"/zovo/"};
    // With only /zovo/ listed and the missing status set to 500, the other directory now gives
    // 500.
    only.nMissingStatus = 500;
    CZovoServer second(only);
    ASSERT_TRUE(second.AddVavBytes("/a.vav", V3File()));
    EXPECT_EQ(Fetch(second, OpenPath("/a.vav", "/kesto-tsry/")).nStatus, 500u);
    EXPECT_EQ(Fetch(second, OpenPath("/a.vav", "/zovo/")).nStatus, 200u);
}

TEST(ZovoServer, CountersAndTheSample)
{
    CZovoServer server;
    ASSERT_TRUE(server.AddVavFile("/sample.vav", QRX_SAMPLES_DIR "/sample.vav"));
    const uint64_t nClientId = OpenClientId(server, "/sample.vav");
    ASSERT_NE(nClientId, 0u);
    EXPECT_TRUE(Fetch(server, BlockPath("/sample.vav", nClientId, {0, 1, 2})).bDone);
    EXPECT_TRUE(Fetch(server, BlockPath("/sample.vav", nClientId, {3})).bDone);
    EXPECT_EQ(Fetch(server, OpenPath("/sample.vav", "/nowhere/")).nStatus, 404u);
    const SCounters counters = server.Counters();
    // Four comes from OpenClientId, the two block fetches and the 404.
    EXPECT_EQ(counters.nAccepts, 4u);  // a connection per fetch
    EXPECT_EQ(counters.nOpens, 1u);
    EXPECT_EQ(counters.nBlockRequests, 2u);
    EXPECT_EQ(counters.nNotFound, 1u);
    // The id count of each block request, in the order the requests arrived.
    EXPECT_EQ(counters.idsPerRequest, (std::vector<uint32_t>{3, 1}));
    // 3 + 1 blocks.
    EXPECT_EQ(counters.nBlocksServed, 4u);
}

TEST(ZovoServer, ServesOverTls)
{
    // tls is declared before server, so the setup that settings.pTls points to outlives the
    // server.
    const CTrustedTls tls;
    ASSERT_TRUE(tls.IsValid());
    SServerSettings settings;
    settings.pTls = &tls.Setup();
    CZovoServer server(settings);
    const Bytes bytes = V3File();
    ASSERT_TRUE(server.AddVavBytes("/s.vav", bytes));
    // rfind with position 0 is a prefix test: the URL must begin with that scheme and the loopback
    // address.
    EXPECT_EQ(server.DatasetUrl("/s.vav").rfind("veriv://127.0.0.1:", 0), 0u);
    const uint64_t nClientId = OpenClientId(server, "/s.vav");
    ASSERT_NE(nClientId, 0u);
    CLocalFile local(bytes);
    const SParsedBody parsed = ParseBlockBody(Fetch(server, BlockPath("/s.vav", nClientId, {0, 1})).body);
    ASSERT_EQ(parsed.blocks.size(), 2u);
    for (const auto& [nId, data] : parsed.blocks)
        EXPECT_EQ(data, LocalBlock(local.File(false), nId));
}

}  // namespace
