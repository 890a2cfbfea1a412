#pragma once

#include "tests/Support/NodePeerProcess.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TolvanTest {

// A WebSocket implementation that is not ours: tests/peers/websocket_peer.js run by Node with the
// npm "ws" package, as a server on 127.0.0.1 port 0 or as a client of a given port. It reports
// what it sees as JSON lines on its standard output. Killed when this object goes.
class WebSocketTestPeer {
public:
    explicit WebSocketTestPeer(const std::vector<std::string>& arguments);

    bool running() const { return process_.running(); }
    // The next line the peer printed; none when it printed nothing more within `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next line that contains `text`, skipping others; none on timeout.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // For a server peer: the port from its "listening" line, 0 when it did not come.
    std::uint16_t waitForPort();

private:
    NodePeerProcess process_;
};

} // namespace TolvanTest
