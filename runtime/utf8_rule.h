#pragma once

#include <cstddef>

namespace QRX::detail {

// The decoding rule for narrow text: it is UTF-8 when the whole byte string is valid UTF-8, where
// U+FFFE and U+FFFF count as invalid; otherwise each byte is one character (U+0000..U+00FF).
bool IsDecodableUtf8(const char* text, size_t length);

}  // namespace QRX::detail
