#include "CoreTolvan/Proxy/WebSocketURLRequest.h"

#include "CoreTolvan/HTTP/HttpHeaderCollection.h"

#include <algorithm>
#include <charconv>

namespace CoreTolvan {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool isHostChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos ||
           static_cast<unsigned char>(c) >= 0x80;
}

} // namespace

std::string WebSocketURLRequest::Location::authority() const {
    if (!port || *port == (tls ? 443 : 80)) return host;
    return host + ":" + std::to_string(*port);
}

std::optional<WebSocketURLRequest::Location> WebSocketURLRequest::parseLocation(std::string_view url) {
    // Nothing that could split a request line or a header.
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7F;
        })) {
        return std::nullopt;
    }
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto scheme = lowercased(url.substr(0, separator));
    Location location;
    if (scheme == "wss" || scheme == "https") {
        location.tls = true;
    } else if (scheme != "ws" && scheme != "http") {
        return std::nullopt;
    }
    auto rest = url.substr(separator + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Credentials in the URL have no place in an upgrade request.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        const auto inside = authority.substr(1, close - 1);
        if (!std::all_of(inside.begin(), inside.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
            })) {
            return std::nullopt;
        }
        location.host = std::string(authority.substr(0, close + 1));
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        location.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return std::nullopt;
        }
        if (!std::all_of(location.host.begin(), location.host.end(), isHostChar)) return std::nullopt;
    }
    if (location.host.empty()) return std::nullopt;
    if (!portText.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (ec != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        location.port = static_cast<std::uint16_t>(value);
    }
    const auto fragment = rest.find('#');
    rest = rest.substr(0, fragment);
    if (rest.empty()) {
        location.target = "/";
    } else if (rest.front() == '?') {
        location.target = "/" + std::string(rest);
    } else {
        location.target = std::string(rest);
    }
    return location;
}

std::optional<WebSocketURLRequest> WebSocketURLRequest::make(std::string_view url) {
    auto location = parseLocation(url);
    if (!location) return std::nullopt;
    WebSocketURLRequest request;
    request.url = std::string(url);
    request.location = std::move(*location);
    return request;
}

void WebSocketURLRequest::setValue(std::string_view name, std::string value) {
    for (auto& [fieldName, fieldValue] : fields) {
        if (HttpHeaderCollection::fieldNamesMatch(fieldName, name)) {
            fieldValue = std::move(value);
            return;
        }
    }
    fields.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> WebSocketURLRequest::value(std::string_view name) const {
    return WebSocketHandshake::field(fields, name);
}

} // namespace CoreTolvan
