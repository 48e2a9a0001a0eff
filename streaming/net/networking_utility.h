#pragma once

// The small helpers the HTTP request layer asks instead of parsing addresses or building header text
// itself, and the factories that make them and the networking provider. Failures are thrown as
// QRX::CError values with code 41; the request layer catches them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/wide_text.h"

namespace QRX::NET {

class INetworkingProvider;

// Header names ordered by their UTF-16 units, so that names match exactly.
using HeaderMap = std::map<std::u16string, CWideText>;
using CookieList = std::vector<std::pair<CWideText, CWideText>>;

class INetworkingUtility {
public:
    virtual ~INetworkingUtility() = default;
    // Port -1 until found; 80 or 443 by the protocol when the address names none. The host keeps
    // the brackets of an IPv6 address; the path keeps the query.
    virtual void BreakDownUrl(const CWideText& url, CWideText& protocol, CWideText& userInfo, CWideText& host,
                              int32_t& nPort, CWideText& path) = 0;
    virtual void SplitUserInfo(const CWideText& userInfo, CWideText& userName, CWideText& password) = 0;
    // "https" and "veriv", in any case.
    virtual bool IsSecureProtocol(const CWideText& protocol) = 0;
};

class IHttpNetworkingUtility : public INetworkingUtility {
public:
    virtual bool IsSecureUrl(const CWideText& url) = 0;
    virtual CWideText GetUserAgent(CWideText& agent) = 0;
    virtual void FormatHeaders(const HeaderMap& headers, CWideText& text) = 0;
    virtual void ParseCookies(const CWideText& text, CookieList& cookies) = 0;
    // 0 GET, 1 POST, 2 PUT.
    virtual CWideText GetVerb(uint32_t nMethod) = 0;
};

class CHttpNetworkingUtility : public IHttpNetworkingUtility {
public:
    void BreakDownUrl(const CWideText& url, CWideText& protocol, CWideText& userInfo, CWideText& host, int32_t& nPort,
                      CWideText& path) override;
    void SplitUserInfo(const CWideText& userInfo, CWideText& userName, CWideText& password) override;
    bool IsSecureProtocol(const CWideText& protocol) override;
    bool IsSecureUrl(const CWideText& url) override;
    CWideText GetUserAgent(CWideText& agent) override;
    void FormatHeaders(const HeaderMap& headers, CWideText& text) override;
    void ParseCookies(const CWideText& text, CookieList& cookies) override;
    CWideText GetVerb(uint32_t nMethod) override;
};

class INetworkingUtilityFactory {
public:
    virtual ~INetworkingUtilityFactory() = default;
    virtual IHttpNetworkingUtility* Create() = 0;
};

class CNetworkingUtilityFactory : public INetworkingUtilityFactory {
public:
    IHttpNetworkingUtility* Create() override;
};

class INetworkingProviderFactory {
public:
    virtual ~INetworkingProviderFactory() = default;
    // Null when it cannot be made.
    virtual INetworkingProvider* Create() = 0;
};

// Makes the WinHTTP facade when the transport flag says so, else the WinINet facade.
class CNetworkingProviderFactory : public INetworkingProviderFactory {
public:
    INetworkingProvider* Create() override;
};

// The base of the contexts that keep a session and a connection between requests.
class HttpConnectionCacheContext {
public:
    virtual ~HttpConnectionCacheContext() = default;
};

}  // namespace QRX::NET
