/*
 * Maps each registry operation onto the directories and files of one hive's store. A path is
 * split, checked against the toolkit's key and stripped of it, and each remaining name is turned
 * into a directory name under the store root. Open, Create and DeleteKey build a root key for the
 * store and go through Resolve or DeleteSubKey. Each operation takes the store's flock for its own
 * length: shared for reads, exclusive for changes. Resolve takes that lock itself, so no caller
 * may hold one around it. Every public method catches exceptions and returns null, false or
 * kFailed instead.
 */
#include "platform/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/config_root.h"
#include "platform/registry_text.h"

namespace QRX::platform {

namespace {

using detail::CRegistryValues;

// Every accepted path must start with these three names, compared case-insensitively; they are
// stripped, so the store's directory itself stands for this key.
constexpr std::u16string_view kToolkitKey[] = {u"Software", u"KESTO", u"Tessary"};
constexpr char kValuesFile[] = ".values";
// mkostemp appends six characters to this prefix, so IsValuesFileName can still recognise
// temporaries that a writer left behind.
constexpr char kTemporaryPrefix[] = ".values.";
// There is one lock file, in the store root, so every operation on a hive is serialised against
// every other.
constexpr char kLockFile[] = ".lock";
// A values file larger than this is not one the store wrote; it is never read into memory, and a
// change to that key fails rather than drop what the file holds.
constexpr off_t kMaxValuesFileBytes = off_t{16} << 20;

using Names = std::vector<std::u16string>;

// Splits at '\' and drops empty fields; an empty path gives no names. Example: "a\\\\b\\" gives
// "a" at 0, skips the empty field at 2, gives "b" at 3, and ends once start passes the size.
Names SplitKeyPath(std::u16string_view path)
{
    Names names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos)
            end = path.size();
        if (end > start)
            names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The names below the toolkit's key, or nothing when the path names a key of another program.
std::optional<Names> NamesBelowToolkitKey(std::u16string_view path)
{
    // Example: "software\\Kesto\\TESSARY\\Sub" leaves {"Sub"}. The toolkit's key alone leaves an
    // empty list, which means the store root.
    Names names = SplitKeyPath(path);
    const size_t depth = std::size(kToolkitKey);
    if (names.size() < depth)
        return std::nullopt;
    for (size_t i = 0; i < depth; ++i) {
        if (!detail::RegistryNamesEqual(names[i], kToolkitKey[i]))
            return std::nullopt;
    }
    names.erase(names.begin(), names.begin() + static_cast<ptrdiff_t>(depth));
    return names;
}

// The user store gets private modes; the root directory may come back empty, which Open and
// DeleteKey treat as failure.
CRegistryKey::Store StoreOf(RegistryHive hive)
{
    if (hive == RegistryHive::kCurrentUser)
        return {UserConfigRoot(), 0700, 0600};
    return {MachineConfigRoot(), 0755, 0644};
}

bool IsDirectory(const std::string& path)
{
    // stat follows symbolic links, so a link to a directory counts as one.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir -p; directories that exist already keep their modes.
bool MakeDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    // The search starts at 1 so that a leading '/' never produces an empty prefix. Example: "/a/b"
    // tries "/a", then the whole path, then stops. EEXIST is tolerated for each prefix, and the
    // final check catches a full path that exists as a file.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    return IsDirectory(path);
}

// The flock on the store's lock file for the length of one operation. Locks are never nested: a second
// lock in the same process would wait for the first.
class CStoreLock {
public:
    // Creates the lock file when it can. Otherwise it falls back to read-only, which still allows
    // flock, for a store this process may not write. O_NOFOLLOW refuses a lock file that is a
    // symbolic link.
    CStoreLock(const CRegistryKey::Store& store, bool bExclusive)
    {
        const std::string path = store.sDirectory + "/" + kLockFile;
        m_nFile = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, store.nFileMode);
        if (m_nFile < 0)
            m_nFile = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (m_nFile < 0)
            return;
        // A signal may interrupt the blocking wait, so EINTR retries. Any other error leaves the
        // lock not held.
        while (flock(m_nFile, bExclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                close(m_nFile);
                m_nFile = -1;
                return;
            }
        }
    }
    ~CStoreLock()
    {
        if (m_nFile >= 0)
            close(m_nFile);
    }
    CStoreLock(const CStoreLock&) = delete;
    CStoreLock& operator=(const CStoreLock&) = delete;

