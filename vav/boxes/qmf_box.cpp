// The 'vavc' box: level records and block table of a version 3 file.

#include <cstring>
#include <string>

#include "runtime/io_stream.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/boxes/version3_boxes.h"
#include "vav/coding/block_unpack.h"
#include "view/file_base.h"
#include "view/file_info.h"

namespace QRX::VAV {

namespace {

// The kind the file must report for the 'vavc' box to be read or written.
constexpr int32_t kFileKindVav = 1;
// A length that needs more than 32 bits, set before the header is written. SetLength later writes
// the real value 8 bytes into the box.
constexpr uint64_t kPlaceholderLength = uint64_t(1) << 32;
// Format byte of a table stored as plain entries. Any other value is handed to the unpacker.
constexpr uint8_t kPlainTableFormat = 1;
// Bytes per block table entry, in both the size checks and the written length.
constexpr uint64_t kEntryBytes = 12;

CError Invalid()
{
    return CError(QRX_ERROR_FILE_INVALID);
}

CError NotVav()
{
    return CError(QRX_ERROR_FILE_READ_WRITE);
}

// A text copied into a block of 17 bytes: at most 16 characters and a terminator.
char* CopyName(const char* pszText)
{
    // Returns null when the allocation fails. A null text gives the block as allocated, and a
    // longer text is cut to 16 characters.
    char* pCopy = static_cast<char*>(QRXMemAlloc(17, true));
    if (pCopy != nullptr && pszText != nullptr) {
        std::strncpy(pCopy, pszText, 16);
    }
    return pCopy;
}

void SetDescription(QRXFileBandInfo& band, const char* pszName)
{
    // The old description is freed before the new copy replaces it.
    QRXMemFree(band.szDescription);
    band.szDescription = QRXStrDup(pszName);
}

// Band names from the colour space and the channel definitions.
void NameBands(QRXFileInfo& info, uint32_t nColourSpace,
               const CVersion3Boxes::CHeaderBox::CChannelDefinitionBox& channels)
{
    using SEntry = CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::SEntry;
    const uint32_t nBands = info.nBands;
    auto named = [&](uint32_t i) { return info.pBandInfo[i].szDescription != nullptr; };
    // For colour spaces 1 and 3, three colour (type 0) channels with associations 1, 2 and 3 name
    // their bands Red, Green and Blue. This needs all three to be defined and at least three
    // bands.
    if (nColourSpace == 1 || nColourSpace == 3) {
        const SEntry* pLast = nBands > 0 ? channels.FindChannel(nBands - 1) : nullptr;
        // The last band counts as opacity when its definition has type 1 and association 0; only
        // the two-band grayscale case uses this.
        const bool bLastIsOpacity = pLast != nullptr && pLast->nType == 1 && pLast->nAssociation == 0;
        if (nBands >= 3) {
            const SEntry* pColour[3] = {nullptr, nullptr, nullptr};
            for (const SEntry& entry : channels.m_Entries) {
                // Only the first colour entry for each association is taken.
                if (entry.nType == 0 && entry.nAssociation >= 1 && entry.nAssociation <= 3 &&
                    pColour[entry.nAssociation - 1] == nullptr) {
                    pColour[entry.nAssociation - 1] = &entry;
                }
            }
            if (pColour[0] != nullptr && pColour[1] != nullptr && pColour[2] != nullptr) {
                static const char* const kNames[3] = {"Red", "Green", "Blue"};
                for (int c = 0; c < 3; ++c) {
                    // The channel number is taken as 16-bit, and channels past the band count are
                    // skipped.
                    const uint32_t nChannel = uint16_t(pColour[c]->nChannel);
                    if (nChannel < nBands) {
                        SetDescription(info.pBandInfo[nChannel], kNames[c]);
                    }
                }
            }
        }
        for (uint32_t i = 0; i < nBands; ++i) {
            if (named(i)) {
                continue;
            }
            const SEntry* pEntry = channels.FindChannel(i);
            // A band without a definition is treated as type 0, association 1.
            const int32_t nType = pEntry != nullptr ? pEntry->nType : 0;
            const int32_t nAssociation = pEntry != nullptr ? pEntry->nAssociation : 1;
            if (nType == 0 && nAssociation == 0) {
                SetDescription(info.pBandInfo[i], "All");
            } else if (nType == 0 && nAssociation == 1) {
                // Two bands whose last is opacity give "Grayscale" for band 0 and "AllOpacity" for
                // band 1. Three or more such bands fall through to numbering.
                if (i == 0 && (nBands == 1 || (nBands == 2 && bLastIsOpacity))) {
                    SetDescription(info.pBandInfo[i], "Grayscale");
                }
                // Several bands are named by number below.
            } else if (nType == 1 && nAssociation == 0) {
                SetDescription(info.pBandInfo[i], "AllOpacity");
            } else if (nType == 1 && nAssociation == 1) {
                SetDescription(info.pBandInfo[i], "GrayscaleOpacity");
            } else if (nType == 2 && nAssociation == 0) {
                SetDescription(info.pBandInfo[i], "AllOpacityPremultiplied");
            } else if (nType == 2 && nAssociation == 1) {
                SetDescription(info.pBandInfo[i], "GrayscaleOpacityPremultiplied");
            }
        }
    } else if (nColourSpace == 2) {
        // Colour space 2 names opacity bands by association 0 to 3. Colour or undefined bands 0 to
        // 2 become Red, Green and Blue, and an undefined fourth band becomes AllOpacity.
        static const char* const kOpacity[4] = {"AllOpacity", "RedOpacity", "GreenOpacity", "BlueOpacity"};
        static const char* const kColour[3] = {"Red", "Green", "Blue"};
        for (uint32_t i = 0; i < nBands; ++i) {
            const SEntry* pEntry = channels.FindChannel(i);
            if (pEntry != nullptr && pEntry->nType == 1) {
                if (pEntry->nAssociation >= 0 && pEntry->nAssociation <= 3) {
                    SetDescription(info.pBandInfo[i], kOpacity[pEntry->nAssociation]);
                }
            } else if (pEntry == nullptr || pEntry->nType == 0) {
                if (i < 3) {
                    SetDescription(info.pBandInfo[i], kColour[i]);
                } else if (i == 3 && pEntry == nullptr) {
                    SetDescription(info.pBandInfo[i], "AllOpacity");
                }
            }
        }
    }
    // Any band still unnamed is numbered from 1, so the fifth band becomes "Band #5".
    for (uint32_t i = 0; i < nBands; ++i) {
        if (!named(i)) {
            const std::string name = "Band #" + std::to_string(i + 1);
            SetDescription(info.pBandInfo[i], name.c_str());
        }
    }
}

}  // namespace

CVersion3Boxes::CQMFBox::CQMFBox(CVersion3Boxes& owner) : m_Owner(owner)
{
    m_nType = kBoxTypeVavc;
}

CVersion3Boxes::CQMFBox::~CQMFBox() = default;

CError CVersion3Boxes::CQMFBox::ReadBlockTable(CIOStream& stream, QmfLevel* pRoot)
{
    uint32_t nTableLength = 0;
    // The 32-bit length counts the format byte that follows, so the rest of the table is
    // nTableLength − 1 bytes.
    if (!stream.ReadMSB(nTableLength) || nTableLength == 0) {
        return Invalid();
    }
    const uint64_t nEntries = get_qmf_tree_nr_blocks(pRoot);
    // At most 12 bytes per block plus the format byte: 1000 blocks allow a length of up to 12001.
    if (uint64_t(nTableLength) > kEntryBytes * nEntries + 1) {
        return Invalid();
    }
    uint8_t nFormat = 0;
    if (!stream.ReadMSB(nFormat)) {
        return Invalid();
    }
    const int64_t nPosition = stream.Tell();
    if (nPosition < 0) {
        return Invalid();
    }
    // A plain table is not loaded. The stream skips past the rest of it, and the entries stay in
    // the file.
    if (nFormat == kPlainTableFormat) {
        pRoot->bPlainBlockTable = 1;
        if (!stream.Seek(nPosition + int64_t(nTableLength) - 1, 0)) {
            return Invalid();
        }
    } else {
        // Every block occupies at least one byte of the stream; a larger count cannot be true, and the
        // unpacked table must be addressable by the unpacker.
        const uint64_t nUnpacked = kEntryBytes * nEntries;
        if (nEntries - 1 > uint64_t(stream.Size()) || nUnpacked > 0x7FFFFFFFull ||
            int64_t(nTableLength) - 1 > stream.Size() - nPosition) {
            return Invalid();
        }
        // The format byte goes first and the rest of the table after it, with 7 spare bytes.
        // unpack_data16 is given the full length, format byte included.
        std::vector<uint8_t> packed;
        try {
            packed.resize(size_t(nTableLength) + 7);
        } catch (...) {
            return CError(QRX_ERROR_OUT_OF_MEMORY);
        }
        packed[0] = nFormat;
        if (nTableLength > 1 && !stream.Read(packed.data() + 1, nTableLength - 1)) {
            return Invalid();
        }
        void* pTable = nullptr;
        // Any nonzero result from the unpacker marks the file invalid.
        if (unpack_data16(&pTable, packed.data(), uint32_t(nUnpacked), nTableLength, 1) != 0) {
            return Invalid();
        }
        pRoot->pBlockTable = static_cast<uint8_t*>(pTable);
        pRoot->bPlainBlockTable = 0;
    }
    // Block data starts right after the table, in both forms.
    const int64_t nDataStart = stream.Tell();
    pRoot->nDataOffset = nDataStart < 0 ? 0 : uint64_t(nDataStart);
    return CError();
}

CError CVersion3Boxes::CQMFBox::BuildFileInfo(SDK::CFileBase* pFile, CIOStream& stream, QmfLevel* pTop)
{
    QmfLevel* pRoot = pTop->pRoot;
    const CHeaderBox::CImageHeaderBox& ihdr = m_Owner.GetHeaderBox().GetImageHeader();
    // The record is attached to the root level at once, before any later step can fail.
    QRXFileInfo* pInfo = static_cast<QRXFileInfo*>(QRXMemAlloc(sizeof(QRXFileInfo), true));
    if (pInfo == nullptr) {
        return Invalid();
    }
    QRXFileInfoInit(pInfo);
    pRoot->pFileInfo = pInfo;
    QRXFileInfo* pFileInfo = pFile->GetFileInfo();

    pInfo->nWidth = pTop->nWidth;
    pInfo->nHeight = pTop->nHeight;
    // The top level's bands, plus one when the stream reports an all-opacity band.
    pInfo->nBands = uint16_t(pTop->nBands + (stream.HasAllOpacityBand() ? 1 : 0));
    pInfo->nCompressionRatio = ihdr.m_nCompressionRate;
    pInfo->nFormatVersion = 3;
    // Files of minor version below 3 are 8-bit whatever the header says.
    pInfo->nBitDepth = pTop->nVersion < 3 ? 8 : ihdr.m_nSampleDepth;
    // Registration is copied from the file's current information, and that information's bit depth
    // is updated to match.
    if (pFileInfo != nullptr) {
        pFileInfo->nBitDepth = pInfo->nBitDepth;
        pInfo->eCellUnits = pFileInfo->eCellUnits;
        pInfo->fCWRotationDegrees = pFileInfo->fCWRotationDegrees;
        pInfo->fCellIncrementX = pFileInfo->fCellIncrementX;
        pInfo->fCellIncrementY = pFileInfo->fCellIncrementY;
        pInfo->fOriginX = pFileInfo->fOriginX;
        pInfo->fOriginY = pFileInfo->fOriginY;
        QRXMemFree(pInfo->szDatum);
        QRXMemFree(pInfo->szProjection);
        pInfo->szDatum = CopyName(pFileInfo->szDatum);
        pInfo->szProjection = CopyName(pFileInfo->szProjection);
        // A null name means its 17-byte block could not be allocated.
        if (pInfo->szDatum == nullptr || pInfo->szProjection == nullptr) {
            return Invalid();
        }
    }
    // Colour space 2 maps to RGB; any other value is cast directly.
    pInfo->eColourSpace = pTop->nColourSpace == 2 ? QRX_COLOURSPACE_RGB : QRXColourSpace(pTop->nColourSpace);
    if (QRXFileBandInfoAllocate(&pInfo->pBandInfo, pInfo->nBands) != QRX_ERROR_NONE) {
        // The count is zeroed so the record does not claim band entries it does not hold.
        pInfo->nBands = 0;
        return Invalid();
    }
    for (uint32_t i = 0; i < pInfo->nBands; ++i) {
        pInfo->pBandInfo[i].nBits = pInfo->nBitDepth;
        pInfo->pBandInfo[i].bSigned = 0;
    }
    NameBands(*pInfo, uint32_t(pTop->nColourSpace), m_Owner.GetHeaderBox().GetChannelDefinition());
    // A 16-bit depth gives 16-bit cells; any other depth gives 8-bit cells.
    pInfo->eCellType = pInfo->nBitDepth == 16 ? SDK::CELL_UINT16 : SDK::CELL_UINT8;
    return CError();
}

CError CVersion3Boxes::CQMFBox::Parse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindVav) {
        return NotVav();
    }
    // Any earlier tree is freed before the new one is built.
    m_Owner.FreeLevelTree();
    const CHeaderBox::CImageHeaderBox& ihdr = m_Owner.GetHeaderBox().GetImageHeader();
    const uint16_t nComponents = ihdr.m_nComponents;
    const uint8_t nLevels = ihdr.m_nLevels;
    // A tree needs at least one level below the full image and one band.
    if (nLevels == 0 || nComponents == 0) {
        return Invalid();
    }
    // The top level stands for the full image. The records read below form a chain up from the
    // root (level 0), and the chain is linked to the top after the loop.
    QmfLevel* pTop = create_qmf_level(ihdr.m_nBlockWidth, ihdr.m_nBlockHeight, nLevels, ihdr.m_nWidth, ihdr.m_nHeight,
                                      nComponents, nullptr, nullptr);
    if (pTop == nullptr) {
        return Invalid();
    }
    pTop->nVersion = uint8_t(m_Owner.GetFileTypeBox().m_nMinorVersion);
    pTop->nHeaderByte2 = ihdr.m_nFlagByte;
    pTop->nColourSpace = ihdr.m_nColourSpace;
    pTop->nSubBands = ihdr.m_nFormatByte;
    pTop->fTargetRate = 1.0f;
    pTop->nLevels = nLevels;

    QmfLevel* pRoot = nullptr;
    QmfLevel* pPrevious = nullptr;
    // Frees what was built so far: the chain from the root, with the full level at its end.
    auto fail = [&](CError error) {
        if (pPrevious != nullptr) {
            pPrevious->pLarger = pTop;
            pTop->pSmaller = pPrevious;
            delete_qmf_levels(pRoot);
        } else {
            delete_qmf_levels(pTop);
        }
        return error;
    };
    // Each record is a level number byte, a 32-bit width and height, then one 32-bit step per
    // component, so 3 components take 21 bytes. The number must equal the index, and each size
    // must be smaller than the full image.
    for (uint32_t j = 0; j < nLevels; ++j) {
        uint8_t nNumber = 0;
        uint32_t nWidth = 0, nHeight = 0;
        if (!stream.ReadMSB(nNumber) || !stream.ReadMSB(nWidth) || !stream.ReadMSB(nHeight)) {
            return fail(Invalid());
        }
        if (nNumber != j || nWidth >= ihdr.m_nWidth || nHeight >= ihdr.m_nHeight) {
            return fail(Invalid());
        }
        QmfLevel* pLevel = create_qmf_level(ihdr.m_nBlockWidth, ihdr.m_nBlockHeight, uint16_t(j), nWidth, nHeight,
                                            nComponents, pPrevious, nullptr);
        if (pLevel == nullptr) {
            return fail(Invalid());
        }
        if (pRoot == nullptr) {
            pRoot = pLevel;
        }
        pPrevious = pLevel;
        pLevel->nVersion = pTop->nVersion;
        pLevel->nHeaderByte2 = pTop->nHeaderByte2;
        pLevel->nColourSpace = pTop->nColourSpace;
        pLevel->nSubBands = pTop->nSubBands;
        pLevel->fTargetRate = pTop->fTargetRate;
        pLevel->nLevels = pTop->nLevels;
        pLevel->pRoot = pRoot;
        pLevel->pTop = pTop;
        for (uint16_t c = 0; c < nComponents; ++c) {
            uint32_t nStep = 0;
            if (!stream.ReadMSB(nStep)) {
                return fail(Invalid());
            }
            if (pLevel->pSteps != nullptr) {
                pLevel->pSteps[c] = nStep;
            }
        }
    }
    // pPrevious is non-null here because nLevels is at least 1, so the last level read is joined
    // to the top.
    pPrevious->pLarger = pTop;
    pTop->pSmaller = pPrevious;
    pTop->pRoot = pRoot;
    pRoot->nBlockEntrySize = uint8_t(kEntryBytes);
    pPrevious = nullptr;  // from here on the tree is whole and freed from its root
    auto failTree = [&](CError error) {
        delete_qmf_levels(pRoot);
        return error;
    };
    // Block numbers are 32-bit.
    if (get_qmf_tree_nr_blocks(pRoot) > 0xFFFFFFFFull) {
        return failTree(Invalid());
    }

    // The block table starts right after the level records, and the owner keeps this position.
    const int64_t nTablePos = stream.Tell();
    if (nTablePos < 0) {
        return failTree(Invalid());
    }
    m_Owner.m_nBlockTablePos = nTablePos;
    // With m_bKeepHeaderImage, the bytes from the box start up to the table are kept for
    // WriteHeaderImage.
    if (m_Owner.m_bKeepHeaderImage) {
        const int64_t nImageLength = nTablePos - m_nBoxOffset;
        m_HeaderImage.assign(size_t(nImageLength), 0);
        if (nImageLength > 0 && !stream.ReadAt(m_nBoxOffset, m_HeaderImage.data(), uint32_t(nImageLength))) {
            m_HeaderImage.clear();
            return failTree(Invalid());
        }
    }
    if (m_Owner.m_bReadBlockTable) {
        CError error = ReadBlockTable(stream, pRoot);
        if (error.Failed()) {
            return failTree(error);
        }
    }
    CError error = BuildFileInfo(pFile, stream, pTop);
    if (error.Failed()) {
        return failTree(error);
    }
    // Blocks are linked last, once the information record is built.
    if (link_qmf_level_blocks(pRoot) != 0) {
        return failTree(Invalid());
    }
    // The owner takes the tree only when every step has succeeded.
    m_Owner.m_pLevelTree = pRoot;
    m_bPresent = true;
    return CError();
}

