/*
 * Reads a VAV header from a stream into a doubly linked chain of QmfLevel records, and provides
 * the helpers that size, link and free that chain. ReadHeader reads the fixed part and, from
 * version 2 on, the registration block, then creates the top record. ReadLevels then adds one
 * record per level, starting from level 0 (the root, the smallest end), and links them below the
 * top. The root then receives the header length, an optional copy of the header bytes, an optional
 * block table, the data offset and end, and a QRXFileInfo; delete_qmf_levels frees all of these
 * and every record. link_qmf_level_blocks runs last because it carves per-level slices out of the
 * root's table, and GetFileVersion only sniffs the first bytes of a file.
 */
#include "vav/boxes/vav_header.h"

#include <cstring>
#include <string>

#include "runtime/file_stream.h"
#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "vav/coding/block_unpack.h"
#include "view/file_info.h"
#include "view/view_math.h"

namespace {

// Encoding byte of a table stored as raw 8-byte entries in the file; any other value is handed to
// unpack_data16.
constexpr uint8_t kPlainTableEncoding = 1;
// Each plain entry is an 8-byte little-endian block offset.
constexpr uint64_t kPlainEntrySize = 8;
// Block numbers are 32-bit with 0xFFFFFFFF never a block, and the top record counts all blocks in a
// signed 32-bit field.
constexpr uint64_t kMaxBlocks = 0x7FFFFFFF;
// Signature byte and fixed part; the registration block that versions 2 and up add; a level record
// before its steps.
constexpr uint64_t kFixedPartLength = 22;
// The fixed part is 1 + 5 one-byte fields + two 4-byte sizes + four 2-byte fields = 22; the
// registration block is 2 + 1 + 4 × 8 + 2 × 16 = 67.
constexpr uint64_t kRegistrationLength = 67;
// A level number byte and two 4-byte sizes make 9, followed by one 4-byte step per band.
constexpr uint64_t kLevelRecordLength = 9;

uint32_t CeilDiv(uint32_t nValue, uint16_t nDivisor)
{
    // A zero block dimension gives no blocks, so that the file object can refuse the block size itself.
    if (nDivisor == 0)
        return 0;
    // Example: width 1000 and block width 64 give (1000 + 63) / 64 = 16 blocks; the sum runs in 64
    // bits so a width near 2^32 does not wrap.
    return static_cast<uint32_t>((static_cast<uint64_t>(nValue) + nDivisor - 1) / nDivisor);
}

// Little-endian: the last byte is the most significant, so the bytes 34 12 with nBytes 2 give
// 0x1234.
uint64_t ReadLE(const uint8_t* p, int nBytes)
{
    uint64_t nValue = 0;
    for (int i = nBytes - 1; i >= 0; --i)
        nValue = nValue << 8 | p[i];
    return nValue;
}

void FreeRecord(QmfLevel* pLevel)
{
    // Frees one record and its step array, but nothing it links to.
    if (pLevel == nullptr)
        return;
    QRXMemFree(pLevel->pSteps);
    QRXMemFree(pLevel);
}

void FreeRootOwned(QmfLevel* pRoot)
{
    // Releases what only the root record carries and clears each pointer, so a repeated call frees
    // nothing twice.
    QRXMemFree(pRoot->pHeaderCopy);
    pRoot->pHeaderCopy = nullptr;
    if (pRoot->pFileInfo != nullptr) {
        QRXFileInfoFree(pRoot->pFileInfo);
        QRXMemFree(pRoot->pFileInfo);
        pRoot->pFileInfo = nullptr;
    }
    QRXMemFree(pRoot->pBlockTable);
    pRoot->pBlockTable = nullptr;
}

// Registration block of a version 2 header, or its defaults.
struct SRegistration {
    // These defaults stand for a version 1 header and for a registration block that
    // DrawableRegistration refuses.
    uint16_t nCompressionRatio = 1;
    uint8_t nCellUnits = 1;
    double dCellSizeX = 1.0;
    double dCellSizeY = -1.0;
    double dOriginX = 0.0;
    double dOriginY = 0.0;
    char szDatum[17] = "RAW";
    char szProjection[17] = "RAW";
};

// A registration block that cannot place the picture where a host can draw it counts as none, as in a
// version 1 header.
SRegistration DrawableRegistration(const SRegistration& reg, uint32_t nWidth, uint32_t nHeight)
{
    // Both axes must pass detail::PlacesCellsInWorld; otherwise the cell values and names fall
    // back, while the compression ratio, passed separately, is kept.
    if (QRX::detail::PlacesCellsInWorld(nWidth, reg.dCellSizeX, reg.dOriginX) &&
        QRX::detail::PlacesCellsInWorld(nHeight, reg.dCellSizeY, reg.dOriginY))
        return reg;
    return SRegistration();
}

bool ReadRegistration(QRX::CIOStream& stream, SRegistration& reg)
{
    // The ratio and units are big-endian and the four doubles little-endian; the 32 text bytes
    // hold the datum name and then the projection name, 16 bytes each.
    uint8_t text[32] = {};
    if (!stream.ReadMSB(reg.nCompressionRatio) || !stream.ReadMSB(reg.nCellUnits) ||
        !stream.ReadLSB(reg.dCellSizeX) || !stream.ReadLSB(reg.dCellSizeY) || !stream.ReadLSB(reg.dOriginX) ||
        !stream.ReadLSB(reg.dOriginY) || !stream.Read(text, sizeof(text)))
        return false;
    // A name of exactly 16 characters has no terminator in the file.
    std::memcpy(reg.szDatum, text, 16);
    reg.szDatum[16] = 0;
    std::memcpy(reg.szProjection, text + 16, 16);
    reg.szProjection[16] = 0;
    return true;
}

// The fixed part of the header.
struct SFixedPart {
    // Read in this order, all big-endian, right after the signature byte.
    uint8_t nVersion = 0;
    uint8_t nHeaderByte2 = 0;
    uint8_t nColourSpace = 0;
    uint8_t nLevels = 0;
    uint8_t nSubBands = 0;
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint16_t nBands = 0;
    uint16_t nStepDivisor = 0;
    uint16_t nBlockWidth = 0;
    uint16_t nBlockHeight = 0;
};

bool ReadFixedPart(QRX::CIOStream& stream, SFixedPart& fixed)
{
    return stream.ReadMSB(fixed.nVersion) && stream.ReadMSB(fixed.nHeaderByte2) &&
           stream.ReadMSB(fixed.nColourSpace) && stream.ReadMSB(fixed.nLevels) && stream.ReadMSB(fixed.nSubBands) &&
           stream.ReadMSB(fixed.nWidth) && stream.ReadMSB(fixed.nHeight) && stream.ReadMSB(fixed.nBands) &&
           stream.ReadMSB(fixed.nStepDivisor) && stream.ReadMSB(fixed.nBlockWidth) &&
           stream.ReadMSB(fixed.nBlockHeight);
}

void CopyCommonFields(QmfLevel& level, const QmfLevel& top)
{
    // Level records take these from the top record, overwriting the defaults that create_qmf_level
    // gives them.
    level.nVersion = top.nVersion;
    level.nHeaderByte2 = top.nHeaderByte2;
    level.nColourSpace = top.nColourSpace;
    level.nSubBands = top.nSubBands;
    level.nLevels = top.nLevels;
    level.fStepDivisor = top.fStepDivisor;
}

// Builds the chain level 0 .. n - 1 under the top record; null (with nothing left allocated but the
// top) on failure.
QmfLevel* ReadLevels(QRX::CIOStream& stream, QmfLevel* pTop, bool bAtOffset)
{
    QmfLevel* pRoot = nullptr;
    QmfLevel* pPrevious = nullptr;
    // Frees from the newest record down through pSmaller, which reaches every record made so far;
    // the top record is left to the caller.
    auto FreeLevels = [&]() {
        for (QmfLevel* p = pPrevious; p != nullptr;) {
            QmfLevel* pSmaller = p->pSmaller;
            FreeRecord(p);
            p = pSmaller;
        }
        return nullptr;
    };
    // The top record's level number is the level count, which ReadHeader has refused to be zero,
    // so pPrevious is set after the loop.
    for (uint16_t i = 0; i < pTop->nLevel; ++i) {
        uint8_t nNumber = 0;
        uint32_t nWidth = 0;
        uint32_t nHeight = 0;
        // Each record must carry its own index and be strictly smaller than the full picture in
        // both sizes.
        if (!stream.ReadMSB(nNumber) || !stream.ReadMSB(nWidth) || !stream.ReadMSB(nHeight) || nNumber != i ||
            nWidth >= pTop->nWidth || nHeight >= pTop->nHeight)
            return FreeLevels();
        // Passing pPrevious links the new record above the previous one in both directions.
        QmfLevel* pLevel = create_qmf_level(pTop->nBlockWidth, pTop->nBlockHeight, i, nWidth, nHeight,
                                            pTop->nBands, pPrevious, nullptr);
        if (pLevel == nullptr)
            return FreeLevels();
        pPrevious = pLevel;
        if (pRoot == nullptr)
            pRoot = pLevel;
        CopyCommonFields(*pLevel, *pTop);
        pLevel->pRoot = pRoot;
        pLevel->pTop = pTop;
        pLevel->bAtOffset = bAtOffset ? 1 : 0;
        for (uint16_t b = 0; b < pTop->nBands; ++b) {
            if (!stream.ReadMSB(pLevel->pSteps[b]))
                break;  // the remaining steps stay 1
        }
    }
    // The largest level sits just below the top record, and every record, the top included, points
    // at level 0 as its root.
    pPrevious->pLarger = pTop;
    pTop->pSmaller = pPrevious;
    pTop->pRoot = pRoot;
    return pRoot;
}

char* DuplicateField(const char* pszText)
{
    return QRXStrDup(pszText);
}

bool SetBandName(QRXFileBandInfo& band, const std::string& name)
{
    band.szDescription = QRXStrDup(name.c_str());
    return band.szDescription != nullptr;
}

const char* ColourBandName(int32_t nColourSpace, uint32_t nBand)
{
    static const char* const kColours[] = {"Red", "Green", "Blue"};
    // Colour space 1 names its single band and colour space 2 its first three bands; any other
    // band gets a numbered name.
    if (nColourSpace == 1)
        return "Grayscale";
    if (nColourSpace == 2 && nBand < 3)
        return kColours[nBand];
    return nullptr;
}

QRXFileInfo* MakeFileInfo(const QmfLevel& top, const SRegistration& reg, uint16_t nCompressionRatio,
                          bool bAtOffset, bool bAppendedOpacity)
{
    auto* pInfo = static_cast<QRXFileInfo*>(QRXMemAlloc(sizeof(QRXFileInfo), true));
    if (pInfo == nullptr)
        return nullptr;
    QRXFileInfoInit(pInfo);
    pInfo->nWidth = top.nWidth;
    pInfo->nHeight = top.nHeight;
    // An opacity header found after the data adds one band to a primary header; a header read at
    // an offset describes only that opacity data.
    const uint32_t nBands = top.nBands + (!bAtOffset && bAppendedOpacity ? 1u : 0u);
    pInfo->nCompressionRatio = nCompressionRatio;
    // Headers read at an offset are reported as format version 2.
    pInfo->nFormatVersion = bAtOffset ? 2 : top.nVersion;
    pInfo->nBitDepth = 8;
    pInfo->eCellUnits = static_cast<QRXCellSizeUnits>(reg.nCellUnits);
    pInfo->fCellIncrementX = reg.dCellSizeX;
    pInfo->fCellIncrementY = reg.dCellSizeY;
    pInfo->fOriginX = reg.dOriginX;
    pInfo->fOriginY = reg.dOriginY;
    pInfo->fCWRotationDegrees = 0.0;
    // The strings set by QRXFileInfoInit are released before copies of the registration names
    // replace them.
    QRXMemFree(pInfo->szDatum);
    QRXMemFree(pInfo->szProjection);
    pInfo->szDatum = DuplicateField(reg.szDatum);
    pInfo->szProjection = DuplicateField(reg.szProjection);
    // The header's colour space 2 is reported as value 4; other values pass through unchanged.
    pInfo->eColourSpace = static_cast<QRXColourSpace>(top.nColourSpace == 2 ? 4 : top.nColourSpace);
    pInfo->eCellType = QRX::SDK::CELL_UINT8;
    bool bOk = pInfo->szDatum != nullptr && pInfo->szProjection != nullptr;
    // Example: 65535 bands plus an opacity band give 65536, which the 16-bit band count cannot
    // hold.
    if (bOk && nBands > 0xFFFF)
        bOk = false;
    if (bOk) {
        pInfo->nBands = static_cast<uint16_t>(nBands);
        bOk = QRXFileBandInfoAllocate(&pInfo->pBandInfo, nBands) == QRX_ERROR_NONE;
        if (!bOk)
            pInfo->nBands = 0;
    }
    for (uint32_t b = 0; bOk && b < nBands; ++b) {
        QRXFileBandInfo& band = pInfo->pBandInfo[b];
        band.nBits = 8;
        band.bSigned = 0;
        std::string name;
        // At an offset every band is opacity; otherwise only the appended last band is.
        if (bAtOffset || (bAppendedOpacity && b + 1 == nBands)) {
            name = "AllOpacity";
        } else if (const char* pszColour = ColourBandName(top.nColourSpace, b)) {
            name = pszColour;
        } else {
            name = "Band #" + std::to_string(b);
        }
        bOk = SetBandName(band, name);
    }
    if (!bOk) {
        QRXFileInfoFree(pInfo);
        QRXMemFree(pInfo);
        return nullptr;
    }
    return pInfo;
}

// Reads the block table after the header. False on a failure that must fail the header.
bool ReadBlockTable(QRX::CIOStream& stream, QmfLevel& root, bool& bTableRead)
{
    // bTableRead tells BlockDataLength whether a table exists and so where the last entry can be
    // found.
    bTableRead = false;
    uint32_t nLength = 0;
    if (!stream.ReadMSB(nLength))
        return true;  // the stream ends before the table: no table
    // Example: with 17 entries the length may be at most 8 × 17 + 1 = 137.
    const uint64_t nEntries = get_qmf_tree_nr_blocks(&root);
    // The length counts the encoding byte, so 0 cannot describe a table.
    if (nLength == 0 || nLength > kPlainEntrySize * nEntries + 1)
        return false;
    uint8_t nEncoding = 0;
    if (!stream.ReadMSB(nEncoding))
        return false;
    if (nEncoding == kPlainTableEncoding) {
        // A plain table is skipped rather than loaded; BlockDataLength later reads its last entry
        // straight from the stream.
        root.bPlainBlockTable = 1;
        // A table that runs past the stream belongs to a cut file; some streams would clamp the seek
        // and leave the data offset silently wrong.
        const int64_t nTableEnd = stream.Tell() + static_cast<int64_t>(nLength) - 1;
        if (nTableEnd > stream.Size() || !stream.Seek(nTableEnd, 0) || stream.Tell() != nTableEnd)
            return false;
        bTableRead = true;
        return true;
    }
    // Every block occupies at least one byte, and the packed bytes must be there: refuse before
    // allocating anything for a table that the stream cannot hold.
    const int64_t nSize = stream.Size();
    const int64_t nPosition = stream.Tell();
    // nEntries - 1 blocks of at least one byte each must fit in the stream, and the bytes after
    // the encoding byte must not run past its end.
    if (nSize < 0 || nPosition < 0 || nEntries - 1 > static_cast<uint64_t>(nSize) ||
        static_cast<uint64_t>(nLength) - 1 > static_cast<uint64_t>(nSize - nPosition))
        return false;
    const uint64_t nUnpacked = kPlainEntrySize * nEntries;
    // The encoding byte goes at offset 7 and the nLength - 1 bytes read from the stream follow at
    // offset 8, so unpack_data16 gets nLength bytes starting at pPacked + 7.
    const uint64_t nBuffer = static_cast<uint64_t>(nLength) + 7;
    if (nUnpacked > UINT32_MAX || nBuffer > UINT32_MAX)
        return false;
    auto* pPacked = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(nBuffer), true));
    if (pPacked == nullptr)
        return false;
    pPacked[7] = nEncoding;
    void* pTable = nullptr;
    // A length of 1 means that no packed bytes follow the encoding byte.
    const bool bOk = (nLength == 1 || stream.Read(pPacked + 8, nLength - 1)) &&
                     unpack_data16(&pTable, pPacked + 7, static_cast<uint32_t>(nUnpacked), nLength, 1) == 0;
    QRXMemFree(pPacked);
    if (!bOk)
        return false;
    // The root takes ownership of the unpacked table, and FreeRootOwned releases it.
    root.pBlockTable = static_cast<uint8_t*>(pTable);
    bTableRead = true;
    return true;
}

