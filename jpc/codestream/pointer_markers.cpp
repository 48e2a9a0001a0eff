/*
 * Parses and writes the TLM, PLM, PPM and PPT marker segments and turns them into positions in the
 * code stream. AssignTPOffset walks the TLM entries to give each tile its tile-part offsets. PLM
 * records may run across segments, and Parse continues the open record of the previous segment
 * held by the code stream. PPM and PPT Parse only skip their data, so DeriveRecords must then run
 * over the PPM segments in Zppm order to split the packed headers into tile-part ranges. PPM
 * UnParse copies those bytes back from the code stream's stream using the derived records.
 */
#include "jpc/codestream/pointer_markers.h"

#include <algorithm>

#include "jpc/codestream/code_stream.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"

namespace QRX::JPC {

CTLMMarker::CTLMMarker()
{
    m_nCode = MARKER_TLM;
}

CError CTLMMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    m_bHave = true;
    uint8_t nStlm = 0;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nZtlm) || !stream.ReadMSB(nStlm))
        return detail::StreamError(stream);
    // The high nibble of Stlm is kept, with ST in its low two bits and SP in bit 2.
    m_nSize = static_cast<uint8_t>(nStlm >> 4);
    static constexpr uint32_t kIndexBytes[4] = {0, 1, 2, 2};
    // Index bytes by ST plus 4 length bytes when SP is set, else 2; Ltlm counts itself, Ztlm and
    // Stlm, so ST 1, SP 0 and Ltlm 13 give 3 entries of 3 bytes each.
    const uint32_t nEntryBytes = kIndexBytes[GetST()] + (nStlm >= 64 ? 4u : 2u);
    const uint32_t nEntries = m_nLength > 4 ? (m_nLength - 4u) / nEntryBytes : 0u;
    for (uint32_t i = 0; i < nEntries; ++i) {
        SEntry entry;
        bool bRead = true;
        if (GetST() == 1) {
            uint8_t nTile = 0;
            bRead = stream.ReadMSB(nTile);
            entry.m_nTtlm = nTile;
        } else if (GetST() == 2) {
            bRead = stream.ReadMSB(entry.m_nTtlm);
        }
        if (bRead && (nStlm & 0xC0) == 0) {
            uint16_t nLength = 0;
            bRead = stream.ReadMSB(nLength);
            entry.m_nPtlm = nLength;
        } else if (bRead && (nStlm & 0xC0) == 0x40) {
            bRead = stream.ReadMSB(entry.m_nPtlm);
        }
        // Entries read before a failed read stay in m_vEntries.
        if (!bRead)
            return detail::StreamError(stream);
        m_vEntries.push_back(entry);
    }
    m_bValid = true;
    return CError();
}

CError CTLMMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nZtlm) || !stream.WriteMSB(static_cast<uint8_t>(m_nSize << 4)))
        return detail::StreamError(stream);
    for (const SEntry& entry : m_vEntries) {
        bool bWritten = true;
        if (GetST() == 1)
            bWritten = stream.WriteMSB(static_cast<uint8_t>(entry.m_nTtlm));
        else if (GetST() == 2)
            bWritten = stream.WriteMSB(entry.m_nTtlm);
        // Bit 3 of m_nSize, the top bit of Stlm, leaves out the length field; otherwise SP chooses
        // 32 or 16 bits.
        if (bWritten && (m_nSize & 0x08) == 0)
            bWritten = HasLongLengths() ? stream.WriteMSB(entry.m_nPtlm)
                                        : stream.WriteMSB(static_cast<uint16_t>(entry.m_nPtlm));
        if (!bWritten)
            return detail::StreamError(stream);
    }
    return CError();
}

namespace {

// Empties every tile's list, so a failed assignment never leaves partial offsets behind.
bool FailAssignment(std::vector<std::vector<uint64_t>>& vTilePartOffsets)
{
    for (std::vector<uint64_t>& offsets : vTilePartOffsets)
        offsets.clear();
    return false;
}

}  // namespace

