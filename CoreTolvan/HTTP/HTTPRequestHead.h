#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "CoreTolvan/HTTP/HttpVersion.h"

namespace CoreTolvan {

// The head of one request; a plain value.
struct HTTPRequestHead {
    std::string method; // as the parser names it: "GET", "CONNECT"
    // The target exactly as it stood between the method and the version: an absolute URL for
    // a proxy, host:port for CONNECT, a path for a direct request.
    std::string url;
    HttpVersion httpVersion;
    HttpHeaderCollection headers;
};

// Whether the client asks for 100 Continue before it sends the body. Only the first Expect
// field counts: the proxy answers it and the origin is asked by the same look.
inline bool expectsContinue(const HTTPRequestHead& head) {
    constexpr std::string_view token = "100-continue";
    const auto expect = head.headers.firstValue(HttpHeaderCollection::HeaderField::expect);
    return expect && std::equal(expect->begin(), expect->end(), token.begin(), token.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

} // namespace CoreTolvan
