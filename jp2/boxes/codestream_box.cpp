/*
 * Reads and writes the 'jp2c' box. Parse seeks to the data offset the super box filled in, has the
 * code-stream object parse the main header, then seeks to the box end so that the next box is read
 * from the right place. UnParse writes a header with box length 0, then the main header.
 */
#include "jp2/boxes/codestream_box.h"

#include <algorithm>
#include <limits>

#include "runtime/io_stream.h"

namespace QRX::JP2 {

CContiguousCodestreamBox::CContiguousCodestreamBox(bool bOffsetMode) : SDK::CBox(kType), JPC::CJPC(bOffsetMode) {}

CError CContiguousCodestreamBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    if (!stream.Seek(m_nDataOffset, 0))
        return QRX::detail::StreamFailure(stream);
    QRX_RETURN_IF_FAILED(ParseCodestream(&stream), "QRX::JP2::CContiguousCodestreamBox::Parse",
                         u"Parsing the main header");
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Rejects a negative length or offset, and any sum that would overflow int64_t, before the two
    // are added.
    if (m_nDataLength < 0 || m_nDataOffset < 0 || m_nDataLength >= kMax - m_nDataOffset)
        return CError(QRX_ERROR_FILE_READ_WRITE);
    int64_t nEnd = m_nDataOffset + m_nDataLength;
    const int64_t nStreamEnd = stream.Size();
    // A stream size of 0 or below is not used to clamp the end.
    if (nStreamEnd > 0)
        nEnd = std::min(nEnd, nStreamEnd);
    if (!stream.Seek(nEnd, 0))
        return QRX::detail::StreamFailure(stream);
    m_bPresent = true;
    return CError();
}

CError CContiguousCodestreamBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    m_nType = kType;
    m_nBoxLength = 0;
    QRX_RETURN_IF_FAILED(SDK::CBox::UnParse(pFile, stream), "QRX::JP2::CContiguousCodestreamBox::UnParse",
                         u"Writing the header");
    return UnParseCodestream(&stream);
}

}  // namespace QRX::JP2
