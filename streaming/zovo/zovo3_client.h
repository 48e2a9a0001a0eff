#pragma once

// The ZOVO version 3 client: the protocol side of one streamed dataset. It opens the dataset (falling
// back to a cached open response when the server cannot be reached), keeps the block ids its stream
// wants, and lets the process-wide download scheduler turn them into block requests that run on pooled
// connections; each block of a response, or its failure, goes back to the stream on a worker thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "runtime/error.h"
#include "runtime/io_stream.h"
#include "runtime/multi_lock.h"
#include "runtime/mutex.h"
#include "runtime/thread_pool.h"
#include "runtime/wide_text.h"

struct QRXRPCData;

namespace QRX::NET {
class IHttpRequestFactory;
}

namespace QRX::SDK {

class CZOVO3Client {
public:
    class CPacket;
    class COpenResponsePacket;
    class CGetResponsePacket;
    class CErrorResponsePacket;
    // The shared machinery (zovo3_swarm.h).
    class CDownloadScheduler;
    class CConnectionSwarm;

    // What the client reports back; implemented by the stream. Both arrive on scheduler workers,
    // concurrently for different requests of one client.
    class IZOVO3ClientApp {
    public:
        virtual ~IZOVO3ClientApp() = default;
        // The data is valid only during the call.
        virtual void OnBlockReceived(uint32_t nBlockId, const uint8_t* pData, uint32_t nLength) = 0;
        // The block will not arrive from this request; the code is always 44.
        virtual void OnBlockFailed(uint32_t nBlockId, uint32_t nErrorCode) = 0;
    };

    // What the stream kept of an earlier open, updated in place by Open.
    struct COpenCache {
        CWideText datasetUrl;
        CWideText lastModified;              // "Last-Modified" of the cached response; empty without one
        std::vector<uint8_t> cachedResponse;  // a whole open-response body; empty without one
        bool bUnchanged = false;             // the cached response is still the dataset's current one
        bool bReplaced = false;              // the cached response was replaced (the stream stores it)
    };

    static constexpr uint32_t kBlockFailedCode = 44;

    // Takes ownership of the factory. The first client starts the shared scheduler and swarm; every
    // client registers with the scheduler, which sets its blocks per request.
    CZOVO3Client(IZOVO3ClientApp* pApplication, NET::IHttpRequestFactory* pFactory);
    // Close must come first; a client still registered is closed here so no worker can reach it.
    virtual ~CZOVO3Client();
    // A client is tied to one stream and its registration: it is not copied.
    CZOVO3Client(const CZOVO3Client&) = delete;
    CZOVO3Client& operator=(const CZOVO3Client&) = delete;

    [[nodiscard]] CError Open(COpenCache& cache);
    [[nodiscard]] CError Reconnect();
    // Queue block ids. While not connected they are dropped (after a reconnection attempt at most
    // once per spacing). The vector form answers false for an empty vector or when not connected.
    bool AddRequests(const std::list<uint32_t>& ids);
    bool AddRequests(const std::vector<uint32_t>& ids);
    bool AddRequest(uint32_t nId);
    // Wakes the scheduler when ids are pending; true when it did.
    bool FlushRequests();
    // True when the id was pending or still outstanding in a request.
    bool CancelBlock(uint32_t nId);
    // Leaves the scheduler, aborts the transfers in flight and waits for their jobs. Always true.
    bool Close();
    void SetNumBlocksToRequest(uint64_t nBlocks);
    // For the scheduler only: the next block request, or null when nothing is pending.
    virtual CThreadPool::CJob* RequestBlocks();
    NET::IHttpRequestFactory* GetRequestFactory() const { return m_pFactory.get(); }

