#pragma once

// XML text as our readers take it out of elements and attributes.

#include <string>
#include <string_view>

namespace QRX::detail {

// The five predefined entities and decimal or hexadecimal character references decoded; anything else, a
// malformed or unknown reference included, is kept as it stands, so unescaped text from older writers reads
// unchanged.
std::u16string UnescapeXmlText(std::u16string_view text);

}  // namespace QRX::detail
