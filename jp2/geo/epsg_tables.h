#pragma once

// The built-in EPSG mapping rows: three tables of projected systems searched in order, and one table
// of geographic systems. Constant data in the order the lookups walk it; names are the desktop naming
// scheme's upper-case texts, and a null name means the row has none.

#include <array>
#include <cstdint>
#include <span>

namespace QRX::detail {

struct SEPSGNameText {
    std::array<char, 12> text{};
    bool bPresent = false;

    constexpr const char* Get() const { return bPresent ? text.data() : nullptr; }
};

struct SPCSRow {
    int32_t nCode = 0;
    SEPSGNameText projection;
    SEPSGNameText datum;
};

struct SGCSRow {
    int32_t nCode = 0;
    SEPSGNameText datum;  // always present, possibly empty
};

// The projected-system tables in search order (three), and the geographic-system table.
std::span<const std::span<const SPCSRow>> EPSGProjectedTables();
std::span<const SGCSRow> EPSGGeographicTable();

}  // namespace QRX::detail
