/*
 * Small helpers for the georeferencing boxes: printf-style formatting into a string that grows as
 * needed, locale-independent ASCII comparison, and copying a registration's georeferencing, where
 * the names are replaced before any numbers are copied.
 */
#include "jp2/geo/geo_detail.h"

#include <cstdarg>

#include "runtime/format_engine.h"
#include "runtime/memory.h"
#include "view/file_info.h"

namespace QRX::detail {

std::string FormatToString(const char* pszFormat, ...)
{
    // The first attempt uses 256 bytes. For example, a 300-character result is truncated, the
    // buffer becomes 301 bytes (room for the terminator), and the second pass returns 300
    // characters.
    std::string text(256, '\0');
    for (;;) {
        va_list args;
        // The va_list is started again on each pass, because FormatV uses up the one it is given.
        va_start(args, pszFormat);
        const FormatResult result = FormatV(text.data(), text.size(), pszFormat, args);
        va_end(args);
        if (!result.truncated) {
            text.resize(result.length);
            return text;
        }
        text.assign(result.fullLength + 1, '\0');
    }
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

bool ReplaceRecordText(char*& pszText, const std::string& value)
{
    // The copy is made before the old text is freed, so when allocation fails the record keeps its
    // old text.
    char* pszCopy = QRXStrDup(value.c_str());
    if (pszCopy == nullptr)
        return false;
    QRXMemFree(pszText);
    pszText = pszCopy;
    return true;
}

CError CopyGeoreferencing(const QRXFileInfo& from, QRXFileInfo& to)
{
    // A null source name becomes an empty text. The datum is replaced before the projection is
    // tried.
    if (!ReplaceRecordText(to.szDatum, from.szDatum ? from.szDatum : "") ||
        !ReplaceRecordText(to.szProjection, from.szProjection ? from.szProjection : ""))
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    to.eCellUnits = from.eCellUnits;
    to.fCellIncrementX = from.fCellIncrementX;
    to.fCellIncrementY = from.fCellIncrementY;
    to.fOriginX = from.fOriginX;
    to.fOriginY = from.fOriginY;
    to.fCWRotationDegrees = from.fCWRotationDegrees;
    return CError();
}

}  // namespace QRX::detail
