#pragma once

#include "view/record_memory.h"

namespace QRX::test {

// On the calling thread, record allocations after the first nSucceeding fail until the scope ends.
class CFailingRecordAllocations {
public:
    explicit CFailingRecordAllocations(int32_t nSucceeding) { detail::SimulateRecordAllocationFailure(nSucceeding); }
    ~CFailingRecordAllocations() { detail::SimulateRecordAllocationFailure(-1); }
    CFailingRecordAllocations(const CFailingRecordAllocations&) = delete;
    CFailingRecordAllocations& operator=(const CFailingRecordAllocations&) = delete;
};

}  // namespace QRX::test
