/*
 * Reads and writes the box form of VAV files (format version 3). An outer container holds the
 * signature, file-type, header, GeoTIFF, QMF and property boxes plus several metadata boxes, and
 * reads and writes them through the SDK box base in a fixed order. It also holds the level tree
 * made for the file, which is either owned or borrowed, and it can write the header boxes and the
 * QMF header image into memory to give that tree its header copy. Parsing the image header stores
 * the edge value, the per-band fill values and the fill-line geometry in the container.
 * GetFillLine later builds constant lines from these under a lock, on first use. The
 * bits-per-component box takes its count from the image header, so the image header has to be
 * parsed before it.
 */
#include "vav/boxes/metadata_boxes.h"
#include "vav/boxes/version3_boxes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "buffers/component_depth.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "runtime/x86_convert.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/vav_header.h"
#include "view/file_base.h"
#include "view/file_info.h"

namespace QRX::VAV {

namespace {

// Value GetFileKind must return for the image-header box to read or write its fields; for any
// other kind that box does nothing, and the bits-per-component box's Parse fails with an
// unsupported-type error.
constexpr int32_t kFileKindVav = 1;
// Bytes of image-header data ahead of the fill values. With n components the data must hold at
// least 27 + 4·n bytes, for example 39 for 3 components.
constexpr uint32_t kImageHeaderFixedBytes = 27;

CError Invalid()
{
    return CError(QRX_ERROR_FILE_INVALID);
}

// The stream's own error for a failed read or write.
CError StreamError(CIOStream& stream)
{
    // Prefers the stream's own error so the caller sees why the operation failed; only when the
    // stream reports none does the generic read/write error stand in.
    CError error = stream.GetError();
    return error.Failed() ? error : CError(QRX_ERROR_FILE_READ_WRITE);
}

// The 11-tap filter's coefficients, by their single-precision bits.
const float kC0 = std::bit_cast<float>(0x3C02DF1Au);
const float kC1 = std::bit_cast<float>(0x3CA4CB5Bu);
const float kC2 = std::bit_cast<float>(0x3D4D720Au);
const float kC3 = std::bit_cast<float>(0x3DFE68CAu);
const float kC4 = std::bit_cast<float>(0x3E959748u);
const float kC5 = std::bit_cast<float>(0x3F354D7Du);

// Low and high pass of a constant line, summed left to right in single precision.
float LowPass(float x)
{
    // On a constant line each outer tap meets the same value on both sides of the centre, so each
    // paired coefficient is applied to 2x and the centre one to x alone. The additions keep this
    // order because single-precision sums rounded in another order can differ in the last bit.
    const float d = x + x;
    float s = d * kC0;
    s = s + d * kC1;
    s = s - d * kC2;
    s = s - d * kC3;
    s = s + d * kC4;
    return s + x * kC5;
}

float HighPass(float x)
{
    // Same pairing as LowPass, with the coefficients in another order and with other signs. A fill
    // of 0 gives 0 from both filters, so all four fill values of a zero fill are 0.
    const float d = x + x;
    float s = d * kC1;
    s = s - d * kC0;
    s = s + d * kC2;
    s = s - d * kC3;
    s = s - d * kC4;
    return s + x * kC5;
}

// Four lines of nWidth cells, each holding one of the values.
std::vector<uint8_t> MakeFillCells(const std::array<int32_t, 4>& values, uint32_t nWidth, SDK::CellType eCellType)
{
    // Line n holds values[n] in every one of its nWidth cells. For 16-bit cells the value is
    // narrowed to 16 bits before its bytes are copied; otherwise the 32-bit value's bytes are
    // copied. With a cell size of 2 and a width of 66, the vector holds 4 × 66 × 2 = 528 bytes.
    const size_t nCellSize = size_t(QRXCellSize(eCellType));
    std::vector<uint8_t> cells(4 * nWidth * nCellSize);
    for (size_t nLine = 0; nLine < 4; ++nLine) {
        uint8_t* pLine = cells.data() + nLine * nWidth * nCellSize;
        const int16_t nShort = static_cast<int16_t>(values[nLine]);
        for (uint32_t x = 0; x < nWidth; ++x) {
            std::memcpy(pLine + x * nCellSize, eCellType == SDK::CELL_INT16 ? static_cast<const void*>(&nShort)
                                                                           : static_cast<const void*>(&values[nLine]),
                        nCellSize);
        }
    }
    return cells;
}

}  // namespace

// ---- Component depth ---------------------------------------------------------------------------

CError CComponentDepthType::Parse(CIOStream& stream)
{
    // Fills m_nDepth and m_bSigned from the stream through the shared helper; UnParse writes the
    // same pair back.
    return detail::ReadComponentDepthByte(stream, m_nDepth, m_bSigned);
}

CError CComponentDepthType::UnParse(CIOStream& stream)
{
    return detail::WriteComponentDepthByte(stream, m_nDepth, m_bSigned);
}

// ---- The outermost box -----------------------------------------------------------------------

CVersion3Boxes::CVersion3Boxes()
    : m_pSignatureBox(new CSignatureBox()),
      m_pFileTypeBox(new CFileTypeBox()),
      m_pHeaderBox(new CHeaderBox(*this)),
      m_pQMFBox(new CQMFBox(*this)),
      m_pIntellectualPropertyBox(new CIntellectualPropertyBox()),
      m_pGeotiffBox(new GeotiffTagBox()),
      m_pAutoFilledBox(new CAutoFilledBox(*this)),
      m_pFileMetaDataBox(new CFileMetaDataBox()),
      m_pStatisticsBox(new CClientStatisticsVAVBox()),
      m_pStatisticsV2Box(new CClientStatisticsV2VAVBox()),
      m_pRPCDataBox(new CRPCDataBox())
{
    SetWriteOwnHeader(false);
    // The statistics v2 box is handed the v1 box, which also stays a member box in its own right.
    m_pStatisticsV2Box->SetVersion1Box(m_pStatisticsBox);
    // Every member box, in this order, is what the container reads and writes. The GeoTIFF box
    // stands between the header and the QMF box, as it does in the order chain below.
    SetBoxes({m_pSignatureBox, m_pFileTypeBox, m_pHeaderBox, m_pGeotiffBox, m_pQMFBox, m_pIntellectualPropertyBox,
              m_pAutoFilledBox, m_pFileMetaDataBox, m_pStatisticsBox, m_pStatisticsV2Box, m_pRPCDataBox});
    // The order in which the boxes must stand; a header read into a member box checks it.
    const std::vector<SDK::CBox*> chain = {m_pSignatureBox, m_pFileTypeBox, m_pHeaderBox, m_pGeotiffBox, m_pQMFBox,
                                           m_pIntellectualPropertyBox};
    // Links neighbours both ways: for the QMF box the preceding box is the GeoTIFF box and the
    // following one is the intellectual-property box. The auto-filled, metadata, statistics and
    // RPC boxes get no order rule.
    for (size_t i = 1; i < chain.size(); ++i) {
        chain[i]->AddPrecedingBoxes({chain[i - 1]});
        chain[i - 1]->AddFollowingBoxes({chain[i]});
    }
}

CVersion3Boxes::~CVersion3Boxes()
{
    // The tree is released first, and then each box is deleted in the reverse order of its
    // creation.
    FreeLevelTree();
    delete m_pRPCDataBox;
    delete m_pStatisticsV2Box;
    delete m_pStatisticsBox;
    delete m_pFileMetaDataBox;
    delete m_pAutoFilledBox;
    delete m_pIntellectualPropertyBox;
    delete m_pGeotiffBox;
    delete m_pQMFBox;
    delete m_pHeaderBox;
    delete m_pFileTypeBox;
    delete m_pSignatureBox;
}

void CVersion3Boxes::FreeLevelTree()
{
    // A file-information record handed over by ShareFileInfo belongs to the caller, so it is
    // unhooked here and the tree cannot free it as its own.
    if (m_pLevelTree && m_pSharedFileInfo && m_pLevelTree->pFileInfo == m_pSharedFileInfo)
        m_pLevelTree->pFileInfo = nullptr;
    m_pSharedFileInfo = nullptr;
    // An attached tree belongs to whoever attached it and is only forgotten; an owned tree is
    // freed. delete_qmf_levels ignores a null root.
    if (!m_bLevelTreeAttached)
        delete_qmf_levels(m_pLevelTree);
    m_pLevelTree = nullptr;
    m_bLevelTreeAttached = false;
}

void CVersion3Boxes::AttachLevelTree(QmfLevel* pRoot)
{
    // Releases the current tree first, freeing it if it is owned, and then borrows pRoot. A null
    // pRoot leaves the container with no tree and nothing borrowed.
    FreeLevelTree();
    m_pLevelTree = pRoot;
    m_bLevelTreeAttached = pRoot != nullptr;
}

void CVersion3Boxes::DetachLevelTree()
{
    // Only a borrowed tree is dropped; an owned tree stays in place and only the flag is cleared.
    if (m_bLevelTreeAttached)
        m_pLevelTree = nullptr;
    m_bLevelTreeAttached = false;
}

CError CVersion3Boxes::WriteHeaderCopy(SDK::CFileBase* pFile, CMemoryIOStream& stream)
{
    // The QMF header image and the root's header fields need a tree, so without one nothing is
    // written.
    if (m_pLevelTree == nullptr) {
        return CError(QRX_ERROR_INVALID_PARAMETER);
    }
    SDK::CBox* const boxes[] = {m_pSignatureBox, m_pFileTypeBox, m_pHeaderBox, m_pGeotiffBox};
    // Sized from the boxes as read, so that the header of a file claiming many bands is not grown
    // into step by step; the stream still grows when the boxes come out longer.
    uint64_t nExpected = 16 + m_pQMFBox->GetHeaderImageLength();
    // Adds each present box's length as last known. For example, boxes of 16, 20 and 47 bytes with
    // a 200-byte image give 16 + 200 + 83 = 299 bytes.
    for (SDK::CBox* pBox : boxes) {
        if (pBox->m_bPresent) {
            nExpected += pBox->m_nBoxLength;
        }
    }
    // Clamped because the allocation takes a 32-bit size.
    const auto nStart = uint32_t(std::min<uint64_t>(nExpected, UINT32_MAX));
    auto* pStart = static_cast<uint8_t*>(QRXMemAlloc(nStart, true));
    if (pStart == nullptr) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    if (stream.OpenBuffer(pStart, nStart, true, true, CWideText(u"MEMORY")).Failed()) {
        QRXMemFree(pStart);
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    // Each present box recomputes its length before writing, so its length field matches its
    // contents, and absent boxes are left out. The write results are not examined; the position
    // check below decides whether the copy is accepted.
    for (SDK::CBox* pBox : boxes) {
        if (pBox->m_bPresent) {
            pBox->UpdateLength();
            (void)pBox->UnParse(pFile, stream).Failed();
        }
    }
    (void)m_pQMFBox->WriteHeaderImage(pFile, stream).Failed();
    // A copy is accepted only when something was written and the position lies within the stream's
    // data. A Tell of 0, or one beyond GetLength, gives a read/write error.
    const int64_t nLength = stream.Tell();
    if (nLength <= 0 || nLength > int64_t(stream.GetLength())) {
        return CError(QRX_ERROR_FILE_READ_WRITE);
    }
    return CError();
}

CError CVersion3Boxes::BuildHeaderCopy(SDK::CFileBase* pFile)
{
    // Copies the written bytes into a QRXMemAlloc block and swaps it in as the root's header copy,
    // freeing the old copy. On any failure the root keeps its old copy.
    CMemoryIOStream stream;
    CError error = WriteHeaderCopy(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    // WriteHeaderCopy has checked that nLength is positive and within the stream, so the copy
    // reads only bytes that were written.
    const int64_t nLength = stream.Tell();
    auto* pCopy = static_cast<uint8_t*>(QRXMemAlloc(uint32_t(nLength), false));
    if (pCopy == nullptr) {
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    std::memcpy(pCopy, stream.GetData(), size_t(nLength));
    QRXMemFree(m_pLevelTree->pHeaderCopy);
    m_pLevelTree->pHeaderCopy = pCopy;
    m_pLevelTree->nHeaderLength = uint32_t(nLength);
    return CError();
}

CError CVersion3Boxes::BuildHeaderImage(SDK::CFileBase* pFile, std::vector<uint8_t>& image)
{
    CMemoryIOStream stream;
    CError error = WriteHeaderCopy(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    // Works like BuildHeaderCopy but writes into the caller's vector. Only the root's header
    // length is updated, and its header copy is left as it was. Running out of memory leaves the
    // vector empty.
    const int64_t nLength = stream.Tell();
    try {
        image.assign(stream.GetData(), stream.GetData() + nLength);
    } catch (const std::bad_alloc&) {
        image.clear();
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    m_pLevelTree->nHeaderLength = uint32_t(nLength);
    return CError();
}

void CVersion3Boxes::ShareFileInfo(QRXFileInfo& fileInfo)
{
    QmfLevel* pRoot = m_pLevelTree;
    // Nothing happens without a tree or file information, or when the root already uses the
    // caller's record, so a second call changes nothing.
    if (!pRoot || !pRoot->pFileInfo || pRoot->pFileInfo == &fileInfo)
        return;
    // The caller's record is emptied before the fields are copied over it, so what it held before
    // is freed rather than overwritten.
    QRXFileInfoFree(&fileInfo);
    // A plain copy of the fields takes over the texts, the band array and the metadata.
    fileInfo = *pRoot->pFileInfo;
    // Frees only the root's record itself, because its texts, band array and metadata now belong
    // to fileInfo. From here the root points at the caller's record, and m_pSharedFileInfo marks
    // it as not the tree's to free.
    QRXMemFree(pRoot->pFileInfo);
    pRoot->pFileInfo = &fileInfo;
    m_pSharedFileInfo = &fileInfo;
}

QmfLevel* CVersion3Boxes::TakeLevelTree()
{
    // A taken tree may outlive the file object, so it gets a record of its own again.
    if (m_pLevelTree && m_pSharedFileInfo && m_pLevelTree->pFileInfo == m_pSharedFileInfo) {
        // A deep copy into a fresh record. If the allocation fails, the taken tree is left with no
        // file information at all.
        auto* pOwn = static_cast<QRXFileInfo*>(QRXMemAlloc(sizeof(QRXFileInfo), true));
        if (pOwn) {
            QRXFileInfoInit(pOwn);
            QRXFileInfoCopy(pOwn, m_pSharedFileInfo);
        }
        m_pLevelTree->pFileInfo = pOwn;
    }
    // The caller now owns the tree; the container forgets it without freeing it.
    m_pSharedFileInfo = nullptr;
    QmfLevel* pTree = m_pLevelTree;
    m_pLevelTree = nullptr;
    return pTree;
}

SDK::CBuffer2D* CVersion3Boxes::GetFillLine(uint32_t nBand, uint32_t nSubBand)
{
    // Returns null for a band past the parsed component count or a sub-band past 3, before
    // anything is built.
    if (nBand >= m_FillLinesOfBand.size() || nSubBand >= 4) {
        return nullptr;
    }
    // Double-checked creation: the acquire load pairs with the release store below, so a thread
    // that sees the pointer also sees the finished lines. The reload under the lock stops two
    // threads from both building lines for one band.
    SFillLines* pLines = m_FillLinesOfBand[nBand].load(std::memory_order_acquire);
    if (pLines == nullptr) {
        CMutexLock hold(m_FillLinesLock);
        pLines = m_FillLinesOfBand[nBand].load(std::memory_order_relaxed);
        if (pLines == nullptr) {
            pLines = MakeFillLines(m_FillValues[nBand]);
            m_FillLinesOfBand[nBand].store(pLines, std::memory_order_release);
        }
    }
    // When MakeFillLines failed, null was stored, so a later call tries again.
    return pLines != nullptr ? &pLines->lines[nSubBand] : nullptr;
}

CVersion3Boxes::SFillLines* CVersion3Boxes::MakeFillLines(float fFillValue)
{
    // Bands with the same fill value share their lines.
    const std::array<int32_t, 4> values = CHeaderBox::CImageHeaderBox::FillLineValues(fFillValue);
    // The map is keyed by the four rounded values, so bands whose four values match share one
    // SFillLines. GetFillLine calls this while holding m_FillLinesLock, which also guards the map.
    std::unique_ptr<SFillLines>& pShared = m_FillLines[values];
    if (pShared != nullptr) {
        return pShared.get();
    }
    try {
        // Built whole before it is published into the map, so a throw leaves no half-made entry
        // reachable.
        auto pLines = std::make_unique<SFillLines>();
        pLines->cells = MakeFillCells(values, m_nFillLineWidth, m_eFillCellType);
        const size_t nLineBytes = size_t(m_nFillLineWidth) * size_t(QRXCellSize(m_eFillCellType));
        for (size_t nLine = 0; nLine < 4; ++nLine) {
            // Stride 0: every row of the line reads the same cells.
            (void)pLines->lines[nLine].Attach(m_nFillLineWidth, 1u, m_eFillCellType,
                                              pLines->cells.data() + nLine * nLineBytes, 0, 0);
        }
        pShared = std::move(pLines);
    } catch (const std::bad_alloc&) {
        // Removes the empty entry that operator[] inserted, so the map holds only finished line
        // sets.
        m_FillLines.erase(values);
        return nullptr;
    }
    return pShared.get();
}

// ---- Signature -------------------------------------------------------------------------------

CVersion3Boxes::CSignatureBox::CSignatureBox()
{
    m_nType = kBoxTypeSignature;
}

CError CVersion3Boxes::CSignatureBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    uint32_t nSignature = 0;
    // Only the signature word is checked. A mismatch makes the file invalid and leaves the box
    // absent.
    if (!stream.ReadMSB(nSignature) || nSignature != kVavSignatureWord) {
        return Invalid();
    }
    m_nSignature = nSignature;
    // The version is not compared: the file version test has told the format already.
    (void)stream.ReadMSB(m_nVersion);
    m_bPresent = true;
    return CError();
}

CError CVersion3Boxes::CSignatureBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // A fixed length of 16 bytes is set before the base class writes the box header.
    m_nBoxLength = 16;
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    if (!stream.WriteMSB(m_nSignature) || !stream.WriteMSB(m_nVersion)) {
        return StreamError(stream);
    }
    return CError();
}

// ---- File type -------------------------------------------------------------------------------

CVersion3Boxes::CFileTypeBox::CFileTypeBox() : m_Compatibility{kBoxTypeSignature, kBrandVav3}
{
    m_nType = kBoxTypeFileType;
}

CError CVersion3Boxes::CFileTypeBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // The box counts as present when the brand or any compatibility entry is the signature type.
    // Other brands are read but leave the box absent.
    m_Compatibility.clear();
    if (!stream.ReadMSB(m_nBrand)) {
        return StreamError(stream);
    }
    if (m_nBrand == kBoxTypeSignature) {
        m_bPresent = true;
    }
    if (!stream.ReadMSB(m_nMinorVersion)) {
        return StreamError(stream);
    }
    // The entries fill the data after the 8 bytes of brand and minor version, so 16 data bytes
    // give 2 entries. No entries at all is invalid, even when the brand has already marked the box
    // present.
    const int64_t nEntries = m_nDataLength >= 8 ? (m_nDataLength - 8) / 4 : 0;
    if (nEntries == 0) {
        return Invalid();
    }
    for (int64_t i = 0; i < nEntries; ++i) {
        uint32_t nEntry = 0;
        if (!stream.ReadMSB(nEntry)) {
            return StreamError(stream);
        }
        m_Compatibility.push_back(nEntry);
        if (nEntry == kBoxTypeSignature) {
            m_bPresent = true;
        }
    }
    return CError();
}

CError CVersion3Boxes::CFileTypeBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // The length is recomputed from the current compatibility list. That list starts as the
    // signature type and the version-3 brand, and Parse replaces it with what the file lists.
    UpdateLength();
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    bool bOk = stream.WriteMSB(m_nBrand) && stream.WriteMSB(m_nMinorVersion);
    for (size_t i = 0; bOk && i < m_Compatibility.size(); ++i) {
        bOk = stream.WriteMSB(m_Compatibility[i]);
    }
    return bOk ? CError() : StreamError(stream);
}

// ---- 'vavh' and its children -----------------------------------------------------------------

CVersion3Boxes::CHeaderBox::CHeaderBox(CVersion3Boxes& owner)
    : m_pImageHeader(new CImageHeaderBox(owner)),
      m_pBitsPerComponent(new CBitsPerComponentBox(owner)),
      m_pChannelDefinition(new CChannelDefinitionBox())
{
    m_nType = kBoxTypeHeader;
    SetBoxes({m_pImageHeader, m_pBitsPerComponent, m_pChannelDefinition});
    // Both children depend on the image header: the bits-per-component box reads its count from
    // it.
    m_pBitsPerComponent->AddPrecedingBoxes({m_pImageHeader});
    m_pChannelDefinition->AddPrecedingBoxes({m_pImageHeader});
}

CVersion3Boxes::CHeaderBox::~CHeaderBox()
{
    delete m_pChannelDefinition;
    delete m_pBitsPerComponent;
    delete m_pImageHeader;
}

CVersion3Boxes::CHeaderBox::CImageHeaderBox::CImageHeaderBox(CVersion3Boxes& owner) : m_Owner(owner)
{
    m_nType = kBoxTypeImageHeader;
}

std::array<int32_t, 4> CVersion3Boxes::CHeaderBox::CImageHeaderBox::FillLineValues(float fFillValue)
{
    // One value per sub-band line. Index 0 is the fill itself, rounded, and indices 1 to 3 are the
    // fill passed through the two filters in the orders shown. GetFillLine hands out line nSubBand
    // built from these.
    return {detail::RoundToInt32(fFillValue), detail::RoundToInt32(LowPass(HighPass(fFillValue))),
            detail::RoundToInt32(HighPass(LowPass(fFillValue))), detail::RoundToInt32(HighPass(HighPass(fFillValue)))};
}

CError CVersion3Boxes::CHeaderBox::CImageHeaderBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    // For other file kinds, or with no file, parsing succeeds without reading anything.
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindVav) {
        return CError();
    }
    if (!stream.ReadMSB(m_nVersion)) {
        return StreamError(stream);
    }
    // Version 0 has no fields after the version byte; the box is left as it was and not marked
    // present.
    if (m_nVersion == 0) {
        return CError();
    }
    // Every field below must lie inside the box: the fill values are counted by a field of the box.
    if (m_nDataLength < int64_t(kImageHeaderFixedBytes)) {
        return Invalid();
    }
    uint8_t nReserved22 = 0;
    uint16_t nEdgeValue = 0;
    bool bOk = stream.ReadMSB(m_nFlagByte) && stream.ReadMSB(m_nColourSpace) && stream.ReadMSB(m_nHeight) &&
               stream.ReadMSB(m_nWidth) && stream.ReadMSB(m_nComponents) && stream.ReadMSB(m_nLevels) &&
               stream.ReadMSB(m_nFormatByte) && stream.ReadMSB(m_nBlockWidth) && stream.ReadMSB(m_nBlockHeight);
    if (!bOk) {
        return StreamError(stream);
    }
    // Checked only once the component count is known: 3 components need at least 27 + 12 = 39 data
    // bytes.
    if (m_nDataLength < int64_t(kImageHeaderFixedBytes) + 4 * int64_t(m_nComponents)) {
        return Invalid();
    }
    // The outcome of the depth byte's read is not examined.
    (void)CComponentDepthType::Parse(stream).Failed();
    bOk = stream.ReadMSB(m_nCompressionRate) && stream.ReadMSB(nReserved22) && stream.ReadMSB(m_nReserved23) &&
          stream.ReadMSB(m_nSampleDepth) && stream.ReadMSB(nEdgeValue);
    if (!bOk) {
        return StreamError(stream);
    }
    // The edge value and the fill geometry are stored in the container so that GetFillLine and the
    // header writer can reach them.
    m_Owner.m_nEdgeValue = nEdgeValue;

