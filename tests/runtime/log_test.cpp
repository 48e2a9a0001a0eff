/*
 * Checks the logging front end against gmock sinks. A message must be formatted only when a sink
 * is registered, enabled and accepts the category and level, and it reaches the wide sink as
 * char16_t text or the narrow sink as char text. Each LogTest registers sinks through
 * QRXLogSetSink or QRXLogSetNarrowSink, and TearDown calls QRXLogShutdown so that no sink outlives
 * its test. Further tests cover the 4095-character cut, broadcast ordering, the function tracer's
 * exit line, and exceptions thrown by a sink not escaping.
 */
#include "runtime/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/error.h"

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::SaveArg;

class MockSink : public QRX::ILogSink {
public:
    MOCK_METHOD(void, BroadcastFirst, (void*, void*, int32_t), (override));
    MOCK_METHOD(void, BroadcastSecond, (void*, void*), (override));
    MOCK_METHOD(bool, IsEnabledFor, (const char16_t*, uint32_t), (override));
    MOCK_METHOD(void, Write, (const char16_t*, uint32_t, const char*), (override));
    MOCK_METHOD(void, Write, (const char16_t*, uint32_t, const char16_t*), (override));
};

// An argument that crashes the printf engine if it is ever read: a %ls of it proves that no text
// was built.
const char16_t* const kUnreadable = reinterpret_cast<const char16_t*>(uintptr_t{8});

class LogTest : public ::testing::Test {
protected:
    // Removes both sinks after each test, so the fixture's mock is not left registered when it is
    // destroyed.
    void TearDown() override { QRXLogShutdown(); }

    // The wide sink, registered and enabled, keeping what it is given.
    void RegisterAcceptingSink()
    {
        m_Sink.SetEnabled(true);
        QRXLogSetSink(&m_Sink);
        // ON_CALL only sets what a call does. With the strict mock, each test must still expect
        // IsEnabledFor and Write itself.
        ON_CALL(m_Sink, IsEnabledFor(_, _)).WillByDefault(Return(true));
        ON_CALL(m_Sink, Write(_, _, ::testing::An<const char16_t*>()))
            .WillByDefault([this](const char16_t* pCategory, uint32_t nLevel, const char16_t* pText) {
                m_pCategory = pCategory;
                m_nLevel = nLevel;
                // Copies the text into m_sText, so tests can inspect it after the call returns.
                m_sText = pText;
            });
    }

    ::testing::StrictMock<MockSink> m_Sink;
    const char16_t* m_pCategory = nullptr;
    uint32_t m_nLevel = 0;
    std::u16string m_sText;
};

TEST_F(LogTest, WithoutSinkNothingIsBuilt)
{
    // With no sink registered the %ls argument is never read, which would otherwise crash. Both
    // enabled queries answer false.
    QRXLog(QRXLogCategoryCodec, 40000, u"%ls", kUnreadable);
    QRXLogNarrow(QRXLogCategoryCodec, 40000, "%ls", kUnreadable);
    EXPECT_FALSE(QRXLogIsEnabled(QRXLogCategoryCodec, 40000));
    EXPECT_FALSE(QRXLogIsEnabledNarrow(QRXLogCategoryCodec, 40000));
}

TEST_F(LogTest, DisabledSinkIsNeverAsked)
{
    QRXLogSetSink(&m_Sink);  // strict mock: any call fails the test
    // SetEnabled was never called, so neither the message, the query nor the tracer asks the sink
    // anything.
    QRXLog(QRXLogCategoryNet, 0, u"%ls", kUnreadable);
    EXPECT_FALSE(QRXLogIsEnabled(QRXLogCategoryNet, 0));
    QRX::CLogFunctionTracer tracer(QRXLogCategoryNet, u"Scope");
}

TEST_F(LogTest, DecliningSinkGetsNoText)
{
    m_Sink.SetEnabled(true);
    QRXLogSetSink(&m_Sink);
    // QRXLog and QRXLogIsEnabled each ask once. The refusal means the unreadable argument is never
    // formatted.
    EXPECT_CALL(m_Sink, IsEnabledFor(QRXLogCategoryUtil, 10000u)).Times(2).WillRepeatedly(Return(false));
    QRXLog(QRXLogCategoryUtil, 10000, u"%ls", kUnreadable);
    EXPECT_FALSE(QRXLogIsEnabled(QRXLogCategoryUtil, 10000));
}

