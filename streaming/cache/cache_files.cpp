/*
 * Stores cached blocks on disk across processes: one dataset file holds a header with the key, the
 * open-response bytes, the blocks-per-file count and an optional last-modified text, and numbered
 * data files each cover a fixed run of block ids. A data file holds a header, a table of 4-byte
 * offsets (0 meaning no record), one marker byte and appended records of u32 length plus bytes.
 * CFile carries the stream, path, header fields and delete-on-close rule; CBlocksFile reads and
 * appends records through the stream it borrows from its data file. Every header, table entry and
 * record is touched under a byte-range lock.
 */
#include "streaming/cache/cache_files.h"

#include <atomic>
#include <limits>

#include "runtime/directory_iterator.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "streaming/stream_bytes.h"
#include "runtime/raw_file.h"
#include "runtime/system_utilities.h"
#include "runtime/temp_names.h"

namespace QRX::SDK::CACHE {

namespace {

// Length given to a range lock at offset 0 so that header reads and writes lock the whole file.
constexpr uint64_t kWholeFile = std::numeric_limits<uint64_t>::max();
// Read and write access with write sharing, so other processes can open the same files; kCreateNew
// asks for the same access plus creation.
constexpr uint32_t kOpenExisting = QRX_FILE_OPEN_READ | QRX_FILE_OPEN_WRITE | QRX_FILE_OPEN_SHARE_WRITE;
constexpr uint32_t kCreateNew = kOpenExisting | QRX_FILE_OPEN_CREATE_NEW;

// A negative value means unset; a non-negative one replaces the file end as the position at which
// AppendBlock writes its record.
std::atomic<int64_t> g_nAppendPositionForTest{-1};

// Holds a byte range of a cache file for a scope.
class CRangeLock {
public:
    // Held stays false for a null stream or a refused lock, so callers test Held before touching
    // the range.
    CRangeLock(CFileIOStream* pStream, uint64_t nOffset, uint64_t nLength, bool bExclusive)
        : m_pStream(pStream), m_nOffset(nOffset), m_nLength(nLength)
    {
        m_bHeld = m_pStream && m_pStream->LockRange(nOffset, nLength, bExclusive, true);
    }
    // Unlocks exactly the range that was locked, and only when the lock was taken.
    ~CRangeLock()
    {
        if (m_bHeld)
            m_pStream->UnlockRange(m_nOffset, m_nLength);
    }
    // Not copyable, so each held range is unlocked once.
    CRangeLock(const CRangeLock&) = delete;
    CRangeLock& operator=(const CRangeLock&) = delete;
    bool Held() const { return m_bHeld; }

private:
    CFileIOStream* m_pStream;
    uint64_t m_nOffset;
    uint64_t m_nLength;
    bool m_bHeld;
};

// Length-prefixed (u16), zero-terminated UTF-8 text.
bool WriteText(CFileIOStream& stream, const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    // An empty text is refused because ReadText treats length 0 as failure; over 65535 bytes would
    // not fit the u16 prefix. For "ab" the bytes are 02 00 'a' 'b' 00.
    if (utf8.empty() || utf8.size() > 0xFFFF)
        return false;
    return stream.WriteLSB(static_cast<uint16_t>(utf8.size())) &&
           stream.Write(utf8.data(), static_cast<uint32_t>(utf8.size())) && stream.WriteLSB(static_cast<uint8_t>(0));
}

bool ReadText(CFileIOStream& stream, CWideText& text)
{
    uint16_t nLength = 0;
    std::vector<uint8_t> bytes;
    // Reads length + 1 bytes and requires the last to be 0; the text is then built as a C string,
    // so it ends at the first zero byte and fails if that leaves it empty.
    if (!stream.ReadLSB(nLength) || nLength == 0 || !detail::ReadAvailableBytes(stream, uint64_t(nLength) + 1, bytes) || bytes.back() != 0)
        return false;
    text = CWideText(std::string(reinterpret_cast<const char*>(bytes.data())).c_str());
    return text.Length() != 0;
}

CWideText Join(const CWideText& directory, const CWideText& name)
{
    // Always joins with '/', whatever separator the directory already uses.
    return directory + CWideText(u"/") + name;
}

std::u16string Units(const CWideText& text)
{
    // Copies the UTF-16 units into a std::u16string so that its find functions can be used.
    return std::u16string(text.c_str(), text.Length());
}

size_t LastSeparator(const CWideText& path)
{
    // Either slash counts as a separator; npos when the path has none.
    return Units(path).find_last_of(u"/\\");
}

}  // namespace

// ---- CFile ----

CFile::CFile() : m_nCreated(QRXGetTimeStampMs()), m_nAccessed(m_nCreated) {}

// An owned stream is closed and freed; a borrowed one is left to its owner. The file is deleted
// only when delete-on-close is set and a path exists.
CFile::~CFile()
{
    if (m_pStream && m_bOwnsStream)
        (void)m_pStream->Close();
    if (m_bDeleteOnClose && m_Path.Length() != 0)
        QRXDeleteFileW(m_Path.c_str());
    DropStream();
}

// Clears the pointer in every case, but frees the stream only when this object owns it.
void CFile::DropStream()
{
    if (m_bOwnsStream)
        delete m_pStream;
    m_pStream = nullptr;
    m_bOwnsStream = false;
}

// Closes without freeing: the pointer stays until DropStream or the destructor.
void CFile::Close(bool bDeleteFile)
{
    if (m_pStream && m_bOwnsStream)
        (void)m_pStream->Close();
    if (bDeleteFile && m_Path.Length() != 0)
        QRXDeleteFileW(m_Path.c_str());
}

// DropStream has cleared the ownership flag, so the borrowed stream is never freed here; other
// must outlive this object.
bool CFile::ShareStream(CFile& other)
{
    DropStream();
    m_pStream = other.m_pStream;
    return m_pStream != nullptr;
}

// bWrite is ignored: every open is read-write. If the first open fails and creation fails because
// another process made the file meanwhile, the third try opens that file.
bool CFile::Open(const CWideText& path, bool /*bWrite*/)
{
    DropStream();
    m_pStream = new CFileIOStream();
    m_bOwnsStream = true;
    m_Path = path;
    // Another process may create the file between the two tries: the last one opens what it made.
    if (m_pStream->OpenWithFlags(path, kOpenExisting).Failed() && m_pStream->OpenWithFlags(path, kCreateNew).Failed() &&
        m_pStream->OpenWithFlags(path, kOpenExisting).Failed())
        return false;
    return m_pStream->Seek(0, 0);
}

// Header layout, little-endian: status u8 (must be 0), kind u8, created u64, accessed u64. The
// kind read is stored without comparison to this object's kind.
bool CFile::ReadHeader()
{
    uint8_t nStatus = 0;
    uint8_t nKind = 0;
    uint64_t nCreated = 0;
    uint64_t nAccessed = 0;
    if (!m_pStream || !m_pStream->ReadLSB(nStatus) || nStatus != 0 || !m_pStream->ReadLSB(nKind) ||
        !m_pStream->ReadLSB(nCreated))
        return false;
    m_nKind = nKind;
    m_nCreated = static_cast<int64_t>(nCreated);
    // Remembered so that WriteAccessTime can later rewrite the accessed field in place.
    m_nAccessedPosition = m_pStream->Tell();
    if (!m_pStream->ReadLSB(nAccessed))
        return false;
    m_nAccessed = static_cast<int64_t>(nAccessed);
    return true;
}

bool CFile::WriteHeader()
{
    // Writes at the current position, which after Open is 0; a header with an unset kind is
    // refused.
    if (!m_pStream || m_nKind == kKindUnset)
        return false;
    if (!m_pStream->WriteLSB(m_nStatus) || !m_pStream->WriteLSB(static_cast<uint8_t>(m_nKind)) ||
        !m_pStream->WriteLSB(static_cast<uint64_t>(m_nCreated)))
        return false;
    m_nAccessedPosition = m_pStream->Tell();
    return m_pStream->WriteLSB(static_cast<uint64_t>(m_nAccessed));
}

bool CFile::Delete()
{
    Close(true);
    // Succeeds when the file no longer exists after closing with deletion.
    return !CFileIOStream::GetFileInfo(m_Path, nullptr, nullptr, nullptr, nullptr);
}

void CFile::Touch()
{
    // Only in memory; WriteAccessTime stores it in the file.
    m_nAccessed = QRXGetTimeStampMs();
}

bool CFile::WriteAccessTime()
{
    // A position of 0 or less means no header has been read or written, so there is no field to
    // overwrite.
    if (!m_pStream || m_nAccessedPosition <= 0)
        return false;
    return m_pStream->Seek(m_nAccessedPosition, 0) && m_pStream->WriteLSB(static_cast<uint64_t>(m_nAccessed));
}

// ---- CBlocksFile ----

CCacheFile::CIndexFile::CBlocksFile::CBlocksFile()
{
    m_nKind = kKindBlocks;
}

void CCacheFile::CIndexFile::CBlocksFile::SetAppendPositionForTest(int64_t nPosition)
{
    g_nAppendPositionForTest.store(nPosition);
}

bool CCacheFile::CIndexFile::CBlocksFile::AttachForWrite(CFile& dataFile)
{
    if (!ShareStream(dataFile))
        return false;
    // The data area begins right after the offset table; the marker byte written here makes every
    // record offset at least 1, which keeps 0 free to mean "no record" in the table.
    m_nDataStart = m_pStream->Tell();
    return m_pStream->WriteLSB(static_cast<uint8_t>(0));
}

bool CCacheFile::CIndexFile::CBlocksFile::AttachForRead(CFile& dataFile)
{
    if (!ShareStream(dataFile))
        return false;
    m_nDataStart = m_pStream->Tell();
    uint8_t nMarker = 0;
    // Steps past the marker byte so the stream stands at the first record.
    return m_pStream->ReadLSB(nMarker);
}

bool CCacheFile::CIndexFile::CBlocksFile::AppendBlock(const SBlock& block, uint32_t& nOffset)
{
    nOffset = 0;
    if (!m_pStream || block.data.empty() || block.data.size() > 0xFFFFFFFFu || !m_pStream->Seek(0, 2))
        return false;
    const int64_t nForced = g_nAppendPositionForTest.load();
    const int64_t nEnd = nForced >= 0 ? nForced : m_pStream->Tell();
    // Record offsets are relative to the data start and must fit 32 bits. Example: data start 100
    // and file end 101 (only the marker) with a 10-byte block give offset 1 and record end 15.
    const uint64_t nRecordEnd = static_cast<uint64_t>(nEnd - m_nDataStart) + 4 + block.data.size();
    if (nEnd <= m_nDataStart || nRecordEnd > 0xFFFFFFFFu)
        return false;
    CRangeLock record(m_pStream, static_cast<uint64_t>(nEnd), 4 + block.data.size(), true);
    // Without a forced position the stream is already at the end after the Seek above; with one it
    // must be moved there.
    if (!record.Held() || (nForced >= 0 && !m_pStream->Seek(nEnd, 0)) ||
        !m_pStream->WriteLSB(static_cast<uint32_t>(block.data.size())) ||
        !m_pStream->Write(block.data.data(), static_cast<uint32_t>(block.data.size())))
        return false;
    nOffset = static_cast<uint32_t>(nEnd - m_nDataStart);
    return true;
}

bool CCacheFile::CIndexFile::CBlocksFile::ReadBlock(uint32_t nIndex, uint32_t nOffset, uint32_t nFirst, SBlock& block)
{
    if (!m_pStream)
        return false;
    // The length is read under its own shared lock, then released; the bytes are read under a
    // second lock whose size that length gives.
    const int64_t nRecord = m_nDataStart + nOffset;
    uint32_t nLength = 0;
    {
        CRangeLock lengthLock(m_pStream, static_cast<uint64_t>(nRecord), 4, false);
        if (!lengthLock.Held() || !m_pStream->Seek(nRecord, 0) || !m_pStream->ReadLSB(nLength) || nLength == 0)
            return false;
    }
    CRangeLock dataLock(m_pStream, static_cast<uint64_t>(nRecord) + 4, nLength, false);
    std::vector<uint8_t> bytes;
    if (!dataLock.Held() || !detail::ReadAvailableBytes(*m_pStream, nLength, bytes))
        return false;
    // The id is rebuilt from the file's first id, so it matches the id WriteBlock stored.
    block.nId = nFirst + nIndex;
    block.data = std::move(bytes);
    return true;
}

// ---- CIndexFile ----

CCacheFile::CIndexFile::CIndexFile(const CWideText& directory, const CWideText& baseName, uint32_t nNumber)
    : m_nNumber(static_cast<int32_t>(nNumber)), m_BaseName(baseName), m_pBlocks(std::make_unique<CBlocksFile>())
{
    // The path is the directory joined with DataFileName of the base name and number.
    m_nKind = kKindData;
    m_Directory = directory;
    m_FileName = DataFileName(baseName, nNumber);
    m_Path = Join(directory, m_FileName);
}

CCacheFile::CIndexFile::~CIndexFile()
{
    // Persists the access time, then destroys the blocks reader, which only borrows this object's
    // stream, before the base destructor closes it.
    if (m_pStream)
        (void)WriteAccessTime();
    m_pBlocks.reset();
}

bool CCacheFile::CIndexFile::WriteHeader()
{
    CRangeLock hold(m_pStream, 0, kWholeFile, true);
    // Layout after the CFile header: u32 count, u32 first id, then count zero entries, then the
    // marker written by AttachForWrite. A count of 256 gives a 1024-byte table.
    if (!hold.Held() || !CFile::WriteHeader() || m_nCount == 0 || !m_pStream->WriteLSB(m_nCount) ||
        !m_pStream->WriteLSB(m_nFirst))
        return false;
    m_nTablePosition = m_pStream->Tell();
    const std::vector<uint8_t> zeros(4 * size_t(m_nCount), 0);
    return m_pStream->Write(zeros.data(), static_cast<uint32_t>(zeros.size())) && m_pBlocks->AttachForWrite(*this);
}

bool CCacheFile::CIndexFile::ReadHeader()
{
    CRangeLock hold(m_pStream, 0, kWholeFile, false);
    if (!hold.Held() || !CFile::ReadHeader() || !m_pStream->ReadLSB(m_nCount) || m_nCount == 0 ||
        !m_pStream->ReadLSB(m_nFirst))
        return false;
    m_nTablePosition = m_pStream->Tell();
    const int64_t nTableEnd = m_nTablePosition + 4 * int64_t(m_nCount);
    // The table must end strictly before the file end, so at least the marker byte follows it; the
    // seek leaves the stream on the marker for AttachForRead.
    if (nTableEnd >= m_pStream->Size() || !m_pStream->Seek(nTableEnd, 0) || m_pStream->Tell() != nTableEnd)
        return false;
    return m_pBlocks->AttachForRead(*this);
}

bool CCacheFile::CIndexFile::ReadBlock(uint32_t nId, SBlock& block)
{
    Touch();
    // Unsigned subtraction makes ids below the first wrap to huge indices, which the count check
    // rejects. Example: first 512, count 256: id 600 gives index 88 and the entry at table + 352;
    // id 500 fails.
    const uint32_t nIndex = nId - m_nFirst;
    if (nIndex >= m_nCount || !m_pStream)
        return false;
    const int64_t nEntry = m_nTablePosition + 4 * int64_t(nIndex);
    uint32_t nOffset = 0;
    {
        CRangeLock hold(m_pStream, static_cast<uint64_t>(nEntry), 4, false);
        // An offset of 0 means the block was never stored.
        if (!hold.Held() || !m_pStream->Seek(nEntry, 0) || !m_pStream->ReadLSB(nOffset) || nOffset == 0)
            return false;
        if (m_pBlocks->ReadBlock(nIndex, nOffset, m_nFirst, block))
            return true;
    }
    // An unreadable record is forgotten, so that the block is fetched and written again.
    CRangeLock hold(m_pStream, static_cast<uint64_t>(nEntry), 4, true);
    if (hold.Held() && m_pStream->Seek(nEntry, 0))
        (void)m_pStream->WriteLSB(static_cast<uint32_t>(0));
    return false;
}

bool CCacheFile::CIndexFile::WriteBlock(const SBlock& block)
{
    Touch();
    const uint32_t nIndex = block.nId - m_nFirst;
    if (nIndex >= m_nCount || !m_pStream)
        return false;
    const int64_t nEntry = m_nTablePosition + 4 * int64_t(nIndex);
    CRangeLock hold(m_pStream, static_cast<uint64_t>(nEntry), 4, true);
    uint32_t nOffset = 0;
    if (!hold.Held() || !m_pStream->Seek(nEntry, 0))
        return false;
    // A block already present is not replaced: a nonzero entry makes the write fail.
    if (m_pStream->ReadLSB(nOffset) && nOffset != 0)
        return false;
    // The marker byte serialises appenders across processes: the end is read, the record written and
    // its table entry set under it, so two writers never pick one position.
    CRangeLock appending(m_pStream, static_cast<uint64_t>(m_pBlocks->GetDataStart()), 1, true);
    // The entry lock is held throughout, so the offset becomes visible only once the record is
    // fully written.
    return appending.Held() && m_pBlocks->AppendBlock(block, nOffset) && nOffset != 0 && m_pStream->Seek(nEntry, 0) &&
           m_pStream->WriteLSB(nOffset);
}

// ---- CCacheFile ----

CCacheFile::CCacheFile()
{
    m_nKind = kKindDataset;
}

CCacheFile::~CCacheFile()
{
    // A dataset that goes takes its data files along: no later trim could reach them.
    if (m_bDeleteOnClose && m_BaseName.Length() != 0) {
        // Loaded data files are marked so that each deletes its own file when the clear destroys
        // it; the directory sweep then reaches those never loaded.
        for (const std::unique_ptr<CIndexFile>& pFile : m_IndexFiles) {
            if (pFile)
                pFile->SetDeleteOnClose(true);
        }
        m_IndexFiles.clear();
        DeleteDataFilesOnDisk();
    }
    m_IndexFiles.clear();
}

void CCacheFile::DeleteDataFilesOnDisk()
{
    // Names are collected first and deleted afterwards, so files are not removed while the
    // iterator walks the directory. Nothing happens without a directory.
    CFilesIterator files;
    const CWideText pattern = CWideText().Printf(u"%ls-*.%ls", m_BaseName.c_str(), u"data");
    std::vector<CWideText> names;
    CWideText name;
    if (m_Directory.Length() == 0 || !files.OpenEx(m_Directory, pattern))
        return;
    while (files.Next(name))
        names.push_back(name);
    for (const CWideText& found : names)
        QRXDeleteFileW(Join(m_Directory, found).c_str());
}

CWideText CCacheFile::DataFileName(const CWideText& baseName, uint32_t nNumber)
{
    // The number is zero-padded to at least five digits: base "abc" and number 7 give
    // "abc-00007.data".
    return CWideText().Printf(u"%ls-%.5d.%ls", baseName.c_str(), static_cast<int32_t>(nNumber), u"data");
}

bool CCacheFile::WriteHeader()
{
    CRangeLock hold(m_pStream, 0, kWholeFile, true);
    // Layout after the CFile header: key text, u32 response length and bytes, u32 blocks per file,
    // then the last-modified text only when it is not empty. An empty response or zero blocks per
    // file is refused.
    if (!hold.Held() || !CFile::WriteHeader() || !WriteText(*m_pStream, m_Key) || m_OpenResponse.empty() ||
        !m_pStream->WriteLSB(static_cast<uint32_t>(m_OpenResponse.size())) ||
        !m_pStream->Write(m_OpenResponse.data(), static_cast<uint32_t>(m_OpenResponse.size())) ||
        m_nBlocksPerFile == 0 || !m_pStream->WriteLSB(m_nBlocksPerFile))
        return false;
    return m_LastModified.Length() == 0 || WriteText(*m_pStream, m_LastModified);
}

bool CCacheFile::ReadHeader()
{
    CRangeLock hold(m_pStream, 0, kWholeFile, false);
    uint32_t nResponseLength = 0;
    std::vector<uint8_t> response;
    uint32_t nBlocksPerFile = 0;
    // The key and a non-empty response are required; the blocks-per-file value must be nonzero,
    // since GetIndexFile divides by it.
    if (!hold.Held() || !CFile::ReadHeader() || !ReadText(*m_pStream, m_Key) ||
        !m_pStream->ReadLSB(nResponseLength) || nResponseLength == 0 ||
        !detail::ReadAvailableBytes(*m_pStream, nResponseLength, response) || !m_pStream->ReadLSB(nBlocksPerFile) || nBlocksPerFile == 0)
        return false;
    m_OpenResponse = std::move(response);
    m_nBlocksPerFile = nBlocksPerFile;
    // The last-modified text is optional: a missing or broken one reads as empty.
    if (!ReadText(*m_pStream, m_LastModified))
        m_LastModified = CWideText();
    return true;
}

bool CCacheFile::Create(const CWideText& directory, const CWideText& key, const uint8_t* pData, uint32_t nLength,
                        const CWideText& lastModified, uint32_t nBlocksPerFile)
{
    // The unique name gives the base name of the dataset; the file itself is that name plus
    // ".cache".
    char16_t* pUnique = QRXGetTempFileNameW(directory.c_str(), u"", "");
    if (!pUnique)
        return false;
    const CWideText unique(pUnique);
    QRXMemFree(pUnique);
    m_Directory = directory;
    const size_t nSeparator = LastSeparator(unique);
    m_BaseName = nSeparator == std::u16string::npos ? unique : unique.Substring(nSeparator + 1, unique.Length());
    m_FileName = m_BaseName + CWideText(u".cache");
    if (!CFile::Open(unique + CWideText(u".cache"), true))
        return false;
    m_Key = key;
    // A null pData gives an empty response, which WriteHeader refuses, so the new file is then
    // deleted when this object goes.
    m_OpenResponse.assign(pData, pData + (pData ? nLength : 0));
    m_LastModified = lastModified;
    m_nBlocksPerFile = nBlocksPerFile;
    if (!WriteHeader()) {
        m_bDeleteOnClose = true;
        return false;
    }
    return true;
}

bool CCacheFile::Open(const CWideText& path, CWideText& key)
{
    m_Path = path;
    // Example: "/c/abc.cache" gives directory "/c", file name "abc.cache" and base name "abc". A
    // path without separator or dot opens but is marked for deletion.
    const size_t nSeparator = LastSeparator(path);
    const bool bHasSeparator = nSeparator != std::u16string::npos;
    m_Directory = bHasSeparator ? path.Substring(0, nSeparator) : CWideText();
    m_FileName = bHasSeparator ? path.Substring(nSeparator + 1, path.Length()) : path;
    const size_t nDot = Units(m_FileName).rfind(u'.');
    m_BaseName = nDot == std::u16string::npos ? m_FileName : m_FileName.Substring(0, nDot);
    if (!CFile::Open(path, true))
        return false;
    if (!bHasSeparator || nDot == std::u16string::npos || !ReadHeader()) {
        m_bDeleteOnClose = true;
        return false;
    }
    key = m_Key;
    return true;
}

bool CCacheFile::Matches(const CWideText& key, uint32_t nBlocksPerFile) const
{
    // Keys are compared unit by unit; a key that matches under another blocks-per-file count does
    // not match.
    return Units(m_Key) == Units(key) && m_nBlocksPerFile == nBlocksPerFile;
}

CCacheFile::CIndexFile* CCacheFile::GetIndexFile(uint32_t nId)
{
    if (m_nBlocksPerFile == 0)
        return nullptr;
    // Example: 256 blocks per file and id 600 give data file 2, whose first id is 512.
    const uint32_t nNumber = nId / m_nBlocksPerFile;
    if (nNumber < m_IndexFiles.size() && m_IndexFiles[nNumber])
        return m_IndexFiles[nNumber].get();
    // Slots for unloaded numbers stay null after the resize.
    if (m_IndexFiles.size() <= nNumber)
        m_IndexFiles.resize(size_t(nNumber) + 1);
    auto pFile = std::make_unique<CIndexFile>(m_Directory, m_BaseName, nNumber);
    const uint32_t nFirst = nNumber * m_nBlocksPerFile;
    if (CFileIOStream::GetFileInfo(pFile->GetPath(), nullptr, nullptr, nullptr, nullptr)) {
        // An existing file is kept only when its first id and count agree with this dataset's
        // layout.
        if (pFile->CFile::Open(pFile->GetPath(), true) && pFile->ReadHeader() && pFile->m_nFirst == nFirst &&
            pFile->m_nCount == m_nBlocksPerFile) {
            m_IndexFiles[nNumber] = std::move(pFile);
            return m_IndexFiles[nNumber].get();
        }
        // A data file of another layout, or a broken one, is made again empty.
        pFile = std::make_unique<CIndexFile>(m_Directory, m_BaseName, nNumber);
        pFile->Close(true);
        pFile = std::make_unique<CIndexFile>(m_Directory, m_BaseName, nNumber);
    }
    pFile->m_nFirst = nFirst;
    pFile->m_nCount = m_nBlocksPerFile;
    if (pFile->CFile::Open(pFile->GetPath(), true) && pFile->WriteHeader()) {
        m_IndexFiles[nNumber] = std::move(pFile);
        return m_IndexFiles[nNumber].get();
    }
    // The failed file is removed when pFile is destroyed on return.
    pFile->SetDeleteOnClose(true);
    return nullptr;
}

bool CCacheFile::ReadBlock(uint32_t nId, SBlock& block)
{
    CIndexFile* pFile = GetIndexFile(nId);
    return pFile && pFile->ReadBlock(nId, block);
}

bool CCacheFile::WriteBlock(const SBlock& block)
{
    CIndexFile* pFile = GetIndexFile(block.nId);
    return pFile && pFile->WriteBlock(block);
}

bool CCacheFile::DeleteIndexFile(uint32_t nNumber)
{
    // A loaded file is deleted by its destructor and counts as success without checking the disk.
    if (nNumber < m_IndexFiles.size() && m_IndexFiles[nNumber]) {
        m_IndexFiles[nNumber]->SetDeleteOnClose(true);
        m_IndexFiles[nNumber].reset();
        return true;
    }
    // An unloaded file is deleted through a temporary object whose Delete reports whether the file
    // is gone.
    CIndexFile file(m_Directory, m_BaseName, nNumber);
    return file.Delete();
}

void CCacheFile::EnumerateIndexFiles(CZOVOCache* pCache, CIndexFileList& list)
{
    CFilesIterator files;
    const CWideText pattern = CWideText().Printf(u"%ls-*.%ls", m_BaseName.c_str(), u"data");
    CWideText name;
    if (m_Directory.Length() != 0 && files.OpenEx(m_Directory, pattern)) {
        while (files.Next(name)) {
            uint64_t nSize = 0;
            uint64_t nAccess = 0;
            // Files with zero size or zero access time are skipped.
            if (!CFileIOStream::GetFileInfo(Join(m_Directory, name), &nSize, &nAccess, nullptr, nullptr) ||
                nSize == 0 || nAccess == 0)
                continue;
            const std::u16string text = Units(name);
            const size_t nDash = text.rfind(u'-');
            const size_t nDot = text.rfind(u'.');
            if (nDash == std::u16string::npos || nDot == std::u16string::npos || nDot <= nDash + 1)
                continue;
            bool bOk = false;
            // The number is parsed between the last '-' and the last '.': "abc-00007.data" gives
            // 7.
            const int32_t nNumber = name.Substring(nDash + 1, nDot - nDash - 1).ToInt32(&bOk);
            if (!bOk || nNumber < 0)
                continue;
            const auto nIndex = static_cast<uint32_t>(nNumber);
            // Loaded files are skipped here and added below with their in-memory access time and
            // the current stream size.
            if (nIndex < m_IndexFiles.size() && m_IndexFiles[nIndex])
                continue;
            list.Add(pCache, false, nIndex, static_cast<int64_t>(nAccess), static_cast<int64_t>(nSize));
        }
    }
    for (size_t i = 0; i < m_IndexFiles.size(); ++i) {
        if (const CIndexFile* pFile = m_IndexFiles[i].get())
            list.Add(pCache, true, static_cast<uint32_t>(i), pFile->GetAccessed(), pFile->GetStream()->Size());
    }
}

int64_t CCacheFile::GetTotalSize()
{
    CIndexFileList list;
    // With a null cache, Add records no entries and only sums the sizes.
    EnumerateIndexFiles(nullptr, list);
    return list.m_nTotalSize;
}

// ---- CIndexFileList ----

void CIndexFileList::Add(CZOVOCache* pCache, bool bLoaded, uint32_t nNumber, int64_t nTime, int64_t nSize)
{
    // Entries are kept only when a cache is given; the size is summed in every case.
    if (pCache)
        m_Entries.push_back({pCache, nNumber, nTime, nSize, bLoaded});
    m_nTotalSize += nSize;
}

}  // namespace QRX::SDK::CACHE
