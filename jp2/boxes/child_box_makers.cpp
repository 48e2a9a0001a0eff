#include "jp2/boxes/child_box_makers.h"

namespace QRX::detail {

// Empty until the JP2 box classes arrive; each then adds an entry such as
// {SDK::MakeBoxType("lbl "), &MakeLabelBox} to a constant array returned here.
std::span<const SJP2ChildBoxMaker> JP2ChildBoxMakers()
{
    return {};
}

std::unique_ptr<SDK::CBox> MakeJP2ChildBox(std::span<const SJP2ChildBoxMaker> makers, const SDK::CBox& header,
                                           CIOStream& stream, bool& bMadeByTable)
{
    bMadeByTable = false;
    std::unique_ptr<SDK::CBox> pBox;
    for (const SJP2ChildBoxMaker& maker : makers) {
        if (maker.pfnMake == nullptr || maker.nType != header.m_nType)
            continue;
        pBox = maker.pfnMake(header, stream);
        if (pBox != nullptr) {
            bMadeByTable = true;
            break;
        }
    }
    if (pBox == nullptr)
        pBox = std::make_unique<SDK::CBox>();
    pBox->CopyHeader(header);
    return pBox;
}

}  // namespace QRX::detail
