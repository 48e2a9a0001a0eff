// The unhandled-error report: built directly from made-up records, and from real failures of toolkit
// threads (escaped C++ exceptions and a write through a null pointer). Runs in a program of its own
// with ASAN_OPTIONS=handle_segv=0, so that the toolkit's handler, not AddressSanitizer, sees SIGSEGV.

#include "runtime/unhandled_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_box.h"
#include "runtime/log.h"
#include "runtime/thread.h"
#include "runtime/wide_text.h"

namespace fault_test {

// Exported (the program links with -rdynamic), so that its frame has a name in the stack trace.
__attribute__((visibility("default"), noinline, no_sanitize("undefined"))) void WriteThroughNull()
{
    // Volatile on both the pointer and the pointee stops the compiler from folding or dropping the
    // store, so the write really reaches address zero and raises SIGSEGV.
    volatile int* volatile pNull = nullptr;
    *pNull = 1;
}

}  // namespace fault_test

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact single log line that brief mode writes. The death tests match its phrase "has not been
// handled" in the child's stderr.
constexpr char kBriefMessage[] =
    "An error has occurred in this application and has not been handled.  If you receive this message,\n"
    "please report it to QRX support to assist with fixing this error.";
// The opening of every full report. The leading newline and the trailing blank line belong to it,
// because the tests compare whole reports byte for byte.
constexpr char kFullHeader[] =
    "\nAn error has occurred in this application.  If you receive this message,\n"
    "please report it to QRX support to assist with fixing this error.\n\n";

// Polls every millisecond for up to 20 seconds. It returns false on timeout, so a hung toolkit
// thread fails an ASSERT instead of blocking the run, and a condition that already holds returns
// true at once.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Counts overlapping matches, because each search restarts one byte after the last hit: "aaa"
// holds "aa" twice.
size_t CountOf(const std::string& text, const std::string& piece)
{
    size_t nCount = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++nCount;
    return nCount;
}

// Keeps every wide log line; optionally also prints it to stderr, where a death test can see it.
class LogCapture : public QRX::ILogSink {
public:
    // The capture receives log lines only while it is alive. The destructor sets the sink back to
    // null instead of restoring an earlier one, so captures must not overlap.
    explicit LogCapture(bool bEcho = false) : m_bEcho(bEcho)
    {
        SetEnabled(true);
        QRXLogSetSink(this);
    }
    ~LogCapture() override { QRXLogSetSink(nullptr); }

    void BroadcastFirst(void*, void*, int32_t) override {}
    void BroadcastSecond(void*, void*) override {}
    // Every category and level passes, so each line reaches Write.
    bool IsEnabledFor(const char16_t*, uint32_t) override { return true; }
    // Narrow-text lines are dropped; only the char16_t overload records anything.
    void Write(const char16_t*, uint32_t, const char*) override {}
    void Write(const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) override
    {
        // The echo goes to stderr before the line is stored, because a death test only sees the
        // child's stderr; the vector dies with the child.
        const std::string text = QRXWideToUtf8(std::u16string(pText));
        if (m_bEcho)
            fprintf(stderr, "%s\n", text.c_str());
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back({std::u16string(pCategory), nLevel, text});
    }

    struct Line {
        std::u16string category;
        uint32_t nLevel;
        std::string text;
    };
    // Returns a copy taken under the lock, so a test can read it while a toolkit thread may still
    // be logging.
    std::vector<Line> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }

private:
    const bool m_bEcho;
    std::mutex m_Mutex;
    std::vector<Line> m_Lines;
};

struct ShownBox {
    std::string text;
    std::string caption;
    uint32_t nStyle;
};

// Global because RecordBox is a plain function pointer with no context argument. The mutex is
// needed because boxes arrive from toolkit threads.
std::mutex g_BoxMutex;
std::vector<ShownBox> g_Boxes;

