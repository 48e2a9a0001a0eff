#pragma once

#include <cstdint>

namespace QRX::SDK {

// The numeric type of the cells of a buffer or a line. The codes are stored in files and passed
// across the flat interface, so their values never change.
enum CellType : int32_t {
    CELL_UINT8 = 0,
    CELL_UINT16 = 1,
    CELL_UINT32 = 2,
    CELL_UINT64 = 3,
    CELL_INT8 = 4,
    CELL_INT16 = 5,
    CELL_INT32 = 6,
    CELL_INT64 = 7,
    CELL_IEEE4 = 8,  // IEEE 754 single precision
    CELL_IEEE8 = 9,  // IEEE 754 double precision
};

}  // namespace QRX::SDK

namespace QRX::detail {

// Codes come from files and callers as plain numbers; read as unsigned, negative codes are invalid too.
constexpr bool IsValidCellType(SDK::CellType type) noexcept
{
    return static_cast<uint32_t>(type) <= static_cast<uint32_t>(SDK::CELL_IEEE8);
}

// Codes 0 to 7; the floating types are the only others.
constexpr bool IsIntegerCellType(SDK::CellType type) noexcept
{
    return static_cast<uint32_t>(type) <= static_cast<uint32_t>(SDK::CELL_INT64);
}

}  // namespace QRX::detail

// Bytes per cell of a type; 0 for an invalid code.
constexpr int32_t QRXCellSize(QRX::SDK::CellType type) noexcept
{
    switch (type) {
    case QRX::SDK::CELL_UINT8:
    case QRX::SDK::CELL_INT8:
        return 1;
    case QRX::SDK::CELL_UINT16:
    case QRX::SDK::CELL_INT16:
        return 2;
    case QRX::SDK::CELL_UINT32:
    case QRX::SDK::CELL_INT32:
    case QRX::SDK::CELL_IEEE4:
        return 4;
    case QRX::SDK::CELL_UINT64:
    case QRX::SDK::CELL_INT64:
    case QRX::SDK::CELL_IEEE8:
        return 8;
    }
    return 0;
}
