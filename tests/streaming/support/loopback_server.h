#pragma once

// A small HTTP/1.1 server for tests, over POSIX sockets and (optionally) OpenSSL, so that a test decides
// every byte a client receives. It listens on 127.0.0.1 only, on a port the kernel picks, and stops by
// itself: after a budget of connections or requests, after some idle seconds (no connection, no
// request, no reply being sent), and every socket read and write has a deadline. The destructor stops
// it and joins its threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace QRX::test {

struct SSeenRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    uint32_t nConnection = 0;  // which accepted connection carried it, from 1

    // The first value of a header, names matched without regard to case; empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct SReply {
    std::string bytes;          // sent as they stand: status line, headers and body
    std::vector<size_t> pauses;  // offsets at which sending waits nPauseMs
    uint32_t nPauseMs = 0;
    // Called at each pause, after nPauseMs: a test may hold the rest back until it has seen the first
    // part arrive. It must return within the socket deadline.
    std::function<void(size_t nOffset)> onPause;
    bool bClose = false;  // close the connection after sending
    // A held response: after the bytes, called again and again for more, each piece sent at once, until
    // it answers false (the connection then closes). It must return within the socket deadline.
    std::function<bool(std::string& more)> onMore;

    // A complete response with Content-Length; extra header lines end with CR LF.
    static SReply Make(int nStatus, const std::string& body, const std::string& extraHeaders = "");
};

using RequestHandler = std::function<SReply(const SSeenRequest&)>;

struct SServerLimits {
    uint32_t nConnections = 64;
    uint32_t nRequests = 1024;
    // Without a connection or a request. Generous: a sanitizer on a loaded machine can take seconds
    // between starting a server and its first request, and every test stops its server at its end.
    uint32_t nIdleMs = 30000;
    uint32_t nSocketMs = 5000;
    size_t nMaxHead = 64 * 1024;
};

struct STlsSetup {
    std::string certificateFile;  // PEM, chain allowed
    std::string keyFile;
    std::string clientAuthorityFile;  // when set, a client certificate signed by it is required
};

class CLoopbackServer {
public:
    explicit CLoopbackServer(RequestHandler handler, SServerLimits limits = {}, const STlsSetup* pTls = nullptr);
    ~CLoopbackServer();
    CLoopbackServer(const CLoopbackServer&) = delete;
    CLoopbackServer& operator=(const CLoopbackServer&) = delete;

    bool IsListening() const { return m_nPort != 0; }
    // False once the accept loop has ended: stopped, idle, or out of its budget.
    bool IsRunning() const { return IsListening() && !m_bAcceptorDone.load(); }
    uint16_t Port() const { return m_nPort; }
    std::string Url(const std::string& scheme, const std::string& path) const;
    uint32_t Accepts() const { return m_nAccepts.load(); }
    uint32_t Requests() const { return m_nRequests.load(); }
    std::vector<SSeenRequest> Seen() const;
    void Stop();

private:
    struct SConnection;

    void AcceptLoop();
    void Serve(const std::shared_ptr<SConnection>& pConnection);
    void ServeRequests(SConnection& connection);
    // The reply's bytes with its pauses; false when the connection failed.
    bool SendReply(SConnection& connection, const SReply& reply);

    RequestHandler m_Handler;
    SServerLimits m_Limits;
    void* m_pTlsContext = nullptr;
    int m_nListener = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bAcceptorDone{false};
    std::atomic<uint32_t> m_nAccepts{0};
    std::atomic<uint32_t> m_nRequests{0};
    std::atomic<uint32_t> m_nReplying{0};  // replies being sent now
    std::atomic<int64_t> m_nLastActivityMs{0};
    mutable std::mutex m_Mutex;
    std::vector<SSeenRequest> m_Seen;
    std::vector<std::shared_ptr<SConnection>> m_Connections;
    std::vector<std::thread> m_Threads;
    std::thread m_Acceptor;
};

}  // namespace QRX::test
