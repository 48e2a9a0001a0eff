/*
 * Exercises the runtime's dynamic-library wrappers against the C math library: loading by narrow
 * and UTF-16 names, looking up procedures both ways, freeing, null arguments, the probe that
 * checks a library for a procedure, and the text of the last error. IsLoaded asks the loader
 * whether a library is already mapped, so a case can see whether a probe left a library behind.
 * TakeText copies and frees the strings that the error formatters return.
 */
#include "runtime/dynamic_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "runtime/memory.h"

namespace {

// A system library the test program does not link, so that whether it is loaded can be observed.
constexpr char kUnlinkedLibrary[] = "libz.so.1";

// RTLD_NOLOAD makes dlopen find a library that is already mapped but never load one; the handle it
// returns holds a reference, so it is closed at once to leave the count as it was.
bool IsLoaded(const char* pszLibrary)
{
    void* pHandle = dlopen(pszLibrary, RTLD_NOW | RTLD_NOLOAD);
    if (pHandle != nullptr)
        dlclose(pHandle);
    return pHandle != nullptr;
}

std::string TakeText(char* psz)
{
    // A null result becomes a visible marker, so a failed expectation prints text instead of
    // building a string from null.
    std::string text = psz != nullptr ? psz : "<null>";
    QRXMemFree(psz);
    return text;
}

TEST(DynamicLibraryTest, LoadsLooksUpAndFrees)
{
    // Both loaders must give a module whose narrow and UTF-16 lookups of cos agree on one address.
    for (void* pModule : {QRXLoadLibrary("libm.so.6"), QRXLoadLibraryW(u"libm.so.6")}) {
        ASSERT_NE(pModule, nullptr);
        auto* pCos = reinterpret_cast<double (*)(double)>(QRXGetProcAddressA(pModule, "cos"));
        ASSERT_NE(pCos, nullptr);
        EXPECT_EQ(pCos(0.0), 1.0);
        EXPECT_EQ(QRXGetProcAddress(pModule, u"cos"), reinterpret_cast<void*>(pCos));
        EXPECT_EQ(QRXGetProcAddress(pModule, u"no_such_procedure"), nullptr);
        EXPECT_TRUE(QRXFreeLibrary(pModule));
    }
}

TEST(DynamicLibraryTest, NullArgumentsFindNothing)
{
    void* pModule = QRXLoadLibrary("libm.so.6");
    ASSERT_NE(pModule, nullptr);
    EXPECT_EQ(QRXGetProcAddressA(nullptr, "cos"), nullptr);
    EXPECT_EQ(QRXGetProcAddressA(pModule, nullptr), nullptr);
    EXPECT_EQ(QRXGetProcAddress(nullptr, u"cos"), nullptr);
    EXPECT_EQ(QRXGetProcAddress(pModule, nullptr), nullptr);
    EXPECT_TRUE(QRXFreeLibrary(pModule));

    EXPECT_EQ(QRXLoadLibrary(nullptr), nullptr);
    EXPECT_EQ(QRXLoadLibraryW(nullptr), nullptr);
    EXPECT_FALSE(QRXFreeLibrary(nullptr));
}

TEST(DynamicLibraryTest, LibraryHasProcWithAndWithoutTheProcedure)
{
    EXPECT_TRUE(QRXLibraryHasProcW(u"libm.so.6", u"cos"));
    EXPECT_FALSE(QRXLibraryHasProcW(u"libm.so.6", u"no_such_procedure"));
    EXPECT_FALSE(QRXLibraryHasProcW(u"libm.so.6", nullptr));
    EXPECT_TRUE(QRXLibraryHasProc("libm.so.6", "sin"));
    EXPECT_FALSE(QRXLibraryHasProc("libqrx_no_such_library.so", "sin"));
    EXPECT_FALSE(QRXLibraryHasProcW(nullptr, u"sin"));
}

TEST(DynamicLibraryTest, LibraryHasProcLeavesTheLibraryUnloaded)
{
    // If the library is already mapped, whether the probe unloaded it cannot be observed, so the
    // case is skipped.
    if (IsLoaded(kUnlinkedLibrary))
        GTEST_SKIP() << kUnlinkedLibrary << " is already part of this process";
    EXPECT_TRUE(QRXLibraryHasProc(kUnlinkedLibrary, "crc32"));
    EXPECT_FALSE(QRXLibraryHasProcW(u"libz.so.1", u"no_such_procedure"));
    EXPECT_FALSE(IsLoaded(kUnlinkedLibrary));
}

TEST(DynamicLibraryTest, LastErrorIsTheLoaderMessageAfterAFailedLoad)
{
    EXPECT_EQ(QRXLoadLibrary("libqrx_no_such_library.so"), nullptr);
    EXPECT_NE(TakeText(QRXFormatLastError()).find("libqrx_no_such_library.so"), std::string::npos);
    char16_t* pszWide = QRXFormatLastErrorW();
    ASSERT_NE(pszWide, nullptr);
    EXPECT_NE(std::u16string(pszWide).find(u"libqrx_no_such_library.so"), std::u16string::npos);
    QRXMemFree(pszWide);
}

TEST(DynamicLibraryTest, LastErrorFallsBackToErrnoAndThenToNothing)
{
    void* pModule = QRXLoadLibrary("libm.so.6");  // a successful loader call clears the loader message
    ASSERT_NE(pModule, nullptr);
    EXPECT_TRUE(QRXFreeLibrary(pModule));

    // With no loader message pending, the formatter falls back to the text of errno; with errno
    // zero, both forms return null.
    errno = ENOENT;
    EXPECT_EQ(TakeText(QRXFormatLastError()), "No such file or directory");
    errno = 0;
    EXPECT_EQ(QRXFormatLastError(), nullptr);
    EXPECT_EQ(QRXFormatLastErrorW(), nullptr);
}

}  // namespace
