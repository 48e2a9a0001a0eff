#pragma once

// Runs a piece of a test in a new process of the test program, for state that is chosen once per
// process (the memory manager reads its environment variable at its first use). The piece returns what
// it observed as text; the test expects that text exactly. The piece may set the environment freely.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace QRX::test {

inline void ExpectInFreshProcess(const std::function<std::string()>& observe, const std::string& expected)
{
    // "threadsafe" starts the child by executing the program again, so it begins with nothing chosen.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string observed = observe();
            std::fputs(observed.c_str(), stderr);
            std::fflush(stderr);
            std::exit(0);  // leak checks run at exit and would change the code
        },
        ::testing::ExitedWithCode(0), ::testing::Eq(expected));
}

// Sets SORREL_MEMORY_MANAGEMENT_METHOD, or removes it when pszValue is null.
inline void SetMemoryMethodVariable(const char* pszValue)
{
    if (pszValue)
        ::setenv("SORREL_MEMORY_MANAGEMENT_METHOD", pszValue, 1);
    else
        ::unsetenv("SORREL_MEMORY_MANAGEMENT_METHOD");
}

}  // namespace QRX::test
