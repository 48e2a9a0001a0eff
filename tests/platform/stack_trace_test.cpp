/*
 * Tests the crash-report helpers. DemangleSymbolName turns mangled C++ symbols into qualified
 * names without parameters. ReadOwnMemory copies from this process and refuses bad addresses.
 * DescribeCodeAddress and ExecutablePath locate code, and CaptureBacktrace fills an array of
 * frames.
 */
#include "platform/stack_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct DemangleCase {
    const char* pszSymbol;
    const char* pszExpected;
};

TEST(StackTraceTest, DemanglesOrdinaryNamesAndKeepsTheRest)
{
    // Only the qualified name comes out: parameter types and const are dropped, C2 and D0 become
    // constructor and destructor names, the B5cxx11 tag is left out, and _GLOBAL__N_1 becomes
    // "(anonymous namespace)". Names holding templates, truncated input, lengths past the end and
    // plain names all come back unchanged.
    const DemangleCase cases[] = {
        {"_ZN3QRX7CThread5SpawnEPvb", "QRX::CThread::Spawn"},
        {"_ZNK3QRX7CThread5GetIDEv", "QRX::CThread::GetID"},
        {"_ZN3QRX7CThreadC2Ev", "QRX::CThread::CThread"},
        {"_ZN3QRX7CThreadD0Ev", "QRX::CThread::~CThread"},
        {"_ZN12_GLOBAL__N_17OnFaultERKN3QRX8platform9FaultInfoE", "(anonymous namespace)::OnFault"},
        {"_ZL9LocalFuncv", "LocalFunc"},
        {"_Z3fooi", "foo"},
        {"_ZNSt6thread6detachEv", "std::thread::detach"},
        {"_ZNKSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE4sizeEv",
         "_ZNKSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE4sizeEv"},  // a template: kept
        {"_ZN4test3barB5cxx11Ev", "test::bar"},
        {"main", "main"},
        {"_ZN3QRX", "_ZN3QRX"},              // cut short
        {"_ZN99QRXE", "_ZN99QRXE"},          // a length past the end
        {"", ""},
    };
    for (const DemangleCase& c : cases) {
        char szName[256];
        QRX::platform::DemangleSymbolName(c.pszSymbol, szName, sizeof szName);
        EXPECT_STREQ(szName, c.pszExpected) << c.pszSymbol;
    }
}

// The size argument counts the terminating zero, so size 8 gives seven characters and size 4 gives
// three. A null symbol yields an empty string.
TEST(StackTraceTest, DemanglingCutsAtTheBuffer)
{
    char szName[9];
    memset(szName, '#', sizeof szName);
    QRX::platform::DemangleSymbolName("_ZN3QRX7CThread5SpawnEPvb", szName, 8);
    EXPECT_STREQ(szName, "QRX::CT");
    EXPECT_EQ(szName[8], '#') << "nothing past the stated size";
    QRX::platform::DemangleSymbolName("a_very_long_plain_name", szName, 4);
    EXPECT_STREQ(szName, "a_v");
    QRX::platform::DemangleSymbolName(nullptr, szName, sizeof szName);
    EXPECT_STREQ(szName, "");
}

TEST(StackTraceTest, ReadsOwnMemoryAndRefusesBadAddresses)
{
    const char szSource[] = "readable";
    char szCopy[sizeof szSource] = {};
    EXPECT_TRUE(QRX::platform::ReadOwnMemory(reinterpret_cast<uintptr_t>(szSource), szCopy, sizeof szCopy));
    EXPECT_STREQ(szCopy, "readable");
    // Low addresses such as 0 and 8 must be reported as unreadable with false.
    EXPECT_FALSE(QRX::platform::ReadOwnMemory(0, szCopy, 4));
    EXPECT_FALSE(QRX::platform::ReadOwnMemory(8, szCopy, 4));
}

TEST(StackTraceTest, DescribesCodeOfThisProgram)
{
    QRX::platform::CodeAddressInfo info;
    // A function in this binary must resolve to a module with a nonzero base, while address 0 must
    // not resolve.
    ASSERT_TRUE(QRX::platform::DescribeCodeAddress(reinterpret_cast<uintptr_t>(&QRX::platform::ReadOwnMemory), &info));
    EXPECT_NE(info.nModuleBase, 0u);
    EXPECT_FALSE(QRX::platform::DescribeCodeAddress(0, &info));

    char szPath[512];
    ASSERT_TRUE(QRX::platform::ExecutablePath(szPath, sizeof szPath));
    EXPECT_NE(std::string(szPath).find("platform_tests"), std::string::npos);
    char szShort[4];
    // A four-byte buffer still succeeds and holds the first three characters of the path plus the
    // terminator.
    ASSERT_TRUE(QRX::platform::ExecutablePath(szShort, sizeof szShort));
    EXPECT_EQ(strlen(szShort), 3u);
}

TEST(StackTraceTest, CapturesTheCallingStack)
{
    // PrepareBacktrace is called before capturing. A capture with room for zero frames returns 0.
    QRX::platform::PrepareBacktrace();
    void* apFrames[16];
    const int nFrames = QRX::platform::CaptureBacktrace(apFrames, 16);
    EXPECT_GT(nFrames, 1);
    EXPECT_EQ(QRX::platform::CaptureBacktrace(apFrames, 0), 0);
}

}  // namespace
