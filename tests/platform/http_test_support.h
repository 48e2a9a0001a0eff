/*
 * Builds options for a direct connection to a loopback server and runs one exchange on fresh
 * handles. The exchange records whether the request was sent and read, the status, the whole body,
 * and the error code and message of the first step that failed.
 */
#pragma once

// Small helpers of the HTTP core's tests: one exchange from open to close, with the body read whole.

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http_core.h"
#include "platform/http/client_certificates.h"
#include "platform/http/http_errors.h"
#include "tests/streaming/support/loopback_server.h"

namespace QRX::test {

struct SExchange {
    bool bSent = false;
    bool bRead = false;
    uint32_t nStatus = 0;
    std::string body;
    uint32_t nError = 0;  // the last error of the step that failed
    std::string message;
};

struct SExchangeOptions {
    platform::http::SSessionOptions session;
    platform::http::SConnectionOptions connection;
    platform::http::SRequestOptions request;
    std::string headers;
    std::string postBody;
};

// Direct access keeps proxies out. Secure mode connects by the name localhost, which the good test
// server certificate carries; plain mode uses the numeric address.
inline SExchangeOptions LoopbackOptions(const CLoopbackServer& server, const std::string& path, bool bSecure = false)
{
    SExchangeOptions options;
    options.session.eProxy = platform::http::EProxyAccess::Direct;
    options.connection.host = bSecure ? "localhost" : "127.0.0.1";
    options.connection.nPort = server.Port();
    options.request.path = path;
    options.request.bSecure = bSecure;
    return options;
}

// One request on a fresh session and connection.
inline SExchange RunExchange(const SExchangeOptions& options)
{
    namespace http = platform::http;
    SExchange result;
    const http::HttpHandle session = http::OpenSession(options.session);
    const http::HttpHandle connection = http::Connect(session, options.connection);
    const http::HttpHandle request = http::OpenRequest(connection, options.request);
    // The session and connection are not checked themselves; a failure there shows up as a zero
    // request handle.
    EXPECT_NE(request, 0u);
    if (!options.headers.empty()) {
        EXPECT_TRUE(http::AddRequestHeaders(request, options.headers));
    }
    // An empty postBody sends zero bytes.
    result.bSent = http::SendRequest(request, options.postBody.data(), static_cast<uint32_t>(options.postBody.size()));
    if (!result.bSent) {
        result.nError = http::LastHttpError().nCode;
        result.message = http::LastHttpError().message;
    } else {
        EXPECT_TRUE(http::GetStatusCode(request, result.nStatus));
        char buffer[7000];
        uint32_t nRead = 0;
        // Reads until a failure or zero bytes. bRead keeps the last result, so it stays true on a
        // clean end.
        while ((result.bRead = http::ReadData(request, buffer, sizeof(buffer), nRead)) && nRead > 0)
            result.body.append(buffer, nRead);
        if (!result.bRead) {
            result.nError = http::LastHttpError().nCode;
            result.message = http::LastHttpError().message;
        }
    }
    // The handles are closed in reverse order even after a failure, and each close is expected to
    // succeed.
    EXPECT_TRUE(http::CloseHandle(request));
    EXPECT_TRUE(http::CloseHandle(connection));
    EXPECT_TRUE(http::CloseHandle(session));
    return result;
}

}  // namespace QRX::test
