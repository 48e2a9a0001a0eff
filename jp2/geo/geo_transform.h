#pragma once

// The affine transform between cell positions and world coordinates that the JPEG 2000
// georeferencing uses: a registration (cell sizes, origin, clockwise rotation) as six terms and back,
// the GeoTIFF model transformation matrix, and the world file (".j2w") beside an image.
//
// m1 holds the negated Y cell size (north-up images have m1 > 0), and the world file stores it that
// way; the origin terms are the corner of the first cell.

#include <span>
#include <string>

struct QRXFileInfo;

namespace QRX::JP2 {

class CGeoTransform {
public:
    // The fixed epsilon of world-file transforms: 1e-8 as single precision.
    static constexpr double kWorldFileEpsilon = static_cast<double>(1e-8f);

    // Each starts as the identity; the epsilon is stored as given (widened exactly from a float), untested.
    CGeoTransform() = default;
    explicit CGeoTransform(double dEpsilon) : epsilon(dEpsilon) {}
    explicit CGeoTransform(float fEpsilon) : epsilon(static_cast<double>(fEpsilon)) {}

    // The identity with epsilon 0.
    CGeoTransform& SetIdentity()
    {
        *this = CGeoTransform();
        return *this;
    }

    bool FromRegistration(const QRXFileInfo& registration);
    // Writes rotation, cell sizes and origin (the rotation normalised); false and no change when the
    // terms are not valid. At exactly +-90 degrees the rotation the terms were built from comes back.
    bool ToRegistration(QRXFileInfo& registration) const;
    // The 16 row-major values of a GeoTIFF ModelTransformation.
    bool FromMatrix(std::span<const double> values);
    bool IsValid() const;
    // Terms m0..m3 below the epsilon become 0.
    void CleanUp();

    // The world file of an image: the path up to the first '.' of its last component, then ".j2w".
    // Both '/' and '\' separate components.
    static std::string WorldFileName(const std::string& imagePath);
    // Six numbers in the order m0, m3, m2, m1, m4, m5; false (terms unchanged) unless all six read.
    bool ReadWorldFile(const std::string& path);
    bool WriteWorldFile(const std::string& path) const;

    double m0 = 1.0;  // x scale
    double m1 = 1.0;  // y scale (negated Y cell size)
    double m2 = 0.0;  // x rotation term
    double m3 = 0.0;  // y rotation term
    double m4 = 0.0;  // x origin
    double m5 = 0.0;  // y origin
    double epsilon = 0.0;
};

}  // namespace QRX::JP2
