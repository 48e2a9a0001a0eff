#pragma once

// The networking providers: the interface through which the HTTP request layer talks to an HTTP
// client, and its two facades, which keep the names and differences of the two system clients they
// stand for but both run on the toolkit's one HTTP core (platform/http/). Failures are thrown as
// QRX::CError values; every failure of the core has a number, so a failed read, query or option call
// always throws.

#include <cstdint>
#include <vector>

#include "runtime/error.h"
#include "runtime/wide_text.h"
#include "streaming/net/networking_utility.h"

namespace QRX::NET {

using NetHandle = uint64_t;  // 0 is none

enum OpenRequestFlag : uint32_t {
    kKeepConnection = 0,
    kNoCacheWrite = 1,
    kSecure = 2,
    kIgnoreCertificateName = 3,
    kIgnoreCertificateDate = 4,
    kNoCachePragma = 5,
    kNoUserInterface = 6,
};
enum HeaderOption : uint32_t { kAdd = 0, kAddIfNew = 1, kCoalesce = 2, kCoalesceComma = 3, kCoalesceSemicolon = 4, kReplace = 5 };
enum ErrorDialogFlag : uint32_t { kFilterForErrors = 0, kChangeOptions = 1, kGenerateData = 2 };
enum HandleOption : uint32_t { kUserName = 0, kPassword = 1, kSecurityFlags = 2 };
enum QueryFlag : uint32_t { kContentLength = 0, kAsNumber = 1, kContentType = 2, kCustomHeader = 3, kStatusCode = 4 };

// Security flags of a request (option kSecurityFlags) that waive one check each.
constexpr uint32_t kSecurityIgnoreRevocation = 0x80;
constexpr uint32_t kSecurityIgnoreUnknownAuthority = 0x100;
constexpr uint32_t kSecurityIgnoreName = 0x1000;
constexpr uint32_t kSecurityIgnoreDate = 0x2000;

class INetworkingProvider {
public:
    virtual ~INetworkingProvider() = default;
    virtual void CloseHandle(NetHandle handle) = 0;
    virtual NetHandle Open(const CWideText& agent, uint32_t nAccessType, const CWideText& proxy,
                           const CWideText& bypass, uint32_t nFlags) = 0;
    virtual NetHandle Connect(NetHandle root, const CWideText& server, int32_t nPort, const CWideText& userName,
                              const CWideText& password, uint32_t nService, uint32_t nFlags, void* pContext) = 0;
    virtual NetHandle OpenRequest(NetHandle connection, const CWideText& verb, const CWideText& object,
                                  const CWideText& version, const CWideText& referrer,
                                  const std::vector<CWideText>& acceptTypes, const std::vector<OpenRequestFlag>& flags,
                                  void* pContext) = 0;
    virtual void SetCookie(const CookieList& cookies, const CWideText& url) = 0;
    virtual void AddRequestHeaders(NetHandle request, const CWideText& headers, const std::vector<HeaderOption>& options) = 0;
    virtual bool SendRequest(NetHandle request, const void* pBody, uint32_t nLength, uint32_t nTotalLength) = 0;
    virtual bool WriteData(NetHandle handle, const void* pBuffer, uint32_t nCount, uint32_t& nWritten) = 0;
    virtual uint32_t ErrorDialog(NetHandle request, uint32_t nError, const std::vector<ErrorDialogFlag>& flags, void** ppData) = 0;
    virtual bool QueryOption(NetHandle handle, HandleOption eOption, void* pBuffer, uint32_t& nLength) = 0;
    virtual bool SetOption(NetHandle handle, HandleOption eOption, const void* pBuffer, uint32_t nLength) = 0;
    virtual bool ReadData(NetHandle handle, void* pBuffer, uint32_t nCount, uint32_t& nRead) = 0;
    // A custom header's name comes in the buffer (UTF-16); texts go out as UTF-16, numbers as u32.
    virtual bool QueryInfo(NetHandle request, const std::vector<QueryFlag>& flags, void* pBuffer, uint32_t& nLength,
                           uint32_t& nIndex) = 0;
    virtual bool ReceiveResponse(NetHandle request) = 0;
    virtual bool Authenticate(NetHandle request) = 0;
};

// Conversions, error texts and the one implementation on the HTTP core.
class CWinNetworkingProviderParent {
public:
    virtual ~CWinNetworkingProviderParent() = default;

