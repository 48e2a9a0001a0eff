/*
 * Chooses the temporary directory and makes names in it that nothing yet uses. A directory set
 * through QRXSetTempDir or QRXSetTempDirW is kept as a copy under a mutex and wins over TMPDIR,
 * which wins over P_tmpdir. Each name request seeds its own generator, unless SetTempNameSeed has
 * forced a seed, and tries up to 65535 candidates. File names take the first candidate that lstat
 * does not find; temporary directories take the first candidate that mkdir creates. Each public
 * entry point runs its body through Guarded with a fallback value: null or an error code.
 */
#include "runtime/temp_names.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/exception_guard.h"
#include "runtime/format_engine.h"
#include "runtime/memory.h"
#include "runtime/path_rules.h"

namespace {

using QRX::detail::Guarded;

// Enough candidates that only a directory holding nearly every name, or one that cannot be
// searched, exhausts them.
constexpr int kCandidateCount = 65535;

// Guards g_pwszConfigured. Readers copy the string while holding it, so QRXSetTempDirW cannot free
// it in the middle of a copy.
std::mutex g_configuredMutex;
char16_t* g_pwszConfigured = nullptr;  // toolkit copy, null when not configured

// Both slash kinds count, so a template written with backslashes still yields its last component.
bool IsSeparator(char16_t unit)
{
    return unit == u'/' || unit == u'\\';
}

// A forced seed makes every later name sequence start the same way, so the same candidates come up
// in the same order.
std::atomic<bool> g_bSeedForced{false};
std::atomic<uint32_t> g_nForcedSeed{0};

// A private generator for the random parts of names: reseeding the C library's shared one on every
// call would disturb a host's own use of it. Each call gets its own sequence.
std::mt19937 MakeNameGenerator()
{
    if (g_bSeedForced.load(std::memory_order_relaxed))
        return std::mt19937(g_nForcedSeed.load(std::memory_order_relaxed));
    static std::atomic<uint32_t> s_nCalls{0};
    const auto nTicks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Mixes both halves of the steady clock's tick count, a per-process call counter and the
    // process id. Two calls in the same tick thus still differ by the counter, and two processes
    // by their pid.
    std::seed_seq seed{static_cast<uint32_t>(nTicks), static_cast<uint32_t>(nTicks >> 32),
                       s_nCalls.fetch_add(1, std::memory_order_relaxed), static_cast<uint32_t>(getpid())};
    return std::mt19937(seed);
}

// True when nothing (not even a dangling link) has this name.
bool IsFreeName(const std::u16string& name)
{
    struct stat status {};
    // lstat rather than stat, so a link whose target is missing still counts as taken. Any lstat
    // failure counts as free.
    return lstat(QRX::detail::ToPosixPath(name).c_str(), &status) != 0;
}

std::u16string SystemTempDirectory()
{
    const char* pszDirectory = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to P_tmpdir from <cstdio>.
    if (pszDirectory == nullptr || *pszDirectory == '\0')
        pszDirectory = P_tmpdir;
    std::u16string directory = QRXUtf8ToWide(std::string(pszDirectory));
    // A trailing slash is dropped, except on "/" itself, because candidates add their own
    // separator: "/tmp/" becomes "/tmp".
    if (directory.size() > 1 && directory.back() == u'/')
        directory.pop_back();
    return directory;
}

std::u16string TempDirectory()
{
    {
        std::lock_guard<std::mutex> lock(g_configuredMutex);
        // The returned string is built from the stored copy while the lock is held.
        if (g_pwszConfigured != nullptr)
            return g_pwszConfigured;
    }
    return SystemTempDirectory();
}

// "<directory>/<prefix><random><random><pid><address><extension>". The address is that of a
// per-thread marker, which tells apart threads that draw the same numbers. The marker has no
// destructor, so a name made while the thread's other thread-locals are being destroyed is safe.
std::u16string FormatCandidate(const std::u16string& directory, const std::u16string& prefix, std::mt19937& random,
                               const char* pszExtension)
{
    thread_local char t_cThreadMarker = 0;
    // Each part is masked to 31 bits and printed in hexadecimal, the second draw first.
    const uint32_t nFirst = random() & 0x7FFFFFFF;
    const uint32_t nSecond = random() & 0x7FFFFFFF;
    // Starts with room for the text parts plus 64 units for the numbers and the address.
    std::u16string name(directory.size() + prefix.size() + std::strlen(pszExtension) + 64, u'\0');
    for (;;) {
        const QRX::detail::FormatResult result =
            QRX::detail::Format(name.data(), name.size(), u"%ls/%ls%lX%lX%d%p%hs", directory.c_str(),
                                prefix.c_str(), nSecond, nFirst, static_cast<int>(getpid()),
                                static_cast<const void*>(&t_cThreadMarker), pszExtension);
        if (!result.truncated) {
            name.resize(result.length);
            return name;
        }
        // When Format reports truncation, the buffer grows to the full length plus a terminator,
        // so the next pass fits.
        name.assign(result.fullLength + 1, u'\0');
    }
}

char16_t* WideCopy(const std::u16string& text)
{
    return QRXWcsDup(text.c_str());
}

std::u16string LastComponent(const std::u16string& path)
{
    size_t start = path.size();
    // Walks back to the last separator of either kind: "a\b\pre" gives "pre", and a path that ends
    // in a separator gives an empty prefix.
    while (start > 0 && !IsSeparator(path[start - 1]))
        --start;
    return path.substr(start);
}

}  // namespace