CError CVersion3Boxes::CQMFBox::UnParse(SDK::CFileBase* pFile, CIOStream& stream)
{
    if (pFile == nullptr || pFile->GetFileKind() != kFileKindVav) {
        return NotVav();
    }
    QmfLevel* pRoot = m_Owner.m_pLevelTree;
    // The placeholder goes out now. m_nBoxOffset lets SetLength reach the length field later.
    m_nBoxLength = kPlaceholderLength;
    m_nType = kBoxTypeVavc;
    m_nBoxOffset = stream.Tell();
    CError error = SDK::CBox::UnParse(pFile, stream);
    if (error.Failed()) {
        return error;
    }
    bool bOk = true;
    // One record per level, from the root up to but not including the top level (the one without a
    // larger level), as Parse reads them. A null step array is written as steps of 1.
    for (const QmfLevel* pLevel = pRoot; pLevel != nullptr && pLevel->pLarger != nullptr; pLevel = pLevel->pLarger) {
        // Writing continues after a failure; bOk collects the outcome.
        bOk = stream.WriteMSB(uint8_t(pLevel->nLevel)) && bOk;
        bOk = stream.WriteMSB(pLevel->nWidth) && bOk;
        bOk = stream.WriteMSB(pLevel->nHeight) && bOk;
        for (uint16_t c = 0; c < pLevel->nBands; ++c) {
            if (!stream.WriteMSB(pLevel->pSteps != nullptr ? pLevel->pSteps[c] : 1u)) {
                bOk = false;
                break;
            }
        }
    }
    // 12 bytes per block in the plain format. The entries are not written here: the root's
    // block_table_pos records where they start.
    const uint64_t nTableLength = kEntryBytes * get_qmf_tree_nr_blocks(pRoot);
    bOk = stream.WriteMSB(uint32_t(nTableLength)) && bOk;
    bOk = stream.WriteMSB(kPlainTableFormat) && bOk;
    if (pRoot != nullptr) {
        const int64_t nTableStart = stream.Tell();
        pRoot->block_table_pos = nTableStart < 0 ? 0 : uint64_t(nTableStart);
    }
    if (!bOk) {
        CError failed = stream.GetError();
        return failed.Failed() ? failed : CError(QRX_ERROR_FILE_READ_WRITE);
    }
    return CError();
}

