/*
 * Adds the VAV behaviour to the version 2 stream. It asks the format registry's VAV entry whether
 * a block's data were dropped, and after a successful open it opens the offered opacity layer
 * once.
 */
#include "streaming/zovo/vav_zovo_io_stream.h"

#include <memory>

#include "view/file_base.h"
#include "view/format_registry.h"

namespace QRX::VAV {

CZOVOIOStream::CZOVOIOStream(SDK::CFileBase* pFile, const CWideText& url, const CWideText& headers)
    : SDK::CZOVOIOStream(pFile, url, headers)
{
}

bool CZOVOIOStream::ShouldRequestAgain(uint32_t nPacket)
{
    if (m_pFile == nullptr)
        return false;
    const SDK::SFormatEntry& vav = SDK::CFormatRegistry::GetEntry(SDK::FILE_KIND_VAV);
    // Without a registered hook, no received block is ever asked for again.
    return vav.pfnHasDroppedBlock != nullptr && vav.pfnHasDroppedBlock(*m_pFile, nPacket);
}

void CZOVOIOStream::AfterOpen()
{
    if (!m_bOpacityOffered || m_pFile == nullptr || m_pFile->GetFileKind() != SDK::FILE_KIND_VAV)
        return;
    // The offer is used once: it is cleared before the file is built, so a later open opens a
    // layer only when its own reply offers one again.
    m_bOpacityOffered = false;
    std::unique_ptr<SDK::CFileBase> pOpacityFile(MakeOpacityFile());
    if (!pOpacityFile)
        return;
    // An empty stream URL gives an empty layer URL; otherwise "%7c2" is appended to the stream's
    // URL.
    const CWideText url = GetUrl().Length() != 0 ? GetUrl() + CWideText(u"%7c2") : CWideText();
    SetAllOpacityBand(true);
    CIOStream* pStream = pOpacityFile->CreateStream(url, GetHttpHeaders(), false);
    if (pStream == nullptr)
        return;
    // The results of these opens are not used: without its layer the opacity file reads nothing.
    (void)pStream->Open(url, false);
    (void)pOpacityFile->OpenOwnedStream(pStream);
    // The file is handed over only after both opens were tried; if CreateStream fails, the
    // unique_ptr deletes it.
    SetOpacityFile(pOpacityFile.release());
}

}  // namespace QRX::VAV
