#pragma once

// The check that a fixture script of tests/data/jp2/ makes its committed files again, byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

#include "tests/jp2/geo_parsed_boxes.h"
#include "tests/support/scratch_directory.h"
#include "tests/support/test_data.h"

namespace QRX::test {

inline void ExpectScriptMakesThemAgain(const std::string& script, std::initializer_list<const char*> names)
{
    const CScratchDirectory scratch;
    ASSERT_EQ(std::system(("sh '" + DataPath("jp2/" + script) + "' '" + scratch.Path() + "'").c_str()), 0);
    for (const char* pszName : names) {
        SCOPED_TRACE(pszName);
        const Bytes committed = ReadFileBytes(DataPath(std::string("jp2/") + pszName));
        ASSERT_FALSE(committed.empty());
        EXPECT_EQ(ReadFileBytes(scratch / pszName), committed);
    }
}

}  // namespace QRX::test
