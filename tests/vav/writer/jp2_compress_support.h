#pragma once

// Compressing pictures into JPEG 2000 files through a view, as an application does (pushed lines, or
// lines the view pulls from a compression client), and decoding the results with opj_decompress.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "jp2/file/jp2_file.h"
#include "tests/jp2/jp2_toolkit.h"
#include "tests/jp2/jp2_write_support.h"
#include "tests/support/scene_picture.h"
#include "vav/registry/register_vav.h"
#include "vav/writer/jp2_writer.h"
#include "view/file_info.h"
#include "view/view.h"
#include "view/view_writer.h"

namespace QRX::test::jp2c {

// Both file types and the JPEG 2000 writer registered, as the host library assembles them.
class CCompressorToolkit {
public:
    CCompressorToolkit()
    {
        (void)SDK::CFormatRegistry::Clear();
        (void)VAV::RegisterVavFormat();
        (void)RegisterJP2Views();
        (void)JP2::RegisterJP2Writer();
        QRXsdkInit();
    }
    ~CCompressorToolkit()
    {
        QRXsdkShutdown();
        (void)SDK::CFormatRegistry::Clear();
    }
    CCompressorToolkit(const CCompressorToolkit&) = delete;
    CCompressorToolkit& operator=(const CCompressorToolkit&) = delete;
};

// A picture of any depths: band after band, row by row.
struct SSource {
    uint32_t nWidth = 0, nHeight = 0;
    std::vector<uint8_t> bits;  // per band
    bool bSigned = false;
    std::vector<int32_t> samples;

    uint16_t Bands() const { return static_cast<uint16_t>(bits.size()); }
    uint8_t Deepest() const { return *std::max_element(bits.begin(), bits.end()); }
    int32_t At(uint16_t b, uint32_t x, uint32_t y) const { return samples[(size_t{b} * nHeight + y) * nWidth + x]; }
};

template <typename Cell>
SSource FromPicture(const BasicPicture<Cell>& picture, uint8_t nBits)
{
    SSource source{picture.nWidth, picture.nHeight, std::vector<uint8_t>(picture.nBands, nBits), false, {}};
    source.samples.assign(picture.samples.begin(), picture.samples.end());
    return source;
}

// Seeded noise over the full range of each band's depth.
inline SSource Noise(uint32_t nWidth, uint32_t nHeight, std::vector<uint8_t> bits, uint32_t nSeed, bool bSigned = false)
{
    SSource source{nWidth, nHeight, std::move(bits), bSigned, {}};
    source.samples.resize(size_t{nWidth} * nHeight * source.Bands());
    uint64_t state = nSeed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < source.samples.size(); ++i) {
        const uint8_t nBits = source.bits[i / (size_t{nWidth} * nHeight)];
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const auto v = static_cast<int32_t>((state >> 33) & ((uint64_t{1} << nBits) - 1));
        source.samples[i] = bSigned ? v - (1 << (nBits - 1)) : v;
    }
    return source;
}

inline SSource Noise(uint32_t nWidth, uint32_t nHeight, uint16_t nBands, uint8_t nBits, uint32_t nSeed)
{
    return Noise(nWidth, nHeight, std::vector<uint8_t>(nBands, nBits), nSeed);
}

struct SOptions {
    std::string fileName = "out.jp2";
    bool bPull = false;
    uint32_t nCancelAfter = UINT32_MAX;  // pull: the client cancels once it has read this many lines
    std::function<void(CView&)> setUp{};  // parameters and anything else before the output opens
    std::function<void(QRXFileInfo&)> describe{};  // changes to the description the view is given
};

// A client that reads its lines from a source; it can cancel after some lines.
struct SSourceClient : CView::CompressionClient {
    const SSource* pSource = nullptr;
    uint32_t nCancelAfter = UINT32_MAX;
    std::atomic<uint32_t> nLinesRead{0};
    std::atomic<uint32_t> nProgressCalls{0};
};

