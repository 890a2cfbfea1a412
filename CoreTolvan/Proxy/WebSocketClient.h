#pragma once

#include "CoreTolvan/Proxy/AsyncSocket.h"
#include "CoreTolvan/Proxy/ProxyError.h"
#include "CoreTolvan/Proxy/WebSocketCodec.h"
#include "CoreTolvan/Proxy/WebSocketURLRequest.h"

#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace CoreTolvan {

class SerialQueue;

// The upstream end of a relayed WebSocket: opens a connection (over TLS for wss) to the URL's
// host or to an overriding address, sends the upgrade request with its own key, checks the
// server's answer and then exchanges messages. Every call and every event happens on the queue
// it was made with. Pings from the server are answered.
//
// Dropping the client closes its connection at once. After close() it stays alive for the close
// handshake (at most closeTimeoutSeconds) even when its owner lets go, so the close is not lost.
class WebSocketClient final : public AsyncSocket::Delegate, public std::enable_shared_from_this<WebSocketClient> {
public:
    // How long the server has to answer a close frame before the connection is dropped.
    static constexpr double closeTimeoutSeconds = 10;

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void webSocketDidOpen(WebSocketClient& client) = 0;
        // The opening failed, or the connection broke without a close handshake.
        virtual void webSocketDidFail(WebSocketClient& client, const ProxyError& error) = 0;
        virtual void webSocketDidReceiveText(WebSocketClient& client, std::string text) = 0;
        virtual void webSocketDidReceiveData(WebSocketClient& client, std::vector<std::uint8_t> data) = 0;
        // The server's close frame (code 1005 when it carried none), or the end of our own close.
        virtual void webSocketDidClose(WebSocketClient& client, std::uint16_t code, std::optional<std::string> reason,
                                       bool clean) = 0;
        // Asked once, before a TLS handshake: true makes the engine put the server's certificate
        // to shouldTrustServer instead of checking it against the CA list and the host name.
        virtual bool webSocketAnswersTrust(WebSocketClient& client) = 0;
        virtual bool webSocketShouldTrustServer(WebSocketClient& client, const AsyncSocket::Bytes& leafCertificateDER) = 0;
    };

    // connecting: to the server's addresses; opening: connected, the handshake under way.
    enum class State { idle, connecting, opening, open, closing, closed };

    // None when the request cannot be sent (a URL or Host value that cannot stand in a request
    // head). `host` and `port` replace the URL's own address for the connection only: the Host
    // field, the TLS server name and the certificate check keep the URL's host.
    static std::shared_ptr<WebSocketClient> make(WebSocketURLRequest request, std::optional<std::string> host,
                                                 std::optional<std::uint16_t> port, SerialQueue& queue);
    ~WebSocketClient() override;

    void setDelegate(std::weak_ptr<Delegate> delegate) { delegate_ = std::move(delegate); }
    // Starts connecting; every outcome arrives later as an event.
    void open();
    State state() const { return state_; }
    const WebSocketURLRequest& request() const { return request_; }
    // The fields of the server's handshake answer, once open; repeated names joined with ", ".
    std::map<std::string, std::string> responseHeaderFields() const;

    // False (nothing sent) unless open.
    bool sendText(std::string_view text);
    bool sendData(std::span<const std::uint8_t> data);
    // Open: sends a close frame (without a code when none is given or the code may not be sent)
    // and waits for the server's. Opening: gives up at once. No event follows for the caller.
    void close(std::optional<std::uint16_t> code = std::nullopt, std::optional<std::string> reason = std::nullopt);

    // For a relay whose other side is slower: bytes for the server not yet sent, a call once
    // they are down to `threshold`, and a pause in reading what the server sends.
    std::size_t unsentBytes() const;
    void whenUnsentAtMost(std::size_t threshold, std::function<void()> callback);
    void setReadingPaused(bool paused);

    void socketDidConnect(AsyncSocket& socket, const std::string& host, std::uint16_t port) override;
    void socketDidRead(AsyncSocket& socket, AsyncSocket::Bytes data, long tag) override;
    bool socketShouldTrustPeer(AsyncSocket& socket, const AsyncSocket::Bytes& leafCertificateDER) override;
    void socketDidDisconnect(AsyncSocket& socket, std::optional<std::error_code> error) override;

private:
    struct PrivateTag {};

public:
    WebSocketClient(PrivateTag, WebSocketURLRequest request, std::string connectHost, std::uint16_t connectPort,
                    std::string handshake, std::string key, SerialQueue& queue);

private:
    void fail(ProxyError error);
    void readHandshakeAnswer();
    void pumpEvents();
    void flushOutput();
    void finishClosing();
    // One read at a time, none while paused.
    void readNext();

    WebSocketURLRequest request_;
    std::string connectHost_;
    std::uint16_t connectPort_;
    std::string handshake_; // the upgrade request, sent once connected
    std::string key_;
    SerialQueue& queue_; // not owned; outlives the client (the proxy queue)
    std::weak_ptr<Delegate> delegate_;
    State state_ = State::idle;
    std::shared_ptr<AsyncSocket> socket_;
    std::string answer_; // the server's answer as it arrives, until its head is complete
    std::optional<WebSocketCodec> codec_;
    bool readPending_ = false;
    bool readingPaused_ = false;
    WebSocketHandshake::Fields responseFields_;
};

} // namespace CoreTolvan
