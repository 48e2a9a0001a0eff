// CFile::GetMemImage: the file's headers without packet data, copied byte for byte from the file:
// the JP2 boxes, the main-header markers and each read tile's header markers, with every tile's Psot
// rewritten to the length of its header image.

#include <algorithm>
#include <limits>

#include "jp2/file/jp2_file.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "runtime/io_stream.h"

namespace QRX::JP2 {

namespace {

// A copy limit well inside the 32-bit length that the image is handed out with.
constexpr uint64_t kMaxImageBytes = std::numeric_limits<uint32_t>::max() / 2;

void PutMSB32(std::vector<uint8_t>& image, size_t nAt, uint32_t nValue)
{
    for (int i = 0; i < 4; ++i)
        image[nAt + i] = static_cast<uint8_t>(nValue >> (24 - 8 * i));
}

// Appends nLength bytes from the file at nOffset.
bool AppendRange(CIOStream& stream, uint64_t nOffset, uint64_t nLength, std::vector<uint8_t>& image)
{
    const int64_t nSize = stream.Size();
    if (nLength == 0)
        return true;
    if (nSize < 0 || nOffset > static_cast<uint64_t>(nSize) || nLength > static_cast<uint64_t>(nSize) - nOffset ||
        image.size() + nLength > kMaxImageBytes)
        return false;
    const size_t nAt = image.size();
    image.resize(nAt + nLength);
    return stream.ReadAt(static_cast<int64_t>(nOffset), image.data() + nAt, static_cast<uint32_t>(nLength));
}

// A marker segment from its code over its length field and parameters; only one that was read.
bool AppendMarker(CIOStream& stream, const JPC::CMarker& marker, std::vector<uint8_t>& image)
{
    if (!marker.m_bHave || !marker.m_bValid)
        return true;
    return AppendRange(stream, marker.m_nOffset, uint64_t{marker.m_nLength} + 2, image);
}

// Delimiting markers (SOC, EOC) have no length field.
bool AppendBareMarker(CIOStream& stream, const JPC::CMarker& marker, std::vector<uint8_t>& image)
{
    if (!marker.m_bHave)
        return true;
    return AppendRange(stream, marker.m_nOffset, 2, image);
}

}  // namespace

bool CFile::AppendBox(CIOStream& stream, const SDK::CBox& box, std::vector<uint8_t>& image)
{
    if (!box.m_bValid || !box.m_bPresent || box.m_nBoxOffset < 0)
        return true;
    uint64_t nLength = box.m_nBoxLength;
    const bool bToTheEnd = nLength == 0;
    if (bToTheEnd) {
        const int64_t nSize = stream.Size();
        if (nSize < box.m_nBoxOffset)
            return false;
        nLength = static_cast<uint64_t>(nSize - box.m_nBoxOffset);
    }
    const size_t nAt = image.size();
    if (!AppendRange(stream, static_cast<uint64_t>(box.m_nBoxOffset), nLength, image))
        return false;
    // A box that ran to the end of the file gets its real length in the copy.
    if (bToTheEnd && nLength >= 4 && image[nAt] == 0 && image[nAt + 1] == 0 && image[nAt + 2] == 0 &&
        image[nAt + 3] == 0)
        PutMSB32(image, nAt, static_cast<uint32_t>(nLength));
    return true;
}

bool CFile::AppendCodeStreamHeaders(CIOStream& stream, std::vector<uint8_t>& image)
{
    const SDK::CBox& codeStreamBox = static_cast<const CContiguousCodestreamBox&>(*this);
    if (codeStreamBox.m_bValid && codeStreamBox.m_bPresent) {
        // LBox 0: the box runs to the end.
        image.insert(image.end(), {0, 0, 0, 0, 'j', 'p', '2', 'c'});
    }
    if (!AppendBareMarker(stream, m_SOC, image) || !AppendMarker(stream, m_SIZ, image) ||
        !AppendMarker(stream, m_COD, image) || !AppendMarker(stream, m_QCD, image) ||
        !AppendMarker(stream, m_POC, image) || !AppendMarker(stream, m_CRG, image))
        return false;
    if (CreateMainTileParts(0).Failed())
        return false;
    for (const JPC::CCODMarker& coc : m_vComponentCOD) {
        if (coc.m_nOffset != m_COD.m_nOffset && !AppendMarker(stream, coc, image))
            return false;
    }
    for (const JPC::CQCDMarker& qcc : m_vComponentQCD) {
        if (qcc.m_nOffset != m_QCD.m_nOffset && !AppendMarker(stream, qcc, image))
            return false;
    }
    for (const JPC::CRGNMarker& rgn : m_vRGN) {
        if (!AppendMarker(stream, rgn, image))
            return false;
    }
    return true;
}

bool CFile::AppendTileHeaders(CIOStream& stream, std::vector<uint8_t>& image)
{
    for (uint32_t nTile = 0; nTile < GetNumTiles(); ++nTile) {
        JPC::CTilePartHeader* pTile = JPC::CJPC::GetTile(static_cast<int32_t>(nTile), true, true);
        if (pTile == nullptr)
            return true;
        if (!pTile->IsParsed()) {
            pTile->UnRef();
            return true;
        }
        const size_t nStart = image.size();
        bool bCopied = AppendMarker(stream, pTile->m_SOT, image) && AppendMarker(stream, pTile->m_COD, image) &&
                       AppendMarker(stream, pTile->m_QCD, image) && AppendMarker(stream, pTile->m_POC, image);
        // A component's own coding style or quantisation from this tile: not the main header's for the
        // component, nor the tile's COD or QCD already copied.
        for (size_t c = 0; bCopied && c < pTile->m_vComponents.size(); ++c) {
            const JPC::CComponent* pComponent = pTile->m_vComponents[c];
            if (pComponent == nullptr || c >= m_vComponentCOD.size() || c >= m_vComponentQCD.size())
                continue;
            const JPC::CCODMarker& coc = pComponent->m_CodingStyle;
            if (coc.m_nOffset != m_vComponentCOD[c].m_nOffset && coc.m_nOffset != pTile->m_COD.m_nOffset)
                bCopied = AppendMarker(stream, coc, image);
            const JPC::CQCDMarker& qcc = pComponent->m_Quantisation;
            if (bCopied && qcc.m_nOffset != m_vComponentQCD[c].m_nOffset && qcc.m_nOffset != pTile->m_QCD.m_nOffset)
                bCopied = AppendMarker(stream, qcc, image);
        }
        for (const JPC::CRGNMarker& rgn : pTile->m_vRGN)
            bCopied = bCopied && AppendMarker(stream, rgn, image);
        pTile->UnRef();
        if (!bCopied)
            return false;
        constexpr size_t kPsotAt = 6;
        if (image.size() >= nStart + kPsotAt + 4)
            PutMSB32(image, nStart + kPsotAt, static_cast<uint32_t>(image.size() - nStart));
    }
    return true;
}

const uint8_t* CFile::GetMemImage(uint32_t& nLength)
{
    nLength = 0;
    CMutexLock hold(static_cast<CMutex*>(this));
    m_HeaderImage.clear();
    CIOStream* pStream = GetStream();
    if (pStream == nullptr || !JPC::CMainHeader::m_bValid.load(std::memory_order_acquire))
        return nullptr;
    std::vector<uint8_t> image;
    try {
        bool bCopied = true;
        const SDK::CBox* const fileBoxes[] = {&m_SignatureBox,      &m_FileTypeBox, &m_HeaderBox, &m_IPRBox,
                                              &m_GMLGeoLocationBox, &m_GeoJP2Box,   &m_NitfBox};
        std::vector<int64_t> copied;
        for (const SDK::CBox* pBox : fileBoxes) {
            bCopied = bCopied && AppendBox(*pStream, *pBox, image);
            if (pBox->m_bValid && pBox->m_bPresent)
                copied.push_back(pBox->m_nBoxOffset);
        }
        // The georeferencing and NITF members are copies of children of the tree: each box once.
        for (const SDK::CBox* pBox : CJP2Boxes::GetOtherChildren()) {
            if (std::find(copied.begin(), copied.end(), pBox->m_nBoxOffset) == copied.end())
                bCopied = bCopied && AppendBox(*pStream, *pBox, image);
        }
        bCopied = bCopied && AppendCodeStreamHeaders(*pStream, image) && AppendTileHeaders(*pStream, image);
        // The main-header read stops at the first tile part, so the EOC is seldom known; the image is
        // a whole code stream all the same.
        if (bCopied && m_EOC.m_bHave)
            bCopied = AppendBareMarker(*pStream, m_EOC, image);
        else if (bCopied)
            image.insert(image.end(), {0xFF, 0xD9});
        if (!bCopied)
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    m_HeaderImage = std::move(image);
    nLength = static_cast<uint32_t>(m_HeaderImage.size());
    return m_HeaderImage.empty() ? nullptr : m_HeaderImage.data();
}

}  // namespace QRX::JP2
