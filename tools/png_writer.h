#pragma once

// The PNG writer of the drawing tool: an 8-bit RGBA file from a top-down canvas of B, G, R, A cells.

#include <cstdint>
#include <cstdio>
#include <string>

namespace QRX::tools {

// Writes the canvas (nWidth x nHeight cells, 4 bytes each, rows one after another) to pFile, with an
// sRGB chunk. Bands of rows are filtered and compressed on up to nThreads threads at once and written
// in order; 0 takes the CPUs this process may run on. False, with the reason in sProblem, when the file
// cannot be written or memory runs out.
bool WriteBgraPng(std::FILE* pFile, const uint8_t* pCells, uint32_t nWidth, uint32_t nHeight, unsigned nThreads,
                  std::string& sProblem);

}  // namespace QRX::tools
