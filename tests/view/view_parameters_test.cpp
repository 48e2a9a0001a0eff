// View parameters: the setter and getter tables, the code table and the variadic forms.

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/thread_error.h"
#include "tests/view/view_test_support.h"
#include "view/process_values.h"
#include "view/view_parameters.h"

namespace QRX::test {
namespace {

using ParameterTest = CViewTest;

// The names of the stored entries, in order.
std::vector<std::string> EntryNames(const CView& view)
{
    std::vector<std::string> names;
    // Entries come back as base pointers in the order they were stored.
    for (const CView::ParameterValuePairBase* pEntry : view.GetParameters())
        names.push_back(pEntry->GetName());
    return names;
}

// The value of an entry that must have been stored as a T.
template <class T>
T EntryValue(const CView& view, size_t nIndex)
{
    // The cast succeeds only for an entry stored with exactly type T; at() throws on an index past
    // the end.
    const auto* pEntry = dynamic_cast<const CView::ParameterValuePair<T>*>(view.GetParameters().at(nIndex));
    if (!pEntry) {
        ADD_FAILURE() << "entry " << nIndex << " holds another type";
        // A default value lets the calling assertion go on after the failure has been recorded.
        return T{};
    }
    return pEntry->Get();
}

// The va_list is started on the arguments after the name and passed whole to SetParameterV, then
// ended before returning.
QRXError SetVariadic(CView& view, const char* pName, ...)
{
    va_list args;
    va_start(args, pName);
    const QRXError eCode = view.SetParameterV(pName, args).GetCode();
    va_end(args);
    return eCode;
}

std::string TextParameter(CView& view, const char* pName)
{
    char* pText = nullptr;
    EXPECT_EQ(view.GetParameter(pName, &pText).GetCode(), QRX_ERROR_NONE) << pName;
    // "<null>" tells a missing text apart from an empty one, which the tests below both expect.
    std::string text = pText ? pText : "<null>";
    // The text returned by GetParameter belongs to the caller and is released with QRXMemFree.
    QRXMemFree(pText);
    return text;
}

TEST_F(ParameterTest, EveryViewStartsWithTheDitherEntry)
{
    CView view;
    // A new view holds exactly one entry, the dither flag, set to true.
    EXPECT_EQ(EntryNames(view), std::vector<std::string>{"VAV:READER:DITHER:ENABLE"});
    EXPECT_TRUE(EntryValue<bool>(view, 0));
    // Replaced in place, never appended.
    ASSERT_FALSE(view.SetParameter("vav:reader:dither:enable", 0).Failed());
    EXPECT_EQ(view.GetParameters().size(), 1u);
    EXPECT_FALSE(EntryValue<bool>(view, 0));
    int32_t nDither = -1;
    ASSERT_FALSE(view.GetParameter("VAV:READER:DITHER:ENABLE", &nDither).Failed());
    // The getter does not answer with the stored entry, which now holds false.
    EXPECT_EQ(nDither, 1);  // no reader: configuration code 0
    EXPECT_TRUE(view.GetParameters()[0]->IsNamed("Vav:Reader:Dither:Enable"));
}

TEST_F(ParameterTest, SettersStoreOnlyAcceptedValues)
{
    struct Case {
        const char* pName;
        uint32_t nValue;
        bool bStored;
    };
    // Precinct sizes of 64 and 32768 are stored while 16, 48 and 65536 are not; tile sizes of 4096
    // and 1 << 30 are stored while 16 and 100 are not; 32 levels are stored but not 33.
    const Case cases[] = {
        {"JP2:COMPRESS:PRECINCT:WIDTH", 48, false},   {"JP2:COMPRESS:PRECINCT:WIDTH", 65536, false},
        {"JP2:COMPRESS:PRECINCT:WIDTH", 64, true},    {"JP2:COMPRESS:PRECINCT:HEIGHT", 32768, true},
        {"JP2:COMPRESS:PRECINCT:HEIGHT", 16, false},  {"JP2:COMPRESS:TILE:WIDTH", 16, false},
        {"JP2:COMPRESS:TILE:WIDTH", 4096, true},      {"JP2:COMPRESS:TILE:HEIGHT", 1u << 30, true},
        {"JP2:COMPRESS:TILE:HEIGHT", 100, false},     {"JP2:COMPRESS:LEVELS", 32, true},
        {"JP2:COMPRESS:LEVELS", 33, false},           {"JP2:COMPRESS:LAYERS", 65535, true},
        {"JP2:DECOMPRESS:LAYERS", 65536, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pName) + " " + std::to_string(c.nValue));
        CView view;
        // A refused value still returns QRX_ERROR_NONE; the only difference is whether an entry is
        // added.
        EXPECT_EQ(view.SetParameter(c.pName, c.nValue).GetCode(), QRX_ERROR_NONE);
        // Two entries means the dither flag plus the new value.
        ASSERT_EQ(view.GetParameters().size(), c.bStored ? 2u : 1u);
        if (c.bStored) {
            EXPECT_EQ(EntryValue<unsigned int>(view, 1), c.nValue);
        }
    }
    CView view;
    // A reconstruction parameter of 1.0 adds no entry, while 0.0 is stored as a float at index 1.
    ASSERT_FALSE(view.SetParameter("JPC:DECOMPRESS:RECONSTRUCTION:PARAMETER", 1.0).Failed());
    EXPECT_EQ(view.GetParameters().size(), 1u);
    ASSERT_FALSE(view.SetParameter("JPC:DECOMPRESS:RECONSTRUCTION:PARAMETER", 0.0).Failed());
    ASSERT_EQ(view.GetParameters().size(), 2u);
    EXPECT_EQ(EntryValue<float>(view, 1), 0.0f);
    // The next five settings land at indexes 2 to 6 in call order.
    ASSERT_FALSE(view.SetParameter("JP2:COMPRESS:INCLUDE:SOP", 1).Failed());
    ASSERT_FALSE(view.SetParameter("JP2:COMPRESS:INCLUDE:EPH", 2).Failed());
    ASSERT_FALSE(view.SetParameter("JPC:COMPRESSMEM:LEVEL", 0x1FF).Failed());
    ASSERT_FALSE(view.SetParameter("JPC:DECOMPRESS:TILE:THREADS", 0x12345).Failed());
    ASSERT_FALSE(view.SetParameter("VAV:BLOCKSIZE:X", -7).Failed());
    EXPECT_TRUE(EntryValue<bool>(view, 2));
    // EPH was given 2 and is stored as false, while SOP given 1 is stored as true.
    EXPECT_FALSE(EntryValue<bool>(view, 3));
    // 0x1FF is stored as an unsigned char and keeps only its low byte, 0xFF; 0x12345 likewise
    // keeps 0x2345 as an unsigned short.
    EXPECT_EQ(EntryValue<unsigned char>(view, 4), 0xFF);
    EXPECT_EQ(EntryValue<unsigned short>(view, 5), 0x2345);
    EXPECT_EQ(EntryValue<int>(view, 6), -7);
}

TEST_F(ParameterTest, TheNitfProfilesSetTheirSettingsInOrder)
{
    CView view;
    // One call stores the profile name followed by seven settings.
    ASSERT_FALSE(view.SetParameter("JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE").Failed());
    const std::vector<std::string> expected{
        "VAV:READER:DITHER:ENABLE",   "JP2:COMPRESS:PROFILE:NITF:BIIF:EPJE", "JP2:COMPRESS:PROGRESSION:RLCP",
        "JP2:COMPRESS:LEVELS",        "JP2:COMPRESS:LAYERS",                 "JP2:COMPRESS:TILE:WIDTH",
        "JP2:COMPRESS:TILE:HEIGHT",   "JP2:COMPRESS:PRECINCT:WIDTH",         "JP2:COMPRESS:PRECINCT:HEIGHT"};
    EXPECT_EQ(EntryNames(view), expected);
    // Index 3 is LEVELS, 4 is LAYERS, 5 is TILE:WIDTH and 8 is PRECINCT:HEIGHT.
    EXPECT_EQ(EntryValue<unsigned int>(view, 3), 5u);
    EXPECT_EQ(EntryValue<unsigned int>(view, 4), 19u);
    EXPECT_EQ(EntryValue<unsigned int>(view, 5), 1024u);
    EXPECT_EQ(EntryValue<unsigned int>(view, 8), 32768u);
    CView npje;
    // Selecting a setting by code 3 stores a profile whose progression entry at index 2 is LRCP.
    ASSERT_FALSE(npje.SetParameter(3).Failed());
    EXPECT_EQ(EntryNames(npje)[2], "JP2:COMPRESS:PROGRESSION:LRCP");
}

TEST_F(ParameterTest, ProcessWideValues)
{
    CView view;
    // Geodata usage is process-wide, so the test starts from a known value of 10 and restores it
    // at the end.
    QRXSetGeodataUsage(10);
    // 3 is not among the valid usage values checked below, so the setter succeeds but leaves 10 in
    // place.
    ASSERT_FALSE(view.SetParameter("JP2:GEODATA:USAGE", 3u).Failed());
    EXPECT_EQ(QRXGetGeodataUsage(), 10u);
    // Code 40 sets the same value by number, and 273 is accepted.
    ASSERT_FALSE(view.SetParameter(40, 273u).Failed());
    EXPECT_EQ(QRXGetGeodataUsage(), 273u);
    // Of 0 to 511, exactly the sixteen values listed are valid.
    for (uint32_t n = 0; n < 512; ++n) {
        const bool bValid = n == 0 || n == 1 || n == 2 || n == 4 || n == 10 || n == 12 || n == 17 || n == 20 ||
                            n == 33 || n == 34 || n == 84 || n == 98 || n == 140 || n == 161 || n == 266 || n == 273;
        EXPECT_EQ(QRXIsValidGeodataUsage(n), bValid) << n;
    }
    QRXSetGeodataUsage(10);

    EXPECT_FLOAT_EQ(QRX::JP2::GetGeodataPrecisionEpsilon(), 1e-9f);
    // A negative epsilon is ignored without an error.
    ASSERT_FALSE(view.SetParameter("JP2:GEODATA:PRECISION:EPSILON", -1.0).Failed());
    EXPECT_FLOAT_EQ(QRX::JP2::GetGeodataPrecisionEpsilon(), 1e-9f);
    ASSERT_FALSE(view.SetParameter("JP2:GEODATA:PRECISION:EPSILON", 0.25).Failed());
    EXPECT_FLOAT_EQ(QRX::JP2::GetGeodataPrecisionEpsilon(), 0.25f);
    // The epsilon is process-wide, so the default is put back for other tests.
    QRX::JP2::SetGeodataPrecisionEpsilon(1e-9f);
}

TEST_F(ParameterTest, CodesAndUnknownNames)
{
    CView view;
    // Codes 0 to 4 are refused by the getter.
    for (int32_t nCode = 0; nCode <= 4; ++nCode) {
        uint32_t nValue = 0;
        EXPECT_EQ(view.GetParameter(nCode, &nValue).GetCode(), QRX_ERROR_INVALID_PARAMETER) << nCode;
    }
    EXPECT_EQ(view.SetParameter(150, 1).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    const CError unknownCode = view.SetParameter(999, 1);
    EXPECT_EQ(unknownCode.GetCode(), QRX_ERROR_INVALID_PARAMETER);
    // An unknown code yields an error with an empty location and message.
    EXPECT_STREQ(unknownCode.GetLocation(), "");
    EXPECT_EQ(unknownCode.GetMessage().Length(), 0u);
    EXPECT_STREQ(QRXThreadErrorText(QRX_ERROR_INVALID_PARAMETER), "An invalid parameter was used Invalid Parameter type");

    const size_t nEntries = view.GetParameters().size();
    EXPECT_EQ(view.SetParameter("NO:SUCH:NAME", 1).GetCode(), QRX_ERROR_INVALID_PARAMETER);
    // An unknown name adds no entry.
    EXPECT_EQ(view.GetParameters().size(), nEntries);
    int32_t nValue = 5;
    const CError unknownName = view.GetParameter("NO:SUCH:NAME", &nValue);
    EXPECT_EQ(unknownName.GetMessage().ToUtf8(), std::string("Invalid Parameter type"));
    // A failed get leaves the caller's value untouched.
    EXPECT_EQ(nValue, 5);
    // A null value pointer is refused, not read.
    EXPECT_EQ(view.SetParameter("QRX:RESAMPLE:METHOD", static_cast<int32_t*>(nullptr)).GetCode(),
              QRX_ERROR_INVALID_PARAMETER);
    ASSERT_FALSE(view.SetParameter("QRX:RESAMPLE:METHOD", 0).Failed());

    // Codes 151 and 200 both store a value that reads back by the same code.
    ASSERT_FALSE(view.SetParameter(151, 1).Failed());
    ASSERT_FALSE(view.GetParameter(151, &nValue).Failed());
    EXPECT_EQ(nValue, 1);
    ASSERT_FALSE(view.SetParameter(200, 321).Failed());
    ASSERT_FALSE(view.GetParameter(200, &nValue).Failed());
    EXPECT_EQ(nValue, 321);
    EXPECT_STREQ(QRXViewParameterName(102), "JPC:DECOMPRESS:AUTOSCALE:UP");
    // Code 5 has no name, and the lookup answers with a null pointer.
    EXPECT_EQ(QRXViewParameterName(5), nullptr);
}

TEST_F(ParameterTest, TextsGoThroughTheVariadicForm)
{
    CView view;
    // In the variadic form the text is passed as a plain const char*.
    EXPECT_EQ(SetVariadic(view, "ZOVO:HTTP:HEADERS", "X-Key: one"), QRX_ERROR_NONE);
    EXPECT_EQ(view.GetHttpHeaders().ToUtf8(), std::string("X-Key: one"));
    ASSERT_FALSE(view.SetParameter("ZOVO:HTTP:HEADERS", "X-Key: three").Failed());
    EXPECT_EQ(view.GetHttpHeaders().ToUtf8(), std::string("X-Key: three"));
    const char* pText = "X-Key: two";
    // A const void* is taken as a pointer to the text pointer, so the address of pText is passed.
    ASSERT_FALSE(view.SetParameter("ZOVO:HTTP:HEADERS", static_cast<const void*>(&pText)).Failed());
    EXPECT_EQ(view.GetHttpHeaders().ToUtf8(), std::string("X-Key: two"));
    // A numeric parameter is read from the variadic list as an unsigned value.
    EXPECT_EQ(SetVariadic(view, "JP2:GEODATA:USAGE", 10u), QRX_ERROR_NONE);
}

TEST_F(ParameterTest, FileQueriesAnswerTheirDefaultsWithoutTheFormatsAnswers)
{
    CView closed;
    int32_t nValue = 99;
    // On a closed view the stream version answers -1; on the open view below it answers 0.
    ASSERT_FALSE(closed.GetParameter("SDK:ZOVOSTREAM:VERSION", &nValue).Failed());
    EXPECT_EQ(nValue, -1);
    ASSERT_FALSE(closed.GetParameter("VAV:BLOCKSIZE:X", &nValue).Failed());
    EXPECT_EQ(nValue, -1);
    ASSERT_FALSE(closed.GetParameter("JPC:DECOMPRESS:TILENR:X", &nValue).Failed());
    EXPECT_EQ(nValue, 0);
    nValue = 99;
    // With no file, the layer count is not written at all, so nValue keeps 99.
    ASSERT_FALSE(closed.GetParameter("JP2:DECOMPRESS:LAYERS", &nValue).Failed());
    EXPECT_EQ(nValue, 99);
    // With no file, the precinct size query gives an empty text while the progression order gives
    // no text.
    EXPECT_EQ(TextParameter(closed, "JPC:DECOMPRESS:PRECINCTSIZE:X"), "");
    EXPECT_EQ(TextParameter(closed, "JPC:DECOMPRESS:PROGRESSION:ORDER"), "<null>");
    // Asked before any file is open, the background colour fails with QRX_ERROR_FILE_INVALID
    // instead of giving a default.
    const CError background = closed.GetParameter("VAV:BACKGROUND:COLOR", &nValue);
    EXPECT_EQ(background.GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_EQ(background.GetMessage().ToUtf8(), std::string("Invalid file type for VAV:BACKGROUND:COLOR parameter"));

    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 3));
    ASSERT_FALSE(view->GetParameter("SDK:ZOVOSTREAM:VERSION", &nValue).Failed());
    EXPECT_EQ(nValue, 0);
    // The overlap size still answers -1 with a file open.
    ASSERT_FALSE(view->GetParameter("VAV:STORED:OVERLAP:SIZE", &nValue).Failed());
    EXPECT_EQ(nValue, -1);
    ASSERT_FALSE(view->GetParameter("VAV:READER:DITHER:ENABLE", &nValue).Failed());
    EXPECT_EQ(nValue, 0);  // the reader's own flag
}

// ---- answers from a format's entry ----

bool ReportHeader(SDK::CFileBase&, SDK::SJP2HeaderValues& values)
{
    // Each value can be traced to a getter below; for example, a code-block width exponent of 6
    // reads back as 64.
    values.bHasSizeMarker = true;
    values.bHasCodingStyle = true;
    values.nLayers = 3;
    values.nLevels = 5;
    values.nProgression = 2;
    values.nStyle = 6;
    values.nCodeBlockWidthExponent = 6;
    values.nCodeBlockHeightExponent = 5;
    // Three component depths come back as the text "8,12,8", and the two comments are joined by a
    // newline.
    values.componentBitDepths = {8, 12, 8};
    values.nSamplingX = 2;
    values.comments = {"first", "second"};
    return true;
}

bool ReportSignalledHeader(SDK::CFileBase& file, SDK::SJP2HeaderValues& values)
{
    (void)ReportHeader(file, values);
    values.bPrecinctsSignalled = true;
    // 0x87 gives 2^7 = 128 across and 2^8 = 256 down, and 0x78 the reverse, which shows in the X
    // and Y texts; 0x44 gives 2^4 = 16, the code-block width checked at the end.
    values.precinctSizes = {0x44, 0x87, 0x78};  // PPx low, PPy high
    // Progression 2 reads as RPCL; 9 reads as UNKNOWN.
    values.nProgression = 9;
    return true;
}

bool ReportBackground(SDK::CFileBase&, std::vector<double>& values)
{
    // The fractional 7.9 comes back as 7 in the text.
    values = {128.0, 0.0, 0.0, 7.9};
    return true;
}

class FormatAnswerTest : public CViewTest {
protected:
    // Re-registers the fakes with extra answers; the registry changes only while the toolkit stops.
    void Register(bool (*pfnHeader)(SDK::CFileBase&, SDK::SJP2HeaderValues&))
    {
        // Shutdown, clear, re-register the fakes, change the entries, then initialise again.
        QRXsdkShutdown();
        ASSERT_TRUE(SDK::CFormatRegistry::Clear());
        ASSERT_TRUE(RegisterFakeFormats(FakeViewSide()));
        // The entry is taken by value, one function pointer is replaced, and the change is stored
        // back with SetEntry.
        SDK::SFormatEntry jp2 = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_JP2);
        jp2.pfnGetJP2HeaderValues = pfnHeader;
        ASSERT_TRUE(SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_JP2, jp2));
        SDK::SFormatEntry vav = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_VAV);
        vav.pfnGetBackgroundValues = &ReportBackground;
        ASSERT_TRUE(SDK::CFormatRegistry::SetEntry(SDK::FILE_KIND_VAV, vav));
        QRXsdkInit();
    }
};

