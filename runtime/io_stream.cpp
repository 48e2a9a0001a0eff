/*
 * Supplies the base CIOStream, a medium-less stream whose Seek, ReadAt, Read and Write all fail,
 * for derived streams to build on. Every typed read and write passes through ReadValue or
 * WriteValue, which reinterpret the value as the unsigned integer of its width and swap bytes only
 * for MSB order. That way the one Read or Write a derived stream supplies carries every width. The
 * position stack and the bit input and output keep their state in the object and record failures
 * in the CError base, which the bool results point to.
 */
#include "runtime/io_stream.h"

#include <bit>
#include <cstring>
#include <new>

#include "runtime/memory.h"

namespace QRX {

namespace {

// The toolkit runs on little-endian processors: LSB order is the memory order, MSB order is swapped.
static_assert(std::endian::native == std::endian::little);

// On this little-endian target MSB order is the memory order reversed; a single byte has nothing
// to reverse.
inline uint8_t Swapped(uint8_t n) { return n; }
inline uint16_t Swapped(uint16_t n) { return QRXSwapBytes16(n); }
inline uint32_t Swapped(uint32_t n) { return QRXSwapBytes32(n); }
inline uint64_t Swapped(uint64_t n) { return QRXSwapBytes64(n); }

// The unsigned integer of the same width, through which every value is reordered.
template <typename T>
using Bits = std::conditional_t<sizeof(T) == 1, uint8_t,
                                std::conditional_t<sizeof(T) == 2, uint16_t,
                                                   std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

// Reads the raw bytes straight into the value, then for MSB order swaps them through the
// same-width unsigned integer. bit_cast keeps float and double bit patterns exact, where an
// arithmetic conversion would change them. When Read fails, no swap happens.
template <typename T>
bool ReadValue(CIOStream& stream, T& value, bool bMostSignificantFirst)
{
    if (!stream.Read(&value, sizeof(T)))
        return false;
    if (bMostSignificantFirst)
        value = std::bit_cast<T>(Swapped(std::bit_cast<Bits<T>>(value)));
    return true;
}

// Works on a copy, so the caller's value is untouched; for example WriteMSB of int16_t 0x0102
// sends byte 01 then 02, and WriteLSB sends 02 then 01.
template <typename T>
bool WriteValue(CIOStream& stream, T value, bool bMostSignificantFirst)
{
    Bits<T> bits = std::bit_cast<Bits<T>>(value);
    if (bMostSignificantFirst)
        bits = Swapped(bits);
    return stream.Write(&bits, sizeof(bits));
}

constexpr bool kMSB = true;
constexpr bool kLSB = false;

}  // namespace

CIOStream::CIOStream() = default;

CIOStream::~CIOStream() = default;

// Only records state. A writer's bit count of 8 means a whole free byte, so the first WriteBit
// starts fresh. A reader's bit state is left as it is; after Close it is 0, so the first ReadBit
// fetches a new byte.
CError CIOStream::Open(const CWideText& name, bool bWrite)
{
    m_Name = name;
    m_bWrite = bWrite;
    if (bWrite)
        m_nBitCount = 8;
    m_nPosition = 0;
    return CError();
}

// The error recorded in the CError base is kept, as are the saved positions and status code.
CError CIOStream::Close()
{
    m_Name = CWideText();
    m_bWrite = false;
    m_nBitBuffer = 0;
    m_nBitCount = 0;
    m_nPosition = 0;
    return CError();
}

// With no medium, these four fail without setting an error, so every typed and bit operation built
// on them fails too.
bool CIOStream::Seek(int64_t, int32_t)
{
    return false;
}

bool CIOStream::ReadAt(int64_t, void*, uint32_t)
{
    return false;
}

bool CIOStream::Read(void*, uint32_t)
{
    return false;
}

bool CIOStream::Write(const void*, uint32_t)
{
    return false;
}

// ---- Saved positions ----------------------------------------------------------------------------

bool CIOStream::SavePosition()
{
    const int64_t nPosition = Tell();
    // -1 is the failed-seek marker and is not pushed, so RestorePosition never seeks to it.
    if (nPosition == -1) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
    } else {
        try {
            m_SavedPositions.push_back(nPosition);
        } catch (const std::bad_alloc&) {
            SetError(QRX_ERROR_OUT_OF_MEMORY);
        }
    }
    // Reports the stream's error as a whole, so an error left from an earlier call also gives
    // false after a successful push.
    return !Failed();
}

