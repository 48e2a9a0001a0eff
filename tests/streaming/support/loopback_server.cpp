/*
 * Runs a small HTTP/1.1 server for tests on the IPv4 loopback address, on a port the kernel picks,
 * with TLS through OpenSSL when a certificate setup is given. The constructor binds and starts an
 * acceptor thread, and each accepted socket gets its own thread. That thread parses requests,
 * records them in the seen list, asks the handler for a reply and sends it, possibly in paused
 * parts or with more data streamed after. Request counts, the count of replies in progress and the
 * last-activity time are shared between threads and let the acceptor stop at its limits or when
 * idle. One mutex guards the seen list, the connections and the thread list, and Stop, also run by
 * the destructor, joins every thread.
 */
#include "tests/streaming/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace QRX::test {

namespace {

// Monotonic milliseconds, used only as differences for the idle timeout, so changes to the wall
// clock do not affect it.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Passing unsigned char to std::tolower avoids undefined behaviour for bytes above 127.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips only spaces and tabs at both ends, so " \tgzip " becomes "gzip"; all-blank text gives an
// empty string.
std::string Trim(const std::string& text)
{
    const size_t nFirst = text.find_first_not_of(" \t");
    if (nFirst == std::string::npos)
        return {};
    return text.substr(nFirst, text.find_last_not_of(" \t") - nFirst + 1);
}

// Reason phrase for the status line; any other status gets the placeholder "Status".
const char* ReasonOf(int nStatus)
{
    switch (nStatus) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// ---- One accepted connection: a socket and, over TLS, its session ----

struct CLoopbackServer::SConnection {
    int nSocket = -1;
    // Set only when the server has a TLS context.
    SSL* pSsl = nullptr;
    uint32_t nNumber = 0;
    // Bytes received beyond the current request, kept so pipelined data starts the next parse.
    std::string buffered;

    // Runs when the last shared owner lets go; the server's connection list is one owner, so the
    // socket stays open until the server goes.
    ~SConnection()
    {
        if (pSsl)
            SSL_free(pSsl);
        if (nSocket >= 0)
            close(nSocket);
    }

    // Some bytes, or false at the end, on an error or after the socket's deadline.
    bool Receive(std::string& into)
    {
        // One read of up to 4096 bytes. Zero means the peer ended the stream, and a negative
        // result means an error or the SO_RCVTIMEO deadline set at accept; both give false.
        char chunk[4096];
        const int nRead = pSsl ? SSL_read(pSsl, chunk, sizeof(chunk))
                               : static_cast<int>(recv(nSocket, chunk, sizeof(chunk), 0));
        if (nRead <= 0)
            return false;
        into.append(chunk, static_cast<size_t>(nRead));
        return true;
    }

    // Loops because a single write may take only part of the data; MSG_NOSIGNAL keeps plain
    // sockets from raising SIGPIPE.
    bool SendAll(const char* pData, size_t nLength)
    {
        while (nLength > 0) {
            const int nSent = pSsl ? SSL_write(pSsl, pData, static_cast<int>(nLength))
                                   : static_cast<int>(send(nSocket, pData, nLength, MSG_NOSIGNAL));
            if (nSent <= 0)
                return false;
            pData += nSent;
            nLength -= static_cast<size_t>(nSent);
        }
        return true;
    }
};

// Matches names without regard to case and returns the first value found, or an empty string. An
// absent header and an empty one therefore look alike, which HasHeader tells apart.
std::string SSeenRequest::Header(const std::string& name) const
{
    const std::string lower = Lower(name);
    for (const auto& [headerName, value] : headers) {
        if (Lower(headerName) == lower)
            return value;
    }
    return {};
}

bool SSeenRequest::HasHeader(const std::string& name) const
{
    const std::string lower = Lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) { return Lower(header.first) == lower; });
}

// Content-Length is added after the extra headers, each of which must end in CRLF; Make(200, "ok")
// gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok".
SReply SReply::Make(int nStatus, const std::string& body, const std::string& extraHeaders)
{
    SReply reply;
    reply.bytes = "HTTP/1.1 " + std::to_string(nStatus) + " " + ReasonOf(nStatus) + "\r\n" + extraHeaders +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
}

