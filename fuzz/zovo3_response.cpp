// A block response body is hostile input: the response parser must take any bytes without harm, and
// the same body must deliver the same blocks whether it arrives whole or in pieces of any size. The
// first two bytes of the input choose the piece sizes; the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "runtime/memory.h"
#include "streaming/net/http_request.h"
#include "streaming/zovo/zovo3_swarm.h"

using QRX::CError;
using QRX::CWideText;
using QRX::SDK::CZOVO3Client;
using CConnection = CZOVO3Client::CConnectionSwarm::CConnection;

namespace {

using Delivery = std::pair<uint32_t, std::vector<uint8_t>>;

// Answers every request with one fixed open response, so that the client opens without a network.
class CCannedResponse : public QRX::NET::IHttpResponse {
public:
    explicit CCannedResponse(std::vector<uint8_t> body) : m_Body(std::move(body)) {}
    CError GetResponseData(CError& error, uint8_t*& pData, uint32_t& nLength, QRX::NET::ChunkHandler, uint32_t, void*) override
    {
        error = GetAllResponseData(pData, nLength);
        return error;
    }
    CError GetAllResponseData(uint8_t*& pData, uint32_t& nLength) override
    {
        pData = static_cast<uint8_t*>(QRXMemAlloc(static_cast<uint32_t>(m_Body.size()), false));
        std::memcpy(pData, m_Body.data(), m_Body.size());
        nLength = static_cast<uint32_t>(m_Body.size());
        return CError();
    }
    CError ReadResponseInto(uint8_t*, uint32_t) override { return CError(QRX_ERROR_UNKNOWN); }
    bool GetHeaderValue(const CWideText&, CWideText&) override { return false; }
    uint32_t GetStatusCode() override { return 200; }
    CError GetError() override { return CError(); }
    uint32_t GetContentLength() override { return 0; }
    CWideText GetContentType() override { return CWideText(); }
    bool HasCredentials() override { return false; }
    void SetHasCredentials(bool) override {}

private:
    std::vector<uint8_t> m_Body;
};

class CCannedRequest : public QRX::NET::IHttpRequest {
public:
    void SetUrl(const CWideText&) override {}
    void SetPostData(const void*, uint32_t) override {}
    void SetVerb(uint32_t) override {}
    void SetCacheResponse(bool) override {}
    void AddHeader(const CWideText&, const CWideText&) override {}
    void SetNoErrorDialog(bool) override {}
    void Reserved() override {}
    QRX::NET::IHttpResponse* SendHttpRequest(QRX::NET::HttpConnectionCacheContext*) override
    {
        // Magic, type 0, client id 1, kind 1, a 1-byte header, no texts, no RPC record.
        std::vector<uint8_t> body = {0x6D, 0x6F, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 'H',
                                     0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        return new CCannedResponse(std::move(body));
    }
    void GetNetworking(std::shared_ptr<QRX::NET::IHttpNetworkingUtility>&, std::shared_ptr<QRX::NET::INetworkingProvider>&) override {}
};

class CCannedFactory : public QRX::NET::IHttpRequestFactory {
public:
    QRX::NET::IHttpRequest* Create() override { return new CCannedRequest(); }
    QRX::NET::HttpConnectionCacheContext* CreateConnectionCacheContext() override { return nullptr; }
};

class CRecorder : public CZOVO3Client::IZOVO3ClientApp {
public:
    void OnBlockReceived(uint32_t nId, const uint8_t* pData, uint32_t nLength) override
    {
        deliveries.emplace_back(nId, std::vector<uint8_t>(pData, pData + nLength));
    }
    void OnBlockFailed(uint32_t nId, uint32_t) override { failures.push_back(nId); }

    std::vector<Delivery> deliveries;
    std::vector<uint32_t> failures;
};

struct SSetup {
    CRecorder recorder;
    CZOVO3Client client{&recorder, new CCannedFactory()};
    SSetup()
    {
        CZOVO3Client::COpenCache cache;
        cache.datasetUrl = CWideText(u"zovo://fuzz/a.vav");
        if (client.Open(cache).Failed())
            std::abort();
    }
};

// Feeds the body as the HTTP layer does: the unconsumed bytes after every piece, then again at the end
// until nothing more is consumed. Returns false when the parser abandoned the response.
bool Feed(const uint8_t* pBody, size_t nBody, size_t nPiece, CConnection& job)
{
    size_t nReceived = 0;
    size_t nConsumed = 0;
    auto handle = [&]() {
        const int64_t nTaken = CZOVO3Client::OnResponseData(pBody + nConsumed, static_cast<uint32_t>(nReceived - nConsumed), pBody, &job);
        if (nTaken < 0)
            return -1;
        if (uint64_t(nTaken) > nReceived - nConsumed)
            std::abort();
        nConsumed += static_cast<size_t>(nTaken);
        return nTaken > 0 ? 1 : 0;
    };
    while (nReceived < nBody) {
        nReceived = std::min(nBody, nReceived + nPiece);
        if (handle() < 0)
            return false;
    }
    for (;;) {
        const int nResult = nConsumed < nReceived ? handle() : 0;
        if (nResult < 0)
            return false;
        if (nResult == 0)
            return true;
    }
}

std::vector<Delivery> Run(SSetup& setup, const uint8_t* pBody, size_t nBody, size_t nPiece)
{
    setup.recorder.deliveries.clear();
    CConnection job{QRX::CHashKey()};
    std::set<uint32_t> outstanding;
    for (uint32_t nId = 0; nId < 1024; ++nId)
        outstanding.insert(nId);
    job.SetOutstanding(std::move(outstanding));
    job.SetRequest(CWideText(u"x"), &setup.client, CConnection::kKindBlockRequest, setup.client.GetClientId());
    (void)Feed(pBody, nBody, nPiece, job);
    job.Detach();
    return setup.recorder.deliveries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > (1 << 20))
        return 0;
    static SSetup setup;
    const size_t nPiece = 1 + ((size_t(data[0]) << 8 | data[1]) % 4096);
    const std::vector<Delivery> whole = Run(setup, data + 2, size - 2, size);
    const std::vector<Delivery> pieces = Run(setup, data + 2, size - 2, nPiece);
    if (whole != pieces)
        std::abort();
    return 0;
}
