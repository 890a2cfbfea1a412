#include "CoreTolvan/Proxy/WebSocketHandshake.h"

#include "CoreTolvan/Util/Base64.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace CoreTolvan {

namespace {

constexpr std::string_view acceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Field values may hold visible characters, spaces, tabs and bytes of 0x80 and above.
bool isFieldValue(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
    });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Every element of the comma-separated lists in the fields of that name.
std::vector<std::string_view> listElements(const WebSocketHandshake::Fields& fields, std::string_view name) {
    std::vector<std::string_view> elements;
    for (const auto& [fieldName, value] : fields) {
        if (!equalsIgnoringCase(fieldName, name)) continue;
        std::string_view rest = value;
        while (true) {
            const auto comma = rest.find(',');
            const auto element = trimmed(rest.substr(0, comma));
            if (!element.empty()) elements.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return elements;
}

bool listContains(const WebSocketHandshake::Fields& fields, std::string_view name, std::string_view token) {
    const auto elements = listElements(fields, name);
    return std::any_of(elements.begin(), elements.end(),
                       [&](std::string_view element) { return equalsIgnoringCase(element, token); });
}

// Fields the handshake writes itself, and those that only concern one hop.
bool isOwnedField(std::string_view name) {
    static constexpr std::array<std::string_view, 15> owned = {
        "Host", "Upgrade", "Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer",
        "Transfer-Encoding", "Content-Length", "Proxy-Authorization", "Proxy-Authenticate",
        "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions", "Sec-WebSocket-Accept",
    };
    return std::any_of(owned.begin(), owned.end(), [&](std::string_view o) { return equalsIgnoringCase(o, name); });
}

void appendFields(std::string& out, const WebSocketHandshake::Fields& fields) {
    for (const auto& [name, value] : fields) {
        if (isOwnedField(name) || !isToken(name) || !isFieldValue(value)) continue;
        out.append(name).append(": ").append(trimmed(value)).append("\r\n");
    }
}

// A key is 16 bytes in base64: 22 characters of the alphabet and the padding "==".
bool isValidKey(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    });
}

bool parseNumber(std::string_view text, int& value) {
    if (text.empty() || text.size() > 3) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// "HTTP/" (any case) and two decimal numbers.
bool parseVersion(std::string_view text, int& major, int& minor) {
    if (text.size() < 5 || !equalsIgnoringCase(text.substr(0, 5), "http/")) return false;
    text.remove_prefix(5);
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    return parseNumber(text.substr(0, dot), major) && parseNumber(text.substr(dot + 1), minor);
}

// Splits the head at the start of `bytes` into lines (without their CRLF or LF). False with the
// status set when the head is not complete or cannot be one.
template <class Head>
bool splitLines(std::string_view bytes, std::size_t maxLength, WebSocketHandshake::Parsed<Head>& result,
                std::vector<std::string_view>& lines) {
    using Status = typename WebSocketHandshake::Parsed<Head>::Status;
    std::size_t position = 0;
    while (true) {
        const auto newline = bytes.find('\n', position);
        if (newline == std::string_view::npos || newline + 1 > maxLength) {
            if (std::min(bytes.size(), newline) >= maxLength) {
                result.status = Status::failed;
                result.error = WebSocketHandshake::Error::headTooLarge;
            } else {
                result.status = Status::incomplete;
            }
            return false;
        }
        auto line = bytes.substr(position, newline - position);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        position = newline + 1;
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
            result.status = Status::failed;
            return false;
        }
        if (line.empty()) {
            if (lines.empty()) {
                result.status = Status::failed;
                return false;
            }
            result.length = position;
            return true;
        }
        lines.push_back(line);
    }
}

bool parseFields(const std::vector<std::string_view>& lines, WebSocketHandshake::Fields& fields) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        // Folded continuation lines are obsolete and a known smuggling vector.
        if (line.front() == ' ' || line.front() == '\t') return false;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const auto name = line.substr(0, colon);
        const auto value = trimmed(line.substr(colon + 1));
        if (!isToken(name) || !isFieldValue(value)) return false;
        fields.emplace_back(std::string(name), std::string(value));
    }
    return true;
}

} // namespace

