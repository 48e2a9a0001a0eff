/*
 * Holds one JPEG 2000 code-block: its rectangle inside a sub-band, the packet-header state read
 * for it (Lblock, zero bit-planes, pass count, first layer) and its compressed segments. Reading
 * goes in two stages per layer. ParseHeader reads the block's part of a packet header and queues
 * segment records with their lengths in m_NextSegments, then ReadLayerData reads the bodies and
 * appends them to m_Segments. Decode runs the tier-1 coder over the segments for a layer count and
 * caches the cells in m_DecodedBuffers under that count; Read copies or converts the cached cells
 * into a destination. m_Lock guards this state, and segment bytes are charged to and released from
 * the JP2 memory count.
 */
#include "jpc/codestream/code_block.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "buffers/cell_kernels.h"
#include "buffers/convert_cells.h"
#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/jp2_memory.h"
#include "jpc/codestream/marker.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/quantisation.h"
#include "jpc/codestream/scoped_holds.h"
#include "jpc/codestream/tag_tree.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/grid_math.h"
#include "jpc/pipeline/resolution.h"
#include "jpc/pipeline/sub_band.h"
#include "jpc/t1/t1_coder.h"
#include "runtime/config.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "view/process_values.h"

namespace QRX::JPC {

namespace {

// Bucket counts for m_DecodedBuffers: the sub-band constructor uses the larger table, the default
// constructor the smaller.
constexpr uint32_t kSubBandBuckets = 10;  // 2^10 buckets
constexpr uint32_t kDefaultBuckets = 1;   // 2 buckets
// Zero bit-planes beyond this cannot be stored; a tag tree that climbs past it is corrupt.
constexpr uint16_t kMaxZeroBitPlaneThreshold = 256;

CError FileInvalid()
{
    return detail::PlainError(QRX_ERROR_FILE_INVALID);
}

// Index of the highest set bit, with 0 for 0: 5 gives 2, 8 gives 3.
uint32_t FloorLog2(uint32_t nValue)
{
    return nValue == 0 ? 0 : 31u - static_cast<uint32_t>(std::countl_zero(nValue));
}

// Table B.4: the number of new coding passes.
bool ReadBits(CIOStream& stream, uint32_t nBits, uint32_t& nValue)
{
    // Reads nBits bits most significant first, so bits 1, 0, 1 give 5; nValue is zeroed even when
    // a read fails.
    nValue = 0;
    for (uint32_t n = 0; n < nBits; ++n) {
        bool bBit = false;
        if (!stream.ReadBit(bBit))
            return false;
        nValue = (nValue << 1) | (bBit ? 1u : 0u);
    }
    return true;
}

// Decodes the count of new coding passes: 0 is one pass and 10 is two. 11 plus two bits 00 to 10
// gives three to five, and 1111 plus five bits below 31 gives six to 36. 1111 11111 plus seven
// bits gives 37 to 164. Example: 11 10 gives 3 + 2 = 5.
bool ReadPassCount(CIOStream& stream, uint32_t& nPasses)
{
    uint32_t nValue = 0;
    if (!ReadBits(stream, 1, nValue))
        return false;
    if (nValue == 0) {
        nPasses = 1;
        return true;
    }
    if (!ReadBits(stream, 1, nValue))
        return false;
    if (nValue == 0) {
        nPasses = 2;
        return true;
    }
    if (!ReadBits(stream, 2, nValue))
        return false;
    if (nValue < 3) {
        nPasses = 3 + nValue;
        return true;
    }
    if (!ReadBits(stream, 5, nValue))
        return false;
    if (nValue < 31) {
        nPasses = 6 + nValue;
        return true;
    }
    if (!ReadBits(stream, 7, nValue))
        return false;
    nPasses = 37 + nValue;
    return true;
}

// Grows a per-layer vector to layer + 1 entries, repeating its last entry, and stores the value.
template <class T, class V>
void StoreLayerTotal(std::vector<T>& vTotals, uint16_t nLayer, V value)
{
    // Example: totals [3] after layer 0, then 5 stored at layer 2; the vector grows to [3, 3, 3]
    // and becomes [3, 3, 5], so each index holds the running total reached by that layer.
    const T last = vTotals.empty() ? T{0} : vTotals.back();
    if (vTotals.size() < size_t{nLayer} + 1)
        vTotals.resize(size_t{nLayer} + 1, last);
    vTotals[nLayer] = static_cast<T>(value);
}

// Process-wide tier-1 override; null means RunTier1 calls the coder itself. CScopedTier1Override
// swaps it in and out.
std::atomic<std::function<bool(QRX::detail::STier1Call&)>*> g_pTier1Override{nullptr};

using CSharedHold = detail::CSharedSpinHold;

}  // namespace

// Each block adds kMemoryCharge to the JP2 memory count on construction; the destructor takes it
// off again.
CCodeBlock::CCodeBlock() : m_DecodedBuffers(kDefaultBuckets), m_Lock(std::make_unique<SDK::CSpinRWLockImpl>())
{
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
}

CCodeBlock::CCodeBlock(CSubBand* pSubBand, uint32_t nIndex)
    : m_DecodedBuffers(kSubBandBuckets), m_Lock(std::make_unique<SDK::CSpinRWLockImpl>())
{
    QRX::detail::ChangeJP2Memory(kMemoryCharge);
    Init(pSubBand, nIndex);
}

CCodeBlock::~CCodeBlock()
{
    // Under the exclusive lock, the segment lengths still counted and the fixed charge are both
    // returned to the count; FreeSegmentData zeroes lengths, so freed bytes are not taken off
    // twice.
    m_Lock->LockExclusive();
    for (const CSegment& segment : m_Segments)
        QRX::detail::ChangeJP2Memory(-int64_t{segment.m_nLength});
    QRX::detail::ChangeJP2Memory(-kMemoryCharge);
    m_Lock->Unlock();
}

// Resets header state and works out the block's rectangle from its index in the sub-band's
// code-block grid, aligned to multiples of the block size and clipped to the sub-band. Example:
// sub-band x from 100, block width 64, three blocks across. Index 0 is column 0 + floor(100 / 64)
// = 1, so x runs from max(100, 64) = 100 to 128. Index 4 is column 1 + 1 = 2, giving 128 to 192
// unless the sub-band ends sooner.
void CCodeBlock::Init(CSubBand* pSubBand, uint32_t nIndex)
{
    m_Lock->LockExclusive();
    m_pSubBand = pSubBand;
    m_nBlockIndex = nIndex;
    m_nLblock = 3;
    // All ones marks a block not yet included in any layer; ParseHeader lowers it to the first
    // layer that includes the block.
    m_nFirstLayer = 0xFFFFFFFF;
    m_nPasses = 0;
    m_nZeroBitPlanes = 0;
    m_nX0 = m_nY0 = m_nX1 = m_nY1 = 0;
    if (pSubBand != nullptr && pSubBand->m_nCodeBlocksAcross > 0) {
        const int64_t nCW = pSubBand->GetCodeBlockWidth();
        const int64_t nCH = pSubBand->GetCodeBlockHeight();
        if (nCW > 0 && nCH > 0) {
            const int64_t nColumn = nIndex % pSubBand->m_nCodeBlocksAcross + detail::FloorDivide(pSubBand->m_nX0, nCW);
            const int64_t nRow = nIndex / pSubBand->m_nCodeBlocksAcross + detail::FloorDivide(pSubBand->m_nY0, nCH);
            m_nX0 = static_cast<int32_t>(std::max<int64_t>(pSubBand->m_nX0, nCW * nColumn));
            m_nX1 = static_cast<int32_t>(std::min<int64_t>(pSubBand->m_nX1, nCW * (nColumn + 1)));
            m_nY0 = static_cast<int32_t>(std::max<int64_t>(pSubBand->m_nY0, nCH * nRow));
            m_nY1 = static_cast<int32_t>(std::min<int64_t>(pSubBand->m_nY1, nCH * (nRow + 1)));
        }
    }
    // A block with no area, including one whose sub-band has no code-block grid, is empty and
    // ParseHeader skips it.
    m_bEmpty = !(m_nX0 < m_nX1 && m_nY0 < m_nY1);
    m_Lock->Unlock();
}

// Each 1 bit before the first 0 raises Lblock by one, capped at 255; the length then takes Lblock
// + floor(log2(passes)) bits. Example: Lblock 3 and 5 passes read 3 + 2 = 5 bits. More than 32
// bits cannot fit the result and marks the file invalid.
CError CCodeBlock::ReadSegmentLength(CIOStream& stream, uint8_t nPasses, uint32_t& nLength)
{
    for (;;) {
        bool bBit = false;
        if (!stream.ReadBit(bBit))
            return detail::StreamError(stream);
        if (!bBit)
            break;
        if (m_nLblock == 0xFF)
            return FileInvalid();
        ++m_nLblock;
    }
    const uint32_t nBits = uint32_t{m_nLblock} + FloorLog2(nPasses);
    if (nBits > 32)
        return FileInvalid();
    uint32_t nValue = 0;
    if (!ReadBits(stream, nBits, nValue))
        return detail::StreamError(stream);
    nLength = nValue;
    return CError();
}

// Only the first segment of a contribution reads the Lblock increments; later segments in the same
// header reuse the Lblock it left.
CError CCodeBlock::ReadLength(CIOStream& stream, uint8_t nPasses, bool bIncrements, uint32_t& nLength)
{
    if (bIncrements)
        return ReadSegmentLength(stream, nPasses, nLength);
    const uint32_t nBits = uint32_t{m_nLblock} + FloorLog2(nPasses);
    if (nBits > 32)
        return FileInvalid();
    if (!ReadBits(stream, nBits, nLength))
        return detail::StreamError(stream);
    return CError();
}

// Records a segment whose body is still ahead in the stream, and adds its length to the caller's
// running body total.
void CCodeBlock::EnqueueSegment(uint32_t nLength, uint16_t nIndex, uint8_t nPasses, uint16_t nLayer,
                                int64_t& nBodyLength)
{
    CNextSegment next;
    next.m_nLength = nLength;
    next.m_nIndex = nIndex;
    next.m_nPasses = nPasses;
    next.m_nLayer = nLayer;
    m_NextSegments.push_back(std::move(next));
    nBodyLength += nLength;
}

CError CCodeBlock::QueueSegment(CIOStream& stream, uint16_t nIndex, uint8_t nPasses, uint16_t nLayer, bool bFirst,
                                int64_t& nBodyLength)
{
    uint32_t nLength = 0;
    CError error = ReadLength(stream, nPasses, bFirst, nLength);
    if (error.Failed())
        return error;
    EnqueueSegment(nLength, nIndex, nPasses, nLayer, nBodyLength);
    return CError();
}

CError CCodeBlock::QueuePlainSegments(CIOStream& stream, uint8_t nNewPasses, uint16_t nLayer, int64_t& nBodyLength)
{
    // The block is one codeword, read in segments of kPlainSegmentPasses passes: a contribution that
    // fills one has a length for each piece. Every length is read before any is queued, so that a failed
    // read leaves the block as it was, its pass count included.
    struct SPiece {
        uint32_t nLength = 0;
        uint16_t nIndex = 0;
        uint8_t nPasses = 0;
    };
    std::array<SPiece, 3> pieces;  // 164 passes at most, over at most three segments
    size_t nPieces = 0;
    // Each piece runs to the end of the segment that pass nSoFar falls in: its index is nSoFar /
    // kPlainSegmentPasses and it takes at most the passes left in that segment.
    for (uint32_t nSoFar = m_nPasses, nLeft = nNewPasses; nLeft > 0 && nPieces < pieces.size(); ++nPieces) {
        SPiece& piece = pieces[nPieces];
        piece.nIndex = static_cast<uint16_t>(nSoFar / kPlainSegmentPasses);
        piece.nPasses = static_cast<uint8_t>(std::min(nLeft, kPlainSegmentPasses - nSoFar % kPlainSegmentPasses));
        CError error = ReadLength(stream, piece.nPasses, nPieces == 0, piece.nLength);
        if (error.Failed())
            return error;
        nSoFar += piece.nPasses;
        nLeft -= piece.nPasses;
    }
    for (size_t n = 0; n < nPieces; ++n)
        EnqueueSegment(pieces[n].nLength, pieces[n].nIndex, pieces[n].nPasses, nLayer, nBodyLength);
    return CError();
}

CError CCodeBlock::QueueSegments(CIOStream& stream, uint8_t nStyle, uint8_t nNewPasses, uint16_t nLayer,
                                 int64_t& nBodyLength)
{
    // Terminate-each-pass: every new pass is its own one-pass segment, indexed after all held and
    // queued ones, with its own length.
    if ((nStyle & kStyleTerminateEachPass) != 0) {
        for (uint32_t n = 0; n < nNewPasses; ++n) {
            const size_t nIndex = m_Segments.size() + m_NextSegments.size();
            if (nIndex > 0xFFFF)
                return FileInvalid();
            CError error = QueueSegment(stream, static_cast<uint16_t>(nIndex), 1, nLayer, n == 0, nBodyLength);
            if (error.Failed())
                return error;
        }
        return CError();
    }
    if ((nStyle & kStyleBypass) == 0)
        return QueuePlainSegments(stream, nNewPasses, nLayer, nBodyLength);

    // Passes per segment index, of the segments held and of those announced but not read yet, so that
    // headers read ahead of their bodies place their segments as if the bodies had been read.
    std::vector<uint32_t> vPassesAt;
    uint32_t nSoFar = 0;
    auto add = [&](uint16_t nIndex, uint32_t nPasses) {
        if (vPassesAt.size() <= nIndex)
            vPassesAt.resize(size_t{nIndex} + 1, 0);
        vPassesAt[nIndex] += nPasses;
        nSoFar += nPasses;
    };
    for (const CSegment& segment : m_Segments)
        add(segment.m_nIndex, segment.m_nPasses);
    for (const CNextSegment& segment : m_NextSegments)
        add(segment.m_nIndex, segment.m_nPasses);

    uint32_t nLeft = nNewPasses;
    bool bFirst = true;
    while (nLeft > 0) {
        uint32_t nIndex = 0;
        uint32_t nRoom = 0;
        // Bypass layout: the first 10 passes share segment 0, then segments alternate between two
        // passes and one. Example: with nothing held, 13 new passes put 10 at index 0. nSoFar 10
        // then gives index (0 / 3) + 1 = 1 with room 2, and nSoFar 12 gives index 2 with room 1.
        if (nSoFar < 10) {
            nRoom = 10 - nSoFar;
        } else {
            nIndex = (2 * nSoFar - 20) / 3 + 1;
            nRoom = nSoFar % 3 == 0 ? 1 : 2;
        }
        const uint32_t nCapacity = nIndex == 0 ? 10 : (nIndex % 2 == 1 ? 2 : 1);
        const uint32_t nHeld = nIndex < vPassesAt.size() ? vPassesAt[nIndex] : 0;
        // The take is also limited by what earlier contributions already put at that index; when
        // no pass can be placed the stream is rejected.
        const uint32_t nTake = std::min({nLeft, nRoom, nCapacity > nHeld ? nCapacity - nHeld : 0u});
        if (nTake == 0 || nIndex > 0xFFFF)
            return FileInvalid();
        CError error = QueueSegment(stream, static_cast<uint16_t>(nIndex), static_cast<uint8_t>(nTake), nLayer, bFirst,
                                    nBodyLength);
        if (error.Failed())
            return error;
        add(static_cast<uint16_t>(nIndex), nTake);
        nLeft -= nTake;
        bFirst = false;
    }
    return CError();
}

// Reads this block's part of one packet header for layer nLayer: inclusion, zero bit-planes on
// first inclusion, the new pass count and the segment lengths. Bodies are not read here; only
// their total is added to nBodyLength.
CError CCodeBlock::ParseHeader(CIOStream& stream, CTagTree& inclusion, CTagTree& zeroBitPlanes, uint8_t nStyle,
                               uint32_t nColumn, uint32_t nRow, uint16_t nLayer, int64_t& nBodyLength)
{
    SDK::CSpinRWLockImpl::CScopedLock lock(m_Lock.get());
    if (m_bEmpty)
        return CError();
    bool bIncluded = false;
    // Before the first inclusion the inclusion tag tree is tested against threshold layer + 1;
    // once included, a single bit says whether this layer adds data.
    if (m_nPasses == 0) {
        if (!inclusion.Decode(stream, nColumn, nRow, static_cast<uint16_t>(std::min<uint32_t>(nLayer + 1u, 0xFFFF)),
                              bIncluded))
            return detail::StreamError(stream);
    } else if (!stream.ReadBit(bIncluded)) {
        return detail::StreamError(stream);
    }
    if (!bIncluded)
        return CError();
    m_nFirstLayer = std::min<uint32_t>(m_nFirstLayer, nLayer);
    if (m_nPasses == 0) {
        // The zero bit-plane count is the first threshold at which the tag tree reports the value
        // below it, minus one: below first at threshold 4 means 3 zero bit-planes.
        for (uint16_t nThreshold = 1;; ++nThreshold) {
            if (nThreshold > kMaxZeroBitPlaneThreshold)
                return FileInvalid();
            bool bBelow = false;
            const bool bRead = zeroBitPlanes.Decode(stream, nColumn, nRow, nThreshold, bBelow);
            m_nZeroBitPlanes = static_cast<uint8_t>(nThreshold - 1);
            if (!bRead)
                return detail::StreamError(stream);
            if (bBelow)
                break;
        }
    }
    uint32_t nNewPasses = 0;
    if (!ReadPassCount(stream, nNewPasses))
        return detail::StreamError(stream);
    // The pass count is 8-bit: a stream that would carry it past 255 is corrupt.
    if (uint32_t{m_nPasses} + nNewPasses > 255)
        return FileInvalid();
    // In the plain layout QueuePlainSegments splits pieces starting from m_nPasses, so the count
    // is advanced only after it succeeded; the other layouts advance it in either case.
    const bool bPlain = (nStyle & (kStyleTerminateEachPass | kStyleBypass)) == 0;
    CError error = QueueSegments(stream, nStyle, static_cast<uint8_t>(nNewPasses), nLayer, nBodyLength);
    if (!bPlain || !error.Failed())
        m_nPasses = static_cast<uint8_t>(m_nPasses + nNewPasses);
    return error;
}

// Appends one queued record's body to the segment at its index, growing m_Segments as needed. The
// buffer always keeps two 0xFF bytes after the data, which m_nLength does not count. Returns the
// bytes read, or -1 with *pError set.
int64_t CCodeBlock::AppendSegmentData(CIOStream& stream, CNextSegment& next, uint16_t nLayer, CError* pError)
{
    auto fail = [&](const CError& error) {
        if (pError != nullptr)
            *pError = error;
        return int64_t{-1};
    };
    if (m_Segments.size() < size_t{next.m_nIndex} + 1)
        m_Segments.resize(size_t{next.m_nIndex} + 1);
    CSegment& segment = m_Segments[next.m_nIndex];
    segment.m_nIndex = next.m_nIndex;
    const uint64_t nOld = segment.m_nLength;
    const uint64_t nNewSize = nOld + next.m_nLength + 2;
    // The bytes must be there, and the segment must stay within the allocator's 32-bit sizes.
    const int64_t nPosition = stream.Tell();
    const int64_t nSize = stream.Size();
    const bool bTooLong = nNewSize > std::numeric_limits<uint32_t>::max() ||
                          (nSize > 0 && nPosition >= 0 && uint64_t(next.m_nLength) > uint64_t(std::max<int64_t>(nSize - nPosition, 0)));
    if (bTooLong)
        return fail(FileInvalid());
    auto* pData = static_cast<uint8_t*>(QRXMemRealloc(segment.m_pData, static_cast<uint32_t>(nNewSize)));
    if (pData == nullptr)
        return fail(detail::PlainError(QRX_ERROR_OUT_OF_MEMORY));
    segment.m_pData = pData;
    if (next.m_nLength > 0 && !stream.Read(pData + nOld, next.m_nLength)) {
        // On a failed read the two 0xFF bytes are restored right after the old data, whose length
        // is unchanged.
        pData[nOld] = 0xFF;
        pData[nOld + 1] = 0xFF;
        return fail(detail::StreamError(stream));
    }
    segment.m_nLength = static_cast<uint32_t>(nOld + next.m_nLength);
    pData[segment.m_nLength] = 0xFF;
    pData[segment.m_nLength + 1] = 0xFF;
    segment.m_nPasses = static_cast<uint8_t>(segment.m_nPasses + next.m_nPasses);
    // Records the pass and length totals reached at this layer; layers skipped in between repeat
    // the earlier total.
    StoreLayerTotal(segment.m_vPassesPerLayer, nLayer, segment.m_nPasses);
    StoreLayerTotal(segment.m_vLengthPerLayer, nLayer, segment.m_nLength);
    QRX::detail::ChangeJP2Memory(int64_t{next.m_nLength});
    return int64_t{next.m_nLength};
}

void CCodeBlock::DropFirstNextSegments(size_t nCount)
{
    if (nCount == 0)
        return;
    // The records move but do not assign, so the rest moves into a new vector.
    std::vector<CNextSegment> vRest;
    vRest.reserve(m_NextSegments.size() - std::min(nCount, m_NextSegments.size()));
    for (size_t n = nCount; n < m_NextSegments.size(); ++n)
        vRest.push_back(std::move(m_NextSegments[n]));
    m_NextSegments.swap(vRest);
}

// Reads the bodies of the records queued for nLayer, taken from the front in order, stopping at
// the first record of another layer. On failure the failing record is dropped too and -1 is
// returned.
int64_t CCodeBlock::ReadLayerData(CIOStream& stream, uint16_t nLayer, CError* pError)
{
    SDK::CSpinRWLockImpl::CScopedLock lock(m_Lock.get());
    int64_t nTotal = 0;
    size_t nTaken = 0;
    for (; nTaken < m_NextSegments.size() && m_NextSegments[nTaken].m_nLayer == nLayer; ++nTaken) {
        const int64_t nRead = AppendSegmentData(stream, m_NextSegments[nTaken], nLayer, pError);
        if (nRead < 0) {
            ++nTaken;
            nTotal = -1;
            break;
        }
        nTotal += nRead;
    }
    DropFirstNextSegments(nTaken);
    return nTotal;
}

// Walks up from the sub-band through the precinct and resolution to the component; a null at any
// step gives null.
CComponent* CCodeBlock::FindComponent() const
{
    if (m_pSubBand == nullptr || m_pSubBand->m_pPrecinct == nullptr)
        return nullptr;
    const CResolution* pResolution = m_pSubBand->m_pPrecinct->GetResolution();
    return pResolution != nullptr ? pResolution->GetComponent() : nullptr;
}

CError CCodeBlock::CheckParents() const
{
    return FindComponent() != nullptr ? CError() : detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
}

// Mb = guard bits + step exponent - 1, clamped to 0 to 255; 2 guard bits and exponent 10 give 11.
CError CCodeBlock::GetNumBitPlanes(uint8_t& nBitPlanes) const
{
    nBitPlanes = 0;
    const CComponent* pComponent = FindComponent();
    if (pComponent == nullptr)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    const CQuantizationParameter& quantisation = pComponent->m_Quantisation;
    const uint8_t nLevel = m_pSubBand->m_pPrecinct->GetResolution()->GetLevel();
    SSubBandStep step;
    if (!GetSubBandStep(quantisation, static_cast<int32_t>(m_pSubBand->m_nBand), nLevel, step)) {
        if (API::CConfig::GetResilientDecoding())
            return FileInvalid();
        // Without resilient decoding the list's last entry stands in, and an empty list means 0.
        if (!quantisation.m_vStepSizes.empty()) {
            // The last index maps back as index 0 for level 0, then three bands per level: with
            // seven step sizes, last index 6 gives level 2, band 3. If this lookup also fails, the
            // step keeps the value it was constructed with.
            const uint8_t nLast = static_cast<uint8_t>(std::min<size_t>(quantisation.m_vStepSizes.size() - 1, 255));
            const uint8_t nLastLevel = nLast == 0 ? 0 : static_cast<uint8_t>((nLast - 1) / 3 + 1);
            const int32_t nLastBand = nLast == 0 ? 0 : (nLast - 1) % 3 + 1;
            (void)GetSubBandStep(quantisation, nLastBand, nLastLevel, step);
        }
    }
    const int32_t nMb = int32_t{quantisation.m_nGuardBits} + step.m_nExponent - 1;
    nBitPlanes = static_cast<uint8_t>(std::clamp(nMb, 0, 255));
    return CError();
}

// Region-of-interest shift from the tile's RGN entry for this component; 0 when there is no tile
// or no entry.
uint8_t CCodeBlock::GetROIShift() const
{
    const CComponent* pComponent = FindComponent();
    if (pComponent == nullptr || pComponent->GetTile() == nullptr)
        return 0;
    const std::vector<CRGNMarker>& vRGN = pComponent->GetTile()->m_vRGN;
    const uint16_t nComponent = pComponent->GetComponentIndex();
    return nComponent < vRGN.size() && vRGN[nComponent].m_bHave ? vRGN[nComponent].m_nSPrgn : 0;
}

// Cache key for a layer count: requests beyond the component's layers share one entry, so 5 on a
// 3-layer component is key 3. A negative count turns into a large unsigned value and maps to all
// layers too.
uint16_t CCodeBlock::LayerKey(const CComponent& component, int32_t nLayers)
{
    const uint32_t nComponentLayers = component.m_CodingStyle.m_nLayers;
    return static_cast<uint16_t>(std::min<uint32_t>(static_cast<uint32_t>(nLayers), nComponentLayers));
}

bool CCodeBlock::IsDecoded(int32_t nLayers)
{
    // False also when the block has no component, since no key can be formed.
    CSharedHold hold(*m_Lock);
    const CComponent* pComponent = FindComponent();
    DecodedBuffers::const_accessor reader;
    return pComponent != nullptr && m_DecodedBuffers.Access(reader, LayerKey(*pComponent, nLayers), DecodedBuffers::FIND);
}

// Finds or builds the decoded cells for nLayers. Each pass of the loop either finds a finished
// entry, or inserts one and becomes its decoder; bDecoded tells the caller which. On success the
// caller's accessor holds the entry.
CError CCodeBlock::Decode(CT1Coder* pCoder, int32_t nLayers, SDK::CellType eCellType, bool& bDecoded,
                          DecodedBuffers::const_accessor* pAccessor)
{
    CSharedHold hold(*m_Lock);  // several readers decode different layer counts at once
    bDecoded = false;
    CComponent* pComponent = FindComponent();
    if (pComponent == nullptr)
        return detail::PlainError(QRX_ERROR_INVALID_PARAMETER);
    const uint16_t nKey = LayerKey(*pComponent, nLayers);
    DecodedBuffers::const_accessor local;
    DecodedBuffers::const_accessor& reader = pAccessor != nullptr ? *pAccessor : local;
    DecodedBuffers::accessor writer;
    for (;;) {
        if (m_DecodedBuffers.Access(reader, nKey, DecodedBuffers::FIND))
            return CError();
        if (m_DecodedBuffers.Access(writer, nKey, DecodedBuffers::INSERT))
            break;
        // An empty writer after a failed insert means no entry could be made at all.
        if (writer.empty())
            return detail::PlainError(QRX_ERROR_OUT_OF_MEMORY);
        // Another thread was quicker. Its item may still be dropped if its decode fails, so look again
        // once it is finished.
        writer.release();
    }
    auto drop = [&](QRXError eCode) {
        m_DecodedBuffers.Access(writer, nKey, DecodedBuffers::ERASE);
        return detail::PlainError(eCode);
    };
    uint8_t nMb = 0;
    CError error = GetNumBitPlanes(nMb);
    if (error.Failed()) {
        m_DecodedBuffers.Access(writer, nKey, DecodedBuffers::ERASE);
        return error;
    }
    // The cache item uses the block's own coordinates; block is an origin-zero view onto the same
    // cells, handed to the coder.
    SDK::CBuffer2D& item = writer.value();
    if (!item.Alloc(m_nX0, m_nY0, m_nX1, m_nY1, eCellType, 0) || item.GetData() == nullptr)
        return drop(QRX_ERROR_OUT_OF_MEMORY);
    SDK::CBuffer2D block;
    if (!block.Attach(static_cast<uint32_t>(m_nX1 - m_nX0), static_cast<uint32_t>(m_nY1 - m_nY0), eCellType,
                      item.GetData(), item.GetHeapId(), item.GetStride()))
        return drop(QRX_ERROR_OUT_OF_MEMORY);
    const CTilePartHeader* pTile = pComponent->GetTile();
    const CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    const uint16_t nComponent = pComponent->GetComponentIndex();
    // The coder gets a copy of the zero bit-plane count, so m_nZeroBitPlanes stays as parsed.
    uint8_t nZeroBitPlanes = m_nZeroBitPlanes;
    QRX::detail::STier1Call call;
    call.eKind = QRX::detail::STier1Call::EKind::Decode;
    call.pCoder = pCoder != nullptr ? pCoder : &CT1Coder::GetProcessCoder();
    call.nBand = static_cast<int>(m_pSubBand->m_nBand);
    call.nRoiShift = GetROIShift();
    call.nMagnitudeBitplanes = nMb;
    call.pZeroBitplanes = &nZeroBitPlanes;
    call.pSegments = &m_Segments;
    call.nLayers = nKey;
    call.pBlock = &block;
    call.nStyle = pComponent->m_CodingStyle.m_CodingStyle.m_nCodeBlockStyle;
    call.pQuantisation = &pComponent->m_Quantisation;
    call.nComponentDepth = pCodeStream != nullptr && nComponent < pCodeStream->m_SIZ.m_vComponents.size()
                               ? pCodeStream->m_SIZ.m_vComponents[nComponent].m_nDepth
                               : 0;
    call.nResolutionLevel = m_pSubBand->m_pPrecinct->GetResolution()->GetLevel();
    call.fReconstructionParameter = pCodeStream != nullptr ? pCodeStream->GetReconstructionParameter() : 0.0f;
    // A failed decode is not cached: the next read decodes again.
    if (!QRX::detail::RunTier1(call))
        return drop(QRX_ERROR_OUT_OF_MEMORY);
    bDecoded = true;
    DecodedBuffers::Downgrade(writer, reader);
    return CError();
}

// Fills the destination's overlap with this block. A block with no passes gives zeros; otherwise
// it gives decoded cells for the layer count the precinct reports for nKey. A failed decode is
// stored in the block's own CError and returns false.
bool CCodeBlock::Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t /*nComponent*/)
{
    if (pDestination == nullptr)
        return false;
    SDK::CRect2D overlap;
    pDestination->Intersect(overlap, *this);
    const bool bOverlap = overlap.m_nX0 < overlap.m_nX1 && overlap.m_nY0 < overlap.m_nY1 &&
                          pDestination->GetData() != nullptr;
    const int32_t nWidth = bOverlap ? overlap.m_nX1 - overlap.m_nX0 : 0;
    const int32_t nHeight = bOverlap ? overlap.m_nY1 - overlap.m_nY0 : 0;
    const SDK::CellType eType = pDestination->GetCellType();
    const int32_t nCellSize = QRXCellSize(eType);
    if (m_nPasses == 0) {
        if (bOverlap) {
            const int32_t nZero = 0;
            (void)QRXFillCells(nWidth, nHeight, pDestination->GetStride(),
                               pDestination->CellAt(overlap.m_nX0, overlap.m_nY0), eType, &nZero);
        }
    } else {
        const int32_t nLayers = m_pSubBand->m_pPrecinct->GetContextLayers(nKey);
        bool bDecoded = false;
        DecodedBuffers::const_accessor accessor;
        CError error = Decode(nullptr, nLayers, eType, bDecoded, &accessor);
        if (error.Failed()) {
            static_cast<CError&>(*this) = error;
            return false;
        }
        if (bDecoded)
            m_pSubBand->IncrementDecodedBlocks();
        const SDK::CBuffer2D& decoded = accessor.value();
        if (bOverlap) {
            const SDK::CellType eSource = decoded.GetCellType();
            if (eSource == eType) {
                (void)QRXCopyCellRect(nWidth, nHeight, pDestination->CellAt(overlap.m_nX0, overlap.m_nY0),
                                      pDestination->GetStride() * nCellSize,
                                      decoded.CellAt(overlap.m_nX0, overlap.m_nY0),
                                      decoded.GetStride() * QRXCellSize(eSource), eType);
            } else if (static_cast<int32_t>(eType) >= 0 && static_cast<int32_t>(eType) <= 9) {
                for (int32_t y = overlap.m_nY0; y < overlap.m_nY1; ++y)
                    (void)QRXConvertCells(pDestination->CellAt(overlap.m_nX0, y), eType, 1,
                                          decoded.CellAt(overlap.m_nX0, y), eSource, 1,
                                          static_cast<uint32_t>(nWidth), false, 2);
            }
        }
    }
    // The statistics counter gets the destination width on every successful call, whether or not
    // it overlapped.
    QRX::detail::ViewStatistics().m_nChannel3.fetch_add(static_cast<uint64_t>(std::max<int64_t>(pDestination->GetWidth(), 0)),
                                                       std::memory_order_relaxed);
    return true;
}

