#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QRX::platform {

// Registry value types, by their registry numbers. The store keeps any type; these are the ones it
// writes in a readable form.
inline constexpr uint32_t kRegistryString = 1;          // REG_SZ
inline constexpr uint32_t kRegistryExpandString = 2;    // REG_EXPAND_SZ
inline constexpr uint32_t kRegistryBinary = 3;          // REG_BINARY
inline constexpr uint32_t kRegistryDword = 4;           // REG_DWORD

struct RegistryValue {
    uint32_t nType = 0;
    std::vector<uint8_t> data;
};

namespace detail {

// The values of one key, as held in its values file: one line per entry,
//   "name"=dword:<decimal>                  a REG_DWORD of four bytes
//   "name"=sz:"text"                        a REG_SZ whose data is whole units ending in a zero unit
//   "name"=hex(<type>):<hexadecimal bytes>  anything else
// with names and texts quoted by AppendQuoted. A line that does not parse is kept as it is, in its
// place, so that a damaged or newer file loses nothing when it is rewritten; untouched entries keep
// their exact bytes too.
class CRegistryValues {
public:
    void Parse(std::string_view text);
    std::string Serialize() const;

    // The first entry whose name matches case-insensitively; null when there is none.
    const RegistryValue* Find(std::u16string_view name) const;
    // Replaces the first matching entry in place, keeping the spelling of its name, and drops later
    // duplicates; appends a new entry when none matches.
    void Set(std::u16string_view name, const RegistryValue& value);
    // Removes every matching entry; false when there was none.
    bool Remove(std::u16string_view name);

    // The line that stands for one entry.
    static std::string FormatLine(std::u16string_view name, const RegistryValue& value);
    // False when the line is not an entry.
    static bool ParseLine(std::string_view line, std::u16string& name, RegistryValue& value);

private:
    struct Line {
        std::string sText;
        bool bEntry = false;
        std::u16string name;
        RegistryValue value;
    };

    std::vector<Line> m_Lines;
};

}  // namespace detail
}  // namespace QRX::platform