    // A fill line is two cells wider than a block, so a 64-wide block gives 66 cells. Sample depth
    // 8 selects 16-bit cells, and any other depth selects 32-bit cells.
    m_Owner.m_nFillLineWidth = uint32_t(m_nBlockWidth) + 2;
    m_Owner.m_eFillCellType = m_nSampleDepth == 8 ? SDK::CELL_INT16 : SDK::CELL_INT32;
    // Reparsing discards every cached line set, so lines are rebuilt from the new width, cell type
    // and fill values.
    m_Owner.m_FillLines.clear();
    try {
        m_Owner.m_FillValues.assign(m_nComponents, 0.0f);
        // Built as a new vector because atomics can be neither copied nor moved, so the existing
        // vector cannot be resized in place.
        m_Owner.m_FillLinesOfBand = std::vector<std::atomic<SFillLines*>>(m_nComponents);
        for (uint16_t nBand = 0; nBand < m_nComponents; ++nBand) {
            float fValue = 0.0f;
            if (!stream.ReadMSB(fValue)) {
                m_bPresent = true;
                return StreamError(stream);
            }
            m_Owner.m_FillValues[nBand] = fValue;
        }
    } catch (const std::bad_alloc&) {
        m_Owner.m_FillLinesOfBand.clear();
        return CError(QRX_ERROR_OUT_OF_MEMORY);
    }
    m_bPresent = true;
    return CError();
}