CLoopbackServer::CLoopbackServer(RequestHandler handler, SServerLimits limits, const STlsSetup* pTls)
    : m_Handler(std::move(handler)), m_Limits(limits)
{
    // A failure to load the certificate chain or key returns before a listener exists, so no
    // thread starts and the server never answers.
    if (pTls) {
        SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
        if (!pContext || SSL_CTX_use_certificate_chain_file(pContext, pTls->certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(pContext, pTls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(pContext);
            return;
        }
        // With a client authority file, the handshake demands a client certificate signed by it;
        // without one, clients are not asked for a certificate.
        if (!pTls->clientAuthorityFile.empty()) {
            SSL_CTX_load_verify_locations(pContext, pTls->clientAuthorityFile.c_str(), nullptr);
            SSL_CTX_set_client_CA_list(pContext, SSL_load_client_CA_file(pTls->clientAuthorityFile.c_str()));
            SSL_CTX_set_verify(pContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        m_pTlsContext = pContext;
    }
    m_nListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the chosen port back.
    address.sin_port = 0;
    socklen_t nLength = sizeof(address);
    if (m_nListener < 0 || bind(m_nListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_nListener, 16) != 0 ||
        getsockname(m_nListener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return;
    m_nPort = ntohs(address.sin_port);
    m_nLastActivityMs = NowMs();
    m_Acceptor = std::thread([this] { AcceptLoop(); });
}

CLoopbackServer::~CLoopbackServer()
{
    // Stop runs first, so no thread still uses the listener or the TLS context freed below;
    // AcceptLoop may already have closed the listener and set it to -1.
    Stop();
    if (m_nListener >= 0)
        close(m_nListener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_pTlsContext));
}

void CLoopbackServer::Stop()
{
    m_bStop = true;
    // The acceptor is joined first so it cannot add a thread after the list is taken.
    if (m_Acceptor.joinable())
        m_Acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard hold(m_Mutex);
        // Unblocks the connection threads at once instead of after their socket deadline.
        for (const std::shared_ptr<SConnection>& pConnection : m_Connections)
            shutdown(pConnection->nSocket, SHUT_RDWR);
        // Threads are joined outside the lock because a serving thread takes the same mutex to
        // record a request, and holding it here could block that thread forever.
        threads.swap(m_Threads);
    }
    for (std::thread& thread : threads)
        thread.join();
}

std::string CLoopbackServer::Url(const std::string& scheme, const std::string& path) const
{
    return scheme + "://127.0.0.1:" + std::to_string(m_nPort) + path;
}

// Returns a copy taken under the lock, so the caller can walk it while serving goes on.
std::vector<SSeenRequest> CLoopbackServer::Seen() const
{
    std::lock_guard hold(m_Mutex);
    return m_Seen;
}

void CLoopbackServer::AcceptLoop()
{
    // Ends on Stop, once the connection or request limit is reached, or after nIdleMs with no
    // activity.
    while (!m_bStop && m_nAccepts < m_Limits.nConnections && m_nRequests < m_Limits.nRequests) {
        pollfd waiting{m_nListener, POLLIN, 0};
        // The 50 ms poll lets the loop notice the stop flag and idleness while no client is
        // waiting.
        if (poll(&waiting, 1, 50) <= 0) {
            // A reply still being sent (paused, or held by its test) is no idleness.
            if (m_nReplying.load() == 0 && NowMs() - m_nLastActivityMs.load() > m_Limits.nIdleMs)
                break;
            continue;
        }
        const int nSocket = accept4(m_nListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (nSocket < 0)
            continue;
        m_nLastActivityMs = NowMs();
        // The millisecond limit splits into seconds and microseconds: 2500 ms gives {2, 500000}.
        timeval deadline{static_cast<time_t>(m_Limits.nSocketMs / 1000), static_cast<suseconds_t>((m_Limits.nSocketMs % 1000) * 1000)};
        setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
        setsockopt(nSocket, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline));
        const int nNoDelay = 1;
        // Disables Nagle's algorithm so small writes, such as the parts sent before a pause, go
        // out at once.
        setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nNoDelay, sizeof(nNoDelay));
        auto pConnection = std::make_shared<SConnection>();
        pConnection->nSocket = nSocket;
        pConnection->nNumber = ++m_nAccepts;
        // One lock covers both lists, so Stop sees each connection together with its thread.
        std::lock_guard hold(m_Mutex);
        m_Connections.push_back(pConnection);
        m_Threads.emplace_back([this, pConnection] { Serve(pConnection); });
    }
    // Refuses further clients at once rather than leaving them in the backlog.
    close(m_nListener);
    m_nListener = -1;
    m_bAcceptorDone = true;
}

void CLoopbackServer::Serve(const std::shared_ptr<SConnection>& pConnection)
{
    // OpenSSL writes to the socket with write(), which raises SIGPIPE when the client has gone. Blocked
    // on this thread only, the write fails instead, and a client-side SIGPIPE would still show.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ServeRequests(*pConnection);
    // The peer sees the end now; the descriptor closes with the server, so that Stop never shuts down
    // a reused descriptor.
    if (pConnection->pSsl)
        SSL_shutdown(pConnection->pSsl);
    shutdown(pConnection->nSocket, SHUT_RDWR);
}

void CLoopbackServer::ServeRequests(SConnection& connection)
{
    // The handshake runs on the connection thread, so a failed one ends just this connection with
    // no request recorded. ERR_clear_error empties this thread's OpenSSL error queue.
    if (m_pTlsContext) {
        connection.pSsl = SSL_new(static_cast<SSL_CTX*>(m_pTlsContext));
        if (!connection.pSsl || SSL_set_fd(connection.pSsl, connection.nSocket) != 1 || SSL_accept(connection.pSsl) != 1) {
            ERR_clear_error();
            return;
        }
    }
    // One pass per request, so a kept-alive connection serves several requests in turn.
    while (!m_bStop && m_nRequests < m_Limits.nRequests) {
        size_t nHeadEnd;
        while ((nHeadEnd = connection.buffered.find("\r\n\r\n")) == std::string::npos) {
            // Gives up on a head larger than nMaxHead, or when reading stops.
            if (connection.buffered.size() > m_Limits.nMaxHead || !connection.Receive(connection.buffered))
                return;
        }
        SSeenRequest request;
        request.nConnection = connection.nNumber;
        const std::string head = connection.buffered.substr(0, nHeadEnd);
        // Removes the head and its 4-byte blank-line terminator; what remains is the body and
        // possibly the next request.
        connection.buffered.erase(0, nHeadEnd + 4);
        size_t nLineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, nLineEnd);
        // The target lies between the first and last space; a line with fewer than two spaces ends
        // the connection.
        const size_t nFirstSpace = requestLine.find(' ');
        const size_t nSecondSpace = requestLine.rfind(' ');
        if (nFirstSpace == std::string::npos || nSecondSpace == nFirstSpace)
            return;
        request.method = requestLine.substr(0, nFirstSpace);
        request.target = requestLine.substr(nFirstSpace + 1, nSecondSpace - nFirstSpace - 1);
        request.version = requestLine.substr(nSecondSpace + 1);
        while (nLineEnd != std::string::npos) {
            const size_t nStart = nLineEnd + 2;
            nLineEnd = head.find("\r\n", nStart);
            const std::string line = head.substr(nStart, nLineEnd == std::string::npos ? std::string::npos : nLineEnd - nStart);
            // Splits at the first colon so values may contain colons; lines without one are
            // skipped.
            const size_t nColon = line.find(':');
            if (nColon != std::string::npos)
                request.headers.emplace_back(Trim(line.substr(0, nColon)), Trim(line.substr(nColon + 1)));
        }
        // A missing or unparsable Content-Length reads as 0, so bodies are read only by
        // Content-Length. Bodies over 16 times nMaxHead end the connection.
        const size_t nBody = static_cast<size_t>(std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10));
        if (nBody > m_Limits.nMaxHead * 16)
            return;
        while (connection.buffered.size() < nBody) {
            if (!connection.Receive(connection.buffered))
                return;
        }
        request.body = connection.buffered.substr(0, nBody);
        connection.buffered.erase(0, nBody);
        ++m_nRequests;
        m_nLastActivityMs = NowMs();
        {
            std::lock_guard hold(m_Mutex);
            m_Seen.push_back(request);
        }
        // The handler runs after the lock is released, so it may call Seen() without blocking, and
        // the request is already in the list.
        const SReply reply = m_Handler(request);
        // While this count is nonzero, the acceptor does not treat quiet time as idleness.
        ++m_nReplying;
        const bool bSent = SendReply(connection, reply);
        --m_nReplying;
        m_nLastActivityMs = NowMs();
        // Closes after a failed send, a reply marked bClose, or a client that asked for
        // Connection: close.
        if (!bSent || reply.bClose || Lower(request.Header("Connection")) == "close")
            return;
    }
}

bool CLoopbackServer::SendReply(SConnection& connection, const SReply& reply)
{
    size_t nSent = 0;
    // Each pause is a byte offset clipped to the reply's size. The bytes up to it are sent, then
    // the thread waits nPauseMs in 10 ms steps, stopping early on Stop, and calls onPause with the
    // offset. With 100 bytes and pauses {40, 30, 200}, 40 bytes go out, nothing goes at 30, and
    // the last 60 go at 200.
    for (const size_t nPause : reply.pauses) {
        const size_t nUntil = std::min(nPause, reply.bytes.size());
        if (nUntil > nSent && !connection.SendAll(reply.bytes.data() + nSent, nUntil - nSent))
            return false;
        nSent = std::max(nSent, nUntil);
        for (uint32_t nWaited = 0; nWaited < reply.nPauseMs && !m_bStop; nWaited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reply.onPause && !m_bStop)
            reply.onPause(nUntil);
    }
    if (nSent < reply.bytes.size() && !connection.SendAll(reply.bytes.data() + nSent, reply.bytes.size() - nSent))
        return false;
    std::string more;
    // After the reply, onMore is asked for more data until Stop or until it returns false, which
    // fails the send and closes the connection. An empty string sends nothing but keeps the loop
    // going.
    while (reply.onMore && !m_bStop) {
        more.clear();
        if (!reply.onMore(more))
            return false;
        m_nLastActivityMs = NowMs();
        if (!more.empty() && !connection.SendAll(more.data(), more.size()))
            return false;
    }
    return true;
}

}  // namespace QRX::test
