/*
 * Parses the fixed-layout packets of the ZOVO 3 protocol from a stream. Every derived Parse first
 * runs CPacket::Parse for the common eight-byte header, then reads its own fields in wire order.
 * Each length-prefixed part goes through detail::ReadAvailableBytes, so a declared length the
 * stream cannot supply fails the parse. ErrorCodeText turns an error packet's code into the text
 * shown to the user.
 */
#include <cstring>

#include "runtime/memory.h"
#include "streaming/stream_bytes.h"
#include "streaming/zovo/zovo3_client.h"
#include "view/metadata_records.h"

namespace QRX::SDK {

namespace {

// Copies sizeof(T) bytes from the stream into value as they lie, with no byte swapping; the result
// is whether the read succeeded.
template <class T>
bool ReadValue(CIOStream& stream, T& value)
{
    return stream.Read(&value, sizeof(T));
}

// A length-prefixed UTF-16LE text; an odd last byte is dropped.
bool ReadText(CIOStream& stream, CWideText& text)
{
    uint32_t nLength = 0;
    std::vector<uint8_t> bytes;
    if (!ReadValue(stream, nLength) || !detail::ReadAvailableBytes(stream, nLength, bytes))
        return false;
    // The unit count is the byte count halved, so 5 bytes give 2 units and the fifth byte is not
    // copied.
    std::u16string units(bytes.size() / 2, u'\0');
    if (!units.empty())
        std::memcpy(units.data(), bytes.data(), units.size() * 2);
    // The text ends at its first zero unit, as a C string would.
    units.resize(std::char_traits<char16_t>::length(units.c_str()));
    text = CWideText(units);
    return true;
}

}  // namespace

CWideText CZOVO3Client::ErrorCodeText(uint32_t nCode)
{
    static const char16_t* const kTexts[] = {u"No session",        u"Unable to open file", u"Invalid block",
                                             u"Malformed request", u"Client version",      u"Security error"};
    // Codes 0 to 5 index the table; code 6 gives "Unknown error code 6".
    if (nCode < sizeof(kTexts) / sizeof(kTexts[0]))
        return CWideText(kTexts[nCode]);
    return CWideText().Printf(u"Unknown error code %u", nCode);
}

bool CZOVO3Client::CPacket::Parse(CIOStream& stream)
{
    uint16_t nMagic = 0;
    uint8_t nType = 0;
    // The header is read as magic (2 bytes), type (1), spare (1) and reserved (4), and the
    // short-circuit stops at the first failed read or mismatch.
    if (!ReadValue(stream, nMagic) || nMagic != kMagic || !ReadValue(stream, nType) || nType != m_nExpectedType ||
        !ReadValue(stream, m_nSpare) || !ReadValue(stream, m_nReserved))
        return false;
    // The type is stored only once the whole header has parsed.
    m_nType = nType;
    return true;
}

CZOVO3Client::COpenResponsePacket::~COpenResponsePacket()
{
    (void)QRXmetaFreeRpcData(m_pRpc);
}

bool CZOVO3Client::COpenResponsePacket::Parse(CIOStream& stream)
{
    uint8_t nKind = 0;
    uint32_t nHeaderLength = 0;
    uint32_t nRpcLength = 0;
    if (!CPacket::Parse(stream) || !ReadValue(stream, m_nClientId) || !ReadValue(stream, nKind) ||
        !ReadValue(stream, nHeaderLength) || !detail::ReadAvailableBytes(stream, nHeaderLength, m_Header) || !ReadText(stream, m_Statistics) ||
        !ReadText(stream, m_MetaData) || !ReadValue(stream, nRpcLength))
        return false;
    // The kind is a single byte on the wire, widened here.
    m_nDatasetKind = nKind;
    // Any RPC length other than 736 means there is no record: the packet still parses and m_pRpc
    // keeps its value, null for a new packet.
    if (nRpcLength != kRpcLength)
        return true;
    std::vector<uint8_t> record;
    if (!detail::ReadAvailableBytes(stream, kRpcLength, record))
        return false;
    QRXRPCData rpc;
    static_assert(sizeof(QRXRPCData) == kRpcLength, "the RPC record is 92 doubles");
    // The raw bytes go into a local record first; QRXmetaCopyRpcData then makes the owned copy
    // that the destructor frees.
    std::memcpy(&rpc, record.data(), kRpcLength);
    (void)QRXmetaFreeRpcData(m_pRpc);
    m_pRpc = nullptr;
    return QRXmetaCopyRpcData(&m_pRpc, &rpc) == QRX_ERROR_NONE;
}

bool CZOVO3Client::CGetResponsePacket::Parse(CIOStream& stream)
{
    uint32_t nLength = 0;
    return CPacket::Parse(stream) && ReadValue(stream, m_nBlockId) && ReadValue(stream, nLength) &&
           detail::ReadAvailableBytes(stream, nLength, m_Data);
}

bool CZOVO3Client::CErrorResponsePacket::Parse(CIOStream& stream)
{
    // The error code is one byte on the wire and the block id four.
    uint8_t nCode = 0;
    if (!CPacket::Parse(stream) || !ReadValue(stream, nCode) || !ReadValue(stream, m_nBlockId))
        return false;
    m_nErrorCode = nCode;
    return true;
}

}  // namespace QRX::SDK
