/*
 * Checks the AcquisitionDate text of a metadata record and, when it passes, puts a copy of the
 * record into a file information record. Validate converts the UTF-16 text to UTF-8, finds the
 * first yyyy-mm-dd run with a pattern compiled once, and range-checks the month and day. Refusals
 * go to the thread's error record through Refuse, and ValidateAcquisitionDate turns exceptions
 * into error codes.
 */
#include "view/acquisition_date.h"

#include <boost/xpressive/xpressive_dynamic.hpp>

#include <locale>
#include <new>
#include <optional>
#include <string>

#include "runtime/thread_error.h"
#include "runtime/wide_text.h"
#include "view/file_info.h"
#include "view/metadata_records.h"

namespace QRX::detail {

namespace {

namespace xp = boost::xpressive;

// Compiled once. Digits are those of the classic locale, so a host's global locale cannot widen \d.
const std::optional<xp::sregex>& DatePattern()
{
    // If the compile throws, the empty optional is kept for the rest of the process, and every
    // date is then refused as wrongly formatted.
    static const std::optional<xp::sregex> pattern = []() -> std::optional<xp::sregex> {
        try {
            xp::sregex_compiler compiler;
            compiler.imbue(std::locale::classic());
            return compiler.compile(R"(((?P<year>\d{4})(-(?P<month>\d{2}))(-(?P<day>\d{2}))))");
        } catch (...) {
            return std::nullopt;
        }
    }();
    return pattern;
}

int DecimalValue(const std::string& digits)
{
    int nValue = 0;
    // Each character is one of the classic digits matched by \d, at most four of them; e.g. "07"
    // gives 0*10+0 and then 0*10+7 = 7.
    for (char c : digits)
        nValue = nValue * 10 + (c - '0');
    return nValue;
}

int DaysInMonth(int nYear, int nMonth)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years divisible by 100 are leap only when divisible by 400, so February of year 1900 has 28
    // days and of year 2000 has 29.
    const bool bLeap = nYear % 4 == 0 && (nYear % 100 != 0 || nYear % 400 == 0);
    return nMonth == 2 && bLeap ? 29 : kDays[nMonth - 1];
}

QRXError Refuse(const char* pszMessage)
{
    QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, pszMessage);
    return QRX_ERROR_INVALID_PARAMETER;
}

QRXError Validate(const char16_t* pwszDate)
{
    const std::optional<xp::sregex>& pattern = DatePattern();
    const std::string date = QRXWideToUtf8(std::u16string(pwszDate));
    xp::smatch match;
    // regex_search rather than a full match: text around the date is allowed, and only the first
    // match is checked.
    if (!pattern || !xp::regex_search(date, match, *pattern))
        return Refuse(": Wrong date format when setting AcquisitionDate.");

    const int nYear = DecimalValue(match["year"].str());
    const int nMonth = DecimalValue(match["month"].str());
    const int nDay = DecimalValue(match["day"].str());
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > DaysInMonth(nYear, nMonth))
        return Refuse(": Invalid date when setting AcquisitionDate.");
    return QRX_ERROR_NONE;
}

}  // namespace

QRXError ValidateAcquisitionDate(const QRXFileMetaData* pMetaData)
{
    if (!pMetaData || !pMetaData->AcquisitionDate)
        return QRX_ERROR_NONE;
    try {
        return Validate(pMetaData->AcquisitionDate);
    } catch (const std::bad_alloc&) {
        return QRX_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return QRX_ERROR_UNKNOWN;
    }
}

QRXError TakeFileMetaData(QRXFileInfo& info, const QRXFileMetaData* pMetaData)
{
    if (pMetaData == nullptr)
        return QRX_ERROR_NONE;
    if (const QRXError eError = ValidateAcquisitionDate(pMetaData); eError != QRX_ERROR_NONE)
        return eError;
    // The copy is made before the old metadata is freed, so a failed copy leaves info.pMetaData as
    // it was.
    QRXFileMetaData* pCopy = nullptr;
    if (const QRXError eError = QRXmetaCopyFileMetaData(&pCopy, pMetaData); eError != QRX_ERROR_NONE)
        return eError;
    (void)QRXmetaFreeFileMetaData(info.pMetaData);
    info.pMetaData = pCopy;
    return QRX_ERROR_NONE;
}

}  // namespace QRX::detail