namespace QRX::detail {

void SetTempNameSeed(const uint32_t* pnSeed)
{
    // Null turns the forced seed off. Otherwise the value is stored before the flag is raised.
    if (pnSeed != nullptr)
        g_nForcedSeed.store(*pnSeed, std::memory_order_relaxed);
    g_bSeedForced.store(pnSeed != nullptr, std::memory_order_relaxed);
}

}  // namespace QRX::detail

// ---- Temporary directory --------------------------------------------------------------------------

const char16_t* QRXSetTempDirW(const char16_t* pwszDirectory)
{
    char16_t* pwszCopy = nullptr;
    // Null or empty clears the setting, so TempDirectory falls back to TMPDIR. The copy is made
    // before the lock is taken.
    if (pwszDirectory != nullptr && *pwszDirectory != u'\0')
        pwszCopy = QRXWcsDup(pwszDirectory);
    std::lock_guard<std::mutex> lock(g_configuredMutex);
    // The old copy is freed under the lock, so no reader can still be copying it.
    QRXMemFree(g_pwszConfigured);
    g_pwszConfigured = pwszCopy;
    // Returns the stored copy itself, which stays owned here until the next call frees it.
    return pwszCopy;
}

void QRXSetTempDir(const char* pszDirectory)
{
    // Null clears the setting without going through the conversion.
    if (pszDirectory == nullptr) {
        QRXSetTempDirW(nullptr);
        return;
    }
    Guarded(0, [&] {
        QRXSetTempDirW(QRXUtf8ToWide(std::string(pszDirectory)).c_str());
        return 0;
    });
}

char16_t* QRXGetTempDirW()
{
    return Guarded<char16_t*>(nullptr, [] { return WideCopy(TempDirectory()); });
}

char* QRXGetTempDir()
{
    // Converted from the same wide path, so it names the same directory as QRXGetTempDirW.
    return Guarded<char*>(nullptr, [] { return QRXStrDup(QRXWideToUtf8(TempDirectory()).c_str()); });
}

// ---- Temporary names ------------------------------------------------------------------------------

char16_t* QRXGetTempFileNameW(const char16_t* pwszDirectory, const char16_t* pwszPrefix, const char* pszExtension)
{
    return Guarded<char16_t*>(nullptr, [&]() -> char16_t* {
        // A null or empty directory means the temporary directory. A null prefix means "QRX" and a
        // null extension ".tmp", while an empty prefix or extension stays empty.
        const std::u16string directory =
            pwszDirectory != nullptr && *pwszDirectory != u'\0' ? std::u16string(pwszDirectory) : TempDirectory();
        const std::u16string prefix = pwszPrefix != nullptr ? pwszPrefix : u"QRX";
        const char* pszSuffix = pszExtension != nullptr ? pszExtension : ".tmp";
        std::mt19937 random = MakeNameGenerator();
        // The first candidate that IsFreeName reports unused is returned as a copy. After 65535
        // taken candidates the answer is null.
        for (int i = 0; i < kCandidateCount; ++i) {
            const std::u16string name = FormatCandidate(directory, prefix, random, pszSuffix);
            if (IsFreeName(name))
                return WideCopy(name);
        }
        return nullptr;
    });
}

