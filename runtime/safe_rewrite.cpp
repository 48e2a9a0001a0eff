/*
 * Two ways to change a file so that a crash or failure leaves it either as it was or fully
 * changed. InPlaceEdit keeps writes below the file's original length in memory and appends past
 * that length directly, once a synced journal header exists. Its Commit first writes and syncs the
 * old bytes into the journal, then applies the held bytes, then unlinks the journal.
 * RecoverInterruptedEdit, run at every Begin, finds a leftover journal and rolls the file back
 * from it. FileReplacement builds a new file beside the target, optionally seeded with a copy, and
 * at Commit syncs it and renames it over the target. The step hook, the forced copy path and the
 * unnamed-file switch are process-wide atomics; each object runs Begin, then its reads and writes,
 * then Commit or Abort, and its destructor aborts.
 */
#include "runtime/safe_rewrite.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/share_table.h"
#include "runtime/log.h"
#include "runtime/thread_error.h"

namespace QRX::detail {

namespace {

// The journal's first eight bytes; ParseJournalRecords compares them before trusting any other
// field.
constexpr char kJournalMagic[8] = {'Q', 'R', 'X', 'J', 'R', 'N', 'L', '\n'};
constexpr uint32_t kJournalVersion = 1;
// Header layout in bytes: magic at 0, version at 8, device at 12, inode at 20, original length at
// 28, record count at 36, CRC at 40, 44 bytes in all, integers least significant byte first.
constexpr size_t kHeaderSize = 8 + 4 + 8 + 8 + 8 + 4 + 4;  // magic, version, dev, ino, length, count, crc
// Each record is an 8-byte offset and an 8-byte length, then that many old bytes, then a 4-byte
// CRC over the head and the bytes.
constexpr size_t kRecordHeadSize = 16;  // offset, length; then bytes and crc
// A locked journal is retried every 50 ms until 5000 ms have been waited, so up to 101 attempts
// with 100 sleeps.
constexpr int kBusyWaitMilliseconds = 5000;
constexpr int kBusyStepMilliseconds = 50;
constexpr const char* kBusyText = "The file is being edited";
constexpr const char* kNeedsWriteText = "An interrupted edit of this file must be rolled back: open it once with "
                                        "write access";

// Null lets every step through; SetRewriteStepHook swaps it for all threads at once.
std::atomic<RewriteStepHook> g_pStepHook{nullptr};
// Set by ForceCopyPath and read once per CopyFromTarget.
std::atomic<FileReplacement::CopyPath> g_eCopyPath{FileReplacement::CopyPath::Best};
// When true, CreateNewFile skips O_TMPFILE and makes a named temporary at once.
std::atomic<bool> g_bNoUnnamedFiles{false};

// A step the test hook vetoes fails as a full disk would.
bool StepAllowed(const char* pStep)
{
    const RewriteStepHook pHook = g_pStepHook.load();
    if (pHook && !pHook(pStep)) {
        // Setting errno lets the caller's FailErrno text read like a genuine out-of-space failure.
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Records the code and text as the thread's error and hands the code back, so a caller can fail in
// one return statement.
QRXError Fail(QRXError eCode, const std::string& text)
{
    SetThreadErrorText(eCode, text.c_str());
    return eCode;
}

// Always QRX_ERROR_FILE_READ_WRITE; strerror reads errno here, so it must be called before
// anything else can change errno.
QRXError FailErrno(const char* pWhat, const std::string& path)
{
    return Fail(QRX_ERROR_FILE_READ_WRITE, std::string(pWhat) + " " + path + ": " + std::strerror(errno));
}

// pread or pwrite until the whole count has gone; false on an error or an early end of file.
template <typename Byte, typename Transfer>
bool TransferAll(Byte* p, uint64_t nCount, uint64_t nOffset, Transfer transfer)
{
    while (nCount > 0) {
        // No single system call is asked for more than 1 << 30 bytes.
        const size_t nChunk = static_cast<size_t>(std::min<uint64_t>(nCount, 1u << 30));
        const ssize_t n = transfer(p, nChunk, static_cast<off_t>(nOffset));
        // An interrupted call is retried at the same offset.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure: for pread it means end of file before nCount bytes, so a short
        // file fails instead of leaving part of the buffer unfilled.
        if (n <= 0)
            return false;
        p += n;
        nOffset += static_cast<uint64_t>(n);
        nCount -= static_cast<uint64_t>(n);
    }
    return true;
}

bool WriteAll(int nFile, const void* pBuffer, uint64_t nCount, uint64_t nOffset)
{
    return TransferAll(static_cast<const uint8_t*>(pBuffer), nCount, nOffset,
                       [nFile](const uint8_t* p, size_t n, off_t nAt) { return ::pwrite(nFile, p, n, nAt); });
}

bool ReadAll(int nFile, void* pBuffer, uint64_t nCount, uint64_t nOffset)
{
    return TransferAll(static_cast<uint8_t*>(pBuffer), nCount, nOffset,
                       [nFile](uint8_t* p, size_t n, off_t nAt) { return ::pread(nFile, p, n, nAt); });
}

// Makes a create, link, rename or unlink in the directory durable; false when the directory cannot
// be opened or synced.
bool SyncDirectory(const std::string& directory)
{
    const int nDir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nDir < 0)
        return false;
    const bool bOk = ::fsync(nDir) == 0;
    ::close(nDir);
    return bOk;
}

// Example: "/a/b" gives "/a" and "b", "/b" gives "/" and "b", "b" gives "." and "b"; a trailing
// slash leaves an empty name.
void SplitPath(const std::string& path, std::string& directory, std::string& name)
{
    const size_t nSlash = path.rfind('/');
    if (nSlash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = nSlash == 0 ? "/" : path.substr(0, nSlash);
        name = path.substr(nSlash + 1);
    }
}

// A symbolic link is replaced by what it points at; a missing target keeps the path as given.
std::string ResolvePath(const std::string& path)
{
    // realpath also resolves relative parts, so the journal and temporary names are derived from
    // the real target's directory, not from the link's.
    char* pResolved = ::realpath(path.c_str(), nullptr);
    if (!pResolved)
        return path;
    std::string resolved(pResolved);
    std::free(pResolved);
    return resolved;
}

// Eight hex digits for temporary names; a collision only costs another try in the EEXIST loops of
// the callers.
std::string RandomTag()
{
    uint32_t nRandom = 0;
    // When getrandom fails, the steady clock XORed with the process id stands in.
    if (::getrandom(&nRandom, sizeof nRandom, 0) != sizeof nRandom)
        nRandom = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<uint32_t>(::getpid());
    char szTag[16];
    std::snprintf(szTag, sizeof szTag, "%08x", nRandom);
    return szTag;
}

// Least significant byte first; GetU32 reads the same order, so the journal layout does not depend
// on the host's byte order.
void PutU32(std::vector<uint8_t>& out, uint32_t n)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t n)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Walks from the last byte down while shifting left, so p[0] lands in the low byte: bytes 01 02 03
// 04 give 0x04030201.
uint32_t GetU32(const uint8_t* p)
{
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i)
        n = (n << 8) | p[i];
    return n;
}

uint64_t GetU64(const uint8_t* p)
{
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i)
        n = (n << 8) | p[i];
    return n;
}

