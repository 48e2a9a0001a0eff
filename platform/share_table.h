#pragma once

#include <cstdint>

// Windows refuses to open a file when the open would break the sharing of a handle already open on
// it (or when an open handle already does what the new open will not share). POSIX has no such
// rule, so this table keeps it for the handles of this process. Nothing is enforced across
// processes.

namespace QRX::platform {

// Bits of what an open does (its access) and of what it lets other opens do (its sharing).
inline constexpr uint32_t kShareRead = 0x1;
inline constexpr uint32_t kShareWrite = 0x2;

// Identifies a file, not a name: two names of one file (links) share their entries.
struct FileIdentity {
    uint64_t nDevice = 0;
    uint64_t nInode = 0;
};

// Identifies one recorded open; 0 is never handed out.
using ShareTicket = uint64_t;

// Records an open of the file, unless it conflicts with one already recorded: its access must be
// within the sharing of every recorded open, and the access of every recorded open within its own
// sharing. Returns the new ticket, or 0 when the open is refused (nothing is then recorded).
[[nodiscard]] ShareTicket AcquireShare(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing);

// Whether AcquireShare with these arguments would be refused at this moment (records nothing).
[[nodiscard]] bool WouldRefuseShare(const FileIdentity& file, uint32_t nAccess, uint32_t nSharing);

// Forgets a recorded open; 0 and unknown tickets are ignored.
void ReleaseShare(ShareTicket ticket);

}  // namespace QRX::platform
