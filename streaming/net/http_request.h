#pragma once

// One HTTP or HTTPS exchange as a request object and a response object, over a networking provider.
// A connection cache context lets consecutive requests to one server reuse the session and the
// connection. Requests, responses and contexts belong to one thread at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/error.h"
#include "runtime/wide_text.h"
#include "streaming/net/networking_providers.h"
#include "streaming/net/networking_utility.h"

namespace QRX::NET {

class IHttpRequest;
class IHttpResponse;
class CHttpResponse;

// (first byte not yet consumed, bytes not yet consumed, start of the whole buffer, argument) → bytes
// consumed, or a negative number to abandon the read.
using ChunkHandler = int64_t (*)(const uint8_t* pUnconsumed, uint32_t nUnconsumed, const uint8_t* pBuffer, void* pArgument);
int64_t PassThroughChunkHandler(const uint8_t* pUnconsumed, uint32_t nUnconsumed, const uint8_t* pBuffer, void* pArgument);

class IHttpRequestFactory {
public:
    virtual ~IHttpRequestFactory() = default;
    virtual IHttpRequest* Create() = 0;
    virtual HttpConnectionCacheContext* CreateConnectionCacheContext() = 0;
};

class IHttpRequest {
public:
    virtual ~IHttpRequest() = default;
    virtual void SetUrl(const CWideText& url) = 0;
    virtual void SetPostData(const void* pData, uint32_t nLength) = 0;
    virtual void SetVerb(uint32_t nMethod) = 0;
    virtual void SetCacheResponse(bool bCache) = 0;
    virtual void AddHeader(const CWideText& name, const CWideText& value) = 0;
    virtual void SetNoErrorDialog(bool bNoDialog) = 0;
    virtual void Reserved() = 0;
    // Never null except when out of memory; failures are recorded on the response.
    virtual IHttpResponse* SendHttpRequest(HttpConnectionCacheContext* pContext) = 0;
    virtual void GetNetworking(std::shared_ptr<IHttpNetworkingUtility>& pUtility,
                               std::shared_ptr<INetworkingProvider>& pProvider) = 0;
    // From another thread: ends the send or the body read in progress, and any later one, with an
    // error. Closing a client uses it so that a stalled server never holds the closing thread.
    virtual void Abort() {}
};

class IHttpResponse {
public:
    virtual ~IHttpResponse() = default;
    // The whole body, handed piece by piece to the handler; the data is freed with QRXMemFree.
    virtual CError GetResponseData(CError& error, uint8_t*& pData, uint32_t& nLength, ChunkHandler pfnHandler,
                                   uint32_t nPieceSize, void* pArgument) = 0;
    virtual CError GetAllResponseData(uint8_t*& pData, uint32_t& nLength) = 0;
    // Reads the body into a buffer of nCapacity bytes; a body longer than that fails with 19.
    virtual CError ReadResponseInto(uint8_t* pBuffer, uint32_t nCapacity) = 0;
    virtual bool GetHeaderValue(const CWideText& name, CWideText& value) = 0;
    virtual uint32_t GetStatusCode() = 0;
    virtual CError GetError() = 0;
    // 0 when not known.
    virtual uint32_t GetContentLength() = 0;
    virtual CWideText GetContentType() = 0;
    virtual bool HasCredentials() = 0;
    virtual void SetHasCredentials(bool bHas) = 0;
};

class CHttpRequestFactory : public IHttpRequestFactory {
public:
    IHttpRequest* Create() override;
    HttpConnectionCacheContext* CreateConnectionCacheContext() override;
};

class WinHttpConnectionCacheContext : public HttpConnectionCacheContext {
public:
    ~WinHttpConnectionCacheContext() override;

    NetHandle m_hSession = 0;
    NetHandle m_hConnection = 0;
    std::shared_ptr<INetworkingProvider> m_pProvider;
};

class CHttpRequest : public IHttpRequest {
public:
    CHttpRequest(std::shared_ptr<INetworkingUtilityFactory> pUtilities,
                 std::shared_ptr<INetworkingProviderFactory> pProviders);

    void SetUrl(const CWideText& url) override { m_Url = url; }
    void SetPostData(const void* pData, uint32_t nLength) override;
    void SetVerb(uint32_t nMethod) override { m_nMethod = nMethod; }
    void SetCacheResponse(bool bCache) override { m_bCacheResponse = bCache; }
    void AddHeader(const CWideText& name, const CWideText& value) override;
    void SetNoErrorDialog(bool bNoDialog) override { m_bNoErrorDialog = bNoDialog; }
    void Reserved() override {}
    IHttpResponse* SendHttpRequest(HttpConnectionCacheContext* pContext) override;
    void GetNetworking(std::shared_ptr<IHttpNetworkingUtility>& pUtility,
                       std::shared_ptr<INetworkingProvider>& pProvider) override;
    void Abort() override;

    const std::vector<CWideText>& GetAcceptTypes() const { return m_AcceptTypes; }
    const HeaderMap& GetHeaders() const { return m_Headers; }

private:
    void Send(CHttpResponse& response, WinHttpConnectionCacheContext* pContext);
    // Step 10 of a send: the attempts within one opened request.
    void SendWithRetries(CHttpResponse& response, INetworkingProvider& provider, bool bSecure, const CWideText& host);

    CWideText m_Url;
    HeaderMap m_Headers;
    bool m_bCacheResponse = false;
    bool m_bNoErrorDialog = false;
    uint32_t m_nMethod = 0;
    std::vector<uint8_t> m_PostData;
    std::vector<CWideText> m_AcceptTypes;
    std::shared_ptr<INetworkingUtilityFactory> m_pUtilities;
    std::shared_ptr<INetworkingProviderFactory> m_pProviders;
    std::atomic<bool> m_bAborted{false};
    std::atomic<NetHandle> m_hActive{0};  // the request handle of the exchange in progress
};

// Holds a request or a response the version 3 client and its jobs own.
template <class T>
class CPoorPersonsScopedPtr {
public:
    explicit CPoorPersonsScopedPtr(T* p = nullptr) : m_p(p) {}
    virtual ~CPoorPersonsScopedPtr() { delete m_p; }
    CPoorPersonsScopedPtr(const CPoorPersonsScopedPtr&) = delete;
    CPoorPersonsScopedPtr& operator=(const CPoorPersonsScopedPtr&) = delete;
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    void reset(T* p = nullptr)
    {
        delete m_p;
        m_p = p;
    }

private:
    T* m_p;
};

}  // namespace QRX::NET
