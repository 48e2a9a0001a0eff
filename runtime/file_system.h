#pragma once

// The flat file-system functions above single file handles: copy, rename, delete, directories and
// whole trees, existence, file times, version information, disk space, the system file cache and
// privileges, and the local-path test. Narrow forms take UTF-8 (decoded by the narrow-text rule),
// wide forms UTF-16. Paths reach the operating system through QRX::detail::ToPosixPath.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/error_codes.h"

// Copies over an existing destination, then makes the destination writable by its owner; true only
// when both succeed. A file is never copied onto itself.
bool QRXCopyFile(const char* pszSource, const char* pszDestination);
bool QRXCopyFile(const std::string& source, const std::string& destination);
bool QRXCopyFileW(const char16_t* pwszSource, const char16_t* pwszDestination);

// Renames; fails, as on Windows, when the new name exists.
bool QRXRenameFile(const char* pszOldName, const char* pszNewName);
bool QRXRenameFile(const std::string& oldName, const std::string& newName);
bool QRXRenameFileW(const char16_t* pwszOldName, const char16_t* pwszNewName);

// Deletes a file (a link, not its target). A name ending in '*' that is not itself a file is a
// wildcard pattern in its directory: every matching entry that is not a directory is deleted, and the
// result is false when nothing matched ("." and ".." take part) or any of them could not be deleted.
bool QRXDeleteFile(const char* pszName);
bool QRXDeleteFileW(const char16_t* pwszName);

// Removes a directory with its files and the subdirectories whose names contain no '.', never
// following a link. 86 when the path is not a directory; 48 when something could not be read or
// removed (a subdirectory left behind included); 0 otherwise.
QRXError QRXRemoveDirTree(const char* pszDirectory);
QRXError QRXRemoveDirTreeW(const char16_t* pwszDirectory);

// 0; 41 for a null name; 104 when it exists; 105 when a parent is missing (not recursive); 44 for
// other failures. Recursive: makes every missing parent of an absolute path; 48 for a path with no
// root (text "Unable to parse path" in the thread error).
QRXError QRXMakeDir(const char* pszDirectory, bool bRecursive);
QRXError QRXMakeDirW(const char16_t* pwszDirectory, bool bRecursive);

// Removes an empty directory: 0 or 48.
QRXError QRXRemoveDir(const char* pszDirectory);
QRXError QRXRemoveDirW(const char16_t* pwszDirectory);

// Whether the path exists (links followed); *pbIsDirectory, when given, is set only when it does.
bool QRXPathExists(const char* pszPath, bool* pbIsDirectory);
bool QRXPathExistsW(const char16_t* pwszPath, bool* pbIsDirectory);

// Milliseconds, computed as the toolkit always has: the UTC calendar fields of the time read as
// local time (so shifted by the zone's offset from UTC). -1 on failure. The creation time is the
// birth time where the file system records one, else the time of the last status change.
int64_t QRXGetFileCreationTime(const char* pszPath);
int64_t QRXGetFileCreationTimeW(const char16_t* pwszPath);
int64_t QRXGetFileModifiedTime(const char* pszPath);
int64_t QRXGetFileModifiedTimeW(const char16_t* pwszPath);

// Files carry no version resources here: always 0 (not found), the outputs untouched.
int32_t QRXGetFileVersion(const char* pszPath, uint16_t* pnMajor, uint16_t* pnMinor, uint16_t* pnThird,
                          uint16_t* pnFourth);
int32_t QRXGetFileVersionW(const char16_t* pwszPath, uint16_t* pnMajor, uint16_t* pnMinor, uint16_t* pnThird,
                           uint16_t* pnFourth);
// 1 when version A is the later, -1 when it is the earlier, 0 when equal.
int32_t QRXCompareVersions(uint16_t nMajorA, uint16_t nMinorA, uint16_t nThirdA, uint16_t nFourthA,
                           uint16_t nMajorB, uint16_t nMinorB, uint16_t nThirdB, uint16_t nFourthB);

// Bytes free to the caller on the file system holding the path; the total size goes to *pnTotal when
// given. 0 for an empty path, -1 on failure.
int64_t QRXGetDiskFreeSpace(const char* pszPath, uint64_t* pnTotal);
int64_t QRXGetDiskFreeSpaceW(const char16_t* pwszPath, uint64_t* pnTotal);

// The system file cache cannot be sized here: Get writes nothing and returns 0, Set returns 43.
QRXError QRXGetSystemFileCacheSize(size_t* pnMinimum, size_t* pnMaximum);
QRXError QRXSetSystemFileCacheSize(size_t nMinimum, size_t nMaximum);

// Stores an opaque token for QRXSetTokenPrivilege in *phToken: 0, or 116 for a null out pointer.
QRXError QRXOpenProcessToken(uint32_t nDesiredAccess, void** phToken);

// True for a drive path ("C:\x") or a UNC path ("\\srv") of at least 3 characters, and for a POSIX
// absolute path; false for URLs and relative paths.
bool QRXIsLocalPath(const char* pszPath);
bool QRXIsLocalPathW(const char16_t* pwszPath);
