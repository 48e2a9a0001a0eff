#pragma once

// A precinct: the unit in which the code stream is read, cached and dropped. It owns the sub-bands of
// its area (and through them the code blocks), knows the packet number of each of its layers, parses
// their headers and bodies on demand and decodes its code blocks, on the calling thread (CPrecinct)
// or as one job per sub-band (CMTPrecinct).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "buffers/node_2d.h"
#include "runtime/error.h"
#include "runtime/packet_id.h"
#include "runtime/spin_lock.h"
#include "runtime/thread_pool.h"

namespace QRX {
class CIOStream;
class CMemoryIOStream;
}  // namespace QRX

namespace QRX::SDK {
class PacketIOStream;
}

namespace QRX::JPC {

class CCodeBlock;
class CPacket;
class CProgression;
class CResolution;
class CSubBand;
class CTilePartHeader;

// Whether any precinct of the process has no reference; the memory purge trims precincts only then.
bool HasUnreferencedPrecincts();
// The count behind it, for tests.
int32_t GetUnreferencedPrecinctCount();

namespace detail {
class CSharedCodeBlocks;
// The cell count up to which precincts are small (decoded whole when read on their own; line reads
// decode the code blocks under their lines whatever the size). kSmallCells unless a test lowers it for
// the precincts made afterwards.
void SetSmallPrecinctCells(uint32_t nCells);
uint32_t GetSmallPrecinctCells();
}  // namespace detail

class CPrecinct : public SDK::CNode2D {
public:
    static constexpr int64_t kMemoryCharge = 576;
    static constexpr int64_t kPacketNrCharge = 4;
    static constexpr int64_t kPacketCharge = 40;
    static constexpr uint32_t kNoPacketNr = 0xFFFFFFFF;
    static constexpr int32_t HeaderReadDoneStatusHeadersParsed = 2;
    static constexpr int32_t HeaderReadDoneStatusHeadersAndBodiesParsed = 3;
    // Only precincts up to this many cells are decoded whole when read on their own (line reads of
    // any precinct decode the code blocks under their lines).
    static constexpr uint32_t kSmallCells = 4194304;

    enum EReadState : uint8_t { READ_NONE = 0, READ_BUSY = 1, READ_DONE = 2 };
    enum EDecodeState : uint8_t { DECODE_NONE = 0, DECODE_BUSY = 1, DECODE_DONE = 2 };

    // The per-view context: how many layers that view wants (-1: all).
    class Context : public SDK::CNode2D::Context {
    public:
        int32_t m_nLayers = -1;
    };

    CPrecinct(CResolution* pResolution, uint32_t nIndex);
    ~CPrecinct() override;

    // References.
    void AddRef();
    int32_t UnRef();
    int32_t GetRefCount() const { return m_nRefs.load(std::memory_order_acquire); }
    // Whether the tile's open header walk has read some of this precinct's layers but not all: the
    // rest are read against the state its code blocks hold now, so a purge must keep it.
    bool HoldsHeaderWalkState() const;
    // Whether a purge must keep it: referenced, or needed by the header walk.
    bool IsKept() const { return GetRefCount() != 0 || HoldsHeaderWalkState(); }

    // The tile's layer count L: the layers this precinct has packets in.
    uint32_t GetLayerCount() const { return m_nLayers; }
    // A layer's packet number: the one recorded for it, else the one the map's calculator gives;
    // kNoPacketNr when neither has numbered it (or the layer is out of range).
    uint32_t GetPacketNr(uint32_t nLayer) const;
    // Every layer's number, L entries, made afresh on each call.
    std::vector<uint32_t> GetPacketNrs() const;
    bool HasPacketNr(uint32_t nPacketNr) const;
    // How many numbers the precinct stores (and is charged 4 for each): up to the highest layer
    // recorded, never more.
    size_t GetStoredPacketNrCount() const;
    uint8_t GetReadState();
    void SetReadState(uint8_t nState);
    uint8_t GetDecodeState();
    // Refuses to move a decoded precinct back to decoding.
    bool SetDecodeState(uint8_t nState);

    Context* PrepareContext(uint64_t nKey, int32_t nLayers);
    int32_t GetContextLayers(uint64_t nKey);

    // The node read of one sub-band window.
    bool UnLink(uint64_t nKey, uint16_t nCount) override;
    bool Read(uint64_t nKey, SDK::CBuffer2D* pDestination, uint16_t nBand) override;
    std::unique_ptr<SDK::CNode2D::Context> NewContext() override;