// Encodes the sub-band cells under this block into m_Segments. The segment charge is taken off
// before encoding and put back after, so the count follows the new lengths.
bool CCodeBlock::WriteLine(uint64_t /*nKey*/, SDK::CBuffer2D* pLine, uint16_t /*nComponent*/)
{
    CComponent* pComponent = FindComponent();
    if (pComponent == nullptr || pLine == nullptr || m_pSubBand->GetData() == nullptr)
        return false;
    const CResolution* pResolution = m_pSubBand->m_pPrecinct->GetResolution();
    const SDK::CellType eType = pLine->GetCellType();
    SDK::CBuffer2D cells;
    if (!cells.Attach(static_cast<uint32_t>(std::max(m_nX1 - m_nX0, 0)), static_cast<uint32_t>(std::max(m_nY1 - m_nY0, 0)),
                      eType, m_pSubBand->CellAt(m_nX0, m_nY0), m_pSubBand->GetHeapId(), m_pSubBand->GetStride()))
        return false;
    SDK::CSpinRWLockImpl::CScopedLock lock(m_Lock.get());
    for (const CSegment& segment : m_Segments)
        QRX::detail::ChangeJP2Memory(-int64_t{segment.m_nLength});
    const CTilePartHeader* pTile = pComponent->GetTile();
    const CJPC* pCodeStream = pTile != nullptr ? pTile->GetCodeStream() : nullptr;
    const uint16_t nComponent = pComponent->GetComponentIndex();
    uint8_t nDepthByte = 0;
    if (pCodeStream != nullptr && nComponent < pCodeStream->m_SIZ.m_vComponents.size()) {
        const auto& info = pCodeStream->m_SIZ.m_vComponents[nComponent];
        // Depth byte: sign in bit 7, depth minus one below it; a signed 12-bit component gives
        // 0x80 | 11 = 0x8B, and ComputeEncodeFactor reads the low part back.
        nDepthByte = static_cast<uint8_t>((info.m_bSigned ? 0x80 : 0) | ((info.m_nDepth - 1) & 0x7F));
    }
    uint8_t nMb = 0;
    (void)GetNumBitPlanes(nMb);
    QRX::detail::STier1Call call;
    call.eKind = QRX::detail::STier1Call::EKind::Encode;
    call.pCoder = &CT1Coder::GetProcessCoder();
    call.nBand = static_cast<int>(m_pSubBand->m_nBand);
    call.nMagnitudeBitplanes = nMb;
    call.pZeroBitplanes = &m_nZeroBitPlanes;
    call.pSegments = &m_Segments;
    call.pBlock = &cells;
    call.nLayers = pComponent->m_CodingStyle.m_nLayers;
    call.nEncodeFactor = QRX::detail::ComputeEncodeFactor(pResolution->m_nQualityFactor, static_cast<int32_t>(eType),
                                                     nDepthByte, pResolution->m_nMinValue, pResolution->m_nMaxValue);
    const bool bResult = QRX::detail::RunTier1(call);
    for (const CSegment& segment : m_Segments)
        QRX::detail::ChangeJP2Memory(int64_t{segment.m_nLength});
    return bResult;
}