CError CVersion3Boxes::CHeaderBox::CImageHeaderBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindVav) {
        return CError();
    }
    const QRXFileInfo* pInfo = pFile->GetFileInfo();
    const QmfLevel* pRoot = m_Owner.m_pLevelTree;
    if (pInfo == nullptr) {
        return CError(QRX_ERROR_INVALID_PARAMETER);
    }
    // The component count, image size and depths come from the file information. The layout fields
    // come from the root when there is one, and otherwise keep their parsed values.
    const uint16_t nComponents = pInfo->nBands;
    m_bSigned = false;
    m_nDepth = 8;
    // The shared depth is the first band's bits and sign when every band agrees, and 255
    // otherwise; bands of 8, 8 and 16 bits give 255. Without band information the depth stays 8,
    // unsigned.
    if (pInfo->pBandInfo != nullptr && nComponents > 0) {
        m_nDepth = pInfo->pBandInfo[0].nBits;
        m_bSigned = pInfo->pBandInfo[0].bSigned != 0;
        for (uint16_t i = 1; i < nComponents; ++i) {
            if (pInfo->pBandInfo[i].nBits != m_nDepth || (pInfo->pBandInfo[i].bSigned != 0) != m_bSigned) {
                m_nDepth = 255;
                break;
            }
        }
    }
    // 0 when there is no band information.
    const uint8_t nSampleDepth = pInfo->pBandInfo != nullptr ? pInfo->nBitDepth : 0;
    if (pRoot != nullptr) {
        m_nFlagByte = uint8_t(pRoot->nHeaderByte2);
        m_nColourSpace = uint8_t(pRoot->nColourSpace);
        m_nLevels = pRoot->nLevels;
        m_nFormatByte = pRoot->nSubBands;
        m_nBlockWidth = pRoot->nBlockWidth;
        m_nBlockHeight = pRoot->nBlockHeight;
    }
    // 8 bytes ahead of the data, the 27 fixed bytes and one 4-byte fill value per component, so 3
    // components give 47.
    m_nBoxLength = 8 + kImageHeaderFixedBytes + 4 * uint64_t(nComponents);
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    // Always written as version 1, with the byte after the compression ratio written as 0; the
    // field order follows Parse.
    bool bOk = stream.WriteMSB(uint8_t(1)) && stream.WriteMSB(m_nFlagByte) && stream.WriteMSB(m_nColourSpace) &&
               stream.WriteMSB(pInfo->nHeight) && stream.WriteMSB(pInfo->nWidth) && stream.WriteMSB(nComponents) &&
               stream.WriteMSB(m_nLevels) && stream.WriteMSB(m_nFormatByte) && stream.WriteMSB(m_nBlockWidth) &&
               stream.WriteMSB(m_nBlockHeight) && !CComponentDepthType::UnParse(stream).Failed() &&
               stream.WriteMSB(pInfo->nCompressionRatio) && stream.WriteMSB(uint8_t(0)) &&
               stream.WriteMSB(m_nReserved23) && stream.WriteMSB(nSampleDepth) && stream.WriteMSB(m_Owner.m_nEdgeValue);
    for (uint16_t i = 0; bOk && i < nComponents; ++i) {
        // Components without a parsed fill value are written as 0.0.
        bOk = stream.WriteMSB(i < m_Owner.m_FillValues.size() ? m_Owner.m_FillValues[i] : 0.0f);
    }
    return bOk ? CError() : StreamError(stream);
}

