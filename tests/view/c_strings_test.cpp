/*
 * Checks the two string duplication helpers in both directions, along with their refusals and
 * their out-of-memory path. Widening decodes UTF-8 into UTF-16 and falls back to one code unit per
 * byte when the input is not valid UTF-8. Narrowing is checked against QRXWideToUtf8 of the same
 * wide text.
 */
#include "view/c_strings.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/memory.h"
#include "runtime/wide_text.h"
#include "tests/view/failing_record_allocations.h"

namespace {

TEST(CStrings, WidenDupDecodesAndTerminates)
{
    struct Case {
        const char* narrow;
        std::u16string wide;
    };
    const Case cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"caf\xC3\xA9 \xF0\x9F\x97\xBA", u"café \U0001F5FA"},
        {"caf\xE9", u"caf\u00E9"},  // not UTF-8: byte by byte
    };
    for (const Case& c : cases) {
        char16_t* pCopy = nullptr;
        ASSERT_EQ(QRXstrWidenDup(&pCopy, c.narrow), QRX_ERROR_NONE) << c.narrow;
        EXPECT_EQ(std::u16string(pCopy), c.wide) << c.narrow;
        QRXMemFree(pCopy);

        char* pBack = nullptr;
        ASSERT_EQ(QRXstrNarrowDup(&pBack, c.wide.c_str()), QRX_ERROR_NONE);
        // For the byte-wise case the narrow copy is the UTF-8 form of é, two bytes, so it does not
        // give back the original single byte.
        EXPECT_EQ(std::string(pBack), QRXWideToUtf8(c.wide));
        QRXMemFree(pBack);
    }
}

TEST(CStrings, RefusalsLeaveTheOutPointer)
{
    char16_t existingWide[] = u"keep";
    char16_t* pWide = existingWide;
    // A non-null out pointer is refused, so a buffer the caller still holds is neither overwritten
    // nor replaced.
    EXPECT_EQ(QRXstrWidenDup(&pWide, "x"), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pWide, existingWide);
    EXPECT_EQ(QRXstrWidenDup(nullptr, "x"), QRX_ERROR_INVALID_PARAMETER);
    pWide = nullptr;
    EXPECT_EQ(QRXstrWidenDup(&pWide, nullptr), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pWide, nullptr);

    char existingNarrow[] = "keep";
    char* pNarrow = existingNarrow;
    EXPECT_EQ(QRXstrNarrowDup(&pNarrow, u"x"), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(pNarrow, existingNarrow);
    EXPECT_EQ(QRXstrNarrowDup(nullptr, u"x"), QRX_ERROR_INVALID_PARAMETER);
    pNarrow = nullptr;
    EXPECT_EQ(QRXstrNarrowDup(&pNarrow, nullptr), QRX_ERROR_INVALID_PARAMETER);
}

TEST(CStrings, FailedAllocationIsOutOfMemory)
{
    // While this guard is in scope, the allocations both helpers make fail, and the out pointers
    // must stay null.
    QRX::test::CFailingRecordAllocations failing(0);
    char16_t* pWide = nullptr;
    EXPECT_EQ(QRXstrWidenDup(&pWide, "x"), QRX_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(pWide, nullptr);
    char* pNarrow = nullptr;
    EXPECT_EQ(QRXstrNarrowDup(&pNarrow, u"x"), QRX_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(pNarrow, nullptr);
}

}  // namespace
