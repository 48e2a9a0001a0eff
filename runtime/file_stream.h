#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/io_stream.h"
#include "runtime/raw_file.h"

namespace QRX {

// The byte stream over a local file, through one raw file handle (runtime/raw_file.h). Positioned
// reads use the same descriptor and never move the position.
class CFileIOStream : public CIOStream {
public:
    CFileIOStream();
    ~CFileIOStream() override;

    // Reopens the path with this stream's open flags minus create and truncate, so a clone never
    // empties or creates the file; null when that open fails. A clone of a write stream needs the
    // share-write flag, since the open handle would refuse a second writer otherwise.
    [[nodiscard]] std::unique_ptr<CIOStream> Clone() override;
    // Write opens an empty file (flags 6), read opens an existing one (flags 1).
    CError Open(const CWideText& name, bool bWrite) override;
    // 91 when the system close fails.
    CError Close() override;
    bool IsSeekable() override { return true; }
    // A seek by 0 from the current position, or to the current position from the start, succeeds at
    // once. A failed seek sets 48 and an unknown position (Tell then gives 0). In write mode a seek
    // beyond the end raises Size.
    bool Seek(int64_t nOffset, int32_t nOrigin) override;
    int64_t Tell() override;
    // The size at open, raised by writes and by seeks in write mode.
    int64_t Size() override { return m_nSize; }
    // At an absolute file offset; the position does not move. 92 on failure.
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override;
    // Exactly nCount bytes, else 92 (47 for a null buffer) and the position stays where it was.
    bool Read(void* pBuffer, uint32_t nCount) override;
    // The error becomes the write's result, so a successful write clears an earlier error.
    bool Write(const void* pBuffer, uint32_t nCount) override;
    // Commits written data to the device; a failure sets 92.
    void Flush() override;

    // The raw open flag word (QRX_FILE_OPEN_*). 2 "File open failed" when the file cannot be opened.
    virtual CError OpenWithFlags(const CWideText& path, uint32_t nFlags);
    // Flags 1 for reading; for writing 6 (truncate) or 0x12 (open or create, keep the contents); plus
    // 0x100 for share write.
    virtual CError OpenEx(const CWideText& path, bool bWrite, bool bTruncate, bool bShareWrite);
    // Up to nCount bytes; true when at least one byte (or all nCount) was read, the count in nRead.
    virtual bool ReadPartial(void* pBuffer, uint32_t nCount, uint32_t& nRead);
    // Advisory byte-range locks on the open file, shared with other processes. A length of all ones
    // reaches to the end of the file (and beyond); a range outside the signed 64-bit offsets, an empty
    // range, or a lock that the handle's access does not allow gives false. Without wait a lock held
    // elsewhere gives false at once. The stream's error is not touched.
    virtual bool LockRange(uint64_t nOffset, uint64_t nLength, bool bExclusive, bool bWait);
    virtual bool UnlockRange(uint64_t nOffset, uint64_t nLength);
    // File times (100-ns intervals since 1601-01-01 UTC) of the path opened; 0 when unknown.
    virtual uint64_t GetLastAccessTime();
    virtual uint64_t GetLastWriteTime();
    virtual uint64_t GetCreationTime();
    // Sets the file's size; the position stays, Size reports the new size.
    virtual bool SetFileSize(uint64_t nSize);
    // The path of the local file this stream reads, as the system knows it; empty while closed or when
    // the bytes come from storage only the application knows. An edit journal sits beside this path.
    virtual std::string LocalPath() const;
    // Opens the same path again with the same access (never creating or emptying it) and moves to the
    // same position: after the file was rolled back, edited in place or replaced under the stream.
    CError Reopen();

    // The attributes of the path, used as given; each output may be null. The creation time is the
    // birth time where the file system records one, else the status-change time. False when the
    // attributes cannot be read.
    static bool GetFileInfo(const CWideText& path, uint64_t* pnSize, uint64_t* pnLastAccessTime,
                            uint64_t* pnLastWriteTime, uint64_t* pnCreationTime);

protected:
    // Opens a new stream of the same class for Clone.
    virtual std::unique_ptr<CFileIOStream> NewOfSameClass() const;
    // After a transfer that failed part-way the descriptor stands past the position field; bring it
    // back so that the next transfer starts where the stream says it is.
    void ResyncHandle();

