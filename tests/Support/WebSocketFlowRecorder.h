#pragma once

#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "tests/Support/Waiting.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace CoreTolvan {
class SerialQueue;
}

namespace TolvanTest {

// Stands in for the flow store in WebSocket and interception tests: gives ids, records every
// report with its contents, and answers as the test says (by default: accept, proceed unchanged).
// Every call notes whether it ran on the proxy queue.
class WebSocketFlowRecorder final : public CoreTolvan::ProxyServerDelegate {
public:
    struct Record {
        Record() = default;
        Record(std::int64_t i, std::string k) : id(i), kind(std::move(k)) {}

        std::int64_t id = 0;
        // "requestHead", "request", "responseHead", "response", "message", "close", "fail", and
        // "sent", "received", "streamStart", "streamEnd"
        std::string kind;
        bool onProxyQueue = false;
        std::optional<CoreTolvan::HTTPRequestHead> requestHead;
        std::optional<CoreTolvan::RequestData> request;
        std::optional<CoreTolvan::HTTPResponseHead> responseHead;
        bool isWebSocket = false;
        std::optional<WebSocketSender> sender;
        std::optional<WebSocketMessageContent> message;
        std::optional<WebSocketCloseContent> close;
        std::optional<CoreTolvan::ProxyError> error;
    };

    explicit WebSocketFlowRecorder(CoreTolvan::SerialQueue* proxyQueue = nullptr) : proxyQueue_(proxyQueue) {}

    // Hooks, each run on the proxy queue; set them before traffic starts.
    std::function<void(CoreTolvan::RequestData, std::int64_t id, RequestCompletion)> onRequest;
    std::function<CoreTolvan::ResponseHeadInterception(CoreTolvan::HTTPResponseHead, std::int64_t id)> onResponseHead;
    std::function<void(WebSocketSender, WebSocketMessageContent&)> onMessage;
    std::function<void(WebSocketSender, WebSocketCloseContent&)> onClose;

    std::optional<CoreTolvan::RequestHeadInterception> didReceiveRequestHead(
        CoreTolvan::HTTPRequestHead& head,
        const std::optional<CoreTolvan::LayerContext::ConnectionInfo>& connectionInfo) override;
    void didReceiveRequest(CoreTolvan::RequestData request, std::int64_t id, RequestCompletion completion) override;
    void didSendRequestBytes(std::int64_t sent, std::int64_t total, std::int64_t id) override;
    void didReceiveResponseBytes(std::int64_t received, std::int64_t total, std::int64_t id) override;
    CoreTolvan::ResponseHeadInterception didReceiveResponseHead(CoreTolvan::HTTPResponseHead head, bool isWebSocket,
                                                                std::int64_t id) override;
    void didReceiveResponse(CoreTolvan::ResponseData response, std::int64_t id, ResponseCompletion completion) override;
    void didStartStreamingResponse(std::int64_t id, StreamReason reason) override;
    void didFinishStreamingResponse(std::int64_t id) override;
    void didFail(const CoreTolvan::ProxyError& error, std::int64_t id) override;
    void didReceiveWebSocketMessage(WebSocketSender sender, WebSocketMessageContent& content, std::int64_t id) override;
    void didReceiveWebSocketClose(WebSocketSender sender, WebSocketCloseContent& content, std::int64_t id) override;

    std::vector<Record> records() const;
    std::vector<Record> records(std::string_view kind) const;
    // Waits until `count` records of that kind exist; false on timeout.
    bool waitFor(std::string_view kind, std::size_t count = 1,
                 std::chrono::milliseconds timeout = eventTimeout) const;

private:
    void add(Record record);

    CoreTolvan::SerialQueue* proxyQueue_; // not owned
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_;
    std::int64_t nextId_ = 0;
};

} // namespace TolvanTest
