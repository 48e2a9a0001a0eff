/*
 * Writes the header of a box being rewritten and leaves the stream just past it, updating the
 * box's offsets and lengths so the caller can write the payload next.
 */
#include "vav/boxes/box_writing.h"

#include <string>

#include "runtime/io_stream.h"

namespace QRX::VAV {

namespace {

bool IsHeaderCopyStream(CIOStream& stream)
{
    return std::u16string(stream.GetName().c_str()) == u"MEMORY";
}

CError Failure(CIOStream& stream)
{
    return detail::StreamFailure(stream);
}

}  // namespace

CError PositionBoxForWrite(SDK::CBox& box, SDK::CFileBase* pFile, CIOStream& stream, uint64_t nPayload)
{
    const uint64_t nNewLength = SDK::CBox::BoxLengthFor(nPayload);
    if (box.m_bValid && box.m_bPresent && !box.m_bAppend) {
        // For the header copy stream only a copy gets the new length, so the box's recorded
        // offsets and lengths stay as they were.
        if (IsHeaderCopyStream(stream)) {
            SDK::CBox copy(box);
            copy.m_nBoxLength = nNewLength;
            return copy.SDK::CBox::UnParse(pFile, stream);
        }
        if (!stream.Seek(box.m_nBoxOffset, 0)) {
            return Failure(stream);
        }
        if (box.m_nDataLength < 0 || uint64_t(box.m_nDataLength) < nPayload) {
            // The last box can grow where it stands since nothing follows it; any other box has
            // its old place overwritten by a free box and is written again at the end.
            const bool bLast = int64_t(box.m_nBoxOffset + box.m_nBoxLength) == stream.Size();
            if (!bLast) {
                CError error = detail::WriteFreeType(box, stream);
                if (error.Failed()) {
                    return error;
                }
                if (!stream.Seek(0, 2)) {
                    return Failure(stream);
                }
            }
            box.m_nBoxLength = nNewLength;
        }
    } else {
        if (!stream.Seek(0, 2)) {
            return Failure(stream);
        }
        box.m_nBoxLength = nNewLength;
    }
    const int64_t nOffset = stream.Tell();
    CError error = box.SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    box.m_nBoxOffset = nOffset;
    box.m_nDataOffset = stream.Tell();
    // The data length is the box length less the header bytes: a 108-byte box whose header takes 8
    // bytes gets 100, and a failed Tell gives 0.
    box.m_nDataLength = box.m_nDataOffset >= 0 ? int64_t(box.m_nBoxLength) - (box.m_nDataOffset - nOffset) : 0;
    return CError();
}

}  // namespace QRX::VAV