inline int32_t ReadSourceLine(CView::CompressionClient* pClient, uint32_t nLine, float** ppLines)
{
    auto& client = *static_cast<SSourceClient*>(pClient);
    for (uint16_t b = 0; b < client.pSource->Bands(); ++b)
        for (uint32_t x = 0; x < client.pSource->nWidth; ++x)
            ppLines[b][x] = static_cast<float>(client.pSource->At(b, x, nLine));
    ++client.nLinesRead;
    return 1;
}

inline bool CancelAfterLines(CView::CompressionClient* pClient)
{
    auto& client = *static_cast<SSourceClient*>(pClient);
    return client.nLinesRead >= client.nCancelAfter;
}

inline void CountProgress(CView::CompressionClient* pClient, uint32_t /*nLine*/)
{
    ++static_cast<SSourceClient*>(pClient)->nProgressCalls;
}

// Grey for one band, several bands for two, RGB for three or more; 8-bit cells up to 8 bits, else
// 16-bit cells (signed for signed data). A fourth band is "AllOpacity".
inline CError Describe(CView& view, const SSource& source, const std::function<void(QRXFileInfo&)>& adjust = {})
{
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = source.nWidth;
    info.nHeight = source.nHeight;
    info.nBands = source.Bands();
    info.nCompressionRatio = 1;
    info.eColourSpace = source.Bands() >= 3 ? QRX_COLOURSPACE_RGB
                                            : (source.Bands() == 2 ? QRX_COLOURSPACE_MULTIBAND : QRX_COLOURSPACE_GREYSCALE);
    const bool bWide = source.Deepest() > 8;
    info.eCellType = source.bSigned ? (bWide ? SDK::CELL_INT16 : SDK::CELL_INT8) : (bWide ? SDK::CELL_UINT16 : SDK::CELL_UINT8);
    info.nBitDepth = bWide ? 16 : 8;
    info.fCellIncrementX = 1.0;
    info.fCellIncrementY = -1.0;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    if (QRXFileBandInfoAllocate(&info.pBandInfo, info.nBands) == QRX_ERROR_NONE) {
        for (uint16_t b = 0; b < info.nBands; ++b) {
            info.pBandInfo[b].nBits = source.bits[b];
            info.pBandInfo[b].bSigned = source.bSigned ? 1 : 0;
            info.pBandInfo[b].szDescription = QRXStrDup(b == 3 ? "AllOpacity" : "Band");
        }
    }
    if (adjust)
        adjust(info);
    CError error = view.ApplyFileInfo(info);
    QRXFileInfoFree(&info);
    return error;
}

// Pushes every line in 16-bit cells (signed for signed data) or 8-bit cells.
inline CError PushLines(CView& view, const SSource& source)
{
    const bool bWide = source.Deepest() > 8;
    const SDK::CellType eType =
        source.bSigned ? (bWide ? SDK::CELL_INT16 : SDK::CELL_INT8) : (bWide ? SDK::CELL_UINT16 : SDK::CELL_UINT8);
    std::vector<std::vector<uint16_t>> wide(source.Bands(), std::vector<uint16_t>(source.nWidth));
    std::vector<std::vector<uint8_t>> narrow(source.Bands(), std::vector<uint8_t>(source.nWidth));
    std::vector<void*> lines(source.Bands());
    for (uint32_t y = 0; y < source.nHeight; ++y) {
        for (uint16_t b = 0; b < source.Bands(); ++b) {
            for (uint32_t x = 0; x < source.nWidth; ++x) {
                wide[b][x] = static_cast<uint16_t>(source.At(b, x, y));
                narrow[b][x] = static_cast<uint8_t>(source.At(b, x, y));
            }
            lines[b] = bWide ? static_cast<void*>(wide[b].data()) : static_cast<void*>(narrow[b].data());
        }
        CError error = view.WriteLine(eType, source.Bands(), lines.data(), nullptr);
        if (error.Failed())
            return error;
    }
    return CError();
}

