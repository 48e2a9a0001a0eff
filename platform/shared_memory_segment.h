#pragma once

// Named POSIX shared-memory segments: the operating-system side of the toolkit's named shared
// memory blocks. Segments are created owner-only (mode 0600). All calls report failure by their
// result and never throw.

#include <cstddef>
#include <cstdint>
#include <string>

namespace QRX::platform {

// True when "/" followed by the name is a name the system accepts for a segment: not empty, no '/',
// and short enough for the system's limit on names.
bool IsSharedSegmentName(const std::string& sName);

// Opens the segment for reading and writing, creating it empty when it does not exist yet. Returns
// the descriptor, or -1; *pbCreated tells whether this call created the segment.
int OpenSharedSegment(const std::string& sName, bool* pbCreated);
bool UnlinkSharedSegment(const std::string& sName);
void CloseSharedSegment(int nDescriptor);

// The segment's length in bytes; 0 when it cannot be read.
uint64_t SharedSegmentLength(int nDescriptor);
// Sets the length; new bytes read as zero.
bool ResizeSharedSegment(int nDescriptor, uint64_t nLength);

// Exactly nLength bytes at an offset, or false.
bool ReadSharedSegment(int nDescriptor, void* pBuffer, size_t nLength, uint64_t nOffset);
bool WriteSharedSegment(int nDescriptor, const void* pBuffer, size_t nLength, uint64_t nOffset);

// An advisory lock on the segment, exclusive among every process that opened it; Lock waits.
bool LockSharedSegment(int nDescriptor);
void UnlockSharedSegment(int nDescriptor);

// Maps the first nLength bytes shared, for reading and writing; null on failure.
void* MapSharedSegment(int nDescriptor, uint64_t nLength);
void UnmapSharedSegment(void* pAddress, uint64_t nLength);

}  // namespace QRX::platform