TEST_F(FormatAnswerTest, JpegTwoThousandValuesAreFormattedHere)
{
    Register(&ReportHeader);
    auto view = OpenView(WriteFake("a.jp2", SDK::FILE_KIND_JP2, 4, 4, 3));
    int32_t nValue = 0;
    ASSERT_FALSE(view->GetParameter("JP2:DECOMPRESS:LAYERS", &nValue).Failed());
    EXPECT_EQ(nValue, 3);
    ASSERT_FALSE(view->GetParameter("JPC:DECOMPRESS:RESOLUTION:LEVELS", &nValue).Failed());
    EXPECT_EQ(nValue, 5);
    ASSERT_FALSE(view->GetParameter("JPC:DECOMPRESS:CODEBLOCK:X", &nValue).Failed());
    EXPECT_EQ(nValue, 64);
    // With no precincts signalled, the text holds five entries of 32768.
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:PRECINCTSIZE:X"), "32768,32768,32768,32768,32768");
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:PROGRESSION:ORDER"), "RPCL");
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:BITDEPTH"), "8,12,8");
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:COMMENTS"), "first\nsecond");
    bool bExists = false;
    ASSERT_FALSE(view->GetParameter("JP2:DECOMPRESS:SOP:EXISTS", &bExists).Failed());
    EXPECT_TRUE(bExists);
    uint8_t nSampling = 0;
    ASSERT_FALSE(view->GetParameter("JPC:DECOMPRESS:SAMPLING:X", &nSampling).Failed());
    EXPECT_EQ(nSampling, 2);
    (void)view->Close(true);

    Register(&ReportSignalledHeader);
    // A second file is opened so that the new header function is the one called.
    view = OpenView(WriteFake("b.jp2", SDK::FILE_KIND_JP2, 4, 4, 3));
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:PRECINCTSIZE:X"), "128,256");
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:PRECINCTSIZE:Y"), "256,128");
    EXPECT_EQ(TextParameter(*view, "JPC:DECOMPRESS:PROGRESSION:ORDER"), "UNKNOWN");
    ASSERT_FALSE(view->GetParameter("JPC:DECOMPRESS:CODEBLOCK:X", &nValue).Failed());
    EXPECT_EQ(nValue, 16);  // min(6, 4)
}

TEST_F(FormatAnswerTest, TheBackgroundOfALuminanceFileIsGivenInColour)
{
    Register(&ReportHeader);
    auto view = OpenView(WriteFake("a.vav", SDK::FILE_KIND_VAV, 4, 4, 4));
    EXPECT_EQ(TextParameter(*view, "VAV:BACKGROUND:COLOR"), "128,0,0,7");
    // The colour space is changed on the view's file info, and the luminance value 128 comes back
    // as grey 128,128,128.
    view->GetFileInfo()->eColourSpace = QRX_COLOURSPACE_YUV;
    EXPECT_EQ(TextParameter(*view, "VAV:BACKGROUND:COLOR"), "128,128,128,7");
    // With format version 2 the background query fails, and the text pointer stays null.
    view->GetFileInfo()->nFormatVersion = 2;
    char* pText = nullptr;
    EXPECT_EQ(view->GetParameter("VAV:BACKGROUND:COLOR", &pText).GetCode(), QRX_ERROR_FILE_INVALID);
    EXPECT_EQ(pText, nullptr);
}

}  // namespace
}  // namespace QRX::test