// Writes the queued records' data in order and returns the bytes written, or -1 at the first
// missing or failed write; the queue is cleared either way.
int64_t CCodeBlock::WriteSegments(CIOStream& stream)
{
    int64_t nTotal = 0;
    for (CNextSegment& next : m_NextSegments) {
        if (next.m_nLength > 0 && (next.m_pData == nullptr || !stream.Write(next.m_pData, next.m_nLength))) {
            nTotal = -1;
            break;
        }
        QRX::detail::ChangeJP2Memory(-int64_t{next.m_nLength});
        nTotal += next.m_nLength;
    }
    m_NextSegments.clear();
    return nTotal;
}

void CCodeBlock::FreeDecodedBuffers()
{
    // Drops every cached decode; the next Decode rebuilds on demand.
    CSharedHold hold(*m_Lock);
    m_DecodedBuffers.clear();
}

// Frees segment bytes and zeroes their lengths but keeps the records, their pass counts and
// m_nPasses.
void CCodeBlock::FreeSegmentData()
{
    SDK::CSpinRWLockImpl::CScopedLock lock(m_Lock.get());
    for (CSegment& segment : m_Segments) {
        QRX::detail::ChangeJP2Memory(-int64_t{segment.m_nLength});
        QRXMemFree(segment.m_pData);
        segment.m_pData = nullptr;
        segment.m_nLength = 0;
    }
}

