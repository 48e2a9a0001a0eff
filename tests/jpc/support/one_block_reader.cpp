/*
 * Parses a code stream by hand, apart from the library's decoder, into one entry per band per
 * resolution per component per tile, each with its place, header values and segments. Main-header
 * values come from SIZ, COD, QCD and RGN, and streams with sub-sampling, precincts, SOP or EPH,
 * COC, QCC, POC or PPM, or a sub-band spanning more than one code block are refused. Tile parts
 * are joined per tile, then each tile's packets are ordered by the progression and their headers
 * read bit by bit. Contributions found in a header are appended through Append only after the
 * header ends, because the bodies follow it.
 */
#include "tests/jpc/support/one_block_reader.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "runtime/memory.h"

namespace QRX::test {

namespace {

// Big-endian fields of the headers.
class CFields {
public:
    CFields(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    // Fails without reading anything when fewer than n bytes remain; otherwise packs them most
    // significant first, so FF 4F gives 0xFF4F.
    bool Take(size_t n, uint64_t& value)
    {
        if (m_nSize - m_nPos < n)
            return false;
        value = 0;
        for (size_t i = 0; i < n; ++i)
            value = (value << 8) | m_pData[m_nPos++];
        return true;
    }
    // Failure sticks: once a Take fails, m_bOk stays false and every later Get returns 0 without
    // reading.
    uint32_t Get(size_t n)
    {
        uint64_t value = 0;
        m_bOk = m_bOk && Take(n, value);
        return static_cast<uint32_t>(value);
    }
    size_t m_nPos = 0;
    bool m_bOk = true;

private:
    const uint8_t* m_pData;
    size_t m_nSize;
};

// Packet-header bits: most significant first; after a byte 0xFF the next byte's top bit is stuffed.
class CHeaderBits {
public:
    CHeaderBits(const std::vector<uint8_t>& data, size_t nPos) : m_Data(data), m_nPos(nPos) {}
    // A new byte is loaded when the current one is used up; after a 0xFF byte only 7 bits of the
    // next are read, its top bit being skipped. Reading past the end clears m_bOk and yields zero
    // bits.
    uint32_t Bit()
    {
        if (m_nBits == 0) {
            m_nBits = m_nByte == 0xFF ? 7 : 8;
            m_bOk = m_bOk && m_nPos < m_Data.size();
            m_nByte = m_bOk ? m_Data[m_nPos++] : 0;
        }
        return (m_nByte >> --m_nBits) & 1;
    }
    // Example: the bits 1, 0, 1 read with n = 3 give 5.
    uint32_t Bits(int n)
    {
        uint32_t value = 0;
        while (n-- > 0)
            value = (value << 1) | Bit();
        return value;
    }
    // The header ends on a byte boundary; after a 0xFF one stuffed byte follows.
    size_t End()
    {
        // The unread bits of the last byte are dropped, since m_nPos is already past it.
        if (m_nByte == 0xFF && m_nPos < m_Data.size())
            ++m_nPos;
        return m_nPos;
    }
    bool m_bOk = true;

private:
    const std::vector<uint8_t>& m_Data;
    size_t m_nPos;
    uint32_t m_nByte = 0;
    int m_nBits = 0;
};

// Prefix code for the number of coding passes: 0 gives 1, 10 gives 2, 11 with two more bits below
// 3 gives 3 to 5, then five bits below 31 give 6 to 36, and seven more bits give 37 to 164.
// Example: 1, 1, 1, 0 reads n = 2 and gives 5.
uint32_t CodedPasses(CHeaderBits& bits)
{
    if (!bits.Bit())
        return 1;
    if (!bits.Bit())
        return 2;
    if (uint32_t n = bits.Bits(2); n != 3)
        return 3 + n;
    if (uint32_t n = bits.Bits(5); n != 31)
        return 6 + n;
    return 37 + bits.Bits(7);
}

// Codeword segments by the termination (0x04) and bypass (0x01) modes: the segment of pass k and the
// first pass after that segment.
uint32_t SegmentOf(uint8_t nStyle, uint32_t k)
{
    // With termination every pass is its own segment.
    if (nStyle & 0x04)
        return k;
    // Without bypass every pass stays in segment 0; with it the first 10 passes share segment 0.
    if ((nStyle & 0x01) == 0 || k < 10)
        return 0;
    // From pass 10, passes come in groups of three, the first two sharing one segment and the
    // third alone: passes 10 and 11 give segment 1, pass 12 segment 2, passes 13 and 14 segment 3.
    return 1 + 2 * ((k - 10) / 3) + ((k - 10) % 3 == 2 ? 1 : 0);
}
uint32_t SegmentEnd(uint8_t nStyle, uint32_t k)
{
    if (nStyle & 0x04)
        return k + 1;
    if ((nStyle & 0x01) == 0)
        return UINT32_MAX;
    if (k < 10)
        return 10;
    // Pass 10 starts a pair and ends at 12; passes 11 and 12 end at the next pass.
    return (k - 10) % 3 == 0 ? k + 2 : k + 1;
}

// Ceiling for a positive divisor; for negative a, truncating -a / b and negating rounds up:
// CeilDiv(-3, 2) is -1 and CeilDiv(5, 2) is 3.
int32_t CeilDiv(int64_t a, int64_t b) { return static_cast<int32_t>(a >= 0 ? (a + b - 1) / b : -((-a) / b)); }

// The append of a packet's contribution to the block's segment vector, as the code block does it.
bool Append(std::vector<JPC::CSegment>& segments, uint32_t nIndex, uint16_t nLayer, uint32_t nPasses,
            const uint8_t* pBytes, uint32_t nLength)
{
    // A segment index past the end grows the vector with default segments in between.
    if (segments.size() <= nIndex)
        segments.resize(nIndex + 1);
    JPC::CSegment& segment = segments[nIndex];
    segment.m_nIndex = static_cast<uint16_t>(nIndex);
    // Two spare bytes are kept after the data; on a failed reallocation the segment is left as it
    // was.
    auto* pData = static_cast<uint8_t*>(QRXMemRealloc(segment.m_pData, segment.m_nLength + nLength + 2));
    if (pData == nullptr)
        return false;
    std::memcpy(pData + segment.m_nLength, pBytes, nLength);
    segment.m_pData = pData;
    segment.m_nLength += nLength;
    // The two spare bytes after the data are set to 0xFF on every append.
    pData[segment.m_nLength] = pData[segment.m_nLength + 1] = 0xFF;
    // Pass counts are kept in 8 bits, as the segment stores them.
    segment.m_nPasses = static_cast<uint8_t>(segment.m_nPasses + nPasses);
    // Both per-layer vectors reach layer nLayer, new entries repeating the last total.
    const int32_t lastLength = segment.m_vLengthPerLayer.empty() ? 0 : segment.m_vLengthPerLayer.back();
    segment.m_vLengthPerLayer.resize(std::max<size_t>(segment.m_vLengthPerLayer.size(), nLayer + 1), lastLength);
    const uint8_t lastPasses = segment.m_vPassesPerLayer.empty() ? 0 : segment.m_vPassesPerLayer.back();
    segment.m_vPassesPerLayer.resize(std::max<size_t>(segment.m_vPassesPerLayer.size(), nLayer + 1), lastPasses);
    // Both vectors hold running totals: 5 bytes in 2 passes at layer 0, then 3 bytes in 1 pass at
    // layer 2, give lengths 5, 5, 8 and passes 2, 2, 3.
    segment.m_vPassesPerLayer[nLayer] = segment.m_nPasses;
    segment.m_vLengthPerLayer[nLayer] = static_cast<int32_t>(segment.m_nLength);
    return true;
}

// The reading state of one block, kept across the packets of its tile; nLblock starts at 3 and
// only grows, and nPasses, the passes read so far, decides where segments split.
struct SBlockState {
    SOneBlock* pBlock = nullptr;
    uint32_t nInclusionLow = 0;  // the one-node inclusion tag tree
    uint32_t nLblock = 3;
    uint32_t nPasses = 0;
};

// A contribution waits in a list until the header ends, when its nLength bytes are taken from the
// packet body.
struct SContribution {
    SBlockState* pState;
    uint32_t nSegment, nPasses, nLength;
};

}  // namespace

uint8_t SOneBlockStream::MagnitudeBitplanes(const SOneBlock& block) const
{
    JPC::SSubBandStep step;
    if (!JPC::GetSubBandStep(m_Quantisation, block.m_nBand, block.m_nResolution, step))
        return 0;
    // Guard bits plus the band's exponent minus one: 2 guard bits with exponent 9 give 10; 0 when
    // the band has no step size.
    return static_cast<uint8_t>(m_Quantisation.m_nGuardBits + step.m_nExponent - 1);
}

bool ReadOneBlockStream(const std::string& bytes, SOneBlockStream& stream, std::string& error)
{
    const auto* pData = reinterpret_cast<const uint8_t*>(bytes.data());
    CFields fields(pData, bytes.size());
    auto fail = [&](const std::string& message) {
        error = message;
        return false;
    };
    // The stream must start with SOC.
    if (fields.Get(2) != 0xFF4F)
        return fail("no SOC");
    uint32_t tileWidth = 0, tileHeight = 0, tileX = 0, tileY = 0, progression = 0, xcb = 0, ycb = 0;
    // Each pass reads one marker segment; the SOT marker code ends the main header.
    for (;;) {  // main header, up to the first SOT
        const uint32_t marker = fields.Get(2);
        if (!fields.m_bOk)
            return fail("main header cut short");
        if (marker == 0xFF90)
            break;
        // start is where the segment length sits; the length counts its own two bytes, so the next
        // marker is at start + length.
        const size_t start = fields.m_nPos;
        const uint32_t length = fields.Get(2);
        if (marker == 0xFF51) {
            fields.Get(2);
            const uint32_t x1 = fields.Get(4), y1 = fields.Get(4);
            stream.m_nOriginX = fields.Get(4);
            stream.m_nOriginY = fields.Get(4);
            // Sizes are measured from the image origin.
            stream.m_nWidth = x1 - stream.m_nOriginX;
            stream.m_nHeight = y1 - stream.m_nOriginY;
            tileWidth = fields.Get(4), tileHeight = fields.Get(4), tileX = fields.Get(4), tileY = fields.Get(4);
            stream.m_vComponents.resize(fields.Get(2));
            for (SOneBlockComponent& component : stream.m_vComponents) {
                const uint32_t ssiz = fields.Get(1);
                // Depth is the low 7 bits plus one; the top bit marks a signed component.
                component.m_nDepth = static_cast<uint8_t>((ssiz & 0x7F) + 1);
                component.m_bSigned = (ssiz & 0x80) != 0;
                // Only 1 by 1 sampling is read; any other ends the parse.
                if (fields.Get(1) != 1 || fields.Get(1) != 1)
                    return fail("sub-sampled components");
            }
        } else if (marker == 0xFF52) {
            // A non-zero coding-style byte is refused.
            if (fields.Get(1) != 0)
                return fail("precincts, SOP or EPH");
            progression = fields.Get(1);
            stream.m_nLayers = static_cast<uint16_t>(fields.Get(2));
            fields.Get(1);
            stream.m_nLevels = static_cast<uint8_t>(fields.Get(1));
            // Code-block sizes are stored as exponents minus 2: a stored 4 means 64 samples.
            xcb = fields.Get(1) + 2;
            ycb = fields.Get(1) + 2;
            stream.m_nStyle = static_cast<uint8_t>(fields.Get(1));
            // Transform value 1 counts as reversible.
            stream.m_bReversible = fields.Get(1) == 1;
        } else if (marker == 0xFF5C) {
            const uint32_t sqcd = fields.Get(1);
            JPC::CQuantizationParameter& quantisation = stream.m_Quantisation;
            // The top 3 bits hold the guard bits, the low 5 the quantisation style.
            quantisation.m_nGuardBits = static_cast<uint8_t>(sqcd >> 5);
            quantisation.m_eStyle = static_cast<JPC::EQuantizationStyle>(sqcd & 0x1F);
            // Entries follow the length, less its 2 bytes and the style byte: one byte each
            // without quantisation, two otherwise; a length of 22 gives 19 or 9.
            const size_t entries = quantisation.m_eStyle == JPC::QUANTIZATION_NONE ? length - 3 : (length - 3) / 2;
            for (size_t i = 0; i < entries && fields.m_bOk; ++i) {
                if (quantisation.m_eStyle == JPC::QUANTIZATION_NONE) {
                    // Without quantisation only an exponent is stored, in the top 5 bits of the
                    // byte.
                    quantisation.m_vStepSizes.push_back({static_cast<uint16_t>(fields.Get(1) >> 3), 0});
                } else {
                    const uint32_t value = fields.Get(2);
                    // Two-byte entries hold an 11-bit mantissa under a 5-bit exponent.
                    quantisation.m_vStepSizes.push_back({static_cast<uint16_t>(value & 0x7FF), static_cast<uint8_t>(value >> 11)});
                }
            }
        } else if (marker == 0xFF5E) {
            // The component index takes one byte for fewer than 257 components and two otherwise;
            // the style byte after it is skipped.
            const uint32_t component = fields.Get(stream.m_vComponents.size() < 257 ? 1 : 2);
            fields.Get(1);
            const uint32_t shift = fields.Get(1);
            if (component >= stream.m_vComponents.size())
                return fail("RGN of a missing component");
            stream.m_vComponents[component].m_nRoiShift = static_cast<uint8_t>(shift);
        } else if (marker == 0xFF53 || marker == 0xFF5D || marker == 0xFF5F || marker == 0xFF60) {
            return fail("COC, QCC, POC or PPM");
        }
        // Markers not handled above are skipped by their length.
        fields.m_nPos = start + length;
    }
    // xcb is 0 only when no COD was read, since a read one is at least 2; exponents above 10 are
    // refused.
    if (stream.m_vComponents.empty() || tileWidth == 0 || tileHeight == 0 || xcb == 0 || xcb > 10 || ycb > 10)
        return fail("no SIZ or COD");

    // Tiles and their packet data, tile parts joined in order.
    const uint32_t x1 = stream.m_nOriginX + stream.m_nWidth, y1 = stream.m_nOriginY + stream.m_nHeight;
    // Tile counts are rounded up: a right edge of 100 from tile origin 0 with 64-wide tiles gives
    // 2 columns.
    const uint32_t tilesX = (x1 - tileX + tileWidth - 1) / tileWidth, tilesY = (y1 - tileY + tileHeight - 1) / tileHeight;
    std::vector<std::vector<uint8_t>> tileData(size_t{tilesX} * tilesY);
    // The SOT marker code was consumed by the loop above, so the tile part starts two bytes back.
    size_t sot = fields.m_nPos - 2;
    while (sot + 12 <= bytes.size() && fields.m_bOk) {
        fields.m_nPos = sot + 2;
        fields.Get(2);
        const uint32_t tile = fields.Get(2), psot = fields.Get(4);
        fields.Get(2);
        // A Psot of 0 means the tile part runs to the last two bytes of the stream.
        const size_t end = psot == 0 ? bytes.size() - 2 : sot + psot;
        // A tile index out of the grid or a length past the data is refused.
        if (tile >= tileData.size() || end > bytes.size())
            return fail("bad SOT");
        // Only the two accepted markers may appear, each skipped by its length, until SOD; a
        // failed read also ends the loop and is reported below.
        for (;;) {  // tile-part header
            const uint32_t marker = fields.Get(2);
            if (!fields.m_bOk || marker == 0xFF93)
                break;
            if (marker != 0xFF64 && marker != 0xFF58)
                return fail("tile-part header marker");
            fields.m_nPos += fields.Get(2) - 2;
        }
        // Packet data from after SOD up to the tile part's end is appended, so a tile's parts join
        // in stream order.
        tileData[tile].insert(tileData[tile].end(), pData + fields.m_nPos, pData + end);
        sot = end;
        // Reading stops at the first tile part not followed directly by another SOT.
        if (sot + 2 > bytes.size() || pData[sot] != 0xFF || pData[sot + 1] != 0x90)
            break;
    }
    if (!fields.m_bOk)
        return fail("tile parts cut short");

    const uint32_t components = static_cast<uint32_t>(stream.m_vComponents.size());
    const uint32_t levels = stream.m_nLevels;
    for (uint32_t tile = 0; tile < tileData.size(); ++tile) {
        // The tile's rectangle is clipped to the image on each side.
        const int64_t tx0 = std::max<int64_t>(tileX + int64_t{tile % tilesX} * tileWidth, stream.m_nOriginX);
        const int64_t ty0 = std::max<int64_t>(tileY + int64_t{tile / tilesX} * tileHeight, stream.m_nOriginY);
        const int64_t tx1 = std::min<int64_t>(tileX + int64_t{tile % tilesX + 1} * tileWidth, x1);
        const int64_t ty1 = std::min<int64_t>(tileY + int64_t{tile / tilesX + 1} * tileHeight, y1);
        // The blocks of this tile, per component and resolution; every band is one block or empty.
        std::vector<std::vector<std::vector<SBlockState>>> states(components);
        std::vector<size_t> blockIndex;
        for (uint32_t c = 0; c < components; ++c) {
            states[c].resize(levels + 1);
            for (uint32_t r = 0; r <= levels; ++r) {
                // Resolution 0 has only band 0; the others have bands 1 to 3.
                for (int32_t band = r == 0 ? 0 : 1; band <= (r == 0 ? 0 : 3); ++band) {
                    // n is the number of decompositions below the band: levels for resolution 0,
                    // levels - r + 1 otherwise.
                    const uint32_t n = r == 0 ? levels : levels - r + 1;
                    // Bit 0 of the band shifts x and bit 1 shifts y by half the scale: with n = 2,
                    // HL moves by 2 in x only.
                    const int64_t dx = (band & 1) ? int64_t{1} << (n - 1) : 0, dy = (band & 2) ? int64_t{1} << (n - 1) : 0;
                    SOneBlock block;
                    block.m_nTile = static_cast<int32_t>(tile);
                    block.m_nComponent = static_cast<int32_t>(c);
                    block.m_nResolution = static_cast<uint8_t>(r);
                    block.m_nBand = band;
                    // Example: tile 0 to 10, n = 2, dx = 2 gives x0 = CeilDiv(-2, 4) = 0 and x1 =
                    // CeilDiv(8, 4) = 2.
                    block.m_nX0 = CeilDiv(tx0 - dx, int64_t{1} << n), block.m_nX1 = CeilDiv(tx1 - dx, int64_t{1} << n);
                    block.m_nY0 = CeilDiv(ty0 - dy, int64_t{1} << n), block.m_nY1 = CeilDiv(ty1 - dy, int64_t{1} << n);
                    // First and last column (or row) must fall in the same code-block cell: with
                    // xcb 6, x0 0 and x1 65 give cells 0 and 1 and are refused.
                    if (block.Width() > 0 && block.Height() > 0 &&
                        ((block.m_nX0 >> xcb) != ((block.m_nX1 - 1) >> xcb) || (block.m_nY0 >> ycb) != ((block.m_nY1 - 1) >> ycb)))
                        return fail("a sub-band of more than one code block");
                    // Empty bands also get an entry and a state; packet reading skips them.
                    states[c][r].push_back({});
                    blockIndex.push_back(stream.m_vBlocks.size());
                    stream.m_vBlocks.push_back(std::move(block));
                }
            }
        }
        // Pointers are set only after all of this tile's pushes, since a push may reallocate
        // m_vBlocks; k walks the same order the blocks were pushed in.
        size_t k = 0;
        for (auto& perComponent : states) {
            for (auto& perResolution : perComponent) {
                for (SBlockState& state : perResolution)
                    state.pBlock = &stream.m_vBlocks[blockIndex[k++]];
            }
        }

        // One precinct per resolution: the progression orders differ only in where the layer goes.
        struct SPacket {
            uint32_t l, r, c;
        };
        std::vector<SPacket> packets;
        // Packets are made in layer, resolution, component order and then stable-sorted by the
        // progression's key.
        for (uint32_t l = 0; l < stream.m_nLayers; ++l) {
            for (uint32_t r = 0; r <= levels; ++r) {
                for (uint32_t c = 0; c < components; ++c)
                    packets.push_back({l, r, c});
            }
        }
        auto order = [&](const SPacket& p) -> std::tuple<uint32_t, uint32_t, uint32_t> {
            switch (progression) {
            case 0:
                return {p.l, p.r, p.c};  // LRCP
            case 1:
                return {p.r, p.l, p.c};  // RLCP
            case 2:
                return {p.r, p.c, p.l};  // RPCL
            default:
                return {p.c, p.r, p.l};  // PCRL, CPRL
            }
        };
        std::stable_sort(packets.begin(), packets.end(),
                         [&](const SPacket& a, const SPacket& b) { return order(a) < order(b); });

        const std::vector<uint8_t>& data = tileData[tile];
        size_t pos = 0;
        for (const SPacket& packet : packets) {
            // Each packet header starts where the previous packet's body ended.
            CHeaderBits bits(data, pos);
            std::vector<SContribution> contributions;
            // A first bit of 0 marks an empty packet: no contributions, and its header ends at
            // once.
            if (bits.Bit()) {
                for (SBlockState& state : states[packet.c][packet.r]) {
                    SOneBlock& block = *state.pBlock;
                    if (block.Width() <= 0 || block.Height() <= 0)
                        continue;
                    bool included;
                    if (!block.m_bIncluded) {
                        // The one-node inclusion tag tree: while the lowest undecided layer is at
                        // most this one, a 1 includes the block and a 0 raises that layer. A block
                        // first included at layer 2 reads 0 in layer 0, 0 in layer 1, then 1.
                        while (state.nInclusionLow <= packet.l && !block.m_bIncluded) {
                            if (bits.Bit())
                                block.m_bIncluded = true;
                            else
                                ++state.nInclusionLow;
                        }
                        included = block.m_bIncluded;
                        if (included) {
                            uint32_t zero = 0;
                            // Zero bit-planes follow as a run of zeros ended by a 1: 0, 0, 1 gives
                            // 2.
                            while (!bits.Bit() && bits.m_bOk)
                                ++zero;
                            block.m_nZeroBitplanes = static_cast<uint8_t>(zero);
                        }
                    } else {
                        // A block already included needs a single bit per packet.
                        included = bits.Bit() != 0;
                    }
                    if (!included)
                        continue;
                    const uint32_t passes = CodedPasses(bits);
                    // Each 1 bit raises Lblock by one until a 0.
                    while (bits.Bit() && bits.m_bOk)
                        ++state.nLblock;
                    // The new passes are split at segment ends; each piece's length takes Lblock
                    // plus floor(log2 of its passes) bits: Lblock 3 with 5 passes reads 5 bits.
                    for (uint32_t first = state.nPasses, end = state.nPasses + passes; first < end;) {
                        const uint32_t last = std::min(SegmentEnd(stream.m_nStyle, first), end);
                        uint32_t log2 = 0;
                        while ((2u << log2) <= last - first)
                            ++log2;
                        contributions.push_back({&state, SegmentOf(stream.m_nStyle, first), last - first,
                                                 bits.Bits(static_cast<int>(state.nLblock + log2))});
                        first = last;
                    }
                    state.nPasses += passes;
                }
            }
            // Bodies follow the header in the order the contributions were found.
            pos = bits.End();
            if (!bits.m_bOk)
                return fail("packet header cut short");
            for (const SContribution& contribution : contributions) {
                if (data.size() - pos < contribution.nLength)
                    return fail("packet body cut short");
                // Each body goes to its segment under this packet's layer.
                if (!Append(contribution.pState->pBlock->m_vSegments, contribution.nSegment, static_cast<uint16_t>(packet.l),
                            contribution.nPasses, data.data() + pos, contribution.nLength))
                    return fail("out of memory");
                pos += contribution.nLength;
            }
        }
    }
    return true;
}

}  // namespace QRX::test
