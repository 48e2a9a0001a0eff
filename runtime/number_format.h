#pragma once

#include <cstddef>
#include <cstdint>

int32_t QRXIsFinite(double value);
int32_t QRXIsNaN(double value);
bool QRXIsNaNByClass(double value);
double QRXQuietNaN();  // the bits 0x7FF8000000000000

// Out texts below are allocated with QRXMemAlloc and freed by the caller with QRXMemFree; a null
// out pointer is skipped, and an allocation failure leaves null. Numbers print in the C locale.

// Degrees as "D:M:S" with the seconds rounded to the given decimals and trailing zeros dropped
// (one decimal kept): 12.5 gives "12:30:0.0", -12.5 gives "-12:30:0.0".
void QRXFormatDMS(char** ppszText, double degrees, uint8_t nDecimals);

// "12.50E" and "-3.25N"; an exact 0 gives "0.0E" and "0.0N". Returns 0.
int32_t QRXFormatLonLatDecimal(double longitude, double latitude, char** ppszLongitude, char** ppszLatitude);

// "33:30:0.0S" and "70:15:0.0W"; the longitude is first brought into [0, 360). Returns 0.
int32_t QRXFormatLatLonDMS(double latitude, double longitude, char** ppszLatitude, char** ppszLongitude);

// "1023 bytes", "1.5 KB", "1.5 GB"... into the caller's buffer, cut to fit; nothing is written
// into a null buffer or one of size 0.
void QRXFormatSize(int64_t nBytes, char* pszBuffer, size_t nBufferSize);

// The number after the last "/" among the first nLength characters of the text ("a/b/42" gives
// 42), read as an unsigned decimal; 0 when there is none.
uint32_t QRXParseTrailingNumber(const char* pszText, int32_t nLength);