// zlib CRC-32 taken in 1 GiB pieces. A nonzero nCrc continues an earlier CRC, so Crc(bytes, n,
// Crc(head, 16)) is one CRC over the head followed by the bytes.
uint32_t Crc(const uint8_t* p, uint64_t nCount, uint32_t nCrc = 0)
{
    if (nCrc == 0)
        nCrc = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
    while (nCount > 0) {
        const uInt nChunk = static_cast<uInt>(std::min<uint64_t>(nCount, 1u << 30));
        nCrc = static_cast<uint32_t>(::crc32(nCrc, p, nChunk));
        p += nChunk;
        nCount -= nChunk;
    }
    return nCrc;
}

// One range of the file as it was before the edit; RollBack writes oldBytes back at nOffset.
struct SJournalRecord {
    uint64_t nOffset = 0;
    std::vector<uint8_t> oldBytes;
};

// nDevice and nInode tie the journal to one inode; recovery removes a valid journal whose path now
// names a different inode.
struct SJournal {
    uint64_t nDevice = 0;
    uint64_t nInode = 0;
    // ParseJournal uses this sentinel to tell a torn header from a valid one.
    uint64_t nOriginalLength = UINT64_MAX;  // unknown until the header checks
    std::vector<SJournalRecord> records;
};

// False unless the header and every record check; the header's fields are filled once it checks.
bool ParseJournalRecords(int nJournal, SJournal& journal)
{
    struct stat info { };
    if (::fstat(nJournal, &info) != 0)
        return false;
    const uint64_t nSize = static_cast<uint64_t>(info.st_size);
    uint8_t header[kHeaderSize];
    // A journal shorter than 44 bytes cannot hold a header.
    if (nSize < kHeaderSize || !ReadAll(nJournal, header, kHeaderSize, 0))
        return false;
    // The header CRC covers the first 40 bytes, everything before the CRC field itself.
    if (std::memcmp(header, kJournalMagic, 8) != 0 || GetU32(header + 8) != kJournalVersion ||
        GetU32(header + kHeaderSize - 4) != Crc(header, kHeaderSize - 4))
        return false;
    // These are filled only after the CRC checks, so nOriginalLength stays UINT64_MAX exactly when
    // the header is bad.
    journal.nDevice = GetU64(header + 12);
    journal.nInode = GetU64(header + 20);
    journal.nOriginalLength = GetU64(header + 28);
    const uint32_t nRecords = GetU32(header + 36);
    // A count of zero is the first-stage header written by EnsureJournalHeader; nOriginalLength is
    // already set, so ParseJournal reports Partial.
    if (nRecords == 0)
        return false;  // only the first stage
    uint64_t nPosition = kHeaderSize;
    for (uint32_t i = 0; i < nRecords; ++i) {
        uint8_t head[kRecordHeadSize];
        if (nSize - nPosition < kRecordHeadSize || !ReadAll(nJournal, head, kRecordHeadSize, nPosition))
            return false;
        const uint64_t nOffset = GetU64(head);
        const uint64_t nLength = GetU64(head + 8);
        const uint64_t nLeft = nSize - nPosition - kRecordHeadSize;
        // The record's bytes plus its CRC must fit in what is left of the journal, and the range
        // must lie inside the original length. The subtractions avoid overflow: original 100,
        // offset 90, length 20 fails because 20 > 100 - 90.
        if (nLeft < 4 || nLength > nLeft - 4 || nOffset > journal.nOriginalLength ||
            nLength > journal.nOriginalLength - nOffset)
            return false;
        SJournalRecord record;
        record.nOffset = nOffset;
        record.oldBytes.resize(static_cast<size_t>(nLength));
        uint8_t crc[4];
        if (!ReadAll(nJournal, record.oldBytes.data(), nLength, nPosition + kRecordHeadSize) ||
            !ReadAll(nJournal, crc, 4, nPosition + kRecordHeadSize + nLength))
            return false;
        // Seeded with the CRC of the 16-byte head, matching how WriteJournal builds it.
        if (GetU32(crc) != Crc(record.oldBytes.data(), nLength, Crc(head, kRecordHeadSize)))
            return false;
        journal.records.push_back(std::move(record));
        nPosition += kRecordHeadSize + nLength + 4;
    }
    return true;
}

