#pragma once

#include <cstdint>
#include <string>

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"
#include "CoreTolvan/HTTP/HttpVersion.h"

namespace CoreTolvan {

// The head of one response; a plain value.
struct HTTPResponseHead {
    std::uint32_t statusCode = 0;
    std::string reasonPhrase; // may be empty
    HttpVersion httpVersion;
    HttpHeaderCollection headers;
};

} // namespace CoreTolvan