bool CIOStream::RestorePosition()
{
    if (m_SavedPositions.empty()) {
        SetError(QRX_ERROR_FILE_READ_WRITE);
        return false;
    }
    // The top is read before it is popped; DropPosition's result is ignored because the stack is
    // known not to be empty here.
    const int64_t nPosition = m_SavedPositions.back();
    (void)DropPosition();
    // Origin 0, since saved positions are absolute values from Tell.
    return Seek(nPosition, 0);
}

bool CIOStream::DropPosition()
{
    if (m_SavedPositions.empty())
        SetError(QRX_ERROR_FILE_READ_WRITE);
    else
        m_SavedPositions.pop_back();
    return !Failed();
}

// ---- Typed values -------------------------------------------------------------------------------

bool CIOStream::ReadMSB(double& dValue) { return ReadValue(*this, dValue, kMSB); }
bool CIOStream::ReadMSB(float& fValue) { return ReadValue(*this, fValue, kMSB); }
bool CIOStream::ReadMSB(int64_t& nValue) { return ReadValue(*this, nValue, kMSB); }
bool CIOStream::ReadMSB(int32_t& nValue) { return ReadValue(*this, nValue, kMSB); }
bool CIOStream::ReadMSB(int16_t& nValue) { return ReadValue(*this, nValue, kMSB); }
bool CIOStream::ReadMSB(int8_t& nValue) { return ReadValue(*this, nValue, kMSB); }
bool CIOStream::ReadMSB(uint64_t& nValue) { return ReadValue(*this, nValue, kMSB); }
bool CIOStream::ReadMSB(uint32_t& nValue) { return ReadValue(*this, nValue, kMSB); }
bool CIOStream::ReadMSB(uint16_t& nValue) { return ReadValue(*this, nValue, kMSB); }
// Reaches Read directly, since one byte has no order to swap.
bool CIOStream::ReadMSB(uint8_t& nValue) { return Read(&nValue, 1); }

