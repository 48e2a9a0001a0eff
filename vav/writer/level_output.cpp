/*
 * Turns a level tree's per-level temporary streams into the final compressed output. The preamble
 * step writes either a version 2 header, which leaves the stream at the block table and records
 * its position, or, for other versions, has the file object write its boxes. After the levels have
 * filled their streams, convert_block_table rewrites the stored block lengths as offsets. Each
 * level stream is then copied into the output and deleted, and the opacity streams are gathered
 * into one opacity file that is appended to the end. For version 3, write_trailing_boxes adds the
 * boxes that come after the block data.
 */
#include "vav/writer/level_output.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/file_system.h"
#include "runtime/io_stream.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"
#include "vav/writer/qmf_levels.h"
#include "view/file_info.h"

namespace {

constexpr uint32_t kCopyPiece = 0x400000;

int32_t ErrorOf(QRX::CIOStream* pStream)
{
    // A stream that failed without setting a code still yields a non-zero error, so callers can
    // test the result against 0.
    const int32_t nCode = pStream->GetError().GetCode();
    return nCode != 0 ? nCode : QRX_ERROR_FILE_READ_WRITE;
}

// Copies the whole of pSource (from its start, nBytes long) to pOutput at its position.
int32_t CopyStream(QRX::CIOStream* pSource, int64_t nBytes, QRX::CIOStream* pOutput)
{
    // The copy goes through one heap buffer of kCopyPiece bytes, freed on every path below.
    auto* pBuffer = static_cast<uint8_t*>(std::malloc(kCopyPiece));
    if (pBuffer == nullptr)
        return QRX_ERROR_OUT_OF_MEMORY;
    int32_t nResult = 0;
    // A negative length, which append_opacity_file passes when it cannot find the end, is reported
    // as the source's error before anything is read.
    if (nBytes < 0 || !pSource->Seek(0, 0))
        nResult = ErrorOf(pSource);
    while (nResult == 0 && nBytes > 0) {
        // The last piece is the remainder, so 5 MiB copies as one full piece and then a 1 MiB
        // piece.
        const uint32_t nPiece = static_cast<uint32_t>(std::min<int64_t>(nBytes, kCopyPiece));
        if (!pSource->Read(pBuffer, nPiece))
            nResult = ErrorOf(pSource);
        else if (!pOutput->Write(pBuffer, nPiece))
            nResult = ErrorOf(pOutput);
        // The first failure sets nResult, and that ends the loop at the next test.
        nBytes -= nPiece;
    }
    std::free(pBuffer);
    return nResult;
}

int32_t CopyLevelStream(QRX::CIOStream*& pStream, char16_t*& pszName, QRX::CIOStream* pOutput)
{
    if (pStream == nullptr || pOutput == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // The stream's current position serves as the number of bytes written to it, so this must run
    // while the stream still sits at the end of what the level wrote.
    const int32_t nResult = CopyStream(pStream, pStream->Tell(), pOutput);
    // The stream and its file go away whether or not the copy worked, and the caller's pointer and
    // name are cleared through the references.
    QRX::VAV::detail::CloseTemporaryStream(pStream, pszName);
    return nResult;
}

// Writes a text into exactly 16 bytes, cut or padded with zeros: a name of 16 characters or more fills
// the field and has no terminator.
bool WriteName(QRX::CIOStream& stream, const char* pszName)
{
    // The field starts as all zeros, so a short or null name is padded and an empty name gives 16
    // zero bytes.
    char name[16] = {};
    if (pszName != nullptr)
        std::memcpy(name, pszName, std::min(sizeof(name), std::strlen(pszName)));
    return stream.Write(name, sizeof(name));
}

uint8_t CountLevels(const QmfLevel* pRoot)
{
    uint8_t nLevels = 0;
    // Only records that have a larger neighbour are counted, so the top record is excluded; a root
    // with nothing larger gives 0.
    for (const QmfLevel* p = pRoot; p->pLarger != nullptr; p = p->pLarger)
        ++nLevels;
    return nLevels;
}

uint16_t BandsWritten(const QmfLevel* pRoot)
{
    // The opacity band, when written, is the last band and goes to the separate opacity file, so
    // with four bands it leaves three here.
    return static_cast<uint16_t>(pRoot->pTop->nBands - (pRoot->write_opacity ? 1 : 0));
}

// The header form: the fixed part, the registration, the level table, the table length and its
// encoding byte. Per level one factor per band, from band nFirstBand on.
bool WriteHeader(QRX::CIOStream& stream, const QmfLevel* pRoot, uint8_t nColourSpace, uint16_t nBands,
                 uint16_t nFirstBand)
{
    const QmfLevel* pTop = pRoot->pTop;
    QRXFileInfo defaults{};
    QRXFileInfoInit(&defaults);
    // A missing file info falls back to the initialised defaults, which are freed again below on
    // every path.
    const QRXFileInfo& info = pRoot->pFileInfo != nullptr ? *pRoot->pFileInfo : defaults;
    bool bOk = stream.WriteMSB(uint8_t{0x65}) && stream.WriteMSB(pRoot->nVersion) &&
               stream.WriteMSB(static_cast<uint8_t>(pRoot->nHeaderByte2)) && stream.WriteMSB(nColourSpace) &&
               stream.WriteMSB(pRoot->nLevels) && stream.WriteMSB(pRoot->nSubBands) && stream.WriteMSB(pTop->nWidth) &&
               stream.WriteMSB(pTop->nHeight) && stream.WriteMSB(nBands) && stream.WriteMSB(uint16_t{1}) &&
               stream.WriteMSB(pRoot->nBlockWidth) && stream.WriteMSB(pRoot->nBlockHeight) &&
               stream.WriteMSB(info.nCompressionRatio) && stream.WriteMSB(static_cast<uint8_t>(info.eCellUnits)) &&
               stream.WriteLSB(info.fCellIncrementX) && stream.WriteLSB(info.fCellIncrementY) &&
               stream.WriteLSB(info.fOriginX) && stream.WriteLSB(info.fOriginY) && WriteName(stream, info.szDatum) &&
               WriteName(stream, info.szProjection);
    // The level table has one record per level from the root up to the top record, which is left
    // out, and it stops at the first failed write.
    for (const QmfLevel* p = pRoot; bOk && p != pTop; p = p->pLarger) {
        bOk = stream.WriteMSB(static_cast<uint8_t>(p->nLevel)) && stream.WriteMSB(p->nWidth) &&
              stream.WriteMSB(p->nHeight);
        for (uint16_t b = 0; bOk && b < nBands; ++b)
            bOk = stream.WriteMSB(p->pSteps[nFirstBand + b]);
    }
    QRXFileInfoFree(&defaults);
    // This is computed from the same block count that convert_block_table uses: a count of 11
    // gives 11 * 8 + 1 = 89.
    const uint64_t nTableLength = get_qmf_tree_nr_blocks(pRoot) * 8 + 1;
    return bOk && stream.WriteMSB(static_cast<uint32_t>(nTableLength)) && stream.WriteMSB(uint8_t{1});
}

}  // namespace

int32_t convert_block_table(QmfLevel* pRoot, uint64_t nTablePos, QRX::CIOStream* pStream)
{
    if (pRoot == nullptr || pStream == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // The table has one entry fewer than this count for the blocks, and version 2 uses the extra
    // entry for the total.
    const uint64_t nEntries = get_qmf_tree_nr_blocks(pRoot);  // blocks + 1
    const bool bAbsolute = pRoot->nVersion >= 3;
    const uint64_t nEntryBytes = bAbsolute ? 12 : 8;
    // Version 3 offsets start at the first byte after a table of 12-byte entries: with the table
    // at 1000 and two blocks, the first offset is 1024.
    uint64_t nOffset = bAbsolute ? nTablePos + 12 * (nEntries - 1) : 0;
    for (uint64_t i = 0; i + 1 < nEntries; ++i) {
        const auto nAt = static_cast<int64_t>(nTablePos + i * nEntryBytes);
        uint64_t nLength = 0;
        // Each entry is read as a length and then rewritten in place with the running offset.
        // Blocks of 100 and 50 bytes give version 2 entries 0 and 100, or version 3 entries (1024,
        // 100) and (1124, 50).
        if (!pStream->Seek(nAt, 0) || !pStream->ReadLSB(nLength) || !pStream->Seek(nAt, 0) ||
            !pStream->WriteLSB(nOffset) || (bAbsolute && !pStream->WriteLSB(static_cast<uint32_t>(nLength))))
            return ErrorOf(pStream);
        nOffset += nLength;
    }
    // After the loop the stream sits on the last entry, which receives the total, 150 in the
    // example.
    if (!bAbsolute && !pStream->WriteLSB(nOffset))
        return ErrorOf(pStream);
    return pStream->GetError().GetCode();
}

int32_t write_compressed_level(QmfLevel* pLevel, QRX::CIOStream* pOutput)
{
    if (pLevel == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    return CopyLevelStream(pLevel->level_stream, pLevel->level_stream_name, pOutput);
}

int32_t write_compressed_level_opacity(QmfLevel* pLevel)
{
    if (pLevel == nullptr || pLevel->pRoot == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // Level opacity streams are collected into the root's opacity stream, and append_opacity_file
    // later copies that stream to the output.
    return CopyLevelStream(pLevel->level_opacity_stream, pLevel->level_opacity_stream_name, pLevel->pRoot->opacity_stream);
}

int32_t append_opacity_file(QmfLevel* pRoot, QRX::CIOStream* pOutput)
{
    if (pRoot == nullptr || pRoot->opacity_stream == nullptr || pOutput == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    QRX::CIOStream*& pStream = pRoot->opacity_stream;
    // Its size is found by seeking to the end, and -1 on failure makes CopyStream report the
    // error.
    const int64_t nSize = pStream->Seek(0, 2) ? pStream->Tell() : -1;
    const int32_t nResult = CopyStream(pStream, nSize, pOutput);
    // The name is taken before the stream object is deleted, so that the file can still be removed
    // afterwards.
    const QRX::CWideText name = pStream->GetName();
    char16_t* pszNoName = nullptr;
    // With a null name, CloseTemporaryStream only closes and deletes the stream and clears the
    // root's pointer; the file itself is deleted just below.
    QRX::VAV::detail::CloseTemporaryStream(pStream, pszNoName);
    if (name.Length() > 0)
        (void)QRXDeleteFileW(name.c_str());
    return nResult;
}

int32_t write_compressed_preamble(QmfLevel* pRoot, QRX::CIOStream* pOutput, QRX::VAV::CFile* pFile)
{
    if (pRoot == nullptr || pOutput == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // Recorded on the root before either branch runs.
    pRoot->pOutputStream = pOutput;
    pRoot->nLevels = CountLevels(pRoot);
    if (pRoot->nVersion != 2) {
        if (pFile == nullptr)
            return QRX_ERROR_INVALID_PARAMETER;
        // A compressor attaches its tree for its whole life; only a tree lent for this call goes back.
        const bool bLend = pFile->GetLevelTree() != pRoot;
        if (bLend)
            pFile->AttachLevelTree(pRoot);
        const QRX::CError error = pFile->SetupBoxes();
        if (bLend)
            pFile->DetachLevelTree();
        if (error.Failed())
            return error.GetCode();
        return pOutput->GetError().GetCode();
    }
    if (!WriteHeader(*pOutput, pRoot, static_cast<uint8_t>(pRoot->nColourSpace), BandsWritten(pRoot), 0))
        return ErrorOf(pOutput);
    // The block table starts right after the header, and convert_block_table later works from this
    // position.
    pRoot->block_table_pos = static_cast<uint64_t>(pOutput->Tell());
    return pOutput->GetError().GetCode();
}

int32_t write_compressed_preamble_opacity(QmfLevel* pRoot, QRX::CIOStream* pStream)
{
    if (pRoot == nullptr || pStream == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    pRoot->nLevels = CountLevels(pRoot);
    // The header for the opacity file describes one band with colour space 1, and its factors are
    // taken from the last band, nBands - 1.
    if (!WriteHeader(*pStream, pRoot, 1, 1, static_cast<uint16_t>(pRoot->pTop->nBands - 1)))
        return ErrorOf(pStream);
    pRoot->opacity_table_pos = static_cast<uint64_t>(pStream->Tell());
    return pStream->GetError().GetCode();
}

int32_t write_trailing_boxes(QRX::CIOStream* pOutput, uint64_t /*nTablePos*/, QRX::VAV::CFile* pFile)
{
    if (pOutput == nullptr || pFile == nullptr)
        return QRX_ERROR_INVALID_PARAMETER;
    // The file object receives the current end position, and the output's position is saved around
    // the call and then restored, so whatever the boxes write elsewhere, the stream ends where the
    // data ended.
    const int64_t nEnd = pOutput->Tell();
    pOutput->SavePosition();
    const QRX::CError error = pFile->WriteMetadataBoxes(static_cast<uint64_t>(nEnd));
    pOutput->RestorePosition();
    if (error.Failed()) {
        QRXLog(QRXLogCategoryCodec, 40000, u"write_compressed_level returns ERROR %ls", error.GetMessage().c_str());
        return error.GetCode();
    }
    return 0;
}
