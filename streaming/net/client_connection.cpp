/*
 * Creates and runs a client connection to a streaming server over an HTTP-based down link.
 * Creation connects the down link and performs the initial transfer (preamble, open packet,
 * answer) under a time limit, with one polling retry. It keeps the open packet and a digest of the
 * answer, so the connection can later be rebuilt and checked. After QRXcnetStartThreads, a send
 * thread drains queued packets and sends keep-alives, and a receive thread delivers packets to the
 * receive callback, reopening the down link or rebuilding the connection when reads fail.
 * Destruction sets the stop flag, closes the links and frees the record only after every thread
 * has ended.
 */
#include "streaming/net/client_connection.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/http/http_core.h"
#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/system_utilities.h"
#include "runtime/wide_text.h"
#include "streaming/net/http_transport.h"
#include "streaming/net/transport_module.h"
#include "streaming/streaming_timing.h"

namespace http = QRX::platform::http;

namespace {

// Longest host-and-port part kept from an address, which is already cut off at the first slash.
constexpr size_t kMaxHostLength = 258;
constexpr int kReopenTries = 6;
constexpr int kRebuildTries = 6;
// A rebuilt connection's answer must be at least this long. Every initial answer must be at least
// kMinAnswer, which covers the 12 bytes needed to read the client identifier at offset 4.
constexpr int32_t kMinRebuiltAnswer = 22;
constexpr int32_t kMinAnswer = 16;
// The keep-alive frame has a 4-byte length, an 8-byte client identifier, a 4-byte type and an
// 8-byte last send time, all little-endian.
constexpr int32_t kKeepAliveLength = 24;
constexpr uint32_t kKeepAliveType = 6;

QRX::SDK::SStreamingTiming Timing()
{
    return QRX::SDK::GetStreamingTiming();
}

// Only ASCII capitals in text are lowered; the prefix must already be lower case, as every
// caller's is.
bool StartsWithNoCase(const std::u16string& text, const std::u16string& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Sleeps in steps of at most 50 ms, ending early when the connection stops.
void SleepUnlessStopped(const QRXcnetConnection& connection, uint32_t nMs)
{
    const int64_t nEnd = QRXGetTimeStampMs() + nMs;
    while (!connection.bStop.load()) {
        const int64_t nLeft = nEnd - QRXGetTimeStampMs();
        if (nLeft <= 0)
            break;
        // Example: a wait of 120 ms sleeps 50, 50 and then 20, checking the stop flag between the
        // steps.
        QRXSleep(static_cast<uint32_t>(std::min<int64_t>(nLeft, 50)));
    }
}

// Hashes the answer from byte 12 on, skipping the first 12 bytes, which hold the client identifier
// read at offset 4, so the identifier takes no part in the comparison. An answer of 12 bytes or
// fewer hashes nothing.
void Digest(const uint8_t* pAnswer, int32_t nLength, uint8_t digest[16])
{
    QRXMD5Context context;
    QRXMD5Init(&context);
    if (nLength > 12)
        QRXMD5Update(&context, pAnswer + 12, nLength - 12);
    QRXMD5Final(&context, digest);
}

// Keeps what QRXcnetReconnect needs to replay the initial transfer and to recognise the same
// answer again: the open packet's bytes, and the answer's length and digest.
void KeepAnswer(QRXcnetConnection& connection, const uint8_t* pOpen, int32_t nOpenLength, const uint8_t* pAnswer,
                int32_t nAnswerLength)
{
    connection.openPacket.assign(pOpen, pOpen + nOpenLength);
    Digest(pAnswer, nAnswerLength, connection.answerDigest);
    connection.nAnswerLength = nAnswerLength;
}

// Little-endian: byte 0 is the least significant, so 01 followed by seven 00 bytes gives 1.
uint64_t ReadU64(const uint8_t* p)
{
    uint64_t nValue = 0;
    for (int i = 7; i >= 0; --i)
        nValue = nValue << 8 | p[i];
    return nValue;
}

// Runs one step of the initial transfer on the initial-transfer thread and waits for it at most
// nLimitMs. Past the limit, or when the connection stops, the down link's transfer is aborted, which
// ends the step's read; no thread is killed. False when the limit passed.
class CLimitedStep {
public:
    using Step = int32_t (*)(QRXcnetConnection&, void*);

    // With a limit of 0, or when the thread cannot start, the step runs on the caller's thread
    // without a limit and is reported as in time. Caller and thread share the state; the heap-held
    // shared_ptr passed to the thread keeps it alive for as long as the thread's body runs.
    static bool Run(QRXcnetConnection& connection, uint32_t nLimitMs, Step pfnStep, void* pData, int32_t& nResult)
    {
        auto pShared = std::make_shared<CLimitedStep>();
        pShared->m_pConnection = &connection;
        pShared->m_pfnStep = pfnStep;
        pShared->m_pData = pData;
        auto* pHeld = new std::shared_ptr<CLimitedStep>(pShared);
        if (nLimitMs == 0 || !QRXThreadSpawn(&connection.initialTransferThread, Body, pHeld, 0)) {
            delete pHeld;
            nResult = pfnStep(connection, pData);
            return true;
        }
        const bool bInTime = pShared->WaitDone(connection, nLimitMs);
        if (!bInTime)
            (void)http::Abort(connection.hRecvResource.load());
        // The aborted read returns within the core's poll step; wait for it, so that pData outlives it.
        pShared->WaitDone(connection, 0xFFFFFFFFu);
        // When the limit has passed, this is still the step's own result, read after the step
        // ended. Both callers ignore it when false is returned.
        nResult = pShared->m_nResult;
        return bInTime;
    }

private:
    static uint64_t Body(void* pData)
    {
        // Takes ownership of the heap-held pointer, so this thread's reference is dropped when the
        // body returns.
        std::unique_ptr<std::shared_ptr<CLimitedStep>> pHeld(static_cast<std::shared_ptr<CLimitedStep>*>(pData));
        CLimitedStep& step = **pHeld;
        const int32_t nResult = step.m_pfnStep(*step.m_pConnection, step.m_pData);
        std::lock_guard hold(step.m_Mutex);
        step.m_nResult = nResult;
        step.m_bDone = true;
        step.m_Done.notify_all();
        return 0;
    }

    // Waits in 20 ms slices, so the deadline and the stop flag are checked even without a notify.
    // A limit of 0xFFFFFFFF waits for the step without either check.
    bool WaitDone(QRXcnetConnection& connection, uint32_t nLimitMs)
    {
        std::unique_lock hold(m_Mutex);
        const int64_t nEnd = QRXGetTimeStampMs() + nLimitMs;
        while (!m_bDone) {
            if (nLimitMs != 0xFFFFFFFFu && (QRXGetTimeStampMs() >= nEnd || connection.bStop.load()))
                return false;
            m_Done.wait_for(hold, std::chrono::milliseconds(20));
        }
        return true;
    }

    QRXcnetConnection* m_pConnection = nullptr;
    Step m_pfnStep = nullptr;
    void* m_pData = nullptr;
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_bDone = false;
    int32_t m_nResult = 0;
};

// First step: the server's protocol version and, from version 2, its connection identifier.
int32_t ReadPreamble(QRXcnetConnection& connection, void*)
{
    // A server of version 2 or above sends an 8-byte little-endian identifier after the version
    // byte. An older server leaves the identifier at 0, which fails with 15 below.
    uint8_t nVersion = 0;
    if (QRXcnetRecvData(&connection, kQRXcnetDownLink, &nVersion, 1, nullptr) != 1) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDoInitialTransfer(): Zero length data packet received");
        return 74;
    }
    connection.nServerVersion = nVersion;
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDoInitialTransfer(): Server protocol version is %ld", static_cast<long>(nVersion));
    uint64_t nId = 0;
    if (nVersion >= 2) {
        uint8_t bytes[8];
        if (QRXcnetRecvData(&connection, kQRXcnetDownLink, bytes, 8, nullptr) != 8) {
            QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDoInitialTransfer(): Zero length data packet received");
            return 74;
        }
        nId = ReadU64(bytes);
    }
    if (nId == 0) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDoInitialTransfer(): Failed to receive connection ID from server");
        return 15;
    }
    connection.nConnectionId = nId;
    return 0;
}