// Length of the block data, or -1 when it cannot be had.
int64_t BlockDataLength(QRX::CIOStream& stream, const QmfLevel& root, bool bTableRead)
{
    if (root.pBlockTable != nullptr)
        return GetBlockTableOffset(root.pBlockTable, kPlainEntrySize, get_qmf_tree_nr_blocks(&root) - 1);
    // A plain table ends at the data offset, so its last entry is the 8 bytes just before it.
    if (bTableRead) {
        uint8_t entry[8] = {};
        if (root.nDataOffset < 8 || !stream.ReadAt(static_cast<int64_t>(root.nDataOffset) - 8, entry, 8))
            return -1;
        return static_cast<int64_t>(ReadLE(entry, 8));
    }
    // Without a table, the whole stream size is taken as the data length.
    return stream.Size();
}

QmfLevel* ReadHeader(QRX::CIOStream* pStream, bool bReadBlockTable, bool bKeepHeaderCopy, int64_t nOffset,
                     bool bAtOffset)
{
    // Offset 0 reads the primary header; read_vav_header_at passes another offset with bAtOffset
    // set.
    if (pStream == nullptr || nOffset < 0 || !pStream->Seek(nOffset, 0))
        return nullptr;
    QRX::CIOStream& stream = *pStream;
    uint8_t nSignature = 0;
    if (!stream.ReadMSB(nSignature) || nSignature != kVavHeaderSignature)
        return nullptr;
    SFixedPart fixed;
    if (!ReadFixedPart(stream, fixed))
        return nullptr;
    const bool bBad = fixed.nVersion > 3 || fixed.nLevels == 0 || fixed.nBands == 0 || fixed.nStepDivisor == 0;
    SRegistration reg;
    // Version 0 and 1 headers carry no registration block, so reg keeps its defaults.
    if (fixed.nVersion > 1 && !ReadRegistration(stream, reg))
        return nullptr;
    if (bBad)
        return nullptr;

    // The top record gets the level count as its level number, and the full picture size.
    QmfLevel* pTop = create_qmf_level(fixed.nBlockWidth, fixed.nBlockHeight, fixed.nLevels, fixed.nWidth,
                                      fixed.nHeight, fixed.nBands, nullptr, nullptr);
    if (pTop == nullptr)
        return nullptr;
    pTop->nVersion = fixed.nVersion;
    pTop->nHeaderByte2 = fixed.nHeaderByte2;
    pTop->nColourSpace = fixed.nColourSpace;
    pTop->nSubBands = fixed.nSubBands;
    pTop->nLevels = fixed.nLevels;
    pTop->fStepDivisor = static_cast<float>(fixed.nStepDivisor);
    pTop->bAtOffset = bAtOffset ? 1 : 0;

    QmfLevel* pRoot = ReadLevels(stream, pTop, bAtOffset);
    if (pRoot == nullptr) {
        FreeRecord(pTop);
        return nullptr;
    }
    // From here on the chain is complete, so delete_qmf_levels frees the top, every level and
    // whatever the root already owns.
    auto Fail = [pRoot]() -> QmfLevel* {
        delete_qmf_levels(pRoot);
        return nullptr;
    };
    // get_qmf_tree_nr_blocks counts one extra entry, so the limit applies to the real block count.
    if (get_qmf_tree_nr_blocks(pRoot) - 1 > kMaxBlocks)
        return Fail();
    pRoot->nBlockEntrySize = static_cast<uint8_t>(kPlainEntrySize);

    uint16_t nCompressionRatio = 1;
    if (fixed.nVersion == 1) {
        // Version 1 derives the ratio from the first step of the largest level: a step of 400 with
        // divisor 20 gives 20.
        nCompressionRatio = static_cast<uint16_t>(pTop->pSmaller->pSteps[0] / fixed.nStepDivisor);
    } else if (fixed.nVersion > 1) {
        nCompressionRatio = reg.nCompressionRatio;
    }

    const int64_t nHeaderEnd = stream.Tell();
    if (nHeaderEnd < nOffset || nHeaderEnd - nOffset > UINT32_MAX)
        return Fail();
    pRoot->nHeaderLength = static_cast<uint32_t>(nHeaderEnd - nOffset);
    if (bKeepHeaderCopy) {
        pRoot->pHeaderCopy = static_cast<uint8_t*>(QRXMemAlloc(pRoot->nHeaderLength, false));
        // The copy is taken by seeking back to the header start and then returning to its end, so
        // the stream position is the same as before.
        if (pRoot->pHeaderCopy == nullptr || !stream.Seek(nOffset, 0) ||
            !stream.Read(pRoot->pHeaderCopy, pRoot->nHeaderLength) || !stream.Seek(nHeaderEnd, 0))
            return Fail();
    }

    bool bTableRead = false;
    if (bReadBlockTable) {
        if (!ReadBlockTable(stream, *pRoot, bTableRead))
            return Fail();
    }
    // The block data starts where the header ends, or the table if one was read.
    const int64_t nDataOffset = stream.Tell();
    if (nDataOffset < 0)
        return Fail();
    pRoot->nDataOffset = static_cast<uint64_t>(nDataOffset);

    if (!bAtOffset) {
        const int64_t nDataLength = BlockDataLength(stream, *pRoot, bTableRead);
        int64_t nDataEnd = 0;
        // Fails when no data length can be had or when offset plus length overflows 64 bits.
        if (nDataLength < 0 || __builtin_add_overflow(nDataOffset, nDataLength, &nDataEnd))
            return Fail();
        uint8_t nNext = 0;
        // A header signature right after the block data marks an appended opacity header; the flag
        // then adds an opacity band to the file info below.
        if (nDataEnd < stream.Size() && stream.ReadAt(nDataEnd, &nNext, 1) && nNext == kVavHeaderSignature)
            stream.SetAllOpacityBand(true);
        pRoot->nDataEnd = nDataEnd;
    }

    pRoot->pFileInfo = MakeFileInfo(*pTop, DrawableRegistration(reg, pTop->nWidth, pTop->nHeight), nCompressionRatio,
                                    bAtOffset, stream.HasAllOpacityBand());
    if (pRoot->pFileInfo == nullptr)
        return Fail();
    // The per-level first blocks and table slices depend on nBlockEntrySize and the table set
    // above.
    if (link_qmf_level_blocks(pRoot) != 0)
        return Fail();
    return pRoot;
}

}  // namespace

