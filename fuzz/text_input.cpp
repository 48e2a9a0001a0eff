// Outside text (file names, URLs, world files, GML lists) through the decoding rule and the text
// utilities. Nothing may crash, and text that the rule takes as UTF-8 must come back from ToUtf8
// byte for byte.
#include "fuzz/fuzz_checks.h"
#include "runtime/text_utilities.h"
#include "runtime/utf8_rule.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using QRX::fuzz::Check;

void CheckRoundTrip(const std::string& bytes)
{
    // Through the std::string form, zero bytes included: the C-string constructor stops at the first.
    const QRX::CWideText text(QRXUtf8ToWide(bytes));
    std::string narrow;
    if (QRX::detail::IsDecodableUtf8(bytes.data(), bytes.size())) {
        text.ToUtf8(narrow);
        Check(narrow == bytes);
        Check(std::strcmp(text.ToUtf8(), bytes.c_str()) == 0);  // the cached form ends at a zero
    } else {
        // Widened byte by byte, so the low bytes are the input without its zero bytes.
        std::string withoutZeros;
        for (char byte : bytes)
            if (byte != '\0')
                withoutZeros += byte;
        text.ToLatin1(narrow);
        Check(narrow == withoutZeros);
        Check(text.ToLatin1() == withoutZeros);
    }

    // The C-string constructor: the same rule over the bytes before the first zero.
    const std::string prefix(bytes.c_str());
    const QRX::CWideText fromCString(prefix.c_str());
    if (QRX::detail::IsDecodableUtf8(prefix.data(), prefix.size()))
        Check(fromCString.ToUtf8() == prefix);
}

void CheckSplit(const QRX::CWideText& text)
{
    std::vector<QRX::CWideText> fields;
    const size_t separators = text.Split(u",", fields, true);
    Check(fields.size() == separators + 1);
    // Copies of a value stop at a zero unit, so the fields join back only for text without one.
    if (std::u16string(text.c_str(), text.Length()).find(u'\0') == std::u16string::npos) {
        QRX::CWideText joined;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                joined += u",";
            joined += fields[i];
        }
        Check(std::u16string(joined.c_str(), joined.Length()) == std::u16string(text.c_str(), text.Length()));
    }
    fields.clear();
    text.Split(u"::", fields, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(size > 0 ? reinterpret_cast<const char*>(data) : "", size);
    CheckRoundTrip(bytes);

    (void)QRXUrlUnescape(bytes);

    for (const char* listSeparator : {static_cast<const char*>(nullptr), ",", ".", " "}) {
        std::vector<double> numbers;
        Check(QRXParseNumberList(bytes.c_str(), numbers, listSeparator) == numbers.size());
    }

    const QRX::CWideText text(QRXUtf8ToWide(bytes));
    CheckSplit(text);
    bool ok = true;
    const int32_t integer = text.ToInt32(&ok);
    Check(ok || integer == 0);
    const double number = text.ToDouble(&ok);
    Check(ok || number == 0);
    return 0;
}
