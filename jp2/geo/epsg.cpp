/*
 * Maps EPSG codes to projection and datum name pairs and back. A lazily created CEPSG singleton
 * keeps user rows, read from a comma-separated file in the data directory or added from a
 * colon-separated list. Lookups search those rows newest first, then the built-in projected
 * tables, then the geographic table, and cache answers under the object's mutex. The data
 * directory is a process-wide string with its own lock. When it is unset or its file does not
 * load, it is searched for beside the module, in the module's parent and under the client base
 * directory preference.
 */
#include "jp2/geo/epsg.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <new>

#include "jp2/geo/epsg_tables.h"
#include "jp2/geo/geo_detail.h"
#include "platform/module_path.h"
#include "runtime/file_system.h"
#include "runtime/memory.h"
#include "runtime/path_rules.h"
#include "runtime/preferences.h"
#include "runtime/wide_text.h"

namespace QRX::GDT {

namespace {

// Reported as the source of the incompatible-coordinate-systems error from GetProjectionDatum.
constexpr const char* kLocation = "QRX::GDT::CEPSG::GetProjectionDatum";

// SetDataDirectory writes the directory under this lock, and CurrentDataDirectory hands out a
// copy, so file access never runs under it.
std::mutex g_DirectoryLock;
std::string g_DataDirectory;

// Double-checked creation: the acquire load in Instance pairs with the release store, so a caller
// that sees a non-null pointer also sees the built object.
std::mutex g_CreationLock;
std::atomic<CEPSG*> g_pInstance{nullptr};

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && detail::EqualsNoCaseAscii(text.substr(0, prefix.size()), prefix);
}

// The C library's atoi in the C locale: leading white space, an optional sign, then digits (none
// gives 0); saturates instead of overflowing.
int32_t LeadingNumber(std::string_view text)
{
    // Skips space and '\t' through '\r' (tab, LF, VT, FF, CR), as isspace does in the C locale.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        bNegative = text[i++] == '-';
    int64_t nValue = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        nValue = std::min<int64_t>(nValue * 10 + (text[i] - '0'), int64_t{INT32_MAX} + 1);
    nValue = bNegative ? -nValue : std::min<int64_t>(nValue, INT32_MAX);
    return static_cast<int32_t>(nValue);
}

// The number after the first ':' of an "EPSG:" text.
int32_t CodeAfterColon(std::string_view text)
{
    const size_t nColon = text.find(':');
    // "EPSG: 32633" gives 32633, because LeadingNumber skips the space; text without a colon gives
    // 0.
    return nColon == std::string_view::npos ? 0 : LeadingNumber(text.substr(nColon + 1));
}

// A whole signed 32-bit decimal number, else 0.
int32_t WholeNumber(std::string_view text)
{
    size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    // An empty text or a lone sign gives 0.
    if (i == text.size())
        return 0;
    for (size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9')
            return 0;
    }
    // "-2147483648" fits, but "2147483648" exceeds the limit and gives 0.
    const int64_t nLimit = text[0] == '-' ? int64_t{INT32_MAX} + 1 : INT32_MAX;
    int64_t nValue = 0;
    for (; i < text.size(); ++i) {
        nValue = nValue * 10 + (text[i] - '0');
        // Checking after each digit keeps nValue far inside int64_t, whatever the length of the
        // text.
        if (nValue > nLimit)
            return 0;
    }
    return static_cast<int32_t>(text[0] == '-' ? -nValue : nValue);
}

std::vector<std::string_view> SplitDroppingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    size_t nStart = 0;
    // Using <= lets the piece after the last separator through; empty pieces are dropped, so
    // "a::b:" yields "a" and "b"; the views point into text, which must outlive them.
    while (nStart <= text.size()) {
        size_t nEnd = text.find(separator, nStart);
        if (nEnd == std::string_view::npos)
            nEnd = text.size();
        if (nEnd > nStart)
            pieces.push_back(text.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return pieces;
}

std::string CurrentDataDirectory()
{
    std::lock_guard lock(g_DirectoryLock);
    return g_DataDirectory;
}

bool IsDirectory(const std::string& path)
{
    bool bDirectory = false;
    return QRXPathExists(path.c_str(), &bDirectory) && bDirectory;
}

std::string WithoutTrailingSeparators(std::string path)
{
    // Strips every trailing slash or backslash, so "/" becomes empty.
    while (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

// The "ClientBaseDir" preference: from the machine key when it opens (else from the user store's key),
// as a POSIX path; empty when none, and for the placeholder "test".
std::string ClientBaseDirectory()
{
    std::string value;
    // If the machine key does not open, the user store is not tried either.
    if (QRXPrefsMachineOpenKeyReadOnlyW(QRXPrefsRootKeyPath) != QRX_ERROR_NONE)
        return value;
    char* pszValue = nullptr;
    if (QRXPrefsMachineGetString("ClientBaseDir", &pszValue) != QRX_ERROR_NONE) {
        // Any value left by the failed read is freed and reset before the user store is tried.
        QRXMemFree(pszValue);
        pszValue = nullptr;
        if (QRXPrefsReadStringW(false, QRXPrefsRootKeyPath, u"ClientBaseDir", &pszValue) != QRX_ERROR_NONE) {
            QRXMemFree(pszValue);
            pszValue = nullptr;
        }
    }
    // The key is closed whether or not either read succeeded.
    QRXPrefsMachineCloseKey();
    if (pszValue != nullptr && std::string_view(pszValue) != "test")
        value = QRX::detail::ToPosixPath(CWideText(pszValue));
    QRXMemFree(pszValue);
    return value;
}

}  // namespace

void SetDataDirectory(const char* pszDirectory)
{
    // Rejects null, empty and one-character paths, so a lone "/" can never become the directory;
    // existence is not checked.
    if (pszDirectory == nullptr || pszDirectory[0] == '\0' || pszDirectory[1] == '\0')
        return;
    std::string directory = WithoutTrailingSeparators(pszDirectory);
    std::lock_guard lock(g_DirectoryLock);
    g_DataDirectory = std::move(directory);
}

char* GetDataDirectory()
{
    // The caller owns the copy; an unset directory yields an empty string.
    return QRXStrDup(CurrentDataDirectory().c_str());
}

// ---- CEPSGKey ----

CEPSGKey::CEPSGKey() : m_Projection("unknown"), m_Datum("unknown"), m_nEPSG(0), m_Comment("Add your comment here") {}

// Parses "code, projection, datum[, comment]", keeping up to four fields.
CEPSGKey::CEPSGKey(const std::string& line)
{
    auto isSeparator = [](char c) { return c == ',' || c == '\r' || c == '\n'; };
    const size_t nLength = line.size();
    size_t nPosition = 0;
    while (nPosition < nLength && isSeparator(line[nPosition]))
        ++nPosition;
    // An empty line, or one with at most one character after its leading separators, leaves the
    // key unparsed.
    if (nLength == 0 || nPosition >= nLength - 1)
        return;
    std::vector<std::string> fields;
    // Leading spaces are trimmed but trailing ones kept, and runs of separators collapse, so
    // "4326,,GEODETIC,WGS84\r\n" gives "4326", "GEODETIC" and "WGS84".
    while (fields.size() < 4) {
        while (nPosition < nLength && line[nPosition] == ' ')
            ++nPosition;
        size_t nEnd = nPosition;
        while (nEnd < nLength && !isSeparator(line[nEnd]))
            ++nEnd;
        fields.push_back(line.substr(nPosition, nEnd - nPosition));
        if (nEnd + 1 >= nLength)
            break;
        nPosition = nEnd + 1;
        while (nPosition < nLength && isSeparator(line[nPosition]))
            ++nPosition;
        if (nPosition >= nLength)
            break;
    }
    // With fewer than three fields, the key stays unparsed.
    if (fields.size() < 3)
        return;
    m_nEPSG = LeadingNumber(fields[0]);
    m_Projection = fields[1];
    m_Datum = fields[2];
    if (fields.size() > 3)
        m_Comment = fields[3];
}

CEPSGKey::~CEPSGKey() = default;

// ---- CLocation ----

CLocation::~CLocation() = default;

// An empty result leaves the current directory unchanged, because SetDataDirectory ignores it.
void CLocation::ApplyDataDirectory()
{
    const std::string found = FindDataDirectory();
    SetDataDirectory(found.c_str());
}

// IsValidDataDirectory loads the user file, so each probe that succeeds also appends that file's
// rows and marks them loaded.
std::string CLocation::FindDataDirectory()
{
    const std::string current = CurrentDataDirectory();
    if (!current.empty() && IsValidDataDirectory(current))
        return current;

    const std::string module = WithoutTrailingSeparators(platform::ModuleDirectory());
    if (!module.empty()) {
        // For module "/opt/app/bin", tries "/opt/app/bin/lib" and "/opt/app/bin/PROJ_DATA".
        for (const char* pszSub : {"/lib", "/PROJ_DATA"}) {
            if (IsValidDataDirectory(module + pszSub))
                return module + pszSub;
        }
        const size_t nSlash = module.find_last_of('/');
        const std::string parent = nSlash == std::string::npos ? std::string() : module.substr(0, nSlash);
        // The parent's "/opt/app/lib" or "/opt/app/PROJ_DATA" need only exist as directories;
        // nothing is loaded from them here.
        if (!parent.empty() && IsDirectory(parent)) {
            for (const char* pszSub : {"/lib", "/PROJ_DATA"}) {
                if (IsDirectory(parent + pszSub))
                    return parent + pszSub;
            }
        }
    }

    // The desktop product's version keys lie outside the toolkit's store and never open, so the
    // client base directory is the last place to look.
    const std::string base = WithoutTrailingSeparators(ClientBaseDirectory());
    if (!base.empty()) {
        for (const char* pszSub : {"/lib", "/PROJ_DATA"}) {
            if (IsValidDataDirectory(base + pszSub))
                return base + pszSub;
        }
    }
    // Empty means no directory was found.
    return std::string();
}

// ---- CEPSG ----

CEPSG::CEPSG() = default;
CEPSG::~CEPSG() = default;

CEPSG* CEPSG::Instance()
{
    CEPSG* pInstance = g_pInstance.load(std::memory_order_acquire);
    if (pInstance != nullptr)
        return pInstance;
    std::lock_guard lock(g_CreationLock);
    // Re-reading under the lock means two racing callers create only one object.
    pInstance = g_pInstance.load(std::memory_order_relaxed);
    if (pInstance == nullptr) {
        // On allocation failure, null is stored, so callers must handle null and the next call
        // tries again.
        pInstance = new (std::nothrow) CEPSG();
        g_pInstance.store(pInstance, std::memory_order_release);
    }
    return pInstance;
}

void CEPSG::Release()
{
    std::lock_guard lock(g_CreationLock);
    // After Release, the next Instance call builds a fresh object with no rows or caches.
    delete g_pInstance.exchange(nullptr, std::memory_order_acq_rel);
}

bool CEPSG::IsValidDataDirectory(const std::string& directory)
{
    return LoadUserFile(directory) == QRX_ERROR_NONE;
}

QRXError CEPSG::LoadUserFile(const std::string& directory)
{
    if (directory.empty())
        return QRX_ERROR_INVALID_PARAMETER;
    CMutexLock lock(m_Lock);
    const std::string path = directory + "/" + kUserFileName;
    // Binary mode keeps CR bytes, which CEPSGKey treats as separators.
    FILE* pFile = std::fopen(path.c_str(), "rb");
    if (pFile == nullptr)
        return QRX_ERROR_FILE_NOT_FOUND;
    std::string text;
    char buffer[4096];
    for (size_t nRead; (nRead = std::fread(buffer, 1, sizeof buffer, pFile)) > 0;)
        text.append(buffer, nRead);
    std::fclose(pFile);
    // Lines end at LF; a CR left at a line's end is one of the row's separators.
    size_t nStart = 0;
    while (nStart < text.size()) {
        size_t nEnd = text.find('\n', nStart);
        // Each line keeps its LF.
        nEnd = nEnd == std::string::npos ? text.size() : nEnd + 1;
        const std::string line = text.substr(nStart, nEnd - nStart);
        nStart = nEnd;
        // Lines starting with '*' are skipped; a bare "\r\n" passes here but CEPSGKey rejects it.
        if (line.empty() || line[0] == '\n' || line[0] == '*')
            continue;
        // Rows are appended, never replaced, so loading a file twice duplicates its rows.
        m_UserRows.emplace_back(line);
    }
    // A missing file leaves m_bLoaded unset; a file with no rows still sets it.
    m_bLoaded = true;
    return QRX_ERROR_NONE;
}

void CEPSG::LoadUserRowsIfNeeded()
{
    // The directory search runs only until some file has loaded.
    if (!m_bLoaded)
        ApplyDataDirectory();
    // Covers a directory chosen only because it exists, whose file was never read during the
    // search.
    if (m_UserRows.empty()) {
        const std::string directory = CurrentDataDirectory();
        if (!directory.empty())
            (void)LoadUserFile(directory);
    }
}

int32_t CEPSG::FindCode(const char* pszProjection, const char* pszDatum) const
{
    // Newest rows win: later file lines and rows from AddCustomMappings override earlier ones.
    for (auto it = m_UserRows.rbegin(); it != m_UserRows.rend(); ++it) {
        if (detail::EqualsNoCaseAscii(it->m_Projection, pszProjection) && detail::EqualsNoCaseAscii(it->m_Datum, pszDatum))
            return it->m_nEPSG;
    }
    // Tables are tried in order, and rows lacking either name are skipped.
    for (const std::span<const detail::SPCSRow> table : detail::EPSGProjectedTables()) {
        for (const detail::SPCSRow& row : table) {
            if (row.projection.bPresent && row.datum.bPresent && detail::EqualsNoCaseAscii(row.projection.Get(), pszProjection) &&
                detail::EqualsNoCaseAscii(row.datum.Get(), pszDatum))
                return row.nCode;
        }
    }
    // The geographic table is consulted only for the projection "GEODETIC".
    if (detail::EqualsNoCaseAscii(pszProjection, "GEODETIC")) {
        for (const detail::SGCSRow& row : detail::EPSGGeographicTable()) {
            if (row.datum.text[0] != '\0' && detail::EqualsNoCaseAscii(row.datum.Get(), pszDatum))
                return row.nCode;
        }
    }
    return 0;
}

int32_t CEPSG::GetEPSG(const char* pszProjection, const char* pszDatum)
{
    // Either null argument takes the other's value; if both are null, the result is 0.
    if (pszProjection == nullptr)
        pszProjection = pszDatum;
    if (pszDatum == nullptr)
        pszDatum = pszProjection;
    if (pszProjection == nullptr)
        return 0;
    try {
        CMutexLock lock(m_Lock);
        // ("epsg:32633", anything) returns 32633 without touching the caches or tables.
        if (StartsWithNoCase(pszProjection, "EPSG:"))
            return CodeAfterColon(pszProjection);
        // ("GEODETIC", "EPSG:4326") returns 4326.
        if (detail::EqualsNoCaseAscii(pszProjection, "GEODETIC") && StartsWithNoCase(pszDatum, "EPSG:"))
            return CodeAfterColon(pszDatum);
        // The cache is keyed on the exact strings, and misses (0) are cached too, so rows added
        // later do not change an answer already cached.
        const std::pair<std::string, std::string> key(pszProjection, pszDatum);
        if (const auto it = m_NameCache.find(key); it != m_NameCache.end())
            return it->second;
        LoadUserRowsIfNeeded();
        const int32_t nCode = FindCode(pszProjection, pszDatum);
        m_NameCache.emplace(key, nCode);
        return nCode;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

bool CEPSG::FindNames(int32_t nEPSG, std::string& projection, std::string& datum) const
{
    // The last user row with the code decides for all user rows; the first row with it decides for
    // each table.
    for (auto it = m_UserRows.rbegin(); it != m_UserRows.rend(); ++it) {
        if (it->m_nEPSG != nEPSG)
            continue;
        // A matching user row with an empty name ends the user search and falls through to the
        // tables.
        if (!it->m_Projection.empty() && !it->m_Datum.empty()) {
            projection = it->m_Projection;
            datum = it->m_Datum;
            return true;
        }
        break;
    }
    for (const std::span<const detail::SPCSRow> table : detail::EPSGProjectedTables()) {
        for (const detail::SPCSRow& row : table) {
            if (row.nCode != nEPSG)
                continue;
            if (row.projection.bPresent && row.datum.bPresent && row.projection.text[0] != '\0' &&
                row.datum.text[0] != '\0') {
                projection = row.projection.Get();
                datum = row.datum.Get();
                return true;
            }
            // Only the first row with the code counts in each table; the next table is still
            // searched.
            break;
        }
    }
    for (const detail::SGCSRow& row : detail::EPSGGeographicTable()) {
        if (row.nCode != nEPSG)
            continue;
        // The first geographic row with the code decides; an empty datum there ends the search.
        if (row.datum.text[0] == '\0')
            return false;
        projection = "GEODETIC";
        datum = row.datum.Get();
        return true;
    }
    return false;
}

CError CEPSG::GetProjectionDatum(uint32_t nEPSG, std::string& projection, std::string& datum, bool bEPSGFallback)
{
    // The code is reinterpreted as signed to compare with the int32_t codes in rows and caches.
    const int32_t nCode = static_cast<int32_t>(nEPSG);
    try {
        CMutexLock lock(m_Lock);
        // Only successful lookups are cached, so unknown codes are searched again on each call.
        if (const auto it = m_CodeCache.find(nCode); it != m_CodeCache.end()) {
            projection = it->second.first;
            datum = it->second.second;
            return CError();
        }
        LoadUserRowsIfNeeded();
        if (FindNames(nCode, projection, datum)) {
            m_CodeCache.emplace(nCode, std::make_pair(projection, datum));
            return CError();
        }
    } catch (const std::bad_alloc&) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    if (!bEPSGFallback)
        return CError(QRX_ERROR_INCOMPATIBLE_COORDINATE_SYSTEMS, kLocation, CWideText("Incompatible coordinate systems"));
    // Code 99999 becomes "EPSG:99999" for both names, which GetEPSG maps straight back to 99999;
    // this fallback is not cached.
    projection = datum = "EPSG:" + std::to_string(nCode);
    return CError();
}

// Either both outputs are set to new copies or neither is touched.
CError CEPSG::GetProjectionDatum(uint32_t nEPSG, char** ppszProjection, char** ppszDatum, bool bEPSGFallback)
{
    if (ppszProjection == nullptr || ppszDatum == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    std::string projection;
    std::string datum;
    CError error = GetProjectionDatum(nEPSG, projection, datum, bEPSGFallback);
    if (error.Failed())
        return error;
    char* pszProjection = QRXStrDup(projection.c_str());
    char* pszDatum = QRXStrDup(datum.c_str());
    if (pszProjection == nullptr || pszDatum == nullptr) {
        QRXMemFree(pszProjection);
        QRXMemFree(pszDatum);
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    *ppszProjection = pszProjection;
    *ppszDatum = pszDatum;
    return CError();
}

// Takes entries like "32633,UTM-33N,WGS84:bad"; here "bad" has too few fields and is skipped.
bool CEPSG::AddCustomMappings(const CWideText& list)
{
    try {
        std::string text;
        list.ToUtf8(text);
        const std::vector<std::string_view> entries = SplitDroppingEmpty(text, ':');
        // Returns false without taking the lock when there are no entries.
        if (entries.empty())
            return false;
        CMutexLock lock(m_Lock);
        for (const std::string_view entry : entries) {
            const std::vector<std::string_view> fields = SplitDroppingEmpty(entry, ',');
            if (fields.size() < 3)
                continue;
            CEPSGKey row;
            // Uses WholeNumber, so a code such as "4326x" becomes 0.
            row.m_nEPSG = WholeNumber(fields[0]);
            row.m_Projection = fields[1];
            row.m_Datum = fields[2];
            row.m_Comment = fields.size() > 3 ? std::string(fields[3]) : std::string();
            // Rows added here do not set m_bLoaded, so a later lookup may still load file rows
            // after them, and those file rows then take priority.
            m_UserRows.push_back(std::move(row));
        }
        // Returns true even when every entry was skipped; cached answers are left as they are.
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace QRX::GDT
