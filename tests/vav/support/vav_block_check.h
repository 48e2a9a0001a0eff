#pragma once

// Checks a packed block read back by a reader against the block the fixture writer wrote: the bytes
// are the same and every sub-band stream unpacks (unpack_data16 or unpack_data32) to the written
// coefficients.

#include <cstdint>

#include <gtest/gtest.h>

#include "tests/vav/support/vav_fixture_writer.h"

namespace QRX::test::vav {

// bWide: the block holds 32-bit coefficients (files of 16-bit samples).
::testing::AssertionResult BlockMatches(const uint8_t* pBytes, uint64_t nLength, const FixtureBlock& block,
                                        bool bWide);

}  // namespace QRX::test::vav
