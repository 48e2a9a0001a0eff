#pragma once

// The thin flat layer over operating-system files: open with the toolkit's flag word, close, flush,
// raw and typed reads and writes, positioned reads, seek, tell, size. Every function returns a code
// (0 on success) unless stated otherwise; none logs, none keeps shared state apart from the in-process
// share-mode table that makes a conflicting open fail as it would on Windows.

#include <cstdint>

#include "runtime/error_codes.h"

// An open file: an opaque pointer owned by the toolkit. QRXInvalidFileHandle() is what a failed open
// stores; it is distinct from null.
using QRXFileHandle = void*;

inline QRXFileHandle QRXInvalidFileHandle()
{
    return reinterpret_cast<QRXFileHandle>(static_cast<intptr_t>(-1));
}

// The open flag word (shared with the file stream).
inline constexpr uint32_t QRX_FILE_OPEN_READ = 0x1;          // read access is always requested
inline constexpr uint32_t QRX_FILE_OPEN_WRITE = 0x2;         // write access as well
inline constexpr uint32_t QRX_FILE_OPEN_CREATE = 0x4;        // create, or empty an existing file
inline constexpr uint32_t QRX_FILE_OPEN_CREATE_NEW = 0x8;    // create; fail when the name exists (mode 0600)
inline constexpr uint32_t QRX_FILE_OPEN_ALWAYS = 0x10;       // open an existing file or create it
inline constexpr uint32_t QRX_FILE_OPEN_OVERLAPPED = 0x40;   // accepted; every handle reads at offsets
inline constexpr uint32_t QRX_FILE_OPEN_UNBUFFERED = 0x80;   // no random-access hint
inline constexpr uint32_t QRX_FILE_OPEN_SHARE_WRITE = 0x100; // others may write meanwhile

// Open. The handle is stored in *pHandle in every case (the invalid handle on failure). 0, or 2 when
// the file cannot be opened, a directory was named, pHandle is null, or another open handle of this
// process does not share what this open asks for (or asks for what this open does not share).
[[nodiscard]] QRXError QRXFileOpen(const char* pszPath, uint32_t nFlags, QRXFileHandle* pHandle);
[[nodiscard]] QRXError QRXFileOpenW(const char16_t* pwszPath, uint32_t nFlags, QRXFileHandle* pHandle);

// 0, or 91 when the handle is null or invalid or the system close fails. The handle is gone either way.
QRXError QRXFileClose(QRXFileHandle hFile);
// Commits written data to the device: 0, or 92 when that fails (delayed write errors show here).
QRXError QRXFileFlush(QRXFileHandle hFile);

// Transfer exactly nCount bytes at the file position. The count transferred goes to the out
// parameter when given. 0 when all were transferred; 92 on a short transfer (end of file included) or
// a bad handle; 47 for a null buffer (thread error "pBuffer=NULL").
[[nodiscard]] QRXError QRXFileRead(QRXFileHandle hFile, void* pBuffer, uint32_t nCount, uint32_t* pnRead);
[[nodiscard]] QRXError QRXFileWrite(QRXFileHandle hFile, const void* pBuffer, uint32_t nCount,
                                    uint32_t* pnWritten);
// Read at an absolute offset without moving the file position; any handle will do. 0, 92 as above, or
// 47 for a null buffer.
[[nodiscard]] QRXError QRXFileReadAt(QRXFileHandle hFile, uint64_t nOffset, void* pBuffer, uint32_t nCount,
                                     uint32_t* pnRead);

// nMoveMethod: 0 from the start, 1 from the current position, 2 from the end. The new position, or -1.
int64_t QRXFileSeek(QRXFileHandle hFile, int64_t nDistance, int32_t nMoveMethod);
int64_t QRXFileTell(QRXFileHandle hFile);
// Sets the size (zero-filling when it grows) and leaves the position at the new end: 0, or 116.
QRXError QRXFileSetSize(QRXFileHandle hFile, uint64_t nSize);
// Sets the modification time to now: 0, or 92 (a null handle included).
QRXError QRXFileTouch(QRXFileHandle hFile);

// Privileges need no switching here: the two names the toolkit uses, "SeManageVolumePrivilege" and
// "SeIncreaseQuotaPrivilege", give 0; any other name (or a null token) gives 116.
QRXError QRXSetTokenPrivilege(void* hToken, const char16_t* pwszPrivilege, bool bEnable);

// The size of the named file (links followed); 0 when it cannot be read.
uint64_t QRXGetFileSize(const char* pszPath);
uint64_t QRXGetFileSizeW(const char16_t* pwszPath);
// The low 32 bits of QRXGetFileSizeW; 0 on failure.
uint32_t QRXGetFileSizeLowW(const char16_t* pwszPath);

// 64-bit seek and tell on a C run-time descriptor, passed through (-1 on failure).
int64_t QRXFdSeek(int nFd, int64_t nOffset, int32_t nOrigin);
int64_t QRXFdTell(int nFd);

// Typed reads: (handle, pointer to the value) → 0, 92 (short or bad handle) or 47 (null pointer, thread
// error "pBuffer=NULL", the value untouched). Typed writes: (handle, value) → 0 or 92. MSB is most
// significant byte first, LSB least significant first; the two 8-bit forms are the same.
[[nodiscard]] QRXError QRXFileReadFloatLSB(QRXFileHandle hFile, float* pValue);
[[nodiscard]] QRXError QRXFileReadFloatMSB(QRXFileHandle hFile, float* pValue);
[[nodiscard]] QRXError QRXFileReadDoubleLSB(QRXFileHandle hFile, double* pValue);
[[nodiscard]] QRXError QRXFileReadDoubleMSB(QRXFileHandle hFile, double* pValue);
[[nodiscard]] QRXError QRXFileReadUInt8LSB(QRXFileHandle hFile, uint8_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt8MSB(QRXFileHandle hFile, uint8_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt16LSB(QRXFileHandle hFile, uint16_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt16MSB(QRXFileHandle hFile, uint16_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt32LSB(QRXFileHandle hFile, uint32_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt32MSB(QRXFileHandle hFile, uint32_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt64LSB(QRXFileHandle hFile, uint64_t* pValue);
[[nodiscard]] QRXError QRXFileReadUInt64MSB(QRXFileHandle hFile, uint64_t* pValue);

[[nodiscard]] QRXError QRXFileWriteFloatLSB(QRXFileHandle hFile, float fValue);
[[nodiscard]] QRXError QRXFileWriteFloatMSB(QRXFileHandle hFile, float fValue);
[[nodiscard]] QRXError QRXFileWriteDoubleLSB(QRXFileHandle hFile, double dValue);
[[nodiscard]] QRXError QRXFileWriteDoubleMSB(QRXFileHandle hFile, double dValue);
[[nodiscard]] QRXError QRXFileWriteUInt8LSB(QRXFileHandle hFile, uint8_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt8MSB(QRXFileHandle hFile, uint8_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt16LSB(QRXFileHandle hFile, uint16_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt16MSB(QRXFileHandle hFile, uint16_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt32LSB(QRXFileHandle hFile, uint32_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt32MSB(QRXFileHandle hFile, uint32_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt64LSB(QRXFileHandle hFile, uint64_t nValue);
[[nodiscard]] QRXError QRXFileWriteUInt64MSB(QRXFileHandle hFile, uint64_t nValue);

namespace QRX::detail {

// The descriptor of an open handle, for the calls this layer does not wrap (range locks); -1 for a
// null or invalid handle. The handle keeps owning it: never close it.
int FileDescriptor(QRXFileHandle hFile);

}  // namespace QRX::detail