bool CTLMMarker::AssignTPOffset(const std::vector<CTLMMarker>& vTLM, uint64_t nFirst,
                                std::vector<std::vector<uint64_t>>& vTilePartOffsets, CJPC& /*codeStream*/,
                                CIOStream& stream)
{
    const int64_t nSize = stream.Size();
    // Offsets past the stream size minus 2 are rejected; a stream shorter than 2 bytes allows only
    // offset 0.
    const uint64_t nEnd = nSize >= 2 ? static_cast<uint64_t>(nSize - 2) : 0;
    uint64_t nOffset = nFirst;
    uint16_t nTilePart = 0;
    for (size_t i = 0; i < vTLM.size(); ++i) {
        const CTLMMarker& tlm = vTLM[i];
        if (!tlm.m_bValid)
            return FailAssignment(vTilePartOffsets);
        for (size_t j = 0; j < tlm.m_vEntries.size(); ++j) {
            // With ST 0 the tile index is the number of tile parts seen so far across all
            // segments, so tiles get one tile part each, in order.
            const size_t nTile = tlm.GetST() == 0 ? nTilePart : tlm.m_vEntries[j].m_nTtlm;
            ++nTilePart;
            if (nOffset > nEnd || nTile >= vTilePartOffsets.size())
                return FailAssignment(vTilePartOffsets);
            std::vector<uint64_t>& offsets = vTilePartOffsets[nTile];
            offsets.push_back(nOffset);
            // More than 255 tile parts is only logged, and the offset is kept.
            if (offsets.size() > 255)
                QRXLogNarrow(QRXLogCategoryCodec, 10000,
                             "CTLMMarker::AssignTPOffset: From TLM marker %u and the marker segment %u indicates: "
                             "number of tile-parts for tile %u exceeds 255.  See JP2 spec 13.3.2",
                             uint32_t(i), uint32_t(j), uint32_t(nTile));
            // Offsets add up Ptlm from nFirst: lengths 50 and 70 from nFirst 100 give offsets 100
            // and 150, and the next one is 220.
            nOffset += tlm.m_vEntries[j].m_nPtlm;
        }
    }
    for (const std::vector<uint64_t>& offsets : vTilePartOffsets) {
        // Each tile needs at least one tile part.
        if (offsets.empty() || offsets.front() < nFirst)
            return FailAssignment(vTilePartOffsets);
    }
    return true;
}

CPLMMarker::CPLMMarker()
{
    m_nCode = MARKER_PLM;
}

namespace {

// Decodes lengths into a record while it expects bytes and the segment lasts.
bool ContinueRecord(CIOStream& stream, int64_t nEnd, CPLMMarker::SRecord& record)
{
    while (record.m_nBytesExpected > 0 && stream.Tell() < nEnd) {
        const int64_t nStart = stream.Tell();
        uint32_t nLength = 0;
        if (!detail::ReadPacketLength(stream, nLength))
            return false;
        record.m_vLengths.push_back(SPacketLength{nLength, 0});
        const int64_t nTaken = stream.Tell() - nStart;
        // Each decoded length lowers the expected count by the bytes it took, stopping at 0; a
        // record with Nplm 5 whose segment ends after lengths of 2 and 1 bytes keeps 2 expected,
        // and the next segment's Parse continues it.
        record.m_nBytesExpected =
            nTaken >= record.m_nBytesExpected ? 0 : static_cast<uint8_t>(record.m_nBytesExpected - nTaken);
    }
    return true;
}

}  // namespace

