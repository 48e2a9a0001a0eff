// Code streams from untrusted bytes, read as an application reads them: a view opens the input as a
// code-stream file, shows the whole image at a bounded output size and then a reduced window of its
// top-left quarter, reading every line of every band. Nothing may crash, leak, hang or read outside
// the input. Inputs are capped at 1 MiB, images at 4096 x 4096 on the reference grid, outputs at
// 256 x 256, and each input's work in time.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/input_stream.h"
#include "tests/jp2/jp2_toolkit.h"
#include "view/c_interface.h"
#include "view/view.h"

namespace {

using QRX::fuzz::CDeadline;
using QRX::fuzz::Check;

constexpr size_t kMaxInput = 1u << 20;
constexpr uint64_t kMaxSide = 4096;
constexpr uint32_t kMaxOutput = 256;
constexpr uint32_t kMaxBands = 4;

// The toolkit with JPEG 2000 views, started once for the process.
void StartToolkit()
{
    static const bool bStarted = [] {
        (void)QRX::test::RegisterJP2Views();
        QRXsdkInit();
        return true;
    }();
    (void)bStarted;
}

// Sets the window and reads every line of the first bands in 32-bit cells until the time runs out.
void ReadWindow(QRX::CView& view, uint32_t nTLX, uint32_t nTLY, uint32_t nBRX, uint32_t nBRY, uint32_t nBands,
                const CDeadline& deadline)
{
    const uint32_t width = std::min(kMaxOutput, nBRX - nTLX + 1);
    const uint32_t height = std::min(kMaxOutput, nBRY - nTLY + 1);
    std::vector<uint32_t> bands(nBands);
    for (uint32_t b = 0; b < nBands; ++b)
        bands[b] = b;
    if (QRXviewSetWindow(&view, nBands, bands.data(), int32_t(nTLX), int32_t(nTLY), int32_t(nBRX), int32_t(nBRY),
                         int32_t(width), int32_t(height)) != QRX_ERROR_NONE)
        return;
    std::vector<std::vector<int32_t>> lines(nBands, std::vector<int32_t>(width));
    std::vector<void*> pointers(nBands);
    for (uint32_t b = 0; b < nBands; ++b)
        pointers[b] = lines[b].data();
    for (uint32_t y = 0; y < height && !deadline.Passed(); ++y) {
        const int32_t status = QRXviewReadLineBilTyped(&view, QRX::SDK::CELL_INT32, pointers.data());
        Check(status == 0 || status == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    StartToolkit();
    const CDeadline deadline;
    QRX::fuzz::CInputStream input;
    if (!input.Open(data, size, u"fuzz.j2k"))
        return 0;
    auto* pView = new QRX::CView();
    if (!pView->OpenStream(&input.Stream(), false, 2).Failed()) {
        const QRXFileInfo* pInfo = pView->GetFileInfo();
        if (pInfo && pInfo->nWidth > 0 && pInfo->nHeight > 0 && pInfo->nWidth <= kMaxSide &&
            pInfo->nHeight <= kMaxSide) {
            const uint32_t bands = std::min<uint32_t>(pInfo->nBands, kMaxBands);
            ReadWindow(*pView, 0, 0, pInfo->nWidth - 1, pInfo->nHeight - 1, bands, deadline);
            ReadWindow(*pView, 0, 0, (pInfo->nWidth - 1) / 2, (pInfo->nHeight - 1) / 2, bands, deadline);
        }
    }
    (void)pView->Close(true);
    delete pView;
    return 0;
}
