#pragma once

// The types of the range-scaling family, and the one way a runtime cell-type code becomes one of
// them. The lists exist twice on purpose: as type lists for code that picks a type at run time, and
// as macros for the explicit instantiations, which C++ can only spell one declaration at a time.

#include <cstdint>

#include "buffers/cell_type.h"

namespace QRX::detail {

template <class T>
struct TypeTag {
    using type = T;
};

template <class... Ts>
struct TypeList {};

// The cell-type code whose cells have element type T.
template <class T>
inline constexpr SDK::CellType kCellTypeOf = SDK::CellType(-1);
template <>
inline constexpr SDK::CellType kCellTypeOf<uint8_t> = SDK::CELL_UINT8;
template <>
inline constexpr SDK::CellType kCellTypeOf<uint16_t> = SDK::CELL_UINT16;
template <>
inline constexpr SDK::CellType kCellTypeOf<uint32_t> = SDK::CELL_UINT32;
template <>
inline constexpr SDK::CellType kCellTypeOf<uint64_t> = SDK::CELL_UINT64;
template <>
inline constexpr SDK::CellType kCellTypeOf<int8_t> = SDK::CELL_INT8;
template <>
inline constexpr SDK::CellType kCellTypeOf<int16_t> = SDK::CELL_INT16;
template <>
inline constexpr SDK::CellType kCellTypeOf<int32_t> = SDK::CELL_INT32;
template <>
inline constexpr SDK::CellType kCellTypeOf<int64_t> = SDK::CELL_INT64;
template <>
inline constexpr SDK::CellType kCellTypeOf<float> = SDK::CELL_IEEE4;
template <>
inline constexpr SDK::CellType kCellTypeOf<double> = SDK::CELL_IEEE8;

// All ten cell element types: the destination range types and the destination cell types.
using AllCellTypes = TypeList<uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t, float, double>;
// The source range types (the range codes 0, 1, 4, 5, 6, 8, 9).
using SourceRangeTypes = TypeList<uint8_t, uint16_t, int8_t, int16_t, int32_t, float, double>;
// The source cell types the entries accept.
using SourceCellTypes = TypeList<uint8_t, uint16_t, uint32_t, int16_t, int32_t, int64_t, float>;

// Calls f(TypeTag<T>{}) for the T of Ts whose code is `code` and returns its result; returns
// `otherwise` when none matches. Codes are compared unsigned, so negative codes match nothing.
template <class R, class F, class... Ts>
R with_cell_type(SDK::CellType code, TypeList<Ts...>, R otherwise, F&& f)
{
    R result = otherwise;
    const auto wanted = static_cast<uint32_t>(code);
    (void)((wanted == static_cast<uint32_t>(kCellTypeOf<Ts>) ? (result = f(TypeTag<Ts>{}), true) : false) || ...);
    return result;
}

}  // namespace QRX::detail

// Instantiation lists: QRX_SCALING_FOR_EACH_X(M, args...) expands to M(args..., T) for every T of the
// list. Each list is a macro of its own, so that one may be nested inside another.
#define QRX_SCALING_FOR_EACH_SOURCE_RANGE_TYPE(M, ...)                                                         \
    M(__VA_ARGS__ __VA_OPT__(, ) int8_t)                                                                       \
    M(__VA_ARGS__ __VA_OPT__(, ) uint8_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int16_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint16_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) int32_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) float)                                                                        \
    M(__VA_ARGS__ __VA_OPT__(, ) double)

#define QRX_SCALING_FOR_EACH_DESTINATION_RANGE_TYPE(M, ...)                                                    \
    M(__VA_ARGS__ __VA_OPT__(, ) int8_t)                                                                       \
    M(__VA_ARGS__ __VA_OPT__(, ) uint8_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int16_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint16_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) int32_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint32_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) float)                                                                        \
    M(__VA_ARGS__ __VA_OPT__(, ) double)                                                                       \
    M(__VA_ARGS__ __VA_OPT__(, ) int64_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint64_t)

#define QRX_SCALING_FOR_EACH_SOURCE_CELL_TYPE(M, ...)                                                          \
    M(__VA_ARGS__ __VA_OPT__(, ) uint8_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint16_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) uint32_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) int16_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int32_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int64_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) float)

#define QRX_SCALING_FOR_EACH_DESTINATION_CELL_TYPE(M, ...)                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) int8_t)                                                                       \
    M(__VA_ARGS__ __VA_OPT__(, ) uint8_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int16_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint16_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) int32_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint32_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) float)                                                                        \
    M(__VA_ARGS__ __VA_OPT__(, ) double)                                                                       \
    M(__VA_ARGS__ __VA_OPT__(, ) int64_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint64_t)

// The cell types that have a same-type kernel (CELL_IEEE4 has only its fast path).
#define QRX_SCALING_FOR_EACH_SAME_TYPE_CELL_TYPE(M, ...)                                                       \
    M(__VA_ARGS__ __VA_OPT__(, ) uint8_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) uint16_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) uint32_t)                                                                     \
    M(__VA_ARGS__ __VA_OPT__(, ) int16_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int32_t)                                                                      \
    M(__VA_ARGS__ __VA_OPT__(, ) int64_t)