QmfLevel* create_qmf_level(uint16_t nBlockWidth, uint16_t nBlockHeight, uint16_t nLevel, uint32_t nWidth,
                           uint32_t nHeight, uint16_t nBands, QmfLevel* pSmaller, QmfLevel* pLarger)
{
    auto* pLevel = static_cast<QmfLevel*>(QRXMemAlloc(sizeof(QmfLevel), true));
    if (pLevel == nullptr)
        return nullptr;
    if (nBands > 0) {
        pLevel->pSteps = static_cast<uint32_t*>(QRXMemAlloc(4u * nBands, false));
        if (pLevel->pSteps == nullptr) {
            QRXMemFree(pLevel);
            return nullptr;
        }
        // Every step defaults to 1, which ReadLevels keeps for any steps the stream runs out of.
        for (uint16_t b = 0; b < nBands; ++b)
            pLevel->pSteps[b] = 1;
    }
    pLevel->nLevel = nLevel;
    // Defaults for a version 3 record; the header readers overwrite the version and sub-band count
    // from the file.
    pLevel->nVersion = 3;
    pLevel->nSubBands = 4;
    pLevel->nBands = nBands;
    pLevel->nWidth = nWidth;
    pLevel->nHeight = nHeight;
    pLevel->nBlockWidth = nBlockWidth;
    pLevel->nBlockHeight = nBlockHeight;
    pLevel->nBlocksAcross = CeilDiv(nWidth, nBlockWidth);
    pLevel->nBlocksDown = CeilDiv(nHeight, nBlockHeight);
    pLevel->nHeaderByte2 = 1;
    // Colour space is inherited from a neighbour, the larger one first, else it is 1.
    pLevel->nColourSpace = pLarger ? pLarger->nColourSpace : pSmaller ? pSmaller->nColourSpace : 1;
    pLevel->pSmaller = pSmaller;
    pLevel->pLarger = pLarger;
    // Linking in both directions lets a record be inserted between two existing ones.
    if (pSmaller != nullptr)
        pSmaller->pLarger = pLevel;
    if (pLarger != nullptr)
        pLarger->pSmaller = pLevel;
    return pLevel;
}

