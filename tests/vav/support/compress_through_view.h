#pragma once

// Compressing scene pictures through a view, as an application does (pushed lines or lines that the
// view pulls from a compression client), reading the files back through the flat interface, and
// walking every block of a written file with the reader's own parsing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/scene_picture.h"
#include "view/file_info.h"
#include "view/view.h"

namespace QRX::test::vav {

using QRX::test::BasicPicture;
using QRX::test::Picture16;

struct SCompression {
    uint8_t nVersion = 2;
    double dRate = 1.0;
    int32_t nBlockWidth = 64;
    int32_t nBlockHeight = 64;
    bool bPull = false;  // the view pulls the lines from a compression client
    SDK::CBox* pLabel = nullptr;  // queued on the view before the output opens; not owned
    std::string lastBandName{};   // the last band's description ("AllOpacity" for an opacity band)
    std::function<QRXError(CView&)> beforeLines{};  // called once the output is open (metadata setters)
};

// The client of a pulled compression: counts the lines read; optionally cancels after some lines.
struct SCountingClient : CView::CompressionClient {
    uint32_t nCancelAfter = UINT32_MAX;
    std::atomic<uint32_t> nLinesRead{0};  // the writer's thread asks the cancel test too
};

// A counting client that reads its lines from a picture.
template <typename Cell>
struct SPictureLineClient : SCountingClient {
    explicit SPictureLineClient(const BasicPicture<Cell>& picture);
    const BasicPicture<Cell>* pPicture = nullptr;
};
using SPictureClient = SPictureLineClient<uint8_t>;

// The client's read-line and cancel callbacks (the constructor sets the first; a test sets the second).
template <typename Cell>
int32_t ReadPictureLine(CView::CompressionClient* pClient, uint32_t nLine, float** ppLines);
bool CancelAfter(CView::CompressionClient* pClient);

// The description of a picture: grey for one band, RGB for three or more; 8-bit cells, or 16-bit cells
// for a Picture16.
template <typename Cell>
QRXFileInfo Describe(const BasicPicture<Cell>& picture, const SCompression& options);

// Describes the picture on the view (with the 16-bit range, the block size and the label) and opens
// the output; the first failure.
template <typename Cell>
QRXError OpenOutputFor(CView& view, const std::string& path, const BasicPicture<Cell>& picture,
                       const SCompression& options);

// Compresses the picture; the result of the last WriteLine or of Write (or the first failure). The
// bands of a Picture16 are given the range 0 to 4095.
template <typename Cell>
QRXError Compress(const std::string& path, const BasicPicture<Cell>& picture, const SCompression& options);

// Every band at full resolution through the flat interface, in the picture's cells; empty on failure.
template <typename Cell>
BasicPicture<Cell> ReadBack(const std::string& path, const BasicPicture<Cell>& like);

// Every block of the file, and of its appended opacity file, located through its block table and
// every sub-band of it unpacked, as the reader parses blocks.
::testing::AssertionResult EveryBlockUnpacks(const std::string& path);

}  // namespace QRX::test::vav
