#pragma once

// The files of one cached dataset: a dataset file (base name + ".cache") with the dataset's key, its
// open response and last-modified text, and numbered data files (base name + "-NNNNN.data"), each with
// a table of record offsets for one range of block ids and the block records appended behind it. All
// numbers are little-endian. A dataset file deleted on close takes its data files along. The dataset cache (zovo_cache.h) serialises all calls within the process;
// between processes the files rely on byte-range locks.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/wide_text.h"

namespace QRX::SDK {

class CZOVOCache;

namespace CACHE {

// One block on its way to or from a cache file.
struct SBlock {
    uint32_t nId = 0;
    std::vector<uint8_t> data;
};

class CFile {
public:
    static constexpr int32_t kKindDataset = 0;
    static constexpr int32_t kKindData = 1;
    static constexpr int32_t kKindBlocks = 2;
    static constexpr int32_t kKindUnset = 3;
    static constexpr uint32_t kCommonHeaderSize = 18;

    CFile();
    virtual ~CFile();
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;

    // Closes the stream (kept) and, when asked, deletes the file.
    virtual void Close(bool bDeleteFile);
    // Uses the other file's stream (not owned); false when it has none.
    virtual bool ShareStream(CFile& other);
    // Opens the path for reading and writing, shared with other handles; a missing file is created
    // exclusively, mode 0600.
    virtual bool Open(const CWideText& path, bool bWrite);
    virtual bool ReadHeader();
    virtual bool WriteHeader();

    bool Delete();
    void Touch();
    bool WriteAccessTime();
    void SetDeleteOnClose(bool bDelete) { m_bDeleteOnClose = bDelete; }
    const CWideText& GetPath() const { return m_Path; }
    int64_t GetAccessed() const { return m_nAccessed; }
    CFileIOStream* GetStream() const { return m_pStream; }

protected:
    void DropStream();

    bool m_bDeleteOnClose = false;
    int64_t m_nCreated;
    int64_t m_nAccessed;
    int64_t m_nAccessedPosition = 0;
    uint8_t m_nStatus = 0;
    int32_t m_nKind = kKindUnset;
    CWideText m_Path;
    CWideText m_FileName;
    CWideText m_Directory;
    CFileIOStream* m_pStream = nullptr;
    bool m_bOwnsStream = false;
};

class CIndexFileList;

class CCacheFile : public CFile {
public:
    class CIndexFile;

    CCacheFile();
    ~CCacheFile() override;

    bool ReadHeader() override;
    bool WriteHeader() override;

    // Reads an existing dataset file; a file that cannot be read is deleted when this object goes.
    bool Open(const CWideText& path, CWideText& key);
    using CFile::Open;
    bool Matches(const CWideText& key, uint32_t nBlocksPerFile) const;
    // Writes a new dataset file under a unique name in the directory. A key whose UTF-8 form is empty or
    // longer than 65535 bytes cannot be stored.
    bool Create(const CWideText& directory, const CWideText& key, const uint8_t* pData, uint32_t nLength,
                const CWideText& lastModified, uint32_t nBlocksPerFile);
    bool ReadBlock(uint32_t nId, SBlock& block);
    // False when the block is already stored or cannot be written.
    bool WriteBlock(const SBlock& block);

    CIndexFile* GetIndexFile(uint32_t nId);
    bool DeleteIndexFile(uint32_t nNumber);
    void EnumerateIndexFiles(CZOVOCache* pCache, CIndexFileList& list);
    int64_t GetTotalSize();

    const CWideText& GetKey() const { return m_Key; }
    const uint8_t* GetOpenResponse() const { return m_OpenResponse.data(); }
    uint32_t GetOpenResponseLength() const { return static_cast<uint32_t>(m_OpenResponse.size()); }
    const CWideText& GetLastModified() const { return m_LastModified; }
    const CWideText& GetBaseName() const { return m_BaseName; }
    uint32_t GetBlocksPerFile() const { return m_nBlocksPerFile; }

    // The name of data file nNumber of a base name: "base-00001.data".
    static CWideText DataFileName(const CWideText& baseName, uint32_t nNumber);

private:
    void DeleteDataFilesOnDisk();

    CWideText m_Key;
    uint32_t m_nBlocksPerFile = 0;
    std::vector<uint8_t> m_OpenResponse;
    CWideText m_LastModified;
    std::vector<std::unique_ptr<CIndexFile>> m_IndexFiles;
    CWideText m_BaseName;
};

class CCacheFile::CIndexFile : public CFile {
public:
    class CBlocksFile;

    CIndexFile(const CWideText& directory, const CWideText& baseName, uint32_t nNumber);
    ~CIndexFile() override;

    bool ReadHeader() override;
    bool WriteHeader() override;
    bool ReadBlock(uint32_t nId, SBlock& block);
    bool WriteBlock(const SBlock& block);

    uint32_t m_nFirst = 0;
    uint32_t m_nCount = 0;
    uint32_t GetNumber() const { return static_cast<uint32_t>(m_nNumber); }
    CBlocksFile& Blocks() { return *m_pBlocks; }

private:
    int64_t m_nTablePosition = 0;
    int32_t m_nNumber;
    CWideText m_BaseName;
    std::unique_ptr<CBlocksFile> m_pBlocks;
};

class CCacheFile::CIndexFile::CBlocksFile : public CFile {
public:
    CBlocksFile();

    bool ReadBlock(uint32_t nIndex, uint32_t nOffset, uint32_t nFirst, SBlock& block);
    // Appends a record at the end of the file (the caller holds the marker byte); its offset from the
    // data start goes to nOffset. Refused
    // (false, nothing written) when the record would end beyond 0xFFFFFFFF from the data start, where
    // a 32-bit offset could no longer name it.
    bool AppendBlock(const SBlock& block, uint32_t& nOffset);
    bool AttachForRead(CFile& dataFile);
    bool AttachForWrite(CFile& dataFile);
    int64_t GetDataStart() const { return m_nDataStart; }

    // Test hook: the end position an append sees, instead of the file's real end (-1: none).
    static void SetAppendPositionForTest(int64_t nPosition);

private:
    int64_t m_nDataStart = 0;
};

// One data file as the trim sees it.
struct CIndexFileEntry {
    CZOVOCache* pCache = nullptr;
    uint32_t nNumber = 0;
    int64_t nTime = 0;  // loaded: the accessed time in ms; otherwise the file's access time (FILETIME)
    int64_t nSize = 0;
    bool bLoaded = false;
};

class CIndexFileList {
public:
    void Add(CZOVOCache* pCache, bool bLoaded, uint32_t nNumber, int64_t nTime, int64_t nSize);
    int64_t m_nTotalSize = 0;
    std::vector<CIndexFileEntry> m_Entries;
};

}  // namespace CACHE
}  // namespace QRX::SDK