uint64_t get_qmf_tree_nr_blocks(const QmfLevel* pRoot)
{
    if (pRoot == nullptr)
        return 0;
    // Starts at 1 for the extra entry and adds the blocks of every record below the top. Example:
    // 2×2 and 4×3 levels under the top give 1 + 4 + 12 = 17.
    uint64_t nBlocks = 1;
    for (const QmfLevel* p = pRoot; p->pLarger != nullptr; p = p->pLarger)
        nBlocks += static_cast<uint64_t>(p->nBlocksAcross) * p->nBlocksDown;
    return nBlocks;
}

uint64_t get_vav_header_length(const QmfLevel* pRoot)
{
    if (pRoot == nullptr)
        return 0;
    const QmfLevel* pTop = pRoot;
    while (pTop->pLarger != nullptr)
        pTop = pTop->pLarger;
    const uint64_t nRegistration = pTop->nVersion > 1 ? kRegistrationLength : 0;
    // Example: version 2 with 3 levels and 3 bands gives 22 + 67 + 3 × (9 + 12) = 152; the block
    // table is not counted.
    return kFixedPartLength + nRegistration + uint64_t{pTop->nLevel} * (kLevelRecordLength + 4 * uint64_t{pTop->nBands});
}

int32_t link_qmf_level_blocks(QmfLevel* pRoot)
{
    if (pRoot == nullptr)
        return QRX_ERROR_INVALID_ARGUMENTS;
    // An unset entry size means plain 8-byte entries.
    const uint64_t nEntrySize = pRoot->nBlockEntrySize == 0 ? 8 : pRoot->nBlockEntrySize;
    uint64_t nFirst = 0;
    for (QmfLevel* p = pRoot; p != nullptr; p = p->pLarger) {
        // Callers refuse trees whose block count does not fit; keep the field from wrapping anyway.
        if (nFirst > INT32_MAX)
            return QRX_ERROR_FILE_INVALID;
        p->nFirstBlock = static_cast<int32_t>(nFirst);
        // Level 0 uses the root table as it is; each later level below the top starts after the
        // previous level's entries. Example: a 2×2 level 0 with 8-byte entries puts level 1's
        // slice 32 bytes in, with first block 4.
        if (p != pRoot && p->pLarger != nullptr && pRoot->pBlockTable != nullptr) {
            const QmfLevel* pSmaller = p->pSmaller;
            p->pBlockTable = pSmaller->pBlockTable +
                             nEntrySize * static_cast<uint64_t>(pSmaller->nBlocksAcross) * pSmaller->nBlocksDown;
        }
        if (p->pLarger != nullptr)
            nFirst += static_cast<uint64_t>(p->nBlocksAcross) * p->nBlocksDown;
    }
    return 0;
}