bool CIOStream::WriteMSB(double dValue) { return WriteValue(*this, dValue, kMSB); }
bool CIOStream::WriteMSB(float fValue) { return WriteValue(*this, fValue, kMSB); }
bool CIOStream::WriteMSB(int64_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(int32_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(int16_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(int8_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(uint64_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(uint32_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(uint16_t nValue) { return WriteValue(*this, nValue, kMSB); }
bool CIOStream::WriteMSB(uint8_t nValue) { return Write(&nValue, 1); }

bool CIOStream::ReadLSB(double& dValue) { return ReadValue(*this, dValue, kLSB); }
bool CIOStream::ReadLSB(float& fValue) { return ReadValue(*this, fValue, kLSB); }
bool CIOStream::ReadLSB(int64_t& nValue) { return ReadValue(*this, nValue, kLSB); }
bool CIOStream::ReadLSB(int32_t& nValue) { return ReadValue(*this, nValue, kLSB); }
bool CIOStream::ReadLSB(int16_t& nValue) { return ReadValue(*this, nValue, kLSB); }
bool CIOStream::ReadLSB(int8_t& nValue) { return ReadValue(*this, nValue, kLSB); }
bool CIOStream::ReadLSB(uint64_t& nValue) { return ReadValue(*this, nValue, kLSB); }
bool CIOStream::ReadLSB(uint32_t& nValue) { return ReadValue(*this, nValue, kLSB); }
bool CIOStream::ReadLSB(uint16_t& nValue) { return ReadValue(*this, nValue, kLSB); }
// Unlike ReadMSB of a byte, this goes through ReadValue, so an override of the virtual byte path
// does not affect it.
bool CIOStream::ReadLSB(uint8_t& nValue) { return ReadValue(*this, nValue, kLSB); }

bool CIOStream::WriteLSB(double dValue) { return WriteValue(*this, dValue, kLSB); }
bool CIOStream::WriteLSB(float fValue) { return WriteValue(*this, fValue, kLSB); }
bool CIOStream::WriteLSB(int64_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(int32_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(int16_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(int8_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(uint64_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(uint32_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(uint16_t nValue) { return WriteValue(*this, nValue, kLSB); }
bool CIOStream::WriteLSB(uint8_t nValue) { return WriteValue(*this, nValue, kLSB); }

// ---- Bits ---------------------------------------------------------------------------------------

bool CIOStream::ResetBits()
{
    // For a writer, any partly filled byte is discarded unwritten. For a reader, 0 buffered bits
    // makes the next ReadBit fetch a fresh byte, dropping the rest of the current one.
    m_nBitBuffer = 0;
    m_nBitCount = m_bWrite ? 8 : 0;
    return true;
}

bool CIOStream::FlushBits()
{
    if (!m_bWrite)
        return true;
    bool bWritten = true;
    if (m_nBitCount < 8) {
        // Shifting by the free places pads the byte with zeros; after a 0xFF byte with nothing since,
        // this writes the 00 byte the stuffing rule asks for.
        m_nBitBuffer = static_cast<uint16_t>(m_nBitBuffer << m_nBitCount);
        bWritten = WriteMSB(static_cast<uint8_t>(m_nBitBuffer));
    }
    // Reset even when the write failed, so that byte is lost and the next WriteBit starts a fresh
    // one.
    m_nBitCount = 8;
    m_nBitBuffer = 0;
    return bWritten;
}

bool CIOStream::WriteBit(bool bBit)
{
    if (m_nBitCount == 0 || m_nBitCount > 8) {
        // No free place: a stream never prepared for bit output, or a byte whose write already
        // failed (and said so). Start a fresh byte rather than let the count wrap around.
        m_nBitCount = 8;
        m_nBitBuffer = 0;
    }
    // Bits enter at the bottom and move up, so the first bit written ends as the top bit; writing
    // 1,0,1,1,0,0,0,0 gives 0xB0.
    m_nBitBuffer = static_cast<uint16_t>((m_nBitBuffer << 1) | (bBit ? 1 : 0));
    if (--m_nBitCount != 0)
        return true;
    const uint8_t nByte = static_cast<uint8_t>(m_nBitBuffer);
    if (!WriteMSB(nByte))
        return false;  // the byte stays assembled, with no free place
    // After 0xFF only 7 places are free, so the top bit of the next byte is the zero already in
    // the empty buffer; seven 1 bits then give 0x7F.
    m_nBitCount = nByte == 0xFF ? 7 : 8;
    m_nBitBuffer = 0;
    return true;
}

bool CIOStream::ReadBit(bool& bBit)
{
    // m_nBitCount counts the unread bits, and each call takes bit m_nBitCount-1, so bits come out
    // most significant first.
    if (m_nBitCount == 0) {
        uint8_t nByte = 0;
        if (!ReadMSB(nByte))
            return false;
        m_nBitBuffer = nByte;
        m_nBitCount = 8;
        if (nByte == 0xFF) {
            // The next byte belongs to this one: its top bit is the stuffed 0, dropped here.
            uint8_t nNext = 0;
            if (!ReadMSB(nNext))
                return false;
            // Puts the eight bits of 0xFF above the low seven of the next byte, making one 15-bit
            // run; FF then 5A yields eight ones followed by 1011010.
            m_nBitBuffer = static_cast<uint16_t>((0xFF << 7) | (nNext & 0x7F));
            m_nBitCount = 15;
        }
    }
    --m_nBitCount;
    bBit = ((m_nBitBuffer >> m_nBitCount) & 1) != 0;
    return true;
}

// ---- Error ----------------------------------------------------------------------------------------

void CIOStream::SetError(QRXError eCode)
{
    // Replaces code, message and location together, so a later success does not clear it; only
    // ClearError or another SetError does.
    CError::operator=(CError(eCode, "", CWideText()));
}

void CIOStream::SetError(const CError& error)
{
    // Afterwards Failed and GetError report the copied error as this stream's own.
    CError::operator=(error);
}

}  // namespace QRX
