#pragma once

// XML text as our writers put it into elements and attributes.

#include <string>
#include <string_view>

namespace QRX::detail {

// The text with & < > " ' written as the five predefined entities, so that any value reads back
// unchanged from an element or an attribute.
std::string EscapeXmlText(std::string_view text);

}  // namespace QRX::detail