struct SAnswer {
    uint8_t* pPacket = nullptr;
    int32_t nLength = 0;
};

// The stop flag passed in lets the read end when the connection stops. On failure, the caller
// frees whatever packet the read allocated.
int32_t ReadAnswer(QRXcnetConnection& connection, void* pData)
{
    auto& answer = *static_cast<SAnswer*>(pData);
    return QRXcnetRecvRawPacket(&connection, &answer.pPacket, &answer.nLength, &connection.bStop);
}

// A host without an address of its own sends 0, for the server to choose: the identifier of the
// connection before would reopen its old down link instead of a new one.
void NewProvisionalId(QRXcnetConnection& connection)
{
    if (!QRXcnetMakeClientId(&connection))
        connection.nConnectionId = 0;
}

// Frees what creation made, once no thread uses the record.
void FreeConnection(QRXcnetConnection* pConnection)
{
    delete pConnection;
    QRXcnetDropModuleRefKeepingRoot();
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): After MutexEnd");
}

bool AnyThreadRuns(QRXcnetConnection& connection)
{
    // Both checks are needed. The counter covers the send and receive threads up to their last
    // touch of the record. The holders also cover the initial-transfer thread and the request
    // worker, which are never counted.
    return connection.nThreadsInside.load() != 0 || QRXThreadIsRunning(&connection.sendThread) || QRXThreadIsRunning(&connection.recvThread) ||
           QRXThreadIsRunning(&connection.initialTransferThread) || QRXThreadIsRunning(&connection.requestWorker);
}

