#pragma once

// Which vector variants of the fast paths this processor can run, for the tests and the fuzz target
// that call the lane functions directly or force the variants through the feature override.

#include <string>
#include <vector>

#include "runtime/cpu_features.h"
#include "scaling/fast_path.h"

namespace QRX::test {

using detail::FastPath;
using detail::FastPathVariant;

// The processor's own flags, as detection reports them; SSE2 is always there.
inline detail::VectorFeatures MachineVectorFeatures()
{
    QRXCpuFeatureRecord machine;
    QRXDetectCpuFeatures(&machine);
    detail::VectorFeatures features;
    features.bSse2 = true;
    features.bSse3 = static_cast<bool>(machine.m_bSSE3);
    features.bSse41 = static_cast<bool>(machine.m_bSSE41);
    features.bAvx = static_cast<bool>(machine.m_bAVX);
    features.bAvx2 = static_cast<bool>(machine.m_bAVX2);
    return features;
}

inline bool MachineRuns(FastPathVariant eVariant)
{
    const detail::VectorFeatures machine = MachineVectorFeatures();
    switch (eVariant) {
    case FastPathVariant::kInt16Avx2:
    case FastPathVariant::kInt32A:
        return machine.bAvx2;
    case FastPathVariant::kInt32B:
        return machine.bSse41;
    case FastPathVariant::kInt32C:
        return machine.bSse3;
    case FastPathVariant::kSingle8:
        return machine.bAvx;
    default:
        return true;
    }
}

inline std::vector<FastPathVariant> VectorVariantsOf(FastPath ePath)
{
    switch (ePath) {
    case FastPath::kInt16:
        return {FastPathVariant::kInt16Avx2, FastPathVariant::kInt16Sse};
    case FastPath::kInt32:
        return {FastPathVariant::kInt32A, FastPathVariant::kInt32B, FastPathVariant::kInt32C};
    case FastPath::kSingle:
        break;
    }
    return {FastPathVariant::kSingle8, FastPathVariant::kSingle4};
}

// The vector variants of a path that this processor cannot run, by name; empty when it runs them all.
inline std::string VariantsNotRunHere(FastPath ePath)
{
    std::string names;
    for (FastPathVariant eVariant : VectorVariantsOf(ePath)) {
        if (!MachineRuns(eVariant))
            names += (names.empty() ? "" : ", ") + std::string(detail::FastPathVariantName(eVariant));
    }
    return names;
}

}  // namespace QRX::test
