/*
 * Saves QRXCpuFeatures when constructed and writes its flags back when destroyed, walking
 * detail::kAllCpuFlags as member pointers; ClearAll and Set return *this so calls chain.
 */
#include "tests/support/cpu_features_override.h"

namespace QRX::test {

CCpuFeaturesOverride::CCpuFeaturesOverride() noexcept : m_Saved(QRXCpuFeatures) {}

CCpuFeaturesOverride::~CCpuFeaturesOverride()
{
    // Only the flags are put back: they are all an override changes.
    for (detail::CCpuFlag QRXCpuFeatureRecord::*flag : detail::kAllCpuFlags)
        QRXCpuFeatures.*flag = m_Saved.*flag;
}

CCpuFeaturesOverride& CCpuFeaturesOverride::ClearAll() noexcept
{
    for (detail::CCpuFlag QRXCpuFeatureRecord::*flag : detail::kAllCpuFlags)
        (QRXCpuFeatures.*flag).Set(false);
    return *this;
}

CCpuFeaturesOverride& CCpuFeaturesOverride::Set(detail::CCpuFlag QRXCpuFeatureRecord::*flag, bool bOn) noexcept
{
    // A null member pointer, which SNamedCpuFlag uses for "none raised", leaves every flag alone.
    if (flag)
        (QRXCpuFeatures.*flag).Set(bOn);
    return *this;
}

}  // namespace QRX::test