// Waits within the destruction bounds; false when a thread still runs (it is never killed).
bool WaitForThreadsToExit(QRXcnetConnection& connection)
{
    const QRX::SDK::SStreamingTiming timing = Timing();
    // First, one shared wait of up to nDestroyThreadsMs for all threads, in 50 ms steps. Each
    // thread then gets up to nDestroyGraceMs more before it is logged and counted as still
    // running.
    for (uint32_t nWaited = 0; AnyThreadRuns(connection) && nWaited < timing.nDestroyThreadsMs; nWaited += 50)
        QRXSleep(50);
    struct SThread {
        QRXThread* pHolder;
        const char* pszTerminating;
        const char* pszUnable;
    };
    const SThread threads[] = {
        {&connection.requestWorker, "QRXcnetWaitForThreadsToExit : Terminating SendRequest thread",
         "QRXcnetWaitForThreadsToExit : Unable to terminating receive thread"},
        {&connection.sendThread, "QRXcnetWaitForThreadsToExit : Terminating send thread",
         "QRXcnetWaitForThreadsToExit : Unable to terminate send thread"},
        {&connection.recvThread, "QRXcnetWaitForThreadsToExit : Terminating receive thread",
         "QRXcnetWaitForThreadsToExit : Unable to terminating receive thread"},
        {&connection.initialTransferThread, "QRXcnetWaitForThreadsToExit : Terminating initial transfer thread",
         "QRXcnetWaitForThreadsToExit : Unable to terminating initial transfer thread"},
    };
    bool bAllEnded = true;
    for (const SThread& thread : threads) {
        for (uint32_t nWaited = 0; QRXThreadIsRunning(thread.pHolder) && nWaited < timing.nDestroyGraceMs; nWaited += 50)
            QRXSleep(50);
        if (QRXThreadIsRunning(thread.pHolder)) {
            QRXLogNarrow(QRXLogCategoryNet, 10000, "%hs", thread.pszTerminating);
            QRXLogNarrow(QRXLogCategoryNet, 30000, "%hs", thread.pszUnable);
            bAllEnded = false;
        }
    }
    return bAllEnded;
}

// Creation's failure path: everything made so far goes.
int32_t TearDown(QRXcnetConnection* pConnection, QRXcnetConnection** ppConnection, int32_t nResult)
{
    // Setting the stop flag first makes any running step or wait return. QRXcnetDestroy frees the
    // record only once its threads have ended, and the caller receives null either way.
    pConnection->bStop = true;
    (void)QRXcnetDestroy(pConnection);
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetCreate(): After QRXcnetDestroy");
    *ppConnection = nullptr;
    return nResult;
}

// Sets each "name=value" item of the "Cookie:" line for the address; how many were set before the
// first failure.
int32_t SetCookiesFrom(const std::u16string& headers, const std::string& address)
{
    // Example: for "Cookie: a=1; b=2" the first item starts after the 8 characters of "Cookie: ",
    // and each later item starts 2 past its semicolon, giving a=1 and b=2. An item without '=' is
    // skipped and not counted.
    const size_t nCookie = headers.find(u"Cookie:");
    if (nCookie == std::u16string::npos)
        return 0;
    std::u16string line = headers.substr(nCookie);
    line = line.substr(0, line.find(u"\r\n"));
    int32_t nSet = 0;
    size_t nStart = 8;
    while (nStart < line.size()) {
        const size_t nEnd = std::min(line.find(u';', nStart), line.size());
        const std::u16string item = line.substr(nStart, nEnd - nStart);
        const size_t nEquals = item.find(u'=');
        if (nEquals != std::u16string::npos) {
            std::string name, value;
            QRX::CWideText(item.substr(0, nEquals).c_str()).ToUtf8(name);
            QRX::CWideText(item.substr(nEquals + 1).c_str()).ToUtf8(value);
            if (!http::SetCookie(address, name, value))
                break;
            ++nSet;
        }
        nStart = nEnd + 2;
    }
    return nSet;
}

// Leaves the connection's count of threads inside as the thread's last touch of the record.
class CThreadInside {
public:
    explicit CThreadInside(QRXcnetConnection& connection) : m_Connection(connection) {}
    ~CThreadInside() { m_Connection.nThreadsInside.fetch_sub(1); }
    CThreadInside(const CThreadInside&) = delete;
    CThreadInside& operator=(const CThreadInside&) = delete;

private:
    QRXcnetConnection& m_Connection;
};

// Spawns one of the connection's two threads, counted before it starts.
bool SpawnCounted(QRXcnetConnection& connection, QRXThread& holder, QRXThreadFunction pfnBody, const char* pName)
{
    // Counted before the spawn, so the count is never 0 while the new thread may be about to touch
    // the record. The count is undone when the spawn fails.
    connection.nThreadsInside.fetch_add(1);
    if (!QRXThreadSpawn(&holder, pfnBody, &connection, 0)) {
        connection.nThreadsInside.fetch_sub(1);
        return false;
    }
    (void)QRXThreadSetName(&holder, pName);
    return true;
}