    bool Held() const { return m_nFile >= 0; }

private:
    int m_nFile = -1;
};

class CDirectory {
public:
    // opendir may fail and leave null; callers check IsOpen before calling Next.
    explicit CDirectory(const std::string& path) : m_pDirectory(opendir(path.c_str())) {}
    ~CDirectory()
    {
        if (m_pDirectory)
            closedir(m_pDirectory);
    }
    CDirectory(const CDirectory&) = delete;
    CDirectory& operator=(const CDirectory&) = delete;

    bool IsOpen() const { return m_pDirectory != nullptr; }
    // The next entry name other than "." and ".."; null at the end.
    const char* Next()
    {
        // The returned name points into the stream's buffer and is valid only until the next call,
        // so callers copy it first.
        while (dirent* entry = readdir(m_pDirectory)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                return entry->d_name;
        }
        return nullptr;
    }

private:
    DIR* m_pDirectory;
};

struct SubKey {
    std::u16string name;
    std::string sFileName;
};

std::vector<SubKey> ListSubKeys(const std::string& directory)
{
    std::vector<SubKey> subKeys;
    CDirectory entries(directory);
    if (!entries.IsOpen())
        return subKeys;
    while (const char* fileName = entries.Next()) {
        SubKey subKey;
        // Entries that UnescapeKeyName rejects, and anything that is not a directory (such as the
        // values file), are not subkeys.
        if (detail::UnescapeKeyName(fileName, subKey.name) && IsDirectory(directory + "/" + fileName)) {
            subKey.sFileName = fileName;
            subKeys.push_back(std::move(subKey));
        }
    }
    // Ties between spellings that compare equal are broken by the raw file name, so SubKeyName
    // indices stay the same from call to call while the directory is unchanged.
    std::sort(subKeys.begin(), subKeys.end(), [](const SubKey& a, const SubKey& b) {
        const int order = detail::CompareRegistryNames(a.name, b.name);
        return order != 0 ? order < 0 : a.sFileName < b.sFileName;
    });
    return subKeys;
}

// The directory entry of the subkey with that name; empty when there is none. Among spellings that
// differ only in case (made by hand) the first in order wins, so the choice does not depend on the
// order in which the directory lists them.
std::string FindSubKey(const std::string& directory, std::u16string_view name)
{
    // The exact escaped spelling is tried first, which saves listing the directory in the usual
    // case.
    const std::string escaped = detail::EscapeKeyName(name);
    if (IsDirectory(directory + "/" + escaped))
        return escaped;
    for (const SubKey& subKey : ListSubKeys(directory)) {
        if (detail::RegistryNamesEqual(subKey.name, name))
            return subKey.sFileName;
    }
    return {};
}

// kNotFound when the key's directory is gone; kFailed when the file exists but cannot be read whole.
RegistryResult ReadValuesFile(const std::string& directory, CRegistryValues& values)
{
    if (!IsDirectory(directory))
        return RegistryResult::kNotFound;
    const std::string path = directory + "/" + kValuesFile;
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return errno == ENOENT ? RegistryResult::kOk : RegistryResult::kFailed;
    struct stat info {};
    std::string text;
    // Anything that is not a regular file, or is over the cap, is refused before a byte is read.
    bool ok = fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxValuesFileBytes;
    if (ok) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t filled = 0;
        // A short read at end of file shrinks the text to what was read, which also ends the loop;
        // EINTR retries.
        while (ok && filled < text.size()) {
            const ssize_t got = read(file, text.data() + filled, text.size() - filled);
            if (got > 0)
                filled += static_cast<size_t>(got);
            else if (got == 0)
                text.resize(filled);  // shrank since fstat; the lock keeps our own writers out
            else if (errno != EINTR)
                ok = false;
        }
    }
    close(file);
    if (!ok)
        return RegistryResult::kFailed;
    values.Parse(text);
    return RegistryResult::kOk;
}

