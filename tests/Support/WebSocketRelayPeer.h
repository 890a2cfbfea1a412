#pragma once

#include "tests/Support/NodePeerProcess.h"
#include "tests/Support/Waiting.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TolvanTest {

// A WebSocket peer that is not ours: tests/peers/websocket_relay_peer.js run by Node with the npm
// "ws" package, as a server on 127.0.0.1 port 0 or as a client that goes through the proxy. It
// takes JSON commands on its standard input and reports JSON events on its standard output.
// Killed when this object goes.
class WebSocketRelayPeer {
public:
    using Event = nlohmann::json;

    // `script`: the path of websocket_relay_peer.js (see webSocketRelayPeerScript()).
    WebSocketRelayPeer(const std::string& script, const std::vector<std::string>& arguments);

    bool running() const { return process_.running(); }
    // One command, as one line.
    bool send(const nlohmann::json& command);
    // The next event; none when nothing more came within the timeout.
    std::optional<Event> nextEvent(std::chrono::milliseconds timeout = eventTimeout);
    // The next event named `name`, passing over others (kept in `skipped()`); none on timeout.
    std::optional<Event> waitFor(const std::string& name, std::chrono::milliseconds timeout = eventTimeout);
    // For a server: the port from its "listening" event, 0 when it did not come.
    std::uint16_t waitForPort();
    const std::vector<Event>& skipped() const { return skipped_; }

private:
    NodePeerProcess process_;
    std::vector<Event> skipped_;
};

#ifdef TOLVAN_SOURCE_DIR
inline std::string webSocketRelayPeerScript() {
    return TOLVAN_SOURCE_DIR "/tests/peers/websocket_relay_peer.js";
}
#endif

// The payload the peer's "sendLarge" command sends: "0123456789" repeated to `size` bytes.
std::string webSocketLargePayload(std::size_t size);
// SHA-256 of the bytes in lower-case hexadecimal, as the peer reports it.
std::string webSocketSha256(const std::string& bytes);

} // namespace TolvanTest
