#pragma once

// Turning a box that is no longer used into a 'free' box: readers skip it, and it keeps its length so
// that the boxes after it stay where they are. Box rewrites of both formats use it.

#include <cstdint>

#include "jp2/boxes/box.h"

namespace QRX::detail {

inline constexpr uint32_t kBoxTypeFree = SDK::MakeBoxType("free");

// Writes 'free' over the type of the box in the stream (the stream is left behind it); the stream's
// error when that fails.
[[nodiscard]] CError WriteFreeType(const SDK::CBox& box, CIOStream& stream);

}  // namespace QRX::detail
