#include "jp2/boxes/free_type.h"

#include "runtime/io_stream.h"

namespace QRX::detail {

CError WriteFreeType(const SDK::CBox& box, CIOStream& stream)
{
    // Overwrites only the type word, 4 bytes past the box offset, so the stored length stays.
    if (!stream.Seek(box.m_nBoxOffset + 4, 0) || !stream.WriteMSB(kBoxTypeFree))
        return StreamFailure(stream);
    return CError();
}

}  // namespace QRX::detail
