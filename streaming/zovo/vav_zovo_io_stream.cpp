#include "streaming/zovo/vav_zovo_io_stream.h"

#include <memory>
#include <new>

#include "vav/file/vav_file.h"
#include "view/format_registry.h"

namespace QRX::VAV {

CZOVOIOStream::CZOVOIOStream(CFile* pFile, const CWideText& url, const CWideText& headers)
    : SDK::CZOVOIOStream(pFile, url, headers), m_pVavFile(pFile)
{
}

bool CZOVOIOStream::ShouldRequestAgain(uint32_t nPacket)
{
    if (m_pVavFile == nullptr)
        return false;
    CFile::CBlockReadAccessor acc;
    return m_pVavFile->FindBlock(acc, nPacket) && acc->GetData() == nullptr;
}

void CZOVOIOStream::AfterOpen()
{
    if (!m_bOpacityOffered || m_pVavFile == nullptr || m_pVavFile->GetFileKind() != SDK::FILE_KIND_VAV)
        return;
    m_bOpacityOffered = false;
    std::unique_ptr<CFile> pOpacityFile(new (std::nothrow) CFile());
    if (!pOpacityFile)
        return;
    const CWideText url = GetUrl().Length() != 0 ? GetUrl() + CWideText(u"%7c2") : CWideText();
    SetAllOpacityBand(true);
    CIOStream* pStream = pOpacityFile->CreateStream(url, GetHttpHeaders(), false);
    if (pStream == nullptr)
        return;
    // The results of these opens are not used: without its layer the opacity file reads nothing.
    (void)pStream->Open(url, false);
    (void)pOpacityFile->OpenOwnedStream(pStream);
    m_pVavFile->SetOpacityFile(pOpacityFile.release());
}

}  // namespace QRX::VAV
