#pragma once

// Helpers for the range-scaling tests: buffers over test-owned memory, range values and cells that
// travel with their cell-type code, and calls of the family by codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "buffers/buffer_2d.h"
#include "scaling/min_max_transform.h"
#include "scaling/scaling_types.h"

namespace QRX::test {

using SDK::CellType;

// A number written in a test table: an integer of any width or a floating value.
struct Num {
    enum class Kind { Signed, Unsigned, Floating } kind;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;

    template <std::signed_integral T>
    Num(T value) : kind(Kind::Signed), i(value)
    {
    }
    template <std::unsigned_integral T>
    Num(T value) : kind(Kind::Unsigned), u(value)
    {
    }
    Num(double value) : kind(Kind::Floating), f(value) {}
    Num(float value) : kind(Kind::Floating), f(value) {}

    // The number as a value of T (integers keep their low bits, as a cell does).
    template <class T>
    T As() const
    {
        if constexpr (std::is_floating_point_v<T>) {
            if (kind == Kind::Floating)
                return static_cast<T>(f);
            return kind == Kind::Signed ? static_cast<T>(i) : static_cast<T>(u);
        } else {
            if (kind == Kind::Floating)
                return static_cast<T>(static_cast<int64_t>(f));  // tables write integral values only
            return kind == Kind::Signed ? static_cast<T>(i) : static_cast<T>(u);
        }
    }
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Calls f(TypeTag<T>{}) for the element type of a valid cell-type code.
template <class F>
void WithType(CellType code, F&& f)
{
    const bool bValid = detail::with_cell_type(code, detail::AllCellTypes{}, false, [&](auto tag) {
        f(tag);
        return true;
    });
    ASSERT_TRUE(bValid) << "code " << code;
}

// Eight bytes holding one value in the type of its code.
struct Value {
    CellType code;
    unsigned char bytes[8] = {};

    template <class T>
    static Value Of(T value)
    {
        Value result{detail::kCellTypeOf<T>};
        std::memcpy(result.bytes, &value, sizeof value);
        return result;
    }
    static Value OfCode(CellType code, Num number)
    {
        Value result{code};
        WithType(code, [&](auto tag) {
            const auto value = number.As<typename decltype(tag)::type>();
            std::memcpy(result.bytes, &value, sizeof value);
        });
        return result;
    }
    template <class T>
    T As() const
    {
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }
};

struct Range {
    Value min;
    Value max;
};

inline Range RangeOf(CellType code, Num min, Num max)
{
    return {Value::OfCode(code, min), Value::OfCode(code, max)};
}

// A buffer over memory the test owns: nRows rows of nStride cells, the rectangle nWidth wide. Every
// byte starts as the fill byte, so untouched cells can be told apart.
class CTestBuffer {
public:
    CTestBuffer(CellType eType, int32_t nWidth, int32_t nRows, int32_t nStride, unsigned char nFill = 0xA5,
                int32_t nX0 = 0, int32_t nY0 = 0)
        : m_nCellSize(QRXCellSize(eType)),
          m_bytes(static_cast<size_t>(std::max(1, nRows * nStride)) * std::max(1, QRXCellSize(eType)), nFill)
    {
        EXPECT_TRUE(m_buffer.Attach(nX0, nY0, nX0 + nWidth, nY0 + nRows, eType, m_bytes.data(), 0, nStride));
    }
    CTestBuffer(const CTestBuffer&) = delete;
    CTestBuffer& operator=(const CTestBuffer&) = delete;

    SDK::CBuffer2D& Buffer() { return m_buffer; }
    const SDK::CBuffer2D& Buffer() const { return m_buffer; }
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

