#pragma once

#include "CoreTolvan/Proxy/ProxyError.h"
#include "CoreTolvan/Proxy/WebSocketCodec.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace CoreTolvan {

// The client-facing end of a relayed WebSocket, without any I/O: made for the client's upgrade
// request (its key), it writes the 101 answer when started and then reads the client's frames
// from the raw bytes it is fed. Everything it has to send goes out through the delegate's write
// event before the event that caused it; pings are answered with a pong carrying their data.
class WebSocketServerDriver final : public std::enable_shared_from_this<WebSocketServerDriver> {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Extra fields for the 101 answer (the handshake's own fields are never replaced).
        virtual std::optional<std::map<std::string, std::string>> webSocketDriverWillOpen(WebSocketServerDriver&) = 0;
        virtual void webSocketDriverDidOpen(WebSocketServerDriver&) {}
        virtual void webSocketDriverDidReceiveText(WebSocketServerDriver&, std::string text) = 0;
        virtual void webSocketDriverDidReceiveData(WebSocketServerDriver&, std::vector<std::uint8_t> data) = 0;
        virtual void webSocketDriverDidReceivePing(WebSocketServerDriver&, std::vector<std::uint8_t>) {}
        virtual void webSocketDriverDidReceivePong(WebSocketServerDriver&) {}
        // The client broke the protocol (its close frame with the RFC's code is already written)
        // or the driver cannot go on.
        virtual void webSocketDriverDidFail(WebSocketServerDriver&, const ProxyError& error) = 0;
        // The client's close frame (code 1005 when it carried none); the answer is already written.
        virtual void webSocketDriverDidClose(WebSocketServerDriver&, std::uint16_t code,
                                             std::optional<std::string> reason) = 0;
        virtual void webSocketDriverWrite(WebSocketServerDriver&, std::span<const std::uint8_t> bytes) = 0;
    };

    // `clientKey`: the Sec-WebSocket-Key of the request being answered.
    static std::shared_ptr<WebSocketServerDriver> make(std::string clientKey,
                                                       WebSocketCodec::Options options = {WebSocketCodec::Role::server});

    void setDelegate(std::weak_ptr<Delegate> delegate) { delegate_ = std::move(delegate); }
    // Writes the handshake answer; frames are read from then on.
    void start();
    // Raw bytes from the client.
    void feed(std::span<const std::uint8_t> bytes);

    bool sendText(std::string_view text);
    bool sendData(std::span<const std::uint8_t> data);
    bool sendPong(std::span<const std::uint8_t> data);
    // Starts the close handshake; the client's answer arrives as the closed event.
    bool sendClose(std::optional<std::uint16_t> code, std::optional<std::string> reason);

    bool isStarted() const { return started_; }
    bool isDone() const { return codec_.isDone(); }

private:
    struct PrivateTag {};

public:
    WebSocketServerDriver(PrivateTag, std::string clientKey, WebSocketCodec::Options options);

private:
    void flush();
    void pumpEvents();

    std::string clientKey_;
    WebSocketCodec codec_;
    std::weak_ptr<Delegate> delegate_;
    bool started_ = false;
};

} // namespace CoreTolvan
