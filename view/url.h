#pragma once

// Names a view is given: the split of an image URL or local image path into protocol, host and path,
// and the internet-shortcut (".url") files that point at an image.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Splits a name:
// - "zovo:" or "veriv:" (any case) at the start: remote. The six outputs are first set to null and 0.
//   With g the first '/' and o the first '/' at or after g + 2 (false when either is missing): the
//   protocol is the name's first g units, the host starts at g + 2 and runs to o, the path is
//   everything after o. "zovo://server/images/a.vav" gives "zovo:" (5), "server" (6) and
//   "images/a.vav" (12). Result true.
// - A local path (QRXIsLocalPathW: drive or UNC path, or an absolute POSIX path): protocol and host
//   null with length 0, the path the whole name. True only when the name ends, in any case, in ".vav",
//   ".jp2", ".j2k", ".j2c", ".jpc", ".jpx" or ".jpf".
// - Anything else: false, outputs untouched.
// Lengths count UTF-16 units. Null output pointers are skipped; a null name gives false.
bool QRXurlParseW(const char16_t* pwszName, const char16_t** ppProtocol, int32_t* pnProtocolLength,
                  const char16_t** ppHost, int32_t* pnHostLength, const char16_t** ppPath, int32_t* pnPathLength);

// The same for a UTF-8 name: the split runs on its wide form, with the caller's length pointers, and
// each part's pointer is set into the caller's string at the part's offset in the wide form (only
// when the wide split set it). Offsets and lengths count units of the wide form, so they address the
// narrow string exactly for ASCII names, and never beyond its end.
bool QRXurlParse(const char* pszName, const char** ppProtocol, int32_t* pnProtocolLength, const char** ppHost,
                 int32_t* pnHostLength, const char** ppPath, int32_t* pnPathLength);

namespace QRX::detail {

// Reads an internet shortcut line by line and tells the image name it points at.
class CInternetShortcutReader {
public:
    // Takes one line, without its line feed (a carriage return at its end is dropped here). Returns
    // true once the name is settled and no further line matters.
    bool TakeLine(std::string_view line);
    // The target: a line beginning with a remote or web scheme, or the URL= line of the
    // [InternetShortcut] section, or failing both the last BASEURL= line of the [DEFAULT] section.
    // Empty when the shortcut names nothing.
    [[nodiscard]] std::optional<std::string> Target() const;

private:
    std::optional<std::string> m_sTarget;
    std::optional<std::string> m_sBaseUrl;
    bool m_bInShortcutSection = false;
    bool m_bInDefaultSection = false;
};

// The target of a shortcut's whole text (lines end at a line feed), or nothing.
[[nodiscard]] std::optional<std::string> ReadInternetShortcut(std::string_view text);
// The same read from a file at a POSIX path; nothing when the file cannot be opened or read.
// Both throw only std::bad_alloc.
[[nodiscard]] std::optional<std::string> ReadInternetShortcutFile(const std::string& posixPath);

}  // namespace QRX::detail