// A journal is written in two stages. Its header (with no records) is synced before the first byte goes to
// the file past its original length; the records of the old bytes, and then the header again with their
// count, are synced before the file is touched below its original length.
enum class JournalState {
    Torn,  // no valid header: nothing was written to the file yet
    Partial,  // header only or torn records: the file is untouched below its original length
    Complete,  // every record checks: the file may be changed anywhere
};

JournalState ParseJournal(int nJournal, SJournal& journal)
{
    // A failure partway leaves some records already pushed; clearing them means a Partial journal
    // never restores bytes, only the original length.
    const bool bComplete = ParseJournalRecords(nJournal, journal);
    if (bComplete)
        return JournalState::Complete;
    journal.records.clear();
    return journal.nOriginalLength == UINT64_MAX ? JournalState::Torn : JournalState::Partial;
}

// Old bytes back, length set back, synced.
bool RollBack(int nFile, const SJournal& journal)
{
    // With no records, as for a Partial journal or an Abort before any journal, this only cuts the
    // file back to its original length and syncs. A record beyond a cut end extends the file as it
    // is written, so a cut tail comes back as well.
    for (const SJournalRecord& record : journal.records)
        if (!WriteAll(nFile, record.oldBytes.data(), record.oldBytes.size(), record.nOffset))
            return false;
    return ::ftruncate(nFile, static_cast<off_t>(journal.nOriginalLength)) == 0 && ::fsync(nFile) == 0;
}

// An open-file-description lock over the whole file (l_len 0) that does not wait: another
// description holding it, even one in this process, makes it fail at once, which RecoverOnce
// reports as Busy.
bool LockJournal(int nJournal)
{
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(nJournal, F_OFD_SETLK, &lock) == 0;
}

