/*
 * Checks the error-code tables, the per-thread error record, the CError value and the message-box
 * hook. Each code maps to a message and a printf-style format; codes outside 0 to 121 read the
 * invalid-value entry. The table setter and the caller-format setter write a record that belongs
 * to the calling thread and cut its text at 2047 bytes; CError::Set writes that record too, and a
 * CError built from a code alone reads it back. The fixtures free the record before and after each
 * case and switch off simulated allocation failure, so no case sees another's record.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/message_box.h"
#include "runtime/error_codes.h"
#include "runtime/memory.h"
#include "runtime/thread_error.h"

namespace {

using QRX::CError;
using QRX::CWideText;

// Builds the string from the pointer and Length(), so the comparison covers exactly the text's own
// code units.
std::u16string Wide(const CWideText& text)
{
    return std::u16string(text.c_str(), text.Length());
}

// ---- Code texts ------------------------------------------------------------------------------------

TEST(ErrorCodesTest, CodesOutsideTheRangeReadTheInvalidValueEntry)
{
    // 122 to 124 lie just past the last valid code; negative and extreme values must also land on
    // the invalid-value text rather than on a table row.
    for (int32_t nCode : {122, 123, 124, 5000, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(nCode);
        const auto eCode = static_cast<QRXError>(nCode);
        EXPECT_STREQ(QRXErrorMessage(eCode), "Invalid QRXError value!");
        EXPECT_STREQ(QRX::detail::ErrorFormat(eCode), "Invalid QRXError value!");
    }
}

TEST(ErrorCodesTest, EndsOfTheValidRangeAreTheirOwn)
{
    EXPECT_STREQ(QRXErrorMessage(QRX_ERROR_NONE), "No Error");
    // The message and format texts of code 0 differ in case, so the two tables are checked
    // separately.
    EXPECT_STREQ(QRX::detail::ErrorFormat(QRX_ERROR_NONE), "No error");
    EXPECT_STREQ(QRXErrorMessage(QRX_ERROR_NO_VALUE), "No value");
    // These pin the numbering: 121 is the last valid code, so the valid rows run from 0 to 121.
    EXPECT_EQ(QRX_ERROR_NO_VALUE, 121);
    EXPECT_EQ(QRX_ERROR_INVALID_CODE, 84);
}

TEST(ErrorCodesTest, ReservedAndClosingEntries)
{
    struct Row {
        int32_t nIndex;
        const char* pText;
    };
    // Raw entry lookups reach past the valid codes: row 122 holds a closing marker, row 123 an
    // empty string, and an index outside the table gives null rather than text.
    const Row rows[] = {{3, "Reserved error 3"},
                        {4, "Reserved error 4"},
                        {6, "Reserved error 6"},
                        {122, "Max QRXError enum value!"},
                        {123, ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nIndex);
        EXPECT_STREQ(QRX::detail::ErrorMessageEntry(row.nIndex), row.pText);
        EXPECT_STREQ(QRX::detail::ErrorFormatEntry(row.nIndex), row.pText);
    }
    EXPECT_EQ(QRX::detail::ErrorMessageEntry(124), nullptr);
    EXPECT_EQ(QRX::detail::ErrorFormatEntry(-1), nullptr);
}

// Texts whose oddities (spelling, punctuation) callers and hosts match on.
TEST(ErrorCodesTest, LiteralTextsAreKeptExactly)
{
    struct Row {
        QRXError eCode;
        const char* pMessage;
        const char* pFormat;
    };
    // Several rows break the pattern of the next case, for example the connection-lost format does
    // not begin with its message and the bands format puts placeholders inside the sentence, so
    // they are listed whole.
    const Row rows[] = {
        {QRX_ERROR_FILE_OPEN_FAILED, "File open failed", "Could not open file \"%s\" %s"},
        {QRX_ERROR_NET_PACKET_REQUEST_NOT_IMPLEMENTED, "Packet request type not yet implemented",
         "Packet request type not yet implemented %d"},
        {QRX_ERROR_HTTP_PROXY_AUTHENTICATION, "Your HTTP proxy requires authentication",
         "Your HTTP proxy requires authentication,\nthis is presently unsupported"},
        {QRX_ERROR_VERSION_PARAMETER_MISMATCH, "Parameter not matched for corresponding compresion version",
         "Parameter not matched for corresponding compresion version %s"},
        {QRX_ERROR_TOO_MANY_BANDS, "More bands specified than exist in this file",
         "More bands specified than exist (%d) in this file (%d)"},
        {QRX_ERROR_ZOVO_VERSION_INCOMPATIBLE, "The ZOVO client version is incompatible with this server",
         "The ZOVO client version (%s) is incompatible with this server (%s)"},
        {QRX_ERROR_NET_CONNECTION_LOST, "Loss of connection to server", "Lost of connection to server : %s"},
        {QRX_ERROR_GPD_SERVER, "User specified Geographic Projection Database data server failed",
         "User specified Geographic Projection Database data server failed while loading %s.  Please check your "
         "network connection and if the problem persists contact the website administrator."},
        {QRX_ERROR_LAYER_EXISTS, "Layer already exists with this layer name",
         "Layer already exists with this name : %s"},
        {QRX_ERROR_VIEW_SIZE_LIMIT,
         "View size is limited to the set values (or default 6000x6000) or 64 high in progressive mode",
         "View size is limited to the set values (or default 6000x6000) or 64 high in progressive mode"},
        {QRX_ERROR_OTDF_VERSION_UNSUPPORTED, "Unsupported OTDF verion number.", "Unsupported OTDF verion number."},
        {QRX_ERROR_PROJECTION_MISMATCH, "Image projection doesn't match controlling layer",
         "Image projection doesn't match controlling layer : %s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.eCode);
        EXPECT_STREQ(QRXErrorMessage(row.eCode), row.pMessage);
        EXPECT_STREQ(QRX::detail::ErrorFormat(row.eCode), row.pFormat);
    }
}

// Most format texts are the message plus a placeholder; a slip in one of the 124 rows shows here.
TEST(ErrorCodesTest, FormatTextsFollowTheirMessages)
{
    struct Group {
        const char* pSuffix;
        std::vector<int32_t> codes;
    };
    // The suffix is appended to the message to predict the format; code 41, for example, must
    // format as its message followed by a space and %s. Codes in no group, such as 2, are covered
    // by the literal-text case.
    const Group groups[] = {
        {"", {1,  5,  7,  10, 11, 15,  18,  19,  20,  21,  22,  26,  27,  29,  30,  31,  32,  33, 34,
              35, 40, 45, 51, 52, 53,  54,  56,  57,  58,  61,  65,  66,  67,  68,  69,  70,  71, 72,
              75, 82, 83, 84, 98, 106, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121}},
        {" %s", {12, 13, 14, 16, 17, 24, 25, 28, 36, 37, 38, 39, 41, 42, 43, 44, 46, 47, 48, 49, 50, 55, 60, 63, 64}},
        {" : %s", {73, 74, 77, 78, 79, 80, 81, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 102, 103, 104, 105}},
        {": %s", {95, 96, 99, 100, 107, 108, 109}},
    };
    for (const Group& group : groups) {
        for (int32_t nCode : group.codes) {
            SCOPED_TRACE(nCode);
            const auto eCode = static_cast<QRXError>(nCode);
            EXPECT_EQ(std::string(QRX::detail::ErrorFormat(eCode)),
                      std::string(QRXErrorMessage(eCode)) + group.pSuffix);
        }
    }
}

// ---- Thread error record ---------------------------------------------------------------------------

// Each case starts on a thread without a record.
class ThreadErrorTest : public ::testing::Test {
protected:
    // Freeing first gives each case a thread without a record, since an earlier case on the same
    // thread may have left one.
    void SetUp() override { QRXThreadErrorFree(); }
    void TearDown() override
    {
        // Simulated failure is switched off before the free, so a case that turned it on cannot
        // carry it into the next.
        QRX::detail::SimulateThreadErrorAllocationFailure(false);
        QRXThreadErrorFree();
    }
};

TEST_F(ThreadErrorTest, WithoutRecordTheCodeIsZeroAndTextsComeFromTheTable)
{
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_NONE);
    // With no record, the text for a code is its table message, not a stored text.
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "An invalid parameter was used");
}

TEST_F(ThreadErrorTest, TableFormatOfCode2)
{
    const char* pText = QRXSetThreadErrorFromTable(QRX_ERROR_FILE_OPEN_FAILED, "a.vav", "x");
    EXPECT_STREQ(pText, "Could not open file \"a.vav\" x");
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_FILE_OPEN_FAILED);
    // For the stored code the getter returns the record's own buffer, pointer-equal to the
    // setter's result; any other code still reads the table message.
    EXPECT_EQ(QRXThreadErrorText(QRX_ERROR_FILE_OPEN_FAILED), pText);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_READ_WRITE), "Could not perform Read/Write on file");
}

TEST_F(ThreadErrorTest, LaterErrorsOverwriteTheRecordInPlace)
{
    const char* pFirst = QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, "first");
    const char* pSecond = QRXSetThreadErrorFromTable(QRX_ERROR_TOO_MANY_BANDS, 5, 3);
    // Both setters return one buffer: the record is reused and rewritten, so a pointer returned
    // earlier now reads the later text.
    EXPECT_EQ(pFirst, pSecond);
    EXPECT_STREQ(pSecond, "More bands specified than exist (5) in this file (3)");
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "An invalid parameter was used");
}

TEST_F(ThreadErrorTest, CallerFormatReturnsTheCountOrMinusOneWhenCut)
{
    // The return is the formatted length, 6 for "abc-42"; a text longer than the 2047 bytes the
    // record holds returns -1 and keeps the first 2047.
    EXPECT_EQ(QRXSetThreadError(QRX_ERROR_SERVER, "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_SERVER), "abc-42");

    const std::string sLong(3000, 'q');
    EXPECT_EQ(QRXSetThreadError(QRX_ERROR_SERVER, "%s", sLong.c_str()), -1);
    EXPECT_EQ(std::string(QRXThreadErrorText(QRX_ERROR_SERVER)), sLong.substr(0, 2047));
}

TEST_F(ThreadErrorTest, TableTextOf3000CharactersKeepsTheFirst2047)
{
    std::string sLong;
    for (int i = 0; i < 3000; ++i) {
        sLong += static_cast<char>('a' + i % 26);
    }
    const char* pText = QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, sLong.c_str());
    // The cut applies to the whole formatted text: the message and its space take 30 bytes,
    // leaving 2017 letters of the argument.
    const std::string sExpected = ("An invalid parameter was used " + sLong).substr(0, 2047);
    EXPECT_EQ(std::string(pText), sExpected);
}

TEST_F(ThreadErrorTest, NothingIsStoredWhenNoRecordCanBeAllocated)
{
    QRX::detail::SimulateThreadErrorAllocationFailure(true);
    // Without a record the table setter returns the table message itself and the caller-format
    // setter returns -1; CError still keeps its own message, and nothing is stored for the thread.
    EXPECT_STREQ(QRXSetThreadErrorFromTable(QRX_ERROR_FILE_OPEN_FAILED, "a.vav", "x"), "File open failed");
    EXPECT_EQ(QRXSetThreadError(QRX_ERROR_SERVER, "%s", "abc"), -1);
    CError error;
    error.Set(QRX_ERROR_INVALID_PARAMETER, "Here", "message");
    EXPECT_EQ(Wide(error.GetMessage()), u"message");
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_NONE);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_SERVER), "Server error");
}

TEST_F(ThreadErrorTest, DetachLeavesTheRecordToItsNewOwner)
{
    const char* pText = QRXSetThreadErrorFromTable(QRX_ERROR_SERVER, "kept");
    // After detaching, the thread reads as having no record, and the caller owns the allocation
    // and must free it from its start.
    QRXThreadErrorDetach();
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_NONE);
    EXPECT_STREQ(pText, "Server error kept");  // still allocated: detaching freed nothing
    // The record begins at its code; the text is the record's member.
    QRXMemFree(const_cast<char*>(pText) - offsetof(QRXThreadErrorRecord, m_szText));
}

// ---- Error value -----------------------------------------------------------------------------------

class ErrorValueTest : public ThreadErrorTest {};

TEST_F(ErrorValueTest, DefaultValueIsSuccessWithEmptyTexts)
{
    const CError error;
    // A default value is success: code 0, an empty message and a location that is an empty string
    // rather than null.
    EXPECT_EQ(error.GetCode(), QRX_ERROR_NONE);
    EXPECT_FALSE(error.Failed());
    EXPECT_EQ(error.GetMessage().Length(), 0u);
    ASSERT_NE(error.GetLocation(), nullptr);
    EXPECT_STREQ(error.GetLocation(), "");
}

TEST_F(ErrorValueTest, FullTextsAreExact)
{
    // The full text is a fixed prefix, the decimal code, the quoted table message, a location part
    // only when a location is given, then the message, so the default value ends in a quote and a
    // space.
    EXPECT_EQ(Wide(CError().GetFullMessage()), u"An error has occurred: Error 0\"No Error\" ");
    EXPECT_EQ(Wide(CError(QRX_ERROR_INVALID_PARAMETER, "QRX::SDK::CNode2D::Read", "abc").GetFullMessage()),
              u"An error has occurred: Error 47\"An invalid parameter was used\"  location "
              u"\"QRX::SDK::CNode2D::Read\" abc");
    // A null location reads as empty; an unknown code shows its own number with the invalid-value text.
    EXPECT_EQ(Wide(CError(static_cast<QRXError>(-7), nullptr, u"m").GetFullMessage()),
              u"An error has occurred: Error -7\"Invalid QRXError value!\" m");
}

TEST_F(ErrorValueTest, ContextsAppendLinesInTheOrderAdded)
{
    // AddContext returns the same object so calls chain; each call appends a CRLF line "From
    // location <loc> : <text>" to the message, and the code is kept.
    CError error(QRX_ERROR_FILE_IO_ERROR, "QRX::CFileStream::Read", u"short read");
    const CError& result = error.AddContext(CError::CContext("QRX::SDK::CNode2D::Read", u"first"))
                               .AddContext(CError::CContext("QRX::CView::Read", u"second"));
    EXPECT_EQ(&result, &error);
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_IO_ERROR);
    const std::u16string sLines =
        u"\r\nFrom location QRX::SDK::CNode2D::Read : first\r\nFrom location QRX::CView::Read : second";
    EXPECT_EQ(Wide(error.GetMessage()), u"short read" + sLines);
    const std::u16string sFull = Wide(error.GetFullMessage());
    ASSERT_GT(sFull.size(), sLines.size());
    // The full text ends with the same lines, since it ends with the message.
    EXPECT_EQ(sFull.substr(sFull.size() - sLines.size()), sLines);
}

TEST_F(ErrorValueTest, SetKeepsPercentSignsAsPlainText)
{
    CError error;
    // Set passes the message through as plain text, so % sequences reach both the value and the
    // thread record unformatted.
    error.Set(QRX_ERROR_INVALID_PARAMETER, "QRX::Here", "value %d is bad");
    EXPECT_EQ(error.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(error.GetLocation(), "QRX::Here");
    EXPECT_EQ(Wide(error.GetMessage()), u"value %d is bad");
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_INVALID_PARAMETER);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "value %d is bad");
}

TEST_F(ErrorValueTest, SetFormsAndTheThreadRecord)
{
    CError error(QRX_ERROR_SERVER, "Old", u"old message");

    // Each form below also writes the thread record: a null narrow message leaves the value's
    // message alone but stores an empty text for the thread, and a null location becomes an empty
    // one.
    error.Set(QRX_ERROR_FILE_CLOSE_ERROR, nullptr, static_cast<const char*>(nullptr));
    EXPECT_EQ(Wide(error.GetMessage()), u"old message");  // a null narrow message keeps the message
    EXPECT_STREQ(error.GetLocation(), "");
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_CLOSE_ERROR), "");

    // The two-argument form changes only the value's code and location; the thread record keeps
    // the code set before.
    error.Set(QRX_ERROR_FILE_NOT_FOUND, "Loc");  // code and location only
    EXPECT_EQ(error.GetCode(), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Wide(error.GetMessage()), u"old message");
    EXPECT_EQ(QRXThreadErrorCode(), QRX_ERROR_FILE_CLOSE_ERROR);

    // A wide message reaches the record as UTF-8, so é becomes two bytes.
    error.Set(QRX_ERROR_FILE_INVALID, "Loc", CWideText(u"caf\u00e9"));
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_INVALID), "caf\xC3\xA9");

    // A null wide message, unlike a null narrow one, empties the value's message.
    error.Set(QRX_ERROR_FILE_OPEN_ERROR, "Loc", static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(error.GetMessage().Length(), 0u);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_FILE_OPEN_ERROR), "");

    error.Set(QRX_ERROR_FILE_OPEN_ERROR, "Loc", "caf\xE9");  // not UTF-8: widened byte by byte
    EXPECT_EQ(Wide(error.GetMessage()), u"caf\u00e9");
}

TEST_F(ErrorValueTest, LongMessagesAreCutInTheThreadRecordOnly)
{
    const std::string sNarrow(3000, 'n');
    CError error;
    error.Set(QRX_ERROR_SERVER, "Loc", sNarrow.c_str());
    EXPECT_EQ(error.GetMessage().Length(), 3000u);
    // The value keeps all 3000 characters; only the record's copy stops at 2047.
    EXPECT_EQ(std::string(QRXThreadErrorText(QRX_ERROR_SERVER)), sNarrow.substr(0, 2047));

    // The UTF-8 of a wide message is cut between characters, never inside one.
    std::u16string sWide(2046, u'w');
    // 2046 one-byte letters plus two two-byte characters: the first é would end at byte 2048, past
    // the 2047 the record holds, so both are dropped and only the letters remain.
    sWide += u"\u00e9\u00e9";
    error.Set(QRX_ERROR_SERVER, "Loc", CWideText(sWide));
    EXPECT_EQ(std::string(QRXThreadErrorText(QRX_ERROR_SERVER)), std::string(2046, 'w'));
}

TEST_F(ErrorValueTest, CodeAloneTakesTheThreadText)
{
    // The record's UTF-8 text is decoded back to UTF-16 when a CError takes its message from it.
    QRXSetThreadErrorFromTable(QRX_ERROR_FILE_OPEN_FAILED, "a\xC3\xA9.vav", "x");
    const CError fromRecord(QRX_ERROR_FILE_OPEN_FAILED);
    EXPECT_EQ(Wide(fromRecord.GetMessage()), u"Could not open file \"a\u00e9.vav\" x");
    EXPECT_STREQ(fromRecord.GetLocation(), "");

    // A code that differs from the stored one falls back to its table message.
    const CError fromTable(QRX_ERROR_FILE_IO_ERROR);
    EXPECT_EQ(Wide(fromTable.GetMessage()), u"File IO error");
}

TEST_F(ErrorValueTest, CopiesCarryAllThree)
{
    const CError original(QRX_ERROR_END_OF_FILE, "QRX::CStream::Read", u"at 12");
    CError copy(original);
    CError assigned;
    assigned = original;
    // Copy construction and assignment both carry code, location and message; the location
    // compares equal as a pointer, so both objects point at the same text.
    for (const CError* pError : {&copy, &assigned}) {
        EXPECT_EQ(pError->GetCode(), QRX_ERROR_END_OF_FILE);
        EXPECT_EQ(pError->GetLocation(), original.GetLocation());
        EXPECT_EQ(Wide(pError->GetMessage()), u"at 12");
    }
}

CError Fails()
{
    return CError(QRX_ERROR_FILE_NOT_FOUND, "QRX::Inner", u"missing");
}

CError Succeeds()
{
    return CError();
}

// A successful call passes through without adding context; a failed one returns at once with a
// context line appended, so the end is not reached.
CError Outer(bool bFail, bool* pReachedEnd)
{
    QRX_RETURN_IF_FAILED(Succeeds(), "QRX::Outer", u"never added");
    if (bFail) {
        // A narrow context text is accepted as well as a wide one and shows up as "From location
        // QRX::Outer : opening".
        QRX_RETURN_IF_FAILED(Fails(), "QRX::Outer", "opening");
    }
    *pReachedEnd = true;
    return CError();
}

TEST_F(ErrorValueTest, PropagationMacroReturnsFailuresWithContext)
{
    bool bReachedEnd = false;
    const CError failed = Outer(true, &bReachedEnd);
    EXPECT_FALSE(bReachedEnd);
    EXPECT_EQ(failed.GetCode(), QRX_ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(failed.GetLocation(), "QRX::Inner");
    EXPECT_EQ(Wide(failed.GetMessage()), u"missing\r\nFrom location QRX::Outer : opening");

    const CError succeeded = Outer(false, &bReachedEnd);
    EXPECT_TRUE(bReachedEnd);
    EXPECT_FALSE(succeeded.Failed());
}

TEST_F(ErrorValueTest, FullTextCopies)
{
    const CError error(QRX_ERROR_INVALID_PARAMETER, "L", u"m\u00e9");
    const std::string sFull =
        "An error has occurred: Error 47\"An invalid parameter was used\"  location \"L\" m\xC3\xA9";

    // The Dup helpers return UTF-8 copies of the full text that the caller frees with QRXMemFree;
    // a null format appends nothing.
    char* pPlain = QRXErrorFullTextDup(error);
    EXPECT_EQ(std::string(pPlain), sFull);
    QRXMemFree(pPlain);

    char* pNoSuffix = QRXErrorFullTextDupFormat(error, nullptr);
    EXPECT_EQ(std::string(pNoSuffix), sFull);
    QRXMemFree(pNoSuffix);

    char* pNarrow = QRXErrorFullTextDupFormat(error, " (%d %s)", 3, "x");
    EXPECT_EQ(std::string(pNarrow), sFull + " (3 x)");
    QRXMemFree(pNarrow);

    const std::string sLong(1500, 's');
    // Only the appended part is limited: of 1500 characters it keeps 1023, while the full text
    // before it stays whole.
    char* pCut = QRXErrorFullTextDupFormat(error, "%s", sLong.c_str());
    EXPECT_EQ(std::string(pCut), sFull + sLong.substr(0, 1023));
    QRXMemFree(pCut);

    // The wide form takes %ls for UTF-16 arguments and returns UTF-16.
    char16_t* pWide = QRXErrorFullTextDupFormatW(error, u"%ls-%d", u"w", 5);
    EXPECT_EQ(std::u16string(pWide), Wide(error.GetFullMessage()) + u"w-5");
    QRXMemFree(pWide);
}

// ---- Message box -----------------------------------------------------------------------------------

struct ShownBox {
    void* pOwner = nullptr;
    std::u16string sText;
    std::u16string sCaption;
    uint32_t nStyle = 0;
};

// Filled by RecordBox so a case can read what would have been shown; MessageBoxTest clears it
// before each case.
ShownBox g_LastBox;

int32_t RecordBox(void* pOwner, const char16_t* pText, const char16_t* pCaption, uint32_t nStyle)
{
    // The pointers are copied into owned strings; returning 7 lets a case check that
    // QRXErrorMessageBox passes the hook's answer back.
    g_LastBox = {pOwner, pText, pCaption, nStyle};
    return 7;
}

class MessageBoxTest : public ThreadErrorTest {
protected:
    void SetUp() override
    {
        ThreadErrorTest::SetUp();
        g_LastBox = {};
        // The hook is process-wide, so the previous one is saved here and put back in TearDown.
        m_pPrevious = QRXSetMessageBoxHandler(&RecordBox);
    }
    void TearDown() override
    {
        QRXSetMessageBoxHandler(m_pPrevious);
        ThreadErrorTest::TearDown();
    }

    QRXMessageBoxHandler m_pPrevious = nullptr;
};

TEST_F(MessageBoxTest, HookReceivesTextCaptionAndStyle)
{
    int nOwner = 0;
    QRXSetThreadErrorFromTable(QRX_ERROR_FILE_NOT_FOUND, "caf\xC3\xA9.vav");
    EXPECT_EQ(QRXErrorMessageBox(QRX_ERROR_FILE_NOT_FOUND, &nOwner), 7);
    EXPECT_EQ(g_LastBox.pOwner, &nOwner);
    // The box shows the thread's record text for the matching code, converted from UTF-8 to
    // UTF-16.
    EXPECT_EQ(g_LastBox.sText, u"File not found : caf\u00e9.vav");
    EXPECT_EQ(g_LastBox.sCaption, u"QRX Error");
    EXPECT_EQ(g_LastBox.nStyle, 0x200010u);

    // Another code shows the table message; a text that is not UTF-8 is widened byte by byte.
    QRXErrorMessageBox(QRX_ERROR_FILE_IO_ERROR, nullptr);
    EXPECT_EQ(g_LastBox.sText, u"File IO error");
    QRXSetThreadError(QRX_ERROR_SERVER, "%s", "caf\xE9");
    QRXErrorMessageBox(QRX_ERROR_SERVER, nullptr);
    EXPECT_EQ(g_LastBox.sText, u"caf\u00e9");
}

TEST_F(MessageBoxTest, DefaultShowsNothingAndAnswersOk)
{
    // Clearing the hook returns the one SetUp installed; with no hook the box call answers 1
    // without calling anything, so the recorded box stays empty.
    EXPECT_EQ(QRXSetMessageBoxHandler(nullptr), &RecordBox);
    EXPECT_EQ(QRXErrorMessageBox(QRX_ERROR_SERVER, nullptr), 1);
    EXPECT_TRUE(g_LastBox.sCaption.empty());
}

}  // namespace
