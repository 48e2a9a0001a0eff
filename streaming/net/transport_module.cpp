/*
 * Holds the process-wide state behind the networking providers: one root HTTP session shared
 * through a reference count, the WinHTTP choice read from the user preferences, a configured
 * proxy, a list of polling servers and the chosen client certificate. QRXcnetInit sets the flag.
 * QRXcnetAddModuleRef opens the root session when first needed, QRXcnetReleaseModuleRef closes it
 * and clears the lists when the count falls from one, and QRXcnetShutdown does so whatever the
 * count. Each session open goes through QRXcnetChooseProxy: explicit arguments win over the
 * configured proxy, which wins over a direct connection in a server process; otherwise the
 * environment's proxy settings are used.
 */
#include "streaming/net/transport_module.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/config_root.h"
#include "platform/http/client_certificates.h"
#include "platform/message_box.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "runtime/system_utilities.h"
#include "runtime/wide_text.h"
#include "streaming/net/client_connection.h"

namespace http = QRX::platform::http;

namespace {

// Longest proxy host and bypass text kept, in UTF-16 units; longer texts are cut.
constexpr size_t kMaxProxyText = 1023;
// Longest user agent kept, in bytes of UTF-8.
constexpr size_t kMaxAgent = 255;

// The module lock guards the root session and the reference count; the polling-list lock and the
// certificate lock guard their own state and are never held together.
std::recursive_mutex g_ModuleMutex;
std::mutex g_PollingMutex;
std::mutex g_CertificateMutex;

// Atomic, because it is read and written without any lock.
std::atomic<bool> g_bUseWinHttp{false};
// Number of module users; it never goes below zero.
int32_t g_nModuleRefs = 0;
// Root session handle, 0 while no session is open.
http::HttpHandle g_hRoot = 0;
// Counts runs of CleanupGlobals; it is read only through QRXcnetCleanupCountForTest.
std::atomic<uint32_t> g_nCleanups{0};

// Proxy given through QRXcnetSetProxy. bSet tells an empty host, which means a direct connection,
// apart from no setting at all.
struct SConfiguredProxy {
    bool bSet = false;
    std::u16string host;
    int32_t nPort = 0;
    std::u16string bypass;
};
// Guards g_Proxy alone, and is held only for a copy or an assignment.
std::mutex g_ProxyMutex;
SConfiguredProxy g_Proxy;

// Hosts of polling connections, each stored at most once.
std::vector<std::u16string> g_PollingServers;
std::string g_ChosenCertificate;

std::string Utf8(const std::u16string& text)
{
    std::string utf8;
    QRX::CWideText(text.c_str()).ToUtf8(utf8);
    return utf8;
}

std::string UserAgent()
{
    char* pValue = nullptr;
    std::string agent;
    if (QRXGetConfig(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, &pValue) == QRX_ERROR_NONE && pValue != nullptr) {
        QRXLogNarrow(QRXLogCategoryNet, 10000,
                     "QRXcnetInitWininet : Reading config value QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT with %hs", pValue);
        agent = pValue;
    }
    QRXMemFree(pValue);
    // Cut to kMaxAgent bytes.
    if (agent.size() > kMaxAgent)
        agent.resize(kMaxAgent);
    return agent;
}

// Under the module lock: closes the root session, empties the polling list and forgets the chosen
// certificate. "DeleteMaxConnValues" names values of another program's key, which the preference store
// does not have, so it deletes nothing.
void CleanupGlobals()
{
    // The lock is recursive because QRXcnetShutdown, QRXcnetReleaseModuleRef and the failure path
    // of QRXcnetInitWininet already hold it when they get here.
    std::lock_guard module(g_ModuleMutex);
    if (g_hRoot != 0)
        (void)http::CloseHandle(g_hRoot);
    g_hRoot = 0;
    {
        std::lock_guard polling(g_PollingMutex);
        g_PollingServers.clear();
    }
    {
        std::lock_guard certificate(g_CertificateMutex);
        g_ChosenCertificate.clear();
    }
    // Counted only after the handle is closed and both lists are empty.
    ++g_nCleanups;
}

std::string ReplaceCommas(std::u16string text)
{
    std::replace(text.begin(), text.end(), u',', u' ');
    return Utf8(text);
}

}  // namespace

int32_t QRXcnetInit()
{
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetInit()");
    bool bUse = false;
    // A failed preference read leaves the flag false; the function returns 0 either way.
    if (QRXPrefsUserGetBooleanW(u"QRXcnet Use Winhttp", &bUse) != QRX_ERROR_NONE)
        bUse = false;
    g_bUseWinHttp = bUse;
    return 0;
}

int32_t QRXcnetShutdown()
{
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetShutdown()");
    std::lock_guard hold(g_ModuleMutex);
    CleanupGlobals();
    // Shutdown forces the count to zero, so later releases do nothing until a new
    // QRXcnetAddModuleRef.
    g_nModuleRefs = 0;
    return 0;
}

bool QRXcnetUseWinHttp()
{
    return g_bUseWinHttp.load();
}

