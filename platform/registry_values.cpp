/*
 * Holds one key's values file as an ordered list of lines, each keeping its exact text beside its
 * parsed entry, if it has one. Parse splits the text at newlines and runs ParseLine on each piece.
 * Find, Set and Remove look only at entry lines and match names with RegistryNamesEqual. Set
 * regenerates the text of a line it changes through FormatLine, and Serialize joins the stored
 * texts. Unparsed lines and untouched entries are therefore written back byte for byte, which
 * requires FormatLine and ParseLine to stay inverse for the dword:, sz: and hex( forms.
 */
#include "platform/registry_values.h"

#include "platform/registry_text.h"

namespace QRX::platform::detail {

namespace {

// Lower-case digits for hex( data on output; HexValue accepts either case when reading.
constexpr char kHexDigits[] = "0123456789abcdef";

bool StartsWith(std::string_view text, size_t position, std::string_view prefix)
{
    return position <= text.size() && text.substr(position, prefix.size()) == prefix;
}

// Decimal digits at `position` up to a value of 0xFFFFFFFF; `position` moves past them.
bool ReadDecimal32(std::string_view text, size_t& position, uint32_t& value)
{
    const size_t start = position;
    uint64_t accumulated = 0;
    // The sum is kept in 64 bits and tested after every digit, so "4294967296" is refused before
    // anything wraps. Leading zeros are accepted: "007" reads as 7.
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        accumulated = accumulated * 10 + static_cast<uint64_t>(text[position] - '0');
        if (accumulated > 0xFFFFFFFFu)
            return false;
        ++position;
    }
    value = static_cast<uint32_t>(accumulated);
    // False when no digit was present at all, such as "dword:" with nothing after it.
    return position > start;
}

int HexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

bool IsWholeString(const RegistryValue& value)
{
    // Only a REG_SZ of whole units ending in a zero unit is written as sz:, because ParseLine
    // always appends one zero unit to an sz: text. Example: data 41 00 00 00 gives sz:"A", while
    // 41 00 (no terminator) must be written as hex(1):4100 to survive the round trip.
    const auto& data = value.data;
    return value.nType == kRegistryString && data.size() >= 2 && data.size() % 2 == 0 &&
           data[data.size() - 1] == 0 && data[data.size() - 2] == 0;
}

uint32_t DwordOf(const std::vector<uint8_t>& data)
{
    // Little-endian; the caller ensures there are exactly four bytes. Example: 01 00 00 00 gives
    // 1.
    return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
           (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

}  // namespace

void CRegistryValues::Parse(std::string_view text)
{
    // Replaces all previous content, so pointers from an earlier Find no longer apply.
    m_Lines.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        Line line;
        line.sText = std::string(text.substr(start, end - start));
        line.bEntry = ParseLine(line.sText, line.name, line.value);
        m_Lines.push_back(std::move(line));
        // A final '\n' ends the loop without adding an empty line, but blank lines inside the text
        // are kept as non-entries. Serialize writes '\n' after every line, so a file without a
        // final newline gains one.
        start = end + 1;
    }
}

std::string CRegistryValues::Serialize() const
{
    std::string out;
    for (const Line& line : m_Lines) {
        out += line.sText;
        out += '\n';
    }
    return out;
}

const RegistryValue* CRegistryValues::Find(std::u16string_view name) const
{
    for (const Line& line : m_Lines) {
        // The returned pointer points into m_Lines and can be invalidated by any later Parse, Set
        // or Remove.
        if (line.bEntry && RegistryNamesEqual(line.name, name))
            return &line.value;
    }
    return nullptr;
}

void CRegistryValues::Set(std::u16string_view name, const RegistryValue& value)
{
    bool replaced = false;
    for (auto it = m_Lines.begin(); it != m_Lines.end();) {
        if (!it->bEntry || !RegistryNamesEqual(it->name, name)) {
            ++it;
        } else if (replaced) {
            // A later duplicate of the name is erased once the first match has been replaced, so
            // at most one entry for the name remains.
            it = m_Lines.erase(it);
        } else {
            it->value = value;
            // The line keeps the name spelling already on file (it->name), not the caller's
            // spelling.
            it->sText = FormatLine(it->name, value);
            replaced = true;
            ++it;
        }
    }
    if (!replaced) {
        Line line;
        line.bEntry = true;
        line.name = std::u16string(name);
        line.value = value;
        line.sText = FormatLine(name, value);
        m_Lines.push_back(std::move(line));
    }
}

bool CRegistryValues::Remove(std::u16string_view name)
{
    const size_t before = m_Lines.size();
    // Erases every matching entry, duplicates included; non-entry lines are never touched.
    std::erase_if(m_Lines, [&](const Line& line) { return line.bEntry && RegistryNamesEqual(line.name, name); });
    return m_Lines.size() != before;
}

std::string CRegistryValues::FormatLine(std::u16string_view name, const RegistryValue& value)
{
    std::string line;
    AppendQuoted(name, line);
    line += '=';
    // A type-4 value whose data is not exactly four bytes falls through to the hex( form and keeps
    // its bytes.
    if (value.nType == kRegistryDword && value.data.size() == 4) {
        line += "dword:";
        line += std::to_string(DwordOf(value.data));
    } else if (IsWholeString(value)) {
        std::u16string text;
        for (size_t i = 0; i + 2 < value.data.size(); i += 2)
            text += static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
        line += "sz:";
        AppendQuoted(text, line);
    } else {
        line += "hex(";
        line += std::to_string(value.nType);
        line += "):";
        for (uint8_t byte : value.data) {
            line += kHexDigits[byte >> 4];
            line += kHexDigits[byte & 0xF];
        }
    }
    return line;
}

bool CRegistryValues::ParseLine(std::string_view line, std::u16string& name, RegistryValue& value)
{
    size_t position = 0;
    // The name is a quoted text followed directly by '='; any space between them makes the line a
    // non-entry.
    if (!ReadQuoted(line, position, name) || !StartsWith(line, position, "="))
        return false;
    ++position;
    value.data.clear();
    if (StartsWith(line, position, "dword:")) {
        position += 6;
        uint32_t number = 0;
        // Requiring the number to end the line means anything after it, even one trailing space,
        // makes the line a non-entry, kept verbatim.
        if (!ReadDecimal32(line, position, number) || position != line.size())
            return false;
        value.nType = kRegistryDword;
        // Stored little-endian, the same order DwordOf reads back.
        for (int shift = 0; shift < 32; shift += 8)
            value.data.push_back(static_cast<uint8_t>(number >> shift));
        return true;
    }
    if (StartsWith(line, position, "sz:")) {
        position += 3;
        std::u16string text;
        if (!ReadQuoted(line, position, text) || position != line.size())
            return false;
        value.nType = kRegistryString;
        value.data.reserve(text.size() * 2 + 2);
        for (char16_t unit : text) {
            value.data.push_back(static_cast<uint8_t>(unit));
            value.data.push_back(static_cast<uint8_t>(unit >> 8));
        }
        value.data.push_back(0);
        value.data.push_back(0);
        return true;
    }
    if (StartsWith(line, position, "hex(")) {
        position += 4;
        // The type number is read straight into value.nType, so a failed parse can leave it
        // changed; the caller must ignore value when the result is false.
        if (!ReadDecimal32(line, position, value.nType) || !StartsWith(line, position, "):"))
            return false;
        position += 2;
        // An odd count of hex digits is refused, which also keeps position + 1 within the line in
        // the loop below. "hex(3):" with no digits is a valid empty value.
        if ((line.size() - position) % 2 != 0)
            return false;
        for (; position < line.size(); position += 2) {
            const int high = HexValue(line[position]);
            const int low = HexValue(line[position + 1]);
            if (high < 0 || low < 0)
                return false;
            value.data.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        return true;
    }
    return false;
}

}  // namespace QRX::platform::detail
