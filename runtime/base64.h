#pragma once

#include <cstddef>
#include <cstdint>

namespace QRX {

// Base64 (RFC 4648, standard alphabet, "=" padding). Encoding reads the binary buffer and writes
// the text buffer; decoding reads the text buffer and writes the binary buffer. Both buffers are
// owned and stay zero-terminated. Decoding never fails: bytes outside the alphabet give unspecified
// bytes, padding decodes as zero bytes that the binary length counts, and a character with its top
// bit set decodes like the same character without it. When memory runs out, the result is empty.
class CBase64Coder {
public:
    // Three bytes, or four sextets, and how many of them are meaningful.
    struct Group {
        uint8_t aValues[4] = {};
        uint32_t nCount = 0;
    };

    CBase64Coder() = default;
    virtual ~CBase64Coder();
    CBase64Coder(const CBase64Coder&) = delete;
    CBase64Coder& operator=(const CBase64Coder&) = delete;

    virtual void EncodeString(const char* pszText);
    virtual void Encode(const uint8_t* pBytes, uint32_t nLength);
    virtual void DecodeString(const char* pszText);
    virtual void Decode(const char* pText, uint32_t nLength);
    virtual const uint8_t* GetBinary() const;
    virtual const char* GetText() const;
    virtual void ReserveText(uint32_t nSize);
    virtual void ReserveBinary(uint32_t nSize);
    virtual void SetText(const char* pText, uint32_t nLength);
    virtual void SetBinary(const uint8_t* pBytes, uint32_t nLength);
    virtual void EncodeGroup(const Group& group, char aOut[4]) const;
    virtual void DecodeGroup(const Group& group, uint8_t aOut[3]) const;
    virtual void SplitGroup(uint8_t aSextets[4], const uint8_t aBytes[3]) const;
    virtual void JoinGroup(uint8_t aBytes[3], const uint8_t aSextets[4]) const;
    virtual bool IsSkipped(uint8_t nByte) const;

    uint32_t GetBinaryLength() const { return m_nBinaryLength; }
    uint32_t GetTextLength() const { return m_nTextLength; }

private:
    uint8_t* m_pBinary = nullptr;
    char* m_pText = nullptr;
    uint32_t m_nBinaryCapacity = 0;
    uint32_t m_nTextCapacity = 0;
    uint32_t m_nBinaryLength = 0;
    uint32_t m_nTextLength = 0;
};

}  // namespace QRX

// Builds the process-wide decoding table now rather than on the first decode.
void QRXBase64InitTables();

// The Base64 text of a zero-terminated text (null: empty) into the caller's buffer. When the result
// and its terminator do not fit, the buffer holds the empty text, never a cut result; a null buffer
// or a size of 0 gets nothing.
void QRXBase64EncodeString(const char* pszText, char* pszBuffer, size_t nBufferSize);

// The Base64 text of the bytes, allocated with QRXStrDup and freed with QRXMemFree; null when no
// text is produced (no bytes).
char* QRXBase64EncodeBytes(const void* pBytes, uint32_t nLength);

// The bytes decoded from a zero-terminated Base64 text (null: empty), up to the first zero byte,
// into the caller's buffer as a zero-terminated text; the same rule as encoding when they do not fit.
void QRXBase64DecodeString(const char* pszText, char* pszBuffer, size_t nBufferSize);