    // Added to every seek from the start and subtracted by Tell; copied by Clone.
    int64_t m_nBaseOffset = 0;
    QRXFileHandle m_hFile = nullptr;  // null when closed
    CWideText m_Path;                 // the path of the last open
    uint32_t m_nOpenFlags = 0;        // the flags of the last open
    int64_t m_nSize = 0;
};

// The header editor's stream: opened with write access to rewrite header bytes in place, it presents
// itself to the readers as a read stream. Its positioned read goes through seek and read.
class CEditorFileStream : public CFileIOStream {
public:
    bool IsWrite() override { return false; }
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override;

protected:
    std::unique_ptr<CFileIOStream> NewOfSameClass() const override;
};

// A read stream whose open, close, read, seek, tell and size go to the process-wide callbacks that the
// hosting application registers (QRXSetIOCallbacks), for storage only the application knows. The
// callbacks keep the position; the stream's own position field is not used. There is no write
// callback: Write fails with 92; Flush, locks and SetFileSize do nothing or fail.
class CFileIOStreamCallBacks : public CFileIOStream {
public:
    // Closes the client handle through the close callback when it is still open.
    ~CFileIOStreamCallBacks() override;

    // Closes the client handle through the close callback; the stream keeps its name.
    CError Close() override;
    // A missing callback sets 92 (ReadAt, Read, ReadPartial, Seek), or gives -1 (Tell) or the size
    // field (Size).
    bool Seek(int64_t nOffset, int32_t nOrigin) override;
    int64_t Tell() override;
    int64_t Size() override;
    bool ReadAt(int64_t nOffset, void* pBuffer, uint32_t nCount) override;
    bool Read(void* pBuffer, uint32_t nCount) override;

    // The wide open callback, else the narrow one with the UTF-8 path; the error becomes its code.
    // Without either, 2 "File open failed".
    CError OpenWithFlags(const CWideText& path, uint32_t nFlags) override;
    bool ReadPartial(void* pBuffer, uint32_t nCount, uint32_t& nRead) override;

    // The application's handle; null while closed.
    void* GetClientHandle() const { return m_pClient; }
    std::string LocalPath() const override { return std::string(); }

protected:
    std::unique_ptr<CFileIOStream> NewOfSameClass() const override;

private:
    void* m_pClient = nullptr;
};

}  // namespace QRX

// ---- Application I/O callbacks ---------------------------------------------------------------------
// Each returns a toolkit error code, 0 for success. The client handle is the application's own.

using QRXIOOpenCallback = QRXError (*)(const char* pszUtf8Path, void** ppClient);
using QRXIOOpenWCallback = QRXError (*)(const char16_t* pwszPath, void** ppClient);
using QRXIOCloseCallback = QRXError (*)(void* pClient);
using QRXIOReadCallback = QRXError (*)(void* pClient, void* pBuffer, uint32_t nCount);
using QRXIOReadAtCallback = QRXError (*)(void* pClient, int64_t nOffset, void* pBuffer, uint32_t nCount);
using QRXIOReadPartialCallback = QRXError (*)(void* pClient, void* pBuffer, uint32_t nCount, uint32_t* pnRead);
using QRXIOSeekCallback = QRXError (*)(void* pClient, int64_t nOffset, int32_t nOrigin);
using QRXIOTellCallback = QRXError (*)(void* pClient, int64_t* pnPosition);
using QRXIOSizeCallback = QRXError (*)(void* pClient, int64_t* pnSize);

// Stores all nine (nulls included) as the process-wide callbacks of CFileIOStreamCallBacks; code 0.
// They are read without a lock at every call: set them before any stream uses them.
QRX::CError QRXSetIOCallbacks(QRXIOOpenCallback pfnOpen, QRXIOOpenWCallback pfnOpenW, QRXIOCloseCallback pfnClose,
                              QRXIOReadCallback pfnRead, QRXIOReadAtCallback pfnReadAt,
                              QRXIOReadPartialCallback pfnReadPartial, QRXIOSeekCallback pfnSeek,
                              QRXIOTellCallback pfnTell, QRXIOSizeCallback pfnSize);
// True when any of the nine callbacks is set.
bool QRXHasIOCallbacks();