uint64_t SendThread(void* pData)
{
    QRXcnetConnection& connection = *static_cast<QRXcnetConnection*>(pData);
    const CThreadInside inside(connection);
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSendThread(): Startup");
    connection.nSendFailures = 0;
    while (!connection.bStop.load()) {
        {
            // Each pass holds the connection lock, which the receive thread also holds while it
            // runs QRXcnetReconnect, so sends and keep-alives wait out a rebuild.
            QRX::CMutexLock hold(&connection.connectionLock);
            // The pending flag is cleared by exchange before the queue is read, so a packet queued
            // in the meantime sets it again for a later pass. Each pass takes at most one packet.
            if (connection.bSendPending.exchange(false)) {
                QRXcnetSendEntry entry;
                bool bTaken = false;
                {
                    QRX::CMutexLock queue(&connection.sendQueueLock);
                    if (!connection.sendQueue.empty()) {
                        entry = connection.sendQueue.front();
                        connection.sendQueue.pop_front();
                        bTaken = true;
                    }
                }
                if (bTaken && !connection.bStop.load()) {
                    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSendThread(): Sending packet");
                    const int32_t nResult = QRXcnetSendRawPacket(&connection, entry.pPacket, entry.nLength);
                    const QRXcnetSentCB pfnSent = connection.pfnSent.load();
                    if (pfnSent != nullptr && !connection.bStop.load()) {
                        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSendThread(): %hs", nResult == 0 ? "Success" : "Failed");
                        // The sent callback gets 0 or 18 together with the packet and its user
                        // data. It runs only when one is set and the connection is not stopping.
                        pfnSent(nResult == 0 ? 0 : 18, entry.pPacket, entry.pUserData);
                        // Failures are counted only when a sent callback is set. Three in a row on
                        // a non-polling connection abort the down link's read, and the counter
                        // resets only on a success or on that abort.
                        if (nResult == 0) {
                            connection.nSendFailures = 0;
                        } else if (++connection.nSendFailures > 2 && !connection.bPolling.load()) {
                            // The receive thread notices and rebuilds the down link.
                            (void)http::Abort(connection.hRecvResource.load());
                            connection.nSendFailures = 0;
                        }
                    }
                }
            } else if (connection.nServerVersion.load() >= 4 &&
                       QRXGetTimeStampMs() - connection.nLastSendMs.load() > Timing().nKeepAliveMs) {
                // Keep-alives go only to servers of version 4 and above, when no packet is pending
                // and nothing was sent for longer than nKeepAliveMs. A failure gets one retry. If
                // the retry also fails, the send time is reset and, on a non-polling connection,
                // the down link's read is aborted.
                const int64_t nLast = connection.nLastSendMs.load();
                if (QRXcnetSendKeepAlive(&connection, nLast) != 0 && !connection.bStop.load() &&
                    QRXcnetSendKeepAlive(&connection, nLast) != 0) {
                    connection.nLastSendMs = QRXGetTimeStampMs();
                    if (!connection.bPolling.load())
                        (void)http::Abort(connection.hRecvResource.load());
                }
            }
        }
        SleepUnlessStopped(connection, Timing().nSendPassMs);
    }
    return 0;
}

// Status 0 carries a packet allocated by the receive; when no callback is set, that packet is
// freed here.
void CallReceive(QRXcnetConnection& connection, uint8_t* pPacket, int32_t nLength, int32_t nStatus)
{
    const QRXcnetRecvCB pfnRecv = connection.pfnRecv.load();
    if (pfnRecv != nullptr)
        pfnRecv(pPacket, nLength, &connection, connection.pUserData.load(), nStatus);
    else if (nStatus == 0)
        QRXMemFree(pPacket);
}

// Up to 6 tries, each closing and reconnecting only the down link, spaced by nPollSpacingMs and
// ended early by a stop.
bool ReopenDownLink(QRXcnetConnection& connection)
{
    const uint32_t nSpacingMs = Timing().nPollSpacingMs;
    for (int nTry = 0; nTry < kReopenTries && !connection.bStop.load(); ++nTry) {
        QRXcnetDisconnect(&connection, kQRXcnetDownLink);
        if (QRXcnetConnectToServer(&connection, kQRXcnetDownLink, nullptr, 0) == 0)
            return true;
        SleepUnlessStopped(connection, nSpacingMs);
    }
    return false;
}

