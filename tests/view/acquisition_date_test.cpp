/*
 * Checks the acquisition date validator against a table of strings and against absent input. For
 * each rejected case it reads the per-thread error text to tell a malformed date from a
 * well-formed but impossible one. The cases expect the first yyyy-mm-dd run found anywhere in the
 * string to decide the result, whatever surrounds it. Only ASCII digits form a date there, and
 * February 29 follows Gregorian leap-year rules.
 */
#include "view/acquisition_date.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/thread_error.h"
#include "runtime/wide_text.h"
#include "view/metadata_records.h"

namespace {

constexpr const char* kWrongFormat = "An invalid parameter was used : Wrong date format when setting AcquisitionDate.";
constexpr const char* kInvalidDate = "An invalid parameter was used : Invalid date when setting AcquisitionDate.";

TEST(AcquisitionDate, TheFirstDateFoundMustBeARealDay)
{
    struct Case {
        const char16_t* date;
        const char* expectedText;  // null: accepted
    };
    // 1900-02-29 is refused because 1900 divides by 100 but not by 400, while 2000 divides by 400
    // and passes. 2023 does not divide by 4 at all.
    const Case cases[] = {
        {u"2024-02-29", nullptr},
        {u"2000-02-29", nullptr},
        {u"2023-02-29", kInvalidDate},
        {u"1900-02-29", kInvalidDate},
        {u"24-02-29", kWrongFormat},
        {u"x2024-01-31", nullptr},  // searched, not matched whole
        {u"taken 2000-02-29 at dawn", nullptr},
        {u"2024-01-31T10:00:00Z", nullptr},
        {u"12024-12-31", nullptr},  // four digits found inside five
        {u"2020-13-01", kInvalidDate},
        {u"2020-00-10", kInvalidDate},
        {u"2020-04-31", kInvalidDate},
        {u"2020-04-00", kInvalidDate},
        {u"2023-02-29 then 2024-02-29", kInvalidDate},  // the first occurrence decides
        {u"20200229", kWrongFormat},
        {u"2020/02/29", kWrongFormat},
        {u"2020-2-29", kWrongFormat},
        {u"", kWrongFormat},
        {u"\u0662\u0660\u0662\u0664-\u0660\u0662-\u0662\u0669", kWrongFormat},  // digits of another script
        {u"\uFF12\uFF10\uFF12\uFF14-01-01", kWrongFormat},                        // full-width digits
        {u"Ö 0000-02-29", nullptr},                                             // year 0 is a leap year
    };
    for (const Case& c : cases) {
        QRXFileMetaData metadata{};
        metadata.AcquisitionDate = const_cast<char16_t*>(c.date);
        // Clearing the thread error first means any text read afterwards was set by this call, not
        // left over from the previous case.
        QRXSetThreadError(QRX_ERROR_NONE, "");
        const QRXError eResult = QRX::detail::ValidateAcquisitionDate(&metadata);
        const std::string date = QRXWideToUtf8(c.date);
        if (c.expectedText) {
            EXPECT_EQ(eResult, QRX_ERROR_INVALID_PARAMETER) << date;
            // The text is looked up under the same invalid-parameter code the validator returns,
            // since that is where a rejection leaves its message.
            EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), c.expectedText) << date;
        } else {
            EXPECT_EQ(eResult, QRX_ERROR_NONE) << date;
        }
    }
}

TEST(AcquisitionDate, AnAbsentDatePasses)
{
    QRXFileMetaData metadata{};
    metadata.Author = const_cast<char16_t*>(u"somebody");
    EXPECT_EQ(QRX::detail::ValidateAcquisitionDate(&metadata), QRX_ERROR_NONE);
    // A record with other fields but no date, and a null record, both count as nothing to check.
    EXPECT_EQ(QRX::detail::ValidateAcquisitionDate(nullptr), QRX_ERROR_NONE);
}

}  // namespace
