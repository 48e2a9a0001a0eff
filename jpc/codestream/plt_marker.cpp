/*
 * Keeps the PLT segment of a tile part. Parse only counts the packet lengths. ReadLengths later
 * decodes them from the stream into a heap list guarded by m_Mutex_PLT, and FreeLengths may drop
 * that list while keeping the count, so the next ReadLengths reads it again. Each object, list and
 * list entry is charged to the JP2 memory total through ChangeJP2Memory, and each step that
 * creates, resizes or drops the list moves that charge by the same constants.
 */
#include "jpc/codestream/plt_marker.h"

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"

namespace QRX::JPC {

namespace {

// Amounts charged to the JP2 memory total for one object, one allocated list and each list entry.
constexpr int64_t kObjectCharge = 88;
constexpr int64_t kListCharge = 24;
constexpr int64_t kEntryCharge = 16;

}  // namespace

CPLTMarker::CPLTMarker()
{
    m_nCode = MARKER_PLT;
    QRX::detail::ChangeJP2Memory(kObjectCharge);
}

// The base is default-built and then copied by operator=, which also copies the list; the object
// charge is taken once here.
CPLTMarker::CPLTMarker(const CPLTMarker& other) : CMarker()
{
    m_nCode = MARKER_PLT;
    QRX::detail::ChangeJP2Memory(kObjectCharge);
    *this = other;
}

CPLTMarker& CPLTMarker::operator=(const CPLTMarker& other)
{
    if (this == &other)
        return *this;
    CMarker::operator=(other);
    m_nZplt = other.m_nZplt;
    m_nNumLengths = other.m_nNumLengths;
    m_bRunningTotals = other.m_bRunningTotals;
    m_nFirstPacket = other.m_nFirstPacket;
    m_nLengthOffset = other.m_nLengthOffset;
    m_nBodyLengthOffset = other.m_nBodyLengthOffset;
    if (other.m_pLengths) {
        CMutexLock lock(m_Mutex_PLT);
        // Resizing to zero and then to the source's size keeps the entry charge equal to the
        // list's size before the entries are copied over.
        AllocLengths();
        ResizeLengths(0);
        ResizeLengths(other.m_pLengths->size());
        *m_pLengths = *other.m_pLengths;
    }
    return *this;
}

CPLTMarker::~CPLTMarker()
{
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CPLTMarker::FreeLengths ::locking m_Mutex_PLT ");
    // TryLock instead of waiting: when another thread holds the lock the list is not dropped here,
    // and only the object charge is given back.
    if (m_Mutex_PLT.TryLock()) {
        DropLengths();
        m_Mutex_PLT.Unlock();
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CPLTMarker::FreeLengths :: Done lock the file");
    } else {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CPLTMarker::FreeLengths :: m_Mutex_PLT is locked");
    }
    QRX::detail::ChangeJP2Memory(-kObjectCharge);
}

CError CPLTMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nZplt))
        return detail::StreamError(stream);
    m_nNumLengths = 0;
    // Lplt counts its own two bytes and Zplt, so the lengths take Lplt - 3 bytes; a value of 3 or
    // less gives none.
    const uint32_t nBytes = m_nLength > 3 ? m_nLength - 3u : 0u;
    const int64_t nEnd = stream.Tell() + nBytes;
    std::vector<uint8_t> data;
    if (nBytes > 0) {
        data.resize(nBytes);
        if (stream.Read(data.data(), nBytes)) {
            // Each packet length is a run of bytes in which a set high bit means another byte
            // follows, so each byte with the high bit clear ends one length; bytes 0x81 0x00 0x05
            // hold two lengths.
            for (uint8_t nByte : data)
                m_nNumLengths += (nByte & 0x80) == 0 ? 1 : 0;
            m_nNumLengths &= 0xFFFF;
            m_bValid = true;
            return CError();
        }
        // The bulk read failed: count what the stream still gives, one length at a time.
        if (!stream.Seek(nEnd - nBytes, 0))
            return detail::StreamError(stream);
        while (stream.Tell() < nEnd) {
            uint32_t nLength = 0;
            if (!detail::ReadPacketLength(stream, nLength))
                return detail::StreamError(stream);
            ++m_nNumLengths;
        }
    }
    m_bValid = true;
    return CError();
}

CError CPLTMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CMutexLock lock(m_Mutex_PLT);
    if (!m_pLengths)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nZplt))
        return detail::StreamError(stream);
    for (const SPacketLength& length : *m_pLengths) {
        if (!detail::WritePacketLength(stream, static_cast<uint32_t>(length.m_nLength)))
            return detail::StreamError(stream);
    }
    return CError();
}