bool WriteAll(int file, const std::string& text)
{
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = write(file, text.data() + written, text.size() - written);
        if (put > 0)
            written += static_cast<size_t>(put);
        else if (put < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// The temporary sits in the same directory, so the rename replaces ".values" in one step. On any
// failure the temporary is removed and the old file stays as it was.
RegistryResult WriteValuesFile(const CRegistryKey::Store& store, const std::string& directory,
                               const CRegistryValues& values)
{
    // A file the store would refuse to read back is never written.
    const std::string text = values.Serialize();
    if (text.size() > static_cast<size_t>(kMaxValuesFileBytes))
        return RegistryResult::kFailed;
    std::string temporary = directory + "/" + kTemporaryPrefix + "XXXXXX";
    const int file = mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0)
        return RegistryResult::kFailed;
    // mkostemp creates the file 0600, so fchmod gives it the store's mode. The fsync comes before
    // the rename, so the new name never points at unwritten data.
    bool ok = fchmod(file, store.nFileMode) == 0 && WriteAll(file, text) && fsync(file) == 0;
    // close runs whatever ok holds, because it comes first in the expression. Its own error also
    // counts, since it can report a write that failed.
    ok = close(file) == 0 && ok;
    const std::string path = directory + "/" + kValuesFile;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return RegistryResult::kOk;
    unlink(temporary.c_str());
    return RegistryResult::kFailed;
}

bool IsValuesFileName(std::string_view fileName)
{
    // Matches ".values" and any temporary made from it.
    return fileName == kValuesFile || fileName.starts_with(kTemporaryPrefix);
}

// Removes a key's directory when it holds nothing but its values file (and temporary files that a
// writer which died left behind).
RegistryResult RemoveKeyDirectory(const std::string& directory)
{
    std::vector<std::string> files;
    {
        CDirectory entries(directory);
        if (!entries.IsOpen())
            return errno == ENOENT ? RegistryResult::kNotFound : RegistryResult::kFailed;
        while (const char* fileName = entries.Next()) {
            // Any other entry, including a subkey's directory, refuses the delete, so a key with
            // subkeys is never removed.
            if (!IsValuesFileName(fileName))
                return RegistryResult::kFailed;
            files.emplace_back(fileName);
        }
    }
    for (const std::string& fileName : files) {
        if (unlink((directory + "/" + fileName).c_str()) != 0 && errno != ENOENT)
            return RegistryResult::kFailed;
    }
    return rmdir(directory.c_str()) == 0 ? RegistryResult::kOk : RegistryResult::kFailed;
}

// Rebuilds a '\' path so that DeleteKey can go through DeleteSubKey, which splits it again.
std::u16string JoinKeyPath(const Names& names)
{
    std::u16string path;
    for (const std::u16string& name : names) {
        if (!path.empty())
            path += u'\\';
        path += name;
    }
    return path;
}

}  // namespace

CRegistryKey::CRegistryKey(Store store, std::vector<std::string> fileNames, bool bWritable)
    : m_Store(std::move(store)), m_FileNames(std::move(fileNames)), m_bWritable(bWritable)
{
}

CRegistryKey::~CRegistryKey() = default;

// The store root followed by each escaped name; with no names it is the toolkit's key itself.
std::string CRegistryKey::Directory() const
{
    std::string directory = m_Store.sDirectory;
    for (const std::string& fileName : m_FileNames) {
        directory += '/';
        directory += fileName;
    }
    return directory;
}

