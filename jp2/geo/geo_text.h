#pragma once

// Text helpers of the georeferencing boxes.

#include <string>
#include <string_view>

namespace QRX::detail {

// The printf engine's result (runtime/format_engine.h) as a string of whatever length it needs.
std::string FormatToString(const char* pszFormat, ...);

// ASCII case-insensitive equality, whatever the process locale.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

}  // namespace QRX::detail
