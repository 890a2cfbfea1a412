#include "CoreTolvan/Proxy/WebSocketLayer.h"

#include "CoreTolvan/HTTP/HTTPWriter.h"
#include "CoreTolvan/Proxy/LayerIODelegate.h"
#include "CoreTolvan/Proxy/ProxyServerCallbacks.h"
#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "CoreTolvan/Proxy/WebSocketHandshake.h"
#include "CoreTolvan/Util/DispatchQueue.h"

namespace CoreTolvan {

namespace {

using Sender = ProxyServerDelegate::WebSocketSender;
using MessageContent = ProxyServerDelegate::WebSocketMessageContent;
using CloseContent = ProxyServerDelegate::WebSocketCloseContent;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

WebSocketHandshake::Request handshakeRequest(const HTTPRequestHead& head) {
    WebSocketHandshake::Request request;
    request.method = head.method;
    request.target = head.url;
    request.versionMajor = head.httpVersion.major;
    request.versionMinor = head.httpVersion.minor;
    for (const auto& item : head.headers.items) request.fields.emplace_back(item.field, item.value);
    return request;
}

// `receiver` is held for the call: sending may end the relay, and the state with it.
template <typename Receiver>
void sendMessage(std::shared_ptr<Receiver> receiver, const MessageContent& content) {
    if (auto* asText = std::get_if<std::string>(&content.value)) {
        receiver->sendText(*asText);
    } else {
        receiver->sendData(std::get<std::vector<std::uint8_t>>(content.value));
    }
}

} // namespace

ProxyError WebSocketLayer::notWebSocketRequestError() {
    return {"WebSocketLayer.NotWebSocketRequest", 0, "WebSocket: Not a WebSocket request"};
}

ProxyError WebSocketLayer::unKnownError() {
    return {"WebSocketLayer.UnKnownError", 0, "WebSocket: Unknown error"};
}

ProxyError WebSocketLayer::abortedError() {
    return {"WebSocketLayer.AbortedError", 0, "WebSocket: Connection aborted by client"};
}

WebSocketLayer::WebSocketLayer(std::int64_t id, LayerContext context, std::weak_ptr<LayerIODelegate> sideBelow,
                               HTTPRequestHead requestHead)
    : state_(WaitingForDelegate{}), context_(std::move(context)), id_(id), delegate_(std::move(sideBelow)),
      requestHead_(std::move(requestHead)) {}

std::shared_ptr<WebSocketLayer> WebSocketLayer::make(std::int64_t id, LayerContext context,
                                                     std::weak_ptr<LayerIODelegate> sideBelow,
                                                     HTTPRequestHead requestHead) {
    auto layer = std::shared_ptr<WebSocketLayer>(
        new WebSocketLayer(id, std::move(context), std::move(sideBelow), std::move(requestHead)));
    layer->askDelegate();
    return layer;
}

// MARK: - The upgrade request

void WebSocketLayer::askDelegate() {
    auto delegate = context_.delegate.lock();
    if (!delegate) return;
    // The answer may come from any thread, once or (wrongly) again, and long after the client
    // left: it touches the layer only on the proxy queue, and only while the layer waits for it.
    // The layer is looked up there too, so that it is never released on another thread.
    std::weak_ptr<WebSocketLayer> weak = weak_from_this();
    SerialQueue* queue = context_.queue;
    delegate->didReceiveRequest(RequestData{requestHead_, {}}, id_, [weak, queue](RequestInterception answer) {
        auto run = [weak, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock()) self->handleRequestAnswer(std::move(answer));
        };
        if (!queue || queue->isCurrent()) {
            run();
        } else {
            queue->async(std::move(run));
        }
    });
}

void WebSocketLayer::handleRequestAnswer(RequestInterception answer) {
    if (!std::holds_alternative<WaitingForDelegate>(state_)) return;
    auto keep = shared_from_this();
    if (auto* proceedAnswer = std::get_if<RequestInterception::Proceed>(&answer.value)) {
        proceed(std::move(*proceedAnswer));
    } else if (auto* respond = std::get_if<RequestInterception::RespondWithoutSending>(&answer.value)) {
        answerWithoutSending(std::move(respond->responseData));
    } else {
        state_ = Done{};
        disconnectClient();
    }
}

