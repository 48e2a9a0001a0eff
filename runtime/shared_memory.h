#pragma once

// Named shared memory blocks: memory that processes of the same user share under a name.
//
// A block N is two POSIX shared-memory segments: "/N" holds the data, and "/NSIZE" holds the
// block's size, fixed by the process that created it, and the number of open records across all
// processes. Segments are owner-only (mode 0600). Unlike the sections of the system this interface
// was designed for, POSIX segments outlive their users, so the count is kept under an advisory lock
// and the last close removes both names. A process that dies without closing leaves its count
// behind, and with it the segments, until they are removed by hand (/dev/shm).

#include <cstdint>

// One open block. Allocated zero-filled by the toolkit and freed by QRXSharedMemoryClose.
struct QRXSharedMemory {
    int32_t nDataHandle;  // descriptor of the data segment; -1 when absent
    int32_t nSizeHandle;  // descriptor of the size segment; -1 when absent
    void* pData;          // the mapped data, nSize bytes, shared for reading and writing
    uint64_t nSize;
    char szName[256];     // the block's name, for removing its segments at the last close
};

// Opens the block of this name, creating it with nSize zero bytes when it does not exist; an
// existing block keeps the size its creator gave it, whatever nSize says. Null when the name is
// null or cannot name a segment (it holds '/', or it is empty or too long with "SIZE" appended),
// when the size is 0, when bExclusive is set and the block exists, and on any system failure. An
// open that meets a block another process is still making or removing waits for that to end, for
// about a second at most; a block whose maker died half-way is therefore refused.
[[nodiscard]] QRXSharedMemory* QRXSharedMemoryOpen(uint64_t nSize, bool bExclusive, const char* pszName);
// Unmaps and closes the block and frees the record; the last close in any process removes the
// block. Null is ignored.
void QRXSharedMemoryClose(QRXSharedMemory* pMemory);
