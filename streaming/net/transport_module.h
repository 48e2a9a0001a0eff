#pragma once

// The module-wide state under every version 2 connection: the transport flag, the one root session with
// its proxy choice, the module's reference count, the list of servers that need polling, the server-
// process test and the process-wide chosen client certificate. Both transport tables are the HTTP
// core's, so nothing is loaded by name and no function is ever missing.
//
// Lock order: the module lock first, then the polling-list lock or the certificate lock, never both of
// the last two together.

#include <cstdint>
#include <string>

#include "platform/http/http_core.h"

struct QRXcnetConnection;

int32_t QRXcnetInit();
int32_t QRXcnetShutdown();
bool QRXcnetUseWinHttp();
void QRXcnetSetUseWinHttp(bool bUse);

// Opens the root session when it is not open: 0, 63 when it cannot open, 64 when the core cannot start.
int32_t QRXcnetInitWininet();
// The root session, 0 while closed.
QRX::platform::http::HttpHandle QRXcnetRootSession();
// References to the module; the release of the last one cleans up (a second release does nothing).
// Both return the count after the change.
int32_t QRXcnetAddModuleRef();
int32_t QRXcnetReleaseModuleRef();
// A connection's creation takes a reference and its destruction drops it without cleaning up.
void QRXcnetDropModuleRefKeepingRoot();

// The configured proxy; a host is kept to 1023 characters, the bypass list too.
void QRXcnetSetProxy(const char16_t* pszHost, int32_t nPort, const char16_t* pszBypass);
void QRXcnetClearProxy();

// What QRXcnetInternetOpen chose, for its log line and the core.
struct SQRXcnetProxyChoice {
    uint32_t nAccessType = 0;  // 0 the environment's proxies, 1 direct, 3 named
    std::string logText;       // "http=http://host:port", or empty
    std::string coreProxy;     // "http://host:port" for the core, or empty
    std::string bypass;        // blanks where the configured list had commas
};
// The choice in the module's order: the caller's strings, the configured proxy, direct when the user
// registry is unavailable, else the environment's proxies.
SQRXcnetProxyChoice QRXcnetChooseProxy(uint32_t nAccessType, const char* pszProxy, const char* pszBypass);
// Opens a root session with that choice; 0 on failure.
QRX::platform::http::HttpHandle QRXcnetInternetOpen(const char* pszAgent, uint32_t nAccessType, const char* pszProxy,
                                                    const char* pszBypass, uint32_t nFlags);

// True exactly when the user registry is unavailable: no other kind of server process exists here.
bool QRXcnetIsServerProcess();

// The polling list: a host once found to need polling makes later connections to it poll at once.
void QRXcnetRememberPollingServer(QRXcnetConnection* pConnection);
void QRXcnetCheckPollingServer(QRXcnetConnection* pConnection);

// The client certificate (by its name in the certificate directory) chosen for this process: the only
// one, or the chooser hook's answer among at most 20; empty when there is none.
std::string QRXcnetChooseClientCertificate();
// The process-wide chosen certificate, under the certificate lock.
std::string QRXcnetChosenCertificate();
void QRXcnetSetChosenCertificate(const std::string& name);

// The transport's library always "loads": the core is linked in. Returns a non-null token.
void* QRXcnetLoadWinHttp();
void QRXcnetUnloadWinHttp();

// Shows the box through the message-box hook on a short-lived thread of its own; 0, or 44 when the
// thread cannot start.
int32_t QRXcnetMessageBoxAsync(void* pOwner, const char16_t* pszText, const char16_t* pszCaption, uint32_t nStyle);

// The old browser's version is not available here: E_FAIL (0x80004005), or E_INVALIDARG (0x80070057)
// for a null output.
int32_t QRXcnetGetBrowserVersion(int32_t* pnMajor, int32_t* pnMinor, int32_t* pnBuild);

// Test hooks: the module's reference count and the number of clean-ups so far.
int32_t QRXcnetModuleRefCountForTest();
uint32_t QRXcnetCleanupCountForTest();