void QRXcnetSetUseWinHttp(bool bUse)
{
    g_bUseWinHttp = bUse;
}

int32_t QRXcnetInitWininet()
{
    std::lock_guard hold(g_ModuleMutex);
    // Once a session exists, later calls keep it and ignore any later change to the WinHTTP flag.
    if (g_hRoot != 0)
        return 0;
    const std::string agent = UserAgent();
    if (QRXcnetUseWinHttp()) {
        // The WinHTTP facade opens without a proxy; the connection limits (73, 74) do not exist here.
        g_hRoot = QRXcnetInternetOpen(agent.c_str(), 1, nullptr, nullptr, 0);
        return g_hRoot != 0 ? 0 : 63;
    }
    // Both branches pass no proxy text, so QRXcnetChooseProxy decides the access type from the
    // configured proxy.
    g_hRoot = QRXcnetInternetOpen(agent.c_str(), 3, nullptr, nullptr, 0);
    if (g_hRoot == 0) {
        QRXLogNarrow(QRXLogCategoryNet, 40000, "QRXcnetCreate(): InternetOpen() FAILED");
        // A failed open also empties the polling list and the chosen certificate.
        CleanupGlobals();
        return 63;
    }
    return 0;
}

http::HttpHandle QRXcnetRootSession()
{
    std::lock_guard hold(g_ModuleMutex);
    return g_hRoot;
}

int32_t QRXcnetAddModuleRef()
{
    std::lock_guard hold(g_ModuleMutex);
    (void)QRXcnetInitWininet();
    return ++g_nModuleRefs;
}

int32_t QRXcnetReleaseModuleRef()
{
    std::lock_guard hold(g_ModuleMutex);
    const int32_t nBefore = g_nModuleRefs;
    if (nBefore > 0)
        --g_nModuleRefs;
    // Example: going from 2 to 1 keeps the session; going from 1 to 0 closes it and clears the
    // lists; at 0 the count stays 0 and nothing is cleaned.
    if (nBefore == 1) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): Cleaning up globals");
        CleanupGlobals();
        QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): Finished cleaning up globals");
    }
    QRXLogNarrow(QRXLogCategoryNet, 10000, "QRXcnetDestroy(): Before MutexEnd");
    return g_nModuleRefs;
}

void QRXcnetDropModuleRefKeepingRoot()
{
    std::lock_guard hold(g_ModuleMutex);
    // Unlike QRXcnetReleaseModuleRef, reaching zero here leaves the root session and the lists in
    // place.
    if (g_nModuleRefs > 0)
        --g_nModuleRefs;
}

void QRXcnetSetProxy(const char16_t* pszHost, int32_t nPort, const char16_t* pszBypass)
{
    std::lock_guard hold(g_ProxyMutex);
    g_Proxy.bSet = true;
    // A null host or bypass is stored as empty text.
    g_Proxy.host = std::u16string(pszHost ? pszHost : u"").substr(0, kMaxProxyText);
    // The port is stored as given; QRXcnetChooseProxy turns 0 into 80.
    g_Proxy.nPort = nPort;
    g_Proxy.bypass = std::u16string(pszBypass ? pszBypass : u"").substr(0, kMaxProxyText);
}

void QRXcnetClearProxy()
{
    std::lock_guard hold(g_ProxyMutex);
    g_Proxy = SConfiguredProxy();
}

SQRXcnetProxyChoice QRXcnetChooseProxy(uint32_t nAccessType, const char* pszProxy, const char* pszBypass)
{
    SQRXcnetProxyChoice choice;
    // The caller's nAccessType is used only when a proxy or bypass text is given; otherwise it is
    // ignored.
    if (pszProxy != nullptr || pszBypass != nullptr) {
        choice.nAccessType = nAccessType;
        choice.coreProxy = choice.logText = pszProxy ? pszProxy : "";
        choice.bypass = pszBypass ? pszBypass : "";
        return choice;
    }
    SConfiguredProxy proxy;
    {
        std::lock_guard hold(g_ProxyMutex);
        proxy = g_Proxy;
    }
    if (proxy.bSet) {
        if (!proxy.host.empty()) {
            const int32_t nPort = proxy.nPort == 0 ? 80 : proxy.nPort;
            const std::string host = Utf8(proxy.host);
            choice.logText = "http=http://" + host + ":" + std::to_string(nPort);
            choice.coreProxy = "http://" + host + ":" + std::to_string(nPort);
        }
        choice.bypass = ReplaceCommas(proxy.bypass);
        // A proxy set with an empty host means a direct connection, but its bypass text is still
        // kept.
        choice.nAccessType = choice.coreProxy.empty() ? 1 : 3;
        return choice;
    }
    // A server process without the user registry connects directly.
    if (QRXIsUserRegistryUnavailable()) {
        QRXLogNarrow(QRXLogCategoryNet, 10000, "InternetOpen: Is IIS");
        choice.nAccessType = 1;
        return choice;
    }
    // Access type 0 makes QRXcnetInternetOpen take the proxy from the environment.
    choice.nAccessType = 0;
    return choice;
}