// Opens the output on the view and compresses the source into it; the first failure.
inline CError CompressWith(CView& view, const std::string& path, const SSource& source, const SOptions& options,
                           SSourceClient* pClient = nullptr)
{
    QRX_RETURN_IF_FAILED(Describe(view, source, options.describe), "test", u"describe");
    if (options.setUp)
        options.setUp(view);
    QRX_RETURN_IF_FAILED(view.OpenOutputFile(CWideText(path.c_str()), nullptr, false, 0), "test", u"open");
    if (!options.bPull)
        return PushLines(view, source);
    SSourceClient ownClient;
    SSourceClient& client = pClient != nullptr ? *pClient : ownClient;
    client.pSource = &source;
    client.pfnReadLine = ReadSourceLine;
    client.nCancelAfter = options.nCancelAfter;
    if (options.nCancelAfter != UINT32_MAX)
        client.pfnCancel = CancelAfterLines;
    (void)view.SetCompressionClient(&client);
    CError error = view.Write();
    (void)view.SetCompressionClient(nullptr);
    return error;
}

inline CError Compress(const std::string& path, const SSource& source, const SOptions& options)
{
    CView view;
    CError error = CompressWith(view, path, source, options);
    (void)view.Close(true);
    return error;
}

// One component of opj_decompress's PGX output: a text line "PG ML <sign><depth> <width> <height>",
// then the samples big-endian in 1, 2 or 4 bytes by depth.
inline ::testing::AssertionResult ComponentEquals(const std::string& path, const SSource& source, uint16_t b)
{
    const std::string bytes = ReadWholeFile(path);
    const size_t nData = bytes.find('\n') + 1;
    if (nData == 0 || bytes.compare(0, 2, "PG") != 0)
        return ::testing::AssertionFailure() << "no component " << b << " decoded";
    const bool bSigned = bytes.find('-') < nData;
    const size_t nBytes = source.bits[b] <= 8 ? 1 : (source.bits[b] <= 16 ? 2 : 4);
    const size_t nCells = size_t{source.nWidth} * source.nHeight;
    if (bytes.size() != nData + nCells * nBytes || bSigned != source.bSigned)
        return ::testing::AssertionFailure() << "component " << b << ": " << bytes.substr(0, nData);
    for (size_t i = 0; i < nCells; ++i) {
        uint32_t v = BigEndian(bytes, nData + nBytes * i, nBytes);
        const uint32_t nSign = uint32_t{1} << (8 * nBytes - 1);
        const int64_t nValue = bSigned && (v & nSign) != 0 ? int64_t{v} - 2 * int64_t{nSign} : int64_t{v};
        const int32_t nExpected = source.samples[size_t{b} * nCells + i];
        if (nValue != nExpected)
            return ::testing::AssertionFailure() << "band " << b << " cell " << i << ": " << nValue << " instead of " << nExpected;
    }
    return ::testing::AssertionSuccess();
}

// The file decoded by opj_decompress equals the source, sample for sample, in every band.
inline ::testing::AssertionResult DecodesToSource(const std::string& path, const SSource& source)
{
    const std::string stem = path + "_decoded";
    const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + stem + ".pgx 2>&1");
    for (uint16_t b = 0; b < source.Bands(); ++b) {
        const std::string component = stem + "_" + std::to_string(b) + ".pgx";
        ::testing::AssertionResult equal = ComponentEquals(component, source, b);
        std::filesystem::remove(component);
        if (!equal)
            return equal << "\n" << log;
    }
    return ::testing::AssertionSuccess();
}

inline JP2::CWriter* JP2WriterOf(CView& view)
{
    return dynamic_cast<JP2::CWriter*>(view.GetWriter());
}

}  // namespace QRX::test::jp2c
