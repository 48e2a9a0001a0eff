/*
 * Checks the version 3 wire format and request addressing without any server: packets built by the
 * test packet writer are parsed back through a memory stream, and each field, refusal or derived
 * value is compared with what the writer put in. Open responses are tried with and without an RPC
 * record. Cut, foreign, corrupted and over-long packets must be refused. URL parsing feeds the
 * open and block address builders, and the blocks-per-request growth rule is checked as a table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "runtime/memory_stream.h"
#include "streaming/zovo/zovo3_client.h"
#include "tests/streaming/support/zovo3_packet_writer.h"
#include "view/metadata_records.h"

namespace {

using QRX::CMemoryIOStream;
using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
namespace zovo3 = QRX::test::zovo3;

// Converts the wide text so it can be compared with narrow literals in the expectations.
std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// Parses a packet from a copy of the bytes.
template <class Packet>
bool ParseBytes(Packet& packet, zovo3::Bytes bytes)
{
    // An empty buffer is refused here, so a cut at length zero never reaches OpenBuffer.
    if (bytes.empty())
        return false;
    CMemoryIOStream stream;
    if (stream.OpenBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false, false, CWideText(u"p")).Failed())
        return false;
    return packet.Parse(stream);
}

zovo3::SOpenResponse SampleOpen(bool bRpc)
{
    zovo3::SOpenResponse open;
    // Each byte of this id differs, so a field read with shifted or swapped bytes would not
    // compare equal.
    open.nClientId = 0x1122334455667788ull;
    open.nKind = 2;
    open.header = {'h', 'e', 'a', 'd'};
    open.statistics = u"<stats/>";
    open.metadata = u"<meta/>";
    if (bRpc) {
        // Only the two fields the test checks are set; the whole 736-byte record is copied in,
        // zeros included.
        QRXRPCData rpc{};
        rpc.fLineOffset = 12.5;
        rpc.fSampleDenominator[19] = -3.0;
        open.rpc.resize(736);
        std::memcpy(open.rpc.data(), &rpc, 736);
    }
    return open;
}

TEST(Zovo3Packets, OpenResponseFields)
{
    for (const bool bRpc : {false, true}) {
        CZOVO3Client::COpenResponsePacket packet;
        ASSERT_TRUE(ParseBytes(packet, zovo3::OpenResponse(SampleOpen(bRpc))));
        EXPECT_EQ(packet.m_nClientId, 0x1122334455667788ull);
        EXPECT_EQ(packet.m_nDatasetKind, 2u);
        EXPECT_EQ(packet.m_Header, (zovo3::Bytes{'h', 'e', 'a', 'd'}));
        EXPECT_EQ(Utf8(packet.m_Statistics), "<stats/>");
        EXPECT_EQ(Utf8(packet.m_MetaData), "<meta/>");
        // The record pointer must be null exactly when no RPC bytes were written, so a missing or
        // invented record fails here.
        ASSERT_EQ(packet.m_pRpc != nullptr, bRpc);
        if (bRpc) {
            EXPECT_EQ(packet.m_pRpc->fLineOffset, 12.5);
            EXPECT_EQ(packet.m_pRpc->fSampleDenominator[19], -3.0);
        }
    }
}

TEST(Zovo3Packets, BlockAndErrorFields)
{
    CZOVO3Client::CGetResponsePacket block;
    ASSERT_TRUE(ParseBytes(block, zovo3::BlockPacket(77, {1, 2, 3})));
    EXPECT_EQ(block.m_nBlockId, 77u);
    EXPECT_EQ(block.m_Data, (zovo3::Bytes{1, 2, 3}));
    CZOVO3Client::CGetResponsePacket empty;
    // A block with no data still parses; only its payload is empty.
    ASSERT_TRUE(ParseBytes(empty, zovo3::BlockPacket(5, {})));
    EXPECT_TRUE(empty.m_Data.empty());
    CZOVO3Client::CErrorResponsePacket error;
    ASSERT_TRUE(ParseBytes(error, zovo3::ErrorPacket(2, 9)));
    EXPECT_EQ(error.m_nErrorCode, 2u);
    EXPECT_EQ(error.m_nBlockId, 9u);
}

// Every prefix of a packet is incomplete, and a packet of another type, or with another magic, is not
// taken for this one.
TEST(Zovo3Packets, CutAndForeignPacketsAreRefused)
{
    const struct {
        const char* name;
        zovo3::Bytes bytes;
        std::function<bool(const zovo3::Bytes&)> parse;
    } cases[] = {
        {"open", zovo3::OpenResponse(SampleOpen(true)),
         [](const zovo3::Bytes& b) { CZOVO3Client::COpenResponsePacket p; return ParseBytes(p, b); }},
        {"block", zovo3::BlockPacket(1, zovo3::Bytes(40, 7)),
         [](const zovo3::Bytes& b) { CZOVO3Client::CGetResponsePacket p; return ParseBytes(p, b); }},
        {"error", zovo3::ErrorPacket(0, 1),
         [](const zovo3::Bytes& b) { CZOVO3Client::CErrorResponsePacket p; return ParseBytes(p, b); }},
    };
    // Each case must parse whole, fail at every shorter length from 0 up, fail with byte 0
    // inverted, and fail when given each other case's bytes.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.parse(c.bytes)) << c.name;
        for (size_t n = 0; n < c.bytes.size(); ++n)
            EXPECT_FALSE(c.parse(zovo3::Bytes(c.bytes.begin(), c.bytes.begin() + n))) << c.name << " cut at " << n;
        zovo3::Bytes badMagic = c.bytes;
        badMagic[0] ^= 0xFF;
        EXPECT_FALSE(c.parse(badMagic)) << c.name;
        for (const auto& other : cases) {
            if (&other != &c) {
                EXPECT_FALSE(c.parse(other.bytes)) << c.name << " read as " << other.name;
            }
        }
    }
}

// Announced lengths beyond the body are refused before anything is allocated for them.
TEST(Zovo3Packets, LengthsPastTheBodyAreRefused)
{
    const zovo3::Bytes open = zovo3::OpenResponse(SampleOpen(false));
    // These offsets follow SampleOpen(false): the header length sits at 17, then 4 length bytes
    // and the 4 bytes of 'head' put the statistics length at 25, and 4 more plus 16 bytes of
    // statistics text put the metadata length at 45.
    const size_t nHeaderLength = 17;
    const size_t nStatisticsLength = 21 + 4;
    const size_t nMetadataLength = nStatisticsLength + 4 + 16;
    // 1000 is small enough to allocate but still longer than what is left of the body, so refusal
    // must come from the length check itself.
    for (const uint32_t nHuge : {0xFFFFFFFFu, 0x7FFFFFFFu, 1000u}) {
        for (const size_t nAt : {nHeaderLength, nStatisticsLength, nMetadataLength}) {
            zovo3::Bytes bytes = open;
            std::memcpy(bytes.data() + nAt, &nHuge, 4);
            CZOVO3Client::COpenResponsePacket packet;
            EXPECT_FALSE(ParseBytes(packet, bytes)) << nAt << " " << nHuge;
        }
        zovo3::Bytes block = zovo3::BlockPacket(1, {1, 2});
        // Offset 12 is where this block packet's data length is overwritten.
        std::memcpy(block.data() + 12, &nHuge, 4);
        CZOVO3Client::CGetResponsePacket packet;
        EXPECT_FALSE(ParseBytes(packet, block)) << nHuge;
    }
    // An RPC length other than 736 ends the packet without a record.
    zovo3::Bytes noRecord = open;
    const uint32_t nOther = 735;
    // With no record written, the RPC length is the packet's last four bytes.
    std::memcpy(noRecord.data() + noRecord.size() - 4, &nOther, 4);
    CZOVO3Client::COpenResponsePacket packet;
    EXPECT_TRUE(ParseBytes(packet, noRecord));
    EXPECT_EQ(packet.m_pRpc, nullptr);
}

TEST(Zovo3Packets, ErrorCodeTexts)
{
    const struct {
        uint32_t nCode;
        const char* text;
    } cases[] = {{0, "No session"}, {2, "Invalid block"}, {5, "Security error"}, {6, "Unknown error code 6"},
                 {255, "Unknown error code 255"}};
    // Codes without a text fall back to "Unknown error code" followed by the number, as 6 and 255
    // show.
    for (const auto& c : cases)
        EXPECT_EQ(Utf8(CZOVO3Client::ErrorCodeText(c.nCode)), c.text);
}

}  // namespace

namespace {

TEST(Zovo3Addresses, UrlsTakenApart)
{
    const struct {
        const char16_t* url;
        bool bParsed;
        const char* moduleUrl;
        const char* layer;
        const char* suffix;
        bool bSecure;
    } cases[] = {
        {u"zovo://host/data/a.vav|x", true, "http://host", "/data/a.vav", "|x", false},
        {u"ZOVO://host:81/a.vav", true, "http://host:81", "/a.vav", "", false},
        {u"veriv://h/a.vav|one|two|three", true, "https://h", "/a.vav", "|one|two|three", true},
        {u"zovo://host", false, "", "", "", false},
        {u"zovo:host/a", false, "", "", "", false},
    };
    // A zovo scheme, in any case, maps to http and veriv maps to https with bSecure set;
    // everything from the first '|' goes into the suffix, and a URL without a path or without "//"
    // is refused.
    for (const auto& c : cases) {
        CZOVO3Client::SAddress address;
        ASSERT_EQ(CZOVO3Client::ParseUrl(CWideText(c.url), address), c.bParsed) << Utf8(CWideText(c.url));
        if (!c.bParsed)
            continue;
        EXPECT_EQ(Utf8(address.moduleUrl), c.moduleUrl);
        EXPECT_EQ(Utf8(address.layer), c.layer);
        EXPECT_EQ(Utf8(address.layerSuffix), c.suffix);
        EXPECT_EQ(address.bSecure, c.bSecure);
    }
}

TEST(Zovo3Addresses, RequestAddressesByteForByte)
{
    CZOVO3Client::SAddress address;
    ASSERT_TRUE(CZOVO3Client::ParseUrl(CWideText(u"zovo://host/data/a.vav|x"), address));
    // The open address is the module URL, the given path, then the query; the block address below
    // takes the module URL as it stands, so the test appends the path first.
    EXPECT_EQ(Utf8(CZOVO3Client::OpenAddress(address, CWideText(u"/zovo/"))),
              "http://host/zovo/zovo3.dll?cmd=0&v=1&layer=/data/a.vav|x");
    address.moduleUrl += CWideText(u"/zovo/zovo3.dll");
    EXPECT_EQ(Utf8(CZOVO3Client::BlockAddress(address, 77, {12, 13, 40})),
              "http://host/zovo/zovo3.dll?cmd=1&v=1&cid=77&layer=/data/a.vav|x&bl=12,13,40");
}

TEST(Zovo3Addresses, BlocksPerRequest)
{
    const struct {
        uint32_t nCurrent;
        uint32_t nRequested;
        uint32_t nExpected;
    } cases[] = {{18, 4, 20}, {18, 30, 30}, {18, 60, 50}, {45, 40, 40}, {30, 7, 35}, {18, 0, 18}, {18, 18, 18}, {18, 1, 19}};
    // From these rows: a request above the current value is taken up to 50 (60 gives 50), a
    // request of 0 or equal to the current value leaves it, and smaller requests raise it (18 with
    // 4 gives 20, 30 with 7 gives 35).
    for (const auto& c : cases)
        EXPECT_EQ(CZOVO3Client::NextBlocksPerRequest(c.nCurrent, c.nRequested), c.nExpected) << c.nCurrent << " " << c.nRequested;
}

}  // namespace