// Records each box instead of showing it and answers 1 for every box.
int32_t RecordBox(void*, const char16_t* pText, const char16_t* pCaption, uint32_t nStyle)
{
    std::lock_guard<std::mutex> lock(g_BoxMutex);
    g_Boxes.push_back({QRXWideToUtf8(std::u16string(pText)), QRXWideToUtf8(std::u16string(pCaption)), nStyle});
    return 1;
}

std::vector<ShownBox> Boxes()
{
    std::lock_guard<std::mutex> lock(g_BoxMutex);
    return g_Boxes;
}

// Adapts a std::function to CThread's Run. StopAndReap in the destructor reaps the thread even
// when an ASSERT returns early from the function that owns it.
class FunctionThread : public QRX::CThread {
public:
    explicit FunctionThread(std::function<void()> body) : m_Body(std::move(body)) {}
    ~FunctionThread() override { StopAndReap(); }
    uint64_t Run(void*) override
    {
        m_Body();
        return 0;
    }

private:
    std::function<void()> m_Body;
};

// Runs the body on a toolkit thread and waits until the thread has ended.
void RunOnToolkitThread(std::function<void()> body)
{
    // The thread lives on the stack, so returning from this function, normally or through a failed
    // ASSERT, destroys and reaps it.
    FunctionThread thread(std::move(body));
    ASSERT_TRUE(thread.Spawn(nullptr));
    // The thread's end is detected by polling IsRunning, bounded by WaitUntil's 20 seconds, rather
    // than by an unbounded wait.
    ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
}

class UnhandledErrorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style re-executes the test binary up to the death test instead of forking
        // a process that already runs other threads.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        QRXSetMessageBoxHandler(&RecordBox);
        std::lock_guard<std::mutex> lock(g_BoxMutex);
        g_Boxes.clear();
    }
    void TearDown() override
    {
        // Restores brief mode, the message-box flag and the thread-exception flag after every
        // test. BriefModeLogsTheFixedMessageOnceAndLeavesTheBufferEmpty asserts that brief is the
        // current mode, so it depends on this reset when it runs after a full-mode test.
        QRXSetBriefExceptionReport(true);
        QRXSetExceptionMessageBox(true);
        QRXClearThreadExceptionOccurred();
        QRXSetMessageBoxHandler(nullptr);
    }

    // Prefills the buffer with '#' so a missing terminator would show as trailing junk. It expects
    // the result 1 that full mode gives, and the returned string stops at the first zero.
    static std::string FullReport(const QRXExceptionPointers* pPointers, size_t nSize = 16384)
    {
        std::vector<char> buffer(nSize, '#');
        EXPECT_EQ(QRXFormatUnhandledException(buffer.data(), nSize, pPointers), 1);
        return buffer.data();
    }
};

// ---- The report from made-up records ------------------------------------------------------------

TEST_F(UnhandledErrorTest, BriefModeLogsTheFixedMessageOnceAndLeavesTheBufferEmpty)
{
    ASSERT_TRUE(QRXGetBriefExceptionReport()) << "brief is the initial mode";
    LogCapture log;
    QRXExceptionRecord record;
    record.nCode = kQRXExceptionAccessViolation;
    const QRXExceptionPointers pointers{&record, nullptr};

    // Prefilled with 'x' to prove that brief mode still writes a terminator at the start and
    // nothing else, returning 0.
    char szBuffer[64];
    memset(szBuffer, 'x', sizeof szBuffer);
    EXPECT_EQ(QRXFormatUnhandledException(szBuffer, sizeof szBuffer, &pointers), 0);
    EXPECT_STREQ(szBuffer, "");

    const auto lines = log.Lines();
    // One call logs the fixed message exactly once. The wide call below checks that the wide form
    // logs nothing more and shows no box.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].nLevel, 50000u);
    EXPECT_EQ(lines[0].category, std::u16string(QRXLogCategoryUtil));
    EXPECT_EQ(lines[0].text, kBriefMessage);

    // The wide form also returns false in brief mode and empties its buffer, here 8 units
    // prefilled with 'x'.
    char16_t szWide[8] = u"xxxxxxx";
    EXPECT_FALSE(QRXFormatUnhandledExceptionW(szWide, 8, &pointers));
    EXPECT_EQ(szWide[0], u'\0');
    EXPECT_EQ(Boxes().size(), 0u);
}