// Clears segments, queue and cache, then Init restores header state and geometry. Init takes the
// lock itself, so it runs after this scope releases it.
void CCodeBlock::Reset()
{
    {
        SDK::CSpinRWLockImpl::CScopedLock lock(m_Lock.get());
        for (const CSegment& segment : m_Segments)
            QRX::detail::ChangeJP2Memory(-int64_t{segment.m_nLength});
        m_Segments.clear();
        m_NextSegments.clear();
        m_DecodedBuffers.clear();
    }
    Init(m_pSubBand, m_nBlockIndex);
}

}  // namespace QRX::JPC

namespace QRX::detail {

// An installed override takes every call; otherwise the call goes to its coder, failing if any
// needed pointer is null, and a decode also needs quantisation.
bool RunTier1(STier1Call& call)
{
    if (auto* pOverride = JPC::g_pTier1Override.load(std::memory_order_acquire))
        return (*pOverride)(call);
    if (call.pCoder == nullptr || call.pBlock == nullptr || call.pSegments == nullptr || call.pZeroBitplanes == nullptr)
        return false;
    if (call.eKind == STier1Call::EKind::Encode)
        return call.pCoder->Encode(call.nBand, call.nMagnitudeBitplanes, *call.pZeroBitplanes, *call.pSegments,
                                   *call.pBlock, call.nEncodeFactor, call.nLayers);
    if (call.pQuantisation == nullptr)
        return false;
    return call.pCoder->Decode(call.nBand, call.nRoiShift, call.nMagnitudeBitplanes, *call.pZeroBitplanes,
                               *call.pSegments, call.nLayers, *call.pBlock, call.nStyle, *call.pQuantisation,
                               call.nComponentDepth, call.nResolutionLevel, call.fReconstructionParameter);
}

CScopedTier1Override::CScopedTier1Override(std::function<bool(STier1Call&)> function) : m_Function(std::move(function))
{
    // Installs this object's function and keeps the one it replaced, which the destructor puts
    // back; nested overrides must therefore end in reverse order.
    m_pPrevious = JPC::g_pTier1Override.exchange(&m_Function, std::memory_order_acq_rel);
}

CScopedTier1Override::~CScopedTier1Override()
{
    JPC::g_pTier1Override.store(m_pPrevious, std::memory_order_release);
}

// Scales the quality factor by the value range for cell type 6 at depths 13 to 27; a factor of 1
// is left alone. Example: 16 bits over 0 to 65535 gives half 32768 and range min(65535, 32768) -
// max(0, -32768) = 32768. Shifted right by 8 that is 128, halved 64, so a factor of 2 becomes 128.
// The result is clamped to 1 to 65535.
uint16_t ComputeEncodeFactor(int32_t nResolutionFactor, int32_t nCellType, uint8_t nDepthByte, int32_t nMinimum,
                             int32_t nMaximum)
{
    int64_t nFactor = nResolutionFactor;
    const int32_t nDepth = (nDepthByte & 0x7F) + 1;
    if (nFactor != 1 && nCellType == 6 && nDepth >= 13 && nDepth <= 27 && nMaximum > nMinimum) {
        const int64_t nHalf = int64_t{1} << (nDepth - 1);
        const int64_t nRange = std::min<int64_t>(nMaximum, nHalf) - std::max<int64_t>(nMinimum, -nHalf);
        nFactor *= std::max<int64_t>(1, (nRange >> (nDepth - 8)) / 2);
    }
    return static_cast<uint16_t>(std::clamp<int64_t>(nFactor, 1, 65535));
}

}  // namespace QRX::detail
