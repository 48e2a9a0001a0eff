/*
 * Stores numbered records in one file. A 22-byte header comes first, then a fixed number of
 * 12-byte index entries, then the records. Each entry holds a big-endian 8-byte position and
 * 4-byte length, and position 0 means nothing is stored. A write appends the MD5 digest and the
 * bytes at the end of the file and then points the entry at them, so the file only grows. One
 * mutex guards the public methods; the Locked helpers and ReadEntry expect it held. Block records
 * wrap a 2-D cell rectangle in a 20-byte header followed by packed rows.
 */
#include "vav/engine/indexed_data_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "buffers/buffer_2d.h"
#include "buffers/cell_kernels.h"
#include "runtime/digest.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "vav/engine/cell_overlap.h"

namespace QRX::SDK {

namespace {

// The header holds this value as 4 big-endian bytes at offset 0. Next come the 8-byte index
// position, the version at byte 12, the 8-byte entry count at byte 13 and the parameter at byte
// 21, 22 bytes in all.
constexpr uint32_t kMagic = 0x69444678;
constexpr uint64_t kIndexPos = 22;
constexpr uint8_t kVersion = 1;
constexpr uint64_t kEntryBytes = 12;
constexpr uint64_t kDigestBytes = 16;
constexpr uint16_t kBlockMark = 0xB0FF;
constexpr uint32_t kBlockHeaderBytes = 20;
constexpr int32_t kFromStart = 0;

struct SMemFree {
    void operator()(uint8_t* p) const { QRXMemFree(p); }
};
using RecordData = std::unique_ptr<uint8_t, SMemFree>;

// Most significant byte first: 0x0102 in 2 bytes gives p[0] = 1 and p[1] = 2.
void PutBE(uint8_t* p, uint64_t nValue, int nBytes)
{
    for (int i = nBytes - 1; i >= 0; --i, nValue >>= 8)
        p[i] = uint8_t(nValue);
}

uint64_t GetBE(const uint8_t* p, int nBytes)
{
    uint64_t nValue = 0;
    for (int i = 0; i < nBytes; ++i)
        nValue = nValue << 8 | p[i];
    return nValue;
}

// Block headers store their coordinates little-endian, unlike the big-endian header and index.
void PutLE32(uint8_t* p, int32_t nValue)
{
    const auto n = static_cast<uint32_t>(nValue);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(n >> (8 * i));
}

int32_t GetLE32(const uint8_t* p)
{
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

void Digest(const uint8_t* pData, uint32_t nLength, uint8_t aDigest[16])
{
    QRXMD5Context context;
    QRXMD5Init(&context);
    // The digest takes signed lengths: feed long records in pieces.
    for (uint32_t nDone = 0; nDone < nLength;) {
        // A 3,000,000,000-byte record goes in as two 1 GiB pieces and one of 852,516,352 bytes.
        const uint32_t nPiece = std::min<uint32_t>(nLength - nDone, 1u << 30);
        QRXMD5Update(&context, pData + nDone, static_cast<int32_t>(nPiece));
        nDone += nPiece;
    }
    QRXMD5Final(&context, aDigest);
}

// The header of a block record, checked against the record's length.
struct SBlockHeader {
    CellType eType = CELL_UINT8;
    CRect2D rect;
    bool bNoCells = false;
};

bool ParseBlockHeader(const uint8_t* pRecord, uint32_t nLength, SBlockHeader& header)
{
    // Block layout: bytes 0–1 hold the mark, byte 2 the cell type, bytes 3–18 hold x0, y0, x1 and
    // y1, and byte 19 is 1 when there are no cells. The record's length must match exactly. For
    // example, a 4 × 3 rectangle of 2-byte cells needs 20 + 24 = 44 bytes.
    if (nLength < kBlockHeaderBytes || (pRecord[0] | pRecord[1] << 8) != kBlockMark || pRecord[2] > CELL_IEEE8)
        return false;
    header.eType = static_cast<CellType>(pRecord[2]);
    header.rect = CRect2D(GetLE32(pRecord + 3), GetLE32(pRecord + 7), GetLE32(pRecord + 11), GetLE32(pRecord + 15));
    header.bNoCells = pRecord[19] == 1;
    // The height is taken in 64 bits, so a rectangle whose y1 is below y0 is rejected instead of
    // wrapping.
    const int64_t nWidth = header.rect.GetWidth(), nHeight = int64_t(header.rect.m_nY1) - header.rect.m_nY0;
    if (nWidth < 0 || nHeight < 0)
        return false;
    const uint64_t nCells = header.bNoCells ? 0 : uint64_t(nWidth) * uint64_t(nHeight);
    return uint64_t{kBlockHeaderBytes} + nCells * uint64_t(QRXCellSize(header.eType)) == nLength;
}

}  // namespace

// Closes without deleting the file.
CIndexedDataFile::~CIndexedDataFile()
{
    (void)Close(false);
}

bool CIndexedDataFile::Open(const CWideText& name, uint64_t nEntries, uint8_t nParameter, bool bExclusive,
                            bool bVerify)
{
    CMutexLock hold(m_Lock);
    CloseLocked();
    m_Name = name;
    m_nEntries = nEntries;
    m_nParameter = nParameter;
    m_bExclusive = bExclusive;
    // An empty stream is a new file and gets a fresh header with an all-zero index. An existing
    // file must agree with the entry count and parameter given here.
    if (m_Stream.OpenEx(name, true, false, false).Failed())
        return false;
    if (m_Stream.Size() == 0) {
        if (WriteHeader()) {
            m_bOpen = true;
            return true;
        }
        CloseLocked();
        return false;
    }
    // The header is read from the start of the file.
    if (!m_Stream.Seek(0, kFromStart) || !CheckHeader()) {
        CloseLocked();
        return false;
    }
    if (!bVerify) {
        m_bOpen = true;
        return true;
    }
    // Verification needs the whole index inside the file.
    if (uint64_t(m_Stream.Size()) < m_nDataPos) {
        CloseLocked();
        return false;
    }
    m_bOpen = true;
    // The file stays open even when verification returns false; records with bad digests have been
    // unlinked by then.
    return VerifyLocked();
}

bool CIndexedDataFile::CheckHeader()
{
    std::array<uint8_t, kIndexPos> header{};
    if (!m_Stream.Read(header.data(), uint32_t(header.size())))
        return false;
    const uint64_t nIndexPos = GetBE(&header[4], 8);
    // Versions up to kVersion are accepted. The index position is taken from the file and is not
    // assumed to be 22.
    if (GetBE(&header[0], 4) != kMagic || header[12] > kVersion || GetBE(&header[13], 8) != m_nEntries ||
        header[21] != m_nParameter)
        return false;
    // The entry count comes from the file: the index must lie within the 64-bit positions.
    if (m_nEntries > (UINT64_MAX - nIndexPos) / kEntryBytes)
        return false;
    m_nIndexPos = nIndexPos;
    // For example, 1,000 entries at position 22 put the data at 22 + 12,000 = 12,022.
    m_nDataPos = nIndexPos + kEntryBytes * m_nEntries;
    return true;
}

bool CIndexedDataFile::WriteHeader()
{
    std::array<uint8_t, kIndexPos> header{};
    PutBE(&header[0], kMagic, 4);
    PutBE(&header[4], kIndexPos, 8);
    header[12] = kVersion;
    PutBE(&header[13], m_nEntries, 8);
    header[21] = m_nParameter;
    // Writes that follow continue from offset 22, so the zero index sits right after the header.
    // With no entries, no index is written.
    if (m_nEntries > (UINT64_MAX - kIndexPos) / kEntryBytes || !m_Stream.Seek(0, kFromStart) ||
        !m_Stream.Write(header.data(), uint32_t(header.size())))
        return false;
    m_nIndexPos = kIndexPos;
    m_nDataPos = kIndexPos + kEntryBytes * m_nEntries;
    // The zero index in pieces of 1,000,000 entries down to single ones, from one zeroed buffer.
    std::vector<uint8_t> zeros;
    uint64_t nLeft = m_nEntries;
    // The buffer is sized for the largest piece used and reused for the smaller ones. For example,
    // 2,345,678 entries are written as 2 × 1,000,000, 3 × 100,000, 4 × 10,000, 5 × 1,000, 6 × 100,
    // 7 × 10 and 8 × 1.
    for (uint64_t nPiece = 1000000; nPiece != 0; nPiece /= 10) {
        for (; nLeft >= nPiece; nLeft -= nPiece) {
            if (zeros.empty())
                zeros.assign(nPiece * kEntryBytes, 0);
            if (!m_Stream.Write(zeros.data(), uint32_t(nPiece * kEntryBytes)))
                return false;
        }
    }
    return true;
}

bool CIndexedDataFile::Close(bool bDelete)
{
    CMutexLock hold(m_Lock);
    CloseLocked();
    // The file is deleted by the name from the last Open, which stays set after a failed Open.
    if (!bDelete || m_Name.Length() == 0)
        return true;
    return QRXDeleteFileW(m_Name.c_str());
}

void CIndexedDataFile::CloseLocked()
{
    (void)m_Stream.Close();
    // With m_bOpen false, ReadEntry refuses every index until the next Open.
    m_nEntries = m_nIndexPos = m_nDataPos = 0;
    m_bOpen = false;
}

bool CIndexedDataFile::IsOpen()
{
    CMutexLock hold(m_Lock);
    return m_bOpen;
}

bool CIndexedDataFile::IsStored(uint64_t nIndex)
{
    CMutexLock hold(m_Lock);
    uint64_t nPosition = 0;
    uint32_t nLength = 0;
    // False also for a closed file or an index out of range.
    return ReadEntry(nIndex, nPosition, nLength) && nPosition != 0;
}

bool CIndexedDataFile::VerifyDigests()
{
    CMutexLock hold(m_Lock);
    // The stream must hold data; the file is then marked open and every stored record is checked.
    if (m_Stream.Size() <= 0)
        return false;
    m_bOpen = true;
    return VerifyLocked();
}

// Every stored record is read with its stored digest, and MD5 is recomputed over the bytes. An
// unreadable or mismatched record has its entry zeroed, so it counts as not stored, while its
// bytes stay in the file. The method returns false only when an entry cannot be read or zeroed.
bool CIndexedDataFile::VerifyLocked()
{
    for (uint64_t i = 0; i < m_nEntries; ++i) {
        uint64_t nPosition = 0;
        uint32_t nLength = 0;
        if (!ReadEntry(i, nPosition, nLength))
            return false;
        if (nPosition == 0)
            continue;
        uint8_t* pData = nullptr;
        std::array<uint8_t, kDigestBytes> stored{}, computed{};
        const bool bRead = ReadRecordLocked(i, &pData, nLength, stored.data());
        // Takes ownership at once, so the buffer is freed on every path, including after a failed
        // read.
        const RecordData data(pData);
        if (bRead)
            Digest(pData, nLength, computed.data());
        if (!bRead || stored != computed) {
            const std::array<uint8_t, kEntryBytes> zero{};
            if (!m_Stream.Seek(int64_t(m_nIndexPos + kEntryBytes * i), kFromStart) ||
                !m_Stream.Write(zero.data(), uint32_t(zero.size())))
                return false;
        }
    }
    return true;
}

bool CIndexedDataFile::ReadEntry(uint64_t nIndex, uint64_t& nPosition, uint32_t& nLength)
{
    std::array<uint8_t, kEntryBytes> entry{};
    // Callers must hold m_Lock. The entry lies at m_nIndexPos + 12 × nIndex.
    if (!m_bOpen || nIndex >= m_nEntries ||
        !m_Stream.ReadAt(int64_t(m_nIndexPos + kEntryBytes * nIndex), entry.data(), uint32_t(entry.size())))
        return false;
    nPosition = GetBE(&entry[0], 8);
    nLength = static_cast<uint32_t>(GetBE(&entry[8], 4));
    return true;
}

bool CIndexedDataFile::WriteRecord(uint64_t nIndex, const void* pData, uint32_t nLength)
{
    CMutexLock hold(m_Lock);
    if (!m_bOpen || nIndex >= m_nEntries || (pData == nullptr && nLength != 0))
        return false;
    // New records always go at the current end of the file.
    const auto nPosition = static_cast<uint64_t>(m_Stream.Size());
    std::array<uint8_t, kDigestBytes> digest{};
    Digest(static_cast<const uint8_t*>(pData), nLength, digest.data());
    std::array<uint8_t, kEntryBytes> entry{};
    PutBE(&entry[0], nPosition, 8);
    PutBE(&entry[8], nLength, 4);
    // The entry is written only after the digest and the data have been written, so a failed write
    // leaves the entry pointing at the previous record, or at nothing.
    return m_Stream.Seek(int64_t(nPosition), kFromStart) && m_Stream.Write(digest.data(), uint32_t(digest.size())) &&
           (nLength == 0 || m_Stream.Write(pData, nLength)) &&
           m_Stream.Seek(int64_t(m_nIndexPos + kEntryBytes * nIndex), kFromStart) &&
           m_Stream.Write(entry.data(), uint32_t(entry.size()));
}

// On success the caller owns *ppData and frees it with QRXMemFree. A zero-length record still
// yields a one-byte buffer.
bool CIndexedDataFile::ReadRecord(uint64_t nIndex, uint8_t** ppData, uint32_t& nLength, uint8_t* pDigest)
{
    CMutexLock hold(m_Lock);
    return ReadRecordLocked(nIndex, ppData, nLength, pDigest);
}

bool CIndexedDataFile::ReadRecordLocked(uint64_t nIndex, uint8_t** ppData, uint32_t& nLength, uint8_t* pDigest)
{
    uint64_t nPosition = 0;
    if (ppData == nullptr || !ReadEntry(nIndex, nPosition, nLength) || nPosition == 0)
        return false;
    // The entry comes from the file: the record must lie inside it before anything is allocated.
    const auto nSize = static_cast<uint64_t>(m_Stream.Size());
    // For example, a 1,000-byte file with a record at 990 is rejected even for length 0, since its
    // 16-byte digest would not fit.
    if (nPosition > nSize || nSize - nPosition < kDigestBytes + nLength)
        return false;
    RecordData data(static_cast<uint8_t*>(QRXMemAlloc(std::max<uint32_t>(nLength, 1), false)));
    if (data == nullptr)
        return false;
    if ((pDigest != nullptr && !m_Stream.ReadAt(int64_t(nPosition), pDigest, kDigestBytes)) ||
        (nLength != 0 && !m_Stream.ReadAt(int64_t(nPosition + kDigestBytes), data.get(), nLength)))
        return false;
    *ppData = data.release();
    return true;
}

bool CIndexedDataFile::ReadValue(uint64_t nIndex, void* pDestination, uint32_t nCapacity, uint32_t& nLength,
                                 uint8_t* pDigest)
{
    uint8_t* pData = nullptr;
    if (!ReadRecord(nIndex, &pData, nLength, pDigest))
        return false;
    const RecordData data(pData);
    // When the record is too long, nLength still reports its size, so the caller can learn how
    // much room is needed.
    if (pDestination == nullptr || nLength > nCapacity)
        return false;
    std::memcpy(pDestination, pData, nLength);
    return true;
}

// The record is built in memory and written through WriteRecord, which alone takes the lock. Rows
// are packed without the buffer's stride padding. For example, 640 × 480 cells of 2 bytes give 20
// + 614,400 = 614,420 bytes. With bNoCells only the rectangle and the cell type are kept.
bool CIndexedDataFile::WriteBlock(uint64_t nIndex, const CBuffer2D& buffer, bool bNoCells)
{
    const CellType eType = buffer.GetCellType();
    const int64_t nWidth = buffer.GetWidth(), nHeight = int64_t(buffer.m_nY1) - buffer.m_nY0;
    if (!QRX::detail::IsValidCellType(eType) || nWidth < 0 || nHeight < 0 || (!bNoCells && buffer.GetData() == nullptr))
        return false;
    const uint64_t nRowBytes = uint64_t(nWidth) * uint64_t(QRXCellSize(eType));
    const uint64_t nLength = kBlockHeaderBytes + (bNoCells ? 0 : nRowBytes * uint64_t(nHeight));
    // WriteRecord takes 32-bit lengths.
    if (nLength > UINT32_MAX)
        return false;
    RecordData record(static_cast<uint8_t*>(QRXMemAlloc(uint32_t(nLength), false)));
    if (record == nullptr)
        return false;
    uint8_t* p = record.get();
    p[0] = uint8_t(kBlockMark & 0xFF);
    p[1] = uint8_t(kBlockMark >> 8);
    p[2] = uint8_t(eType);
    PutLE32(p + 3, buffer.m_nX0);
    PutLE32(p + 7, buffer.m_nY0);
    PutLE32(p + 11, buffer.m_nX1);
    PutLE32(p + 15, buffer.m_nY1);
    p[19] = bNoCells ? 1 : 0;
    if (!bNoCells && nRowBytes != 0 && nHeight != 0)
        (void)QRXCopyCellRect(int32_t(nWidth), int32_t(nHeight), p + kBlockHeaderBytes, int32_t(nRowBytes),
                              buffer.GetData(), buffer.GetStride() * QRXCellSize(eType), eType);
    return WriteRecord(nIndex, p, uint32_t(nLength));
}

bool CIndexedDataFile::ReadBlock(uint64_t nIndex, CBuffer2D& buffer, bool& bNoCells)
{
    uint8_t* pData = nullptr;
    uint32_t nLength = 0;
    if (!ReadRecord(nIndex, &pData, nLength, nullptr))
        return false;
    const RecordData record(pData);
    SBlockHeader header;
    if (!ParseBlockHeader(pData, nLength, header))
        return false;
    bNoCells = header.bNoCells;
    // An unset buffer takes the record's rectangle and cell type. A buffer that is already set
    // keeps its own rectangle and type.
    if (buffer.IsUnset()) {
        if (!buffer.Alloc(header.rect, header.eType, 0))
            return false;
        // Cells that no record fills are zero rather than what the heap held.
        buffer.Clear();
    }
    if (header.bNoCells)
        return true;
    // The packed rows go to CopyOverlap with a pitch of width × cell size, the same packing
    // WriteBlock uses.
    return VAV::CopyOverlap(buffer, header.rect, header.eType, pData + kBlockHeaderBytes,
                            header.rect.GetWidth() * int64_t(QRXCellSize(header.eType)));
}

// True only when every entry has a record, so a file with zero entries counts as complete.
bool CIndexedDataFile::IsComplete()
{
    CMutexLock hold(m_Lock);
    for (uint64_t i = 0; i < m_nEntries; ++i) {
        uint64_t nPosition = 0;
        uint32_t nLength = 0;
        if (!ReadEntry(i, nPosition, nLength) || nPosition == 0)
            return false;
    }
    return true;
}

// Writes the records' bytes back to back in index order, without digests, lengths or separators.
// Missing records are skipped when allowed, and otherwise make the copy fail.
bool CIndexedDataFile::CopyRecordsTo(CIOStream& stream, bool bAllowMissing)
{
    CMutexLock hold(m_Lock);
    for (uint64_t i = 0; i < m_nEntries; ++i) {
        uint64_t nPosition = 0;
        uint32_t nLength = 0;
        if (!ReadEntry(i, nPosition, nLength))
            return false;
        if (nPosition == 0) {
            if (!bAllowMissing)
                return false;
            continue;
        }
        uint8_t* pData = nullptr;
        if (!ReadRecordLocked(i, &pData, nLength, nullptr))
            return false;
        const RecordData data(pData);
        if (nLength != 0 && !stream.Write(pData, nLength))
            return false;
    }
    return true;
}

}  // namespace QRX::SDK
