#pragma once

#include "CoreTolvan/HTTP/HTTPRequestHead.h"
#include "CoreTolvan/HTTP/HTTPResponseHead.h"
#include "CoreTolvan/Proxy/Layer.h"
#include "CoreTolvan/Proxy/LayerContext.h"
#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "CoreTolvan/Proxy/RequestInterception.h"
#include "CoreTolvan/Proxy/ResponseInterception.h"
#include "CoreTolvan/Proxy/WebSocketClient.h"
#include "CoreTolvan/Proxy/WebSocketServerDriver.h"
#include "CoreTolvan/Proxy/WebSocketURLRequest.h"

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace CoreTolvan {

class LayerIODelegate;

// Relays one upgraded WebSocket connection: lets the flow store see (and change or answer) the
// upgrade request, opens the upstream WebSocket from the request as the rules left it, reports
// the server's answer, answers the client's handshake, and then relays every message and close
// both ways, reporting each. Failures become a 400 or 502 answer while one can still be written.
// All of it runs on the proxy queue.
class WebSocketLayer final : public Layer,
                             public WebSocketClient::Delegate,
                             public WebSocketServerDriver::Delegate,
                             public std::enable_shared_from_this<WebSocketLayer> {
public:
    // "WebSocket: Not a WebSocket request"
    static ProxyError notWebSocketRequestError();
    // "WebSocket: Unknown error"
    static ProxyError unKnownError();
    // "WebSocket: Connection aborted by client"
    static ProxyError abortedError();
    // The body of the 502 answer when the upstream cannot be opened.
    static constexpr std::string_view badGatewayText = "Unable to connect to the WebSocket server.";

    // `sideBelow`: towards the client, held weakly. Asks the flow store about the request at once.
    static std::shared_ptr<WebSocketLayer> make(std::int64_t id, LayerContext context,
                                                std::weak_ptr<LayerIODelegate> sideBelow, HTTPRequestHead requestHead);

    void didRead(std::span<const std::uint8_t> bytes) override;
    void close(std::optional<ProxyError> error) override;
    void readDidEnd() override;

    void webSocketDidOpen(WebSocketClient& client) override;
    void webSocketDidFail(WebSocketClient& client, const ProxyError& error) override;
    void webSocketDidReceiveText(WebSocketClient& client, std::string text) override;
    void webSocketDidReceiveData(WebSocketClient& client, std::vector<std::uint8_t> data) override;
    void webSocketDidClose(WebSocketClient& client, std::uint16_t code, std::optional<std::string> reason,
                           bool clean) override;
    bool webSocketAnswersTrust(WebSocketClient& client) override;
    bool webSocketShouldTrustServer(WebSocketClient& client, const AsyncSocket::Bytes& leafCertificateDER) override;

    std::optional<std::map<std::string, std::string>> webSocketDriverWillOpen(WebSocketServerDriver& driver) override;
    void webSocketDriverDidReceiveText(WebSocketServerDriver& driver, std::string text) override;
    void webSocketDriverDidReceiveData(WebSocketServerDriver& driver, std::vector<std::uint8_t> data) override;
    void webSocketDriverDidFail(WebSocketServerDriver& driver, const ProxyError& error) override;
    void webSocketDriverDidClose(WebSocketServerDriver& driver, std::uint16_t code,
                                 std::optional<std::string> reason) override;
    void webSocketDriverWrite(WebSocketServerDriver& driver, std::span<const std::uint8_t> bytes) override;

    bool isDone() const { return std::holds_alternative<Done>(state_); }

private:
    struct WaitingForDelegate {
        std::vector<std::uint8_t> clientHeadData; // client bytes while the rules hold the request
    };
    struct Connecting {
        std::vector<std::uint8_t> clientHeadData;
        std::shared_ptr<WebSocketClient> wsClient;
        WebSocketURLRequest urlRequest;
    };
    struct Connected {
        std::shared_ptr<WebSocketServerDriver> wsServerDriver;
        std::shared_ptr<WebSocketClient> wsClient;
        HTTPResponseHead responseHead; // the handshake answer as the flow store returned it
    };
    // A rule answered the upgrade itself: its answer passes the response rules like a server's
    // before it is written, and the flow ends with it.
    struct Answering {};
    struct Done {};
    using State = std::variant<WaitingForDelegate, Connecting, Connected, Answering, Done>;

    WebSocketLayer(std::int64_t id, LayerContext context, std::weak_ptr<LayerIODelegate> sideBelow,
                   HTTPRequestHead requestHead);
    void askDelegate();
    void handleRequestAnswer(RequestInterception answer);
    void answerWithoutSending(ResponseData response);
    void handleResponseAnswer(ResponseInterception answer);
    void proceed(RequestInterception::Proceed proceed);
    void rejectBadRequest();
    void writeToClient(std::span<const std::uint8_t> bytes);
    void holdBackFasterSide();
    void disconnectClient();
    void reportFailure(const ProxyError& error);
    // A message from `sender`, shown to the delegate (which may change it), then sent to the other side.
    void relayMessage(ProxyServerDelegate::WebSocketSender sender,
                      ProxyServerDelegate::WebSocketMessageContent content);
    // The client socket and driver events only count for the objects the state holds now.
    bool isCurrent(const WebSocketClient& client) const;
    bool isCurrent(const WebSocketServerDriver& driver) const;

    State state_;
    LayerContext context_;
    std::int64_t id_;
    std::weak_ptr<LayerIODelegate> delegate_;
    HTTPRequestHead requestHead_;
};

} // namespace CoreTolvan
