#pragma once

// The contiguous code-stream box 'jp2c': a box and the JPEG 2000 code-stream object at once. The JP2
// file object derives from it, so that the file is its own code-stream box.

#include "jp2/boxes/box.h"
#include "jpc/codestream/code_stream.h"

namespace QRX::JP2 {

class CContiguousCodestreamBox : public SDK::CBox, public JPC::CJPC {
public:
    static constexpr uint32_t kType = SDK::MakeBoxType("jp2c");

    explicit CContiguousCodestreamBox(bool bOffsetMode);

    // Parses the main header from the data offset, then moves to the end of the box, held at the end
    // of the stream; an end beyond any position fails with 48.
    [[nodiscard]] CError Parse(SDK::CFileBase* pFile, CIOStream& stream) override;
    // Writes the header with LBox 0 (the box runs to the end of the file) and the main header; the
    // tile parts follow when the file serialises the code stream.
    [[nodiscard]] CError UnParse(SDK::CFileBase* pFile, CIOStream& stream) override;
    using JPC::CJPC::Parse;  // the main header on its own
    using JPC::CJPC::UnParse;
};

}  // namespace QRX::JP2