void WebSocketLayer::answerWithoutSending(ResponseData response) {
    state_ = Answering{};
    auto delegate = context_.delegate.lock();
    if (!delegate) {
        state_ = Done{};
        disconnectClient();
        return;
    }
    // Reported as the plain exchange reports a rule's answer, so that the flow ends with it.
    auto headAnswer = delegate->didReceiveResponseHead(response.head, false, id_);
    auto* proceedHead = std::get_if<ResponseHeadInterception::Proceed>(&headAnswer.value);
    if (!proceedHead || !std::holds_alternative<Answering>(state_)) {
        if (std::holds_alternative<Answering>(state_)) state_ = Done{};
        disconnectClient();
        return;
    }
    response.head = std::move(proceedHead->responseHead);
    std::weak_ptr<WebSocketLayer> weak = weak_from_this();
    delegate->didReceiveResponse(std::move(response), id_, [weak, context = context_](ResponseInterception answer) {
        context.continueOnQueue([weak, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock()) self->handleResponseAnswer(std::move(answer));
        });
    });
}

void WebSocketLayer::handleResponseAnswer(ResponseInterception answer) {
    if (!std::holds_alternative<Answering>(state_)) return;
    auto keep = shared_from_this();
    state_ = Done{};
    auto* proceedAnswer = std::get_if<ResponseInterception::Proceed>(&answer.value);
    if (!proceedAnswer) {
        disconnectClient();
        return;
    }
    const auto& response = proceedAnswer->responseData;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = HTTPWriter::serializeResponse(response.head.statusCode, response.head.reasonPhrase,
                                              response.head.headers, response.body);
    } catch (const HTTPWriter::InvalidHeadError& e) {
        // An answer whose head cannot be written as it is fails like any other exchange.
        const ProxyError error{"HTTPWriter.InvalidHeadError", 0, e.what()};
        writeToClient(HTTPWriter::serializeResponse(
            502, "Bad gateway", HttpHeaderCollection{{"Content-Type", "text/plain; charset=utf-8"}},
            bytesOf(error.description)));
        disconnectClient();
        reportFailure(error);
        return;
    }
    writeToClient(bytes);
    disconnectClient();
}

void WebSocketLayer::proceed(RequestInterception::Proceed answer) {
    auto urlRequest = WebSocketURLRequest::make(answer.requestData.head.url);
    if (!urlRequest) {
        rejectBadRequest();
        return;
    }
    for (const auto& item : answer.requestData.head.headers.items) urlRequest->setValue(item.field, item.value);

    // The client's own upgrade must be one this side can answer, or opening the server is pointless.
    if (WebSocketHandshake::validateRequest(handshakeRequest(requestHead_)) || !context_.queue) {
        rejectBadRequest();
        return;
    }
    auto client = WebSocketClient::make(*urlRequest, answer.overridedTarget.host, answer.overridedTarget.port,
                                        *context_.queue);
    if (!client) {
        rejectBadRequest();
        return;
    }
    client->setDelegate(weak_from_this());
    auto& waiting = std::get<WaitingForDelegate>(state_);
    state_ = Connecting{std::move(waiting.clientHeadData), client, std::move(*urlRequest)};
    client->open();
}

void WebSocketLayer::rejectBadRequest() {
    state_ = Done{};
    writeToClient(HTTPWriter::serializeResponse(400, "Bad request", std::nullopt, {}));
    disconnectClient();
    reportFailure(notWebSocketRequestError());
}

// MARK: - Input from the client

void WebSocketLayer::didRead(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t>* held = nullptr;
    if (auto* waiting = std::get_if<WaitingForDelegate>(&state_)) held = &waiting->clientHeadData;
    if (auto* connecting = std::get_if<Connecting>(&state_)) held = &connecting->clientHeadData;
    if (held) {
        held->insert(held->end(), bytes.begin(), bytes.end());
        // Nothing more is taken from the client until the server side can have it.
        if (held->size() > LayerIODelegate::unsentHighWater) {
            if (auto below = delegate_.lock()) below->setReadingPaused(true);
        }
    } else if (auto* connected = std::get_if<Connected>(&state_)) {
        auto keep = shared_from_this();
        auto driver = connected->wsServerDriver;
        driver->feed(bytes);
    }
}

void WebSocketLayer::readDidEnd() {
    // A WebSocket client has nothing to wait for with its sending side shut: it has left (its
    // close frame, when it sent one, has already ended the relay).
    auto keep = shared_from_this();
    if (std::holds_alternative<Done>(state_)) return;
    close(std::nullopt);
    disconnectClient();
}

