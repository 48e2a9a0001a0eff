#pragma once

// One JPEG 2000 code stream opened as a file: the main header joined with the file base, the tiles
// (created once, parsed on first use), a pool of read streams for worker threads, and packet access
// by global packet number.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "jpc/codestream/code_block_budget.h"
#include "jpc/codestream/main_header.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"
#include "view/file_base.h"

namespace QRX::JPC {

class CPacket;
class CTilePartHeader;

class CJPC : public CMainHeader, public SDK::CFileBase {
public:
    // One read stream of the pool; the stream is null when it could not be cloned.
    struct SPooledStream {
        CIOStream* m_pStream = nullptr;
        std::unique_ptr<CIOStream> m_pOwned;  // null when the entry shares the code stream's stream
        bool m_bInUse = false;
    };

    explicit CJPC(bool bOffsetMode);
    ~CJPC() override;

    virtual CError ParseCodestream(CIOStream* pStream);
    virtual CError UnParseCodestream(CIOStream* pStream);
    virtual bool AddJob(CThreadPool::CJob* pJob);

    // Creates the missing tiles first..min(last, tiles - 1), once per object. A caller that finds
    // another run under way waits for it and, when that run failed, runs it itself.
    bool CreateTiles(CJPC* pCodeStream, uint32_t nFirst, uint32_t nLast);
    // The tile at an index (-1: the current tile), or null. bRef adds a reference, waiting out a
    // purge; bParse parses the tile from its offsets in offset mode.
    CTilePartHeader* GetTile(int32_t nTile, bool bParse, bool bRef);
    void GetTiles(std::vector<CTilePartHeader*>& vTiles);
    bool SetTile(uint32_t nTile, CTilePartHeader* pTile);
    void FreeTilesAndStreams();

    SPooledStream* GetPooledStream();
    void ReleasePooledStream(SPooledStream* pEntry, bool bCount);
    size_t GetPoolSize();

    CError GetComments(std::vector<CCOMMarker>& vComments);

    // The number of tile-part objects built so far; each takes the current value as its serial.
    int32_t TakeTilePartSerial() { return m_nTilePartSerial.fetch_add(1, std::memory_order_relaxed); }

    // An SOT of a streamed code stream inside the main-header parse: the tile part is parsed as it
    // comes.
    CError ParseStreamedSOT(CIOStream& stream);

    // The file base's block queries are the packet queries.
    uint32_t GetBlockCount() override { return GetNumPackets(); }
    uint32_t GetBlockLength(uint32_t nBlock) override { return GetPacketLength(nBlock); }
    uint32_t GetNumPackets();
    uint32_t GetPacketLength(uint32_t nPacket);
    // The packet at a global number (its header object, owned by the caller), or null.
    CPacket* GetPacketHeader(uint32_t nPacket, int32_t nUnused = 0);
    // The packet at index nPacket of the tiles from nTile on: both become the tile that holds it and
    // the index within that tile. Null when nTile is not a tile or no tile holds the packet.
    CPacket* GetNextPacketHeader(uint32_t& nTile, int32_t& nPacket);
    // A new buffer (QRXMemAlloc) with the packet's header and then its body, its length in nLength;
    // null on failure, nLength then holding the error code of the failed stream operation.
    uint8_t* ReadPacket(uint32_t nPacket, int32_t& nLength);
    // Where a packet lies by its global number: tile, resolution, component, precinct and layer.
    bool GetPacketLocation(uint32_t nPacket, uint16_t& nTile, uint8_t& nResolution, uint16_t& nComponent,
                           uint32_t& nPrecinctX, uint32_t& nPrecinctY, uint16_t& nLayer);

    bool IsOffsetMode() const { return m_bOffsetMode; }
    float GetReconstructionParameter() const { return m_fReconstructionParameter; }
    void SetReconstructionParameter(float fValue) { m_fReconstructionParameter = fValue; }

    uint32_t m_nNrUnusedStreamsTH = 8;
    // The reader tuning values: tile threads of the tiled view reader, precinct threads of a
    // resolution's sub-band read.
    int16_t m_nTileThreadCount = 4;
    int16_t m_nPrecinctThreadCount = 8;
    uint8_t m_nMemoryLevel = 1;
    // The packet index: present, and disabled. Nothing sets them yet.
    bool m_bPacketIndexPresent = false;
    bool m_bPacketIndexDisabled = false;
    // The tile that GetTile(-1) answers; the JP2 writer moves it on.
    std::atomic<int32_t> m_nCurrentTile{0};
    // The code blocks that this stream's precincts hold.
    detail::CCodeBlockBudget m_CodeBlockBudget;

protected:
    SPooledStream* TakeFreePooledStream();
    void TrimPool();
    // Under the pool lock.
    bool HasPooledStreams() const;

private:
    // From tile nTile on, the first tile whose packets reach index nLeft, taken with a reference;
    // nLeft loses the packets of the tiles before it. The last tile stands in when none does.
    // The first tile parts of all tiles are read before tiles are asked for packets; false on failure.
    bool EnsureTilePartsScanned();
    CTilePartHeader* TakeTileOfPacket(uint32_t& nTile, uint32_t& nLeft);
    // The packet at an index within a taken tile; drops the tile.
    static CPacket* TakePacketOfTile(CTilePartHeader* pTile, uint32_t nPacket);
    void FillPool(CIOStream& stream);

    std::atomic<int32_t> m_nTilePartSerial{0};
    bool m_bOffsetMode;
    float m_fReconstructionParameter = 0.0f;
    std::vector<std::atomic<CTilePartHeader*>> m_vTiles;
    CMutex m_PoolLock;
    uint64_t m_nNrUnusedStreams = 0;
    std::vector<std::unique_ptr<SPooledStream>> m_vStreamPool;
    CThreadPool m_WorkerPool;
};

}  // namespace QRX::JPC
