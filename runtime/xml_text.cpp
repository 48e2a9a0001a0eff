/*
 * Escapes and unescapes XML character data, and marks UTF-8 sequences that are cut short.
 * EscapeXmlText replaces the five markup characters of narrow text with named entities and copies
 * every other byte unchanged. UnescapeXmlText works on UTF-16, decodes those five names and
 * decimal or hex character references, and keeps any other "&" as literal text. WholeUtf8Sequences
 * replaces the lead byte of each truncated sequence with '?'.
 */
#include "runtime/xml_text.h"

#include <cstdint>
#include <utility>

namespace QRX::detail {

std::string EscapeXmlText(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    // UTF-8 bytes of non-ASCII characters are all 0x80 or above and pass through unchanged, e.g.
    // "a<é" becomes "a&lt;é".
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

namespace {

constexpr std::pair<std::u16string_view, char16_t> kEntities[] = {
    {u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''},
};

// The code point of "#123" or "#x7B"; 0 when the name is no valid character reference.
uint32_t CharacterReference(std::u16string_view name)
{
    if (name.size() < 2 || name[0] != u'#')
        return 0;
    const bool bHex = name[1] == u'x' || name[1] == u'X';
    const std::u16string_view digits = name.substr(bHex ? 2 : 1);
    // At most 8 digits keep the value within 32 bits: 0xFFFFFFFF in hex, 99999999 in decimal.
    if (digits.empty() || digits.size() > 8)
        return 0;
    uint32_t nValue = 0;
    for (char16_t c : digits) {
        uint32_t nDigit;
        if (c >= u'0' && c <= u'9')
            nDigit = c - u'0';
        else if (bHex && c >= u'a' && c <= u'f')
            nDigit = c - u'a' + 10;
        else if (bHex && c >= u'A' && c <= u'F')
            nDigit = c - u'A' + 10;
        else
            return 0;
        nValue = nValue * (bHex ? 16 : 10) + nDigit;
    }
    const bool bSurrogate = nValue >= 0xD800 && nValue <= 0xDFFF;
    // Zero also comes back as 0, so "&#0;" is kept as plain text.
    return nValue > 0x10FFFF || bSurrogate ? 0 : nValue;
}

void AppendCodePoint(std::u16string& out, uint32_t nCode)
{
    if (nCode < 0x10000) {
        out += static_cast<char16_t>(nCode);
        return;
    }
    // For example, 0x1F600 less 0x10000 is 0xF600, giving D800 + 0x3D = D83D and DC00 + 0x200 =
    // DE00.
    nCode -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (nCode >> 10));
    out += static_cast<char16_t>(0xDC00 + (nCode & 0x3FF));
}

// Appends the decoded reference "&name;"; false when it is none.
bool AppendReference(std::u16string& out, std::u16string_view name)
{
    // Names are compared case-sensitively, so "&AMP;" is not decoded.
    for (const auto& [entity, c] : kEntities)
        if (name == entity) {
            out += c;
            return true;
        }
    const uint32_t nCode = CharacterReference(name);
    if (nCode == 0)
        return false;
    AppendCodePoint(out, nCode);
    return true;
}

}  // namespace

std::u16string UnescapeXmlText(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t nAmp = text.find(u'&', i);
        out.append(text.substr(i, nAmp == std::u16string_view::npos ? std::u16string_view::npos : nAmp - i));
        if (nAmp == std::u16string_view::npos)
            break;
        const size_t nSemicolon = text.find(u';', nAmp + 1);
        // The longest reference is "#x10FFFF" preceded by zeros; anything longer is plain text.
        if (nSemicolon != std::u16string_view::npos && nSemicolon - nAmp <= 12 &&
            AppendReference(out, text.substr(nAmp + 1, nSemicolon - nAmp - 1))) {
            i = nSemicolon + 1;
        } else {
            // Only the '&' is consumed, so the following text, including a later reference, is
            // scanned again, e.g. "a & b &lt;" gives "a & b <".
            out += u'&';
            i = nAmp + 1;
        }
    }
    return out;
}

std::string WholeUtf8Sequences(std::string_view text)
{
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const auto lead = static_cast<unsigned char>(out[i]);
        // Bytes below 0xC0, including stray continuation bytes, count as complete one-byte
        // sequences and are kept.
        const size_t nLength = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        size_t nFollowing = 1;
        while (nFollowing < nLength && i + nFollowing < out.size() &&
               (static_cast<unsigned char>(out[i + nFollowing]) & 0xC0) == 0x80)
            ++nFollowing;
        // The loop then goes on at the next byte, so the continuation bytes that did follow stay,
        // e.g. E4 B8 at the end becomes "?" followed by B8, while a complete E4 B8 AD is skipped
        // as a whole.
        if (nFollowing < nLength)
            out[i] = '?';
        else
            i += nLength - 1;
    }
    return out;
}

}  // namespace QRX::detail