void WebSocketLayer::close(std::optional<ProxyError>) {
    auto keep = shared_from_this();
    auto state = std::exchange(state_, Done{});
    if (std::holds_alternative<Done>(state)) return;
    std::shared_ptr<WebSocketClient> client;
    if (auto* connecting = std::get_if<Connecting>(&state)) client = connecting->wsClient;
    if (auto* connected = std::get_if<Connected>(&state)) client = connected->wsClient;
    if (client) client->close();
    // Also while the rules still hold the upgrade or its answer: the flow ends with the client.
    reportFailure(abortedError());
}

// MARK: - The upstream WebSocket

bool WebSocketLayer::isCurrent(const WebSocketClient& client) const {
    if (auto* connecting = std::get_if<Connecting>(&state_)) return connecting->wsClient.get() == &client;
    if (auto* connected = std::get_if<Connected>(&state_)) return connected->wsClient.get() == &client;
    return false;
}

bool WebSocketLayer::isCurrent(const WebSocketServerDriver& driver) const {
    auto* connected = std::get_if<Connected>(&state_);
    return connected && connected->wsServerDriver.get() == &driver;
}

bool WebSocketLayer::webSocketAnswersTrust(WebSocketClient&) {
    return context_.callbacks && !context_.callbacks->verifyUpstreamTLS();
}

bool WebSocketLayer::webSocketShouldTrustServer(WebSocketClient&, const AsyncSocket::Bytes&) {
    return context_.callbacks && !context_.callbacks->verifyUpstreamTLS();
}

void WebSocketLayer::webSocketDidOpen(WebSocketClient& client) {
    auto* connecting = std::get_if<Connecting>(&state_);
    if (!connecting || connecting->wsClient.get() != &client) return;
    auto keep = shared_from_this();
    HTTPResponseHead head{101, "Switching protocols", HttpVersion{1, 1},
                          HttpHeaderCollection::initWithDictionary(client.responseHeaderFields())};
    std::optional<ResponseHeadInterception> answer;
    if (auto delegate = context_.delegate.lock()) answer = delegate->didReceiveResponseHead(std::move(head), true, id_);
    connecting = std::get_if<Connecting>(&state_);
    if (!connecting || connecting->wsClient.get() != &client) return;
    auto* proceedAnswer = answer ? std::get_if<ResponseHeadInterception::Proceed>(&answer->value) : nullptr;
    if (!proceedAnswer) {
        // The upstream socket goes with the state, without a close.
        state_ = Done{};
        disconnectClient();
        return;
    }
    const auto clientRequest = handshakeRequest(requestHead_);
    const auto key = WebSocketHandshake::field(clientRequest.fields, "Sec-WebSocket-Key");
    auto driver = WebSocketServerDriver::make(key ? std::string(*key) : std::string());
    driver->setDelegate(weak_from_this());
    auto buffered = std::move(connecting->clientHeadData);
    state_ = Connected{driver, connecting->wsClient, std::move(proceedAnswer->responseHead)};
    driver->start();
    if (isCurrent(*driver) && !buffered.empty()) driver->feed(buffered);
    if (isCurrent(*driver)) holdBackFasterSide();
}

void WebSocketLayer::webSocketDidFail(WebSocketClient& client, const ProxyError& error) {
    if (!isCurrent(client)) return;
    auto keep = shared_from_this();
    auto state = std::exchange(state_, Done{});
    if (std::holds_alternative<Connecting>(state)) {
        writeToClient(HTTPWriter::serializeResponse(502, "Bad gateway", std::nullopt, bytesOf(badGatewayText)));
    } else {
        std::get<Connected>(state).wsClient->close();
    }
    disconnectClient();
    reportFailure(error.description.empty() ? unKnownError() : error);
}

void WebSocketLayer::webSocketDidReceiveText(WebSocketClient& client, std::string text) {
    if (!isCurrent(client) || !std::holds_alternative<Connected>(state_)) return;
    relayMessage(Sender::server, MessageContent::text(std::move(text)));
}

void WebSocketLayer::webSocketDidReceiveData(WebSocketClient& client, std::vector<std::uint8_t> data) {
    if (!isCurrent(client) || !std::holds_alternative<Connected>(state_)) return;
    relayMessage(Sender::server, MessageContent::binary(std::move(data)));
}

void WebSocketLayer::webSocketDidClose(WebSocketClient& client, std::uint16_t code, std::optional<std::string> reason,
                                       bool) {
    if (!isCurrent(client) || !std::holds_alternative<Connected>(state_)) return;
    auto keep = shared_from_this();
    CloseContent content{code, std::move(reason)};
    if (auto delegate = context_.delegate.lock()) delegate->didReceiveWebSocketClose(Sender::server, content, id_);
    // The relay ends when the client answers this close.
    auto* connected = std::get_if<Connected>(&state_);
    if (!connected) return;
    auto driver = connected->wsServerDriver;
    driver->sendClose(content.code, content.reason);
}

