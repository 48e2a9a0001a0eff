#pragma once

// XML text as our writers put it into elements and attributes, and as our readers take it out.

#include <string>
#include <string_view>

namespace QRX::detail {

// The text with & < > " ' written as the five predefined entities, so that any value reads back
// unchanged from an element or an attribute.
std::string EscapeXmlText(std::string_view text);

// The five predefined entities and decimal or hexadecimal character references decoded; anything else, a
// malformed or unknown reference included, is kept as it stands, so unescaped text from older writers reads
// unchanged.
std::u16string UnescapeXmlText(std::u16string_view text);

// The text as an XML parser may step through it: a byte that starts a multi-byte UTF-8 sequence
// without all its continuation bytes following becomes '?'. The parser steps over a whole sequence
// from its first byte, so a cut one at the end of untrusted text took it past the end of the buffer.
std::string WholeUtf8Sequences(std::string_view text);

}  // namespace QRX::detail