std::string_view WebSocketHandshake::description(Error error) {
    switch (error) {
    case Error::malformedHead:
        return "WebSocket: Malformed handshake head";
    case Error::headTooLarge:
        return "WebSocket: Handshake head too large";
    case Error::notGetRequest:
        return "WebSocket: Upgrade request method is not GET";
    case Error::oldHttpVersion:
        return "WebSocket: Upgrade request older than HTTP/1.1";
    case Error::missingUpgrade:
        return "WebSocket: Missing \"Upgrade: websocket\"";
    case Error::missingConnectionUpgrade:
        return "WebSocket: Missing \"Connection: Upgrade\"";
    case Error::badKey:
        return "WebSocket: Missing or malformed Sec-WebSocket-Key";
    case Error::unsupportedVersion:
        return "WebSocket: Unsupported Sec-WebSocket-Version";
    case Error::notSwitchingProtocols:
        return "WebSocket: Server did not switch protocols";
    case Error::badAccept:
        return "WebSocket: Sec-WebSocket-Accept does not match the key";
    case Error::unofferedExtension:
        return "WebSocket: Server chose an extension that was not offered";
    case Error::unofferedProtocol:
        return "WebSocket: Server chose a subprotocol that was not offered";
    }
    return "WebSocket: Handshake failed";
}

WebSocketHandshake::Parsed<WebSocketHandshake::Request> WebSocketHandshake::parseRequest(std::string_view bytes,
                                                                                       std::size_t maxLength) {
    Parsed<Request> result;
    std::vector<std::string_view> lines;
    if (!splitLines(bytes, maxLength, result, lines)) return result;
    result.status = Parsed<Request>::Status::failed;
    const auto startLine = lines.front();
    const auto firstSpace = startLine.find(' ');
    const auto secondSpace = startLine.find(' ', firstSpace == std::string_view::npos ? firstSpace : firstSpace + 1);
    if (secondSpace == std::string_view::npos) return result;
    const auto method = startLine.substr(0, firstSpace);
    const auto target = startLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    if (!isToken(method) || target.empty() || !isFieldValue(target) || target.find_first_of(" \t") != std::string_view::npos ||
        !parseVersion(startLine.substr(secondSpace + 1), result.head.versionMajor, result.head.versionMinor)) {
        return result;
    }
    result.head.method = method;
    result.head.target = target;
    if (!parseFields(lines, result.head.fields)) return result;
    result.status = Parsed<Request>::Status::complete;
    return result;
}

WebSocketHandshake::Parsed<WebSocketHandshake::Response> WebSocketHandshake::parseResponse(std::string_view bytes,
                                                                                         std::size_t maxLength) {
    Parsed<Response> result;
    std::vector<std::string_view> lines;
    if (!splitLines(bytes, maxLength, result, lines)) return result;
    result.status = Parsed<Response>::Status::failed;
    auto startLine = lines.front();
    const auto firstSpace = startLine.find(' ');
    if (firstSpace == std::string_view::npos ||
        !parseVersion(startLine.substr(0, firstSpace), result.head.versionMajor, result.head.versionMinor)) {
        return result;
    }
    startLine.remove_prefix(firstSpace + 1);
    const auto status = startLine.substr(0, std::min<std::size_t>(3, startLine.size()));
    if (status.size() != 3 || !parseNumber(status, result.head.statusCode) || result.head.statusCode < 100) return result;
    startLine.remove_prefix(3);
    if (!startLine.empty()) {
        if (startLine.front() != ' ' || !isFieldValue(startLine)) return result;
        result.head.reason = startLine.substr(1);
    }
    if (!parseFields(lines, result.head.fields)) return result;
    result.status = Parsed<Response>::Status::complete;
    return result;
}

