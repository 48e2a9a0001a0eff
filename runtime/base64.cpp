/*
 * Converts bytes to Base64 text and back, keeping both sides in two owned buffers of CBase64Coder.
 * Encode copies its input into the binary buffer through SetBinary, reserves the text buffer and
 * turns each three bytes into four characters through EncodeGroup and SplitGroup. Decode copies
 * its input into the text buffer through SetText, which drops whitespace, and turns each four
 * characters into three bytes through the shared decoding table, DecodeGroup and JoinGroup. The
 * table is built once per process. The free functions at the end run a temporary coder and copy
 * its result into the caller's buffer or a QRXStrDup copy.
 */
#include "runtime/base64.h"

#include <cstring>
#include <mutex>
#include <new>
#include <memory>

#include "runtime/memory.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both marks are above 63, so neither can be mistaken for a sextet.
constexpr uint8_t kNotInAlphabet = 0xFE;
constexpr uint8_t kPadding = 0xFF;

uint8_t g_aDecodingTable[256];
std::once_flag g_DecodingTableBuilt;

void BuildDecodingTable()
{
    std::memset(g_aDecodingTable, kNotInAlphabet, sizeof g_aDecodingTable);
    for (uint8_t i = 0; i < 64; ++i) {
        const auto c = static_cast<uint8_t>(kAlphabet[i]);
        g_aDecodingTable[c] = i;
        g_aDecodingTable[c + 128] = i;  // the top bit is ignored
    }
    g_aDecodingTable[uint8_t('=')] = kPadding;
    g_aDecodingTable[uint8_t('=') + 128] = kPadding;
}

// Two threads decoding for the first time must not both build the table.
bool EnsureDecodingTable()
{
    try {
        // call_once can throw; catching here makes Decode leave an empty result instead of passing
        // the exception on.
        std::call_once(g_DecodingTableBuilt, BuildDecodingTable);
        return true;
    } catch (...) {
        return false;
    }
}

// The capacity rule: a buffer smaller than n is replaced by one of n rounded down to 4096, plus
// 4096 bytes; the whole buffer is zeroed either way. Sizes beyond 32 bits or a failed allocation
// leave no buffer.
template <typename T>
void Reserve(T*& buffer, uint32_t& capacity, uint32_t n)
{
    if (n > capacity) {
        delete[] buffer;
        buffer = nullptr;
        capacity = 0;
        // The new size is always greater than n, which leaves room for the zero terminator: n =
        // 100 gives 4096, n = 4096 gives 8192, n = 5000 gives 8192.
        const uint64_t size = (uint64_t{n} & ~uint64_t{4095}) + 4096;
        if (size > UINT32_MAX)
            return;
        buffer = new (std::nothrow) T[size];
        if (!buffer)
            return;
        capacity = static_cast<uint32_t>(size);
    }
    if (buffer)
        std::memset(buffer, 0, capacity);
}

// Reserving zeroes the buffer, so a source inside the coder's own buffer is copied aside first.
template <typename T>
bool Overlaps(const void* source, const T* buffer, uint32_t capacity)
{
    const auto* p = static_cast<const unsigned char*>(source);
    const auto* begin = reinterpret_cast<const unsigned char*>(buffer);
    // Only the start of the source is checked against the buffer.
    return buffer && p >= begin && p < begin + capacity;
}

std::unique_ptr<char[]> CopyAside(const void* source, uint32_t length)
{
    // On a failed allocation the null copy makes the caller continue with a length of 0.
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length]);
    if (copy)
        std::memcpy(copy.get(), source, length);
    return copy;
}

