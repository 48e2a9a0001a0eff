#pragma once

#include "runtime/cpu_features.h"

namespace QRX::test {

// Forces processor flags of QRXCpuFeatures for the length of a scope, so that a test can run each
// vector path in turn; the flags are put back when the scope ends. Raise only flags the machine
// really has (read QRXCpuFeatures before overriding), or the forced path faults.
class CCpuFeaturesOverride {
public:
    CCpuFeaturesOverride() noexcept;
    ~CCpuFeaturesOverride();
    CCpuFeaturesOverride(const CCpuFeaturesOverride&) = delete;
    CCpuFeaturesOverride& operator=(const CCpuFeaturesOverride&) = delete;

    // Every flag 0: the scalar paths.
    CCpuFeaturesOverride& ClearAll() noexcept;
    CCpuFeaturesOverride& Set(detail::CCpuFlag QRXCpuFeatureRecord::*flag, bool bOn) noexcept;

private:
    QRXCpuFeatureRecord m_Saved;
};

// A flag with the name a failure message gives it; a null flag stands for "none raised".
struct SNamedCpuFlag {
    const char* name;
    detail::CCpuFlag QRXCpuFeatureRecord::*flag;
};

}  // namespace QRX::test
