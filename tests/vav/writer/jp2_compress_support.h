#pragma once

// Compressing pictures into JPEG 2000 files through a view, as an application does (pushed lines, or
// lines the view pulls from a compression client), and decoding the results with opj_decompress.

#include <gtest/gtest.h>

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
#include "vav/reader/register_vav.h"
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

// A picture of any depth: band after band, row by row, values held in 32 bits.
struct SSource {
    uint32_t nWidth = 0, nHeight = 0;
    uint8_t nBits = 8;
    uint16_t nBands = 1;
    std::vector<uint32_t> samples;
    uint32_t At(uint16_t b, uint32_t x, uint32_t y) const { return samples[(size_t{b} * nHeight + y) * nWidth + x]; }
};

template <typename Cell>
SSource FromPicture(const BasicPicture<Cell>& picture, uint8_t nBits)
{
    SSource source{picture.nWidth, picture.nHeight, nBits, picture.nBands, {}};
    source.samples.assign(picture.samples.begin(), picture.samples.end());
    return source;
}

// Seeded noise over the full range of the depth.
inline SSource Noise(uint32_t nWidth, uint32_t nHeight, uint16_t nBands, uint8_t nBits, uint32_t nSeed)
{
    SSource source{nWidth, nHeight, nBits, nBands, std::vector<uint32_t>(size_t{nWidth} * nHeight * nBands)};
    uint64_t state = nSeed * 0x9E3779B97F4A7C15ull + 1;
    for (uint32_t& v : source.samples) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<uint32_t>(state >> 33) & ((uint32_t{1} << nBits) - 1);
    }
    return source;
}

struct SOptions {
    std::string fileName = "out.jp2";
    bool bPull = false;
    uint32_t nCancelAfter = UINT32_MAX;  // pull: the client cancels once it has read this many lines
    std::function<void(CView&)> setUp{};  // parameters and anything else before the output opens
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
    for (uint16_t b = 0; b < client.pSource->nBands; ++b)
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

// Grey for one band, RGB for three or more; 8-bit cells up to 8 bits, else 16-bit cells.
inline CError Describe(CView& view, const SSource& source)
{
    QRXFileInfo info{};
    QRXFileInfoInit(&info);
    info.nWidth = source.nWidth;
    info.nHeight = source.nHeight;
    info.nBands = source.nBands;
    info.nCompressionRatio = 1;
    info.eColourSpace = source.nBands >= 3 ? QRX_COLOURSPACE_RGB : QRX_COLOURSPACE_GREYSCALE;
    info.eCellType = source.nBits <= 8 ? SDK::CELL_UINT8 : SDK::CELL_UINT16;
    info.nBitDepth = source.nBits <= 8 ? 8 : 16;
    info.fCellIncrementX = 1.0;
    info.fCellIncrementY = -1.0;
    info.eCellUnits = QRX_CELL_UNITS_METERS;
    if (QRXFileBandInfoAllocate(&info.pBandInfo, info.nBands) == QRX_ERROR_NONE) {
        for (uint16_t b = 0; b < info.nBands; ++b) {
            info.pBandInfo[b].nBits = source.nBits;
            info.pBandInfo[b].szDescription = QRXStrDup(b == 3 ? "AllOpacity" : "Band");
        }
    }
    CError error = view.ApplyFileInfo(info);
    QRXFileInfoFree(&info);
    return error;
}

// Pushes every line in the view's input cell type (8- or 16-bit).
inline CError PushLines(CView& view, const SSource& source)
{
    const bool bWide = source.nBits > 8;
    std::vector<std::vector<uint16_t>> wide(source.nBands, std::vector<uint16_t>(source.nWidth));
    std::vector<std::vector<uint8_t>> narrow(source.nBands, std::vector<uint8_t>(source.nWidth));
    std::vector<void*> lines(source.nBands);
    for (uint32_t y = 0; y < source.nHeight; ++y) {
        for (uint16_t b = 0; b < source.nBands; ++b) {
            for (uint32_t x = 0; x < source.nWidth; ++x) {
                wide[b][x] = static_cast<uint16_t>(source.At(b, x, y));
                narrow[b][x] = static_cast<uint8_t>(source.At(b, x, y));
            }
            lines[b] = bWide ? static_cast<void*>(wide[b].data()) : static_cast<void*>(narrow[b].data());
        }
        CError error = view.WriteLine(bWide ? SDK::CELL_UINT16 : SDK::CELL_UINT8, source.nBands, lines.data(), nullptr);
        if (error.Failed())
            return error;
    }
    return CError();
}

// Opens the output on the view and compresses the source into it; the first failure.
inline CError CompressWith(CView& view, const std::string& path, const SSource& source, const SOptions& options,
                           SSourceClient* pClient = nullptr)
{
    QRX_RETURN_IF_FAILED(Describe(view, source), "test", u"describe");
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

// The file decoded by opj_decompress equals the source, sample for sample.
inline ::testing::AssertionResult DecodesToSource(const std::string& path, const SSource& source)
{
    const std::string output = path + (source.nBands >= 3 ? ".ppm" : ".pgm");
    const std::string log = CommandOutput("opj_decompress -i " + path + " -o " + output + " 2>&1");
    SPnmImage image;
    if (!ReadPnm(output, image))
        return ::testing::AssertionFailure() << "no image decoded: " << log;
    std::filesystem::remove(output);
    const uint32_t nChannels = source.nBands >= 3 ? 3 : 1;
    if (image.nWidth != source.nWidth || image.nHeight != source.nHeight || image.nChannels != nChannels)
        return ::testing::AssertionFailure() << "decoded " << image.nWidth << " x " << image.nHeight << " x " << image.nChannels;
    for (size_t i = 0; i < image.vSamples.size(); ++i) {
        const auto b = static_cast<uint16_t>(i % nChannels);
        const size_t nCell = i / nChannels;
        const uint32_t nExpected = source.At(b, static_cast<uint32_t>(nCell % source.nWidth), static_cast<uint32_t>(nCell / source.nWidth));
        if (image.vSamples[i] != nExpected)
            return ::testing::AssertionFailure() << "band " << b << " cell " << nCell << ": " << image.vSamples[i]
                                                 << " instead of " << nExpected;
    }
    return ::testing::AssertionSuccess();
}

inline JP2::CWriter* JP2WriterOf(CView& view)
{
    return dynamic_cast<JP2::CWriter*>(view.GetWriter());
}

}  // namespace QRX::test::jp2c
