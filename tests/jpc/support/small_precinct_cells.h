#pragma once

// Precincts made while a scope lives count as small only up to the given cells, so that small test
// streams have large precincts (decoded by line reads rather than whole).

#include <cstdint>

#include "jpc/codestream/precinct.h"

namespace QRX::test {

class CSmallPrecinctCellsScope {
public:
    explicit CSmallPrecinctCellsScope(uint32_t nCells) { JPC::detail::SetSmallPrecinctCells(nCells); }
    ~CSmallPrecinctCellsScope() { JPC::detail::SetSmallPrecinctCells(JPC::CPrecinct::kSmallCells); }
    CSmallPrecinctCellsScope(const CSmallPrecinctCellsScope&) = delete;
    CSmallPrecinctCellsScope& operator=(const CSmallPrecinctCellsScope&) = delete;
};

}  // namespace QRX::test