TEST_F(LogTest, AcceptingSinkGetsTheFormattedText)
{
    RegisterAcceptingSink();
    EXPECT_CALL(m_Sink, IsEnabledFor(QRXLogCategoryCodec, 30000u));
    EXPECT_CALL(m_Sink, Write(_, _, ::testing::An<const char16_t*>()));
    // %ls takes a char16_t string and %hs a narrow char string, and both end up in the wide text.
    QRXLog(QRXLogCategoryCodec, 30000, u"%ls=%d (%hs)", u"n", 12, "narrow");
    EXPECT_EQ(m_pCategory, QRXLogCategoryCodec);
    EXPECT_EQ(m_nLevel, 30000u);
    EXPECT_EQ(m_sText, u"n=12 (narrow)");
}

TEST_F(LogTest, LongTextArrivesCutTo4095)
{
    RegisterAcceptingSink();
    EXPECT_CALL(m_Sink, IsEnabledFor(_, _));
    EXPECT_CALL(m_Sink, Write(_, _, ::testing::An<const char16_t*>()));
    std::u16string sLong;
    // Builds 5000 characters cycling A to Z; only the first 4095 must arrive.
    for (int i = 0; i < 5000; ++i) {
        sLong += static_cast<char16_t>(u'A' + i % 26);
    }
    QRXLog(QRXLogCategoryCodec, 40000, u"%ls", sLong.c_str());
    EXPECT_EQ(m_sText, sLong.substr(0, 4095));
}

TEST_F(LogTest, NarrowLoggingUsesTheNarrowSinkOnly)
{
    RegisterAcceptingSink();  // the wide sink must see nothing of narrow messages
    ::testing::StrictMock<MockSink> narrowSink;
    narrowSink.SetEnabled(true);
    QRXLogSetNarrowSink(&narrowSink);

    std::string sText;
    // Times(2) covers one call from QRXLogNarrow and one from QRXLogIsEnabledNarrow. Here %ls
    // still takes a char16_t string and %I64d an int64_t.
    EXPECT_CALL(narrowSink, IsEnabledFor(QRXLogCategoryNet, 20000u)).Times(2).WillRepeatedly(Return(true));
    EXPECT_CALL(narrowSink, Write(QRXLogCategoryNet, 20000u, ::testing::An<const char*>()))
        .WillOnce([&](const char16_t*, uint32_t, const char* pText) { sText = pText; });
    QRXLogNarrow(QRXLogCategoryNet, 20000, "%s %ls %I64d", "a", u"b", int64_t{-5});
    EXPECT_EQ(sText, "a b -5");
    EXPECT_TRUE(QRXLogIsEnabledNarrow(QRXLogCategoryNet, 20000));

    QRXLogSetNarrowSink(nullptr);
    // With the narrow sink removed, the message is dropped before formatting, and the wide strict
    // mock must not receive it.
    QRXLogNarrow(QRXLogCategoryNet, 20000, "%ls", kUnreadable);
}

TEST_F(LogTest, ShutdownRemovesBothSinks)
{
    m_Sink.SetEnabled(true);
    QRXLogSetSink(&m_Sink);
    QRXLogSetNarrowSink(&m_Sink);
    QRXLogShutdown();
    // After shutdown nothing may reach m_Sink, which has no expectations and would fail on any
    // call.
    QRXLog(QRXLogCategoryCodec, 0, u"%ls", kUnreadable);
    QRXLogNarrow(QRXLogCategoryCodec, 0, "%ls", kUnreadable);
    QRXLogBroadcastFirst(nullptr, nullptr, 0);
}

TEST_F(LogTest, BroadcastsPassArgumentsThroughNarrowSinkFirst)
{
    ::testing::StrictMock<MockSink> narrowSink;
    int a = 0;
    int b = 0;
    {
        // The order is fixed: each broadcast reaches the narrow sink before the wide one, and once
        // the narrow sink is removed only the wide sink is called. Locked and unlocked forms pass
        // their arguments through unchanged.
        InSequence order;
        EXPECT_CALL(narrowSink, BroadcastFirst(&a, &b, -3));
        EXPECT_CALL(m_Sink, BroadcastFirst(&a, &b, -3));
        EXPECT_CALL(narrowSink, BroadcastSecond(&b, &a));
        EXPECT_CALL(m_Sink, BroadcastSecond(&b, &a));
        EXPECT_CALL(m_Sink, BroadcastFirst(nullptr, &a, 9));
        EXPECT_CALL(m_Sink, BroadcastSecond(&a, nullptr));
    }
    // Neither the enable flag nor the other sink matters to a broadcast.
    QRXLogSetSink(&m_Sink);
    QRXLogSetNarrowSink(&narrowSink);
    QRXLogBroadcastFirst(&a, &b, -3);
    QRXLogBroadcastSecondLocked(&b, &a);
    QRXLogSetNarrowSink(nullptr);
    QRXLogBroadcastFirstLocked(nullptr, &a, 9);
    QRXLogBroadcastSecond(&a, nullptr);
}

