#include "runtime/utf8_rule.h"

#include <utf8.h>

namespace QRX::detail {

bool IsDecodableUtf8(const char* text, size_t length)
{
    const char* end = text + length;
    if (utf8::find_invalid(text, end) != end)
        return false;
    // utfcpp accepts the two non-characters; the rule does not.
    for (const char* it = text; it != end;) {
        const uint32_t code = utf8::unchecked::next(it);
        if (code == 0xFFFE || code == 0xFFFF)
            return false;
    }
    return true;
}

}  // namespace QRX::detail