CError CPLMMarker::Parse(CJPC& codeStream, CIOStream& stream)
{
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nZplm))
        return detail::StreamError(stream);
    // Tell is just past Zplm, and Lplm counts its own two bytes and Zplm.
    const int64_t nEnd = stream.Tell() + int64_t{m_nLength} - 3;
    SRecord* pOpen = nullptr;
    // Only the last record of the code stream's last PLM segment can be open; its remaining bytes
    // come first in this segment, before any new Nplm.
    if (!codeStream.m_vPLM.empty() && !codeStream.m_vPLM.back().m_vRecords.empty() &&
        codeStream.m_vPLM.back().m_vRecords.back().m_nBytesExpected > 0)
        pOpen = &codeStream.m_vPLM.back().m_vRecords.back();
    while (stream.Tell() < nEnd) {
        if (pOpen != nullptr) {
            if (!ContinueRecord(stream, nEnd, *pOpen))
                return detail::StreamError(stream);
            pOpen = nullptr;
            continue;
        }
        SRecord record;
        // A new record starts with its Nplm byte, the count of length bytes that follow.
        if (!stream.ReadMSB(record.m_nBytesExpected) || !ContinueRecord(stream, nEnd, record))
            return detail::StreamError(stream);
        m_vRecords.push_back(std::move(record));
    }
    m_bValid = true;
    return CError();
}

CError CPLMMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nZplm))
        return detail::StreamError(stream);
    for (const SRecord& record : m_vRecords) {
        // Nplm is worked out again from the encoded sizes of the record's lengths and written as
        // one byte; all of a record's lengths go into this segment, while Lplm is written as
        // stored.
        uint32_t nBytes = 0;
        for (const SPacketLength& length : record.m_vLengths)
            nBytes += detail::PacketLengthBytes(static_cast<uint32_t>(length.m_nLength));
        if (!stream.WriteMSB(static_cast<uint8_t>(nBytes)))
            return detail::StreamError(stream);
        for (const SPacketLength& length : record.m_vLengths) {
            if (!detail::WritePacketLength(stream, static_cast<uint32_t>(length.m_nLength)))
                return detail::StreamError(stream);
        }
    }
    return CError();
}

CPPMMarker::CPPMMarker()
{
    m_nCode = MARKER_PPM;
}

CError CPPMMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nZppm))
        return detail::StreamError(stream);
    // Only Zppm is kept; the data is skipped with a relative seek and located later by
    // DeriveRecords.
    if (m_nLength > 3 && !stream.Seek(int64_t{m_nLength} - 3, 1))
        return detail::StreamError(stream);
    m_bValid = true;
    return CError();
}

namespace {

// Copies nCount bytes at nOffset of the code stream's own stream to the output.
CError CopyPackedHeaders(CIOStream* pSource, uint64_t nOffset, uint64_t nCount, CIOStream& stream)
{
    uint8_t buffer[4096];
    // Copies in chunks of up to 4096 bytes; a null source fails only when there is something to
    // copy.
    while (nCount > 0) {
        const uint32_t nChunk = static_cast<uint32_t>(std::min<uint64_t>(nCount, sizeof(buffer)));
        if (pSource == nullptr)
            return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
        if (!detail::ReadBytesAt(*pSource, nOffset, buffer, nChunk))
            return detail::StreamError(*pSource);
        if (!stream.Write(buffer, nChunk))
            return detail::StreamError(stream);
        nOffset += nChunk;
        nCount -= nChunk;
    }
    return CError();
}

}  // namespace

uint64_t CPPMMarker::GetLeadingBytes() const
{
    if (m_vRecords.empty())
        return GetDataEnd() - GetDataStart();
    // The first record's position lies after its 4-byte Nppm, so data start 105 and position 115
    // leave 6 leading bytes.
    return m_vRecords.front().m_nPosition - 4 - GetDataStart();
}

