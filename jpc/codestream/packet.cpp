/*
 * Reads and writes single packets of a tile, each one found from a progression position through
 * its tile, component, resolution and precinct. On reading, ParseHeader takes an optional SOP, the
 * non-empty bit, every code block's header and an optional EPH. It then checks the header and data
 * length against a length already known and, when asked, calls ParseBody to read each included
 * block's layer data. On writing, UnParseHeader sets up the block state and tag trees at layer 0,
 * records the packet's place in the temporary offset stream, and writes SOP, header bits and EPH.
 * UnParseBody then hands each block's segment for the layer to WriteSegments, and the total length
 * goes to the temporary length stream. CPackedHeaderStream shows a list of file ranges (PPM or PPT
 * data) as one contiguous stream and maps its positions back to file offsets.
 */
#include "jpc/codestream/packet.h"

#include <algorithm>
#include <bit>

#include "jpc/codestream/code_block.h"
#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/scoped_holds.h"
#include "jpc/codestream/tile.h"
#include "jpc/codestream/tile_part_markers.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "runtime/log.h"
#include "runtime/memory.h"

namespace QRX::JPC {

namespace {

// A tile taken with a reference (waiting out a purge) for a scope.
class CTileRef : public detail::CRefHold<CTilePartHeader> {
public:
    CTileRef(CJPC& codeStream, uint16_t nTile, bool bParse) : CRefHold(codeStream.GetTile(nTile, bParse, true)) {}
};

using CPrecinctRef = detail::CRefHold<CPrecinct>;

CComponent* FindComponent(CTilePartHeader& tile, const CProgression& position)
{
    // A component index past the tile's list yields null instead of reading past the vector.
    return position.m_nComponent < tile.m_vComponents.size() ? tile.m_vComponents[position.m_nComponent] : nullptr;
}

CResolution* FindResolution(CComponent* pComponent, const CProgression& position)
{
    // A null component is passed through as null. A resolution index equal to GetLevels is
    // accepted, and only greater indexes are refused.
    if (pComponent == nullptr || position.m_nResolution > pComponent->GetLevels())
        return nullptr;
    return pComponent->GetResolutionObject(position.m_nResolution);
}

bool IsPacked(const CJPC& codeStream, const CTilePartHeader& tile)
{
    // Headers are packed when the main header has PPM or the tile has any PPT. SOP handling
    // depends on this, because the SOP then sits in the body stream and not in the header stream.
    return codeStream.m_bPPM || !tile.m_vPPT.empty();
}

uint32_t FloorLog2(uint32_t nValue)
{
    // For example, 5 has 29 leading zeros, so this gives 31 - 29 = 2. Zero maps to 0.
    return nValue == 0 ? 0 : 31u - static_cast<uint32_t>(std::countl_zero(nValue));
}

bool WriteBits(CIOStream& stream, uint32_t nValue, uint32_t nBits)
{
    // The bits are written from the most significant of the low nBits down.
    for (uint32_t n = nBits; n > 0; --n) {
        if (!stream.WriteBit(((nValue >> (n - 1)) & 1) != 0))
            return false;
    }
    return true;
}

// Table B.4 in the writer's direction.
bool WritePassCount(CIOStream& stream, uint32_t nPasses)
{
    // The codes are 1 pass → 0, 2 → 10, 3 to 5 → 11 plus 2 bits, 6 to 36 → 1111 plus 5 bits, and
    // 37 on → nine 1s plus 7 bits. For example, 7 passes writes 1111 and then 00001.
    if (nPasses == 1)
        return WriteBits(stream, 0, 1);
    if (nPasses == 2)
        return WriteBits(stream, 2, 2);
    if (nPasses <= 5)
        return WriteBits(stream, 3, 2) && WriteBits(stream, nPasses - 3, 2);
    if (nPasses <= 36)
        return WriteBits(stream, 0xF, 4) && WriteBits(stream, nPasses - 6, 5);
    return WriteBits(stream, 0x1FF, 9) && WriteBits(stream, nPasses - 37, 7);
}

// An SOP marker segment when the next bytes hold one; otherwise the stream stays where it was.
CError SkipOptionalSOP(CJPC& codeStream, CIOStream& stream)
{
    // The saved position lets bytes that are not an SOP be read again as header bits.
    if (!stream.SavePosition())
        return detail::StreamError(stream);
    CSOPMarker sop;
    (void)sop.Parse(codeStream, stream);
    if (sop.m_nCode == MARKER_SOP && sop.m_bValid)
        return stream.DropPosition() ? CError() : detail::StreamError(stream);
    return stream.RestorePosition() ? CError() : detail::StreamError(stream);
}

CError SkipOptionalEPH(CJPC& codeStream, CIOStream& stream)
{
    if (!stream.SavePosition())
        return detail::StreamError(stream);
    CEPHMarker eph;
    CError error = eph.Parse(codeStream, stream);
    // Unlike the SOP case, a failed EPH parse is reported, after the position has been restored.
    if (error.Failed()) {
        (void)stream.RestorePosition();
        return error;
    }
    if (eph.m_nCode == MARKER_EPH)
        return stream.DropPosition() ? CError() : detail::StreamError(stream);
    return stream.RestorePosition() ? CError() : detail::StreamError(stream);
}

uint64_t FileOffsetOf(CIOStream& stream, uint64_t nPosition)
{
    // A packed-header stream counts positions within its ranges, so those positions are turned
    // into file offsets; any other stream's position already is one.
    auto* pPacked = dynamic_cast<detail::CPackedHeaderStream*>(&stream);
    return pPacked != nullptr ? pPacked->FileOffset(nPosition) : nPosition;
}

// Calls the function for every code block of the precinct that takes part in packet headers, in
// header order: the bands of the level, blocks row by row. Stops at the first failure; blocks that
// the code stream's budget refuses make the packet invalid.
template <class F>
CError ForEachCodeBlock(CPrecinct& precinct, F function)
{
    for (uint32_t nBand = precinct.GetFirstBand(); nBand <= precinct.GetLastBand(); ++nBand) {
        CSubBand* pSubBand = precinct.GetSubBand(nBand);
        if (pSubBand == nullptr)
            continue;
        // A sub-band whose blocks cannot be made makes the whole packet invalid.
        if (!pSubBand->MakeCodeBlocks())
            return detail::PlainError(QRX_ERROR_FILE_INVALID);
        for (uint32_t nRow = 0; nRow < pSubBand->m_nCodeBlocksDown; ++nRow) {
            for (uint32_t nColumn = 0; nColumn < pSubBand->m_nCodeBlocksAcross; ++nColumn) {
                CCodeBlock* pBlock = pSubBand->GetCodeBlock(nRow * pSubBand->m_nCodeBlocksAcross + nColumn);
                // Missing and empty blocks are skipped and never reach the function.
                if (pBlock == nullptr || pBlock->m_bEmpty)
                    continue;
                CError error = function(*pSubBand, *pBlock, nColumn, nRow);
                if (error.Failed())
                    return error;
            }
        }
    }
    return CError();
}

void LogMissingPart(const char16_t* pFormat, uint32_t nLevel, const CProgression& position)
{
    QRXLog(QRXLogCategoryCodec, nLevel, pFormat, int32_t{position.m_nTile});
}

}  // namespace

// ---- Reading ----

CError CPacket::ParseCodeBlocks(CIOStream& stream, CPrecinct& precinct, uint8_t nStyle, uint16_t nLayer)
{
    int64_t nBodyLength = 0;
    // Each block's header adds the length of its contribution to nBodyLength, which is passed by
    // reference to every block.
    CError error = ForEachCodeBlock(precinct, [&](CSubBand& subBand, CCodeBlock& block, uint32_t nColumn, uint32_t nRow) {
        return block.ParseHeader(stream, subBand.m_InclusionTree, subBand.m_ZeroBitPlaneTree, nStyle, nColumn, nRow,
                                 nLayer, nBodyLength);
    });
    // The total is stored even when a block failed, so after an error it covers only the blocks
    // read before it.
    m_nDataLength = static_cast<uint64_t>(nBodyLength);
    return error;
}

CError CPacket::ParseHeader(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bParseBody,
                            bool* pNonEmpty)
{
    CTileRef tile(codeStream, position.m_nTile, false);
    if (tile.Get() == nullptr) {
        LogMissingPart(u"pTile == NULL at CPacket::ParseHeader, tile # = %d", 40000, position);
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    CComponent* pComponent = FindComponent(*tile.Get(), position);
    CResolution* pResolution = FindResolution(pComponent, position);
    if (pResolution == nullptr) {
        LogMissingPart(u"pResolution == NULL at CPacket::ParseHeader, tile # = %d", 40000, position);
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    CPrecinctRef precinct(pResolution->m_PrecinctMap.GetPrecinct(position.m_nPrecinctX, position.m_nPrecinctY));
    if (precinct.Get() == nullptr)
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    m_nPacketNr = position.m_nPacketNr;
    const int64_t nStart = stream.Tell();
    // The offset is kept as a file offset even when the header is read through packed ranges.
    m_nOffset = FileOffsetOf(stream, static_cast<uint64_t>(nStart));
    m_nDataLength = 0;
    // An empty precinct's packet reads no bits at all and has a data length of 0.
    if (precinct.Get()->IsEmpty())
        return CError();
    const CCODMarker& style = pComponent->m_CodingStyle;
    const bool bPacked = IsPacked(codeStream, *tile.Get());
    const bool bSOP = (style.m_nScod & CCODMarker::SCOD_SOP) != 0;
    (void)stream.ResetBits();
    // In an unpacked header the SOP stands just before the header bits in the same stream. With
    // packed headers it lies in the body, where ParseBody passes over it.
    if (bSOP && !bPacked)
        (void)SkipOptionalSOP(codeStream, stream);
    bool bNonEmpty = false;
    if (!stream.ReadBit(bNonEmpty))
        return detail::StreamError(stream);
    if (pNonEmpty != nullptr)
        *pNonEmpty = bNonEmpty;
    CError error;
    if (bNonEmpty)
        error = ParseCodeBlocks(stream, *precinct.Get(), style.m_CodingStyle.m_nCodeBlockStyle, position.m_nLayer);
    // Ending the bit reading here keeps the EPH check and the length measure on whole bytes.
    if (!stream.ResetBits())
        return detail::StreamError(stream);
    if ((style.m_nScod & CCODMarker::SCOD_EPH) != 0) {
        CError eph = SkipOptionalEPH(codeStream, stream);
        if (eph.Failed())
            return eph;
    }
    const int64_t nHeaderLength = stream.Tell() - nStart;
    // A packed SOP lies in the body stream, so its 6 bytes (marker, Lsop and Nsop) are counted as
    // data and not as header.
    if (bSOP && bPacked)
        m_nDataLength += 6;
    const int64_t nWhole = nHeaderLength + static_cast<int64_t>(m_nDataLength);
    bool bReadBody = bParseBody && !error.Failed();
    // For example, a 10-byte header and 500 data bytes against a known length of 400 is logged,
    // and the body is not read, while the header still counts as parsed. A zero m_nLength means no
    // length is known, and no limit applies.
    if (nWhole < 1 || (m_nLength != 0 && static_cast<uint64_t>(nWhole) > m_nLength)) {
        CIOStream* pNameStream = codeStream.GetStream();
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CPacket::ParseHeader Packet header length %d + data length %d exceeds its designed length %d, tile # "
               u"= %d, comp = %d, res = %d, precinct = %d, packet = %d, offset = %I64d of the file %ls",
               static_cast<int32_t>(nHeaderLength), static_cast<int32_t>(m_nDataLength), static_cast<int32_t>(m_nLength),
               int32_t{position.m_nTile}, int32_t{position.m_nComponent}, int32_t{position.m_nResolution},
               static_cast<int32_t>(precinct.Get()->GetIndex()), static_cast<int32_t>(m_nPacketNr),
               static_cast<int64_t>(m_nOffset), (pNameStream != nullptr ? pNameStream->GetName() : CWideText()).c_str());
        bReadBody = false;
    }
    // Without a known length, the measured one is kept for later use.
    if (m_nLength == 0 && nWhole > 0)
        m_nLength = static_cast<uint64_t>(nWhole);
    // The precinct notes the parsed header even when the body read is skipped for length.
    if (!error.Failed())
        precinct.Get()->NoteHeaderParsed(position.m_nLayer);
    if (bReadBody)
        error = ParseBody(codeStream, stream, position, bNonEmpty);
    return error;
}

CError CPacket::ParseBody(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bNonEmpty)
{
    // A packet whose non-empty bit was 0 has no body bytes.
    if (!bNonEmpty)
        return CError();
    CTileRef tile(codeStream, position.m_nTile, true);
    if (tile.Get() == nullptr) {
        LogMissingPart(u"pTile == NULL at CPacket::ParseBody, tile # = %d", 10000, position);
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    CComponent* pComponent = FindComponent(*tile.Get(), position);
    const bool bSOP = pComponent != nullptr && (pComponent->m_CodingStyle.m_nScod & CCODMarker::SCOD_SOP) != 0;
    // The start is taken before the SOP, so that its bytes are counted in nRead and match the 6
    // that ParseHeader added to m_nDataLength.
    const int64_t nSOPStart = stream.Tell();
    CError error;
    // A failed SOP skip does not stop the body read, but its error is what this method returns.
    if (bSOP && IsPacked(codeStream, *tile.Get()))
        error = SkipOptionalSOP(codeStream, stream);
    m_nDataOffset = static_cast<uint64_t>(stream.Tell());
    CResolution* pResolution = FindResolution(pComponent, position);
    if (pResolution == nullptr) {
        LogMissingPart(u"pResolution == NULL at CPacket::ParseBody, tile # = %d", 10000, position);
        return detail::PlainError(QRX_ERROR_FILE_INVALID);
    }
    CPrecinct* pPrecinct = pResolution->m_PrecinctMap.FindPrecinct(position.m_nPrecinctX, position.m_nPrecinctY, false);
    if (pPrecinct == nullptr)
        return error;
    int64_t nRead = stream.Tell() - nSOPStart;
    CError blockError = ForEachCodeBlock(*pPrecinct, [&](CSubBand&, CCodeBlock& block, uint32_t, uint32_t) {
        // A block first included in a later layer has no data in this packet.
        if (block.m_nFirstLayer > position.m_nLayer)
            return CError();
        CError readError;
        const int64_t nBytes = block.ReadLayerData(stream, position.m_nLayer, &readError);
        // A negative count means the read failed; the block's own error is preferred, and the
        // stream's error is used when the block gave none.
        if (nBytes < 0)
            return readError.Failed() ? readError : detail::StreamError(stream);
        nRead += nBytes;
        return CError();
    });
    if (blockError.Failed())
        return blockError;
    // A mismatch between the bytes read and the expected data length is only logged and does not
    // fail the packet.
    if (static_cast<uint64_t>(nRead) != m_nDataLength) {
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CPacket::ParseBody::Reading data length %I64u > required data length %ld at CPacket::ParseBody, tile # = %d",
               static_cast<uint64_t>(nRead), static_cast<int32_t>(m_nDataLength), int32_t{position.m_nTile});
        QRXLog(QRXLogCategoryCodec, 30000, u"CPacket::ParseBody::Stream size %I64u",
               static_cast<uint64_t>(std::max<int64_t>(stream.Size(), 0)));
    }
    return error;
}

CError CPacket::ReadBodySOP(CJPC& codeStream, CIOStream& stream, uint32_t& nLength)
{
    const int64_t nStart = stream.Tell();
    CError error = SkipOptionalSOP(codeStream, stream);
    // The length is the number of SOP bytes consumed, or 0 when no SOP was there.
    nLength = static_cast<uint32_t>(std::max<int64_t>(stream.Tell() - nStart, 0));
    return error;
}

// ---- Writing ----

CError CPacket::WriteCodeBlocks(CIOStream& stream, CPrecinct& precinct, uint16_t nLayer)
{
    return ForEachCodeBlock(precinct, [&](CSubBand& subBand, CCodeBlock& block, uint32_t nColumn, uint32_t nRow) {
        // Layers beyond the block's segments contribute no passes.
        const uint32_t nPasses = nLayer < block.m_Segments.size() ? block.m_Segments[nLayer].m_nPasses : 0;
        // A block with no passes coded so far signals inclusion through the tag tree, with
        // threshold nLayer + 1. A block already included sends one bit.
        const bool bWritten = block.m_nPasses == 0 ? subBand.m_InclusionTree.Encode(stream, nColumn, nRow, nLayer + 1)
                                                   : stream.WriteBit(nPasses != 0);
        if (!bWritten)
            return detail::StreamError(stream);
        if (nPasses == 0)
            return CError();
        // Zero bit-planes are coded only in the packet of the block's first layer.
        if (block.m_nFirstLayer == nLayer && !subBand.m_ZeroBitPlaneTree.Encode(stream, nColumn, nRow, 0xFFFF))
            return detail::StreamError(stream);
        const uint32_t nLength = block.m_Segments[nLayer].m_nLength;
        // For a 300-byte length in 2 passes, 9 bits are needed against 3 + 1 = 4 available, so 5
        // one-bits and a 0 are written, Lblock becomes 8, and the length takes 8 + 1 = 9 bits.
        const uint32_t nNeeded = FloorLog2(nLength) + 1;
        const uint32_t nAvailable = block.m_nLblock + FloorLog2(nPasses);
        const uint32_t nIncrements = nNeeded > nAvailable ? nNeeded - nAvailable : 0;
        bool bOk = WritePassCount(stream, nPasses) && WriteBits(stream, 0xFFFFFFFFu, nIncrements) &&
                   stream.WriteBit(false);
        block.m_nLblock = static_cast<uint8_t>(block.m_nLblock + nIncrements);
        bOk = bOk && WriteBits(stream, nLength, block.m_nLblock + FloorLog2(nPasses));
        if (!bOk)
            return detail::StreamError(stream);
        // The running pass count is capped at 255 to fit its byte.
        block.m_nPasses = static_cast<uint8_t>(std::min<uint32_t>(block.m_nPasses + nPasses, 255));
        return CError();
    });
}

CError CPacket::UnParseHeader(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bWriteBody)
{
    CTileRef tile(codeStream, position.m_nTile, false);
    if (tile.Get() == nullptr) {
        LogMissingPart(u"pTile == NULL at CPacket::UnParseHeader, tile # = %d", 10000, position);
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    }
    CComponent* pComponent = FindComponent(*tile.Get(), position);
    CResolution* pResolution = FindResolution(pComponent, position);
    if (pResolution == nullptr) {
        LogMissingPart(u"pResolution == NULL at CPacket::UnParseHeader, tile # = %d", 10000, position);
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    }
    CPrecinct* pPrecinct = pResolution->m_PrecinctMap.FindPrecinct(position.m_nPrecinctX, position.m_nPrecinctY, false);
    // The stored packet number counts from the tile's first packet, and the SOP below subtracts
    // that first number again.
    m_nPacketNr = static_cast<uint32_t>(tile.Get()->GetTileFirstPacketNr()) + position.m_nPacketNr;
    m_nOffset = static_cast<uint64_t>(stream.Tell());
    m_nLength = 0;
    if (pPrecinct == nullptr || pPrecinct->IsEmpty())
        return CError();
    const uint16_t nLayer = position.m_nLayer;
    bool bNonEmpty = false;
    bool bTooMany = false;
    (void)ForEachCodeBlock(*pPrecinct, [&](CSubBand& subBand, CCodeBlock& block, uint32_t nColumn, uint32_t nRow) {
        // Layer 0 starts each block afresh: its first layer with passes, no passes coded, Lblock
        // at 3, and its values in both tag trees.
        if (nLayer == 0) {
            // The block's first layer with passes, for the inclusion tree.
            uint32_t nFirst = 0xFFFF;
            for (size_t l = 0; l < block.m_Segments.size(); ++l) {
                if (block.m_Segments[l].m_nPasses > 0) {
                    nFirst = static_cast<uint32_t>(l);
                    break;
                }
            }
            // A block with no passes in any layer gets all bits set, so the layer comparisons of
            // the body writer skip it in every layer.
            block.m_nFirstLayer = nFirst == 0xFFFF ? 0xFFFFFFFF : nFirst;
            block.m_nPasses = 0;
            block.m_nLblock = 3;
            subBand.m_InclusionTree.SetValue(nColumn, nRow, static_cast<uint16_t>(std::min<uint32_t>(nFirst, 0xFFFF)));
            subBand.m_ZeroBitPlaneTree.SetValue(nColumn, nRow, block.m_nZeroBitPlanes);
        }
        const uint32_t nPasses = nLayer < block.m_Segments.size() ? block.m_Segments[nLayer].m_nPasses : 0;
        bNonEmpty = bNonEmpty || nPasses > 0;
        // The check uses the running pass count plus this layer's passes.
        bTooMany = bTooMany || block.m_nPasses + nPasses > CCodeBlock::kPlainSegmentPasses;
        return CError();
    });
    // A block carried past one segment's passes is refused before anything is written: a reader takes
    // such a contribution in pieces with a length each, and the layer's one length cannot say where a
    // piece ends. That limit also keeps every contribution within what Table B.4 can signal.
    if (bTooMany)
        return detail::PlainError(QRX_ERROR_COMPRESSION);
    // Entries run layer by layer, then precinct row and column, from the resolution's first packet
    // index. For example, layer 1 with 4 precincts, row 1 of 2 wide, column 0 and first index 10
    // gives 16. That entry sits at byte 128 of the offset stream and byte 64 of the length stream.
    const uint64_t nIndexEntry = uint64_t{nLayer} * pResolution->m_nPrecincts +
                                 uint64_t{position.m_nPrecinctY} * pResolution->m_nPrecinctsWide +
                                 position.m_nPrecinctX + static_cast<uint64_t>(std::max(pResolution->m_nFirstPacketIndex, 0));
    CIOStream* pOffsets = codeStream.m_pTempStreamO.get();
    CIOStream* pLevelData = position.m_nResolution < codeStream.m_vTempStreamsR.size()
                                ? codeStream.m_vTempStreamsR[position.m_nResolution].get()
                                : nullptr;
    // The offset table is written only when both it and this resolution's data stream exist. The
    // entry holds the data stream's current position.
    if (pOffsets != nullptr && pLevelData != nullptr &&
        (!pOffsets->Seek(static_cast<int64_t>(8 * nIndexEntry), 0) ||
         !pOffsets->WriteMSB(static_cast<uint64_t>(pLevelData->Tell()))))
        return detail::StreamError(*pOffsets);
    const CCODMarker& style = pComponent->m_CodingStyle;
    if ((style.m_nScod & CCODMarker::SCOD_SOP) != 0) {
        CSOPMarker sop;
        const int32_t nFirstNr = std::max(tile.Get()->GetTileFirstPacketNr(), 0);
        // Nsop is this packet's number within the tile, wrapped to 16 bits.
        sop.m_nNsop = static_cast<uint16_t>((m_nPacketNr - static_cast<uint32_t>(nFirstNr)) & 0xFFFF);
        CError error = sop.UnParse(codeStream, stream);
        if (error.Failed())
            return error;
    }
    (void)stream.ResetBits();
    if (!stream.WriteBit(bNonEmpty))
        return detail::StreamError(stream);
    CError result;
    if (bNonEmpty)
        result = WriteCodeBlocks(stream, *pPrecinct, nLayer);
    // Flushing pads the last header byte, so that EPH and the length measure start on a whole
    // byte.
    if (!stream.FlushBits())
        return detail::StreamError(stream);
    if ((style.m_nScod & CCODMarker::SCOD_EPH) != 0) {
        const uint16_t nEPH = MARKER_EPH;
        // The marker is part of the header: a stream that cannot take it has failed the header.
        if (!stream.WriteMSB(nEPH))
            return detail::StreamError(stream);
    }
    // The header length counts the SOP, the header bits and the EPH.
    m_nLength = static_cast<uint64_t>(stream.Tell()) - m_nOffset;
    if (bWriteBody) {
        if (bNonEmpty) {
            CError body = UnParseBody(codeStream, stream, position, true);
            if (body.Failed())
                result = body;
        }
        CIOStream* pLengths = codeStream.m_pTempStreamI.get();
        if (pLengths != nullptr && (!pLengths->Seek(static_cast<int64_t>(4 * nIndexEntry), 0) ||
                                    !pLengths->WriteMSB(static_cast<uint32_t>(m_nLength + m_nDataLength))))
            result = detail::StreamError(*pLengths);
    }
    return result;
}

CError CPacket::UnParseBody(CJPC& codeStream, CIOStream& stream, const CProgression& position, bool bNonEmpty)
{
    if (!bNonEmpty)
        return CError();
    CTileRef tile(codeStream, position.m_nTile, true);
    if (tile.Get() == nullptr) {
        LogMissingPart(u"pTile == NULL at CPacket::UnParseBody, tile # = %d", 10000, position);
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    }
    m_nDataOffset = static_cast<uint64_t>(stream.Tell());
    CResolution* pResolution = FindResolution(FindComponent(*tile.Get(), position), position);
    if (pResolution == nullptr) {
        LogMissingPart(u"pResolution == NULL at CPacket::UnParseBody, tile # = %d", 10000, position);
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    }
    CPrecinct* pPrecinct = pResolution->m_PrecinctMap.FindPrecinct(position.m_nPrecinctX, position.m_nPrecinctY, false);
    if (pPrecinct == nullptr)
        return CError();
    const uint16_t nLayer = position.m_nLayer;
    CError result;
    (void)ForEachCodeBlock(*pPrecinct, [&](CSubBand&, CCodeBlock& block, uint32_t, uint32_t) {
        if (block.m_nFirstLayer > nLayer)
            return CError();
        // One next segment is reused for each block, and the data it still held is freed before
        // the new data is taken over.
        block.m_NextSegments.resize(1);
        CNextSegment& next = block.m_NextSegments.front();
        QRXMemFree(next.m_pData);
        next.m_pData = nullptr;
        next.m_nLength = 0;
        next.m_nPasses = 0;
        next.m_nLayer = nLayer;
        if (nLayer < block.m_Segments.size()) {
            CSegment& segment = block.m_Segments[nLayer];
            next.m_nLength = segment.m_nLength;
            next.m_nIndex = segment.m_nIndex;
            next.m_nPasses = segment.m_nPasses;
            // The data pointer moves to the next segment and the segment is cleared, so only one
            // of the two owns it.
            next.m_pData = segment.m_pData;
            next.m_vPassesPerLayer = segment.m_vPassesPerLayer;
            next.m_vLengthPerLayer = segment.m_vLengthPerLayer;
            segment.m_pData = nullptr;
            segment.m_nLength = 0;
            segment.m_nPasses = 0;
        }
        // A failed write is recorded, but the loop goes on through the remaining blocks.
        if (block.WriteSegments(stream) < 0)
            result = detail::StreamError(stream);
        return CError();
    });
    // The data length is the whole span written for all the blocks.
    m_nDataLength = static_cast<uint64_t>(stream.Tell()) - m_nDataOffset;
    return result;
}

}  // namespace QRX::JPC

namespace QRX::JPC::detail {

CPackedHeaderStream::CPackedHeaderStream(CIOStream& inner, std::vector<SFileRange> vRanges)
    : m_Inner(inner), m_vRanges(std::move(vRanges))
{
    // The logical size is the sum of the range lengths, with no gaps between ranges.
    for (const SFileRange& range : m_vRanges)
        m_nSize += range.m_nLength;
    m_Name = inner.GetName();
}

std::unique_ptr<CIOStream> CPackedHeaderStream::Clone()
{
    // This stream cannot be cloned and always returns null.
    return nullptr;
}

bool CPackedHeaderStream::Seek(int64_t nOffset, int32_t nOrigin)
{
    // Origin 0 is absolute, 1 is relative to the current position and 2 is relative to the end.
    // Seeking to exactly the size is allowed.
    int64_t nTarget = nOffset;
    if (nOrigin == 1)
        nTarget = m_nPosition + nOffset;
    else if (nOrigin == 2)
        nTarget = static_cast<int64_t>(m_nSize) + nOffset;
    if (nTarget < 0 || static_cast<uint64_t>(nTarget) > m_nSize) {
        SetError(QRX_ERROR_FILE_OUT_OF_BOUNDS);
        return false;
    }
    m_nPosition = nTarget;
    return true;
}

bool CPackedHeaderStream::Read(void* pBuffer, uint32_t nCount)
{
    // A read must fit entirely within the logical size, or nothing is read.
    if (m_nPosition < 0 || uint64_t(m_nPosition) + nCount > m_nSize) {
        SetError(QRX_ERROR_FILE_OUT_OF_BOUNDS);
        return false;
    }
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    uint64_t nAt = static_cast<uint64_t>(m_nPosition);
    uint32_t nLeft = nCount;
    for (const SFileRange& range : m_vRanges) {
        if (nLeft == 0)
            break;
        // Ranges that lie wholly before the position are stepped over. For example, with ranges of
        // 10 and 20 bytes, position 15 and a count of 8, the first range is skipped and the 8
        // bytes are read at offset 5 of the second.
        if (nAt >= range.m_nLength) {
            nAt -= range.m_nLength;
            continue;
        }
        const auto nTake = static_cast<uint32_t>(std::min<uint64_t>(nLeft, range.m_nLength - nAt));
        if (!ReadBytesAt(m_Inner, range.m_nOffset + nAt, pOut, nTake)) {
            SetError(m_Inner.GetError());
            return false;
        }
        pOut += nTake;
        nLeft -= nTake;
        nAt = 0;
    }
    // The position moves only after every piece has been read.
    m_nPosition += nCount;
    return true;
}

bool CPackedHeaderStream::SeekToFileOffset(uint64_t nFileOffset)
{
    uint64_t nPosition = 0;
    for (const SFileRange& range : m_vRanges) {
        // A file offset inside a range maps to that range's start in the logical stream plus the
        // distance into the range.
        if (nFileOffset >= range.m_nOffset && nFileOffset - range.m_nOffset < range.m_nLength) {
            m_nPosition = static_cast<int64_t>(nPosition + (nFileOffset - range.m_nOffset));
            return true;
        }
        nPosition += range.m_nLength;
    }
    SetError(QRX_ERROR_FILE_OUT_OF_BOUNDS);
    return false;
}

uint64_t CPackedHeaderStream::FileOffset(uint64_t nPosition) const
{
    for (const SFileRange& range : m_vRanges) {
        if (nPosition < range.m_nLength)
            return range.m_nOffset + nPosition;
        nPosition -= range.m_nLength;
    }
    // A position past every range maps to the end of the last range, and a stream without ranges
    // maps it to 0.
    return m_vRanges.empty() ? 0 : m_vRanges.back().m_nOffset + m_vRanges.back().m_nLength;
}

}  // namespace QRX::JPC::detail