// MARK: - The client's side

std::optional<std::map<std::string, std::string>> WebSocketLayer::webSocketDriverWillOpen(WebSocketServerDriver& driver) {
    if (!isCurrent(driver)) return std::nullopt;
    return std::get<Connected>(state_).responseHead.headers.dictionaryValue();
}

void WebSocketLayer::webSocketDriverWrite(WebSocketServerDriver&, std::span<const std::uint8_t> bytes) {
    writeToClient(bytes);
}

void WebSocketLayer::webSocketDriverDidReceiveText(WebSocketServerDriver& driver, std::string text) {
    if (!isCurrent(driver)) return;
    relayMessage(Sender::client, MessageContent::text(std::move(text)));
}

void WebSocketLayer::webSocketDriverDidReceiveData(WebSocketServerDriver& driver, std::vector<std::uint8_t> data) {
    if (!isCurrent(driver)) return;
    relayMessage(Sender::client, MessageContent::binary(std::move(data)));
}

void WebSocketLayer::relayMessage(Sender sender, MessageContent content) {
    auto keep = shared_from_this();
    if (auto delegate = context_.delegate.lock()) delegate->didReceiveWebSocketMessage(sender, content, id_);
    auto* connected = std::get_if<Connected>(&state_);
    if (!connected) return;
    if (sender == Sender::server) {
        sendMessage(connected->wsServerDriver, content);
    } else {
        sendMessage(connected->wsClient, content);
    }
    holdBackFasterSide();
}

// Each side is read only as fast as the other takes what it sent, so the relay holds at most
// about the high-water mark each way.
void WebSocketLayer::holdBackFasterSide() {
    auto* connected = std::get_if<Connected>(&state_);
    auto below = delegate_.lock();
    if (!connected || !below) return;
    auto client = connected->wsClient;
    std::weak_ptr<WebSocketLayer> weak = weak_from_this();
    const bool clientBehind = below->unsentBytes() > LayerIODelegate::unsentHighWater;
    client->setReadingPaused(clientBehind);
    if (clientBehind) {
        below->whenUnsentLow([weak] {
            auto self = weak.lock();
            auto* connected = self ? std::get_if<Connected>(&self->state_) : nullptr;
            if (connected) connected->wsClient->setReadingPaused(false);
        });
    }
    const bool serverBehind = client->unsentBytes() > LayerIODelegate::unsentHighWater;
    below->setReadingPaused(serverBehind);
    if (serverBehind) {
        client->whenUnsentAtMost(LayerIODelegate::unsentLowWater, [weak] {
            auto self = weak.lock();
            if (!self || !std::holds_alternative<Connected>(self->state_)) return;
            if (auto below = self->delegate_.lock()) below->setReadingPaused(false);
        });
    }
}

void WebSocketLayer::webSocketDriverDidClose(WebSocketServerDriver& driver, std::uint16_t code,
                                             std::optional<std::string> reason) {
    if (!isCurrent(driver)) return;
    auto keep = shared_from_this();
    auto client = std::get<Connected>(state_).wsClient;
    state_ = Done{};
    disconnectClient();
    CloseContent content{code, std::move(reason)};
    if (auto delegate = context_.delegate.lock()) delegate->didReceiveWebSocketClose(Sender::client, content, id_);
    client->close(content.code, content.reason);
}

void WebSocketLayer::webSocketDriverDidFail(WebSocketServerDriver& driver, const ProxyError& error) {
    if (!isCurrent(driver)) return;
    auto keep = shared_from_this();
    auto client = std::get<Connected>(state_).wsClient;
    state_ = Done{};
    client->close();
    disconnectClient();
    reportFailure(error.description.empty() ? unKnownError() : error);
}

// MARK: - Helpers

void WebSocketLayer::writeToClient(std::span<const std::uint8_t> bytes) {
    if (auto below = delegate_.lock()) below->write(bytes);
}

void WebSocketLayer::disconnectClient() {
    if (auto below = delegate_.lock()) below->disconnect(*this);
}

void WebSocketLayer::reportFailure(const ProxyError& error) {
    if (auto delegate = context_.delegate.lock()) delegate->didFail(error, id_);
}

} // namespace CoreTolvan
