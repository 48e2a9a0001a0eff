// The VAV file object's side of writing a version 3 file: the boxes in front of the block data and
// the boxes after it.

#include <cstring>
#include <strings.h>
#include <utility>

#include "runtime/error_codes.h"
#include "runtime/io_stream.h"
#include "runtime/thread_error.h"
#include "vav/boxes/geotiff_box.h"
#include "vav/boxes/metadata_boxes.h"
#include "vav/file/vav_file.h"
#include "view/channel_kinds.h"
#include "view/file_info.h"

#include <utility>

namespace QRX::VAV {

namespace {

// The channel type and association a band's description names.
CVersion3Boxes::CHeaderBox::CChannelDefinitionBox::SEntry ChannelOf(const QRXFileInfo& info, uint16_t nBand)
{
    // Without band info there is no description, so the kind comes from the band index and the
    // file's colour space alone. The entry pairs the band index with that kind's type and
    // association, each widened to 32 bits.
    const char* pszDescription = info.pBandInfo != nullptr ? info.pBandInfo[nBand].szDescription : nullptr;
    const QRX::detail::SChannelKind kind = QRX::detail::ChannelKindOf(pszDescription, nBand, info.eColourSpace);
    return {nBand, static_cast<int32_t>(kind.nType), static_cast<int32_t>(kind.nAssociation)};
}

}  // namespace

CError CFile::SetupBoxes()
{
    CIOStream* pStream = GetStream();
    const QRXFileInfo& info = m_FileInfo;
    // Both a stream and a level tree are required; if either is missing, nothing is marked or
    // written.
    if (pStream == nullptr || m_pLevelTree == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    CHeaderBox& header = GetHeaderBox();
    // Marks the header-side boxes and the code stream box present. The flags stay set even if a
    // later step fails.
    for (SDK::CBox* pBox : std::initializer_list<SDK::CBox*>{
             &GetSignatureBox(), &GetFileTypeBox(), &header, &header.GetImageHeader(), &header.GetBitsPerComponent(),
             &header.GetChannelDefinition(), &GetGeotiffBox(), &GetQMFBox()})
        pBox->m_bPresent = true;
    // A compatibility list the caller already filled is kept; only an empty one gets the signature
    // type.
    if (GetFileTypeBox().m_Compatibility.empty())
        GetFileTypeBox().m_Compatibility.push_back(kBoxTypeSignature);

    auto& channels = header.GetChannelDefinition();
    // The channel entries are rebuilt from scratch on each call, one per band, so the count set
    // below equals the band count.
    channels.m_Entries.clear();
    for (uint16_t b = 0; b < info.nBands; ++b)
        channels.m_Entries.push_back(ChannelOf(info, b));
    channels.m_nCount = static_cast<uint16_t>(channels.m_Entries.size());

    // On failure the thread error gets a datum and projection message, and the return comes before
    // anything is serialised.
    if (GetGeotiffBox().SetFileInfo(info) != QRX_ERROR_NONE) {
        QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, ": datum and projection setting are invalid.");
        return CError(QRX_ERROR_INVALID_PARAMETER);
    }

    auto& depths = header.GetBitsPerComponent().m_Depths;
    depths.clear();
    // One depth per band. With band info it is the band's own bit count and sign. Otherwise it is
    // unsigned with eight bits per byte of cell size, e.g. a 2-byte cell gives 16.
    for (uint16_t b = 0; b < info.nBands; ++b) {
        if (info.pBandInfo != nullptr)
            depths.emplace_back(info.pBandInfo[b].nBits, info.pBandInfo[b].bSigned != 0);
        else
            depths.emplace_back(static_cast<uint8_t>(8 * QRXCellSize(info.eCellType)), false);
    }
    return UnParse(this, *pStream);
}

CError CFile::WriteMetadataBoxes(uint64_t nCodestreamEnd)
{
    CIOStream* pStream = GetStream();
    if (pStream == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    CQMFBox& codestream = GetQMFBox();
    // The code stream box's length spans from its own offset to nCodestreamEnd. The subtraction is
    // unsigned, so that end must not lie before the offset.
    if (CError error = codestream.SetLength(nCodestreamEnd - codestream.m_nBoxOffset, *pStream); error.Failed())
        return error;
    // The metadata the output carries follows the code stream. The compression ratio and time come
    // only with it, so that a plain compression stays the same bytes on every run.
    const bool bMetaData = m_FileInfo.pMetaData != nullptr;
    const bool bStatistics = GetStatisticsV2Box().GetStatistics() != nullptr;
    const bool bRpc = GetRPCDataBox().GetRPCData() != nullptr;
    // With none of the three present, no box follows the code stream, not even the auto-filled
    // one.
    if (!bMetaData && !bStatistics && !bRpc)
        return CError();
    // Whenever any other box is written, the auto-filled box comes first, then metadata,
    // statistics and RPC data in that order.
    const std::pair<bool, SDK::CBox*> boxes[] = {{true, &GetAutoFilledBox()},
                                                 {bMetaData, &GetFileMetaDataBox()},
                                                 {bStatistics, &GetStatisticsV2Box()},
                                                 {bRpc, &GetRPCDataBox()}};
    for (const auto& [bWrite, pBox] : boxes) {
        if (!bWrite)
            continue;
        // Origin 2 is the end in the C stdio convention, so each box goes after whatever was
        // written last.
        if (!pStream->Seek(0, 2))
            return pStream->GetError();
        if (CError error = pBox->UnParse(this, *pStream); error.Failed())
            return error;
    }
    return CError();
}

}  // namespace QRX::VAV
