// A values file or a directory name from disk is input the store did not necessarily write: whatever
// it holds must parse without harm, keep its bytes through a rewrite, and give entries that round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/registry_text.h"
#include "platform/registry_values.h"

using QRX::platform::RegistryValue;
using QRX::platform::detail::CRegistryValues;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    CRegistryValues values;
    values.Parse(text);
    std::string expected(text);
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    if (values.Serialize() != expected)
        std::abort();

    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::u16string name;
        RegistryValue value;
        if (CRegistryValues::ParseLine(text.substr(start, end - start), name, value)) {
            std::u16string again;
            RegistryValue reparsed;
            if (!CRegistryValues::ParseLine(CRegistryValues::FormatLine(name, value), again, reparsed) ||
                again != name || reparsed.nType != value.nType || reparsed.data != value.data)
                std::abort();
        }
        start = end + 1;
    }

    std::u16string keyName;
    if (QRX::platform::detail::UnescapeKeyName(text, keyName) &&
        QRX::platform::detail::EscapeKeyName(keyName) != text)
        std::abort();
    return 0;
}