CVersion3Boxes::CHeaderBox::CBitsPerComponentBox::CBitsPerComponentBox(CVersion3Boxes& owner) : m_Owner(owner)
{
    m_nType = kBoxTypeBitsPerComponent;
}

CError CVersion3Boxes::CHeaderBox::CBitsPerComponentBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindVav) {
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    }
    const uint16_t nComponents = m_Owner.GetHeaderBox().GetImageHeader().m_nComponents;
    CError result;
    // Stops at the first depth that fails. The depths read so far are kept, the box is still
    // marked present and the failure is returned.
    for (uint16_t i = 0; i < nComponents; ++i) {
        CComponentDepthType depth;
        result = depth.Parse(stream);
        if (result.Failed()) {
            break;
        }
        m_Depths.push_back(depth);
    }
    m_bPresent = true;
    return result;
}

CError CVersion3Boxes::CHeaderBox::CBitsPerComponentBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindVav) {
        return CError();
    }
    UpdateLength();
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    for (CComponentDepthType& depth : m_Depths) {
        CError written = depth.UnParse(stream);
        if (written.Failed()) {
            return written;
        }
    }
    return CError();
}

CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::CChannelDefinitionBox()
{
    m_nType = kBoxTypeChannelDefinition;
}

CError CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // Marked present before reading, so a box cut short still counts as present even though its
    // read fails.
    m_bPresent = true;
    if (!stream.ReadMSB(m_nCount)) {
        return StreamError(stream);
    }
    // Each entry is three 16-bit words, so a count of 3 takes 2 + 18 = 20 bytes.
    for (uint16_t i = 0; i < m_nCount; ++i) {
        uint16_t nChannel = 0, nType = 0, nAssociation = 0;
        if (!stream.ReadMSB(nChannel) || !stream.ReadMSB(nType) || !stream.ReadMSB(nAssociation)) {
            return StreamError(stream);
        }
        m_Entries.push_back({nChannel, nType, nAssociation});
    }
    return CError();
}

