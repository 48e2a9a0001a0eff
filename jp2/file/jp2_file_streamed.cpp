// Packets that arrive from a remote stream: each goes into its precinct, and the file's clients hear
// of it; and the packet numbers of a precinct, for re-requesting all of it.

#include <memory>

#include "jp2/file/jp2_file.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/scoped_holds.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/memory_stream.h"
#include "runtime/uuid.h"

namespace QRX::JP2 {

namespace {

// The precinct that holds a packet, taken (created when missing) with a reference on it and on its
// tile for the holder's scope. The position is the packet's place within its tile.
class CPacketPrecinct {
public:
    CPacketPrecinct(JPC::CJPC& codeStream, uint32_t nPacket)
    {
        JPC::CProgression& at = m_Position;
        if (!codeStream.GetPacketLocation(nPacket, at.m_nTile, at.m_nResolution, at.m_nComponent, at.m_nPrecinctX,
                                          at.m_nPrecinctY, at.m_nLayer))
            return;
        m_Tile = std::make_unique<TileHold>(codeStream.GetTile(at.m_nTile, true, true));
        JPC::CTilePartHeader* pTile = m_Tile->Get();
        if (pTile == nullptr || at.m_nComponent >= pTile->m_vComponents.size())
            return;
        JPC::CComponent* pComponent = pTile->m_vComponents[at.m_nComponent];
        if (pComponent == nullptr || at.m_nResolution > pComponent->GetLevels())
            return;
        JPC::CResolution* pResolution = pComponent->GetResolutionObject(at.m_nResolution);
        if (pResolution != nullptr)
            m_Precinct = std::make_unique<PrecinctHold>(pResolution->m_PrecinctMap.GetPrecinct(at.m_nPrecinctX, at.m_nPrecinctY));
    }

    JPC::CPrecinct* Precinct() const { return m_Precinct ? m_Precinct->Get() : nullptr; }
    JPC::CTilePartHeader* Tile() const { return m_Tile ? m_Tile->Get() : nullptr; }
    JPC::CProgression& Position() { return m_Position; }

private:
    using TileHold = JPC::detail::CRefHold<JPC::CTilePartHeader>;
    using PrecinctHold = JPC::detail::CRefHold<JPC::CPrecinct>;
    JPC::CProgression m_Position;
    // The precinct's reference goes before its tile's.
    std::unique_ptr<TileHold> m_Tile;
    std::unique_ptr<PrecinctHold> m_Precinct;
};

}  // namespace

void CFile::ReceivedBlock(uint32_t nBlock, const void* pData, uint32_t nLength)
{
    DeliverToPrecinct(nBlock, pData, nLength);
    std::vector<SDK::CFileClientAccess> clients;
    GetClientAccesses(clients);
    for (const SDK::CFileClientAccess& access : clients)
        (void)access.GetClient()->ReceivedBlock(nBlock);
}

void CFile::DeliverToPrecinct(uint32_t nPacket, const void* pData, uint32_t nLength)
{
    if (pData == nullptr || nLength == 0 || !EnsureTileParts())
        return;
    std::unique_ptr<JPC::CPacket> pHeader(GetPacketHeader(nPacket));
    if (!pHeader)
        return;
    CPacketPrecinct place(*this, nPacket);
    if (place.Precinct() == nullptr)
        return;
    // The precinct knows its packets by their numbers within the tile, as the header object does.
    place.Position().m_nPacketNr = pHeader->m_nPacketNr;
    // Read only: the precinct copies what it keeps beyond this call.
    CMemoryIOStream stream;
    if (stream.OpenBuffer(const_cast<void*>(pData), nLength, false, false, QRXNewUUIDString()).Failed())
        return;
    (void)place.Precinct()->ReceivedBlock(&stream, place.Position(), pHeader.get());
    (void)stream.Close();
}

std::vector<int32_t>* CFile::GetPrecinctPacketNumbers(uint32_t nPacket)
{
    if (!EnsureTileParts())
        return nullptr;
    CPacketPrecinct place(*this, nPacket);
    if (place.Precinct() == nullptr)
        return nullptr;
    const std::vector<uint32_t>& numbers = place.Precinct()->GetPacketNrs();
    if (numbers.empty())
        return nullptr;
    const int32_t nTileFirst = place.Tile()->GetTileFirstPacketNr();
    if (nTileFirst < 0)
        return nullptr;
    auto* pNumbers = new std::vector<int32_t>();
    pNumbers->reserve(numbers.size());
    for (uint32_t nNumber : numbers) {
        // A layer the tile's walk has not numbered yet has no packet to ask for.
        if (nNumber != 0xFFFFFFFF)
            pNumbers->push_back(static_cast<int32_t>(nNumber + static_cast<uint32_t>(nTileFirst)));
    }
    return pNumbers;
}

}  // namespace QRX::JP2
