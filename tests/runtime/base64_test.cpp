/*
 * Tests the Base64 coder class and the flat C functions against the RFC 4648 vectors and the
 * system base64 tool. When decoding, every character, '=' included, adds six bits, and a partial
 * final byte counts as a whole byte, so padding shows up as trailing zeros. The flat functions
 * write the caller's buffer only when the whole result and its terminator fit.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "tests/support/command_output.h"

namespace {

// Encodes the bytes and returns the text, or an empty string when the coder holds no text.
std::string Encoded(const std::string& bytes)
{
    QRX::CBase64Coder coder;
    coder.Encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    return coder.GetText() ? std::string(coder.GetText(), coder.GetTextLength()) : std::string();
}

// The decoded bytes, padding zeros included, as the binary length counts them.
std::string Decoded(const std::string& text)
{
    QRX::CBase64Coder coder;
    coder.Decode(text.data(), static_cast<uint32_t>(text.size()));
    return coder.GetBinary() ? std::string(reinterpret_cast<const char*>(coder.GetBinary()), coder.GetBinaryLength())
                             : std::string();
}

using namespace std::string_literals;

// The vectors include bytes with the top bit set and a zero byte, which must be encoded like any
// other byte.
TEST(Base64, EncodesTheRfc4648Vectors)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\x00"s, "//4A"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(Encoded(bytes), text) << bytes;
}

// "Zm9vY" has five characters, or 30 bits, which makes four bytes. 'Y' is value 24, bits 011000,
// and it fills the top of the fourth byte, giving 0x60.
TEST(Base64, DecodingKeepsPaddingAsZeroBytes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm8=", "fo\0"s},          // one "=": one zero byte more than was encoded
        {"Zg==", "f\0\0"s},
        {"Zm8", "fo\0"s},           // without its padding: the same leading bytes
        {"Zg", "f\0"s},
        {"Zm9vY", "foo\x60"s},      // a lone sixth character still adds one byte
        {"", ""},
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(Decoded(text), bytes) << text;
}

// Spaces, tabs, newlines, carriage returns, bell, backspace, vertical tab and form feed are all
// skipped, wherever they appear.
TEST(Base64, SkipsControlCharactersAndBlanks)
{
    const std::string plain = Decoded("Zm9vYmFy");
    for (const std::string& text : {"Zm9v\nYmFy"s, "Zm 9v\tYm\rFy"s, "\aZm9v\bYm\vFy\f"s, "  Zm9vYmFy  \r\n"s})
        EXPECT_EQ(Decoded(text), plain) << text;
    EXPECT_NE(Decoded("Zm9v\x0EYmFy"), plain);  // 14 is not skipped
}

// Setting bit 7 on every character of "Zm9vYmE=" decodes to the same bytes, so only the low seven
// bits pick a value.
TEST(Base64, IgnoresTheTopBitOfEveryCharacter)
{
    const std::string text = "Zm9vYmE=";
    std::string high = text;
    for (char& c : high)
        c = static_cast<char>(c | 0x80);
    EXPECT_EQ(Decoded(high), Decoded(text));
}

// A later EncodeString leaves only its own result. Decoding the coder's own text and calling
// SetBinary with a pointer into its own binary both work, so the coder must read its input before
// replacing its buffer. Null input leaves the text length at 0.
TEST(Base64, ReusedCoderAndOwnBuffersAsInput)
{
    QRX::CBase64Coder coder;
    const std::string big(10000, 'x');
    coder.EncodeString(big.c_str());
    coder.EncodeString("fo");
    EXPECT_STREQ(coder.GetText(), "Zm8=");  // nothing left of the longer text

    coder.EncodeString("foobar");
    coder.Decode(coder.GetText(), coder.GetTextLength());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(coder.GetBinary()), coder.GetBinaryLength()), "foobar");
    coder.SetBinary(coder.GetBinary() + 3, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(coder.GetBinary()), coder.GetBinaryLength()), "bar");

    coder.EncodeString(nullptr);
    coder.DecodeString(nullptr);
    coder.Encode(nullptr, 10);
    EXPECT_EQ(coder.GetTextLength(), 0u);
}

// The result goes into the caller's buffer only whole: a cut credential must not look valid.
TEST(Base64, FlatFunctionsNeverCutOrOverflow)
{
    struct Case {
        void (*function)(const char*, char*, size_t);
        const char* input;
        const char* result;
    };
    // Decoding "Zm8=" gives "fo" followed by a zero byte, so the string result ends at "fo".
    const Case cases[] = {
        {QRXBase64EncodeString, "foobar", "Zm9vYmFy"},
        {QRXBase64DecodeString, "Zm9vYmFy", "foobar"},
        {QRXBase64DecodeString, "Zm8=", "fo"},  // up to the first zero byte
    };
    for (const Case& c : cases) {
        const size_t length = std::strlen(c.result);
        char buffer[16];

        std::memset(buffer, 'x', sizeof buffer);
        // Size length + 1 holds exactly the text and its terminator; the byte after them must keep
        // its 'x'.
        c.function(c.input, buffer, length + 1);
        EXPECT_STREQ(buffer, c.result) << c.input;
        EXPECT_EQ(buffer[length + 1], 'x');

        std::memset(buffer, 'x', sizeof buffer);
        // One byte short, the buffer holds only an empty string, never a cut result, and nothing
        // beyond index 0 is written.
        c.function(c.input, buffer, length);
        EXPECT_STREQ(buffer, "") << c.input;
        EXPECT_EQ(buffer[1], 'x');

        std::memset(buffer, 'x', sizeof buffer);
        // Size 0 writes nothing and a null buffer is ignored. A null input gives an empty string.
        c.function(c.input, buffer, 0);
        EXPECT_EQ(buffer[0], 'x');
        c.function(c.input, nullptr, 16);

        c.function(nullptr, buffer, sizeof buffer);
        EXPECT_STREQ(buffer, "");
    }
}

// Null input or length 0 returns null. Any other result is allocated and must be freed with
// QRXMemFree, as the unique_ptr does.
TEST(Base64, EncodeBytesAllocatesTheText)
{
    EXPECT_EQ(QRXBase64EncodeBytes(nullptr, 3), nullptr);
    EXPECT_EQ(QRXBase64EncodeBytes("abc", 0), nullptr);
    std::unique_ptr<char, void (*)(void*)> text(QRXBase64EncodeBytes("\x00\x01\x02", 3), QRXMemFree);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "AAEC");
}

// Uses sizes 0 to 10 and 1000 with random bytes from a fixed seed. Each encoding must match base64
// -w0 run on the same bytes written to a temporary file, and decoding the tool's text must give
// the bytes back once the padding zeros past size are cut off.
TEST(Base64, AgreesWithTheBase64Tool)
{
    char directory[] = "/tmp/qrx_base64_XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::mt19937 random(11);
    std::vector<size_t> sizes = {1000};
    for (size_t size = 0; size <= 10; ++size)
        sizes.push_back(size);
    for (const size_t size : sizes) {
        std::string bytes(size, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random());
        const std::string path = std::string(directory) + "/data" + std::to_string(size);
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        const std::string tool = QRX::test::CommandOutput("base64 -w0 '" + path + "'");
        unlink(path.c_str());

        std::unique_ptr<char, void (*)(void*)> text(QRXBase64EncodeBytes(bytes.data(), static_cast<uint32_t>(size)),
                                                    QRXMemFree);
        // A size of 0 yields a null pointer, which is compared as an empty string with the tool's
        // empty output.
        EXPECT_EQ(text ? std::string(text.get()) : std::string(), tool) << size;
        EXPECT_EQ(Decoded(tool).substr(0, size), bytes) << size;
    }
    rmdir(directory);
}

}  // namespace
