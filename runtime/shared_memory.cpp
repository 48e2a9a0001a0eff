#include "runtime/shared_memory.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/shared_memory_segment.h"
#include "runtime/memory.h"

namespace {

using namespace QRX::platform;

// The content of the size segment.
struct SBlockHeader {
    uint64_t nSize;
    uint64_t nOpenCount;  // open records in all processes; 0 while the block is being made or removed
};

// A joiner that finds the block being made or removed waits for that to end, then tries again.
constexpr int kAttempts = 1000;
constexpr auto kAttemptPause = std::chrono::milliseconds(1);

std::string SizeName(const std::string& sName)
{
    return sName + "SIZE";
}

bool ReadHeader(int nDescriptor, SBlockHeader& header)
{
    return SharedSegmentLength(nDescriptor) >= sizeof(header) &&
           ReadSharedSegment(nDescriptor, &header, sizeof(header), 0);
}

bool WriteHeader(int nDescriptor, const SBlockHeader& header)
{
    return WriteSharedSegment(nDescriptor, &header, sizeof(header), 0);
}

// One attempt at opening a block; holds what it has acquired so that every failure path releases
// exactly that.
class COpenAttempt {
public:
    COpenAttempt(const std::string& sName, uint64_t nSize, bool bExclusive)
        : m_sName(sName), m_nSize(nSize), m_bExclusive(bExclusive)
    {
    }
    ~COpenAttempt() { Abandon(); }
    COpenAttempt(const COpenAttempt&) = delete;
    COpenAttempt& operator=(const COpenAttempt&) = delete;

    // The record, or null; *pbRetry is set when the block was caught being made or removed.
    QRXSharedMemory* Run(bool* pbRetry)
    {
        *pbRetry = false;
        m_nSizeHandle = OpenSharedSegment(SizeName(m_sName), &m_bSizeCreated);
        if (m_nSizeHandle < 0 || (m_bExclusive && !m_bSizeCreated))
            return nullptr;
        if (!LockSharedSegment(m_nSizeHandle))
            return nullptr;
        m_bLocked = true;

        SBlockHeader header{};
        if (m_bSizeCreated) {
            header.nSize = m_nSize;
            if (m_nSize == 0 || !ResizeSharedSegment(m_nSizeHandle, sizeof(header)))
                return nullptr;
        } else {
            if (!ReadHeader(m_nSizeHandle, header) || header.nOpenCount == 0) {
                *pbRetry = true;
                return nullptr;
            }
            if (header.nSize == 0)
                return nullptr;
            m_nSize = header.nSize;
        }

        m_nDataHandle = OpenSharedSegment(m_sName, &m_bDataCreated);
        if (m_nDataHandle < 0)
            return nullptr;
        const bool bExisted = !m_bSizeCreated || !m_bDataCreated;
        if (m_bExclusive && bExisted)
            return nullptr;
        // A new segment is empty, so growing it zero-fills the block; a leftover one too short for
        // the size is grown the same way rather than mapped past its end.
        if (SharedSegmentLength(m_nDataHandle) < m_nSize && !ResizeSharedSegment(m_nDataHandle, m_nSize))
            return nullptr;
        m_pData = MapSharedSegment(m_nDataHandle, m_nSize);
        if (!m_pData)
            return nullptr;

        auto* pMemory = static_cast<QRXSharedMemory*>(QRXMemAlloc(sizeof(QRXSharedMemory), true));
        if (!pMemory)
            return nullptr;
        ++header.nOpenCount;
        if (!WriteHeader(m_nSizeHandle, header)) {
            QRXMemFree(pMemory);
            return nullptr;
        }
        UnlockSharedSegment(m_nSizeHandle);
        m_bLocked = false;

        pMemory->nDataHandle = m_nDataHandle;
        pMemory->nSizeHandle = m_nSizeHandle;
        pMemory->pData = m_pData;
        pMemory->nSize = m_nSize;
        std::memcpy(pMemory->szName, m_sName.c_str(), m_sName.size() + 1);
        m_nDataHandle = m_nSizeHandle = -1;
        m_pData = nullptr;
        return pMemory;
    }

private:
    // Releases what the attempt holds. Segments it created are removed: nobody else counts on them,
    // because the open count is still 0, which makes waiting joiners try again.
    void Abandon()
    {
        UnmapSharedSegment(m_pData, m_nSize);
        m_pData = nullptr;
        if (m_nDataHandle >= 0 && m_bDataCreated)
            UnlinkSharedSegment(m_sName);
        CloseSharedSegment(m_nDataHandle);
        m_nDataHandle = -1;
        if (m_nSizeHandle >= 0 && m_bSizeCreated)
            UnlinkSharedSegment(SizeName(m_sName));
        if (m_bLocked)
            UnlockSharedSegment(m_nSizeHandle);
        m_bLocked = false;
        CloseSharedSegment(m_nSizeHandle);
        m_nSizeHandle = -1;
    }

    const std::string m_sName;
    uint64_t m_nSize;
    const bool m_bExclusive;
    int m_nSizeHandle = -1;
    int m_nDataHandle = -1;
    bool m_bSizeCreated = false;
    bool m_bDataCreated = false;
    bool m_bLocked = false;
    void* m_pData = nullptr;
};

// Takes one open record off the block's count; the last one removes both names.
void ReleaseFromCount(int nSizeHandle, const char* pszName)
{
    if (!LockSharedSegment(nSizeHandle))
        return;
    SBlockHeader header{};
    if (ReadHeader(nSizeHandle, header) && header.nOpenCount > 0) {
        --header.nOpenCount;
        if (WriteHeader(nSizeHandle, header) && header.nOpenCount == 0) {
            UnlinkSharedSegment(pszName);
            UnlinkSharedSegment(SizeName(pszName));
        }
    }
    UnlockSharedSegment(nSizeHandle);
}

}  // namespace

QRXSharedMemory* QRXSharedMemoryOpen(uint64_t nSize, bool bExclusive, const char* pszName)
{
    if (!pszName)
        return nullptr;
    try {
        const std::string sName(pszName);
        if (!IsSharedSegmentName(sName) || !IsSharedSegmentName(SizeName(sName)))
            return nullptr;
        for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
            bool bRetry = false;
            QRXSharedMemory* pMemory = COpenAttempt(sName, nSize, bExclusive).Run(&bRetry);
            if (!bRetry)
                return pMemory;
            std::this_thread::sleep_for(kAttemptPause);
        }
    } catch (...) {
        // Only the name texts allocate; running out of memory there is a failed open.
    }
    return nullptr;
}

void QRXSharedMemoryClose(QRXSharedMemory* pMemory)
{
    if (!pMemory)
        return;
    UnmapSharedSegment(pMemory->pData, pMemory->nSize);
    if (pMemory->nSizeHandle >= 0) {
        try {
            ReleaseFromCount(pMemory->nSizeHandle, pMemory->szName);
        } catch (...) {
            // The names could not be built; the segments stay, as after a crash.
        }
        CloseSharedSegment(pMemory->nSizeHandle);
    }
    CloseSharedSegment(pMemory->nDataHandle);
    QRXMemFree(pMemory);
}