uint64_t RecvThread(void* pData)
{
    QRXcnetConnection& connection = *static_cast<QRXcnetConnection*>(pData);
    const CThreadInside inside(connection);
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetRecvThread(): Startup");
    while (!connection.bStop.load() && connection.bConnected.load()) {
        uint8_t* pPacket = nullptr;
        int32_t nLength = 0;
        const int32_t nResult = QRXcnetRecvRawPacket(&connection, &pPacket, &nLength, &connection.bStop);
        // A packet received while stopping, or with no callback set, is freed instead of
        // delivered.
        if (nResult == 0 && nLength > 0) {
            if (connection.pfnRecv.load() == nullptr) {
                QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetRecvThread(): Got a packet, no receive callback!");
                QRXMemFree(pPacket);
            } else if (connection.bStop.load()) {
                QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetRecvThread(): Got a packet, ending threads");
                QRXMemFree(pPacket);
            } else {
                CallReceive(connection, pPacket, nLength, 0);
            }
            continue;
        }
        // Every failed or empty read leads here, and its buffer is freed before recovery starts.
        QRXMemFree(pPacket);
        if (connection.bStop.load())
            break;
        // bReconnecting lets QRXcnetSendPacket and QRXcnetDestroy wait out the recovery.
        connection.bReconnecting = true;
        if (ReopenDownLink(connection)) {
            connection.bConnected = true;
            connection.bReconnecting = false;
            // The frame the old link broke off is lost: the owner asks again for what it awaits.
            uint64_t nClientId = connection.nClientId.load();
            // Status 26 passes the address of a local copy of the client identifier as the packet,
            // with a length of 0, so the callback must not free it.
            CallReceive(connection, reinterpret_cast<uint8_t*>(&nClientId), 0, 26);
            continue;
        }
        // When the down link cannot be reopened, the whole connection is rebuilt under the
        // connection lock, with up to 6 initial transfers spaced by nRebuildSpacingMs.
        connection.bConnected = false;
        {
            QRX::CMutexLock hold(&connection.connectionLock);
            for (int nTry = 0; nTry < kRebuildTries && !connection.bStop.load(); ++nTry) {
                if (QRXcnetReconnect(&connection) == 0)
                    break;
                SleepUnlessStopped(connection, Timing().nRebuildSpacingMs);
            }
        }
        // QRXcnetReconnect sets bConnected. If every try failed, the owner gets status 19 and the
        // connection is stopped, which also ends the send thread.
        if (!connection.bConnected.load()) {
            CallReceive(connection, nullptr, 0, 19);
            connection.bStop = true;
        }
        connection.bReconnecting = false;
    }
    return 0;
}

}  // namespace

void QRXcnetParseHostPort(const std::u16string& url, bool bSecure, std::u16string& host, uint32_t& nPort)
{
    std::u16string rest = url.size() > (bSecure ? 8u : 7u) ? url.substr(bSecure ? 8 : 7) : std::u16string();
    rest = rest.substr(0, std::min(rest.find(u'/'), kMaxHostLength));
    const size_t nBracket = rest.find(u']');
    const size_t nColon = rest.find(u':', nBracket == std::u16string::npos ? 0 : nBracket);
    host = rest.substr(0, nColon);
    nPort = 0;
    if (nColon != std::u16string::npos) {
        for (size_t i = nColon + 1; i < rest.size() && rest[i] >= u'0' && rest[i] <= u'9' && nPort <= 65535; ++i)
            nPort = nPort * 10 + static_cast<uint32_t>(rest[i] - u'0');
        if (nPort > 65535)
            nPort = 0;
    }
    if (nPort == 0)
        nPort = bSecure ? 443 : 80;
}