// The journal still has this name: an editor unlinks it before its lock goes, so a journal that has lost its
// name since we opened it was finished by its editor.
bool StillNamed(int nJournal, const std::string& journalPath)
{
    // st_nlink of 0 catches an unlink before our fstat; the device and inode comparison catches
    // the name now leading to a newer journal.
    struct stat opened {
    }, named{};
    return ::fstat(nJournal, &opened) == 0 && opened.st_nlink > 0 && ::lstat(journalPath.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Done means no journal is left to act on for now; Failed means eError has been set.
enum class Recovery { Done, Busy, Failed };

// One attempt on a journal that exists.
Recovery RecoverOnce(const std::string& path, const std::string& journalPath, QRXError& eError)
{
    // O_NOFOLLOW refuses a symbolic link at the journal's name; only ENOENT, the journal vanishing
    // since the caller's lstat, counts as done.
    const int nJournal = ::open(journalPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (nJournal < 0)
        return errno == ENOENT ? Recovery::Done
                               : (eError = FailErrno("Unable to open the journal", journalPath), Recovery::Failed);
    if (!LockJournal(nJournal)) {
        ::close(nJournal);
        return Recovery::Busy;
    }
    Recovery eResult = Recovery::Done;
    SJournal journal;
    // Checked only once the lock is held: a journal its editor unlinked before closing is treated
    // as torn and left alone.
    const JournalState eState =
        StillNamed(nJournal, journalPath) ? ParseJournal(nJournal, journal) : JournalState::Torn;
    struct stat info { };
    // A bad header also gives Torn, so the name is checked again to tell a journal finished
    // meanwhile from one whose header never reached disk.
    const bool bNamed = eState != JournalState::Torn || StillNamed(nJournal, journalPath);
    // Compares the target's current identity with the one the header recorded.
    const bool bSameFile = ::stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_dev) == journal.nDevice &&
        static_cast<uint64_t>(info.st_ino) == journal.nInode;
    // A partial journal means the file is untouched below its original length: only bytes appended past it,
    // if any, are cut off.
    const bool bNeedsWrite = bSameFile &&
        (eState == JournalState::Complete || static_cast<uint64_t>(info.st_size) != journal.nOriginalLength);
    // Four outcomes: finished elsewhere, so nothing is done; a valid journal for another inode is
    // removed; a rollback is needed, after which the journal is removed only if it succeeded;
    // otherwise, torn or partial with the length unchanged, the journal is removed as there is
    // nothing to undo.
    if (!bNamed) {
        // finished by its editor meanwhile
    } else if (eState != JournalState::Torn && !bSameFile) {
        QRXLogNarrow(QRXLogCategoryUtil, 30000, "Edit journal %s belongs to another file: ignored and removed",
                     journalPath.c_str());
        ::unlink(journalPath.c_str());
    } else if (bNeedsWrite) {
        // Rolling back needs a read-write open; a caller without write permission gets
        // kNeedsWriteText, and the journal stays for a later open.
        const int nFile = StepAllowed("recovery open") ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (nFile < 0 || !RollBack(nFile, journal)) {
            eError = Fail(QRX_ERROR_FILE_READ_WRITE, kNeedsWriteText);
            eResult = Recovery::Failed;
        } else {
            ::unlink(journalPath.c_str());
        }
        if (nFile >= 0)
            ::close(nFile);
    } else {
        ::unlink(journalPath.c_str());
    }
    // Makes the unlink durable; a failed directory sync is not reported.
    if (eResult == Recovery::Done) {
        std::string directory, name;
        SplitPath(journalPath, directory, name);
        SyncDirectory(directory);
    }
    ::close(nJournal);
    return eResult;
}

}  // namespace

// Every later step in every thread is checked against this hook.
void SetRewriteStepHook(RewriteStepHook pHook)
{
    g_pStepHook.store(pHook);
}

// Example: "/data/x.bin" gives "/data/.x.bin.qrxjournal", and "/x" gives "/.x.qrxjournal" because
// the root drops to "" before the slash is added.
std::string EditJournalPath(const std::string& path)
{
    std::string directory, name;
    SplitPath(path, directory, name);
    return (directory == "/" ? "" : directory) + "/." + name + ".qrxjournal";
}

// Returns 0 when no journal is present; otherwise repeats RecoverOnce until the name is gone, an
// attempt fails, or the busy wait runs out.
QRXError RecoverInterruptedEdit(const std::string& path)
{
    const std::string resolved = ResolvePath(path);
    const std::string journalPath = EditJournalPath(resolved);
    for (int nWaited = 0;; nWaited += kBusyStepMilliseconds) {
        struct stat info { };
        // Any lstat failure, not only a missing name, ends the loop with success.
        if (::lstat(journalPath.c_str(), &info) != 0)
            return QRX_ERROR_NONE;
        QRXError eError = QRX_ERROR_NONE;
        switch (RecoverOnce(resolved, journalPath, eError)) {
        case Recovery::Done:
            break;  // look again: a new edit may have begun meanwhile
        case Recovery::Failed:
            return eError;
        case Recovery::Busy:
            // Once the budget is spent the busy text becomes the thread error.
            if (nWaited >= kBusyWaitMilliseconds)
                return Fail(QRX_ERROR_FILE_READ_WRITE, kBusyText);
            std::this_thread::sleep_for(std::chrono::milliseconds(kBusyStepMilliseconds));
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// InPlaceEdit

InPlaceEdit::~InPlaceEdit()
{
    // An edit neither committed nor aborted is rolled back and its journal removed.
    Abort();
}

// Aborts any earlier edit, recovers a leftover journal, takes a share ticket, creates and locks a
// fresh journal, then opens the file and records its identity and length. The journal stays empty
// until something reaches the file.
QRXError InPlaceEdit::Begin(const std::string& path)
{
    Abort();
    m_Path = ResolvePath(path);
    struct stat info { };
    if (::stat(m_Path.c_str(), &info) != 0)
        return Fail(QRX_ERROR_FILE_OPEN_FAILED, "Unable to open " + m_Path);
    if (!S_ISREG(info.st_mode))
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Not a regular file: " + m_Path);
    // Recovery runs before the new journal is created, since the O_EXCL create below would fail on
    // a leftover name.
    if (const QRXError eError = RecoverInterruptedEdit(m_Path); eError != QRX_ERROR_NONE)
        return eError;
    // The edit writes as an editor stream would, read-write with others free to read and write; a
    // handle of this process that shares no writing refuses it, before anything is made.
    m_nShareTicket = platform::AcquireShare({static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)},
                                            platform::kShareRead | platform::kShareWrite,
                                            platform::kShareRead | platform::kShareWrite);
    // A ticket of 0 means refused; Close releases whatever ticket is held.
    if (m_nShareTicket == 0)
        return Fail(QRX_ERROR_FILE_OPEN_FAILED, "The file is open in this process without write sharing: " + m_Path);
    std::string name;
    SplitPath(m_Path, m_Directory, name);
    m_JournalPath = EditJournalPath(m_Path);

    // O_EXCL means two edits never share one journal: a journal created by another editor after
    // our recovery makes this create fail.
    if (!StepAllowed("journal create") ||
        (m_nJournal = ::open(m_JournalPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0) {
        const QRXError eError = FailErrno("Unable to write in the directory", m_Directory);
        // Close rather than Abort: nothing has been written, and Close still releases the share
        // ticket.
        Close();
        return eError;
    }
    if (!LockJournal(m_nJournal)) {
        // A recovery in another process holds it between our create and lock; it will remove it.
        m_JournalPath.clear();
        Close();
        return Fail(QRX_ERROR_FILE_READ_WRITE, kBusyText);
    }
    // The identity the header records comes from fstat on this descriptor, so it describes the
    // file actually written.
    m_nFile = ::open(m_Path.c_str(), O_RDWR | O_CLOEXEC);
    if (m_nFile < 0 || ::fstat(m_nFile, &info) != 0) {
        const QRXError eError = Fail(QRX_ERROR_FILE_OPEN_FAILED, "Unable to open " + m_Path + " for writing");
        // m_bFileTouched is still false, so Abort only unlinks the empty journal and closes.
        Abort();
        return eError;
    }
    m_nDevice = static_cast<uint64_t>(info.st_dev);
    m_nInode = static_cast<uint64_t>(info.st_ino);
    // m_nOriginalLength divides every later write: below it bytes are held in memory until Commit,
    // at or past it they go straight to the file.
    m_nOriginalLength = m_nLength = static_cast<uint64_t>(info.st_size);
    return QRX_ERROR_NONE;
}

// Returns the edit's view of the range: file bytes, zeros for an uncommitted cut, then held bytes
// on top. Fails when the range passes the edit's current length.
bool InPlaceEdit::Read(uint64_t nOffset, void* pBuffer, uint64_t nCount) const
{
    if (m_nFile < 0 || nOffset > m_nLength || nCount > m_nLength - nOffset)
        return false;
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    const uint64_t nEnd = nOffset + nCount;
    // The file as it is, zeros where a cut below the original length went, then the held bytes.
    const uint64_t nFileEnd = std::min(nEnd, std::max(nOffset, std::min(m_nCutFloor, m_nOriginalLength)));
    if (nFileEnd > nOffset && !ReadAll(m_nFile, pOut, nFileEnd - nOffset, nOffset))
        return false;
    const uint64_t nZeroEnd = std::min(nEnd, std::max(nFileEnd, m_nOriginalLength));
    // Without a cut below the original length this zero range is empty.
    std::memset(pOut + (nFileEnd - nOffset), 0, nZeroEnd - nFileEnd);
    if (nEnd > nZeroEnd && !ReadAll(m_nFile, pOut + (nZeroEnd - nOffset), nEnd - nZeroEnd, nZeroEnd))
        return false;
    // Held ranges go last so they override both file bytes and zeros; MergeHeld keeps them
    // disjoint.
    for (const auto& [nStart, bytes] : m_Held) {
        const uint64_t nFrom = std::max(nStart, nOffset);
        const uint64_t nTo = std::min(nStart + bytes.size(), nEnd);
        if (nFrom < nTo)
            std::memcpy(pOut + (nFrom - nOffset), bytes.data() + (nFrom - nStart), nTo - nFrom);
    }
    return true;
}

// Keeps m_Held as disjoint, non-touching ranges keyed by start, new bytes winning over old.
// Example: held 10..20 and 30..40, new bytes 18..33 merge into one range 10..40.
void InPlaceEdit::MergeHeld(uint64_t nOffset, const uint8_t* pBytes, uint64_t nCount)
{
    uint64_t nStart = nOffset;
    uint64_t nEnd = nOffset + nCount;
    auto it = m_Held.upper_bound(nOffset);
    // A range ending exactly at nOffset is joined too, so back-to-back writes become one range.
    if (it != m_Held.begin() && std::prev(it)->first + std::prev(it)->second.size() >= nOffset)
        --it;
    auto first = it;
    // The <= likewise joins a range starting exactly at the new end.
    for (; it != m_Held.end() && it->first <= nEnd; ++it) {
        nStart = std::min(nStart, it->first);
        nEnd = std::max<uint64_t>(nEnd, it->first + it->second.size());
    }
    std::vector<uint8_t> merged(static_cast<size_t>(nEnd - nStart));
    for (auto part = first; part != it; ++part)
        std::copy(part->second.begin(), part->second.end(), merged.begin() + (part->first - nStart));
    // Copied after the old parts, so the new bytes overwrite them.
    std::copy(pBytes, pBytes + nCount, merged.begin() + (nOffset - nStart));
    m_Held.erase(first, it);
    m_Held.emplace(nStart, std::move(merged));
}

// Splits the range at the original length. Example: original 100, Write(90, 20 bytes) holds 10
// bytes at 90 in memory and writes 10 bytes to the file at 100.
bool InPlaceEdit::Write(uint64_t nOffset, const void* pBuffer, uint64_t nCount)
{
    // Halving both limits keeps nOffset + nCount from overflowing.
    if (m_nFile < 0 || (nCount > 0 && !pBuffer) || nOffset > UINT64_MAX / 2 || nCount > UINT64_MAX / 2) {
        SetThreadErrorText(QRX_ERROR_INVALID_PARAMETER, "Invalid edit write");
        return false;
    }
    const auto* pBytes = static_cast<const uint8_t*>(pBuffer);
    const uint64_t nEnd = nOffset + nCount;
    const uint64_t nHeldEnd = std::min(nEnd, m_nOriginalLength);
    if (nOffset < nHeldEnd)
        MergeHeld(nOffset, pBytes, nHeldEnd - nOffset);
    const uint64_t nDirect = std::max(nOffset, m_nOriginalLength);
    if (nEnd > nDirect) {
        // Set before writing, so Abort cuts the file back even after a partial write. The header
        // is synced first, so after a crash its original length lets recovery cut the appended
        // bytes off.
        m_bFileTouched = true;
        if (!EnsureJournalHeader() || !StepAllowed("file append") ||
            !WriteAll(m_nFile, pBytes + (nDirect - nOffset), nEnd - nDirect, nDirect)) {
            FailErrno("Unable to write", m_Path);
            return false;
        }
    }
    m_nLength = std::max(m_nLength, nEnd);
    return true;
}

// Sets the edit's length. Below the original length it trims held bytes and lowers m_nCutFloor,
// which Read and Commit treat as zeros; the file itself shrinks below its original length only at
// Commit.
bool InPlaceEdit::Cut(uint64_t nLength)
{
    if (m_nFile < 0)
        return false;
    if (nLength < m_nOriginalLength) {
        // The floor only falls: cutting to 40 and then to 60 keeps 40, since bytes 40..60 were
        // already dropped.
        m_nCutFloor = std::min(m_nCutFloor, nLength);
        for (auto it = m_Held.begin(); it != m_Held.end();) {
            if (it->first >= nLength) {
                it = m_Held.erase(it);
                continue;
            }
            if (it->first + it->second.size() > nLength)
                it->second.resize(static_cast<size_t>(nLength - it->first));
            ++it;
        }
    }
    // What lies past the original length was written by this edit: it goes at once, so that the file past the
    // original length always holds only this edit's bytes or zeros.
    const uint64_t nPhysical = std::max(nLength, m_nOriginalLength);
    struct stat info { };
    if (::fstat(m_nFile, &info) != 0) {
        FailErrno("Unable to cut", m_Path);
        return false;
    }
    // Example: original 100, file 150 after appends: Cut(120) truncates it to 120, while Cut(50)
    // truncates it to 100, the original length.
    if (static_cast<uint64_t>(info.st_size) != nPhysical) {
        m_bFileTouched = true;
        if (!EnsureJournalHeader() || !StepAllowed("file append") ||
            ::ftruncate(m_nFile, static_cast<off_t>(nPhysical)) != 0) {
            FailErrno("Unable to cut", m_Path);
            return false;
        }
    }
    m_nLength = nLength;
    return true;
}

// Bytes between the cut floor and the new length that nobody wrote again must read as zeros.
void InPlaceEdit::ZeroFillAfterCut()
{
    // Turns every gap between held ranges in the cut region into held zeros, so Commit writes them
    // and the journal records what they replace. Example: original 100, cut to 40, then held
    // writes at 50..60 and 70..80: zeros are held for 40..50 and 60..70, and everything merges
    // into one range 40..80.
    const uint64_t nEnd = std::min(m_nLength, m_nOriginalLength);
    uint64_t nPosition = m_nCutFloor;
    while (nPosition < nEnd) {
        auto it = m_Held.upper_bound(nPosition);
        if (it != m_Held.begin()) {
            auto previous = std::prev(it);
            if (previous->first + previous->second.size() > nPosition) {
                nPosition = previous->first + previous->second.size();
                continue;
            }
        }
        const uint64_t nGapEnd = it == m_Held.end() ? nEnd : std::min(nEnd, it->first);
        const std::vector<uint8_t> zeros(static_cast<size_t>(nGapEnd - nPosition), 0);
        MergeHeld(nPosition, zeros.data(), zeros.size());
        nPosition = nGapEnd;
    }
}

// Rewrites the 44-byte header at offset 0 and makes it durable, first the journal's contents and
// then its directory entry. A count of 0 is the first stage; the record count is the second.
bool InPlaceEdit::WriteJournalHeader(uint32_t nRecords)
{
    std::vector<uint8_t> header(kJournalMagic, kJournalMagic + 8);
    PutU32(header, kJournalVersion);
    PutU64(header, m_nDevice);
    PutU64(header, m_nInode);
    PutU64(header, m_nOriginalLength);
    PutU32(header, nRecords);
    PutU32(header, Crc(header.data(), header.size()));
    return StepAllowed("journal header") && WriteAll(m_nJournal, header.data(), header.size(), 0) &&
        StepAllowed("journal fsync") && ::fsync(m_nJournal) == 0 && StepAllowed("directory fsync") &&
        SyncDirectory(m_Directory);
}

// Writes the first-stage header once per edit; later appends and cuts reuse it.
bool InPlaceEdit::EnsureJournalHeader()
{
    if (!m_bHeaderWritten && !WriteJournalHeader(0))
        return false;
    m_bHeaderWritten = true;
    return true;
}

// Turns each held range, plus a tail being cut, into a record of the file's current bytes, syncs
// them, then writes the counting header.
bool InPlaceEdit::WriteJournal()
{
    // One record per held range, and one for the tail a cut removes.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& [nStart, bytes] : m_Held)
        ranges.emplace_back(nStart, bytes.size());
    // The tail between the new length and the original is recorded, so a rollback restores its
    // bytes and RollBack's ftruncate restores the length.
    if (m_nLength < m_nOriginalLength)
        ranges.emplace_back(m_nLength, m_nOriginalLength - m_nLength);
    if (ranges.empty())
        return true;  // only appended bytes, which the first-stage header already covers
    // Records start right after the 44-byte header, the only part the first stage wrote.
    uint64_t nPosition = kHeaderSize;
    for (const auto& [nStart, nLength] : ranges) {
        std::vector<uint8_t> record;
        PutU64(record, nStart);
        PutU64(record, nLength);
        record.resize(kRecordHeadSize + nLength);
        // The file still holds the old bytes here, since nothing below the original length is
        // written before the journal is complete.
        if (!ReadAll(m_nFile, record.data() + kRecordHeadSize, nLength, nStart))
            return false;
        // PutU32 appends, so the CRC follows the bytes and a record is 16 + n + 4 bytes long.
        PutU32(record, Crc(record.data() + kRecordHeadSize, nLength, Crc(record.data(), kRecordHeadSize)));
        if (!StepAllowed("journal record") || !WriteAll(m_nJournal, record.data(), record.size(), nPosition))
            return false;
        nPosition += record.size();
    }
    // The records are synced before the header that counts them, so a counted record is on disk.
    if (!StepAllowed("journal fsync") || ::fsync(m_nJournal) != 0)
        return false;
    m_bHeaderWritten = true;
    // Only once this header is synced does ParseJournal report Complete; a crash before it leaves
    // a Partial journal, and recovery then restores only the length.
    return WriteJournalHeader(static_cast<uint32_t>(ranges.size()));
}

// Writes every held range, cuts the file when the edit ends below the original length, and syncs.
// m_bFileTouched is set first, so any failure here makes Abort roll back from the complete
// journal.
bool InPlaceEdit::ApplyHeld()
{
    m_bFileTouched = true;
    for (const auto& [nStart, bytes] : m_Held)
        if (!StepAllowed("file write") || !WriteAll(m_nFile, bytes.data(), bytes.size(), nStart))
            return false;
    if (m_nLength < m_nOriginalLength &&
        (!StepAllowed("file cut") || ::ftruncate(m_nFile, static_cast<off_t>(m_nLength)) != 0))
        return false;
    return StepAllowed("file fsync") && ::fsync(m_nFile) == 0;
}

// Recovery depends on this order: zero-fill, complete and synced journal, file changed and synced,
// journal unlinked, directory synced. A crash before the unlink rolls the edit back at the next
// open; a crash after it keeps the edit.
QRXError InPlaceEdit::Commit()
{
    if (m_nFile < 0)
        return Fail(QRX_ERROR_INVALID_PARAMETER, "No edit has begun");
    if (m_nCutFloor < m_nOriginalLength)
        ZeroFillAfterCut();
    if (!WriteJournal()) {
        const QRXError eError = FailErrno("Unable to write the edit journal of", m_Path);
        Abort();
        return eError;
    }
    // From here a rollback has its old bytes on disk.
    if (!ApplyHeld()) {
        const QRXError eError = FailErrno("Unable to write", m_Path);
        Abort();
        return eError;
    }
    // The journal is still present and complete, so Abort can restore the old bytes.
    if (!StepAllowed("journal unlink") || ::unlink(m_JournalPath.c_str()) != 0) {
        const QRXError eError = FailErrno("Unable to remove the edit journal of", m_Path);
        Abort();
        return eError;
    }
    // The edit is already durable in the file, so a failed directory sync is only logged.
    if (!StepAllowed("directory fsync") || !SyncDirectory(m_Directory))
        QRXLogNarrow(QRXLogCategoryUtil, 30000, "Unable to sync the directory %s", m_Directory.c_str());
    m_JournalPath.clear();
    Close();
    return QRX_ERROR_NONE;
}

// Undoes whatever reached the file, removes the journal and closes. Without a complete journal
// only the length is restored, which covers it: nothing below the original length is written
// before the journal is complete.
void InPlaceEdit::Abort()
{
    if (m_nFile >= 0 && m_bFileTouched) {
        SJournal journal;
        if (m_nJournal < 0 || ParseJournal(m_nJournal, journal) != JournalState::Complete) {
            // Nothing below the original length was written: only appended bytes to cut off.
            journal = SJournal{};
            journal.nOriginalLength = m_nOriginalLength;
        }
        if (!RollBack(m_nFile, journal)) {
            // The journal stays, so that the next open rolls the file back.
            QRXLogNarrow(QRXLogCategoryUtil, 40000, "Unable to roll back the edit of %s: the journal is kept",
                         m_Path.c_str());
            // Clearing the path stops the unlink below from removing the journal that recovery
            // needs.
            m_JournalPath.clear();
        }
    }
    if (!m_JournalPath.empty() && m_nJournal >= 0) {
        ::unlink(m_JournalPath.c_str());
        SyncDirectory(m_Directory);
    }
    Close();
}

// Returns every member to the idle state without touching the file's contents or the journal's
// name; the journal descriptor closes after the file, releasing its lock.
void InPlaceEdit::Close()
{
    if (m_nFile >= 0)
        ::close(m_nFile);
    if (m_nJournal >= 0)
        ::close(m_nJournal);  // drops the lock, after the journal has gone
    m_nFile = m_nJournal = -1;
    // The share ticket is released here and nowhere else.
    platform::ReleaseShare(m_nShareTicket);
    m_nShareTicket = 0;
    m_JournalPath.clear();
    m_Held.clear();
    // UINT64_MAX means no cut below the original length.
    m_nCutFloor = UINT64_MAX;
    m_bFileTouched = false;
    m_bHeaderWritten = false;
}

// ---------------------------------------------------------------------------------------------------
// FileReplacement

void FileReplacement::ForceCopyPath(CopyPath path)
{
    // Applies to every later Begin in the process.
    g_eCopyPath.store(path);
}

void FileReplacement::DisableUnnamedFiles(bool bDisable)
{
    g_bNoUnnamedFiles.store(bDisable);
}

FileReplacement::~FileReplacement()
{
    Abort();
}

namespace {

// Reads the Umask line of /proc/self/status; falls back to 022 when the file or line is missing.
mode_t CurrentUmask()
{
    // /proc gives it without the process-wide set-and-restore.
    if (FILE* pStatus = std::fopen("/proc/self/status", "re")) {
        char szLine[256];
        unsigned nMask = 0;
        bool bFound = false;
        while (!bFound && std::fgets(szLine, sizeof szLine, pStatus))
            bFound = std::sscanf(szLine, "Umask: %o", &nMask) == 1;
        std::fclose(pStatus);
        if (bFound)
            return static_cast<mode_t>(nMask);
    }
    return 022;
}

}  // namespace

// An unnamed O_TMPFILE file is tried first and named only at Commit by GiveName. When the
// filesystem lacks it (EOPNOTSUPP, EISDIR, EINVAL), a hidden named temporary is created with
// O_EXCL, retrying new random names on EEXIST up to 100 times.
QRXError FileReplacement::CreateNewFile()
{
    if (!StepAllowed("new file"))
        return FailErrno("Unable to write in the directory", m_Directory);
    if (!g_bNoUnnamedFiles.load()) {
        // 0600 until Begin sets the final mode with fchmod.
        m_nFile = ::open(m_Directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (m_nFile >= 0)
            return QRX_ERROR_NONE;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return FailErrno("Unable to write in the directory", m_Directory);
    }
    std::string name;
    SplitPath(m_Target, m_Directory, name);
    for (int nTry = 0; nTry < 100; ++nTry) {
        // A target "/d/f" gives a name like "/d/.f.<eight hex digits>.tmp".
        m_TempName = m_Directory + "/." + name + "." + RandomTag() + ".tmp";
        m_nFile = ::open(m_TempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_nFile >= 0)
            return QRX_ERROR_NONE;
        if (errno != EEXIST)
            break;
    }
    m_TempName.clear();
    return FailErrno("Unable to write in the directory", m_Directory);
}

// Tries a reflink clone, then copy_file_range, then a plain 1 MiB read and write loop. Best falls
// through each in turn; a forced Clone or CopyFileRange returns false rather than falling back.
bool FileReplacement::CopyFromTarget(int nSource, uint64_t nLength)
{
    const CopyPath ePath = g_eCopyPath.load();
    if ((ePath == CopyPath::Best || ePath == CopyPath::Clone) && ::ioctl(m_nFile, FICLONE, nSource) == 0)
        return true;
    if (ePath == CopyPath::Clone)
        return false;
    uint64_t nDone = 0;
    if (ePath == CopyPath::Best || ePath == CopyPath::CopyFileRange) {
        // Explicit offsets leave both descriptors' file positions alone.
        loff_t nIn = 0, nOut = 0;
        while (nDone < nLength) {
            const ssize_t n = ::copy_file_range(nSource, &nIn, m_nFile, &nOut,
                                                static_cast<size_t>(std::min<uint64_t>(nLength - nDone, 1u << 30)), 0);
            // On zero or an error the loop stops with nDone kept; under Best the plain loop
            // resumes at nDone, where copy_file_range stopped.
            if (n <= 0)
                break;
            nDone += static_cast<uint64_t>(n);
        }
        if (nDone == nLength)
            return true;
        if (ePath == CopyPath::CopyFileRange)
            return false;
    }
    std::vector<uint8_t> buffer(1 << 20);
    for (; nDone < nLength;) {
        const uint64_t nChunk = std::min<uint64_t>(buffer.size(), nLength - nDone);
        if (!StepAllowed("file write") || !ReadAll(nSource, buffer.data(), nChunk, nDone) ||
            !WriteAll(m_nFile, buffer.data(), nChunk, nDone))
            return false;
        nDone += nChunk;
    }
    return true;
}

// Copy mode needs an existing regular target and seeds the new file with its contents; otherwise
// the new file starts empty. The new file takes the target's mode and, where allowed, its owner.
QRXError FileReplacement::Begin(const std::string& path, Mode eMode)
{
    Abort();
    m_Target = ResolvePath(path);
    std::string name;
    SplitPath(m_Target, m_Directory, name);
    struct stat info { };
    const bool bExists = ::stat(m_Target.c_str(), &info) == 0;
    if (bExists && !S_ISREG(info.st_mode))
        return Fail(QRX_ERROR_INVALID_PARAMETER, "Not a regular file: " + m_Target);
    int nSource = -1;
    if (eMode == Mode::Copy) {
        // Copy mode with no existing target fails as an open failure.
        nSource = bExists ? ::open(m_Target.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        // fstat on the open descriptor refreshes info, so the size and mode used below belong to
        // the file actually copied.
        if (nSource < 0 || ::fstat(nSource, &info) != 0) {
            if (nSource >= 0)
                ::close(nSource);
            return Fail(QRX_ERROR_FILE_OPEN_FAILED, "Unable to open " + m_Target);
        }
    }
    if (const QRXError eError = CreateNewFile(); eError != QRX_ERROR_NONE) {
        if (nSource >= 0)
            ::close(nSource);
        return eError;
    }
    if (nSource >= 0) {
        const bool bCopied = CopyFromTarget(nSource, static_cast<uint64_t>(info.st_size));
        ::close(nSource);
        if (!bCopied) {
            const QRXError eError = FailErrno("Unable to copy", m_Target);
            Abort();
            return eError;
        }
    }
    // & 07777 keeps the setuid, setgid and sticky bits; a new target with umask 022 gets 0644.
    const mode_t nMode = bExists ? (info.st_mode & 07777) : (0666 & ~CurrentUmask());
    if (::fchmod(m_nFile, nMode) != 0) {
        const QRXError eError = FailErrno("Unable to set the mode of the copy of", m_Target);
        Abort();
        return eError;
    }
    if (bExists && ::fchown(m_nFile, info.st_uid, info.st_gid) != 0) {
        // Not permitted for an ordinary user giving away a file: the copy keeps the caller's owner.
    }
    ::lseek(m_nFile, 0, SEEK_SET);
    return QRX_ERROR_NONE;
}

// An unnamed file gets a hidden name by linking its /proc/self/fd entry with AT_SYMLINK_FOLLOW,
// retrying random names on EEXIST up to 100 times; a named temporary already has one.
bool FileReplacement::GiveName()
{
    if (!m_TempName.empty())
        return true;
    std::string name;
    SplitPath(m_Target, m_Directory, name);
    const std::string fdPath = "/proc/self/fd/" + std::to_string(m_nFile);
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string candidate = m_Directory + "/." + name + "." + RandomTag() + ".tmp";
        if (::linkat(AT_FDCWD, fdPath.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_TempName = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The new contents are synced before the rename, so the target name never leads to unsynced data;
// rename then swaps the name in one step.
QRXError FileReplacement::Commit()
{
    if (m_nFile < 0)
        return Fail(QRX_ERROR_INVALID_PARAMETER, "No replacement has begun");
    if (!StepAllowed("new file fsync") || ::fsync(m_nFile) != 0) {
        const QRXError eError = FailErrno("Unable to write", m_Target);
        Abort();
        return eError;
    }
    if (!StepAllowed("link") || !GiveName()) {
        const QRXError eError = FailErrno("Unable to write in the directory", m_Directory);
        Abort();
        return eError;
    }
    // On failure Abort removes the linked temporary, and the target stays as it was.
    if (!StepAllowed("rename") || ::rename(m_TempName.c_str(), m_Target.c_str()) != 0) {
        const QRXError eError = FailErrno("Unable to replace", m_Target);
        Abort();
        return eError;
    }
    // Cleared at once: the name now belongs to the target, and Abort must not unlink it.
    m_TempName.clear();
    if (!StepAllowed("directory fsync") || !SyncDirectory(m_Directory))
        QRXLogNarrow(QRXLogCategoryUtil, 30000, "Unable to sync the directory %s", m_Directory.c_str());
    ::close(m_nFile);
    m_nFile = -1;
    return QRX_ERROR_NONE;
}

// Unlinks a named temporary and closes; an unnamed file has no name, so closing it is enough.
void FileReplacement::Abort()
{
    if (!m_TempName.empty())
        ::unlink(m_TempName.c_str());
    m_TempName.clear();
    if (m_nFile >= 0)
        ::close(m_nFile);
    m_nFile = -1;
}

}  // namespace QRX::detail
