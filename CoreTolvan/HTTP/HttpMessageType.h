#pragma once

#include <optional>

namespace CoreTolvan {

// The start line a parser expects.
enum class HttpMessageType : int {
    request = 1,  // method, target, version
    response = 2, // version, status code, reason phrase
};

constexpr int rawValue(HttpMessageType type) { return static_cast<int>(type); }

// Nothing for any number other than 1 and 2.
constexpr std::optional<HttpMessageType> httpMessageTypeWithRawValue(int raw)
{
    switch (raw) {
    case 1: return HttpMessageType::request;
    case 2: return HttpMessageType::response;
    default: return std::nullopt;
    }
}

} // namespace CoreTolvan
