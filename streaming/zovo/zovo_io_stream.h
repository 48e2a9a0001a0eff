#pragma once

// The base of both ZOVO streams. It keeps what the two protocol versions share: the file the stream
// serves, the URL and extra HTTP header text it was made with, the dataset's disk cache, the
// connection flags, and the hand-over of arriving blocks to the file object. The version 2 transport
// (open packet, request batches, receive queue) fills the rest; the version 3 stream overrides the
// requests, the open and the server queries.
//
// Locks: the stream lock (the CMutex base) guards open, close, reconnection and the receive queue;
// the request-list mutex guards the request and cancel lists; the delivery mutex of the packet-stream
// base guards each delivery. Where two are held together the stream lock comes first. Both bases
// have Lock/Unlock/TryLock, so code inside the streams names the one it means.

#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/packet_io_stream.h"
#include "runtime/wide_text.h"

struct QRXcnetConnection;

namespace QRX::SDK {

class CFileBase;
class CZOVOCache;

class CZOVOIOStream : public CMutex, public PacketIOStream {
public:
    static constexpr int32_t kProtocolVersion2 = 2;

    // Whether the file is a VAV file object of the VAV format's own: only such a file takes a streamed
    // opacity layer and gets the VAV flavour of the version 2 stream.
    static bool IsVavFile(CFileBase& file);

    // A received packet waiting for a reader (version 2).
    struct SReceivedPacket {
        uint8_t* pPacket = nullptr;  // QRXMemAlloc; owned by the queue
        uint32_t nLength = 0;
    };

    CZOVOIOStream(CFileBase* pFile, const CWideText& url, const CWideText& headers);
    ~CZOVOIOStream() override;
    CZOVOIOStream(const CZOVOIOStream&) = delete;
    CZOVOIOStream& operator=(const CZOVOIOStream&) = delete;

    // ---- Stream operations ----
    // Opens the dataset over a version 2 connection: the open packet, the header as the stream's bytes,
    // the threads, and the dataset's disk cache.
    CError Open(const CWideText& url, bool bWrite) override;
    CError Close() override;
    // Hands every queued block packet to the file (on the calling thread); an empty queue does nothing.
    void ProcessReceivedPackets() override;
    void RequestPacket(const CPacketId& nPacket) override;
    void CancelPacket(const CPacketId& nPacket) override;
    void RequestPackets(const std::vector<uint32_t>& packets) override;
    void CancelPackets(const std::vector<uint32_t>& packets) override;

    // ---- What outside callers rely on ----
    CError Reconnect() override;
    CError SendRequests() override;
    virtual bool ShouldRequestAgain(uint32_t nPacket);
    bool IsConnected() override;
    bool IsPolling() override;
    int32_t GetProtocolVersion() override;
    // The file's ReceivedBlock with the same values.
    virtual void DeliverBlock(uint32_t nPacket, const void* pData, uint32_t nLength);
    // A copy of the extra HTTP header text the stream was made with.
    virtual CWideText GetHttpHeaders();
    // 120: the version 2 server sends none of these.
    CError GetStatistics(QRXFileStatistics& statistics) override;
    CError GetMetaData(QRXFileMetaData& metaData) override;
    CError GetRPCData(QRXRPCData*& pRpc) override;

    CFileBase* GetFile() const { return m_pFile; }
    const CWideText& GetUrl() const { return m_Url; }
    CZOVOCache* GetDiskCache() const { return m_pDiskCache; }
    // The identifiers waiting to be sent or cancelled (version 2), in order.
    std::vector<uint32_t> GetRequestList();
    std::vector<uint32_t> GetCancelList();

    // Builds and queues one request batch from the lists, under the stream lock.
    void SendRequestBatch();
    // The connection's callbacks; pData is the stream.
    static void OnPacketSent(int32_t nStatus, const uint8_t* pPacket, void* pData);
    static void OnPacketReceived(uint8_t* pPacket, int32_t nLength, QRXcnetConnection* pConnection, void* pData,
                                 int32_t nStatus);
    QRXcnetConnection* GetConnectionForTest() { return m_pConnection; }
    int32_t GetReconnectionCount() const { return m_nReconnections; }

protected:
    // Connects and exchanges the open packet; on success the header (QRXMemAlloc), its length, the
    // connection (threads running) and the client identifier.
    virtual CError OpenInternal(uint8_t*& pHeader, uint32_t& nHeaderLength, QRXcnetConnection*& pConnection,
                                uint64_t& nClientId, const CWideText& url, const CWideText& headers);
    // The location of OpenInternal's errors.
    virtual const char* OpenLocation() const { return "QRX::SDK::CZOVOIOStream::OpenInternal"; }
    // Whether a creation error under one virtual directory moves on to the next.
    virtual bool MovesToNextDirectory(int32_t nError) const { return nError == 22 || nError == 43; }
    // Whether an open reply of type 8 (header and opacity header) is accepted.
    virtual bool AcceptsOpacity() const { return false; }
    // A type 8 reply offered an opacity header (called under the stream lock).
    virtual void OnOpacityOffered() {}
    // Runs after a successful open, outside the stream lock.
    virtual void AfterOpen() {}
    // The VAV format sits above this layer, so a VAV file's opacity layer is made and attached through
    // the format registry. A new, unopened opacity file for the stream's file; null when the file is
    // no VAV file object of the format's own (or without the VAV format's entry, or memory).
    CFileBase* MakeOpacityFile() const;
    // Hands the opened opacity file (from MakeOpacityFile) to the stream's file, which owns it from here
    // on.
    void SetOpacityFile(CFileBase* pOpacityFile) const;
    // Flushes the dataset's disk cache and gives the stream's use back to the cache manager.
    void ReleaseDiskCache();
    // True when the URL names a restricted layer ("|" before its last character) or the server asked
    // for credentials: such a dataset is cached only when the configuration allows it.
    bool IsRestricted() const;
    // The block from the disk cache, delivered with status kStatusReceived; false when the cache does
    // not hold it.
    bool DeliverFromDiskCache(uint32_t nPacket);
    // Takes the queued packets, under the stream lock.
    std::deque<SReceivedPacket> TakeReceivedPackets();
    void FreeHeader();
    // Step 4 of the open: keeps the dataset's disk cache when its stored open response carries this
    // header, else makes a new one (restricted datasets only when the configuration allows).
    void AttachDiskCache();
    void ProcessPacket(const uint8_t* pPacket, uint32_t nLength);
    // Destroys the connection taken out of the stream (outside the stream lock).
    static void DestroyConnection(QRXcnetConnection* pConnection);

    bool m_bConnected = false;
    bool m_bRequestInFlight = false;
    uint64_t m_nClientId = 0;
    uint64_t m_nRequestSequence = 0;
    CWideText m_Headers;
    bool m_bPolling = false;
    int32_t m_nReconnections = 0;
    CWideText m_Url;
    CFileBase* m_pFile = nullptr;
    int32_t m_nProtocolVersion = kProtocolVersion2;
    CZOVOCache* m_pDiskCache = nullptr;
    std::deque<SReceivedPacket> m_ReceiveQueue;
    std::deque<uint32_t> m_RequestList;
    std::deque<uint32_t> m_CancelList;
    CMutex m_RequestListMutex;
    bool m_bCredentials = false;
    // The dataset header the memory stream reads (QRXMemAlloc).
    uint8_t* m_pHeader = nullptr;
    uint32_t m_nHeaderLength = 0;
    QRXcnetConnection* m_pConnection = nullptr;
    uint8_t* m_pSendBuffer = nullptr;
};

}  // namespace QRX::SDK