CError CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    UpdateLength();
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    // The count is written from the list's size, narrowed to 16 bits.
    bool bOk = stream.WriteMSB(uint16_t(m_Entries.size()));
    for (size_t i = 0; bOk && i < m_Entries.size(); ++i) {
        bOk = stream.WriteMSB(uint16_t(m_Entries[i].nChannel)) && stream.WriteMSB(uint16_t(m_Entries[i].nType)) &&
              stream.WriteMSB(uint16_t(m_Entries[i].nAssociation));
    }
    return bOk ? CError() : StreamError(stream);
}

const CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::SEntry*
CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::FindChannel(uint32_t nChannel) const
{
    // Compares only the low 16 bits of nChannel and returns the first matching entry, or null if
    // none matches.
    for (const SEntry& entry : m_Entries) {
        if (uint16_t(entry.nChannel) == uint16_t(nChannel)) {
            return &entry;
        }
    }
    return nullptr;
}

// ---- 'vavi', 'xml ', 'asoc', 'lbl ' ------------------------------------------------------------

CVersion3Boxes::CIntellectualPropertyBox::CIntellectualPropertyBox()
{
    m_nType = kBoxTypeIntellectualProperty;
}

CError CVersion3Boxes::CIntellectualPropertyBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    // The box's data is skipped and none of it is kept; the box is only marked present.
    if (!stream.Seek(m_nDataLength, 1)) {
        return StreamError(stream);
    }
    m_bPresent = true;
    return CError();
}

