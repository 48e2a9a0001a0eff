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

}  // namespace QRX::detail
