#pragma once

// The one byte-source interface of the toolkit: every format reader and writer holds a CIOStream and
// never learns whether its bytes live in a file, in memory, behind a buffer or on the network.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/error.h"
#include "runtime/wide_text.h"

namespace QRX {

// The abstract byte stream. It is its own record of its last failure: a bool result of false means
// "look at GetError()".
//
// Positions and sizes are signed 64-bit; a seek origin is 0 (from the start), 1 (from the current
// position) or 2 (from the end). The typed reads and writes and the bit operations are built on Read
// and Write alone (the bit operations move their bytes through the unsigned 8-bit ReadMSB and
// WriteMSB, which derived streams may replace), so a derived stream only supplies its medium.
//
// A stream object is used by one thread at a time; it takes no lock.
class CIOStream : public CError {
public:
    CIOStream();
    // Does not call Close: a derived stream releases its medium in its own destructor.
    virtual ~CIOStream();
    CIOStream(const CIOStream&) = delete;
    CIOStream& operator=(const CIOStream&) = delete;

    // A new stream of the same class on the same source, with a position of its own; null when it
    // could not be opened.
    [[nodiscard]] virtual std::unique_ptr<CIOStream> Clone() = 0;

    // A status kept for the streaming layer; 0 in every stream of this folder.
    virtual int32_t GetStatusCode() { return m_nStatusCode; }
    // A copy of the stream's last error (code 0 when nothing failed).
    virtual CError GetError() { return *this; }
    // The name given at open (a path or a URL); empty while closed.
    virtual const CWideText& GetName() { return m_Name; }
    virtual bool IsWrite() { return m_bWrite; }

    // The base records the name and direction and starts at position 0; a writer's bit output starts
    // on a fresh byte. Derived streams acquire their medium first. Saved positions survive.
    virtual CError Open(const CWideText& name, bool bWrite);
    // Back to the closed state; the saved positions and the status code survive.
    virtual CError Close();

    virtual bool IsSeekable() { return false; }
    virtual bool Seek(int64_t nOffset, int32_t nOrigin);
    virtual int64_t Tell() { return m_nPosition; }
    virtual int64_t Size() { return 0; }

    // A stack of positions for parsers that look ahead and come back. Failures (Tell giving -1, an
    // empty stack) set error 48. Each returns whether the stream's error code is 0 afterwards.
    virtual bool SavePosition();
    // Pops the top and seeks there; the result is the seek's.
    virtual bool RestorePosition();
    virtual bool DropPosition();

    virtual bool IsBuffered() { return false; }
    virtual bool IsPacketStream() { return false; }
    virtual void ProcessReceivedPackets() {}

    // The file carries an extra band of opacity values (set and read by the VAV reader).
    virtual bool HasAllOpacityBand() { return m_bAllOpacityBand; }
    virtual void SetAllOpacityBand(bool bValue) { m_bAllOpacityBand = bValue; }
    // A spare flag for callers.
    virtual bool GetAuxFlag() { return m_bAuxFlag; }
    virtual void SetAuxFlag(bool bValue) { m_bAuxFlag = bValue; }

    // Reads nCount bytes at an absolute offset without moving the position.
    virtual bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount);
    // Reads exactly nCount bytes at the position and advances it.
    virtual bool Read(void* pBuffer, uint32_t nCount);
    // Writes nCount bytes at the position and advances it.
    virtual bool Write(const void* pBuffer, uint32_t nCount);
    virtual void Flush() {}

    // Typed values, each one Read or Write of the whole width; the result is that call's. MSB puts the
    // most significant byte first, LSB the least significant. Float and double are their IEEE 754 bit
    // patterns. A failed read leaves in the value whatever Read left there.
    bool ReadMSB(double& dValue);
    bool ReadMSB(float& fValue);
    bool ReadMSB(int64_t& nValue);
    bool ReadMSB(int32_t& nValue);
    bool ReadMSB(int16_t& nValue);
    bool ReadMSB(int8_t& nValue);
    bool ReadMSB(uint64_t& nValue);
    bool ReadMSB(uint32_t& nValue);
    bool ReadMSB(uint16_t& nValue);
    // The byte path of the bit input; a stream may read one byte more directly.
    virtual bool ReadMSB(uint8_t& nValue);

    bool WriteMSB(double dValue);
    bool WriteMSB(float fValue);
    bool WriteMSB(int64_t nValue);
    bool WriteMSB(int32_t nValue);
    bool WriteMSB(int16_t nValue);
    bool WriteMSB(int8_t nValue);
    bool WriteMSB(uint64_t nValue);
    bool WriteMSB(uint32_t nValue);
    bool WriteMSB(uint16_t nValue);
    // The byte path of the bit output.
    virtual bool WriteMSB(uint8_t nValue);

    bool ReadLSB(double& dValue);
    bool ReadLSB(float& fValue);
    bool ReadLSB(int64_t& nValue);
    bool ReadLSB(int32_t& nValue);
    bool ReadLSB(int16_t& nValue);
    bool ReadLSB(int8_t& nValue);
    bool ReadLSB(uint64_t& nValue);
    bool ReadLSB(uint32_t& nValue);
    bool ReadLSB(uint16_t& nValue);
    bool ReadLSB(uint8_t& nValue);

    bool WriteLSB(double dValue);
    bool WriteLSB(float fValue);
    bool WriteLSB(int64_t nValue);
    bool WriteLSB(int32_t nValue);
    bool WriteLSB(int16_t nValue);
    bool WriteLSB(int8_t nValue);
    bool WriteLSB(uint64_t nValue);
    bool WriteLSB(uint32_t nValue);
    bool WriteLSB(uint16_t nValue);
    bool WriteLSB(uint8_t nValue);

    // Bits, most significant first, with the JPEG 2000 stuffing rule: the byte after a 0xFF byte
    // carries only 7 bits and its top bit is 0. A writer starts with ResetBits and ends with FlushBits
    // (which pads the last byte with zeros); a reader calls ResetBits to drop the rest of a byte.
    bool ResetBits();
    bool FlushBits();
    bool WriteBit(bool bBit);
    bool ReadBit(bool& bBit);

protected:
    // The stream's error becomes the code with an empty message and location.
    void SetError(QRXError eCode);
    // The stream's error becomes a copy of another error (typically an inner stream's).
    void SetError(const CError& error);
    void ClearError() { SetError(QRX_ERROR_NONE); }

    // The current byte offset as the stream keeps it; derived streams set -1 after a failed seek.
    int64_t m_nPosition = 0;
    bool m_bWrite = false;
    // Used by the streaming layer only.
    int32_t m_nStatusCode = 0;
    CWideText m_Name;

private:
    bool m_bAuxFlag = false;
    bool m_bAllOpacityBand = false;
    std::vector<int64_t> m_SavedPositions;  // a stack: the back is the top
    uint16_t m_nBitBuffer = 0;  // bits being assembled (output) or consumed (input)
    // Output: free places left in the byte being assembled. Input: bits of the buffer not yet read.
    uint8_t m_nBitCount = 0;
};

}  // namespace QRX
