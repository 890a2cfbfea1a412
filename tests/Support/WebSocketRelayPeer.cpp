#include "tests/Support/WebSocketRelayPeer.h"

#include <openssl/evp.h>

#include <cstdio>

namespace TolvanTest {

WebSocketRelayPeer::WebSocketRelayPeer(const std::string& script, const std::vector<std::string>& arguments)
    : process_(script, arguments) {}

bool WebSocketRelayPeer::send(const nlohmann::json& command) {
    return process_.writeLine(command.dump());
}

std::optional<WebSocketRelayPeer::Event> WebSocketRelayPeer::nextEvent(std::chrono::milliseconds timeout) {
    auto line = process_.readLine(timeout);
    if (!line) return std::nullopt;
    auto event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_discarded()) return nlohmann::json{{"event", "unparsed"}, {"line", *line}};
    return event;
}

std::optional<WebSocketRelayPeer::Event> WebSocketRelayPeer::waitFor(const std::string& name,
                                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = nextEvent(left);
        if (!event) return std::nullopt;
        if (event->value("event", "") == name) return event;
        skipped_.push_back(std::move(*event));
    }
}

std::uint16_t WebSocketRelayPeer::waitForPort() {
    auto event = waitFor("listening");
    return event ? event->value("port", std::uint16_t{0}) : 0;
}

std::string webSocketLargePayload(std::size_t size) {
    std::string out(size, '0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('0' + i % 10);
    return out;
}

std::string webSocketSha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

} // namespace TolvanTest
