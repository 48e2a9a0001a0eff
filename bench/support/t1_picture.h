#pragma once

// The benchmark picture of the JPEG 2000 decoders: natural content from the conformance stream p0_04
// (component 0, decoded by opj_decompress), enlarged to twice its size with cubic interpolation,
// tiled with mirrored copies and cut to a square of the asked size; and its code streams (one-block ones
// with opj_compress -n 1 -t 64,64, or any options), made in a private temporary directory that is
// removed afterwards.

#include <cstdint>
#include <string>
#include <vector>

namespace QRX::bench {

// 8-bit samples, row by row. False with a message when a tool or the source stream is missing.
bool MakeBenchmarkPicture(uint32_t nSize, std::vector<uint8_t>& samples, std::string& error);

// The same picture in colour: the three components of p0_04 (decoded by opj_decompress), each
// enlarged and tiled alike; samples interleaved R, G, B, row by row.
bool MakeBenchmarkColourPicture(uint32_t nSize, std::vector<uint8_t>& samples, std::string& error);

// The code stream of the colour picture encoded with opj_compress and exactly these options.
bool EncodeColourStream(const std::vector<uint8_t>& samples, uint32_t nSize, const std::string& options,
                        std::string& stream, std::string& error);

// The code stream of the picture encoded with `options` after "-n 1 -t 64,64" (for example "" for
// lossless or "-I -r 20").
bool EncodeOneBlockStream(const std::vector<uint8_t>& samples, uint32_t nSize, const std::string& options,
                          std::string& stream, std::string& error);

// The code stream of the picture encoded with opj_compress and exactly these options.
bool EncodeStream(const std::vector<uint8_t>& samples, uint32_t nSize, const std::string& options, std::string& stream,
                  std::string& error);

// Enlarges an 8-bit picture to twice its width and height with cubic convolution (a = -0.5),
// samples at the edges repeated.
std::vector<uint8_t> EnlargeTwiceCubic(const std::vector<uint8_t>& samples, uint32_t nWidth, uint32_t nHeight);

}  // namespace QRX::bench
