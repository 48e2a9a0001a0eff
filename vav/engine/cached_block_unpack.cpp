// Unpacking one sub-band of a cached block into a precinct's sub-band buffer.

#include <algorithm>

#include "buffers/cell_kernels.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/coding/block_unpack.h"
#include "vav/coding/packed_sub_band.h"
#include "vav/engine/sub_band.h"

namespace QRX::VAV {

namespace {

// Log level of the two corruption messages in LocateStream.
constexpr uint32_t kLogError = 40000;
// The low band's edge lines of an edge-line file are stored unscaled by the multiplier.
constexpr int64_t kEdgeLineMultiplier = 8;

// The offset table entries are big-endian, unlike the little-endian two-byte encoding field.
uint32_t ReadBE32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Position of sub-band i within a band's streams: 0, 2, 1, 3.
constexpr uint32_t kStreamPosition[4] = {0, 2, 1, 3};

}  // namespace

// Fills a sub-band only once. Only sub-bands 0 to 3 have streams, and sub-band 0 only on level
// zero or in edge mode. Every failure marks the sub-band incomplete and attaches zeros, so the
// caller always gets cells.
void CFile::CCachedBlock::UnPack(CSubBand& subBand, const SUnpackTarget& target) const
{
    if (!subBand.IsUnset())
        return;  // filled earlier
    const uint32_t i = subBand.m_nBand;
    // In edge mode sub-band 0 above level zero carries only the lines beside the core.
    const bool bEdgeMode = m_pFile && m_pFile->HasEdgeLines() && target.bAboveLevelZero;
    const bool bPresent = i < 4 && (i != 0 || m_bLevelZero || bEdgeMode);
    bool bFilled = false;
    if (GetData() && m_pFile && !IsUnset() && bPresent) {
        uint64_t nStart = 0;
        uint64_t nEnd = 0;
        const QmfLevel* pRoot = m_pFile->GetLevelTreeRoot();
        // With no root or no bands, nPerBand is 0 rather than a division by zero.
        const uint32_t nPerBand = pRoot && pRoot->nBands ? m_nStreams / pRoot->nBands : 0;
        // Without the low band a band's streams start one position earlier. Corrupt sub-band counts
        // may put the index outside the block: such a stream is not there.
        const int64_t nStream = int64_t{nPerBand} * target.nBand + kStreamPosition[i] - (nPerBand != 4 ? 1 : 0);
        EStream eStream = EStream::Failed;
        if (nStream >= 0 && nStream < int64_t{m_nStreams})
            eStream = LocateStream(static_cast<uint32_t>(nStream), nStart, nEnd);
        // A zero stream in edge mode still needs edge lines built from the shared zero line.
        if (eStream == EStream::Zero && i == 0 && bEdgeMode) {
            bFilled = MakeZeroEdgeLines(subBand, target);
        } else if (eStream == EStream::Zero) {
            AttachZero(subBand, target);
            bFilled = true;
        } else if (eStream == EStream::Decode) {
            bFilled = DecodeStream(subBand, target, bEdgeMode && i == 0, GetData() + nStart, nEnd - nStart);
        }
    }
    // Success also needs cells to be attached, not only a true result.
    if (bFilled && !subBand.IsUnset() && subBand.GetData()) {
        // Edge lines do not count as a present low band.
        if (i == 0 && !bEdgeMode && target.pLLPresent)
            *target.pLLPresent = 1;
        return;
    }
    subBand.m_bIncomplete = true;
    AttachZero(subBand, target);
    QRXLog(QRXLogCategoryCodec, QRXLogLevelStep, u"CCachedBlock::UnPack(%d) is empty", m_nBlock);
}

// A block starts with m_nStreams - 1 big-endian end offsets, counted from the end of the table,
// followed by the streams back to back. The first stream starts at 0 and the last runs to the
// block's end. Example: 3 streams with entries 20 and 50 give a table of 8 bytes, and stream 1
// spans bytes 28 to 58.
CFile::CCachedBlock::EStream CFile::CCachedBlock::LocateStream(uint32_t nStream, uint64_t& nStart,
                                                               uint64_t& nEnd) const
{
    const uint8_t* pData = GetData();
    const uint64_t nLength = GetLength();
    // An empty block stands for all streams being zero.
    if (nLength == 0)
        return EStream::Zero;
    const CWideText name = m_pFile->GetStream() ? m_pFile->GetStream()->GetName() : CWideText();
    // The whole offset table must lie in the block before any entry is read.
    const uint64_t nTable = 4 * (uint64_t{m_nStreams} - 1);
    const uint64_t d = nStream == 0 || nTable > nLength ? 0 : ReadBE32(pData + 4 * (nStream - 1));
    if (nTable > nLength || nTable + d > nLength) {
        QRXLog(QRXLogCategoryCodec, kLogError,
               u"VAV::CFile::CCachedBlock ERROR: packed subband offset > packed block length. File: %ls",
               name.c_str());
        return EStream::Failed;
    }
    const uint64_t nFieldBytes = m_bTwoByteFields ? 2 : 1;
    // The encoding field is checked before the end offset, so an all-zero stream is accepted
    // without reading its end. A field that does not fit falls through to the length checks.
    if (nTable + d + nFieldBytes <= nLength) {
        const uint8_t* pField = pData + nTable + d;
        const uint32_t nEncoding = m_bTwoByteFields ? (pField[0] | uint32_t{pField[1]} << 8) : pField[0];
        if (nEncoding == QRX::detail::kEncodingAllZero)
            return EStream::Zero;
    }
    const uint64_t e = nStream + 1 == m_nStreams ? nLength - nTable : ReadBE32(pData + 4 * nStream);
    // A stream that ends before it starts is as corrupt as one that runs past the block.
    if (nTable + e > nLength || e < d) {
        QRXLog(QRXLogCategoryCodec, kLogError,
               u"VAV::CFile::CCachedBlock ERROR: packed subband length > packed block length.  File: %ls",
               name.c_str());
        return EStream::Failed;
    }
    // Both bounds are relative to the block's data.
    nStart = nTable + d;
    nEnd = nTable + e;
    return EStream::Decode;
}

// Decodes a stream into cells and multiplies them into one of three layouts. Edge lines are w + h
// + 1 cells: a column of h, then a row of w + 1. The whole buffer, borders included, is used when
// the file has edge lines. Otherwise only the block's w x h core is filled.
bool CFile::CCachedBlock::DecodeStream(CSubBand& subBand, const SUnpackTarget& target, bool bEdgeLines,
                                       const uint8_t* pStream, uint64_t nStreamLength) const
{
    const SDK::CellType eType = target.eCellType;
    const SDK::CRect2D widened = subBand.WidenedRect(*this);
    if (!subBand.Alloc(widened, eType, 0))
        return false;
    const bool bWholeBuffer = m_pFile->HasEdgeLines() && !bEdgeLines;
    if (m_pFile->HasEdgeLines())
        subBand.m_bEdgesAssembled = true;
    const int64_t w = GetWidth();
    const int64_t h = GetHeight();
    const int64_t nCount = bEdgeLines ? w + h + 1 : (bWholeBuffer ? subBand.GetWidth() * subBand.GetHeight() : w * h);
    const int64_t nCellBytes = QRXCellSize(eType);
    // Edge lines need a right and a bottom border to land in.
    const bool bBordersFit = !bEdgeLines || (subBand.m_nBorderRight > 0 && subBand.m_nBorderBottom > 0);
    void* pValues = nullptr;
    // The sizes must fit the unpacker's 32-bit parameters. Its result 0 means decoded, and pValues
    // then points to cells released at the end.
    const bool bDecoded = bBordersFit && nCount > 0 && nCount * nCellBytes <= INT32_MAX &&
                          nStreamLength <= UINT32_MAX &&
                          (eType == SDK::CELL_INT16 ? unpack_data16 : unpack_data32)(
                              &pValues, pStream, static_cast<uint32_t>(nCount * nCellBytes),
                              static_cast<uint32_t>(nStreamLength), m_bTwoByteFields ? 2 : 1) == 0;
    if (!bDecoded) {
        subBand.Free();
        return false;
    }
    const int32_t nStride = subBand.GetStride();
    const auto wi = static_cast<int32_t>(w);
    const auto hi = static_cast<int32_t>(h);
    // The column of h cells goes at x1 from y0, and the row follows it in the decoded values, h
    // cells in.
    if (bEdgeLines) {
        // The core waits for the synthesis from the coarser level; only the lines beside it are here.
        subBand.Clear();
        (void)QRXMultiplyCellRect(1, hi, subBand.CellAt(m_nX1, m_nY0), nStride, pValues, 1, eType,
                                  kEdgeLineMultiplier);
        // w + 1 takes in the corner cell, clamped to the buffer's width.
        const auto nRow = static_cast<int32_t>(std::min<int64_t>(w + 1, subBand.GetWidth()));
        (void)QRXMultiplyCellRect(nRow, 1, subBand.CellAt(subBand.m_nX0, m_nY1), nStride,
                                  static_cast<uint8_t*>(pValues) + h * nCellBytes, nRow, eType, kEdgeLineMultiplier);
    } else if (bWholeBuffer) {
        // The source rows are the buffer's full width.
        const auto nWidth = static_cast<int32_t>(subBand.GetWidth());
        (void)QRXMultiplyCellRect(nWidth, static_cast<int32_t>(subBand.GetHeight()), subBand.GetData(), nStride,
                                  pValues, nWidth, eType, target.nMultiplier);
    } else {
        (void)QRXMultiplyCellRect(wi, hi, subBand.CellAt(m_nX0, m_nY0), nStride, pValues, wi, eType,
                                  target.nMultiplier);
    }
    QRXMemFree(pValues);
    return true;
}

void CFile::CCachedBlock::AttachZero(CSubBand& subBand, const SUnpackTarget& target) const
{
    // The zero flag is set even when the block is unset and no cells are attached.
    subBand.m_bZero = true;
    if (IsUnset())
        return;
    const SDK::CRect2D widened = subBand.WidenedRect(*this);
    const SDK::CBuffer2D* pZero = m_pFile ? m_pFile->GetZeroCells(target.nBand, subBand.m_nBand) : nullptr;
    // The shared line must match the cell type and be at least as wide as the widened rectangle.
    if (pZero && pZero->GetData() && pZero->GetCellType() == target.eCellType &&
        pZero->GetWidth() >= widened.GetWidth()) {
        // Stride 0: every row reads the one shared line.
        (void)subBand.Attach(widened, pZero->GetCellType(), pZero->GetData(), pZero->GetHeapId(), 0);
        return;
    }
    // No shared line of the right cells (a deeper band of an older file): zeros of our own.
    if (subBand.Alloc(widened, target.eCellType, 0))
        subBand.Clear();
}

// Builds edge lines for a zero stream: a cleared buffer with the right column and bottom row
// copied from the shared zero line when one fits. Without borders or an allocation it fails.
bool CFile::CCachedBlock::MakeZeroEdgeLines(CSubBand& subBand, const SUnpackTarget& target) const
{
    const SDK::CRect2D widened = subBand.WidenedRect(*this);
    if (subBand.m_nBorderRight == 0 || subBand.m_nBorderBottom == 0 || !subBand.Alloc(widened, target.eCellType, 0))
        return false;
    subBand.Clear();
    subBand.m_bEdgesAssembled = true;
    const SDK::CBuffer2D* pZero = m_pFile->GetZeroCells(target.nBand, 0);
    if (!pZero || !pZero->GetData() || pZero->GetCellType() != target.eCellType ||
        pZero->GetWidth() < subBand.GetWidth())
        return true;  // the cleared cells stand for them
    // QRXCopyCellRect takes the destination stride in bytes; a source stride of 0 repeats the zero
    // line for every row.
    const int32_t nStrideBytes = subBand.GetStride() * QRXCellSize(target.eCellType);
    (void)QRXCopyCellRect(1, static_cast<int32_t>(GetHeight()), subBand.CellAt(m_nX1, m_nY0), nStrideBytes,
                          pZero->GetData(), 0, target.eCellType);
    (void)QRXCopyCellRect(static_cast<int32_t>(subBand.GetWidth()), 1, subBand.CellAt(subBand.m_nX0, m_nY1),
                          nStrideBytes, pZero->GetData(), 0, target.eCellType);
    return true;
}

}  // namespace QRX::VAV
