#pragma once

// Decodes a wavelet fixture with the decoder's own kernels but without the file reader: the stored
// sub-bands are taken from the written blocks, scaled by 8 into 16-bit cells, bordered with the
// whole-cell mirror and synthesised level by level with the two-tap kernel (or up-sampled where a
// level's three detail sub-bands are all zero); colour is turned into red, green and blue with the
// decoder's YUV conversion. This checks the writer against the decoder's arithmetic alone, before and
// apart from any view.

#include <vector>

#include "tests/vav/support/vav_wavelet_file.h"

namespace QRX::test::vav {

// The pictures of every level: index h is the picture at 1 : 2^h, from the full size (0) down to the
// stored low band (options.nLevels). Empty when the fixture's blocks do not fit the layout.
std::vector<Picture> DecodeWithKernels(const BuiltFixture& built, const Picture& source,
                                       const WaveletFileOptions& options);

}  // namespace QRX::test::vav