// The outputs are cleared only once the required pointers pass the null check. Every failure after
// that returns with *ppConnection null.
int32_t QRXcnetCreateProxyW(const char16_t* pszUrl, QRXcnetConnection** ppConnection, const uint8_t* pOpenPacket,
                            int32_t nOpenLength, uint8_t** ppAnswer, int32_t* pnAnswerLength, QRXcnetRecvCB pfnRecv,
                            void* pUserData, const char16_t* pszServerPath, const char16_t* pszUserName,
                            const char16_t* pszPassword, const char16_t* pszExtraHeaders, uint8_t* pbCredentialsEntered)
{
    if (pszUrl == nullptr || ppConnection == nullptr || pOpenPacket == nullptr || ppAnswer == nullptr || pnAnswerLength == nullptr)
        return 41;
    *ppConnection = nullptr;
    *ppAnswer = nullptr;
    *pnAnswerLength = 0;
    if (nOpenLength <= 0)
        return 41;
    const int32_t nStart = QRXcnetInitWininet();
    if (nStart != 0)
        return nStart;
    auto* pConnection = new (std::nothrow) QRXcnetConnection();
    if (pConnection == nullptr) {
        QRXLogNarrow(QRXLogCategoryNet, 50000, "QRXcnetCreate(): Could not allocate %ld bytes", static_cast<long>(sizeof(QRXcnetConnection)));
        return 46;
    }
    QRXcnetConnection& connection = *pConnection;
    const std::u16string url(pszUrl);
    connection.bSecure = StartsWithNoCase(url, u"veriv://");
    (void)QRXcnetAddModuleRef();
    QRXcnetParseHostPort(url, connection.bSecure, connection.host, connection.nPort);
    connection.pfnRecv = pfnRecv;
    connection.pUserData = pUserData;
    connection.serverPath = pszServerPath ? pszServerPath : u"/zovo/zovo.dll";
    if (pszExtraHeaders != nullptr) {
        connection.extraHeaders = pszExtraHeaders;
        connection.bHasExtraHeaders = !connection.extraHeaders.empty();
    }
    if (pszUserName != nullptr && pszPassword != nullptr) {
        connection.userName = pszUserName;
        connection.password = pszPassword;
        connection.bHasCredentials = true;
    }
    // When WinHTTP is not used, cookies from the extra headers are set for the server's "/zovo/"
    // path.
    if (!QRXcnetUseWinHttp() && connection.bHasExtraHeaders) {
        std::string host;
        QRX::CWideText(connection.host.c_str()).ToUtf8(host);
        (void)SetCookiesFrom(connection.extraHeaders, "http://" + host + ":" + std::to_string(connection.nPort) + "/zovo/");
    }

    const uint32_t nLimitMs = Timing().nInitialTransferMs;
    int32_t nResult = 0;
    // At most two attempts. The first uses the initial-transfer limit. The second runs only after
    // a first failure with 74 on a non-polling client that is not the server process; it switches
    // to polling and uses twice the limit. A 74 that ends the loop is reported as 19.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        NewProvisionalId(connection);
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetCreate(): Attempting to connect down link (GET)");
        nResult = QRXcnetConnectToServer(&connection, kQRXcnetDownLink, nullptr, 0);
        if (pbCredentialsEntered != nullptr)
            *pbCredentialsEntered = connection.bCredentialsEntered ? 1 : 0;
        if (nResult != 0) {
            QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetCreate(): Down link connection failed (GET)");
            return TearDown(pConnection, ppConnection, nResult);
        }
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetCreate(): Attempting initial transfer");
        nResult = QRXcnetDoInitialTransfer(&connection, pOpenPacket, nOpenLength, ppAnswer, pnAnswerLength,
                                           nAttempt == 0 ? nLimitMs : 2 * nLimitMs);
        if (nResult == 0) {
            // Kept after the retry too, so that a polling connection can be rebuilt.
            KeepAnswer(connection, pOpenPacket, nOpenLength, *ppAnswer, *pnAnswerLength);
            connection.bConnected = true;
            connection.bReconnecting = false;
            QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetCreate(): Initial transfer SUCCESS");
            *ppConnection = pConnection;
            return 0;
        }
        QRXcnetDisconnectAll(&connection);
        const bool bRetry = nAttempt == 0 && nResult == 74 && !connection.bPolling.load() && !QRXcnetIsServerProcess();
        if (!bRetry) {
            if (nResult == 74)
                nResult = 19;
            QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetCreate(): Initial transfer failed");
            break;
        }
        connection.bPolling = true;
    }
    return TearDown(pConnection, ppConnection, nResult);
}

int32_t QRXcnetCreate(const char16_t* pszUrl, QRXcnetConnection** ppConnection, const uint8_t* pOpenPacket,
                      int32_t nOpenLength, uint8_t** ppAnswer, int32_t* pnAnswerLength, QRXcnetRecvCB pfnRecv,
                      void* pUserData, const char16_t* pszServerPath, const char16_t* pszExtraHeaders,
                      uint8_t* pbCredentialsEntered)
{
    return QRXcnetCreateProxyW(pszUrl, ppConnection, pOpenPacket, nOpenLength, ppAnswer, pnAnswerLength, pfnRecv, pUserData,
                               pszServerPath, nullptr, nullptr, pszExtraHeaders, pbCredentialsEntered);
}

int32_t QRXcnetCreateDefaultPath(const char16_t* pszUrl, QRXcnetConnection** ppConnection, const uint8_t* pOpenPacket,
                                 int32_t nOpenLength, uint8_t** ppAnswer, int32_t* pnAnswerLength,
                                 QRXcnetRecvCB pfnRecv, void* pUserData, const char16_t* pszExtraHeaders,
                                 uint8_t* pbCredentialsEntered)
{
    return QRXcnetCreate(pszUrl, ppConnection, pOpenPacket, nOpenLength, ppAnswer, pnAnswerLength, pfnRecv, pUserData,
                         u"/zovo/zovo.dll", pszExtraHeaders, pbCredentialsEntered);
}

