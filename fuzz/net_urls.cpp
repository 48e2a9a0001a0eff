// Addresses and cookie texts come from users and servers: the networking utility and the version 3
// address rule must take any text apart without harm, and what they take apart must lie inside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/net/networking_utility.h"
#include "streaming/zovo/zovo3_client.h"

using QRX::CWideText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    const CWideText text(std::string(reinterpret_cast<const char*>(data), size).c_str());
    QRX::NET::CHttpNetworkingUtility utility;
    CWideText protocol, userInfo, host, path, userName, password;
    int32_t nPort = 0;
    try {
        utility.BreakDownUrl(text, protocol, userInfo, host, nPort, path);
        if (host.Length() == 0 || host.Length() + path.Length() + protocol.Length() > text.Length())
            std::abort();
        utility.SplitUserInfo(userInfo, userName, password);
    } catch (const QRX::CError& error) {
        if (error.GetCode() != QRX_ERROR_INVALID_ARGUMENTS)
            std::abort();
    }
    try {
        (void)utility.IsSecureUrl(text);
    } catch (const QRX::CError&) {
    }
    QRX::SDK::CZOVO3Client::SAddress address;
    if (QRX::SDK::CZOVO3Client::ParseUrl(text, address) &&
        address.host.Length() + address.layer.Length() + address.layerSuffix.Length() > text.Length())
        std::abort();
    QRX::NET::CookieList cookies;
    utility.ParseCookies(text, cookies);
    for (const auto& [name, value] : cookies) {
        if (name.Length() == 0 || name.Length() + value.Length() > text.Length())
            std::abort();
    }
    return 0;
}