CError CVersion3Boxes::CQMFBox::SetLength(uint64_t nLength, CIOStream& stream)
{
    m_nBoxLength = nLength;
    const int64_t nPosition = stream.Tell();
    // The length is written as 64-bit, 8 bytes past the box start. The old position is restored
    // only when both the seek and the write succeed, and the result is the stream's error state.
    if (stream.Seek(m_nBoxOffset + 8, 0) && stream.WriteMSB(nLength)) {
        stream.Seek(nPosition, 0);
    }
    return stream.GetError();
}

CError CVersion3Boxes::CQMFBox::WriteHeaderImage(SDK::CFileBase*, CIOStream& stream)
{
    const uint64_t nLength = m_HeaderImage.size();
    // Only the 16-byte header form has a length field there.
    if (nLength >= 16 && m_HeaderImage[0] == 0 && m_HeaderImage[1] == 0 && m_HeaderImage[2] == 0 && m_HeaderImage[3] == 1) {
        // Bytes 8 to 15 get the image's size big-endian, so a 40-byte image gets seven zero bytes
        // and then 0x28.
        for (int i = 0; i < 8; ++i) {
            m_HeaderImage[8 + i] = uint8_t(nLength >> (56 - 8 * i));
        }
    }
    // Write takes a 32-bit length. An empty image writes nothing and returns the stream's state.
    if (nLength > 0 && !stream.Write(m_HeaderImage.data(), uint32_t(nLength))) {
        CError error = stream.GetError();
        return error.Failed() ? error : CError(QRX_ERROR_FILE_READ_WRITE);
    }
    return stream.GetError();
}

}  // namespace QRX::VAV
