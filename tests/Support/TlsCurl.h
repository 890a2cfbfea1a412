#pragma once

#include <optional>
#include <string>

namespace TolvanTest {

struct TlsCurlResult {
    int code = 0; // CURLcode
    long status = 0;
    std::string body;
    std::string error;
};

// One HTTPS GET with libcurl that trusts only `trustedPEM` (not the system's roots), through the
// CONNECT tunnel of `proxy` ("http://127.0.0.1:port") unless it is empty.
TlsCurlResult performTlsCurl(const std::string& url, const std::string& proxy, const std::string& trustedPEM,
                             long timeoutSeconds = 20);

} // namespace TolvanTest
