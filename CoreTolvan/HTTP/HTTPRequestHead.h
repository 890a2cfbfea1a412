#pragma once

#include <string>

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

} // namespace CoreTolvan