char* QRXGetTempFileName(const char* pszDirectory, const char* pszPrefix, const char* pszExtension)
{
    return Guarded<char*>(nullptr, [&]() -> char* {
        std::string base;
        if (pszDirectory != nullptr && *pszDirectory != '\0')
            base = pszDirectory;
        else
            base = QRXWideToUtf8(TempDirectory());
        // A separator is added unless one ends the directory already, so "/tmp" and "/tmp/" both
        // lead to "/tmp/QRX...".
        if (base.empty() || (base.back() != '/' && base.back() != '\\'))
            base += '/';
        base += pszPrefix != nullptr ? pszPrefix : "QRX";
        // Unlike the wide form, a null extension here means none, not ".tmp".
        const std::string extension = pszExtension != nullptr ? pszExtension : "";

        // Six letters or digits in place of the "XXXXXX" of the classic template.
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::mt19937 random = MakeNameGenerator();
        for (int i = 0; i < kCandidateCount; ++i) {
            std::string name = base;
            // Six draws, each taken modulo the 36 characters: with prefix "QRX" and extension
            // ".log", a name looks like "/tmp/QRXk3f9a0.log".
            for (int c = 0; c < 6; ++c)
                name += kAlphabet[random() % (sizeof kAlphabet - 1)];
            name += extension;
            if (!IsFreeName(QRXUtf8ToWide(name)))
                continue;
            // QRXMemAlloc takes a 32-bit size, so a name that would not fit with its terminator
            // gives null.
            if (name.size() >= UINT32_MAX)
                return nullptr;
            auto* pszCopy = static_cast<char*>(QRXMemAlloc(static_cast<uint32_t>(name.size() + 1), true));
            if (pszCopy != nullptr)
                std::memcpy(pszCopy, name.data(), name.size());
            return pszCopy;
        }
        return nullptr;
    });
}

QRXError QRXMakeTempDirW(char16_t* pwszBuffer, uint32_t nBufferSize, const char16_t* pwszBaseDirectory,
                         const QRX::CWideText& templatePath)
{
    // The path and its terminator must fit in nBufferSize - 1 characters.
    if (pwszBuffer == nullptr || nBufferSize < 2)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guarded(QRX_ERROR_UNKNOWN, [&] {
        const std::u16string directory = pwszBaseDirectory != nullptr && *pwszBaseDirectory != u'\0'
                                             ? std::u16string(pwszBaseDirectory)
                                             : TempDirectory();
        // Only the template's last component is used, as the prefix, so "/x/tpl" gives "tpl". The
        // directory comes from pwszBaseDirectory or the temporary directory instead.
        const std::u16string prefix = LastComponent(QRX::detail::ToU16String(templatePath));
        // For example, a buffer of 32 units takes names of at most 30 units.
        const size_t nCapacity = nBufferSize - 1;
        std::mt19937 random = MakeNameGenerator();
        for (int i = 0; i < kCandidateCount; ++i) {
            const std::u16string name = FormatCandidate(directory, prefix, random, "");
            // A candidate too long for the buffer ends the search at once, without trying another.
            if (name.size() + 1 > nCapacity)
                return QRX_ERROR_INVALID_PARAMETER;
            // Never an existing directory: another user may have made the name, or a link by it.
            if (mkdir(QRX::detail::ToPosixPath(name).c_str(), 0700) == 0) {
                std::memcpy(pwszBuffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
                return QRX_ERROR_NONE;
            }
            // A missing or non-directory parent ends the search. Only EEXIST moves on to the next
            // candidate, and any other error ends with unknown.
            if (errno == ENOENT || errno == ENOTDIR)
                return QRX_ERROR_PATH_NOT_FOUND;
            if (errno != EEXIST)
                return QRX_ERROR_UNKNOWN;
        }
        // Reached only when all 65535 candidates already existed.
        return QRX_ERROR_UNKNOWN;
    });
}
