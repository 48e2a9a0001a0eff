#pragma once

// An entry of the process-wide pool of square code-block buffers that CT1Coder fills at library
// start-up and empties at shutdown (CT1Coder::InitBlockBufferPool, FreeBlockBufferPool,
// TakeBlockBuffer, ReturnBlockBuffer). The pool owns every entry; a borrower uses the buffer as it
// finds it (its rectangle and cell type stay, its cells hold what the last borrower left) and gives
// the entry back instead of freeing anything.

#include <cstdint>
#include <memory>

#include "buffers/buffer_2d.h"

namespace QRX::JPC {

struct SBlockBufferPoolEntry {
    std::unique_ptr<SDK::CBuffer2D> m_pBuffer;  // rectangle (0, 0, size, size), allocation tag 1
    uint16_t m_nSize = 0;                        // side in cells: 32, 64, 128 or 256
    bool m_bInUse = false;                       // read and written under the pool's mutex
};

}  // namespace QRX::JPC