http::HttpHandle QRXcnetInternetOpen(const char* pszAgent, uint32_t nAccessType, const char* pszProxy,
                                     const char* pszBypass, uint32_t /*nFlags*/)
{
    const SQRXcnetProxyChoice choice = QRXcnetChooseProxy(nAccessType, pszProxy, pszBypass);
    http::SSessionOptions options;
    options.userAgent = pszAgent ? pszAgent : "";
    switch (choice.nAccessType) {
    case 3:
        options.eProxy = http::EProxyAccess::Named;
        options.proxy = choice.coreProxy;
        // The core hands libcurl a comma-separated list.
        options.bypass = choice.bypass;
        // Turns the spaces from ReplaceCommas back into commas, so the bypass "a b" reaches the
        // core as "a,b".
        std::replace(options.bypass.begin(), options.bypass.end(), ' ', ',');
        break;
    case 1:
        options.eProxy = http::EProxyAccess::Direct;
        break;
    // Every access type other than 1 or 3, including 0, falls to the environment.
    default:
        options.eProxy = http::EProxyAccess::Environment;
        break;
    }
    const http::HttpHandle hRoot = http::OpenSession(options);
    // The log shows the proxy text for a named proxy, otherwise DIRECT or AUTO.
    const char* pszWay = choice.nAccessType == 3 ? choice.logText.c_str() : choice.nAccessType == 1 ? "DIRECT" : "AUTO";
    QRXLogNarrow(QRXLogCategoryNet, hRoot != 0 ? 10000 : 40000, hRoot != 0 ? "InternetOpen(%hs) SUCCESS" : "InternetOpen(%hs) FAILED",
                 pszWay);
    return hRoot;
}

bool QRXcnetIsServerProcess()
{
    return QRXIsUserRegistryUnavailable();
}

void QRXcnetRememberPollingServer(QRXcnetConnection* pConnection)
{
    // Only connections already polling are remembered, each host once.
    if (pConnection == nullptr || !pConnection->bPolling.load())
        return;
    std::lock_guard hold(g_PollingMutex);
    if (std::find(g_PollingServers.begin(), g_PollingServers.end(), pConnection->host) == g_PollingServers.end())
        g_PollingServers.push_back(pConnection->host);
}

void QRXcnetCheckPollingServer(QRXcnetConnection* pConnection)
{
    // Marks a connection as polling when its host was remembered earlier; connections already
    // polling, and any connection in a server process, are left alone.
    if (pConnection == nullptr || pConnection->bPolling.load() || QRXcnetIsServerProcess())
        return;
    std::lock_guard hold(g_PollingMutex);
    if (std::find(g_PollingServers.begin(), g_PollingServers.end(), pConnection->host) != g_PollingServers.end())
        pConnection->bPolling = true;
}

std::string QRXcnetChooseClientCertificate()
{
    const std::vector<http::SClientCertificateFile> files = http::ListClientCertificates(QRX::platform::CertificateDirectory());
    const int32_t nChoice = http::ChooseClientCertificate(files, std::string());
    // A negative choice gives an empty name. Nothing is stored here; QRXcnetSetChosenCertificate
    // does that.
    return nChoice < 0 ? std::string() : files[static_cast<size_t>(nChoice)].name;
}

std::string QRXcnetChosenCertificate()
{
    std::lock_guard hold(g_CertificateMutex);
    return g_ChosenCertificate;
}

void QRXcnetSetChosenCertificate(const std::string& name)
{
    std::lock_guard hold(g_CertificateMutex);
    g_ChosenCertificate = name;
}

void* QRXcnetLoadWinHttp()
{
    // Returns the same non-null address on every call, and QRXcnetUnloadWinHttp has nothing to
    // release.
    static int s_nToken = 0;
    return &s_nToken;
}

void QRXcnetUnloadWinHttp()
{
}

int32_t QRXcnetMessageBoxAsync(void* pOwner, const char16_t* pszText, const char16_t* pszCaption, uint32_t nStyle)
{
    try {
        // The texts are copied into owned strings, so the detached thread never reads the caller's
        // buffers; the call returns without waiting for the box.
        std::thread([pOwner, text = std::u16string(pszText ? pszText : u""),
                     caption = std::u16string(pszCaption ? pszCaption : u""), nStyle] {
            (void)QRX::platform::ShowMessageBox(pOwner, text.c_str(), caption.c_str(), nStyle);
        }).detach();
    } catch (const std::exception&) {
        // The thread could not be started.
        return 44;
    }
    return 0;
}

int32_t QRXcnetGetBrowserVersion(int32_t* pnMajor, int32_t* pnMinor, int32_t* pnBuild)
{
    constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);
    constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);
    // Null output pointers give kInvalidArgument. Otherwise kFail is always returned and the
    // outputs are never written.
    if (pnMajor == nullptr || pnMinor == nullptr || pnBuild == nullptr)
        return kInvalidArgument;
    return kFail;
}

int32_t QRXcnetModuleRefCountForTest()
{
    std::lock_guard hold(g_ModuleMutex);
    return g_nModuleRefs;
}

uint32_t QRXcnetCleanupCountForTest()
{
    return g_nCleanups.load();
}