// The order matters. The preamble is read first, and its server version decides whether a polling
// down link is reconnected. Then the open packet is sent and the answer read, with each read
// bounded by nLimitMs. A preamble past its limit gives 74, which lets creation retry by polling; a
// late or short answer gives 19.
int32_t QRXcnetDoInitialTransfer(QRXcnetConnection* pConnection, const uint8_t* pOpenPacket, int32_t nOpenLength,
                                 uint8_t** ppAnswer, int32_t* pnAnswerLength, uint32_t nLimitMs)
{
    if (pConnection == nullptr || ppAnswer == nullptr || pnAnswerLength == nullptr)
        return 41;
    QRXcnetConnection& connection = *pConnection;
    *ppAnswer = nullptr;
    *pnAnswerLength = 0;
    int32_t nResult = 0;
    if (!CLimitedStep::Run(connection, nLimitMs, ReadPreamble, nullptr, nResult))
        return 74;
    if (nResult != 0)
        return nResult;
    if (connection.bPolling.load() && connection.nServerVersion.load() >= 3) {
        // The polled down link's address must carry the server's identifier.
        QRXcnetDisconnect(&connection, kQRXcnetDownLink);
        nResult = QRXcnetConnectToServer(&connection, kQRXcnetDownLink, nullptr, 0);
        if (nResult != 0)
            return nResult;
    }
    if (pOpenPacket == nullptr || nOpenLength <= 0)
        return 41;
    nResult = QRXcnetSendRawPacket(&connection, pOpenPacket, nOpenLength);
    if (nResult != 0) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDoInitialTransfer(): Sending initial packet FAILED");
        return nResult;
    }
    // The answer is bounded by the same limit, so that a silent server cannot hold the caller.
    SAnswer answer;
    int32_t nReceived = 0;
    const bool bInTime = CLimitedStep::Run(connection, nLimitMs, ReadAnswer, &answer, nReceived);
    if (!bInTime || nReceived != 0 || answer.nLength < kMinAnswer) {
        QRXMemFree(answer.pPacket);
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDoInitialTransfer(): Receive initial packet FAILED");
        return 19;
    }
    // Bytes 4 to 11 of the answer are the client identifier that keep-alives and the status-26
    // notices carry. kMinAnswer guarantees these bytes are present.
    connection.nClientId = ReadU64(answer.pPacket + 4);
    *ppAnswer = answer.pPacket;
    *pnAnswerLength = answer.nLength;
    return 0;
}

int32_t QRXcnetSendKeepAlive(QRXcnetConnection* pConnection, int64_t nLastSendMs)
{
    if (pConnection == nullptr)
        return 41;
    uint8_t packet[kKeepAliveLength] = {};
    auto put = [&](size_t nOffset, uint64_t nValue, int nBytes) {
        for (int i = 0; i < nBytes; ++i)
            packet[nOffset + i] = static_cast<uint8_t>(nValue >> (8 * i));
    };
    // Example: a client identifier of 5 puts 05 at byte 4 and zeros in bytes 5 to 11.
    put(0, kKeepAliveLength, 4);
    put(4, pConnection->nClientId.load(), 8);
    put(12, kKeepAliveType, 4);
    put(16, static_cast<uint64_t>(nLastSendMs), 8);
    return QRXcnetSendRawPacket(pConnection, packet, kKeepAliveLength);
}

// Setting the stop flag first ends the threads' loops and sleeps. Up to nDestroyReconnectMs is
// then given to a recovery in progress before the links close. A false return means the record was
// left allocated.
bool QRXcnetDestroy(QRXcnetConnection* pConnection)
{
    if (pConnection == nullptr)
        return true;
    QRXcnetConnection& connection = *pConnection;
    const QRX::SDK::SStreamingTiming timing = Timing();
    connection.bStop = true;
    for (uint32_t nWaited = 0; connection.bReconnecting.load() && nWaited < timing.nDestroyReconnectMs; nWaited += 50)
        QRXSleep(50);
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): Disconnecting from server");
    QRXcnetDisconnectAll(&connection);
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): Waiting for thread exit");
    if (!WaitForThreadsToExit(connection)) {
        // A thread may still touch the record: it stays allocated (a leak, never a use after free).
        QRXcnetDisconnectAll(&connection);
        return false;
    }
    // A thread may have reopened a link between the first close and its end.
    QRXcnetDisconnectAll(&connection);
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): Destroying connection mutex");
    FreeConnection(pConnection);
    return true;
}

bool QRXcnetStartThreads(QRXcnetConnection* pConnection)
{
    if (pConnection == nullptr)
        return false;
    // bSendPending starts true, so the first send pass looks at the queue. If either spawn fails,
    // the stop flag ends whichever thread did start, and the record still needs QRXcnetDestroy.
    pConnection->bStop = false;
    pConnection->bSendPending = true;
    const bool bSend = SpawnCounted(*pConnection, pConnection->sendThread, SendThread, "ZOVO2 Send Thread");
    const bool bRecv = bSend && SpawnCounted(*pConnection, pConnection->recvThread, RecvThread, "ZOVO2 Recv Thread");
    if (!bSend || !bRecv) {
        pConnection->bStop = true;
        return false;
    }
    return true;
}

