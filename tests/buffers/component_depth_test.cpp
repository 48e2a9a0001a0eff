/*
 * Checks the one-byte form of a component's depth and signedness: decoding and encoding against a
 * fixed table, the 0xFF byte that stands for depth 255 without a sign, the depths that have no
 * byte, and the stream helpers that write and read the same byte.
 */
#include "buffers/component_depth.h"

#include <gtest/gtest.h>

#include "runtime/memory_stream.h"

namespace {

using QRX::detail::DecodeComponentDepthByte;
using QRX::detail::EncodeComponentDepthByte;

struct SDepthCase {
    uint8_t nByte;
    uint8_t nDepth;
    bool bSigned;
};

// Bytes and the depth records they stand for, both ways.
constexpr SDepthCase kCases[] = {
    {0x00, 1, false},  {0x07, 8, false},  {0x87, 8, true},   {0x0F, 16, false},
    {0x8F, 16, true},  {0x1F, 32, false}, {0x7F, 128, false}, {0xFE, 127, true},
    {0x80, 1, true},
};

TEST(ComponentDepthByte, DecodeAndEncodeTable)
{
    for (const SDepthCase& testCase : kCases) {
        SCOPED_TRACE(testing::Message() << "byte " << int{testCase.nByte});
        uint8_t nDepth = 0;
        // Starts the flag at the opposite of the expected one, so a decode that never writes it
        // fails the check below.
        bool bSigned = !testCase.bSigned;
        DecodeComponentDepthByte(testCase.nByte, nDepth, bSigned);
        EXPECT_EQ(nDepth, testCase.nDepth);
        EXPECT_EQ(bSigned, testCase.bSigned);
        // 0x55 matches no table row, so getting the expected byte shows that the encode wrote it.
        uint8_t nByte = 0x55;
        ASSERT_TRUE(EncodeComponentDepthByte(testCase.nDepth, testCase.bSigned, nByte));
        EXPECT_EQ(nByte, testCase.nByte);
    }
}

TEST(ComponentDepthByte, VaryingDepthsKeepTheSignedFlag)
{
    for (const bool bSignedBefore : {false, true}) {
        uint8_t nDepth = 8;
        bool bSigned = bSignedBefore;
        // 0xFF gives depth 255 and leaves the signed flag as the caller set it, for both starting
        // values.
        DecodeComponentDepthByte(0xFF, nDepth, bSigned);
        EXPECT_EQ(nDepth, 255);
        EXPECT_EQ(bSigned, bSignedBefore);
        uint8_t nByte = 0;
        // Encoding 255 gives 0xFF whatever the flag, so the sign of a 255-deep component is not
        // kept in the byte.
        ASSERT_TRUE(EncodeComponentDepthByte(255, bSignedBefore, nByte));
        EXPECT_EQ(nByte, 0xFF);
    }
}

TEST(ComponentDepthByte, DepthsWithoutAByteAreRefused)
{
    for (const uint8_t nDepth : {uint8_t{0}, uint8_t{129}, uint8_t{200}, uint8_t{254}}) {
        uint8_t nByte = 0x55;
        EXPECT_FALSE(EncodeComponentDepthByte(nDepth, false, nByte)) << int{nDepth};
        EXPECT_EQ(nByte, 0x55);
        QRX::CMemoryIOStream stream;
        // The stream form refuses the same depths with QRX_ERROR_INVALID_PARAMETER and writes no
        // byte.
        EXPECT_EQ(QRX::detail::WriteComponentDepthByte(stream, nDepth, true).GetCode(), QRX_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(stream.GetLength(), 0u);
    }
}

TEST(ComponentDepthByte, StreamForms)
{
    QRX::CMemoryIOStream stream;
    ASSERT_FALSE(QRX::detail::WriteComponentDepthByte(stream, 12, true).Failed());
    ASSERT_FALSE(QRX::detail::WriteComponentDepthByte(stream, 255, false).Failed());
    ASSERT_EQ(stream.GetLength(), 2u);
    EXPECT_EQ(stream.GetData()[0], 0x8B);
    EXPECT_EQ(stream.GetData()[1], 0xFF);

    ASSERT_TRUE(stream.Seek(0, 0));
    uint8_t nDepth = 0;
    bool bSigned = false;
    ASSERT_FALSE(QRX::detail::ReadComponentDepthByte(stream, nDepth, bSigned).Failed());
    EXPECT_EQ(nDepth, 12);
    EXPECT_TRUE(bSigned);
    ASSERT_FALSE(QRX::detail::ReadComponentDepthByte(stream, nDepth, bSigned).Failed());
    EXPECT_EQ(nDepth, 255);
    // Still true from the first read, because the 0xFF byte carries no sign.
    EXPECT_TRUE(bSigned);
    // Past the end: the stream's error, fields untouched.
    EXPECT_TRUE(QRX::detail::ReadComponentDepthByte(stream, nDepth, bSigned).Failed());
    EXPECT_EQ(nDepth, 255);
}

}  // namespace
