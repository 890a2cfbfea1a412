#pragma once

#include "CoreTolvan/Proxy/WebSocketHandshake.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CoreTolvan {

// What the upstream WebSocket client is opened from: an absolute ws, wss, http or https URL, the
// header fields to send (one value per name) and the time the opening may take.
struct WebSocketURLRequest {
    static constexpr double defaultTimeoutInterval = 60;

    // The parts of the URL, checked.
    struct Location {
        bool tls = false;             // wss or https
        std::string host;             // as written, an IPv6 literal with its brackets
        std::optional<std::uint16_t> port;
        std::string target;           // path and query in origin form, "/" when empty; no fragment

        std::uint16_t effectivePort() const { return port.value_or(tls ? 443 : 80); }
        // host, with ":port" unless the port is the scheme's default.
        std::string authority() const;
    };

    // None when the text is not an absolute URL with one of the four schemes and a host.
    static std::optional<WebSocketURLRequest> make(std::string_view url);
    static std::optional<Location> parseLocation(std::string_view url);

    // Replaces the value of a field of the same name (compared without regard to case) in its
    // place, or appends the field.
    void setValue(std::string_view name, std::string value);
    std::optional<std::string_view> value(std::string_view name) const;

    std::string url;
    Location location;
    WebSocketHandshake::Fields fields;
    double timeoutInterval = defaultTimeoutInterval;
};

} // namespace CoreTolvan
