/*
 * Moves one component depth byte through a stream and leaves its bit layout to the inline Decode
 * and Encode helpers; a failed stream call comes back as the stream's error, or as a read/write
 * error when the stream holds none.
 */
#include "buffers/component_depth.h"

#include "runtime/io_stream.h"

namespace QRX::detail {

namespace {

CError StreamFailure(CIOStream& stream)
{
    CError error = stream.GetError();
    // A stream that fails without recording an error would otherwise hand the caller a success.
    if (!error.Failed())
        return CError(QRX_ERROR_FILE_READ_WRITE);
    return error;
}

}  // namespace

CError ReadComponentDepthByte(CIOStream& stream, uint8_t& nDepth, bool& bSigned)
{
    uint8_t nByte = 0;
    if (!stream.ReadMSB(nByte))
        return StreamFailure(stream);
    DecodeComponentDepthByte(nByte, nDepth, bSigned);
    return CError();
}

CError WriteComponentDepthByte(CIOStream& stream, uint8_t nDepth, bool bSigned)
{
    uint8_t nByte = 0;
    if (!EncodeComponentDepthByte(nDepth, bSigned, nByte))
        return CError(QRX_ERROR_INVALID_PARAMETER, "QRX::detail::WriteComponentDepthByte",
                      CWideText(u"The component depth cannot be stored in a depth byte"));
    if (!stream.WriteMSB(nByte))
        return StreamFailure(stream);
    return CError();
}

}  // namespace QRX::detail
