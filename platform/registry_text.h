#pragma once

// The text forms of the file-backed registry: how names compare, how a key name becomes a directory
// name, and how names and strings are quoted in a values file. Kept apart from the store so that the
// encodings can be tested and fuzzed on their own.

#include <cstddef>
#include <string>
#include <string_view>

namespace QRX::platform::detail {

// Names compare with A-Z folded onto a-z and every other unit taken as it is, so that a name matches
// the same way whatever locale the process runs in.
char16_t FoldRegistryUnit(char16_t unit);
bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b);
// Negative, 0 or positive, letters taken as lower case: the order in which subkeys enumerate.
int CompareRegistryNames(std::u16string_view a, std::u16string_view b);

// The directory name of a key: printable ASCII and well-formed non-ASCII characters (as UTF-8) stand
// for themselves; '%', '/', control characters, DEL, lone surrogates and a leading '.' become '%' and
// four upper-case hexadecimal digits of the unit. No escaped name starts with '.', so the store's own
// files (all starting with '.') never collide with a key.
std::string EscapeKeyName(std::u16string_view name);
// The key name of a directory entry; false for anything EscapeKeyName would not have produced (the
// store's own files, foreign directories, other spellings of an escape), and for names that contain a
// backslash, which no key path could address.
bool UnescapeKeyName(std::string_view fileName, std::u16string& name);

// A UTF-16 text between double quotes: printable ASCII stands for itself except '"' and '\', which
// are escaped with '\'; well-formed non-ASCII characters are UTF-8; every other unit (control
// characters, DEL, lone surrogates, zero) is "\uXXXX". Any unit sequence survives the round trip.
void AppendQuoted(std::u16string_view text, std::string& out);
// Reads a quoted text at `position` and moves `position` past its closing quote. False, with
// `position` unspecified, when the bytes there are not such a text.
bool ReadQuoted(std::string_view line, size_t& position, std::u16string& text);

}  // namespace QRX::platform::detail
