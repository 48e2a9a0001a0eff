// Statistics, file metadata and RPC data of a JP2 file as the file object holds them. The setters check
// their record against the file and replace what the boxes hold; nothing is written to the file here.

#include <cstring>
#include <string>

#include "jp2/file/jp2_file.h"
#include "runtime/thread_error.h"
#include "view/acquisition_date.h"
#include "view/file_info.h"

namespace QRX::JP2 {

namespace {

CError Refuse(const std::string& text)
{
    QRXSetThreadErrorFromTable(QRX_ERROR_INVALID_PARAMETER, text.c_str());
    return CError(QRX_ERROR_INVALID_PARAMETER);
}

// The file's last band carries the opacity; its name is compared exactly.
bool HasOpacityBand(const QRXFileInfo& info)
{
    if (info.nBands == 0 || info.pBandInfo == nullptr)
        return false;
    const char* pszName = info.pBandInfo[info.nBands - 1].szDescription;
    return pszName != nullptr && std::strcmp(pszName, "AllOpacity") == 0;
}

// 2^depth buckets at most. Depths of 32 and more occur (up to 38 bits per sample), so the limit is
// computed in 64 bits; a depth of 64 or more allows any 32-bit count.
uint64_t BucketLimit(uint32_t nDepth)
{
    return nDepth >= 64 ? UINT64_MAX : uint64_t{1} << nDepth;
}

// A new copy of what a box holds, or null with 0 when it holds nothing.
template <class Record>
CError CopyOfHeld(Record** ppCopy, const Record* pHeld, QRXError (*pfnCopy)(Record**, const Record*))
{
    if (ppCopy == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    *ppCopy = nullptr;
    return pHeld != nullptr ? CError(pfnCopy(ppCopy, pHeld)) : CError();
}

}  // namespace

CError CFile::GetStatistics(QRXFileStatistics** ppStatistics)
{
    return CopyOfHeld(ppStatistics, m_StatisticsBox.GetStatistics(), &QRXmetaCopyStatistics);
}

CError CFile::SetStatistics(const QRXFileStatistics* pStatistics)
{
    if (pStatistics == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    const uint32_t nBands = m_FileInfo.nBands;
    if (HasOpacityBand(m_FileInfo)) {
        if (pStatistics->nBandCount != nBands - 1)
            return Refuse(": Statistics cannot be set on an opacity band.");
    } else if (pStatistics->nBandCount != nBands) {
        return Refuse(": Band number should be the same as current file.");
    }
    if (pStatistics->nBandCount > 0 && pStatistics->pBandStats == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    const uint64_t nLimit = BucketLimit(m_FileInfo.nBitDepth);
    for (uint32_t b = 0; b < pStatistics->nBandCount; ++b) {
        if (pStatistics->pBandStats[b].nHistBucketCount > nLimit)
            return Refuse(": Histogram bucket count should be in range from 0 to " + std::to_string(nLimit) +
                          ". Band number: " + std::to_string(b));
    }
    QRX_RETURN_IF_FAILED(m_StatisticsBox.SetStatistics(pStatistics), "QRX::JP2::CFile::SetStatistics",
                         u"Copying the statistics");
    m_StatisticsBox.m_bPresent = true;
    return CError();
}

CError CFile::SetFileMetaData(const QRXFileMetaData* pMetaData)
{
    if (pMetaData == nullptr)
        return CError();
    if (const QRXError eError = QRX::detail::TakeFileMetaData(m_FileInfo, pMetaData); eError != QRX_ERROR_NONE)
        return CError(eError);
    m_FileMetaDataBox.m_bPresent = true;
    return CError();
}

CError CFile::GetRPCData(QRXRPCData** ppRpc)
{
    return CopyOfHeld(ppRpc, m_RPCBox.GetRPCData(), &QRXmetaCopyRpcData);
}

CError CFile::SetRPCData(const QRXRPCData* pRpc)
{
    if (pRpc == nullptr)
        return CError(QRX_ERROR_INVALID_PARAMETER);
    if (!QRX::detail::IsValidRPCData(*pRpc))
        return Refuse(": RPC parameters are invalid.");
    QRX_RETURN_IF_FAILED(m_RPCBox.SetRPCData(pRpc), "QRX::JP2::CFile::SetRPCData", u"Copying the RPC data");
    m_RPCBox.m_bPresent = true;
    return CError();
}

}  // namespace QRX::JP2