std::unique_ptr<CRegistryKey> CRegistryKey::Open(RegistryHive hive, std::u16string_view path, bool bWritable)
{
    try {
        const std::optional<Names> names = NamesBelowToolkitKey(path);
        if (!names)
            return nullptr;
        Store store = StoreOf(hive);
        // Open never creates the store root; a missing root means no key exists.
        if (store.sDirectory.empty() || !IsDirectory(store.sDirectory))
            return nullptr;
        const CRegistryKey root(std::move(store), {}, bWritable);
        return root.Resolve(*names, false, bWritable);
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<CRegistryKey> CRegistryKey::Create(RegistryHive hive, std::u16string_view path)
{
    try {
        const std::optional<Names> names = NamesBelowToolkitKey(path);
        if (!names)
            return nullptr;
        Store store = StoreOf(hive);
        // Create makes the store root with the hive's directory mode before it resolves the names.
        if (!MakeDirectories(store.sDirectory, store.nDirectoryMode))
            return nullptr;
        const CRegistryKey root(std::move(store), {}, true);
        return root.Resolve(*names, true, true);
    } catch (...) {
        return nullptr;
    }
}

bool CRegistryKey::DeleteKey(RegistryHive hive, std::u16string_view path)
{
    try {
        const std::optional<Names> names = NamesBelowToolkitKey(path);
        // An empty list would mean the toolkit's key itself, which is never deleted.
        if (!names || names->empty())
            return false;
        Store store = StoreOf(hive);
        if (store.sDirectory.empty())
            return false;
        CRegistryKey root(std::move(store), {}, true);
        // When the store root is missing the lock file cannot be opened, so this returns kFailed
        // and the result is false.
        return root.DeleteSubKey(JoinKeyPath(*names)) == RegistryResult::kOk;
    } catch (...) {
        return false;
    }
}

std::unique_ptr<CRegistryKey> CRegistryKey::OpenSubKey(std::u16string_view path, bool bWritable) const
{
    try {
        // An empty path resolves to no names and reopens this same directory, if it still exists.
        return Resolve(SplitKeyPath(path), false, bWritable);
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<CRegistryKey> CRegistryKey::CreateSubKey(std::u16string_view path) const
{
    try {
        // A key made this way is always writable.
        return m_bWritable ? Resolve(SplitKeyPath(path), true, true) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::unique_ptr<CRegistryKey> CRegistryKey::Resolve(const Names& names, bool bCreate, bool bWritable) const
{
    // The exclusive lock is taken only when creating, and creating requires it. A plain open goes
    // on without the lock when it cannot be taken.
    const CStoreLock lock(m_Store, bCreate);
    if (bCreate && !lock.Held())
        return nullptr;
    std::string directory = Directory();
    // This key's directory is gone when another handle has deleted it.
    if (!IsDirectory(directory))
        return nullptr;
    std::vector<std::string> fileNames = m_FileNames;
    for (const std::u16string& name : names) {
        std::string fileName = FindSubKey(directory, name);
        if (fileName.empty()) {
            if (!bCreate)
                return nullptr;
            fileName = detail::EscapeKeyName(name);
            const std::string created = directory + "/" + fileName;
            // EEXIST is accepted, and the check below rejects a file that holds the name.
            if (mkdir(created.c_str(), m_Store.nDirectoryMode) != 0 && errno != EEXIST)
                return nullptr;
            if (!IsDirectory(created))
                return nullptr;
        }
        directory += '/';
        directory += fileName;
        // Example: a root key resolving {"Sub","Leaf"} ends with the two escaped names appended to
        // its own.
        fileNames.push_back(std::move(fileName));
    }
    return std::unique_ptr<CRegistryKey>(new CRegistryKey(m_Store, std::move(fileNames), bWritable));
}

RegistryResult CRegistryKey::QueryValue(std::u16string_view name, RegistryValue& value, size_t nMaxBytes) const
{
    try {
        // Held is not checked, so a read goes ahead unlocked when the lock file cannot be opened.
        const CStoreLock lock(m_Store, false);
        CRegistryValues values;
        const RegistryResult read = ReadValuesFile(Directory(), values);
        if (read != RegistryResult::kOk)
            return read;
        const RegistryValue* found = values.Find(name);
        if (!found)
            return RegistryResult::kNotFound;
        // value is left untouched here.
        if (found->data.size() > nMaxBytes)
            return RegistryResult::kMoreData;
        value = *found;
        return RegistryResult::kOk;
    } catch (...) {
        return RegistryResult::kFailed;
    }
}

RegistryResult CRegistryKey::SetValue(std::u16string_view name, const RegistryValue& value)
{
    try {
        if (!m_bWritable)
            return RegistryResult::kAccessDenied;
        // The read, change and rewrite all happen under one exclusive lock, so concurrent changes
        // cannot drop each other's values.
        const CStoreLock lock(m_Store, true);
        if (!lock.Held())
            return RegistryResult::kFailed;
        const std::string directory = Directory();
        CRegistryValues values;
        const RegistryResult read = ReadValuesFile(directory, values);
        // A values file that is missing its directory, or cannot be read whole, stops the change
        // before anything is rewritten, so its content is kept.
        if (read != RegistryResult::kOk)
            return read;
        values.Set(name, value);
        return WriteValuesFile(m_Store, directory, values);
    } catch (...) {
        return RegistryResult::kFailed;
    }
}

RegistryResult CRegistryKey::DeleteValue(std::u16string_view name)
{
    try {
        if (!m_bWritable)
            return RegistryResult::kAccessDenied;
        const CStoreLock lock(m_Store, true);
        if (!lock.Held())
            return RegistryResult::kFailed;
        const std::string directory = Directory();
        CRegistryValues values;
        const RegistryResult read = ReadValuesFile(directory, values);
        if (read != RegistryResult::kOk)
            return read;
        // An absent name gives kNotFound without rewriting the file.
        if (!values.Remove(name))
            return RegistryResult::kNotFound;
        return WriteValuesFile(m_Store, directory, values);
    } catch (...) {
        return RegistryResult::kFailed;
    }
}

RegistryResult CRegistryKey::SubKeyName(uint32_t nIndex, std::u16string& name) const
{
    try {
        const CStoreLock lock(m_Store, false);
        const std::string directory = Directory();
        if (!IsDirectory(directory))
            return RegistryResult::kNotFound;
        // Every call lists and sorts the whole directory. Indices shift when subkeys are added or
        // removed between calls.
        std::vector<SubKey> subKeys = ListSubKeys(directory);
        if (nIndex >= subKeys.size())
            return RegistryResult::kNotFound;
        name = std::move(subKeys[nIndex].name);
        return RegistryResult::kOk;
    } catch (...) {
        return RegistryResult::kFailed;
    }
}

RegistryResult CRegistryKey::DeleteSubKey(std::u16string_view path)
{
    try {
        if (!m_bWritable)
            return RegistryResult::kAccessDenied;
        const Names names = SplitKeyPath(path);
        // The split happens before locking. An empty path is refused, so a key cannot delete
        // itself this way.
        if (names.empty())
            return RegistryResult::kFailed;
        const CStoreLock lock(m_Store, true);
        if (!lock.Held())
            return RegistryResult::kFailed;
        std::string directory = Directory();
        for (const std::u16string& name : names) {
            // Each step matches names case-insensitively, exactly as Resolve does.
            const std::string fileName = FindSubKey(directory, name);
            if (fileName.empty())
                return RegistryResult::kNotFound;
            directory += '/';
            directory += fileName;
        }
        return RemoveKeyDirectory(directory);
    } catch (...) {
        return RegistryResult::kFailed;
    }
}

}  // namespace QRX::platform