    // Cell `index` counted from the data pointer, as raw bytes in a Value.
    Value Cell(size_t index) const
    {
        Value value{m_buffer.GetCellType()};
        std::memcpy(value.bytes, m_bytes.data() + index * m_nCellSize, m_nCellSize);
        return value;
    }
    void SetCell(size_t index, const Value& value)
    {
        std::memcpy(m_bytes.data() + index * m_nCellSize, value.bytes, m_nCellSize);
    }

private:
    int32_t m_nCellSize;
    std::vector<unsigned char> m_bytes;
    SDK::CBuffer2D m_buffer;
};

// The untyped entry, with the destination range type chosen by its code.
inline QRXError ScaleByCodes(const Range& source, const SDK::CBuffer2D& src, const Range& destination,
                             SDK::CBuffer2D& dst, int32_t nSourceStep, int32_t nDestinationStep)
{
    QRXError result = QRX_ERROR_UNKNOWN;
    WithType(destination.min.code, [&](auto tag) {
        using TD = typename decltype(tag)::type;
        result = SDK::CBuffer2D::Scale<TD>(source.min.bytes, source.max.bytes, source.min.code, &src, &dst,
                                           destination.min.As<TD>(), destination.max.As<TD>(), nSourceStep,
                                           nDestinationStep);
    });
    return result;
}

// The runtime entry, as views reach it: a transform holding the source range, applied by
// CMinMaxTransform::Scale with both range codes and the destination bounds as raw storage.
inline QRXError TransformScaleByCodes(const Range& source, const SDK::CBuffer2D& src, const Range& destination,
                                      SDK::CBuffer2D& dst, int32_t nSourceStep, int32_t nDestinationStep)
{
    API::CMinMaxTransform transform(source.min.code);
    WithType(source.min.code, [&](auto tag) {
        using TS = typename decltype(tag)::type;
        transform = API::CMinMaxTransform(source.min.As<TS>(), source.max.As<TS>());
    });
    return transform.Scale(source.min.code, nSourceStep, src, destination.min.code, nDestinationStep,
                           destination.min.bytes, destination.max.bytes, dst);
}

// With one cell type and unit steps the entry hands these cell types straight to the same-type
// kernel; int16 and int32 cells go to the fixed-point paths first, which floor.
inline bool EntryTakesTheSameTypeKernel(CellType cellType)
{
    return cellType == SDK::CELL_UINT8 || cellType == SDK::CELL_UINT16 || cellType == SDK::CELL_UINT32 ||
           cellType == SDK::CELL_INT64;
}

// The kernels called directly, by codes: the general kernel through its dispatch, the same-type kernel
// by itself (the entry would take a fast path for int16 and int32 cells).
inline QRXError DispatchByCodes(const Range& source, const SDK::CBuffer2D& src, const Range& destination,
                                SDK::CBuffer2D& dst, int32_t nSourceStep, int32_t nDestinationStep)
{
    using namespace QRX::detail;
    return with_cell_type(source.min.code, SourceRangeTypes{}, QRX_ERROR_UNKNOWN, [&](auto ts) {
        using TS = typename decltype(ts)::type;
        return with_cell_type(destination.min.code, AllCellTypes{}, QRX_ERROR_UNKNOWN, [&](auto td) {
            using TD = typename decltype(td)::type;
            return with_cell_type(src.GetCellType(), SourceCellTypes{}, QRX_ERROR_UNKNOWN, [&](auto cell) {
                using TSrcCell = typename decltype(cell)::type;
                return src.Scale<TS, TD, TSrcCell>(source.min.As<TS>(), source.max.As<TS>(), &dst,
                                                   destination.min.As<TD>(), destination.max.As<TD>(), nSourceStep,
                                                   nDestinationStep);
            });
        });
    });
}

using SameTypeCellTypes = detail::TypeList<uint8_t, uint16_t, uint32_t, int16_t, int32_t, int64_t>;

inline QRXError SameTypeByCodes(const Range& source, const SDK::CBuffer2D& src, const Range& destination,
                                SDK::CBuffer2D& dst)
{
    using namespace QRX::detail;
    return with_cell_type(source.min.code, SourceRangeTypes{}, QRX_ERROR_UNKNOWN, [&](auto ts) {
        using TS = typename decltype(ts)::type;
        return with_cell_type(destination.min.code, AllCellTypes{}, QRX_ERROR_UNKNOWN, [&](auto td) {
            using TD = typename decltype(td)::type;
            return with_cell_type(src.GetCellType(), SameTypeCellTypes{}, QRX_ERROR_UNKNOWN, [&](auto cell) {
                using TCell = typename decltype(cell)::type;
                return src.ScaleCellsSameType<TS, TD, TCell>(source.min.As<TS>(), source.max.As<TS>(), &dst,
                                                             destination.min.As<TD>(), destination.max.As<TD>());
            });
        });
    });
}

// Bitwise equality, except that any two NaNs of a floating cell are equal.
inline bool SameCell(const Value& a, const Value& b)
{
    if (a.code == SDK::CELL_IEEE4 && std::isnan(a.As<float>()) && std::isnan(b.As<float>()))
        return true;
    if (a.code == SDK::CELL_IEEE8 && std::isnan(a.As<double>()) && std::isnan(b.As<double>()))
        return true;
    return std::memcmp(a.bytes, b.bytes, QRXCellSize(a.code)) == 0;
}

inline std::string Describe(const Value& value)
{
    std::string text;
    WithType(value.code, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T v = value.As<T>();
        if constexpr (std::is_floating_point_v<T>) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.17g", static_cast<double>(v));
            text = buffer;
        } else {
            text = std::to_string(v);
        }
    });
    return text;
}

}  // namespace QRX::test