    virtual bool DeleteSubBands();
    // Asks a streamed file's packet stream for this precinct's packets, or withdraws the request.
    virtual bool RequestPackets(SDK::PacketIOStream* pStream);
    virtual bool CancelPackets(SDK::PacketIOStream* pStream);
    // Makes the precinct ready for the layers the context wants: sub-bands, packets, and for small
    // precincts the decoded code blocks.
    virtual bool Read(Context* pContext, bool bParse, SDK::CellType eCellType);
    // Decodes the code blocks of the level's bands that meet the destination (a line of one band) and
    // are not decoded yet, on this thread and the helpers it may call.
    virtual bool PreRead(Context* pContext, SDK::CellType eCellType, SDK::CBuffer2D* pDestination);
    // Whether a line read of the rectangle (a line of one band) would find the code blocks under it
    // decoded for that layer count: the precinct decoded whole, or the blocks of the last line read
    // covering it. A hint for scheduling only; a read decodes whatever it lacks.
    bool IsDecodedUnder(int32_t nLayers, const SDK::CRect2D& rect);
    virtual bool Decode(Context* pContext, SDK::CellType eCellType);
    virtual bool ReadPackets(Context* pContext);
    // Takes one packet received from an image server, in any order of layers: the stream holds the
    // packet's bytes, the position its place and the header object its numbers. True when layers
    // were parsed; an early layer is held back until the layers below it have come.
    virtual bool ReceivedBlock(CIOStream* pStream, const CProgression& position, CPacket* pHeader);

    CError ParseBodies(CIOStream& stream);
    // Notes that the header of a layer is parsed.
    void NoteHeaderParsed(uint16_t nLayer);
    bool CreatePackets();
    void FreeCodeBlockBuffers();
    bool CalcFirstPacketNr();
    uint64_t GetMemorySize() const;

    CResolution* GetResolution() const { return m_pResolution; }
    CTilePartHeader* GetTile() const;
    uint32_t GetIndex() const { return m_nIndex; }
    uint32_t GetColumn() const;
    uint32_t GetRow() const;
    bool IsEmpty() const { return m_bEmpty; }
    bool IsSmall() const { return m_bSmall; }
    CSubBand* GetSubBand(uint32_t nBand) const { return nBand < 4 ? m_pSubBands[nBand].get() : nullptr; }
    // The bands of the level: LL alone at level 0, else HL, LH and HH.
    uint32_t GetFirstBand() const;
    uint32_t GetLastBand() const;
    const CError& GetParseError() const { return m_ParseError; }
    // Records one layer's number. The list grows only as far as this layer, so that a stream
    // announcing many layers costs memory only for the layers that are actually numbered.
    void SetPacketNr(uint32_t nLayer, uint32_t nPacketNr);
    // The numbers the map's calculator gives without storing them: first + layer x step.
    void SetPacketNrRule(int64_t nFirst, int64_t nStep);
    CPacket* GetPacket(uint32_t nLayer) const { return nLayer < m_Packets.size() ? m_Packets[nLayer].get() : nullptr; }

    CResolution* m_pResolution;
    uint32_t m_nIndex;
    std::array<std::unique_ptr<CSubBand>, 4> m_pSubBands;
    uint32_t m_nLayers = 0;
    std::vector<std::unique_ptr<CPacket>> m_Packets;
    bool m_bEmpty = true;
    std::atomic<int32_t> m_bHeaderReadDone{0};
    std::atomic<uint32_t> m_nFirstPacketNr{0xFFFFFFFF};
    // Layers whose packet numbers the tile's walk has recorded, so that no packet is counted twice.
    std::atomic<uint32_t> m_nRecordedLayers{0};
    // Layers whose headers are parsed (by the tile's walk or by this precinct): their blocks hold the
    // announced segments, so only their bodies are still to read.
    std::atomic<uint32_t> m_nHeaderLayers{0};
    std::vector<std::unique_ptr<CMemoryIOStream>> m_Streams;
    uint16_t m_nSmallestStoredLayer = 0xFFFF;
    uint16_t m_nSmallestParsedLayer = 0xFFFF;
    uint32_t m_nLayersRead = 0;
    CPrecinct* m_pLRUNewer = nullptr;
    CPrecinct* m_pLRUOlder = nullptr;
    CError m_ParseError;
    std::atomic<int32_t> m_nRefs{0};
    uint8_t m_eReadState = READ_NONE;
    uint8_t m_eDecodeState = DECODE_NONE;
    bool m_bSmall = true;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_ReceiveLock;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_ReadStateLock;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_DecodeStateLock;

protected:
    void CreateSubBands();
    // Sizes the packet slots to the packet numbers, charging 40 per slot.
    void SizePacketSlots();
    // Where a layer's packet stands in the tile's walk.
    CProgression PositionOfLayer(uint32_t nLayer) const;
    // Reads one layer's packet: header and body from the stream.
    CError ReadLayerPacket(CIOStream& stream, uint32_t nLayer, bool bSeek);
    // The same when the headers are packed into PPM or PPT segments: the header from its packed
    // sequence, the body from the tile part's data.
    CError ReadPackedLayerPacket(CIOStream& stream, uint32_t nLayer);
    CError ReadLayers(uint32_t nFirst, uint32_t nCount);
    // The reading part of Read: sub-bands and packets for the context's layers, no code block decoded.
    // bNewlyRead tells whether packets were read by this call (rather than found read).
    bool ReadUndecoded(Context* pContext, bool bParse, bool& bNewlyRead);
    // The blocks of every band of the level meeting a rectangle that are not decoded yet.
    void FindBlocksMeeting(int32_t nLayers, const SDK::CRect2D& rect, std::vector<CCodeBlock*>& blocks,
                           std::array<uint64_t, 4>& marks);
    void NoteDecoded(const std::array<uint64_t, 4>& marks);
    // Whether a line read of the destination (a line of one band) has code blocks left to decode.
    bool LacksBlocksUnder(const Context* pContext, const SDK::CBuffer2D* pDestination);
    // Decodes the blocks meeting the rectangle that are not decoded yet, on this thread and its helpers,
    // and notes them; false when memory ran out and some are left to the line read.
    bool DecodeBlocksUnder(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect);
    // Reads the body of a layer whose header is parsed, from the packet's body offset.
    CError ReadLayerBody(CIOStream& stream, uint32_t nLayer, bool bPacked);
    // True when the code stream reads from a remote packet stream.
    bool IsStreamed() const;
    void EraseStreamedStatus();

