#pragma once

// A flow store as the delegate of the real proxy on 127.0.0.1:0, with a pumped main loop, so
// that requests from libcurl (or any client) become window-side flows as in the application.

#include "FlowStoreTestSupport.h"

#include "CoreTolvan/Proxy/ProxyServer.h"
#include "CoreTolvan/Proxy/ProxyServerCallbacks.h"
#include "CoreTolvan/TLS/OpenSSLInit.h"
#include "tests/Support/TestCertificates.h"
#include "tests/Support/TestClients.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace FlowStoreTesting {

// Streams responses larger than 1 MiB, and those whose head carries "X-Stream"; looks inside
// tunnels only when asked (plain WebSocket clients reach their server through CONNECT).
class RecordingProxySettings final : public CoreTolvan::ProxyServerCallbacks {
public:
    std::atomic<bool> interceptTunnels{false};
    // Read when the server starts (RecordingProxy::restart).
    std::atomic<bool> verifyUpstream{true};

    bool shouldStreamBody(const CoreTolvan::HTTPResponseHead& head, std::span<const std::uint8_t> buffered) const override {
        return buffered.size() > 1024 * 1024 || head.headers.firstValue("X-Stream").has_value();
    }
    std::uint16_t listenPort() const override { return 0; }
    std::optional<UpstreamProxy> upstreamProxy() const override { return std::nullopt; }
    CoreTolvan::KeyCertPair caPair() const override { return TolvanTest::testRootCA(); }
    bool shouldInterceptTunnel(const std::string&, std::uint16_t) const override { return interceptTunnels; }
    bool verifyUpstreamTLS() const override { return verifyUpstream; }
    bool allowRemoteClients() const override { return false; }
};

class RecordingProxy {
public:
    RecordingProxy() {
        CoreTolvan::OpenSSLInit::run();
        loop = std::make_shared<CoreTolvan::PumpedMainLoop>();
        CoreTolvan::MainQueue::install(loop);
        queue = std::make_shared<CoreTolvan::SerialQueue>("ProxyServer delegate queue");
        store = FlowStore::make(queue);
        store->setRecording(true);
        store->addObserver(&observer);
        server = CoreTolvan::ProxyServer::make(settings, *queue, store);
        start();
    }

    // Stops the server and starts it again, as a change of its settings does: it reads them anew.
    // It listens on another port then.
    void restart() {
        server->stop();
        start();
    }

    ~RecordingProxy() {
        if (server) server->stop();
        server.reset();
        loop->drain();
        store.reset();
        queue.reset();
        CoreTolvan::MainQueue::install(nullptr);
    }

    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    TolvanTest::CurlResult curl(std::string url, std::string method = "GET", std::optional<std::string> body = std::nullopt,
                                std::vector<std::string> headers = {}, long timeoutSeconds = 20) {
        TolvanTest::CurlRequest request;
        request.timeoutSeconds = timeoutSeconds;
        request.url = std::move(url);
        request.method = std::move(method);
        request.body = std::move(body);
        request.headers = std::move(headers);
        request.proxy = proxyURL;
        return TolvanTest::performCurl(request);
    }

    // Pumps the main loop until the window-side flow `id` satisfies `done`.
    bool waitForFlow(std::int64_t id, const std::function<bool(const Flow&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return loop->runUntil(
            [&] {
                auto flow = store->flows().valueForKey(id);
                return flow && done(**flow);
            },
            timeout);
    }

    std::shared_ptr<Flow> flow(std::int64_t id) {
        auto found = store->flows().valueForKey(id);
        return found ? *found : nullptr;
    }

    RecordingObserver observer;
    std::shared_ptr<RecordingProxySettings> settings = std::make_shared<RecordingProxySettings>();
    std::shared_ptr<CoreTolvan::PumpedMainLoop> loop;
    std::shared_ptr<CoreTolvan::SerialQueue> queue;
    std::shared_ptr<FlowStore> store;
    std::shared_ptr<CoreTolvan::ProxyServer> server;
    std::uint16_t port = 0;
    std::string proxyURL;

private:
    void start() {
        std::error_code error;
        queue->sync([&] { error = server->start(); });
        if (error) throw std::runtime_error("the proxy did not start: " + error.message());
        port = server->listeningPort();
        proxyURL = "http://127.0.0.1:" + std::to_string(port);
    }
};

} // namespace FlowStoreTesting