    // What the stream reads after an open.
    const std::vector<uint8_t>& GetHeader() const { return m_Header; }
    uint32_t GetDatasetKind() const { return m_nDatasetKind.load(std::memory_order_relaxed); }
    const CWideText& GetStatisticsText() const { return m_Statistics; }
    const CWideText& GetMetaDataText() const { return m_MetaData; }
    const QRXRPCData* GetRpcData() const { return m_pRpc; }
    uint32_t GetLastStatus() const { return m_nLastStatus; }
    bool IsConnected() const { return m_bConnected.load(std::memory_order_relaxed); }
    bool IsOpen() const { return m_bOpen.load(std::memory_order_relaxed); }
    bool HasCredentials() const { return m_bCredentials; }
    bool IsPlainLayer() const { return m_Address.bPlainLayer; }
    bool IsSecure() const { return m_Address.bSecure; }
    const CWideText& GetHost() const { return m_Address.host; }
    // A copy of the host for the shared machinery, which reads it while the client may be opening.
    CWideText GetServerHost();
    // While set (the default) a block response is abandoned once all its outstanding ids are cancelled.
    void SetAbortOnCancel(bool bAbort) { m_bAbortOnCancel.store(bAbort, std::memory_order_relaxed); }
    bool GetAbortOnCancel() const { return m_bAbortOnCancel.load(std::memory_order_relaxed); }
    uint64_t GetBlocksPerRequest() const { return m_nBlocksPerRequest.load(std::memory_order_relaxed); }
    uint64_t GetClientId() const { return m_nClientId.load(std::memory_order_relaxed); }
    CWideText GetModuleUrl();

    // Start-up hook: nothing to do, the first client starts the machinery.
    static void StaticInit();
    // Stops and deletes the scheduler and the swarm; a later client starts them again.
    static void StaticShutdown();
    // The scheduler's worker count (configuration code 31); false without a scheduler or above 1024.
    static bool SetDownloadThreadCount(int32_t nCount);
    static uint32_t GetPendingJobCount();
    // The chunk handler of block responses: consumes whole packets, returns the bytes consumed or -1
    // to abandon the response. pArgument is the connection job.
    static int64_t OnResponseData(const uint8_t* pBytes, uint32_t nCount, const uint8_t* pBufferStart, void* pArgument);

    // A dataset URL taken apart for the request addresses. Nothing is escaped or unescaped.
    struct SAddress {
        CWideText protocol;   // "http://" for "zovo:", else "https://"
        CWideText host;
        CWideText moduleUrl;  // protocol and host; the virtual directory and "zovo3.dll" join it on open
        CWideText layer;
        CWideText layerSuffix;  // "|first" or "|first|second", empty for a plain layer
        bool bSecure = false;
        bool bPlainLayer = true;
    };

    static constexpr uint32_t kMaxBlocksPerRequest = 50;

    // The texts of the error packet's codes 0 to 5; others are named by their number.
    static CWideText ErrorCodeText(uint32_t nCode);
    // False when the URL has no "//" or no path after its host.
    static bool ParseUrl(const CWideText& url, SAddress& address);
    static CWideText OpenAddress(const SAddress& address, const CWideText& virtualDirectory);
    // The module URL then ends in "zovo3.dll"; the ids go as "12,13,40".
    static CWideText BlockAddress(const SAddress& address, uint64_t nClientId, const std::vector<uint32_t>& ids);
    // The blocks per request after a file object asks for nRequested (0 changes nothing).
    static uint32_t NextBlocksPerRequest(uint32_t nCurrent, uint32_t nRequested, uint32_t nMaximum = kMaxBlocksPerRequest);

private:
    friend class CDownloadScheduler;
    friend class CConnectionSwarm;

    CError OpenInternal(COpenCache& cache, const CWideText& virtualDirectory);
    CError OpenFromCachedResponse(COpenCache& cache, const CError& serverError);
    // One reconnect attempt at a virtual directory; bTryNext when the module was not found there.
    CError ReconnectAt(const CWideText& virtualDirectory, bool& bTryNext);
    void TakeOver(COpenResponsePacket& packet);
    // The error packet of a body that is no open response.
    static CError GetResponseError(const std::vector<uint8_t>& body, const char* pLocation);
    // Reconnects when not connected and the spacing since the last attempt has passed.
    void ReconnectIfDue();
    // The server forgot the session a request was sent under: not connected, unless a reconnection
    // has already opened another session.
    void LoseSession(uint64_t nSessionId);
    template <class Ids>
    void AppendPending(const Ids& ids);
    // Taken ids that no request will carry end failed, as a finished request's would.
    void FailTaken(const std::vector<uint32_t>& ids);
    // Aborts every transfer in flight; with the client mutex held.
    void AbortInFlightLocked();
    // The scheduler's side of a job: taken off the in-flight list when done.
    void JobFinished(CThreadPool::CJob* pJob);
    void SetBlocksPerRequest(uint64_t nBlocks) { m_nBlocksPerRequest.store(nBlocks, std::memory_order_relaxed); }

