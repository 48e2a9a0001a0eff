/*
 * Converts a caller's text to the other encoding and hands out the copy in a zero-filled toolkit
 * block. Each entry point checks its arguments and converts into a temporary string. StoreCopy
 * then allocates length + 1 units and copies the characters, and Guarded turns any exception into
 * a code.
 */
#include "view/c_strings.h"

#include <cstring>
#include <new>
#include <string>

#include "runtime/wide_text.h"
#include "view/record_memory.h"

namespace {

template <typename Char>
QRXError StoreCopy(Char** ppOut, const std::basic_string<Char>& text)
{
    // Widening to uint64_t keeps length + 1 from wrapping. The last unit is already 0 in the
    // zero-filled block, so only the characters are copied.
    auto* pCopy = static_cast<Char*>(QRX::detail::AllocateRecordBlock(uint64_t{text.size()} + 1, sizeof(Char), true));
    if (!pCopy)
        return QRX_ERROR_OUT_OF_MEMORY;
    std::memcpy(pCopy, text.data(), text.size() * sizeof(Char));
    *ppOut = pCopy;
    return QRX_ERROR_NONE;
}

template <typename Body>
QRXError Guarded(Body body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

}  // namespace

QRXError QRXstrWidenDup(char16_t** ppOut, const char* pszText)
{
    if (!ppOut || !pszText || *ppOut)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guarded([&] { return StoreCopy(ppOut, QRXUtf8ToWide(std::string(pszText))); });
}

QRXError QRXstrNarrowDup(char** ppOut, const char16_t* pwszText)
{
    if (!ppOut || !pwszText || *ppOut)
        return QRX_ERROR_INVALID_PARAMETER;
    return Guarded([&] { return StoreCopy(ppOut, QRXWideToUtf8(std::u16string(pwszText))); });
}
