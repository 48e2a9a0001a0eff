#include "jpc/codestream/jp2_memory.h"

#include "runtime/global_info.h"
#include "runtime/performance_counters.h"

namespace QRX::detail {

void ChangeJP2Memory(int64_t nBytes)
{
    using SDK::CStats;
    CStats::CRaw64Value* pCounter = GetGlobalInfo()->Stats().Cache().Counter(CStats::CCache::kJP2Objects);
    // The counter wraps in 64 bits, so a subtraction is an addition of the two's complement.
    CStats::Change(pCounter, CStats::Add64, static_cast<uint64_t>(nBytes));
}

}  // namespace QRX::detail