void delete_qmf_levels(QmfLevel* pRoot)
{
    if (pRoot == nullptr)
        return;
    // A compression release hook on the root runs before anything is freed.
    if (pRoot->release_compression != nullptr)
        pRoot->release_compression(pRoot);
    FreeRootOwned(pRoot);
    QmfLevel* pTop = pRoot;
    while (pTop->pLarger != nullptr)
        pTop = pTop->pLarger;
    // Frees from the top down through pSmaller, which reaches every record in the chain.
    for (QmfLevel* p = pTop; p != nullptr;) {
        QmfLevel* pSmaller = p->pSmaller;
        FreeRecord(p);
        p = pSmaller;
    }
}

QmfLevel* read_vav_header(QRX::CIOStream* pStream, bool bReadBlockTable, bool bKeepHeaderCopy)
{
    return ReadHeader(pStream, bReadBlockTable, bKeepHeaderCopy, 0, false);
}

QmfLevel* read_vav_header_at(QRX::CIOStream* pStream, bool bReadBlockTable, bool bKeepHeaderCopy,
                             int64_t nOffset)
{
    return ReadHeader(pStream, bReadBlockTable, bKeepHeaderCopy, nOffset, true);
}

int64_t GetBlockTableOffset(const uint8_t* pTable, uint8_t nEntrySize, uint64_t nIndex, uint32_t* pnLength)
{
    const uint64_t nSize = nEntrySize == 0 ? kPlainEntrySize : nEntrySize;
    const uint8_t* pEntry = pTable + nSize * nIndex;
    if (pnLength != nullptr)
        *pnLength = nSize >= 12 ? static_cast<uint32_t>(ReadLE(pEntry + 8, 4)) : 0;
    return static_cast<int64_t>(ReadLE(pEntry, 8));
}

namespace QRX::VAV {

CError GetFileVersion(const CWideText& name, uint32_t& nVersion)
{
    CFileIOStream stream;
    uint8_t start[2] = {};
    if (stream.Open(name, false).Failed() || !stream.Read(start, 2))
        return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
    // A bare header starts with its signature byte followed by the version byte; only versions
    // below 3 are recognised this way.
    if (start[0] == kVavHeaderSignature && start[1] < 3) {
        nVersion = start[1];
        return CError();
    }
    uint32_t nType = 0;
    uint32_t nSignature = 0;
    uint32_t nBoxVersion = 0;
    // Version 3 files are recognised by a box at offset 4 whose type, fixed signature word and
    // version 3 all match.
    if (stream.Seek(4, 0) && stream.ReadMSB(nType) && stream.ReadMSB(nSignature) && stream.ReadMSB(nBoxVersion) &&
        nType == kVavSignatureBoxType && nSignature == 0x0A0D870A && nBoxVersion == 3) {
        nVersion = 3;
        return CError();
    }
    return CError(QRX_ERROR_UNSUPPORTED_FILE_TYPE);
}

}  // namespace QRX::VAV
