#pragma once

// The value fix of an opacity band read with a smoothing resampler: resampling blends the fully
// opaque value 255 with its neighbours, and only cells that stayed exactly 255 may count as opaque,
// so every other value becomes 0.

#include <cstddef>
#include <cstdint>

namespace QRX::VAV::detail {

// Every cell other than 255 becomes 0; 255 stays. Null or an empty line does nothing.
void FixOpacityValues(int16_t* pCells, size_t nCount) noexcept;
void FixOpacityValues(int32_t* pCells, size_t nCount) noexcept;

// The vector path, from the processor feature record: AVX2 (32-byte steps), else SSE2 (16-byte
// steps), else one cell at a time.
enum class OpacityFixPath { Scalar, Sse2, Avx2 };
OpacityFixPath ChooseOpacityFixPath() noexcept;

// The vector steps: the largest multiple of the step not above nCount from the start, by unaligned
// loads and stores; the count done is returned.
size_t FixOpacityRowAvx2(int16_t* pCells, size_t nCount) noexcept;
size_t FixOpacityRowAvx2(int32_t* pCells, size_t nCount) noexcept;
size_t FixOpacityRowSse2(int16_t* pCells, size_t nCount) noexcept;
size_t FixOpacityRowSse2(int32_t* pCells, size_t nCount) noexcept;

}  // namespace QRX::VAV::detail
