/*
 * Runs the Node peer script and searches its output line by line; lines skipped while waiting are
 * consumed, so later calls no longer find them.
 */
#include "tests/CoreTolvan/Proxy/WebSocketTestPeer.h"

#include <cstdlib>

namespace TolvanTest {

WebSocketTestPeer::WebSocketTestPeer(const std::vector<std::string>& arguments)
    : process_(TOLVAN_SOURCE_DIR "/tests/peers/websocket_peer.js", arguments) {}

std::optional<std::string> WebSocketTestPeer::readLine(std::chrono::milliseconds timeout) {
    return process_.readLine(timeout);
}

std::optional<std::string> WebSocketTestPeer::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
    // One deadline spans all reads, so a peer that keeps printing other lines cannot stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A zero timeout returns here before reading anything.
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        if (line->find(text) != std::string::npos) return line;
    }
}

std::uint16_t WebSocketTestPeer::waitForPort() {
    const auto line = waitForLine("\"listening\"");
    if (!line) return 0;
    const auto key = line->find("\"port\":");
    if (key == std::string::npos) return 0;
    // The 7 skips `"port":` itself; from `"port":8080}` strtoul reads 8080 and stops at the brace.
    return static_cast<std::uint16_t>(std::strtoul(line->c_str() + key + 7, nullptr, 10));
}

} // namespace TolvanTest
