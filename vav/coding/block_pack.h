#pragma once

// Packing of one sub-band into its encoding byte and payload, choosing the shortest of the encodings
// that the packer tries. The readers are unpack_data16 and unpack_data32.
//
// Common arguments:
//   ppPacked        out: on success a new block from QRXMemAlloc holding the packed sub-band; the
//                   caller frees it with QRXMemFree. Untouched on failure.
//   pnPackedLength  out: its length, the encoding byte included; at most nLength + 1.
//   pSamples        the samples, nLength bytes.
//
// Results: 0 on success; QRX_ERROR_OUT_OF_MEMORY (46) when a buffer cannot be allocated;
// QRX_ERROR_INVALID_ARGUMENTS (41) for null pointers or a sample width other than the packer's.
//
// Value codes clamp magnitudes: above 16383 in the 16-bit zero-run encodings (6 and 2), beyond
// ±0x3FFFFFFF in the 32-bit ones. A sample outside that range comes back clamped, so these packers are
// lossless only within it; callers that need an exact byte string use detail::range_encode_bytes.
//
// Both are pure functions of their input; any number of threads may pack at once.

#include <cstdint>

// 16-bit samples (files of 8-bit cells): raw, all zero, zero-run words (6), their Huffman packing (2,
// only when bHuffman is set) or range-coded bytes (3). nSampleWidth must be 2.
[[nodiscard]] int32_t pack_data16(uint8_t** ppPacked, uint32_t* pnPackedLength, const int16_t* pSamples,
                                  uint32_t nLength, int32_t nSampleWidth, bool bHuffman);

// 32-bit samples (files of deeper cells). The packing scheme says which encodings compete with raw,
// all zero and the range coder:
//   0: zero-run words (6); 1: those and their Huffman packing (2); 2: those and the 16-bit Huffman
//   packing (8); 3: Huffman-packed value codes (9); 4 and 5: zero runs split from the values (10, with
//   the Huffman forms 11 and 12); 6 and 7: runs of equal values split from the rest (13, with 14 and
//   15); above 7: none. nSampleWidth must be 4.
[[nodiscard]] int32_t pack_data32(uint8_t** ppPacked, uint32_t* pnPackedLength, const int32_t* pSamples,
                                  uint32_t nLength, int32_t nSampleWidth, uint32_t nScheme);
