/*
 * Wraps the POSIX shared-memory calls for named segments. Names are checked, then prefixed with
 * "/". Opening tries exclusive creation, then a plain open. The length comes from fstat and is set
 * with ftruncate. Data moves by positional read and write, and a mapping is made with mmap.
 * Exclusion between processes uses flock on the descriptor. Each call reports failure through its
 * result; only ftruncate and flock are retried on EINTR.
 */
#include "platform/shared_memory_segment.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

namespace QRX::platform {

namespace {

// The C library refuses names whose length with the terminator reaches NAME_MAX.
constexpr size_t kLongestName = NAME_MAX - 2;

std::string SystemName(const std::string& sName)
{
    // Example: "block" becomes "/block"; the leading slash is added here, which is why names may
    // not contain one.
    return "/" + sName;
}

bool FitsOffset(uint64_t n)
{
    // off_t is signed, so a larger unsigned value would turn negative when cast.
    return n <= static_cast<uint64_t>(std::numeric_limits<off_t>::max());
}

}  // namespace

bool IsSharedSegmentName(const std::string& sName)
{
    // std::string can hold an embedded zero byte, which c_str() would silently cut the name at.
    return !sName.empty() && sName.size() <= kLongestName && sName.find('/') == std::string::npos &&
           sName.find('\0') == std::string::npos;
}

int OpenSharedSegment(const std::string& sName, bool* pbCreated)
{
    *pbCreated = false;
    if (!IsSharedSegmentName(sName))
        return -1;
    const std::string sSystemName = SystemName(sName);
    // Exclusive creation first, so that the caller learns whether the segment is new. When another
    // process removes the segment between the two tries, creating it again is the right answer.
    for (int nTry = 0; nTry < 8; ++nTry) {
        // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
        int nDescriptor = ::shm_open(sSystemName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (nDescriptor >= 0) {
            // The mode is exact whatever the process's umask.
            (void)::fchmod(nDescriptor, 0600);
            *pbCreated = true;
            return nDescriptor;
        }
        // Only "already exists" leads to the plain open; any other error, such as a permission
        // error, gives up.
        if (errno != EEXIST)
            return -1;
        nDescriptor = ::shm_open(sSystemName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (nDescriptor >= 0)
            return nDescriptor;
        // ENOENT means the segment was removed between the two opens, so the loop tries creating
        // it again; after eight such rounds it gives up with -1.
        if (errno != ENOENT)
            return -1;
    }
    return -1;
}

bool UnlinkSharedSegment(const std::string& sName)
{
    return IsSharedSegmentName(sName) && ::shm_unlink(SystemName(sName).c_str()) == 0;
}

void CloseSharedSegment(int nDescriptor)
{
    if (nDescriptor >= 0)
        ::close(nDescriptor);
}

uint64_t SharedSegmentLength(int nDescriptor)
{
    struct stat status {};
    // A failed fstat and a negative size both give 0, the same as an empty segment.
    if (::fstat(nDescriptor, &status) != 0 || status.st_size < 0)
        return 0;
    return static_cast<uint64_t>(status.st_size);
}

bool ResizeSharedSegment(int nDescriptor, uint64_t nLength)
{
    if (!FitsOffset(nLength))
        return false;
    int nResult;
    do {
        nResult = ::ftruncate(nDescriptor, static_cast<off_t>(nLength));
    } while (nResult != 0 && errno == EINTR);
    return nResult == 0;
}

bool ReadSharedSegment(int nDescriptor, void* pBuffer, size_t nLength, uint64_t nOffset)
{
    if (!FitsOffset(nOffset))
        return false;
    const ssize_t nRead = ::pread(nDescriptor, pBuffer, nLength, static_cast<off_t>(nOffset));
    // A short count, such as a read that reaches the end of the segment, is a failure; there is no
    // retry for short or interrupted transfers.
    return nRead >= 0 && static_cast<size_t>(nRead) == nLength;
}

bool WriteSharedSegment(int nDescriptor, const void* pBuffer, size_t nLength, uint64_t nOffset)
{
    if (!FitsOffset(nOffset))
        return false;
    const ssize_t nWritten = ::pwrite(nDescriptor, pBuffer, nLength, static_cast<off_t>(nOffset));
    return nWritten >= 0 && static_cast<size_t>(nWritten) == nLength;
}

bool LockSharedSegment(int nDescriptor)
{
    int nResult;
    do {
        // flock waits until the lock is free; a wait broken by a signal is restarted rather than
        // failing.
        nResult = ::flock(nDescriptor, LOCK_EX);
    } while (nResult != 0 && errno == EINTR);
    return nResult == 0;
}

void UnlockSharedSegment(int nDescriptor)
{
    (void)::flock(nDescriptor, LOCK_UN);
}

void* MapSharedSegment(int nDescriptor, uint64_t nLength)
{
    // A zero length is refused before mmap, and so is one that does not fit size_t.
    if (nLength == 0 || nLength > std::numeric_limits<size_t>::max())
        return nullptr;
    void* pAddress = ::mmap(nullptr, static_cast<size_t>(nLength), PROT_READ | PROT_WRITE, MAP_SHARED, nDescriptor, 0);
    return pAddress == MAP_FAILED ? nullptr : pAddress;
}

void UnmapSharedSegment(void* pAddress, uint64_t nLength)
{
    // Null or zero-length arguments are ignored, so the results of a failed map can be passed
    // here.
    if (pAddress && nLength != 0)
        ::munmap(pAddress, static_cast<size_t>(nLength));
}

}  // namespace QRX::platform
