/*
 * Implements the address, header, cookie and verb helpers that the HTTP request layer calls, and
 * the two factories that make a helper object and a networking provider. BreakDownUrl splits an
 * address into protocol, user info, host, port and path, and uses IsSecureProtocol to pick the
 * default port. Bad input is never returned as a result: it is thrown as a CError with
 * QRX_ERROR_INVALID_ARGUMENTS, through ThrowUrl or GetVerb. The provider factory reads the
 * transport module's WinHTTP flag on each call, so a change to that flag affects only providers
 * made afterwards.
 */
#include "streaming/net/networking_utility.h"

#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "streaming/net/networking_providers.h"
#include "streaming/net/transport_module.h"

namespace QRX::NET {

namespace {

// Location name passed with each error that BreakDownUrl throws.
constexpr char kBreakDownUrl[] = "QRX::NET::CHttpNetworkingUtility::BreakDownUrl";

std::u16string Units(const CWideText& text)
{
    // Copies exactly Length() units, so the searches below see the whole text.
    return std::u16string(text.c_str(), text.Length());
}

[[noreturn]] void ThrowUrl(const char* pLocation, const char16_t* pFormat, const CWideText& url)
{
    // The format's %ls is filled with the full address as passed, so each message quotes the URL
    // itself.
    throw CError(QRX_ERROR_INVALID_ARGUMENTS, pLocation, CWideText().Printf(pFormat, url.c_str()));
}

std::u16string Trim(const std::u16string& text)
{
    const char16_t kBlanks[] = u" \t\r\n";
    // Strips only space, tab, CR and LF, and only at the two ends; text made of nothing but these
    // gives an empty string.
    const size_t nFirst = text.find_first_not_of(kBlanks);
    if (nFirst == std::u16string::npos)
        return {};
    return text.substr(nFirst, text.find_last_not_of(kBlanks) - nFirst + 1);
}

// A 32-bit signed decimal with an optional sign; nothing else.
bool ParsePort(const std::u16string& text, int32_t& nPort)
{
    size_t i = 0;
    bool bNegative = false;
    // A single leading '+' or '-' is allowed; the sign is applied only after the digits are
    // summed.
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        bNegative = text[i++] == u'-';
    if (i == text.size())
        return false;
    int64_t nValue = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return false;
        nValue = nValue * 10 + (text[i] - u'0');
        // Stops once the magnitude passes 2147483648, the largest value that still fits after
        // negation, so the 64-bit sum cannot overflow on a long run of digits.
        if (nValue > int64_t(INT32_MAX) + 1)
            return false;
    }
    nValue = bNegative ? -nValue : nValue;
    // Example: "-2147483648" is accepted as INT32_MIN, while "2147483648" fails here; "", "+" and
    // "-" fail earlier because no digits follow.
    if (nValue > INT32_MAX || nValue < INT32_MIN)
        return false;
    nPort = static_cast<int32_t>(nValue);
    return true;
}

}  // namespace

void CHttpNetworkingUtility::BreakDownUrl(const CWideText& url, CWideText& protocol, CWideText& userInfo,
                                          CWideText& host, int32_t& nPort, CWideText& path)
{
    // Every output is reset, so nothing from an earlier call survives; parts found before a later
    // throw stay set.
    protocol = userInfo = host = path = CWideText();
    nPort = -1;
    const std::u16string text = Units(url);
    const size_t nSchemeEnd = text.find(u"://");
    // A nonempty scheme is required, so both "://h" and "h/x" throw.
    if (nSchemeEnd == std::u16string::npos || nSchemeEnd == 0)
        ThrowUrl(kBreakDownUrl, u"Url '%ls' is invalid, cannot find end of protocol", url);
    protocol = CWideText(text.substr(0, nSchemeEnd));
    const size_t nStart = nSchemeEnd + 3;
    const size_t nSlash = text.find(u'/', nStart);
    // The authority runs from after "://" up to the first '/', or to the end of the text when
    // there is no '/'.
    std::u16string authority = text.substr(nStart, nSlash == std::u16string::npos ? std::u16string::npos : nSlash - nStart);
    const size_t nAt = authority.find(u'@');
    // Everything before the first '@' is the user info, and only the part after it is searched for
    // host and port.
    if (nAt != std::u16string::npos) {
        userInfo = CWideText(authority.substr(0, nAt));
        authority = authority.substr(nAt + 1);
    }
    const size_t nBracket = authority.find(u']');
    const size_t nColon = authority.find(u':', nBracket == std::u16string::npos ? 0 : nBracket);
    std::u16string hostText = authority;
    if (nColon == std::u16string::npos) {
        // With no port given, the default is 443 for https or veriv and 80 for anything else.
        nPort = IsSecureProtocol(protocol) ? 443 : 80;
    } else {
        if (!ParsePort(authority.substr(nColon + 1), nPort))
            ThrowUrl(kBreakDownUrl, u"Url '%ls' is invalid, cannot cast specified port to INT32", url);
        hostText = authority.substr(0, nColon);
    }
    if (hostText.empty())
        ThrowUrl(kBreakDownUrl, u"Url '%ls' is invalid, cannot detect server host", url);
    host = CWideText(hostText);
    // The path keeps its leading '/'; an address without a '/' after the authority leaves the path
    // empty.
    if (nSlash != std::u16string::npos)
        path = CWideText(text.substr(nSlash));
}

