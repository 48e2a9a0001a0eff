#pragma once

// Free and flat text functions: case-insensitive comparison, bounded printf into caller buffers,
// escaping, and the parser of decimal number lists (world files, GML coordinate lists). The members
// of QRX::CWideText that belong to this family are declared in runtime/wide_text.h.
//
// Case folding and the letter/digit tests are those of the default C locale whatever locale the
// process has set: only ASCII letters fold and only ASCII letters and digits count.

#include "runtime/wide_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Comparison ------------------------------------------------------------------------------------

// Case-insensitive comparison of two zero-terminated wide texts: negative, 0 or positive. Letters
// compare as lower case; a null text compares as an empty one. The N form compares at most n units.
[[nodiscard]] int QRXWideCompareNoCase(const char16_t* a, const char16_t* b);
[[nodiscard]] int QRXWideCompareNoCaseN(const char16_t* a, const char16_t* b, size_t n);

// ---- Bounded formatting ----------------------------------------------------------------------------
// Formats follow the printf engine's rules (runtime/format_engine.h). A result that does not fit is cut
// at size - 1 units and terminated; the return is then -1, as for a null buffer, a size of 0 or a null
// format. Otherwise the return is the number of units written, terminator excluded.

int QRXsprintf(char* buffer, size_t size, const char* format, ...);
int QRXswprintf(char16_t* buffer, size_t size, const char16_t* format, ...);

// Writes nothing and returns false: callers print the value themselves with "%.13lf".
[[nodiscard]] bool QRXFormatDoubleDigits(int digitCount, double value, char* buffer, size_t bufferSize);

// Analyses the digits of `value` printed as "%.17g": the integer digits, the fraction digits as a
// value below 1, the number of digits before the decimal point (the digit count when there is none),
// the total digit count and the sign (1 or -1). Returns false when the printed form has an exponent
// or is not a finite number; the outputs are then partial.
[[nodiscard]] bool QRXSplitDouble(double value, uint64_t& integerPart, double& fraction, int& separatorPosition,
                                  int& digitCount, int& sign);

// ---- Escaping --------------------------------------------------------------------------------------

// Replaces the whole text of `destination` with `source`, where & < > " ' become entities.
// `source` and `destination` may be the same value.
void QRXXmlEscape(const QRX::CWideText& source, QRX::CWideText& destination);

// Each ASCII letter or digit is kept as its byte; every other unit becomes "%" and its value in
// lower-case hexadecimal, at least two digits ("%e9", "%20", "%4e2d").
[[nodiscard]] std::string QRXUrlEscape(const QRX::CWideText& source);

// "%" followed by two ASCII letters or digits is one byte: the hexadecimal digits at their start
// (none reads 0); anything else is taken as it is. Zero bytes are dropped, and the bytes are decoded
// by the narrow-text rule. A null text gives an empty value.
[[nodiscard]] QRX::CWideText QRXUrlUnescape(const std::string& text);
[[nodiscard]] QRX::CWideText QRXUrlUnescape(const char* text);

// True when `character` occurs in the zero-terminated `set` (never for the zero byte or a null set).
[[nodiscard]] bool QRXCharInSet(char character, const char* set);

// ---- Number lists ----------------------------------------------------------------------------------

// Parses the decimal numbers of `text`, appends each one to `numbers` and returns how many it
// appended. Tokens are made of digits, decimal separators, "+", "-" and "E"; white space and the first
// character of `listSeparator` end a token; any other character ends the scan, dropping the token in
// progress. The decimal separators are "," and "."; a list separator starting with "," leaves only
// ".", one starting with "." only ",". A token that fails to parse, or that has 128 characters or
// more, is skipped and the scan goes on.
size_t QRXParseNumberList(const char* text, std::vector<double>& numbers, const char* listSeparator);

// Parses one token of a number list and appends its value to `numbers`. An exponent needs a decimal
// separator before it ("1.5E3" parses, "1E3" fails); a sign after the integer digits applies to the
// whole token ("5-3" is -53); other characters are skipped. Returns false, appending nothing, for a
// token that fails or that has 128 characters or more.
bool QRXParseNumberToken(const char* token, std::vector<double>& numbers, const char* decimalSeparators);