// Copies the text and its terminator when both fit, and leaves the empty text otherwise: a cut
// credential must never look like a good one.
void CopyWhole(const char* text, size_t length, char* buffer, size_t bufferSize)
{
    if (!buffer || bufferSize == 0)
        return;
    if (length >= bufferSize) {
        buffer[0] = '\0';
        return;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Encode reserves twice the input for the text; beyond this the sizes leave 32 bits.
constexpr uint32_t kMaxEncodeLength = 0x7FFFF000u;

}  // namespace

namespace QRX {

CBase64Coder::~CBase64Coder()
{
    delete[] m_pBinary;
    delete[] m_pText;
}

void CBase64Coder::EncodeString(const char* pszText)
{
    if (!pszText)
        return;
    const size_t length = std::strlen(pszText);
    // A length beyond 32 bits becomes UINT32_MAX, which exceeds kMaxEncodeLength, so Encode leaves
    // an empty result.
    Encode(reinterpret_cast<const uint8_t*>(pszText), length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
}

void CBase64Coder::Encode(const uint8_t* pBytes, uint32_t nLength)
{
    if (nLength > kMaxEncodeLength) {
        // Reserving 0 zeroes any existing text buffer and sets the length to 0, so no earlier
        // result remains.
        ReserveText(0);
        return;
    }
    SetBinary(pBytes, nLength);
    // Twice the input, plus Reserve's rounding, covers the 4 characters for every 3 bytes and the
    // terminator: 3000 bytes reserve 8192 characters and use 4000.
    ReserveText(2 * nLength);
    if (!m_pText)
        return;
    Group group;
    uint32_t done = 0;
    // done never exceeds m_nBinaryLength, so the unsigned difference cannot wrap.
    for (; m_nBinaryLength - done >= 3; done += 3) {
        std::memcpy(group.aValues, m_pBinary + done, 3);
        group.nCount = 3;
        EncodeGroup(group, m_pText + m_nTextLength);
        m_nTextLength += 4;
    }
    const uint32_t left = m_nBinaryLength - done;
    // The group is zeroed first, so the one or two missing bytes are 0; "M" (0x4D) gives the
    // sextets 19, 16, 0, 0 and, after padding, "TQ==".
    if (left > 0) {
        group = Group();
        std::memcpy(group.aValues, m_pBinary + done, left);
        group.nCount = left;
        EncodeGroup(group, m_pText + m_nTextLength);
        m_nTextLength += 4;
    }
}

void CBase64Coder::DecodeString(const char* pszText)
{
    if (!pszText)
        return;
    const size_t length = std::strlen(pszText);
    Decode(pszText, length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
}

void CBase64Coder::Decode(const char* pText, uint32_t nLength)
{
    if (!EnsureDecodingTable()) {
        ReserveBinary(0);
        return;
    }
    SetText(pText, nLength);
    // Decoding yields at most three bytes per four characters, so the text length is enough for
    // the bytes.
    ReserveBinary(nLength);
    if (!m_pBinary)
        return;

    // Padding becomes zero only where asked; in the first two places of a full group it keeps its
    // mark value.
    auto lookUp = [](char c, bool paddingIsZero) {
        const uint8_t value = g_aDecodingTable[static_cast<uint8_t>(c)];
        return paddingIsZero && value == kPadding ? uint8_t{0} : value;
    };
    Group group;
    uint32_t done = 0;
    for (; m_nTextLength - done >= 4; done += 4) {
        for (uint32_t i = 0; i < 4; ++i)
            group.aValues[i] = lookUp(m_pText[done + i], i >= 2);
        group.nCount = 4;
        // Decoding stops, keeping the bytes so far, rather than write past the capacity.
        if (uint64_t{m_nBinaryLength} + 3 > m_nBinaryCapacity)
            return;
        DecodeGroup(group, m_pBinary + m_nBinaryLength);
        m_nBinaryLength += 3;
    }
    const uint32_t left = m_nTextLength - done;
    if (left > 0) {
        group = Group();
        for (uint32_t i = 0; i < left; ++i)
            group.aValues[i] = lookUp(m_pText[done + i], true);
        group.nCount = left;
        if (uint64_t{m_nBinaryLength} + 3 > m_nBinaryCapacity)
            return;
        DecodeGroup(group, m_pBinary + m_nBinaryLength);
        m_nBinaryLength += left;
    }
}

const uint8_t* CBase64Coder::GetBinary() const
{
    return m_pBinary;
}

const char* CBase64Coder::GetText() const
{
    return m_pText;
}

void CBase64Coder::ReserveText(uint32_t nSize)
{
    Reserve(m_pText, m_nTextCapacity, nSize);
    m_nTextLength = 0;
}

void CBase64Coder::ReserveBinary(uint32_t nSize)
{
    Reserve(m_pBinary, m_nBinaryCapacity, nSize);
    m_nBinaryLength = 0;
}

void CBase64Coder::SetText(const char* pText, uint32_t nLength)
{
    if (!pText)
        nLength = 0;
    std::unique_ptr<char[]> aside;
    // ReserveText zeroes or replaces m_pText, so a source inside it would be lost without the
    // copy.
    if (nLength > 0 && Overlaps(pText, m_pText, m_nTextCapacity)) {
        aside = CopyAside(pText, nLength);
        pText = aside.get();
        if (!pText)
            nLength = 0;
    }
    ReserveText(nLength);
    if (!m_pText)
        return;
    // Only kept characters are counted; the zeroed buffer terminates the shorter text.
    for (uint32_t i = 0; i < nLength; ++i) {
        if (!IsSkipped(static_cast<uint8_t>(pText[i])))
            m_pText[m_nTextLength++] = pText[i];
    }
}

void CBase64Coder::SetBinary(const uint8_t* pBytes, uint32_t nLength)
{
    if (!pBytes)
        nLength = 0;
    std::unique_ptr<char[]> aside;
    if (nLength > 0 && Overlaps(pBytes, m_pBinary, m_nBinaryCapacity)) {
        aside = CopyAside(pBytes, nLength);
        pBytes = reinterpret_cast<const uint8_t*>(aside.get());
        if (!pBytes)
            nLength = 0;
    }
    ReserveBinary(nLength);
    if (!m_pBinary)
        return;
    if (nLength > 0)
        std::memcpy(m_pBinary, pBytes, nLength);
    m_nBinaryLength = nLength;
}

void CBase64Coder::EncodeGroup(const Group& group, char aOut[4]) const
{
    uint8_t sextets[4];
    SplitGroup(sextets, group.aValues);
    for (int i = 0; i < 4; ++i)
        aOut[i] = kAlphabet[sextets[i]];
    // One meaningful byte gives two padding characters, two bytes give one.
    if (group.nCount == 1)
        aOut[2] = '=';
    if (group.nCount <= 2)
        aOut[3] = '=';
}

void CBase64Coder::DecodeGroup(const Group& group, uint8_t aOut[3]) const
{
    uint8_t bytes[3];
    JoinGroup(bytes, group.aValues);
    std::memcpy(aOut, bytes, 3);
}

void CBase64Coder::SplitGroup(uint8_t aSextets[4], const uint8_t aBytes[3]) const
{
    aSextets[0] = static_cast<uint8_t>(aBytes[0] >> 2);
    // Each sextet takes the low bits of one byte and the high bits of the next; the mask drops the
    // bits shifted above six.
    aSextets[1] = static_cast<uint8_t>(((aBytes[0] << 4) & 0x3F) | (aBytes[1] >> 4));
    aSextets[2] = static_cast<uint8_t>(((aBytes[1] << 2) & 0x3F) | (aBytes[2] >> 6));
    aSextets[3] = static_cast<uint8_t>(aBytes[2] & 0x3F);
}

void CBase64Coder::JoinGroup(uint8_t aBytes[3], const uint8_t aSextets[4]) const
{
    aBytes[0] = static_cast<uint8_t>((aSextets[0] << 2) | ((aSextets[1] >> 4) & 3));
    aBytes[1] = static_cast<uint8_t>((aSextets[1] << 4) | ((aSextets[2] >> 2) & 0xF));
    aBytes[2] = static_cast<uint8_t>((aSextets[2] << 6) | (aSextets[3] & 0x3F));
}

bool CBase64Coder::IsSkipped(uint8_t nByte) const
{
    // Bytes 7 to 13 (the control characters from bell to carriage return) and the space are
    // dropped before decoding.
    return (nByte >= 7 && nByte <= 13) || nByte == ' ';
}

}  // namespace QRX

void QRXBase64InitTables()
{
    EnsureDecodingTable();
}

void QRXBase64EncodeString(const char* pszText, char* pszBuffer, size_t nBufferSize)
{
    if (!pszBuffer || nBufferSize == 0)
        return;
    QRX::CBase64Coder coder;
    coder.EncodeString(pszText ? pszText : "");
    const char* text = coder.GetText();
    // A null text means memory ran out; the caller then gets the empty text.
    CopyWhole(text ? text : "", text ? coder.GetTextLength() : 0, pszBuffer, nBufferSize);
}

char* QRXBase64EncodeBytes(const void* pBytes, uint32_t nLength)
{
    // No bytes gives null rather than an allocated empty text.
    if (!pBytes || nLength == 0)
        return nullptr;
    QRX::CBase64Coder coder;
    coder.Encode(static_cast<const uint8_t*>(pBytes), nLength);
    if (!coder.GetText() || coder.GetTextLength() == 0)
        return nullptr;
    return QRXStrDup(coder.GetText());
}

void QRXBase64DecodeString(const char* pszText, char* pszBuffer, size_t nBufferSize)
{
    if (!pszBuffer || nBufferSize == 0)
        return;
    QRX::CBase64Coder coder;
    coder.DecodeString(pszText ? pszText : "");
    const auto* bytes = reinterpret_cast<const char*>(coder.GetBinary());
    // strnlen stops at the first zero byte, so "TQ==" gives 'M', 0, 0 and the caller gets "M".
    const size_t length = bytes ? strnlen(bytes, coder.GetBinaryLength()) : 0;
    CopyWhole(bytes ? bytes : "", length, pszBuffer, nBufferSize);
}
