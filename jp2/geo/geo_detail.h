#pragma once

// Helpers shared by the georeferencing boxes.

#include <string>
#include <string_view>

#include "runtime/error.h"

struct QRXFileInfo;

namespace QRX::detail {

// The printf engine's result (runtime/format_engine.h) as a string of whatever length it needs.
std::string FormatToString(const char* pszFormat, ...);

// ASCII case-insensitive equality, whatever the process locale.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

// Replaces a record's text (QRXMemFree of the old one) by a copy; false, nothing changed, without memory.
bool ReplaceRecordText(char*& pszText, const std::string& value);

// The georeferencing of a registration into another: names (the target's texts freed and replaced),
// cell units, cell sizes, origin and rotation.
CError CopyGeoreferencing(const QRXFileInfo& from, QRXFileInfo& to);

}  // namespace QRX::detail
