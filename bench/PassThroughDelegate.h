#pragma once

// A proxy delegate that gives every request an id and lets everything pass unchanged, as the flow
// store does without rules: the engine's own cost, for the benches that drive it.

#include "CoreTolvan/Proxy/ProxyServerDelegate.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace BenchProxy {

class PassThrough final : public CoreTolvan::ProxyServerDelegate {
public:
    std::optional<CoreTolvan::RequestHeadInterception> didReceiveRequestHead(
        CoreTolvan::HTTPRequestHead&, const std::optional<CoreTolvan::LayerContext::ConnectionInfo>&) override {
        return CoreTolvan::RequestHeadInterception{++nextId_};
    }
    void didReceiveRequest(CoreTolvan::RequestData request, std::int64_t, RequestCompletion completion) override {
        completion(CoreTolvan::RequestInterception::proceed(std::move(request)));
    }
    void didSendRequestBytes(std::int64_t, std::int64_t, std::int64_t) override {}
    void didReceiveResponseBytes(std::int64_t, std::int64_t, std::int64_t) override {}
    CoreTolvan::ResponseHeadInterception didReceiveResponseHead(CoreTolvan::HTTPResponseHead head, bool, std::int64_t) override {
        // As the program without rules: nothing needs an answer whole.
        return CoreTolvan::ResponseHeadInterception::proceed(std::move(head), false);
    }
    void didReceiveResponse(CoreTolvan::ResponseData response, std::int64_t, ResponseCompletion completion) override {
        completion(CoreTolvan::ResponseInterception::proceed(std::move(response)));
    }
    void didStartStreamingResponse(std::int64_t, StreamReason) override {}
    void didFinishStreamingResponse(std::int64_t) override {}
    void didFail(const CoreTolvan::ProxyError& error, std::int64_t id) override {
        std::fprintf(stderr, "flow %lld failed: %s\n", static_cast<long long>(id), error.description.c_str());
    }
    void didReceiveWebSocketMessage(WebSocketSender, WebSocketMessageContent&, std::int64_t) override {}
    void didReceiveWebSocketClose(WebSocketSender, WebSocketCloseContent&, std::int64_t) override {}

private:
    std::atomic<std::int64_t> nextId_{0};
};

} // namespace BenchProxy
