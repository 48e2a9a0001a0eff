/*
 * Checks CGeoTransform, an affine transform held as terms m0 to m5 with an epsilon. The tests
 * convert registrations to and from it, check IsValid, load it from a 4×4 matrix, derive
 * world-file names, and write and read world files, including under a comma-decimal locale. Files
 * live in a CTempDirectory made with mkdtemp and removed with rm -rf when it is destroyed.
 */
#include "jp2/geo/geo_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "view/file_info.h"

namespace {

using QRX::JP2::CGeoTransform;

// Value-initialised, so the texts are null and every field other than these five is zero.
QRXFileInfo Registration(double dCellX, double dCellY, double dOriginX, double dOriginY, double dRotation)
{
    QRXFileInfo info{};
    info.fCellIncrementX = dCellX;
    info.fCellIncrementY = dCellY;
    info.fOriginX = dOriginX;
    info.fOriginY = dOriginY;
    info.fCWRotationDegrees = dRotation;
    return info;
}

// A private directory for the test's files, removed afterwards.
struct CTempDirectory {
    CTempDirectory()
    {
        char name[] = "/tmp/qrx_geo_XXXXXX";
        // mkdtemp replaces the X's in place; on failure the path stays empty and the tests stop on
        // that.
        path = ::mkdtemp(name) != nullptr ? std::string(name) : std::string();
    }
    ~CTempDirectory()
    {
        // Only a directory that was created is removed.
        if (!path.empty())
            static_cast<void>(std::system(("rm -rf '" + path + "'").c_str()));
    }
    std::string path;
};

// Returns the whole file as bytes, or an empty string when it cannot be opened.
std::string ReadAll(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(GeoTransform, RegistrationRoundTrips)
{
    // Covers both signs, a quarter turn each way and angles near a half turn.
    for (double dRotation : {0.0, 30.0, -45.0, 90.0, -90.0, 179.0, -179.0}) {
        SCOPED_TRACE(dRotation);
        CGeoTransform transform(CGeoTransform::kWorldFileEpsilon);
        ASSERT_TRUE(transform.FromRegistration(Registration(10, -10, 500000, 6000000, dRotation)));
        QRXFileInfo back = Registration(0, 0, 0, 0, 0);
        ASSERT_TRUE(transform.ToRegistration(back));
        // The degree and radian factors are the stored ten-digit ones, so angles agree to about 1e-9.
        EXPECT_NEAR(back.fCWRotationDegrees, dRotation, 1e-7);
        EXPECT_NEAR(back.fCellIncrementX, 10, 1e-9);
        EXPECT_NEAR(back.fCellIncrementY, -10, 1e-9);
        // Exact equality: the origin terms are carried over unrotated.
        EXPECT_EQ(back.fOriginX, 500000);
        EXPECT_EQ(back.fOriginY, 6000000);
    }
    CGeoTransform thirty(CGeoTransform::kWorldFileEpsilon);
    ASSERT_TRUE(thirty.FromRegistration(Registration(10, -10, 0, 0, 30)));
    // At 30 degrees with 10 m cells, m0 = m1 = 10 × cos 30 ≈ 8.66, m2 = 10 × sin 30 = 5 and m3 =
    // -5.
    EXPECT_NEAR(thirty.m0, 8.660254037844387, 1e-9);
    EXPECT_NEAR(thirty.m1, 8.660254037844387, 1e-9);
    EXPECT_NEAR(thirty.m2, 5, 1e-9);
    EXPECT_NEAR(thirty.m3, -5, 1e-9);
    CGeoTransform tiny(static_cast<double>(1e-9f));
    // The 1e-12 rotation is below the epsilon, so both rotation terms come out exactly zero.
    ASSERT_TRUE(tiny.FromRegistration(Registration(10, -10, 0, 0, 1e-12)));
    EXPECT_EQ(tiny.m2, 0.0);
    EXPECT_EQ(tiny.m3, 0.0);
}

TEST(GeoTransform, StartsAsTheIdentityWithItsEpsilon)
{
    const CGeoTransform fromFloat(1e-9f);
    // The float argument is widened, so its float rounding stays in the stored epsilon.
    EXPECT_EQ(fromFloat.epsilon, 9.999999717180685e-10);
    const CGeoTransform fromDouble(CGeoTransform::kWorldFileEpsilon);
    EXPECT_EQ(fromDouble.epsilon, 9.99999993922529e-09);
    EXPECT_TRUE(std::isnan(CGeoTransform(std::nanf("")).epsilon));
    // NaN and negative values are stored as given.
    EXPECT_EQ(CGeoTransform(-1.0).epsilon, -1.0);
    for (const CGeoTransform& t : {fromFloat, fromDouble, CGeoTransform()}) {
        EXPECT_EQ(t.m0, 1.0);
        EXPECT_EQ(t.m1, 1.0);
        for (double d : {t.m2, t.m3, t.m4, t.m5})
            EXPECT_FALSE(std::signbit(d) || d != 0.0);
    }
    CGeoTransform changed(0.5);
    changed.m2 = 3;
    changed.m4 = 7;
    // SetIdentity also resets epsilon to 0, not only the terms.
    changed.SetIdentity();
    EXPECT_EQ(changed.epsilon, 0.0);
    EXPECT_EQ(changed.m2, 0.0);
    EXPECT_EQ(changed.m4, 0.0);
    EXPECT_EQ(CGeoTransform().epsilon, 0.0);
}

TEST(GeoTransform, Validity)
{
    struct SCase {
        double m0, m1, m2, m3;
        bool bValid;
    };
    const SCase cases[] = {
        {0, 10, 0, 0, false}, {10, 10, 1, -2, true}, {20, 10, 1, -1, false}, {10, 10, 0, 0, true}, {0, 0, 1, 1, true},
        {10, 0, 0, 0, false}, {10, 10, 1, 0, false},
    };
    for (const SCase& c : cases) {
        // Only the four linear terms vary; the translation stays at its default.
        CGeoTransform transform;
        transform.m0 = c.m0;
        transform.m1 = c.m1;
        transform.m2 = c.m2;
        transform.m3 = c.m3;
        EXPECT_EQ(transform.IsValid(), c.bValid) << c.m0 << " " << c.m1 << " " << c.m2 << " " << c.m3;
    }
}

TEST(GeoTransform, MatrixTakesItsSixTerms)
{
    // Row-major 4×4: row 0 gives m0, m2, m4 = 10, 2, 500000 and row 1 gives m3, m1, m5 = -2, 10,
    // 6000000; the other rows are not read.
    const double values[16] = {10, 2, 0, 500000, -2, 10, 0, 6000000, 0, 0, 0, 0, 0, 0, 0, 1};
    CGeoTransform transform;
    ASSERT_TRUE(transform.FromMatrix(values));
    EXPECT_EQ(transform.m0, 10);
    EXPECT_EQ(transform.m2, 2);
    EXPECT_EQ(transform.m4, 500000);
    EXPECT_EQ(transform.m3, -2);
    EXPECT_EQ(transform.m1, 10);
    EXPECT_EQ(transform.m5, 6000000);
    // Fifteen values are refused.
    EXPECT_FALSE(transform.FromMatrix(std::span<const double>(values, 15)));
}

TEST(GeoTransform, WorldFileNames)
{
    struct SCase {
        const char* pImage;
        const char* pWorld;
    };
    // Everything from the file name's first dot is replaced by .j2w, so img.t2.jp2 becomes
    // img.j2w; dots in directories are ignored and a name with no dot gains .j2w.
    const SCase cases[] = {
        {"C:\\data\\img.jp2", "C:\\data\\img.j2w"}, {"C:\\data\\img.t2.jp2", "C:\\data\\img.j2w"},
        {"C:\\data.dir\\img", "C:\\data.dir\\img.j2w"}, {"img", "img.j2w"}, {"/a/my.dir/img.jp2", "/a/my.dir/img.j2w"},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CGeoTransform::WorldFileName(c.pImage), c.pWorld);
}

TEST(GeoTransform, WorldFileWriteAndRead)
{
    CTempDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string path = directory.path + "/img.j2w";
    CGeoTransform transform(CGeoTransform::kWorldFileEpsilon);
    ASSERT_TRUE(transform.FromRegistration(Registration(10, -10, 500000, 6000000, 0)));
    ASSERT_TRUE(transform.WriteWorldFile(path));
    // Six fixed-point lines, with the fourth written as +10 for a cell Y of -10.
    EXPECT_EQ(ReadAll(path), "10.000000\n0.000000\n0.000000\n10.000000\n500000.000000\n6000000.000000\n");
    CGeoTransform readBack(CGeoTransform::kWorldFileEpsilon);
    ASSERT_TRUE(readBack.ReadWorldFile(path));
    QRXFileInfo back = Registration(0, 0, 0, 0, 0);
    ASSERT_TRUE(readBack.ToRegistration(back));
    EXPECT_EQ(back.fCellIncrementX, 10);
    EXPECT_EQ(back.fCellIncrementY, -10);
    EXPECT_EQ(back.fOriginX, 500000);

    // Other tools write -10 on the fourth line for a north-up image: cell size Y = +10.
    std::ofstream(path, std::ios::trunc) << "10\r\n0 0\t-10\n500000\n6000000\n";
    ASSERT_TRUE(readBack.ReadWorldFile(path));
    ASSERT_TRUE(readBack.ToRegistration(back));
    EXPECT_EQ(back.fCellIncrementY, 10);

    // Five values are refused.
    std::ofstream(path, std::ios::trunc) << "1\n2\n3\n4\n5\n";
    CGeoTransform five;
    EXPECT_FALSE(five.ReadWorldFile(path));
    // After the failed read, m0 still equals 1.0, as in a default transform.
    EXPECT_EQ(five.m0, 1.0);
    EXPECT_FALSE(five.ReadWorldFile(directory.path + "/missing.j2w"));
}

}  // namespace

namespace {

// Numbers in world files are written and read the same way whatever the process locale says.
TEST(GeoTransform, WorldFileTextIgnoresTheLocale)
{
    CTempDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string path = directory.path + "/img.j2w";
    CGeoTransform transform(CGeoTransform::kWorldFileEpsilon);
    ASSERT_TRUE(transform.FromRegistration(Registration(0.25, -0.5, 500000.125, 6000000.75, 30)));
    ASSERT_TRUE(transform.WriteWorldFile(path));
    const std::string expected = ReadAll(path);

    // A copy is needed because the next setlocale call may overwrite the string it returned.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    ASSERT_TRUE(transform.WriteWorldFile(path));
    const std::string written = ReadAll(path);
    CGeoTransform readBack;
    const bool bRead = readBack.ReadWorldFile(path);
    // Restored before any fatal assertion, so a failure cannot leave the process in the German
    // locale.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(written, expected);
    ASSERT_TRUE(bRead);
    // 500000.125 and 6000000.75 are exact in binary, so equality holds after the text round trip.
    EXPECT_EQ(readBack.m4, 500000.125);
    EXPECT_EQ(readBack.m5, 6000000.75);
}

}  // namespace
