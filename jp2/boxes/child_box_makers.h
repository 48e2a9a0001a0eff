#pragma once

// How the JP2 super box creates the box objects of child boxes that no known child took: one table
// from box type to maker. The JP2 box classes ('uuid', 'xml ', 'asoc', 'lbl ') add their makers to the
// table in child_box_makers.cpp; a type without a maker becomes a plain box holding its header only.

#include <cstdint>
#include <memory>
#include <span>

#include "jp2/boxes/box.h"

namespace QRX::detail {

// Makes the box object for a child header. The stream stands at the child's data offset; a maker may
// read from it (a 'uuid' maker chooses its class by the identifier) and need not set it back. The
// header fields are copied into the result by the caller. Null: no box of its own for this header.
using JP2ChildBoxMaker = std::unique_ptr<SDK::CBox> (*)(const SDK::CBox& header, CIOStream& stream);

struct SJP2ChildBoxMaker {
    uint32_t nType;
    JP2ChildBoxMaker pfnMake;
};

// The table the JP2 super box uses.
std::span<const SJP2ChildBoxMaker> JP2ChildBoxMakers();

// The box for a child header: made by the first maker of the header's type that gives one
// (`bMadeByTable` true: its content is to be parsed), else a plain header-only box. Either way the
// header fields are copied in. Out of memory is a std::bad_alloc, as for any allocation.
std::unique_ptr<SDK::CBox> MakeJP2ChildBox(std::span<const SJP2ChildBoxMaker> makers, const SDK::CBox& header,
                                           CIOStream& stream, bool& bMadeByTable);

}  // namespace QRX::detail
