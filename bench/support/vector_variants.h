#pragma once

// The dispatch levels a benchmark forces in turn through the processor-feature override: each level
// has the features of the ones below it.

#include "runtime/cpu_features.h"
#include "tests/support/cpu_features_override.h"

namespace QRX::bench {

struct Variant {
    const char* name;
    bool bSse2, bSse3, bSse41, bAvx, bAvx2;
};

inline constexpr Variant kScalar{"scalar", false, false, false, false, false};
inline constexpr Variant kSse2{"SSE2", true, false, false, false, false};
inline constexpr Variant kSse3{"SSE3", true, true, false, false, false};
inline constexpr Variant kSse41{"SSE4.1", true, true, true, false, false};
inline constexpr Variant kAvx{"AVX", true, true, true, true, false};
inline constexpr Variant kAvx2{"AVX2", true, true, true, true, true};

// Whether this processor has every feature of the level.
inline bool MachineRuns(const Variant& variant)
{
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    return (!variant.bSse3 || machine.m_bSSE3) && (!variant.bSse41 || machine.m_bSSE41) &&
           (!variant.bAvx || machine.m_bAVX) && (!variant.bAvx2 || (machine.m_bAVX && machine.m_bAVX2));
}

// Makes the feature record show exactly the level's features.
inline void Force(test::CCpuFeaturesOverride& override, const Variant& variant)
{
    override.ClearAll();
    override.Set(&QRXCpuFeatureRecord::m_bSSE2, variant.bSse2).Set(&QRXCpuFeatureRecord::m_bSSE3, variant.bSse3);
    override.Set(&QRXCpuFeatureRecord::m_bSSE41, variant.bSse41);
    override.Set(&QRXCpuFeatureRecord::m_bAVX, variant.bAvx).Set(&QRXCpuFeatureRecord::m_bAVX2, variant.bAvx2);
}

}  // namespace QRX::bench