    // The next code-block row of a large precinct, decoded in the background while the lines of the
    // row before it are read, with the marks its sub-bands note once it is done.
    struct SDecodeAhead;
    std::unique_ptr<SDecodeAhead> TakeDecodeAhead();
    void SetDecodeAhead(std::unique_ptr<SDecodeAhead> pAhead);
    // Leaves the blocks it has not started and waits for the others: before its blocks change or go.
    void CancelDecodeAhead();

private:
    uint32_t PacketNrUnlocked(uint32_t nLayer) const;

    // The recorded numbers, layers 0 up to the highest recorded one (kNoPacketNr where none was), and
    // the calculator's rule for the rest. The tile's walk records while readers look, so both are
    // read and written under their lock.
    std::vector<uint32_t> m_PacketNrs;
    bool m_bNumberRule = false;
    int64_t m_nRuleFirst = 0;
    int64_t m_nRuleStep = 0;
    std::unique_ptr<SDK::CSpinRWLockImpl> m_PacketNrLock;
    std::mutex m_DecodeAheadMutex;
    std::unique_ptr<SDecodeAhead> m_pDecodeAhead;

    // Streamed packets (ReceivedBlock), under the receive lock.
    bool CollectAbsolutePacketNrs(std::vector<uint32_t>& vNumbers) const;
    // Calls the stream's request or cancel for each absolute packet number, in layer order.
    bool ForEachAbsolutePacketNr(SDK::PacketIOStream* pStream, void (SDK::PacketIOStream::*pfnCall)(const CPacketId&));
    bool TakeReceived(CIOStream& stream, const CProgression& position, CPacket& header);
    bool IsLayerParsed(uint32_t nLayer) const;
    bool IsLayerStored(uint32_t nLayer) const;
    void ParseReceived(CIOStream& stream, const CProgression& position, CPacket& header);
    void ParseStoredLayer(const CProgression& position, uint16_t nLayer);
    void ParseStoredLayersAbove(const CProgression& position, uint16_t nLayer);
    void StoreReceived(CIOStream& stream, const CProgression& position, const CPacket& header);
    void UpdateSmallestStoredLayer();
    // Logs a message whose last four values are the place: tile, component, resolution, precinct.
    template <class... TLeading>
    void LogReceived(uint32_t nLevel, const char16_t* pFormat, TLeading... leading) const;
};

class CMTPrecinct : public CPrecinct {
public:
    // Decodes the code blocks of one sub-band, of a rectangle of it when one is given.
    class CReadJob : public CThreadPool::CWaitableJob {
    public:
        CReadJob(CSubBand* pSubBand, SDK::CellType eCellType, const SDK::CRect2D* pRect, int32_t nLayers);
        bool Execute() override;

        CSubBand* m_pSubBand;
        SDK::CellType m_eCellType;
        SDK::CRect2D m_Rect;
        bool m_bUseRect;
        int32_t m_nLayers;
    };

    using CPrecinct::CPrecinct;
    bool Decode(Context* pContext, SDK::CellType eCellType) override;
    // A large precinct decodes, in parallel, the code blocks of its sub-bands that meet the
    // destination (the block row under the line being read), unless they are decoded already, and
    // starts the next block row in the background (not for streamed precincts, whose blocks change as
    // packets arrive). Anything it leaves (out of memory, packets not read yet) the line read decodes
    // block by block.
    bool PreRead(Context* pContext, SDK::CellType eCellType, SDK::CBuffer2D* pDestination) override;

private:
    // Joins the row decoding in the background, if any, and notes it.
    void FinishDecodeAhead();
    // Starts the code-block row after the one meeting the rectangle in the background.
    void StartDecodeAhead(int32_t nLayers, SDK::CellType eCellType, const SDK::CRect2D& rect);
};

}  // namespace QRX::JPC