CVersion3Boxes::CXMLBox::CXMLBox()
{
    m_nType = kBoxTypeXml;
}

// Reads nothing from the stream and reports success.
CError CVersion3Boxes::CXMLBox::Parse(SDK::CFileBase*, CIOStream&)
{
    return CError();
}

CVersion3Boxes::CAssociationBox::CAssociationBox()
{
    m_nType = kBoxTypeAssociation;
}

CVersion3Boxes::CLabelBox::CLabelBox()
{
    m_nType = kBoxTypeLabel;
}

CVersion3Boxes::CLabelBox::CLabelBox(const std::string& text) : m_Text(text)
{
    m_nType = kBoxTypeLabel;
    // The length is recomputed from the text so the box is ready to write.
    UpdateLength();
}

void CVersion3Boxes::CLabelBox::SetLabel(const std::string& text)
{
    m_Text = text;
    UpdateLength();
}

CError CVersion3Boxes::CLabelBox::Parse(SDK::CFileBase*, CIOStream& stream)
{
    m_bPresent = false;
    const int64_t nPosition = stream.Tell();
    // A negative length, a length that runs past the stream's end, or one too long for a 32-bit
    // read leaves the box absent and its text unchanged, yet reports success. For example, 5 data
    // bytes at position 100 of a 103-byte stream fail this test.
    if (m_nDataLength < 0 || nPosition < 0 || m_nDataLength > stream.Size() - nPosition || m_nDataLength > 0xFFFFFFFFll) {
        return CError();
    }
    // An empty data part gives an empty label and still marks the box present.
    std::string text(size_t(m_nDataLength), '\0');
    if (!text.empty() && !stream.Read(text.data(), uint32_t(text.size()))) {
        m_bPresent = true;
        return StreamError(stream);
    }
    m_Text = std::move(text);
    m_bPresent = true;
    return CError();
}

CError CVersion3Boxes::CLabelBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    UpdateLength();
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    // The text is written raw, with no terminator and no length prefix beyond the box header.
    if (!m_Text.empty() && !stream.Write(m_Text.data(), uint32_t(m_Text.size()))) {
        return StreamError(stream);
    }
    return CError();
}

}  // namespace QRX::VAV