// nWriteFlag goes to parameter 0 and nAccessed to parameter 1 of the made-up record.
struct RecordCase {
    const char* pszName;
    uint32_t nCode;
    uint64_t nWriteFlag;
    uint64_t nAccessed;
    const char* pszExpectedLine;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RecordCase& c, std::ostream* pOut)
{
    *pOut << c.pszName;
}


class ReportLineTest : public UnhandledErrorTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ReportLineTest, NamesTheFailure)
{
    const RecordCase& c = GetParam();
    QRXSetBriefExceptionReport(false);
    QRXExceptionRecord record;
    record.nCode = c.nCode;
    // A fixed code address, so it can appear literally in every expected line.
    record.nAddress = 0x7f0012345678;
    // Two parameters feed the access-violation line. A first value of 1 reads as WRITE and 0 as
    // READ; the second is the accessed address. The other codes print the generic numbered line
    // and ignore both parameters.
    record.nParameterCount = 2;
    record.aParameters[0] = c.nWriteFlag;
    record.aParameters[1] = c.nAccessed;
    const QRXExceptionPointers pointers{&record, nullptr};
    // Without a context there are no frames, so the report ends right after "Stack Trace:".
    EXPECT_EQ(FullReport(&pointers), std::string(kFullHeader) + c.pszExpectedLine + "\n\nStack Trace:\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportLineTest,
    ::testing::Values(
        RecordCase{"WriteToNull", kQRXExceptionAccessViolation, 1, 0,
                   "An Access Violation Exception occurred at code address 0x7f0012345678 attempting to\n"
                   "WRITE to memory address 0x0.\n"},
        RecordCase{"ReadFrom", kQRXExceptionAccessViolation, 0, 0xdeadbeef0,
                   "An Access Violation Exception occurred at code address 0x7f0012345678 attempting to\n"
                   "READ from memory address 0xdeadbeef0.\n"},
        RecordCase{"IllegalInstruction", kQRXExceptionIllegalInstruction, 0, 0,
                   "An Exception (number 0xc000001d) occurred at address 0x7f0012345678\n"},
        RecordCase{"CppException", kQRXExceptionCodeCpp, 0, 0,
                   "An Exception (number 0xe06d7363) occurred at address 0x7f0012345678\n"}),
    [](const auto& info) { return std::string(info.param.pszName); });

TEST_F(UnhandledErrorTest, MissingRecordAndContextReadAsEmpty)
{
    QRXSetBriefExceptionReport(false);
    // A null pointer set reads as code 0 at address 0, which gives the generic numbered line.
    EXPECT_EQ(FullReport(nullptr),
              std::string(kFullHeader) + "An Exception (number 0x0) occurred at address 0x0\n\n\nStack Trace:\n");
}

TEST_F(UnhandledErrorTest, ContextGivesTheDumpAndTheFrameOfItsInstruction)
{
    QRXSetBriefExceptionReport(false);
    // Pointing the context's instruction at a real exported function lets the trace name it and
    // lets the dump read 32 bytes of its code, which print as 64 hex digits.
    const auto nFunction = reinterpret_cast<uintptr_t>(&fault_test::WriteThroughNull);
    QRXExceptionRecord record;
    record.nCode = kQRXExceptionAccessViolation;
    // No parameters are set, so the access-violation line comes out as a READ of 0x0.
    record.nAddress = nFunction;
    QRXExceptionContext context;
    context.nRip = nFunction;
    context.nRbp = 0x1234;
    const QRXExceptionPointers pointers{&record, &context};

    const std::string report = FullReport(&pointers);
    EXPECT_THAT(report, HasSubstr("READ from memory address 0x0.\n\nDump: "));
    EXPECT_THAT(report, ContainsRegex("\n\nDump: [0-9a-f]{64}\n\nStack Trace:\n"));
    EXPECT_THAT(report, HasSubstr("Stack Trace:\nFunction: fault_test::WriteThroughNull\nFile: "));
    // The last frame prints RVA, HINSTANCE and BP as 8 uppercase hex digits; BP comes from nRbp,
    // so 0x1234 shows as 00001234.
    EXPECT_THAT(report, ContainsRegex("\nRVA: [0-9A-F]{8} HINSTANCE: [0-9A-F]{8} BP: 00001234\nDump: [0-9a-f]{64}\n\n$"));
    // Only the frame of the context's instruction is listed, so "Function: " occurs exactly once.
    EXPECT_EQ(CountOf(report, "Function: "), 1u);
}

// Fault 3: whatever the buffer's size, the report is cut at its end and stays terminated.
TEST_F(UnhandledErrorTest, ReportIsCutToAnyBuffer)
{
    QRXSetBriefExceptionReport(false);
    QRXExceptionRecord record;
    record.nCode = kQRXExceptionAccessViolation;
    QRXExceptionContext context;
    context.nRip = reinterpret_cast<uintptr_t>(&fault_test::WriteThroughNull);
    const QRXExceptionPointers pointers{&record, &context};
    const std::string full = FullReport(&pointers);
    // The report must exceed 300 bytes so that the sizes 150 and 300 below really cut it.
    ASSERT_GT(full.size(), 300u);

    // A null buffer with a nonzero size still returns 1 and writes nothing.
    EXPECT_EQ(QRXFormatUnhandledException(nullptr, 100, &pointers), 1);
    for (size_t nSize : {size_t{1}, size_t{2}, size_t{17}, size_t{150}, size_t{300}, full.size(), full.size() + 1}) {
        // Exactly nSize bytes on the heap: AddressSanitizer catches a write past them.
        std::vector<char> buffer(nSize, '#');
        EXPECT_EQ(QRXFormatUnhandledException(buffer.data(), nSize, &pointers), 1);
        // strnlen is bounded by nSize, so a missing terminator would not be read past the buffer.
        const std::string cut(buffer.data(), strnlen(buffer.data(), nSize));
        ASSERT_LT(cut.size(), nSize) << "terminated within " << nSize;
        EXPECT_EQ(cut, full.substr(0, cut.size()));
        // The cut may end at most 16 bytes short of the limit: with nSize 150, at least 133 of the
        // 149 usable bytes hold text.
        EXPECT_GE(cut.size() + 16, std::min(nSize - 1, full.size())) << "cut near the end, not early";
    }

    // The first 99 bytes of the report are ASCII, so wide units match bytes one for one and the
    // text fills exactly nSize - 1 units.
    for (size_t nSize : {size_t{1}, size_t{5}, size_t{100}}) {
        std::vector<char16_t> wide(nSize, u'#');
        EXPECT_TRUE(QRXFormatUnhandledExceptionW(wide.data(), nSize, &pointers));
        const std::u16string text(wide.data());
        EXPECT_EQ(text.size(), nSize - 1);
        EXPECT_EQ(QRXWideToUtf8(text), full.substr(0, nSize - 1));
    }
}

TEST_F(UnhandledErrorTest, AppendsCutBetweenCharactersAndRepairUnterminatedBuffers)
{
    char szBuffer[8] = "ab";
    // "ab" plus the 6 appended bytes needs 9 bytes with the terminator. The 8-byte buffer leaves
    // room for 7 bytes of text; after "abcdé" (6 bytes) the next é would need 2 more, so it is
    // dropped whole.
    QRXAppendFormat(szBuffer, sizeof szBuffer, "%s", "cd\xC3\xA9\xC3\xA9");  // "cdéé": 8 bytes
    EXPECT_STREQ(szBuffer, "abcd\xC3\xA9") << "no half character at the end";

    // A buffer without a terminator counts as full: the last byte becomes the terminator, 'w' is
    // lost and nothing is appended.
    char szFull[4] = {'x', 'y', 'z', 'w'};
    QRXAppendFormat(szFull, sizeof szFull, "more");
    EXPECT_STREQ(szFull, "xyz");
    QRXAppendFormat(nullptr, 10, "nothing");
}

TEST_F(UnhandledErrorTest, MemoryDumpLines)
{
    // Each byte prints as two lowercase hex digits, in order.
    const unsigned char aBytes[] = {0x00, 0x7f, 0xab, 0xff};
    char szBuffer[64] = "";
    QRXAppendMemoryDump(aBytes, szBuffer, sizeof szBuffer, 4);
    EXPECT_STREQ(szBuffer, "Dump: 007fabff\n");

    szBuffer[0] = '\0';
    // An address this low gives "N/A" instead of being read.
    QRXAppendMemoryDump(reinterpret_cast<const void*>(uintptr_t{16}), szBuffer, sizeof szBuffer, 32);
    EXPECT_STREQ(szBuffer, "Dump: N/A\n");

    szBuffer[0] = '\0';
    // A null address appends nothing at all, not even the prefix.
    QRXAppendMemoryDump(nullptr, szBuffer, sizeof szBuffer, 32);
    EXPECT_STREQ(szBuffer, "");

    // The 4096-byte output buffer is large enough for the whole line, so any limit comes from the
    // dump itself: 1024 bytes give 2048 hex digits plus "Dump: " and the newline.
    static const std::vector<unsigned char> large(4096, 0x5a);
    std::vector<char> big(4096, '\0');
    QRXAppendMemoryDump(large.data(), big.data(), big.size(), 4096);
    EXPECT_EQ(strlen(big.data()), strlen("Dump: \n") + 2 * 1024) << "at most 1024 bytes";
}

TEST_F(UnhandledErrorTest, SignalsMapToTheirExceptionCodes)
{
    EXPECT_EQ(QRX::detail::ExceptionCodeForSignal(SIGSEGV), 0xC0000005u);
    EXPECT_EQ(QRX::detail::ExceptionCodeForSignal(SIGILL), 0xC000001Du);
    EXPECT_EQ(QRX::detail::ExceptionCodeForSignal(SIGFPE), 0xC0000094u);
    EXPECT_EQ(QRX::detail::ExceptionCodeForSignal(SIGBUS), 0xC0000006u);
    // A signal without a mapping gives 0.
    EXPECT_EQ(QRX::detail::ExceptionCodeForSignal(SIGTERM), 0u);
}

// ---- Failures of toolkit threads ------------------------------------------------------------------

TEST_F(UnhandledErrorTest, EscapedExceptionInFullModeIsReportedAndTheProcessGoesOn)
{
    QRXSetBriefExceptionReport(false);
    LogCapture log;
    // In full mode an exception escaping Run is caught on the toolkit thread, reported, and
    // recorded in the thread-exception flag, and the process goes on.
    RunOnToolkitThread([] { throw std::runtime_error("escaped"); });

    EXPECT_TRUE(QRXGetThreadExceptionOccurred());
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "VAV Exception");
    EXPECT_EQ(boxes[0].nStyle, 0x201010u);
    // The box text is a prefix line, " Unknown Error: " and the full report. A C++ exception
    // carries no context, so the address is 0x0 and no frames follow.
    EXPECT_EQ(boxes[0].text, std::string("(thread) VAV Version : 5,4,0,1417\n Unknown Error: ") + kFullHeader +
                                 "An Exception (number 0xe06d7363) occurred at address 0x0\n\n\nStack Trace:\n");

    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().nLevel, 50000u);
    // The same text is logged as the last line, at level 50000.
    EXPECT_EQ(lines.back().text, boxes[0].text);
}