TEST_F(LogTest, TracerPrintsTheElapsedTime)
{
    RegisterAcceptingSink();
    // IsEnabledFor is asked at entry and again at exit, but only one Write happens, the exit line
    // at level 0.
    EXPECT_CALL(m_Sink, IsEnabledFor(QRXLogCategoryNet, 0u)).Times(2);
    EXPECT_CALL(m_Sink, Write(_, _, ::testing::An<const char16_t*>()));
    {
        QRX::CLogFunctionTracer tracer(QRXLogCategoryNet, u"QRX::Sleeper");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(m_pCategory, QRXLogCategoryNet);
    EXPECT_EQ(m_nLevel, 0u);
    const std::u16string sPrefix = u"Exit: QRX::Sleeper (";
    ASSERT_EQ(m_sText.substr(0, sPrefix.size()), sPrefix);
    ASSERT_EQ(m_sText.substr(m_sText.size() - 4), u" ms)");
    // The text between the prefix and " ms)" must be all digits, parsed here and required to be at
    // least the 20 ms slept.
    const std::u16string sDigits = m_sText.substr(sPrefix.size(), m_sText.size() - sPrefix.size() - 4);
    ASSERT_FALSE(sDigits.empty());
    int64_t nElapsed = 0;
    for (char16_t c : sDigits) {
        ASSERT_TRUE(c >= u'0' && c <= u'9') << static_cast<int>(c);
        nElapsed = nElapsed * 10 + (c - u'0');
    }
    EXPECT_GE(nElapsed, 20);
}

TEST_F(LogTest, TracerStaysSilentWhenNotTracedOnEntry)
{
    m_Sink.SetEnabled(true);
    QRXLogSetSink(&m_Sink);
    // Tracing is decided once, at construction. A refusal means the destructor neither asks again
    // nor writes, even after the sink starts accepting.
    EXPECT_CALL(m_Sink, IsEnabledFor(QRXLogCategoryNet, 0u)).WillOnce(Return(false));
    {
        QRX::CLogFunctionTracer tracer(QRXLogCategoryNet, u"QRX::Quiet");
        ON_CALL(m_Sink, IsEnabledFor(_, _)).WillByDefault(Return(true));  // accepting later changes nothing
    }
}

TEST_F(LogTest, ErrorLogWritesItsMessage)
{
    RegisterAcceptingSink();
    EXPECT_CALL(m_Sink, IsEnabledFor(QRXLogCategoryCodec, 40000u));
    EXPECT_CALL(m_Sink, Write(_, _, ::testing::An<const char16_t*>()));
    // The message reaches the sink as it stands; its percent signs are not treated as format
    // directives.
    const QRX::CError error(QRX_ERROR_FILE_IO_ERROR, "Loc", u"50% of %d");
    error.Log(40000, QRXLogCategoryCodec);
    EXPECT_EQ(m_sText, u"50% of %d");
}

TEST_F(LogTest, SinkExceptionsStayInTheToolkit)
{
    m_Sink.SetEnabled(true);
    QRXLogSetSink(&m_Sink);
    EXPECT_CALL(m_Sink, IsEnabledFor(_, _)).WillRepeatedly(Return(true));
    EXPECT_CALL(m_Sink, Write(_, _, ::testing::An<const char16_t*>()))
        .WillRepeatedly([](const char16_t*, uint32_t, const char16_t*) { throw std::runtime_error("host"); });
    EXPECT_CALL(m_Sink, BroadcastFirst(_, _, _)).WillOnce([](void*, void*, int32_t) { throw 1; });
    EXPECT_NO_THROW(QRXLog(QRXLogCategoryCodec, 0, u"x"));
    EXPECT_NO_THROW(QRXLogBroadcastFirst(nullptr, nullptr, 0));
    EXPECT_NO_THROW({ QRX::CLogFunctionTracer tracer(QRXLogCategoryCodec, u"Throws"); });
}

TEST(LogCategoriesTest, FixedDistinctTexts)
{
    // Each category constant is a fixed text, distinct from the others.
    EXPECT_EQ(std::u16string(QRXLogCategoryCodec), u"QRX Codec");
    EXPECT_EQ(std::u16string(QRXLogCategoryNet), u"QRX Net");
    EXPECT_EQ(std::u16string(QRXLogCategoryUtil), u"QRX Util");
}

}  // namespace
