#pragma once

// Copying a byte range between two streams in pieces, for the whole-file rewrites (compacted copies,
// table conversions): every read and write is checked, and the caller sees each piece go by.

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/error.h"

namespace QRX {
class CIOStream;
}

namespace QRX::VAV {

// Called after each piece with the bytes of this range copied so far; false stops the copy.
using PieceCallback = std::function<bool(uint64_t nCopied)>;

// Copies nCount bytes from the input's position to the output's position through the buffer, in
// pieces of at most its size (so ranges of 4 GiB and more need no splitting by the caller). 48 at the
// first failed read or write, or when the callback stops the copy; 47 for an empty buffer.
CError CopyByteRange(CIOStream& input, uint64_t nCount, CIOStream& output, std::vector<uint8_t>& buffer,
                     const PieceCallback& afterPiece = {});

}  // namespace QRX::VAV
