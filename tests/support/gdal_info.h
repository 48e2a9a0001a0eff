#pragma once

// Reading what gdalinfo reports, for the georeferencing oracle tests.

#include <string>
#include <vector>

namespace QRX::test {

// The six numbers of "geoTransform" in gdalinfo's JSON; empty when there are none.
std::vector<double> GdalGeoTransform(const std::string& json);

// The EPSG code of the coordinate system in gdalinfo's JSON (its last EPSG identifier); 0 when none.
int GdalEpsgCode(const std::string& json);

}  // namespace QRX::test
