#pragma once

// Helpers shared by the buffer tests: the two memory figures a buffer charges, and the row
// alignment pinned for a test.

#include <cstdint>

#include "buffers/buffer_2d.h"
#include "runtime/cpu_features.h"
#include "runtime/global_info.h"
#include "runtime/memory_manager.h"
#include "runtime/neighbour_services.h"
#include "runtime/performance_counters.h"
#include "tests/support/cpu_features_override.h"

namespace QRX::test {

// The cell-buffer counter of the statistics.
inline uint64_t BufferStatistics()
{
    return detail::GetGlobalInfo()->Stats().Get(SDK::CStats::ESet::Cache, SDK::CStats::CCache::kTotalBytes);
}

// What a block of nBytes costs at the current row alignment.
inline uint64_t ChargeOf(uint64_t nBytes)
{
    return nBytes + QRXGetAlignedAllocationOverhead(static_cast<uint32_t>(SDK::CBuffer2D::GetAlignment()));
}

// Sets the row alignment as start-up would on a processor with (or without) the wide vectors.
inline void PinAlignment(bool bWideVectors)
{
    CCpuFeaturesOverride features;
    features.ClearAll().Set(&QRXCpuFeatureRecord::m_bAVX, bWideVectors);
    SDK::CBuffer2D::InitAlignment();
}

// The two figures at one moment, to compare with later.
struct SMemoryFigures {
    uint64_t nBufferCounter = SDK::CBuffer2D::GetMemoryCounter()->Get();
    uint64_t nStatistics = BufferStatistics();
};

}  // namespace QRX::test
