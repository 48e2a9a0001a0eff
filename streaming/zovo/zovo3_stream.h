#pragma once

// The stream of a remote dataset over ZOVO version 3. It owns one version 3 client, which opens the
// dataset and fetches blocks through the shared download scheduler; the stream keeps the dataset
// header as its bytes, collects the file object's requests in a pending list until SendRequests,
// serves what the disk cache holds, and passes arriving and failed blocks on to the file object and
// the disk cache. For a VAV dataset it also opens the dataset's opacity layer.
//
// Locks: the stream lock (CMutex base) guards open, close, reconnection and the status test with the
// client cancellation; the pending-list mutex guards the pending list only and is never held while
// the client or the disk cache is called. The client's callbacks run on the download workers without
// either lock; the status list is safe for concurrent use.

#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/mutex.h"
#include "streaming/zovo/zovo3_client.h"
#include "streaming/zovo/zovo_io_stream.h"

namespace QRX::SDK {

class CZOVO3IOStream : public CZOVOIOStream, public CZOVO3Client::IZOVO3ClientApp {
public:
    static constexpr int32_t kProtocolVersion3 = 3;
    // Blocks per data file of the dataset's disk cache.
    static constexpr uint32_t kBlocksPerCacheFile = 10240;

    CZOVO3IOStream(CFileBase* pFile, const CWideText& url, const CWideText& headers);
    ~CZOVO3IOStream() override;

    // ---- Stream operations ----
    CError Open(const CWideText& url, bool bWrite) override;
    CError Close() override;
    void RequestPacket(const CPacketId& nPacket) override;
    void CancelPacket(const CPacketId& nPacket) override;
    void RequestPackets(const std::vector<uint32_t>& packets) override;
    void CancelPackets(const std::vector<uint32_t>& packets) override;

    // ---- What outside callers rely on ----
    CError Reconnect() override;
    // Serves from the disk cache what it holds and hands the rest to the client; 43 when the client
    // was left with nothing to fetch.
    CError SendRequests() override;
    bool ShouldRequestAgain(uint32_t nPacket) override;
    bool IsConnected() override;
    bool IsPolling() override;
    int32_t GetProtocolVersion() override;
    // 66 without a client, 120 when the server sent no such text (or record).
    CError GetStatistics(QRXFileStatistics& statistics) override;
    CError GetMetaData(QRXFileMetaData& metaData) override;
    CError GetRPCData(QRXRPCData*& pRpc) override;
    void SetNumBlocksToRequest(uint32_t nBlocks) override;

    // ---- The client's callbacks (download workers) ----
    void OnBlockReceived(uint32_t nPacket, const uint8_t* pData, uint32_t nLength) override;
    void OnBlockFailed(uint32_t nPacket, uint32_t nErrorCode) override;

    CZOVO3Client* GetClient() const { return m_pClient; }
    // The identifiers requested and not yet handed to the client, in order.
    std::vector<uint32_t> GetPendingList();
    // "%7c2" before the first "|", or at the end without one: the address of a VAV dataset's
    // opacity layer.
    static CWideText OpacityUrl(const CWideText& url);

private:
    // The dataset's kind as the open response gave it: 1 VAV, 2 JPEG 2000 (3 before an open).
    uint32_t GetDatasetKind() const;
    bool IsJP2Dataset() const;
    // Inserts one identifier into the pending list; the caller holds the pending-list mutex.
    void InsertPending(uint32_t nPacket);
    void RemovePending(uint32_t nPacket);
    // Cancels an outstanding identifier on the client; the caller holds the stream lock.
    void CancelOutstanding(uint32_t nPacket);
    // Opens the dataset's opacity layer as the file's opacity file; the file keeps it only when a
    // stream for the layer opened.
    void OpenOpacityFile();
    // The open under the stream lock: the client's open, the disk cache and the header.
    CError OpenDataset(const CWideText& url);
    // The dataset's disk cache as an earlier session left it, with its open response for the client.
    void FindDiskCache(const CWideText& url, CZOVO3Client::COpenCache& record);
    // A new or changed dataset: the old cache goes, and a new one holds the new open response unless
    // the dataset is restricted and the configuration keeps such datasets out of the cache.
    void ReplaceDiskCache(const CWideText& url, const CZOVO3Client::COpenCache& record);
    // The stream's bytes become a copy of the dataset header.
    CError OpenOverHeader(const std::vector<uint8_t>& header);
    // A stream of the opacity layer for the opacity file, opened; null when none opens.
    CIOStream* OpenLayerStream(CFileBase& opacityFile, const CWideText& url, bool bVersion3);

    CZOVO3Client* m_pClient = nullptr;
    CMutex m_PendingMutex;
    std::deque<uint32_t> m_Pending;
};

// The remote-stream maker of the format registry: a version 3 stream for either file kind; for version 2
// the VAV flavour for a VAV file, the base stream otherwise.
PacketIOStream* MakeZOVOStream(CFileBase& file, const CWideText& url, const CWideText& headers, bool bVersion3);

}  // namespace QRX::SDK
