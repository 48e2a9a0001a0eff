#pragma once

// Unpacking of one packed sub-band: an encoding field followed by a payload that is raw, all zero,
// range coded, zero-run coded, Huffman coded or split into runs and values.
//
// Arguments:
//   ppOutput             in/out. When *ppOutput points to a buffer (aligned for the sample width), the
//                        samples are written there. When it is null, the call allocates the output
//                        with QRXMemAlloc and, on success only, stores it in *ppOutput; the caller
//                        frees it with QRXMemFree.
//   pPacked              the packed sub-band, starting at its encoding field.
//   nOutputLength        bytes to produce.
//   nPackedLength        bytes of the packed sub-band, encoding field included. No byte beyond it is
//                        read.
//   nEncodingFieldWidth  2 for a 16-bit little-endian encoding field; any other value for a one-byte
//                        field, the payload then starting that many bytes after the field's start
//                        (callers pass 1 or 2; values below 1 are refused).
//
// Results:
//   0  success: exactly nOutputLength bytes were written;
//   1  null packed data or output pointer, an output length of 0 or above 2^31 - 1, an encoding
//      field width below 1, a buffer that cannot be allocated (the Huffman readers' tables included),
//      or an encoding the function does not accept (unpack_data16 accepts 1 to 6, unpack_data32 also
//      8 to 15);
//   2  corrupt data: a payload too short for what it must hold, a split or run description that does
//      not fit the output, or any failure of a Huffman reader.
// On a result other than 0 an output that the call allocated is freed and *ppOutput stays null; a
// caller's buffer then holds unspecified bytes.
//
// No state is kept between calls; any number of threads may unpack at once.

#include <cstdint>

// Sub-bands of 16-bit samples (files of 8-bit cells).
[[nodiscard]] int32_t unpack_data16(void** ppOutput, const uint8_t* pPacked, uint32_t nOutputLength,
                                    uint32_t nPackedLength, int32_t nEncodingFieldWidth);

// Sub-bands of 32-bit samples (files of deeper cells).
[[nodiscard]] int32_t unpack_data32(void** ppOutput, const uint8_t* pPacked, uint32_t nOutputLength,
                                    uint32_t nPackedLength, int32_t nEncodingFieldWidth);
