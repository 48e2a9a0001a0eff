#pragma once

#include <cstdint>

namespace QRX {

class CWideText;

// A 16-byte identifier, compared byte for byte.
struct UUID {
    uint8_t m_aBytes[16] = {};

    friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace QRX

// A new random (version 4) UUID as 36 characters, lower-case hexadecimal in groups 8-4-4-4-12;
// the empty text when the system gives no randomness.
QRX::CWideText QRXNewUUIDString();
