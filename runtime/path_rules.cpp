/*
 * Applies Windows path rules as plain string work on UTF-16 text. It splits a path into root and
 * components, adds and removes the "\\?\" long-path prefixes, and turns toolkit paths into POSIX
 * UTF-8 for the operating system. SplitPath strips any long-path prefix before it chooses among
 * drive, POSIX and UNC roots. Every function converts through ToU16String, which keeps the whole
 * length of the text.
 */
#include "runtime/path_rules.h"

#include <stdexcept>

namespace QRX::Internal {
namespace {

constexpr size_t kLongPathThreshold = 248;
constexpr char16_t kLongPrefix[] = u"\\\\?\\";      // \\?\ .
constexpr char16_t kLongUncPrefix[] = u"\\\\?\\UNC\\";  // \\?\UNC\ .

bool StartsWith(const std::u16string& text, const std::u16string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Replaces each pair of backslashes at or after `from` by one, resuming after the replacement, so
// that three backslashes become two.
void CollapseDoubledBackslashes(std::u16string& text, size_t from)
{
    std::u16string result = text.substr(0, from);
    for (size_t i = from; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'\\')
            ++i;
    }
    text.swap(result);
}

// Appends the non-empty fields of `text` between any of the separators.
void AppendComponents(const std::u16string& text, const std::u16string& separators, std::vector<CWideText>& components)
{
    size_t start = 0;
    // Running until start passes the size lets the last field be taken; a separator at the end
    // leaves an empty field, which is skipped. So "a", two separators, "b" and a final separator
    // give "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::u16string::npos)
            end = text.size();
        if (end > start)
            components.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

void CWindowsFileSystemHelper::SplitPath(const CWideText& path, CWideText& root,
                                         std::vector<CWideText>& components) const
{
    CWideText unprefixed;
    RemoveLongPathPrefix(path, unprefixed);
    const std::u16string text = detail::ToU16String(unprefixed);
    components.clear();

    if (text.size() >= 2 && text[1] == u':') {
        root = CWideText(text.substr(0, 2));
        // The character after the colon is skipped as the separator, so "C:\dir\file" gives root
        // "C:" and components "dir" and "file"; "C:" alone gives none.
        if (text.size() > 2)
            AppendComponents(text.substr(3), u"\\", components);
        return;
    }
    if (!text.empty() && text[0] == u'/') {
        root = CWideText(u"/");
        AppendComponents(text.substr(1), u"/\\", components);
        return;
    }
    if (!StartsWith(text, u"\\\\"))
        throw std::runtime_error("Unable to parse path");

    const size_t serverEnd = text.find(u'\\', 2);
    // The share ends at the next backslash after the server name. "\\server\share\a\b" gives root
    // "\\server\share" and components "a" and "b"; "\\server\share" or "\\server" alone becomes
    // the whole root with no components.
    const size_t shareEnd = serverEnd == std::u16string::npos ? serverEnd : text.find(u'\\', serverEnd + 1);
    if (shareEnd == std::u16string::npos) {
        root = CWideText(text);
        return;
    }
    root = CWideText(text.substr(0, shareEnd));
    AppendComponents(text.substr(shareEnd + 1), u"\\", components);
}

void CWindowsFileSystemHelper::AddLongPathPrefix(CWideText& path) const
{
    std::u16string text = detail::ToU16String(path);
    for (char16_t& unit : text) {
        if (unit == u'/')
            unit = u'\\';
    }
    // Paths shorter than 248 units keep their form apart from the slash change.
    if (text.size() >= kLongPathThreshold) {
        if (text.size() > 2 && text[1] == u':') {
            CollapseDoubledBackslashes(text, 0);
            text.insert(0, kLongPrefix);
        } else if (StartsWith(text, u"\\\\")) {
            // Starting at 3 leaves the leading pair and the first server character untouched;
            // inserting at 2 turns "\\server" into "\\?\UNC\server".
            CollapseDoubledBackslashes(text, 3);
            text.insert(2, u"?\\UNC\\");
        }
    }
    path = CWideText(text);
}

bool CWindowsFileSystemHelper::HasLongPathPrefix(const CWideText& path) const
{
    const std::u16string text = detail::ToU16String(path);
    // Index 5 is the colon in "\\?\C:", right after the four-unit prefix and the drive letter.
    return text.size() > 5 && StartsWith(text, kLongPrefix) && text[5] == u':';
}

bool CWindowsFileSystemHelper::HasLongUNCPrefix(const CWideText& path) const
{
    return StartsWith(detail::ToU16String(path), kLongUncPrefix);
}

bool CWindowsFileSystemHelper::RemoveLongPathPrefix(const CWideText& path, CWideText& out) const
{
    const std::u16string text = detail::ToU16String(path);
    if (HasLongPathPrefix(path)) {
        out = CWideText(text.substr(4));
        return true;
    }
    if (HasLongUNCPrefix(path)) {
        // Drops the eight units of "\\?\UNC\" and puts back the leading pair, so
        // "\\?\UNC\server\share" becomes "\\server\share".
        out = CWideText(u"\\\\" + text.substr(8));
        return true;
    }
    out = path;
    return false;
}

}  // namespace QRX::Internal

namespace QRX::detail {

std::string ToPosixPath(const std::u16string& path)
{
    std::u16string text;
    // "\\?\UNC\server\share" becomes "//server/share" and "\\?\C:\dir" becomes "C:/dir".
    if (path.compare(0, 8, u"\\\\?\\UNC\\") == 0)
        text = u"//" + path.substr(8);
    else if (path.compare(0, 4, u"\\\\?\\") == 0)
        text = path.substr(4);
    else
        text = path;
    for (char16_t& unit : text) {
        if (unit == u'\\')
            unit = u'/';
    }
    return QRXWideToUtf8(text);
}

std::string ToPosixPath(const CWideText& path)
{
    return ToPosixPath(ToU16String(path));
}

std::string ToPosixPath(const char16_t* pwszPath)
{
    return pwszPath == nullptr ? std::string() : ToPosixPath(std::u16string(pwszPath));
}

std::u16string ToU16String(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

}  // namespace QRX::detail
