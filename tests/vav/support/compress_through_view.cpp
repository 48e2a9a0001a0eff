/*
 * Compresses test pictures through a CView, reads the written files back through the flat C
 * interface, and checks every block with the reader's own parsing. Describe builds the file info
 * that OpenOutputFor applies to the view, together with 16-bit band ranges, block size and a
 * queued label, before opening the output. Compress then either pushes rows with WriteLine or lets
 * the view pull them through an SPictureLineClient whose callback copies picture rows into float
 * lines. EveryBlockUnpacks opens the file as a VAV::CFile and walks its level tree, reading each
 * block and unpacking each of its streams. Explicit instantiations at the end provide 8-bit and
 * 16-bit cell versions.
 */
#include "tests/vav/support/compress_through_view.h"

#include <memory>
#include <type_traits>
#include <vector>

#include "runtime/file_stream.h"
#include "runtime/memory.h"
#include "vav/boxes/vav_header.h"
#include "vav/coding/block_unpack.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"
#include "view/c_interface.h"

namespace QRX::test::vav {

namespace {

// What a Picture16 holds: twelve significant bits.
constexpr int64_t kTwelveBitMaximum = 4095;

// Any cell type other than uint8_t maps to CELL_UINT16; only uint8_t and uint16_t are
// instantiated.
template <typename Cell>
constexpr SDK::CellType kCellType = std::is_same_v<Cell, uint8_t> ? SDK::CELL_UINT8 : SDK::CELL_UINT16;

// Big-endian: the bytes 00 00 01 02 give 258.
uint32_t ReadBE32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Frees blocks returned by ReadFileBlock with QRXMemFree whenever the owning unique_ptr goes out
// of scope, including on the early failure returns.
struct SFreeBlock {
    void operator()(uint8_t* p) const { QRXMemFree(p); }
};

// One block: the big-endian offsets of its sub-band streams after the first, then the streams, each
// unpacked to the block's cells (clipped at the level's edge).
::testing::AssertionResult BlockUnpacks(const uint8_t* pBlock, uint64_t nLength, const QmfLevel& level, uint32_t nColumn,
                                        uint32_t nRow, bool bWide)
{
    // Blocks in the last column and row are clipped: a width of 100 with 64-wide blocks gives
    // column 1 a width of min(64, 100 - 64) = 36.
    const uint64_t w = std::min<uint64_t>(level.nBlockWidth, level.nWidth - uint64_t{nColumn} * level.nBlockWidth);
    const uint64_t h = std::min<uint64_t>(level.nBlockHeight, level.nHeight - uint64_t{nRow} * level.nBlockHeight);
    // Level 0 carries four streams per band and every other level three, so three bands at level 0
    // give 12 streams and a 44-byte offset table.
    const uint32_t nStreams = level.nBands * (level.nLevel == 0 ? 4u : 3u);
    const uint64_t nTable = 4 * (uint64_t{nStreams} - 1);
    if (nTable > nLength)
        return ::testing::AssertionFailure() << "offset table of " << nTable << " bytes in a block of " << nLength;
    const uint64_t nPayload = nLength - nTable;
    for (uint32_t s = 0; s < nStreams; ++s) {
        // The first stream starts at payload offset 0 and has no table entry; stream s ends where
        // entry s begins, and the last stream ends at the payload's end.
        const uint64_t nStart = s == 0 ? 0 : ReadBE32(pBlock + 4 * (s - 1));
        const uint64_t nEnd = s + 1 == nStreams ? nPayload : ReadBE32(pBlock + 4 * s);
        // An empty stream, a stream ending before it starts, or one running past the payload fails
        // the block.
        if (nStart >= nEnd || nEnd > nPayload)
            return ::testing::AssertionFailure() << "stream " << s << " spans " << nStart << " to " << nEnd << " of "
                                                 << nPayload;
        void* pValues = nullptr;
        // The expected unpacked size: w × h cells at 4 bytes when wide or 2 otherwise, so a full
        // 64×64 narrow block expects 8192 bytes.
        const auto nBytes = static_cast<uint32_t>(w * h * (bWide ? 4 : 2));
        // The unpacked values are freed without being compared; only the result code is checked.
        const int32_t nResult = (bWide ? unpack_data32 : unpack_data16)(
            &pValues, pBlock + nTable + nStart, nBytes, static_cast<uint32_t>(nEnd - nStart), 1);
        QRXMemFree(pValues);
        if (nResult != 0)
            return ::testing::AssertionFailure() << "stream " << s << " unpacks with " << nResult;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult BlocksUnpack(VAV::CFile& file, const char* pszWhich)
{
    const QmfLevel* pRoot = file.GetLevelTreeRoot();
    if (pRoot == nullptr || file.GetComponent(0) == nullptr)
        return ::testing::AssertionFailure() << pszWhich << ": no level tree";
    // Whether the 32-bit or the 16-bit unpacker is used depends on component 0 alone.
    const bool bWide = file.GetComponent(0)->GetBits() > 8;
    uint32_t nBlock = 0;
    // Visits every level that has a larger successor, smallest first, so the final node of the
    // chain is never walked.
    for (const QmfLevel* pLevel = pRoot; pLevel->pLarger != nullptr; pLevel = pLevel->pLarger) {
        // Block numbers must run on without gaps, row by row within each level: a first level of
        // 2×1 blocks means the next level must start at block 2.
        if (pLevel->nFirstBlock != int32_t(nBlock))
            return ::testing::AssertionFailure() << pszWhich << ": level " << pLevel->nLevel << " starts at block "
                                                 << pLevel->nFirstBlock << ", not " << nBlock;
        for (uint32_t nRow = 0; nRow < pLevel->nBlocksDown; ++nRow) {
            for (uint32_t nColumn = 0; nColumn < pLevel->nBlocksAcross; ++nColumn, ++nBlock) {
                uint32_t nLength = 0;
                const std::unique_ptr<uint8_t, SFreeBlock> pBlock(file.ReadFileBlock(nBlock, nLength));
                if (pBlock == nullptr)
                    return ::testing::AssertionFailure() << pszWhich << ": block " << nBlock << " cannot be read";
                const auto result = BlockUnpacks(pBlock.get(), nLength, *pLevel, nColumn, nRow, bWide);
                if (!result)
                    return ::testing::AssertionFailure() << pszWhich << ": block " << nBlock << ": " << result.message();
            }
        }
    }
    // Catches a table that holds more or fewer blocks than the levels account for.
    if (nBlock != file.GetBlockCount())
        return ::testing::AssertionFailure() << pszWhich << ": " << nBlock << " blocks in the levels, "
                                             << file.GetBlockCount() << " in the table";
    return ::testing::AssertionSuccess();
}

}  // namespace

template <typename Cell>
SPictureLineClient<Cell>::SPictureLineClient(const BasicPicture<Cell>& picture) : pPicture(&picture)
{
    // Only the read-line callback is installed; a test installs CancelAfter itself when it needs
    // cancelling.
    pfnReadLine = ReadPictureLine<Cell>;
}

template <typename Cell>
int32_t ReadPictureLine(CView::CompressionClient* pClient, uint32_t nLine, float** ppLines)
{
    // The cast holds because only SPictureLineClient's constructor installs this callback.
    auto& client = *static_cast<SPictureLineClient<Cell>*>(pClient);
    const BasicPicture<Cell>& picture = *client.pPicture;
    for (uint16_t b = 0; b < picture.nBands; ++b)
        for (uint32_t x = 0; x < picture.nWidth; ++x)
            ppLines[b][x] = picture.At(b, x, nLine);
    // Counted after the copy, so CancelAfter sees the number of lines already delivered.
    ++client.nLinesRead;
    return 1;
}

bool CancelAfter(CView::CompressionClient* pClient)
{
    auto& client = *static_cast<SCountingClient*>(pClient);
    // With the default nCancelAfter of UINT32_MAX this cancels only after that many lines.
    return client.nLinesRead >= client.nCancelAfter;
}

template <typename Cell>
QRXFileInfo Describe(const BasicPicture<Cell>& picture, const SCompression& options)
{
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = picture.nWidth;
    info.nHeight = picture.nHeight;
    info.nBands = picture.nBands;
    // The rate is truncated: 1.5 becomes 1.
    info.nCompressionRatio = static_cast<uint16_t>(options.dRate);
    // Two bands are described as greyscale as well.
    info.eColourSpace = picture.nBands >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    info.eCellType = kCellType<Cell>;
    info.nFormatVersion = options.nVersion;
    info.nBitDepth = 8 * sizeof(Cell);
    info.fCellIncrementX = 1.0;
    info.fCellIncrementY = -1.0;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    return info;
}

template <typename Cell>
QRXError OpenOutputFor(CView& view, const std::string& path, const BasicPicture<Cell>& picture,
                       const SCompression& options)
{
    QRXFileInfo info = Describe(picture, options);
    // Band descriptions are written only when a last-band name is given: that band gets the name
    // and every other band gets "Band".
    if (!options.lastBandName.empty() && info.pBandInfo == nullptr &&
        QRXFileBandInfoAllocate(&info.pBandInfo, info.nBands) == QRX_ERROR_NONE) {
        for (uint16_t b = 0; b < info.nBands; ++b) {
            info.pBandInfo[b].nBits = info.nBitDepth;
            info.pBandInfo[b].szDescription = QRXStrDup(b + 1 == info.nBands ? options.lastBandName.c_str() : "Band");
        }
    }
    CError error = view.ApplyFileInfo(info);
    // Freed straight after ApplyFileInfo, together with any band info and strings allocated above.
    QRXFileInfoFree(&info);
    if (error.Failed())
        return error.GetCode();
    // Runs after ApplyFileInfo and before the output opens, so the 16-bit bands carry 0 to 4095
    // when writing starts.
    if constexpr (!std::is_same_v<Cell, uint8_t>) {
        for (uint16_t b = 0; b < picture.nBands; ++b)
            (void)view.UpdateBandRange(b, kCellType<Cell>, 0, kTwelveBitMaximum);
    }
    (void)view.SetParameter("VAV:BLOCKSIZE:X", options.nBlockWidth);
    (void)view.SetParameter("VAV:BLOCKSIZE:Y", options.nBlockHeight);
    if (options.pLabel != nullptr)
        view.GetExtraBoxes().push_back(options.pLabel);
    error = view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 1);
    if (error.Failed())
        return error.GetCode();
    // A label still queued after the output opens is reported as a failure.
    if (options.pLabel != nullptr && !view.GetExtraBoxes().empty())
        return QRX_ERROR_UNKNOWN;  // the writer did not take the queued boxes
    return QRX_ERROR_NONE;
}

template <typename Cell>
QRXError Compress(const std::string& path, const BasicPicture<Cell>& picture, const SCompression& options)
{
    CView view;
    if (const QRXError eError = OpenOutputFor(view, path, picture, options); eError != QRX_ERROR_NONE)
        return eError;
    // Runs after the output is open and before any line is written.
    if (options.beforeLines) {
        if (const QRXError eError = options.beforeLines(view); eError != QRX_ERROR_NONE)
            return eError;
    }
    CError error;
    if (options.bPull) {
        // The client lives on the stack for the whole of Write and is not used after Close.
        SPictureLineClient<Cell> client(picture);
        (void)view.SetCompressionClient(&client);
        error = view.Write();
        (void)view.Close(true);
        return error.GetCode();
    }
    std::vector<void*> lines(picture.nBands);
    // Each row hands the view one row pointer per band; the first failing WriteLine returns its
    // code at once, before Close is reached.
    for (uint32_t y = 0; y < picture.nHeight; ++y) {
        for (uint16_t b = 0; b < picture.nBands; ++b)
            lines[b] = const_cast<Cell*>(picture.Row(b, y));
        error = view.WriteLine(kCellType<Cell>, picture.nBands, lines.data(), nullptr);
        if (error.Failed())
            return error.GetCode();
    }
    (void)view.Close(true);
    return QRX_ERROR_NONE;
}

template <typename Cell>
BasicPicture<Cell> ReadBack(const std::string& path, const BasicPicture<Cell>& like)
{
    QRXFileView pView = nullptr;
    if (QRXviewOpen(path.c_str(), &pView, nullptr) != QRX_ERROR_NONE)
        return {};
    // Sized after like and read over a window covering every cell at full size; the first line
    // that does not return 0 stops the loop and yields an empty picture.
    BasicPicture<Cell> picture(like.nWidth, like.nHeight, like.nBands);
    std::vector<uint32_t> bands(like.nBands);
    for (uint16_t b = 0; b < like.nBands; ++b)
        bands[b] = b;
    bool bRead = QRXviewSetWindow(pView, like.nBands, bands.data(), 0, 0, like.nWidth - 1, like.nHeight - 1,
                                  like.nWidth, like.nHeight) == QRX_ERROR_NONE;
    std::vector<void*> lines(like.nBands);
    for (uint32_t y = 0; bRead && y < like.nHeight; ++y) {
        for (uint16_t b = 0; b < like.nBands; ++b)
            lines[b] = &picture.At(b, 0, y);
        bRead = QRXviewReadLineBilTyped(pView, kCellType<Cell>, lines.data()) == 0;
    }
    // The file stays loaded, as an application's reads leave it; each test writes its own names.
    (void)QRXviewCloseFreeCache(pView, 0);
    return bRead ? picture : BasicPicture<Cell>();
}

::testing::AssertionResult EveryBlockUnpacks(const std::string& path)
{
    CFileIOStream stream;
    if (stream.Open(CWideText(path.c_str()), false).Failed())
        return ::testing::AssertionFailure() << path << " cannot be opened";
    VAV::CFile file;
    if (file.Open(&stream).Failed())
        return ::testing::AssertionFailure() << path << " is no VAV file";
    auto result = BlocksUnpack(file, "main file");
    // The opacity file is checked only when the main file has passed.
    if (result && file.GetOpacityFile() != nullptr)
        result = BlocksUnpack(*file.GetOpacityFile(), "opacity file");
    return result;
}

// These instantiations let the header's declarations link for 8-bit and 16-bit pictures.
template struct SPictureLineClient<uint8_t>;
template struct SPictureLineClient<uint16_t>;
template int32_t ReadPictureLine<uint8_t>(CView::CompressionClient*, uint32_t, float**);
template int32_t ReadPictureLine<uint16_t>(CView::CompressionClient*, uint32_t, float**);
template QRXFileInfo Describe(const Picture&, const SCompression&);
template QRXFileInfo Describe(const Picture16&, const SCompression&);
template QRXError OpenOutputFor(CView&, const std::string&, const Picture&, const SCompression&);
template QRXError OpenOutputFor(CView&, const std::string&, const Picture16&, const SCompression&);
template QRXError Compress(const std::string&, const Picture&, const SCompression&);
template QRXError Compress(const std::string&, const Picture16&, const SCompression&);
template Picture ReadBack(const std::string&, const Picture&);
template Picture16 ReadBack(const std::string&, const Picture16&);

}  // namespace QRX::test::vav
