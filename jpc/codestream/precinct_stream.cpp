// Packets of a streamed file: requested from and withdrawn at the image server's packet stream, and
// taken in as they arrive, in any order of layers. A packet header can only be parsed after the
// headers of all lower layers of the precinct (tag trees and code-block states carry over), so a
// packet that arrives early is held in a memory stream of its own and parsed once the gap is filled.

#include <memory>
#include <vector>

#include "jpc/codestream/code_stream.h"
#include "jpc/codestream/packet.h"
#include "jpc/codestream/precinct.h"
#include "jpc/codestream/progression.h"
#include "jpc/codestream/tile.h"
#include "jpc/pipeline/component.h"
#include "jpc/pipeline/resolution.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/memory_stream.h"
#include "runtime/packet_io_stream.h"
#include "runtime/uuid.h"

namespace QRX::JPC {

namespace {

constexpr uint16_t kNoLayer = 0xFFFF;

}  // namespace

// ---- Requests ----------------------------------------------------------------------------------

bool CPrecinct::CollectAbsolutePacketNrs(std::vector<uint32_t>& vNumbers) const
{
    CTilePartHeader* pTile = GetTile();
    const int32_t nTileFirst = pTile != nullptr ? pTile->GetTileFirstPacketNr() : -1;
    if (nTileFirst < 0)
        return false;
    vNumbers.clear();
    for (uint32_t nPacketNr : GetPacketNrs()) {
        if (nPacketNr != kNoPacketNr)
            vNumbers.push_back(static_cast<uint32_t>(nTileFirst) + nPacketNr);
    }
    return true;
}

bool CPrecinct::ForEachAbsolutePacketNr(SDK::PacketIOStream* pStream, void (SDK::PacketIOStream::*pfnCall)(const CPacketId&))
{
    std::vector<uint32_t> vNumbers;
    if (pStream == nullptr || !CollectAbsolutePacketNrs(vNumbers))
        return false;
    // One lock for the whole precinct, so that its layers stay together in the queue.
    SDK::CPacketRequestLock lock(*pStream);
    for (uint32_t nPacket : vNumbers)
        (pStream->*pfnCall)(CPacketId(nPacket));
    return true;
}

bool CPrecinct::RequestPackets(SDK::PacketIOStream* pStream)
{
    return ForEachAbsolutePacketNr(pStream, &SDK::PacketIOStream::RequestPacket);
}

bool CPrecinct::CancelPackets(SDK::PacketIOStream* pStream)
{
    return ForEachAbsolutePacketNr(pStream, &SDK::PacketIOStream::CancelPacket);
}

// ---- Received packets --------------------------------------------------------------------------

template <class... TLeading>
void CPrecinct::LogReceived(uint32_t nLevel, const char16_t* pFormat, TLeading... leading) const
{
    const CTilePartHeader* pTile = GetTile();
    const CComponent* pComponent = m_pResolution != nullptr ? m_pResolution->GetComponent() : nullptr;
    QRXLog(QRXLogCategoryCodec, nLevel, pFormat, static_cast<int32_t>(leading)...,
           pTile != nullptr ? int32_t{pTile->GetTileIndex()} : -1,
           pComponent != nullptr ? int32_t{pComponent->GetComponentIndex()} : -1,
           m_pResolution != nullptr ? int32_t{m_pResolution->GetLevel()} : -1, static_cast<int32_t>(m_nIndex));
}

bool CPrecinct::IsLayerParsed(uint32_t nLayer) const
{
    return nLayer < m_Packets.size() && m_Packets[nLayer] != nullptr && !IsLayerStored(nLayer) &&
           m_Packets[nLayer]->m_nLength != 0;
}

bool CPrecinct::IsLayerStored(uint32_t nLayer) const
{
    return nLayer < m_Streams.size() && m_Streams[nLayer] != nullptr;
}

void CPrecinct::ParseReceived(CIOStream& stream, const CProgression& position, CPacket& header)
{
    CTilePartHeader* pTile = GetTile();
    if (pTile == nullptr || pTile->GetCodeStream() == nullptr)
        return;
    // A failed parse leaves the packet length as it was read so far; the caller goes on, as a
    // streamed packet has nobody to report to.
    (void)header.ParseHeader(*pTile->GetCodeStream(), stream, position, true, nullptr);
}

void CPrecinct::ParseStoredLayer(const CProgression& position, uint16_t nLayer)
{
    CPacket& stored = *m_Packets[nLayer];
    CProgression layerPosition = position;
    layerPosition.m_nLayer = nLayer;
    layerPosition.m_nPacketNr = stored.m_nPacketNr;
    CIOStream& stream = *m_Streams[nLayer];
    (void)stream.Seek(0, 0);
    ParseReceived(stream, layerPosition, stored);
    m_Streams[nLayer].reset();
    m_nSmallestParsedLayer = nLayer;
}

void CPrecinct::ParseStoredLayersAbove(const CProgression& position, uint16_t nLayer)
{
    for (uint32_t k = uint32_t{nLayer} + 1; k < m_Packets.size() && IsLayerStored(k) && m_Packets[k] != nullptr; ++k) {
        ParseStoredLayer(position, static_cast<uint16_t>(k));
        LogReceived(10000, u"CPrecinct::ReceivedBlock:: bigger layer %d for the tile %d, component %d, resolution %d, precinct %d",
                    k);
        LogReceived(10000,
                    u"CPrecinct::ReceivedBlock:: 3 SmallestParsed layer %d for the tile %d, component %d, resolution %d, precinct %d",
                    k);
    }
}

void CPrecinct::UpdateSmallestStoredLayer()
{
    m_nSmallestStoredLayer = kNoLayer;
    for (uint32_t k = 0; k < m_Streams.size() && k < kNoLayer; ++k) {
        if (m_Streams[k] != nullptr) {
            m_nSmallestStoredLayer = static_cast<uint16_t>(k);
            return;
        }
    }
}

void CPrecinct::StoreReceived(CIOStream& stream, const CProgression& position, const CPacket& header)
{
    const uint16_t nLayer = position.m_nLayer;
    m_Streams[nLayer].reset();
    const int64_t nSize = stream.Size();
    if (nSize <= 0 || nSize > int64_t{0xFFFFFFFF} - 1)
        return;
    const auto nLength = static_cast<uint32_t>(nSize);
    auto* pBytes = static_cast<uint8_t*>(QRXMemAlloc(nLength, false));
    if (pBytes == nullptr)
        return;
    if (!stream.Seek(0, 0) || !stream.Read(pBytes, nLength)) {
        QRXMemFree(pBytes);
        return;
    }
    auto pStored = std::make_unique<CMemoryIOStream>();
    // The stream owns the bytes from here on, whatever the open answers.
    (void)pStored->OpenBuffer(pBytes, nLength, true, false, QRXNewUUIDString());
    m_Streams[nLayer] = std::move(pStored);
    // The header keeps its designed length, so that a held-back packet is checked against it when it
    // is parsed, as one parsed on arrival is.
    m_Packets[nLayer] = std::make_unique<CPacket>(header);
    if (nLayer < m_nSmallestStoredLayer)
        m_nSmallestStoredLayer = nLayer;
    LogReceived(10000,
                u"CPrecinct::ReceivedBlock:: stored current layer %d / block id %d for the tile %d, component %d, resolution %d, precinct %d",
                nLayer, position.m_nPacketNr);
    LogReceived(10000,
                u"CPrecinct::ReceivedBlock:: 1 SmallestStored layer %d for the tile %d, component %d, resolution %d, precinct %d",
                m_nSmallestStoredLayer);
}

bool CPrecinct::ReceivedBlock(CIOStream* pStream, const CProgression& position, CPacket* pHeader)
{
    if (pStream == nullptr || pHeader == nullptr)
        return false;
    m_ReceiveLock->LockExclusive();
    const bool bParsed = TakeReceived(*pStream, position, *pHeader);
    if (bParsed) {
        // The next read decodes again with the new layers (this also returns the read state to none).
        FreeCodeBlockBuffers();
        m_bHeaderReadDone.store(HeaderReadDoneStatusHeadersAndBodiesParsed, std::memory_order_release);
    }
    m_ReceiveLock->Unlock();
    return bParsed;
}

bool CPrecinct::TakeReceived(CIOStream& stream, const CProgression& position, CPacket& header)
{
    if (m_Packets.size() < m_nLayers)
        SizePacketSlots();
    const uint16_t nLayer = position.m_nLayer;
    if (nLayer >= m_Packets.size()) {
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CPrecinct::ReceivedBlock 1 current layer %d >= size of cache packets %d. Size of packets = %d",
               int32_t{nLayer}, static_cast<int32_t>(m_Packets.size()), static_cast<int32_t>(m_nLayers));
        return false;
    }
    if (m_Streams.size() < m_nLayers)
        m_Streams.resize(m_nLayers);
    if (nLayer >= m_Streams.size()) {
        QRXLog(QRXLogCategoryCodec, 30000,
               u"CPrecinct::ReceivedBlock 1 current layer %d >= size of cache streams %d. Size of streams = %d",
               int32_t{nLayer}, static_cast<int32_t>(m_Streams.size()), static_cast<int32_t>(m_nLayers));
        return false;
    }
    const uint32_t nFirst = m_nSmallestParsedLayer == kNoLayer ? 0 : uint32_t{m_nSmallestParsedLayer} + 1;
    // A layer at or below the last one parsed in sequence has been taken before: parsing its header
    // a second time would add its contributions to the code blocks twice.
    if (IsLayerParsed(nLayer) || nLayer < nFirst)
        return false;
    bool bAllStored = true;
    for (uint32_t j = nFirst; j < nLayer; ++j)
        bAllStored = bAllStored && IsLayerStored(j) && m_Packets[j] != nullptr;
    if (!bAllStored) {
        StoreReceived(stream, position, header);
        return false;
    }
    // The lower layers held back so far, then the arrival, then the held-back layers above it.
    for (uint32_t k = nFirst; k < nLayer; ++k) {
        ParseStoredLayer(position, static_cast<uint16_t>(k));
        LogReceived(10000, u"CPrecinct::ReceivedBlock:: smaller layer %d for the tile %d, component %d, resolution %d, precinct %d",
                    k);
    }
    m_Streams[nLayer].reset();
    ParseReceived(stream, position, header);
    LogReceived(10000, u"CPrecinct::ReceivedBlock:: 2 current layer %d for the tile %d, component %d, resolution %d, precinct %d",
                nLayer);
    if (nLayer == 0)
        LogReceived(10000,
                    u"CPrecinct::ReceivedBlock:: 2 current layer %d / block %d for the tile %d, component %d, resolution %d, precinct %d",
                    0, position.m_nPacketNr);
    m_Packets[nLayer] = std::make_unique<CPacket>(header);
    m_nSmallestParsedLayer = nLayer;
    LogReceived(10000,
                u"CPrecinct::ReceivedBlock:: 2 SmallestParsed layer %d for the tile %d, component %d, resolution %d, precinct %d",
                nLayer);
    ParseStoredLayersAbove(position, nLayer);
    UpdateSmallestStoredLayer();
    LogReceived(10000,
                u"CPrecinct::ReceivedBlock:: 2 SmallestStored layer %d for the tile %d, component %d, resolution %d, precinct %d",
                m_nSmallestStoredLayer);
    return true;
}

}  // namespace QRX::JPC
