/*
 * Tests the MD5 functions and CHashKey. Each digest runs Init, any number of Update calls and then
 * Final over one QRXMD5Context. Md5 feeds a message all at once and Md5InPieces in random pieces,
 * and both are checked against known digests, unaligned input and the md5sum tool. The last test
 * checks that CHashKey compares all 16 bytes and hashes the XOR of its two 8-byte halves.
 */
#include "runtime/digest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/command_output.h"

namespace {

std::string Hex(const uint8_t* bytes, size_t count)
{
    std::string text;
    // Room for two hex digits and the terminator that snprintf writes.
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Feeds the message in pieces whose sizes come from the generator (0 included), then finishes.
std::string Md5InPieces(const std::string& message, std::mt19937& random)
{
    QRXMD5Context context;
    QRXMD5Init(&context);
    size_t done = 0;
    while (done < message.size()) {
        // Pieces of 0 to 79 bytes, capped by what is left, so the 64-byte blocks are split at many
        // points and zero-length updates occur. A zero piece leaves done unchanged, and the loop
        // simply draws again.
        const size_t piece = std::min<size_t>(message.size() - done, random() % 80);
        // The length parameter is int32_t; pieces under 80 bytes always fit.
        QRXMD5Update(&context, message.data() + done, static_cast<int32_t>(piece));
        done += piece;
    }
    uint8_t digest[16];
    QRXMD5Final(&context, digest);
    return Hex(digest, sizeof digest);
}

std::string Md5(const void* data, size_t length)
{
    QRXMD5Context context;
    QRXMD5Init(&context);
    QRXMD5Update(&context, data, static_cast<int32_t>(length));
    uint8_t digest[16];
    QRXMD5Final(&context, digest);
    return Hex(digest, sizeof digest);
}

TEST(Md5, Rfc1321SuiteInPiecesOfRandomSizes)
{
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // A fixed seed keeps the piece sizes the same on every run.
    std::mt19937 random(20240601);
    for (const Case& c : cases) {
        // The length comes from char_traits, so the empty message gives 0.
        EXPECT_EQ(Md5(c.message, std::char_traits<char>::length(c.message)), c.digest) << c.message;
        for (int round = 0; round < 20; ++round)
            EXPECT_EQ(Md5InPieces(c.message, random), c.digest) << c.message << " round " << round;
    }
}

TEST(Md5, IgnoresEmptyNegativeAndNullInputAndAnyAlignment)
{
    const std::string expected = Md5("abc", 3);
    QRXMD5Context context;
    QRXMD5Init(&context);
    // Zero and negative lengths and null data must add nothing, so the final digest equals that of
    // plain "abc".
    QRXMD5Update(&context, "zzz", 0);
    QRXMD5Update(&context, "zzz", -5);
    QRXMD5Update(&context, nullptr, 3);
    QRXMD5Update(&context, "abc", 3);
    uint8_t digest[16];
    QRXMD5Final(&context, digest);
    EXPECT_EQ(Hex(digest, 16), expected);

    // The same 200 bytes from every offset within a word.
    std::vector<uint8_t> storage(208);
    for (size_t i = 0; i < storage.size(); ++i)
        storage[i] = static_cast<uint8_t>(i * 7);
    // 200 bytes are taken from storage and then copied into a fresh vector at offsets 0 to 3, so
    // the same message is hashed from addresses of every alignment within a 4-byte word.
    const std::vector<uint8_t> aligned(storage.begin() + 3, storage.begin() + 203);
    const std::string reference = Md5(aligned.data(), aligned.size());
    for (size_t offset = 0; offset < 4; ++offset) {
        std::vector<uint8_t> shifted(storage.size());
        std::copy(aligned.begin(), aligned.end(), shifted.begin() + offset);
        EXPECT_EQ(Md5(shifted.data() + offset, aligned.size()), reference) << offset;
    }

    // Null contexts must be accepted without crashing; there is no result to compare.
    QRXMD5Init(nullptr);
    QRXMD5Update(nullptr, "abc", 3);
    QRXMD5Final(nullptr, digest);
    QRXMD5Transform(nullptr, storage.data());
}

TEST(Md5, AgreesWithMd5sumOnGeneratedFiles)
{
    char directory[] = "/tmp/qrx_md5_XXXXXX";
    // mkdtemp replaces the X's in place and returns null on failure.
    ASSERT_NE(mkdtemp(directory), nullptr);
    std::mt19937 random(7);
    // 55 bytes is the most that fits with its padding in one 64-byte block, and 56 the least that
    // needs a second block. Sizes 63, 64 and 65 straddle the block edge, and 1 MiB covers many
    // blocks.
    for (const size_t size : {0, 55, 56, 63, 64, 65, 1 << 20}) {
        std::vector<uint8_t> bytes(size);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        const std::string path = std::string(directory) + "/data" + std::to_string(size);
        // O_EXCL fails if the file already exists, so each size writes a new file.
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        // md5sum prints the 32 hex digits first; the rest of its output line is dropped.
        const std::string tool = QRX::test::CommandOutput("md5sum '" + path + "'").substr(0, 32);
        EXPECT_EQ(Md5(bytes.data(), bytes.size()), tool) << size;
        // The files are removed first, because rmdir removes only an empty directory.
        unlink(path.c_str());
    }
    rmdir(directory);
}

TEST(HashKey, ComparesBytesAndHashesTheXorOfItsHalves)
{
    uint8_t digest[16];
    for (uint8_t i = 0; i < 16; ++i)
        digest[i] = i;
    const QRX::CHashKey key(digest);
    // Bytes 0 to 7 read as a little-endian 64-bit value give 0x0706050403020100, and bytes 8 to 15
    // give 0x0F0E0D0C0B0A0908; the hash is their XOR.
    EXPECT_EQ(QRX::CHashKey::CItemHashS()(key), 0x0706050403020100u ^ 0x0F0E0D0C0B0A0908u);
    // A default-constructed key hashes to 0.
    EXPECT_EQ(QRX::CHashKey::CItemHashS()(QRX::CHashKey()), 0u);

    EXPECT_EQ(key, QRX::CHashKey(digest));
    // Flipping one bit of the last byte is enough to make the keys differ.
    digest[15] ^= 1;
    EXPECT_NE(key, QRX::CHashKey(digest));
    EXPECT_NE(QRX::CHashKey(), key);
}

}  // namespace
