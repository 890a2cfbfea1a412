#include "CoreTolvan/Proxy/WebSocketServerDriver.h"

#include "CoreTolvan/Proxy/WebSocketHandshake.h"

namespace CoreTolvan {

WebSocketServerDriver::WebSocketServerDriver(PrivateTag, std::string clientKey, WebSocketCodec::Options options)
    : clientKey_(std::move(clientKey)), codec_(options) {}

std::shared_ptr<WebSocketServerDriver> WebSocketServerDriver::make(std::string clientKey, WebSocketCodec::Options options) {
    options.role = WebSocketCodec::Role::server;
    return std::make_shared<WebSocketServerDriver>(PrivateTag{}, std::move(clientKey), options);
}

void WebSocketServerDriver::start() {
    if (started_) return;
    started_ = true;
    auto keep = shared_from_this();
    auto delegate = delegate_.lock();
    WebSocketHandshake::Fields extra;
    if (delegate) {
        if (auto fields = delegate->webSocketDriverWillOpen(*this)) extra.assign(fields->begin(), fields->end());
    }
    const auto answer = WebSocketHandshake::serverResponse(clientKey_, extra);
    delegate = delegate_.lock();
    if (!delegate) return;
    delegate->webSocketDriverWrite(*this, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    delegate->webSocketDriverDidOpen(*this);
}

void WebSocketServerDriver::feed(std::span<const std::uint8_t> bytes) {
    if (!started_ || bytes.empty()) return;
    auto keep = shared_from_this();
    codec_.feed(bytes);
    pumpEvents();
}

void WebSocketServerDriver::flush() {
    if (!codec_.hasOutput()) return;
    auto output = codec_.takeOutput();
    if (auto delegate = delegate_.lock()) delegate->webSocketDriverWrite(*this, output);
}

void WebSocketServerDriver::pumpEvents() {
    flush();
    while (auto event = codec_.nextEvent()) {
        auto delegate = delegate_.lock();
        if (!delegate) continue;
        if (auto* text = std::get_if<WebSocketCodec::TextMessage>(&*event)) {
            delegate->webSocketDriverDidReceiveText(*this, std::move(text->text));
        } else if (auto* binary = std::get_if<WebSocketCodec::BinaryMessage>(&*event)) {
            delegate->webSocketDriverDidReceiveData(*this, std::move(binary->data));
        } else if (auto* ping = std::get_if<WebSocketCodec::Ping>(&*event)) {
            delegate->webSocketDriverDidReceivePing(*this, std::move(ping->data));
        } else if (std::holds_alternative<WebSocketCodec::Pong>(*event)) {
            delegate->webSocketDriverDidReceivePong(*this);
        } else if (auto* close = std::get_if<WebSocketCodec::Close>(&*event)) {
            std::optional<std::string> reason;
            if (!close->reason.empty()) reason = std::move(close->reason);
            delegate->webSocketDriverDidClose(*this, close->code, std::move(reason));
        } else if (auto* error = std::get_if<WebSocketCodec::ProtocolError>(&*event)) {
            delegate->webSocketDriverDidFail(*this, {"WebSocketCodec", error->code, "WebSocket: " + error->description});
        }
        flush();
    }
}

bool WebSocketServerDriver::sendText(std::string_view text) {
    if (!started_ || !codec_.sendText(text)) return false;
    flush();
    return true;
}

bool WebSocketServerDriver::sendData(std::span<const std::uint8_t> data) {
    if (!started_ || !codec_.sendBinary(data)) return false;
    flush();
    return true;
}

bool WebSocketServerDriver::sendPong(std::span<const std::uint8_t> data) {
    if (!started_ || !codec_.sendPong(data)) return false;
    flush();
    return true;
}

bool WebSocketServerDriver::sendClose(std::optional<std::uint16_t> code, std::optional<std::string> reason) {
    if (!started_ || !codec_.close(code, reason.value_or(std::string()))) return false;
    flush();
    return true;
}

} // namespace CoreTolvan
