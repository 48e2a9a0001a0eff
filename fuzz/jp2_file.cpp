// JP2 files and bare code streams from untrusted bytes: the JPEG 2000 file object opens a memory
// stream of the input with every georeferencing source selected, then builds the header image and
// walks the UUID and XML boxes. Nothing may crash, leak, hang or read outside the input. Inputs are
// capped at 1 MiB and each input's work in time.
#include <cstdint>

#include "fuzz/fuzz_checks.h"
#include "fuzz/input_stream.h"
#include "jp2/file/jp2_file.h"
#include "jp2/geo/pcs_box.h"
#include "view/process_values.h"

namespace {

using QRX::fuzz::Check;

constexpr size_t kMaxInput = 1u << 20;
constexpr int kMaxBoxes = 256;

void WalkBoxes(QRX::JP2::CFile& file)
{
    QRX::SDK::CBox* pBox = nullptr;
    for (int n = 0; n < kMaxBoxes && (pBox = file.FindXMLBox(pBox)) != nullptr; ++n)
        Check(pBox->m_nType == QRX::JP2::kBoxTypeXML);
    for (const QRX::UUID& id : {QRX::JP2::kGeoJP2UUID, QRX::JP2::kNitfMetadataUUID}) {
        pBox = nullptr;
        for (int n = 0; n < kMaxBoxes && (pBox = file.FindUUIDBox(id, pBox)) != nullptr; ++n)
            Check(pBox->m_nType == QRX::JP2::kBoxTypeUUID);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > kMaxInput)
        return 0;
    const QRX::fuzz::CDeadline deadline;
    QRX::fuzz::CInputStream input;
    if (!input.Open(data, size))
        return 0;
    QRXSetGeodataUsage(7);
    QRX::JP2::CFile file;
    if (!file.Open(&input.Stream()).Failed()) {
        const QRXFileInfo* pInfo = file.GetFileInfo();
        Check(pInfo->nBands > 0 && pInfo->pBandInfo != nullptr);
        uint32_t nLength = 0;
        const uint8_t* pImage = file.GetMemImage(nLength);
        Check(pImage == nullptr || nLength >= 2);
        if (!deadline.Passed())
            WalkBoxes(file);
    }
    (void)file.Close().Failed();
    return 0;
}