    // The core's last error as a thrown value: 20 for an unknown certificate authority, else 41.
    static CError GetLastErrorMessageFromOs(const CWideText& operation);
    // Pure conversions keeping the transports' numbers; a value outside its enumeration throws 47.
    static uint32_t GetFlagsValueFromOpenRequestEnum(const std::vector<OpenRequestFlag>& flags, bool bWinHttp);
    static uint32_t GetFlagsValueFromOptionsEnum(const std::vector<HeaderOption>& options, bool bWinHttp);
    static uint32_t GetFlagsValueFromErrorDialogEnum(const std::vector<ErrorDialogFlag>& flags);
    static uint32_t GetOptionDwordFromOptionEnum(HandleOption eOption, bool bWinHttp);
    static uint32_t GetQueryOptionValueFromQueryEnum(const std::vector<QueryFlag>& flags, bool bWinHttp);
};

class CHttpCoreProvider : public INetworkingProvider, public CWinNetworkingProviderParent {
public:
    void CloseHandle(NetHandle handle) override;
    NetHandle Open(const CWideText& agent, uint32_t nAccessType, const CWideText& proxy, const CWideText& bypass,
                   uint32_t nFlags) override;
    NetHandle Connect(NetHandle root, const CWideText& server, int32_t nPort, const CWideText& userName,
                      const CWideText& password, uint32_t nService, uint32_t nFlags, void* pContext) override;
    NetHandle OpenRequest(NetHandle connection, const CWideText& verb, const CWideText& object, const CWideText& version,
                          const CWideText& referrer, const std::vector<CWideText>& acceptTypes,
                          const std::vector<OpenRequestFlag>& flags, void* pContext) override;
    void SetCookie(const CookieList& cookies, const CWideText& url) override;
    void AddRequestHeaders(NetHandle request, const CWideText& headers, const std::vector<HeaderOption>& options) override;
    bool SendRequest(NetHandle request, const void* pBody, uint32_t nLength, uint32_t nTotalLength) override;
    bool WriteData(NetHandle handle, const void* pBuffer, uint32_t nCount, uint32_t& nWritten) override;
    uint32_t ErrorDialog(NetHandle request, uint32_t nError, const std::vector<ErrorDialogFlag>& flags, void** ppData) override;
    bool QueryOption(NetHandle handle, HandleOption eOption, void* pBuffer, uint32_t& nLength) override;
    bool SetOption(NetHandle handle, HandleOption eOption, const void* pBuffer, uint32_t nLength) override;
    bool ReadData(NetHandle handle, void* pBuffer, uint32_t nCount, uint32_t& nRead) override;
    bool QueryInfo(NetHandle request, const std::vector<QueryFlag>& flags, void* pBuffer, uint32_t& nLength,
                   uint32_t& nIndex) override;
    bool ReceiveResponse(NetHandle request) override;
    bool Authenticate(NetHandle request) override;

protected:
    explicit CHttpCoreProvider(bool bWinHttp);

private:
    const bool m_bWinHttp;
};

// Cookies kept; a client certificate presented when a server asks.
class CWinInetNetworkingProvider : public CHttpCoreProvider {
public:
    CWinInetNetworkingProvider();
};

// No cookies and no client certificates; credentials kept per connection.
class CWinHttpNetworkingProvider : public CHttpCoreProvider {
public:
    CWinHttpNetworkingProvider();
};

}  // namespace QRX::NET
