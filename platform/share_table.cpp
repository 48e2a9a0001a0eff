/*
 * Keeps one process-wide table of recorded opens, keyed by ticket, behind a single mutex.
 * AcquireShare checks for a conflict and records the open under the same lock, so two threads
 * cannot both pass the check for conflicting opens. WouldRefuseShare only checks, so its answer
 * may no longer hold by the time a later AcquireShare runs. ReleaseShare erases by ticket.
 */
#include "platform/share_table.h"

#include <map>
#include <mutex>
#include <utility>

namespace QRX::platform {
namespace {

struct OpenRecord {
    FileIdentity file;
    uint32_t nAccess = 0;
    uint32_t nSharing = 0;
};

class CShareTable {
public:
    ShareTicket Acquire(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (Conflicts(file, nAccess, nSharing))
            return 0;
        // Tickets count up from 1 in a 64-bit counter, so 0 stays free to mean refusal.
        ShareTicket ticket = ++m_nLastTicket;
        m_opens.emplace(ticket, OpenRecord{file, nAccess, nSharing});
        return ticket;
    }

    bool WouldRefuse(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return Conflicts(file, nAccess, nSharing);
    }

    void Release(ShareTicket ticket)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erasing an unknown ticket does nothing.
        m_opens.erase(ticket);
    }

private:
    // Few files are open at once, so a scan of every record costs less than keeping a second index.
    bool Conflicts(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing) const
    {
        for (const auto& [ticket, open] : m_opens) {
            // Opens of other files never conflict; two paths to one file match through device and
            // inode.
            if (open.file.nDevice != file.nDevice || open.file.nInode != file.nInode)
                continue;
            // Example: a recorded open with read access and read sharing (1/1). A new write open
            // (access 2) conflicts, since 2 & ~1 is 2. A new read open sharing nothing (sharing 0)
            // conflicts, since 1 & ~0 is 1. A read open that shares read does not.
            if ((nAccess & ~open.nSharing) != 0 || (open.nAccess & ~nSharing) != 0)
                return true;
        }
        return false;
    }

    std::mutex m_mutex;
    std::map<ShareTicket, OpenRecord> m_opens;
    ShareTicket m_nLastTicket = 0;
};

CShareTable& Table()
{
    // Never destroyed: handles may still be closed by static destructors of other objects.
    static CShareTable* pTable = new CShareTable;
    return *pTable;
}

}  // namespace

ShareTicket AcquireShare(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing)
{
    return Table().Acquire(file, nAccess, nSharing);
}

bool WouldRefuseShare(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing)
{
    return Table().WouldRefuse(file, nAccess, nSharing);
}

void ReleaseShare(ShareTicket ticket)
{
    // 0 is what AcquireShare returns on refusal, so releasing a refused open takes no lock and
    // does nothing.
    if (ticket != 0)
        Table().Release(ticket);
}

}  // namespace QRX::platform
