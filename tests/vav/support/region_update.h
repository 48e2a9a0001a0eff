#pragma once

// What the region update tests share: edited pictures, the update through a tiled view, PSNR over a
// part of a picture, and a file's block table as the reader parses it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/file_stream.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scene_picture.h"
#include "tests/vav/support/tiled_picture_view.h"
#include "vav/boxes/metadata_boxes.h"
#include "vav/boxes/vav_header.h"
#include "vav/file/vav_file.h"

namespace QRX::test::vav {

using Bytes = std::vector<uint8_t>;

// What a file's block table says, read with the reader's own parsing.
struct STable {
    std::vector<std::pair<uint64_t, uint64_t>> entries;  // offset and length of every block
    uint64_t nDataEnd = 0;                              // the first byte after the block-data box
    struct SLevel {
        uint32_t nFirst, nAcross, nDown;
    };
    std::vector<SLevel> levels;  // the coded levels, smallest first
};

inline STable ReadTable(const std::string& path)
{
    STable table;
    CFileIOStream stream;
    if (stream.Open(CWideText(path.c_str()), false).Failed())
        return table;
    VAV::CFile file;
    if (file.Open(&stream).Failed())
        return table;
    table.nDataEnd = uint64_t(file.GetQMFBox().m_nBoxOffset) + file.GetQMFBox().m_nBoxLength;
    for (uint32_t n = 0; n < file.GetBlockCount(); ++n) {
        uint64_t nLength = 0, nOffset = 0;
        EXPECT_TRUE(file.GetBlockLocation(n, nLength, nOffset)) << n;
        table.entries.emplace_back(nOffset, nLength);
    }
    for (const QmfLevel* p = file.GetLevelTreeRoot(); p != nullptr && p->pLarger != nullptr; p = p->pLarger)
        table.levels.push_back({uint32_t(p->nFirstBlock), p->nBlocksAcross, p->nBlocksDown});
    (void)file.Close();
    return table;
}

// The 'autf' box as the reader finds it, and how many boxes of that type follow the block data.
struct SStamp {
    bool bPresent = false;
    uint64_t nOffset = 0, nLength = 0;
    float fRatio = 0.0f;
    std::string time;
    uint32_t nBoxesAfterData = 0;
};

inline SStamp ReadStamp(const std::string& path)
{
    SStamp result;
    CFileIOStream stream;
    VAV::CFile file;
    if (stream.Open(CWideText(path.c_str()), false).Failed() || file.Open(&stream).Failed())
        return result;
    const auto& stamp = file.GetAutoFilledBox();
    result = {stamp.m_bPresent, uint64_t(stamp.m_nBoxOffset), stamp.m_nBoxLength, stamp.m_fActualRatio, stamp.m_Time, 0};
    const uint64_t nDataEnd = uint64_t(file.GetQMFBox().m_nBoxOffset) + file.GetQMFBox().m_nBoxLength;
    (void)file.Close();
    const Bytes bytes = ReadFileBytes(path);
    for (uint64_t nAt = nDataEnd; nAt + 8 <= bytes.size();) {
        const uint64_t nLength = uint64_t(bytes[nAt]) << 24 | uint64_t(bytes[nAt + 1]) << 16 | uint64_t(bytes[nAt + 2]) << 8 | bytes[nAt + 3];
        if (std::equal(bytes.begin() + int64_t(nAt) + 4, bytes.begin() + int64_t(nAt) + 8, "autf"))
            ++result.nBoxesAfterData;
        if (nLength < 8)
            break;
        nAt += nLength;
    }
    return result;
}

// The file's bytes with the time of its 'autf' box (as the reader finds it) blanked: updates stamp the
// time they ran at, which two runs need not share. Also whether there was such a box.
inline Bytes BytesWithoutTimeStamp(const std::string& path, bool* pStamped = nullptr)
{
    Bytes bytes = ReadFileBytes(path);
    const SStamp stamp = ReadStamp(path);
    const uint64_t nTime = stamp.nOffset + 8 + 5;  // after the header, the ratio and the length byte
    const bool bStamped = stamp.bPresent && nTime + stamp.time.size() <= bytes.size();
    if (bStamped)
        std::fill_n(bytes.begin() + int64_t(nTime), stamp.time.size(), uint8_t('?'));
    if (pStamped != nullptr)
        *pStamped = bStamped;
    return bytes;
}

// The picture with the region's cells replaced by another scene (a brighter, differently shaped one),
// so that every cell inside changes.
template <typename Cell>
BasicPicture<Cell> Edited(const BasicPicture<Cell>& picture, const SDK::CRect2D& region, const BasicPicture<Cell>& other)
{
    BasicPicture<Cell> edited = picture;
    for (uint16_t b = 0; b < picture.nBands; ++b)
        for (int32_t y = region.m_nY0; y < region.m_nY1; ++y)
            for (int32_t x = region.m_nX0; x < region.m_nX1; ++x)
                edited.At(b, uint32_t(x), uint32_t(y)) = other.At(b, uint32_t(x), uint32_t(y));
    return edited;
}

// PSNR over the cells inside (or outside) a rectangle.
template <typename Cell>
double PartPSNR(const BasicPicture<Cell>& a, const BasicPicture<Cell>& b, const SDK::CRect2D& rect, bool bInside,
                double dPeak = 255.0)
{
    if (a.samples.size() != b.samples.size() || a.samples.empty())
        return 0.0;
    double dSum = 0.0;
    uint64_t nCount = 0;
    for (uint16_t band = 0; band < a.nBands; ++band)
        for (uint32_t y = 0; y < a.nHeight; ++y)
            for (uint32_t x = 0; x < a.nWidth; ++x) {
                const bool bIn = int32_t(x) >= rect.m_nX0 && int32_t(x) < rect.m_nX1 && int32_t(y) >= rect.m_nY0 &&
                                 int32_t(y) < rect.m_nY1;
                if (bIn != bInside)
                    continue;
                const double d = double(a.At(band, x, y)) - double(b.At(band, x, y));
                dSum += d * d;
                ++nCount;
            }
    if (nCount == 0 || dSum == 0.0)
        return INFINITY;
    return 10.0 * std::log10(dPeak * dPeak / (dSum / double(nCount)));
}

// The scene's luma (one band) or its colours (three bands).
inline Picture MakeUpdatePicture(uint32_t nWidth, uint32_t nHeight, uint16_t nBands)
{
    return nBands == 1 ? MakeGreyPicture(nWidth, nHeight) : MakeTerrainPicture(nWidth, nHeight);
}

// Another scene of the same shape: the scene drawn at another size, cropped.
inline Picture MakeOtherPicture(uint32_t nWidth, uint32_t nHeight, uint16_t nBands)
{
    const Picture larger = nBands == 1 ? MakeGreyPicture(nWidth * 2 + 7, nHeight * 2 + 3)
                                       : MakeTerrainPicture(nWidth * 2 + 7, nHeight * 2 + 3);
    return Crop(larger, nWidth / 3, nHeight / 5, nWidth, nHeight);
}

// Opens the file for update through a tiled view of the edited picture and updates the region; the
// first failure.
template <typename Cell>
QRXError Update(const std::string& path, const BasicPicture<Cell>& edited, const SDK::CRect2D& region)
{
    CTiledPictureView<Cell> view(edited);
    const CError opened = view.OpenForUpdate(CWideText(path.c_str()));
    if (opened.Failed())
        return opened.GetCode();
    const QRXError eResult = view.SetUpdateRegion(region).GetCode();
    (void)view.Close(true);
    return eResult;
}

}  // namespace QRX::test::vav
