#pragma once

// The registration block of a version 2 VAV header (units, cell sizes, origin, datum, projection at
// offset 24), and its edit in place through a rollback journal.

#include <array>
#include <cstdint>
#include <string>

#include "runtime/error.h"
#include "runtime/wide_text.h"

struct QRXEditInfo;

namespace QRX {
class CIOStream;
}

namespace QRX::VAV {

inline constexpr int64_t kRegistrationOffset = 24;
inline constexpr size_t kRegistrationBlockBytes = 65;

// Units as one byte, the four doubles little-endian, datum and projection as 16 bytes each (at most
// 16 characters, zero-padded, no terminator when 16 long).
std::array<uint8_t, kRegistrationBlockBytes> RegistrationBlock(const QRXEditInfo& info);
// Writes the block at offset 24; the stream's error.
CError WriteRegistrationFields(CIOStream& stream, const QRXEditInfo& info);
// Writes the registration of the named version 2 file in place, journalled: a failure or a kill leaves
// the file as it was. 47 for a null record; 120 for a file without a registration block (versions 0
// and 1, whose level records stand at offset 24) or a box file; the edit's errors.
CError EditRegistrationInPlace(const CWideText& name, const QRXEditInfo* pInfo);
// The same for a path already known to hold a version 2 file (an open file's own path).
CError EditRegistrationAt(const std::string& path, const QRXEditInfo& info);

}  // namespace QRX::VAV