void QRXcnetSetRecvCB(QRXcnetConnection* pConnection, QRXcnetRecvCB pfnRecv, void* pUserData)
{
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSetRecvCB()");
    if (pConnection == nullptr)
        return;
    pConnection->pfnRecv = pfnRecv;
    pConnection->pUserData = pUserData;
}

void QRXcnetSetSentCB(QRXcnetConnection* pConnection, QRXcnetSentCB pfnSent)
{
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSetSentCB()");
    if (pConnection != nullptr)
        pConnection->pfnSent = pfnSent;
}

void QRXcnetSetSendBlocking(QRXcnetConnection* pConnection, bool bBlocking)
{
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSetSendBlocking(0x%lx, %hs)", reinterpret_cast<unsigned long>(pConnection),
                 bBlocking ? "TRUE" : "FALSE");
}

// The packet is only queued here; the send thread sends it later. The return says whether the
// connection is connected, after waiting up to nReconnectWaitMs in 100 ms steps while a recovery
// runs. *pbQueued is 1 even when false is returned.
bool QRXcnetSendPacket(QRXcnetConnection* pConnection, const uint8_t* pPacket, int32_t nLength, void* pUserData,
                       uint8_t* pbQueued)
{
    if (pConnection == nullptr) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetSendPacket(): NULL Connection");
        return false;
    }
    {
        QRX::CMutexLock hold(&pConnection->sendQueueLock);
        pConnection->sendQueue.push_back({pUserData, pPacket, nLength});
        pConnection->bSendPending = true;
    }
    if (pbQueued != nullptr)
        *pbQueued = 1;
    if (pConnection->bConnected.load())
        return true;
    const uint32_t nWaitMs = Timing().nReconnectWaitMs;
    for (uint32_t nWaited = 0; pConnection->bReconnecting.load() && nWaited < nWaitMs; nWaited += 100)
        QRXSleep(100);
    return pConnection->bConnected.load();
}

bool QRXcnetIsPolling(QRXcnetConnection* pConnection)
{
    return pConnection != nullptr && pConnection->bPolling.load();
}

// Rebuilds the connection by replaying the kept open packet on a new down link. The new answer is
// accepted only if it is at least 22 bytes long, has the same length as the first answer and has
// the same digest from byte 12 on. The answer is freed either way, and only its client identifier,
// read by the initial transfer, remains.
int32_t QRXcnetReconnect(QRXcnetConnection* pConnection)
{
    if (pConnection == nullptr)
        return 41;
    QRXcnetConnection& connection = *pConnection;
    QRXcnetDisconnect(&connection, kQRXcnetDownLink);
    NewProvisionalId(connection);
    bool bAccepted = false;
    if (QRXcnetConnectToServer(&connection, kQRXcnetDownLink, nullptr, 0) == 0) {
        uint8_t* pAnswer = nullptr;
        int32_t nLength = 0;
        const int32_t nResult = QRXcnetDoInitialTransfer(&connection, connection.openPacket.data(),
                                                         static_cast<int32_t>(connection.openPacket.size()), &pAnswer,
                                                         &nLength, Timing().nInitialTransferMs);
        if (nResult == 0 && pAnswer != nullptr && nLength >= kMinRebuiltAnswer && nLength == connection.nAnswerLength) {
            uint8_t digest[16];
            Digest(pAnswer, nLength, digest);
            bAccepted = std::memcmp(digest, connection.answerDigest, 16) == 0;
        }
        QRXMemFree(pAnswer);
    }
    connection.bConnected = bAccepted;
    if (!bAccepted)
        return 14;
    // The requests of the rebuilt connection carry the client identifier of its new answer.
    uint64_t nClientId = connection.nClientId.load();
    CallReceive(connection, reinterpret_cast<uint8_t*>(&nClientId), 0, 26);
    return 0;
}

// Returns 0 without setting anything when WinHTTP is used or an argument is null; otherwise it
// returns the count of cookies set.
int32_t QRXcnetSetCookies(const char16_t* pszHeaders, const char16_t* pszUrl)
{
    if (QRXcnetUseWinHttp() || pszHeaders == nullptr || pszUrl == nullptr)
        return 0;
    std::string url;
    QRX::CWideText(pszUrl).ToUtf8(url);
    return SetCookiesFrom(pszHeaders, url);
}

bool QRXcnetIsZovoUrlW(const char16_t* pszUrl)
{
    if (pszUrl == nullptr)
        return false;
    const std::u16string url(pszUrl);
    return StartsWithNoCase(url, u"zovo://") || StartsWithNoCase(url, u"veriv://");
}

bool QRXcnetIsZovoUrl(const char* pszUrl)
{
    if (pszUrl == nullptr)
        return false;
    // Only the first 1024 bytes of a narrow address are converted before the check.
    const QRX::CWideText url(std::string(pszUrl).substr(0, 1024).c_str());
    return QRXcnetIsZovoUrlW(url.c_str());
}
