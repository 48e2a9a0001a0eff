#pragma once

// Edits of existing files that never lose the original: a kill, a full disk or a failed write at any
// moment leaves either the old file or the new one, whole.
//
// InPlaceEdit changes a small part of a large file in place. Bytes it overwrites below the file's
// original length are held in memory until the commit, which first writes their old contents to a
// rollback journal `.<name>.qrxjournal` beside the file, syncs it, and only then touches the file.
// The journal carries an open-file-description lock for as long as its editor lives, so an
// interrupted edit (lock free) is told from a live one in another process (lock held).
//
// FileReplacement writes a whole new file in the target's directory and puts it in place by one
// atomic rename.
//
// Limits: an in-place edit needs write access to the file's directory, for the journal. A whole
// rewrite needs room for one more copy on the same file system; hard links to the old file keep the
// old content, and extended attributes are not carried over.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/error_codes.h"

namespace QRX::detail {

// Test-only: called at every step boundary of both classes (journal writes, syncs, file writes, the
// cut, the unlink, the link and the rename) with the step's name, before the step. Returning false
// makes the step fail as if the disk were full. Null (the default) lets every step run.
using RewriteStepHook = bool (*)(const char* pStep);
void SetRewriteStepHook(RewriteStepHook pHook);

// Every open of a local file that can carry an edit journal calls this first. A journal left by an
// interrupted edit is rolled back (complete) or removed (torn, written before the file was touched);
// one whose lock is held by a live edit is waited for up to 5 s. Returns 0 when the file may be read:
// 48 with a thread text when the edit stays live or a needed rollback cannot write the file.
QRXError RecoverInterruptedEdit(const std::string& path);

// The journal's name for a (resolved) file path.
std::string EditJournalPath(const std::string& path);

class InPlaceEdit {
public:
    InPlaceEdit() = default;
    // Without a commit, the file is restored and the journal removed.
    ~InPlaceEdit();
    InPlaceEdit(const InPlaceEdit&) = delete;
    InPlaceEdit& operator=(const InPlaceEdit&) = delete;

    // 47 for anything but a regular file (a symbolic link is followed), 2 when it cannot be opened for
    // writing or a handle of this process holds it without sharing writes, 48 with a text naming the directory when the journal cannot be made there; any error of
    // a recovery that comes first.
    QRXError Begin(const std::string& path);

    // The edited content as the commit will leave it.
    uint64_t Size() const { return m_nLength; }
    bool Read(uint64_t nOffset, void* pBuffer, uint64_t nCount) const;
    // Below the original length the bytes are held until the commit; at or past it they go to the file
    // at once (a rollback cuts them off). False (48 in the thread error) when a write fails.
    bool Write(uint64_t nOffset, const void* pBuffer, uint64_t nCount);
    // Sets the length; a cut below the original length is held, with the bytes it removes.
    bool Cut(uint64_t nLength);

    // Journal, sync, file writes, sync, journal removed. Any failure restores the file and gives 48.
    QRXError Commit();
    // Restores the file from the journal (if the commit had begun) and removes the journal.
    void Abort();

    const std::string& ResolvedPath() const { return m_Path; }
    bool IsOpen() const { return m_nFile >= 0; }

private:
    struct SHeld;
    void MergeHeld(uint64_t nOffset, const uint8_t* pBytes, uint64_t nCount);
    void ZeroFillAfterCut();
    bool WriteJournalHeader(uint32_t nRecords);
    bool EnsureJournalHeader();
    bool WriteJournal();
    bool ApplyHeld();
    void Close();

    std::string m_Path;
    std::string m_JournalPath;
    std::string m_Directory;
    int m_nFile = -1;
    int m_nJournal = -1;
    uint64_t m_nShareTicket = 0;  // this edit's entry in the in-process share table
    uint64_t m_nDevice = 0;
    uint64_t m_nInode = 0;
    uint64_t m_nOriginalLength = 0;
    uint64_t m_nLength = 0;
    // The lowest length a cut below the original length reached: bytes from there up to the original
    // length read as zeros unless written again.
    uint64_t m_nCutFloor = UINT64_MAX;
    std::map<uint64_t, std::vector<uint8_t>> m_Held;  // disjoint ranges below the original length
    bool m_bFileTouched = false;
    bool m_bHeaderWritten = false;
};

class FileReplacement {
public:
    enum class Mode { Copy, Empty };
    // Test switch: which way the copy mode fills the new file.
    enum class CopyPath { Best, ReadWrite, CopyFileRange, Clone };
    static void ForceCopyPath(CopyPath path);
    // Test switch: pretend the file system has no unnamed files.
    static void DisableUnnamedFiles(bool bDisable);

    FileReplacement() = default;
    // Without a commit, the new file is removed and the target left as it was.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Copy fills the new file from the target (2 when it cannot be opened); Empty leaves it empty and
    // the target may be missing. 48 with a text naming the directory when no file can be made there.
    QRXError Begin(const std::string& path, Mode eMode);
    // The new file, read-write, positioned at 0 after Begin. It may have no name until the commit.
    int Descriptor() const { return m_nFile; }
    // Sync, link (an unnamed file), rename over the target, sync the directory. 48 on failure, with
    // the target untouched.
    QRXError Commit();
    void Abort();

    const std::string& TargetPath() const { return m_Target; }

private:
    QRXError CreateNewFile();
    bool CopyFromTarget(int nSource, uint64_t nLength);
    bool GiveName();

    std::string m_Target;
    std::string m_Directory;
    std::string m_TempName;  // empty while the file is unnamed
    int m_nFile = -1;
};

}  // namespace QRX::detail