std::optional<std::string_view> WebSocketHandshake::field(const Fields& fields, std::string_view name) {
    for (const auto& [fieldName, value] : fields) {
        if (equalsIgnoringCase(fieldName, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<std::string> WebSocketHandshake::generateKey() {
    std::array<unsigned char, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return std::nullopt;
    return base64Encode(std::span<const std::uint8_t>(nonce.data(), nonce.size()));
}

std::string WebSocketHandshake::acceptKey(std::string_view key) {
    std::string input(trimmed(key));
    input.append(acceptGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestSize, EVP_sha1(), nullptr) != 1) return {};
    return base64Encode(std::span<const std::uint8_t>(digest, digestSize));
}

std::optional<std::string> WebSocketHandshake::clientRequest(std::string_view target, std::string_view host,
                                                             const Fields& fields, std::string_view key) {
    const auto fitsStartLine = [](std::string_view text) {
        return !text.empty() && isFieldValue(text) && text.find_first_of(" \t") == std::string_view::npos;
    };
    if (!fitsStartLine(target) || !fitsStartLine(host) || !isValidKey(key)) return std::nullopt;
    std::string out;
    out.append("GET ").append(target).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(host).append("\r\n");
    out.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    out.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    out.append("Sec-WebSocket-Version: 13\r\n");
    appendFields(out, fields);
    out.append("\r\n");
    return out;
}

std::optional<WebSocketHandshake::Error> WebSocketHandshake::validateResponse(const Response& response,
                                                                              std::string_view key,
                                                                              const Fields& requestFields) {
    if (response.statusCode != 101) return Error::notSwitchingProtocols;
    if (!listContains(response.fields, "Upgrade", "websocket")) return Error::missingUpgrade;
    if (!listContains(response.fields, "Connection", "upgrade")) return Error::missingConnectionUpgrade;
    const auto accept = field(response.fields, "Sec-WebSocket-Accept");
    if (!accept || *accept != acceptKey(key)) return Error::badAccept;
    if (!listElements(response.fields, "Sec-WebSocket-Extensions").empty()) return Error::unofferedExtension;

    const auto chosen = listElements(response.fields, "Sec-WebSocket-Protocol");
    if (!chosen.empty()) {
        const auto offered = listElements(requestFields, "Sec-WebSocket-Protocol");
        // Subprotocol names are compared exactly (RFC 6455 section 4.1).
        if (chosen.size() != 1 || std::find(offered.begin(), offered.end(), chosen.front()) == offered.end()) {
            return Error::unofferedProtocol;
        }
    }
    return std::nullopt;
}

bool WebSocketHandshake::offersWebSocket(const Fields& fields) {
    return listContains(fields, "Upgrade", "websocket");
}

std::optional<WebSocketHandshake::Error> WebSocketHandshake::validateRequest(const Request& request) {
    if (request.method != "GET") return Error::notGetRequest;
    if (request.versionMajor < 1 || (request.versionMajor == 1 && request.versionMinor < 1)) {
        return Error::oldHttpVersion;
    }
    if (!offersWebSocket(request.fields)) return Error::missingUpgrade;
    if (!listContains(request.fields, "Connection", "upgrade")) return Error::missingConnectionUpgrade;
    const auto keys = std::count_if(request.fields.begin(), request.fields.end(),
                                    [](const auto& item) { return equalsIgnoringCase(item.first, "Sec-WebSocket-Key"); });
    const auto key = field(request.fields, "Sec-WebSocket-Key");
    if (keys != 1 || !isValidKey(*key)) return Error::badKey;
    const auto version = field(request.fields, "Sec-WebSocket-Version");
    if (!version || trimmed(*version) != "13") return Error::unsupportedVersion;
    return std::nullopt;
}

std::string WebSocketHandshake::serverResponse(std::string_view clientKey, const Fields& extraFields) {
    std::string out("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n");
    out.append("Sec-WebSocket-Accept: ").append(acceptKey(clientKey)).append("\r\n");
    appendFields(out, extraFields);
    out.append("\r\n");
    return out;
}

} // namespace CoreTolvan