TEST_F(UnhandledErrorTest, WithoutTheMessageBoxFlagTheReportIsOnlyLogged)
{
    QRXSetBriefExceptionReport(false);
    QRXSetExceptionMessageBox(false);
    LogCapture log;
    // A thrown non-class value is caught and reported as well.
    RunOnToolkitThread([] { throw 42; });
    EXPECT_TRUE(QRXGetThreadExceptionOccurred());
    EXPECT_EQ(Boxes().size(), 0u);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_THAT(log.Lines().back().text, StartsWith("(thread) VAV Version : 5,4,0,1417"));
}

TEST_F(UnhandledErrorTest, EscapedExceptionInBriefModeEndsTheProcess)
{
    // In brief mode an escaped exception ends the process after logging the fixed message.
    EXPECT_DEATH(
        {
            LogCapture log(true);
            FunctionThread thread([] { throw std::runtime_error("escaped"); });
            (void)thread.Spawn(nullptr);
            thread.Wait(-1);
        },
        "has not been handled");
}

TEST_F(UnhandledErrorTest, HardwareFaultInBriefModeGoesStraightToTheProcess)
{
    // The child dies of SIGSEGV itself, and the brief message never reaches stderr.
    EXPECT_EXIT(
        {
            LogCapture log(true);
            FunctionThread thread([] { fault_test::WriteThroughNull(); });
            (void)thread.Spawn(nullptr);
            thread.Wait(-1);
        },
        ::testing::KilledBySignal(SIGSEGV), ::testing::Not(HasSubstr("has not been handled")));
}