CError CPPMMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    // The packed headers are not held here: they are copied from the stream the segment was read
    // from, at the places the records give.
    const uint64_t nLeadStart = GetDataStart();  // the marker's offset becomes the output's
    const uint64_t nLead = GetLeadingBytes();
    // Lppm counts itself and Zppm (3), the leading bytes, and for each record its 4-byte Nppm plus
    // the header bytes held here; a lead of 6 and one record with Nppm 20 and 5 to come give 28.
    // The limit is checked before anything is written.
    uint64_t nLength = 3 + nLead;
    for (const SRecord& record : m_vRecords)
        nLength += 4 + uint64_t{record.m_nNppm} - record.m_nBytesToCome;
    if (nLength > 0xFFFF)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    m_nLength = static_cast<uint16_t>(nLength);
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nZppm))
        return detail::StreamError(stream);
    CIOStream* pSource = codeStream.GetStream();
    error = CopyPackedHeaders(pSource, nLeadStart, nLead, stream);
    // Stops at the first failed copy and returns its error.
    for (size_t i = 0; i < m_vRecords.size() && !error.Failed(); ++i) {
        const SRecord& record = m_vRecords[i];
        if (!stream.WriteMSB(record.m_nNppm))
            return detail::StreamError(stream);
        error = CopyPackedHeaders(pSource, record.m_nPosition, record.m_nNppm - record.m_nBytesToCome, stream);
    }
    return error;
}

bool CPPMMarker::DeriveRecords(std::vector<CPPMMarker>& vPPM, CIOStream& stream,
                               std::vector<std::vector<SFileRange>>& vTilePartRanges)
{
    vTilePartRanges.clear();
    uint64_t nToCome = 0;  // bytes of the last tile part that continue in the next segment
    for (CPPMMarker& ppm : vPPM) {
        ppm.m_vRecords.clear();
        // Invalid segments get no records and leave the carry for the next valid segment.
        if (!ppm.m_bValid)
            continue;
        uint64_t nAt = ppm.GetDataStart();
        const uint64_t nEnd = ppm.GetDataEnd();
        // A carry is set only after a range was pushed, so back() exists; when the carry exceeds
        // this segment's data, all of it is taken and the rest carries on.
        if (nToCome > 0) {
            const uint64_t nTaken = std::min(nToCome, nEnd - nAt);
            vTilePartRanges.back().push_back(SFileRange{nAt, nTaken});
            nAt += nTaken;
            nToCome -= nTaken;
        }
        // An Nppm is never split between segments; bytes too few to hold one are passed over.
        while (nEnd - nAt >= 4) {
            uint8_t nppm[4];
            if (!detail::ReadBytesAt(stream, nAt, nppm, 4))
                return false;
            // Nppm is read big-endian.
            const uint32_t nNppm = uint32_t{nppm[0]} << 24 | uint32_t{nppm[1]} << 16 | uint32_t{nppm[2]} << 8 | nppm[3];
            nAt += 4;
            // Header bytes that do not fit go to later segments: Nppm 100 with 60 bytes left gives
            // a record with 40 to come and a 60-byte range, and the next segment's first 40 bytes
            // join this tile part.
            const uint64_t nHere = std::min<uint64_t>(nNppm, nEnd - nAt);
            ppm.m_vRecords.push_back(SRecord{nNppm, static_cast<uint32_t>(nNppm - nHere), nAt});
            vTilePartRanges.push_back({SFileRange{nAt, nHere}});
            nAt += nHere;
            nToCome = nNppm - nHere;
        }
    }
    return true;
}

CPPTMarker::CPPTMarker()
{
    m_nCode = MARKER_PPT;
}

CError CPPTMarker::Parse(CJPC& /*codeStream*/, CIOStream& stream)
{
    m_bHave = true;
    if (!stream.ReadMSB(m_nLength) || !stream.ReadMSB(m_nZppt))
        return detail::StreamError(stream);
    // As with PPM, the packed headers are skipped and only Zppt is kept.
    if (m_nLength > 3 && !stream.Seek(int64_t{m_nLength} - 3, 1))
        return detail::StreamError(stream);
    m_bValid = true;
    return CError();
}

CError CPPTMarker::UnParse(CJPC& codeStream, CIOStream& stream)
{
    CError error = CMarker::UnParse(codeStream, stream);
    if (error.Failed())
        return error;
    if (!stream.WriteMSB(m_nLength) || !stream.WriteMSB(m_nZppt))
        return detail::StreamError(stream);
    return CError();
}

}  // namespace QRX::JPC
