// VAV decoding from untrusted bytes: the file object opens a memory stream over the input, and every
// component reads a window of every level through its resolution node, so that the precinct engine
// (block unpack, edge assembly, low-band synthesis, precinct reads) runs on whatever the header and
// blocks claim. Nothing may crash, leak or read outside a buffer. Inputs are capped at 1 MiB, and
// files with large blocks, many bands or many levels are read only in part, so every run stays short.
#include <algorithm>
#include <cstdint>

#include "buffers/buffer_2d.h"
#include "fuzz/input_stream.h"
#include "runtime/error.h"
#include "vav/boxes/vav_header.h"
#include "vav/engine/resolution.h"
#include "vav/engine/vav_component.h"
#include "vav/file/vav_file.h"

namespace {

constexpr size_t kMaxInput = 1u << 20;
constexpr int64_t kMaxBlockCells = int64_t{1} << 16;
constexpr uint32_t kMaxComponents = 3;
constexpr uint32_t kMaxLevels = 8;
constexpr int32_t kWindow = 96;

void ReadLevels(QRX::VAV::CFile& file, uint8_t nChoice)
{
    const QmfLevel* pTop = file.GetTopLevel();
    if (!pTop || int64_t{pTop->nBlockWidth} * pTop->nBlockHeight > kMaxBlockCells)
        return;
    const uint64_t nKey = QRX::SDK::CNode2D::NextContextKey();
    for (uint32_t nBand = 0; nBand < file.GetComponentCount() && nBand < kMaxComponents; ++nBand) {
        QRX::VAV::CFile::CComponent* pComponent = file.GetComponent(nBand);
        if (!pComponent)
            continue;
        for (uint32_t nLevel = 0; nLevel < pComponent->GetResolutionCount() && nLevel < kMaxLevels; ++nLevel) {
            QRX::VAV::CFile::CResolution* pResolution = pComponent->GetResolution(nLevel);
            if (!pResolution)
                continue;
            // A window at the level's far corner or its origin, as the input's last byte says.
            const int32_t x1 = std::max(1, pResolution->m_nX1), y1 = std::max(1, pResolution->m_nY1);
            const bool bFar = (nChoice >> nLevel) & 1;
            const int32_t x0 = bFar ? std::max(0, x1 - kWindow) : 0;
            const int32_t y0 = bFar ? std::max(0, y1 - kWindow) : 0;
            QRX::SDK::CBuffer2D out;
            if (!out.Alloc(QRX::SDK::CRect2D(x0, y0, std::min(x1, x0 + kWindow), std::min(y1, y0 + kWindow)),
                           pComponent->GetBits() <= 8 ? QRX::SDK::CELL_INT16 : QRX::SDK::CELL_INT32, 0))
                continue;
            out.SetNodeFlag(true);
            try {
                (void)pResolution->Read(nKey, &out, 0);
            } catch (const QRX::CError&) {
                // An incomplete band when resilient reading is off: the view's line read takes it.
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    QRX::fuzz::CInputStream input;
    if (!input.Open(data, size))
        return 0;
    QRX::VAV::CFile file;
    if (!file.Open(&input.Stream()).Failed()) {
        ReadLevels(file, data[size - 1]);
        file.PurgeMemory(4, 1.0);
        ReadLevels(file, static_cast<uint8_t>(~data[size - 1]));
    }
    (void)file.Close();
    return 0;
}
