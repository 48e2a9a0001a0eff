#pragma once

// Where a box of a version 3 file is written when it is rewritten: in place while its new payload
// fits, otherwise at the end of the file with its old place turned into a "free" box.

#include <cstdint>

#include "jp2/boxes/box.h"
#include "jp2/boxes/free_type.h"
#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::VAV {

// Positions the stream for a box whose payload will be nPayload bytes and writes its header there:
// - a box read from the file (valid and present) without the append flag: into the memory stream
//   named "MEMORY" a header of length 8 + payload at the current position; otherwise at its own
//   offset, keeping its old length when the payload fits, else with length 8 + payload, at the same
//   place when it is the last box of the file or at the end of the file with the old place freed;
// - any other box: at the end of the stream with length 8 + payload.
[[nodiscard]] CError PositionBoxForWrite(SDK::CBox& box, SDK::CFileBase* pFile, CIOStream& stream, uint64_t nPayload);

}  // namespace QRX::VAV