void CHttpNetworkingUtility::SplitUserInfo(const CWideText& userInfo, CWideText& userName, CWideText& password)
{
    const std::u16string text = Units(userInfo);
    const size_t nColon = text.find(u':');
    // The name is the text before the first colon and the password is everything after it, so
    // "a:b:c" gives "a" and "b:c". Without a colon, the whole text is the name and the password is
    // empty.
    userName = CWideText(text.substr(0, nColon));
    password = nColon == std::u16string::npos ? CWideText() : CWideText(text.substr(nColon + 1));
}

bool CHttpNetworkingUtility::IsSecureProtocol(const CWideText& protocol)
{
    // Case-insensitive, so "HTTPS" matches as well.
    return protocol.EqualsNoCase(CWideText(u"https")) || protocol.EqualsNoCase(CWideText(u"veriv"));
}

bool CHttpNetworkingUtility::IsSecureUrl(const CWideText& url)
{
    const std::u16string text = Units(url);
    // Only the first colon is looked for, so "https:x" counts as secure even without "//".
    const size_t nColon = text.find(u':');
    if (nColon == std::u16string::npos || nColon == 0)
        ThrowUrl("QRX::NET::CHttpNetworkingUtility::IsSecureUrl", u"Url '%ls' is invalid, cannot find end of protocol", url);
    return IsSecureProtocol(CWideText(text.substr(0, nColon)));
}

CWideText CHttpNetworkingUtility::GetUserAgent(CWideText& agent)
{
    char* pValue = nullptr;
    // The agent is cleared first and set only when the config read succeeds; the same text is also
    // returned.
    agent = CWideText();
    if (QRXGetConfig(QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT, &pValue) == QRX_ERROR_NONE) {
        QRXLogNarrow(QRXLogCategoryNet, 10000,
                     "QRXcnetConnectToServer : Reading config value QRXCFG_ZOVO_CLIENT_HTTP_USER_AGENT with %hs",
                     pValue ? pValue : "");
        agent = CWideText(pValue);
    }
    QRXMemFree(pValue);
    return agent;
}

void CHttpNetworkingUtility::FormatHeaders(const HeaderMap& headers, CWideText& text)
{
    text = CWideText();
    for (const auto& [name, value] : headers) {
        const std::u16string valueText = Units(value);
        // A value that already ends in CRLF does not get a second one. Example: {Accept: "x"}
        // gives "Accept: x\r\n". Lines come in the map's order of names.
        const bool bEnded = valueText.size() >= 2 && valueText.compare(valueText.size() - 2, 2, u"\r\n") == 0;
        text += CWideText(name);
        text += u": ";
        text += value;
        if (!bEnded)
            text += u"\r\n";
    }
}

void CHttpNetworkingUtility::ParseCookies(const CWideText& text, CookieList& cookies)
{
    cookies.clear();
    const std::u16string units = Units(text);
    size_t nStart = 0;
    // The <= lets the piece after the last ';' still be read. Example: "a=1; b ; c = 2" gives
    // (a,"1"), (b,""), (c,"2"); empty text gives an empty list.
    while (nStart <= units.size()) {
        size_t nEnd = units.find(u';', nStart);
        if (nEnd == std::u16string::npos)
            nEnd = units.size();
        const std::u16string piece = Trim(units.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
        // Empty pieces, such as those made by ";;" or by a trailing ';', are skipped.
        if (piece.empty())
            continue;
        const size_t nEquals = piece.find(u'=');
        if (nEquals == std::u16string::npos)
            cookies.emplace_back(CWideText(piece), CWideText());
        else
            cookies.emplace_back(CWideText(Trim(piece.substr(0, nEquals))), CWideText(Trim(piece.substr(nEquals + 1))));
    }
}

CWideText CHttpNetworkingUtility::GetVerb(uint32_t nMethod)
{
    switch (nMethod) {
    case 0:
        return CWideText(u"GET");
    case 1:
        return CWideText(u"POST");
    case 2:
        return CWideText(u"PUT");
    default:
        throw CError(QRX_ERROR_INVALID_ARGUMENTS, "QRX::NET::CHttpNetworkingUtility::GetVerb",
                     CWideText().Printf(u"Unknown http method enum type '%u'", nMethod));
    }
}

IHttpNetworkingUtility* CNetworkingUtilityFactory::Create()
{
    // Returns null if allocation fails; the caller owns the object it gets.
    return new (std::nothrow) CHttpNetworkingUtility();
}

INetworkingProvider* CNetworkingProviderFactory::Create()
{
    // The flag is read on every call, so providers made before and after a QRXcnetSetUseWinHttp
    // call can differ.
    if (QRXcnetUseWinHttp())
        return new (std::nothrow) CWinHttpNetworkingProvider();
    return new (std::nothrow) CWinInetNetworkingProvider();
}

}  // namespace QRX::NET
