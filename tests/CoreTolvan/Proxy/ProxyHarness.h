#pragma once

#include "CoreTolvan/Proxy/ProxyServer.h"
#include "CoreTolvan/Proxy/ProxyServerCallbacks.h"
#include "CoreTolvan/Proxy/ProxyServerDelegate.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "tests/Support/Waiting.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TolvanTest {

// Settings a test sets before it starts the server.
class TestCallbacks final : public CoreTolvan::ProxyServerCallbacks {
public:
    bool shouldStreamBody(const CoreTolvan::HTTPResponseHead& head, std::span<const std::uint8_t> buffered) const override {
        if (auto length = head.headers.firstValue("Content-Length"); length && !length->empty() &&
            length->find_first_not_of("0123456789") == std::string::npos &&
            std::stoull(*length) > streamLengthAbove.load()) {
            return true;
        }
        return buffered.size() > streamThreshold.load();
    }
    std::uint16_t listenPort() const override { return port.load(); }
    std::optional<UpstreamProxy> upstreamProxy() const override {
        std::lock_guard lock(mutex);
        return upstream;
    }
    CoreTolvan::KeyCertPair caPair() const override;
    bool shouldInterceptTunnel(const std::string&, std::uint16_t) const override { return intercept.load(); }
    bool verifyUpstreamTLS() const override { return verify.load(); }
    bool allowRemoteClients() const override { return remote.load(); }
    std::chrono::milliseconds answerTimeLimitAfterClientEnd() const override { return answerTimeLimit.load(); }
    std::chrono::milliseconds keptConnectionIdleLimit() const override { return keptIdleLimit.load(); }
    std::optional<std::uint64_t> streamThresholdBytes() const override {
        const auto limit = keptStreamLimit.load();
        if (limit < 0) return std::nullopt;
        return static_cast<std::uint64_t>(limit);
    }

    void setUpstream(std::optional<UpstreamProxy> proxy) {
        std::lock_guard lock(mutex);
        upstream = std::move(proxy);
    }

    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> intercept{false};
    std::atomic<bool> verify{false};
    std::atomic<bool> remote{false};
    std::atomic<std::size_t> streamThreshold{std::numeric_limits<std::size_t>::max()};
    // A response announced longer than this streams from its first byte, as the settings have it.
    std::atomic<std::size_t> streamLengthAbove{std::numeric_limits<std::size_t>::max()};
    std::atomic<std::chrono::milliseconds> answerTimeLimit{defaultAnswerTimeLimitAfterClientEnd};
    std::atomic<std::chrono::milliseconds> keptIdleLimit{defaultKeptConnectionIdleLimit};
    // What streamThresholdBytes answers; below 0 none, so that a streamed body is not kept.
    std::atomic<std::int64_t> keptStreamLimit{-1};

private:
    mutable std::mutex mutex;
    std::optional<UpstreamProxy> upstream;
};

// Stands in for the flow store: gives ids, records every report, and answers as the test says.
class RecordingDelegate final : public CoreTolvan::ProxyServerDelegate {
public:
    struct Record {
        Record() = default;
        Record(std::int64_t i, std::string k) : id(i), kind(std::move(k)) {}

        std::int64_t id = 0;
        std::string kind; // "requestHead", "request", "sent", "received", "responseHead", "response",
                          // "streamStart", "streamEnd", "fail", "wantOfMemory", "kept"
        std::optional<CoreTolvan::HTTPRequestHead> requestHead;
        std::optional<CoreTolvan::LayerContext::ConnectionInfo> connectionInfo;
        std::optional<CoreTolvan::RequestData> request;
        std::optional<CoreTolvan::HTTPResponseHead> responseHead;
        std::optional<CoreTolvan::ResponseData> response;
        std::optional<CoreTolvan::ProxyError> error;
        std::optional<BodyShortfall> shortfall;
        std::optional<StreamReason> reason;
        std::shared_ptr<CoreTolvan::ArrivingBody> kept;
        std::int64_t done = 0, total = 0;
    };

    // Each runs on the proxy queue; an empty one gives the default answer (accept, proceed unchanged).
    std::function<std::optional<CoreTolvan::RequestHeadInterception>(CoreTolvan::HTTPRequestHead&, std::int64_t id)>
        onRequestHead;
    std::function<void(CoreTolvan::RequestData, std::int64_t id, RequestCompletion)> onRequest;
    std::function<CoreTolvan::ResponseHeadInterception(CoreTolvan::HTTPResponseHead, std::int64_t id)> onResponseHead;
    std::function<void(CoreTolvan::ResponseData, std::int64_t id, ResponseCompletion)> onResponse;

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
    std::uintmax_t roomForWholeBody(std::uintmax_t wanted) override;
    void didStreamForWantOfMemory(std::int64_t id, const BodyShortfall& shortfall) override;
    void didKeepResponseBody(std::int64_t id, std::shared_ptr<CoreTolvan::ArrivingBody> body) override;

    // What roomForWholeBody answers, and the largest `wanted` it was asked.
    std::atomic<std::uintmax_t> room{std::numeric_limits<std::uintmax_t>::max()};
    std::atomic<std::uintmax_t> largestWanted{0};

    std::vector<Record> records() const;
    // Forgets the records so far (ids go on counting).
    void clear();
    std::vector<std::string> kinds(std::int64_t id) const;
    std::optional<Record> first(std::string_view kind) const;
    // Waits until a record of that kind exists; false on timeout.
    bool waitFor(std::string_view kind, std::chrono::milliseconds timeout = TolvanTest::eventTimeout) const;
    // Waits until the flow has ended: a response, the end of streaming, a failure, or a refusal.
    bool waitForEnd(std::int64_t id, std::chrono::milliseconds timeout = TolvanTest::eventTimeout) const;

private:
    void add(Record record);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_;
    std::int64_t nextId_ = 0;
};

// Checks `condition` every few milliseconds until it holds; false on timeout. For states that no
// callback announces.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = TolvanTest::eventTimeout);

// A proxy server on 127.0.0.1 with an ephemeral port, its queue, settings and recording delegate.
struct ProxyHarness {
    ProxyHarness();
    ~ProxyHarness();

    // Starts listening (on the proxy queue); false with the error logged when it fails.
    bool start();
    void stop();
    std::uint16_t port() const;
    std::string proxyURL() const; // "http://127.0.0.1:port"
    // Client connections the server holds, counted on its queue.
    std::size_t openClientSockets();
    // Waits until the server holds no client connection; false on timeout.
    bool waitForNoClientSockets(std::chrono::milliseconds timeout = TolvanTest::eventTimeout);

    CoreTolvan::SerialQueue queue{"ProxyServer delegate queue"};
    std::shared_ptr<TestCallbacks> callbacks = std::make_shared<TestCallbacks>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<CoreTolvan::ProxyServer> server;
};

} // namespace TolvanTest
