#pragma once

// The median of a benchmark's repeated timings (the upper middle one of an even count; 0 for none).

#include <algorithm>
#include <vector>

namespace QRX::bench {

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace QRX::bench