TEST_F(UnhandledErrorTest, HardwareFaultOutsideToolkitThreadsEndsTheProcessInFullMode)
{
    // The fault is on a std::thread, not a toolkit thread, so even in full mode the process is
    // killed by SIGSEGV.
    EXPECT_EXIT(
        {
            QRXSetBriefExceptionReport(false);
            std::thread foreign([] { fault_test::WriteThroughNull(); });
            foreign.join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(UnhandledErrorTest, HardwareFaultInFullModeIsReportedAndOnlyItsThreadEnds)
{
    QRXSetBriefExceptionReport(false);
    LogCapture log;
    // The null write on a toolkit thread is turned into a full report, and only that thread ends.
    RunOnToolkitThread([] { fault_test::WriteThroughNull(); });

    EXPECT_TRUE(QRXGetThreadExceptionOccurred());
    const auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "VAV Exception");
    EXPECT_EQ(boxes[0].nStyle, 0x201010u);
    const std::string& report = boxes[0].text;
    EXPECT_THAT(report, StartsWith(std::string("(thread) VAV Version : 5,4,0,1417\n Unknown Error: ") + kFullHeader +
                                   "An Access Violation Exception occurred at code address 0x"));
    EXPECT_THAT(report, HasSubstr("attempting to\nWRITE to memory address 0x0.\n\n"));
    EXPECT_THAT(report, ContainsRegex("\n\nDump: [0-9a-f]{64}\n\nStack Trace:\n"));
    EXPECT_THAT(report, HasSubstr("Stack Trace:\nFunction: fault_test::WriteThroughNull\n"));
    const size_t nFrames = CountOf(report, "Function: ");
    EXPECT_GE(nFrames, 1u);
    // The trace starts at WriteThroughNull and lists between one and eight frames.
    EXPECT_LE(nFrames, 8u);
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().nLevel, 50000u);

    // The process goes on, and so do other toolkit threads.
    std::atomic<bool> bRan{false};
    // A second toolkit thread still runs after the fault, which shows that the handling left the
    // process usable.
    RunOnToolkitThread([&] { bRan = true; });
    EXPECT_TRUE(bRan);
}

TEST_F(UnhandledErrorTest, BackInBriefModeTheHandlersAreGone)
{
    QRXSetBriefExceptionReport(false);
    // Switching to full mode and back to brief must undo the full-mode setup, so the fault below
    // kills the child with SIGSEGV.
    QRXSetBriefExceptionReport(true);
    EXPECT_EXIT(
        {
            FunctionThread thread([] { fault_test::WriteThroughNull(); });
            (void)thread.Spawn(nullptr);
            thread.Wait(-1);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