    // The request jobs built for this client and not finished (connection jobs of the swarm).
    std::vector<CThreadPool::CJob*> m_InFlight;
    CMutex m_ClientMutex;  // also guards m_ServerHost
    CWideText m_ServerHost;
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bOpen{false};
    std::vector<uint8_t> m_Header;
    bool m_bCredentials = false;
    uint32_t m_nLastStatus = 200;
    std::atomic<uint64_t> m_nClientId{0};
    CMultiLock m_OpenLock;
    std::list<uint32_t> m_Pending;
    CMutex m_PendingMutex;
    CWideText m_Statistics;
    CWideText m_MetaData;
    QRXRPCData* m_pRpc = nullptr;  // owned
    CWideText m_DatasetUrl;
    SAddress m_Address;
    std::atomic<bool> m_bAbortOnCancel{true};
    // Read by request threads (the stream's pending order) while an open may set it.
    std::atomic<uint32_t> m_nDatasetKind{3};
    IZOVO3ClientApp* m_pApplication;
    uint32_t m_nMaxBlocksPerRequest = kMaxBlocksPerRequest;
    std::atomic<uint64_t> m_nBlocksPerRequest{24};
    std::atomic<int64_t> m_nLastConnectTime{0};
    std::atomic<bool> m_bHeaderMismatch{false};  // read before the open lock is taken
    std::unique_ptr<NET::IHttpRequestFactory> m_pFactory;
};

// The header every packet starts with: magic "mo", a type byte, and five bytes not interpreted. Every
// field is little-endian. A Parse that fails may have moved the stream; callers seek back.
class CZOVO3Client::CPacket {
public:
    static constexpr uint16_t kMagic = 0x6F6D;
    static constexpr uint32_t kTypeOpen = 0;
    static constexpr uint32_t kTypeBlock = 3;
    static constexpr uint32_t kTypeError = 4;

    explicit CPacket(uint32_t nType) : m_nExpectedType(nType) {}
    virtual ~CPacket() = default;
    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;

    // False on a short read, a wrong magic or type, or a length beyond the bytes the stream holds.
    virtual bool Parse(CIOStream& stream);

    uint32_t m_nType = 0;
    uint8_t m_nSpare = 0;
    uint32_t m_nReserved = 0;

protected:
    const uint32_t m_nExpectedType;
};

class CZOVO3Client::COpenResponsePacket : public CPacket {
public:
    static constexpr uint32_t kRpcLength = 736;

    COpenResponsePacket() : CPacket(kTypeOpen) {}
    ~COpenResponsePacket() override;
    bool Parse(CIOStream& stream) override;

    uint64_t m_nClientId = 0;
    std::vector<uint8_t> m_Header;
    uint32_t m_nDatasetKind = 3;
    CWideText m_Statistics;
    CWideText m_MetaData;
    QRXRPCData* m_pRpc = nullptr;  // owned; null without a record
};

class CZOVO3Client::CGetResponsePacket : public CPacket {
public:
    CGetResponsePacket() : CPacket(kTypeBlock) {}
    bool Parse(CIOStream& stream) override;

    uint32_t m_nBlockId = 0;
    std::vector<uint8_t> m_Data;
};

class CZOVO3Client::CErrorResponsePacket : public CPacket {
public:
    static constexpr uint32_t kNoSession = 0;
    static constexpr uint32_t kInvalidBlock = 2;

    CErrorResponsePacket() : CPacket(kTypeError) {}
    bool Parse(CIOStream& stream) override;

    uint32_t m_nErrorCode = 0;
    uint32_t m_nBlockId = 0;
};

}  // namespace QRX::SDK
