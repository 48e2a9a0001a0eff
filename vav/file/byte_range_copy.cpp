/*
 * Copies nCount bytes between two streams in buffer-sized pieces, checking every read and write.
 * After each piece the callback sees the running total and can cancel the copy.
 */
#include "vav/file/byte_range_copy.h"

#include <algorithm>

#include "runtime/io_stream.h"

namespace QRX::VAV {

namespace {

constexpr const char* kLocation = "QRX::VAV::CopyByteRange";

CError CopyFailed(const char16_t* pszWhat)
{
    return CError(QRX_ERROR_FILE_READ_WRITE, kLocation, CWideText(pszWhat));
}

}  // namespace

CError CopyByteRange(CIOStream& input, uint64_t nCount, CIOStream& output, std::vector<uint8_t>& buffer,
                     const PieceCallback& afterPiece)
{
    // An empty buffer would give zero-byte pieces, and the loop would never advance.
    if (buffer.empty())
        return CError(QRX_ERROR_INVALID_PARAMETER);
    uint64_t nCopied = 0;
    while (nCopied < nCount) {
        // The last piece is the remainder: 600 KiB through a 256 KiB buffer goes as 256, 256 and
        // 88. A count of zero succeeds without reading, writing or calling the callback.
        const auto nPiece = static_cast<uint32_t>(std::min<uint64_t>(buffer.size(), nCount - nCopied));
        if (!input.Read(buffer.data(), nPiece))
            return CopyFailed(u"A read of the source failed.");
        if (!output.Write(buffer.data(), nPiece))
            return CopyFailed(u"A write of the new file failed.");
        nCopied += nPiece;
        if (afterPiece && !afterPiece(nCopied))
            return CopyFailed(u"The copy was cancelled.");
    }
    return CError();
}

}  // namespace QRX::VAV