bool CPLTMarker::ReadSegmentLengths(CIOStream& stream, std::vector<uint32_t>& vLengths)
{
    // m_nOffset + 5 passes the two marker bytes, Lplt and Zplt to reach the first length byte.
    const uint32_t nBytes = m_nLength > 3 ? m_nLength - 3u : 0u;
    if (!stream.Seek(static_cast<int64_t>(m_nOffset + 5), 0))
        return false;
    std::vector<uint8_t> data(nBytes);
    if (nBytes > 0 && !stream.Read(data.data(), nBytes))
        return false;
    size_t nAt = 0;
    // Decoding stops at the count Parse found, so bytes after the last counted length are ignored;
    // the result is true only when exactly that many lengths decode.
    while (nAt < data.size() && vLengths.size() < m_nNumLengths) {
        uint32_t nLength = 0;
        if (!detail::DecodePacketLength(data.data(), data.size(), nAt, nLength))
            return false;
        vLengths.push_back(nLength);
    }
    return vLengths.size() == m_nNumLengths;
}

bool CPLTMarker::ReadLengths(CJPC& codeStream, CIOStream& stream, uint16_t nIndex, bool bTileHasPPT)
{
    CMutexLock lock(m_Mutex_PLT);
    AllocLengths();
    // An entry already present means the list is loaded; otherwise it was never read or was freed,
    // and AllocLengths has just recreated it.
    if (nIndex < m_pLengths->size())
        return true;
    if (!codeStream.m_bPPM && !bTileHasPPT)
        m_bRunningTotals = true;
    // Clearing first value-initializes every entry, so entries past the decoded lengths stay zero
    // when the read falls short.
    ResizeLengths(0);
    ResizeLengths(m_nNumLengths);
    std::vector<uint32_t> vLengths;
    vLengths.reserve(m_nNumLengths);
    const bool bRead = ReadSegmentLengths(stream, vLengths);
    if (m_bRunningTotals) {
        uint64_t nTotal = 0;  // the lengths before entry j
        for (size_t j = 0; j < vLengths.size(); ++j) {
            (*m_pLengths)[j] = SPacketLength{(nTotal & 0xFFFFFFFFull) + vLengths[j], 0};
            nTotal += vLengths[j];
        }
        // Totals past 32 bits cannot be told apart from wrapped ones: keep single lengths instead.
        if (!vLengths.empty() && nTotal - vLengths.back() > 0xFFFFFFFFull)
            m_bRunningTotals = false;
    }
    if (!m_bRunningTotals) {
        for (size_t j = 0; j < vLengths.size(); ++j)
            (*m_pLengths)[j] = SPacketLength{vLengths[j], 0};
    }
    // The list keeps whatever lengths decoded even when this returns false.
    return bRead;
}

void CPLTMarker::AddLength(const SPacketLength& length)
{
    CMutexLock lock(m_Mutex_PLT);
    // Without an allocated list the length is dropped and the count stays unchanged.
    if (!m_pLengths)
        return;
    m_pLengths->push_back(length);
    ++m_nNumLengths;
    QRX::detail::ChangeJP2Memory(kEntryCharge);
}

void CPLTMarker::AllocLengths()
{
    if (m_pLengths)
        return;
    m_pLengths = std::make_unique<std::vector<SPacketLength>>();
    QRX::detail::ChangeJP2Memory(kListCharge);
}

bool CPLTMarker::FreeLengths()
{
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CPLTMarker::FreeLengths ::locking m_Mutex_PLT ");
    // TryLock lets a memory purge pass over a list that is in use instead of waiting; the result
    // is false then, and also when no list exists.
    if (!m_Mutex_PLT.TryLock()) {
        QRXLogNarrow(QRXLogCategoryCodec, 10000, "CPLTMarker::FreeLengths :: m_Mutex_PLT is locked");
        return false;
    }
    const bool bFreed = DropLengths();
    m_Mutex_PLT.Unlock();
    QRXLogNarrow(QRXLogCategoryCodec, 10000, "CPLTMarker::FreeLengths :: Done lock the file");
    return bFreed;
}

bool CPLTMarker::DropLengths()
{
    if (!m_pLengths)
        return false;
    // Gives back the list charge plus one entry charge per entry, matching what AllocLengths and
    // ResizeLengths added.
    QRX::detail::ChangeJP2Memory(-(kListCharge + kEntryCharge * static_cast<int64_t>(m_pLengths->size())));
    m_pLengths.reset();
    return true;
}

void CPLTMarker::ResizeLengths(size_t nEntries)
{
    // The charge moves by the signed difference in entry count; the list must already exist.
    const int64_t nChange = static_cast<int64_t>(nEntries) - static_cast<int64_t>(m_pLengths->size());
    m_pLengths->resize(nEntries);
    QRX::detail::ChangeJP2Memory(kEntryCharge * nChange);
}

}  // namespace QRX::JPC
