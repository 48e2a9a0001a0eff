/*
 * Finds values in gdalinfo's JSON by string search rather than parsing: six numbers after the
 * bracket following the first "geoTransform" key, and the integer after the last EPSG key.
 */
#include "tests/support/gdal_info.h"

#include <cstdlib>

namespace QRX::test {

std::vector<double> GdalGeoTransform(const std::string& json)
{
    std::vector<double> values;
    size_t at = json.find("\"geoTransform\"");
    if (at == std::string::npos || (at = json.find('[', at)) == std::string::npos)
        return values;
    const char* p = json.c_str() + at + 1;
    // Always pushes six values; a token strtod cannot read adds 0 without advancing p.
    for (int i = 0; i < 6; ++i) {
        char* pEnd = nullptr;
        values.push_back(std::strtod(p, &pEnd));
        p = pEnd;
        while (*p == ',' || *p == ' ' || *p == '\n')
            ++p;
    }
    return values;
}

int GdalEpsgCode(const std::string& json)
{
    const std::string key = "EPSG\\\",";
    const size_t at = json.rfind(key);
    return at == std::string::npos ? 0 : std::atoi(json.c_str() + at + key.size());
}

}  // namespace QRX::test
