#pragma once

// A disk file of a fixed number of numbered records, each appended at the end and found through an
// index at the front, each carrying the MD5 digest of its bytes. The tiled compressor parks the
// low-pass pieces of precincts there when a level's pieces would not fit in memory.
//
// Layout (header and index most significant byte first):
//   0   u32  magic 0x69444678
//   4   u64  position of the index (22)
//   12  u8   version (1)
//   13  u64  number of entries E
//   21  u8   the parameter byte given at opening
//   22  E x (u64 position of the record's digest, 0 when not stored; u32 length of its data)
//   then the records: 16-byte digest, then the data.
// A block record (WriteBlock) is a 20-byte little-endian header (0xB0FF, cell type, x0, y0, x1, y1, a
// no-cells byte) followed by the cells row by row, unless the no-cells byte is 1.
//
// Every operation holds the object's mutex for its whole duration, so several threads may share one
// file. Failures answer false and leave the stream's error in the stream; nothing is logged.

#include <cstdint>

#include "runtime/file_stream.h"
#include "runtime/mutex.h"
#include "runtime/wide_text.h"

namespace QRX::SDK {

class CBuffer2D;

class CIndexedDataFile {
public:
    CIndexedDataFile() = default;
    // Closes the file without deleting it.
    virtual ~CIndexedDataFile();
    CIndexedDataFile(const CIndexedDataFile&) = delete;
    CIndexedDataFile& operator=(const CIndexedDataFile&) = delete;

    // Opens the file, or creates it when missing (an empty file gets a new header). An existing file
    // must carry the same entry count and parameter byte, else it is closed unchanged and the result is
    // false. With bVerify every stored record is checked against its digest and forgotten (its entry
    // zeroed) when it differs. bExclusive is kept for the record: the compressor's files lie in a
    // private directory, so no share mode is asked for.
    bool Open(const CWideText& name, uint64_t nEntries, uint8_t nParameter, bool bExclusive, bool bVerify);
    // Closes the stream and forgets the counts; with bDelete removes the file, answering whether that
    // succeeded.
    bool Close(bool bDelete);
    bool IsOpen();
    // Whether a record of that number has been stored.
    bool IsStored(uint64_t nIndex);

    // The raw records. ReadRecord allocates the data with QRXMemAlloc (the caller frees them) and fills
    // the stored digest when pDigest is not null.
    bool WriteRecord(uint64_t nIndex, const void* pData, uint32_t nLength);
    bool ReadRecord(uint64_t nIndex, uint8_t** ppData, uint32_t& nLength, uint8_t* pDigest);
    // Reads a record into the caller's buffer when it fits (nLength gives its length either way).
    bool ReadValue(uint64_t nIndex, void* pDestination, uint32_t nCapacity, uint32_t& nLength, uint8_t* pDigest);

    // One value of 1, 2, 4 or 8 bytes as a whole record; a read needs the stored length to match.
    template <typename T>
    bool WriteValue(uint64_t nIndex, T value)
    {
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
        return WriteRecord(nIndex, &value, sizeof(T));
    }
    template <typename T>
    bool ReadValue(uint64_t nIndex, T& value)
    {
        static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
        uint32_t nLength = 0;
        return ReadValue(nIndex, &value, sizeof(T), nLength, nullptr) && nLength == sizeof(T);
    }

    // A buffer as a block record, in the buffer's own cell type; with bNoCells only its rectangle.
    bool WriteBlock(uint64_t nIndex, const CBuffer2D& buffer, bool bNoCells);
    // A block record into a buffer: an unset buffer is allocated with the record's rectangle and cell
    // type; the cells of the intersection are copied (converted when the types differ). A record
    // whose length disagrees with its header, or of an unknown cell type, answers false and changes
    // nothing.
    bool ReadBlock(uint64_t nIndex, CBuffer2D& buffer, bool& bNoCells);

    // Checks every stored record against its digest again (forgetting those that differ).
    bool VerifyDigests();
    // Every entry holds a record.
    bool IsComplete();
    // The data of every record in index order; a missing record fails unless bAllowMissing.
    bool CopyRecordsTo(CIOStream& stream, bool bAllowMissing);
    // Reads and checks a header at the stream's current position against the entry count and
    // parameter byte this object was opened with; sets the index and data positions.
    bool CheckHeader();

private:
    bool WriteHeader();
    bool VerifyLocked();
    bool ReadEntry(uint64_t nIndex, uint64_t& nPosition, uint32_t& nLength);
    bool ReadRecordLocked(uint64_t nIndex, uint8_t** ppData, uint32_t& nLength, uint8_t* pDigest);
    void CloseLocked();

    CMutex m_Lock;
    CFileIOStream m_Stream;
    CWideText m_Name;
    uint64_t m_nEntries = 0;
    uint64_t m_nIndexPos = 0;
    uint64_t m_nDataPos = 0;
    uint8_t m_nParameter = 0;
    bool m_bExclusive = false;
    bool m_bOpen = false;
};

}  // namespace QRX::SDK
