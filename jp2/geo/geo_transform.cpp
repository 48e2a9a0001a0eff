/*
 * Converts between a registration's rotation, cell sizes and origin and six affine terms m0 to m5,
 * and reads and writes those terms as a world file. FromRegistration and FromMatrix fill the
 * terms, CleanUp zeroes tiny terms, and IsValid then accepts or rejects them. ToRegistration
 * recovers rotation and cell sizes from valid terms. World files hold the terms in the order m0,
 * m3, m2, m1, m4, m5.
 */
#include "jp2/geo/geo_transform.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "runtime/path_rules.h"
#include "runtime/text_utilities.h"
#include "runtime/wide_scan.h"
#include "runtime/wide_text.h"
#include "view/file_info.h"

namespace QRX::JP2 {

namespace {

constexpr double kRadiansPerDegree = 0.01745329252;
constexpr double kDegreesPerRadian = 57.29577951;

// Not a number counts as not 0.
bool IsZero(double d)
{
    return d == 0.0;
}

}  // namespace

bool CGeoTransform::FromRegistration(const QRXFileInfo& registration)
{
    // The clockwise rotation is negated. For example, 30 degrees with both cell sizes 10 gives c
    // 0.866 and s -0.5, so m0 is 8.66, m1 is -8.66, m2 is -5 and m3 is -5.
    const double a = -registration.fCWRotationDegrees * kRadiansPerDegree;
    const double c = std::cos(a);
    const double s = std::sin(a);
    m0 = c * registration.fCellIncrementX;
    m1 = -c * registration.fCellIncrementY;
    m2 = s * registration.fCellIncrementY;
    m3 = s * registration.fCellIncrementX;
    m4 = registration.fOriginX;
    m5 = registration.fOriginY;
    CleanUp();
    return IsValid();
}

void CGeoTransform::CleanUp()
{
    // Terms below epsilon in magnitude become exact zeros, so the zero tests in IsValid and
    // ToRegistration see a clean pattern.
    for (double* pTerm : {&m0, &m1, &m2, &m3}) {
        if (std::fabs(*pTerm) < epsilon)
            *pTerm = 0.0;
    }
}

bool CGeoTransform::FromMatrix(std::span<const double> values)
{
    // The terms are taken from the first two rows of a 4 by 4 matrix, with the translations at
    // indices 3 and 7.
    if (values.size() != 16)
        return false;
    m0 = values[0];
    m2 = values[1];
    m4 = values[3];
    m3 = values[4];
    m1 = values[5];
    m5 = values[7];
    CleanUp();
    return IsValid();
}

bool CGeoTransform::IsValid() const
{
    // Scale must reach both axes, and the zero terms must pair up: either m2 and m3 are zero (0 or
    // 180 degrees) or m0 and m1 are zero (plus or minus 90 degrees).
    if ((IsZero(m0) && IsZero(m2)) || (IsZero(m1) && IsZero(m3)))
        return false;
    if (IsZero(m0) != IsZero(m1) || IsZero(m2) != IsZero(m3))
        return false;
    // When all four terms are set, the axis ratios |m0/m1| and |m3/m2| must agree to within 1e-5.
    if (!IsZero(m0) && !IsZero(m1) && !IsZero(m2) && !IsZero(m3) && std::fabs(m0 / m1) - std::fabs(m3 / m2) > 1e-5)
        return false;
    return true;
}

bool CGeoTransform::ToRegistration(QRXFileInfo& registration) const
{
    if (!IsValid())
        return false;
    double dRotation = 0.0;
    double dCellX = 0.0;
    double d = 0.0;
    if (IsZero(m3)) {
        dRotation = m0 > 0 ? 0.0 : 180.0;
        dCellX = m0 > 0 ? m0 : -m0;
        d = m0 > 0 ? m1 : -m1;
    } else if (IsZero(m0)) {
        // The terms of +-90 degrees: the X cell size is -m3 for 90 and m3 for -90 (sin a = -+1), which
        // gives back the rotation they were built from with a positive X cell size.
        dRotation = m3 < 0 ? 90.0 : -90.0;
        dCellX = m3 < 0 ? -m3 : m3;
        d = m3 < 0 ? m2 : -m2;
    } else {
        // Continuing the example above: atan(-5 / 8.66) is -30 degrees, so the rotation is 30.
        // Then g is 0.866, the X cell size is 10, and d is -10, which stores a Y cell size of 10.
        dRotation = std::atan(m3 / m0) * -kDegreesPerRadian;
        if (m3 > 0 && m0 < 0)
            dRotation += 180.0;
        if (m3 < 0 && m0 < 0)
            dRotation -= 180.0;
        const double g = std::cos(dRotation * kRadiansPerDegree);
        dCellX = m0 / g;
        d = m1 / g;
    }
    registration.fCWRotationDegrees = dRotation;
    registration.fCellIncrementX = dCellX;
    registration.fCellIncrementY = -d;
    registration.fOriginX = m4;
    registration.fOriginY = m5;
    static_cast<void>(QRXFileInfoNormaliseRotation(&registration));
    return true;
}

std::string CGeoTransform::WorldFileName(const std::string& imagePath)
{
    const size_t nSeparator = imagePath.find_last_of("/\\");
    const size_t nNameStart = nSeparator == std::string::npos ? 0 : nSeparator + 1;
    // Only the first dot after the last separator counts, so "a/b.c.jp2" gives "a/b.j2w". A name
    // without a dot gets ".j2w" appended to the whole path.
    const size_t nDot = imagePath.find('.', nNameStart);
    return imagePath.substr(0, nDot) + ".j2w";
}

bool CGeoTransform::ReadWorldFile(const std::string& path)
{
    std::ifstream file(QRX::detail::ToPosixPath(CWideText(path.c_str())), std::ios::binary);
    if (!file)
        return false;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    double values[6] = {};
    const CWideText wide(text.c_str());
    // All six numbers must parse; otherwise the result is false and the terms stay as they were.
    if (QRXswscanf(wide.c_str(), u"%lf %lf %lf %lf %lf %lf", &values[0], &values[1], &values[2], &values[3], &values[4],
                   &values[5]) != 6)
        return false;
    m0 = values[0];
    m3 = values[1];
    m2 = values[2];
    m1 = values[3];
    m4 = values[4];
    m5 = values[5];
    return true;
}

bool CGeoTransform::WriteWorldFile(const std::string& path) const
{
    std::ofstream file(QRX::detail::ToPosixPath(CWideText(path.c_str())), std::ios::binary | std::ios::trunc);
    if (!file)
        return false;
    // The order matches ReadWorldFile, so a written file reads back into the same terms, to the
    // six decimals that "%lf" prints.
    for (double d : {m0, m3, m2, m1, m4, m5}) {
        char line[400];
        QRXsprintf(line, sizeof line, "%lf\n", d);
        file << line;
    }
    file.close();
    return !file.fail();
}

}  // namespace QRX::JP2
