// Names and shortcut files as a view receives them: the URL split in both forms and the ".url"
// reader. Nothing may crash, and every part the split hands out must lie inside the name.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "view/url.h"

namespace {

using QRX::fuzz::Check;

template <typename Char>
void CheckPart(const Char* name, size_t nLength, const Char* pPart, int32_t nPartLength)
{
    if (!pPart)
        return;
    Check(pPart >= name && nPartLength >= 0);
    Check(static_cast<size_t>(pPart - name) + static_cast<size_t>(nPartLength) <= nLength);
}

template <typename Char, typename Split>
void SplitAndCheck(const Char* name, size_t nLength, Split split)
{
    const Char* pProtocol = nullptr;
    const Char* pHost = nullptr;
    const Char* pPath = nullptr;
    int32_t nProtocol = 0, nHost = 0, nPath = 0;
    if (!split(name, &pProtocol, &nProtocol, &pHost, &nHost, &pPath, &nPath))
        return;
    CheckPart(name, nLength, pProtocol, nProtocol);
    CheckPart(name, nLength, pHost, nHost);
    CheckPart(name, nLength, pPath, nPath);
    Check(pPath != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The same bytes as a shortcut file; a target is always one of its lines or the end of one.
    if (const std::optional<std::string> target = QRX::detail::ReadInternetShortcut(bytes))
        Check(target->size() <= bytes.size() && bytes.find(*target) != std::string_view::npos);

    // As a narrow name, up to its first zero byte.
    const std::string narrow(bytes.substr(0, bytes.find('\0')));
    SplitAndCheck(narrow.c_str(), narrow.size(), QRXurlParse);

    // As a wide name: pairs of bytes, little-endian, up to the first zero unit.
    std::u16string wide;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (unit == 0)
            break;
        wide += unit;
    }
    SplitAndCheck(wide.c_str(), wide.size(), QRXurlParseW);
    return 0;
}
