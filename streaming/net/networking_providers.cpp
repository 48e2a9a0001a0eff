/*
 * Implements the networking-provider facades over the HTTP core. One CHttpCoreProvider
 * implementation serves both the WinInet and WinHTTP variants, with a flag set at construction
 * picking between them, and each provider call becomes a core call with UTF-8 text. Enumerated
 * flags are turned into the providers' flag words through small tables, and a value outside its
 * table is thrown as an invalid parameter. Most core failures become a thrown CError built from
 * the core's last error, so most methods either return true or throw. Certificate-check waivers
 * and clear-text Basic are gated by user preferences, and a mutex-guarded set keeps the clear-text
 * Basic notice to one log line per connection.
 */
#include "streaming/net/networking_providers.h"

#include <cstring>
#include <mutex>
#include <set>

#include "platform/http/http_core.h"
#include "platform/http/http_errors.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/preferences.h"
#include "streaming/streaming_timing.h"

namespace QRX::NET {

namespace http = QRX::platform::http;

namespace {

// The location recorded in each error built by GetLastErrorMessageFromOs, whichever provider
// raised it.
constexpr char kParent[] = "QRX::NET::CWinNetworkingProviderParent::GetLastErrorMessageFromOs";

// Converts provider text to the UTF-8 that the core calls take.
std::string Utf8(const CWideText& text)
{
    std::string utf8;
    text.ToUtf8(utf8);
    return utf8;
}

// True only when the preference is read without error and is set; a missing or unreadable
// preference counts as false, so each gate it feeds stays closed by default.
bool UserBoolean(const char16_t* pName)
{
    bool bValue = false;
    return QRXPrefsUserGetBooleanW(pName, &bValue) == QRX_ERROR_NONE && bValue;
}

// Copies the preference into a std::string before freeing the returned allocation, so callers own
// nothing; an unread preference yields an empty string.
std::string UserString(const char16_t* pName)
{
    char* pValue = nullptr;
    std::string value;
    if (QRXPrefsUserGetStringW(pName, &pValue) == QRX_ERROR_NONE && pValue)
        value = pValue;
    QRXMemFree(pValue);
    return value;
}

// Gates the certificate-check waivers in both OpenRequest and SetOption.
bool AllowsUnverifiedServers()
{
    return UserBoolean(u"ZOVO Allow Unverified Servers");
}

// Builds the thrown error from the HTTP core's last error, so the failing core call must be the
// last one to set it.
[[noreturn]] void ThrowLast(const CWideText& operation)
{
    throw CWinNetworkingProviderParent::GetLastErrorMessageFromOs(operation);
}

// The value is printed through pFormat, which must hold one %u.
[[noreturn]] void ThrowInvalidFlag(const char* pLocation, const char16_t* pFormat, uint32_t nValue)
{
    throw CError(QRX_ERROR_INVALID_PARAMETER, pLocation, CWideText().Printf(pFormat, nValue));
}

// Picks the location text that names the provider variant; it is used only in error messages.
const char* ProviderLocation(bool bWinHttp, const char* pWinInet, const char* pWinHttp)
{
    return bWinHttp ? pWinHttp : pWinInet;
}

// The name of one check that a security flag waives, for messages.
const char16_t* CheckName(uint32_t nBit)
{
    // The default arm covers kSecurityIgnoreRevocation and any other bit, so callers pass one
    // waiver bit at a time.
    switch (nBit) {
    case kSecurityIgnoreUnknownAuthority:
        return u"unknown certificate authority";
    case kSecurityIgnoreName:
        return u"certificate name";
    case kSecurityIgnoreDate:
        return u"certificate date";
    default:
        return u"certificate revocation";
    }
}

// The four waiver bits that SetOption honours; it drops any other bit in the flag word it
// receives.
constexpr uint32_t kSecurityWaivers =
    kSecurityIgnoreRevocation | kSecurityIgnoreUnknownAuthority | kSecurityIgnoreName | kSecurityIgnoreDate;

// Connections that have already said that Basic may go in clear text (ids are never reused).
std::mutex g_LoggedMutex;
// Keyed by connection handle; the second result of insert tells whether this is the connection's
// first notice.
std::set<NetHandle> g_LoggedClearBasic;

}  // namespace

// ---- Conversions ----

CError CWinNetworkingProviderParent::GetLastErrorMessageFromOs(const CWideText& operation)
{
    // Only the core's unknown-authority code becomes QRX_ERROR_HTTP_UNAUTHORISED and every other
    // code becomes QRX_ERROR_INVALID_ARGUMENTS; both the code and the message go into the text.
    const http::SHttpLastError& last = http::LastHttpError();
    const QRXError eCode = last.nCode == http::kHttpUnknownAuthority ? QRX_ERROR_HTTP_UNAUTHORISED : QRX_ERROR_INVALID_ARGUMENTS;
    const CWideText message(last.message.c_str());
    return CError(eCode, kParent,
                  CWideText().Printf(u"%ls. Error code %u, error message: %ls", operation.c_str(), last.nCode, message.c_str()));
}

namespace {

// Combines enumeration values into the transport's flag word; the first value outside the table throws.
template <class E, size_t N>
uint32_t Combine(const std::vector<E>& values, const uint32_t (&table)[N], const char* pLocation, const char16_t* pFormat)
{
    // An empty vector gives 0, and a repeated value ORs in the same bits again without changing
    // the result.
    uint32_t nFlags = 0;
    for (const E eValue : values) {
        // The cast turns a negative enumerator into a large value, so it throws too instead of
        // indexing before the table.
        if (static_cast<uint32_t>(eValue) >= N)
            ThrowInvalidFlag(pLocation, pFormat, eValue);
        // For example, the WinInet open-request table with values {2, 3} gives 0x800000 | 0x1000 =
        // 0x801000.
        nFlags |= table[eValue];
    }
    return nFlags;
}

// Shared by every conversion except the query flags, which have their own text.
constexpr char16_t kInvalidOption[] = u"Invalid option flag value %u";

}  // namespace

// Both tables map the third enumerator to 0x800000, the bit that OpenRequest reads as a secure
// request; the first enumerator contributes nothing in WinHTTP mode.
uint32_t CWinNetworkingProviderParent::GetFlagsValueFromOpenRequestEnum(const std::vector<OpenRequestFlag>& flags,
                                                                        bool bWinHttp)
{
    static constexpr uint32_t kWinInet[] = {0x400000, 0x4000000, 0x800000, 0x1000, 0x2000, 0x100, 0x200};
    static constexpr uint32_t kWinHttp[] = {0, 0x100, 0x800000, 0x1000, 0x2000, 0x100, 0x200};
    return Combine(flags, bWinHttp ? kWinHttp : kWinInet,
                   ProviderLocation(bWinHttp, "QRX::NET::CWinInetNetworkingProvider::GetFlagsValueFromOpenRequestEnum",
                                    "QRX::NET::CWinHttpNetworkingProvider::GetFlagsValueFromOpenRequestEnum"),
                   kInvalidOption);
}

uint32_t CWinNetworkingProviderParent::GetFlagsValueFromOptionsEnum(const std::vector<HeaderOption>& options,
                                                                    bool bWinHttp)
{
    // Enumerators 2 and 3 give the same bit, and both variants share this table.
    static constexpr uint32_t kValues[] = {0x20000000, 0x10000000, 0x40000000, 0x40000000, 0x1000000, 0x80000000};
    return Combine(options, kValues,
                   ProviderLocation(bWinHttp, "QRX::NET::CWinInetNetworkingProvider::GetFlagsValueFromOptionsEnum",
                                    "QRX::NET::CWinHttpNetworkingProvider::GetFlagsValueFromOptionsEnum"),
                   kInvalidOption);
}

uint32_t CWinNetworkingProviderParent::GetFlagsValueFromErrorDialogEnum(const std::vector<ErrorDialogFlag>& flags)
{
    // Only the WinInet path reaches this, through ErrorDialog.
    static constexpr uint32_t kValues[] = {1, 2, 4};
    return Combine(flags, kValues, "QRX::NET::CWinInetNetworkingProvider::GetFlagsValueFromErrorDialogEnum",
                   kInvalidOption);
}

uint32_t CWinNetworkingProviderParent::GetOptionDwordFromOptionEnum(HandleOption eOption, bool bWinHttp)
{
    static constexpr uint32_t kWinInet[] = {28, 29, 31};
    static constexpr uint32_t kWinHttp[] = {0x1000, 0x1001, 31};
    // The single value is wrapped in a vector so that Combine's range check applies, and the
    // result is one table entry; for example, enumerator 1 gives 29 for WinInet and 0x1001 for
    // WinHTTP.
    return Combine(std::vector<HandleOption>{eOption}, bWinHttp ? kWinHttp : kWinInet,
                   ProviderLocation(bWinHttp, "QRX::NET::CWinInetNetworkingProvider::GetOptionDwordFromOptionEnum",
                                    "QRX::NET::CWinHttpNetworkingProvider::GetOptionDwordFromOptionEnum"),
                   kInvalidOption);
}

uint32_t CWinNetworkingProviderParent::GetQueryOptionValueFromQueryEnum(const std::vector<QueryFlag>& flags,
                                                                        bool bWinHttp)
{
    // QueryInfo uses the low 16 bits to select what it reads, and 0x20000000 asks for a number;
    // flags {4, 1} give 19 | 0x20000000, the status code as a 4-byte integer.
    static constexpr uint32_t kValues[] = {5, 0x20000000, 1, 0xFFFF, 19};
    return Combine(flags, kValues,
                   ProviderLocation(bWinHttp, "QRX::NET::CWinInetNetworkingProvider::GetQueryOptionValueFromQueryEnum",
                                    "QRX::NET::CWinHttpNetworkingProvider::GetQueryOptionValueFromQueryEnum"),
                   u"Invalid query flag value %u");
}

// ---- The facades ----

CHttpCoreProvider::CHttpCoreProvider(bool bWinHttp) : m_bWinHttp(bWinHttp) {}

// Both facades share one implementation, and the flag alone selects the WinHTTP tables and the
// certificate and cookie handling.
CWinInetNetworkingProvider::CWinInetNetworkingProvider() : CHttpCoreProvider(false)
{
    QRXLog(QRXLogCategoryNet, 10000, u"Constructed WinInet networking wrapper");
}

CWinHttpNetworkingProvider::CWinHttpNetworkingProvider() : CHttpCoreProvider(true)
{
    QRXLog(QRXLogCategoryNet, 10000, u"Constructed WinHTTP networking wrapper");
}

void CHttpCoreProvider::CloseHandle(NetHandle handle)
{
    // A zero handle is skipped without a core call, so closing it is a no-op.
    if (handle != 0 && !http::CloseHandle(handle))
        ThrowLast(CWideText(u"Failed to close handle"));
}

// The session handle is returned unchecked, so a zero from the core reaches the caller unchanged.
NetHandle CHttpCoreProvider::Open(const CWideText& agent, uint32_t nAccessType, const CWideText& proxy,
                                  const CWideText& bypass, uint32_t /*nFlags*/)
{
    http::SSessionOptions options;
    options.userAgent = Utf8(agent);
    // Access type 1 means direct, 3 means a named proxy, and any other value means the
    // environment's settings.
    options.eProxy = nAccessType == 1 ? http::EProxyAccess::Direct
                     : nAccessType == 3 ? http::EProxyAccess::Named
                                        : http::EProxyAccess::Environment;
    options.proxy = Utf8(proxy);
    options.bypass = Utf8(bypass);
    // The connect, send and idle limits of each session come from the streaming timing, not from
    // the caller.
    const SDK::SStreamingTiming timing = SDK::GetStreamingTiming();
    options.limits = {timing.nHttpConnectMs, timing.nHttpSendMs, timing.nHttpIdleMs};
    return http::OpenSession(options);
}

NetHandle CHttpCoreProvider::Connect(NetHandle root, const CWideText& server, int32_t nPort, const CWideText& userName,
                                     const CWideText& password, uint32_t /*nService*/, uint32_t /*nFlags*/,
                                     void* /*pContext*/)
{
    http::SConnectionOptions options;
    options.host = Utf8(server);
    options.nPort = nPort;
    options.userName = Utf8(userName);
    options.password = Utf8(password);
    // The core is told here whether Basic may travel without TLS; OpenRequest reads the same
    // preference again only for its log line.
    options.bAllowBasicInClear = UserBoolean(u"ZOVO Allow Basic Over HTTP");
    // Client certificates and cookies are enabled only in WinInet mode, and the certificate
    // preference is read only then.
    options.bClientCertificates = !m_bWinHttp;
    options.clientCertificateName = m_bWinHttp ? std::string() : UserString(u"ZOVO Client Certificate");
    options.bCookies = !m_bWinHttp;
    const NetHandle connection = http::Connect(root, options);
    if (connection == 0)
        ThrowLast(CWideText(u"Connect returned null pointer"));
    return connection;
}

NetHandle CHttpCoreProvider::OpenRequest(NetHandle connection, const CWideText& verb, const CWideText& object,
                                         const CWideText& /*version*/, const CWideText& /*referrer*/,
                                         const std::vector<CWideText>& acceptTypes,
                                         const std::vector<OpenRequestFlag>& flags, void* /*pContext*/)
{
    // Converting the flags first makes an out-of-range flag throw before any request is opened.
    const uint32_t nFlags = GetFlagsValueFromOpenRequestEnum(flags, m_bWinHttp);
    http::SRequestOptions options;
    options.verb = Utf8(verb);
    options.path = Utf8(object);
    options.bSecure = (nFlags & 0x800000) != 0;
    for (const CWideText& type : acceptTypes)
        options.acceptTypes.push_back(Utf8(type));
    // Only the name and date waivers can be set at open time; the unknown-authority and revocation
    // waivers go through SetOption.
    const uint32_t nWaivers = nFlags & (kSecurityIgnoreName | kSecurityIgnoreDate);
    // Without the preference, the waivers are dropped and the request keeps its full checks, with
    // a log line saying so.
    if (nWaivers != 0 && AllowsUnverifiedServers()) {
        options.nRelaxations = nWaivers;
        QRXLog(QRXLogCategoryNet, 30000, u"Certificate checks waived for this request: 0x%lx", nWaivers);
    } else if (nWaivers != 0) {
        QRXLog(QRXLogCategoryNet, 30000,
               u"Certificate checks kept: waivers 0x%lx need the preference ZOVO Allow Unverified Servers", nWaivers);
    }
    std::string userName;
    std::string password;
    // A zero request is returned without a throw, and the notice below is skipped for it.
    const NetHandle request = http::OpenRequest(connection, options);
    // The notice is logged only for a plain request that carries credentials while the preference
    // allows Basic in clear text.
    if (request != 0 && !options.bSecure && http::GetCredentials(request, userName, password) &&
        (!userName.empty() || !password.empty()) && UserBoolean(u"ZOVO Allow Basic Over HTTP")) {
        std::lock_guard hold(g_LoggedMutex);
        // Logs once per connection handle, even when several threads open many requests on it.
        if (g_LoggedClearBasic.insert(connection).second)
            QRXLog(QRXLogCategoryNet, 30000,
                   u"Basic authentication may be sent without TLS to this server: allowed by the preference ZOVO "
                   u"Allow Basic Over HTTP");
    }
    return request;
}

void CHttpCoreProvider::SetCookie(const CookieList& cookies, const CWideText& url)
{
    // In WinHTTP mode cookies are ignored without error, matching Connect turning them off.
    if (m_bWinHttp)
        return;
    for (const auto& [name, value] : cookies) {
        // The first cookie the core refuses throws, and the cookies after it are not tried.
        if (!http::SetCookie(Utf8(url), Utf8(name), Utf8(value)))
            ThrowLast(CWideText().Printf(u"Failed when setting cookie '%ls: %ls' for url '%ls'", name.c_str(), value.c_str(), url.c_str()));
    }
}

void CHttpCoreProvider::AddRequestHeaders(NetHandle request, const CWideText& headers,
                                          const std::vector<HeaderOption>& options)
{
    // The mode bits are computed only to validate the options and to appear in the error text; the
    // core call does not take them.
    const uint32_t nModes = GetFlagsValueFromOptionsEnum(options, m_bWinHttp);
    if (!http::AddRequestHeaders(request, Utf8(headers)))
        ThrowLast(CWideText().Printf(u"Failed to add request headers '%ls' flags %u", headers.c_str(), nModes));
}

// Throws on failure, so any return is true; the whole body goes in this one call, and nTotalLength
// is ignored.
bool CHttpCoreProvider::SendRequest(NetHandle request, const void* pBody, uint32_t nLength, uint32_t /*nTotalLength*/)
{
    if (!http::SendRequest(request, pBody, nLength))
        ThrowLast(CWideText(u"Failed to send request"));
    return true;
}

bool CHttpCoreProvider::WriteData(NetHandle /*handle*/, const void* /*pBuffer*/, uint32_t /*nCount*/, uint32_t& nWritten)
{
    // Bodies go whole with SendRequest; nothing is written afterwards.
    nWritten = 0;
    // Sets the core's last error first, so the thrown message carries this reason.
    http::SetLastHttpError(http::kHttpWrongHandleState, "Bodies are sent whole with the request");
    ThrowLast(CWideText(u"Failed to write data"));
}

uint32_t CHttpCoreProvider::ErrorDialog(NetHandle, uint32_t, const std::vector<ErrorDialogFlag>& flags, void**)
{
    // The WinInet flags are still converted so that an invalid flag throws; the result is
    // discarded.
    if (!m_bWinHttp)
        (void)GetFlagsValueFromErrorDialogEnum(flags);
    // No user interface: nothing is ever asked, so nothing is sent again.
    return 0;
}

bool CHttpCoreProvider::QueryOption(NetHandle handle, HandleOption eOption, void* pBuffer, uint32_t& nLength)
{
    const uint32_t nOption = GetOptionDwordFromOptionEnum(eOption, m_bWinHttp);
    // Security flags are the core's relaxation bits, copied as 4 bytes; every other option reads
    // the request's credentials.
    if (eOption == kSecurityFlags) {
        uint32_t nRelaxations = 0;
        // A buffer under 4 bytes throws without a core call.
        if (nLength < 4 || !http::GetRelaxations(handle, nRelaxations))
            ThrowLast(CWideText().Printf(u"Failed to get option %u", nOption));
        std::memcpy(pBuffer, &nRelaxations, 4);
        nLength = 4;
        return true;
    }
    std::string userName;
    std::string password;
    if (!http::GetCredentials(handle, userName, password))
        ThrowLast(CWideText().Printf(u"Failed to get option %u", nOption));
    // Any option other than kUserName returns the password.
    const CWideText text((eOption == kUserName ? userName : password).c_str());
    // Lengths of texts count UTF-16 units, the terminator included.
    if (text.Length() + 1 > nLength) {
        http::SetLastHttpError(http::kHttpInternal, "The buffer is too small");
        ThrowLast(CWideText().Printf(u"Failed to get option %u", nOption));
    }
    // For example, the user name "bob" needs nLength of at least 4 units, writes 8 bytes including
    // the terminator, and leaves nLength at 3.
    std::memcpy(pBuffer, text.c_str(), (text.Length() + 1) * sizeof(char16_t));
    nLength = static_cast<uint32_t>(text.Length());
    return true;
}

// Only kSecurityFlags can be set; any other option, or a buffer under 4 bytes, throws.
bool CHttpCoreProvider::SetOption(NetHandle handle, HandleOption eOption, const void* pBuffer, uint32_t nLength)
{
    const uint32_t nOption = GetOptionDwordFromOptionEnum(eOption, m_bWinHttp);
    if (eOption != kSecurityFlags || nLength < 4) {
        http::SetLastHttpError(http::kHttpInternal, "The option cannot be set");
        ThrowLast(CWideText().Printf(u"Failed to set option %u", nOption));
    }
    uint32_t nFlags = 0;
    std::memcpy(&nFlags, pBuffer, 4);
    // Bits outside the four waivers are dropped before anything is checked or set.
    const uint32_t nWaivers = nFlags & kSecurityWaivers;
    if (nWaivers != 0 && !AllowsUnverifiedServers()) {
        // The message names one failed check, chosen in this order; for example, name and date
        // waivers asked for without the preference name the certificate name check.
        uint32_t nFirst = nWaivers & kSecurityIgnoreUnknownAuthority ? kSecurityIgnoreUnknownAuthority
                          : nWaivers & kSecurityIgnoreName           ? kSecurityIgnoreName
                          : nWaivers & kSecurityIgnoreDate           ? kSecurityIgnoreDate
                                                                     : kSecurityIgnoreRevocation;
        throw CError(QRX_ERROR_HTTP_UNAUTHORISED, "QRX::NET::CHttpCoreProvider::SetOption",
                     CWideText().Printf(u"The server's certificate failed the %ls check; waiving it needs the "
                                        u"preference ZOVO Allow Unverified Servers",
                                        CheckName(nFirst)));
    }
    // Only the waiver bits reach the core, and only after the preference has allowed them.
    if (!http::SetRelaxations(handle, nWaivers))
        ThrowLast(CWideText().Printf(u"Failed to set option %u", nOption));
    // Each waived check gets its own log line, in the same order as the message above.
    for (const uint32_t nBit : {kSecurityIgnoreUnknownAuthority, kSecurityIgnoreName, kSecurityIgnoreDate, kSecurityIgnoreRevocation}) {
        if (nWaivers & nBit)
            QRXLog(QRXLogCategoryNet, 30000, u"The %ls check is waived for this request", CheckName(nBit));
    }
    return true;
}

// The core sets nRead; a failed read throws instead of returning false.
bool CHttpCoreProvider::ReadData(NetHandle handle, void* pBuffer, uint32_t nCount, uint32_t& nRead)
{
    if (!http::ReadData(handle, pBuffer, nCount, nRead))
        ThrowLast(CWideText(u"Failed to read data"));
    return true;
}

bool CHttpCoreProvider::QueryInfo(NetHandle request, const std::vector<QueryFlag>& flags, void* pBuffer,
                                  uint32_t& nLength, uint32_t& /*nIndex*/)
{
    const uint32_t nQuery = GetQueryOptionValueFromQueryEnum(flags, m_bWinHttp);
    // The number bit is tested on the whole query value, before the low 16 bits select the item.
    const bool bNumber = (nQuery & 0x20000000) != 0;
    std::string value;
    bool bFound = false;
    // Selects the status code, Content-Length, Content-Type, or a custom header whose name the
    // caller passes in pBuffer; any other selector fails with header-not-found.
    switch (nQuery & 0xFFFF) {
    case 19: {
        uint32_t nStatus = 0;
        bFound = http::GetStatusCode(request, nStatus);
        value = std::to_string(nStatus);
        break;
    }
    case 5:
        bFound = http::GetHeader(request, "Content-Length", value);
        break;
    case 1:
        bFound = http::GetHeader(request, "Content-Type", value);
        break;
    case 0xFFFF: {
        // pBuffer holds the UTF-16 header name on entry and receives the value on return.
        const auto* pName = static_cast<const char16_t*>(pBuffer);
        size_t nNameLength = 0;
        // The name ends at its terminator or after nLength / 2 units, whichever comes first, so an
        // unterminated name stays inside the buffer.
        while (nNameLength < nLength / 2 && pName[nNameLength] != 0)
            ++nNameLength;
        bFound = http::GetHeader(request, Utf8(CWideText(std::u16string(pName, nNameLength))), value);
        break;
    }
    default:
        http::SetLastHttpError(http::kHttpHeaderNotFound, "Unknown query");
        break;
    }
    if (!bFound)
        ThrowLast(CWideText(u"Failed to read data"));
    // Number mode parses the decimal text into 4 bytes, and strtoul gives 0 for text without
    // digits.
    if (bNumber) {
        if (nLength < 4)
            ThrowLast(CWideText(u"Failed to read data"));
        const uint32_t nValue = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        std::memcpy(pBuffer, &nValue, 4);
        nLength = 4;
        return true;
    }
    // Unlike QueryOption, lengths here count bytes.
    const CWideText text(value.c_str());
    const uint32_t nBytes = static_cast<uint32_t>((text.Length() + 1) * sizeof(char16_t));
    // For example, "1234" needs 10 bytes including its terminator, and nLength comes back as 8,
    // leaving out the terminator.
    if (nBytes > nLength) {
        http::SetLastHttpError(http::kHttpInternal, "The buffer is too small");
        ThrowLast(CWideText(u"Failed to read data"));
    }
    std::memcpy(pBuffer, text.c_str(), nBytes);
    nLength = nBytes - sizeof(char16_t);
    return true;
}

bool CHttpCoreProvider::ReceiveResponse(NetHandle /*request*/)
{
    // The core's send returns once the response head is in.
    return true;
}

bool CHttpCoreProvider::Authenticate(NetHandle /*request*/)
{
    // The core answers a server's challenge itself with the connection's credentials (Basic only over
    // TLS unless the user allowed it); a second refusal is final.
    return true;
}

}  // namespace QRX::NET
