/*
 * Splits an image name into protocol, host and path, for UTF-16 and UTF-8 names. It also reads
 * internet-shortcut text to find the image a shortcut points at. Case-insensitive comparisons fold
 * ASCII letters only, so results never depend on the process locale. The shortcut reader takes one
 * line at a time and stops as soon as a target is settled. The string reader and the file reader
 * differ only in where the lines come from.
 */
#include "view/url.h"

#include <fstream>
#include <initializer_list>

#include "runtime/file_system.h"
#include "runtime/wide_text.h"

namespace {

// Case folding of A-Z only, whatever locale the process has set.
template <typename Char>
Char FoldAscii(Char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool EqualsNoCase(std::basic_string_view<Char> text, std::string_view expected)
{
    // Lengths must match exactly. Each expected char is folded and then widened to Char, so a
    // UTF-16 text compares with an ASCII literal unit by unit.
    if (text.size() != expected.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (FoldAscii(text[i]) != static_cast<Char>(FoldAscii(expected[i])))
            return false;
    return true;
}

template <typename Char>
bool StartsWithNoCase(std::basic_string_view<Char> text, std::string_view prefix)
{
    // The length test comes first, so substr never sees a prefix longer than the text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

template <typename Char>
bool EndsWithNoCase(std::basic_string_view<Char> text, std::string_view suffix)
{
    // The suffix is compared from its start offset onward: "a.VAV" has size 5 and ".vav" has size
    // 4, so the comparison starts at offset 1 and matches.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

bool StartsWithAnyNoCase(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    for (std::string_view prefix : prefixes)
        if (StartsWithNoCase(text, prefix))
            return true;
    return false;
}

bool HasImageExtension(std::u16string_view name)
{
    for (std::string_view extension : {".vav", ".jp2", ".j2k", ".j2c", ".jpc", ".jpx", ".jpf"})
        if (EndsWithNoCase(name, extension))
            return true;
    return false;
}

template <typename Pointer>
void Store(Pointer* pOut, Pointer value)
{
    // Null output pointers are skipped, so callers ask only for the parts they need.
    if (pOut)
        *pOut = value;
}

}  // namespace

bool QRXurlParseW(const char16_t* pwszName, const char16_t** ppProtocol, int32_t* pnProtocolLength,
                  const char16_t** ppHost, int32_t* pnHostLength, const char16_t** ppPath, int32_t* pnPathLength)
{
    if (!pwszName)
        return false;
    const std::u16string_view name(pwszName);
    // Lengths are reported as int32_t, so a name too long for that is refused rather than
    // truncated.
    if (name.size() > static_cast<size_t>(INT32_MAX))
        return false;
    const auto nLength = static_cast<int32_t>(name.size());

    // The outputs are reset first, so a false return on this path leaves every output null or 0.
    if (StartsWithNoCase(name, "veriv:") || StartsWithNoCase(name, "zovo:")) {
        Store(ppProtocol, static_cast<const char16_t*>(nullptr));
        Store(ppHost, static_cast<const char16_t*>(nullptr));
        Store(ppPath, static_cast<const char16_t*>(nullptr));
        Store(pnProtocolLength, 0);
        Store(pnHostLength, 0);
        Store(pnPathLength, 0);
        const size_t nSchemeEnd = name.find(u'/');
        if (nSchemeEnd == std::u16string_view::npos)
            return false;
        // The search starts past the two units after the first '/'. For "zovo:/" the first '/' is
        // at 5, the search starts at 7, beyond the size of 6, and find returns npos, so the result
        // is false.
        const size_t nHostEnd = name.find(u'/', nSchemeEnd + 2);
        if (nHostEnd == std::u16string_view::npos)
            return false;
        const auto nProtocolLength = static_cast<int32_t>(nSchemeEnd);
        const auto nHostLength = static_cast<int32_t>(nHostEnd - nSchemeEnd - 2);
        Store(ppProtocol, pwszName);
        Store(pnProtocolLength, nProtocolLength);
        Store(ppHost, pwszName + nSchemeEnd + 2);
        Store(pnHostLength, nHostLength);
        Store(ppPath, pwszName + nHostEnd + 1);
        Store(pnPathLength, nLength - nHostLength - nProtocolLength - 3);
        return true;
    }

    // The outputs are set before the extension test, so a local path without an image extension
    // returns false with its path already filled.
    if (QRXIsLocalPathW(pwszName)) {
        Store(ppProtocol, static_cast<const char16_t*>(nullptr));
        Store(ppHost, static_cast<const char16_t*>(nullptr));
        Store(pnProtocolLength, 0);
        Store(pnHostLength, 0);
        Store(ppPath, pwszName);
        Store(pnPathLength, nLength);
        return HasImageExtension(name);
    }
    return false;
}

bool QRXurlParse(const char* pszName, const char** ppProtocol, int32_t* pnProtocolLength, const char** ppHost,
                 int32_t* pnHostLength, const char** ppPath, int32_t* pnPathLength)
{
    if (!pszName)
        return false;
    try {
        // The conversion to wide form may throw. The catch below turns any throw into false.
        const QRX::CWideText name(pszName);
        const char16_t* pwProtocol = nullptr;
        const char16_t* pwHost = nullptr;
        const char16_t* pwPath = nullptr;
        // The length outputs go straight to the caller and count units of the wide form. On a
        // false result they may already have been zeroed, while the narrow pointer outputs stay
        // untouched.
        if (!QRXurlParseW(name.c_str(), &pwProtocol, pnProtocolLength, &pwHost, pnHostLength, &pwPath, pnPathLength))
            return false;

        // Each part sits at the same offset in both forms. (Adding the host length + 1 to the end of
        // the protocol instead would aim one unit short when the host is empty.)
        const auto narrowAt = [&](const char16_t* pwPart) { return pszName + (pwPart - name.c_str()); };
        if (pwProtocol)
            Store(ppProtocol, narrowAt(pwProtocol));
        if (pwHost)
            Store(ppHost, narrowAt(pwHost));
        if (pwPath)
            Store(ppPath, narrowAt(pwPath));
        return true;
    } catch (...) {
        return false;
    }
}

namespace QRX::detail {

bool CInternetShortcutReader::TakeLine(std::string_view line)
{
    // Once a target is settled, every later line is ignored.
    if (m_sTarget)
        return true;
    // Lines from files with carriage-return/line-feed endings lose their carriage return here.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);

    // A line that is itself a remote or web URL wins at once, in or out of any section.
    if (StartsWithAnyNoCase(line, {"zovo://", "veriv://", "http://", "https://"})) {
        m_sTarget.emplace(line);
        return true;
    }
    if (line.starts_with('[')) {
        // Every header resets both flags. The section header match ignores case, but "[DEFAULT]"
        // must match exactly.
        m_bInShortcutSection = EqualsNoCase(line, "[InternetShortcut]");
        m_bInDefaultSection = line == "[DEFAULT]";
        return false;
    }
    // The "URL=" key is matched case-sensitively, and only while the latest header was the
    // shortcut section.
    if (m_bInShortcutSection && line.starts_with("URL=")) {
        m_sTarget.emplace(line.substr(4));
        return true;
    }
    // A base URL does not end the reading. A later one replaces it, and any later target still
    // takes precedence.
    if (m_bInDefaultSection && line.starts_with("BASEURL="))
        m_sBaseUrl.emplace(line.substr(8));
    return false;
}

std::optional<std::string> CInternetShortcutReader::Target() const
{
    return m_sTarget ? m_sTarget : m_sBaseUrl;
}

std::optional<std::string> ReadInternetShortcut(std::string_view text)
{
    CInternetShortcutReader reader;
    for (;;) {
        // The text after the last line feed is passed as the final line (substr up to npos). Text
        // ending in a line feed passes one more empty line, which changes nothing.
        const size_t nEnd = text.find('\n');
        if (reader.TakeLine(text.substr(0, nEnd)) || nEnd == std::string_view::npos)
            break;
        text.remove_prefix(nEnd + 1);
    }
    return reader.Target();
}

std::optional<std::string> ReadInternetShortcutFile(const std::string& posixPath)
{
    // Binary mode keeps carriage returns for TakeLine to drop; getline removes the line feed.
    std::ifstream file(posixPath, std::ios::binary);
    if (!file)
        return std::nullopt;
    CInternetShortcutReader reader;
    std::string line;
    while (std::getline(file, line))
        if (reader.TakeLine(line))
            break;
    return reader.Target();
}

}  // namespace QRX::detail
